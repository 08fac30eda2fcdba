/*
 * Reads one stored record by turning the stream position into a store position and letting the
 * store copy the bytes. Open pins the record and fills the shared block; Read starts where
 * StorePosition says and keeps the position the store hands back for the next call.
 */
#include "pdf/document/StoreRecordStream.h"

namespace qk::pdf {
namespace {

// The readers' hold on the store and on their record.
class RecordBlock final : public io::SharedMemoryBlock {
 public:
  TempBlockStore* store = nullptr;
  int64_t record = -1;
  bool ownsRecord = false;

  bool IsOpen() const override { return store != nullptr; }
  io::Status Close() override {
    if (store) {
      // Unpin comes first, since Release may give up the last reference to the store.
      store->Unpin(record, ownsRecord);
      store->Release();
    }
    store = nullptr;
    size = capacity = 0;
    return io::kOk;
  }
};

}  // namespace

StoreRecordStream* StoreRecordStream::Open(TempBlockStore* store, int64_t record, bool ownsRecord) {
  if (!store) return nullptr;
  const int64_t length = store->ChainLength(record);
  auto* block = length > 0 ? new RecordBlock : nullptr;
  auto* stream = block ? new StoreRecordStream : nullptr;
  // Pinning comes last, so a failure here has only the two objects to delete and no pin to undo.
  if (!stream || FAILED(store->Pin(record))) {
    delete stream;
    delete block;
    return nullptr;
  }
  store->AddRef();
  block->store = store;
  block->record = record;
  block->ownsRecord = ownsRecord;
  block->size = block->capacity = length;
  block->access = io::kAccessRead;
  stream->block_ = block;
  return stream;
}

int64_t StoreRecordStream::StorePosition() {
  auto* block = static_cast<RecordBlock*>(block_);
  // Sequential reads reuse the saved position; after a seek, or without a positive saved one, the
  // store looks it up from the record.
  if (position_ == lastPosition_ && lastStorePosition_ > 0) return lastStorePosition_;
  return block->store->Offset(block->record, position_);
}

io::Status StoreRecordStream::Read(void* buffer, int64_t count, int64_t& read) {
  read = 0;
  if (!IsOpen()) return io::kNotInitialized;
  if (count < 0 || (count > 0 && !buffer)) return io::kInvalidArgument;
  if (count == 0) return io::kOk;
  const int64_t rest = block_->size - position_;
  if (rest <= 0) return io::kEndOfData;
  // With size 100 and position 90, a request for 20 bytes becomes 10.
  if (count > rest) count = rest;
  auto* block = static_cast<RecordBlock*>(block_);
  const int64_t at = StorePosition();
  if (at < 0) return io::kReadFailed;
  int64_t next = -1;
  const HRESULT hr = block->store->ReadAt(at, buffer, count, &read, &next);
  position_ += read;
  lastPosition_ = position_;
  lastStorePosition_ = next;
  // Bytes already delivered count as success; the position has moved past them, so the next call
  // continues from there.
  if (FAILED(hr) && read > 0) return io::kOk;
  return FAILED(hr) ? io::kReadFailed : io::kOk;
}

io::IoStream* StoreRecordStream::Clone(io::Status* status) { return CloneInto(new StoreRecordStream, status); }

}  // namespace qk::pdf
