// The allocation interface: small blocks from the thread heaps, large blocks from the process
// heap or from virtual memory.
#include "qkcrt/QKMemory.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "qkcrt/Mks.h"

namespace {

using namespace qk::mks;

// Keeps every size computation below far from overflow.
constexpr int64_t kMaxRequest = INT64_MAX - 0x40000;

uint64_t HeapTotal(int64_t size) { return ((uint64_t(size) + 15) & ~uint64_t(15)) + 16; }
uint64_t VirtualTotal(int64_t size) { return ((uint64_t(size) + 15) & ~(kVirtualGrain - 1)) + kVirtualGrain; }

void* FinishLarge(void* base, uint64_t total, uint16_t kind) {
  auto* h = static_cast<QKBlockHeader*>(base);
  const uint64_t usable = total - 16;
  h->unused = 0;
  h->usableLow = static_cast<uint32_t>(usable);
  h->usableHigh = static_cast<uint32_t>(usable >> 32);
  h->marker = kLargeMarker;
  h->kind = kind;
  return static_cast<char*>(base) + 16;
}

void* AllocateLarge(int64_t size, bool zero) {
  if (size < 0 || size > kMaxRequest) return nullptr;
  uint64_t total = HeapTotal(size);
  if (total > kHeapLimit) {
    total = VirtualTotal(size);
    if (total > SIZE_MAX) return nullptr;
    void* base = qk::platform::MemRegionAllocate(static_cast<size_t>(total), 4096);
    return base ? FinishLarge(base, total, kKindVirtual) : nullptr;
  }
  void* base = qk::platform::MemHeapAllocate(static_cast<size_t>(total), zero);
  return base ? FinishLarge(base, total, kKindProcessHeap) : nullptr;
}

void FreeLarge(void* block) {
  QKBlockHeader* h = HeaderOf(block);
  if (h->kind == kKindProcessHeap) qk::platform::MemHeapRelease(h);
  else if (h->kind == kKindVirtual) qk::platform::MemRegionRelease(h, static_cast<size_t>(HeaderUsable(h) + 16));
  // Any other kind is not ours: leaving it alone beats corrupting a heap.
}

// A block of 0..1052 bytes from the calling thread's heap (size 0 gives a class-0 block).
void* AllocateSmall(int64_t size) {
  MksSharedState* s = State();
  if (!s) return AllocateLarge(size, false);
  return CachedAllocate(s, s->sizeTable[(size + 3) >> 2]);
}

// Moves the contents into `fresh` and frees the old block.
void* Replace(void* block, uint64_t oldUsable, void* fresh, int64_t size) {
  if (!fresh) return nullptr;
  std::memcpy(fresh, block, static_cast<size_t>(std::min<uint64_t>(oldUsable, uint64_t(size))));
  qk_free(block);
  return fresh;
}

inline void* Malloc(int64_t size) {
  if (size <= 0) return nullptr;
  if (size <= kSmallLimit) {
    if (MksSharedState* s = State()) return CachedAllocate(s, s->sizeTable[(size + 3) >> 2]);
  }
  return AllocateLarge(size, false);
}

void* Resize(void* block, int64_t size, bool keep) {
  if (size < 0) return nullptr;
  if (!block) return Malloc(size);
  if (size > kMaxRequest) return nullptr;
  if (BlockMarker(block) != kLargeMarker) {
    // A small block is always replaced, even when the new size would fit its class.
    void* fresh = size <= kSmallLimit ? AllocateSmall(size) : Malloc(size);
    return Replace(block, SmallUsable(block), fresh, size);
  }
  QKBlockHeader* h = HeaderOf(block);
  const uint64_t usable = HeaderUsable(h);
  const uint16_t kind = h->kind;
  if (kind != kKindProcessHeap && kind != kKindVirtual) return nullptr;
  if (keep && usable >= uint64_t(size) && usable - uint64_t(size) <= (kind == kKindProcessHeap ? 1024u : 65536u))
    return block;
  const uint64_t total = HeapTotal(size);
  const uint16_t wanted = total > kHeapLimit ? kKindVirtual : kKindProcessHeap;
  if (wanted != kind) {
    void* fresh = size <= kSmallLimit ? AllocateSmall(size) : Malloc(size);
    return Replace(block, usable, fresh, size);
  }
  if (kind == kKindProcessHeap) {
    void* base = qk::platform::MemHeapReallocate(h, static_cast<size_t>(total));
    return base ? FinishLarge(base, total, kKindProcessHeap) : nullptr;
  }
  if (keep && usable + 16 >= total) return block;
  const uint64_t regionSize = VirtualTotal(size);
  if (regionSize > SIZE_MAX) return nullptr;
  if (void* moved = qk::platform::MemRegionResize(h, static_cast<size_t>(usable + 16), static_cast<size_t>(regionSize)))
    return FinishLarge(moved, regionSize, kKindVirtual);
  void* base = qk::platform::MemRegionAllocate(static_cast<size_t>(regionSize), 4096);
  if (!base) return nullptr;
  void* fresh = FinishLarge(base, regionSize, kKindVirtual);
  std::memcpy(fresh, block, static_cast<size_t>(std::min<uint64_t>(usable, uint64_t(size))));
  qk::platform::MemRegionRelease(h, static_cast<size_t>(usable + 16));
  return fresh;
}

// Injected failures (QKMemory.h). The armed count is the only thing the allocation path reads
// while no test injects failures.
std::atomic<int> g_armedThreads{0};
struct FailurePlan {
  bool armed;
  bool failFromThenOn;
  int64_t successesLeft;
  int64_t injected;
};
constinit thread_local FailurePlan t_failures{};

[[gnu::noinline, gnu::cold]] bool InjectFailureSlow() {
  FailurePlan& p = t_failures;
  if (!p.armed) return false;
  if (p.successesLeft > 0) {
    --p.successesLeft;
    return false;
  }
  ++p.injected;
  if (!p.failFromThenOn) {
    p.armed = false;
    g_armedThreads.fetch_sub(1, std::memory_order_relaxed);
  }
  return true;
}

inline bool InjectFailure() {
  return __builtin_expect(g_armedThreads.load(std::memory_order_relaxed) != 0, 0) && InjectFailureSlow();
}

void DetachAtExit() { qk::mks::Detach(); }

// Attaches before any other static initialiser of the module may allocate; detaches after the
// last exit routine registered later has run.
__attribute__((constructor(101))) void AttachAtStart() {
  if (qk::mks::Attach()) std::atexit(DetachAtExit);
}

}  // namespace

extern "C" {

void* qk_malloc(int64_t size) {
  if (size <= 0 || InjectFailure()) return nullptr;
  return Malloc(size);
}

void* qk_calloc(int64_t size) {
  if (size <= 0 || InjectFailure()) return nullptr;
  if (size <= kSmallLimit && State()) {
    void* block = Malloc(size);
    if (block) std::memset(block, 0, BlockMarker(block) == kLargeMarker ? size_t(size) : SmallUsable(block));
    return block;
  }
  return AllocateLarge(size, true);
}

void qk_free(void* block) {
  if (!block) return;
  if (BlockMarker(block) == kLargeMarker) {
    FreeLarge(block);
    return;
  }
  // A small block reaching a module that never attached cannot be given back safely.
  if (MksSharedState* s = State()) SmallFree(s, block);
}

void* qk_realloc(void* block, int64_t size) {
  if (size > 0 && InjectFailure()) return nullptr;
  return Resize(block, size, false);
}

void* qk_realloc_keep(void* block, int64_t size) {
  if (size > 0 && InjectFailure()) return nullptr;
  return Resize(block, size, true);
}

void qk_delete(void* block) { qk_free(block); }

}

namespace qk {

void FailAllocations(int64_t successes, AllocationFailures mode) {
  FailurePlan& p = t_failures;
  if (!p.armed) g_armedThreads.fetch_add(1, std::memory_order_relaxed);
  p.armed = true;
  p.failFromThenOn = mode == AllocationFailures::kFromThenOn;
  p.successesLeft = successes < 0 ? 0 : successes;
  p.injected = 0;
}

void StopFailingAllocations() {
  FailurePlan& p = t_failures;
  if (p.armed) g_armedThreads.fetch_sub(1, std::memory_order_relaxed);
  p.armed = false;
}

int64_t InjectedAllocationFailures() { return t_failures.injected; }

bool AllocationFailureDue() { return InjectFailure(); }

}  // namespace qk
