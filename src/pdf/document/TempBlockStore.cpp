/*
 * Stores records as chains of blocks in one file and reaches them through a single chunk-sized
 * window. MapWindow writes a changed window back before loading another chunk, and Word and Link
 * address only the mapped chunk, so code must map the right chunk before using them and map again
 * after anything that may move the window. Allocate takes blocks from chunks that FindFreeChunk
 * finds or Grow appends, Transfer follows the links to read and write, and FreeLocked hands the
 * blocks back. lock_ is not recursive, so code that holds it calls the Locked variants, never the
 * public ones.
 */
#include "pdf/document/TempBlockStore.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "io/FileStreams.h"
#include "qkcrt/QKMemory.h"

namespace qk::pdf {
namespace {

constexpr int64_t kLastBlock = -1;
// Word w describes block w + 26 of its chunk: word 6 is block 32, the first after the 8192-byte
// header, and word 997 is block 1023, the last.
constexpr uint32_t kFirstLinkWord = 6;
constexpr uint32_t kLastLinkWord = 997;
constexpr uint32_t kCopyPiece = 16384;

// Masking works because both sizes are powers of two: position 0x42134 lies in chunk 0x40000 and
// block 0x42100.
int64_t ChunkOf(int64_t position) { return position & ~(kStoreChunk - 1); }
int64_t BlockOf(int64_t position) { return position & ~(kStoreBlock - 1); }

}  // namespace

// Closes any store already open first, deleting its file if it had a name. The new path is
// recorded before the file is opened, so that the close after a failure knows which file to
// delete.
HRESULT TempBlockStore::OpenNamed(const char16_t* path) {
  std::lock_guard<std::mutex> hold(lock_);
  CloseLocked(false);
  if (!path || !path_.Assign(path)) return kStoreOutOfMemory;
  int64_t existing = 0;
  HRESULT hr = platform::FileOpenPrivate(path, &file_, &existing);
  if (SUCCEEDED(hr)) {
    window_ = static_cast<uint8_t*>(qk_malloc(kStoreChunk));
    if (!window_) hr = kStoreOutOfMemory;
  }
  bool reused = false;
  if (SUCCEEDED(hr) && existing > 0 && existing % kStoreChunk == 0) {
    // Reuse the file with its records when it holds together; each chunk's free count tells whether it
    // has room.
    size_ = existing;
    reused = HoldsTogetherLocked();
    if (!reused) {
      // The check may have marked chunks and left one mapped. Both are forgotten before the file
      // is cut, or Grow would start from stale state.
      freeChunks_.count = 0;
      windowOffset_ = -1;
      dirty_ = false;
      size_ = 0;
    }
  }
  if (SUCCEEDED(hr) && !reused) {
    hr = platform::FileSetLength(file_, 0);
    if (SUCCEEDED(hr)) hr = Grow();
  }
  if (FAILED(hr)) CloseLocked(false);
  return hr;
}

bool TempBlockStore::HoldsTogetherLocked() {
  // Chains are checked as a whole once every link is known: the next block of each block by index
  // (0 free, kEnd last of its chain), and which blocks some link leads to.
  constexpr uint32_t kEnd = UINT32_MAX;
  const int64_t blocks = size_ / kStoreBlock;
  // Block indexes must stay below kEnd, which is reserved as the end mark in next.
  if (blocks >= kEnd) return false;
  QKArray<uint32_t> next, linked;
  const auto count = static_cast<uint32_t>(blocks);
  if (!next.GrowBy(count) || !linked.GrowBy(count / 32 + 1)) return false;
  std::fill(next.items, next.items + count, 0u);
  std::fill(linked.items, linked.items + count / 32 + 1, 0u);
  int64_t used = 0;
  for (int64_t chunk = 0; chunk < size_; chunk += kStoreChunk) {
    // Checks the fixed words first. Mapping here never writes to the file, since nothing has made
    // the window dirty yet.
    if (FAILED(MapWindow(chunk)) || Word(0) != 8 || Word(1) != kStoreBlock || Word(2) != kStoreHeader ||
        Word(5) != kStoreDataBlocks)
      return false;
    // lowest starts at the chunk's end, the value that Word(3) holds in a full chunk.
    int64_t free = 0, lowest = chunk + kStoreChunk;
    for (uint32_t w = kFirstLinkWord; w <= kLastLinkWord; ++w) {
      const int64_t block = chunk + (static_cast<int64_t>(w) + 26) * kStoreBlock;
      const int64_t link = Word(w);
      const auto index = static_cast<uint32_t>(block / kStoreBlock);
      if (link == 0) {
        ++free;
        lowest = std::min(lowest, block);
        continue;
      }
      ++used;
      if (link == kLastBlock) {
        next[index] = kEnd;
        continue;
      }
      // A link leads to a data block of the file that no other link leads to.
      if (link <= 0 || link >= size_ || link % kStoreBlock != 0 || link - ChunkOf(link) < kStoreHeader) return false;
      const auto to = static_cast<uint32_t>(link / kStoreBlock);
      // A second link to the same block would make two chains share a tail, and freeing one would
      // then break the other.
      if (linked[to / 32] >> (to % 32) & 1u) return false;
      linked[to / 32] |= 1u << (to % 32);
      next[index] = to;
    }
    // Marks the chunk as having room along the way, so a reused file needs no further scan before
    // Allocate.
    if (Word(4) != free || Word(3) != lowest || !SetChunkBit(static_cast<uint64_t>(chunk / kStoreChunk), free > 0))
      return false;
  }
  // Every link leads to a taken block, and every taken block lies on a chain from a first block that no
  // link leads to (a loop of links has none).
  int64_t reached = 0;
  // With single links ensured, chains from different first blocks cannot overlap, so reached
  // counts each block once. Two blocks that link to each other are both skipped as starts: they
  // count in used but not in reached, and the file is refused.
  for (uint32_t b = 0; b < count; ++b) {
    if (next[b] == 0) continue;
    if (next[b] != kEnd && next[next[b]] == 0) return false;
    if (linked[b / 32] >> (b % 32) & 1u) continue;
    for (uint32_t at = b; reached <= used; at = next[at]) {
      ++reached;
      if (next[at] == kEnd) break;
    }
  }
  return reached == used;
}

HRESULT TempBlockStore::CreateTemp(const char16_t* prefix, const char16_t* folder) {
  std::lock_guard<std::mutex> hold(lock_);
  CloseLocked(false);
  // Made once and kept open; the file goes with its handle (on Linux it never has a name).
  QKString name;
  HRESULT hr = io::CreateTempFile(prefix ? prefix : u"", folder ? folder : u"", true, name, &file_);
  if (SUCCEEDED(hr)) {
    window_ = static_cast<uint8_t*>(qk_malloc(kStoreChunk));
    if (!window_) hr = kStoreOutOfMemory;
  }
  if (SUCCEEDED(hr)) hr = Grow();
  if (FAILED(hr)) CloseLocked(false);
  return hr;
}

void TempBlockStore::Close(bool keepFile) {
  std::lock_guard<std::mutex> hold(lock_);
  CloseLocked(keepFile);
}

// The order matters: the window is written while the file is open, and the file is deleted only
// after its handle is closed. Resetting every field lets the object be opened again, and makes a
// second close harmless.
void TempBlockStore::CloseLocked(bool keepFile) {
  if (file_ != platform::kNoFile) {
    FlushLocked();
    platform::FileClose(file_);
    if (!path_.IsEmpty() && !keepFile) platform::FileDelete(path_.Text());
  }
  file_ = platform::kNoFile;
  qk_free(window_);
  window_ = nullptr;
  windowOffset_ = -1;
  dirty_ = false;
  cursor_ = -1;
  size_ = 0;
  searchFrom_ = 0;
  freeChunks_.count = 0;
  // Readers of the closed store let go without effect.
  pins_.Clear();
  path_.Assign(u"");
}

// The destructor is called by hand and the memory goes to qk_free, matching NewTempStore. A store
// made in any other way must not reach its last Release.
void TempBlockStore::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  this->~TempBlockStore();
  qk_free(this);
}

// The inner scope drops lock_ before Release, which may destroy the store: the destructor's Close
// takes the same lock, and the mutex itself goes away with the object.
void TempBlockStore::Retire(bool keepFile) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!path_.IsEmpty()) CloseLocked(keepFile);
  }
  Release();
}

bool TempBlockStore::IsOpen() const {
  std::lock_guard<std::mutex> hold(lock_);
  return IsOpenLocked();
}

int64_t TempBlockStore::Size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return size_;
}

int64_t TempBlockStore::Cursor() const {
  std::lock_guard<std::mutex> hold(lock_);
  return cursor_;
}

// Gives the first pin whose record is not below the one sought, so a caller must check both the
// index against the count and the record itself.
uint32_t TempBlockStore::FindPin(int64_t record) const {
  const PinnedRecord* at = std::lower_bound(
      pins_.begin(), pins_.end(), record, [](const PinnedRecord& pin, int64_t r) { return pin.record < r; });
  return static_cast<uint32_t>(at - pins_.begin());
}

// The first reader inserts an entry at its sorted place; later ones only raise its count.
HRESULT TempBlockStore::Pin(int64_t record) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!IsOpenLocked()) return kStoreNotOpen;
  const uint32_t i = FindPin(record);
  if (i < pins_.count && pins_[i].record == record) {
    if (pins_[i].readers == INT32_MAX) return kStoreOutOfMemory;
    ++pins_[i].readers;
    return S_OK;
  }
  return pins_.InsertAt(i, PinnedRecord{record, 1, 0}) ? S_OK : kStoreOutOfMemory;
}

// freeWanted stays set once any reader or Free has asked for it, so the chain goes back even if
// the last reader passes false. The entry is removed before FreeLocked runs.
void TempBlockStore::Unpin(int64_t record, bool freeRecord) {
  std::lock_guard<std::mutex> hold(lock_);
  const uint32_t i = FindPin(record);
  if (i == pins_.count || pins_[i].record != record) return;
  PinnedRecord& pin = pins_[i];
  if (freeRecord) pin.freeWanted = 1;
  if (--pin.readers > 0) return;
  const bool free = pin.freeWanted != 0;
  std::memmove(static_cast<void*>(pins_.items + i), pins_.items + i + 1, (pins_.count - i - 1) * sizeof(PinnedRecord));
  --pins_.count;
  if (free) FreeLocked(record);
}

HRESULT TempBlockStore::Flush() {
  std::lock_guard<std::mutex> hold(lock_);
  return FlushLocked();
}

// dirty_ is cleared only after the whole chunk was written, so after a failure the changes stay in
// the window and a later flush tries again.
HRESULT TempBlockStore::FlushLocked() {
  if (!dirty_ || windowOffset_ < 0) return S_OK;
  uint32_t written = 0;
  const HRESULT hr = platform::FileWriteAt(file_, windowOffset_, window_, static_cast<uint32_t>(kStoreChunk), &written);
  if (FAILED(hr)) return hr;
  if (written != kStoreChunk) return kStoreShort;
  dirty_ = false;
  return S_OK;
}

// On success the window holds chunk, which must be a chunk's start offset. A failed write-back
// keeps the old chunk mapped, so its changes are not overwritten.
HRESULT TempBlockStore::MapWindow(int64_t chunk) {
  if (!window_) return E_UNEXPECTED;
  if (chunk == windowOffset_) return S_OK;
  if (chunk < 0 || chunk >= size_) return kStoreBadPosition;
  if (HRESULT hr = FlushLocked(); FAILED(hr)) return hr;
  uint32_t read = 0;
  // The read overwrites the buffer, so the window counts as unmapped until a full chunk has
  // arrived.
  windowOffset_ = -1;
  const HRESULT hr = platform::FileReadAt(file_, chunk, window_, static_cast<uint32_t>(kStoreChunk), &read);
  if (FAILED(hr)) return hr;
  if (read != kStoreChunk) return kStoreShort;
  windowOffset_ = chunk;
  return S_OK;
}

bool TempBlockStore::ChunkBit(uint64_t index) const {
  return index / 32 < freeChunks_.count && (freeChunks_.items[index / 32] >> (index % 32) & 1u);
}

bool TempBlockStore::SetChunkBit(uint64_t index, bool on) {
  if (index / 32 >= freeChunks_.count) {
    // The set grows by 8192 bits at a time.
    const uint32_t words = static_cast<uint32_t>((index / 8192 + 1) * (8192 / 32));
    if (!freeChunks_.GrowBy(words - freeChunks_.count)) return false;
    std::fill(freeChunks_.items + freeChunks_.count, freeChunks_.items + words, 0u);
    freeChunks_.count = words;
  }
  uint32_t& word = freeChunks_.items[index / 32];
  word = on ? word | (1u << (index % 32)) : word & ~(1u << (index % 32));
  return true;
}

// Appends one chunk and leaves it mapped. The old window is flushed first because its buffer is
// reused for the new header; that header reaches the file with a later flush.
HRESULT TempBlockStore::Grow() {
  if (size_ >= INT64_MAX - kStoreChunk) return kStoreShort;
  if (HRESULT hr = FlushLocked(); FAILED(hr)) return hr;
  const int64_t chunk = size_;
  if (HRESULT hr = platform::FileSetLength(file_, chunk + kStoreChunk); FAILED(hr)) return hr;
  size_ = chunk + kStoreChunk;
  if (!SetChunkBit(static_cast<uint64_t>(chunk / kStoreChunk), true)) return kStoreOutOfMemory;
  // Zeroed link words mean free, so all 992 data blocks start out available.
  std::memset(window_, 0, kStoreChunk);
  windowOffset_ = chunk;
  dirty_ = true;
  Word(0) = 8;
  Word(1) = kStoreBlock;
  Word(2) = kStoreHeader;
  Word(3) = chunk + kStoreHeader;
  Word(4) = kStoreDataBlocks;
  Word(5) = kStoreDataBlocks;
  return S_OK;
}

// On success the chunk found is mapped and has at least one free block. Chunks before searchFrom_
// are passed over as full, which is why FreeLocked lowers it. A set bit is only a hint: the
// header's free count decides, and a bit that proves wrong is cleared.
HRESULT TempBlockStore::FindFreeChunk(int64_t* chunk) {
  const auto count = static_cast<uint64_t>(size_ / kStoreChunk);
  for (auto index = static_cast<uint64_t>(searchFrom_ / kStoreChunk); index < count; ++index) {
    if (!ChunkBit(index)) continue;
    const int64_t candidate = static_cast<int64_t>(index) * kStoreChunk;
    if (HRESULT hr = MapWindow(candidate); FAILED(hr)) return hr;
    searchFrom_ = candidate;
    if (Word(4) > 0) {
      *chunk = candidate;
      return S_OK;
    }
    SetChunkBit(index, false);
  }
  *chunk = size_;
  searchFrom_ = size_;
  return Grow();
}

// Builds the chain front to back, taking the lowest free block each time. The bytes in the blocks
// are not cleared, and the cursor does not move.
HRESULT TempBlockStore::Allocate(int64_t count, int64_t* first) {
  std::lock_guard<std::mutex> hold(lock_);
  *first = -1;
  if (!IsOpenLocked()) return kStoreNotOpen;
  if (count < 1) return E_INVALIDARG;
  // Rounds up: 256 bytes take one block, 257 take two.
  int64_t blocks = (count + kStoreBlock - 1) / kStoreBlock;
  int64_t chunk = 0;
  HRESULT hr = FindFreeChunk(&chunk);
  if (FAILED(hr)) return hr;
  int64_t block = Word(3);
  *first = block;
  for (;;) {
    // Take the block (the window holds its chunk).
    dirty_ = true;
    // Each block is marked as the last one before a successor is sought, so the chain is properly
    // ended at that point if the search fails.
    Link(block) = kLastBlock;
    --Word(4);
    if (Word(4) > 0) {
      // The block taken was the lowest free one, so the search for the next starts just after it.
      // For the first data block, word 6, it starts at word 7; if that is free, Word(3) becomes
      // chunk + 33 * 256.
      auto w = static_cast<uint32_t>((block - chunk) / kStoreBlock - 26) + 1;
      while (w <= kLastLinkWord && Word(w) != 0) ++w;
      Word(3) = w <= kLastLinkWord ? chunk + (static_cast<int64_t>(w) + 26) * kStoreBlock : chunk + kStoreChunk;
    } else {
      SetChunkBit(static_cast<uint64_t>(chunk / kStoreChunk), false);
      Word(3) = chunk + kStoreChunk;
    }
    if (--blocks == 0) return S_OK;
    int64_t next;
    if (Word(4) > 0) {
      next = Word(3);
    } else {
      int64_t nextChunk = 0;
      // Finding room elsewhere moves the window. The new block's position is read there, then the
      // old chunk is mapped again so that the link to it can be written. If 0x3FF00 was the last
      // free block of chunk 0 and a chunk is appended at 0x40000, the link becomes 0x42000.
      hr = FindFreeChunk(&nextChunk);
      if (SUCCEEDED(hr)) {
        next = Word(3);
        hr = MapWindow(chunk);
      }
      if (FAILED(hr)) break;
      chunk = nextChunk;
    }
    Link(block) = next;
    dirty_ = true;
    block = next;
    if (FAILED(hr = MapWindow(ChunkOf(block)))) break;
  }
  // The blocks taken so far go back; the chain ends where it stopped.
  const int64_t taken = *first;
  *first = -1;
  FreeLocked(taken);
  return hr;
}

// Only the exact position that was pinned matches, so first must be the value given to Pin. For a
// pinned chain S_OK means the release is noted, not that the blocks are free yet.
HRESULT TempBlockStore::Free(int64_t first) {
  std::lock_guard<std::mutex> hold(lock_);
  if (first == -1) return S_OK;
  const uint32_t i = FindPin(first);
  if (i < pins_.count && pins_[i].record == first) {
    pins_[i].freeWanted = 1;
    return S_OK;
  }
  return FreeLocked(first);
}

// Frees from the block holding first to the end of the chain. A failure midway leaves the earlier
// blocks freed.
HRESULT TempBlockStore::FreeLocked(int64_t first) {
  if (first == -1) return S_OK;
  if (!IsOpenLocked()) return kStoreNotOpen;
  for (int64_t block = BlockOf(first);;) {
    const int64_t chunk = ChunkOf(block);
    if (block - chunk < kStoreHeader) return kStoreBadPosition;
    if (HRESULT hr = MapWindow(chunk); FAILED(hr)) return hr;
    searchFrom_ = std::min(searchFrom_, chunk);
    // A full chunk may have lost its bit, and without it FindFreeChunk would pass over the block
    // freed here.
    if (Word(4) == 0 && !SetChunkBit(static_cast<uint64_t>(chunk / kStoreChunk), true)) return kStoreOutOfMemory;
    ++Word(4);
    if (block < Word(3)) Word(3) = block;
    // The link is read before it is cleared, since it is the only way to the rest of the chain.
    const int64_t next = Link(block);
    Link(block) = 0;
    dirty_ = true;
    if (next == kLastBlock || next == 0) return S_OK;
    block = next;
  }
}

HRESULT TempBlockStore::Seek(int64_t position) {
  std::lock_guard<std::mutex> hold(lock_);
  return SeekLocked(position);
}

// Moves the cursor only after the chunk was mapped, so a failed seek leaves it where it was.
// Header positions are refused, and so is the end of the file: it is measured from the last chunk
// and fails the upper bound.
HRESULT TempBlockStore::SeekLocked(int64_t position) {
  if (!IsOpenLocked()) return kStoreNotOpen;
  if (position < 0) return kStoreShort;
  const int64_t chunk = ChunkOf(position == size_ ? position - 1 : position);
  if (position - chunk < kStoreHeader || position - chunk >= kStoreChunk || chunk >= size_) return kStoreBadPosition;
  if (HRESULT hr = MapWindow(chunk); FAILED(hr)) return hr;
  cursor_ = position;
  return S_OK;
}

// Shared by the reading and writing calls; cursor is updated in place, also when the call stops
// early. With a chain 0x2000 -> 0x2100, 300 bytes from 0x2000 go as 256 and then 44, leaving the
// cursor at 0x212C.
HRESULT TempBlockStore::Transfer(int64_t& cursor, void* buffer, int64_t count, int64_t* done, bool write) {
  *done = 0;
  if (!IsOpenLocked()) return kStoreNotOpen;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (*done < count) {
    if (cursor == 0 || cursor == kLastBlock) return write ? kStoreShort : kStoreEndOfData;
    if (HRESULT hr = MapWindow(ChunkOf(cursor)); FAILED(hr)) return hr;
    const int64_t blockEnd = BlockOf(cursor) + kStoreBlock;
    const int64_t n = std::min(count - *done, blockEnd - cursor);
    uint8_t* at = window_ + (cursor - windowOffset_);
    if (write) {
      std::memcpy(at, bytes + *done, static_cast<size_t>(n));
      dirty_ = true;
    } else {
      std::memcpy(bytes + *done, at, static_cast<size_t>(n));
    }
    *done += n;
    cursor += n;
    // The link is followed as soon as a block is used up, so the cursor never rests on a block's
    // end. Finishing exactly at the chain's end still gives S_OK with the cursor at -1; the next
    // call for more bytes reports the end.
    if (cursor == blockEnd) cursor = Link(blockEnd - kStoreBlock);
  }
  return S_OK;
}

HRESULT TempBlockStore::Read(void* buffer, int64_t count, int64_t* read) {
  std::lock_guard<std::mutex> hold(lock_);
  return Transfer(cursor_, buffer, count, read, false);
}

HRESULT TempBlockStore::Write(const void* data, int64_t count, int64_t* written) {
  std::lock_guard<std::mutex> hold(lock_);
  return Transfer(cursor_, const_cast<void*>(data), count, written, true);
}

HRESULT TempBlockStore::ReadAt(int64_t position, void* buffer, int64_t count, int64_t* read, int64_t* next) {
  std::lock_guard<std::mutex> hold(lock_);
  *read = 0;
  *next = -1;
  // Checked as Seek checks the cursor.
  const int64_t saved = cursor_;
  HRESULT hr = SeekLocked(position);
  cursor_ = saved;
  if (FAILED(hr)) return hr;
  hr = Transfer(position, buffer, count, read, false);
  *next = position;
  return hr;
}

// Starts at the cursor, not at the block's start, so bytes written before it survive. After 300
// bytes written to a two-block chain it sets the remaining 212; if the write filled the chain, the
// cursor is already -1 and nothing happens.
HRESULT TempBlockStore::Fill(uint8_t byte) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!IsOpenLocked()) return kStoreNotOpen;
  while (cursor_ != 0 && cursor_ != kLastBlock) {
    if (HRESULT hr = MapWindow(ChunkOf(cursor_)); FAILED(hr)) return hr;
    const int64_t block = BlockOf(cursor_);
    std::memset(window_ + (cursor_ - windowOffset_), byte, static_cast<size_t>(block + kStoreBlock - cursor_));
    dirty_ = true;
    cursor_ = Link(block);
  }
  cursor_ = kLastBlock;
  return S_OK;
}

// A count that just reaches the end of a block gives the start of the next one, not the end
// address. Only at the chain's last block is blockEnd returned, and that address is no longer part
// of the record.
int64_t TempBlockStore::Offset(int64_t position, int64_t count) {
  std::lock_guard<std::mutex> hold(lock_);
  while (IsOpenLocked()) {
    const int64_t blockEnd = BlockOf(position) + kStoreBlock;
    if (count < blockEnd - position) return position + count;
    count -= blockEnd - position;
    if (FAILED(MapWindow(ChunkOf(position)))) return -1;
    const int64_t next = Link(blockEnd - kStoreBlock);
    if (next == 0) return -1;
    if (next == kLastBlock) return blockEnd;
    position = next;
  }
  return -1;
}

// The first block counts only from position on: starting 128 bytes into a two-block chain gives
// 128 + 256 = 384. Links are checked before they are followed, and the bound on blocks turns a
// loop into -1.
int64_t TempBlockStore::ChainLength(int64_t position) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!IsOpenLocked() || position <= 0 || position >= size_ || position - ChunkOf(position) < kStoreHeader) return -1;
  int64_t length = 0;
  // A chain never holds more blocks than the file has.
  for (int64_t blocks = size_ / kStoreBlock; blocks > 0; --blocks) {
    const int64_t block = BlockOf(position);
    length += block + kStoreBlock - position;
    if (FAILED(MapWindow(ChunkOf(position)))) return -1;
    const int64_t next = Link(block);
    if (next == kLastBlock) return length;
    if (next <= 0 || next >= size_ || next % kStoreBlock != 0 || next - ChunkOf(next) < kStoreHeader) return -1;
    position = next;
  }
  return -1;
}

// Takes no lock of its own: Write locks for each piece, so the cursor must not be moved by others
// until the copy is done. 40000 bytes go as 16384, 16384 and 7232. After a failure the pieces
// already written remain and the cursor stays behind them.
HRESULT TempBlockStore::WriteFromStream(io::IoStream* stream, int32_t origin, int64_t offset, int64_t count) {
  int64_t at = offset;
  if (origin == io::kSeekCurrent) at += stream->GetPosition();
  else if (origin == io::kSeekEnd) at += stream->GetSize();
  auto* piece = static_cast<uint8_t*>(qk_malloc(kCopyPiece));
  if (!piece) return kStoreOutOfMemory;
  HRESULT hr = S_OK;
  while (count > 0 && SUCCEEDED(hr)) {
    const int64_t want = std::min<int64_t>(count, kCopyPiece);
    int64_t read = 0, written = 0;
    const io::Status s = stream->ReadAt(piece, want, io::kSeekSet, at, read);
    if (io::Failed(s)) hr = s;
    else if (read != want) hr = kStoreShort;
    if (SUCCEEDED(hr)) hr = Write(piece, want, &written);
    // An end-of-data status from the source means fewer than count bytes were there, and is
    // reported like a short read.
    if (hr == kStoreEndOfData) hr = kStoreShort;
    at += want;
    count -= want;
  }
  qk_free(piece);
  return hr;
}

// Release undoes this pair of steps, the raw allocation and the constructor run in place.
TempBlockStore* NewTempStore() {
  void* block = qk_malloc(static_cast<int64_t>(sizeof(TempBlockStore)));
  return block ? new (block) TempBlockStore : nullptr;
}

}  // namespace qk::pdf
