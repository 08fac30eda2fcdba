// QKArray / RefPtrArray: the exact capacity sequence, gaps, ranges (also from the array itself) and the
// release rules, against a std::vector model.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "qkcrt/QKArray.h"

using namespace qk;

namespace {

// Copies just the first count elements, so unused capacity never takes part in a comparison. An
// array without storage gives an empty vector.
std::vector<int> Items(const QKArray<int>& a) { return std::vector<int>(a.items, a.items + a.count); }

TEST(QKArray, CapacitySequenceOfSingleAppends) {
  QKArray<int> a;
  std::vector<uint32_t> seen;
  for (int i = 0; i < 130; ++i) {
    ASSERT_TRUE(a.Add(i));
    if (seen.empty() || seen.back() != a.capacity) seen.push_back(a.capacity);
  }
  // Steps of 4 lead up to 16, then each step adds half the capacity, rounded down: 16 + 8 = 24, 54
  // + 27 = 81, 81 + 40 = 121. The 122nd append is what brings 181.
  EXPECT_EQ(seen, (std::vector<uint32_t>{4, 8, 12, 16, 24, 36, 54, 81, 121, 181}));
  for (int i = 0; i < 130; ++i) ASSERT_EQ(a[uint32_t(i)], i);
}

TEST(QKArray, ReserveRoundsByTheRule) {
  struct Case {
    // A request is rounded up to a multiple of 4 (5 gives 8), but from 16 on growth by half wins
    // when it is larger: 16 to 17 gives 24, while 30 exceeds 24 and gives 32. From 12, 13 gives
    // 16, not 18. A request below the capacity changes nothing.
    uint32_t start, reserve, expected;
  } cases[] = {{0, 5, 8}, {16, 17, 24}, {16, 30, 32}, {0, 1, 4}, {0, 16, 16}, {12, 13, 16}, {24, 10, 24}};
  for (const auto& c : cases) {
    QKArray<int64_t> a;
    if (c.start) {
      ASSERT_TRUE(a.Reserve(c.start));
    }
    ASSERT_EQ(a.capacity, c.start);
    ASSERT_TRUE(a.Reserve(c.reserve));
    EXPECT_EQ(a.capacity, c.expected) << c.start << " -> " << c.reserve;
  }
}

TEST(QKArray, CountOverflowIsRefused) {
  QKArray<int> a;
  ASSERT_TRUE(a.Add(1));
  // One element plus 0xFFFFFFFF wraps to 0 in 32 bits, which would look as if it fitted. Each call
  // must refuse before it touches the contents or the capacity, as the last two checks confirm.
  EXPECT_FALSE(a.GrowBy(0xFFFFFFFFu));
  EXPECT_FALSE(a.OpenGap(0, 0xFFFFFFFFu));
  EXPECT_FALSE(a.InsertCopies(0, 0xFFFFFFFFu, 5));
  EXPECT_EQ(Items(a), std::vector<int>{1});
  EXPECT_EQ(a.capacity, 4u);
}

TEST(QKArray, InsertAtBounds) {
  QKArray<int> a;
  ASSERT_TRUE(a.Add(1));
  ASSERT_TRUE(a.Add(3));
  ASSERT_TRUE(a.InsertAt(1, 2));
  ASSERT_TRUE(a.InsertAt(3, 4));  // at the count: appends
  // The count is 4, so index 5 would leave a hole at 4 and is refused.
  EXPECT_FALSE(a.InsertAt(5, 9));
  EXPECT_EQ(Items(a), (std::vector<int>{1, 2, 3, 4}));
  // Four elements fill the capacity of 4, so this insert must both grow the storage and shift the
  // element it was given. The value 4 has to survive both.
  ASSERT_TRUE(a.InsertAt(0, a[3]));  // an element of the array itself
  EXPECT_EQ(Items(a), (std::vector<int>{4, 1, 2, 3, 4}));
}

TEST(QKArray, OpenGapLeavesSlotsForTheCaller) {
  QKArray<int> a;
  ASSERT_TRUE(a.Add(10));
  ASSERT_TRUE(a.Add(20));
  ASSERT_TRUE(a.OpenGap(0, 3));
  // The count covers the gap at once: 2 + 3 = 5, with the old elements now at 3 and 4. Slots 0 to
  // 2 are left unchecked, since filling them is up to the caller.
  ASSERT_EQ(a.count, 5u);
  EXPECT_EQ(a[3], 10);
  EXPECT_EQ(a[4], 20);
  EXPECT_FALSE(a.OpenGap(6, 1));
}

TEST(QKArray, InsertCopies) {
  QKArray<int> a;
  ASSERT_TRUE(a.InsertCopies(0, 0, 7));
  EXPECT_EQ(a.count, 0u);
  ASSERT_TRUE(a.InsertCopies(0, 3, 7));
  ASSERT_TRUE(a.InsertCopies(1, 2, 8));
  EXPECT_EQ(Items(a), (std::vector<int>{7, 8, 8, 7, 7}));
  EXPECT_FALSE(a.InsertCopies(6, 1, 9));
}

TEST(QKArray, InsertRangeForms) {
  QKArray<int> a;
  const int src[] = {1, 2, 3};
  // The array has no storage yet, so the position passed here is a null pointer, which has to work
  // as the start of an empty array.
  ASSERT_TRUE(a.InsertRange(a.items, src, src + 3));
  // This form takes a length instead of an end pointer: 1 and 2 go in after the first element,
  // giving 1, 1, 2, 2, 3.
  ASSERT_TRUE(a.InsertRange(a.items + 1, src, 2u));
  EXPECT_EQ(Items(a), (std::vector<int>{1, 1, 2, 2, 3}));
  ASSERT_TRUE(a.InsertRange(a.items + 2, src, src));  // empty range
  EXPECT_EQ(a.count, 5u);
  EXPECT_FALSE(a.InsertRange(a.items + 6, src, src + 1));
}

TEST(QKArray, InsertRangeFromTheSameArrayMatchesModel) {
  std::mt19937 rng(3);
  for (int round = 0; round < 400; ++round) {
    QKArray<int> a;
    std::vector<int> model;
    const uint32_t n = 1 + rng() % 20;
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_TRUE(a.Add(int(i)));
      model.push_back(int(i));
    }
    if (rng() % 2) a.ShrinkToFit();  // a full array must move while inserting
    // The end may equal the start, so empty ranges occur, and the position may be the count, which
    // appends.
    const uint32_t first = rng() % n, last = first + rng() % (n - first + 1), at = rng() % (n + 1);
    // The model inserts from a separate copy because std::vector does not allow inserting a range
    // of its own elements.
    std::vector<int> range(model.begin() + first, model.begin() + last);
    model.insert(model.begin() + at, range.begin(), range.end());
    // The position can fall inside the source range, so part of the source shifts during the
    // insert. With 0, 1, 2, 3, first 1, last 3 and at 2, the result must be 0, 1, 1, 2, 2, 3.
    ASSERT_TRUE(a.InsertRange(a.items + at, a.items + first, a.items + last));
    ASSERT_EQ(Items(a), model) << "first " << first << " last " << last << " at " << at;
  }
}

TEST(QKArray, ShrinkToFitAndClear) {
  QKArray<int> a;
  a.ShrinkToFit();
  EXPECT_EQ(a.items, nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.Add(i));
  EXPECT_EQ(a.capacity, 8u);
  a.ShrinkToFit();
  // Shrinking goes to the exact count, without the rounding to multiples of 4 that growth applies.
  EXPECT_EQ(a.capacity, 5u);
  int* before = a.items;
  a.ShrinkToFit();  // already full: nothing changes
  EXPECT_EQ(a.items, before);
  // Setting the count directly keeps the storage, so the next call has to free it instead of
  // shrinking it to zero elements.
  a.count = 0;
  a.ShrinkToFit();
  EXPECT_EQ(a.items, nullptr);
  EXPECT_EQ(a.capacity, 0u);
  ASSERT_TRUE(a.Add(1));
  a.Clear();
  EXPECT_EQ(a.items, nullptr);
  EXPECT_EQ(a.count, 0u);
}

TEST(QKArray, SixteenByteElements) {
  struct Pair {
    int64_t a, b;
  };
  QKArray<Pair> a;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(a.Add(Pair{i, -i}));
  ASSERT_TRUE(a.InsertAt(0, Pair{100, 200}));
  EXPECT_EQ(a[0].b, 200);
  EXPECT_EQ(a[20].a, 19);
}

// ---- RefPtrArray ----

struct Counted {
  int refs = 1;
  std::vector<int>* log = nullptr;
  int id = 0;
  bool throwOnRelease = false;
  unsigned long Release() {
    // The id is logged before the throw, so the log shows attempted releases, while refs drops
    // only for those that succeed.
    if (log) log->push_back(id);
    if (throwOnRelease) throw std::runtime_error("release failed");
    return unsigned(--refs);
  }
};

TEST(RefPtrArray, ReleaseAllSkipsNullsFromTheEnd) {
  std::vector<int> log;
  Counted a{1, &log, 1}, b{1, &log, 2};
  RefPtrArray<Counted> array;
  ASSERT_TRUE(array.Add(&a));
  ASSERT_TRUE(array.Add(nullptr));
  ASSERT_TRUE(array.Add(&b));
  array.ReleaseAll();
  EXPECT_EQ(log, (std::vector<int>{2, 1}));
  EXPECT_EQ(array.count, 0u);
  EXPECT_NE(array.items, nullptr);  // storage stays
  EXPECT_EQ(a.refs, 0);
}

TEST(RefPtrArray, ReleaseAllStopsAtAThrowingRelease) {
  std::vector<int> log;
  Counted a{1, &log, 1}, b{1, &log, 2}, c{1, &log, 3};
  b.throwOnRelease = true;
  RefPtrArray<Counted> array;
  ASSERT_TRUE(array.Add(&a));
  ASSERT_TRUE(array.Add(&b));
  ASSERT_TRUE(array.Add(&c));
  EXPECT_THROW(array.ReleaseAll(), std::runtime_error);
  // The count must be lowered before each Release is called; otherwise the failing element would
  // still be in the array and a later pass would release it again.
  EXPECT_EQ(array.count, 1u);  // below the failing element
  EXPECT_EQ(array[0], &a);
  EXPECT_EQ(a.refs, 1);
  b.throwOnRelease = false;
  // Continues from the count of 1 that the throw left, so only a is released, and then the storage
  // is freed, which ReleaseAll does not do.
  array.ReleaseAllAndFree();
  EXPECT_EQ(array.items, nullptr);
  EXPECT_EQ(a.refs, 0);
}

TEST(RefPtrArray, DestructorReleasesEveryElement) {
  std::vector<int> log;
  Counted a{1, &log, 1}, b{1, &log, 2};
  b.throwOnRelease = true;
  {
    RefPtrArray<Counted> array;
    ASSERT_TRUE(array.Add(&a));
    ASSERT_TRUE(array.Add(&b));
  }
  // The throw from b must neither leave the destructor, which would end the program, nor keep a
  // from being released.
  EXPECT_EQ(log, (std::vector<int>{2, 1}));
  EXPECT_EQ(a.refs, 0);
}

}  // namespace
