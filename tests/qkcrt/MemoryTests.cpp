// Size classes, block layouts, large blocks and the resizing rules, checked on real blocks.
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MemoryHeapCheck.h"
#include "qkcrt/Mks.h"
#include "qkcrt/QKMemory.h"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace qk::mks;

namespace {

uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The smallest class whose block holds `size`, found by search rather than by formula.
uint32_t SmallestFittingClass(int64_t size) {
  // Relies on block sizes rising with the class number, so the first class that fits is also the
  // smallest: 13 passes over class 0 (12 bytes) and stops at class 1 (28).
  for (uint32_t k = 0; k < kClassCount; ++k)
    if (BlockSizeOfClass(k) >= size) return k;
  // No class fits, as for 1053 bytes. The value lies one past the last class, so it cannot match
  // the class of a real page.
  return kClassCount;
}

// Byte i holds seed + 7 * i modulo 256, so seed 17 gives 17, 24, 31. As 7 is odd, the values
// repeat only after 256 bytes, and contents moved by a smaller distance do not pass Holds.
void Fill(void* p, size_t n, uint8_t seed) {
  auto* b = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
}
bool Holds(const void* p, size_t n, uint8_t seed) {
  auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != static_cast<uint8_t>(seed + i * 7)) return false;
  return true;
}

}  // namespace

TEST(Memory, AttachedAtStartWithTablesBuilt) {
  MksSharedState* s = State();
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s->globalHeap, nullptr);
  // A lower bound only, because other modules in the process may attach to the same state.
  EXPECT_GE(s->attachCount, 1u);
  EXPECT_EQ(s->capacity, 256u);
  EXPECT_EQ(s->heapArray, s->heaps);
  // The four entries pin both step widths: 16 bytes from class 0 to 16 (12 + 16 * 16 = 268), then
  // 32 bytes from class 17 to 41 (284 + 24 * 32 = 1052).
  EXPECT_EQ(s->classTable[0], 12);
  EXPECT_EQ(s->classTable[16], 268);
  EXPECT_EQ(s->classTable[17], 284);
  EXPECT_EQ(s->classTable[41], 1052);
  // The index is a size in units of 4 bytes, so 264 entries cover 0 to 1052. Entry 3 (12 bytes)
  // must be class 0 and entry 4 (16 bytes) class 1.
  for (uint32_t n = 0; n < 264; ++n) EXPECT_EQ(s->sizeTable[n], SmallestFittingClass(4 * n)) << n;
}

TEST(Memory, NonPositiveSizesGiveNull) {
  EXPECT_EQ(qk_malloc(0), nullptr);
  EXPECT_EQ(qk_malloc(-1), nullptr);
  EXPECT_EQ(qk_calloc(0), nullptr);
  // A positive size can fail too: adding the 16-byte header to this one would pass the end of the
  // signed range.
  EXPECT_EQ(qk_malloc(INT64_MAX), nullptr);
  qk_free(nullptr);
}

struct ClassCase {
  int64_t size;
  uint32_t sizeClass;
  uint32_t blockSize;
};

class MemoryClassBoundary : public testing::TestWithParam<ClassCase> {};

// Checks the class arithmetic first and then a real block, so a failure shows whether the formula
// or the page set-up is off.
TEST_P(MemoryClassBoundary, BlockComesFromItsClass) {
  const ClassCase c = GetParam();
  EXPECT_EQ(ClassForSize(c.size), c.sizeClass);
  EXPECT_EQ(BlockSizeOfClass(c.sizeClass), c.blockSize);
  void* p = qk_malloc(c.size);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(BlockMarker(p), 0);
  MksPage* page = PageOf(p);
  EXPECT_EQ(page->sizeClass, c.sizeClass);
  // Each block takes 4 bytes beyond its usable size. That makes the stride a multiple of 16 (12 +
  // 4 = 16, 1052 + 4 = 1056) and keeps all blocks of a page aligned alike.
  EXPECT_EQ(page->stride, c.blockSize + 4);
  EXPECT_EQ(SmallUsable(p), c.blockSize);
  qk_free(p);
}

// Mostly pairs on either side of a step, such as 12 and 13 or 284 and 285. 1021 is the first size
// past class 40, whose blocks hold 1020 bytes.
INSTANTIATE_TEST_SUITE_P(Boundaries, MemoryClassBoundary,
                         testing::Values(ClassCase{1, 0, 12}, ClassCase{12, 0, 12}, ClassCase{13, 1, 28},
                                         ClassCase{28, 1, 28}, ClassCase{29, 2, 44}, ClassCase{268, 16, 268},
                                         ClassCase{269, 17, 284}, ClassCase{284, 17, 284},
                                         ClassCase{285, 18, 316}, ClassCase{1021, 41, 1052},
                                         ClassCase{1052, 41, 1052}));

// The blocks stay live until the end, so each size needs a block of its own and cannot be served
// by the one just freed.
TEST(Memory, EverySmallSizeGetsTheSmallestFittingAlignedBlock) {
  std::vector<void*> blocks;
  for (int64_t size = 1; size <= kSmallLimit; ++size) {
    void* p = qk_malloc(size);
    ASSERT_NE(p, nullptr);
    const uint32_t k = SmallestFittingClass(size);
    ASSERT_EQ(PageOf(p)->sizeClass, k) << size;
    ASSERT_EQ(Addr(p) % 16, 0u) << size;
    const MksPage* page = PageOf(p);
    // Page 0 also carries the chunk header, so its blocks start 32 bytes later than in other
    // pages. Both offsets are multiples of 16, as the alignment check above needs.
    const uintptr_t start = page->index == 0 ? 80 : 48;
    ASSERT_EQ((Addr(p) - Addr(page) - start) % page->stride, 0u) << size;
    std::memset(p, 0x5A, static_cast<size_t>(size));
    blocks.push_back(p);
  }
  for (void* p : blocks) qk_free(p);
}

TEST(Memory, SizeAboveTheSmallLimitIsLarge) {
  void* small = qk_malloc(1052);
  void* large = qk_malloc(1053);
  EXPECT_EQ(BlockMarker(small), 0);
  EXPECT_EQ(BlockMarker(large), kLargeMarker);
  EXPECT_EQ(HeaderOf(large)->kind, kKindProcessHeap);
  // 1053 bytes plus the 16-byte header make 1069, rounded up to 1072; without the header 1056
  // remain.
  EXPECT_EQ(HeaderUsable(HeaderOf(large)), 1056u);
  qk_free(small);
  qk_free(large);
}

struct PageCase {
  uint32_t sizeClass;
  uint16_t capacity;  // in a page other than page 0 of its chunk
  // A page on the heap's full list has fewer available blocks than this.
  uint16_t threshold;
};

TEST(Memory, PageGeometryByClass) {
  // The capacities follow from 65536-byte pages with 48 bytes in front of the blocks: class 0 has
  // (65536 - 48) / 16 = 4093, class 41 has 65488 / 1056 = 62. The threshold is 8 for the smaller
  // blocks and drops where a page holds few.
  const PageCase cases[] = {{0, 4093, 8}, {1, 2046, 8}, {16, 240, 8}, {17, 227, 8}, {24, 127, 8},
                            {25, 120, 8}, {30, 93, 6},  {41, 62, 4}};
  for (const PageCase& c : cases) {
    // Enough blocks to leave page 0 of the first chunk, then look at a later page.
    const int64_t size = BlockSizeOfClass(c.sizeClass);
    std::vector<void*> blocks;
    void* inLaterPage = nullptr;
    // The bound is three full pages of the smallest class, the one with the most blocks per page.
    // Larger classes leave page 0 much sooner.
    for (int i = 0; i < 3 * 4093 && !inLaterPage; ++i) {
      void* p = qk_malloc(size);
      ASSERT_NE(p, nullptr);
      blocks.push_back(p);
      if (PageOf(p)->index != 0) inLaterPage = p;
    }
    ASSERT_NE(inLaterPage, nullptr);
    // The page is read while its blocks are still live, since a page that becomes entirely free is
    // released.
    const MksPage* page = PageOf(inLaterPage);
    EXPECT_EQ(page->capacity, c.capacity) << c.sizeClass;
    EXPECT_EQ(page->threshold, c.threshold) << c.sizeClass;
    EXPECT_EQ(page->sizeClass, c.sizeClass);
    for (void* p : blocks) qk_free(p);
  }
}

struct LargeCase {
  int64_t size;
  uint16_t kind;
  // Whole size of the block including its 16-byte header, after rounding.
  uint64_t total;
};

class MemoryLargeBlock : public testing::TestWithParam<LargeCase> {};

TEST_P(MemoryLargeBlock, KindAndHeader) {
  const LargeCase c = GetParam();
  for (bool zeroed : {false, true}) {
    void* p = zeroed ? qk_calloc(c.size) : qk_malloc(c.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Addr(p) % 16, 0u);
    QKBlockHeader* h = HeaderOf(p);
    EXPECT_EQ(h->marker, kLargeMarker);
    EXPECT_EQ(h->kind, c.kind);
    EXPECT_EQ(HeaderUsable(h), c.total - 16);
    if (zeroed) {
      const auto* b = static_cast<const uint8_t*>(p);
      EXPECT_EQ(b[0], 0);
      EXPECT_EQ(b[c.size - 1], 0);
    }
    std::memset(p, 0xC3, static_cast<size_t>(c.size));
#ifdef _WIN32
    if (c.kind == kKindProcessHeap) {
      // The process heap reports the size it was asked for, so this shows that header and rounding
      // are part of the request.
      EXPECT_EQ(HeapSize(GetProcessHeap(), 0, h), c.total);
    } else {
      MEMORY_BASIC_INFORMATION info;
      ASSERT_EQ(VirtualQuery(h, &info, sizeof info), sizeof info);
      // The header must sit at the very start of the region, because VirtualFree releases a region
      // only by its base address.
      EXPECT_EQ(info.AllocationBase, static_cast<void*>(h));
      EXPECT_EQ(info.Type, static_cast<DWORD>(MEM_PRIVATE));
      EXPECT_GE(info.RegionSize, c.total);
    }
#endif
    qk_free(p);
  }
}

// Up to a total of 0x100000 the process heap serves the request, rounded to 16 bytes. 0x100000 -
// 15 plus the header is one byte more, so it goes to virtual memory, rounded to 65536: 0x110000.
// 0x10FFF0 plus 16 fills that exactly, and one byte more takes 0x120000.
INSTANTIATE_TEST_SUITE_P(Kinds, MemoryLargeBlock,
                         testing::Values(LargeCase{1053, 2, 1072}, LargeCase{4000, 2, 4016},
                                         LargeCase{0x100000 - 32, 2, 0x100000 - 16},
                                         LargeCase{0x100000 - 16, 2, 0x100000},
                                         LargeCase{0x100000 - 15, 3, 0x110000}, LargeCase{0x100000, 3, 0x110000},
                                         LargeCase{0x10FFF0, 3, 0x110000}, LargeCase{0x10FFF1, 3, 0x120000}));

TEST(Memory, CallocZeroesAReusedSmallBlock) {
  void* p = qk_malloc(200);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, 200);
  qk_free(p);
  auto* q = static_cast<uint8_t*>(qk_calloc(200));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q, p);  // the freed block is the head of its page's free list
  // Looks at the whole block, not just the request: 200 bytes land in class 12, whose blocks hold
  // 204, and the last 4 must be zero as well.
  for (uint32_t i = 0; i < SmallUsable(q); ++i) ASSERT_EQ(q[i], 0) << i;
  qk_free(q);
}

// Process-heap blocks of every size band: a freed block that comes back (as it does at once from the
// Linux heap's block cache) is zeroed all the same.
TEST(Memory, CallocZeroesAReusedLargeBlock) {
  for (int64_t size : {int64_t{1053}, int64_t{5000}, int64_t{300000}, int64_t{0x100000 - 16}}) {
    void* p = qk_malloc(size);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, size_t(size));
    qk_free(p);
    auto* q = static_cast<uint8_t*>(qk_calloc(size));
    ASSERT_NE(q, nullptr);
    for (int64_t i = 0; i < size; ++i) ASSERT_EQ(q[i], 0) << size << " at " << i;
    qk_free(q);
  }
}

TEST(Memory, FreedBlockIsReusedFirst) {
  void* a = qk_malloc(40);
  // Stays live while the first block is freed, so the page remains in use and keeps its free
  // block.
  void* b = qk_malloc(40);
  qk_free(a);
  void* c = qk_malloc(33);  // same class
  EXPECT_EQ(c, a);
  qk_free(b);
  qk_free(c);
}

// --- Resizing ---

enum class Start { Small, Heap, Virtual };
// NewSmall demands a different address and SameBlock the same one. Heap and Virtual check only the
// kind and usable size, since the system may resize a block in place.
enum class Expect { NewSmall, SameBlock, Heap, Virtual };

struct ResizeCase {
  const char* name;
  int64_t from;
  int64_t to;
  bool keep;
  Expect expect;
  uint64_t usableAfter;  // for large results
};

class MemoryResize : public testing::TestWithParam<ResizeCase> {};

TEST_P(MemoryResize, KeepsContents) {
  const ResizeCase c = GetParam();
  void* p = qk_malloc(c.from);
  ASSERT_NE(p, nullptr);
  Fill(p, static_cast<size_t>(c.from), 17);
  void* q = c.keep ? qk_realloc_keep(p, c.to) : qk_realloc(p, c.to);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(Addr(q) % 16, 0u);
  // Only the part common to both sizes has defined contents: after 4000 to 9000 the first 4000
  // bytes are compared, after 500 to 10 the first 10.
  EXPECT_TRUE(Holds(q, static_cast<size_t>(std::min(c.from, c.to)), 17));
  switch (c.expect) {
    case Expect::NewSmall:
      EXPECT_NE(q, p);
      EXPECT_EQ(BlockMarker(q), 0);
      // A resize to 0 still yields a block, of class 0, unlike qk_malloc(0), which gives null.
      EXPECT_EQ(PageOf(q)->sizeClass, c.to == 0 ? 0u : ClassForSize(c.to));
      break;
    case Expect::SameBlock:
      EXPECT_EQ(q, p);
      EXPECT_EQ(HeaderUsable(HeaderOf(q)), c.usableAfter);
      break;
    case Expect::Heap:
    case Expect::Virtual:
      EXPECT_EQ(BlockMarker(q), kLargeMarker);
      EXPECT_EQ(HeaderOf(q)->kind, c.expect == Expect::Heap ? kKindProcessHeap : kKindVirtual);
      EXPECT_EQ(HeaderUsable(HeaderOf(q)), c.usableAfter);
      break;
  }
  qk_free(q);
}

// A process-heap block stays large however small it gets: 4000 to 100 gives 100 + 16, rounded to
// 128, so 112 usable. A virtual block does turn small. When keeping, the usable size counts and
// not the earlier request: 0x200000 has 0x20FFF0 usable, so 0x20A000 fits in place, while 4000 to
// 2000 leaves 2000 bytes of slack, over 1024, and is resized.
INSTANTIATE_TEST_SUITE_P(
    Rules, MemoryResize,
    testing::Values(
        // A small block is always replaced, even when the new size fits its class.
        ResizeCase{"SmallSameClass", 20, 24, false, Expect::NewSmall, 0},
        ResizeCase{"SmallShrinkKeep", 500, 10, true, Expect::NewSmall, 0},
        ResizeCase{"SmallToZero", 100, 0, false, Expect::NewSmall, 0},
        ResizeCase{"SmallToHeap", 100, 5000, false, Expect::Heap, 5008},
        ResizeCase{"SmallToVirtual", 100, 0x180000, false, Expect::Virtual, 0x190000 - 16},
        // Keeping: within 1024 bytes of slack (process heap) or 65536 (virtual memory).
        ResizeCase{"HeapKeepWithinSlack", 4000, 3500, true, Expect::SameBlock, 4000},
        ResizeCase{"HeapKeepExact", 4000, 4000, true, Expect::SameBlock, 4000},
        ResizeCase{"HeapKeepTooMuchSlack", 4000, 2000, true, Expect::Heap, 2000},
        ResizeCase{"HeapNoKeep", 4000, 3500, false, Expect::Heap, 3504},
        ResizeCase{"HeapGrows", 4000, 9000, true, Expect::Heap, 9008},
        ResizeCase{"HeapStaysLargeWhenTiny", 4000, 100, false, Expect::Heap, 112},
        ResizeCase{"HeapToZero", 4000, 0, false, Expect::Heap, 0},
        ResizeCase{"HeapToVirtual", 4000, 0x100000, false, Expect::Virtual, 0x110000 - 16},
        ResizeCase{"VirtualKeepWithinSlack", 0x200000, 0x20A000, true, Expect::SameBlock, 0x210000 - 16},
        ResizeCase{"VirtualKeepRegionBigEnough", 0x200000, 0x180000, true, Expect::SameBlock, 0x210000 - 16},
        ResizeCase{"VirtualNoKeepShrinks", 0x200000, 0x180000, false, Expect::Virtual, 0x190000 - 16},
        ResizeCase{"VirtualGrows", 0x200000, 0x300000, true, Expect::Virtual, 0x310000 - 16},
        ResizeCase{"VirtualToHeap", 0x200000, 0x80000, false, Expect::Heap, 0x80000},
        ResizeCase{"VirtualToSmall", 0x200000, 1000, true, Expect::NewSmall, 0},
        ResizeCase{"VirtualToZero", 0x200000, 0, false, Expect::NewSmall, 0}),
    [](const testing::TestParamInfo<ResizeCase>& info) { return std::string(info.param.name); });

// One size for each kind of block: small, process heap and virtual memory. Null here means
// failure, so the caller still owns the block and must free it.
TEST(Memory, ResizeToNegativeKeepsTheBlock) {
  for (int64_t size : {int64_t(100), int64_t(5000), int64_t(0x200000)}) {
    void* p = qk_malloc(size);
    Fill(p, static_cast<size_t>(size), 3);
    EXPECT_EQ(qk_realloc(p, -1), nullptr);
    EXPECT_EQ(qk_realloc_keep(p, -1), nullptr);
    EXPECT_TRUE(Holds(p, static_cast<size_t>(size), 3));
    qk_free(p);
  }
}

TEST(Memory, ResizeOfNullAllocates) {
  void* p = qk_realloc(nullptr, 10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(BlockMarker(p), 0);
  qk_free(p);
  // With no block to resize, size 0 follows qk_malloc and gives null.
  EXPECT_EQ(qk_realloc(nullptr, 0), nullptr);
}

TEST(Memory, ResizeBeyondAddressSpaceFailsAndKeepsTheBlock) {
  void* p = qk_malloc(5000);
  Fill(p, 5000, 9);
  EXPECT_EQ(qk_realloc(p, INT64_MAX), nullptr);
  // Adding the header to this size does not overflow, so it must fail for lack of address space
  // and not in the arithmetic.
  EXPECT_EQ(qk_realloc(p, int64_t(1) << 56), nullptr);
  EXPECT_TRUE(Holds(p, 5000, 9));
  qk_free(p);
}

// --- Threads ---

TEST(Memory, FreeFromAnotherThreadReturnsToTheOwnersPage) {
  void* first = nullptr;
  void* second = nullptr;
  MksHeap* ownerHeap = nullptr;
  std::thread worker([&] {
    first = qk_malloc(60);
    ownerHeap = PageOf(first)->owner;
    // The inner thread frees while the owner is still alive, so the owner's heap has not been
    // merged yet. The join makes the free complete before the next allocation, which should then
    // find that block first.
    std::thread other([&] { qk_free(first); });
    other.join();
    second = qk_malloc(60);
    qk_free(second);
  });
  worker.join();
  EXPECT_EQ(second, first);
  // Only the address is compared; the worker's heap was merged when the thread ended and must not
  // be read any more.
  EXPECT_NE(ownerHeap, State()->globalHeap);
}

TEST(Memory, BlocksOfAnEndedThreadGoToTheGlobalHeapAndAreAdoptedLater) {
  MksSharedState* s = State();
  std::vector<void*> blocks;
  MksHeap* workerHeap = nullptr;
  std::thread([&] {
    // A page of this class holds at most 93 blocks, so 100 blocks span at least two pages and the
    // merge has to move more than one.
    for (int i = 0; i < 100; ++i) blocks.push_back(qk_malloc(700));
    workerHeap = PageOf(blocks[0])->owner;
  }).join();
  MksHeap* global = s->globalHeap;
  for (void* p : blocks) EXPECT_EQ(PageOf(p)->owner, global);
  for (size_t i = 0; i < blocks.size(); i += 2) {
    Fill(blocks[i], 700, static_cast<uint8_t>(i));
  }
  // Free half of them into the global heap's pages.
  for (size_t i = 1; i < blocks.size(); i += 2) qk_free(blocks[i]);

  // Taken after the frees above, so that any chunk they release is not mistaken for an effect of
  // the new thread.
  const uint32_t chunksBefore = s->chunkCount;
  MksHeap* adopter = nullptr;
  void* fresh = nullptr;
  std::thread([&] {
    fresh = qk_malloc(700);
    // Read inside the thread, because its pages pass back to the global heap when it ends.
    adopter = PageOf(fresh)->owner;
    qk_free(fresh);
  }).join();
  EXPECT_NE(adopter, global);
  EXPECT_EQ(s->chunkCount, chunksBefore);  // adopted a chunk of the global heap instead of making one
  // The live blocks must come through both changes of owner, adoption and the merge at thread end,
  // with their contents intact.
  for (size_t i = 0; i < blocks.size(); i += 2) {
    EXPECT_TRUE(Holds(blocks[i], 700, static_cast<uint8_t>(i)));
    qk_free(blocks[i]);
  }
  (void)workerHeap;
}

TEST(Memory, OneHeapPerThreadInTheRegistry) {
  MksSharedState* s = State();
  // Threads that already have an entry count too, so the test compares differences. It needs eight
  // free places in the built-in node of 256.
  const uint32_t before = s->used;
  std::vector<std::thread> threads;
  std::vector<void*> blocks(8);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      blocks[i] = qk_malloc(24);
      // Counted only after the allocation, so all eight heaps exist once the main thread goes on.
      // The threads then wait, since ending would remove their entries.
      ready++;
      while (!go) std::this_thread::yield();
    });
  }
  while (ready < 8) std::this_thread::yield();
  EXPECT_EQ(s->used, before + 8);
  const uint32_t* ids = s->ids;
  // Strictly rising ids also prove that no thread is entered twice.
  for (uint32_t i = 1; i < s->used; ++i) EXPECT_LT(ids[i - 1], ids[i]);
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(s->used, before);
  // The blocks outlive their threads and are freed here from pages of the global heap.
  for (void* p : blocks) qk_free(p);
}

TEST(Memory, AHeapKeepsAtMost128FreePagesAndReturnsWholeChunks) {
  MksSharedState* s = State();
  std::thread([&] {
    // Four chunks' worth of the largest class (62 blocks in most pages).
    std::vector<void*> blocks;
    // Each block takes 1024 bytes of its page, which gives 63 blocks per page. The 15872 blocks
    // therefore need 252 pages, more than the 192 of three chunks, hence at least four chunks
    // below.
    for (int i = 0; i < 64 * 4 * 62; ++i) blocks.push_back(qk_malloc(1000));
    MksHeap* heap = PageOf(blocks[0])->owner;
    EXPECT_GE(memtest::CheckHeap(heap), 4);
    const uint32_t chunksWhenFull = s->chunkCount;
    for (void* p : blocks) qk_free(p);
    // A cached block still counts as in use for its page, so without this call some pages would
    // not become free and the exact counts below would fail.
    FlushThreadCache();  // the thread's cache keeps some freed blocks for reuse
    // Every page went back; chunks emptied beyond the 128 kept free pages were released.
    EXPECT_EQ(memtest::CheckHeap(heap), 1);
    // One chunk of 64 pages is left with all of them free, which is within the limit of 128.
    EXPECT_EQ(heap->freePages, 64u);
    for (int k = 0; k < kClassCount; ++k) EXPECT_EQ(heap->classLists[k], nullptr);
    EXPECT_EQ(heap->fullList, nullptr);
    // At least three chunks went back. Adding on the left avoids an unsigned subtraction that
    // could wrap.
    EXPECT_LE(s->chunkCount + 3, chunksWhenFull);
  }).join();
}

#ifdef _WIN32
// Callers read GetLastError after building their message texts: allocating and freeing, small
// and large, through the cache or not, must leave the thread's last error alone.
TEST(Memory, AllocationLeavesTheLastErrorAlone) {
  std::thread([] {
    // 24 comes twice so that the second round can take the block the first one left in the
    // thread's cache. The other sizes reach a page, the process heap and virtual memory.
    for (int64_t size : {int64_t(24), int64_t(24), int64_t(700), int64_t(5000), int64_t(0x200000)}) {
      SetLastError(1234);
      void* p = qk_malloc(size);
      EXPECT_EQ(GetLastError(), 1234u) << size;
      // A second value, set right before the free, keeps the two checks apart and rules out any
      // effect of the test macro in between.
      SetLastError(4321);
      qk_free(p);
      EXPECT_EQ(GetLastError(), 4321u) << size;
    }
  }).join();
}
#endif
