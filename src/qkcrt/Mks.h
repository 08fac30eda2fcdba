// Inside the memory manager: block, page, chunk, heap and shared-state layouts. Every module of the
// process walks structures that another module made, so these layouts are part of the module ABI.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/Capabilities.h"
#include "platform/Lock.h"
#include "platform/MemoryOs.h"

namespace qk::mks {

constexpr int kClassCount = 42;
constexpr int64_t kSmallLimit = 1052;
constexpr uintptr_t kPageSize = 0x10000;
constexpr uintptr_t kChunkSize = 0x400000;
constexpr uint32_t kPagesPerChunk = 64;
constexpr uint64_t kHeapLimit = 0x100000;  // larger totals come from virtual memory
constexpr uint64_t kVirtualGrain = 0x10000;
constexpr uint32_t kKeepFreePages = 128;   // a heap returns whole chunks beyond this many free pages
constexpr unsigned kHeapSpinCount = 128;
constexpr uint16_t kLargeMarker = 0xFFFF;
constexpr uint16_t kKindProcessHeap = 2;
constexpr uint16_t kKindVirtual = 3;
constexpr size_t kSharedMappingSize = 4272;

// Large blocks: 16 bytes in front of the block.
struct QKBlockHeader {
  uint32_t unused;
  uint32_t usableLow;   // usable size, split so the header stays 16 bytes with no padding
  uint32_t usableHigh;
  uint16_t marker;      // 0xFFFF; a small block has 0 here
  uint16_t kind;
};
static_assert(sizeof(QKBlockHeader) == 16);

// Page states.
constexpr uint16_t kPageFull = 0;
constexpr uint16_t kPageInClassList = 1;
constexpr uint16_t kPageFree = 2;

struct MksHeap;

// Header at the start of every 64 KB page.
struct MksPage {
  MksHeap* owner;      // 0
  MksPage* next;       // 8
  MksPage* prev;       // 16
  uint32_t word;       // 24: available (low 16 bits) | free-list head (high 16 bits), changed by CAS only
  uint16_t capacity;   // 28
  uint16_t carved;     // 30
  uint16_t threshold;  // 32
  uint16_t stride;     // 34
  uint16_t index;      // 36
  uint16_t sizeClass;  // 38
  uint16_t state;      // 40
};
static_assert(offsetof(MksPage, word) == 24 && offsetof(MksPage, state) == 40);

// In page 0 of a chunk, at offset 42 (hence packed).
struct __attribute__((packed)) MksChunkHeader {
  MksPage* next;
  MksPage* prev;
  uint32_t pagesInitialised;
  uint32_t freePages;
};
static_assert(sizeof(MksChunkHeader) == 24);
constexpr uintptr_t kChunkHeaderOffset = 42;
constexpr uintptr_t kBlockStart = 48;
constexpr uintptr_t kBlockStartPage0 = 80;

struct MksHeap {
  MksPage* classLists[kClassCount];
  MksPage* fullList;
  MksPage* chunksWithFree;     // page 0 of each chunk, ascending free-page count
  MksPage* chunksWithoutFree;
  uint32_t freePages;
  platform::Lock lock;
  uint32_t ownerThread;        // 0 for the global heap
  uint32_t refCount;           // changed atomically
};

// A node of the thread registry: sorted thread ids with their heaps.
struct MksRegistryNode {
  MksRegistryNode* next;
  uint32_t capacity;
  uint32_t count;
  MksHeap** heaps;
  // `capacity` thread ids follow at offset 24 (NodeIds).
};
inline uint32_t* NodeIds(MksRegistryNode* n) { return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(n) + 24); }
constexpr uint32_t kOverflowNodeCapacity = 5459;
constexpr size_t kOverflowNodeSize = 0x10000;
constexpr size_t kOverflowHeapsOffset = 21864;

struct MksSharedState {
  MksHeap* globalHeap;                  // 0
  uint16_t classTable[kClassCount];     // 8: block size by class
  uint32_t sizeTable[264];              // 92: class of sizes 0, 4, ..., 1052
  uint32_t attachCount;                 // 1148
  uint32_t chunkCount;                  // 1152
  uint32_t reserved;                    // 1156
  MksRegistryNode* nextNode;            // 1160: the built-in registry node starts here
  uint32_t capacity;                    // 1168
  uint32_t used;                        // 1172
  MksHeap** heapArray;                  // 1176
  uint32_t ids[256];                    // 1184
  MksHeap* heaps[256];                  // 2208
};
static_assert(offsetof(MksSharedState, classTable) == 8 && offsetof(MksSharedState, sizeTable) == 92 &&
              offsetof(MksSharedState, attachCount) == 1148 && offsetof(MksSharedState, nextNode) == 1160 &&
              offsetof(MksSharedState, ids) == 1184 && offsetof(MksSharedState, heaps) == 2208 &&
              sizeof(MksSharedState) + 16 == kSharedMappingSize);
static_assert(sizeof(MksRegistryNode) == 24 &&
              24 + 4 * kOverflowNodeCapacity <= kOverflowHeapsOffset &&
              kOverflowHeapsOffset + 8 * kOverflowNodeCapacity == kOverflowNodeSize);

inline MksRegistryNode* BuiltinNode(MksSharedState* s) {
  return reinterpret_cast<MksRegistryNode*>(&s->nextNode);
}

// --- Size classes (pure) ---
inline uint32_t ClassForSize(int64_t size) {
  const uint32_t r = static_cast<uint32_t>((size + 3) & ~int64_t(3));
  return r <= 268 ? (r + 3) >> 4 : ((r + 3) >> 5) + 9;
}
constexpr uint32_t BlockSizeOfClass(uint32_t k) { return k <= 16 ? 16 * k + 12 : 32 * k - 260; }
inline uint32_t ThresholdOfClass(uint32_t k) {
  const uint32_t bs = BlockSizeOfClass(k);
  return bs > 512 ? (bs + 4095) / bs : 8;
}

inline MksPage* PageOf(const void* block) {
  return reinterpret_cast<MksPage*>(reinterpret_cast<uintptr_t>(block) & ~(kPageSize - 1));
}
inline uint16_t BlockMarker(const void* block) {
  return *reinterpret_cast<const uint16_t*>(static_cast<const char*>(block) - 4);
}
inline QKBlockHeader* HeaderOf(void* block) {
  return reinterpret_cast<QKBlockHeader*>(static_cast<char*>(block) - 16);
}
inline uint64_t HeaderUsable(const QKBlockHeader* h) { return (uint64_t(h->usableHigh) << 32) | h->usableLow; }

// --- The module's attachment (MksState.cpp) ---
// Module-local: hidden so that modules never bind to each other's copy.
extern QK_MODULE_LOCAL std::atomic<MksSharedState*> g_mksState;
// The shared state this module is attached to, or null.
inline MksSharedState* State() { return g_mksState.load(std::memory_order_acquire); }
// Attaches this module; true when attached (again calls do nothing).
bool Attach();
// Detaches this module; the last module of the process frees everything.
void Detach();

// --- Heaps (MksHeap.cpp) ---
bool BuildSharedState(MksSharedState* s);  // tables, registry and the global heap; false when the heap cannot be made
void DestroySharedState(MksSharedState* s);
bool CreateModuleSlot();
void DestroyModuleSlot();
// The calling thread's heap for this module (obtained on first use); null when none can be had.
MksHeap* ThreadHeap(MksSharedState* s);
// Releases this module's reference to the calling thread's heap.
void ReleaseThreadHeap(MksSharedState* s);
void* SmallAllocate(MksSharedState* s, MksHeap* heap, uint32_t sizeClass);

// --- The thread's block cache (MksHeap.cpp) ---
// Blocks that a thread frees into its own heap wait in a small per-class cache of this module and
// are handed out again by the thread's next allocation of the class, so the common allocate/free
// pair touches no atomic and no lock. Nobody but this module on this thread ever sees the cache;
// it is given back through the normal free path when a class overflows and before the thread's
// heap reference goes (thread end, module detach). A cached block counts as in use for its page.
struct MksThreadCache {
  MksHeap* heap;               // the thread's heap, null until the first allocation
  void* head[kClassCount];     // cached blocks, linked through their first 8 bytes
  uint16_t count[kClassCount];
};

// Blocks the cache keeps per class: about 8 KB, at least 16 and at most 64. At most some 390 KB
// per thread and module wait here, and only after the thread freed that much.
constexpr uint32_t CacheLimitOfClass(uint32_t k) {
  const uint32_t n = 8192 / BlockSizeOfClass(k);
  return n < 16 ? 16 : n > 64 ? 64 : n;
}
inline constexpr auto kCacheLimits = [] {
  std::array<uint16_t, kClassCount> limits{};
  for (uint32_t k = 0; k < kClassCount; ++k) limits[k] = static_cast<uint16_t>(CacheLimitOfClass(k));
  return limits;
}();

// The calling thread's record in this module (null on Windows until it has a heap).
#if QK_THREAD_LOCAL_AT_THREAD_END
extern constinit thread_local QK_MODULE_LOCAL MksThreadCache t_mksCache;
inline MksThreadCache* CurrentCache() { return &t_mksCache; }
#else
MksThreadCache* CurrentCache();
#endif

// A cached block stays poisoned for the sanitizer except while it is linked in or out.
inline void CachePush(MksThreadCache* c, uint32_t sizeClass, void* block, uint32_t blockSize) {
  *static_cast<void**>(block) = c->head[sizeClass];
  platform::MemPoison(block, blockSize);
  c->head[sizeClass] = block;
  c->count[sizeClass]++;
}
inline void* CachePop(MksThreadCache* c, uint32_t sizeClass, uint32_t blockSize) {
  void* block = c->head[sizeClass];
  platform::MemUnpoison(block, blockSize);
  c->head[sizeClass] = *static_cast<void**>(block);
  c->count[sizeClass]--;
  return block;
}

// Slow paths of the two below.
void* AllocateMiss(MksSharedState* s, uint32_t sizeClass);
void FreeFull(MksSharedState* s, MksThreadCache* c, uint32_t sizeClass, void* block);
void FreeNotCached(MksSharedState* s, MksHeap* mine, void* block);

// A block of the class for the calling thread, from its cache when it holds one.
inline void* CachedAllocate(MksSharedState* s, uint32_t sizeClass) {
  MksThreadCache* c = CurrentCache();
  if (c && c->head[sizeClass]) return CachePop(c, sizeClass, s->classTable[sizeClass]);
  return AllocateMiss(s, sizeClass);
}

// Frees a small block; a block of the calling thread's own heap goes to its cache.
inline void SmallFree(MksSharedState* s, void* block) {
  MksThreadCache* c = CurrentCache();
  MksHeap* mine = c ? c->heap : nullptr;
  MksPage* page = PageOf(block);
  // The pages of a live thread's heap keep their owner while the thread lives, and this thread
  // is alive: an owner equal to our heap cannot be stale.
  if (mine && std::atomic_ref<MksHeap*>(page->owner).load(std::memory_order_acquire) == mine) {
    const uint32_t sizeClass = page->sizeClass;
    if (c->count[sizeClass] < kCacheLimits[sizeClass]) CachePush(c, sizeClass, block, page->stride - 4u);
    else FreeFull(s, c, sizeClass, block);
    return;
  }
  FreeNotCached(s, mine, block);
}

// Test hooks. FlushThreadCache gives the calling thread's cached blocks of this module back to
// their pages, so that page state can be inspected right after a free; ThreadCacheCount tells
// how many blocks of the class the cache holds.
void FlushThreadCache();
uint32_t ThreadCacheCount(uint32_t sizeClass);
inline uint32_t SmallUsable(const void* block) { return PageOf(block)->stride - 4u; }

}  // namespace qk::mks
