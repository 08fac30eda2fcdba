// Thread-local slots: allocation order and reuse, values private to threads, clean-up rules.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "qkcrt/ThreadSlots.h"

using namespace qk;

namespace {

// Drives the process-wide table of thread-local slots through its free functions, and through
// ThreadSlots::SetUp and TearDown in the last test. A test allocates slots, sets and reads values
// on the main thread and on helper threads, then joins the helpers before checking the results.
// RecordingCleanup is handed to AllocThreadSlot and collects the values the table disposes of,
// under a mutex because Dispose can run on whichever thread is ending. The table outlives each
// test, so a test gives back the slots it took.
struct RecordingCleanup : ThreadSlotCleanup {
  std::mutex mutex;
  std::vector<uintptr_t> disposed;
  void Dispose(uintptr_t value) override {
    std::lock_guard<std::mutex> guard(mutex);
    disposed.push_back(value);
  }
};

TEST(ThreadSlots, AllocationOrderAndReuse) {
  const uint32_t a = AllocThreadSlot(nullptr);
  const uint32_t b = AllocThreadSlot(nullptr);
  EXPECT_EQ(b, a + 1);
  FreeThreadSlot(a);
  EXPECT_EQ(AllocThreadSlot(nullptr), a);  // the most recently freed index first
  // b goes back first and a second, so last-in, first-out reuse hands out a and then b.
  FreeThreadSlot(b);
  FreeThreadSlot(a);
  EXPECT_EQ(AllocThreadSlot(nullptr), a);
  EXPECT_EQ(AllocThreadSlot(nullptr), b);
  FreeThreadSlot(a);
  FreeThreadSlot(b);
}

TEST(ThreadSlots, FreeingTwiceNeverHandsOneIndexToTwoOwners) {
  const uint32_t a = AllocThreadSlot(nullptr);
  FreeThreadSlot(a);
  // Nothing is allocated between the two frees. Were a entered twice for reuse, both allocations
  // below would return it, and setting 2 through second would overwrite the 1 read through first.
  FreeThreadSlot(a);
  const uint32_t first = AllocThreadSlot(nullptr);
  const uint32_t second = AllocThreadSlot(nullptr);
  EXPECT_NE(first, second);
  ASSERT_TRUE(SetThreadSlotValue(first, 1));
  ASSERT_TRUE(SetThreadSlotValue(second, 2));
  EXPECT_EQ(GetThreadSlotValue(first), 1u);
  FreeThreadSlot(first);
  FreeThreadSlot(second);
}

TEST(ThreadSlots, ValuesArePrivateToThreads) {
  const uint32_t slot = AllocThreadSlot(nullptr);
  EXPECT_EQ(GetThreadSlotValue(slot), 0u);
  ASSERT_TRUE(SetThreadSlotValue(slot, 111));
  // Starts at 99, so the 0 expected below can only come from the other thread's read and not from
  // a thread that never stored anything.
  std::atomic<uintptr_t> seen{99};
  std::thread other([&] {
    seen = GetThreadSlotValue(slot);
    SetThreadSlotValue(slot, 222);
  });
  other.join();
  EXPECT_EQ(seen.load(), 0u);
  EXPECT_EQ(GetThreadSlotValue(slot), 111u);
  FreeThreadSlot(slot);
}

TEST(ThreadSlots, SlotAllocatedAfterFirstAccessReadsNull) {
  const uint32_t first = AllocThreadSlot(nullptr);
  ASSERT_TRUE(SetThreadSlotValue(first, 5));
  std::vector<uint32_t> later;
  // This thread already has values when these 20 slots are allocated, so their indices may lie
  // past what it held at its first access. Reads there must give null, and a write to the last one
  // must still work.
  for (int i = 0; i < 20; ++i) later.push_back(AllocThreadSlot(nullptr));
  for (uint32_t s : later) EXPECT_EQ(GetThreadSlotValue(s), 0u);
  ASSERT_TRUE(SetThreadSlotValue(later.back(), 9));
  EXPECT_EQ(GetThreadSlotValue(later.back()), 9u);
  for (uint32_t s : later) FreeThreadSlot(s);
  FreeThreadSlot(first);
}

TEST(ThreadSlots, FreeDisposesEveryThreadsValueAndClearsIt) {
  RecordingCleanup cleanup;
  const uint32_t slot = AllocThreadSlot(&cleanup);
  ASSERT_TRUE(SetThreadSlotValue(slot, 1));
  std::atomic<bool> set{false}, freed{false};
  std::atomic<uintptr_t> after{77};
  // This thread stays alive until the slot is freed, so its value 2 can't be disposed of by thread
  // end: FreeThreadSlot on the main thread has to reach it. The set flag makes sure that the 2 is
  // stored before the free, and freed holds back the read of the cleared value until after it.
  std::thread other([&] {
    SetThreadSlotValue(slot, 2);
    set = true;
    while (!freed) std::this_thread::yield();
    after = GetThreadSlotValue(slot);
  });
  while (!set) std::this_thread::yield();
  FreeThreadSlot(slot);
  freed = true;
  other.join();
  // The order in which the threads' values are disposed of is not part of the contract, so the
  // list is sorted before comparing.
  std::sort(cleanup.disposed.begin(), cleanup.disposed.end());
  EXPECT_EQ(cleanup.disposed, (std::vector<uintptr_t>{1, 2}));
  EXPECT_EQ(after.load(), 0u);
  EXPECT_EQ(GetThreadSlotValue(slot), 0u);
}

TEST(ThreadSlots, ThreadNeverTouchingTheTableIsUnaffected) {
  RecordingCleanup cleanup;
  const uint32_t slot = AllocThreadSlot(&cleanup);
  std::thread idle([] {});
  idle.join();
  // No thread stored a value, so the free has nothing to hand to the cleanup; an unset slot must
  // not show up as a disposed 0.
  FreeThreadSlot(slot);
  EXPECT_TRUE(cleanup.disposed.empty());
}

TEST(ThreadSlots, ThreadEndDisposesOnlySlotsWithACleanup) {
  RecordingCleanup cleanup;
  const uint32_t withCleanup = AllocThreadSlot(&cleanup);
  const uint32_t without = AllocThreadSlot(nullptr);
  std::thread worker([&] {
    SetThreadSlotValue(withCleanup, 0xAB);
    SetThreadSlotValue(without, 0xCD);
  });
  // Thread end is what triggers the disposal, so the list is complete, and readable without its
  // mutex, only after the join.
  worker.join();
  EXPECT_EQ(cleanup.disposed, std::vector<uintptr_t>{0xAB});
  FreeThreadSlot(withCleanup);
  FreeThreadSlot(without);
  EXPECT_EQ(cleanup.disposed.size(), 1u);  // the ended thread's value was already cleared
}

TEST(ThreadSlots, ReusedIndexDoesNotInheritTheOldCleanup) {
  RecordingCleanup cleanup;
  const uint32_t slot = AllocThreadSlot(&cleanup);
  FreeThreadSlot(slot);
  const uint32_t again = AllocThreadSlot(nullptr);
  // An assertion, because the rest proves something only if the same index came back.
  ASSERT_EQ(again, slot);
  std::thread worker([&] { SetThreadSlotValue(again, 5); });
  worker.join();
  EXPECT_TRUE(cleanup.disposed.empty());
  FreeThreadSlot(again);
}

TEST(ThreadSlots, ThreadWithTheIdOfAnEndedOneStartsFromNull) {
  // Forces what the system does at its own pace: the next thread gets the ended thread's id.
  const auto before = qk::detail::SetThreadSlotsIdSource([]() -> uint32_t { return 0xFFFF0042u; });
  RecordingCleanup cleanup;
  const uint32_t plain = AllocThreadSlot(nullptr);
  const uint32_t cleaned = AllocThreadSlot(&cleanup);
  // Both threads report the id 0xFFFF0042. Unless the first one's end clears its values, the
  // second would find 0x11 and 0x22 under its own id; plain has no cleanup, yet must be cleared
  // too.
  std::thread first([&] {
    SetThreadSlotValue(plain, 0x11);
    SetThreadSlotValue(cleaned, 0x22);
  });
  first.join();
  std::atomic<uintptr_t> seenPlain{99}, seenCleaned{99};
  std::thread second([&] {
    seenPlain = GetThreadSlotValue(plain);
    seenCleaned = GetThreadSlotValue(cleaned);
  });
  second.join();
  // Put back once both threads have ended and before any check, so a failing expectation can't
  // leave the fixed id in place for later tests.
  qk::detail::SetThreadSlotsIdSource(before);
  EXPECT_EQ(seenPlain.load(), 0u);
  EXPECT_EQ(seenCleaned.load(), 0u);
  EXPECT_EQ(cleanup.disposed, std::vector<uintptr_t>{0x22});
  FreeThreadSlot(cleaned);
  FreeThreadSlot(plain);
  EXPECT_EQ(cleanup.disposed.size(), 1u);
}

TEST(ThreadSlots, ManyThreadsKeepTheirOwnValues) {
  const uint32_t slot = AllocThreadSlot(nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        // Thread 3 at step 7 writes 300007. With i below 1000 the threads' ranges never meet, so a
        // value leaking from another thread is always noticed.
        SetThreadSlotValue(slot, uintptr_t(t * 100000 + i));
        if (GetThreadSlotValue(slot) != uintptr_t(t * 100000 + i)) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  FreeThreadSlot(slot);
}

TEST(ThreadSlots, IndexNeverHandedOutReadsNull) {
  EXPECT_EQ(GetThreadSlotValue(0x7FFFFFF0u), 0u);
  EXPECT_FALSE(SetThreadSlotValue(0x7FFFFFF0u, 1));
}

// The start-up table makes the table and frees it at exit; programs without the table make it on first
// use. Torn down, every call does nothing; made again, nothing of the old table shows through.
TEST(ThreadSlots, TearDownEndsEveryCallUntilSetUpMakesAFreshTable) {
  RecordingCleanup cleanup;
  ASSERT_TRUE(ThreadSlots::SetUp());
  ASSERT_TRUE(ThreadSlots::SetUp());  // a second call keeps the table
  const uint32_t slot = AllocThreadSlot(&cleanup);
  ASSERT_NE(slot, ThreadSlots::kNoSlot);
  ASSERT_TRUE(SetThreadSlotValue(slot, 5));
  // Index 0 of this thread's values, which the fresh table hands out first.
  ASSERT_TRUE(SetThreadSlotValue(0, 0xBAD));
  std::atomic<bool> otherSet{false};
  std::thread other([&] { otherSet = SetThreadSlotValue(slot, 6); });
  other.join();
  EXPECT_TRUE(otherSet.load());
  cleanup.disposed.clear();  // the other thread's end disposed of its value

  // The main thread's 5 is still set here, so an empty list afterwards shows that tearing down
  // skips the cleanup.
  ThreadSlots::TearDown();
  EXPECT_TRUE(cleanup.disposed.empty());  // values are not disposed of
  EXPECT_EQ(AllocThreadSlot(nullptr), ThreadSlots::kNoSlot);
  EXPECT_EQ(GetThreadSlotValue(slot), 0u);
  EXPECT_FALSE(SetThreadSlotValue(slot, 7));
  // An index from the table that is gone must be ignored, as must the second TearDown below.
  FreeThreadSlot(slot);
  std::thread late([] { EXPECT_FALSE(SetThreadSlotValue(0, 1)); });
  late.join();
  ThreadSlots::TearDown();
  EXPECT_TRUE(cleanup.disposed.empty());

  ASSERT_TRUE(ThreadSlots::SetUp());
  const uint32_t fresh = AllocThreadSlot(nullptr);
  EXPECT_EQ(fresh, 0u);
  // This thread left 0xBAD at index 0 of the old table; reading 0 shows that its old values are
  // not taken over.
  EXPECT_EQ(GetThreadSlotValue(fresh), 0u);
  ASSERT_TRUE(SetThreadSlotValue(fresh, 8));
  EXPECT_EQ(GetThreadSlotValue(fresh), 8u);
  std::atomic<uintptr_t> seen{99};
  std::thread third([&] { seen = GetThreadSlotValue(fresh); });
  third.join();
  EXPECT_EQ(seen.load(), 0u);
  FreeThreadSlot(fresh);
}

}  // namespace
