// StoreRecordStream: a read-only stream over one record of a TempBlockStore, its chain of blocks seen as
// consecutive bytes (the record's room, zero-filled after its text). Reads take the owning document's
// critical section, since the store's window and cursor are shared by everything the document keeps
// there. The record must outlive the stream and its clones: the document frees a record only after the
// objects that read from it let go of it.
#pragma once

#include <cstdint>

#include "io/IoStream.h"
#include "pdf/document/TempBlockStore.h"
#include "pdf/filters/StreamDocument.h"

namespace qk::pdf {

class StoreRecordStream final : public io::IoStream {
 public:
  // Null when memory runs out or the chain is broken.
  static StoreRecordStream* Open(TempBlockStore* store, PdfStreamDocument* owner, int64_t record);

  uint32_t GetAccessMode() const override { return IsOpen() ? io::kAccessRead : 0; }
  io::Status Read(void* buffer, int64_t count, int64_t& read) override;
  io::Status Write(const void*, int64_t, int64_t& written) override {
    written = 0;
    return io::kInvalidAccessMode;
  }
  io::Status CopyFrom(io::IoStream*, int32_t, int64_t, int64_t, int64_t& copied) override {
    copied = 0;
    return io::kInvalidAccessMode;
  }
  io::Status SetSize(int64_t) override { return io::kInvalidAccessMode; }
  io::Status Commit() override { return IsOpen() ? io::kOk : io::kNotInitialized; }
  int32_t GetKind() const override { return kKind; }
  io::IoStream* Clone(io::Status* status = nullptr) override;

  static constexpr int32_t kKind = 0x20;

 private:
  StoreRecordStream() = default;
  // The store position of the byte at the stream's position (followed from the last read when it can).
  int64_t StorePosition();

  // Where the last read ended, in the record and in the store.
  int64_t lastPosition_ = -1;
  int64_t lastStorePosition_ = -1;
};

}  // namespace qk::pdf
