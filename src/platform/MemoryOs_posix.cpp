#include "platform/MemoryOs.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qk::platform {

// ---------------------------------------------------------------------------------------------
// Address space and the process heap

void MemDiscardPages(void* p, size_t size) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(page - 1);
  // Private anonymous pages stay mapped and read as zero once dropped.
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

// Regions of this size and more are aligned to it and asked to be backed by large pages: a large
// heap then costs one page fault per 2 MB rather than one per 4 KB, and far fewer address translations.
// They are asked only once the process holds kLargePagesFrom bytes of regions: a large page is resident
// whole from its first touch, and a small process (a few pools and heap chunks, each touched at its
// start) would hold several times the memory it uses.
constexpr size_t kLargePage = size_t(2) << 20;
constexpr size_t kLargePagesFrom = size_t(16) << 20;

namespace {

// Freed regions wait here for the next request they can serve. Memory that goes back to the system
// comes back as fresh pages, and each fresh page costs a fault and its zeroing (on a virtual
// machine, a trap to the host as well), which is far dearer than clearing a page that is still
// mapped. A program that frees a large array and then builds the next one, as every phase of a
// document's load and save does, would pay for its memory again and again. The cache holds at most
// kRegionCacheBudget bytes; what does not fit goes back at once. Cached pages count in the resident
// memory all the same: beyond kRegionCacheResident bytes the oldest regions give their pages back and
// stay only as address space, whose reuse saves the mapping calls but faults fresh pages in.
constexpr size_t kRegionCacheBudget = size_t(128) << 20;
constexpr size_t kRegionCacheResident = size_t(16) << 20;
constexpr unsigned kRegionCacheSlots = 32;

struct CachedRegion {
  char* base;
  size_t size;  // page-rounded
  bool resident;  // else its pages were given back and read as zero
};

struct FreedRegions {
  std::mutex lock;  // trivially destroyed: regions are still freed while the process exits
  CachedRegion slots[kRegionCacheSlots] = {};
  unsigned count = 0;
  size_t bytes = 0;
  size_t residentBytes = 0;
};
constinit FreedRegions g_freedRegions;

// Bytes of regions mapped now, the cached ones included.
constinit std::atomic<size_t> g_regionBytes{0};

constexpr size_t kPage = 4096;
inline size_t PageRound(size_t n) { return (n + kPage - 1) & ~(kPage - 1); }

// Slots stay in the order the regions came in, the oldest first.
void RemoveSlot(FreedRegions& c, unsigned i) {
  c.bytes -= c.slots[i].size;
  if (c.slots[i].resident) c.residentBytes -= c.slots[i].size;
  std::memmove(&c.slots[i], &c.slots[i + 1], (c.count - i - 1) * sizeof(CachedRegion));
  --c.count;
}

// Keeps [base, base + size) for reuse when it fits the budget; returns false when the caller must
// give it back to the system.
bool CacheRegion(FreedRegions& c, char* base, size_t size) {
  if (size == 0 || size > kRegionCacheBudget) return false;
  // The oldest regions make room for the newest: they are the likelier to be asked for again.
  while (c.count > 0 && (c.count == kRegionCacheSlots || c.bytes + size > kRegionCacheBudget)) {
    MemUnpoison(c.slots[0].base, c.slots[0].size);  // the addresses go to whoever maps next
    munmap(c.slots[0].base, c.slots[0].size);
    g_regionBytes.fetch_sub(c.slots[0].size, std::memory_order_relaxed);
    RemoveSlot(c, 0);
  }
  MemPoison(base, size);
  c.slots[c.count++] = {base, size, true};
  c.bytes += size;
  c.residentBytes += size;
  for (unsigned i = 0; i < c.count && c.residentBytes > kRegionCacheResident; ++i) {
    CachedRegion& r = c.slots[i];
    if (!r.resident) continue;
    madvise(r.base, r.size, MADV_DONTNEED);
    r.resident = false;
    c.residentBytes -= r.size;
  }
  return true;
}

// The smallest cached region of at least `size` bytes (page-rounded) at `alignment`, cut to `size`:
// its tail stays cached. Null when none fits. The caller clears what it needs cleared unless zeroed
// says that its pages were given back (they read as zero).
char* TakeCachedRegion(size_t size, size_t alignment, bool& zeroed) {
  FreedRegions& c = g_freedRegions;
  std::lock_guard<std::mutex> hold(c.lock);
  unsigned best = c.count;
  for (unsigned i = 0; i < c.count; ++i) {
    const CachedRegion& r = c.slots[i];
    if (r.size < size || (reinterpret_cast<uintptr_t>(r.base) & (alignment - 1)) != 0) continue;
    if (best == c.count || r.size < c.slots[best].size) best = i;
  }
  if (best == c.count) return nullptr;
  const CachedRegion taken = c.slots[best];
  RemoveSlot(c, best);
  if (taken.size > size) {
    c.slots[c.count++] = {taken.base + size, taken.size - size, taken.resident};
    c.bytes += taken.size - size;
    if (taken.resident) c.residentBytes += taken.size - size;
  }
  MemUnpoison(taken.base, size);
  zeroed = !taken.resident;
  return taken.base;
}

}  // namespace

void* MemRegionAllocate(size_t size, size_t alignment) {
  if (alignment < kPage) alignment = kPage;
  const size_t rounded = PageRound(size);
  if (rounded < size) return nullptr;
  const bool large = rounded >= kLargePage;
  if (large && alignment < kLargePage) alignment = kLargePage;
  if (rounded + alignment < rounded) return nullptr;
  bool zeroed = false;
  if (char* reused = TakeCachedRegion(rounded, alignment, zeroed)) {
    if (!zeroed) std::memset(reused, 0, rounded);
    return reused;
  }
  void* result = nullptr;
  if (alignment == kPage) {
    void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    result = p;
  } else {
    // Over-reserve and trim both ends to get the alignment.
    size_t span = rounded + alignment;
    void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    uintptr_t base = reinterpret_cast<uintptr_t>(p);
    uintptr_t aligned = (base + alignment - 1) & ~(uintptr_t(alignment) - 1);
    if (aligned > base) munmap(p, aligned - base);
    uintptr_t end = base + span;
    if (end > aligned + rounded) munmap(reinterpret_cast<void*>(aligned + rounded), end - (aligned + rounded));
    result = reinterpret_cast<void*>(aligned);
  }
  const size_t held = g_regionBytes.fetch_add(rounded, std::memory_order_relaxed) + rounded;
  if (large && held >= kLargePagesFrom) madvise(result, rounded & ~(kLargePage - 1), MADV_HUGEPAGE);
  return result;
}

void MemRegionRelease(void* region, size_t size) {
  if (!region) return;
  const size_t rounded = PageRound(size);
  FreedRegions& c = g_freedRegions;
  {
    std::lock_guard<std::mutex> hold(c.lock);
    if (CacheRegion(c, static_cast<char*>(region), rounded)) return;
  }
  munmap(region, rounded);
  g_regionBytes.fetch_sub(rounded, std::memory_order_relaxed);
}

// The pages move with their contents: a growing block is not copied into fresh memory. Where a
// cached region can take the grown block, the contents are copied there instead: a copy is far
// cheaper than the fresh pages the growth would fault in.
void* MemRegionResize(void* region, size_t oldSize, size_t newSize) {
  const size_t from = PageRound(oldSize), to = PageRound(newSize);
  if (to < newSize) return nullptr;
  // A cut keeps the last page mapped with what was written past the new size; growth clears it.
  if (newSize > oldSize) std::memset(static_cast<char*>(region) + oldSize, 0, from - oldSize);
  if (to > from) {
    bool zeroed = false;
    if (char* reused = TakeCachedRegion(to, kPage, zeroed)) {
      std::memcpy(reused, region, from);
      if (!zeroed) std::memset(reused + from, 0, to - from);
      MemRegionRelease(region, from);
      return reused;
    }
  }
  void* p = mremap(region, from, to, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return nullptr;
  if (to >= from) {
    const size_t held = g_regionBytes.fetch_add(to - from, std::memory_order_relaxed) + (to - from);
    // A block that grew large once the process is large gets large pages as a fresh one would: a growing
    // array of records is what profits most.
    if (to >= kLargePage && held >= kLargePagesFrom) madvise(p, to, MADV_HUGEPAGE);
  } else {
    g_regionBytes.fetch_sub(from - to, std::memory_order_relaxed);
  }
  return p;
}

// The process heap is malloc with a small per-thread cache in front for blocks of 1 KB to 1 MB.
// Left to itself, malloc serves such blocks from its shared bins and gives the top of its heap back
// to the system whenever enough of it is free, so a program that keeps freeing and allocating them
// pays for splitting, merging and fresh page faults on every few calls; its own per-thread cache
// stops at 1 KB. Here a freed block waits in the freeing thread's cache by size class (eight per
// doubling, so a block is at most an eighth larger than asked) and goes to the next request of its
// class, still mapped and warm. A thread keeps at most kCacheBudget bytes; the rest goes to free(),
// and so does everything the thread holds when it ends.
namespace {

constexpr size_t kCacheMin = 1024;            // smaller blocks go straight to malloc
constexpr size_t kCacheMax = size_t(1) << 20;
constexpr unsigned kCacheClasses = 81;        // 1 KB .. 1 MB
constexpr uint16_t kCachePerClass = 16;
constexpr size_t kCacheBudget = size_t(4) << 20;

constexpr size_t ClassBytes(unsigned k) { return size_t(8 + (k & 7)) << (k / 8 + 7); }
// Smallest class of at least n bytes (kCacheMin < n <= kCacheMax).
inline unsigned ClassAbove(size_t n) {
  const size_t m = n - 1;
  const unsigned b = 63u - unsigned(__builtin_clzll(m));
  return (b - 10) * 8 + unsigned(m >> (b - 3)) - 7;
}
// Largest class of at most n bytes (n >= kCacheMin).
inline unsigned ClassBelow(size_t n) {
  const unsigned b = 63u - unsigned(__builtin_clzll(n));
  return (b - 10) * 8 + unsigned(n >> (b - 3)) - 8;
}
static_assert(ClassBytes(0) == kCacheMin && ClassBytes(kCacheClasses - 1) == kCacheMax);

enum : uint8_t { kCacheUnused, kCacheOpen, kCacheClosed };
struct HeapCache {
  void* head[kCacheClasses];  // linked through the blocks' first 8 bytes
  uint16_t count[kCacheClasses];
  uint8_t state;
  size_t bytes;
};
constinit thread_local HeapCache t_heapCache{};

void CloseHeapCache() {
  HeapCache& c = t_heapCache;
  if (c.state == kCacheOpen) MemUnregisterRoot(&c, sizeof c);
  c.state = kCacheClosed;
  for (unsigned k = 0; k < kCacheClasses; ++k) {
    while (void* block = c.head[k]) {
      MemUnpoison(block, ClassBytes(k));
      c.head[k] = *static_cast<void**>(block);
      std::free(block);
    }
    c.count[k] = 0;
  }
  c.bytes = 0;
}

struct HeapCacheCloser {
  ~HeapCacheCloser() { CloseHeapCache(); }
};

// The first free on a thread arranges for its cache to be emptied when the thread ends.
[[gnu::noinline]] bool OpenHeapCache(HeapCache& c) {
  if (c.state == kCacheClosed) return false;
  thread_local HeapCacheCloser closer;
  (void)closer;
  // Some leak checkers do not scan thread-local storage: name the cache to them, so blocks that wait
  // in it are not reported while the thread runs.
  MemRegisterRoot(&c, sizeof c);
  c.state = kCacheOpen;
  return true;
}

}  // namespace

void* MemHeapAllocate(size_t size, bool zero) {
  if (size <= kCacheMin || size > kCacheMax) return zero ? std::calloc(1, size) : std::malloc(size);
  const unsigned k = ClassAbove(size);
  HeapCache& c = t_heapCache;
  if (void* block = c.head[k]) {
    MemUnpoison(block, ClassBytes(k));
    c.head[k] = *static_cast<void**>(block);
    c.count[k]--;
    c.bytes -= ClassBytes(k);
    if (zero) std::memset(block, 0, size);
    return block;
  }
  return zero ? std::calloc(1, ClassBytes(k)) : std::malloc(ClassBytes(k));
}

void* MemHeapReallocate(void* block, size_t size) {
  if (size <= kCacheMin || size > kCacheMax) return std::realloc(block, size);
  return std::realloc(block, ClassBytes(ClassAbove(size)));
}

void MemHeapRelease(void* block) {
  if (!block) return;
#if defined(QK_FUZZ)
  // The fuzzer checks for leaks after every input, and its leak checker misses blocks that wait here.
  std::free(block);
  return;
#endif
  HeapCache& c = t_heapCache;
  const size_t usable = malloc_usable_size(block);
  if (usable >= kCacheMin && (c.state == kCacheOpen || OpenHeapCache(c))) {
    const unsigned k = ClassBelow(usable);
    if (k < kCacheClasses && c.count[k] < kCachePerClass && c.bytes + ClassBytes(k) <= kCacheBudget) {
      *static_cast<void**>(block) = c.head[k];
      MemPoison(block, ClassBytes(k));
      c.head[k] = block;
      c.count[k]++;
      c.bytes += ClassBytes(k);
      return;
    }
  }
  std::free(block);
}


// ---------------------------------------------------------------------------------------------
// Process-wide state

// Every module that carries this runtime owns one anchor and describes it in an ELF note, so the
// modules find each other without exported symbols or file-system names: hidden symbols and
// libraries opened with RTLD_LOCAL still meet.
constexpr uint64_t kAnchorMagic = 0x322E6B736D2E6B71ull;  // layout tag "qk.mks.2"
struct MemAnchor {
  uint64_t magic;
  MemSharedHeader* volatile header;
};
constexpr uint32_t kNoteType = 0x514B4D01u;

}  // namespace qk::platform

extern "C" {
__attribute__((used, visibility("hidden"))) qk::platform::MemAnchor qk_mks_module_anchor_2 = {
    qk::platform::kAnchorMagic, nullptr};
}

// namesz 4 and descsz 8 pad alike under 4- and 8-byte note alignment; the descriptor is the
// link-time distance from itself to this module's anchor.
__asm__(
    ".pushsection .note.qk.mks,\"a\",@note\n"
    ".balign 4\n"
    ".long 4\n"
    ".long 8\n"
    ".long 0x514B4D01\n"
    ".asciz \"QKM\"\n"
    "1: .quad qk_mks_module_anchor_2 - 1b\n"
    ".popsection\n");

namespace qk::platform {

namespace {

struct ProcessLockCall {
  void (*fn)(void*);
  void* ctx;
  bool ran;
};

// The callback of dl_iterate_phdr runs under the loader's module-list lock, which every module
// of the process shares: it serialises attach and detach as a named mutex would.
int RunUnderLoaderLock(dl_phdr_info*, size_t, void* data) {
  auto* call = static_cast<ProcessLockCall*>(data);
  if (!call->ran) {
    call->ran = true;
    call->fn(call->ctx);
  }
  return 1;
}

struct AnchorSearch {
  MemSharedHeader* found;
};

bool HeaderLooksValid(MemSharedHeader* header) { return header && header->view == header; }

int FindAnchor(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<AnchorSearch*>(data);
  for (int i = 0; i < info->dlpi_phnum && !search->found; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const size_t align = ph.p_align == 8 ? 8 : 4;
    const auto* base = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    size_t pos = 0;
    const size_t size = ph.p_memsz;
    while (pos + 12 <= size) {
      uint32_t nh[3];
      std::memcpy(nh, base + pos, sizeof nh);
      const size_t descOff = (pos + 12 + nh[0] + align - 1) & ~(align - 1);
      const size_t next = (descOff + nh[1] + align - 1) & ~(align - 1);
      if (descOff > size || nh[1] > size - descOff || next <= pos) break;
      if (nh[2] == kNoteType && nh[0] == 4 && nh[1] == 8 && std::memcmp(base + pos + 12, "QKM", 4) == 0) {
        int64_t distance;
        std::memcpy(&distance, base + descOff, sizeof distance);
        auto* anchor = reinterpret_cast<MemAnchor*>(
            reinterpret_cast<intptr_t>(base + descOff) + distance);
        if (anchor != &qk_mks_module_anchor_2 && anchor->magic == kAnchorMagic &&
            HeaderLooksValid(anchor->header)) {
          search->found = anchor->header;
          break;
        }
      }
      pos = next;
    }
  }
  return search->found ? 1 : 0;
}

}  // namespace

bool MemProcessLock::Run(void (*fn)(void*), void* ctx) {
  ProcessLockCall call{fn, ctx, false};
  dl_iterate_phdr(RunUnderLoaderLock, &call);
  return call.ran;
}

void MemProcessLock::Close() {}

MemSharedHeader* MemSharedOpen(size_t size, bool* created) {
  *created = false;
  AnchorSearch search{nullptr};
  dl_iterate_phdr(FindAnchor, &search);
  if (search.found) return search.found;
  void* view = MemRegionAllocate(size, 4096);
  if (!view) return nullptr;
  auto* header = static_cast<MemSharedHeader*>(view);
  header->view = view;
  header->handle = 0;
  MemRegisterRoot(view, size);
  *created = true;
  return header;
}

void MemSharedPublish(MemSharedHeader* header) { qk_mks_module_anchor_2.header = header; }

void MemSharedClose(MemSharedHeader* header, size_t size) {
  MemUnregisterRoot(header, size);
  MemRegionRelease(header->view, size);
}

}  // namespace qk::platform
