// Bool, Int, Int64, Double and String items: conversions, setters, text, flags, defaults, equality.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

#include "crypto/StringProtector.h"
#include "settings/items/NullDataItem.h"
#include "settings/items/ScalarText.h"
#include "settings/items/SettingsStore.h"
#include "support/FailAllocations.h"
#include "DoubleBits.h"
#include "TreeText.h"

namespace qk::settings {
namespace {

using tree::ItemPtr;

#include "settings_vectors.inc"

// Creates items with CreateItem, drives them through the item interface and checks the pointer
// returned, the value held afterwards, the flags and the thread's last status. Converting getters
// report through that status, so its slot is set up here before the first test and torn down after
// the last. Make, MakeHolding and ReadAs build an item, fill it without conversion and read it
// back for the two table tests. Later tests add templates, stores and failing allocations; an item
// made with a store is destroyed before that store is released.
struct SlotEnvironment : ::testing::Environment {
  void SetUp() override { SetUpLastStatusSlot(); }
  void TearDown() override { TearDownLastStatusSlot(); }
};
// The initializer runs before main, in time for RUN_ALL_TESTS to see the environment. googletest
// takes over the pointer and deletes it, so it must come from new and must not be deleted here.
const auto* const kSlotEnvironment = ::testing::AddGlobalTestEnvironment(new SlotEnvironment);

ItemPtr Make(int32_t type, const ItemTemplate* tmpl = nullptr) {
  return ItemPtr(CreateItem(nullptr, nullptr, tmpl, nullptr, type));
}

// Sets an item of the case's type to the case's value through its own (strict) setter.
ItemPtr MakeHolding(int32_t type, int64_t ivalue, uint64_t dbits) {
  ItemPtr item = Make(type);
  // The table value is turned into the argument type of each setter, so the one called is the
  // item's own and nothing converts. A Bool takes a non-zero ivalue as true; a Double ignores
  // ivalue and is rebuilt from dbits.
  const bool b = ivalue != 0;
  const int32_t i = static_cast<int32_t>(ivalue);
  const double d = FromBits(dbits);
  switch (type) {
    case kTypeBool: item->SetBool(&b); break;
    case kTypeInt: item->SetInt(&i); break;
    case kTypeInt64: item->SetInt64(&ivalue); break;
    case kTypeDouble: item->SetDouble(&d); break;
  }
  return item;
}

// Reads the item through the getter of a type; true and the value (as int64 or double bits) on success.
bool ReadAs(DataItemT* item, int32_t type, int64_t* ivalue, uint64_t* dbits) {
  // Room for converting getters to write into. The result is copied out through p before these
  // locals go out of scope, so no pointer to them reaches the caller.
  bool b;
  int32_t i;
  int64_t l;
  double d;
  switch (type) {
    case kTypeBool: {
      const bool* p = item->GetBool(&b);
      if (p) *ivalue = *p;
      return p != nullptr;
    }
    case kTypeInt: {
      const int32_t* p = item->GetInt(&i);
      if (p) *ivalue = *p;
      return p != nullptr;
    }
    case kTypeInt64: {
      const int64_t* p = item->GetInt64(&l);
      if (p) *ivalue = *p;
      return p != nullptr;
    }
    // A Double leaves as bits in dbits, which keeps -0.0 apart from 0.0 and lets a NaN match its
    // own pattern. ivalue stays untouched, and when a getter answers null both outputs do.
    default: {
      const double* p = item->GetDouble(&d);
      if (p) *dbits = Bits(*p);
      return p != nullptr;
    }
  }
}

TEST(ScalarItems, ConvertingGettersFollowTheExactnessTable) {
  for (const ConversionCase& c : kGetterCases) {
    ItemPtr item = MakeHolding(c.itemType, c.ivalue, c.dbits);
    // Cleared first, so that the status checked below comes from this read. It is expected for
    // refused conversions too. A row with two equal types would not fit this table, because an
    // item's own getter leaves the status alone.
    SetLastStatus(0);
    int64_t i = 0;
    uint64_t d = 0;
    const bool ok = ReadAs(item.get(), c.otherType, &i, &d);
    SCOPED_TRACE(testing::Message() << "item " << c.itemType << " as " << c.otherType << " value " << c.ivalue
                                    << " / " << FromBits(c.dbits));
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(GetLastStatus(), kStatusConverted);
    if (ok && c.otherType == kTypeDouble) {
      EXPECT_EQ(d, c.dexpect);
    }
    if (ok && c.otherType != kTypeDouble) {
      EXPECT_EQ(i, c.iexpect);
    }
  }
}

TEST(ScalarItems, ConvertingSettersFollowTheExactnessTableAndMarkTheChange) {
  for (const ConversionCase& c : kSetterCases) {
    ItemPtr item = Make(c.itemType);
    // A plain Int starts out marked as changed, so the bits are cleared before the setter runs;
    // otherwise the mark from creation would pass for the setter's. The second argument is the
    // mask of bits to replace.
    item->SetFlags(0, kFlagsChanged);
    const bool b = c.ivalue != 0;
    const int32_t i = static_cast<int32_t>(c.ivalue);
    const double d = FromBits(c.dbits);
    bool ok = false;
    switch (c.otherType) {
      case kTypeBool: ok = item->SetBool(&b) != nullptr; break;
      case kTypeInt: ok = item->SetInt(&i) != nullptr; break;
      case kTypeInt64: ok = item->SetInt64(&c.ivalue) != nullptr; break;
      case kTypeDouble: ok = item->SetDouble(&d) != nullptr; break;
    }
    SCOPED_TRACE(testing::Message() << "item " << c.itemType << " from " << c.otherType << " value " << c.ivalue
                                    << " / " << d);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(item->GetFlags() & kFlagsChanged, ok ? kFlagsChanged : 0u);
    int64_t held = 0;
    uint64_t heldBits = 0;
    // Reading through the item's own type keeps a second conversion from hiding a wrong result.
    // ReadAs fills one output and the other keeps its 0, so after a refusal both must be 0, the
    // value the item was created with.
    ASSERT_TRUE(ReadAs(item.get(), c.itemType, &held, &heldBits));
    if (!ok) {
      EXPECT_EQ(held, 0);
      EXPECT_EQ(heldBits, 0u);
    } else if (c.itemType == kTypeDouble) {
      EXPECT_EQ(heldBits, c.dexpect);
    } else {
      EXPECT_EQ(held, c.iexpect);
    }
  }
}

TEST(ScalarItems, OwnGetterIgnoresItsArgumentAndLeavesTheStatus) {
  ItemPtr item = Make(kTypeInt);
  SetLastStatus(123);
  EXPECT_NE(item->GetInt(nullptr), nullptr);
  EXPECT_EQ(GetLastStatus(), 123u);
  EXPECT_EQ(item->GetDouble(nullptr), nullptr);  // a converting getter needs somewhere to write
  // SetLastStatus answers the value it replaces, so this checks and clears the status in one step.
  // The getter above recorded the conversion even though it answered null.
  EXPECT_EQ(SetLastStatus(0), kStatusConverted);
}

TEST(ScalarItems, StrictSetterStoresOnlyAChangeAndChecksTheValue) {
  const CasePair pairs[] = {{u"Low", Bits(0.0)}, {u"Big", Bits(100.0)}, {nullptr, 0}};
  CaseCell cases{0};
  cell::SetBuilt(&cases, CaseTable::Build(pairs, nullptr, false));
  // ValueSpecRecord has room for one range, but the list also needs an entry for its end marker.
  // The block is therefore one RangeEntry longer, and entries[1] lies in that extra part. It is
  // stack memory, so nothing may delete the record.
  alignas(ValueSpecRecord) unsigned char block[sizeof(ValueSpecRecord) + sizeof(RangeEntry)];
  auto* spec = new (block) ValueSpecRecord{&cases, kRangesAdmissibleFirst, {{0, 10}}};
  double marker;
  std::memcpy(&marker, &kRangeMarkerBits, 8);
  spec->entries[1] = {marker, 0.0};
  const ItemTemplate tmpl{u"n", kTypeInt, 0, 7, spec};

  ItemPtr item = Make(kTypeInt, &tmpl);
  EXPECT_EQ(*item->GetInt(nullptr), 7);
  EXPECT_EQ(item->GetFlags(), 0u);
  // The values probe the check: 7 is already held, 3 lies within 0 to 10, 11 lies outside and
  // belongs to no case, and 100 lies outside as well but is admitted as the value of the case Big.
  const int32_t same = 7, inRange = 3, outOfRange = 11, caseValue = 100;
  EXPECT_NE(item->SetInt(&same), nullptr);
  EXPECT_EQ(item->GetFlags(), 0u);  // an equal value changes nothing
  EXPECT_EQ(item->SetInt(&outOfRange), nullptr);
  EXPECT_EQ(*item->GetInt(nullptr), 7);
  EXPECT_NE(item->SetInt(&inRange), nullptr);
  EXPECT_EQ(item->GetFlags(), kFlagsChanged);
  EXPECT_NE(item->SetInt(&caseValue), nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(item->GetValueName()), reinterpret_cast<const char*>(u"Big"));

  // Case names set the case's value through the strict setter, both ways consistent.
  const struct {
    const char16_t* text;
    bool ok;
    int32_t value;
  } names[] = {{u"Low", true, 0}, {u"Big", true, 100}, {u"big", false, 100}, {u"5", true, 5},
               {u" 6", true, 6},  {u"11", true, 11},   {u"4 2", false, 11},  {u"", false, 11}};
  // One item serves the whole list, so a refused row expects the value left by the row before:
  // "big" differs from the name in letter case and leaves 100, while "4 2" and the empty text
  // leave 11. The text "11" is accepted although SetInt refused 11 above, so a parsed number is
  // not held to the ranges.
  for (const auto& n : names) {
    EXPECT_EQ(item->SetValueName(TextView{n.text, -1}) != nullptr, n.ok) << tree::Narrow(n.text);
    EXPECT_EQ(*item->GetInt(nullptr), n.value) << tree::Narrow(n.text);
  }
  // SetString takes case names only.
  QKString text;
  text.Assign(u"Low");
  EXPECT_NE(item->SetString(&text, false), nullptr);
  text.Assign(u"3");
  EXPECT_EQ(item->SetString(&text, false), nullptr);
  EXPECT_EQ(*item->GetInt(nullptr), 0);
  cell::Free(&cases);
}

TEST(ScalarItems, SetValueNameParsesTheWholeTextOfTheView) {
  struct Case {
    int32_t type;
    const char16_t* text;
    // -1 takes the text up to its terminator. Another length cuts it short: "truex" with 4 reads
    // as true, and "12345" with 2 gives 12.
    int32_t length;
    bool ok;
    // The value held after the call, as a double for all four types. The largest Int64 rounds to
    // 2^63 here, and the held value is cast the same way before the comparison.
    double value;
  } cases[] = {
      {kTypeBool, u"TRUE", -1, true, 1},        {kTypeBool, u"False", -1, true, 0},
      {kTypeBool, u"1", -1, false, 0},          {kTypeBool, u"", -1, false, 0},
      {kTypeBool, u"truex", 4, true, 1},        {kTypeBool, u" true", -1, false, 0},
      {kTypeInt, u" 42", -1, true, 42},         {kTypeInt, u"42a", -1, false, 0},
      {kTypeInt, u"4 2", -1, false, 0},         {kTypeInt, u"-2147483648", -1, true, -2147483648.0},
      {kTypeInt, u"2147483648", -1, false, 0},  {kTypeInt, u"+7", -1, true, 7},
      {kTypeInt, u"-", -1, false, 0},           {kTypeInt, u"12345", 2, true, 12},
      {kTypeInt, u"0x10", -1, false, 0},        {kTypeInt, u"42 ", -1, false, 0},
      {kTypeInt64, u"9223372036854775807", -1, true, 9223372036854775807.0},
      {kTypeInt64, u"9223372036854775808", -1, false, 0},
      {kTypeInt64, u"-9223372036854775808", -1, true, -9223372036854775808.0},
      {kTypeDouble, u"2.5", -1, true, 2.5},     {kTypeDouble, u" -1e3", -1, true, -1000},
      {kTypeDouble, u".5", -1, true, 0.5},      {kTypeDouble, u"5.", -1, true, 5},
      {kTypeDouble, u"1e", -1, false, 0},       {kTypeDouble, u".", -1, false, 0},
      {kTypeDouble, u"1e400", -1, false, 0},    {kTypeDouble, u"1e-400", -1, true, 0},
      {kTypeDouble, u"0.1", -1, true, 0.1},     {kTypeDouble, u"2.5x", -1, false, 0},
      {kTypeDouble, u"-INF", -1, true, -HUGE_VAL}, {kTypeDouble, u"Infinity", -1, true, HUGE_VAL},
      {kTypeDouble, u"0x1.8p1", -1, true, 3},   {kTypeDouble, u"0x10", -1, true, 16},
      {kTypeDouble, u"0x", -1, false, 0},       {kTypeDouble, u"0x1p", -1, false, 0},
      {kTypeDouble, u"infx", -1, false, 0},
  };
  // A new item for each row means that a refused text leaves the starting zero or false. Rules
  // differ by type: numbers accept a leading blank and a Bool does not; a Double takes 1e-400 as 0
  // but refuses 1e400.
  for (const Case& c : cases) {
    ItemPtr item = Make(c.type);
    const bool ok = item->SetValueName(TextView{c.text, c.length}) != nullptr;
    double held = 0;
    int64_t l = 0;
    if (c.type == kTypeDouble)
      held = *item->GetDouble(nullptr);
    else if (c.type == kTypeInt64)
      held = static_cast<double>(*item->GetInt64(nullptr));
    else if (c.type == kTypeInt)
      held = *item->GetInt(nullptr);
    else
      held = *item->GetBool(nullptr);
    (void)l;
    EXPECT_EQ(ok, c.ok) << tree::Narrow(c.text);
    EXPECT_EQ(held, c.value) << tree::Narrow(c.text);
  }
}

#ifdef _WIN32
// The C runtime of the system reads the same texts; where it accepts a whole text within range, the
// item must agree with it (and refuse what it refuses).
TEST(ScalarItems, TextParsingAgreesWithTheCRuntime) {
  const char16_t* texts[] = {u"42",  u" 42",   u"\t-7", u"+0",    u"007",   u"42x", u"",      u"-",
                             u"1e3", u"2.5",   u".5",   u"5.",    u" -1e-3", u"1e",  u"0.1",   u"123456789",
                             u"-2147483648", u"2147483647", u"9223372036854775807", u"1E+10", u"1.5e-5",
                             u"2147483648", u"inf", u"nan", u"0x10", u"1e400", u"1d5", u" +.5e1"};
  for (const char16_t* t : texts) {
    const wchar_t* w = reinterpret_cast<const wchar_t*>(t);
    const uint32_t n = static_cast<uint32_t>(wcslen(w));
    wchar_t* end = nullptr;
    // The CRT sets errno on a range error but does not clear it on success. Without a reset before
    // each call, one overflow would make the following valid texts look refused.
    errno = 0;
    const long l = wcstol(w, &end, 10);
    // The CRT accepts a valid prefix, while the item wants the whole text. So the end pointer must
    // have moved and reached the terminator, with no range error: "42x" stops at the x, and "-"
    // uses nothing. A long has 32 bits on Windows, so 2147483648 is out of range here but valid
    // for the 64-bit call below.
    const bool crtInt = n != 0 && *end == 0 && end != w && errno == 0;
    int32_t mine = 0;
    EXPECT_EQ(ParseInt32Text(t, n, &mine), crtInt) << tree::Narrow(t);
    if (crtInt) {
      EXPECT_EQ(mine, l);
    }
    errno = 0;
    const long long ll = _wcstoi64(w, &end, 10);
    const bool crtInt64 = n != 0 && *end == 0 && end != w && errno == 0;
    int64_t mine64 = 0;
    EXPECT_EQ(ParseInt64Text(t, n, &mine64), crtInt64) << tree::Narrow(t);
    if (crtInt64) {
      EXPECT_EQ(mine64, ll);
    }
    errno = 0;
    const double d = wcstod(w, &end);
    const bool crtDouble = n != 0 && *end == 0 && end != w && errno == 0;
    double mineD = 0;
    EXPECT_EQ(ParseDoubleText(t, n, &mineD), crtDouble) << tree::Narrow(t);
    if (crtDouble) {
      // NaN is unequal to itself, so the text "nan" needs the second half of this condition.
      EXPECT_TRUE(mineD == d || (std::isnan(mineD) && std::isnan(d))) << tree::Narrow(t);
    }
  }
}
#endif

TEST(ScalarItems, CreationFromTemplateSourceOrNeither) {
  // The fourth field holds the default in a form that depends on the type: a plain number here,
  // the address of the text for the String templates below, and the value's bits for a Double.
  const ItemTemplate intTemplate{u"i", kTypeInt, 0, 9, nullptr};
  const ItemTemplate tempBool{u"t", kTypeBool, kTemplateTemporary, 0, nullptr};
  const ItemTemplate stringTemplate{u"s", kTypeString, 0, reinterpret_cast<uintptr_t>(u"def"), nullptr};
  const ItemTemplate tempString{u"s", kTypeString, kTemplateTemporary, reinterpret_cast<uintptr_t>(u"def"), nullptr};
  auto trueSource = tree::ParseTree("b1");
  auto textSource = tree::ParseTree("s\"src\"");

  ItemPtr plainInt = Make(kTypeInt);
  EXPECT_EQ(*plainInt->GetInt(nullptr), 0);
  EXPECT_EQ(plainInt->GetFlags(), kFlagsChanged);
  ItemPtr templated = Make(kTypeInt, &intTemplate);
  EXPECT_EQ(*templated->GetInt(nullptr), 9);
  EXPECT_EQ(templated->GetFlags(), 0u);
  // A temporary template makes creation pass over the source. The item is false although the
  // source says true, and the read count of 0 shows that the source was not even asked.
  ItemPtr temporary(CreateItem(nullptr, nullptr, &tempBool, trueSource.get(), kTypeNone));
  EXPECT_FALSE(*temporary->GetBool(nullptr));
  EXPECT_EQ(temporary->GetFlags(), kFlagTemporary);
  EXPECT_EQ(trueSource->reads, 0);
  ItemPtr plainString = Make(kTypeString);
  EXPECT_EQ(plainString->GetFlags(), 0u);
  ItemPtr defaultString = Make(kTypeString, &stringTemplate);
  EXPECT_EQ(tree::Narrow(defaultString->GetValueName()), "def");
  ItemPtr tempText(CreateItem(nullptr, nullptr, &tempString, textSource.get(), kTypeNone));
  // A temporary String starts empty: it takes neither "src" from the source nor "def" from its
  // template.
  EXPECT_EQ(tempText->GetString()->Length(), 0);
  ItemPtr loaded(CreateItem(nullptr, nullptr, &stringTemplate, textSource.get(), kTypeNone));
  EXPECT_EQ(tree::Narrow(loaded->GetValueName()), "src");
  EXPECT_EQ(loaded->GetFlags(), kFlagsChanged);
  // A source of another type than the template's is dropped.
  ItemPtr mismatched(CreateItem(nullptr, nullptr, &intTemplate, textSource.get(), kTypeNone));
  EXPECT_EQ(*mismatched->GetInt(nullptr), 9);

  EXPECT_EQ(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeContainer), nullptr);
  EXPECT_EQ(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeNone), nullptr);
  EXPECT_EQ(CreateItem(nullptr, nullptr, nullptr, nullptr, 99), nullptr);
}

TEST(ScalarItems, ResetToDefaultAndResetProof) {
  const ItemTemplate tmpl{u"d", kTypeDouble, 0, Bits(1.5), nullptr};
  SettingsStore* store = SettingsStore::CreateEmpty();
  ItemPtr item(CreateItem(store, nullptr, &tmpl, nullptr, kTypeNone));
  EXPECT_TRUE(item->IsDefault());
  EXPECT_FALSE(item->ResetToDefault());  // nothing changed
  const double two = 2;
  item->SetDouble(&two);
  // Taken after SetDouble, which may count as a change itself, so the difference below belongs to
  // the reset alone.
  const int32_t before = store->ChangeCount();
  EXPECT_FALSE(item->IsDefault());
  EXPECT_TRUE(item->ResetToDefault());
  EXPECT_EQ(store->ChangeCount(), before + 1);
  EXPECT_EQ(item->GetFlags(), kFlagModified);
  item->SetDouble(&two);
  item->SetFlags(kFlagResetProof, kFlagResetProof);
  EXPECT_TRUE(item->ResetToDefault());
  // A reset-proof item answers true and still keeps its 2, so the result does not tell whether the
  // default is in place.
  EXPECT_EQ(*item->GetDouble(nullptr), 2.0);
  // Without a template: never default, and the reset goes to zero.
  ItemPtr bare = Make(kTypeDouble);
  EXPECT_FALSE(bare->IsDefault());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  bare->SetDouble(&nan);
  EXPECT_TRUE(bare->ResetToDefault());
  EXPECT_EQ(*bare->GetDouble(nullptr), 0.0);
  item.reset();
  store->Release();
}

TEST(ScalarItems, EqualityWithFlags) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ItemPtr n1 = Make(kTypeDouble);
  n1->SetDouble(&nan);
  // Values are compared with no shortcut for the same object, so an item holding NaN is unequal
  // even to itself.
  EXPECT_FALSE(n1->Equals(n1.get(), 0));
  ItemPtr a = Make(kTypeString), b = Make(kTypeString);
  a->SetValueName(TextView{u"Hello", -1});
  b->SetValueName(TextView{u"hELLO", -1});
  EXPECT_FALSE(a->Equals(b.get(), 0));
  EXPECT_TRUE(a->Equals(b.get(), kCompareNoCase));
  ItemPtr i = Make(kTypeInt), l = Make(kTypeInt64);
  EXPECT_FALSE(i->Equals(l.get(), 0));  // values of other types never compare
  const ItemTemplate tmpl{u"i", kTypeInt, 0, 0, nullptr};
  ItemPtr atDefault = Make(kTypeInt, &tmpl);
  // The null item stands for a member missing on the other side. An item at its default, or a
  // temporary one, equals it when the matching flag is passed.
  EXPECT_TRUE(atDefault->Equals(NullItem(), kCompareMissingIfDefault));
  EXPECT_FALSE(atDefault->Equals(NullItem(), 0));
  atDefault->SetFlags(kFlagTemporary, kFlagTemporary);
  EXPECT_TRUE(atDefault->Equals(NullItem(), kCompareMissingIfTemporary));
}

TEST(ScalarItems, CopyFromTakesTheSameTypeOnly) {
  ItemPtr src = Make(kTypeString), dst = Make(kTypeString), num = Make(kTypeInt);
  src->SetValueName(TextView{u"moved", -1});
  dst->SetValueName(TextView{u"old", -1});
  src->SetFlags(kFlagTemporary, kFlagTemporary);
  EXPECT_TRUE(dst->CopyFrom(src.get(), true, true));
  EXPECT_EQ(tree::Narrow(dst->GetValueName()), "moved");
  EXPECT_EQ(tree::Narrow(src->GetValueName()), "old");  // a move swaps
  EXPECT_TRUE(dst->GetFlags() & kFlagTemporary);
  EXPECT_FALSE(num->CopyFrom(src.get(), false, false));
  ItemPtr i64 = Make(kTypeInt64);
  EXPECT_FALSE(num->CopyFrom(i64.get(), false, false));  // a converting source gives no value
}

TEST(ScalarItems, StringTextIsProtectedOnlyThroughTextOperations) {
  SettingsStore* store = SettingsStore::CreateEmpty();
  // Built in place in memory from qk_malloc and then handed to the store, which owns it from there
  // on; the test must not free it.
  void* block = qk_malloc(sizeof(crypto::StringProtector));
  auto* protector = new (block) crypto::StringProtector();
  const uint8_t key[16] = {1, 2, 3};
  protector->SetKey(key, sizeof key);
  store->SetProtector(protector);
  ItemPtr item(CreateItem(store, nullptr, nullptr, nullptr, kTypeString));
  ASSERT_TRUE(item->SetText(TextView{u"secret", -1}));
  EXPECT_NE(tree::Narrow(item->GetValueName()), "secret");
  QKString plain;
  ASSERT_TRUE(item->GetText(&plain));
  EXPECT_EQ(tree::Narrow(std::u16string(plain.Text(), plain.Length())), "secret");
  // Without a protector the text is kept as given.
  ItemPtr bare = Make(kTypeString);
  ASSERT_TRUE(bare->SetText(TextView{u"open", -1}));
  EXPECT_EQ(tree::Narrow(bare->GetValueName()), "open");
  item.reset();
  store->Release();
}

TEST(ScalarItems, WriteToSkipsTemporaryAndDefaults) {
  const ItemTemplate tmpl{u"i", kTypeInt, 0, 4, nullptr};
  ItemPtr item = Make(kTypeInt, &tmpl);
  // TextOf answers "-" when the item writes nothing. True leaves out a value equal to its default,
  // here 4; a temporary item is left out even with false.
  EXPECT_EQ(tree::TextOf(item.get(), true), "-");
  EXPECT_EQ(tree::TextOf(item.get(), false), "i4");
  item->SetFlags(kFlagTemporary, kFlagTemporary);
  EXPECT_EQ(tree::TextOf(item.get(), false), "-");
}

TEST(ScalarItems, FailedAllocationsLeaveTheStringAsItWas) {
  ItemPtr item = Make(kTypeString);
  item->SetValueName(TextView{u"before", -1});
  item->SetFlags(0, kFlagsChanged);
  // Repeats the call with allocation n failing, for growing n, until a run meets no failure. The
  // new text is much longer than the old one, so storing it calls for more room than "before"
  // does.
  test::WalkAllocationFailures([&](int64_t n) {
    return test::RunTrial(n, AllocationFailures::kOnce, [&] {
      return item->SetValueName(TextView{u"a rather longer text than before", -1}) != nullptr;
    }, [&](bool failed, bool ok) {
      // One of the two must hold and not both: a failed allocation makes the setter answer null,
      // and without one it succeeds.
      EXPECT_NE(failed, ok);
      if (failed) {
        EXPECT_EQ(tree::Narrow(item->GetValueName()), "before");
        EXPECT_EQ(item->GetFlags(), 0u);
      }
      item->SetValueName(TextView{u"before", -1});
      item->SetFlags(0, kFlagsChanged);
    });
  });
  test::FailAllocations scope(0);
  EXPECT_EQ(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeInt), nullptr);
}

}  // namespace
}  // namespace qk::settings

namespace qk::settings {
namespace {

// A template source owning nothing: it answers a fixed record and counts releases.
struct FixedSource final : TemplateSource {
  const ItemTemplate* root;
  int* deletes;
  FixedSource(const ItemTemplate* r, int* d) : root(r), deletes(d) {}
  void AddRef(void*) override {}
  void Release(void*) override {}
  const ItemTemplate* GetRoot(void*) override { return root; }
  // The counter lives in the test and outlasts the source, which frees itself here. The source
  // must therefore come from new, and nothing may touch it after this call.
  void Delete() override {
    ++*deletes;
    delete this;
  }
};

TEST(ScalarItems, SetTemplatePassesTheValueThroughTheNewCheck) {
  int deletes = 0;
  const CasePair pairs[] = {{nullptr, 0}};
  CaseCell cases{0};
  alignas(ValueSpecRecord) unsigned char block[sizeof(ValueSpecRecord) + sizeof(RangeEntry)];
  double marker;
  std::memcpy(&marker, &kRangeMarkerBits, 8);
  auto* spec = new (block) ValueSpecRecord{&cases, kRangesAdmissibleFirst, {{0, 10}}};
  spec->entries[1] = {marker, 0.0};
  (void)pairs;
  const ItemTemplate bounded{u"b", kTypeInt, kTemplateTemporary, 3, spec};
  const ItemTemplate text{u"t", kTypeString, 0, 0, nullptr};

  tree::ItemPtr item(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeInt));
  const int32_t big = 50, five = 5;
  item->SetInt(&big);
  TemplateRef* wrongType = TemplateRef::Make(nullptr, new FixedSource(&text, &deletes));
  EXPECT_FALSE(item->SetTemplate(wrongType));  // the reference stays the caller's
  // SetTemplate takes the reference over when it succeeds but not when it refuses, here for a
  // String template on an Int. Without this call the refused source would leak.
  TemplateRef::Drop(wrongType);
  EXPECT_EQ(deletes, 1);
  ASSERT_TRUE(item->SetTemplate(TemplateRef::Make(nullptr, new FixedSource(&bounded, &deletes))));
  EXPECT_EQ(item->GetTemplate(), &bounded);
  EXPECT_EQ(*item->GetInt(nullptr), 50);  // refused by the new check: stays as it was
  EXPECT_TRUE(item->GetFlags() & kFlagTemporary);
  // 50 is the value held and is refused all the same, so the check runs before the comparison that
  // lets an equal value pass. Once the template is detached, 50 is accepted again.
  EXPECT_EQ(item->SetInt(&big), nullptr);
  EXPECT_NE(item->SetInt(&five), nullptr);
  ASSERT_TRUE(item->SetTemplate(nullptr));
  EXPECT_EQ(deletes, 2);  // the previous owned reference is dropped
  EXPECT_EQ(item->GetTemplate(), nullptr);
  EXPECT_NE(item->SetInt(&big), nullptr);
}

TEST(ScalarItems, LastStatusIsPerThread) {
  SetLastStatus(1);
  uint32_t seen = 99;
  std::thread other([&] {
    seen = GetLastStatus();
    tree::ItemPtr item(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeInt));
    double d;
    item->GetDouble(&d);
    // The sum proves two things at once: it equals kStatusConverted if the first reading was 0,
    // not the 1 set by the main thread.
    seen += GetLastStatus();
  });
  other.join();
  EXPECT_EQ(seen, kStatusConverted);  // 0 on a new thread, then the conversion's status
  EXPECT_EQ(GetLastStatus(), 1u);
}

}  // namespace
}  // namespace qk::settings
