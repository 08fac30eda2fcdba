// The two bridges between the library's streams and COM streams: BufferedComStream, an IoStream over a
// caller's IStream, and ComStreamAdapter, an IStream over a clone of an IoStream.
#pragma once

#include <atomic>

#include "io/IoStream.h"
#include "platform/ComBase.h"

namespace qk::io {

// An IoStream whose reads and writes go straight to a COM stream. Clones go through IStream::Clone, so
// each has the COM stream's own independent seek pointer; they share this stream's holder.
// A failure of the COM stream is returned as its HRESULT; an exception thrown by it becomes E_UNEXPECTED.
class BufferedComStream final : public IoStream {
 public:
  BufferedComStream() = default;
  ~BufferedComStream() override;

  // Closes, then attaches to stream (taking a reference) and rewinds it. The access: 3 for a stream
  // whose mode is exactly STGM_READWRITE, write plus the requested read bit for exactly STGM_WRITE, the
  // requested bits otherwise; kInvalidAccessMode when none are left. kInitFailed for a null stream;
  // failures of the COM stream's Stat and Seek are returned.
  Status Attach(IStream* stream, uint32_t access);

  int64_t GetAllocatedSize() const override { return allocatedSize_; }
  int64_t GetSize() const override { return size_; }
  uint32_t GetAccessMode() const override { return access_; }
  Status Seek(int32_t origin, int64_t offset) override;
  // Reads until count bytes arrived or the COM stream delivers nothing (kEndOfData when nothing came).
  Status Read(void* buffer, int64_t count, int64_t& read) override;
  // Grows the COM stream first when the data passes its end; kCriticalFailure when it accepts nothing.
  Status Write(const void* buffer, int64_t count, int64_t& written) override;
  Status ReadAt(void* buffer, int64_t count, int32_t origin, int64_t offset, int64_t& read) override;
  Status CopyFrom(IoStream* source, int32_t origin, int64_t offset, int64_t count, int64_t& copied) override;
  Status SetSize(int64_t size) override;
  Status Commit() override { return kOk; }
  bool IsOpen() const override { return com_ != nullptr; }
  Status SetAccessMode(uint32_t access) override {
    access_ = access & kAccessReadWrite;
    return kOk;
  }
  // Releases the COM stream.
  Status Close() override;
  int32_t GetKind() const override { return kStreamCom; }
  IoStream* Clone(Status* status = nullptr) override;
  // Also rewinds the COM stream, which the position mirrors.
  Status Rewind() override;

 private:
  IStream* com_ = nullptr;
  int64_t allocatedSize_ = 0;
  int64_t size_ = 0;
  uint32_t access_ = 0;
};

// An IStream over its own clone of an IoStream, for COM consumers. Reads that come short of the count
// answer S_FALSE; LockRegion and UnlockRegion are not supported, and Revert has nothing to undo. Lives on
// the global heap.
class ComStreamAdapter final : public IStream {
 public:
  // A new adapter with one reference over a clone of stream; null when there is no stream or the clone
  // or the adapter cannot be made.
  static IStream* Create(IoStream* stream);

  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP Read(void* buffer, ULONG count, ULONG* read) override;
  STDMETHODIMP Write(const void* buffer, ULONG count, ULONG* written) override;
  STDMETHODIMP Seek(LARGE_INTEGER offset, DWORD origin, ULARGE_INTEGER* position) override;
  STDMETHODIMP SetSize(ULARGE_INTEGER size) override;
  STDMETHODIMP CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override;
  STDMETHODIMP Commit(DWORD) override;
  // Writes go straight through to the stream: there is nothing uncommitted to revert.
  STDMETHODIMP Revert() override { return S_OK; }
  // No region lock is ever taken, so none is claimed.
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Stat(STATSTG* stat, DWORD flags) override;
  STDMETHODIMP Clone(IStream** out) override;

 private:
  explicit ComStreamAdapter(IoStream* clone) : inner_(clone) {}
  ~ComStreamAdapter() { delete inner_; }

  std::atomic<LONG> refs_{1};
  IoStream* inner_;
};

}  // namespace qk::io
