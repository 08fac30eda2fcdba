// QKBitSet against a std::vector<bool> model; both population counts against each other.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "qkcrt/QKBitSet.h"
#include "qkcrt/QKSystem.h"

using namespace qk;

namespace {

using Model = std::vector<bool>;

Model Bits(const QKBitSet& s) {
  Model m(s.bitCount);
  // Reads through Test bit by bit, so comparing two models checks the size as well as the values.
  for (uint32_t i = 0; i < s.bitCount; ++i) m[i] = s.Test(i);
  return m;
}

// Bits of the last word at and above the size must be 0.
void ExpectTailClear(const QKBitSet& s) {
  // With a multiple of 64 the last word is fully used and has no tail; a shift by 0 would wrongly
  // demand that the whole word be 0.
  if (s.bitCount % 64 == 0 || s.words == nullptr) return;
  // For 70 bits this shifts the second word right by 6, leaving only the unused bits 70 to 127.
  EXPECT_EQ(s.words[s.WordCount() - 1] >> (s.bitCount % 64), 0u) << "size " << s.bitCount;
}

// Gives the set and its model the same size and the same random bits, about a third of them set. A
// failed assertion here leaves only this helper, not the calling test.
void Fill(QKBitSet& s, Model& m, uint32_t n, std::mt19937& rng) {
  ASSERT_TRUE(s.Create(n));
  m.assign(n, false);
  for (uint32_t i = 0; i < n; ++i)
    if (rng() % 3 == 0) {
      s.Set(i, true);
      m[i] = true;
    }
}

TEST(QKBitSet, PopulationCountsAgree) {
  std::mt19937_64 rng(11);
  std::vector<uint64_t> words(1000);
  // The AND of two random words leaves about a quarter of the bits set; the two words below add
  // the extremes of 0 and 64 bits.
  for (auto& w : words) w = rng() & rng();
  words[0] = 0;
  words[1] = ~0ull;
  for (uint32_t n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 1000u}) {
    uint64_t expected = 0;
    for (uint32_t i = 0; i < n; ++i) expected += uint64_t(__builtin_popcountll(words[i]));
    EXPECT_EQ(qk::bitset::PopCountPortable(words.data(), n), expected);
    // The hardware routine may only run where the processor reports the instruction, so elsewhere
    // only the portable one is checked.
    if (CpuFeatureWord() & kCpuPopcnt) {
      EXPECT_EQ(qk::bitset::PopCountHardware(words.data(), n), expected);
    }
  }
  for (int i = 0; i < 10000; ++i) {
    const uint64_t w = rng();
    ASSERT_EQ(qk::bitset::PopCountWord(w), uint32_t(__builtin_popcountll(w)));
  }
}

TEST(QKBitSet, RoutineChosenByTheFeatureWord) {
  // The choice depends on the argument alone, so both outcomes can be checked on any machine
  // without calling the routine.
  EXPECT_EQ(qk::bitset::SelectPopCount(kCpuAlways), &qk::bitset::PopCountPortable);
  EXPECT_EQ(qk::bitset::SelectPopCount(kCpuAlways | kCpuPopcnt), &qk::bitset::PopCountHardware);
  EXPECT_EQ(qk::bitset::ActivePopCount(), qk::bitset::SelectPopCount(CpuFeatureWord()));
}

TEST(QKBitSet, EdgeCases) {
  QKBitSet s;
  ASSERT_TRUE(s.Set(100, true));
  EXPECT_EQ(s.bitCount, 101u);
  EXPECT_EQ(s.CountSetBits(0, 0xFFFFFFFFu), 1u);
  // The search begins one past the index given, and 0xFFFFFFFF + 1 wraps to 0, so this value asks
  // for the first set bit of the whole set.
  EXPECT_EQ(s.NextSetBit(0xFFFFFFFFu), 100);
  // This index would need a size of 2^32, which wraps to 0 in 32 bits, so the call must fail.
  EXPECT_FALSE(s.Set(0xFFFFFFFFu, true));

  QKBitSet t;
  ASSERT_TRUE(t.Create(70));
  t.SetAll(true);
  // 70 - 64 = 6 bits belong to the second word, so SetAll must stop at 0x3F for the tail to stay
  // clear.
  EXPECT_EQ(t.words[1], 0x3Fu);
  EXPECT_EQ(t.CountSetBits(0, 0xFFFFFFFFu), 70u);
  EXPECT_EQ(t.CountSetBits(5, 5), 0u);
  EXPECT_EQ(t.NextSetBit(0xFFFFFFFFu), 0);
  EXPECT_EQ(t.NextSetBit(69), -1);
  t.SetAll(false);
  EXPECT_TRUE(t.None());
  EXPECT_EQ(t.NextSetBit(0xFFFFFFFFu), -1);

  QKBitSet a, b;
  ASSERT_TRUE(a.Create(10));
  ASSERT_TRUE(b.Create(11));
  EXPECT_FALSE(a.Equals(b));  // different sizes, both clear
  EXPECT_TRUE(a.Equals(a));

  QKBitSet empty;
  EXPECT_FALSE(empty.Any());
  EXPECT_TRUE(empty.None());
  EXPECT_EQ(empty.CountSetBits(0, 100), 0u);
  EXPECT_EQ(empty.NextSetBit(0xFFFFFFFFu), -1);
  empty.SetAll(true);
  // Unlike Set, neither SetAll nor SetRange grows the set, so an empty one stays empty.
  empty.SetRange(true, 0, 10);
  EXPECT_EQ(empty.bitCount, 0u);
}

TEST(QKBitSet, EveryIndexFitsTheAnswerOfNextSetBit) {
  // NextSetBit answers with a signed 32-bit index and uses -1 for none, so the highest usable
  // index is 2^31 - 1 and the largest size is 2^31.
  constexpr uint32_t kTop = 0x80000000u;  // bit 2^31 would read back as a negative index
  QKBitSet s;
  EXPECT_FALSE(s.Set(kTop, true));
  EXPECT_FALSE(s.Create(kTop + 1));
  EXPECT_FALSE(s.Resize(0xFFFFFFFFu));
  EXPECT_EQ(s.bitCount, 0u);
  ASSERT_TRUE(s.Set(kTop - 1, true));  // 256 MB of words
  EXPECT_EQ(s.NextSetBit(0xFFFFFFFFu), INT32_MAX);
  EXPECT_EQ(s.NextSetBit(kTop - 2), INT32_MAX);
  // The search would begin at 2^31, which equals the size, so there is nothing left to scan.
  EXPECT_EQ(s.NextSetBit(kTop - 1), -1);
  EXPECT_FALSE(s.Resize(kTop + 64));
  EXPECT_EQ(s.bitCount, kTop);
}

TEST(QKBitSet, TestAndSet) {
  QKBitSet s;
  // The result is the bit's previous value, and a bit past the end counts as clear before the set
  // grows to hold it.
  EXPECT_FALSE(s.TestAndSet(5, true));  // created by the call
  EXPECT_TRUE(s.TestAndSet(5, false));
  EXPECT_FALSE(s.TestAndSet(5, true));
  EXPECT_EQ(s.bitCount, 6u);
}

TEST(QKBitSet, OrGrowsToTheLargerSize) {
  QKBitSet big, small;
  ASSERT_TRUE(big.Create(200));
  ASSERT_TRUE(small.Create(10));
  small.SetAll(true);
  big.Set(150, true);
  ASSERT_TRUE(big.Or(small));
  EXPECT_EQ(big.bitCount, 200u);
  // Ten low bits from the smaller set plus bit 150 make 11; the larger set keeps its size.
  EXPECT_EQ(big.CountSetBits(0, 200), 11u);
  EXPECT_EQ(big.CountSetBits(0, 10), 10u);

  QKBitSet s2, b2;
  ASSERT_TRUE(s2.Create(10));
  ASSERT_TRUE(b2.Create(200));
  b2.Set(199, true);
  s2.Set(3, true);
  // Here the target has to grow from 10 to 200 bits and take the words it lacked from the other
  // set, while keeping its own bit 3.
  ASSERT_TRUE(s2.Or(b2));
  EXPECT_EQ(s2.bitCount, 200u);
  EXPECT_TRUE(s2.Test(199));
  EXPECT_TRUE(s2.Test(3));
  ExpectTailClear(s2);
}

TEST(QKBitSet, AndKeepsOnlyBitsSetInBoth) {
  QKBitSet big, small;
  ASSERT_TRUE(big.Create(200));
  big.SetAll(true);
  ASSERT_TRUE(small.Create(10));
  small.SetAll(true);
  small.Set(4, false);
  big.And(small);
  EXPECT_EQ(big.bitCount, 200u);
  EXPECT_EQ(big.CountSetBits(0, 200), 9u);  // bits 0-9 without 4; nothing beyond the smaller set
  EXPECT_FALSE(big.Test(4));
  EXPECT_FALSE(big.Test(64));
  EXPECT_FALSE(big.Test(199));
}

TEST(QKBitSet, SetOperationsMatchTheModel) {
  std::mt19937 rng(5);
  // Sizes on both sides of the 64-bit word boundaries, paired in both orders, so either operand
  // may be the shorter one or empty.
  const uint32_t sizes[] = {0, 1, 10, 63, 64, 65, 127, 128, 129, 200, 300, 1000};
  for (uint32_t sa : sizes)
    for (uint32_t sb : sizes) {
      QKBitSet a, b;
      Model ma, mb;
      Fill(a, ma, sa, rng);
      Fill(b, mb, sb, rng);
      bool intersects = false;
      for (uint32_t i = 0; i < std::min(sa, sb); ++i) intersects |= ma[i] && mb[i];
      EXPECT_EQ(a.Intersects(b), intersects);

      QKBitSet x;
      ASSERT_TRUE(x.Assign(a));
      EXPECT_TRUE(x.Equals(a));
      x.And(b);
      Model expectAnd = ma;
      // The result keeps the size of a, and bits past the end of b count as clear there: And drops
      // them, while AndNot below keeps them.
      for (uint32_t i = 0; i < sa; ++i) expectAnd[i] = ma[i] && i < sb && mb[i];
      EXPECT_EQ(Bits(x), expectAnd) << sa << " & " << sb;

      ASSERT_TRUE(x.Assign(a));
      x.AndNot(b);
      Model expectAndNot = ma;
      for (uint32_t i = 0; i < sa; ++i) expectAndNot[i] = ma[i] && !(i < sb && mb[i]);
      EXPECT_EQ(Bits(x), expectAndNot);

      ASSERT_TRUE(x.Assign(a));
      ASSERT_TRUE(x.Or(b));
      Model expectOr(std::max(sa, sb));
      for (uint32_t i = 0; i < expectOr.size(); ++i) expectOr[i] = (i < sa && ma[i]) || (i < sb && mb[i]);
      EXPECT_EQ(Bits(x), expectOr);
      ExpectTailClear(x);

      // Counting and scanning over random windows.
      for (int k = 0; k < 5 && sa > 0; ++k) {
        // The window may start past the size, end past it, or end before it starts; the last case
        // must count 0, as the model loop does.
        const uint32_t first = rng() % (sa + 2), end = rng() % (sa + 70);
        uint32_t count = 0;
        for (uint32_t i = first; i < std::min(end, sa); ++i) count += ma[i];
        EXPECT_EQ(a.CountSetBits(first, end), count);
        const uint32_t from = rng() % sa;
        int32_t next = -1;
        // The bit at from itself is left out, since NextSetBit looks strictly after it.
        for (uint32_t i = from + 1; i < sa; ++i)
          if (ma[i]) {
            next = int32_t(i);
            break;
          }
        EXPECT_EQ(a.NextSetBit(from), next);
      }
    }
}

TEST(QKBitSet, ResizeAndSetRange) {
  std::mt19937 rng(9);
  QKBitSet s;
  Model m;
  for (int round = 0; round < 300; ++round) {
    const uint32_t op = rng() % 3;
    if (op == 0) {
      const uint32_t n = rng() % 400;
      ASSERT_TRUE(s.Resize(n));
      // Bits gained by growing must read as 0. After a cut from 100 to 70 bits, old values of bits
      // 70 to 99 would come back if the cut had not cleared them.
      m.resize(n, false);
    } else {
      const bool value = rng() % 2;
      const uint32_t first = rng() % 420, count = rng() % 200;
      // The range often reaches past the end; it must be clipped there and must not grow the set.
      s.SetRange(value, first, count);
      for (uint32_t i = first; i < m.size() && i < uint64_t(first) + count; ++i) m[i] = value;
    }
    ASSERT_EQ(Bits(s), m);
    ExpectTailClear(s);
    ASSERT_EQ(s.CountSetBits(0, 0xFFFFFFFFu), uint32_t(std::count(m.begin(), m.end(), true)));
  }
  // A count this large must be cut to the size without overflowing.
  s.SetRange(true, 0, 0xFFFFFFFFu);
  EXPECT_EQ(s.CountSetBits(0, 0xFFFFFFFFu), s.bitCount);
  ExpectTailClear(s);
  ASSERT_TRUE(s.Resize(0));
  EXPECT_EQ(s.words, nullptr);
}

}  // namespace
