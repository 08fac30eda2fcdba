#include "pdf/document/DocumentAccessLock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace qk::pdf {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void Deadlocked() {
  std::fprintf(stderr, "deadlock: a lock call never returned\n");
  std::_Exit(1);
}

// Waits for a flag that another thread sets once its lock call returned.
template <class Condition>
void WaitUntil(Condition condition) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) Deadlocked();
    std::this_thread::sleep_for(1ms);
  }
}

void WaitFor(const std::atomic<bool>& flag) {
  WaitUntil([&] { return flag.load(); });
}

// Runs fn on its own thread; a call that has not returned in time is a deadlock, which cannot be
// recovered from inside the process.
class Worker {
 public:
  explicit Worker(std::function<void()> fn)
      : thread_([this, fn = std::move(fn)] {
          fn();
          done_.store(true);
        }) {}
  ~Worker() { Join(); }
  bool Done() const { return done_.load(); }
  // True when the call is still blocked after a while (used to show that it waits).
  bool StillBlocked() {
    std::this_thread::sleep_for(100ms);
    return !done_.load();
  }
  void Join() {
    WaitFor(done_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

void OnThread(std::function<void()> fn) { Worker(std::move(fn)).Join(); }

TEST(DocumentAccessLock, StatesOfTheCallingThread) {
  DocumentAccessLock lock;
  ASSERT_TRUE(lock.IsValid());
  EXPECT_EQ(lock.GetLockState(), DocumentAccessLock::kUnlocked);
  EXPECT_FALSE(lock.IsLockedByCurrentThread());
  ASSERT_TRUE(lock.LockShared(true));
  EXPECT_EQ(lock.GetLockState(), DocumentAccessLock::kShared);
  EXPECT_TRUE(lock.IsLockedByCurrentThread());
  EXPECT_FALSE(lock.IsOwnedByCurrentThread());
  OnThread([&] { EXPECT_EQ(lock.GetLockState(), DocumentAccessLock::kUnlocked); });
  lock.UnlockShared();
  ASSERT_TRUE(lock.LockExclusive(true));
  EXPECT_EQ(lock.GetLockState(), DocumentAccessLock::kExclusive);
  EXPECT_TRUE(lock.IsOwnedByCurrentThread());
  EXPECT_TRUE(lock.IsLockedByCurrentThread());
  OnThread([&] { EXPECT_FALSE(lock.IsOwnedByCurrentThread()); });
  lock.UnlockExclusive();
  EXPECT_EQ(lock.GetLockState(), DocumentAccessLock::kUnlocked);
}

TEST(DocumentAccessLock, NestedSharedHoldDoesNotBlockBehindWaitingWriter) {
  DocumentAccessLock lock;
  ASSERT_TRUE(lock.LockShared(true));
  std::atomic<bool> writerIn{false};
  Worker writer([&] {
    lock.LockExclusive(true);
    writerIn.store(true);
    lock.UnlockExclusive();
  });
  EXPECT_TRUE(writer.StillBlocked());
  ASSERT_TRUE(lock.LockShared(true));  // must not wait for the writer
  EXPECT_EQ(lock.OwnSharedCount(), 2);
  lock.UnlockShared();
  EXPECT_TRUE(writer.StillBlocked());
  EXPECT_FALSE(writerIn.load());
  lock.UnlockShared();
  writer.Join();
  EXPECT_TRUE(writerIn.load());
  EXPECT_EQ(lock.SharedCount(), 0);
}

TEST(DocumentAccessLock, OwnerTakesSharedHoldsFreely) {
  DocumentAccessLock lock;
  ASSERT_TRUE(lock.LockExclusive(true));
  ASSERT_TRUE(lock.LockExclusive(true));
  ASSERT_TRUE(lock.LockShared(false));
  ASSERT_TRUE(lock.LockShared(true));
  EXPECT_EQ(lock.SharedCount(), 2);
  lock.UnlockShared();
  lock.UnlockShared();
  lock.UnlockExclusive();
  EXPECT_TRUE(lock.IsOwnedByCurrentThread());
  OnThread([&] { EXPECT_FALSE(lock.LockShared(false)); });
  lock.UnlockExclusive();
  OnThread([&] {
    EXPECT_TRUE(lock.LockShared(false));
    lock.UnlockShared();
  });
  EXPECT_EQ(lock.SharedCount(), 0);
}

// Every attempt that does not wait answers false when the lock is held against it, and changes nothing.
TEST(DocumentAccessLock, AttemptsWithoutWaitingFailAndChangeNothing) {
  struct Case {
    const char* name;
    bool otherExclusive;  // else the other thread holds a shared hold
    bool tryExclusive;    // else a shared attempt
  };
  const Case cases[] = {
      {"exclusive against shared", false, true},
      {"exclusive against exclusive", true, true},
      {"shared against exclusive", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentAccessLock lock;
    std::atomic<bool> held{false}, release{false};
    Worker other([&] {
      c.otherExclusive ? lock.LockExclusive(true) : lock.LockShared(true);
      held.store(true);
      WaitFor(release);
      c.otherExclusive ? lock.UnlockExclusive() : lock.UnlockShared();
    });
    WaitFor(held);
    const int32_t before = lock.SharedCount();
    EXPECT_FALSE(c.tryExclusive ? lock.LockExclusive(false) : lock.LockShared(false));
    EXPECT_FALSE(lock.Upgrade(false));
    EXPECT_EQ(lock.SharedCount(), before);
    EXPECT_EQ(lock.GetLockState(), DocumentAccessLock::kUnlocked);
    // Other readers still get in after a failed exclusive attempt.
    if (!c.otherExclusive) {
      EXPECT_TRUE(lock.LockShared(false));
      lock.UnlockShared();
    }
    release.store(true);
    other.Join();
    EXPECT_TRUE(lock.LockExclusive(false));
    lock.UnlockExclusive();
  }
}

TEST(DocumentAccessLock, DowngradeOnlyFromASingleExclusiveHold) {
  DocumentAccessLock lock;
  EXPECT_FALSE(lock.Downgrade());
  ASSERT_TRUE(lock.LockExclusive(true));
  ASSERT_TRUE(lock.LockExclusive(true));
  EXPECT_FALSE(lock.Downgrade());
  EXPECT_EQ(lock.GetLockState(), DocumentAccessLock::kExclusive);
  EXPECT_EQ(lock.SharedCount(), 0);
  lock.UnlockExclusive();
  EXPECT_TRUE(lock.Downgrade());
  EXPECT_EQ(lock.GetLockState(), DocumentAccessLock::kShared);
  lock.UnlockShared();
  EXPECT_EQ(lock.GetLockState(), DocumentAccessLock::kUnlocked);
}

// After Downgrade another reader gets in; Upgrade waits for it, and no other writer gets in between. With
// nested holds of the upgrader the total never drops to zero or one when the other reader leaves, and
// the waiting Upgrade must still be woken.
TEST(DocumentAccessLock, UpgradeWaitsForOtherReadersOnly) {
  for (int nested : {0, 2}) {
    SCOPED_TRACE(nested);
    DocumentAccessLock lock;
    std::atomic<bool> downgraded{false}, readerIn{false}, tried{false}, upgraded{false}, finish{false};
    Worker upgrader([&] {
      lock.LockExclusive(true);
      EXPECT_TRUE(lock.Downgrade());
      for (int i = 0; i < nested; ++i) lock.LockShared(true);
      downgraded.store(true);
      WaitFor(readerIn);
      EXPECT_FALSE(lock.Upgrade(false));
      tried.store(true);
      EXPECT_TRUE(lock.Upgrade(true));
      upgraded.store(true);
      EXPECT_EQ(lock.SharedCount(), nested);  // nested holds stay the caller's to release
      EXPECT_EQ(lock.GetLockState(), DocumentAccessLock::kExclusive);
      WaitFor(finish);
      for (int i = 0; i < nested; ++i) lock.UnlockShared();
      lock.UnlockExclusive();
    });
    WaitFor(downgraded);
    ASSERT_TRUE(lock.LockShared(false));
    readerIn.store(true);
    WaitFor(tried);
    std::atomic<bool> writerIn{false};
    Worker writer([&] {
      lock.LockExclusive(true);
      writerIn.store(true);
      lock.UnlockExclusive();
    });
    EXPECT_TRUE(upgrader.StillBlocked());
    EXPECT_FALSE(writerIn.load());
    lock.UnlockShared();
    WaitFor(upgraded);
    EXPECT_TRUE(writer.StillBlocked());
    finish.store(true);
    upgrader.Join();
    writer.Join();
    EXPECT_TRUE(writerIn.load());
    EXPECT_EQ(lock.SharedCount(), 0);
  }
}

TEST(DocumentAccessLock, DowngradeKeepsHoldsTakenWhileExclusive) {
  DocumentAccessLock lock;
  ASSERT_TRUE(lock.LockExclusive(true));
  ASSERT_TRUE(lock.LockShared(true));
  ASSERT_TRUE(lock.Downgrade());
  EXPECT_EQ(lock.OwnSharedCount(), 2);
  EXPECT_EQ(lock.SharedCount(), 2);
  ASSERT_TRUE(lock.Upgrade(true));
  EXPECT_EQ(lock.OwnSharedCount(), 1);
  lock.UnlockShared();
  lock.UnlockExclusive();
  EXPECT_EQ(lock.SharedCount(), 0);
  EXPECT_EQ(lock.GetLockState(), DocumentAccessLock::kUnlocked);
  OnThread([&] {
    EXPECT_TRUE(lock.LockExclusive(false));
    lock.UnlockExclusive();
  });
}

// A thread that reads under a shared hold and then needs the exclusive lock (setting the security
// handler does) waits only for the other readers.
TEST(DocumentAccessLock, ExclusiveRequestWhileHoldingSharedDoesNotWaitForItself) {
  DocumentAccessLock lock;
  std::atomic<bool> otherIn{false}, release{false};
  Worker other([&] {
    lock.LockShared(true);
    otherIn.store(true);
    WaitFor(release);
    lock.UnlockShared();
  });
  WaitFor(otherIn);
  ASSERT_TRUE(lock.LockShared(true));
  EXPECT_FALSE(lock.LockExclusive(false));  // the other reader is still in
  release.store(true);
  other.Join();
  ASSERT_TRUE(lock.LockExclusive(true));
  EXPECT_EQ(lock.GetLockState(), DocumentAccessLock::kExclusive);
  OnThread([&] { EXPECT_FALSE(lock.LockShared(false)); });
  lock.UnlockExclusive();
  EXPECT_EQ(lock.GetLockState(), DocumentAccessLock::kShared);
  lock.UnlockShared();
  EXPECT_EQ(lock.SharedCount(), 0);
}

// A release of what the calling thread does not hold answers false and changes nothing: after a failed
// attempt the caller's paired release must not end the owner's hold, nor drive the counts below zero.
TEST(DocumentAccessLock, ReleasesOnlyWhatTheCallerHolds) {
  for (const bool otherExclusive : {true, false}) {
    SCOPED_TRACE(otherExclusive ? "another thread holds it exclusively" : "another thread holds it shared");
    DocumentAccessLock lock;
    std::atomic<bool> held{false}, release{false};
    Worker other([&] {
      otherExclusive ? lock.LockExclusive(true) : lock.LockShared(true);
      held.store(true);
      WaitFor(release);
      EXPECT_EQ(lock.GetLockState(), otherExclusive ? DocumentAccessLock::kExclusive : DocumentAccessLock::kShared);
      EXPECT_TRUE(otherExclusive ? lock.UnlockExclusive() : lock.UnlockShared());
    });
    WaitFor(held);
    EXPECT_FALSE(lock.LockExclusive(false));
    EXPECT_FALSE(lock.UnlockExclusive());
    if (otherExclusive) {
      EXPECT_FALSE(lock.LockShared(false));
      EXPECT_FALSE(lock.UnlockShared());
      EXPECT_EQ(lock.SharedCount(), 0);
      EXPECT_EQ(lock.OwnSharedCount(), 0);
      // The owner's hold still keeps a reader of a third thread out.
      std::atomic<bool> readerIn{false};
      Worker reader([&] {
        lock.LockShared(true);
        readerIn.store(true);
        lock.UnlockShared();
      });
      EXPECT_TRUE(reader.StillBlocked());
      EXPECT_FALSE(readerIn.load());
      release.store(true);
      reader.Join();
    } else {
      EXPECT_FALSE(lock.UnlockShared());  // the other thread's hold is not the caller's
      EXPECT_EQ(lock.SharedCount(), 1);
      release.store(true);
    }
    other.Join();
    EXPECT_EQ(lock.SharedCount(), 0);
    EXPECT_TRUE(lock.LockExclusive(false));
    EXPECT_TRUE(lock.UnlockExclusive());
    EXPECT_FALSE(lock.UnlockExclusive());
  }
}

// A thread's first shared hold waits while a writer waits, so that the writer gets in once the holds it
// waits for are gone; a thread that already holds the lock shared still takes more holds at once.
TEST(DocumentAccessLockConcurrency, NewReadersWaitBehindAWaitingWriter) {
  DocumentAccessLock lock;
  ASSERT_TRUE(lock.LockShared(true));
  std::atomic<bool> writerIn{false}, writerOut{false}, readerIn{false};
  std::atomic<bool> writerInWhenReaderCame{false};
  Worker writer([&] {
    lock.LockExclusive(true);
    writerIn.store(true);
    std::this_thread::sleep_for(20ms);
    writerOut.store(true);
    lock.UnlockExclusive();
  });
  EXPECT_TRUE(writer.StillBlocked());
  // Another thread's first hold: refused at once, and a waiting request lets the writer go first.
  OnThread([&] { EXPECT_FALSE(lock.LockShared(false)); });
  Worker reader([&] {
    lock.LockShared(true);
    writerInWhenReaderCame.store(writerOut.load());
    readerIn.store(true);
    lock.UnlockShared();
  });
  EXPECT_TRUE(reader.StillBlocked());
  // The holder itself is not held back (it would wait for itself).
  ASSERT_TRUE(lock.LockShared(false));
  lock.UnlockShared();
  lock.UnlockShared();
  writer.Join();
  reader.Join();
  EXPECT_TRUE(writerIn.load());
  EXPECT_TRUE(writerInWhenReaderCame.load());
  EXPECT_EQ(lock.SharedCount(), 0);
}

// Readers that keep overlapping (each hold short, some hold at every moment) let a waiting writer in:
// only readers that came before it asked get in before it.
TEST(DocumentAccessLockConcurrency, OverlappingReadersDoNotStarveAWriter) {
  DocumentAccessLock lock;
  constexpr int kReaders = 8;
  std::atomic<bool> stop{false}, writerDone{false};
  std::atomic<int> entriesWhileAsking{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      std::this_thread::sleep_for(std::chrono::milliseconds(t));
      while (!stop.load()) {
        lock.LockShared(true);
        if (lock.WritersWaiting() > 0 && !writerDone.load()) entriesWhileAsking.fetch_add(1);
        std::this_thread::sleep_for(2ms);
        lock.UnlockShared();
      }
    });
  }
  std::this_thread::sleep_for(50ms);
  Worker writer([&] {
    lock.LockExclusive(true);
    writerDone.store(true);
    lock.UnlockExclusive();
  });
  writer.Join();
  stop.store(true);
  for (std::thread& r : readers) r.join();
  // Without the writer's turn the readers enter thousands of times (every 2 ms each) while it waits, until
  // their holds happen to leave a gap; with it, only a reader that was on its way in when the writer came
  // to wait. Counting from the writer's wait on, not from its start, keeps a slow start of the writer's
  // thread on a busy machine out of the count.
  EXPECT_LE(entriesWhileAsking.load(), 2 * kReaders);
  EXPECT_EQ(lock.SharedCount(), 0);
}

// Readers that waited through an exclusive hold get in before the writers that wait behind it, however
// many writers take turns; so do readers held up by a downgrade.
TEST(DocumentAccessLockConcurrency, ReadersWaitingThroughAWriterGoBeforeTheNextWriters) {
  for (const int writers : {1, 3}) {
    for (const bool downgrade : {false, true}) {
      SCOPED_TRACE(testing::Message() << writers << " waiting writers, downgrade " << downgrade);
      DocumentAccessLock lock;
      ASSERT_TRUE(lock.LockExclusive(true));
      std::atomic<int> order{0}, readerPlace{-1};
      std::vector<std::unique_ptr<Worker>> waiting;
      for (int w = 0; w < writers; ++w) {
        waiting.push_back(std::make_unique<Worker>([&] {
          lock.LockExclusive(true);
          order.fetch_add(1);
          lock.UnlockExclusive();
        }));
        // Each thread really waits in the lock before the next comes, however slowly a busy machine
        // starts it.
        WaitUntil([&] { return lock.WritersWaiting() == w + 1; });
      }
      waiting.push_back(std::make_unique<Worker>([&] {
        lock.LockShared(true);
        readerPlace.store(order.fetch_add(1));
        lock.UnlockShared();
      }));
      WaitUntil([&] { return lock.ReadersWaiting() == 1; });
      EXPECT_TRUE(waiting.back()->StillBlocked());
      if (downgrade) {
        ASSERT_TRUE(lock.Downgrade());
        lock.UnlockShared();
      } else {
        lock.UnlockExclusive();
      }
      for (auto& worker : waiting) worker->Join();
      EXPECT_EQ(readerPlace.load(), 0);
      EXPECT_EQ(order.load(), writers + 1);
      EXPECT_EQ(lock.SharedCount(), 0);
    }
  }
}

// Writers that overlap (one always waits while another holds) let each new reader in after a turn or two,
// and the readers let the writers in again.
TEST(DocumentAccessLockConcurrency, WritersTakingTurnsDoNotStarveAReader) {
  DocumentAccessLock lock;
  constexpr int kWriters = 3;
  constexpr int kSectionsEach = 400;
  std::atomic<int> sections{0}, writersRunning{kWriters};
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kSectionsEach && !stop.load(); ++i) {
        lock.LockExclusive(true);
        sections.fetch_add(1);
        std::this_thread::sleep_for(1ms);
        lock.UnlockExclusive();
        std::this_thread::sleep_for(100us);
      }
      writersRunning.fetch_sub(1);
    });
  }
  std::this_thread::sleep_for(20ms);
  int worst = 0, reads = 0;
  while (writersRunning.load() == kWriters && reads < 20) {
    const int before = sections.load();
    lock.LockShared(true);
    worst = std::max(worst, sections.load() - before);
    lock.UnlockShared();
    ++reads;
    std::this_thread::sleep_for(2ms);
  }
  stop.store(true);
  for (std::thread& w : writers) w.join();
  // Without the readers' turn a read waits until the writers stop (hundreds of sections); with it, for the
  // section that held the lock and the writer already waiting (the count allows for a busy machine).
  EXPECT_GT(reads, 0);
  EXPECT_LE(worst, 12);
  EXPECT_EQ(lock.SharedCount(), 0);
}

// Random mixes of every operation on several threads, checking mutual exclusion as it happens.
TEST(DocumentAccessLockConcurrency, RandomMixKeepsWritersAlone) {
  DocumentAccessLock lock;
  constexpr int kThreads = 6;
  constexpr int kSteps = 1500;
  std::atomic<int> readersInside{0}, writersInside{0}, violations{0};
  int64_t guarded = 0;  // written only under the exclusive lock: the race detector checks that
  std::atomic<int64_t> exclusiveSections{0};

  auto asReader = [&] {
    readersInside.fetch_add(1);
    if (writersInside.load() != 0) violations.fetch_add(1);
    readersInside.fetch_sub(1);
  };
  auto asWriter = [&] {
    if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) violations.fetch_add(1);
    ++guarded;
    exclusiveSections.fetch_add(1);
    writersInside.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<uint32_t>(1234 + t));
      for (int step = 0; step < kSteps; ++step) {
        switch (random() % 5) {
          case 0: {
            const int depth = 1 + static_cast<int>(random() % 3);
            for (int d = 0; d < depth; ++d) lock.LockShared(true);
            asReader();
            for (int d = 0; d < depth; ++d) lock.UnlockShared();
            break;
          }
          case 1:
            lock.LockExclusive(true);
            asWriter();
            lock.LockExclusive(true);
            lock.LockShared(true);
            asWriter();
            lock.UnlockShared();
            lock.UnlockExclusive();
            lock.UnlockExclusive();
            break;
          case 2:
            if (lock.LockShared(false)) {
              asReader();
              lock.UnlockShared();
            }
            if (lock.LockExclusive(false)) {
              asWriter();
              lock.UnlockExclusive();
            }
            break;
          case 3:
            lock.LockExclusive(true);
            asWriter();
            if (lock.Downgrade()) {
              lock.LockShared(true);
              asReader();
              lock.UnlockShared();
              lock.Upgrade(true);
              asWriter();
            } else {
              violations.fetch_add(1);
            }
            lock.UnlockExclusive();
            break;
          default:
            if (lock.GetLockState() != DocumentAccessLock::kUnlocked) violations.fetch_add(1);
            break;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(guarded, exclusiveSections.load());
  EXPECT_EQ(lock.SharedCount(), 0);
  EXPECT_TRUE(lock.LockExclusive(false));
  lock.UnlockExclusive();
}

}  // namespace
}  // namespace qk::pdf
