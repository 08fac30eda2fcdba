/*
 * Drives PageRangeSet with range texts, kinds, filters, page lists and reversal, and compares the
 * pages it hands out with tables of expected ones. Range texts count pages from 1 while the
 * indexes handed out count from 0, so the text 1-3 gives 0, 1, 2. The page count goes in before a
 * text is parsed, because numbers counted from the end and the dropping of outside ranges depend
 * on it. A pseudo-random test ties parsing and formatting together by a round trip.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auxsvc/pagerange/PageRangeSet.h"

using namespace qk;
using namespace qk::auxsvc;

namespace {

// The set itself keeps the position of the walk: true restarts it, false moves on, and a negative
// result ends it. Two walks over one set therefore cannot be interleaved.
std::vector<int32_t> Pages(PageRangeSet& s) {
  std::vector<int32_t> out;
  for (int32_t p = s.NextPage(nullptr, true); p >= 0; p = s.NextPage(nullptr, false)) out.push_back(p);
  return out;
}

// A set without ranges still formats successfully, to an empty text, which the failing parse cases
// rely on.
std::u16string Format(const PageRangeSet& s) {
  QKString t;
  EXPECT_TRUE(s.FormatText(&t));
  return std::u16string(t.Text(), t.Length());
}

// A number after ^ counts from the end as pages + 1 - n: on 10 pages ^3 is 8 and ^1 is 10, so
// ^3-^1 gives the indexes 7 to 9. ^0 is 11, which fails alone but serves as the end of 1-^0.
TEST(PageRangeSet, ParsedTexts) {
  struct Case {
    const char16_t* text;
    int32_t pages;
    // 1 keeps all pages, 4 the odd page numbers and 5 the even ones. Page numbers decide, not
    // indexes: 10-3 on 5 pages walks 5, 4, 3, and filter 4 leaves the indexes 4 and 2.
    int32_t filter;
    bool ok;
    std::vector<int32_t> selected;
    // A range wholly outside the document is dropped, as 12- is on 10 pages, while one partly
    // outside keeps its number, as 10-3 does on 5 pages.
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
      // Counted from the end past the first page: a start runs down from the last page, an end runs to it.
      {u"^15-3", 10, 1, true, {9, 8, 7, 6, 5, 4, 3, 2}, u"10-3"},
      {u"^15-12", 10, 1, false, {}, u""},  // like 12-15: beyond the document
      {u"1-^15", 10, 1, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, u"1-"},
      // Numbers beyond int32 read as the largest one instead of overflowing.
      {u"1-^2147483649", 10, 1, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, u"1-"},
      {u"9-^99999999999", 10, 1, true, {8, 9}, u"9-"},
      {u"4294967299", 10, 1, false, {}, u""},
      {u"4294967299-9", 10, 1, true, {9, 8}, u"2147483647-9"},
      {u"^2147483648-^1", 5, 1, true, {4}, u"5"},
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

// Kinds 4 and 5 give the same pages as kind 1 under filters 4 and 5. Kinds 2 and 3 are the first
// and last page, and both 0 and the unknown 99 select nothing.
TEST(PageRangeSet, KindsFiltersAndReversal) {
  struct Case {
    int32_t kind, filter, pages;
    bool reversed;
    std::vector<int32_t> selected;
  } cases[] = {
      {4, 1, 5, false, {0, 2, 4}}, {4, 1, 5, true, {4, 2, 0}}, {5, 1, 5, false, {1, 3}},    {5, 1, 5, true, {3, 1}},
      {1, 5, 5, false, {1, 3}},    {1, 4, 5, true, {4, 2, 0}}, {1, 1, 3, false, {0, 1, 2}}, {2, 1, 5, true, {0}},
      {3, 1, 5, false, {4}},       {0, 1, 5, false, {}},       {99, 1, 5, false, {}},       {1, 1, 0, false, {}},
      {5, 1, 1, false, {}},        {5, 1, 1, true, {}},        {4, 1, 1, true, {0}},        {5, 1, 2, true, {1}},
  };
  for (const Case& c : cases) {
    PageRangeSet s;
    s.SetPageCount(c.pages);
    s.SetKind(c.kind);
    s.SetFilter(c.filter);
    s.SetReversed(c.reversed);
    EXPECT_EQ(Pages(s), c.selected) << c.kind << " " << c.filter;
    EXPECT_EQ(s.GetCount(), static_cast<int32_t>(c.selected.size())) << c.kind << " " << c.filter;
    // Every way of handing out the pages agrees with the count.
    EXPECT_EQ(s.FirstPage(), c.selected.empty() ? -1 : c.selected.front());
    QKArray<int32_t> list;
    // ToList returns false for a document without pages, yet the list must still come out empty.
    ASSERT_EQ(s.ToList(&list, false), c.pages > 0);
    EXPECT_EQ(std::vector<int32_t>(list.begin(), list.end()), c.selected);
    QKBitSet bits;
    int32_t yielded = -1;
    ASSERT_TRUE(s.ToBitSet(&bits, &yielded));
    EXPECT_EQ(yielded, static_cast<int32_t>(c.selected.size()));
    EXPECT_EQ(bits.Size(), static_cast<uint32_t>(c.pages));
  }
  PageRangeSet none;
  none.SetKind(1);
  EXPECT_EQ(none.NextPage(nullptr, true), -1);
  EXPECT_EQ(none.GetCount(), 0);
}

// Counts of the largest documents: half of an odd page count, rounded up, stays within int32.
TEST(PageRangeSet, CountsOfTheLargestPageCounts) {
  // INT32_MAX is 2147483647, so it has (2147483647 + 1) / 2 = 1073741824 odd page numbers, and
  // that sum taken in int32 would overflow.
  struct Case {
    int32_t kind, filter;
    int32_t ofMax, ofMaxLessOne;  // the counts for INT32_MAX and INT32_MAX - 1 pages
  } cases[] = {
      {1, 1, INT32_MAX, INT32_MAX - 1},   {1, 4, 1073741824, 1073741823}, {1, 5, 1073741823, 1073741823},
      {4, 1, 1073741824, 1073741823},     {5, 1, 1073741823, 1073741823}, {2, 1, 1, 1},
      {3, 4, 1, 1},                       {0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    for (const bool largest : {true, false}) {
      PageRangeSet s;
      s.SetPageCount(largest ? INT32_MAX : INT32_MAX - 1);
      s.SetKind(c.kind);
      s.SetFilter(c.filter);
      EXPECT_EQ(s.GetCount(), largest ? c.ofMax : c.ofMaxLessOne) << c.kind << " " << c.filter << " " << largest;
    }
  }
}

TEST(PageRangeSet, SetRange) {
  PageRangeSet s;
  s.SetPageCount(10);
  // Takes zero-based indexes and selects the range without a SetKind call. A last index from 0 up
  // to below the first is raised to it, so 3 and 1 become page 4 alone.
  s.SetRange(3, 1);
  EXPECT_EQ(std::u16string(s.Text().Text()), u"4-4");
  EXPECT_EQ(Pages(s), (std::vector<int32_t>{3}));
  // A negative last index means up to the end: page 10 here, but left open when the page count is
  // not known.
  s.SetRange(0, -1);
  EXPECT_EQ(std::u16string(s.Text().Text()), u"1-10");
  EXPECT_EQ(s.GetCount(), 10);
  PageRangeSet open;
  open.SetRange(2, -1);
  EXPECT_EQ(std::u16string(open.Text().Text()), u"3-");
  // The largest index: its number still fits the text, which reads back to the same range.
  struct Case {
    // A page number is index + 1, which would overflow for INT32_MAX, so the number stops at
    // 2147483647. A negative first index reads as 0.
    int32_t pages, first, last;
    std::u16string text;
  } extremes[] = {
      {0, INT32_MAX, INT32_MAX, u"2147483647-2147483647"},
      {0, INT32_MAX - 1, -5, u"2147483647-"},
      {0, INT32_MIN, INT32_MIN, u"1-"},
      {INT32_MAX, INT32_MAX, -1, u"2147483647-2147483647"},
  };
  for (const Case& c : extremes) {
    PageRangeSet set, again;
    set.SetPageCount(c.pages);
    again.SetPageCount(c.pages);
    set.SetRange(c.first, c.last);
    EXPECT_EQ(std::u16string(set.Text().Text()), c.text) << c.first << " " << c.last;
    ASSERT_TRUE(again.ParseText(set.Text().Text()));
    ASSERT_EQ(again.Ranges().count, 1u);
    EXPECT_EQ(again.Ranges()[0].first, set.Ranges()[0].first);
    EXPECT_EQ(again.Ranges()[0].last, set.Ranges()[0].last);
  }
}

// Whatever a text parses to, its formatted text parses back to the same pages in the same order.
TEST(PageRangeSet, FormattedTextParsesBackToTheSamePages) {
  const char16_t* pieces[] = {u"1",  u"3",  u"10", u"12", u"0",   u"^",    u"^1", u"^3", u"^15", u"^0",
                              u"-",  u"-",  u", ", u";",  u" ",   u"x",    u"2147483647",  u"2147483648",
                              u"99999999999", u"^2147483649", u"007"};
  // The fixed seed gives the same texts on each run, so a failing round can be repeated.
  uint32_t state = 12345;
  auto next = [&](uint32_t bound) {
    state = state * 1103515245u + 12345u;
    // The lowest bits of such a generator repeat in short cycles, so eight are shifted out first.
    return (state >> 8) % bound;
  };
  const int32_t pageCounts[] = {0, 1, 2, 5, 10, INT32_MAX};
  for (int round = 0; round < 4000; ++round) {
    std::u16string text;
    for (uint32_t n = 1 + next(6); n > 0; --n) text += pieces[next(std::size(pieces))];
    const int32_t pages = pageCounts[next(std::size(pageCounts))];
    PageRangeSet first, second;
    for (PageRangeSet* s : {&first, &second}) {
      s->SetPageCount(pages);
      s->SetKind(PageRangeSet::kRanges);
    }
    if (!first.ParseText(text.c_str())) continue;
    const std::u16string formatted = Format(first);
    const std::string where(text.begin(), text.end());
    ASSERT_TRUE(second.ParseText(formatted.c_str())) << where << " on " << pages;
    EXPECT_EQ(first.GetCount(), second.GetCount()) << where << " on " << pages;
    // On INT32_MAX pages a range such as 1- would yield over two billion entries, so there only
    // the counts are compared.
    if (pages <= 10) {
      EXPECT_EQ(Pages(first), Pages(second)) << where << " on " << pages;
    }
    EXPECT_EQ(Format(second), formatted) << where << " on " << pages;
  }
}

TEST(PageRangeSet, PageListValuesOutsideTheDocumentAreSkipped) {
  PageRangeSet s;
  s.SetPageCount(5);
  s.SetKind(PageRangeSet::kList);
  // Valid indexes on 5 pages are 0 to 4, so three of these values are skipped and the rest keep
  // their order.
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
  // Holds for a page list even though the four pages left, 1 to 4, are consecutive.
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
  // The run flag is 1 on the first page of a range and 0 on the others: 3-4 yields index 2 with 1,
  // then index 3 with 0.
  EXPECT_EQ(got, (std::vector<std::pair<int32_t, int32_t>>{{2, 1}, {3, 0}, {1, 1}, {8, 1}, {7, 0}}));
  EXPECT_EQ(run, 0);
  s.SetReversed(true);
  // Reversal turns around the order of the ranges as well as the pages within each.
  EXPECT_EQ(Pages(s), (std::vector<int32_t>{7, 8, 1, 3, 2}));
  QKArray<int32_t> list;
  ASSERT_TRUE(s.ToList(&list, true));
  // Sorting respects the reversal, so the list runs downwards.
  EXPECT_EQ(std::vector<int32_t>(list.begin(), list.end()), (std::vector<int32_t>{8, 7, 3, 2, 1}));
  ASSERT_TRUE(s.ToList(&list, false));
  EXPECT_EQ(list.count, 5u);
}

TEST(PageRangeSet, ValidateAndCopy) {
  PageRangeSet s;
  s.SetPageCount(3);
  s.SetKind(PageRangeSet::kCurrentRect);
  s.SetCurrentPage(5, PageRect{0, 10, 10, 0});
  // The argument is the kind to fall back to when the current one cannot be used; here page 5 lies
  // outside a document of 3 pages.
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
  // Copying a set onto itself must keep its contents.
  copy.CopyFrom(copy);
  EXPECT_EQ(copy.GetCount(), 1);
}

}  // namespace
