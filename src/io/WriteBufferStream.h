// A write-back buffer of 4 KB to 1 MB in front of another stream: many small writes become one write
// per buffer, writes larger than the buffer go straight through. The inner stream is not owned and
// must not be used directly while bytes are pending: every positioning operation, Commit, Close and
// the destructor write them out first.
#pragma once

#include "io/IoStream.h"

namespace qk::io {

class WriteBufferStream final : public IoStream {
 public:
  static constexpr uint32_t kMinBufferSize = 4096;
  static constexpr uint32_t kMaxBufferSize = 0x100000;

  explicit WriteBufferStream(IoStream* inner);
  ~WriteBufferStream() override;

  // Writes out pending bytes, then replaces the buffer by one of size clamped to 4 KB..1 MB.
  Status SetBufferSize(uint32_t size);
  uint32_t BufferSize() const { return bufferSize_; }
  uint32_t Pending() const { return pending_; }

  int64_t GetPosition() const override { return position_ + pending_; }
  int64_t GetAllocatedSize() const override;
  int64_t GetSize() const override;
  uint32_t GetAccessMode() const override { return inner_ ? inner_->GetAccessMode() : 0; }
  Status Seek(int32_t origin, int64_t offset) override;
  Status Read(void* buffer, int64_t count, int64_t& read) override;
  Status Write(const void* buffer, int64_t count, int64_t& written) override;
  Status ReadAt(void* buffer, int64_t count, int32_t origin, int64_t offset, int64_t& read) override;
  Status CopyFrom(IoStream* source, int32_t origin, int64_t offset, int64_t count, int64_t& copied) override;
  Status SetSize(int64_t size) override;
  Status Commit() override;
  Status ReleaseView() override;
  bool IsOpen() const override { return buffer_ != nullptr && bufferSize_ != 0 && inner_ && inner_->IsOpen(); }
  Status Close() override;
  Status Detach() override { return kOk; }
  int32_t GetKind() const override { return kStreamWriteBuffer; }
  int32_t GetBaseKind() const override { return inner_ ? inner_->GetBaseKind() : 0; }
  IoStream* Clone(Status* status = nullptr) override;
  bool SharesDataWith(const IoStream*) const override { return false; }
  Status Rewind() override;

  // Writes the pending bytes to the inner stream at their position.
  Status Flush();
  // Drops the pending bytes unwritten; the inner stream stays as it is (open, and not written further).
  void Discard() { pending_ = 0; }

 private:
  uint8_t* buffer_ = nullptr;
  IoStream* inner_;
  uint32_t pending_ = 0;
  uint32_t bufferSize_ = 0;
};

}  // namespace qk::io
