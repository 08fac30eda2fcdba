// The two memory streams: MemoryStream over a buffer that the caller owns (it never grows) and
// GrowableMemoryStream over a buffer that its holder allocates and grows. Contract as IoStream.h.
#pragma once

#include "io/IoStream.h"

namespace qk::io {

class MemoryStream final : public IoStream {
 public:
  // Opens over the caller's buffer, which must outlive the stream and its clones. Access needs bit 1
  // or 2 (kInvalidAccessMode otherwise, the stream then stays closed).
  Status Open(void* buffer, int64_t size, uint32_t access);

  uint32_t GetAccessMode() const override { return block_ ? block_->access : 0; }
  Status Read(void* buffer, int64_t count, int64_t& read) override;
  // Writes what fits; the buffer never grows (kEndOfData when nothing fits).
  Status Write(const void* buffer, int64_t count, int64_t& written) override;
  Status ReadAt(void* buffer, int64_t count, int32_t origin, int64_t offset, int64_t& read) override;
  Status CopyFrom(IoStream* source, int32_t origin, int64_t offset, int64_t count, int64_t& copied) override;
  Status SetSize(int64_t size) override { return kUnsupportedOperation; }
  Status Commit() override { return IsOpen() ? kOk : kNotInitialized; }
  uint8_t* GetBuffer() const override { return block_ ? block_->data : nullptr; }
  int32_t GetKind() const override { return kStreamMemory; }
  IoStream* Clone(Status* status = nullptr) override;
};

class GrowableMemoryStream final : public IoStream {
 public:
  // Opens with size bytes (contents unspecified) and a growth setting: > 0 grows in multiples of it;
  // 0 means -2; -1, -2, -3, -4 grow by 1/1, 1/2, 1/3, 1/4 of the capacity (below -4 counts as -4).
  Status Open(int64_t size = 0, int64_t granularity = 0);

  uint32_t GetAccessMode() const override { return block_ ? block_->access : 0; }
  Status Read(void* buffer, int64_t count, int64_t& read) override;
  // Grows the stream when the data passes its end.
  Status Write(const void* buffer, int64_t count, int64_t& written) override;
  Status ReadAt(void* buffer, int64_t count, int32_t origin, int64_t offset, int64_t& read) override;
  Status CopyFrom(IoStream* source, int32_t origin, int64_t offset, int64_t count, int64_t& copied) override;
  // Bytes that a growth exposes are unspecified until written.
  Status SetSize(int64_t size) override;
  // Trims the allocation to the size.
  Status Commit() override;
  uint8_t* GetBuffer() const override { return block_ ? block_->data : nullptr; }
  // Seen by every clone.
  Status SetAccessMode(uint32_t access) override;
  int32_t GetKind() const override { return kStreamGrowableMemory; }
  IoStream* Clone(Status* status = nullptr) override;

 private:
  // Grows the stream so that count bytes fit at the position.
  Status GrowToHold(int64_t count);
};

}  // namespace qk::io
