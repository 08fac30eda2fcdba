// An IStream over a std::string for tests that hand streams to the system: reads, writes (up to a limit
// per call, to show short writes), seeks from any origin; the rest answers E_NOTIMPL. Derived classes add
// their IUnknown (and any other interface).
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "platform/ComBase.h"

namespace qk::test {

class StringStreamMethods : public IStream {
 public:
  explicit StringStreamMethods(std::string bytes = {}) : data(std::move(bytes)) {}

  STDMETHODIMP Read(void* buffer, ULONG count, ULONG* read) override {
    const size_t n = position < data.size() ? std::min<size_t>(count, data.size() - position) : 0;
    if (n) std::memcpy(buffer, data.data() + position, n);
    position += n;
    if (read) *read = static_cast<ULONG>(n);
    return n < count ? S_FALSE : S_OK;
  }
  STDMETHODIMP Write(const void* bytes, ULONG count, ULONG* written) override {
    const ULONG n = count < writeLimit ? count : writeLimit;
    if (data.size() < position) data.resize(position);
    data.replace(position, std::min<size_t>(n, data.size() - position), static_cast<const char*>(bytes), n);
    position += n;
    if (written) *written = n;
    return S_OK;
  }
  STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* at) override {
    const int64_t base = origin == STREAM_SEEK_END   ? static_cast<int64_t>(data.size())
                         : origin == STREAM_SEEK_CUR ? static_cast<int64_t>(position)
                                                     : 0;
    if (base + move.QuadPart < 0) return STG_E_INVALIDFUNCTION;
    position = static_cast<size_t>(base + move.QuadPart);
    if (at) at->QuadPart = position;
    return S_OK;
  }
  STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHODIMP Commit(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Revert() override { return E_NOTIMPL; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

  std::string data;
  size_t position = 0;
  ULONG writeLimit = 0xFFFFFFFFu;
};

// The plain form: answers IStream, ISequentialStream and IUnknown, and counts its references (it lives
// on the test's stack).
class StringStream final : public StringStreamMethods {
 public:
  using StringStreamMethods::StringStreamMethods;
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IStream) || IsEqualGUID(iid, IID_ISequentialStream)) {
      *ppv = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }

  ULONG refs = 1;
};

}  // namespace qk::test
