/*
 * Keeps a block of bytes with a used size and a capacity that is never smaller. Growth goes
 * through Reserve, which rounds the capacity up, except for an exact SetSize, which allocates just
 * what was asked. Append, Assign and WriteAt make room first, then copy, then move m_size. Bytes
 * between m_size and m_capacity may hold leftovers, so whatever raises the size must either
 * overwrite or zero them.
 */
#include "auxsvc/objects/ByteBuffer.h"

#include <cstring>

#include "qkcrt/QKMemory.h"

namespace qk::auxsvc {

namespace {

constexpr uint64_t kGranularity = 1024;
// The allocator takes signed 64-bit sizes; anything larger (or a rounding that would wrap) is refused.
constexpr uint64_t kMaxBytes = static_cast<uint64_t>(INT64_MAX) - (kGranularity - 1);

}  // namespace

ByteBuffer::~ByteBuffer() { qk_free(m_data); }

const com::QKInterfaceMapEntry* ByteBuffer::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(ByteBuffer, IByteBuffer, IID_IByteBuffer),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& ByteBuffer::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IByteBuffer, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

// The pointer still belongs to the buffer and goes stale once a later call reallocates or frees
// the block. It is null while nothing is allocated.
HRESULT ByteBuffer::GetData(void** data) {
  if (!data) return E_POINTER;
  *data = m_data;
  return S_OK;
}

HRESULT ByteBuffer::GetSize(uint64_t* size) {
  if (!size) return E_POINTER;
  *size = m_size;
  return S_OK;
}

HRESULT ByteBuffer::GetCapacity(uint64_t* capacity) {
  if (!capacity) return E_POINTER;
  *capacity = m_capacity;
  return S_OK;
}

HRESULT ByteBuffer::Reserve(uint64_t n) {
  if (m_capacity >= n) return S_OK;
  // Checked before the rounding, so that adding kGranularity - 1 cannot wrap.
  if (n > kMaxBytes) return E_OUTOFMEMORY;
  // Rounds up to a multiple of 1024: 1500 gives 2523 / 1024 = 2, hence 2048, while 1024 stays
  // 1024.
  uint64_t capacity = (n + kGranularity - 1) / kGranularity * kGranularity;
  void* block = qk_realloc(m_data, static_cast<int64_t>(capacity));
  if (!block) return E_OUTOFMEMORY;
  m_data = static_cast<unsigned char*>(block);
  m_capacity = capacity;
  return S_OK;
}

// A non-zero exact makes the capacity equal to n, which can also shrink the block, and an n of 0
// frees it. Otherwise the capacity only grows, and a smaller n just lowers m_size.
HRESULT ByteBuffer::SetSize(uint64_t n, int16_t exact) {
  if (exact) {
    if (n == 0) {
      qk_free(m_data);
      m_data = nullptr;
    } else if (n != m_capacity) {
      if (n > kMaxBytes) return E_OUTOFMEMORY;
      void* block = qk_realloc(m_data, static_cast<int64_t>(n));
      if (!block) return E_OUTOFMEMORY;
      m_data = static_cast<unsigned char*>(block);
    }
    m_capacity = n;
  } else if (HRESULT hr = Reserve(n); FAILED(hr)) {
    return hr;
  }
  // Must run while m_size is still the old size: going from 100 to 300 clears bytes 100 to 299,
  // including what an earlier, larger size left there.
  if (n > m_size) std::memset(m_data + m_size, 0, n - m_size);
  m_size = n;
  return S_OK;
}

HRESULT ByteBuffer::Compact() {
  if (m_size == 0) {
    qk_free(m_data);
    m_data = nullptr;
    m_capacity = 0;
  } else if (m_size < m_capacity) {
    void* block = qk_realloc_keep(m_data, static_cast<int64_t>(m_size));
    // A failed shrink is no error: the present block and capacity stay in use and the call still
    // answers S_OK.
    if (block) {
      m_data = static_cast<unsigned char*>(block);
      m_capacity = m_size;
    }
  }
  return S_OK;
}

HRESULT ByteBuffer::Clear() {
  qk_free(m_data);
  m_data = nullptr;
  m_size = m_capacity = 0;
  return S_OK;
}

// Only makes room for additional bytes beyond the used size; m_size itself does not change.
HRESULT ByteBuffer::Grow(uint64_t additional) {
  if (additional > UINT64_MAX - m_size) return E_OUTOFMEMORY;
  return Reserve(m_size + additional);
}

HRESULT ByteBuffer::Append(const void* data, uint64_t length) {
  // Tested before the pointer, so null data with length 0 is accepted.
  if (length == 0) return S_OK;
  if (!data) return E_INVALIDARG;
  if (HRESULT hr = Grow(length); FAILED(hr)) return hr;
  std::memmove(m_data + m_size, data, length);
  m_size += length;
  return S_OK;
}

HRESULT ByteBuffer::Assign(const void* data, uint64_t length) {
  // With null data or length 0 the present contents stay as they are.
  if (!data || length == 0) return S_OK;
  if (HRESULT hr = Reserve(length); FAILED(hr)) return hr;
  std::memmove(m_data, data, length);
  m_size = length;
  return S_OK;
}

HRESULT ByteBuffer::ReadAt(int64_t offset, void* destination, int64_t length, int64_t* count) {
  // Zeroed first, so the caller gets a defined count on the failure and end-of-data paths too.
  if (count) *count = 0;
  if (offset < 0 || !destination || length <= 0) return E_INVALIDARG;
  if (static_cast<uint64_t>(offset) >= m_size) return S_FALSE;
  uint64_t available = m_size - static_cast<uint64_t>(offset);
  // A read across the end is cut short: with size 100, offset 90 and length 50 it copies 10 bytes
  // and answers S_OK.
  uint64_t n = static_cast<uint64_t>(length) < available ? static_cast<uint64_t>(length) : available;
  std::memmove(destination, m_data + offset, n);
  if (count) *count = static_cast<int64_t>(n);
  return S_OK;
}

HRESULT ByteBuffer::WriteAt(int64_t offset, const void* data, int64_t length) {
  if (offset < 0 || !data || length <= 0) return E_INVALIDARG;
  // Both are below 2^63, so the unsigned sum cannot wrap; Reserve refuses what the allocator cannot take.
  uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(length);
  if (m_capacity < end) {
    if (HRESULT hr = Reserve(end); FAILED(hr)) return hr;
  }
  // Clears the gap when writing past the end: with size 10, offset 20 and length 5, bytes 10 to 19
  // become zero and the size becomes 25.
  if (static_cast<uint64_t>(offset) > m_size) std::memset(m_data + m_size, 0, static_cast<uint64_t>(offset) - m_size);
  std::memmove(m_data + offset, data, static_cast<size_t>(length));
  if (end > m_size) m_size = end;
  return S_OK;
}

HRESULT CreateByteBuffer(uint64_t size, IByteBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ByteBuffer* buffer = com::QKCreate<ByteBuffer>();
  if (!buffer) return E_OUTOFMEMORY;
  if (size != 0) {
    if (HRESULT hr = buffer->SetSize(size, 0); FAILED(hr)) {
      buffer->Release();
      return hr;
    }
  }
  *out = buffer;
  return S_OK;
}

HRESULT CreateByteBufferFrom(const void* data, uint64_t size, IByteBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Null data is fine when size is 0; the result is then an empty buffer.
  if (!data && size != 0) return E_INVALIDARG;
  if (HRESULT hr = CreateByteBuffer(size, out); FAILED(hr)) return hr;
  if (size != 0) {
    void* block = nullptr;
    (*out)->GetData(&block);
    std::memcpy(block, data, size);
  }
  return S_OK;
}

}  // namespace qk::auxsvc
