// StoreRecordStream: a read-only stream over one record of a TempBlockStore, its chain of blocks seen as
// consecutive bytes (the record's room, zero-filled after its text). The stream and its clones hold a
// reference on the store and pin the record, so their data stay readable after the document frees the
// record or lets go of the store; the record goes back when the last of them closes, or with the last
// reader when the record is the readers' own. Reads take only the store's lock.
#pragma once

#include <cstdint>

#include "io/IoStream.h"
#include "pdf/document/TempBlockStore.h"

namespace qk::pdf {

class StoreRecordStream final : public io::ReadOnlyStream {
 public:
  // Null when memory runs out, the store is closed or the chain is broken (the chain stays the caller's).
  // With ownsRecord the chain becomes the readers' own: it goes back to the store when the last of them
  // lets go.
  static StoreRecordStream* Open(TempBlockStore* store, int64_t record, bool ownsRecord);

  uint32_t GetAccessMode() const override { return IsOpen() ? io::kAccessRead : 0; }
  io::Status Read(void* buffer, int64_t count, int64_t& read) override;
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
