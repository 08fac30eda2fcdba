// An IStream over a std::string for tests that hand streams to the system: reads, writes (up to a limit
// per call, to show short writes), seeks from any origin, tells its size (Stat); the rest answers
// E_NOTIMPL. Derived classes add their IUnknown (and any other interface). The byte helpers serve test
// streams of other shapes too.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "platform/ComBase.h"

namespace qk::test {

// Moves a seek pointer over size bytes from any origin, as IStream::Seek does (no move before 0).
inline HRESULT SeekBytes(size_t size, size_t& position, LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* at) {
  const int64_t base = origin == STREAM_SEEK_END   ? static_cast<int64_t>(size)
                       : origin == STREAM_SEEK_CUR ? static_cast<int64_t>(position)
                                                   : 0;
  if (base + move.QuadPart < 0) return STG_E_INVALIDFUNCTION;
  position = static_cast<size_t>(base + move.QuadPart);
  if (at) at->QuadPart = position;
  return S_OK;
}

// Reads from the bytes at the seek pointer, as IStream::Read does (S_FALSE when fewer than count came).
inline HRESULT ReadBytes(const std::string& data, size_t& position, void* buffer, ULONG count, ULONG* read) {
  const size_t n = position < data.size() ? std::min<size_t>(count, data.size() - position) : 0;
  if (n) std::memcpy(buffer, data.data() + position, n);
  position += n;
  if (read) *read = static_cast<ULONG>(n);
  return n < count ? S_FALSE : S_OK;
}

// Writes count bytes at the seek pointer, growing the data when they pass its end.
inline HRESULT WriteBytes(std::string& data, size_t& position, const void* bytes, ULONG count, ULONG* written) {
  if (data.size() < position) data.resize(position);
  data.replace(position, std::min<size_t>(count, data.size() - position), static_cast<const char*>(bytes), count);
  position += count;
  if (written) *written = count;
  return S_OK;
}

// QueryInterface of a stream that answers IStream, ISequentialStream and IUnknown.
inline HRESULT QueryStream(IStream* self, REFIID iid, void** ppv) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IStream) || IsEqualGUID(iid, IID_ISequentialStream)) {
    *ppv = self;
    self->AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

class StringStreamMethods : public IStream {
 public:
  explicit StringStreamMethods(std::string bytes = {}) : data(std::move(bytes)) {}

  STDMETHODIMP Read(void* buffer, ULONG count, ULONG* read) override {
    return ReadBytes(data, position, buffer, count, read);
  }
  STDMETHODIMP Write(const void* bytes, ULONG count, ULONG* written) override {
    return WriteBytes(data, position, bytes, count < writeLimit ? count : writeLimit, written);
  }
  STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* at) override {
    return SeekBytes(data.size(), position, move, origin, at);
  }
  STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHODIMP Commit(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Revert() override { return E_NOTIMPL; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  // The size, or statResult when that is a failure.
  STDMETHODIMP Stat(STATSTG* stat, DWORD) override {
    if (FAILED(statResult)) return statResult;
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = data.size();
    return S_OK;
  }
  STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

  std::string data;
  size_t position = 0;
  ULONG writeLimit = 0xFFFFFFFFu;
  HRESULT statResult = S_OK;
};

// The plain form: answers IStream, ISequentialStream and IUnknown, and counts its references (it lives
// on the test's stack).
class StringStream final : public StringStreamMethods {
 public:
  using StringStreamMethods::StringStreamMethods;
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override { return QueryStream(this, iid, ppv); }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }

  ULONG refs = 1;
};

}  // namespace qk::test
