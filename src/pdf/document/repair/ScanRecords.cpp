// The repair scan's record store: records carved from blocks in file order, the index by object
// number, the compressed entries of the sections found, and the objects parsed on demand.
#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "pdf/document/NumberSort.h"
#include "pdf/document/repair/ScanSupport.h"

namespace qk::pdf {

void DiscardScan(FileScan*& scan) {
  if (!scan) return;
  scan->~FileScan();
  qk_free(scan);
  scan = nullptr;
}

bool FileScan::AddPending(const PendingLength& pending) {
  try {
    uint32_t extra = 0;
    if (pending.cutLine != -1 || pending.known != -1 || pending.knownEnd != 0 || pending.runsOn || !pending.measured) {
      if (pendingExtras_.size() >= UINT32_MAX) return false;
      pendingExtras_.push_back({pending.cutLine, pending.known, pending.knownEnd, pending.runsOn, pending.measured});
      extra = static_cast<uint32_t>(pendingExtras_.size());
    }
    pending_.push_back({pending.record, pending.header, pending.dataStart, pending.lengthNumber, extra});
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

FileScan::PendingLength FileScan::PendingAt(size_t k) const {
  const PendingEntry& e = pending_[k];
  PendingLength p{e.record, e.header, e.dataStart, -1, e.lengthNumber};
  if (e.extra) {
    const PendingExtra& x = pendingExtras_[e.extra - 1];
    p.cutLine = x.cutLine;
    p.known = x.known;
    p.knownEnd = x.knownEnd;
    p.runsOn = x.runsOn;
    p.measured = x.measured;
  }
  return p;
}

void FileScan::Clear() {
  ClearRecords();
  facts_.Clear();
}

void FileScan::ReleasePassData() {
  pending_.clear();
  pending_.shrink_to_fit();
  pendingExtras_.clear();
  pendingExtras_.shrink_to_fit();
  endstreams_.Clear();
  packedIntegers_.Clear();
  facts_.Clear();
}

void FileScan::ClearRecords() {
  pending_.clear();
  pendingExtras_.clear();
  packedIntegers_.Clear();
  endstreams_.Clear();
  openData_ = -1;
  for (ScanRecord* r : records_)
    if (r->object) r->object->Release();
  ReleaseSections();
  FreeDiscarding(records_);
  if (lastTrailer_) lastTrailer_->Release();
  lastTrailer_ = nullptr;
  parsedOrder_.Clear();
  parsedUnlisted_ = false;
  FreeRecordBlocks();
  ReleaseMatchesAndIndexes();
  sectionCount_ = 0;
  hasObjectStreams_ = false;
  anyCut_ = false;
}

namespace {
constexpr uint32_t kFirstBlockRecords = 64;
// A block starts with its link and its size in bytes.
struct BlockHeader {
  void* next;
  size_t bytes;
};
constexpr size_t kBlockHeader = alignof(ScanRecord) > sizeof(BlockHeader) ? alignof(ScanRecord) : sizeof(BlockHeader);
// The largest block, with its link and the allocator's own header, still fits one 2 MB large page.
constexpr uint32_t kMaxBlockRecords = static_cast<uint32_t>(((size_t(2) << 20) - 64) / sizeof(ScanRecord));
static_assert(std::is_trivially_destructible_v<ScanRecord>, "records are given back with their block");
}  // namespace

ScanRecord* FileScan::NewRecord(const ScanRecord& record) {
  if (blockNext_ == blockEnd_) {
    const uint32_t count = std::max(nextBlockRecords_, kFirstBlockRecords);
    const size_t bytes = kBlockHeader + size_t{count} * sizeof(ScanRecord);
    void* block = qk_malloc(static_cast<int64_t>(bytes));
    if (!block) return nullptr;
    *static_cast<BlockHeader*>(block) = {recordBlocks_, bytes};
    recordBlocks_ = block;
    blockNext_ = reinterpret_cast<ScanRecord*>(static_cast<char*>(block) + kBlockHeader);
    blockEnd_ = blockNext_ + count;
    nextBlockRecords_ = std::min(count * 2, kMaxBlockRecords);
  }
  if (record.cut) anyCut_ = true;
  return new (blockNext_++) ScanRecord(record);
}

void FileScan::UndoNewRecord(ScanRecord* record) {
  if (record + 1 == blockNext_) --blockNext_;
}

void FileScan::FreeRecordBlocks() {
  while (void* block = recordBlocks_) {
    const BlockHeader header = *static_cast<BlockHeader*>(block);
    recordBlocks_ = header.next;
    // A freed block may wait for reuse among the allocator's idle regions: a scan's blocks, a record per
    // object of the file, would stay resident through the save that follows the repair.
    platform::MemDiscardPages(block, header.bytes);
    qk_free(block);
  }
  blockNext_ = blockEnd_ = nullptr;
  nextBlockRecords_ = 0;
}

ScanRecord* FileScan::Append(const ScanRecord& record) {
  ScanRecord* r = NewRecord(record);
  if (r && !records_.Add(r)) {
    UndoNewRecord(r);
    return nullptr;
  }
  return r;
}

ScanRecord* FileScan::Add(const ScanRecord& record) {
  // A run of the same mark says no more than its last one: a flood of them costs no memory.
  if (record.type <= kScanXref && records_.count > 0) {
    ScanRecord* last = records_[records_.count - 1];
    if (last->type == record.type && last->position < record.position) {
      *last = record;
      if (record.cut) anyCut_ = true;
      return last;
    }
  }
  ScanRecord* r = NewRecord(record);
  if (!r) return nullptr;
  // Objects found later at lower positions go in position order.
  uint32_t at = records_.count;
  while (at > 0 && records_[at - 1]->position > r->position) --at;
  if (!records_.InsertAt(at, r)) {
    UndoNewRecord(r);
    return nullptr;
  }
  indexedCount_ = UINT32_MAX;
  return r;
}

int32_t FileScan::FindRecordByPosition(int64_t position) const {
  return FindRecordByPosition(position, records_.count);
}

int32_t FileScan::FindRecordByPosition(int64_t position, uint32_t count) const {
  if (position < 0) return static_cast<int32_t>(count);
  ScanRecord* const* begin = records_.begin();
  ScanRecord* const* end = begin + count;
  ScanRecord* const* after =
      std::upper_bound(begin, end, position, [](int64_t p, const ScanRecord* r) { return p < r->start; });
  const int32_t insertion = static_cast<int32_t>(after - begin);
  for (ScanRecord* const* it = after; it != begin;) {
    --it;
    const ScanRecord* r = *it;
    if (r->IsObject() && position <= r->position && position >= r->start) return static_cast<int32_t>(it - begin);
    // Records sharing a start (a mark inside the whitespace) may hide the object behind them.
    if (r->start < position && r->position < position) break;
  }
  return ~insertion;
}

bool FileScan::BuildObjectIndex(uint32_t count) {
  count = std::min(count, records_.count);
  // The index holds every record; a smaller count only hides the later ones from FindObject, so that the
  // rebuild's look at each revision costs no new index.
  if (indexedCount_ == UINT32_MAX) {
    index_.Clear();
    uint32_t objects = 0;
    for (uint32_t i = 0; i < records_.count; ++i) objects += records_[i]->IsObject();
    if (!index_.Reserve(objects)) return false;
    for (uint32_t i = 0; i < records_.count; ++i)
      if (records_[i]->IsObject() && !index_.Add({records_[i]->objectNumber, i})) return false;
    // Stable: of equal numbers the later record comes last, and FindObject takes the last it may see.
    // Where the numbers are dense, firstOf_ tells where each number's items begin: the rebuild's walks
    // look up every page of every revision they score.
    if (!StableSortByNumber(index_, [](const IndexItem& item) { return item.number; }, &firstOf_)) return false;
  }
  indexedCount_ = count;
  return true;
}

bool FileScan::IndexCompressedEntries() {
  compressed_.count = 0;
  for (const FoundSection& section : sections_) {
    const int32_t at = IndexOf(section.record);
    if (at < 0) continue;
    const uint32_t i = static_cast<uint32_t>(at);
    for (const XrefRow& e : RowsOf(section))
      if (e.type == kXrefCompressed && e.offset > 0 && e.offset <= UINT32_MAX &&
          !compressed_.Add({e.number, i, e.offset}))
        return false;
  }
  std::stable_sort(compressed_.begin(), compressed_.end(),
                   [](const CompressedItem& a, const CompressedItem& b) { return a.number < b.number; });
  return true;
}

uint32_t FileScan::ObjectStreamOf(uint32_t number) const {
  const CompressedItem* it = std::lower_bound(compressed_.begin(), compressed_.end(), number,
                                              [](const CompressedItem& c, uint32_t n) { return c.number < n; });
  // The newest section among the indexed records that lists the number decides.
  uint32_t stream = 0;
  for (; it != compressed_.end() && it->number == number; ++it)
    if (it->record < indexedCount_) stream = static_cast<uint32_t>(it->stream);
  const ScanRecord* r = stream ? FindObject(stream) : nullptr;
  return r && r->type == kScanObjStm ? stream : 0;
}

ScanRecord* FileScan::FindObject(uint32_t number) const {
  const int32_t at = FindObjectIndex(number);
  return at < 0 ? nullptr : records_[static_cast<uint32_t>(at)];
}

int32_t FileScan::FindObjectIndex(uint32_t number) const {
  const IndexItem* begin = index_.begin();
  const IndexItem* end = index_.end();
  if (firstOf_.count > 0) {
    if (number + uint64_t{1} >= firstOf_.count) return -1;
    begin = index_.begin() + firstOf_[number];
    end = index_.begin() + firstOf_[number + 1];
    if (begin == end) return -1;
  }
  const IndexItem* after = std::partition_point(begin, end, [&](const IndexItem& i) {
    return i.number < number || (i.number == number && i.record < indexedCount_);
  });
  if (after == index_.begin() || after[-1].number != number) return -1;
  return static_cast<int32_t>(after[-1].record);
}

PdfObject* FileScan::ParsedObject(ScanRecord* record) {
  if (record->object) return record->object;
  // A header whose value did not parse, and a value cut off where a string ran over later objects, have
  // no value; any other lies inside the record.
  if (!document_ || !record->IsObject() || record->cut) return nullptr;
  BoundedTokenizer file(document_->SourceStream(), record->position, record->end);
  Tokenizer& tk = file.tokenizer;
  if (file.status < 0) return nullptr;
  Tokenizer::ObjectHeader header;
  if (tk.ReadObjectHeader(header) < 0 || !header.Whole()) return nullptr;
  PdfObjectPtr value;
  if (tk.NextToken() < 0 || tk.MakeObject(value) < 0 || !value) return nullptr;
  record->object = value.Detach();
  record->parsed = 1;
  NoteParsed(record);
  return record->object;
}

void FileScan::ReleaseSections() {
  std::exchange(sections_, {});
  FreeDiscarding(sectionRows_);
}

void FileScan::ReleaseMatches() {
  std::exchange(matches_, {});
  std::exchange(runs_, {});
}

void FileScan::ReleaseMatchesAndIndexes() {
  ReleaseMatches();
  FreeDiscarding(compressed_);
  FreeDiscarding(index_);
  FreeDiscarding(firstOf_);
  indexedCount_ = UINT32_MAX;
}

void FileScan::ReleaseRebuildData() {
  ReleaseParsedObjects();
  ReleaseSections();
  ReleaseMatchesAndIndexes();
  ReleasePassData();
}

void FileScan::NoteParsed(ScanRecord* record) {
  if (!parsedOrder_.Add(record)) parsedUnlisted_ = true;
}

void FileScan::ReleaseParsedObject(ScanRecord* record) {
  if (!record->parsed) return;
  if (record->object) record->object->Release();
  record->object = nullptr;
  record->parsed = 0;
}

void FileScan::ReleaseParsedObjects() {
  const auto release = [](ScanRecord* r) {
    if (!r->parsed) return;
    if (r->object) r->object->Release();
    r->object = nullptr;
    r->parsed = 0;
  };
  for (ScanRecord* r : parsedOrder_) release(r);
  if (parsedUnlisted_)
    for (ScanRecord* r : records_) release(r);
  parsedOrder_.Clear();
  parsedUnlisted_ = false;
}

PdfObject* FileScan::Resolve(PdfObject* value) {
  if (!value || value->RawType() != kPdfReference) return value;
  const int32_t number = value->ObjectNumber();
  if (number <= 0) return nullptr;
  ScanRecord* r = FindObject(static_cast<uint32_t>(number));
  return r ? ParsedObject(r) : nullptr;
}

bool FileScan::ResolvesToDictionary(PdfObject* value) {
  if (value && value->RawType() == kPdfReference && value->ObjectNumber() > 0) {
    const ScanRecord* r = FindObject(static_cast<uint32_t>(value->ObjectNumber()));
    if (r && r->type == kScanCatalog && !r->cut) return true;
  }
  return DictionaryOf(Resolve(value)) != nullptr;
}

}  // namespace qk::pdf
