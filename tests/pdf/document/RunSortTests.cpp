// Sorting ranges made of runs: whatever the runs, the result must be what a stable merge sort gives,
// ties in their first order, whether the range is merged run by run or sorted whole. Sorting by a
// numeric key places ranges in no order by counting passes: the same result, also when memory for
// them cannot be had.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pdf/document/PdfFileBuilder.h"
#include "pdf/document/RunSort.h"
#include "support/FailAllocations.h"

namespace qk::pdf {
namespace {

struct Keyed {
  uint64_t key;
  uint32_t order;  // where it stood before the sort
  bool operator==(const Keyed&) const = default;
};

TEST(RunSort, GivesWhatAStableSortGivesForAnyRuns) {
  const auto less = [](const Keyed& a, const Keyed& b) { return a.key < b.key; };
  for (uint32_t seed = 1; seed <= 2000; ++seed) {
    test::Rng r(seed);
    // From one run to just past the number merged run by run, and ranges with no order at all.
    const uint32_t runs = r.Below(5) == 0 ? 1 + r.Below(200) : 1 + r.Below(36);
    std::vector<Keyed> items;
    for (uint32_t k = 0; k < runs; ++k) {
      const uint32_t length = r.Below(4) == 0 ? r.Below(3) : r.Below(60);
      // Keys drawn from a small range, so that runs meet on ties; a run goes up (ties allowed), down
      // strictly, down with ties (which is several runs), or nowhere.
      const uint32_t shape = r.Below(4);
      uint32_t key = r.Below(50);
      for (uint32_t i = 0; i < length; ++i) {
        items.push_back({key, static_cast<uint32_t>(items.size())});
        switch (shape) {
          case 0: key += r.Below(3); break;
          case 1: key = key > 0 ? key - 1 - r.Below(std::min(key, 2u)) : key; break;
          case 2: key -= key > 0 ? r.Below(2) : 0; break;
          default: key = r.Below(50); break;
        }
      }
    }
    std::vector<Keyed> expected = items;
    std::stable_sort(expected.begin(), expected.end(), less);
    StableSortRuns(items.begin(), items.end(), less);
    ASSERT_EQ(items, expected) << "seed " << seed;
  }
}

TEST(RunSort, SortByKeyGivesWhatAStableSortGivesForAnyKeys) {
  const auto less = [](const Keyed& a, const Keyed& b) { return a.key < b.key; };
  const auto key = [](const Keyed& k) { return k.key; };
  for (uint32_t seed = 1; seed <= 600; ++seed) {
    test::Rng r(seed);
    const uint32_t count = r.Below(4) == 0 ? r.Below(40) : r.Below(6000);
    // Keys of every width (one counting pass or six), with ties; a range in order, reversed, shuffled,
    // or with digits every key shares.
    const uint32_t bits = 1 + r.Below(63);
    const uint32_t shape = r.Below(4);
    std::vector<Keyed> items;
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t k = r.Next() & ((uint64_t{1} << bits) - 1);
      if (r.Below(8) == 0 && !items.empty()) k = items[r.Below(i)].key;  // a tie
      if (shape == 3) k = (uint64_t{1} << (bits - 1)) | (k & 0xFF);  // the digits above the low byte shared
      items.push_back({k, i});
    }
    if (shape == 1) std::sort(items.begin(), items.end(), less);
    if (shape == 2) std::sort(items.begin(), items.end(), [&](const Keyed& a, const Keyed& b) { return less(b, a); });
    for (uint32_t i = 0; i < count; ++i) items[i].order = i;
    std::vector<Keyed> expected = items;
    std::stable_sort(expected.begin(), expected.end(), less);
    std::vector<Keyed> sorted = items;
    StableSortByKey(sorted.data(), sorted.data() + sorted.size(), key);
    ASSERT_EQ(sorted, expected) << "seed " << seed;
    // Without memory for the counting passes, the same order.
    sorted = items;
    {
      qk::test::FailAllocations refused(0, AllocationFailures::kFromThenOn);
      StableSortByKey(sorted.data(), sorted.data() + sorted.size(), key);
    }
    ASSERT_EQ(sorted, expected) << "seed " << seed << ", memory refused";
  }
}

}  // namespace
}  // namespace qk::pdf
