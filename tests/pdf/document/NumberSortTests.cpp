// Sorting by object number: the counting pass for dense numbers must give what a stable merge sort
// gives, with the table of where each number begins, and the sparse case must fall back whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pdf/document/NumberSort.h"
#include "pdf/document/PdfFileBuilder.h"

namespace qk::pdf {
namespace {

struct Item {
  uint32_t number;
  uint32_t order;  // where it stood before the sort
};

TEST(NumberSort, SortsStablyAndTellsWhereEachNumberBegins) {
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    test::Rng r(seed);
    const uint32_t count = r.Below(3) == 0 ? r.Below(8) : r.Below(5000);
    // Dense numbers with repeats, numbers just either side of the counting pass's limit, and sparse ones.
    const uint32_t shape = r.Below(4);
    const uint64_t limit = 4 * uint64_t{count} + 1024;
    QKArray<Item> items;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t n = 0;
      switch (shape) {
        case 0: n = r.Below(count / 2 + 1); break;
        case 1: n = count - i; break;
        case 2: n = static_cast<uint32_t>(i == 0 ? limit + r.Below(2) : r.Below(count + 1)); break;
        default: n = static_cast<uint32_t>(r.Next() >> 33); break;
      }
      ASSERT_TRUE(items.Add({n, i}));
    }
    std::vector<Item> expected(items.begin(), items.end());
    std::stable_sort(expected.begin(), expected.end(), [](const Item& a, const Item& b) { return a.number < b.number; });
    QKArray<uint32_t> starts;
    ASSERT_TRUE(StableSortByNumber(items, [](const Item& item) { return item.number; }, &starts));
    ASSERT_EQ(items.count, expected.size());
    for (uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(items[i].number, expected[i].number) << "seed " << seed << " at " << i;
      ASSERT_EQ(items[i].order, expected[i].order) << "seed " << seed << " at " << i;
    }
    const uint64_t highest = count ? expected.back().number : 0;
    if (count == 0 || highest > limit) {
      EXPECT_EQ(starts.count, 0u) << "seed " << seed;
      continue;
    }
    ASSERT_EQ(starts.count, highest + 2) << "seed " << seed;
    for (uint32_t n = 0; n <= highest + 1; ++n) {
      const auto first = std::lower_bound(expected.begin(), expected.end(), n,
                                          [](const Item& item, uint32_t v) { return item.number < v; });
      ASSERT_EQ(starts[n], static_cast<uint32_t>(first - expected.begin())) << "seed " << seed << " number " << n;
    }
  }
}

}  // namespace
}  // namespace qk::pdf
