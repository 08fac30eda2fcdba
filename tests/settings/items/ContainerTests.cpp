// Arrays and dictionaries: member order, paths, creation, assignment, equality, loading and writing,
// large trees and running out of memory.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "settings/items/Containers.h"
#include "settings/items/NullDataItem.h"
#include "support/FailAllocations.h"
#include "TreeText.h"

namespace qk::settings {
namespace {

#include "settings_vectors.inc"

using tree::ItemPtr;
using tree::Load;
using tree::TextOf;

// The length counts code units without the closing zero. It is passed without kPathOwned, so the
// operations leave the text alone, as they must with a literal.
WideTextBuffer Path(const char16_t* text) {
  return WideTextBuffer{text, static_cast<uint32_t>(std::char_traits<char16_t>::length(text))};
}

ItemPtr EmptyDictionary() { return ItemPtr(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeDictionary)); }

TEST(Containers, MembersAreOrderedByLengthThenCodeUnit) {
  // B (0x42) comes before a (0x61) by code unit, and both two-letter names follow every one-letter
  // name, whatever their letters.
  ItemPtr dict = Load("{aa:i1,b:i2,a:i3,B:i4,ab:i5}");
  EXPECT_EQ(TextOf(dict.get()), "{B:i4,a:i3,b:i2,aa:i1,ab:i5}");
  // Length is compared before any letter: "b" is less than "aa" although b is the greater code
  // unit.
  EXPECT_LT(CompareMemberNames(u"b", 1, u"aa", 2), 0);
  EXPECT_LT(CompareMemberNames(u"B", 1, u"a", 1), 0);
  // Two names of length 0 still differ when one is null: the null name sorts before the empty one.
  EXPECT_LT(CompareMemberNames(nullptr, 0, u"", 0), 0);
  EXPECT_EQ(CompareMemberNames(u"x", 1, u"x", 1), 0);
}

TEST(Containers, FindPathGrammar) {
  // An index also works on a dictionary and counts members in their sorted order a, c, z: "[0]" is
  // the array under a, and "[1].d" is the d inside c. Empty brackets mean the first element, so
  // "a[]" finds the same item as "a[0]".
  ItemPtr dict = Load("{a:[{b:i1},i2,[i3,i4]],c:{d:s\"x\"},z:b1}");
  struct Case {
    const char16_t* path;
    const char* found;  // tree text of the item found, or "null"
  } cases[] = {
      {u"a[0].b", "i1"},   {u"a.[0].b", "i1"}, {u"a[1]", "i2"},     {u"a[2][1]", "i4"},   {u"c.d", "s\"x\""},
      {u"[0]", "[{b:i1},i2,[i3,i4]]"},           {u"[1].d", "s\"x\""}, {u"a[]", "{b:i1}"}, {u"z", "b1"},
      {u"a[x]", "null"},   {u"a..b", "null"},  {u"", "null"},       {u".a", "null"},      {u"a.", "null"},
      {u"a[0", "null"},    {u"a]", "null"},    {u"a[9]", "null"},   {u"c[0]b", "null"},   {u"a[-1]", "null"},
      {u"a[2147483648]", "null"},              {u"c.d.e", "null"},  {u"missing", "null"}, {u"A", "null"},
  };
  for (const Case& c : cases) {
    // A malformed path and a well-formed one that leads nowhere get the same answer, a null
    // pointer, so a caller can't tell them apart.
    DataItemT* found = FindPath(dict.get(), Path(c.path));
    EXPECT_EQ(found ? TextOf(found) : "null", c.found) << tree::Narrow(c.path);
  }
}

TEST(Containers, ResolvePathCreatesWhatIsMissing) {
  ItemPtr dict = EmptyDictionary();
  // The missing x on the way becomes a dictionary because a name follows it. Only the last item,
  // y, gets the type asked for, at that type's default value, 0.
  DataItemT* y = ResolvePath(dict.get(), Path(u"x.y"), kTypeInt, true);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->GetType(), kTypeInt);
  EXPECT_EQ(TextOf(dict.get()), "{x:{y:i0}}");

  ItemPtr withList = Load("{list:[i1,i2],n:s\"t\"}");
  // An index past the end appends one element and doesn't pad: list has two elements, so "list[5]"
  // makes the new Int element 2.
  DataItemT* appended = ResolvePath(withList.get(), Path(u"list[5]"), kTypeInt, true);
  ASSERT_NE(appended, nullptr);
  EXPECT_EQ(TextOf(withList.get()), "{n:s\"t\",list:[i1,i2,i0]}");
  // With the last argument true an existing item of another type is refused: n is a String and an
  // Int was asked for. It is not replaced, as the text of the tree checked further down still
  // shows it.
  EXPECT_EQ(ResolvePath(withList.get(), Path(u"n"), kTypeInt, true), nullptr);
  // With false the item is returned as it stands, so the caller has to look at its type and can't
  // count on the one it passed.
  DataItemT* loose = ResolvePath(withList.get(), Path(u"n"), kTypeInt, false);
  ASSERT_NE(loose, nullptr);
  EXPECT_EQ(loose->GetType(), kTypeString);
  // Type 0 finds but never creates the last item.
  EXPECT_EQ(ResolvePath(withList.get(), Path(u"fresh"), kTypeNone, false), nullptr);
  EXPECT_EQ(ResolvePath(withList.get(), Path(u"a..b"), kTypeInt, true), nullptr);
  EXPECT_EQ(ResolvePath(withList.get(), Path(u"n.x"), kTypeInt, true), nullptr);  // a String is no container
  // A bracket after a missing item makes that item an array: grid becomes an array holding an
  // array, and the innermost element is the Bool.
  DataItemT* nested = ResolvePath(withList.get(), Path(u"grid[0][0]"), kTypeBool, true);
  ASSERT_NE(nested, nullptr);
  // The refused calls above left nothing behind: there is no member "fresh" and no "a" here. Grid
  // comes before list because both names have four letters and g is less than l.
  EXPECT_EQ(TextOf(withList.get()), "{n:s\"t\",grid:[[b0]],list:[i1,i2,i0]}");
  // An owned path text is freed by the operation.
  auto* owned = new char16_t[2]{u'q', 0};
  // The length field carries the kPathOwned flag next to the length 1. With it the text passes to
  // the operation, so the test must not delete it.
  EXPECT_NE(ResolvePath(withList.get(), WideTextBuffer{owned, 1 | kPathOwned}, kTypeInt, true), nullptr);
}

TEST(Containers, ArrayElementOperations) {
  ItemPtr array = Load("[i1,i2,i3,i4]");
  auto* list = array->GetArray();
  DataArray* a = list->Owner();
  // SetFlags takes the new values first and the mask of flags to touch second, so this clears
  // both. The checks below then see only what RemoveRange sets.
  a->SetFlags(0, kFlagsChanged | kFlagStale);
  // Removing nothing from a valid place succeeds without marking the array as changed.
  EXPECT_TRUE(a->RemoveRange(0, 0));
  EXPECT_EQ(a->GetFlags(), 0u);
  // The start 0xFFFFFFFF stands for the last element: 4 goes and 1, 2, 3 stay.
  EXPECT_TRUE(a->RemoveRange(0xFFFFFFFFu, 1));
  EXPECT_EQ(TextOf(a), "[i1,i2,i3]");
  EXPECT_EQ(a->GetFlags(), kFlagsChanged | kFlagStale);
  // Three elements are left. A range that runs past the end (2 + 2 > 3) is refused whole, not cut
  // short, and a start beyond the count is refused even for zero elements.
  EXPECT_FALSE(a->RemoveRange(2, 2));
  EXPECT_FALSE(a->RemoveRange(4, 0));
  EXPECT_NE(list->InsertNew(0, kTypeString), nullptr);
  EXPECT_EQ(list->InsertNew(0, kTypeNone), nullptr);  // no element template: a type is needed
  EXPECT_EQ(TextOf(a), "[s\"\",i1,i2,i3]");
  // Asking for an element as another type replaces it in its place: the Int 1 becomes a Bool at
  // its default, and the count stays at four.
  DataItemT* replaced = a->GetElementAs(1, kTypeBool);
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(TextOf(a), "[s\"\",b0,i2,i3]");
  // Growing from four to six adds empty slots, not items, so GetAt gives null for them until
  // something fills them.
  EXPECT_TRUE(a->Resize(6));
  EXPECT_EQ(list->GetAt(5), nullptr);
  EXPECT_EQ(TextOf(a), "-");  // an empty slot fails the write
  // An empty slot inside the array is filled on request, but index 9 lies outside the six slots
  // and does not make the array grow.
  EXPECT_NE(a->GetElementAs(5, kTypeInt), nullptr);
  EXPECT_EQ(a->GetElementAs(9, kTypeInt), nullptr);
}

// A dictionary template with fixed members {n: Int 5, s: String "d", t: temporary Bool}, and a loose one
// whose members are all Doubles.
const ItemTemplate kFixedMembers[] = {{u"n", kTypeInt, 0, 5, nullptr},
                                      {u"s", kTypeString, 0, reinterpret_cast<uintptr_t>(u"d"), nullptr},
                                      {u"t", kTypeBool, kTemplateTemporary, 1, nullptr},
                                      {}};
// In the value templates above the fourth field is the default, such as 5 for n. Here it matches
// the number of members, 3, without the empty entry that ends the list. The two must be changed
// together.
const ItemTemplate kFixed{u"f", kTypeDictionary, 0, 3, kFixedMembers};
const ItemTemplate kLooseMember[] = {{u"v", kTypeDouble, 0, 0, nullptr}, {}};
const ItemTemplate kLoose{u"l", kTypeDictionary, kTemplateLoose, 1, kLooseMember};

TEST(Containers, TemplatesDecideWhichMembersExist) {
  // The text has an extra member, which the template does not allow and which is dropped, and
  // lacks s, which is made at its default "d". The map therefore holds n, s and t, three members,
  // though t is not written.
  ItemPtr fixed = Load("{n:i8,extra:i1,t:b0}", &kFixed);
  EXPECT_EQ(TextOf(fixed.get()), "{n:i8,s:s\"d\"}");  // the temporary member is not written
  // The second argument leaves out members at their defaults: s is "d" as in the template, while n
  // is 8 instead of 5.
  EXPECT_EQ(TextOf(fixed.get(), true), "{n:i8}");
  MemberMap* map = fixed->GetDictionary();
  EXPECT_EQ(map->GetCount(), 3u);
  // Under the fixed template no member can be added, change its type or be removed. Asking for n
  // with its own type just finds it.
  EXPECT_EQ(map->GetOrCreate(u"new", 3, kTypeInt), nullptr);
  EXPECT_NE(map->GetOrCreate(u"n", 1, kTypeInt), nullptr);
  EXPECT_EQ(map->GetOrCreate(u"n", 1, kTypeString), nullptr);
  EXPECT_FALSE(map->RemoveAt(0));
  // A reset takes the value back to the template's default, here from 8 to 5.
  EXPECT_TRUE(map->ResetMember(u"n", 1));
  EXPECT_EQ(TextOf(fixed.get()), "{n:i5,s:s\"d\"}");

  // A loose template leaves the names free but fixes the type: b is made as a Double, and since
  // its source is a String it stays at 0.
  ItemPtr loose = Load("{a:d1.5,b:s\"no\"}", &kLoose);
  MemberMap* looseMap = loose->GetDictionary();
  EXPECT_NE(looseMap->GetOrCreate(u"c", 1, kTypeDouble), nullptr);
  EXPECT_EQ(looseMap->GetOrCreate(u"d", 1, kTypeInt), nullptr);
  EXPECT_EQ(TextOf(loose.get()), "{a:d1.5,b:d0,c:d0}");  // a source of another type is dropped
  // Unlike the fixed members above, loose ones can be removed, and the removal marks the
  // dictionary stale.
  EXPECT_TRUE(looseMap->RemoveAt(0));
  EXPECT_TRUE(loose->GetFlags() & kFlagStale);
}

TEST(Containers, AssignmentMergesDictionariesAndReplacesArrays) {
  ItemPtr a = Load("{a:i1,b:i1,d:{x:i1,y:i1},l:[i1,i2,i3,i4,i5]}");
  ItemPtr b = Load("{b:i2,c:i3,d:{y:i2,z:i3},l:[s\"p\",s\"q\",s\"r\"]}");
  // Dictionaries merge at each level: a and d.x exist only in the target and stay, while b and d.y
  // take the new values. The array is replaced as a whole, so its five Ints give way to three
  // Strings.
  ASSERT_NE(a->SetDictionary(b->GetDictionary(), false), nullptr);
  EXPECT_EQ(TextOf(a.get()), "{a:i1,b:i2,c:i3,d:{x:i1,y:i2,z:i3},l:[s\"p\",s\"q\",s\"r\"]}");
  EXPECT_EQ(TextOf(b.get()), "{b:i2,c:i3,d:{y:i2,z:i3},l:[s\"p\",s\"q\",s\"r\"]}");
  // Members flagged "not copied" are left out.
  b->GetDictionary()->GetAt(0)->SetFlags(kFlagNotCopied, kFlagNotCopied);
  ItemPtr c = EmptyDictionary();
  c->SetDictionary(b->GetDictionary(), true);
  EXPECT_EQ(TextOf(c.get()), "{c:i3,d:{y:i2,z:i3},l:[s\"p\",s\"q\",s\"r\"]}");
  // An array takes the elements of its own element, which goes with the old elements.
  ItemPtr nested = Load("[[i1,i2],i3]");
  DataItemT* inner = nested->GetArray()->GetAt(0);
  // The stamp marks the inner array so that the last check can tell that its stamp came over to
  // the outer one along with its elements.
  inner->SetSaveStamp(77);
  // The source lives inside the target and is gone after this call, so inner must not be used
  // below.
  ASSERT_NE(AsImpl(nested.get())->SetTypedValue(inner->GetArray(), false, true), nullptr);
  EXPECT_EQ(TextOf(nested.get()), "[i1,i2]");
  EXPECT_EQ(nested->GetSaveStamp(), 77u);
  // Self-assignment under a fixed template brings back missing members at their defaults.
  ItemPtr fixed = Load("{n:i8}", &kFixed);
  fixed->GetDictionary()->Owner()->RemoveByName(u"s", 1);  // refused: the template fixes the members
  ASSERT_NE(fixed->SetDictionary(fixed->GetDictionary(), true), nullptr);
  EXPECT_EQ(TextOf(fixed.get()), "{n:i8,s:s\"d\"}");
}

TEST(Containers, TemplateLessMergeAgreesWithThePythonModel) {
  for (const MergeCase& c : kMergeCases) {
    ItemPtr a = Load(c.a);
    ItemPtr b = Load(c.b);
    ASSERT_NE(a->SetDictionary(b->GetDictionary(), false), nullptr);
    EXPECT_EQ(TextOf(a.get()), c.merged) << c.a << " <- " << c.b;
    // The source is compared with a fresh load of its text, not with the text itself, as the
    // writer puts members in sorted order. For the same reason c.merged has to be in that order
    // already.
    EXPECT_EQ(TextOf(b.get()), tree::TextOf(Load(c.b).get()));  // the source is unchanged
  }
}

TEST(Containers, EqualityFlags) {
  // The element template gives a missing element a default to be compared with: the third element
  // of the longer array is 0, the template's default, so the two arrays count as equal in either
  // direction.
  const ItemTemplate intDefault[] = {{nullptr, kTypeInt, 0, 0, nullptr}, {}};
  const ItemTemplate arrayTemplate{u"a", kTypeArray, 0, 0, intDefault};
  ItemPtr shorter = Load("[i1,i2]", &arrayTemplate);
  ItemPtr longer = Load("[i1,i2,i0]", &arrayTemplate);
  EXPECT_FALSE(shorter->Equals(longer.get(), 0));
  EXPECT_TRUE(shorter->Equals(longer.get(), kCompareMissingIfDefault));
  EXPECT_TRUE(longer->Equals(shorter.get(), kCompareMissingIfDefault));
  ItemPtr d1 = Load("{a:i1,b:s\"x\"}");
  ItemPtr d2 = Load("{a:i1,b:s\"X\"}");
  EXPECT_FALSE(d1->Equals(d2.get(), 0));
  EXPECT_TRUE(d1->Equals(d2.get(), kCompareNoCase));
  ItemPtr d3 = Load("{a:i1}");
  EXPECT_FALSE(d1->Equals(d3.get(), kCompareMissingIfDefault));  // b has no template: never default
  // Index 1 is b. Once it is temporary its absence from d3 is excused, and the remaining a is
  // equal on both sides.
  d1->GetDictionary()->GetAt(1)->SetFlags(kFlagTemporary, kFlagTemporary);
  EXPECT_TRUE(d1->Equals(d3.get(), kCompareMissingIfTemporary));
  // The null item lacks a as well, and a is not temporary, so the flag can't excuse the
  // difference.
  EXPECT_FALSE(d1->Equals(NullItem(), kCompareMissingIfTemporary));
  EXPECT_TRUE(NullItem()->Equals(NullItem(), 0));
  ItemPtr empty = Load("[]");
  // An empty array has no element that would need an excuse, so with both flags it equals the null
  // item.
  EXPECT_TRUE(empty->Equals(NullItem(), kCompareMissingIfDefault | kCompareMissingIfTemporary));
  EXPECT_FALSE(empty->Equals(d3.get(), kCompareMissingIfDefault));
}

TEST(Containers, ResetAndDefaults) {
  ItemPtr array = Load("[i1]");
  EXPECT_TRUE(array->ResetToDefault());
  EXPECT_EQ(TextOf(array.get()), "[]");
  EXPECT_TRUE(array->GetFlags() & kFlagStale);
  EXPECT_TRUE(array->IsDefault());
  EXPECT_TRUE(array->ResetToDefault());  // an array always reports a change
  ItemPtr fixed = Load("{n:i9,s:s\"e\"}", &kFixed);
  EXPECT_FALSE(fixed->IsDefault());
  // A reset under a fixed template keeps the members and puts each back at its default, where a
  // plain array is emptied.
  EXPECT_TRUE(fixed->ResetToDefault());
  EXPECT_EQ(TextOf(fixed.get()), "{n:i5,s:s\"d\"}");
  EXPECT_TRUE(fixed->IsDefault());
  EXPECT_EQ(TextOf(fixed.get(), true), "{}");
  // The members are still there with their values, but temporary ones are not written, so the text
  // is empty even with defaults included.
  fixed->MarkChildrenTemporary(true);
  EXPECT_EQ(TextOf(fixed.get()), "{}");
}

TEST(Containers, WritingSkipsWhatHasNothingToSay) {
  // Fixed members: an Int (default 0), an empty templated array and a templated array of Ints.
  const ItemTemplate intElement[] = {{nullptr, kTypeInt, 0, 0, nullptr}, {}};
  const ItemTemplate members[] = {{u"n", kTypeInt, 0, 0, nullptr},
                                  {u"e", kTypeArray, 0, 0, intElement},
                                  {u"f", kTypeArray, 0, 0, intElement},
                                  {}};
  const ItemTemplate fixedMembers{nullptr, kTypeDictionary, 0, 3, members};
  // Only f is in the text. The template supplies n at 0 and an empty e, and the writer leaves e
  // out because an empty array with a template says nothing.
  ItemPtr dict = Load("{f:[i0,i4,i0]}", &fixedMembers);
  EXPECT_EQ(TextOf(dict.get()), "{f:[i0,i4,i0],n:i0}");
  // Skipped defaults keep their places in an array.
  EXPECT_EQ(TextOf(dict.get(), true), "{f:[-,i4,-]}");
  // A temporary element leaves an empty place between the commas, where a skipped default leaves a
  // dash. Either way the elements after it keep their index.
  FindPath(dict.get(), WideTextBuffer{u"f[1]", 4})->SetFlags(kFlagTemporary, kFlagTemporary);
  EXPECT_EQ(TextOf(dict.get()), "{f:[i0,,i0],n:i0}");
  ItemPtr bare = Load("{d:{},a:[]}");
  EXPECT_EQ(TextOf(bare.get()), "{a:[],d:{}}");  // without templates empty containers are written
}

TEST(Containers, DeepAndWideTreesAreFreedWithoutRecursion) {
  // 10^4 levels of dictionaries, each with one more member, then one array of 10^6 Ints.
  ItemPtr root = EmptyDictionary();
  // Each round steps down into the dictionary it has just made, so the loop goes 10000 levels deep
  // without recursion of its own.
  DataItemT* level = root.get();
  for (int depth = 0; depth < 10000; ++depth) {
    level->GetDictionary()->GetOrCreate(u"leaf", 4, kTypeInt);
    level = level->GetDictionary()->GetOrCreate(u"next", 4, kTypeDictionary);
    ASSERT_NE(level, nullptr);
  }
  DataItemT* wide = level->GetDictionary()->GetOrCreate(u"wide", 4, kTypeArray);
  ElementList* list = wide->GetArray();
  // The index lies far beyond the count and is accepted all the same: each call adds one element,
  // as the count below shows.
  for (int i = 0; i < 1000000; ++i) ASSERT_NE(list->InsertNew(0xFFFFFFFFu, kTypeInt), nullptr);
  EXPECT_EQ(list->GetCount(), 1000000u);
  root.reset();  // a recursive destruction would overflow the stack of an instrumented build
}

TEST(Containers, RunningOutOfMemoryLeavesTheTreeAsItWas) {
  const std::string original = "{a:i1,b:[s\"x\",s\"y\"],c:{d:i2}}";
  struct Op {
    const char* name;
    // Returns whether the operation reported success. Only the array assignment uses the second
    // tree.
    bool (*run)(DataItemT* root, DataItemT* other);
  } ops[] = {
      {"GetOrCreate", [](DataItemT* r, DataItemT*) { return r->GetDictionary()->GetOrCreate(u"new", 3, kTypeString) != nullptr; }},
      {"InsertNew", [](DataItemT* r, DataItemT*) {
         return FindPath(r, WideTextBuffer{u"b", 1})->GetArray()->InsertNew(1, kTypeInt) != nullptr;
       }},
      {"array assignment", [](DataItemT* r, DataItemT* o) {
         DataItemT* b = FindPath(r, WideTextBuffer{u"b", 1});
         return b->SetArray(FindPath(o, WideTextBuffer{u"l", 1})->GetArray(), false) != nullptr;
       }},
      {"ResolvePath one level", [](DataItemT* r, DataItemT*) {
         // c exists already, so this creates just e. The check that nothing changes on failure
         // covers one new level, not a path that needs several.
         return ResolvePath(r, WideTextBuffer{u"c.e", 3}, kTypeBool, true) != nullptr;
       }},
  };
  for (const Op& op : ops) {
    const int64_t trials = test::WalkAllocationFailures([&](int64_t n) {
      // Both trees are loaded afresh for each trial and outside RunTrial, so a failed trial can't
      // affect the next one and the failing allocation is the operation's own.
      ItemPtr root = Load(original);
      ItemPtr other = Load("{l:[i7,i8,i9]}");
      return test::RunTrial(n, AllocationFailures::kFromThenOn, [&] { return op.run(root.get(), other.get()); },
                            [&](bool failed, bool ok) {
                              if (!ok) {
                                // An operation may refuse only because an allocation failed, and
                                // then the tree must read exactly as before. Success despite a
                                // failed allocation is allowed.
                                EXPECT_TRUE(failed) << op.name;
                                EXPECT_EQ(TextOf(root.get()), original) << op.name << " trial " << n;
                              }
                            });
    });
    EXPECT_GT(trials, 0) << op.name;
  }
}

}  // namespace
}  // namespace qk::settings

namespace qk::settings {
namespace {

// A script-side holder of an item: forgets it when the item goes.
struct HolderPeer final : ItemPeer {
  // Not owned. It is null once the item has gone, which is how the test tells a replaced member
  // from one that kept its object.
  DataItemT* item;
  explicit HolderPeer(DataItemT* held) : item(held) {}
  void DetachItem() override { item = nullptr; }
};

// The paths in held and replaced are looked up in the target before the merge, so each must name
// an item that the target text or its template provides.
struct StagedMergeCase {
  const char* name;
  const char* target;
  const ItemTemplate* tmpl;
  const char* source;  // null: the target assigned to itself with move
  const char* merged;
  std::vector<const char16_t*> held;      // members that keep their objects
  std::vector<const char16_t*> replaced;  // members whose type changes
};

TEST(Containers, MergesAreAllOrNothingAndKeepExistingMembers) {
  // In the nested case d.n.p and l are held although their elements change: the array object stays
  // and only its contents are replaced. t turns from Int to String, which needs a new object. In
  // the fixed case t is held too, though as a temporary member it never shows in the text.
  const StagedMergeCase cases[] = {
      {"nested", "{a:i1,b:s\"old\",d:{n:{p:[i1,i2]},x:i1,y:s\"y\"},l:[i1],t:i5}", nullptr,
       "{b:s\"new\",c:i3,d:{n:{p:[s\"q\"],q:d2.5},y:s\"longer_text\",z:x\"0102\"},l:[s\"p\",s\"q\"],t:s\"other\"}",
       "{a:i1,b:s\"new\",c:i3,d:{n:{p:[s\"q\"],q:d2.5},x:i1,y:s\"longer_text\",z:x\"0102\"},l:[s\"p\",s\"q\"],t:s\"other\"}",
       {u"a", u"b", u"d", u"d.n", u"d.n.p", u"d.x", u"d.y", u"l"},
       {u"t"}},
      {"fixed template", "{n:i8,s:s\"abc\"}", &kFixed, "{n:i9,s:s\"zz\",x:i1}", "{n:i9,s:s\"zz\"}",
       {u"n", u"s", u"t"}, {}},
      {"self-assignment", "{n:i8,s:s\"abc\"}", &kFixed, nullptr, "{n:i8,s:s\"abc\"}", {u"n", u"s", u"t"}, {}},
  };
  for (const StagedMergeCase& c : cases) {
    for (AllocationFailures mode : test::kFailureModes) {
      const int64_t trials = test::WalkAllocationFailures([&](int64_t n) {
        // Locals are destroyed in reverse order, so the trees declared below go first and their
        // items can still call DetachItem on living peers.
        std::vector<std::unique_ptr<HolderPeer>> peers;  // outlive the items
        ItemPtr target = Load(c.target, c.tmpl);
        ItemPtr source = c.source ? Load(c.source) : nullptr;
        const std::string before = TextOf(target.get());
        // Held paths come first and replaced ones after them, and peers are added in the same
        // order. The check below relies on this to tell the two kinds apart by index.
        std::vector<const char16_t*> paths = c.held;
        paths.insert(paths.end(), c.replaced.begin(), c.replaced.end());
        for (const char16_t* path : paths) {
          DataItemT* item = FindPath(target.get(), Path(path));
          peers.push_back(std::make_unique<HolderPeer>(item));
          EXPECT_TRUE(AsImpl(item)->InstallPeer(peers.back().get()));
        }
        // Without a source the target's own dictionary is merged into it, and the flag passed
        // below is then true.
        MemberMap* from = (source ? source : target)->GetDictionary();
        return test::RunTrial(
            n, mode, [&] { return target->SetDictionary(from, !source) != nullptr; },
            [&](bool failed, bool ok) {
              EXPECT_TRUE(ok || failed) << c.name;
              EXPECT_EQ(TextOf(target.get()), ok ? c.merged : before) << c.name << " trial " << n;
              // The source must be unchanged after success too, because with a separate source the
              // move flag is false.
              if (source) {
                EXPECT_EQ(TextOf(source.get()), TextOf(Load(c.source).get())) << c.name;
              }
              for (size_t i = 0; i < paths.size(); ++i) {
                // Only a successful merge lets a member go. In the nested case indexes 0 to 7 are
                // held and 8 is t, so t's peer must be null after success but must still point at
                // the old Int after a failure.
                const bool goes = ok && i >= c.held.size();
                // A held peer still reaches the member now in the tree; a replaced one was let go.
                EXPECT_EQ(peers[i]->item, goes ? nullptr : FindPath(target.get(), Path(paths[i])))
                    << c.name << " " << tree::Narrow(paths[i]) << " trial " << n;
              }
            });
      });
      // A walk without a single trial would pass all the checks above without running them.
      EXPECT_GT(trials, 0) << c.name;
    }
  }
}

}  // namespace
}  // namespace qk::settings
