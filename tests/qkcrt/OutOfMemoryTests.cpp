// Every allocation of the runtime's strings, arrays, bit sets and thread slots fails in turn: the
// operation answers failure and leaves the object as it was, and the leak checker sees nothing left.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qkcrt/QKArray.h"
#include "qkcrt/QKBitSet.h"
#include "qkcrt/QKString.h"
#include "qkcrt/ThreadSlots.h"
#include "support/FailAllocations.h"

using namespace qk;

namespace {

using namespace qk::test;

// Copies by the stored length, not up to the first zero, so a wrong length shows up as a wrong
// text. The result owns its characters, which lets a text taken before an operation be compared
// after the string's buffer has moved.
std::u16string TextOf(const QKString& s) { return std::u16string(s.Text(), size_t(s.length)); }
std::string TextOf(const QKStringA& s) { return std::string(s.Text(), size_t(s.length)); }

// One row of a string table, for string type S with characters of type C. WalkStringCases starts
// each trial from initial, runs op under failing allocations and compares the result with
// expected.
template <class S, class C>
struct StringCase {
  const char* name;
  const C* initial;
  std::function<bool(S&)> op;
  const C* expected;
  // Compared exactly, so an operation that gains or loses an allocation fails its row even when
  // its text is right.
  int64_t allocations;  // of a run without failures
};

// Walks the failures over each case, failing one allocation and then all from it on.
template <class S, class C>
void WalkStringCases(const std::vector<StringCase<S, C>>& cases) {
  for (const auto& c : cases) {
    for (AllocationFailures mode : kFailureModes) {
      SCOPED_TRACE(std::string(c.name) + (mode == AllocationFailures::kOnce ? " once" : " from then on"));
      // Every trial builds a new string, because the one before may have changed or grown its own.
      // Assign runs outside RunTrial, so only the allocations of op are counted and failed.
      const int64_t allocations = WalkAllocationFailures([&](int64_t n) {
        S s;
        EXPECT_TRUE(s.Assign(c.initial));
        // Taken after the setup and before the failures start: this text and capacity are what a
        // failed op must leave behind.
        const auto before = TextOf(s);
        const int32_t capacity = s.capacity;
        return RunTrial(n, mode, [&] { return c.op(s); }, [&](bool failed, bool ok) {
          if (failed) {  // every allocation of these has no fallback
            EXPECT_FALSE(ok) << "after " << n << " allocations";
            EXPECT_EQ(TextOf(s), before);
            EXPECT_EQ(s.capacity, capacity);
          } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(TextOf(s), std::basic_string<C>(c.expected));
          }
        });
      });
      // Holds in both modes, since a run in which nothing fails asks for the same number of
      // blocks.
      EXPECT_EQ(allocations, c.allocations);
    }
  }
}

// A shorter text might leave room for the two or three units the append cases add; then nothing
// would be allocated and their expected count of 1 would not be met.
const char16_t kLong[] = u"0123456789abcdefghijklmnopqrstu";  // 31 units: the first append must grow

TEST(OutOfMemory, WideStringOperationsFailWholly) {
  using Case = StringCase<QKString, char16_t>;
  // Some rows pass text from the string's own buffer, which must be read before the old block
  // goes: inserting the 2 units at offset 2 of "abcd" at index 1 gives "acdbcd". Rows that chain
  // two calls with && stop at the first failure, so a failed growth never reaches the shortening.
  // "%.130f" of 1.0 makes 132 units, cut to "1.0".
  WalkStringCases<QKString, char16_t>({
      Case{"assign", u"old", [](QKString& s) { return s.Assign(u"new text"); }, u"new text", 1},
      Case{"assign own tail", u"own text", [](QKString& s) { return s.Assign(s.buffer + 4, 2); }, u"te", 1},
      Case{"assign from ansi", u"old", [](QKString& s) { return s.AssignFromAnsi("caf\xE9"); }, u"caf\u00E9", 1},
      Case{"append", kLong, [](QKString& s) { return s.Append(u"vw"); }, u"0123456789abcdefghijklmnopqrstuvw", 1},
      Case{"append itself", kLong, [](QKString& s) { return s.Append(s.buffer, 3); },
           u"0123456789abcdefghijklmnopqrstu012", 1},
      Case{"append repeated", kLong, [](QKString& s) { return s.AppendRepeated(u'x', 2); },
           u"0123456789abcdefghijklmnopqrstuxx", 1},
      Case{"insert", u"ad", [](QKString& s) { return s.Insert(1, u"bc", -1); }, u"abcd", 1},
      Case{"insert own text", u"abcd", [](QKString& s) { return s.Insert(1, s.buffer + 2, 2, false); },
           u"acdbcd", 2},

      Case{"set length", u"ab", [](QKString& s) { return s.SetLength(40) && s.SetLength(2); }, u"ab", 1},
      Case{"reserve", u"ab", [](QKString& s) { return s.Reserve(100); }, u"ab", 1},
      Case{"reserve exact", u"ab", [](QKString& s) { return s.ReserveExtra(10, false); }, u"ab", 1},
      Case{"format", u"old", [](QKString& s) { return s.Format(u"%s-%d", u"x", 42); }, u"x-42", 1},
      Case{"format 8-bit text", u"old", [](QKString& s) { return s.Format(u"<%hs>", "abc"); }, u"<abc>", 3},
      Case{"format long number", u"old", [](QKString& s) { return s.Format(u"%.130f", 1.0) && s.SetLength(3); },
           u"1.0", 3},
  });
}

TEST(OutOfMemory, NarrowStringOperationsFailWholly) {
  using Case = StringCase<QKStringA, char>;
  // The wide row ends in one byte, E9, for U+00E9. The repeated append grows "a" to 41 characters
  // to force an allocation and then cuts to 2, which keeps the expected text short.
  WalkStringCases<QKStringA, char>({
      Case{"assign", "old", [](QKStringA& s) { return s.Assign("new text"); }, "new text", 1},
      Case{"assign from wide", "old", [](QKStringA& s) { return s.AssignFromWide(u"caf\u00E9"); }, "caf\xE9", 1},
      Case{"append", "0123456789abcdefghijklmnopqrstu", [](QKStringA& s) { return s.Append("vw"); },
           "0123456789abcdefghijklmnopqrstuvw", 1},
      Case{"append repeated", "a", [](QKStringA& s) { return s.AppendRepeated('x', 40) && s.SetLength(2); },
           "ax", 1},
      Case{"reserve", "ab", [](QKStringA& s) { return s.Reserve(100); }, "ab", 1},
      Case{"format", "old", [](QKStringA& s) { return s.Format("%s-%d", "x", 42); }, "x-42", 1},
  });
}

// The record, its text and the array's growth: each fails in turn (the array is full).
TEST(OutOfMemory, StringArrayAddCopyAddsNothingOnFailure) {
  for (AllocationFailures mode : kFailureModes) {
    const int64_t allocations = WalkAllocationFailures([&](int64_t n) {
      QKStringPtrArray a;
      for (const char16_t* text : {u"a", u"b", u"c", u"d"}) EXPECT_TRUE(a.AddCopy(text));
      // Growth happens only when the array is full. With room left, the fifth AddCopy would need
      // just the record and its text, and the count of 3 below would not hold.
      EXPECT_EQ(a.count, a.capacity);
      return RunTrial(n, mode, [&] { return a.AddCopy(u"e"); }, [&](bool failed, bool ok) {
        // A single failure may still end in success, because the array's growth can fall back to a
        // second request. Only when all later requests fail too must the answer follow the
        // failure.
        if (mode == AllocationFailures::kFromThenOn) {
          EXPECT_EQ(ok, !failed);
        }
        // Stops the check here when the count is wrong, since the loop below reads that many
        // items. Item i holds one letter, 'a' + i, so the fifth is "e".
        ASSERT_EQ(a.count, ok ? 5u : 4u);
        for (uint32_t i = 0; i < a.count; ++i) EXPECT_EQ(TextOf(*a.items[i]), std::u16string(1, u'a' + i));
      });
    });
    EXPECT_EQ(allocations, 3);
  }
}

// Arrays: each operation grows a full array, so the first allocation is a reallocation in place or
// elsewhere, and its fallback the second.
TEST(OutOfMemory, ArrayOperationsFailWholly) {
  // Has no allocation count, unlike the string rows: each of these operations needs exactly one
  // when nothing fails.
  struct Case {
    const char* name;
    std::function<bool(QKArray<int>&)> op;
    std::vector<int> expected;
  };
  // "add" passes a reference to an element of the array that is about to grow, so the value 1 must
  // survive the move of the block. "insert own range" does the same with a range: elements 2 and
  // 3, the values 3 and 4, go in at index 1 and give 1, 3, 4, 2, 3, 4. "open gap" writes the new
  // element only after the gap was made.
  const std::vector<Case> cases = {
      {"add", [](QKArray<int>& a) { return a.Add(a[0]); }, {1, 2, 3, 4, 1}},
      {"insert", [](QKArray<int>& a) { return a.InsertAt(1, 9); }, {1, 9, 2, 3, 4}},
      {"open gap", [](QKArray<int>& a) { return a.OpenGap(4, 1) && (a[4] = 7, true); }, {1, 2, 3, 4, 7}},
      {"insert own range", [](QKArray<int>& a) { return a.InsertRangeAt(1, a.items + 2, 2); }, {1, 3, 4, 2, 3, 4}},
      {"insert copies", [](QKArray<int>& a) { return a.InsertCopies(0, 2, 0); }, {0, 0, 1, 2, 3, 4}},
      {"reserve", [](QKArray<int>& a) { return a.Reserve(100); }, {1, 2, 3, 4}},
      {"grow by", [](QKArray<int>& a) { return a.GrowBy(1); }, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    for (AllocationFailures mode : kFailureModes) {
      SCOPED_TRACE(c.name);
      const int64_t allocations = WalkAllocationFailures([&](int64_t n) {
        QKArray<int> a;
        for (int v : {1, 2, 3, 4}) EXPECT_TRUE(a.Add(v));
        const uint32_t capacity = a.capacity;
        return RunTrial(n, mode, [&] { return c.op(a); }, [&](bool failed, bool ok) {
          // A failed reallocation in place that is saved by a fresh block is no failure.
          const std::vector<int> now(a.begin(), a.end());
          // Judged by the answer, not by whether an allocation failed. A refusal needs a failure
          // behind it and must show the four old elements and the old capacity.
          if (!ok) {
            EXPECT_TRUE(failed);
            EXPECT_EQ(now, (std::vector<int>{1, 2, 3, 4}));
            EXPECT_EQ(a.capacity, capacity);
          } else {
            EXPECT_EQ(now, c.expected);
          }
          // With every later request failing as well, the fallback cannot help, so here a failure
          // has to be reported.
          if (mode == AllocationFailures::kFromThenOn && failed) {
            EXPECT_FALSE(ok);
          }
        });
      });
      // The fallback is asked for only after the first request failed, so it is not part of this
      // count.
      EXPECT_EQ(allocations, 1);
    }
  }
}

TEST(OutOfMemory, ArrayShrinkKeepsItsElementsWhenNothingCanBeHad) {
  for (AllocationFailures mode : kFailureModes) {
    WalkAllocationFailures([&](int64_t n) {
      QKArray<int64_t> a;
      for (int64_t v = 0; v < 40; ++v) EXPECT_TRUE(a.Add(v));
      // Lowers the count directly, which leaves the block sized for at least 40 elements and gives
      // ShrinkToFit something to give back.
      a.count = 3;
      const uint32_t capacity = a.capacity;
      // The trial always reports success because shrinking has no failure to report: the worst
      // outcome is a block that stays large.
      return RunTrial(n, mode, [&] { a.ShrinkToFit(); return true; }, [&](bool failed, bool) {
        ASSERT_EQ(a.count, 3u);
        for (int64_t v = 0; v < 3; ++v) EXPECT_EQ(a[uint32_t(v)], v);
        // One failure is made good by the fallback, so the capacity still drops to 3. Only when
        // that fails too does the old block stay, with its old capacity.
        EXPECT_EQ(a.capacity, failed && mode == AllocationFailures::kFromThenOn ? capacity : 3u);
      });
    });
  }
}

// Collects the set bits in rising order. NextSetBit looks past the index it is given, so
// 0xFFFFFFFF wraps round and starts the search at bit 0; a negative answer ends it. For bits 3 and
// 60 the calls answer 3, 60 and then a negative number.
std::vector<uint32_t> SetBits(const QKBitSet& b) {
  std::vector<uint32_t> bits;
  for (int32_t i = b.NextSetBit(0xFFFFFFFFu); i >= 0; i = b.NextSetBit(uint32_t(i))) bits.push_back(uint32_t(i));
  return bits;
}

TEST(OutOfMemory, BitSetOperationsFailWholly) {
  struct Case {
    const char* name;
    std::function<bool(QKBitSet&, QKBitSet&)> op;  // the set and a second set {500, 700} of 701 bits
    uint32_t size;                                 // after success
    std::vector<uint32_t> bits;
  };
  // Each row must grow the first set, which holds bits 3 and 60 and so has 61 bits. Setting bit
  // 200 makes the size 201; the union with the second set takes that set's size of 701.
  const std::vector<Case> cases = {
      {"set past the end", [](QKBitSet& b, QKBitSet&) { return b.Set(200, true); }, 201, {3, 60, 200}},
      {"test and set past the end", [](QKBitSet& b, QKBitSet&) {
         // The answer is the bit's old value, false both for a new bit and on failure.
         EXPECT_FALSE(b.TestAndSet(300, true));
         // TestAndSet cannot tell a failure from a new bit, so the row's success is read from the
         // bit itself.
         return b.Test(300);
       }, 301,
       {3, 60, 300}},
      {"resize", [](QKBitSet& b, QKBitSet&) { return b.Resize(1000); }, 1000, {3, 60}},
      {"or", [](QKBitSet& b, QKBitSet& o) { return b.Or(o); }, 701, {3, 60, 500, 700}},
      {"assign", [](QKBitSet& b, QKBitSet& o) { return b.Assign(o); }, 701, {500, 700}},
  };
  for (const Case& c : cases) {
    for (AllocationFailures mode : kFailureModes) {
      SCOPED_TRACE(c.name);
      const int64_t allocations = WalkAllocationFailures([&](int64_t n) {
        QKBitSet b, other;
        EXPECT_TRUE(b.Set(3, true) && b.Set(60, true));
        EXPECT_TRUE(other.Set(500, true) && other.Set(700, true));
        return RunTrial(n, mode, [&] { return c.op(b, other); }, [&](bool failed, bool ok) {
          if (!ok) {
            EXPECT_TRUE(failed);
            // The size must not run ahead of the memory: after a refused growth it is still 61,
            // one more than the highest bit.
            EXPECT_EQ(b.Size(), 61u);
            EXPECT_EQ(SetBits(b), (std::vector<uint32_t>{3, 60}));
          } else {
            EXPECT_EQ(b.Size(), c.size);
            EXPECT_EQ(SetBits(b), c.bits);
          }
          if (mode == AllocationFailures::kFromThenOn) {
            EXPECT_EQ(ok, !failed);
          }
        });
      });
      EXPECT_EQ(allocations, 1);
    }
  }
}

// Create differs from the other operations: when it fails the former contents are gone too, and
// the set is left with size 0. One failure is enough, as the check expects no fallback even in
// this mode.
TEST(OutOfMemory, BitSetCreateFailsToAnEmptySet) {
  WalkAllocationFailures([&](int64_t n) {
    QKBitSet b;
    EXPECT_TRUE(b.Set(10, true));
    return RunTrial(n, AllocationFailures::kOnce, [&] { return b.Create(100); }, [&](bool failed, bool ok) {
      EXPECT_EQ(ok, !failed);
      EXPECT_EQ(b.Size(), ok ? 100u : 0u);
      EXPECT_TRUE(b.None());
    });
  });
}

// Counts the disposals and frees nothing, as the slot values here are plain numbers such as 5 and
// 7. The count needs no lock because each helper thread is joined before it is read.
struct CountingCleanup : ThreadSlotCleanup {
  int disposed = 0;
  void Dispose(uintptr_t) override { ++disposed; }
};

// A slot handed out under failures is either kNoSlot or fully usable; a thread's first Set (its record,
// its table entry, its values) fails as a whole and later succeeds.
TEST(OutOfMemory, ThreadSlotsFailWithoutHalfMadeSlotsOrValues) {
  // Serves both modes, so its count keeps rising; the checks compare it with a value read just
  // before, not with zero.
  CountingCleanup cleanup;
  for (AllocationFailures mode : kFailureModes) {
    WalkAllocationFailures([&](int64_t n) {
      uint32_t slot = ThreadSlots::kNoSlot;
      return RunTrial(n, mode, [&] { return (slot = ThreadSlots::Alloc(&cleanup)) != ThreadSlots::kNoSlot; },
                      [&](bool failed, bool ok) {
                        EXPECT_EQ(ok, !failed);
                        if (!ok) return;
                        EXPECT_TRUE(ThreadSlots::Set(slot, 5));
                        const int before = cleanup.disposed;
                        // Freeing a slot disposes of the value this thread still holds in it,
                        // hence exactly one more disposal.
                        ThreadSlots::Free(slot);
                        EXPECT_EQ(cleanup.disposed, before + 1);
                      });
    });
    // Made without failures, so the walk below covers only what a thread's first access allocates.
    const uint32_t slot = ThreadSlots::Alloc(&cleanup);
    ASSERT_NE(slot, ThreadSlots::kNoSlot);
    // Needs a fresh thread for each trial: a thread that has already set a value has its record
    // and would allocate nothing.
    const int64_t steps = WalkAllocationFailures([&](int64_t n) {
      bool failed = false;
      // A new thread: its first access makes its record, its table entry and its values.
      std::thread([&] {
        bool ok;
        {
          // The block ends the failures before the checks, so the second Set below has memory
          // again and proves that the first left nothing broken behind.
          qk::test::FailAllocations scope(n, mode);
          ok = ThreadSlots::Set(slot, 7);
          failed = scope.Hit();
        }
        EXPECT_EQ(ok, !failed);
        // A slot without a value reads as 0, which is also what a failed Set must leave.
        EXPECT_EQ(ThreadSlots::Get(slot), ok ? 7u : 0u);
        EXPECT_TRUE(ThreadSlots::Set(slot, 8));
        EXPECT_EQ(ThreadSlots::Get(slot), 8u);
      }).join();
      return failed;
    });
    // At least one allocation each for the record, the table entry and the values; a lower bound,
    // as more would be no error.
    EXPECT_GE(steps, 3);
    const int before = cleanup.disposed;
    ThreadSlots::Free(slot);
    EXPECT_EQ(cleanup.disposed, before);  // every thread's value went with its thread
  }
}

}  // namespace
