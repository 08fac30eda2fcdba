// The scriptable page range: its methods over the set, which foreign objects it refuses, and how it loads
// from and saves to settings nodes (the kind each stored node comes back with, and the keys a save writes,
// seen through the JSON form).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "auxsvc/lists/BitArray.h"
#include "auxsvc/lists/Lists.h"
#include "auxsvc/pagerange/PageRange.h"
#include "settings/items/CabItemRef.h"
#include "settings/items/TreeText.h"
#include "settings/json/JsonForm.h"
#include "settings/json/JsonText.h"
#include "support/FailAllocations.h"

namespace qk::auxsvc {
namespace {

using settings::tree::ItemPtr;

// Owns the one reference CreatePageRange hands out and releases it at the end of the test. It must
// not be copied, since both copies would release the same reference. A failed creation leaves the
// pointer null, which the destructor allows for but the arrow operator does not.
struct RangePtr {
  IPageRange* p = nullptr;
  RangePtr() { EXPECT_EQ(CreatePageRange(&p), S_OK); }
  ~RangePtr() {
    if (p) p->Release();
  }
  IPageRange* operator->() const { return p; }
};

// Copies the list out through its interface, sized once by get_Count, so tests can compare whole
// vectors.
std::vector<LONG> Values(IIntegerList* list) {
  LONG n = 0;
  list->get_Count(&n);
  std::vector<LONG> out(static_cast<size_t>(n));
  for (LONG i = 0; i < n; ++i) list->get_Item(i, &out[static_cast<size_t>(i)]);
  return out;
}

// Takes ownership of the string: it is copied and then freed, so the caller must not use or free
// it afterwards. A null string becomes <null>, which keeps it apart from an empty one.
std::u16string Text(BSTR b) {
  std::u16string s = b ? std::u16string(AsU16(b), SysStringLen(b)) : u"<null>";
  SysFreeString(b);
  return s;
}

// JSON with the members of every object in name order (a dictionary keeps its own order).
std::string Canonical(const settings::json::JsonValue& v) {
  using settings::json::JsonType;
  // Cuts each UTF-16 unit to a char, which is enough for the ASCII names and values used in these
  // tests.
  const auto narrow = [](std::u16string_view s) { return std::string(s.begin(), s.end()); };
  switch (v.Type()) {
    case JsonType::kString: return '"' + narrow(v.Text()) + '"';
    case JsonType::kArray:
    case JsonType::kObject: {
      const bool object = v.Type() == JsonType::kObject;
      std::vector<std::string> parts;
      for (uint32_t i = 0; i < v.ChildCount(); ++i)
        parts.push_back((object ? '"' + narrow(v.ChildAt(i)->Name()) + "\":" : "") + Canonical(*v.ChildAt(i)));
      // Sorts the finished member strings, quotes included. The closing quote sorts before
      // letters, so Current comes ahead of CurrentRect. Arrays are left alone because their order
      // is part of the value.
      if (object) std::sort(parts.begin(), parts.end());
      std::string out(1, object ? '{' : '[');
      for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
      return out + (object ? '}' : ']');
    }
    // The remaining types are written with the text the value itself carries, without quotes.
    default: return narrow(v.Text());
  }
}

// A failed conversion gives a lone dash, which cannot equal the JSON of any object.
std::string JsonOf(settings::DataItemT* item) {
  settings::json::JsonValue value;
  if (!settings::ItemToJson(item, value, 0)) return "-";
  return Canonical(value);
}

// Runs one object through its methods in sequence, so each step builds on the page count, kind,
// text and reversal left by the earlier ones.
TEST(PageRange, MethodsOverTheSet) {
  RangePtr r;
  ASSERT_EQ(r->put_PageCount(10), S_OK);
  ASSERT_EQ(r->put_Kind(PageRangeSet::kRanges), S_OK);

  // A text without digit, dash or caret stores nothing, but is kept as the source text.
  BSTR none = AllocBstr(u"none");
  EXPECT_EQ(r->put_RangeText(none), S_FALSE);
  SysFreeString(none);
  BSTR text = nullptr;
  EXPECT_EQ(r->get_RangeText(&text), S_OK);
  EXPECT_EQ(Text(text), u"");
  EXPECT_EQ(r->get_SourceText(&text), S_OK);
  EXPECT_EQ(Text(text), u"none");

  BSTR ranges = AllocBstr(u"8-10, 1-3");
  EXPECT_EQ(r->put_RangeText(ranges), S_OK);
  SysFreeString(ranges);
  // Reading the text back keeps the ranges in the order they were given, not in page order.
  EXPECT_EQ(r->get_RangeText(&text), S_OK);
  EXPECT_EQ(Text(text), u"8-10, 1-3");
  LONG count = 0;
  EXPECT_EQ(r->get_Count(&count), S_OK);
  // Three pages from 8-10 and three from 1-3.
  EXPECT_EQ(count, 6);

  IIntegerList* list = nullptr;
  ASSERT_EQ(CreateIntegerList(&list), S_OK);
  list->Insert(99, -1);  // replaced, not added to
  EXPECT_EQ(r->GetPages(list, VARIANT_FALSE), S_OK);
  EXPECT_EQ(Values(list), (std::vector<LONG>{7, 8, 9, 0, 1, 2}));
  EXPECT_EQ(r->put_IsReversed(VARIANT_TRUE), S_OK);
  // With sorting asked for and reversal on, the pages come out from highest to lowest.
  EXPECT_EQ(r->GetPages(list, VARIANT_TRUE), S_OK);
  EXPECT_EQ(Values(list), (std::vector<LONG>{9, 8, 7, 2, 1, 0}));

  IBitArray* bits = nullptr;
  // Starts with a single bit, so the size of 10 checked below shows that GetPageBits resizes the
  // array to the page count.
  ASSERT_EQ(CreateBitArray(1, &bits), S_OK);
  EXPECT_EQ(r->GetPageBits(bits), S_OK);
  LONG size = 0, set = 0;
  bits->get_Size(&size);
  // The span of 100 reaches past the 10 bits of the array, and still just the set ones are
  // counted.
  bits->CountSetBits(0, 100, &set);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(set, 6);

  // Enumeration: the last page, then S_FALSE with page 0.
  EXPECT_EQ(r->put_IsReversed(VARIANT_FALSE), S_OK);
  LONG page = -5;
  VARIANT_BOOL run = 0, valid = 0;
  EXPECT_EQ(r->NextPage(VARIANT_TRUE, &page, &run, &valid), S_OK);
  EXPECT_EQ(page, 7);
  EXPECT_EQ(run, VARIANT_TRUE);
  EXPECT_EQ(valid, VARIANT_TRUE);
  // Five more steps after the first make six pages in all, ending on index 2, the last page of
  // 1-3. The two flag pointers may be null.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r->NextPage(VARIANT_FALSE, &page, nullptr, nullptr), S_OK);
  EXPECT_EQ(page, 2);
  EXPECT_EQ(r->NextPage(VARIANT_FALSE, &page, &run, &valid), S_FALSE);
  EXPECT_EQ(page, 0);
  EXPECT_EQ(run, VARIANT_FALSE);
  EXPECT_EQ(valid, VARIANT_FALSE);

  // A page list from an IntegerList and back.
  list->Clear();
  // An index of -1 appends, so the list holds 4 and then 1, and that order must survive the way
  // through the page range.
  list->Insert(4, -1);
  list->Insert(1, -1);
  EXPECT_EQ(r->SetPageList(list), S_OK);
  VARIANT_BOOL has = 0;
  EXPECT_EQ(r->get_HasPageList(&has), S_OK);
  EXPECT_EQ(has, VARIANT_TRUE);
  list->Clear();
  EXPECT_EQ(r->GetPageList(list), S_OK);
  EXPECT_EQ(Values(list), (std::vector<LONG>{4, 1}));
  // A null list clears the stored one and counts as success.
  EXPECT_EQ(r->SetPageList(nullptr), S_OK);
  EXPECT_EQ(r->get_HasPageList(&has), S_OK);
  EXPECT_EQ(has, VARIANT_FALSE);

  bits->Release();
  list->Release();
}

// The stored rectangle is checked against the page it belongs to whenever it is asked for, so the
// order in which page, rectangle and page count are set matters for what the getters report.
TEST(PageRange, RectanglesCrossAsLeftBottomRightTop) {
  RangePtr r;
  const double rect[4] = {0, 0, 100, 50};  // left, bottom, right, top
  EXPECT_EQ(r->put_CurrentPage(3), S_OK);
  EXPECT_EQ(r->SetCurrentPageRect(rect), S_OK);
  VARIANT_BOOL has = VARIANT_TRUE;
  r->get_HasCurrentPageRect(&has);
  EXPECT_EQ(has, VARIANT_FALSE);  // page 3 of a document without pages
  // Filled with ones so that the zeros expected below prove the call wrote all four values.
  double out[4] = {1, 1, 1, 1};
  r->GetCurrentPageRect(out);
  EXPECT_EQ(std::vector<double>(out, out + 4), std::vector<double>(4, 0.0));
  // The rectangle was kept although it read as zeros: once page 3 is inside the document, it is
  // reported again without being set anew.
  r->put_PageCount(10);
  r->get_HasCurrentPageRect(&has);
  EXPECT_EQ(has, VARIANT_TRUE);
  r->GetCurrentPageRect(out);
  EXPECT_EQ(std::vector<double>(out, out + 4), std::vector<double>(rect, rect + 4));
  // Moving the current page keeps the rectangle while the old page was a page of the document.
  r->put_CurrentPage(4);
  r->get_HasCurrentPageRect(&has);
  EXPECT_EQ(has, VARIANT_TRUE);
  // Leaving page 4 for 40 still starts from a valid page. The next move starts from 40, which a
  // document of 10 pages does not have, and that one loses the rectangle.
  r->put_CurrentPage(40);
  r->put_CurrentPage(4);
  r->get_HasCurrentPageRect(&has);
  EXPECT_EQ(has, VARIANT_FALSE);

  // In the order left, bottom, right, top this has its bottom at 50 and its top at 0, so it does
  // not count as a rectangle.
  const double upsideDown[4] = {0, 50, 100, 0};
  r->SetCustom(2, upsideDown);
  r->get_HasCustomRect(&has);
  EXPECT_EQ(has, VARIANT_FALSE);
  r->SetCustom(2, rect);
  r->get_HasCustomRect(&has);
  EXPECT_EQ(has, VARIANT_TRUE);
  LONG page = 0;
  EXPECT_EQ(r->GetCustom(&page, out), S_OK);
  EXPECT_EQ(page, 2);
  EXPECT_EQ(std::vector<double>(out, out + 4), std::vector<double>(rect, rect + 4));
  // Both outputs are optional here, unlike the single output of GetCurrentPageRect.
  EXPECT_EQ(r->GetCustom(nullptr, nullptr), S_OK);
}

// The calls run while the table is being built, in the order of its rows and on one object; the
// loop afterwards only compares results. A missing output gives E_POINTER, while a null text is
// treated like one that selects nothing and a null rectangle is accepted.
TEST(PageRange, NullOutPointersAndArguments) {
  RangePtr r;
  struct Case {
    const char* name;
    HRESULT hr;
    HRESULT expected;
  } cases[] = {
      {"Kind", r->get_Kind(nullptr), E_POINTER},
      {"Parity", r->get_Parity(nullptr), E_POINTER},
      {"HasRanges", r->get_HasRanges(nullptr), E_POINTER},
      {"RangeText", r->get_RangeText(nullptr), E_POINTER},
      {"SourceText", r->get_SourceText(nullptr), E_POINTER},
      {"HasPageList", r->get_HasPageList(nullptr), E_POINTER},
      {"GetPageList", r->GetPageList(nullptr), E_POINTER},
      {"CurrentPage", r->get_CurrentPage(nullptr), E_POINTER},
      {"GetCurrentPageRect", r->GetCurrentPageRect(nullptr), E_POINTER},
      {"HasCurrentPage", r->get_HasCurrentPage(nullptr), E_POINTER},
      {"HasCurrentPageRect", r->get_HasCurrentPageRect(nullptr), E_POINTER},
      {"HasCustomRect", r->get_HasCustomRect(nullptr), E_POINTER},
      {"IsReversed", r->get_IsReversed(nullptr), E_POINTER},
      {"PageCount", r->get_PageCount(nullptr), E_POINTER},
      {"Count", r->get_Count(nullptr), E_POINTER},
      {"IsEmpty", r->get_IsEmpty(nullptr), E_POINTER},
      {"GetPageBits", r->GetPageBits(nullptr), E_POINTER},
      {"GetPages", r->GetPages(nullptr, VARIANT_TRUE), E_POINTER},
      {"Load", r->Load(nullptr, 0), E_POINTER},
      {"Save", r->Save(nullptr), E_POINTER},
      {"CopyFrom", r->CopyFrom(nullptr), E_INVALIDARG},
      {"RangeText(null)", r->put_RangeText(nullptr), S_FALSE},
      {"SetCurrentPageRect(null)", r->SetCurrentPageRect(nullptr), S_OK},
  };
  for (const Case& c : cases) EXPECT_EQ(c.hr, c.expected) << c.name;
}

TEST(PageRange, ForeignListsBitArraysAndRangesAreRefused) {
  RangePtr r, other;
  INumberList* numbers = nullptr;
  ASSERT_EQ(CreateNumberList(&numbers), S_OK);
  IIntegerList* integers = nullptr;
  ASSERT_EQ(CreateIntegerList(&integers), S_OK);
  // Objects of this system of another class, passed where a list, bit array or page range is expected.
  auto* notIntegers = reinterpret_cast<IIntegerList*>(numbers);
  // The casts change only the static type, so the methods under test have to find out the real
  // class of the object before using it as the expected one.
  auto* notBits = reinterpret_cast<IBitArray*>(integers);
  auto* notRange = reinterpret_cast<IPageRange*>(integers);
  EXPECT_EQ(r->GetPageList(notIntegers), E_INVALIDARG);
  EXPECT_EQ(r->SetPageList(notIntegers), E_INVALIDARG);
  EXPECT_EQ(r->GetPages(notIntegers, VARIANT_FALSE), E_INVALIDARG);
  EXPECT_EQ(r->GetPageBits(notBits), E_INVALIDARG);
  EXPECT_EQ(r->CopyFrom(notRange), E_INVALIDARG);
  // The refused list must be left as it was, here still empty.
  LONG n = -1;
  numbers->get_Count(&n);
  EXPECT_EQ(n, 0);

  BSTR text = AllocBstr(u"2-4");
  other->put_PageCount(9);
  other->put_Kind(PageRangeSet::kRanges);
  other->put_RangeText(text);
  SysFreeString(text);
  EXPECT_EQ(r->CopyFrom(other.p), S_OK);
  // Copying from itself succeeds and must keep what the copy before brought over: the 3 pages of
  // 2-4.
  EXPECT_EQ(r->CopyFrom(r.p), S_OK);
  r->get_Count(&n);
  EXPECT_EQ(n, 3);
  numbers->Release();
  integers->Release();
}

TEST(PageRange, NodesReachOnlyThroughItemPeers) {
  // A dispatch object that is no item peer of this build.
  RangePtr r, node;
  // A page range is itself a dispatch object, which makes it a handy argument that is not a
  // settings item.
  IDispatch* d = node.p;
  EXPECT_TRUE(FAILED(r->Load(d, 0)));
  EXPECT_TRUE(FAILED(r->Save(d)));
}

// ---- settings nodes ----

struct LoadCase {
  // Text form of the settings node, where the letter before a value gives its type: i for
  // integers, s for strings, d for doubles and b for booleans.
  const char* node;
  int32_t pages;
  uint32_t flags;
  // S_OK when the stored kind was kept, or was missing or unknown, and S_FALSE when another kind
  // had to take its place.
  HRESULT result;
  int32_t kind;
  std::vector<int32_t> enumerated;  // pages in enumeration order
};

// Pages in the order the set hands them out, so filter and reversal show in the result.
std::vector<int32_t> Enumerate(PageRangeSet& set) {
  std::vector<int32_t> out;
  for (int32_t p = set.NextPage(nullptr, true); p >= 0; p = set.NextPage(nullptr, false)) out.push_back(p);
  return out;
}

TEST(PageRangeLoad, StoredKindsAreKeptOrReplaced) {
  const uint32_t current = kLoadCurrent, rect = kLoadCurrent | kLoadCurrentRect;
  // Stored page values are zero-based, so Current 9 is the last page of ten and 10 is outside.
  // Data is read only with its flag: kind 8 without kLoadCurrent stays the current page kind but
  // yields nothing. When a kind cannot be kept, the rows show all pages, the current page, a page
  // list or the ranges kind stepping in, depending on the flags and the data present.
  const LoadCase cases[] = {
      // Odd and even page kinds are never kept: the ranges kind takes their place.
      {"{Type:i4}", 10, 0, S_FALSE, PageRangeSet::kRanges, {}},
      {"{Type:i5,Text:s\"2\"}", 10, 0, S_FALSE, PageRangeSet::kRanges, {1}},
      {"{Type:i0}", 10, 0, S_OK, PageRangeSet::kNothing, {}},
      {"{Type:i6,Text:s\"3-4\"}", 10, 0, S_OK, PageRangeSet::kRanges, {2, 3}},
      // A page list keeps the list kind, with the pages outside the document dropped.
      {"{Type:i7,Array:[i2,i5,i-1,i40]}", 10, kLoadArray | current, S_OK, PageRangeSet::kList, {2, 5}},
      {"{Type:i7,Array:[i2]}", 10, current, S_FALSE, PageRangeSet::kRanges, {}},
      {"{Type:i7,Array:[i-1],Current:i3}", 10, kLoadArray | current, S_FALSE, PageRangeSet::kCurrent, {3}},
      {"{Type:i8,Array:[i2],Current:i9}", 10, kLoadArray, S_OK, PageRangeSet::kCurrent, {}},
      {"{Type:i8,Array:[i2],Current:i10}", 10, kLoadArray | current, S_FALSE, PageRangeSet::kList, {2}},
      {"{Type:i8,Current:i9}", 10, current, S_OK, PageRangeSet::kCurrent, {9}},
      // All pages only with its flag; first and last page not when the selection must not be empty.
      {"{Type:i1}", 3, 0, S_FALSE, PageRangeSet::kRanges, {}},
      {"{Type:i1}", 3, kLoadAllowAll, S_OK, PageRangeSet::kAll, {0, 1, 2}},
      {"{Type:i3}", 3, 0, S_OK, PageRangeSet::kLast, {2}},
      {"{Type:i3}", 3, kLoadNotEmpty | kLoadAllowAll, S_FALSE, PageRangeSet::kAll, {0, 1, 2}},
      {"{Type:i2}", 3, kLoadNotEmpty | current, S_FALSE, PageRangeSet::kRanges, {}},
      // Current page with a rectangle: kept without both flags, else only with a page and a valid rectangle.
      {"{Type:i9}", 10, current, S_OK, PageRangeSet::kCurrentRect, {}},
      {"{Type:i9,Current:i1,CurrentRect:{left:d0,bottom:d0,right:d5,top:d5}}", 10, rect, S_OK,
       PageRangeSet::kCurrentRect, {1}},
      {"{Type:i9,Current:i1,CurrentRect:{left:d0,bottom:d5,right:d5,top:d0}}", 10, rect, S_FALSE,
       PageRangeSet::kCurrent, {1}},
      {"{Type:i10,Custom:i4,CustomRect:{left:d0,bottom:d0,right:d5,top:d5}}", 10, kLoadCustom, S_OK,
       PageRangeSet::kCustomRect, {4}},
      {"{Type:i10,Custom:i4,CustomRect:{left:d0,bottom:d0,right:d5,top:d5}}", 10, 0, S_FALSE,
       PageRangeSet::kRanges, {}},
      {"{Type:i10,Custom:i4}", 10, kLoadCustom, S_FALSE, PageRangeSet::kRanges, {}},
      // A missing or unknown kind falls back without counting as replaced.
      {"{Text:s\"2\"}", 10, 0, S_OK, PageRangeSet::kRanges, {1}},
      {"{Type:i11,Text:s\"2\"}", 10, kLoadAllowAll, S_OK, PageRangeSet::kAll, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      // An empty selection that must not be empty becomes all pages, or the current page.
      {"{Type:i6,Text:s\"x\"}", 10, kLoadNotEmpty | kLoadAllowAll, S_FALSE, PageRangeSet::kAll,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"{Type:i6,Current:i5}", 10, kLoadNotEmpty | current, S_FALSE, PageRangeSet::kCurrent, {5}},
      {"{Type:i6}", 10, kLoadNotEmpty, S_OK, PageRangeSet::kRanges, {}},
      {"{Type:i6}", 0, kLoadNotEmpty | kLoadAllowAll, S_OK, PageRangeSet::kRanges, {}},
      // Filter and reversal only with their flags; unknown filters read as all pages.
      {"{Type:i6,Text:s\"1-5\",Filter:i4,Reversed:b1}", 10, kLoadFilter | kLoadReversed, S_OK,
       PageRangeSet::kRanges, {4, 2, 0}},
      {"{Type:i6,Text:s\"1-5\",Filter:i4,Reversed:b1}", 10, 0, S_OK, PageRangeSet::kRanges, {0, 1, 2, 3, 4}},
      {"{Type:i6,Text:s\"1-3\",Filter:i3}", 10, kLoadFilter, S_OK, PageRangeSet::kRanges, {0, 1, 2}},
  };
  for (const LoadCase& c : cases) {
    ItemPtr node = settings::tree::Load(c.node);
    ASSERT_TRUE(node) << c.node;
    PageRangeSet set;
    // Has to come before loading, which judges the stored pages against this count. Loading leaves
    // the count itself unchanged, as checked below.
    set.SetPageCount(c.pages);
    EXPECT_EQ(LoadPageRange(set, node.get(), c.flags), c.result) << c.node << " flags " << std::hex << c.flags;
    EXPECT_EQ(set.Kind(), c.kind) << c.node << " flags " << std::hex << c.flags;
    EXPECT_EQ(set.PageCount(), c.pages);
    EXPECT_EQ(Enumerate(set), c.enumerated) << c.node << " flags " << std::hex << c.flags;
  }
}

TEST(PageRangeLoad, TheNullItemIsRefused) {
  ItemPtr node = settings::tree::Load("{Type:i6}");
  // Refers to a member the node does not have, so the pointer is valid but the item behind it is
  // null.
  settings::CabItemRef missing(node.get(), u"nothing");
  PageRangeSet set;
  EXPECT_EQ(LoadPageRange(set, &missing, 0), E_INVALIDARG);
  EXPECT_EQ(SavePageRange(set, &missing), E_INVALIDARG);
  // The function answers a null pointer with E_INVALIDARG, while the Load method of the object
  // gives E_POINTER for it.
  EXPECT_EQ(LoadPageRange(set, nullptr, 0), E_INVALIDARG);
}

TEST(PageRangeSave, AnEmptyNodeGetsExactlyTheFourKeys) {
  ItemPtr node = settings::tree::Load("{}");
  PageRangeSet set;
  set.SetPageCount(10);
  set.SetKind(PageRangeSet::kRanges);
  set.ParseText(u"2-3");
  // The current page and the page list are set but must not show up in the result: they are saved
  // only into members the node already has.
  set.SetCurrentPage(1, PageRect{0, 5, 5, 0});
  const int32_t list[] = {4};
  set.SetPageList(list, 1);
  ASSERT_EQ(SavePageRange(set, node.get()), S_OK);
  EXPECT_EQ(JsonOf(node.get()), R"({"Filter":1,"Reversed":false,"Text":"2-3","Type":6})");
}

TEST(PageRangeSave, ExistingMembersAreWrittenAndReadBack) {
  // The members are present with other values and shapes, an array of three and a rectangle with
  // one side, so the save has to shorten the one and complete the other.
  ItemPtr node = settings::tree::Load(
      "{Custom:i0,CustomRect:{},Array:[i9,i9,i9],Current:i0,CurrentRect:{left:d1}}");
  PageRangeSet set;
  set.SetPageCount(10);
  set.SetKind(PageRangeSet::kList);
  set.SetFilter(PageRangeSet::kEvenNumbers);
  set.SetReversed(true);
  set.SetCustomPage(12, PageRect{1, 2, 3, 0});  // not a page of the document: its rectangle saves as zeros
  set.SetCurrentPage(3, PageRect{0, 5, 5, 0});
  const int32_t list[] = {1, 5};
  set.SetPageList(list, 2);
  ASSERT_EQ(SavePageRange(set, node.get()), S_OK);
  EXPECT_EQ(JsonOf(node.get()),
            R"({"Array":[1,5],"Current":3,)"
            R"("CurrentRect":{"bottom":0,"left":0,"right":5,"top":5},"Custom":12,)"
            R"("CustomRect":{"bottom":0,"left":0,"right":0,"top":0},)"
            R"("Filter":5,"Reversed":true,"Text":"","Type":7})");

  PageRangeSet back;
  back.SetPageCount(10);
  // Reads back all the optional data. The two flags that steer the choice of kind, kLoadAllowAll
  // and kLoadNotEmpty, are left out.
  const uint32_t all = kLoadReversed | kLoadCurrent | kLoadCurrentRect | kLoadCustom | kLoadArray | kLoadFilter;
  EXPECT_EQ(LoadPageRange(back, node.get(), all), S_OK);
  EXPECT_EQ(back.Kind(), PageRangeSet::kList);
  EXPECT_EQ(back.Filter(), PageRangeSet::kEvenNumbers);
  EXPECT_TRUE(back.Reversed());
  EXPECT_EQ(back.CurrentPage(), 3);
  EXPECT_EQ(back.CurrentRect().right, 5);
  // The node holds 12, which is not a page of a document with 10 pages, so it comes back as no
  // page.
  EXPECT_EQ(back.CustomPage(), -1);
  // Indexes 1 and 5 are page numbers 2 and 6, so both pass the even filter, and the reversal puts
  // 5 first.
  EXPECT_EQ(Enumerate(back), (std::vector<int32_t>{5, 1}));
}

// Node, set and list are made anew for each trial and outside the first callable given to
// RunTrial, so that callable holds just the one operation under test. The second callable then
// checks the outcome.
TEST(PageRangeMemory, LoadSaveAndListsFailCleanly) {
  for (AllocationFailures mode : test::kFailureModes) {
    const int64_t loads = test::WalkAllocationFailures([&](int64_t n) {
      ItemPtr node = settings::tree::Load("{Type:i7,Array:[i2,i5,i40],Text:s\"1-3, 6\",Current:i1}");
      PageRangeSet set;
      set.SetPageCount(10);
      HRESULT hr = E_FAIL;
      return test::RunTrial(
          n, mode, [&] { return (hr = LoadPageRange(set, node.get(), kLoadArray | kLoadCurrent)) == S_OK; },
          [&](bool, bool ok) {
            if (ok) {
              EXPECT_EQ(Enumerate(set), (std::vector<int32_t>{2, 5}));
            } else {
              // A load that fails must report the lack of memory itself, not a replaced kind.
              EXPECT_EQ(hr, E_OUTOFMEMORY);
            }
          });
    });
    EXPECT_GT(loads, 0);
    const int64_t saves = test::WalkAllocationFailures([&](int64_t n) {
      ItemPtr node = settings::tree::Load("{Array:[i1]}");
      PageRangeSet set;
      set.SetPageCount(10);
      // Parsing a text does not choose the ranges kind, which is why the saved Type below is 0.
      set.ParseText(u"1-3");
      const int32_t list[] = {2, 3, 4};
      set.SetPageList(list, 3);
      HRESULT hr = S_OK;
      return test::RunTrial(
          n, mode, [&] { return (hr = SavePageRange(set, node.get())) == S_OK; },
          [&](bool, bool ok) {
            if (ok) {
              EXPECT_EQ(JsonOf(node.get()), R"({"Array":[2,3,4],"Filter":1,"Reversed":false,"Text":"1-3","Type":0})");
            } else {
              // Saving reports a plain failure here, where loading names the lack of memory.
              EXPECT_EQ(hr, E_FAIL);
            }
          });
    });
    EXPECT_GT(saves, 0);
    const int64_t lists = test::WalkAllocationFailures([&](int64_t n) {
      RangePtr r;
      IIntegerList* list = nullptr;
      EXPECT_EQ(CreateIntegerList(&list), S_OK);
      r->put_PageCount(20);
      // Indexes 2 to 12 inclusive make 12 - 2 + 1 = 11 pages.
      r->SetRange(2, 12);
      // The result is kept in a variable because the list must be released before the trial
      // returns.
      const bool failed = test::RunTrial(
          n, mode, [&] { return r->GetPages(list, VARIANT_TRUE) == S_OK; },
          [&](bool, bool ok) {
            if (ok) {
              EXPECT_EQ(Values(list).size(), 11u);
            }
          });
      list->Release();
      return failed;
    });
    EXPECT_GT(lists, 0);
  }
}

}  // namespace
}  // namespace qk::auxsvc
