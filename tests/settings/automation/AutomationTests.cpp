// The store and item automation objects through their method tables, the VARIANT conversions and the
// item stream (native build and under Wine).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "settings/automation/AutomationFixture.h"
#include "com/QKComModule.h"
#include "platform/Registry.h"
#include "settings/items/Containers.h"
#include "settings/items/ItemTypes.h"
#include "settings/templates/TemplateLibrary.h"
#include "support/FailAllocations.h"
#include "support/StringStream.h"

namespace qk::settings::test {
namespace {

// ---- VARIANTs and items ----

DataItemT* NewItem(int32_t type) { return CreateItem(nullptr, nullptr, nullptr, nullptr, type); }

struct ItemHolder {
  DataItemT* item;
  explicit ItemHolder(int32_t type) : item(NewItem(type)) {}
  ~ItemHolder() { item->Destroy(kDestroyFree); }
};

TEST(AutomationValues, VariantsSetItemsByType) {
  DECIMAL dec{};
  dec.scale = 1;
  dec.Lo64 = 25;  // 2.5
  LONG seven = 7;
  struct Case {
    const char* what;
    VARIANT value;
    int32_t itemType;
    int32_t expected;  // the type answered (0: refused)
    double read;       // the item afterwards as a number
  };
  VARIANT decimal = VEmpty();
  decimal.decVal = dec;
  decimal.vt = VT_DECIMAL;
  VARIANT cy = VEmpty();
  cy.vt = VT_CY;
  cy.cyVal.int64 = 10000;
  VARIANT byref = VEmpty();
  byref.vt = VT_BYREF | VT_I4;
  byref.plVal = &seven;
  VARIANT i1 = VEmpty();
  i1.vt = VT_I1;
  i1.cVal = -1;
  VARIANT ui2 = VEmpty();
  ui2.vt = VT_UI2;
  ui2.uiVal = 65535;
  VARIANT boolean = VEmpty();
  boolean.vt = VT_BOOL;
  boolean.boolVal = VARIANT_TRUE;
  VARIANT i8 = VEmpty();
  i8.vt = VT_I8;
  i8.llVal = -5000000000LL;
  const Case cases[] = {
#if QK_COM_NATIVE_DISPATCH  // the system's conversions read decimals; the native layer has none
      {"decimal", decimal, kTypeDouble, kTypeDouble, 2.5},
#endif
      {"currency", cy, kTypeDouble, 0, 0},
      {"by reference", byref, kTypeInt, kTypeInt, 7},
      {"I1 keeps its sign", i1, kTypeInt, kTypeInt, -1},
      {"UI2 stays unsigned", ui2, kTypeInt, kTypeInt, 65535},
      {"bool", boolean, kTypeBool, kTypeBool, -1},
      {"I8", i8, kTypeInt64, kTypeInt64, -5000000000.0},
      {"empty into an Int", VEmpty(), kTypeInt, 0, 0},
      {"R8", VR8(0.25), kTypeDouble, kTypeDouble, 0.25},
  };
  // Without an item only the type is answered.
  const VARIANT empty = VEmpty();
  EXPECT_EQ(ItemFromVariant(nullptr, &empty), kTypeObject);
  EXPECT_EQ(ItemFromVariant(nullptr, &cy), 0);
  EXPECT_EQ(ItemFromVariant(nullptr, &i8), kTypeInt64);
  for (const Case& c : cases) {
    ItemHolder holder(c.itemType);
    EXPECT_EQ(ItemFromVariant(holder.item, &c.value), c.expected) << c.what;
    VARIANT back;
    if (VariantFromItem(holder.item, &back)) {
      VARIANT number = VEmpty();
      ASSERT_EQ(VariantChangeType(&number, &back, 0, VT_R8), S_OK) << c.what;
      EXPECT_EQ(number.dblVal, c.read) << c.what;
      VariantClear(&back);
    }
  }
}

TEST(AutomationValues, TextsAndObjects) {
  // A BSTR whose length prefix says 0 but whose buffer holds text up to a zero: the text is used.
  BSTR odd = AllocBstr(u"abc");
  reinterpret_cast<uint32_t*>(odd)[-1] = 0;
  VARIANT v = VEmpty();
  v.vt = VT_BSTR;
  v.bstrVal = odd;
  ItemHolder s(kTypeString);
  EXPECT_EQ(ItemFromVariant(s.item, &v), kTypeString);
  EXPECT_EQ(std::u16string(s.item->GetString()->Text()), u"abc");
  reinterpret_cast<uint32_t*>(odd)[-1] = 6;
  SysFreeString(odd);

  // VT_EMPTY clears an object item; an object item without object reads as VT_EMPTY.
  IStream* object = MemoryComStream("x");
  ItemHolder o(kTypeObject);
  ASSERT_TRUE(o.item->SetObjectValue(object));
  VARIANT got;
  ASSERT_TRUE(VariantFromItem(o.item, &got));
  EXPECT_EQ(got.vt, VT_UNKNOWN);
  VariantClear(&got);
  const VARIANT empty = VEmpty();
  EXPECT_EQ(ItemFromVariant(o.item, &empty), kTypeObject);
  EXPECT_EQ(o.item->GetObjectValue(), nullptr);
  ASSERT_TRUE(VariantFromItem(o.item, &got));
  EXPECT_EQ(got.vt, VT_EMPTY);
  object->Release();

  ItemHolder stream(kTypeStream);
  EXPECT_FALSE(VariantFromItem(stream.item, &got));
}

TEST(AutomationValues, KeysBecomePathsAndIndexes) {
  Bstr dotted(u"a.b[2]");
  struct Case {
    VARIANT key;
    std::u16string path;
  } cases[] = {
      {VI4(5), u"[5]"}, {VI4(-3), u"[-3]"}, {VR8(3.7), u"[4]"}, {VStr(dotted), u"a.b[2]"},
      {VEmpty(), u""},  {VNull(), u""},
  };
  for (const Case& c : cases) {
    QKString path;
    ASSERT_TRUE(KeyToPath(&c.key, &path));
    EXPECT_EQ(std::u16string(path.Text(), path.Length()), c.path);
  }
  uint32_t index = 0;
  const VARIANT null = VNull();
  ASSERT_TRUE(KeyToIndex(&null, &index));
  EXPECT_EQ(index, 0xFFFFFFFFu);
  const VARIANT two = VR8(2);
  ASSERT_TRUE(KeyToIndex(&two, &index));
  EXPECT_EQ(index, 2u);
  Bstr word(u"word");
  const VARIANT text = VStr(word);
  EXPECT_FALSE(KeyToIndex(&text, &index));
}

TEST(AutomationValues, ItemStreamIsAComStreamOfItsOwn) {
  IStream* stream = MemoryComStream("hello");
  ASSERT_NE(stream, nullptr);
  char buffer[16] = {};
  ULONG got = 0;
  EXPECT_EQ(stream->Read(buffer, 3, &got), S_OK);
  EXPECT_EQ(std::string(buffer, got), "hel");
  IStream* clone = nullptr;
  ASSERT_EQ(stream->Clone(&clone), S_OK);
  EXPECT_EQ(stream->Read(buffer, 16, &got), S_OK);
  EXPECT_EQ(std::string(buffer, got), "lo");
  // The end of the data reads nothing and is no failure.
  EXPECT_EQ(stream->Read(buffer, 16, &got), S_FALSE);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(ReadAll(clone), "hello");
  LARGE_INTEGER offset;
  offset.QuadPart = 1;
  ULARGE_INTEGER position;
  EXPECT_EQ(stream->Seek(offset, 3, &position), E_INVALIDARG);
  EXPECT_EQ(stream->Seek(offset, STREAM_SEEK_SET, &position), S_OK);
  EXPECT_EQ(position.QuadPart, 1u);
  STATSTG stat;
  EXPECT_EQ(stream->Stat(nullptr, 0), E_POINTER);
  ASSERT_EQ(stream->Stat(&stat, 0), S_OK);
  EXPECT_EQ(stat.type, static_cast<DWORD>(STGTY_STREAM));
  EXPECT_EQ(stat.cbSize.QuadPart, 5u);
  ULARGE_INTEGER any;
  any.QuadPart = 1;
  // One byte from the position (1) goes to the clone at its end; both share the item's bytes.
  ULARGE_INTEGER moved{};
  EXPECT_EQ(stream->CopyTo(clone, any, &moved, nullptr), S_OK);
  EXPECT_EQ(moved.QuadPart, 1u);
  offset.QuadPart = 0;
  EXPECT_EQ(stream->Seek(offset, STREAM_SEEK_SET, &position), S_OK);
  EXPECT_EQ(ReadAll(stream), "helloe");
  EXPECT_EQ(stream->Commit(0), S_OK);
  EXPECT_EQ(stream->Revert(), S_OK);  // nothing to revert: writes reach the item at once
  EXPECT_EQ(stream->LockRegion(any, any, 0), E_NOTIMPL);
  EXPECT_EQ(stream->UnlockRegion(any, any, 0), E_NOTIMPL);
  IUnknown* other = nullptr;
  EXPECT_EQ(stream->QueryInterface(IID_IItemAutomation, reinterpret_cast<void**>(&other)), E_NOINTERFACE);
  clone->Release();
  stream->Release();
}

// ---- the item peer ----

using ItemAutomationTest = AutomationTest;

TEST_F(ItemAutomationTest, TypedValuesAndTheirStatuses) {
  IItemAutomation* count = Member(root, u"count");
  IItemAutomation* flag = Member(root, u"flag");
  IItemAutomation* name = Member(root, u"name");
  IItemAutomation* big = Member(root, u"big");
  IItemAutomation* ratio = Member(root, u"ratio");
  LONG type = 0;
  EXPECT_EQ(count->get_ItemType(&type), S_OK);
  EXPECT_EQ(type, kTypeInt);
  EXPECT_EQ(count->get_ItemType(nullptr), E_POINTER);

  EXPECT_EQ(count->put_Int(41), S_OK);
  LONG i = 0;
  EXPECT_EQ(count->get_Int(&i), S_OK);
  EXPECT_EQ(i, 41);
  EXPECT_EQ(big->put_Int64(-5000000000LL), S_OK);
  LONGLONG l = 0;
  EXPECT_EQ(big->get_Int64(&l), S_OK);
  EXPECT_EQ(l, -5000000000LL);
  EXPECT_EQ(ratio->put_Double(0.125), S_OK);
  double d = 0;
  EXPECT_EQ(ratio->get_Double(&d), S_OK);
  EXPECT_EQ(d, 0.125);
  EXPECT_EQ(flag->put_Bool(VARIANT_TRUE), S_OK);
  VARIANT_BOOL b = 0;
  EXPECT_EQ(flag->get_Bool(&b), S_OK);
  EXPECT_EQ(b, VARIANT_TRUE);
  EXPECT_EQ(name->put_String(W(u"caf\u00E9")), S_OK);
  Bstr text;
  EXPECT_EQ(name->get_String(&text), S_OK);
  EXPECT_EQ(Text(text), u"caf\u00E9");

  // A put that converts answers the conversion status, which LastStatus then repeats.
  EXPECT_EQ(flag->put_Int(1), static_cast<HRESULT>(kStatusConverted));
  LONG status = 0;
  EXPECT_EQ(flag->get_LastStatus(&status), S_OK);
  EXPECT_EQ(static_cast<uint32_t>(status), kStatusConverted);
  EXPECT_EQ(count->put_Int(2), S_OK);
  EXPECT_EQ(count->get_LastStatus(&status), S_OK);
  EXPECT_EQ(status, S_OK);
  // No stream behind an Int.
  IUnknown* none = nullptr;
  EXPECT_EQ(count->get_Stream(&none), E_INVALIDARG);
  EXPECT_EQ(count->EnsureType(kTypeInt), S_OK);
  EXPECT_EQ(count->EnsureType(kTypeString), E_INVALIDARG);

  // The default property.
  VARIANT v = VEmpty();
  EXPECT_EQ(count->get_Value(&v), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(count->put_Value(VR8(6)), S_OK);
  EXPECT_EQ(IntAt(u"count"), 6);
  EXPECT_EQ(count->SetValue(VEmpty()), E_INVALIDARG);
  EXPECT_EQ(root->GetValue(&v), S_OK);
  EXPECT_EQ(v.vt, VT_DISPATCH);
  VariantClear(&v);

  for (IItemAutomation* p : {count, flag, name, big, ratio}) p->Release();
}

TEST_F(ItemAutomationTest, PathsReadWithDefaultsAndWriteByType) {
  EXPECT_EQ(IntAt(u"no.such.path", 42), 42);
  EXPECT_EQ(IntAt(u"window.left"), 10);
  EXPECT_EQ(root->SetIntAt(W(u"window.left"), 5), S_OK);
  EXPECT_EQ(IntAt(u"window.left"), 5);
  EXPECT_EQ(root->SetStringAt(W(u"extra.note"), W(u"hi")), S_OK);
  Bstr note;
  EXPECT_EQ(root->GetStringAt(W(u"extra.note"), W(u"x"), &note), S_OK);
  EXPECT_EQ(Text(note), u"hi");
  Bstr fallback;
  EXPECT_EQ(root->GetStringAt(W(u"extra.none"), W(u"dflt"), &fallback), S_OK);
  EXPECT_EQ(Text(fallback), u"dflt");
  EXPECT_EQ(root->SetBoolAt(W(u"extra.on"), VARIANT_TRUE), S_OK);
  VARIANT_BOOL on = 0;
  EXPECT_EQ(root->GetBoolAt(W(u"extra.on"), VARIANT_FALSE, &on), S_OK);
  EXPECT_EQ(on, VARIANT_TRUE);
  EXPECT_EQ(root->SetInt64At(W(u"extra.l"), 1LL << 40), S_OK);
  LONGLONG l = 0;
  EXPECT_EQ(root->GetInt64At(W(u"extra.l"), 0, &l), S_OK);
  EXPECT_EQ(l, 1LL << 40);
  EXPECT_EQ(root->SetDoubleAt(W(u"extra.d"), 1.5), S_OK);
  double d = 0;
  EXPECT_EQ(root->GetDoubleAt(W(u"extra.d"), 0, &d), S_OK);
  EXPECT_EQ(d, 1.5);
  // An existing member of another type is used as it is (its setter converts or refuses).
  EXPECT_EQ(root->SetDoubleAt(W(u"count"), 12), static_cast<HRESULT>(kStatusConverted));
  EXPECT_EQ(IntAt(u"count"), 12);

  IStream* object = MemoryComStream("obj");
  EXPECT_EQ(root->SetObjectAt(W(u"thing"), object), S_OK);
  IUnknown* got = nullptr;
  EXPECT_EQ(root->GetObjectAt(W(u"thing"), nullptr, &got), S_OK);
  EXPECT_EQ(got, static_cast<IUnknown*>(object));
  got->Release();
  EXPECT_EQ(root->GetObjectAt(W(u"nothing"), object, &got), S_OK);
  EXPECT_EQ(got, static_cast<IUnknown*>(object));
  got->Release();
  object->Release();

  // A stream put copies the caller's stream; every get hands out a stream of its own.
  IStream* source = MemoryComStream("stream bytes");
  EXPECT_EQ(root->SetStreamAt(W(u"blob"), source), S_OK);
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  EXPECT_EQ(root->GetStreamAt(W(u"blob"), nullptr, &a), S_OK);
  IItemAutomation* blob = Member(root, u"blob");
  EXPECT_EQ(blob->get_Stream(&b), S_OK);
  EXPECT_NE(a, b);
  EXPECT_EQ(ReadAll(a), "stream bytes");
  EXPECT_EQ(ReadAll(b), "stream bytes");
  EXPECT_EQ(blob->put_Stream(nullptr), E_INVALIDARG);
  a->Release();
  b->Release();
  blob->Release();
  IUnknown* dflt = nullptr;
  EXPECT_EQ(root->GetStreamAt(W(u"none"), source, &dflt), S_OK);
  EXPECT_EQ(dflt, static_cast<IUnknown*>(source));
  dflt->Release();
  source->Release();

  VARIANT_BOOL found = 0;
  EXPECT_EQ(root->Lookup(W(u"window.left"), 0, &found), S_OK);
  EXPECT_EQ(found, VARIANT_TRUE);
  EXPECT_EQ(root->Lookup(W(u"window.right"), 0, &found), S_OK);
  EXPECT_EQ(found, VARIANT_FALSE);
}

TEST_F(ItemAutomationTest, MembersExistOrAreDeferred) {
  IItemAutomation* self = nullptr;
  EXPECT_EQ(root->get_Member(VEmpty(), &self), S_OK);
  EXPECT_EQ(self, root);
  self->Release();
  // One peer per item.
  IItemAutomation* count1 = Member(root, u"count");
  IItemAutomation* count2 = Member(root, u"count");
  EXPECT_EQ(count1, count2);
  count1->Release();
  count2->Release();

  IItemAutomation* later = Member(extra, u"later", S_FALSE);
  LONG type = -1;
  EXPECT_EQ(later->get_ItemType(&type), S_OK);
  EXPECT_EQ(type, kTypeNone);
  VARIANT_BOOL exists = VARIANT_TRUE;
  EXPECT_EQ(later->get_Exists(&exists), S_OK);
  EXPECT_EQ(exists, VARIANT_FALSE);
  EXPECT_EQ(later->put_Int(8), S_OK);
  EXPECT_EQ(IntAt(u"extra.later"), 8);
  // The deferred child finds its member anew: removed and made again with another type, it follows.
  Bstr key(u"later");
  EXPECT_EQ(extra->Remove(VStr(key)), S_OK);
  EXPECT_EQ(later->get_ItemType(&type), S_OK);
  EXPECT_EQ(type, kTypeNone);
  EXPECT_EQ(extra->SetStringAt(W(u"later"), W(u"again")), S_OK);
  Bstr text;
  EXPECT_EQ(later->get_String(&text), S_OK);
  EXPECT_EQ(Text(text), u"again");
  later->Release();

  // ItemOfType makes a deferred child with the type; with type 0 it refuses.
  IItemAutomation* made = nullptr;
  Bstr fresh(u"fresh");
  EXPECT_EQ(extra->ItemOfType(VStr(fresh), 0, &made), E_INVALIDARG);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(extra->ItemOfType(VStr(fresh), kTypeDouble, &made), S_OK);
  EXPECT_EQ(made->get_ItemType(&type), S_OK);
  EXPECT_EQ(type, kTypeDouble);
  made->Release();
  EXPECT_EQ(root->get_Member(VStr(Bstr()), &made), E_INVALIDARG);
}

// The default member Value is a plain value or a clear refusal: a container has no plain value, and its peer,
// whose own default value would be the peer again, is never the answer. GetValue keeps the peer.
TEST_F(ItemAutomationTest, TheDefaultValueOfAContainerIsRefused) {
  struct Case {
    int32_t type;
    HRESULT status;
    VARTYPE vt;  // of the default value
  } cases[] = {
      {kTypeBool, S_OK, VT_BOOL},         {kTypeInt, S_OK, VT_I4},
      {kTypeInt64, S_OK, VT_I8},          {kTypeDouble, S_OK, VT_R8},
      {kTypeString, S_OK, VT_BSTR},       {kTypeObject, S_OK, VT_EMPTY},
      {kTypeStream, E_FAIL, VT_EMPTY},    {kTypeArray, DISP_E_TYPEMISMATCH, VT_EMPTY},
      {kTypeDictionary, DISP_E_TYPEMISMATCH, VT_EMPTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    IItemAutomation* item = nullptr;
    Bstr key(u"made");
    ASSERT_EQ(extra->Add(VStr(key), c.type, &item), S_OK);
    VARIANT v = VEmpty();
    EXPECT_EQ(item->get_Value(&v), c.status);
    EXPECT_EQ(v.vt, c.vt);
    VariantClear(&v);
    const bool container = c.type == kTypeArray || c.type == kTypeDictionary;
    EXPECT_EQ(item->GetValue(&v), container ? S_OK : c.status);
    if (container) {
      EXPECT_EQ(v.vt, VT_DISPATCH);
    }
    VariantClear(&v);
    item->Release();
    ASSERT_EQ(extra->Remove(VStr(key)), S_OK);
  }
  VARIANT v = VEmpty();
  EXPECT_EQ(root->get_Value(&v), DISP_E_TYPEMISMATCH);
}

// Object items holding object items: the default value is refused only where the chain comes back.
TEST_F(ItemAutomationTest, TheDefaultValueOfObjectItemsThatLeadBackIsRefused) {
  struct Case {
    const char* shape;
    int items;
    int loopTo;  // the item the last one holds; -1: the last holds a plain item
  } cases[] = {
      {"holds itself", 1, 0}, {"two in a ring", 2, 0}, {"a tail into a ring", 5, 2},
      {"a long ring", 300, 0}, {"a chain ending in a plain item", 4, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    std::vector<IItemAutomation*> items;
    std::vector<std::u16string> names;
    for (int i = 0; i < c.items; ++i) {
      IItemAutomation* item = nullptr;
      names.push_back(u"o" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                      std::u16string(1, static_cast<char16_t>(u'a' + i / 26)));
      Bstr key(names.back().c_str());
      ASSERT_EQ(extra->Add(VStr(key), kTypeObject, &item), S_OK);
      items.push_back(item);
    }
    IItemAutomation* plain = nullptr;
    Bstr plainKey(u"plain");
    ASSERT_EQ(extra->Add(VStr(plainKey), kTypeInt, &plain), S_OK);
    for (int i = 0; i < c.items; ++i) {
      IItemAutomation* held = i + 1 < c.items ? items[i + 1] : c.loopTo >= 0 ? items[c.loopTo] : plain;
      VARIANT v = VEmpty();
      v.vt = VT_UNKNOWN;
      v.punkVal = held;
      ASSERT_EQ(items[i]->SetValue(v), S_OK);
    }
    for (int i = 0; i < c.items; ++i) {
      VARIANT v = VEmpty();
      const bool loops = c.loopTo >= 0;
      EXPECT_EQ(items[i]->get_Value(&v), loops ? DISP_E_TYPEMISMATCH : S_OK) << i;
      EXPECT_EQ(v.vt, loops ? VT_EMPTY : VT_UNKNOWN) << i;
      VariantClear(&v);
      // The object itself is still there for whoever asks for it by name.
      EXPECT_EQ(items[i]->GetValue(&v), S_OK) << i;
      EXPECT_EQ(v.vt, VT_UNKNOWN) << i;
      VariantClear(&v);
    }
    // Break the rings so that the items can go.
    for (IItemAutomation* item : items) {
      VARIANT v = VEmpty();
      v.vt = VT_NULL;
      EXPECT_EQ(item->SetValue(v), S_OK);
      item->Release();
    }
    plain->Release();
    ASSERT_EQ(extra->Remove(VStr(plainKey)), S_OK);
    for (const std::u16string& name : names) {
      Bstr key(name.c_str());
      ASSERT_EQ(extra->Remove(VStr(key)), S_OK);
    }
  }
}

TEST_F(ItemAutomationTest, DictionariesAddRemoveAndName) {
  IItemAutomation* added = nullptr;
  Bstr b(u"b"), a(u"a");
  EXPECT_EQ(extra->Add(VStr(b), kTypeInt, &added), S_OK);
  added->Release();
  EXPECT_EQ(extra->AddValue(VStr(a), VR8(2.5), kTypeDouble, 0, &added), S_OK);
  added->Release();
  LONG count = 0;
  EXPECT_EQ(extra->get_Count(&count), S_OK);
  EXPECT_EQ(count, 2);
  Bstr first;
  EXPECT_EQ(extra->get_KeyAt(0, &first), S_OK);
  EXPECT_EQ(Text(first), u"a");
  Bstr past;
  EXPECT_EQ(extra->get_KeyAt(2, &past), E_INVALIDARG);
  EXPECT_EQ(extra->Remove(VNull()), E_FAIL);
  EXPECT_EQ(extra->Remove(VI4(1)), S_OK);  // b, by position
  EXPECT_EQ(extra->Remove(VStr(a)), S_OK);
  EXPECT_EQ(extra->Remove(VStr(a)), E_FAIL);
  EXPECT_EQ(extra->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(extra->Append(kTypeInt, &added), E_INVALIDARG);
}

// The array's elements as one text of Int values.
std::string Elements(IItemAutomation* list) {
  LONG count = 0;
  EXPECT_EQ(list->get_Count(&count), S_OK);
  std::string out;
  for (LONG i = 0; i < count; ++i) {
    IItemAutomation* element = nullptr;
    EXPECT_EQ(list->get_Member(VI4(i), &element), S_OK);
    LONG v = 0;
    element->get_Int(&v);
    out += static_cast<char>('A' + v);
    element->Release();
  }
  return out;
}

TEST_F(ItemAutomationTest, ArraysInsertMoveAndRemove) {
  IItemAutomation* list = Member(root, u"list");
  auto fill = [&] {
    while (list->RemoveElements(0, 1) == S_OK) {
    }
    for (LONG v = 0; v < 4; ++v) {
      IItemAutomation* element = nullptr;
      ASSERT_EQ(list->Append(kTypeInt, &element), S_OK);
      element->put_Int(v);
      element->Release();
    }
  };
  struct Case {
    LONG from, to, count;
    HRESULT hr;
    std::string after;
  } cases[] = {
      {0, 3, 1, S_OK, "BCAD"}, {3, 0, 1, S_OK, "DABC"}, {1, 2, 1, S_OK, "ABCD"}, {0, 4, 2, S_OK, "CDAB"},
      {2, 0, 2, S_OK, "CDAB"}, {0, 0, 0, S_OK, "ABCD"}, {3, 0, 2, E_INVALIDARG, "ABCD"},
      {0, 5, 1, E_INVALIDARG, "ABCD"}, {-1, 0, 1, E_INVALIDARG, "ABCD"}, {0, 1, -1, E_INVALIDARG, "ABCD"},
  };
  for (const Case& c : cases) {
    fill();
    LONG before = 0, after = 0;
    wrapper->get_ChangeCount(&before);
    EXPECT_EQ(list->MoveElements(c.from, c.to, c.count), c.hr) << c.from << " " << c.to << " " << c.count;
    EXPECT_EQ(Elements(list), c.after) << c.from << " " << c.to << " " << c.count;
    wrapper->get_ChangeCount(&after);
    // A move that changes the order counts as a change and marks the saved order stale.
    EXPECT_EQ(after - before, c.after != "ABCD" ? 1 : 0) << c.from << " " << c.to;
  }
  fill();
  IItemAutomation* inserted = nullptr;
  EXPECT_EQ(list->Add(VI4(1), kTypeInt, &inserted), S_OK);
  inserted->put_Int(7);
  inserted->Release();
  EXPECT_EQ(Elements(list), "AHBCD");
  EXPECT_EQ(list->Remove(VNull()), S_OK);
  EXPECT_EQ(Elements(list), "AHBC");
  EXPECT_EQ(list->Remove(VI4(1)), S_OK);
  EXPECT_EQ(list->RemoveElements(-1, 1), S_OK);
  EXPECT_EQ(Elements(list), "AB");
  EXPECT_EQ(list->RemoveElements(1, 2), E_INVALIDARG);
  Bstr word(u"word");
  EXPECT_EQ(list->Remove(VStr(word)), E_FAIL);
  EXPECT_EQ(root->MoveElements(0, 1, 1), E_INVALIDARG);
  list->Release();
}

TEST_F(ItemAutomationTest, APeerWhoseItemWentAnswersFail) {
  ASSERT_EQ(extra->SetIntAt(W(u"gone"), 1), S_OK);
  IItemAutomation* gone = Member(extra, u"gone");
  Bstr key(u"gone");
  ASSERT_EQ(extra->Remove(VStr(key)), S_OK);
  LONG v = 0;
  EXPECT_EQ(gone->get_Int(&v), E_FAIL);
  EXPECT_EQ(gone->put_Int(1), E_FAIL);
  EXPECT_EQ(HeldPeerItem(gone).Item(), nullptr);
  gone->Release();
  // A reset of the store replaces the root: the old root's peer has lost its item.
  ASSERT_EQ(wrapper->Reset(), S_OK);
  EXPECT_EQ(extra->get_Count(&v), E_FAIL);
  EXPECT_EQ(root->put_Int(1), E_FAIL);
}

TEST_F(ItemAutomationTest, ForeignObjectsAreRefused) {
  // Any other object that hands out a pointer under the item interface is not read as a peer.
  IStream* foreign = MemoryComStream("x");
  auto* impostor = reinterpret_cast<IItemAutomation*>(foreign);
  EXPECT_EQ(HeldPeerItem(foreign).Item(), nullptr);
  EXPECT_EQ(root->CopyFrom(impostor), E_INVALIDARG);
  EXPECT_EQ(root->CopyTemplateFrom(impostor), E_FAIL);
  VARIANT_BOOL equal = 0;
  EXPECT_EQ(root->Equals(impostor, 0, &equal), E_INVALIDARG);
  foreign->Release();
}

TEST_F(ItemAutomationTest, TemplatesFromTextAndStreams) {
  LONG v = 0;
  IItemAutomation* deferred = Member(extra, u"other", S_FALSE);
  ASSERT_EQ(deferred->EnsureType(kTypeDictionary), S_OK);
  deferred->Release();
  // Now it exists: its own peer (an accessor takes no template).
  IItemAutomation* other = Member(extra, u"other");
  // Every library lives exactly as long as the template that holds it: one at a time here.
  const LONG objects = com::QKComModule::Instance().GetLockCount();
  // A template from text (the size in bytes) and one from a stream of template text.
  const std::u16string xml = u"<?xml version=\"1.0\"?><CabTemplate><ItemSet id=\"s\"><Item id=\"z\" type=\"Int\" "
                             u"defVal=\"4\"/></ItemSet><Root id=\"r\" type=\"Dictionary\" itemSet=\"s\"/></CabTemplate>";
  EXPECT_EQ(other->ApplyTemplateText(AsOle(xml.c_str()), static_cast<LONG>(xml.size() * 2), W(u"r")), S_OK);
  EXPECT_EQ(other->GetIntAt(W(u"z"), 0, &v), S_OK);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(other->ApplyTemplateText(AsOle(xml.c_str()), static_cast<LONG>(xml.size() * 2), W(u"nosuch")), E_FAIL);
  EXPECT_EQ(com::QKComModule::Instance().GetLockCount(), objects + 1);
  IStream* text = MemoryComStream(R"(<CabTemplate><ItemSet id="t"><Item id="y" type="Bool" defVal="1"/></ItemSet>)"
                                  R"(<Root id="q" type="Dictionary" itemSet="t"/></CabTemplate>)");
  EXPECT_EQ(other->ApplyTemplate(text, W(u"q")), S_OK);
  VARIANT_BOOL y = 0;
  EXPECT_EQ(other->GetBoolAt(W(u"y"), VARIANT_FALSE, &y), S_OK);
  EXPECT_EQ(y, VARIANT_TRUE);
  text->Release();
  EXPECT_EQ(other->ApplyTemplate(root, W(u"q")), E_FAIL);
  EXPECT_EQ(com::QKComModule::Instance().GetLockCount(), objects + 1);

  // A library object: the item takes a reference to the library's item set of the id.
  TemplateLibrary* library = TemplateLibrary::Create();
  ASSERT_NE(library, nullptr);
  ASSERT_EQ(library->LoadFromText(xml.c_str(), xml.size()), S_OK);
  EXPECT_EQ(other->ApplyTemplate(library, W(u"nosuch")), E_FAIL);
  EXPECT_EQ(other->ApplyTemplate(library, W(u"r")), S_OK);
  library->Release();
  EXPECT_EQ(com::QKComModule::Instance().GetLockCount(), objects + 1);
  v = 0;
  EXPECT_EQ(other->GetIntAt(W(u"z"), 0, &v), S_OK);
  EXPECT_EQ(v, 4);

  other->Release();
}

TEST_F(ItemAutomationTest, TemplatesFromALibraryObject) {
  IUnknown* owner = static_cast<ITemplateLibrary*>(library);
  EXPECT_EQ(TemplateLibrary::FromUnknown(owner).get(), library);
  EXPECT_EQ(TemplateLibrary::FromUnknown(root).get(), nullptr);
  EXPECT_EQ(TemplateLibrary::FromUnknown(nullptr).get(), nullptr);
  struct Case {
    const char16_t* member;
    const char16_t* itemSet;
    HRESULT expected;
  };
  const Case cases[] = {
      {u"extra", u"other", S_OK},        // a dictionary takes a dictionary root
      {u"extra", u"nosuch", E_FAIL},     // no such root
      {u"list", u"other", E_FAIL},       // an array does not take a dictionary root
  };
  for (const Case& c : cases) {
    IItemAutomation* item = Member(root, c.member);
    EXPECT_EQ(item->ApplyTemplate(owner, W(c.itemSet)), c.expected) << "case " << (&c - cases);
    item->Release();
  }
  // The item refers to the item set it asked for, whatever the library selects later; the library is kept.
  ASSERT_EQ(library->SelectRootItemSet(u"app"), S_OK);
  LONG only = 0;
  EXPECT_EQ(extra->GetIntAt(W(u"only"), 0, &only), S_OK);
  EXPECT_EQ(only, 1);
  VARIANT_BOOL has = VARIANT_FALSE;
  EXPECT_EQ(extra->get_HasTemplate(&has), S_OK);
  EXPECT_EQ(has, VARIANT_TRUE);
}

TEST_F(ItemAutomationTest, CopiesTemplatesAndFlags) {
  IItemAutomation* window = Member(root, u"window");
  EXPECT_EQ(extra->CopyFrom(window), S_OK);
  VARIANT_BOOL equal = 0;
  EXPECT_EQ(window->Equals(window, 0, &equal), S_OK);
  EXPECT_EQ(equal, VARIANT_TRUE);
  EXPECT_EQ(root->Equals(window, 0, &equal), S_OK);
  EXPECT_EQ(equal, VARIANT_FALSE);
  LONG v = 0;
  EXPECT_EQ(extra->GetIntAt(W(u"left"), 0, &v), S_OK);
  EXPECT_EQ(v, 10);

  VARIANT_BOOL has = VARIANT_TRUE;
  EXPECT_EQ(extra->get_HasTemplate(&has), S_OK);
  EXPECT_EQ(has, VARIANT_FALSE);
  EXPECT_EQ(extra->CopyTemplateFrom(window), S_OK);
  EXPECT_EQ(extra->get_HasTemplate(&has), S_OK);
  EXPECT_EQ(has, VARIANT_TRUE);

  IItemAutomation* session = Member(root, u"session");
  LONG temporary = 0;
  EXPECT_EQ(session->get_Temporary(&temporary), S_OK);
  EXPECT_EQ(temporary, 1);
  EXPECT_EQ(session->put_Temporary(0), S_OK);
  EXPECT_EQ(session->get_Temporary(&temporary), S_OK);
  EXPECT_EQ(temporary, 0);
  VARIANT_BOOL isDefault = 0;
  EXPECT_EQ(session->get_IsDefault(&isDefault), S_OK);
  EXPECT_EQ(isDefault, VARIANT_TRUE);
  EXPECT_EQ(session->put_Int(1), S_OK);
  EXPECT_EQ(session->ResetToDefault(), S_OK);
  EXPECT_EQ(IntAt(u"session"), -7);

  IItemAutomation* name = Member(root, u"name");
  LONGLONG address = 0;
  EXPECT_EQ(name->get_TextPointer(&address), S_OK);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(address)), u"none");
  EXPECT_EQ(session->get_TextPointer(&address), E_FAIL);
  EXPECT_EQ(name->Reserved(), E_NOTIMPL);
  for (IItemAutomation* p : {window, session, name}) p->Release();
}

// Trees far deeper than any real one: comparing walks them without recursion; a copy of a tree nested
// deeper than copies take is refused with its own status and leaves the target as it was.
TEST_F(ItemAutomationTest, DeepTreesCompareAndCopyWithinTheStack) {
  struct Case {
    int levels;  // dictionaries in the copied tree, itself included
    HRESULT copy;
  } cases[] = {
      {kMaxCopyNesting, S_OK},
      {kMaxCopyNesting + 1, static_cast<HRESULT>(kStatusNestedTooDeep)},
      {20000, static_cast<HRESULT>(kStatusNestedTooDeep)},
      {100000, static_cast<HRESULT>(kStatusNestedTooDeep)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    const std::u16string tag = u"_" + std::u16string(1, static_cast<char16_t>(u'a' + (&c - cases)));
    auto chain = [&](const char16_t* name) {
      std::u16string path = u"extra." + (name + tag);
      for (int i = 1; i < c.levels; ++i) path += u".a";
      return path + u".v";
    };
    ASSERT_EQ(root->SetIntAt(W(chain(u"first").c_str()), 1), S_OK);
    ASSERT_EQ(root->SetIntAt(W(chain(u"second").c_str()), 1), S_OK);
    IItemAutomation* first = Member(extra, (u"first" + tag).c_str());
    IItemAutomation* second = Member(extra, (u"second" + tag).c_str());
    VARIANT_BOOL equal = VARIANT_FALSE;
    EXPECT_EQ(first->Equals(first, 0, &equal), S_OK);
    EXPECT_EQ(equal, VARIANT_TRUE);
    EXPECT_EQ(first->Equals(second, 0, &equal), S_OK);
    EXPECT_EQ(equal, VARIANT_TRUE);
    // A difference at the bottom is found, from either side.
    ASSERT_EQ(root->SetIntAt(W(chain(u"second").c_str()), 2), S_OK);
    EXPECT_EQ(first->Equals(second, 0, &equal), S_OK);
    EXPECT_EQ(equal, VARIANT_FALSE);
    EXPECT_EQ(second->Equals(first, 0, &equal), S_OK);
    EXPECT_EQ(equal, VARIANT_FALSE);

    const std::u16string kept = u"extra.copy" + tag + u".kept";
    ASSERT_EQ(root->SetIntAt(W(kept.c_str()), 5), S_OK);
    IItemAutomation* copy = Member(extra, (u"copy" + tag).c_str());
    EXPECT_EQ(copy->CopyFrom(first), c.copy);
    // A copy merges into the dictionary; a refused one changes nothing.
    LONG count = 0;
    EXPECT_EQ(copy->get_Count(&count), S_OK);
    EXPECT_EQ(count, c.copy == S_OK ? 2 : 1);
    EXPECT_EQ(IntAt(kept.c_str()), 5);
    if (c.copy == S_OK) {
      EXPECT_EQ(IntAt(chain(u"copy").c_str()), 1);
    }
    for (IItemAutomation* p : {first, second, copy}) p->Release();
  }
}

// ---- the store object ----

using StoreAutomationTest = AutomationTest;

TEST_F(StoreAutomationTest, RootChangesAndIdentity) {
  IItemAutomation* viaQuery = nullptr;
  ASSERT_EQ(wrapper->QueryInterface(IID_IItemAutomation, reinterpret_cast<void**>(&viaQuery)), S_OK);
  EXPECT_EQ(viaQuery, root);
  viaQuery->Release();
  LONG before = 0, after = 0;
  EXPECT_EQ(wrapper->get_ChangeCount(nullptr), E_POINTER);
  EXPECT_EQ(wrapper->get_ChangeCount(&before), S_OK);
  EXPECT_EQ(root->SetIntAt(W(u"count"), 9), S_OK);
  EXPECT_EQ(wrapper->get_ChangeCount(&after), S_OK);
  EXPECT_EQ(after, before + 1);
  EXPECT_EQ(wrapper->Reserved1(), E_NOTIMPL);
  EXPECT_EQ(wrapper->Reserved2(), E_NOTIMPL);

  // A second wrapper over the same store sees the same items and outlives the first.
  IStoreAutomation* second = StoreAutomation::Create(store);
  IItemAutomation* secondRoot = nullptr;
  ASSERT_EQ(second->get_RootItem(&secondRoot), S_OK);
  EXPECT_EQ(secondRoot, root);
  secondRoot->Release();
  root->Release();
  root = nullptr;
  wrapper->Release();
  wrapper = nullptr;
  ASSERT_EQ(second->get_RootItem(&secondRoot), S_OK);
  LONG v = 0;
  EXPECT_EQ(secondRoot->GetIntAt(W(u"count"), 0, &v), S_OK);
  EXPECT_EQ(v, 9);
  secondRoot->Release();
  EXPECT_EQ(second->Reset(), S_OK);
  static_cast<StoreAutomation*>(second)->Detach();
  IItemAutomation* none = nullptr;
  EXPECT_EQ(second->get_RootItem(&none), E_FAIL);
  EXPECT_EQ(second->Reset(), E_FAIL);
  EXPECT_EQ(second->get_ChangeCount(&v), E_FAIL);
  EXPECT_EQ(second->LoadFromJson(W(u"{}")), E_FAIL);
  EXPECT_EQ(second->SaveToRegistry(W(u"HKCU\\Software\\x"), 0), E_FAIL);
  IUnknown* unknown = nullptr;
  EXPECT_TRUE(FAILED(second->QueryInterface(IID_IItemAutomation, reinterpret_cast<void**>(&unknown))));
  second->Release();
}

// The wrapper's second face: a hold of the store that nests on its thread and ends on it.
TEST_F(StoreAutomationTest, StoreLockNestsOnItsThread) {
  StoreAutomation* object = com::QKOwnObject<StoreAutomation>(wrapper).get();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->Self(), object);
  IStoreLock* lock = object;
  EXPECT_EQ(lock->Unlock(), E_FAIL);  // nothing held
  ASSERT_EQ(lock->Lock(), S_OK);
  ASSERT_EQ(lock->Lock(), S_OK);
  HRESULT elsewhere = S_OK;
  std::thread([&] { elsewhere = lock->Unlock(); }).join();
  EXPECT_EQ(elsewhere, E_FAIL);  // only the holding thread ends a hold
  EXPECT_EQ(lock->Unlock(), S_OK);
  EXPECT_EQ(lock->Unlock(), S_OK);
  EXPECT_EQ(lock->Unlock(), E_FAIL);
  // After the last Unlock another thread can take it.
  std::thread([&] {
    elsewhere = lock->Lock();
    if (SUCCEEDED(elsewhere)) elsewhere = lock->Unlock();
  }).join();
  EXPECT_EQ(elsewhere, S_OK);

  // A hold outlives the caller's reference and a detach: the store stays locked and alive until Unlock.
  IStoreAutomation* second = StoreAutomation::Create(store);
  ASSERT_NE(second, nullptr);
  StoreAutomation* secondObject = com::QKOwnObject<StoreAutomation>(second).get();
  ASSERT_EQ(static_cast<IStoreLock*>(secondObject)->Lock(), S_OK);
  secondObject->Detach();
  second->Release();
  EXPECT_EQ(root->SetIntAt(W(u"count"), 5), S_OK);  // the same thread passes
  EXPECT_EQ(static_cast<IStoreLock*>(secondObject)->Lock(), S_OK);  // nests although detached
  EXPECT_EQ(static_cast<IStoreLock*>(secondObject)->Unlock(), S_OK);
  EXPECT_EQ(static_cast<IStoreLock*>(secondObject)->Unlock(), S_OK);  // the last: the wrapper goes
  // A detached wrapper has no store to lock.
  IStoreAutomation* third = StoreAutomation::Create(store);
  StoreAutomation* thirdObject = com::QKOwnObject<StoreAutomation>(third).get();
  thirdObject->Detach();
  EXPECT_EQ(static_cast<IStoreLock*>(thirdObject)->Lock(), E_FAIL);
  third->Release();
}

// Holders on several threads and wrappers exclude each other and the item access of other threads.
TEST_F(StoreAutomationTest, StoreLockExcludesOtherThreads) {
  IStoreAutomation* second = StoreAutomation::Create(store);
  ASSERT_NE(second, nullptr);
  IStoreLock* locks[] = {com::QKOwnObject<StoreAutomation>(wrapper).get(),
                         com::QKOwnObject<StoreAutomation>(second).get()};
  ASSERT_EQ(root->SetIntAt(W(u"count"), 0), S_OK);
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      IStoreLock* lock = locks[t % 2];
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(lock->Lock(), S_OK);
        ASSERT_EQ(lock->Lock(), S_OK);
        // A read, a pause and a write: only exclusion keeps every increment.
        LONG v = 0;
        ASSERT_EQ(root->GetIntAt(W(u"count"), -1, &v), S_OK);
        std::this_thread::yield();
        ASSERT_EQ(root->SetIntAt(W(u"count"), v + 1), S_OK);
        ASSERT_EQ(lock->Unlock(), S_OK);
        ASSERT_EQ(lock->Unlock(), S_OK);
      }
    });
  }
  // Meanwhile this thread takes a hold and sees nobody change the value under it.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(locks[0]->Lock(), S_OK);
    const LONG before = IntAt(u"count");
    std::this_thread::yield();
    EXPECT_EQ(IntAt(u"count"), before);
    ASSERT_EQ(locks[0]->Unlock(), S_OK);
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(IntAt(u"count"), kThreads * kRounds);
  second->Release();
}

// Stores in a ring: every pair of stores is linked both ways (an object item of each holds an item of
// the other, which holds a plain item back in the first), and one line of object items runs through
// every store back to its start. Threads read the items' default values and compare and copy items of
// two stores in both orders at once. Before, reading an object item held its own store's lock while
// the search for loops took the lock of each held item's store: two threads waited for each other.
TEST_F(StoreAutomationTest, StoresLinkedBothWaysAreReadFromManyThreads) {
  constexpr int kStores = 4;
  constexpr int kThreads = 6;
  constexpr int kRounds = 1500;
  std::vector<IStoreAutomation*> stores;
  std::vector<IItemAutomation*> roots;
  for (int i = 0; i < kStores; ++i) {
    SettingsStore* made = SettingsStore::CreateEmpty();
    ASSERT_NE(made, nullptr);
    stores.push_back(StoreAutomation::Create(made));
    made->Release();
    ASSERT_NE(stores.back(), nullptr);
    IItemAutomation* top = nullptr;
    ASSERT_EQ(stores.back()->get_RootItem(&top), S_OK);
    roots.push_back(top);
  }
  std::vector<IItemAutomation*> made;
  auto add = [&](int store, const std::u16string& name, int32_t type) {
    Bstr key(name.c_str());
    IItemAutomation* item = nullptr;
    EXPECT_EQ(roots[store]->Add(VStr(key), type, &item), S_OK);
    made.push_back(item);
    return item;
  };
  auto hold = [](IItemAutomation* item, IItemAutomation* held) {
    VARIANT v = VEmpty();
    v.vt = VT_UNKNOWN;
    v.punkVal = held;
    EXPECT_EQ(item->SetValue(v), S_OK);
  };
  auto tag = [](int a, int b) { return std::u16string{static_cast<char16_t>(u'0' + a), static_cast<char16_t>(u'0' + b)}; };
  // What a thread does with an item: read its default value (and the answer that must come), or
  // compare or copy it with an item of another store.
  struct Read {
    IItemAutomation* item;
    HRESULT expected;
  };
  std::vector<Read> reads;
  std::vector<std::pair<IItemAutomation*, IItemAutomation*>> pairs;
  for (int a = 0; a < kStores; ++a) {
    for (int b = 0; b < kStores; ++b) {
      if (a == b) continue;
      IItemAutomation* to = add(a, u"to" + tag(a, b), kTypeObject);
      IItemAutomation* back = add(b, u"back" + tag(a, b), kTypeObject);
      IItemAutomation* plain = add(a, u"plain" + tag(a, b), kTypeInt);
      ASSERT_EQ(plain->put_Int(a * 10 + b), S_OK);
      hold(to, back);
      hold(back, plain);
      reads.push_back({to, S_OK});
      reads.push_back({back, S_OK});
      pairs.push_back({plain, add(b, u"copy" + tag(a, b), kTypeInt)});
    }
  }
  std::vector<IItemAutomation*> ring;
  for (int i = 0; i < kStores; ++i) ring.push_back(add(i, u"ring", kTypeObject));
  for (int i = 0; i < kStores; ++i) {
    hold(ring[i], ring[(i + 1) % kStores]);
    reads.push_back({ring[i], DISP_E_TYPEMISMATCH});
  }
  ASSERT_FALSE(HasFailure());

  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(700 + t);
      for (int i = 0; i < kRounds && !stop; ++i, ++done) {
        const Read& r = reads[random() % reads.size()];
        VARIANT v = VEmpty();
        EXPECT_EQ(r.item->get_Value(&v), r.expected);
        EXPECT_EQ(v.vt, r.expected == S_OK ? VT_UNKNOWN : VT_EMPTY);
        VariantClear(&v);
        // Items of two stores, one way or the other.
        auto [one, two] = pairs[random() % pairs.size()];
        if (random() % 2) std::swap(one, two);
        VARIANT_BOOL equal = VARIANT_FALSE;
        EXPECT_EQ(one->Equals(two, 0, &equal), S_OK);
        if (random() % 4 == 0) {
          EXPECT_EQ(one->CopyFrom(two), S_OK);
        }
      }
    });
  }
  // A ring of waits makes no progress at all: stop the test rather than hang it.
  long seen = -1;
  for (int waited = 0; done < kThreads * kRounds; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waited % 50 == 49) {
      if (done == seen) {
        std::fprintf(stderr, "no progress for 5 s after %ld operations: the readers wait for each other\n", seen);
        std::fflush(stderr);
        std::_Exit(1);
      }
      seen = done;
    }
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();

  for (IItemAutomation* item : ring) {
    VARIANT v = VNull();
    EXPECT_EQ(item->SetValue(v), S_OK);
  }
  for (IItemAutomation* item : made) item->Release();
  for (IItemAutomation* top : roots) top->Release();
  for (IStoreAutomation* s : stores) s->Release();
}

TEST_F(StoreAutomationTest, JsonRoundTrip) {
  ASSERT_EQ(root->SetIntAt(W(u"count"), 77), S_OK);
  ASSERT_EQ(root->SetStringAt(W(u"name"), W(u"C:\\dir\\")), S_OK);
  ASSERT_EQ(root->SetDoubleAt(W(u"ratio"), 0.75), S_OK);
  Bstr all, changed, named;
  EXPECT_EQ(wrapper->SaveToJson(0, nullptr), E_POINTER);
  ASSERT_EQ(wrapper->SaveToJson(0, &all), S_OK);
  ASSERT_EQ(wrapper->SaveToJson(1, &changed), S_OK);
  const std::u16string text = Text(all);
  EXPECT_NE(text.find(u"\"count\":77"), std::u16string::npos);
  EXPECT_NE(text.find(u"\"flag\":false"), std::u16string::npos);
  EXPECT_EQ(Text(changed).find(u"\"flag\""), std::u16string::npos);  // at its default: skipped
  EXPECT_NE(Text(changed).find(u"{\".type\":\"double\",\".value\":0.75}"), std::u16string::npos);

  ASSERT_EQ(wrapper->Reset(), S_OK);
  root->Release();
  ASSERT_EQ(wrapper->get_RootItem(&root), S_OK);
  EXPECT_EQ(IntAt(u"count"), 3);
  ASSERT_EQ(wrapper->LoadFromJson(all), S_OK);
  EXPECT_EQ(IntAt(u"count"), 77);
  Bstr name;
  EXPECT_EQ(root->GetStringAt(W(u"name"), nullptr, &name), S_OK);
  EXPECT_EQ(Text(name), u"C:\\dir\\");
  Bstr again;
  ASSERT_EQ(wrapper->SaveToJson(0, &again), S_OK);
  EXPECT_EQ(Text(again), text);

  EXPECT_EQ(wrapper->LoadFromJson(nullptr), E_INVALIDARG);
  EXPECT_EQ(wrapper->LoadFromJson(W(u"not json")), E_FAIL);
}

// A null element read from JSON keeps its place when the tree is written again.
TEST_F(StoreAutomationTest, JsonNullElementsKeepTheirPlace) {
  ASSERT_EQ(wrapper->LoadFromJson(W(u"{\"list\":[1,null,2],\"extra\":{\"inner\":[null]}}")), S_OK);
  Bstr text;
  ASSERT_EQ(wrapper->SaveToJson(0, &text), S_OK);
  EXPECT_NE(Text(text).find(u"\"list\":[1,null,2]"), std::u16string::npos) << std::string(Text(text).begin(), Text(text).end());
  EXPECT_NE(Text(text).find(u"\"inner\":[null]"), std::u16string::npos);
  ASSERT_EQ(wrapper->LoadFromJson(text), S_OK);
  Bstr again;
  ASSERT_EQ(wrapper->SaveToJson(0, &again), S_OK);
  EXPECT_EQ(Text(again), Text(text));
}

// Each save takes what its load reads back, and refuses a deeper tree instead of recursing through it or
// writing what would come back incomplete.
TEST_F(StoreAutomationTest, SavesRefuseTreesTheirLoadsCannotReadBack) {
  auto deepPath = [](int levels) {
    std::u16string path = u"extra";
    for (int i = 0; i < levels; ++i) path += u".a";
    return path;
  };
  const char16_t* kPath = u"HKCU\\Software\\QkSettingsAutomationTest\\deep";
  struct Case {
    int levels;  // dictionaries below "extra"
    HRESULT json, file;
  } cases[] = {
      {510, S_OK, E_FAIL},     // JSON: the root object, extra and 510 levels make the deepest object read
      {511, E_FAIL, E_FAIL},
      {126, S_OK, S_OK},       // a settings file: extra and 126 levels, the value at depth 128
      {127, S_OK, E_FAIL},
      {20000, E_FAIL, E_FAIL},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(wrapper->Reset(), S_OK);
    root->Release();
    ASSERT_EQ(wrapper->get_RootItem(&root), S_OK);
    const std::u16string path = deepPath(c.levels);
    ASSERT_EQ(root->SetIntAt(W((path + u".v").c_str()), 123), S_OK) << c.levels;
    Bstr json;
    EXPECT_EQ(wrapper->SaveToJson(0, &json), c.json) << c.levels;
    IStream* stream = MemoryComStream("");
    EXPECT_EQ(wrapper->SaveToFile(stream), c.file) << c.levels;
    // The registry holds no tree deeper than 512 keys (counted from the hive on Windows).
    const HRESULT registry = wrapper->SaveToRegistry(W(kPath), 0);
    if (c.levels <= 126) {
      EXPECT_EQ(registry, S_OK) << c.levels;
    } else if (c.levels > 512) {
      EXPECT_EQ(registry, E_FAIL) << c.levels;
    }
    // What was saved reads back whole.
    if (c.json == S_OK) {
      ASSERT_EQ(wrapper->Reset(), S_OK);
      root->Release();
      ASSERT_EQ(wrapper->get_RootItem(&root), S_OK);
      ASSERT_EQ(wrapper->LoadFromJson(json), S_OK);
      EXPECT_EQ(IntAt((path + u".v").c_str()), 123) << c.levels;
    }
    if (c.file == S_OK) {
      ASSERT_EQ(wrapper->Reset(), S_OK);
      root->Release();
      ASSERT_EQ(wrapper->get_RootItem(&root), S_OK);
      LARGE_INTEGER zero{};
      ASSERT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
      ASSERT_EQ(wrapper->LoadFromFile(stream, VARIANT_TRUE), S_OK);
      root->Release();  // the load made a new root
      ASSERT_EQ(wrapper->get_RootItem(&root), S_OK);
      EXPECT_EQ(IntAt((path + u".v").c_str()), 123) << c.levels;
    }
    stream->Release();
  }
  platform::KeyDeleteTree(platform::RegRootKey(platform::RegRoot::kCurrentUser), u"Software\\QkSettingsAutomationTest");
}

// Neither form can hold a double that is not a number or infinite: the saves refuse it with their own
// status instead of writing another value; every finite double reads back as itself.
TEST_F(StoreAutomationTest, SavesRefuseDoublesTheyCannotHold) {
  const double finite[] = {4.9e-324, 1e-300, 0.1, 123456789.123, 1e19, -1e25, 1e300, 1.7976931348623157e308};
  const double unwritable[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
  for (const bool json : {true, false}) {
    for (const double bad : unwritable) {
      SCOPED_TRACE(testing::Message() << (json ? "JSON " : "file ") << bad);
      ASSERT_EQ(wrapper->Reset(), S_OK);
      root->Release();
      ASSERT_EQ(wrapper->get_RootItem(&root), S_OK);
      ASSERT_EQ(root->SetDoubleAt(W(u"extra.bad"), bad), S_OK);
      for (size_t i = 0; i < std::size(finite); ++i) {
        const std::u16string path = u"extra.v" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        ASSERT_EQ(root->SetDoubleAt(W(path.c_str()), finite[i]), S_OK);
      }
      Bstr text;
      IStream* stream = MemoryComStream("");
      const HRESULT refused = json ? wrapper->SaveToJson(0, &text) : wrapper->SaveToFile(stream);
      EXPECT_EQ(refused, static_cast<HRESULT>(kStatusNotFinite));
      // Without it, the rest saves and reads back unchanged.
      ASSERT_EQ(root->SetDoubleAt(W(u"extra.bad"), 0.5), S_OK);
      const HRESULT saved = json ? wrapper->SaveToJson(0, &text) : wrapper->SaveToFile(stream);
      ASSERT_EQ(saved, S_OK);
      ASSERT_EQ(wrapper->Reset(), S_OK);
      if (json) {
        ASSERT_EQ(wrapper->LoadFromJson(text), S_OK);
      } else {
        LARGE_INTEGER zero{};
        ASSERT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
        ASSERT_EQ(wrapper->LoadFromFile(stream, VARIANT_TRUE), S_OK);
      }
      stream->Release();
      root->Release();
      ASSERT_EQ(wrapper->get_RootItem(&root), S_OK);
      for (size_t i = 0; i < std::size(finite); ++i) {
        const std::u16string path = u"extra.v" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        double got = 0;
        EXPECT_EQ(root->GetDoubleAt(W(path.c_str()), -1, &got), S_OK);
        EXPECT_EQ(got, finite[i]) << i;
      }
    }
  }
}

TEST_F(StoreAutomationTest, RegistryRoundTripAndPaths) {
  const char16_t* kPath = u"HKCU\\Software\\QkSettingsAutomationTest\\store";
  ASSERT_EQ(root->SetIntAt(W(u"count"), 55), S_OK);
  ASSERT_EQ(root->SetStringAt(W(u"extra.word"), W(u"saved")), S_OK);
  ASSERT_EQ(wrapper->SaveToRegistry(W(kPath), 0), S_OK);
  ASSERT_EQ(wrapper->Reset(), S_OK);
  root->Release();
  ASSERT_EQ(wrapper->get_RootItem(&root), S_OK);
  ASSERT_EQ(wrapper->LoadFromRegistry(W(kPath), 0), S_OK);
  EXPECT_EQ(IntAt(u"count"), 55);
  Bstr word;
  EXPECT_EQ(root->GetStringAt(W(u"extra.word"), nullptr, &word), S_OK);
  EXPECT_EQ(Text(word), u"saved");

  // Incremental saves write what changed; a key below a root key given as a handle.
  ASSERT_EQ(root->SetIntAt(W(u"count"), 56), S_OK);
  EXPECT_EQ(wrapper->SaveToRegistryEx(W(kPath), 0, 3), S_OK);
  void* user = platform::RegRootKey(platform::RegRoot::kCurrentUser);
  const LONGLONG handle = reinterpret_cast<LONGLONG>(user);
  IItemAutomation* window = Member(root, u"window");
  ASSERT_EQ(window->SetIntAt(W(u"left"), 2), S_OK);
  EXPECT_EQ(window->SaveToRegistry(W(u"Software\\QkSettingsAutomationTest\\window"), handle), S_OK);
  EXPECT_EQ(window->SetIntAt(W(u"left"), 1), S_OK);
  EXPECT_EQ(window->LoadFromRegistry(W(u"Software\\QkSettingsAutomationTest\\window"), handle), S_OK);
  EXPECT_EQ(IntAt(u"window.left"), 2);
  // Nothing changed since the load: an incremental save has nothing to write.
  EXPECT_EQ(window->SaveToRegistryEx(W(u"HKEY_CURRENT_USER\\Software\\QkSettingsAutomationTest\\window"), 0, 1),
            S_FALSE);
  window->Release();
  ASSERT_EQ(wrapper->Reset(), S_OK);
  root->Release();
  ASSERT_EQ(wrapper->get_RootItem(&root), S_OK);
  ASSERT_EQ(wrapper->LoadFromRegistry(W(u"hkcu\\Software\\QkSettingsAutomationTest\\store"), 0), S_OK);
  EXPECT_EQ(IntAt(u"count"), 56);

  struct Case {
    const char16_t* path;
    HRESULT load;
  } refused[] = {
      {u"HKU\\Software", E_INVALIDARG},
      {u"HKEY_USERS\\Software", E_INVALIDARG},
      {u"HKCUX\\Software", E_INVALIDARG},
      {nullptr, E_INVALIDARG},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(wrapper->LoadFromRegistry(W(c.path), 0), c.load);
    EXPECT_EQ(wrapper->SaveToRegistry(W(c.path), 0), c.load);
  }
  // A full save into a hive's own key would empty it: refused; loading from it is allowed.
  EXPECT_EQ(wrapper->SaveToRegistry(W(u"HKCU\\"), 0), E_INVALIDARG);
  EXPECT_EQ(wrapper->SaveToRegistry(nullptr, handle), E_INVALIDARG);
  // No backslash and no root key: the registry's own refusal.
  const HRESULT noRoot = wrapper->LoadFromRegistry(W(u"Software"), 0);
  EXPECT_TRUE(FAILED(noRoot));
  EXPECT_NE(noRoot, E_INVALIDARG);
  EXPECT_EQ(wrapper->LoadFromRegistry(W(u"HKCU\\Software\\QkSettingsAutomationTest\\missing"), 0),
            HRESULT_FROM_WIN32(platform::kRegErrorFileNotFound));
  platform::KeyDeleteTree(user, u"Software\\QkSettingsAutomationTest");
}

TEST_F(StoreAutomationTest, SettingsFileRoundTrip) {
  ASSERT_EQ(root->SetIntAt(W(u"count"), 77), S_OK);
  IStream* stream = MemoryComStream("stale bytes that the save replaces");
  ASSERT_EQ(wrapper->SaveToFile(stream), S_OK);
  LARGE_INTEGER zero{};
  ASSERT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  const std::string file = ReadAll(stream);
  EXPECT_EQ(file.rfind("%PDF-1.5", 0), 0u);
  EXPECT_EQ(file.find("stale"), std::string::npos);

  ASSERT_EQ(wrapper->Reset(), S_OK);
  root->Release();
  ASSERT_EQ(wrapper->get_RootItem(&root), S_OK);
  EXPECT_NE(IntAt(u"count"), 77);
  ASSERT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(wrapper->LoadFromFile(stream, VARIANT_FALSE), S_OK);
  root->Release();
  ASSERT_EQ(wrapper->get_RootItem(&root), S_OK);
  EXPECT_EQ(IntAt(u"count"), 77);
  stream->Release();

  // Not a settings file, or not a stream: refused, and the store keeps its values.
  IStream* junk = MemoryComStream("not a settings file");
  EXPECT_TRUE(FAILED(wrapper->LoadFromFile(junk, VARIANT_TRUE)));
  junk->Release();
  EXPECT_EQ(wrapper->LoadFromFile(wrapper, VARIANT_TRUE), E_INVALIDARG);
  EXPECT_EQ(wrapper->SaveToFile(wrapper), E_INVALIDARG);
  root->Release();
  ASSERT_EQ(wrapper->get_RootItem(&root), S_OK);
  EXPECT_EQ(IntAt(u"count"), 77);
  EXPECT_EQ(wrapper->SaveToFile(nullptr), E_FAIL);
  EXPECT_EQ(wrapper->LoadFromFile(nullptr, VARIANT_FALSE), E_FAIL);
}

// A caller's stream that offers its size but no clone: the store reads it whole instead.
class UnclonableStream final : public qk::test::StringStreamMethods {
 public:
  using StringStreamMethods::StringStreamMethods;
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    *ppv = IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IStream) ? static_cast<IStream*>(this) : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP Stat(STATSTG* stat, DWORD) override {
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = data.size();
    return S_OK;
  }
};

TEST_F(StoreAutomationTest, SettingsFileFromAStreamWithoutClones) {
  ASSERT_EQ(root->SetIntAt(W(u"count"), 78), S_OK);
  IStream* saved = MemoryComStream("");
  ASSERT_EQ(wrapper->SaveToFile(saved), S_OK);
  UnclonableStream file(ReadAll(saved));
  saved->Release();
  for (VARIANT_BOOL copyAll : {VARIANT_FALSE, VARIANT_TRUE}) {
    ASSERT_EQ(wrapper->Reset(), S_OK);
    root->Release();
    ASSERT_EQ(wrapper->get_RootItem(&root), S_OK);
    EXPECT_NE(IntAt(u"count"), 78);
    file.position = 5;
    ASSERT_EQ(wrapper->LoadFromFile(&file, copyAll), S_OK);
    root->Release();
    ASSERT_EQ(wrapper->get_RootItem(&root), S_OK);
    EXPECT_EQ(IntAt(u"count"), 78);
  }
}

// ---- running out of memory ----

TEST_F(StoreAutomationTest, JsonUnderAllocationFailures) {
  ASSERT_EQ(root->SetIntAt(W(u"count"), 77), S_OK);
  Bstr reference;
  ASSERT_EQ(wrapper->SaveToJson(0, &reference), S_OK);
  for (AllocationFailures mode : qk::test::kFailureModes) {
    EXPECT_GT(qk::test::WalkAllocationFailures([&](int64_t n) {
                BSTR text = nullptr;
                HRESULT hr = S_OK;
                return qk::test::RunTrial(
                    n, mode, [&] { return SUCCEEDED(hr = wrapper->SaveToJson(0, &text)); },
                    [&](bool failed, bool) {
                      if (!failed) {
                        EXPECT_EQ(Text(text), Text(reference));
                      }
                      EXPECT_TRUE(SUCCEEDED(hr) || hr == E_OUTOFMEMORY) << std::hex << hr;
                      SysFreeString(text);
                    });
              }),
              0);
    EXPECT_GT(qk::test::WalkAllocationFailures([&](int64_t n) {
                HRESULT hr = S_OK;
                return qk::test::RunTrial(
                    n, mode, [&] { return SUCCEEDED(hr = wrapper->LoadFromJson(reference)); },
                    [&](bool failed, bool) {
                      if (!failed) {
                        EXPECT_EQ(hr, S_OK);
                      }
                      EXPECT_TRUE(hr == S_OK || hr == E_OUTOFMEMORY || hr == E_FAIL) << std::hex << hr;
                    });
              }),
              0);
  }
  EXPECT_EQ(IntAt(u"count"), 77);
}

TEST_F(ItemAutomationTest, PeersUnderAllocationFailures) {
  for (AllocationFailures mode : qk::test::kFailureModes) {
    EXPECT_GT(qk::test::WalkAllocationFailures([&](int64_t n) {
                IItemAutomation* deferred = nullptr;
                IItemAutomation* existing = nullptr;
                HRESULT a = S_OK, b = S_OK;
                return qk::test::RunTrial(
                    n, mode,
                    [&] {
                      Bstr later(u"extra.later.deep");
                      Bstr count(u"files");
                      a = root->get_Member(VStr(later), &deferred);
                      b = root->get_Member(VStr(count), &existing);
                      return SUCCEEDED(a) && SUCCEEDED(b);
                    },
                    [&](bool failed, bool) {
                      if (!failed) {
                        EXPECT_EQ(a, S_FALSE);
                        EXPECT_EQ(b, S_OK);
                      }
                      for (IItemAutomation* p : {deferred, existing}) {
                        if (p) {
                          LONG type = -1;
                          EXPECT_EQ(p->get_ItemType(&type), S_OK);
                          p->Release();
                        }
                      }
                    });
              }),
              0);
  }
}

}  // namespace
}  // namespace qk::settings::test
