#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auxsvc/pagerange/PageRangeSet.h"

using namespace qk;
using namespace qk::auxsvc;

namespace {

std::vector<int32_t> Pages(PageRangeSet& s) {
  std::vector<int32_t> out;
  for (int32_t p = s.NextPage(nullptr, true); p >= 0; p = s.NextPage(nullptr, false)) out.push_back(p);
  return out;
}

std::u16string Format(const PageRangeSet& s) {
  QKString t;
  EXPECT_TRUE(s.FormatText(&t));
  return std::u16string(t.Text(), t.Length());
}

TEST(PageRangeSet, ParsedTexts) {
  struct Case {
    const char16_t* text;
    int32_t pages;
    int32_t filter;
    bool ok;
    std::vector<int32_t> selected;
    std::u16string formatted;
  } cases[] = {
      {u"1-3, 8, 12-", 10, 1, true, {0, 1, 2, 7}, u"1-3, 8"},
      {u"^1", 10, 1, true, {9}, u"10"},
      {u"^3-^1", 10, 1, true, {7, 8, 9}, u"8-10"},
      {u"^0", 10, 1, false, {}, u""},
      {u"^0-3", 10, 1, true, {0, 1, 2}, u"1-3"},
      {u"^", 10, 1, true, {9}, u"10"},
      {u"-3", 10, 1, true, {0, 1, 2}, u"-3"},
      {u"5-", 10, 1, true, {4, 5, 6, 7, 8, 9}, u"5-"},
      {u"1-3-5", 10, 1, false, {}, u""},
      {u"1-3 -5", 10, 1, true, {0, 1, 2, 0, 1, 2, 3, 4}, u"1-3, -5"},
      {u"1-^0", 10, 1, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, u"1-11"},
      {u"5-^", 10, 1, true, {4, 5, 6, 7, 8, 9}, u"5-10"},
      {u"7-3", 10, 1, true, {6, 5, 4, 3, 2}, u"7-3"},
      {u"10-3", 5, 1, true, {4, 3, 2}, u"10-3"},
      {u"10-3", 5, 4, true, {4, 2}, u"10-3"},
      {u"0", 10, 1, false, {}, u""},
      {u"0-3", 10, 1, true, {0, 1, 2}, u"1-3"},
      {u"2;4,x6", 10, 5, true, {1, 3, 5}, u"2, 4, 6"},
      {u"", 10, 1, false, {}, u""},
      {u"0000000000003", 10, 1, true, {2}, u"3"},
  };
  for (const Case& c : cases) {
    PageRangeSet s;
    s.SetPageCount(c.pages);
    s.SetKind(PageRangeSet::kRanges);
    s.SetFilter(c.filter);
    EXPECT_EQ(s.ParseText(c.text), c.ok) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    EXPECT_EQ(Pages(s), c.selected);
    EXPECT_EQ(s.GetCount(), static_cast<int32_t>(c.selected.size()));
    EXPECT_EQ(Format(s), c.formatted);
  }
}

TEST(PageRangeSet, KindsFiltersAndReversal) {
  struct Case {
    int32_t kind, filter, pages;
    bool reversed;
    std::vector<int32_t> selected;
  } cases[] = {
      {4, 1, 5, false, {0, 2, 4}}, {4, 1, 5, true, {4, 2, 0}}, {5, 1, 5, false, {1, 3}},    {5, 1, 5, true, {3, 1}},
      {1, 5, 5, false, {1, 3}},    {1, 4, 5, true, {4, 2, 0}}, {1, 1, 3, false, {0, 1, 2}}, {2, 1, 5, true, {0}},
      {3, 1, 5, false, {4}},       {0, 1, 5, false, {}},       {99, 1, 5, false, {}},       {1, 1, 0, false, {}},
  };
  for (const Case& c : cases) {
    PageRangeSet s;
    s.SetPageCount(c.pages);
    s.SetKind(c.kind);
    s.SetFilter(c.filter);
    s.SetReversed(c.reversed);
    EXPECT_EQ(Pages(s), c.selected) << c.kind << " " << c.filter;
    EXPECT_EQ(s.GetCount(), static_cast<int32_t>(c.selected.size())) << c.kind << " " << c.filter;
  }
  PageRangeSet none;
  none.SetKind(1);
  EXPECT_EQ(none.NextPage(nullptr, true), -1);
  EXPECT_EQ(none.GetCount(), 0);
}

TEST(PageRangeSet, SetRange) {
  PageRangeSet s;
  s.SetPageCount(10);
  s.SetRange(3, 1);
  EXPECT_EQ(std::u16string(s.Text().Text()), u"4-4");
  EXPECT_EQ(Pages(s), (std::vector<int32_t>{3}));
  s.SetRange(0, -1);
  EXPECT_EQ(std::u16string(s.Text().Text()), u"1-10");
  EXPECT_EQ(s.GetCount(), 10);
  PageRangeSet open;
  open.SetRange(2, -1);
  EXPECT_EQ(std::u16string(open.Text().Text()), u"3-");
}

TEST(PageRangeSet, PageListValuesOutsideTheDocumentAreSkipped) {
  PageRangeSet s;
  s.SetPageCount(5);
  s.SetKind(PageRangeSet::kList);
  const int32_t values[] = {1, 2, 7, -1, 3, 0x7FFFFFFF, 4};
  ASSERT_TRUE(s.SetPageList(values, 7));
  EXPECT_EQ(Pages(s), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(s.GetCount(), 4);
  QKBitSet bits;
  int32_t count = -1;
  ASSERT_TRUE(s.ToBitSet(&bits, &count));
  EXPECT_EQ(count, 4);
  EXPECT_EQ(bits.Size(), 5u);
  QKArray<int32_t> list;
  ASSERT_TRUE(s.ToList(&list, true));
  EXPECT_EQ(std::vector<int32_t>(list.begin(), list.end()), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_TRUE(s.IsDiscontinuous());
}

TEST(PageRangeSet, RunsAndSortedLists) {
  PageRangeSet s;
  s.SetPageCount(10);
  s.SetKind(PageRangeSet::kRanges);
  ASSERT_TRUE(s.ParseText(u"3-4, 2, 9-8"));
  std::vector<std::pair<int32_t, int32_t>> got;
  int32_t run = -1;
  for (int32_t p = s.NextPage(&run, true); p >= 0; p = s.NextPage(&run, false)) got.push_back({p, run});
  EXPECT_EQ(got, (std::vector<std::pair<int32_t, int32_t>>{{2, 1}, {3, 0}, {1, 1}, {8, 1}, {7, 0}}));
  EXPECT_EQ(run, 0);
  s.SetReversed(true);
  EXPECT_EQ(Pages(s), (std::vector<int32_t>{7, 8, 1, 3, 2}));
  QKArray<int32_t> list;
  ASSERT_TRUE(s.ToList(&list, true));
  EXPECT_EQ(std::vector<int32_t>(list.begin(), list.end()), (std::vector<int32_t>{8, 7, 3, 2, 1}));
  ASSERT_TRUE(s.ToList(&list, false));
  EXPECT_EQ(list.count, 5u);
}

TEST(PageRangeSet, ValidateAndCopy) {
  PageRangeSet s;
  s.SetPageCount(3);
  s.SetKind(PageRangeSet::kCurrentRect);
  s.SetCurrentPage(5, PageRect{0, 10, 10, 0});
  s.Validate(1);
  EXPECT_EQ(s.Kind(), PageRangeSet::kAll);
  s.SetKind(PageRangeSet::kCurrentRect);
  s.SetCurrentPage(1, PageRect{0, 0, 10, 10});  // top below bottom: not valid
  s.Validate(0);
  EXPECT_EQ(s.Kind(), PageRangeSet::kNothing);
  s.SetKind(PageRangeSet::kCurrent);
  s.SetCurrentPage(2, PageRect{});
  EXPECT_EQ(Pages(s), (std::vector<int32_t>{2}));
  PageRangeSet copy;
  copy.CopyFrom(s);
  EXPECT_EQ(Pages(copy), (std::vector<int32_t>{2}));
  copy.CopyFrom(copy);
  EXPECT_EQ(copy.GetCount(), 1);
}

}  // namespace
