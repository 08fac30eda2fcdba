/*
 * Checks the JSON reader, writer, number text, value handles and Base64 code against expected
 * results. Reader tests turn a parsed tree into a canonical dump and compare that with a stored
 * one, so structure, names and exact doubles are all covered by one string. Writer tests compare
 * the text itself and then parse it again. The remaining tests cover shared nodes and copy on
 * write, nesting and size limits, and what happens when allocations fail part of the way through.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "settings/json/Base64.h"
#include "JsonDump.h"
#include "settings/json/JsonText.h"
#include "settings/json/JsonValue.h"
#include "support/FailAllocations.h"

#include "json_cases.inc"

namespace qk::settings::json {
namespace {

using jsondump::Hex16;

// The canonical form the case generator writes for Python's decoded values.
std::string Dump(const JsonValue& v) {
  // Recurses through containers, so equal dumps mean equal trees. Names and strings go out as hex
  // of their UTF-16 units, low byte first ("a" is 6100), which keeps a comma or brace inside a
  // string from looking like structure.
  switch (v.Type()) {
    case JsonType::kNull: return "n";
    case JsonType::kBool: return v.AsBool() ? "t" : "f";
    case JsonType::kNumber: return jsondump::NumberDump(v.AsDouble());
    case JsonType::kString: return "s:" + Hex16(v.Text());
    case JsonType::kArray:
    case JsonType::kObject: {
      bool object = v.Type() == JsonType::kObject;
      std::string out(1, object ? '{' : '[');
      for (uint32_t i = 0; i < v.ChildCount(); ++i) {
        if (i > 0) out += ',';
        if (object) out += Hex16(v.ChildAt(i)->Name()) + ":";
        out += Dump(*v.ChildAt(i));
      }
      return out + (object ? '}' : ']');
    }
  }
  return "?";
}

JsonString Write(const JsonValue& v) {
  JsonString out;
  JsonWrite(v, true, out);
  return out;
}

// Cuts each unit to one char, so the result is faithful only for ASCII; use Hex16 where other
// characters matter.
std::string Narrow(std::u16string_view s) { return std::string(s.begin(), s.end()); }

TEST(JsonReader, AgreesWithPythonOnGeneratedDocuments) {
  // The length is passed separately, so a zero unit inside a case does not end its text. ASSERT
  // stops at the first wrong parse, since writing a wrong tree back would prove nothing.
  for (const JsonCase& c : kJsonCases) {
    std::u16string_view text(c.text, c.length);
    SCOPED_TRACE(Hex16(text));
    JsonValue value = JsonParse(text);
    ASSERT_EQ(Dump(value), c.dump);
    // What the writer gives reads back to the same values.
    JsonValue again = JsonParse(Write(value));
    EXPECT_EQ(Dump(again), c.dump);
  }
}

TEST(JsonReader, LenientCases) {
  struct Case {
    const char16_t* text;
    const char* dump;
  };
  const Case cases[] = {
      {u"/* c */ {\"a\":1}", "{6100:d:3ff0000000000000}"},
      {u"{\"a\":1} // c", "n"},
      {u"{\"a\":01,\"b\":08,\"c\":00,\"d\":0x1F,\"e\":.}",
       "{6100:d:3ff0000000000000,6200:n,6300:n,6400:d:403f000000000000,6500:d:0}"},
      {u"[True,true,False,Null]", "[n,t,n,n]"},
      {u"[1,,2]", "[d:3ff0000000000000,n,d:4000000000000000]"},
      {u"[1,\"a\":2]", "n"},
      {u"[\"\\x41\\101\\v\\q\",\"ab\\u12\",\"\\x4\"]", "[s:410041000b007100,s:61006200,s:0000]"},
      {u"# one\n// two\n[1]", "[d:3ff0000000000000]"},
      {u"[\"C:\\\\\",\"x\"]", "[s:43003a005c00,s:7800]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    EXPECT_EQ(Dump(JsonParse(c.text)), c.dump);
  }
  // A comment belongs to the value that follows it and keeps its inner blanks: the array gets " c
  // " and the number gets "d".
  JsonValue commented = JsonParse(u"/* c */ [ /*d*/ 1]");
  EXPECT_EQ(Narrow(commented.Comment()), " c ");
  EXPECT_EQ(Narrow(commented.ChildAt(0)->Comment()), "d");
}

TEST(JsonReader, UnclosedLastStringRaisesWhenRead) {
  // The quote that opens b's value is never closed, so the brace falls inside the string. Parsing
  // still returns both members and the first stays readable; the error comes only when the second
  // is asked for its type.
  JsonValue value = JsonParse(u"{\"a\":1,\"b\":\"}");
  ASSERT_EQ(value.ChildCount(), 2u);
  EXPECT_EQ(value.ChildAt(0)->AsDouble(), 1);
  EXPECT_THROW(value.ChildAt(1)->Type(), std::length_error);
}

TEST(JsonWriter, EscapesWhatCodeSets) {
  struct Case {
    const char16_t* text;
    const char16_t* written;
  };
  // The expected texts are C++ literals, so each backslash is doubled once more here. Quotes,
  // slashes, backslashes and control characters are escaped, and so is everything past ASCII, one
  // escape per UTF-16 unit: U+1F600 becomes a pair of them.
  const Case cases[] = {
      {u"a\"b", u"\"a\\\"b\""},
      {u"\u00e9", u"\"\\u00E9\""},
      {u"a/b", u"\"a\\/b\""},
      {u"C:\\", u"\"C:\\\\\""},
      {u"\b\t\n\f\r\x01\x7f", u"\"\\b\\t\\n\\f\\r\\u0001\\u007F\""},
      {u"\U0001F600", u"\"\\uD83D\\uDE00\""},
  };
  for (const Case& c : cases) {
    JsonValue v;
    v.SetString(c.text);
    EXPECT_EQ(Write(v), JsonString(c.written));
    // The escaped text must also decode to the original units, so that a matching mistake in the
    // expected column would still show.
    JsonValue array = JsonValue::Make(JsonType::kArray);
    array.AppendChild(v);
    EXPECT_EQ(JsonParse(Write(array)).ChildAt(0)->Text(), JsonString(c.text));
  }
  // A string read without escapes goes back out as it came, raw characters included.
  EXPECT_EQ(Write(JsonParse(u"[\"\u00e9/\"]")), JsonString(u"[\"\u00e9/\"]"));
  // Member names pass through the same escaping as string values, so the quote in the name must
  // come out with a backslash.
  JsonValue object = JsonValue::Make(JsonType::kObject);
  JsonValue member;
  member.SetBool(true);
  member.SetName(u"n\"1");
  object.AppendChild(member);
  EXPECT_EQ(Write(object), JsonString(u"{\"n\\\"1\":true}"));
}

TEST(JsonNumbers, TextOfDoubles) {
  struct Case {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Whole values print without a fraction or exponent even beyond 64-bit integers, as -1e19 shows,
  // and negative zero loses its sign. Small values such as 1e-7 stay in plain decimals, while
  // 1.5e-300 and 1e300 take an exponent. JSON has no form for infinities or NaN, so they become
  // null.
  const Case cases[] = {
      {2.0, "2"},          {1e10, "10000000000"},   {-0.0, "0"},           {0.00002, "0.00002"},
      {0.5, "0.5"},        {5000000000.0, "5000000000"}, {-2.5, "-2.5"},   {0.1234567, "0.1234567"},
      {1e-7, "0.0000001"},    {1.5e-300, "1.5e-300"},     {1.0000001, "1.0000001"}, {2.000004, "2.000004"}, {1e300, "1e+300"},
      {18446744073709549568.0, "18446744073709549568"}, {-9223372036854775808.0, "-9223372036854775808"},
      {-1e19, "-10000000000000000000"}, {inf, "null"}, {-inf, "null"}, {std::nan(""), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Narrow(NumberToText(c.value)), c.text);
  }
  // Every finite double reads back to itself.
  std::mt19937_64 rng(7);
  // Random bit patterns reach every exponent, unlike evenly spread values. Infinities and NaN are
  // passed over because they are written as null. The comparison uses == and not the bits, since
  // -0.0 is written as 0 and must still count as equal.
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    double back = ParseNumberText(NumberToText(d));
    ASSERT_TRUE(back == d) << Narrow(NumberToText(d));
  }
}

TEST(JsonNumbers, Grammar) {
  // The grammar is not the JSON standard's, and near neighbours differ: 01 is accepted but 08 and
  // 00 are refused, a bare dot is accepted but -.5 is not, and 0e+ passes where 1e+ fails. A
  // change that tidies one of these breaks agreement with the lists.
  const char16_t* accepted[] = {u"0", u"-1", u"+1", u".", u"1.", u"01", u"0x", u"0x1F", u"0e+", u"1e5", u"1E-5",
                                u"-0.5e+10", u"1.5e3"};
  const char16_t* refused[] = {u"", u"-", u"-.5", u"+e1", u"08", u"00", u"0a", u"1e", u"1e+", u"1.2.3", u"1e5e5",
                               u"1e5.0", u"x1", u"0x1G"};
  for (auto t : accepted) EXPECT_TRUE(IsValidNumber(t)) << Narrow(t);
  for (auto t : refused) EXPECT_FALSE(IsValidNumber(t)) << Narrow(t);
}

TEST(JsonValues, SharingAndCopyOnWrite) {
  JsonValue a;
  a.SetString(u"one");
  // Copying a value shares its node; the first change through either handle must separate them, so
  // a keeps "one" after b is set.
  JsonValue b = a;
  EXPECT_TRUE(a.SharesNodeWith(b));
  b.SetString(u"two");
  EXPECT_EQ(a.Text(), JsonString(u"one"));
  EXPECT_EQ(b.Text(), JsonString(u"two"));

  JsonValue array = JsonValue::Make(JsonType::kArray);
  for (int i = 0; i < 9; ++i) array.AppendChild(a);
  // Nine single appends end with room for 16, while the explicit reserve of 3 further down gives
  // exactly 3.
  EXPECT_EQ(array.Node()->children.capacity, 16u);
  JsonValue copy = array;
  // Reserving less than the nine children already held must not drop any: the copy goes on to ten
  // while the array it came from stays at nine.
  copy.ReserveChildren(3);
  copy.AppendChild(b);
  EXPECT_EQ(array.ChildCount(), 9u);
  EXPECT_EQ(copy.ChildCount(), 10u);

  JsonValue fresh = JsonValue::Make(JsonType::kObject);
  fresh.ReserveChildren(3);
  EXPECT_EQ(fresh.Node()->children.capacity, 3u);

  a.AppendChild(b);  // not a container: nothing happens
  EXPECT_EQ(a.ChildCount(), 0u);

  JsonValue member;
  member.SetInt(1);
  member.SetName(u"value");
  fresh.AppendChild(member);
  // Lookup is case sensitive, and a miss gives null, so callers must test the pointer.
  EXPECT_EQ(fresh.FindChild(u"Value"), nullptr);
  ASSERT_NE(fresh.FindChild(u"value"), nullptr);
  EXPECT_EQ(fresh.FindChild(u"value")->AsDouble(), 1);
}

TEST(JsonValues, PartsOfAReadDocumentOutliveIt) {
  JsonValue name;
  JsonValue list;
  JsonValue escaped;
  {
    JsonValue doc = JsonParse(u"{\"name\":\"long enough to stay in the text\",\"li\\nst\":[1.5,\"a\\tb\",[true]],"
                              u"\"e\":\"\\u00e9\"}");
    // The three handles are taken in different ways and cover a plain string, a container with an
    // escaped name and an escaped string. All must remain readable once doc is destroyed at the
    // end of this block.
    name = *doc.FindChild(u"name");
    list = *doc.ChildAt(1);
    escaped = *doc.ChildAt(2);
  }
  EXPECT_EQ(Narrow(name.Text()), "long enough to stay in the text");
  EXPECT_EQ(list.Name(), std::u16string_view(u"li\nst"));
  ASSERT_EQ(list.ChildCount(), 3u);
  EXPECT_EQ(list.ChildAt(0)->AsDouble(), 1.5);
  EXPECT_EQ(list.ChildAt(1)->Text(), std::u16string_view(u"a\tb"));
  EXPECT_EQ(escaped.Text(), std::u16string_view(u"\u00e9"));
  // A changed copy keeps what it shares with the document and leaves the original alone.
  JsonValue renamed = list;
  renamed.SetName(u"other");
  // Dropping the original handle leaves renamed as the only one, so its children must be kept
  // alive by renamed itself.
  list = JsonValue();
  EXPECT_EQ(Write(renamed), JsonString(u"[1.5,\"a\\tb\",[true]]"));
  JsonValue holder = JsonValue::Make(JsonType::kObject);
  holder.AppendChild(renamed);
  EXPECT_EQ(Write(holder), JsonString(u"{\"other\":[1.5,\"a\\tb\",[true]]}"));
}

TEST(JsonValues, NullsAndMovedChildren) {
  JsonValue bare;
  EXPECT_EQ(bare.Node(), nullptr);
  EXPECT_EQ(bare.Type(), JsonType::kNull);
  EXPECT_EQ(Narrow(bare.Text()), "null");
  EXPECT_TRUE(bare.Name().empty());
  EXPECT_EQ(bare.ChildAt(0), nullptr);

  JsonValue array = JsonValue::Make(JsonType::kArray);
  array.AppendChild(bare);
  JsonValue kept;
  kept.SetInt(7);
  JsonValue alias = kept;
  array.AppendChild(std::move(kept));  // shared: appended as a copy of the handle
  EXPECT_TRUE(alias.SharesNodeWith(*array.ChildAt(1)));
  JsonValue alone;
  alone.SetString(u"moved");
  // The address is noted before the move, so the check can tell a moved node from an equal copy.
  const JsonNode* node = alone.Node();
  array.AppendChild(std::move(alone));  // held alone: the node itself moves in
  EXPECT_EQ(array.ChildAt(2)->Node(), node);
  EXPECT_EQ(Write(array), JsonString(u"[null,7,\"moved\"]"));
  JsonValue copy = array;
  copy.SetComment(u"c");  // unique first: a deep copy that keeps the node-less null
  EXPECT_EQ(Write(copy), Write(array));
  EXPECT_TRUE(array.Comment().empty());
}

TEST(JsonValues, Conversions) {
  JsonValue v;
  v.SetBool(true);
  EXPECT_EQ(v.AsDouble(), 1);
  // Numbers convert to bool with a tolerance on their magnitude: 0.000009 still counts as false,
  // and -0.00001 already counts as true.
  v.SetDouble(0.000009);
  EXPECT_FALSE(v.AsBool());
  v.SetDouble(-0.00001);
  EXPECT_TRUE(v.AsBool());
  v.SetString(u"12.5");
  EXPECT_EQ(v.AsDouble(), 12.5);
  v.SetInt64(-5000000000);
  EXPECT_EQ(Narrow(v.Text()), "-5000000000");
}

TEST(JsonHostile, DeepNestingIsCut) {
  for (char16_t open : {u'[', u'{'}) {
    const size_t depth = 20000;
    JsonString text;
    for (size_t i = 0; i < depth; ++i) {
      if (open == u'[') text += u'[';
      else text.append(u"{\"a\":");
    }
    if (open == u'{') text += u'1';
    text.append(depth, open == u'[' ? u']' : u'}');
    JsonValue value = JsonParse(text);
    // The root counts as level 1, so walking first children ends at kMaxJsonDepth + 1, where a
    // null stands in for everything deeper.
    uint32_t level = 1;
    const JsonValue* at = &value;
    while (at->ChildCount() > 0) {
      at = at->ChildAt(0);
      ++level;
    }
    EXPECT_EQ(level, kMaxJsonDepth + 1);
    EXPECT_EQ(at->Type(), JsonType::kNull);
    JsonString out;
    JsonWrite(value, true, out);
    // A level costs at most six units, the opening {"a": and its closing brace, so ten per level
    // leaves room for the final null.
    EXPECT_LT(out.size(), 10 * size_t(kMaxJsonDepth));
  }
}

TEST(JsonHostile, HugeNumbersAndTruncatedText) {
  JsonString digits(u"[");
  digits.append(100000, u'9');
  digits.append(u",1e999999,-1e999999,1e-999999,0x");
  digits.append(40, u'F');
  digits.append(u"]");
  JsonValue v = JsonParse(digits);
  ASSERT_EQ(v.ChildCount(), 5u);
  EXPECT_EQ(v.ChildAt(0)->AsDouble(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v.ChildAt(1)->AsDouble(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v.ChildAt(2)->AsDouble(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(v.ChildAt(3)->AsDouble(), 0);
  // Forty F digits are 2^160 - 1, which no double can hold. The factor on the right rounds to 1,
  // so both sides are 2^160.
  EXPECT_EQ(v.ChildAt(4)->AsDouble(), std::ldexp(1.0, 160) * (1 - std::ldexp(1.0, -160)));

  // Every prefix of a document reads without a fault; a cut document is never taken as the whole.
  const std::u16string_view doc =
      u"/*x*/{\"a\":[1,2.5e3,{\"b\":\"c\\\"d\\u00e9\"}],\"e\":null,\"f\":true,\"g\":\"C:\\\\\"}";
  for (size_t n = 0; n < doc.size(); ++n) {
    JsonValue cut = JsonParse(doc.substr(0, n));
    // A cut inside a string leaves it unclosed, and writing the tree then raises length_error.
    // That is an accepted outcome; any other exception fails the test.
    try {
      JsonString out;
      JsonWrite(cut, true, out);
      EXPECT_NE(out, Write(JsonParse(doc)));
    } catch (const std::length_error&) {
    }
  }
}

TEST(JsonAllocation, FailuresSurfaceAsOutOfMemory) {
  const std::u16string_view doc =
      u"{\"a\":[1,2,3,4,5,6,7,8,9,10],\"b\\n\":{\"c\":\"d\\u00e9\",\"e\":[true,false,null]},\"f\":\"x\"}";
  // Taken before any failure is injected, so every trial is measured against a complete result.
  const std::string expected = Dump(JsonParse(doc));
  for (auto mode : test::kFailureModes) {
    int64_t count = test::WalkAllocationFailures([&](int64_t n) {
      std::string got;
      bool threw = false;
      bool failed = test::RunTrial(
          n, mode,
          [&] {
            try {
              JsonValue value = JsonParse(doc);
              got = Dump(value);
              JsonValue copy = value;
              // Asks for more room than the three members need, which adds the growth of a shared
              // value to the allocations being failed.
              copy.ReserveChildren(20);
              JsonString out;
              JsonWrite(copy, true, out);
            } catch (const std::bad_alloc&) {
              threw = true;
            }
            return !threw;
          },
          [&](bool failed, bool ok) {
            // An injected failure must come out as bad_alloc and may not be swallowed, and
            // bad_alloc may not appear without one.
            EXPECT_EQ(failed, threw);
            if (ok) {
              EXPECT_EQ(got, expected);
            }
          });
      return failed;
    });
    EXPECT_GT(count, 20);
  }
}

TEST(Base64, Rfc4648Vectors) {
  // Lengths 0 to 6 cover each remainder modulo 3 twice or more, and with it each padding: two
  // signs, one sign, none.
  const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto& v : vectors) {
    JsonString encoded = Base64Encode(reinterpret_cast<const uint8_t*>(v[0]), std::strlen(v[0]));
    EXPECT_EQ(Narrow(encoded), v[1]);
    ByteBuffer decoded = Base64Decode(encoded);
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), v[0]);
  }
  std::mt19937 rng(3);
  for (int len = 0; len < 300; ++len) {
    ByteBuffer bytes(len);
    for (auto& b : bytes) b = uint8_t(rng());
    EXPECT_EQ(Base64Decode(Base64Encode(bytes.data(), bytes.size())), bytes);
  }
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(Base64Decode(u"QQ=="), ByteBuffer{0x41});
  EXPECT_EQ(Base64Decode(u"/+8="), (ByteBuffer{0xFF, 0xEF}));
  // Missing, lone or misplaced padding, blanks, the URL-safe digits and non-ASCII units each
  // refuse the whole text, so QQ==QQ== does not yield its first byte. Empty text decodes to the
  // same empty buffer, so the result alone does not tell a refusal from empty data.
  for (const char16_t* bad : {u"QQ=", u"Q===", u"====", u"QQ==QQ==", u"Q Q=", u"QQ-_", u"QQ\u00e9=", u"A"})
    EXPECT_TRUE(Base64Decode(bad).empty()) << Narrow(bad);
}

}  // namespace
}  // namespace qk::settings::json
