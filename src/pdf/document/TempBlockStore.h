// TempBlockStore: object text and stream data kept outside memory in one file of 256 KB chunks, each a
// header of 32 blocks and 992 data blocks of 256 bytes. A record is a chain of blocks; its position is the
// absolute file offset of its first byte. Chunk header (little-endian 64-bit words): 0: 8, 1: 256,
// 2: 8192, 3: offset of the chunk's lowest free block (chunk + 0x40000 when none), 4: free blocks,
// 5: data blocks (992), 6..997: the link of data block 32..1023 (0 free, -1 last of its chain, else the
// next block's offset). One chunk at a time is held in memory as the store's window.
//
//   TempBlockStore store;
//   store.CreateTemp(u"pst", folder);          // or OpenNamed(path): reuses a well-formed file
//   int64_t record = -1;
//   store.Allocate(length, &record);
//   store.Seek(record); store.Write(bytes, length, &written); store.Fill(0);
//   store.Seek(record); store.Read(buffer, length, &read);
//   store.Free(record);
//
// Shared: the document holds one reference and every reader of a record one more, so that stream data
// kept here stay readable after the document lets go of the store. Each public call takes the store's
// lock. The cursor (Seek, Write, Fill, WriteFromStream) is the document's, used under its critical
// section; readers use ReadAt, which leaves it alone. Lock order: the document's critical section, then
// the store's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "io/IoStatus.h"
#include "io/IoStream.h"
#include "platform/FsOs.h"
#include "qkcrt/QKArray.h"
#include "qkcrt/QKString.h"

namespace qk::pdf {

inline constexpr int64_t kStoreChunk = 0x40000;
inline constexpr int64_t kStoreBlock = 256;
inline constexpr int64_t kStoreHeader = 8192;
inline constexpr int64_t kStoreDataBlocks = 992;

// The store answers the IO library's statuses: not open, a position outside a data area, reading or
// writing past a chain, memory.
inline constexpr HRESULT kStoreNotOpen = io::kNotInitialized;
inline constexpr HRESULT kStoreBadPosition = io::kInvalidSeekPos;
inline constexpr HRESULT kStoreEndOfData = io::kEndOfData;
inline constexpr HRESULT kStoreShort = io::kInternalError;
inline constexpr HRESULT kStoreOutOfMemory = io::kOutOfMemory;

class TempBlockStore {
 public:
  TempBlockStore() = default;
  ~TempBlockStore() { Close(false); }
  TempBlockStore(const TempBlockStore&) = delete;
  TempBlockStore& operator=(const TempBlockStore&) = delete;

  // A store made by NewTempStore starts with one reference; the last Release closes and frees it.
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  // The document lets go of its store. A named store closes now, as the document asks (its file is
  // wanted free for the next store of that name); its readers get read errors from then on. An
  // anonymous one stays open for as long as readers hold records.
  void Retire(bool keepFile);

  // Opens (creating it exclusively when missing) the file by name; an existing one only when it is a plain
  // file of the user's own that no link leads to. An existing file whose size is a non-zero multiple of
  // 256 KB and whose every header word and link holds together is reused with its records; any other is
  // cut to one fresh chunk. On failure the store is closed and a file it opened deleted.
  HRESULT OpenNamed(const char16_t* path);
  // A new anonymous temporary file (prefix's first three characters, "tio" filling in) in folder (empty:
  // the temporary folder), gone when the store closes.
  HRESULT CreateTemp(const char16_t* prefix, const char16_t* folder);
  // Writes the window back and closes; a named file is deleted unless keepFile.
  void Close(bool keepFile);
  bool IsOpen() const;
  // Writes the window back to the file (readers of the file itself see the store's state).
  HRESULT Flush();

  // A reader holds the record: freeing it waits until the last reader lets go.
  HRESULT Pin(int64_t record);
  // A reader lets go; with freeRecord, the chain is the readers' own and goes back when the last one
  // lets go. The chain of a closed store is left as it is.
  void Unpin(int64_t record, bool freeRecord);
  // Reads along the chain from position without moving the cursor; *next is where the read ended (0 or
  // -1 at the chain's end). Past the chain's end: kStoreEndOfData with the count read.
  HRESULT ReadAt(int64_t position, void* buffer, int64_t count, int64_t* read, int64_t* next);

  // Reserves a chain of ceil(count / 256) blocks (count >= 1); *first its position, -1 on failure.
  HRESULT Allocate(int64_t count, int64_t* first);
  // Returns a chain's blocks (-1: nothing); a pinned chain goes back when its last reader lets go.
  HRESULT Free(int64_t first);
  // The cursor goes to position, which must lie in a chunk's data area.
  HRESULT Seek(int64_t position);
  // Between buffer and the chain from the cursor; past the chain's end: kStoreEndOfData (reading) or
  // kStoreShort (writing), with the count done.
  HRESULT Read(void* buffer, int64_t count, int64_t* read);
  HRESULT Write(const void* data, int64_t count, int64_t* written);
  // Sets the rest of the chain from the cursor to byte; the cursor ends at -1.
  HRESULT Fill(uint8_t byte);
  // The position count bytes further along the chain from position; past the chain's end, the end of its
  // last block; -1 for a broken chain.
  int64_t Offset(int64_t position, int64_t count);
  // The bytes from position to the end of its chain; -1 for a position outside the data areas or a
  // broken chain.
  int64_t ChainLength(int64_t position);
  // Copies count bytes of stream, from its absolute position for (origin, offset), to the cursor; the
  // stream's own position does not move.
  HRESULT WriteFromStream(io::IoStream* stream, int32_t origin, int64_t offset, int64_t count);

  int64_t Size() const;
  int64_t Cursor() const;

 private:
  // A record that readers hold; freeWanted: its chain goes back when the last of them lets go.
  struct PinnedRecord {
    int64_t record;
    int32_t readers;     // 1..INT32_MAX
    uint32_t freeWanted; // 0 or 1
  };

  // The unlocked bodies of the public calls of the same names.
  void CloseLocked(bool keepFile);
  HRESULT FlushLocked();
  HRESULT FreeLocked(int64_t first);
  HRESULT SeekLocked(int64_t position);
  bool IsOpenLocked() const { return file_ != platform::kNoFile; }
  // The index of record in pins_, or where it would go.
  uint32_t FindPin(int64_t record) const;
  // Whether the file's every header word and link holds together: the fixed words, the free count and
  // lowest free block, links that lead to taken data blocks, each reached once, in chains that end.
  // Marks the chunks with room.
  bool HoldsTogetherLocked();
  HRESULT Grow();
  HRESULT MapWindow(int64_t chunk);
  HRESULT FindFreeChunk(int64_t* chunk);
  bool SetChunkBit(uint64_t index, bool on);
  bool ChunkBit(uint64_t index) const;
  // The header word of the mapped chunk, and the link word of a block in it.
  int64_t& Word(uint32_t index) { return reinterpret_cast<int64_t*>(window_)[index]; }
  int64_t& Link(int64_t block) { return Word(static_cast<uint32_t>((block - windowOffset_) / kStoreBlock - 26)); }
  HRESULT Transfer(int64_t& cursor, void* buffer, int64_t count, int64_t* done, bool write);

  uint8_t* window_ = nullptr;
  int64_t windowOffset_ = -1;
  bool dirty_ = false;
  int64_t cursor_ = -1;
  int64_t size_ = 0;
  int64_t searchFrom_ = 0;
  QKArray<uint32_t> freeChunks_;
  platform::FileHandle file_ = platform::kNoFile;
  QKString path_;   // named store: its file
  QKArray<PinnedRecord> pins_;  // sorted by record
  mutable std::mutex lock_;
  std::atomic<int64_t> refs_{1};
};

// A store on the in-house allocator with one reference (null when memory runs out).
TempBlockStore* NewTempStore();

}  // namespace qk::pdf
