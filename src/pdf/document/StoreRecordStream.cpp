#include "pdf/document/StoreRecordStream.h"

namespace qk::pdf {
namespace {

class RecordBlock final : public io::SharedMemoryBlock {
 public:
  TempBlockStore* store = nullptr;
  PdfStreamDocument* owner = nullptr;
  int64_t record = -1;

  bool IsOpen() const override { return store != nullptr; }
  io::Status Close() override {
    store = nullptr;
    size = capacity = 0;
    return io::kOk;
  }
};

class CriticalHold {
 public:
  explicit CriticalHold(PdfStreamDocument* owner) : owner_(owner) {
    if (owner_) owner_->EnterCritical();
  }
  ~CriticalHold() {
    if (owner_) owner_->LeaveCritical();
  }
  CriticalHold(const CriticalHold&) = delete;
  CriticalHold& operator=(const CriticalHold&) = delete;

 private:
  PdfStreamDocument* owner_;
};

}  // namespace

StoreRecordStream* StoreRecordStream::Open(TempBlockStore* store, PdfStreamDocument* owner, int64_t record) {
  if (!store) return nullptr;
  int64_t length;
  {
    CriticalHold hold(owner);
    length = store->ChainLength(record);
  }
  if (length <= 0) return nullptr;
  auto* block = new RecordBlock;
  if (!block) return nullptr;
  block->store = store;
  block->owner = owner;
  block->record = record;
  block->size = block->capacity = length;
  block->access = io::kAccessRead;
  auto* stream = new StoreRecordStream;
  if (!stream) {
    delete block;
    return nullptr;
  }
  stream->block_ = block;
  return stream;
}

int64_t StoreRecordStream::StorePosition() {
  auto* block = static_cast<RecordBlock*>(block_);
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
  if (count > rest) count = rest;
  auto* block = static_cast<RecordBlock*>(block_);
  CriticalHold hold(block->owner);
  const int64_t at = StorePosition();
  if (at < 0) return io::kReadFailed;
  HRESULT hr = block->store->Seek(at);
  if (SUCCEEDED(hr)) hr = block->store->Read(buffer, count, &read);
  position_ += read;
  lastPosition_ = position_;
  lastStorePosition_ = block->store->Cursor();
  if (FAILED(hr) && read > 0) return io::kOk;
  return FAILED(hr) ? io::kReadFailed : io::kOk;
}

io::IoStream* StoreRecordStream::Clone(io::Status* status) { return CloneInto(new StoreRecordStream, status); }

}  // namespace qk::pdf
