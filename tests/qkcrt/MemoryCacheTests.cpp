// The per-thread block cache in front of the heaps: bounded, flushed on overflow and at thread
// end, private to its thread, and still seen by the address sanitizer.
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qkcrt/Mks.h"
#include "qkcrt/QKMemory.h"

using namespace qk::mks;

namespace {

uint32_t Available(const MksPage* page) { return page->word & 0xFFFF; }

// Sizes that land in the smallest, a middle, the first 16 KB-limited and the largest class.
class MemoryCacheClass : public testing::TestWithParam<int64_t> {};

}  // namespace

// A fresh thread frees more blocks of one class than its cache may hold: the cache never grows
// beyond its limit, and what it lets go is back on the pages' free lists at once.
TEST_P(MemoryCacheClass, BoundedAndFlushedIntoThePagesOnOverflow) {
  const int64_t size = GetParam();
  const uint32_t k = ClassForSize(size);
  const uint32_t limit = CacheLimitOfClass(k);
  ASSERT_GE(limit, 2u);
  std::thread([&] {
    const uint32_t total = limit * 3 + 1;
    std::vector<void*> blocks;
    for (uint32_t i = 0; i < total; ++i) blocks.push_back(qk_malloc(size));
    // The first block of each page stays live so that no page is released meanwhile.
    std::map<MksPage*, uint32_t> availableBefore;
    std::map<MksPage*, uint32_t> freedInto;
    std::vector<void*> keep, toFree;
    for (void* p : blocks) {
      ASSERT_NE(p, nullptr);
      if (availableBefore.emplace(PageOf(p), Available(PageOf(p))).second) keep.push_back(p);
      else toFree.push_back(p);
    }
    EXPECT_EQ(ThreadCacheCount(k), 0u);
    uint32_t freed = 0;
    for (void* p : toFree) {
      qk_free(p);
      ++freed;
      freedInto[PageOf(p)]++;
      ASSERT_LE(ThreadCacheCount(k), limit);
      if (freed <= limit) {
        ASSERT_EQ(ThreadCacheCount(k), freed);  // nothing leaves before the cache is full
      }
    }
    ASSERT_GT(freed, limit);
    // Every freed block is either cached or back on its page.
    uint32_t onPages = 0;
    for (auto& [page, before] : availableBefore) onPages += Available(page) - before;
    EXPECT_EQ(onPages + ThreadCacheCount(k), freed);
    EXPECT_GT(onPages, 0u);
    // A flush gives everything back.
    FlushThreadCache();
    EXPECT_EQ(ThreadCacheCount(k), 0u);
    for (auto& [page, before] : availableBefore) EXPECT_EQ(Available(page), before + freedInto[page]);
    for (void* p : keep) qk_free(p);
  }).join();
}

INSTANTIATE_TEST_SUITE_P(Classes, MemoryCacheClass, testing::Values(int64_t(1), int64_t(200), int64_t(600), int64_t(1052)));

TEST(MemoryCache, LimitsStayWithinTheirBounds) {
  uint64_t worst = 0;
  for (uint32_t k = 0; k < kClassCount; ++k) {
    EXPECT_GE(CacheLimitOfClass(k), 16u) << k;
    EXPECT_LE(CacheLimitOfClass(k), 64u) << k;
    worst += uint64_t(CacheLimitOfClass(k)) * BlockSizeOfClass(k);
  }
  EXPECT_LT(worst, 400u * 1024u);  // the most a thread's cache can hold in one module
}

// A re-issued block holds whatever was left in it; calloc must still zero all of it, the link
// word included.
TEST(MemoryCache, ReissuedBlockIsTheLastFreedAndCallocZeroesIt) {
  for (int64_t size : {int64_t(8), int64_t(100), int64_t(700), int64_t(1052)}) {
    const uint32_t k = ClassForSize(size);
    void* warm = qk_malloc(size);  // the thread has a heap before the block under test is freed
    auto* p = static_cast<uint8_t*>(qk_malloc(size));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xC3, SmallUsable(p));
    const uint32_t before = ThreadCacheCount(k);
    qk_free(p);
    ASSERT_EQ(ThreadCacheCount(k), before + 1) << size;
    auto* q = static_cast<uint8_t*>(qk_calloc(size));
    ASSERT_EQ(q, p) << size;
    EXPECT_EQ(ThreadCacheCount(k), before);
    for (uint32_t i = 0; i < SmallUsable(q); ++i) ASSERT_EQ(q[i], 0) << size << " byte " << i;
    EXPECT_EQ(BlockMarker(q), 0);  // the prefix is untouched by the cache
    qk_free(q);
    qk_free(warm);
  }
}

// A resize of a re-issued block copies what the caller wrote, not what the cache left behind.
TEST(MemoryCache, ResizeOfAReissuedBlockKeepsTheCallersBytes) {
  void* a = qk_malloc(300);
  qk_free(a);
  auto* b = static_cast<uint8_t*>(qk_malloc(300));
  ASSERT_EQ(b, a);
  for (int i = 0; i < 300; ++i) b[i] = static_cast<uint8_t>(i * 5 + 1);
  auto* c = static_cast<uint8_t*>(qk_realloc(b, 900));
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(c[i], static_cast<uint8_t>(i * 5 + 1)) << i;
  qk_free(c);
}

// Blocks cached by a thread go back to their pages when it ends, before its heap is merged.
TEST(MemoryCache, FlushedWhenTheThreadEnds) {
  MksSharedState* s = State();
  std::map<MksPage*, uint32_t> expected;
  std::vector<void*> keep;
  std::thread([&] {
    std::map<MksPage*, uint32_t> freedInto;
    std::vector<void*> blocks;
    for (int i = 0; i < 12; ++i) blocks.push_back(qk_malloc(90));
    for (void* p : blocks) {
      if (expected.emplace(PageOf(p), Available(PageOf(p))).second) keep.push_back(p);
      else freedInto[PageOf(p)]++, qk_free(p);
    }
    ASSERT_EQ(ThreadCacheCount(ClassForSize(90)), 12u - keep.size());
    for (auto& [page, n] : expected) n += freedInto[page];
  }).join();
  for (auto& [page, n] : expected) {
    EXPECT_EQ(page->owner, s->globalHeap);
    EXPECT_EQ(Available(page), n);
  }
  for (void* p : keep) qk_free(p);
}

// A block of another thread's heap is freed straight into its page, never into the freeing
// thread's cache, and its owner hands it out first again.
TEST(MemoryCache, BlockFreedByAnotherThreadSkipsTheCache) {
  const uint32_t k = ClassForSize(60);
  std::thread([&] {
    void* mine = qk_malloc(60);
    MksPage* page = PageOf(mine);
    const uint32_t before = Available(page);
    std::thread([&] {
      void* own = qk_malloc(60);  // this thread has a heap and a cache of its own
      qk_free(own);
      const uint32_t cached = ThreadCacheCount(k);
      qk_free(mine);
      EXPECT_EQ(ThreadCacheCount(k), cached);
    }).join();
    EXPECT_EQ(Available(page), before + 1);
    EXPECT_EQ(ThreadCacheCount(k), 0u);
    EXPECT_EQ(qk_malloc(60), mine);
    qk_free(mine);
  }).join();
}

#if defined(QK_ASAN)
// A cached block stays poisoned: touching it, its link word included, is reported.
TEST(MemoryCacheDeathTest, UseOfACachedBlockIsReported) {
  void* warm = qk_malloc(100);
  auto* p = static_cast<volatile char*>(qk_malloc(100));
  const uint32_t k = ClassForSize(100);
  const uint32_t before = ThreadCacheCount(k);
  qk_free(const_cast<char*>(p));
  ASSERT_EQ(ThreadCacheCount(k), before + 1);
  EXPECT_DEATH(p[0] = 1, "use-after-poison");
  EXPECT_DEATH(p[90] = 1, "use-after-poison");
  EXPECT_EQ(qk_malloc(100), const_cast<char*>(p));
  p[90] = 1;  // live again
  qk_free(const_cast<char*>(p));
  qk_free(warm);
}
#endif
