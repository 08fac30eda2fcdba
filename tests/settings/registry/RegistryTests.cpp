// Settings trees in the registry: the exact layout a save writes, what a load makes of crafted keys,
// incremental saves, refused names and roots, verification, transactions and allocation failures.
// Linux runs over the in-memory registry; the Windows build over the real one (under Wine: HKCU).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qkcrt/QKSystem.h"
#include "settings/items/Containers.h"
#include "settings/items/SettingsStore.h"
#include "settings/items/TreeText.h"
#include "settings/registry/CompatModule.h"
#include "settings/registry/RegistryDump.h"
#include "settings/registry/RegistryEnum.h"
#include "settings/registry/RegistryForm.h"
#include "support/FailAllocations.h"

namespace qk::settings {
namespace {

using platform::RegHandle;
using regtest::Dump;
using tree::ItemPtr;
using tree::Load;
using tree::TextOf;

constexpr const char16_t* kPath = u"Software\\QkRegistryTest";

RegHandle User() { return platform::RegRootKey(platform::RegRoot::kCurrentUser); }

// One value to plant. The data comes from bytes unless that is empty, then from text; with both
// empty the value has no data at all, as the t.Empty and s.None cases need.
struct Crafted {
  const char16_t* key;  // below the test key, or null for the test key itself
  const char16_t* name;
  uint32_t type;
  std::u16string text;  // REG_SZ / REG_MULTI_SZ data (zeros included) when bytes is empty
  std::string bytes;
};

// The explicit length keeps zeros inside and at the end, where construction from the pointer alone
// stops at the first one: Z(u"a\0b\0\0", 5) holds a, zero, b, zero, zero.
std::u16string Z(const char16_t* s, size_t n) { return std::u16string(s, n); }
std::string Dw(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

class Registry : public ::testing::Test {
 protected:
  // Deleted here as well as in TearDown, since a run that was cut short may have left the key in a
  // real registry. The result is ignored because the key may not exist.
  void SetUp() override {
#ifndef _WIN32
    platform::FakeRegistryReset();
#endif
    platform::KeyDeleteTree(User(), kPath);
  }
  void TearDown() override { platform::KeyDeleteTree(User(), kPath); }

  static std::string Layout() { return Dump(User(), kPath); }

  // Creates the key when it is missing, so opening it to look also makes it exist; Layout opens
  // without creating and can still answer "missing". The caller closes the handle.
  static RegHandle OpenKey(const char16_t* path = kPath) {
    RegHandle key = nullptr;
    bool created = false;
    EXPECT_EQ(platform::KeyCreate(User(), path, platform::kRegRead | platform::kRegWrite, nullptr, &key, &created), 0u);
    return key;
  }

  static void Set(const char16_t* path, const char16_t* name, uint32_t type, const void* data, uint32_t size) {
    RegHandle key = OpenKey(path);
    ASSERT_EQ(platform::KeySetValue(key, name, type, static_cast<const uint8_t*>(data), size), 0u);
    platform::KeyClose(key);
  }

  // Empties the test key and writes the values.
  static void Plant(const std::vector<Crafted>& values) {
    const std::u16string sub = std::u16string(kPath) + u"\\";
    platform::KeyDeleteTree(User(), kPath);
    for (const Crafted& v : values) {
      const std::u16string path = v.key ? sub + v.key : std::u16string(kPath);
      if (v.bytes.empty())
        Set(path.c_str(), v.name, v.type, v.text.data(), static_cast<uint32_t>(v.text.size() * 2));
      else
        Set(path.c_str(), v.name, v.type, v.bytes.data(), static_cast<uint32_t>(v.bytes.size()));
    }
  }

  // A fresh dictionary loaded from the test key, as tree text with "!" after a stale container's text.
  static std::string Loaded(ItemPtr* keep = nullptr) {
    // The root has no template, so its text holds just what the key supplied. The "!" reflects the
    // root's flag alone: a stale array inside it leaves no mark here and has to be checked through
    // keep.
    ItemPtr root(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeDictionary));
    RegHandle key = OpenKey();
    const HRESULT hr = LoadFromRegistry(root.get(), key);
    platform::KeyClose(key);
    if (FAILED(hr)) return "failed";
    std::string text = TextOf(root.get()) + ((root->GetFlags() & kFlagStale) ? "!" : "");
    if (keep) *keep = std::move(root);
    return text;
  }
};

// The tree the layout tests write, with the lines it must give.
const char* const kSampleTree =
    "{Dark:b1,Width:i-5,Big:l5000000000,Scale:d1.5,Name:s\"hi\",Blob:x\"0102\",Off:b0,"
    "List:[i7,{},[],s\"x\",{Deep:i1}],Sub:{Inner:i3},Empty:{}}";
// Numbers show their stored bits: -5 is fffffffb, 1.5 is 3ff8000000000000 and 5000000000 is
// 12a05f200. In List, elements 1 and 2 are both empty containers with a sub-key each, told apart
// by the default value "A" that marks an array.
const char* const kSampleLayout =
    "/List/\n"
    "/List/000001/\n"
    "/List/000002/\n"
    "/List/000002>@=sz:A\\0\n"
    "/List/000004/\n"
    "/List/000004>i.Deep=dword:00000001\n"
    "/List>@=sz:A\\0\n"
    "/List>i.000000=dword:00000007\n"
    "/List>t.000003=sz:x\\0\n"
    "/Sub/\n"
    "/Sub>i.Inner=dword:00000003\n"
    ">b.Dark=dword:00000001\n"
    ">b.Off=dword:00000000\n"
    ">d.Scale=qword:3ff8000000000000\n"
    ">i.Width=dword:fffffffb\n"
    ">l.Big=qword:000000012a05f200\n"
    ">s.Blob=type3:0102\n"
    ">t.Name=sz:hi\\0\n";

// The raw key is compared before the tree is read back, so a save error that the load happens to
// undo would still show. The text read back orders members by name length and then by character,
// hence Big, Off and Sub before Blob.
TEST_F(Registry, FullSaveWritesTheExactLayoutAndLoadsBack) {
  ItemPtr tree = Load(kSampleTree);
  EXPECT_EQ(SaveToRegistryPath(tree.get(), User(), kPath, false, false), S_OK);
  EXPECT_EQ(Layout(), kSampleLayout);
  // Empty containers in an array keep their place; an empty member writes nothing.
  EXPECT_EQ(Loaded(), "{Big:l5000000000,Off:b0,Sub:{Inner:i3},Blob:x\"0102\",Dark:b1,List:[i7,{},[],s\"x\",{Deep:i1}],"
                      "Name:s\"hi\",Scale:d1.5,Width:i-5}");
}

TEST_F(Registry, NamesWithDotsAndEmptyNamesRoundTrip) {
  ItemPtr root(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeDictionary));
  QKString text;
  ASSERT_TRUE(text.Assign(u"v"));
  MemberMap* map = root->GetDictionary();
  ASSERT_NE(map->GetOrCreate(u"a.b", 3, kTypeString)->SetString(&text, false), nullptr);
  ASSERT_NE(map->GetOrCreate(u"", 0, kTypeString)->SetString(&text, false), nullptr);
  EXPECT_EQ(SaveToRegistryPath(root.get(), User(), kPath, false, false), S_OK);
  // The prefix goes in front of the whole name, dots included, and a load strips just the first
  // two characters: t.a.b gives a.b again. The empty name is stored as the bare prefix "t.", which
  // then loads as a member called "t.".
  EXPECT_EQ(Layout(), ">t.=sz:v\\0\n>t.a.b=sz:v\\0\n");
  ItemPtr back;
  Loaded(&back);
  DataDictionary* d = back->GetDictionary()->Owner();
  EXPECT_NE(d->Find(u"a.b", 3), nullptr);
  EXPECT_NE(d->Find(u"t.", 2), nullptr);  // two characters are never split
  EXPECT_EQ(d->Find(u"", 0), nullptr);
}

TEST_F(Registry, LoadAppliesCraftedValues) {
  struct Case {
    std::vector<Crafted> values;
    std::string tree;
  } cases[] = {
      {{{nullptr, u"b.Dark", platform::kRegDword, {}, Dw(7)}}, "{Dark:b1}"},
      {{{nullptr, u"Width", platform::kRegDword, {}, Dw(12)}}, "{Width:i12}"},
      {{{nullptr, u"d.Scale", platform::kRegSz, Z(u"1.5\0", 4), {}}}, "{Scale:d1.5}"},
      {{{nullptr, u"d.Scale", platform::kRegSz, Z(u"1.5x\0", 5), {}}}, "{}!"},
      {{{nullptr, u"x.Flag", platform::kRegMultiSz, Z(u"true\0:bool\0\0", 13), {}}}, "{Flag:b1}"},
      {{{nullptr, u"x.Flag", platform::kRegMultiSz, Z(u"True\0:bool\0\0", 13), {}}}, "{}!"},
      {{{nullptr, u"x.R", platform::kRegMultiSz, Z(u"2.5\0:double\0\0", 13), {}}}, "{R:d2.5}"},
      {{{nullptr, u"t.T", platform::kRegMultiSz, Z(u"a\0b\0\0", 5), {}}}, std::string("{T:s\"a\0b\0\"}", 11)},
      // Data without its terminator keeps every character.
      {{{nullptr, u"t.T", platform::kRegSz, Z(u"ab", 2), {}}}, "{T:s\"ab\"}"},
      // Short numbers are not read past their data.
      {{{nullptr, u"i.S", platform::kRegDword, {}, std::string("\1\0", 2)}}, "{}!"},
      {{{nullptr, u"l.S", platform::kRegQword, {}, Dw(1)}}, "{}!"},
      {{{u"A1", u"", platform::kRegDword, {}, Dw(kTypeArray)}, {u"A1", u"i.000000", platform::kRegDword, {}, Dw(4)}},
       "{A1:[i4]}"},
      {{{u"A2", u"", platform::kRegSz, Z(u"Array\0", 6), {}}}, "{A2:[]}"},
      {{{u"A3", u"", platform::kRegSz, Z(u"array\0", 6), {}}}, "{A3:{}}"},
      // A key whose default value names a scalar type cannot hold it.
      {{{u"A4", u"", platform::kRegDword, {}, Dw(kTypeInt)}}, "{}!"},
      // Elements 0 and 2 only: the gap closes (the marker fills the count, so it is not stale).
      {{{u"L", u"", platform::kRegSz, Z(u"A\0", 2), {}},
        {u"L", u"i.000002", platform::kRegDword, {}, Dw(2)},
        {u"L", u"i.000000", platform::kRegDword, {}, Dw(0)}},
       "{L:[i0,i2]}"},
      // A huge index costs one slot; a wrapped or negative one names nothing.
      {{{u"L", u"", platform::kRegSz, Z(u"A\0", 2), {}},
        {u"L", u"i.999999999", platform::kRegDword, {}, Dw(9)},
        {u"L", u"i.4294967295", platform::kRegDword, {}, Dw(8)},
        {u"L", u"i.-1", platform::kRegDword, {}, Dw(7)}},
       "{L:[i9]}"},
  };
  // Each case starts from an emptied key, so no value carries over. Data that cannot be read as
  // its type is skipped and leaves its container stale: two bytes of DWORD data under i.S give
  // "{}!". The DWORD 7 under b.Dark becomes b1, and Width, which has no prefix, gets its type from
  // the registry type.
  for (const Case& c : cases) {
    Plant(c.values);
    ItemPtr root;
    const std::string text = Loaded(&root);
    EXPECT_EQ(text, c.tree) << tree::Narrow(std::u16string(c.values[0].name));
    // An index past the key's entry count leaves the array stale.
    if (c.tree == "{L:[i9]}") {
      DataItemT* list = root->GetDictionary()->Owner()->Find(u"L", 1);
      EXPECT_TRUE(list->GetFlags() & kFlagStale);
    }
  }
}

// While the compatibility module is loaded each enumerated value is read again by name: every registry
// type, empty and long values, array elements and a long value among short ones load as they do without
// it. The in-memory registry can also enumerate damaged data and a value that is not there: only the
// second read gets past that, so there the load must see through it.
TEST_F(Registry, EnumeratedValuesAreReadAgainWhileTheCompatModuleIsLoaded) {
  // A value of this type is not taken as a string in spite of its t prefix: t.E is skipped and the
  // root is left stale.
  constexpr uint32_t kRegExpandSz = 2;
  std::u16string longText;
  // Since 7 and 26 share no factor, the text runs through all 26 letters (a, h, o, v, c, ...), so
  // a shift by one character changes every position.
  for (int i = 0; i < 20000; ++i) longText += static_cast<char16_t>(u'a' + i * 7 % 26);
  const std::string longTree = tree::Narrow(longText);
  std::string blob, blobHex;
  for (int i = 0; i < 70000; ++i) {
    // The low byte of i * 31 repeats every 256 steps; adding i / 256 moves each block on by one,
    // so byte 256 is 1 where byte 0 is 0, and swapped neighbouring blocks are noticed.
    const auto b = static_cast<uint8_t>(i * 31 + i / 256);
    blob += static_cast<char>(b);
    blobHex += "0123456789abcdef"[b >> 4];
    blobHex += "0123456789abcdef"[b & 15];
  }
  const double scale = 1.5;
  const int64_t big = 5000000000;
  const std::string scaleBits(reinterpret_cast<const char*>(&scale), 8), bigBits(reinterpret_cast<const char*>(&big), 8);
  const std::u16string longSz = longText + u'\0';
  struct Case {
    std::vector<Crafted> values;
    std::string tree;
  } cases[] = {
      {{{nullptr, u"t.S", platform::kRegSz, Z(u"hello\0", 6), {}}}, "{S:s\"hello\"}"},
      {{{nullptr, u"t.E", kRegExpandSz, Z(u"%TEMP%\0", 7), {}}}, "{}!"},
      {{{nullptr, u"x.Flag", platform::kRegMultiSz, Z(u"true\0:bool\0\0", 13), {}}}, "{Flag:b1}"},
      {{{nullptr, u"t.M", platform::kRegMultiSz, Z(u"a\0b\0\0", 5), {}}}, std::string("{M:s\"a\0b\0\"}", 11)},
      {{{nullptr, u"i.D", platform::kRegDword, {}, Dw(0x12345678)}}, "{D:i305419896}"},
      {{{nullptr, u"l.Q", platform::kRegQword, {}, bigBits}}, "{Q:l5000000000}"},
      {{{nullptr, u"d.R", platform::kRegQword, {}, scaleBits}}, "{R:d1.5}"},
      {{{nullptr, u"s.B", platform::kRegBinary, {}, std::string("\1\2\3", 3)}}, "{B:x\"010203\"}"},
      {{{nullptr, u"t.Empty", platform::kRegSz, {}, {}}}, "{Empty:s\"\"}"},
      {{{nullptr, u"s.None", platform::kRegBinary, {}, {}}}, "{None:x\"\"}"},
      {{{nullptr, u"t.Long", platform::kRegSz, longSz, {}}}, "{Long:s\"" + longTree + "\"}"},
      {{{nullptr, u"s.Huge", platform::kRegBinary, {}, blob}}, "{Huge:x\"" + blobHex + "\"}"},
      {{{u"L", u"", platform::kRegSz, Z(u"A\0", 2), {}},
        {u"L", u"i.000000", platform::kRegDword, {}, Dw(7)},
        {u"L", u"t.000001", platform::kRegSz, Z(u"x\0", 2), {}}},
       "{L:[i7,s\"x\"]}"},
      {{{nullptr, u"t.B", platform::kRegSz, Z(u"b\0", 2), {}},
        {nullptr, u"t.Long", platform::kRegSz, longSz, {}},
        {nullptr, u"i.A", platform::kRegDword, {}, Dw(1)}},
       "{A:i1,B:s\"b\",Long:s\"" + longTree + "\"}"},
  };
  struct Mode {
    const char* name;
    bool module;
    bool untrusted;  // the enumeration answers damaged data and a value that is not there
  };
  std::vector<Mode> modes = {{"plain", false, false}, {"module", true, false}};
#ifndef _WIN32
  modes.push_back({"module over an untrusted enumeration", true, true});
  modes.push_back({"untrusted enumeration", false, true});  // shows the damage is seen when not read again
#endif
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    if (m.module)
      ASSERT_TRUE(regtest::LoadCompatModule());
    else
      regtest::UnloadCompatModule();
    // This has to follow the load or unload above, so that the answer is renewed for the mode at
    // hand; the next line checks that it was.
    AskCompatModuleAgain();
    EXPECT_EQ(reg::RereadEnumeratedValues(), m.module);
#ifndef _WIN32
    platform::FakeRegistryFaultsOf().untrustedEnumeration = m.untrusted;
#endif
    for (const Case& c : cases) {
      Plant(c.values);
      const std::string text = Loaded();
      // Three of the four modes must give the expected tree. The fourth, damaged enumeration with
      // no second read, must differ in every case: a case that matched there would prove nothing
      // when it passes with the module loaded.
      if (m.module || !m.untrusted)
        EXPECT_EQ(text, c.tree) << tree::Narrow(std::u16string(c.values[0].name));
      else
        EXPECT_NE(text, c.tree) << tree::Narrow(std::u16string(c.values[0].name));
    }
  }
  // Later tests must run without the second read, so the module goes and the answer is renewed
  // once more.
  regtest::UnloadCompatModule();
  AskCompatModuleAgain();
}

TEST_F(Registry, IncrementalSavesTouchOnlyWhatChanged) {
  ItemPtr tree = Load(kSampleTree);
  ASSERT_EQ(SaveToRegistryPath(tree.get(), User(), kPath, false, false), S_OK);
  ItemPtr root;
  Loaded(&root);
  RegHandle key = OpenKey();
  // Unchanged: nothing written, with and without trusting the stamps.
  EXPECT_EQ(SaveToRegistryKey(root.get(), key, true, true), S_FALSE);
  EXPECT_EQ(SaveToRegistryKey(root.get(), key, true, false), S_FALSE);
  EXPECT_EQ(Layout(), kSampleLayout);
#ifndef _WIN32
  platform::FakeRegistryWrites(true);
#endif
  // One changed value: one write.
  const int32_t width = 99;
  // Width goes from -5 to 99, hex 63. The expected layout is the old one with its sole fffffffb
  // replaced, so a change to some other value or sub-key would show as well.
  root->GetDictionary()->Owner()->Find(u"Width", 5)->SetInt(&width);
  EXPECT_EQ(SaveToRegistryKey(root.get(), key, true, true), S_OK);
#ifndef _WIN32
  EXPECT_EQ(platform::FakeRegistryWrites(false), 1u);
#endif
  std::string expected = kSampleLayout;
  expected.replace(expected.find("fffffffb"), 8, "00000063");
  EXPECT_EQ(Layout(), expected);
  platform::KeyClose(key);
}

TEST_F(Registry, ForeignValuesGoWhenTheKeyChangedBehindTheStamp) {
  ItemPtr tree = Load("{Keep:i1,Sub:{A:i2}}");
  ASSERT_EQ(SaveToRegistryPath(tree.get(), User(), kPath, false, false), S_OK);
  ItemPtr root;
  Loaded(&root);
  Set(kPath, u"i.Foreign", platform::kRegDword, Dw(5).data(), 4);
  Set((std::u16string(kPath) + u"\\Sub").c_str(), u"i.Other", platform::kRegDword, Dw(6).data(), 4);
  Set((std::u16string(kPath) + u"\\Stray").c_str(), u"i.X", platform::kRegDword, Dw(6).data(), 4);
  RegHandle key = OpenKey();
  // Trusting the stamps sees nothing; reading the last-write times finds both keys changed.
  EXPECT_EQ(SaveToRegistryKey(root.get(), key, true, true), S_FALSE);
  // i.Foreign, i.Other and the whole sub-key Stray go, though no member of the tree changed: a key
  // found altered is brought back to what the tree holds.
  EXPECT_EQ(SaveToRegistryKey(root.get(), key, true, false), S_OK);
  platform::KeyClose(key);
  EXPECT_EQ(Layout(), "/Sub/\n/Sub>i.A=dword:00000002\n>i.Keep=dword:00000001\n");
}

TEST_F(Registry, RemovedArrayElementsLeaveTheRestAndTheMarker) {
  ItemPtr tree = Load("{L:[i1,i2,i3,{A:i4}],M:[i5]}");
  ASSERT_EQ(SaveToRegistryPath(tree.get(), User(), kPath, false, false), S_OK);
  ItemPtr root;
  Loaded(&root);
  DataArray* list = root->GetDictionary()->Owner()->Find(u"L", 1)->GetArray()->Owner();
  ASSERT_TRUE(list->RemoveRange(0, 1));
  DataArray* m = root->GetDictionary()->Owner()->Find(u"M", 1)->GetArray()->Owner();
  ASSERT_TRUE(m->RemoveRange(0, 1));
  RegHandle key = OpenKey();
  EXPECT_EQ(SaveToRegistryKey(root.get(), key, true, true), S_OK);
  platform::KeyClose(key);
  // The elements of L move up one place: i2 goes from 000001 to 000000 and the dictionary's
  // sub-key from 000003 to 000002, with the old last places removed. M loses its one value but
  // keeps the "A" marker; without it the empty key would load as a dictionary.
  EXPECT_EQ(Layout(),
            "/L/\n/L/000002/\n/L/000002>i.A=dword:00000004\n/L>@=sz:A\\0\n/L>i.000000=dword:00000002\n"
            "/L>i.000001=dword:00000003\n/M/\n/M>@=sz:A\\0\n");
  EXPECT_EQ(Loaded(), "{L:[i2,i3,{A:i4}],M:[]}");
}

// {n: Int 5, s: String "d", t: temporary Bool}
const ItemTemplate kFixedMembers[] = {{u"n", kTypeInt, 0, 5, nullptr},
                                      {u"s", kTypeString, 0, reinterpret_cast<uintptr_t>(u"d"), nullptr},
                                      {u"t", kTypeBool, kTemplateTemporary, 1, nullptr},
                                      {}};
// The count 3 leaves out the empty entry that closes kFixedMembers.
const ItemTemplate kFixed{u"f", kTypeDictionary, 0, 3, kFixedMembers};

TEST_F(Registry, DefaultsAndTemporariesAreNotStoredAndResetValuesGo) {
  ItemPtr tree = Load("{n:i8,t:b0}", &kFixed);
  ASSERT_EQ(SaveToRegistryPath(tree.get(), User(), kPath, false, false), S_OK);
  // Of the three members only n is stored: s still has its default, and t is temporary, so it is
  // left out although b0 differs from its default of 1.
  EXPECT_EQ(Layout(), ">i.n=dword:00000008\n");
  ItemPtr root = Load("{}", &kFixed);
  RegHandle key = OpenKey();
  ASSERT_EQ(LoadFromRegistry(root.get(), key), S_OK);
  EXPECT_EQ(TextOf(root.get()), "{n:i8,s:s\"d\"}");
  const int32_t five = 5;
  // Back at its default of 5, n needs no stored value, so the save deletes i.n. The key itself
  // stays, empty, which Layout gives as "" and not "missing".
  root->GetDictionary()->Owner()->Find(u"n", 1)->SetInt(&five);
  EXPECT_EQ(SaveToRegistryKey(root.get(), key, true, true), S_FALSE);  // a removal writes nothing
  platform::KeyClose(key);
  EXPECT_EQ(Layout(), "");
}

TEST_F(Registry, PathNamesAndHiveRootsAreRefused) {
  Set(u"Software\\QkRegistryTest\\Other", u"i.Kept", platform::kRegDword, Dw(1).data(), 4);
  ItemPtr tree = Load("{A:{},Ok:i1}");
  DataItemT* a = tree->GetDictionary()->Owner()->Find(u"A", 1);
  ASSERT_NE(a->GetDictionary()->GetOrCreate(u"x", 1, kTypeInt), nullptr);
  MemberMap* map = tree->GetDictionary();
  // A backslash separates registry keys, so this name handed on as it stands would reach into A's
  // own key instead of naming one member.
  DataItemT* path = map->GetOrCreate(u"A\\Other", 7, kTypeDictionary);
  ASSERT_NE(path->GetDictionary()->GetOrCreate(u"y", 1, kTypeInt), nullptr);
  RegHandle key = nullptr;
  bool created = false;
  ASSERT_EQ(platform::KeyCreate(User(), u"Software\\QkRegistryTest\\S", platform::kRegRead | platform::kRegWrite,
                                nullptr, &key, &created), 0u);
  // E_FAIL reports the refused member, yet the save does not stop there: A with its x and the
  // value Ok are written all the same. A and the refused dictionary each have a member because an
  // empty one writes nothing.
  EXPECT_EQ(SaveToRegistryKey(tree.get(), key, false, false), E_FAIL);
  platform::KeyClose(key);
  EXPECT_EQ(Layout(), "/Other/\n/Other>i.Kept=dword:00000001\n/S/\n/S/A/\n/S/A>i.x=dword:00000000\n"
                      "/S>i.Ok=dword:00000001\n");

  // A save into a hive's own key would empty the hive.
  ItemPtr empty = Load("{}");
  // Backslashes alone name no sub-key, so these paths mean the hive root itself and are refused
  // like the root handle below, which is tried with a full and an incremental save. A null path
  // gives E_POINTER instead.
  for (const char16_t* p : {u"", u"\\", u"\\\\"})
    EXPECT_EQ(SaveToRegistryPath(empty.get(), User(), p, false, false), E_INVALIDARG);
  EXPECT_EQ(SaveToRegistryKey(empty.get(), User(), false, false), E_INVALIDARG);
  EXPECT_EQ(SaveToRegistryKey(empty.get(), User(), true, false), E_INVALIDARG);
  EXPECT_EQ(SaveToRegistryPath(empty.get(), User(), nullptr, false, false), E_POINTER);
  EXPECT_NE(Layout(), "missing");
}

TEST_F(Registry, SavesThatWriteNothingLeaveNothing) {
  ItemPtr empty = Load("{E:{}}");
  EXPECT_EQ(SaveToRegistryPath(empty.get(), User(), kPath, false, false), S_FALSE);
  EXPECT_EQ(Layout(), "missing");  // created by the save, removed again
  // This time the key exists before the save: its old value is cleared, but the key stays, since
  // the save did not create it.
  Set(kPath, u"i.Old", platform::kRegDword, Dw(1).data(), 4);
  EXPECT_EQ(SaveToRegistryPath(empty.get(), User(), kPath, false, false), S_FALSE);
  EXPECT_EQ(Layout(), "");
}

TEST_F(Registry, VerificationFindsATamperedKey) {
  ASSERT_TRUE(platform::WriteEnvironment(u"MRD_CAB_VERIFY_REG_SAVE", u"1"));
  // The switch is read again after each change of the variable, here and at the end, so that
  // verification does not stay on for later tests.
  RereadRegistryVerifySwitch();
  ItemPtr tree = Load("{Dark:b1,L:[i1]}");
  EXPECT_EQ(SaveToRegistryPath(tree.get(), User(), kPath, false, false), S_OK);
  ItemPtr root;
  Loaded(&root);
  RegHandle key = OpenKey();
  EXPECT_EQ(SaveToRegistryKey(root.get(), key, true, true), S_FALSE);
  // The tree still holds b1 and the stamps are trusted, so the save by itself would find nothing
  // to write and answer S_FALSE. Comparing the key with the tree is what turns this into
  // E_UNEXPECTED.
  Set(kPath, u"b.Dark", platform::kRegDword, Dw(0).data(), 4);
  EXPECT_EQ(SaveToRegistryKey(root.get(), key, true, true), E_UNEXPECTED);
  platform::KeyClose(key);
  ASSERT_TRUE(platform::WriteEnvironment(u"MRD_CAB_VERIFY_REG_SAVE", nullptr));
  RereadRegistryVerifySwitch();
}

TEST_F(Registry, EnvironmentSwitchReadsOneOnly) {
  struct Case {
    const char16_t* value;
    bool on;
  } cases[] = {{u"1", true},        {u" +1", true},     {u"1x", true},           {u"01", true},
               {u"2", false},       {u"-1", false},     {u"x1", false},          {u"4294967297", false},
               {u"000000000000001", true}, {u"0000000000000001", false}, {nullptr, false}};
  // The text must read as the number 1: a leading blank, a plus sign and zeros are accepted, and
  // what follows the digits is ignored, so "1x" is on. 4294967297 is 2^32 + 1 and must not wrap
  // round to 1. The two long rows of zeros differ by a single zero, and the longer one is off.
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::WriteEnvironment(u"QK_REGISTRY_TEST_SWITCH", c.value));
    EXPECT_EQ(EnvironmentSwitch(u"QK_REGISTRY_TEST_SWITCH"), c.on) << (c.value ? tree::Narrow(c.value) : "unset");
  }
}

TEST_F(Registry, LoadOfAnArrayKeyWithoutCountsFails) {
#ifndef _WIN32
  ItemPtr tree = Load("{L:[i1],K:i2}");
  ASSERT_EQ(SaveToRegistryPath(tree.get(), User(), kPath, false, false), S_OK);
  // DumpKey asks KeyQueryInfo first and gives up when it fails, so under this fault compare loaded
  // trees, not the layout.
  platform::FakeRegistryFaultsOf().failQueryInfo = true;
  // Below the root the parent's values still load.
  EXPECT_EQ(Loaded(), "{K:i2,L:[]}");
  // Loaded as the root, the same array key gives an error instead of an empty list, as there is no
  // parent whose other values could still be loaded.
  ItemPtr array(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeArray));
  RegHandle key = OpenKey((std::u16string(kPath) + u"\\L").c_str());
  EXPECT_EQ(LoadFromRegistry(array.get(), key), E_FAIL);
  platform::KeyClose(key);
#else
  GTEST_SKIP() << "needs the in-memory registry";
#endif
}

#ifndef _WIN32
class Transacted : public Registry {
 protected:
  void SetUp() override {
    Registry::SetUp();
    ASSERT_TRUE(platform::WriteEnvironment(u"MRD_USE_TXR", u"1"));
  }
  void TearDown() override {
    platform::WriteEnvironment(u"MRD_USE_TXR", nullptr);
    Registry::TearDown();
  }
};

TEST_F(Transacted, AllDefaultSaveGivesWhatThePlainSaveGives) {
  ItemPtr empty = Load("{}");
  for (bool transacted : {false, true}) {
    platform::WriteEnvironment(u"MRD_USE_TXR", transacted ? u"1" : u"0");
    // Planted again in each pass, because the save of the pass before has emptied the key.
    Set(kPath, u"i.Old", platform::kRegDword, Dw(1).data(), 4);
    EXPECT_EQ(SaveToRegistryPath(empty.get(), User(), kPath, false, false), S_FALSE);
    EXPECT_EQ(Layout(), "") << transacted;
  }
}

TEST_F(Transacted, CommitFailureIsReportedAndNothingChanges) {
  Set(kPath, u"i.Old", platform::kRegDword, Dw(1).data(), 4);
  ItemPtr tree = Load("{New:i2}");
  // The old content must survive a failed commit, and the commit's own error must come back as the
  // HRESULT. The same save goes through once the fault is off, and New replaces Old.
  platform::FakeRegistryFaultsOf().failCommit = true;
  EXPECT_EQ(SaveToRegistryPath(tree.get(), User(), kPath, false, false), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Layout(), ">i.Old=dword:00000001\n");
  platform::FakeRegistryFaultsOf().failCommit = false;
  EXPECT_EQ(SaveToRegistryPath(tree.get(), User(), kPath, false, false), S_OK);
  EXPECT_EQ(Layout(), ">i.New=dword:00000002\n");
}

TEST_F(Transacted, FailedWritesRollBackWhileThePlainSaveEmptiesTheKey) {
  ItemPtr tree = Load("{A:i2,B:i3}");
  // A can be written and B cannot, so the save fails part-way. With a transaction i.Old is still
  // there afterwards; without one the old value is gone and no i.A is left either, which gives the
  // empty layout. Planting i.Old still works, as the fault names another value.
  platform::FakeRegistryFaultsOf().failSetValue = u"i.B";
  Set(kPath, u"i.Old", platform::kRegDword, Dw(1).data(), 4);
  EXPECT_EQ(SaveToRegistryPath(tree.get(), User(), kPath, false, false), E_FAIL);
  EXPECT_EQ(Layout(), ">i.Old=dword:00000001\n");
  platform::WriteEnvironment(u"MRD_USE_TXR", nullptr);
  EXPECT_EQ(SaveToRegistryPath(tree.get(), User(), kPath, false, false), E_FAIL);
  EXPECT_EQ(Layout(), "");
  // Without a transaction manager the save goes on without one.
  platform::FakeRegistryFaultsOf().failSetValue = nullptr;
  platform::FakeRegistryFaultsOf().failTransactions = true;
  platform::WriteEnvironment(u"MRD_USE_TXR", u"1");
  EXPECT_EQ(SaveToRegistryPath(tree.get(), User(), kPath, false, false), S_OK);
  EXPECT_EQ(Layout(), ">i.A=dword:00000002\n>i.B=dword:00000003\n");
}
#endif

TEST_F(Registry, AllocationFailuresLeaveConsistentResults) {
  // No member at the top is an empty container: it would write nothing, and the loaded text could
  // then not equal the saved tree. The empty element inside List is fine because an array keeps
  // its place.
  const std::string tree = "{Dark:b1,Name:s\"hi\",Blob:x\"0102\",List:[i7,{},s\"x\"],Sub:{Inner:i3}}";
  int64_t saves = qk::test::WalkAllocationFailures([&](int64_t n) {
    // Built outside the trial, so the failing allocation falls in the save and not in parsing the
    // text. Deleting the key keeps what an earlier trial wrote out of this one.
    ItemPtr item = Load(tree);
    platform::KeyDeleteTree(User(), kPath);
    return qk::test::RunTrial(
        n, AllocationFailures::kOnce,
        [&] { return SaveToRegistryPath(item.get(), User(), kPath, false, false) == S_OK; },
        [&](bool failed, bool ok) {
          // Without a failure the save must succeed. With one it may report an error or get by,
          // but S_OK binds it: the key must then hold the complete tree.
          if (!failed) { EXPECT_TRUE(ok); }
          if (ok) { EXPECT_EQ(Loaded(), TextOf(item.get())); }
        });
  });
  EXPECT_GT(saves, 0);
  ItemPtr item = Load(tree);
  ASSERT_EQ(SaveToRegistryPath(item.get(), User(), kPath, false, false), S_OK);
  const int64_t loads = qk::test::WalkAllocationFailures([&](int64_t n) {
    for (AllocationFailures mode : qk::test::kFailureModes) {
      bool hit = false;
      ItemPtr root(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeDictionary));
      RegHandle key = OpenKey();
      {
        // This block limits the failures to the load; opening the key, closing it and making the
        // text run with normal allocation. Hit is read before the block ends, while the scope
        // still exists.
        qk::test::FailAllocations scope(n, mode);
        LoadFromRegistry(root.get(), key);
        hit = scope.Hit();
      }
      platform::KeyClose(key);
      // No failure was hit, so n lies past the load's last allocation: the load was complete, its
      // tree must equal the saved one, and returning false ends the walk.
      if (!hit) {
        EXPECT_EQ(TextOf(root.get()), TextOf(item.get()));
        return false;
      }
      // Whatever was not applied leaves its container stale for the next save.
    }
    return true;
  });
  EXPECT_GT(loads, 0);
}

}  // namespace
}  // namespace qk::settings
