#include "io/FileStreams.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <string_view>

#include "platform/FsOs.h"
#include "platform/Lock.h"
#include "qkcrt/QKMemory.h"
#include "qkcrt/QKPath.h"

namespace qk::io {
namespace {

// Bounce buffer of CopyFrom: the source's code never touches view memory, whose faults only a guarded
// copy can answer.
constexpr int64_t kCopyBuffer = 0x10000;
// A read fault re-opens a file at most this often.
constexpr uint32_t kReopenIntervalMs = 500;
// Waits after each failed flush of a file on a network location.
constexpr uint32_t kFlushWaitsMs[] = {100, 100, 200, 300, 500};
// Moves of ReplaceFile, and the wait after one that another process refused.
constexpr int kMoveAttempts = 6;
constexpr uint32_t kMoveWaitMs = 500;
// A prefetch asks for the head of what is read next, not for a whole range.
constexpr int64_t kPrefetchMost = 256;
// Offsets outside the view handed to the system layer in one look-up.
constexpr uint32_t kPrefetchBatch = 32;
// A file opened for reading: a read outside the view of at most this many bytes goes through the handle
// unless it carries on a run of reads that spans at least kRunMapped bytes of the file.
constexpr int64_t kScatteredMost = 0x4000;
constexpr int64_t kRunMapped = 0x10000;
// A read carries on a run when it starts in what the run spanned or at most this far before or after it:
// near enough for a parser's next object, forward or back, and too near for reads that jump about to
// fall there by chance more than a few times before the file is mapped whole.
constexpr int64_t kRunNear = 0x1000;
// Reads through the handle move at most this much at a time.
constexpr int64_t kHandlePiece = 0x40000000;
// A file opened for reading that has had one read through the handle for every kWholeAfter bytes is
// mapped whole when it has at most kWholeMost: its reads jump about all over it (objects read in another
// order than they stand in), and a system read for every few bytes costs several times the copy. Its
// pages then count in the resident memory; beyond that size the reads stay with the handle.
constexpr int64_t kWholeAfter = 0x1000;
constexpr int64_t kWholeMost = int64_t{256} << 20;
// The whole view's pages are noted by pieces of the size the system maps around a read fault. Once the
// pieces read pass kWholeResidentMost, the oldest leave the resident memory until a quarter of it is
// free again: a pass through the file keeps at most that much; reads that jump about bring pieces back,
// and the budget then grows.
constexpr int64_t kWholePiece = 0x10000;
constexpr int64_t kWholeResidentMost = int64_t{4} << 20;

int64_t Granule() {
  static const int64_t granule = platform::MappingGranularity();
  return granule;
}

// The lock under which read faults re-open files (one re-open at a time in the process).
platform::Lock& ReopenLock() {
  static platform::Lock lock;
  static const bool made = (lock.Create(4000), true);
  (void)made;
  return lock;
}

struct ReopenGuard {
  ReopenGuard() { ReopenLock().Enter(); }
  ~ReopenGuard() { ReopenLock().Leave(); }
};

}  // namespace

void PrepareReopenLock() { ReopenLock(); }

namespace {
// What becomes of a temporary file: it goes with its handle, it stays until deleted, or it is made to be
// put in a target's place (platform::FileCreateCommitFile).
enum TempKind { kTempDeleteOnClose, kTempKept, kTempForCommit };
Status MakeTempFile(const char16_t* prefix, const char16_t* folder, TempKind kind, QKString& name,
                    platform::FileHandle* file);
}  // namespace

// ---------------------------------------------------------------------------------- holders

class WholeViewPieces {
 public:
  static WholeViewPieces* Make(int64_t size) {
    const auto count = static_cast<uint32_t>((size + kWholePiece - 1) / kWholePiece);
    auto* made = static_cast<WholeViewPieces*>(qk_malloc(sizeof(WholeViewPieces)));
    auto* state = static_cast<std::atomic<uint8_t>*>(qk_malloc(count * sizeof(std::atomic<uint8_t>)));
    auto* order = static_cast<uint32_t*>(qk_malloc(count * sizeof(uint32_t)));
    if (!made || !state || !order) {
      qk_free(made);
      qk_free(state);
      qk_free(order);
      return nullptr;
    }
    // Made before its lock: constructing clears the lock's storage.
    new (made) WholeViewPieces(state, order, count);
    if (made->lock_.Create(4000) != 0) {
      made->~WholeViewPieces();
      qk_free(made);
      qk_free(state);
      qk_free(order);
      return nullptr;
    }
    return made;
  }
  static void Destroy(WholeViewPieces* pieces) {
    if (!pieces) return;
    pieces->lock_.Destroy();
    qk_free(pieces->state_);
    qk_free(pieces->order_);
    pieces->~WholeViewPieces();
    qk_free(pieces);
  }

  // Notes a read of [offset, offset + count) of view (the whole file's).
  void Note(const uint8_t* view, int64_t offset, int64_t count) {
    if (count <= 0) return;
    const auto last = static_cast<uint32_t>((offset + count - 1) / kWholePiece);
    for (auto p = static_cast<uint32_t>(offset / kWholePiece); p <= last && p < count_; ++p) {
      if (state_[p].load(std::memory_order_relaxed) == kResident) continue;
      const uint8_t was = state_[p].exchange(kResident, std::memory_order_relaxed);
      if (was != kResident) Add(view, p, was == kDiscarded);
    }
  }

  // The view went: nothing of it is resident any more.
  void Forget() {
    lock_.Enter();
    for (uint32_t i = 0; i < count_; ++i) state_[i].store(kAbsent, std::memory_order_relaxed);
    first_ = held_ = discarded_ = back_ = 0;
    lastAdded_ = UINT32_MAX - 1;
    lock_.Leave();
  }

 private:
  enum : uint8_t { kAbsent, kResident, kDiscarded };

  WholeViewPieces(std::atomic<uint8_t>* state, uint32_t* order, uint32_t count)
      : state_(state), order_(order), count_(count) {
    for (uint32_t i = 0; i < count; ++i) new (&state_[i]) std::atomic<uint8_t>(kAbsent);
  }

  void Add(const uint8_t* view, uint32_t piece, bool cameBack) {
    lock_.Enter();
    // A pass through the file again, either way (a neighbour of the piece added last), would gain nothing
    // from a larger budget smaller than the file: only a piece read again out of turn counts.
    back_ += cameBack && piece != lastAdded_ + 1 && piece + 1 != lastAdded_;
    lastAdded_ = piece;
    // Each piece stands in the ring at most once: only the read that marks it resident adds it.
    if (held_ < count_) order_[(first_ + held_++) % count_] = piece;
    if (held_ > most_) {
      // Reads that jump about bring back what went: once a quarter of a budget's worth did, the budget
      // doubles (up to the whole file), as discarding then costs faults and gains nothing.
      if (discarded_ >= most_) {
        if (back_ * 4 > discarded_) most_ = most_ >= count_ / 2 ? count_ : most_ * 2;
        discarded_ = back_ = 0;
      }
      // The oldest quarter goes, runs of neighbouring pieces in one call.
      uint32_t runFirst = 0, runEnd = 0;
      for (uint32_t n = held_ > most_ ? held_ - most_ * 3 / 4 : 0; n > 0; --n) {
        const uint32_t p = order_[first_];
        first_ = (first_ + 1) % count_;
        --held_;
        ++discarded_;
        state_[p].store(kDiscarded, std::memory_order_relaxed);
        if (p != runEnd) {
          Discard(view, runFirst, runEnd);
          runFirst = p;
        }
        runEnd = p + 1;
      }
      Discard(view, runFirst, runEnd);
    }
    lock_.Leave();
  }

  void Discard(const uint8_t* view, uint32_t from, uint32_t to) const {
    if (from < to)
      platform::MappingDiscardPages(view + int64_t{from} * kWholePiece,
                                    static_cast<size_t>(int64_t{to - from} * kWholePiece));
  }

  std::atomic<uint8_t>* state_;
  uint32_t* order_;  // ring of the resident pieces, oldest first
  uint32_t count_;
  uint32_t first_ = 0;
  uint32_t held_ = 0;
  uint32_t most_ = static_cast<uint32_t>(kWholeResidentMost / kWholePiece);
  uint32_t discarded_ = 0;  // pieces discarded since the budget was last weighed
  uint32_t back_ = 0;       // of those, read again out of turn
  uint32_t lastAdded_ = UINT32_MAX - 1;
  platform::Lock lock_;
};

FileMappingStorage::FileMappingStorage()
    : lastReopenTick(platform::TickCountMs()), viewLimit(static_cast<uint32_t>(2 * Granule())) {}

FileMappingStorage::~FileMappingStorage() {
  FileMappingStorage::Close();
  WholeViewPieces::Destroy(wholePieces.exchange(nullptr));
}

bool FileMappingStorage::IsOpen() const {
  return mapping.handle != -1 || (file != platform::kNoFile && access == kAccessRead && capacity == 0);
}

Status FileMappingStorage::CreateMapping() {
  if (file == platform::kNoFile) return kNotInitialized;
  if (access == kAccessRead) {
    capacity = size;
    return size == 0 ? kOk : platform::MappingCreate(file, size, &mapping, false);
  }
  return Remap(size + Granule() - size % Granule());
}

void FileMappingStorage::CloseMapping() {
  if (mapping.handle != -1) ++generation;
  if (uint8_t* view = whole.exchange(nullptr)) {
    platform::MappingUnmapView(view, static_cast<size_t>(size));
    if (WholeViewPieces* pieces = wholePieces.load(std::memory_order_acquire)) pieces->Forget();
  }
  scatteredReads = 0;
  wholeRefused = false;
  platform::MappingClose(&mapping);
}

Status FileMappingStorage::Remap(int64_t bytes) {
  const int64_t old = capacity;
  CloseMapping();
  const Status first = platform::MappingCreate(file, bytes, &mapping, true);
  if (!Failed(first)) {
    capacity = bytes;
    return kOk;
  }
  const Status again = old > 0 ? platform::MappingCreate(file, old, &mapping, true) : first;
  if (!Failed(again)) return first;
  // Without any mapping the stream cannot go on.
  Close();
  return again;
}

bool FileMappingStorage::IsClosed() const {
  return file == platform::kNoFile && mapping.handle == -1 && path.IsEmpty();
}

Status FileMappingStorage::Close() { return CloseKeepingHandle(nullptr); }

Status FileMappingStorage::CloseKeepingHandle(platform::FileHandle* kept) {
  if (kept) *kept = platform::kNoFile;
  // A file lost to a failed re-open still has its name to remove.
  if (IsClosed()) return 1;
  CloseMapping();
  Status s = kOk;
  if (file != platform::kNoFile && (access & kAccessWrite)) {
    // The mapping made the file longer than its data.
    int64_t onDisk = 0;
    uint64_t written = 0;
    s = platform::MappedFileQuery(file, &onDisk, &written);
    if (!Failed(s) && onDisk != size) s = platform::MappedFileSetSize(file, size);
    if (!Failed(s)) {
      char16_t finalPath[1024];
      const char16_t* where = path.Text();
      if (path.IsEmpty() && platform::MappedFileFinalPath(file, finalPath, 1024)) where = finalPath;
      // A server may refuse for a moment what it takes a little later.
      if (IsNetworkPath(where)) {
        for (size_t attempt = 0; attempt < std::size(kFlushWaitsMs); ++attempt) {
          s = platform::MappedFileFlush(file);
          if (!Failed(s) || attempt + 1 == std::size(kFlushWaitsMs)) break;
          platform::SleepMs(kFlushWaitsMs[attempt]);
        }
      }
    }
  }
  if (kept) *kept = file;
  else platform::MappedFileClose(file, path.Text(), deleteOnClose);
  file = platform::kNoFile;
  size = capacity = 0;
  access = 0;
  deleteOnClose = false;
  lost = kOk;
  path.Clear();
  return s;
}

Status TempFileStorage::Close() {
  if (IsClosed()) return 1;
  QKString name;
  const bool deleteHere = explicitDelete && !keep && !path.IsEmpty() && name.Assign(path.Text(), path.Length());
  Status s = FileMappingStorage::Close();
  if (deleteHere) s = DeleteFileWithStatus(name.Text());
  return s;
}

// ---------------------------------------------------------------------------------- FileStream

FileStream::~FileStream() { Detach(); }

FileMappingStorage* FileStream::GetFileRecord() {
  if (!block_) block_ = new FileMappingStorage;
  return Storage();
}

Status FileStream::Open(const char16_t* path, uint32_t disposition, uint32_t access, uint32_t share,
                        uint32_t flags) {
  Close();
  FileMappingStorage* h = GetFileRecord();
  if (!h) return kOutOfMemory;
  h->lost = kOk;
  if (!(access & kAccessReadWrite)) return kInvalidAccessMode;
  if (!path) return kInvalidArgument;
  access = (access & kAccessWrite) ? kAccessReadWrite : kAccessRead;
  if (!h->path.Assign(path)) return kOutOfMemory;
  int64_t size = 0;
  Status s = platform::MappedFileOpen(path, disposition, access & kAccessWrite, share, flags, &h->file);
  if (!Failed(s)) {
    h->deleteOnClose = (flags & platform::kOpenDeleteOnClose) != 0;
    s = platform::MappedFileQuery(h->file, &size, &h->lastWriteTime);
  }
  if (Failed(s)) {
    h->Close();
    h->path.Clear();
    return s;
  }
  h->access = access;
  h->shareMode = share;
  h->size = h->capacity = size;
  s = h->CreateMapping();
  if (Failed(s)) Close();
  return s;
}

Status FileStream::Open(const char16_t* path, uint32_t access) {
  return Open(path, platform::kOpenExisting, access,
              platform::kShareRead | platform::kShareWrite | platform::kShareDelete, platform::kOpenAttributeNormal);
}

const char16_t* FileStream::Path() const { return block_ ? Storage()->path.Text() : u""; }

Status FileStream::NotOpen() const {
  return block_ && Failed(Storage()->lost) ? Storage()->lost : kNotInitialized;
}

Status FileStream::CheckAccess(uint32_t bit) const {
  if (!IsOpen()) return NotOpen();
  return (block_->access & bit) ? kOk : kInvalidAccessMode;
}

void FileStream::ViewFor(int64_t p, int64_t& start, int64_t& length) const {
  const int64_t capacity = block_ ? block_->capacity : 0;
  const int64_t g = Granule();
  start = p - p % g;
  // Near the end a view still spans two granules.
  if (capacity - start <= g && start > 0) start -= g;
  length = capacity - start;
  if (length > int64_t{Storage()->viewLimit}) length = Storage()->viewLimit;
  if (length < 0) length = 0;
}

void FileStream::UnmapView() {
  if (!view_) return;
  if (block_ && (block_->access & kAccessWrite)) platform::MappingFlushView(view_, viewSize_);
  platform::MappingUnmapView(view_, viewSize_);
  view_ = nullptr;
}

Status FileStream::MapView() {
  const FileMappingStorage* h = Storage();
  if (view_ && viewGeneration_ != h->generation) UnmapView();
  // ReadAt leaves the view where it read: the position it goes back to may lie outside.
  if (view_ && (position_ < viewOffset_ || position_ >= viewOffset_ + int64_t{viewSize_})) UnmapView();
  if (!view_) {
    int64_t start = 0, length = 0;
    ViewFor(position_, start, length);
    viewOffset_ = start;
    viewSize_ = static_cast<uint32_t>(length);
  }
  // Another clone may have shrunk the mapping since this one placed its view: the position must lie in
  // the view and the view in the mapping, or nothing is copied.
  const int64_t end = viewOffset_ + int64_t{viewSize_};
  if (position_ < viewOffset_ || position_ >= end || end > h->capacity) {
    viewRemaining_ = 0;
    return kInternalError;
  }
  viewRemaining_ = static_cast<uint32_t>(end - position_);
  if (view_) return kOk;
  viewGeneration_ = h->generation;
  return platform::MappingMapView(h->mapping, viewOffset_, viewSize_, &view_);
}

void FileStream::PlaceView(int64_t target) {
  // A mapped view that holds the target serves it: reads near one another keep one view.
  if (view_ && target >= viewOffset_ && target < viewOffset_ + int64_t{viewSize_}) {
    position_ = target;
    viewRemaining_ = static_cast<uint32_t>(viewOffset_ + int64_t{viewSize_} - target);
    return;
  }
  int64_t start = 0, length = 0;
  ViewFor(target, start, length);
  if (start != viewOffset_ || length != int64_t{viewSize_}) UnmapView();
  position_ = target;
  viewOffset_ = start;
  viewSize_ = static_cast<uint32_t>(length);
  viewRemaining_ = target - start < length ? static_cast<uint32_t>(length - (target - start)) : 0;
}

Status FileStream::Seek(int32_t origin, int64_t offset) {
  if (origin < kSeekSet || origin > kSeekEnd) return kInvalidSeekMode;
  if (!IsOpen()) return NotOpen();
  int64_t target = 0;
  if (Status s = SeekTarget(origin, offset, target); Failed(s)) return s;
  PlaceView(target);
  return kOk;
}

Status FileStream::ReadAt(void* buffer, int64_t count, int32_t origin, int64_t offset, int64_t& read) {
  read = 0;
  const int64_t saved = position_;
  Status s = Seek(origin, offset);
  if (Failed(s)) return s;
  s = Read(buffer, count, read);
  // The position goes back, the view stays for the next read near this one (MapView moves it when the
  // position needs another).
  if (saved < 0 || saved > GetSize()) return Failed(s) ? s : Seek(kSeekSet, saved);
  position_ = saved;
  return s;
}

void FileStream::Prefetch(const int64_t* offsets, uint32_t n, int64_t count) {
  if (!IsOpen() || count <= 0) return;
  const FileMappingStorage* h = Storage();
  if (h->mapping.handle == -1) return;
  if (count > kPrefetchMost) count = kPrefetchMost;
  if (const uint8_t* whole = h->whole.load(std::memory_order_acquire)) {
    for (uint32_t i = 0; i < n; ++i)
      if (offsets[i] >= 0 && offsets[i] < h->size)
        platform::MappingPrefetchRange(whole + offsets[i], static_cast<size_t>(std::min(count, h->size - offsets[i])));
    return;
  }
  // What the view holds is asked for here; the rest goes to the regions the system layer keeps mapped, a
  // batch at a time under one look-up. Neither maps anything, and the processor's prefetch never faults,
  // not even on pages cut behind a mapping.
  const bool inView = view_ && viewGeneration_ == h->generation;
  const int64_t viewEnd = viewOffset_ + int64_t{viewSize_};
  int64_t rest[kPrefetchBatch];
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t at = offsets[i];
    if (at < 0 || at >= block_->size) continue;
    if (inView && at >= viewOffset_ && at < viewEnd) {
      platform::MappingPrefetchRange(view_ + (at - viewOffset_), static_cast<size_t>(std::min(count, viewEnd - at)));
      continue;
    }
    rest[k++] = at;
    if (k == kPrefetchBatch) {
      platform::MappingPrefetch(h->mapping, rest, k, count);
      k = 0;
    }
  }
  if (k > 0) platform::MappingPrefetch(h->mapping, rest, k, count);
}

bool FileStream::ReadsThroughHandle(int64_t count) {
  if (block_->access != kAccessRead) return false;
  // A read that starts in what one of the last runs spanned, or just before or after it, carries on that
  // run (forward or backward); else it starts a run in place of the one least recently carried on. A
  // parser follows a few at a time: a page tree's pages, say, between reads of a table elsewhere.
  Run* run = nullptr;
  Run* oldest = &runs_[0];
  for (Run& r : runs_) {
    if (position_ >= r.start - kRunNear && position_ <= r.end + kRunNear) {
      run = &r;
      break;
    }
    if (r.used < oldest->used) oldest = &r;
  }
  if (!run) {
    run = oldest;
    run->start = run->end = position_;
  }
  run->start = std::min(run->start, position_);
  run->end = std::max(run->end, position_ + count);
  run->used = ++runClock_;
  const bool inView = view_ && viewGeneration_ == Storage()->generation && position_ >= viewOffset_ &&
                      position_ < viewOffset_ + int64_t{viewSize_};
  return !inView && count <= kScatteredMost && run->end - run->start < kRunMapped;
}

const uint8_t* FileStream::WholeView() {
  FileMappingStorage* h = Storage();
  if (uint8_t* whole = h->whole.load(std::memory_order_acquire)) return whole;
  if (h->wholeRefused.load(std::memory_order_relaxed) || h->access != kAccessRead || h->mapping.handle == -1)
    return nullptr;
  if (h->size > kWholeMost) {
    h->wholeRefused = true;
    return nullptr;
  }
  if (int64_t{h->scatteredReads.load(std::memory_order_relaxed)} * kWholeAfter < h->size) return nullptr;
  // Where address space runs short the reads stay with the handle.
  if (!h->wholePieces.load(std::memory_order_acquire)) {
    WholeViewPieces* made = WholeViewPieces::Make(h->size);
    if (!made) return nullptr;
    WholeViewPieces* none = nullptr;
    if (!h->wholePieces.compare_exchange_strong(none, made, std::memory_order_acq_rel)) WholeViewPieces::Destroy(made);
  }
  uint8_t* view = nullptr;
  if (Failed(platform::MappingMapView(h->mapping, 0, static_cast<size_t>(h->size), &view))) {
    h->wholeRefused = true;
    return nullptr;
  }
  // A clone on another thread may have mapped it meanwhile: one view stays.
  uint8_t* none = nullptr;
  if (h->whole.compare_exchange_strong(none, view, std::memory_order_acq_rel)) {
    // Every read goes through the whole view from now on: the regions that served the runs would only
    // hold their pages a second time.
    platform::MappingDropRegions(h->mapping);
    return view;
  }
  platform::MappingUnmapView(view, static_cast<size_t>(h->size));
  return none;
}

Status FileStream::ReadFromHandle(uint8_t* to, int64_t count) {
  FileMappingStorage* h = Storage();
  if (h->file == platform::kNoFile) return kReadFailed;
  h->scatteredReads.fetch_add(1, std::memory_order_relaxed);
  for (int64_t done = 0; done < count;) {
    uint32_t got = 0;
    const int64_t piece = std::min(count - done, kHandlePiece);
    const Status s = platform::FileReadAt(h->file, position_ + done, to + done, static_cast<uint32_t>(piece), &got);
    // Fewer bytes than the size promised: the file was cut behind the stream.
    if (Failed(s) || got == 0) return kReadFailed;
    done += got;
  }
  return kOk;
}

Status FileStream::Read(void* buffer, int64_t count, int64_t& read) {
  read = 0;
  if (Status s = CheckAccess(kAccessRead); Failed(s)) return s;
  if (count <= 0) return kOk;
  if (position_ >= block_->size) return kEndOfData;
  int64_t rest = block_->size - position_ < count ? block_->size - position_ : count;
  // A file opened for reading is not mapped region by region to serve reads that jump about (objects
  // read in another order than they stand in): a region mapped for a few bytes costs more than the read
  // itself, and its pages count in the resident memory while it stays mapped. Nor where no view can be
  // mapped (address space ran short).
  bool direct = ReadsThroughHandle(rest);
  bool reopened = false;
  while (rest > 0) {
    int64_t piece = rest;
    bool copied = false;
    if (const uint8_t* whole = WholeView()) {
      Storage()->wholePieces.load(std::memory_order_acquire)->Note(whole, position_, piece);
      copied = platform::MappingCopyOut(static_cast<uint8_t*>(buffer) + read, whole + position_,
                                        static_cast<size_t>(piece));
    } else {
      if (!direct) {
        const Status s = MapView();
        if (Failed(s) && block_->access != kAccessRead) return read > 0 ? kOk : s;
        direct = Failed(s);
      }
      if (direct) {
        copied = ReadFromHandle(static_cast<uint8_t*>(buffer) + read, piece) == kOk;
      } else {
        piece = rest < int64_t{viewRemaining_} ? rest : viewRemaining_;
        if (piece == 0) return read > 0 ? kOk : kInternalError;
        copied = platform::MappingCopyOut(static_cast<uint8_t*>(buffer) + read, view_ + (position_ - viewOffset_),
                                          static_cast<size_t>(piece));
      }
    }
    if (!copied) {
      // The file's pages did not come in: its medium or connection went away, or it was cut.
      if (reopened) return read > 0 ? kOk : kReadFailed;
      const Status s = ReopenAfterFault();
      if (Failed(s)) return read > 0 ? kOk : s;
      reopened = s == kOk;
      continue;
    }
    reopened = false;
    read += piece;
    rest -= piece;
    Seek(kSeekCurrent, piece);
  }
  return kOk;
}

Status FileStream::ReopenAfterFault() {
  ReopenGuard locked;
  FileMappingStorage* h = Storage();
  if (!IsOpen() || h->file == platform::kNoFile) return kInvalidArgument;
  // A temporary file without a name cannot be opened again: its handle stays.
  if (h->path.IsEmpty()) return kReadFailed;
  const uint32_t now = platform::TickCountMs();
  if (now - h->lastReopenTick < kReopenIntervalMs) {
    // Waits out the rest of the interval rather than letting the read spin through faults; the read
    // repeats its piece, which another clone may have re-opened meanwhile.
    platform::SleepMs(kReopenIntervalMs - (now - h->lastReopenTick));
    return 1;
  }
  UnmapAndCloseHandle();
  platform::MappedFileClose(h->file, nullptr, false);
  h->file = platform::kNoFile;
  platform::FileHandle file = platform::kNoFile;
  Status s = platform::MappedFileOpen(h->path.Text(), platform::kOpenExisting, (h->access & kAccessWrite) != 0,
                                      h->shareMode, platform::kOpenAttributeNormal, &file);
  if (Failed(s)) return h->lost = s;
  int64_t size = 0;
  uint64_t written = 0;
  s = platform::MappedFileQuery(file, &size, &written);
  if (Failed(s) || size != h->size || written != h->lastWriteTime) {
    platform::MappedFileClose(file, nullptr, false);
    return h->lost = Failed(s) ? s : kFileChanged;
  }
  h->file = file;
  h->lastReopenTick = platform::TickCountMs();
  s = h->CreateMapping();
  if (Failed(s)) h->lost = s;
  return s;
}

Status FileStream::Write(const void* buffer, int64_t count, int64_t& written) {
  written = 0;
  if (Status s = CheckAccess(kAccessWrite); Failed(s)) return s;
  if (count <= 0) return kOk;
  if (count > INT64_MAX - position_) return kInvalidArgument;
  // Data within the mapping's room beyond the size need no new mapping.
  if (position_ + count > block_->capacity)
    if (Status s = SetSize(position_ + count); Failed(s)) return s;
  const auto* from = static_cast<const uint8_t*>(buffer);
  while (written < count) {
    if (Status s = MapView(); Failed(s)) return s;
    const int64_t piece = count - written < int64_t{viewRemaining_} ? count - written : viewRemaining_;
    if (!platform::MappingCopyIn(view_ + (position_ - viewOffset_), from + written, static_cast<size_t>(piece)))
      return kWriteFailed;
    written += piece;
    if (position_ + piece > block_->size) block_->size = position_ + piece;
    if (piece < int64_t{viewRemaining_}) {
      position_ += piece;
      viewRemaining_ -= static_cast<uint32_t>(piece);
    } else {
      PlaceView(position_ + piece);
    }
  }
  return kOk;
}

Status FileStream::CopyFrom(IoStream* source, int32_t origin, int64_t offset, int64_t count, int64_t& copied) {
  copied = 0;
  if (Status s = CheckAccess(kAccessWrite); Failed(s)) return s;
  if (!source) return kInvalidArgument;
  if (count <= 0) return kOk;
  if (count > INT64_MAX - position_) return kInvalidArgument;
  if (block_->size < position_ + count)
    if (Status s = SetSize(position_ + count); Failed(s)) return s;
  if (Status s = source->Seek(origin, offset); Failed(s)) return s;
  // From another file the system copies, into the same cached pages that the mapping shows; what it could
  // not copy (a file system without the call, a read fault) goes the usual way below.
  if (source->GetKind() == kStreamFile && source->GetSize() - source->GetPosition() >= count) {
    const FileMappingStorage* from = static_cast<FileStream*>(source)->Storage();
    const int64_t at = source->GetPosition();
    int64_t moved = 0;
    if (from && from->file != platform::kNoFile)
      platform::FileCopyRange(from->file, at, Storage()->file, position_, count, &moved);
    if (moved > 0) {
      copied = moved;
      Seek(kSeekSet, position_ + moved);
      if (Status s = source->Seek(kSeekSet, at + moved); Failed(s)) return s;
      if (copied == count) return kOk;
    }
  }
  auto* bounce = static_cast<uint8_t*>(qk_malloc(count < kCopyBuffer ? count : kCopyBuffer));
  if (!bounce) return kOutOfMemory;
  Status s = kOk;
  while (copied < count) {
    if (s = MapView(); Failed(s)) break;
    int64_t piece = count - copied < int64_t{viewRemaining_} ? count - copied : viewRemaining_;
    if (piece > kCopyBuffer) piece = kCopyBuffer;
    int64_t got = 0;
    s = source->Read(bounce, piece, got);
    if (got > 0 &&
        !platform::MappingCopyIn(view_ + (position_ - viewOffset_), bounce, static_cast<size_t>(got))) {
      s = kWriteFailed;
      break;
    }
    // Only what arrived moves the position: a short piece leaves no hole of old bytes behind.
    copied += got;
    Seek(kSeekCurrent, got);
    if (Failed(s) || got == 0) break;
  }
  qk_free(bounce);
  return s;
}

Status FileStream::SetSize(int64_t size) {
  if (Status s = CheckAccess(kAccessWrite); Failed(s)) return s;
  if (size < 0) return kInvalidArgument;
  FileMappingStorage* h = Storage();
  if (size > h->capacity) {
    if (size > INT64_MAX - Granule()) return kInvalidArgument;
    UnmapView();
    if (Status s = h->Remap(size + Granule() - size % Granule()); Failed(s)) {
      if (!h->IsOpen()) Rewind();
      return s;
    }
  }
  h->size = size;
  if (position_ > size) Seek(kSeekSet, size);
  return kOk;
}

Status FileStream::Commit() {
  if (Status s = CheckAccess(kAccessWrite); Failed(s)) return s;
  FileMappingStorage* h = Storage();
  Status s = kOk;
  if (h->size < h->capacity) {
    // The file can be cut only with no mapping on it.
    UnmapView();
    h->CloseMapping();
    s = platform::MappedFileFlush(h->file);
    // A clone's view keeps Windows from cutting the file now; Close cuts it in the end.
    int64_t onDisk = 0;
    uint64_t written = 0;
    if (!Failed(platform::MappedFileQuery(h->file, &onDisk, &written)) && onDisk != h->size)
      platform::MappedFileSetSize(h->file, h->size);
    const Status mapped = h->Remap(h->size > 0 ? h->size : 1);
    if (!Failed(s)) s = mapped;
    if (!h->IsOpen()) {
      Rewind();
      return s;
    }
  }
  ReleaseView();
  return s;
}

Status FileStream::ReleaseView() {
  UnmapView();
  viewRemaining_ = 0;
  return kOk;
}

IoStream* FileStream::Clone(Status* status) { return CloneInto(new FileStream, status); }

bool FileStream::GetFileId(FileIdentity& id) const {
  id = FileIdentity{};
  if (!block_ || Storage()->file == platform::kNoFile) return false;
  return !Failed(platform::MappedFileId(Storage()->file, &id.volume, id.id));
}

Status FileStream::Rewind() {
  UnmapView();
  viewOffset_ = 0;
  viewSize_ = viewRemaining_ = 0;
  position_ = 0;
  return kOk;
}

Status FileStream::UnmapAndCloseHandle() {
  UnmapView();
  if (block_) Storage()->CloseMapping();
  return kOk;
}

Status FileStream::Reopen(uint32_t access, uint32_t share, uint32_t attributes) {
  if (!IsOpen()) return kNotInitialized;
  FileMappingStorage* h = Storage();
  if (access == h->access && share == h->shareMode) return kOk;
  const uint32_t oldAccess = h->access;
  const uint32_t oldShare = h->shareMode;
  UnmapAndCloseHandle();
  QKString path;
  path.Swap(h->path);
  Close();
  const Status first = Open(path.Text(), platform::kOpenExisting, access, share, attributes);
  if (!Failed(first)) return first;
  const Status again =
      Open(path.Text(), platform::kOpenExisting, oldAccess, oldShare, platform::kOpenAttributeNormal);
  return Failed(again) ? again : first;
}

Status FileStream::ReopenReadWrite() {
  return Reopen(kAccessReadWrite, block_ ? Storage()->shareMode : 0, platform::kOpenAttributeNormal);
}

Status FileStream::ReopenReadOnly() {
  return Reopen(kAccessRead, block_ ? Storage()->shareMode : 0, platform::kOpenAttributeNormal);
}

Status FileStream::ReplaceFile(const char16_t* newPath) {
  if (!IsOpen()) return kNotInitialized;
  if (!newPath) return kInvalidArgument;
  FileMappingStorage* h = Storage();
  if (std::u16string_view(h->path.Text()) == newPath) return kOk;
  const uint32_t access = h->access;
  QKString old;
  if (!old.Assign(h->path.Text(), h->path.Length())) return kOutOfMemory;
  Close();
  Status s = kOk;
  for (int attempt = 1;; ++attempt) {
    s = platform::MappedFileMove(old.Text(), newPath);
    if (!Failed(s)) {
      s = Open(newPath, platform::kOpenExisting, access, platform::kShareRead, platform::kOpenAttributeNormal);
      break;
    }
    // Another process (a scanner, an indexer, a reader) holds one of the files for a moment.
    if ((s != platform::kFileAccessDenied && s != platform::kFileSharingViolation) || attempt == kMoveAttempts)
      break;
    platform::SleepMs(kMoveWaitMs);
  }
  if (Failed(s)) Open(old.Text(), platform::kOpenExisting, access, platform::kShareRead, platform::kOpenAttributeNormal);
  return s;
}

// ---------------------------------------------------------------------------------- TempFileStream

TempFileStream::~TempFileStream() { Detach(); }

FileMappingStorage* TempFileStream::GetFileRecord() {
  if (!block_) block_ = new TempFileStorage;
  return Storage();
}

Status TempFileStream::Create(const char16_t* prefix, const char16_t* folder, bool explicitDelete) {
  return Make(prefix, folder, explicitDelete, false);
}

Status TempFileStream::CreateForCommit(const char16_t* prefix, const char16_t* folder) {
  return Make(prefix, folder, true, true);
}

Status TempFileStream::Make(const char16_t* prefix, const char16_t* folder, bool explicitDelete, bool forCommit) {
  Close();
  auto* h = static_cast<TempFileStorage*>(GetFileRecord());
  if (!h) return kOutOfMemory;
  h->explicitDelete = explicitDelete;
  h->keep = false;
  h->forCommit = forCommit;
  // The stream goes on with the handle that made the file: its name is never opened again.
  Status s = MakeTempFile(prefix, folder, forCommit ? kTempForCommit : explicitDelete ? kTempKept : kTempDeleteOnClose,
                          h->path, &h->file);
  if (Failed(s)) {
    h->path.Clear();
    return s;
  }
  int64_t size = 0;
  s = platform::MappedFileQuery(h->file, &size, &h->lastWriteTime);
  h->access = kAccessReadWrite;
  h->shareMode = platform::kShareRead;
  h->size = h->capacity = 0;
  if (!Failed(s)) s = h->CreateMapping();
  // A file with a name goes with the failure (the holder's close removes it).
  if (Failed(s)) Close();
  return s;
}

void TempFileStream::Keep() {
  if (block_) static_cast<TempFileStorage*>(block_)->keep = true;
}

Status TempFileStream::CommitOver(const char16_t* target) {
  auto* h = static_cast<TempFileStorage*>(block_);
  if (!target) return kInvalidArgument;
  if (!IsOpen() || !h->explicitDelete || (h->path.IsEmpty() && !h->forCommit) || h->file == platform::kNoFile)
    return kNotInitialized;
  QKString name;
  if (!name.Assign(h->path.Text(), h->path.Length())) return kOutOfMemory;
  Status s = Commit();
  if (Failed(s)) {
    Close();
    return s;
  }
  // The handle outlives the stream: the file is known by it, not by its name or owner, until it is in place.
  Rewind();
  h->keep = true;
  platform::FileHandle file = platform::kNoFile;
  s = h->CloseKeepingHandle(&file);
  if (file == platform::kNoFile) s = Failed(s) ? s : kNotInitialized;
  else if (Failed(s)) platform::MappedFileClose(file, nullptr, false);
  else s = platform::FileCommitOver(file, name.Text(), target);
  if (Failed(s) && !name.IsEmpty()) DeleteFileWithStatus(name.Text());
  return s;
}

Status CreateTempFile(const char16_t* prefix, const char16_t* folder, bool deleteOnClose, QKString& name,
                      platform::FileHandle* file) {
  return MakeTempFile(prefix, folder, deleteOnClose ? kTempDeleteOnClose : kTempKept, name, file);
}

namespace {

Status MakeTempFile(const char16_t* prefix, const char16_t* folder, TempKind kind, QKString& name,
                    platform::FileHandle* file) {
  *file = platform::kNoFile;
  name.Clear();
  char16_t three[4] = {};
  int n = 0;
  for (; n < 3 && prefix && prefix[n]; ++n) three[n] = prefix[n];
  for (int i = 0; n < 3; ++i, ++n) three[n] = u"tio"[i];
  QKString where;
  if (folder && *folder ? !where.Assign(folder) : !GetTempFolder(where)) return kOutOfMemory;
  if (!where.IsEmpty()) where.SetTrailingSeparator(platform::kPathSeparator);
  // The name is as long as the folder allows: the system, not a fixed buffer, decides what is too long.
  const uint32_t room = static_cast<uint32_t>(where.Length()) + platform::kTempNameExtra;
  auto* made = static_cast<char16_t*>(qk_malloc(size_t{room} * sizeof(char16_t)));
  if (!made) return kOutOfMemory;
  Status s = kind == kTempForCommit
                 ? platform::FileCreateCommitFile(where.Text(), three, made, room, file)
                 : platform::FileCreateTempFile(where.Text(), three, kind == kTempDeleteOnClose, made, room, file);
  if (!Failed(s) && !name.Assign(made)) {
    platform::FileClose(*file);
    *file = platform::kNoFile;
    if (made[0]) DeleteFileWithStatus(made);
    s = kOutOfMemory;
  }
  qk_free(made);
  return s;
}

}  // namespace

Status DeleteFileWithStatus(const char16_t* path) { return platform::FileDelete(path); }

bool IsNetworkPath(const char16_t* path) { return path && *path && platform::PathOnNetwork(path); }

}  // namespace qk::io
