// The record pool: records of the rounded size, reuse of freed records, one injected failure per
// record, and records shared between threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "qkcrt/QKMemory.h"
#include "qkcrt/QKRecordPool.h"

using namespace qk;

namespace {

// Exercises a pool of fixed-size records through its public calls, from a single thread and then
// from four at once. Tests fill records with patterns derived from their index or owner, then read
// them back later, so that two records sharing memory would show up as a damaged pattern. The
// failure test depends on call order: the pool must already hold a block before failures are
// armed.
TEST(RecordPool, RoundsTheRecordSize) {
  const struct {
    uint32_t asked, size;
  } cases[] = {{1, 8}, {8, 8}, {9, 16}, {32, 32}, {33, 40}};
  for (const auto& c : cases) {
    QKRecordPool pool(c.asked);
    EXPECT_EQ(pool.RecordSize(), c.size) << c.asked;
  }
}

TEST(RecordPool, RecordsDoNotOverlapAndFreedOnesComeBackFirst) {
  static QKRecordPool pool(24);
  std::vector<char*> records;
  for (int i = 0; i < 200000; ++i) {  // several blocks
    auto* r = static_cast<char*>(pool.Allocate());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 8, 0u);
    std::memset(r, i & 0xFF, 24);
    records.push_back(r);
  }
  std::set<char*> sorted(records.begin(), records.end());
  ASSERT_EQ(sorted.size(), records.size());
  char* previous = nullptr;
  for (char* r : sorted) {
    if (previous) {
      EXPECT_GE(r - previous, 24);
    }
    previous = r;
  }
  // Checked only after all the writes, so a later record overlapping an earlier one's last byte
  // would be noticed.
  for (size_t i = 0; i < records.size(); ++i) ASSERT_EQ(records[i][23], static_cast<char>(i & 0xFF));
#if !defined(QK_ASAN)
  // Reuse is last in, first out: 7 then 3 are freed, so 3 returns first. Both are live again
  // before the final loop frees every record once.
  pool.Free(records[7]);
  pool.Free(records[3]);
  EXPECT_EQ(pool.Allocate(), records[3]);
  EXPECT_EQ(pool.Allocate(), records[7]);
#endif
  pool.Free(nullptr);
  for (char* r : records) pool.Free(r);
}

TEST(RecordPool, EachRecordCountsAsOneAllocationForInjectedFailures) {
  static QKRecordPool pool(32);
  void* warm = pool.Allocate();  // the pool's first block
  ASSERT_NE(warm, nullptr);
  // The first pass holds warm, leaving the free list empty; the second frees it, so reused records
  // are counted too.
  for (bool fromFreeList : {false, true}) {
    if (fromFreeList) pool.Free(warm);
    // One allocation succeeds, the next fails, and later ones succeed again.
    FailAllocations(1, AllocationFailures::kOnce);
    void* first = pool.Allocate();
    void* second = pool.Allocate();
    void* third = pool.Allocate();
    StopFailingAllocations();
    EXPECT_NE(first, nullptr) << fromFreeList;
    EXPECT_EQ(second, nullptr) << fromFreeList;
    EXPECT_NE(third, nullptr) << fromFreeList;
    EXPECT_EQ(InjectedAllocationFailures(), 1);
    pool.Free(first);
    pool.Free(third);
    warm = pool.Allocate();
  }
  pool.Free(warm);
}

TEST(RecordPool, ThreadsAllocateAndFreeEachOthersRecords) {
  static QKRecordPool pool(16);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::vector<uint64_t*>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The static pool needs no capture; t is copied because the loop changes it. Each thread
    // appends only to its own vector, so no lock is needed.
    threads.emplace_back([t, &made] {
      for (int i = 0; i < kRounds; ++i) {
        auto* r = static_cast<uint64_t*>(pool.Allocate());
        if (!r) return;
        r[0] = uint64_t(t) << 32 | uint32_t(i);
        r[1] = ~r[0];
        if (i % 3 == 0) pool.Free(r);
        else made[t].push_back(r);
      }
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();
  std::set<uint64_t*> all;
  for (int t = 0; t < kThreads; ++t) {
    for (uint64_t* r : made[t]) {
      EXPECT_EQ(r[0] >> 32, uint64_t(t));
      EXPECT_EQ(r[1], ~r[0]);
      all.insert(r);
    }
  }
  // Each thread frees 6667 of its 20000 records and keeps 13333, giving 53332 distinct pointers. A
  // failed allocation would end its thread early and lower the count.
  EXPECT_EQ(all.size(), size_t(kThreads) * (kRounds - (kRounds + 2) / 3));
  // Each thread gives back another thread's records.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &made] {
      for (uint64_t* r : made[(t + 1) % kThreads]) pool.Free(r);
    });
  for (auto& th : threads) th.join();
}

}  // namespace
