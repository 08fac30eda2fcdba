// Per-thread heaps: pages carved out of chunks, the lock-free free path, adoption and merging.
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/ThreadExit.h"
#include "platform/ThreadInfo.h"
#include "qkcrt/Mks.h"

namespace qk::mks {

namespace {

using platform::MemPoison;
using platform::MemUnpoison;

// The slot tells us when a thread ends and holds the thread's record (Mks.h) while the thread
// has a heap. The record is a thread-local that the slot only points to where thread-locals outlive
// the thread-end callbacks; elsewhere the record is allocated.
platform::ThreadExitKey g_slot;
#if QK_THREAD_LOCAL_AT_THREAD_END
MksThreadCache* Cache() { return &t_mksCache; }
#else
MksThreadCache* Cache() { return static_cast<MksThreadCache*>(g_slot.Get()); }
#endif
MksHeap* SlotHeap() {
  MksThreadCache* c = Cache();
  return c ? c->heap : nullptr;
}

// Fields that a thread may read without the owner's lock go through atomics.
template <class T>
T LoadRelaxed(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
template <class T>
void StoreRelaxed(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
MksHeap* LoadOwner(MksPage* page) { return std::atomic_ref<MksHeap*>(page->owner).load(std::memory_order_acquire); }
void StoreOwner(MksPage* page, MksHeap* heap) {
  std::atomic_ref<MksHeap*>(page->owner).store(heap, std::memory_order_release);
}
uint16_t LoadState(MksPage* page) { return LoadRelaxed(page->state); }
void StoreState(MksPage* page, uint16_t state) { StoreRelaxed(page->state, state); }

char* Bytes(void* p) { return static_cast<char*>(p); }
MksChunkHeader* ChunkHeader(MksPage* chunk) {
  return reinterpret_cast<MksChunkHeader*>(Bytes(chunk) + kChunkHeaderOffset);
}
MksPage* PageAt(MksPage* chunk, uint32_t index) {
  return reinterpret_cast<MksPage*>(Bytes(chunk) + uintptr_t(index) * kPageSize);
}
MksPage* ChunkOf(MksPage* page) { return reinterpret_cast<MksPage*>(Bytes(page) - uintptr_t(page->index) * kPageSize); }
uintptr_t BlockStart(const MksPage* page) { return page->index == 0 ? kBlockStartPage0 : kBlockStart; }
uint16_t* LinkOf(uintptr_t block) { return reinterpret_cast<uint16_t*>(block - 2); }

// --- Page lists (heads may be peeked at without the lock, so they are stored atomically) ---

void PushPage(MksPage*& head, MksPage* page) {
  page->prev = nullptr;
  page->next = head;
  if (head) head->prev = page;
  StoreRelaxed(head, page);
}

void UnlinkPage(MksPage*& head, MksPage* page) {
  if (page->prev) page->prev->next = page->next;
  else StoreRelaxed(head, page->next);
  if (page->next) page->next->prev = page->prev;
  page->next = page->prev = nullptr;
}

MksPage*& ListOf(MksHeap* heap, MksPage* page) {
  return LoadState(page) == kPageFull ? heap->fullList : heap->classLists[page->sizeClass];
}

// Puts the whole list `from` in front of `to`.
void SpliceInFront(MksPage*& to, MksPage* from) {
  if (!from) return;
  MksPage* tail = from;
  while (tail->next) tail = tail->next;
  tail->next = to;
  if (to) to->prev = tail;
  StoreRelaxed(to, from);
}

// --- Chunk lists (page 0 of each chunk, linked through the chunk header) ---

void ChunkUnlink(MksPage*& head, MksPage* chunk) {
  MksChunkHeader* h = ChunkHeader(chunk);
  if (h->prev) ChunkHeader(h->prev)->next = h->next;
  else StoreRelaxed(head, h->next);
  if (h->next) ChunkHeader(h->next)->prev = h->prev;
  h->next = h->prev = nullptr;
}

void ChunkPushFront(MksPage*& head, MksPage* chunk) {
  MksChunkHeader* h = ChunkHeader(chunk);
  h->prev = nullptr;
  h->next = head;
  if (head) ChunkHeader(head)->prev = chunk;
  StoreRelaxed(head, chunk);
}

// Ascending order of free pages; a chunk goes after the chunks with as many free pages.
void ChunkInsertSorted(MksPage*& head, MksPage* chunk) {
  const uint32_t free = ChunkHeader(chunk)->freePages;
  MksPage* prev = nullptr;
  MksPage* cur = head;
  while (cur && ChunkHeader(cur)->freePages <= free) {
    prev = cur;
    cur = ChunkHeader(cur)->next;
  }
  MksChunkHeader* h = ChunkHeader(chunk);
  h->prev = prev;
  h->next = cur;
  if (cur) ChunkHeader(cur)->prev = chunk;
  if (prev) ChunkHeader(prev)->next = chunk;
  else StoreRelaxed(head, chunk);
}

void ChunkReposition(MksHeap* heap, MksPage* chunk) {
  ChunkUnlink(heap->chunksWithFree, chunk);
  ChunkInsertSorted(heap->chunksWithFree, chunk);
}

// --- Chunks ---

MksPage* CreateChunk(MksSharedState* s, MksHeap* heap) {
  void* memory = platform::MemRegionAllocate(kChunkSize, kPageSize);
  if (!memory) return nullptr;
  std::atomic_ref<uint32_t>(s->chunkCount).fetch_add(1, std::memory_order_relaxed);
  platform::MemRegisterRoot(memory, kChunkSize);
  auto* chunk = static_cast<MksPage*>(memory);
  chunk->index = 0;
  StoreState(chunk, kPageFree);
  StoreOwner(chunk, heap);
  MksChunkHeader* h = ChunkHeader(chunk);
  h->pagesInitialised = 1;
  h->freePages = kPagesPerChunk;
  ChunkInsertSorted(heap->chunksWithFree, chunk);
  heap->freePages += kPagesPerChunk;
  return chunk;
}

// The chunk must be on the heap's list of chunks with free pages.
void ReleaseChunk(MksSharedState* s, MksHeap* heap, MksPage* chunk) {
  ChunkUnlink(heap->chunksWithFree, chunk);
  heap->freePages -= kPagesPerChunk;
  std::atomic_ref<uint32_t>(s->chunkCount).fetch_sub(1, std::memory_order_relaxed);
  MemUnpoison(chunk, kChunkSize);
  platform::MemUnregisterRoot(chunk, kChunkSize);
  platform::MemRegionRelease(chunk, kChunkSize);
}

// Takes a page of `chunk` for the class and puts it at the head of the heap's class list.
MksPage* HandOutPage(MksSharedState* s, MksHeap* heap, MksPage* chunk, uint32_t sizeClass) {
  MksChunkHeader* h = ChunkHeader(chunk);
  MksPage* page = nullptr;
  if (h->freePages + h->pagesInitialised == kPagesPerChunk) {
    const uint32_t index = h->pagesInitialised++;
    page = PageAt(chunk, index);
    page->index = static_cast<uint16_t>(index);
    StoreOwner(page, heap);
  } else {
    for (uint32_t i = 0; i < h->pagesInitialised; ++i) {
      MksPage* candidate = PageAt(chunk, i);
      if (LoadState(candidate) == kPageFree) {
        page = candidate;
        break;
      }
    }
    if (!page) std::abort();  // the counts say a free page exists: the chunk header is damaged
  }
  h->freePages--;
  heap->freePages--;
  if (h->freePages == 0) {
    ChunkUnlink(heap->chunksWithFree, chunk);
    ChunkPushFront(heap->chunksWithoutFree, chunk);
  } else {
    ChunkReposition(heap, chunk);
  }

  const uint32_t blockSize = s->classTable[sizeClass];
  const uint32_t stride = blockSize + 4;
  const uintptr_t start = BlockStart(page);
  page->capacity = static_cast<uint16_t>((65540 - start) / stride);
  page->carved = 0;
  page->threshold = static_cast<uint16_t>(blockSize > 512 ? (blockSize + 4095) / blockSize : 8);
  page->stride = static_cast<uint16_t>(stride);
  page->sizeClass = static_cast<uint16_t>(sizeClass);
  std::atomic_ref<uint32_t>(page->word).store(page->capacity, std::memory_order_relaxed);
  StoreState(page, kPageInClassList);
  // Blocks not yet handed out stay poisoned for the sanitizer.
  MemPoison(Bytes(page) + start, kPageSize - start);
  PushPage(heap->classLists[sizeClass], page);
  return page;
}

// Pops a freed block or carves a new one; the caller holds the heap's lock. Returns the block
// and the number of blocks still available.
//
// Every other writer of the page word is either this thread (its own lock-free frees) or
// another thread's free that holds this heap's lock, which we hold: the word cannot change
// under us here, so a plain atomic update does what a compare-and-swap would, at a fraction
// of the cost. Frees keep their compare-and-swap.
uintptr_t TakeBlock(MksPage* page, uint32_t* availableAfter) {
  std::atomic_ref<uint32_t> word(page->word);
  const uintptr_t base = reinterpret_cast<uintptr_t>(page);
  const uint32_t blockSize = page->stride - 4u;
  const uint32_t w = word.load(std::memory_order_acquire);  // sees the links the freeing threads wrote
  const uint32_t available = w & 0xFFFF;
  const uint32_t head = w >> 16;
  uintptr_t block;
  uint32_t next;
  if (head) {
    block = base + head;
    next = (uint32_t(*LinkOf(block)) << 16) | (available - 1);
    MemUnpoison(reinterpret_cast<void*>(block), blockSize);
  } else {
    block = base + BlockStart(page) + uintptr_t(page->carved) * page->stride;
    MemUnpoison(reinterpret_cast<void*>(block - 4), blockSize + 4);
    std::memset(reinterpret_cast<void*>(block - 4), 0, 4);
    page->carved++;
    next = available - 1;
  }
  word.store(next, std::memory_order_relaxed);
  *availableAfter = next & 0xFFFF;
  return block;
}

// Moves every in-use page of `chunk` from heap `from` to heap `to` and makes `to` their owner.
void MovePagesOfChunk(MksHeap* from, MksHeap* to, MksPage* chunk) {
  const uint32_t initialised = ChunkHeader(chunk)->pagesInitialised;
  for (uint32_t i = 0; i < initialised; ++i) {
    MksPage* page = PageAt(chunk, i);
    if (LoadState(page) != kPageFree && from) {
      UnlinkPage(ListOf(from, page), page);
      PushPage(ListOf(to, page), page);
    }
    StoreOwner(page, to);
  }
}

// Under the global lock and the heap's lock.
bool Adopt(MksHeap* global, MksHeap* heap, uint32_t sizeClass) {
  MksPage* chunk = global->chunksWithFree;
  if (!chunk) {
    MksPage* page = global->classLists[sizeClass];
    if (page && ((LoadRelaxed(page->word) & 0xFFFF) > 0 || ChunkHeader(ChunkOf(page))->freePages > 0))
      chunk = ChunkOf(page);
  }
  if (!chunk) return false;
  MovePagesOfChunk(global, heap, chunk);
  const uint32_t free = ChunkHeader(chunk)->freePages;
  if (free) {
    ChunkUnlink(global->chunksWithFree, chunk);
    ChunkInsertSorted(heap->chunksWithFree, chunk);
  } else {
    ChunkUnlink(global->chunksWithoutFree, chunk);
    ChunkPushFront(heap->chunksWithoutFree, chunk);
  }
  global->freePages -= free;
  heap->freePages += free;
  return true;
}

// Owner's lock held: the page became entirely free.
void ReleasePage(MksSharedState* s, MksHeap* heap, MksPage* page) {
  UnlinkPage(ListOf(heap, page), page);
  StoreState(page, kPageFree);
  MksPage* chunk = ChunkOf(page);
  MksChunkHeader* h = ChunkHeader(chunk);
  h->freePages++;
  heap->freePages++;
  if (h->freePages == 1) {
    ChunkUnlink(heap->chunksWithoutFree, chunk);
    ChunkPushFront(heap->chunksWithFree, chunk);
    if (heap->freePages >= kKeepFreePages) {
      for (MksPage* c = heap->chunksWithFree; c; c = ChunkHeader(c)->next) {
        if (c != chunk && ChunkHeader(c)->freePages == kPagesPerChunk) {
          ReleaseChunk(s, heap, c);
          break;
        }
      }
    }
  } else if (h->freePages == kPagesPerChunk && heap->freePages >= kKeepFreePages) {
    ReleaseChunk(s, heap, chunk);
  } else {
    ChunkReposition(heap, chunk);
  }
}

// Pushes the block on its page's free list. `locked` tells whether the owner's lock is held; the
// lock is taken here only when the page has to change lists.
void FreeIntoPage(MksSharedState* s, MksHeap* owner, MksPage* page, uintptr_t block, bool locked) {
  const uint32_t offset = static_cast<uint32_t>(block - reinterpret_cast<uintptr_t>(page));
  MemPoison(reinterpret_cast<void*>(block), page->stride - 4u);
  bool tookLock = false;
  std::atomic_ref<uint32_t> word(page->word);
  uint32_t w = word.load(std::memory_order_relaxed);
  for (;;) {
    const uint32_t available = (w & 0xFFFF) + 1;
    const bool empties = available == page->capacity;
    const bool returns = !empties && available == page->threshold && LoadState(page) == kPageFull;
    if ((empties || returns) && !locked) {
      owner->lock.Enter();
      locked = tookLock = true;
      w = word.load(std::memory_order_relaxed);
      continue;
    }
    *LinkOf(block) = static_cast<uint16_t>(w >> 16);
    if (word.compare_exchange_weak(w, (offset << 16) | available, std::memory_order_release,
                                   std::memory_order_relaxed)) {
      if (empties) {
        ReleasePage(s, owner, page);
      } else if (returns) {
        UnlinkPage(owner->fullList, page);
        StoreState(page, kPageInClassList);
        PushPage(owner->classLists[page->sizeClass], page);
      }
      break;
    }
  }
  if (tookLock) owner->lock.Leave();
}

// The owning thread's free with the owner's lock held: every other writer of the word holds that
// lock (see TakeBlock), so a plain update does what the compare-and-swap would.
void FreeOwnLocked(MksSharedState* s, MksHeap* heap, MksPage* page, uintptr_t block) {
  const uint32_t offset = static_cast<uint32_t>(block - reinterpret_cast<uintptr_t>(page));
  MemPoison(reinterpret_cast<void*>(block), page->stride - 4u);
  std::atomic_ref<uint32_t> word(page->word);
  const uint32_t w = word.load(std::memory_order_relaxed);
  const uint32_t available = (w & 0xFFFF) + 1;
  *LinkOf(block) = static_cast<uint16_t>(w >> 16);
  word.store((offset << 16) | available, std::memory_order_release);
  if (available == page->capacity) {
    ReleasePage(s, heap, page);
  } else if (available == page->threshold && LoadState(page) == kPageFull) {
    UnlinkPage(heap->fullList, page);
    StoreState(page, kPageInClassList);
    PushPage(heap->classLists[page->sizeClass], page);
  }
}

// --- Heap records and the registry ---

MksHeap* NewHeap(uint32_t ownerThread) {
  auto* heap = static_cast<MksHeap*>(platform::MemHeapAllocate(sizeof(MksHeap), true));
  if (!heap) return nullptr;
  if (heap->lock.Create(kHeapSpinCount) != 0) std::abort();  // the fatal assertion
  heap->ownerThread = ownerThread;
  heap->refCount = 1;
  return heap;
}

void DeleteHeap(MksHeap* heap) {
  heap->lock.Destroy();
  platform::MemHeapRelease(heap);
}

// First index in the node whose id is not below `id`.
uint32_t LowerBound(MksRegistryNode* node, uint32_t id) {
  const uint32_t* ids = NodeIds(node);
  uint32_t lo = 0, hi = node->count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (ids[mid] < id) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

MksHeap* RegistryFind(MksSharedState* s, uint32_t id) {
  for (MksRegistryNode* node = BuiltinNode(s); node; node = node->next) {
    const uint32_t i = LowerBound(node, id);
    if (i < node->count && NodeIds(node)[i] == id) return node->heaps[i];
  }
  return nullptr;
}

bool RegistryInsert(MksSharedState* s, uint32_t id, MksHeap* heap) {
  MksRegistryNode* node = BuiltinNode(s);
  MksRegistryNode* last = node;
  while (node && node->count >= node->capacity) {
    last = node;
    node = node->next;
  }
  if (!node) {
    void* memory = platform::MemRegionAllocate(kOverflowNodeSize, kPageSize);
    if (!memory) return false;
    platform::MemRegisterRoot(memory, kOverflowNodeSize);
    node = static_cast<MksRegistryNode*>(memory);
    node->next = nullptr;
    node->capacity = kOverflowNodeCapacity;
    node->count = 0;
    node->heaps = reinterpret_cast<MksHeap**>(Bytes(memory) + kOverflowHeapsOffset);
    last->next = node;
  }
  const uint32_t i = LowerBound(node, id);
  uint32_t* ids = NodeIds(node);
  std::memmove(ids + i + 1, ids + i, (node->count - i) * sizeof(uint32_t));
  std::memmove(node->heaps + i + 1, node->heaps + i, (node->count - i) * sizeof(MksHeap*));
  ids[i] = id;
  node->heaps[i] = heap;
  node->count++;
  return true;
}

void RegistryRemove(MksSharedState* s, uint32_t id, MksHeap* heap) {
  for (MksRegistryNode* node = BuiltinNode(s); node; node = node->next) {
    const uint32_t i = LowerBound(node, id);
    if (i < node->count && NodeIds(node)[i] == id && node->heaps[i] == heap) {
      uint32_t* ids = NodeIds(node);
      std::memmove(ids + i, ids + i + 1, (node->count - i - 1) * sizeof(uint32_t));
      std::memmove(node->heaps + i, node->heaps + i + 1, (node->count - i - 1) * sizeof(MksHeap*));
      node->count--;
      return;
    }
  }
}

// Global lock held; the heap's last reference is gone.
void MergeIntoGlobal(MksSharedState* s, MksHeap* heap) {
  MksHeap* global = s->globalHeap;
  RegistryRemove(s, heap->ownerThread, heap);
  for (int k = 0; k < kClassCount; ++k) SpliceInFront(global->classLists[k], heap->classLists[k]);
  SpliceInFront(global->fullList, heap->fullList);
  while (MksPage* chunk = heap->chunksWithoutFree) {
    ChunkUnlink(heap->chunksWithoutFree, chunk);
    MovePagesOfChunk(nullptr, global, chunk);
    ChunkPushFront(global->chunksWithoutFree, chunk);
  }
  while (MksPage* chunk = heap->chunksWithFree) {
    if (ChunkHeader(chunk)->freePages == kPagesPerChunk) {
      ReleaseChunk(s, heap, chunk);
      continue;
    }
    ChunkUnlink(heap->chunksWithFree, chunk);
    MovePagesOfChunk(nullptr, global, chunk);
    ChunkInsertSorted(global->chunksWithFree, chunk);
  }
  global->freePages += heap->freePages;
}

// Global lock held; last detach of the process.
void ReleaseGlobalHeap(MksSharedState* s, MksHeap* global) {
  while (MksPage* chunk = global->chunksWithoutFree) {
    ChunkUnlink(global->chunksWithoutFree, chunk);
    ChunkHeader(chunk)->freePages = kPagesPerChunk;
    ChunkInsertSorted(global->chunksWithFree, chunk);
    global->freePages += kPagesPerChunk;
  }
  while (MksPage* chunk = global->chunksWithFree) {
    global->freePages += kPagesPerChunk - ChunkHeader(chunk)->freePages;
    ReleaseChunk(s, global, chunk);
  }
}

// Global lock held.
void ReleaseReferenceLocked(MksSharedState* s, MksHeap* heap) {
  if (std::atomic_ref<uint32_t>(heap->refCount).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (heap->ownerThread) MergeIntoGlobal(s, heap);
  else ReleaseGlobalHeap(s, heap);
  DeleteHeap(heap);
}

void AddReference(MksHeap* heap) {
  std::atomic_ref<uint32_t>(heap->refCount).fetch_add(1, std::memory_order_relaxed);
}

// Only the step to zero needs the global lock (it races with a lookup in the registry).
void ReleaseReference(MksSharedState* s, MksHeap* heap) {
  std::atomic_ref<uint32_t> ref(heap->refCount);
  uint32_t r = ref.load(std::memory_order_relaxed);
  while (r > 1) {
    if (ref.compare_exchange_weak(r, r - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
  }
  MksHeap* global = s->globalHeap;
  global->lock.Enter();
  ReleaseReferenceLocked(s, heap);
  global->lock.Leave();
}

// The normal free path: the page's free list, with its lock-free protocol. `mine` is the calling
// thread's heap, or null when the caller has none or is not its thread.
void FreeNormal(MksSharedState* s, MksHeap* mine, void* block) {
  MksPage* page = PageOf(block);
  const auto address = reinterpret_cast<uintptr_t>(block);
  MksHeap* owner = LoadOwner(page);
  if (owner && owner == mine) {
    FreeIntoPage(s, owner, page, address, false);
    return;
  }
  // Another thread's heap or the global heap: read the owner under the global lock, where
  // neither adoption nor a merge can change it, and pin it before letting the global lock go.
  MksHeap* global = s->globalHeap;
  global->lock.Enter();
  owner = LoadOwner(page);
  if (owner == global) {
    FreeIntoPage(s, global, page, address, true);
    global->lock.Leave();
    return;
  }
  AddReference(owner);
  owner->lock.Enter();
  global->lock.Leave();
  FreeIntoPage(s, owner, page, address, true);
  owner->lock.Leave();
  ReleaseReference(s, owner);
}

// --- The thread's block cache ---
// A cached block stays poisoned for the sanitizer except while its link is read or written.

void* CacheNext(void* block) {
  MemUnpoison(block, sizeof(void*));
  void* next = *static_cast<void**>(block);
  MemPoison(block, sizeof(void*));
  return next;
}

// The class is full: keeps the most recently freed half and gives the rest back to the pages
// under one taking of the heap's lock. Only the owning thread calls this.
void FlushOverflow(MksSharedState* s, MksThreadCache* c, uint32_t sizeClass) {
  const uint32_t keep = kCacheLimits[sizeClass] / 2u;
  void* last = c->head[sizeClass];
  for (uint32_t i = 1; i < keep; ++i) last = CacheNext(last);
  void* rest = CacheNext(last);
  MemUnpoison(last, sizeof(void*));
  *static_cast<void**>(last) = nullptr;
  MemPoison(last, sizeof(void*));
  c->count[sizeClass] = static_cast<uint16_t>(keep);
  MksHeap* heap = c->heap;
  heap->lock.Enter();
  while (rest) {
    void* next = CacheNext(rest);
    FreeOwnLocked(s, heap, PageOf(rest), reinterpret_cast<uintptr_t>(rest));
    rest = next;
  }
  heap->lock.Leave();
}

// Gives every cached block back through the normal free path. A record may reach here on a
// thread other than its own (a fiber deleted from another thread), so it checks whose heap it is.
void FlushAll(MksSharedState* s, MksThreadCache* c) {
  MksHeap* heap = c->heap;
  MksHeap* mine = heap && heap->ownerThread == platform::CurrentThreadId() ? heap : nullptr;
  for (uint32_t k = 0; k < kClassCount; ++k) {
    while (void* block = c->head[k]) {
      c->head[k] = CacheNext(block);
      FreeNormal(s, mine, block);
    }
    c->count[k] = 0;
  }
}

// Makes `heap` the calling thread's heap for this module; false when no record can be had.
bool SetSlotHeap(MksHeap* heap) {
#if QK_THREAD_LOCAL_AT_THREAD_END
  t_mksCache.heap = heap;
  g_slot.Set(&t_mksCache);
#else
  MksThreadCache* c = Cache();
  if (!c) {
    c = static_cast<MksThreadCache*>(platform::MemHeapAllocate(sizeof(MksThreadCache), true));
    if (!c) return false;
  }
  c->heap = heap;
  g_slot.Set(c);
#endif
  return true;
}

// Empties the record and lets the heap's reference go (the record itself too when allocated).
void DropRecord(MksSharedState* s, MksThreadCache* c) {
  MksHeap* heap = c->heap;
  if (s && heap) FlushAll(s, c);
  c->heap = nullptr;
#if !QK_THREAD_LOCAL_AT_THREAD_END
  platform::MemHeapRelease(c);
#endif
  if (s && heap) ReleaseReference(s, heap);
}

// Set once this module starts freeing its slot.
std::atomic<bool> g_slotClosing{false};

// Runs on the ending thread, before the heap can be merged: this module's reference is one of
// those that keep it. Windows also runs it for every other thread's record when the slot is
// freed at detach; such a thread may be using its record right now (exit() with threads still
// running) or may have been killed half-way through it, so those records are left alone, as
// the Linux build does: only the detaching thread's own reference goes.
void OnThreadEnd(void* value) {
  if (value && !g_slotClosing.load(std::memory_order_acquire))
    DropRecord(State(), static_cast<MksThreadCache*>(value));
}

}  // namespace

bool BuildSharedState(MksSharedState* s) {
  for (uint32_t k = 0; k < kClassCount; ++k) s->classTable[k] = static_cast<uint16_t>(BlockSizeOfClass(k));
  for (uint32_t n = 0; n < 264; ++n) s->sizeTable[n] = ClassForSize(int64_t(n) * 4);
  s->attachCount = 0;
  s->chunkCount = 0;
  s->nextNode = nullptr;
  s->capacity = 256;
  s->used = 0;
  s->heapArray = s->heaps;
  s->globalHeap = NewHeap(0);
  return s->globalHeap != nullptr;
}

void DestroySharedState(MksSharedState* s) {
  for (MksRegistryNode* node = s->nextNode; node;) {
    MksRegistryNode* next = node->next;
    platform::MemUnregisterRoot(node, kOverflowNodeSize);
    platform::MemRegionRelease(node, kOverflowNodeSize);
    node = next;
  }
  s->nextNode = nullptr;
  // Last module of the process: nobody else can hold the global lock any more.
  ReleaseReferenceLocked(s, s->globalHeap);  // the global heap's own reference: frees it
  s->globalHeap = nullptr;
}

bool CreateModuleSlot() {
  g_slotClosing.store(false, std::memory_order_release);
  return g_slot.Create(OnThreadEnd);
}
void DestroyModuleSlot() {
  g_slotClosing.store(true, std::memory_order_release);
  g_slot.Destroy();
}

MksHeap* ThreadHeap(MksSharedState* s) {
  if (MksHeap* heap = SlotHeap()) return heap;
  const uint32_t id = platform::CurrentThreadId();
  MksHeap* global = s->globalHeap;
  global->lock.Enter();
  MksHeap* heap = RegistryFind(s, id);
  if (heap) {
    AddReference(heap);
  } else {
    heap = NewHeap(id);
    if (heap && !RegistryInsert(s, id, heap)) {
      DeleteHeap(heap);
      heap = nullptr;
    }
  }
  global->lock.Leave();
  if (heap && !SetSlotHeap(heap)) {
    ReleaseReference(s, heap);
    heap = nullptr;
  }
  return heap;
}

void ReleaseThreadHeap(MksSharedState* s) {
  MksThreadCache* c = Cache();
  if (!c || !c->heap) return;
  g_slot.Set(nullptr);
  DropRecord(s, c);
}

void* SmallAllocate(MksSharedState* s, MksHeap* heap, uint32_t sizeClass) {
  heap->lock.Enter();
  MksPage* page;
  for (;;) {
    page = heap->classLists[sizeClass];
    if (page) break;
    if (heap->chunksWithFree) {
      page = HandOutPage(s, heap, heap->chunksWithFree, sizeClass);
      break;
    }
    MksHeap* global = s->globalHeap;
    if (LoadRelaxed(global->classLists[sizeClass]) || LoadRelaxed(global->chunksWithFree)) {
      // Lock order: the global heap before a thread heap.
      heap->lock.Leave();
      global->lock.Enter();
      heap->lock.Enter();
      if (heap->classLists[sizeClass] || heap->chunksWithFree) {
        global->lock.Leave();
        continue;
      }
      const bool adopted = Adopt(global, heap, sizeClass);
      global->lock.Leave();
      if (adopted) continue;
    }
    MksPage* chunk = CreateChunk(s, heap);
    if (!chunk) {
      heap->lock.Leave();
      return nullptr;
    }
    page = HandOutPage(s, heap, chunk, sizeClass);
    break;
  }
  uint32_t available;
  const uintptr_t block = TakeBlock(page, &available);
  if (available == 0) {
    UnlinkPage(heap->classLists[sizeClass], page);
    StoreState(page, kPageFull);
    PushPage(heap->fullList, page);
  }
  heap->lock.Leave();
  return reinterpret_cast<void*>(block);
}

#if QK_THREAD_LOCAL_AT_THREAD_END
constinit thread_local MksThreadCache t_mksCache{};
#else
MksThreadCache* CurrentCache() { return Cache(); }
#endif

void* AllocateMiss(MksSharedState* s, uint32_t sizeClass) {
  // The cache is filled by frees only: a block freed by another thread into our page is then
  // the next one handed out, as it would be without the cache.
  MksThreadCache* c = Cache();
  MksHeap* heap = c && c->heap ? c->heap : ThreadHeap(s);
  return heap ? SmallAllocate(s, heap, sizeClass) : nullptr;
}

void FreeFull(MksSharedState* s, MksThreadCache* c, uint32_t sizeClass, void* block) {
  FlushOverflow(s, c, sizeClass);
  CachePush(c, sizeClass, block, PageOf(block)->stride - 4u);
}

void FreeNotCached(MksSharedState* s, MksHeap* mine, void* block) { FreeNormal(s, mine, block); }

void FlushThreadCache() {
  MksSharedState* s = State();
  MksThreadCache* c = Cache();
  if (s && c && c->heap) FlushAll(s, c);
}

uint32_t ThreadCacheCount(uint32_t sizeClass) {
  MksThreadCache* c = Cache();
  return c && sizeClass < kClassCount ? c->count[sizeClass] : 0;
}

}  // namespace qk::mks
