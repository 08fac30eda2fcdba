// Case tables, case cells and the value check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "settings/items/ItemTemplate.h"
#include "settings/items/ItemTypes.h"
#include "support/FailAllocations.h"
#include "DoubleBits.h"

namespace qk::settings {
namespace {

// Copies the bits unchanged, because IntTemplate needs this exact pattern inside its range
// entries; a numeric conversion would give a different double.
double Marker() {
  double d;
  std::memcpy(&d, &kRangeMarkerBits, 8);
  return d;
}

// Reads up to the terminator, so the stored name must end in a zero unit. The index is not
// checked: callers keep it below count.
std::u16string NameAt(const CaseTable* table, uint32_t i) {
  return std::u16string(reinterpret_cast<const char16_t*>(table->entries[i].name));
}

TEST(CaseTable, BuildKeepsOneEntryPerNameAndTheLaterValue) {
  // The pair with the null name ends the list. Low comes twice, with 0 and then 1, so three named
  // pairs give two entries and Low keeps 1.
  const CasePair pairs[] = {{u"Low", 0}, {u"High", 2}, {u"Low", 1}, {nullptr, 0}};
  CaseTable* table = CaseTable::Build(pairs, "levels", true);
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->count, 2u);
  EXPECT_EQ(NameAt(table, 0), u"Low");  // shorter first
  EXPECT_EQ(table->entries[0].value, 1u);
  EXPECT_EQ(table->entries[0].length, 8u);  // 3 characters and the terminator
  EXPECT_STREQ(table->text, "levels");
  CaseTable::Free(table);
}

TEST(CaseTable, FindAnswersTheIndexOrTheComplementOfTheInsertionPoint) {
  const CasePair pairs[] = {{u"A", 1}, {u"BB", 2}, {nullptr, 0}};
  CaseTable* table = CaseTable::Build(pairs, nullptr, false);
  // The order is A (4 bytes), then BB (6 bytes). C is as long as A but sorts after it, so it would
  // go in at 1 and gives ~1, which is -2. AAA is longer than both and gives ~2. The complement
  // keeps a miss at position 0 negative, apart from a hit at 0.
  struct Case {
    const char16_t* name;
    int32_t expected;
  } cases[] = {{u"A", 0}, {u"BB", 1}, {u"C", ~1}, {u"0", ~0}, {u"ZZ", ~2}, {u"AAA", ~2}};
  for (const Case& c : cases) {
    // Find takes the size in bytes with the terminator: BB is 2 * 2 + 2 = 6. The failure message
    // turns that back into 6 / 2 - 1 = 2 characters.
    const uint32_t bytes = static_cast<uint32_t>(std::char_traits<char16_t>::length(c.name)) * 2 + 2;
    EXPECT_EQ(table->Find(c.name, bytes), c.expected) << std::string(c.name, c.name + bytes / 2 - 1);
  }
  CaseTable empty;
  EXPECT_EQ(empty.Find(u"A", 4), -1);
  CaseTable::Free(table);
}

TEST(CaseTable, FindAgreesWithAnOrderedMapOnRandomNames) {
  std::vector<std::u16string> names;
  std::vector<CasePair> pairs;
  // A fixed seed gives the same names on each run. One to four letters out of three allow at most
  // 3 + 9 + 27 + 81 = 120 different names, so 200 of them must contain duplicates.
  uint32_t seed = 7;
  for (int i = 0; i < 200; ++i) {
    std::u16string n;
    for (int k = 0, len = 1 + (seed = seed * 1103515245 + 12345) % 4; k < len; ++k)
      n.push_back(static_cast<char16_t>(u'a' + ((seed = seed * 1103515245 + 12345) >> 16) % 3));
    names.push_back(n);
  }
  // The pairs are made only after names is complete: growing the vector could move short strings
  // and leave the c_str pointers dangling.
  for (size_t i = 0; i < names.size(); ++i) pairs.push_back({names[i].c_str(), i});
  pairs.push_back({nullptr, 0});
  CaseTable* table = CaseTable::Build(pairs.data(), nullptr, false);
  // Strictly ascending order, by length and then by bytes, also proves that no name is stored
  // twice.
  for (uint32_t i = 1; i < table->count; ++i) {
    const CaseEntry& a = table->entries[i - 1];
    const CaseEntry& b = table->entries[i];
    ASSERT_TRUE(a.length < b.length || (a.length == b.length && std::memcmp(a.name, b.name, a.length) < 0));
  }
  // Each value is the index its name was added with, so the expected value is the last index
  // holding the same name, found by a plain scan.
  for (size_t i = 0; i < names.size(); ++i) {
    const int32_t at = table->Find(names[i].c_str(), static_cast<uint32_t>(names[i].size()) * 2 + 2);
    ASSERT_GE(at, 0);
    // A later duplicate wins.
    size_t last = i;
    for (size_t k = i; k < names.size(); ++k)
      if (names[k] == names[i]) last = k;
    EXPECT_EQ(table->entries[at].value, last);
  }
  CaseTable::Free(table);
}

TEST(CaseTable, CopyIsDeepAndFailsCleanlyWhenMemoryRunsOut) {
  const CasePair pairs[] = {{u"one", 1}, {u"two", 2}, {u"three", 3}, {nullptr, 0}};
  CaseTable* table = CaseTable::Build(pairs, "n", true);
  // The body reports whether a copy was made, and the check accepts a null copy only if an
  // allocation really failed during that trial.
  const int64_t trials = test::WalkAllocationFailures([&](int64_t n) {
    return test::RunTrial(n, AllocationFailures::kOnce, [&] {
      CaseTable* copy = CaseTable::Copy(table);
      const bool ok = copy != nullptr;
      if (ok) {
        EXPECT_EQ(copy->count, 3u);
        // This compares pointers, not text: the copy must hold name storage of its own. Entry 2 is
        // "three" because the longest name sorts last.
        EXPECT_NE(copy->entries[0].name, table->entries[0].name);
        EXPECT_EQ(NameAt(copy, 2), u"three");
        CaseTable::Free(copy);
      }
      return ok;
    }, [](bool failed, bool ok) { EXPECT_TRUE(ok || failed); });
  });
  EXPECT_GT(trials, 3);
  CaseTable::Free(table);
}

TEST(CaseTable, BuildSkipsCasesItCannotStore) {
  const CasePair pairs[] = {{u"a", 1}, {u"b", 2}, {u"c", 3}, {nullptr, 0}};
  test::WalkAllocationFailures([&](int64_t n) {
    CaseTable* table = nullptr;
    test::FailAllocations scope(n);
    table = CaseTable::Build(pairs, nullptr, false);
    // The hit is noted first, then failing is switched off, so that the checks and Free below run
    // with normal allocation.
    const bool hit = scope.Hit();
    qk::StopFailingAllocations();
    if (table != nullptr) {
      // An allocation that fails once is retried by the array's growth, so at most one case is lost.
      EXPECT_GE(table->count, hit ? 2u : 3u);
      CaseTable::Free(table);
    }
    return hit;
  });
}

const CasePair kStaticPairs[] = {{u"Off", 0}, {u"On", 1}, {nullptr, 0}};
const StaticCaseList kStaticList = {"g_switch", nullptr, kStaticPairs};

TEST(CaseCell, StaticListIsBuiltOnceAndSharedByConcurrentReaders) {
  // The cell starts as the plain address of the static list. Once a reader has asked for the table
  // to be built, the word carries kCellBuiltBit.
  CaseCell cellWord{reinterpret_cast<uintptr_t>(&kStaticList)};
  // The display name leaves out the "g_" of "g_switch".
  EXPECT_STREQ(cell::DisplayName(&cellWord), "switch");
  // With false the table is not built, so the answer is null here. This has to run before the
  // threads, which build it.
  EXPECT_EQ(cell::Table(&cellWord, false), nullptr);
  std::vector<const CaseTable*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of the presized vector, so the results need no lock.
  // Equal pointers afterwards show that the readers got one shared table.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = cell::Table(&cellWord, true); });
  for (auto& t : threads) t.join();
  for (const CaseTable* t : seen) EXPECT_EQ(t, seen[0]);
  EXPECT_NE(cellWord.load() & kCellBuiltBit, 0u);
  EXPECT_EQ(seen[0]->count, 2u);
  CaseCell* copy = cell::Copy(&cellWord);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(cell::Table(copy, false), seen[0]);
  // Delete ends the cell that Copy made, while Free empties the local cell and leaves its word at
  // 0.
  cell::Delete(copy);
  cell::Free(&cellWord);
  EXPECT_EQ(cellWord.load(), 0u);
}

// An Int template: default 7; admissible 0..10 and 20..30, excluded 4..5; cases Low = 0, Big = 100.
struct IntTemplate {
  // Case values are stored as the bits of a double even for an Int template, so Big holds
  // Bits(100.0) and not the integer 100.
  CasePair pairs[3] = {{u"Low", Bits(0.0)}, {u"Big", Bits(100.0)}, {nullptr, 0}};
  CaseCell cases{0};
  // Raw storage for the record with its range entries behind it. The longest list below uses five
  // entries, so a longer one needs a larger block.
  alignas(ValueSpecRecord) unsigned char specBlock[sizeof(ValueSpecRecord) + 5 * sizeof(RangeEntry)];
  ItemTemplate tmpl{};

  // The template points to the record in specBlock, and the record points to cases. A copied or
  // moved IntTemplate would still point into the old object, so the tests use it in place.
  explicit IntTemplate(int32_t kind = kRangesAdmissibleFirst) {
    cell::SetBuilt(&cases, CaseTable::Build(pairs, nullptr, false));
    auto* spec = new (specBlock) ValueSpecRecord{&cases, kind, {}};
    RangeEntry* e = spec->entries;
    if (kind == kRangesAdmissibleFirst) {
      e[0] = {0, 10};
      e[1] = {30, 20};  // bounds in either order
      // A marker as the second value ends the admissible ranges and starts the excluded ones; a
      // marker as the first value ends the whole list.
      e[2] = {0.0, Marker()};
      e[3] = {4, 5};
      e[4] = {Marker(), 0.0};
    } else if (kind == kRangesExcludedOnly) {
      e[0] = {4, 5};
      e[1] = {Marker(), 0.0};
    }
    tmpl = ItemTemplate{u"level", kTypeInt, 0, 7, spec};
  }
  ~IntTemplate() { cell::Free(&cases); }
};

TEST(ValueCheck, RangesAdmitExcludeAndCasesAlwaysPass) {
  IntTemplate admissible(kRangesAdmissibleFirst);
  IntTemplate excluded(kRangesExcludedOnly);
  IntTemplate none(kRangesNone);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With admissible ranges, 4.5 lies in 0..10 but fails because 4..5 excludes it, and both bounds
  // are excluded too. 11 falls in the gap and passes only where no admissible ranges exist. 100 is
  // outside both ranges yet passes as the case Big. NaN fails as soon as there are ranges.
  struct Case {
    double value;
    bool admissible, excluded, none;
  } cases[] = {
      {0, true, true, true},      {10, true, true, true},    {3.5, true, true, true},
      {4, false, false, true},    {4.5, false, false, true}, {5, false, false, true},
      {11, false, true, true},    {20, true, true, true},    {25, true, true, true},
      {-1, false, true, true},    {100, true, true, true},   {nan, false, false, true},
      {-0.0, true, true, true},   {1e308, false, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValueCheck(&admissible.tmpl, c.value), c.admissible) << c.value;
    EXPECT_EQ(ValueCheck(&excluded.tmpl, c.value), c.excluded) << c.value;
    EXPECT_EQ(ValueCheck(&none.tmpl, c.value), c.none) << c.value;
  }
  // Without a template there is nothing to check against, so even NaN passes.
  EXPECT_TRUE(ValueCheck(nullptr, nan));
}

TEST(CaseLookup, ByNameIsExactAndByValueMatchesBits) {
  IntTemplate t;
  // Here the length counts characters without the terminator, unlike the byte size CaseTable::Find
  // takes. A length of -1, used below, means up to the terminator.
  const uint64_t* v = CaseValueOfName(&t.tmpl, u"Big", 3);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, Bits(100.0));
  EXPECT_EQ(CaseValueOfName(&t.tmpl, u"low", 3), nullptr);
  EXPECT_NE(CaseValueOfName(&t.tmpl, u"Low", -1), nullptr);
  EXPECT_NE(CaseValueOfName(&t.tmpl, u"Lowest", 3), nullptr);  // the view's length counts
  EXPECT_STREQ(reinterpret_cast<const char*>(CaseNameOfValue(t.tmpl.ValueSpec()->cases, Bits(100.0))),
               reinterpret_cast<const char*>(u"Big"));
  // -0.0 equals 0.0 as a number but differs in the sign bit, so it does not find Low.
  EXPECT_EQ(CaseNameOfValue(t.tmpl.ValueSpec()->cases, Bits(-0.0)), nullptr);
  EXPECT_EQ(CaseNameOfValue(t.tmpl.ValueSpec()->cases, 100), nullptr);
}

TEST(ItemTemplate, MembersExpandInlineEntriesAndLooseAnswersItsFirstChild) {
  const ItemTemplate included[] = {{u"x", kTypeInt, 0, 1, nullptr}, {u"y", kTypeInt, 0, 2, nullptr}, {}};
  // The nameless inline entry is replaced by its own children. The two entries count as x, y and
  // z, so z moves from index 1 to index 2 and index 3 is past the end.
  const ItemTemplate members[] = {{nullptr, kTypeDictionary, kTemplateInline, 2, included},
                                  {u"z", kTypeString, 0, 0, nullptr},
                                  {}};
  const ItemTemplate dict{u"d", kTypeDictionary, 0, 2, members};
  EXPECT_EQ(dict.ChildCount(), 3u);
  EXPECT_EQ(dict.FindChild(0), &included[0]);
  EXPECT_EQ(dict.FindChild(2), &members[1]);
  EXPECT_EQ(dict.FindChild(3), nullptr);
  EXPECT_EQ(dict.FindChildByName(u"y", 1), &included[1]);
  // Starting at members + 1 makes z the first child, and a loose template gives it even for index
  // 5.
  const ItemTemplate loose{u"l", kTypeDictionary, kTemplateLoose, 2, members + 1};
  EXPECT_EQ(loose.FindChild(5), &members[1]);
}

}  // namespace
}  // namespace qk::settings
