// The JSON form of settings trees: what each item type writes (plain and typed), the options, and how
// JSON text applies back onto a tree, including the values that must survive the round trip.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "settings/items/Containers.h"
#include "settings/items/TreeText.h"
#include "settings/json/JsonForm.h"
#include "settings/json/JsonText.h"
#include "support/FailAllocations.h"

namespace qk::settings {
namespace {

using json::JsonValue;
using tree::ItemPtr;
using tree::Load;
using tree::TextOf;

std::string Narrow(const json::JsonString& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

json::JsonString Widen(const std::string& s) { return json::JsonString(s.begin(), s.end()); }

// The compact JSON text of an item, or "-" when it writes nothing.
std::string JsonOf(DataItemT* item, uint32_t options) {
  JsonValue value;
  if (!ItemToJson(item, value, options)) return "-";
  json::JsonString text;
  json::JsonWrite(value, true, text);
  return Narrow(text);
}

// A fresh dictionary with the JSON text applied to it, as tree text.
std::string Applied(const std::string& text, ItemPtr root = ItemPtr()) {
  if (!root) root = ItemPtr(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeDictionary));
  if (!JsonToRootItem(root.get(), json::JsonParse(Widen(text)))) return "not applied";
  return TextOf(root.get());
}

TEST(JsonForm, EachTypeWritesItsForm) {
  const uint32_t plain = 0;
  struct Case {
    std::string tree;
    uint32_t options;
    std::string json;
  } cases[] = {
      {"{b:b1,i:i-12,s:s\"hi\"}", kJsonTyped, R"({"b":true,"i":-12,"s":"hi"})"},
      {"{d:d2}", kJsonTyped, R"({"d":{".type":"double",".value":2}})"},
      {"{d:d2}", plain, R"({"d":2})"},
      {"{d:d0.25}", plain, R"({"d":0.25})"},
      {"{l:l5000000000}", kJsonTyped, R"({"l":{".type":"int64",".value":"5000000000"}})"},
      {"{l:l7}", kJsonTyped, R"({"l":{".type":"int64",".value":7}})"},
      {"{l:l-5000000000}", plain, R"({"l":"-5000000000"})"},
      {"{l:l-2147483648}", plain, R"({"l":-2147483648})"},
      {"{x:x\"414243\"}", plain, R"({"x":"QUJD"})"},
      {"{x:x\"41\"}", kJsonTyped, R"({"x":{".type":"stream",".value":"QQ=="}})"},
      {"{x:x\"\"}", plain, R"({"x":""})"},
      {"{a:[],e:{}}", plain, R"({"a":[],"e":{}})"},
      {"{a:[i1,[],{}]}", plain, R"({"a":[1,[],{}]})"},
  };
  for (const Case& c : cases) {
    ItemPtr item = Load(c.tree);
    EXPECT_EQ(JsonOf(item.get(), c.options), c.json) << c.tree;
  }
}

TEST(JsonForm, SurrogatesAlwaysGoTyped) {
  ItemPtr root(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeDictionary));
  const char16_t text[] = {u'a', 0xD83D, 0xDE00, 0xDC00, 0};  // a pair and a lone low surrogate
  QKString value;
  ASSERT_TRUE(value.Assign(text));
  DataItemT* s = ResolvePath(root.get(), WideTextBuffer{u"s", 1}, kTypeString, false);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->SetString(&value, false), nullptr);
  // UTF-16 units low byte first: 61 00 3d d8 00 de 00 dc.
  EXPECT_EQ(JsonOf(root.get(), 0), R"({"s":{".type":"string",".value":"YQA92ADeANw="}})");
  JsonValue json;
  ASSERT_TRUE(ItemToJson(root.get(), json, kJsonDefaultOptions));
  ItemPtr back(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeDictionary));
  ASSERT_TRUE(JsonToRootItem(back.get(), json));
  QKString* read = FindPath(back.get(), WideTextBuffer{u"s", 1})->GetString();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(std::u16string(read->Text(), read->Length()), std::u16string(text));
}

TEST(JsonForm, TemporaryAndDefaultItemsWriteNothing) {
  ItemPtr root = Load("{a:[i1,i2],b:[],k:i3}");
  ElementList* elements = FindPath(root.get(), WideTextBuffer{u"a", 1})->GetArray();
  for (uint32_t i = 0; i < elements->GetCount(); ++i) elements->GetAt(i)->SetFlags(kFlagTemporary, kFlagTemporary);
  // An array whose every element is temporary is left out; an empty one stays.
  EXPECT_EQ(JsonOf(root.get(), 0), R"({"b":[],"k":3})");
  FindPath(root.get(), WideTextBuffer{u"k", 1})->SetFlags(kFlagTemporary, kFlagTemporary);
  EXPECT_EQ(JsonOf(root.get(), 0), R"({"b":[]})");
  // An item at its template's default is skipped on request.
  ItemTemplate tmpl{u"n", kTypeInt, 0, 7, nullptr};
  ItemPtr item(CreateItem(nullptr, nullptr, &tmpl, nullptr, kTypeInt));
  EXPECT_EQ(JsonOf(item.get(), kJsonSkipDefaults), "-");
  EXPECT_EQ(JsonOf(item.get(), 0), "7");
  JsonValue value;
  EXPECT_FALSE(ItemToJsonWithOptions(item.get(), value, {}));
  EXPECT_TRUE(ItemToJsonWithOptions(item.get(), value, {{kJsonSkipDefaults, false}}));
  const int32_t eight = 8;
  item->SetInt(&eight);
  EXPECT_EQ(JsonOf(item.get(), kJsonSkipDefaults), "8");
}

TEST(JsonForm, ReadingCreatesByTheValueAndSkipsWhatCannotApply) {
  struct Case {
    std::string json;
    std::string tree;
  } cases[] = {
      {R"({"i":2,"d":2.5,"l":5000000000,"b":false,"s":"x","a":[1,"y"],"o":{"p":null}})",
       R"({a:[i1,s"y"],b:b0,d:d2.5,i:i2,l:l5000000000,o:{},s:s"x"})"},
      // Plain 2 reads back as an Int; the typed wrapper keeps the Double.
      {R"({"d":2,"t":{".type":"double",".value":2}})", "{d:i2,t:d2}"},
      {R"({"l":{".type":"int64",".value":"9007199254740993"},"m":{".type":"int64",".value":7}})",
       "{l:l9007199254740993,m:l7}"},
      {R"({"x":{".type":"stream",".value":"QQ=="},"y":{".type":"stream",".value":"QQ="}})",
       "{x:x\"41\",y:x\"\"}"},
      {R"({"a.b":1,"":2,"c":3})", "{c:i3}"},
      // A ".type" without ".value" is a plain dictionary whose dotted member is skipped.
      {R"({"w":{".type":"double","v":1}})", "{w:{v:i1}}"},
      {R"({"u":{".type":"float",".value":1}})", "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Applied(c.json), c.tree) << c.json;
  EXPECT_EQ(Applied("[1,2]"), "not applied");
  EXPECT_EQ(Applied("7"), "not applied");
  EXPECT_EQ(Applied("not json"), "not applied");
}

TEST(JsonForm, ReadingOntoExistingItemsConverts) {
  // Existing items keep their types: text and numbers convert, a stream takes Base64, a wrong container
  // type is skipped and the rest still applies.
  ItemPtr root = Load("{i:i1,d:d1,x:x\"00\",b:b0,s:s\"old\",a:[i1]}");
  EXPECT_EQ(Applied(R"({"i":"42","d":3,"x":"QUJD","b":true,"s":{"n":1},"a":[5,6]})", std::move(root)),
            R"({a:[i5,i6],b:b1,d:d3,i:i42,s:s"old",x:x"414243"})");
}

TEST(JsonForm, RoundTripKeepsEveryValue) {
  const std::string tree =
      R"({a:[b1,i-7,l-9223372036854775807,d-0.1,s"q\",x"00ff"],big:l9007199254740993,)"
      R"(n:{deep:{d:d1e+300,e:s""}},t:b0})";
  ItemPtr root = Load(tree);
  JsonValue json;
  ASSERT_TRUE(ItemToJson(root.get(), json, kJsonTyped));
  json::JsonString text;
  json::JsonWrite(json, true, text);
  ItemPtr back(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeDictionary));
  ASSERT_TRUE(JsonToRootItem(back.get(), json::JsonParse(text)));
  EXPECT_EQ(TextOf(back.get()), TextOf(root.get())) << Narrow(text);
}

TEST(JsonForm, WritingOutOfMemoryThrowsAndNeverTruncates) {
  ItemPtr root = Load(R"({a:[b1,l-9223372036854775807,x"00ff"],s:s"text",n:{d:d0.5}})");
  const std::string whole = JsonOf(root.get(), kJsonTyped);
  int64_t trials = test::WalkAllocationFailures([&](int64_t n) {
    std::string got;
    bool threw = false;
    bool hit;
    {
      test::FailAllocations scope(n, AllocationFailures::kFromThenOn);
      try {
        JsonValue value;
        if (ItemToJson(root.get(), value, kJsonTyped)) {
          json::JsonString text;
          json::JsonWrite(value, true, text);
          got = Narrow(text);
        }
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      hit = scope.Hit();
    }
    if (!threw) {
      EXPECT_EQ(got, whole) << n;
    }
    return hit;
  });
  EXPECT_GT(trials, 0);
}

}  // namespace
}  // namespace qk::settings
