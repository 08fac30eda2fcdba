// Random operations against a simple model of live blocks, on one thread and across threads.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MemoryHeapCheck.h"
#include "qkcrt/Mks.h"
#include "qkcrt/QKMemory.h"

using namespace qk::mks;

namespace {

struct Live {
  uint8_t* p;
  int64_t size;
  uint32_t seed;
};

uint8_t PatternByte(uint32_t seed, int64_t i) { return static_cast<uint8_t>((seed * 2654435761u) >> 24 ^ (i * 131)); }

// The pattern repeats every 256 bytes; blocks are written and compared a period at a time (byte by
// byte the ThreadSanitizer build spends minutes here).
struct Period {
  uint8_t bytes[256];
  explicit Period(uint32_t seed) {
    for (int i = 0; i < 256; ++i) bytes[i] = PatternByte(seed, i);
  }
};

void Stamp(const Live& b) {
  const Period period(b.seed);
  for (int64_t i = 0; i < b.size; i += 256) std::memcpy(b.p + i, period.bytes, size_t(std::min<int64_t>(256, b.size - i)));
}

// Checks the first `n` bytes (all of them when n < 0); big blocks are sampled.
::testing::AssertionResult Intact(const Live& b, int64_t n = -1) {
  if (n < 0 || n > b.size) n = b.size;
  if (n <= 8192) {
    const Period period(b.seed);
    for (int64_t i = 0; i < n; i += 256)
      if (std::memcmp(b.p + i, period.bytes, size_t(std::min<int64_t>(256, n - i))) != 0)
        return ::testing::AssertionFailure() << "bytes " << i << "+ of " << b.size;
    return ::testing::AssertionSuccess();
  }
  for (int64_t i = 0; i < n; i += 61)
    if (b.p[i] != PatternByte(b.seed, i)) return ::testing::AssertionFailure() << "byte " << i << " of " << b.size;
  if (n > 0 && b.p[n - 1] != PatternByte(b.seed, n - 1)) return ::testing::AssertionFailure() << "last byte";
  return ::testing::AssertionSuccess();
}

uint64_t UsableOf(const void* p) {
  return BlockMarker(p) == kLargeMarker ? HeaderUsable(HeaderOf(const_cast<void*>(p))) : SmallUsable(p);
}

int64_t RandomSize(std::mt19937& rng) {
  const uint32_t pick = rng() % 1000;
  if (pick < 800) return 1 + rng() % 1052;                 // small
  if (pick < 960) return 1053 + rng() % 60000;             // process heap
  if (pick < 990) return 0xF0000 + rng() % 0x20000;        // around the virtual-memory limit
  return 0x100000 + rng() % 0x300000;                      // virtual memory
}

// One step of the random workload on `live`; `serial` numbers the patterns.
void RandomStep(std::mt19937& rng, std::vector<Live>& live, uint32_t& serial) {
  const uint32_t op = rng() % 10;
  if (live.empty() || op < 4) {
    const int64_t size = RandomSize(rng);
    const bool zero = rng() % 4 == 0;
    auto* p = static_cast<uint8_t*>(zero ? qk_calloc(size) : qk_malloc(size));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    ASSERT_GE(UsableOf(p), uint64_t(size));
    if (zero) {
      for (int64_t i = 0; i < size; i += (size > 8192 ? 97 : 1)) ASSERT_EQ(p[i], 0);
    }
    Live b{p, size, ++serial};
    Stamp(b);
    live.push_back(b);
    return;
  }
  const size_t at = rng() % live.size();
  Live& b = live[at];
  if (op < 7) {
    ASSERT_TRUE(Intact(b));
    qk_free(b.p);
    live[at] = live.back();
    live.pop_back();
    return;
  }
  const int64_t size = rng() % 3 == 0 ? std::max<int64_t>(0, b.size - int64_t(rng() % 2000)) : RandomSize(rng);
  const bool keep = op == 9;
  auto* q = static_cast<uint8_t*>(keep ? qk_realloc_keep(b.p, size) : qk_realloc(b.p, size));
  ASSERT_NE(q, nullptr);
  ASSERT_GE(UsableOf(q), uint64_t(size));
  Live moved{q, b.size, b.seed};
  ASSERT_TRUE(Intact(moved, size));
  b = Live{q, size, ++serial};
  Stamp(b);
}

}  // namespace

TEST(MemoryStress, RandomOperationsAgainstAModel) {
  std::mt19937 rng(20261214);
  std::vector<Live> live;
  uint32_t serial = 0;
  for (int i = 0; i < 12000; ++i) {
    RandomStep(rng, live, serial);
    if (HasFatalFailure()) return;
  }
  for (const Live& b : live) {
    EXPECT_TRUE(Intact(b));
    qk_free(b.p);
  }
}

#if defined(QK_TSAN)
// ThreadSanitizer makes each step some fifty times slower; a quarter of the steps still exchanges
// thousands of blocks between the threads.
constexpr int kExchangeSteps = 1000;
#else
constexpr int kExchangeSteps = 4000;
#endif

// Threads allocate, hand blocks to each other through a shared pool (so most frees and resizes
// happen on a thread other than the allocating one), and some end with live blocks.
TEST(MemoryStress, ThreadsExchangeBlocksAndEndWithLiveOnes) {
  std::mutex poolLock;
  std::deque<Live> pool;
  std::atomic<uint32_t> serialBase{0};

  auto worker = [&](uint32_t seed, int steps, bool leaveBlocks) {
    std::mt19937 rng(seed);
    std::vector<Live> mine;
    uint32_t serial = serialBase.fetch_add(1000000);
    for (int i = 0; i < steps; ++i) {
      const uint32_t op = rng() % 10;
      if (op < 2) {
        // Take a block of another thread and resize or free it here.
        Live b{};
        {
          std::lock_guard<std::mutex> g(poolLock);
          if (!pool.empty()) {
            b = pool.front();
            pool.pop_front();
          }
        }
        if (b.p) {
          ASSERT_TRUE(Intact(b));
          if (op == 0) {
            qk_free(b.p);
          } else {
            const int64_t size = 1 + rng() % 1500;
            auto* q = static_cast<uint8_t*>(qk_realloc(b.p, size));
            ASSERT_NE(q, nullptr);
            ASSERT_TRUE(Intact(Live{q, b.size, b.seed}, size));
            Live r{q, size, ++serial};
            Stamp(r);
            mine.push_back(r);
          }
        }
      } else if (op < 4 && !mine.empty()) {
        std::lock_guard<std::mutex> g(poolLock);
        pool.push_back(mine.back());
        mine.pop_back();
      } else {
        RandomStep(rng, mine, serial);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    if (leaveBlocks) {
      std::lock_guard<std::mutex> g(poolLock);
      for (const Live& b : mine) pool.push_back(b);
    } else {
      for (const Live& b : mine) {
        ASSERT_TRUE(Intact(b));
        qk_free(b.p);
      }
    }
  };

  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back(worker, 1000u * round + t, kExchangeSteps, /*leaveBlocks=*/t % 2 == 0);
    for (auto& t : threads) t.join();
    // The blocks of the ended threads now live in the global heap's pages; the next round's
    // threads adopt those chunks and free into them.
    MksHeap* global = State()->globalHeap;
    global->lock.Enter();
    memtest::CheckHeap(global);
    global->lock.Leave();
  }
  std::lock_guard<std::mutex> g(poolLock);
  for (const Live& b : pool) {
    EXPECT_TRUE(Intact(b));
    qk_free(b.p);
  }
  pool.clear();
}

// Many threads alive at once fill the built-in registry node and need an overflow node.
TEST(MemoryStress, RegistryGrowsPastItsBuiltInNode) {
  MksSharedState* s = State();
  constexpr int kThreads = 300;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::vector<void*> blocks(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      blocks[i] = qk_malloc(16 + i);
      std::memset(blocks[i], i & 0xFF, 16 + i);
      ready++;
      while (!go) std::this_thread::yield();
    });
  }
  while (ready < kThreads) std::this_thread::yield();
  ASSERT_NE(s->nextNode, nullptr);
  EXPECT_EQ(s->used, 256u);
  uint32_t total = s->used;
  for (MksRegistryNode* n = s->nextNode; n; n = n->next) {
    EXPECT_EQ(n->capacity, kOverflowNodeCapacity);
    for (uint32_t i = 1; i < n->count; ++i) EXPECT_LT(NodeIds(n)[i - 1], NodeIds(n)[i]);
    total += n->count;
  }
  EXPECT_GE(total, uint32_t(kThreads));
  go = true;
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(static_cast<uint8_t*>(blocks[i])[15 + i], i & 0xFF);
    qk_free(blocks[i]);
  }
}

#if defined(QK_ASAN)
// The sanitizer still sees a use after free inside our own pages.
TEST(MemoryStressDeathTest, UseAfterFreeOfASmallBlockIsReported) {
  EXPECT_DEATH(
      {
        auto* p = static_cast<volatile char*>(qk_malloc(100));
        qk_free(const_cast<char*>(p));
        p[8] = 1;
      },
      "use-after-poison");
}
#endif
