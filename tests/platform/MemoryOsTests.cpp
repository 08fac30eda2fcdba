// Regions of address space: what a caller gets is zero-filled and aligned however often the memory was
// used and given back before, and a grown region keeps its contents and reads as zero past them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <thread>
#include <vector>

#include "platform/MemoryOs.h"

#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace qk::platform {
namespace {

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

TEST(MemRegion, EveryRegionIsZeroFilledAndAlignedAfterAnyHistoryOfUse) {
  std::mt19937 random(20261217);
  struct Live {
    uint8_t* base;
    size_t size;
  };
  std::vector<Live> live;
  // Sizes around the page, the large page and the cached sizes of each other, so that regions are
  // taken whole, cut from larger ones, and aligned or not.
  const size_t sizes[] = {4096, 5000, 65536, 1 << 20, (2 << 20) - 4096, 2 << 20, (2 << 20) + 1, 4 << 20, 9 << 20};
  for (int step = 0; step < 400; ++step) {
    if (!live.empty() && random() % 2) {
      const size_t i = random() % live.size();
      MemRegionRelease(live[i].base, live[i].size);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    const size_t size = sizes[random() % std::size(sizes)];
    const size_t alignment = random() % 3 == 0 ? size_t(65536) : size_t(4096);
    auto* p = static_cast<uint8_t*>(MemRegionAllocate(size, alignment));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << size;
#ifndef _WIN32
    // Large regions sit on large-page boundaries, so that large pages can back them.
    if (size >= (2u << 20)) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2u << 20), 0u) << size;
    }
#endif
    ASSERT_TRUE(AllZero(p, size)) << "step " << step << ", size " << size;
    std::memset(p, 0xA5, size);  // dirty it for whoever gets it next
    live.push_back({p, size});
  }
  for (const Live& l : live) MemRegionRelease(l.base, l.size);
}

// Freed regions wait for reuse, but only the newest 16 MB of them keep their pages: a program that freed
// its large arrays does not stay as large as it was. Regions reused after their pages went read as zero.
TEST(MemRegion, FreedRegionsKeepFewPagesResident) {
#ifdef _WIN32
  GTEST_SKIP() << "the freed regions' pages are counted on Linux";
#else
  constexpr size_t kSize = size_t(8) << 20;
  std::vector<uint8_t*> regions;
  for (int i = 0; i < 8; ++i) {
    auto* p = static_cast<uint8_t*>(MemRegionAllocate(kSize, 4096));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x3C, kSize);
    regions.push_back(p);
  }
  for (uint8_t* p : regions) MemRegionRelease(p, kSize);
  const size_t page = 4096;
  size_t resident = 0;
  std::vector<unsigned char> map(kSize / page);
  for (uint8_t* p : regions)
    if (mincore(p, kSize, map.data()) == 0)
      for (unsigned char m : map) resident += (m & 1) * page;
  EXPECT_LE(resident, size_t(16) << 20);
  for (uint8_t*& p : regions) {
    p = static_cast<uint8_t*>(MemRegionAllocate(kSize, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllZero(p, kSize));
  }
  for (uint8_t* p : regions) MemRegionRelease(p, kSize);
#endif
}

// Leaves dirty released regions of these sizes, for a grown block to move into.
void ReleaseDirtyRegions(std::initializer_list<size_t> sizes) {
  std::vector<std::pair<void*, size_t>> spare;
  for (size_t size : sizes) {
    void* p = MemRegionAllocate(size, 4096);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, size);
    spare.push_back({p, size});
  }
  for (auto& [p, size] : spare) MemRegionRelease(p, size);
}

TEST(MemRegion, GrowingKeepsTheContentsAndZeroFillsTheRest) {
#ifdef _WIN32
  GTEST_SKIP() << "regions are not resized in place here";
#else
  // First with released regions around that can take the grown block, then with none left.
  ReleaseDirtyRegions({size_t(3) << 20, size_t(8) << 20});
  size_t size = 300000;
  auto* p = static_cast<uint8_t*>(MemRegionAllocate(size, 4096));
  ASSERT_NE(p, nullptr);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7 + 1);
  for (int round = 0; round < 8; ++round) {
    const size_t grown = size * 2 + 12345;
    auto* q = static_cast<uint8_t*>(MemRegionResize(p, size, grown));
    ASSERT_NE(q, nullptr);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(q[i], static_cast<uint8_t>(i * 7 + 1)) << "round " << round;
    ASSERT_TRUE(AllZero(q + size, grown - size)) << "round " << round;
    for (size_t i = size; i < grown; ++i) q[i] = static_cast<uint8_t>(i * 7 + 1);
    p = q;
    size = grown;
  }
  MemRegionRelease(p, size);
#endif
}

// A region cut and grown again reads as zero past what it kept, the tail of its last page too: the
// cut leaves that page mapped with the bytes written before. Random sizes, around the page and across
// it, with and without released regions that the grown block can move into.
TEST(MemRegion, ShrinkingThenGrowingZeroFillsEverythingPastTheKeptBytes) {
#ifdef _WIN32
  GTEST_SKIP() << "regions are not resized in place here";
#else
  std::mt19937 random(72);
  for (bool spares : {false, true}) {
    SCOPED_TRACE(spares ? "with released regions" : "without released regions");
    if (spares) ReleaseDirtyRegions({size_t(1) << 20, size_t(3) << 20});
    size_t size = 20000;
    auto* p = static_cast<uint8_t*>(MemRegionAllocate(size, 4096));
    ASSERT_NE(p, nullptr);
    uint8_t fill = 1;
    std::memset(p, fill, size);
    for (int step = 0; step < 300; ++step) {
      // Within the last page, to the page's end, past it, and well below.
      size_t next;
      switch (random() % 4) {
        case 0: next = size + 1 + random() % 64; break;
        case 1: next = ((size + 4095) & ~size_t(4095)) + random() % 3; break;
        case 2: next = size + 1 + random() % 300000; break;
        default: next = 1 + random() % size; break;
      }
      auto* q = static_cast<uint8_t*>(MemRegionResize(p, size, next));
      ASSERT_NE(q, nullptr) << "step " << step;
      const size_t kept = std::min(size, next);
      for (size_t i = 0; i < kept; i += 61) ASSERT_EQ(q[i], fill) << "step " << step << ", byte " << i;
      ASSERT_EQ(q[kept - 1], fill) << "step " << step;
      ASSERT_TRUE(AllZero(q + kept, next - kept)) << "step " << step << ": " << size << " to " << next;
      fill = static_cast<uint8_t>(fill % 250 + 1);
      std::memset(q, fill, next);
      p = q;
      size = next;
    }
    MemRegionRelease(p, size);
  }
#endif
}

#ifndef _WIN32
// Once more is given back than the process keeps, regions go back to the system, and the system hands
// their addresses to the next mapping of anyone's: nothing of their past may stay on them (under the
// address sanitizer, a mark that they are free would make the writes below fail).
TEST(MemRegion, RegionsGivenBackToTheSystemCarryNoMarks) {
  constexpr size_t kSize = size_t(4) << 20;
  std::vector<void*> regions;
  for (int i = 0; i < 80; ++i) {
    void* p = MemRegionAllocate(kSize, 4096);
    ASSERT_NE(p, nullptr);
    regions.push_back(p);
  }
  for (void* p : regions) MemRegionRelease(p, kSize);
  std::vector<uint8_t*> mapped;
  for (int i = 0; i < 80; ++i) {
    void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    auto* bytes = static_cast<uint8_t*>(p);
    for (size_t at = 0; at < kSize; at += 4096) bytes[at] = 1;
    mapped.push_back(bytes);
  }
  for (uint8_t* p : mapped) munmap(p, kSize);
}
#endif

// Threads take and give back regions at once; each checks that its regions stay its own.
TEST(MemRegion, ThreadsShareTheFreedRegionsSafely) {
  std::vector<std::thread> threads;
  std::atomic<int> faults{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &faults] {
      std::mt19937 random(static_cast<unsigned>(t) + 1);
      for (int i = 0; i < 200; ++i) {
        const size_t size = (size_t(1) + random() % 5) << 20;
        auto* p = static_cast<uint8_t*>(MemRegionAllocate(size, 4096));
        if (!p) {
          ++faults;
          continue;
        }
        if (p[0] || p[size / 2] || p[size - 1]) ++faults;
        std::memset(p, t + 1, size);
        if (p[0] != t + 1 || p[size - 1] != t + 1) ++faults;
        MemRegionRelease(p, size);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
}  // namespace qk::platform
