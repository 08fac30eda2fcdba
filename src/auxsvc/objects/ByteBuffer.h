// ByteBuffer: a growable block of bytes on the in-house allocator. Not dual: a query for IDispatch gets
// a tear-off. Bytes that a size change or a write past the end uncovers read as zero.
#pragma once

#include "auxsvc/AuxInterfaces.h"
#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"

namespace qk::auxsvc {

class ByteBuffer : public com::QKComObject<ByteBuffer, IByteBuffer> {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();

  STDMETHODIMP GetData(void** data) override;
  STDMETHODIMP GetSize(uint64_t* size) override;
  STDMETHODIMP GetCapacity(uint64_t* capacity) override;
  STDMETHODIMP SetSize(uint64_t size, int16_t exact) override;
  STDMETHODIMP Compact() override;
  STDMETHODIMP Clear() override;
  STDMETHODIMP Append(const void* data, uint64_t length) override;
  STDMETHODIMP Assign(const void* data, uint64_t length) override;
  STDMETHODIMP Reserve(uint64_t capacity) override;
  STDMETHODIMP Grow(uint64_t additional) override;
  STDMETHODIMP ReadAt(int64_t offset, void* destination, int64_t length, int64_t* count) override;
  STDMETHODIMP WriteAt(int64_t offset, const void* data, int64_t length) override;

  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo();
#endif

 private:
  unsigned char* m_data = nullptr;
  uint64_t m_size = 0;
  uint64_t m_capacity = 0;
};

// A new ByteBuffer with one reference, size zero bytes long. E_POINTER for a null out; E_OUTOFMEMORY.
HRESULT CreateByteBuffer(uint64_t size, IByteBuffer** out);
// A new ByteBuffer holding a copy of size bytes; E_INVALIDARG for null data with a non-zero size.
HRESULT CreateByteBufferFrom(const void* data, uint64_t size, IByteBuffer** out);

}  // namespace qk::auxsvc
