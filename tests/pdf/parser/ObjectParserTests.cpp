#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ParserTestSupport.h"

namespace qk::pdf {
namespace {

using test::Describe;
using test::Parse;

// A document with objects 1 and 2 (2's object cannot be made), recording damage.
class FakeDocument final : public ParserDocument {
 public:
  FakeDocument() : one(PdfObject::NewInteger(111)) {}
  Lookup GetIndirectObject(int32_t number, uint16_t generation, bool restrict, PdfObject** object) override {
    asked.push_back(number);
    if (number == 1) {
      one->AddRef();
      *object = one.Get();
      return Lookup::kFound;
    }
    return number == 2 ? Lookup::kNoObject : Lookup::kNoEntry;
  }
  void AddDamage(uint32_t flags) override { damage |= flags; }
  PdfObjectPtr one;
  std::vector<int32_t> asked;
  uint32_t damage = 0;
};

struct Step {
  int32_t status;
  TokenKind kind;
  std::string value;  // Describe() of MakeObject for value kinds, else the keyword text
};

std::vector<Step> ReadAll(const std::string& text, ParserDocument* document = nullptr) {
  Parse p(text, document);
  std::vector<Step> steps;
  for (int i = 0; i < 50; ++i) {
    const int32_t s = p.tokenizer.NextToken();
    Step step{s, p.tokenizer.Kind(), ""};
    if (p.tokenizer.HasValue()) {
      PdfObjectPtr o;
      EXPECT_EQ(p.tokenizer.MakeObject(o), 0);
      step.value = Describe(o.Get());
    } else if (step.kind == kTokenKeyword) {
      step.value = std::string(p.tokenizer.Text(), p.tokenizer.TextLength());
    }
    steps.push_back(step);
    if (s == kPdfEndOfData || s < 0) break;
  }
  return steps;
}

std::string Summary(const std::vector<Step>& steps) {
  std::string out;
  for (const Step& s : steps) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%d", out.empty() ? "" : " | ", s.kind);
    out += buf;
    if (!s.value.empty()) out += " " + s.value;
    if (s.status != 0) {
      std::snprintf(buf, sizeof buf, " !%08X", static_cast<uint32_t>(s.status));
      out += buf;
    }
  }
  return out;
}

// Each text read to its end matches its summary.
void ExpectReads(const std::vector<std::pair<const char*, const char*>>& cases, ParserDocument* document = nullptr) {
  for (const auto& [text, expected] : cases) EXPECT_EQ(Summary(ReadAll(text, document)), expected) << text;
}

TEST(ObjectParser, ValuesKeywordsAndComposites) {
  ExpectReads({
      {"<< /A 1 0 R /B [1 2 3] >>", "10 <</A 1 0 R /B [1 2 3]>> | 0 !8214001B"},
      {"[1 2 R]", "10 [1 2 R] | 0 !8214001B"},
      {"[ 1 obj 2 ]", "10 [1 2] | 0 !8214001B"},
      {"<< 1 2 >>", "10 <<>> | 0 !8214001B"},
      {"<< /A 1 2 /B 3 >>", "10 <</A 1>> !42141009 | 0 !8214001B"},
      {"<< /A [1 2", "10 <</A [1 2]>> !42141009 | 0 !8214001B"},
      {"] 5", "0 | 4 5 | 0 !8214001B"},
      {"true false null", "10 true | 10 false | 10 null | 0 !8214001B"},
      {"5 0 R", "4 5 | 4 0 | 1 R | 0 !8214001B"},
      {"1 0 obj << /Type /Page >> endobj", "4 1 | 4 0 | 1 obj | 10 <</Type /Page>> | 9 | 0 !8214001B"},
      {"stream endstream", "7 | 8 | 0 !8214001B"},
      {"<< /K /V /K 2 >>", "10 <</K 2>> | 0 !8214001B"},
      {"<< /A << /B [<<>> []] >> /C (x) /D <41> >>", "10 <</A <</B [<<>> []]>> /C (x) /D <A>>> | 0 !8214001B"},
      {"[/a 1.5 -3 2147483648 (s) true null [ ] ]", "10 [/a 1.5 -3 2147483648L (s) true null []] | 0 !8214001B"},
      {"<< [1] /A 1 >>", "10 <</A 1>> | 0 !8214001B"},
      {"[1 2 R 3]", "10 [1 2 R 3] | 0 !8214001B"},
      {"[R 1 R]", "10 [1] | 0 !8214001B"},
      {"12abc", "4 12 !42141009 | 1 abc | 0 !8214001B"},
      {"[1 2x 3]", "10 [1 null 3] | 0 !8214001B"},
      {"<< /Zz 1 /A 2 /Zz 3 /Type 4 0 R >>", "10 <</A 2 /Type 4 0 R /Zz 3>> | 0 !8214001B"},
      {"[2147483648 65537 R -1 0 R 7 0]", "10 [2147483647 1 R -1 0 R 7 0] | 0 !8214001B"},
      {"42", "4 42 | 0 !8214001B"},
      {"", "0 !8214001B"},
  });
}

// A token glued to bytes that cannot continue it costs only that token: inside a container a null holds
// its place and the container reads on; outside any, the token ends with the warning and the rest follows.
TEST(ObjectParser, GluedTokensCostOnlyThemselves) {
  ExpectReads({
      {"<< /Type /XObject /Matrix [1e-05 0 0 1 0 0] /BBox [0 0 10 10] /Resources << >> >> stream",
       "10 <</BBox [0 0 10 10] /Matrix [null 0 0 1 0 0] /Resources <<>> /Type /XObject>> | 7 | 0 !8214001B"},
      {"[1.5e3 2]", "10 [null 2] | 0 !8214001B"},
      {"<< /A 1.5e3 /B 2 >>", "10 <</A null /B 2>> | 0 !8214001B"},
      {"<< /A 1 1e5 /B 2 >>", "10 <</A 1 /B 2>> | 0 !8214001B"},
      {"[<4G> (s)]", "10 [null (s)] | 0 !8214001B"},
      {"[a<z 1.5.3x 2]", "10 [null null 2] | 0 !8214001B"},
      {"[1 2x", "10 [1 null] !42141009 | 0 !8214001B"},
      {"1e5 2", "4 1 !42141009 | 1 e5 | 4 2 | 0 !8214001B"},
  });
}

// A number whose integer part needs more than 64 bits is the correctly rounded real, and its warning
// reaches the caller wherever the number stands.
TEST(ObjectParser, NumbersPastSixtyFourBitsWarnInsideContainers) {
  ExpectReads({
      {"12345678901234567890.5", "6 1.2345678901234567e+19 !42141018 | 0 !8214001B"},
      {"-99999999999999999999 1", "6 -1e+20 !42141018 | 4 1 | 0 !8214001B"},
      {"[9223372036854775808.0 12345678901234567890.5 99999999999999999999]",
       "10 [9.2233720368547758e+18 1.2345678901234567e+19 1e+20] !42141018 | 0 !8214001B"},
      {"<< /A << /B [1 99999999999999999999] >> /C 2 >>", "10 <</A <</B [1 1e+20]>> /C 2>> !42141018 | 0 !8214001B"},
      // A cut structure is the stronger warning.
      {"<< /A [99999999999999999999", "10 <</A [1e+20]>> !42141009 | 0 !8214001B"},
  });
}

// Large dictionaries are sorted once at the close, in any order of their keys: every key is found, and of a
// repeated key the value read last stays.
TEST(ObjectParser, DictionariesSortOnceAndTheLastRepeatWins) {
  for (const bool descending : {false, true}) {
    std::string text = "<< /Type /Page ";
    for (int i = 0; i < 300; ++i) {
      const int k = descending ? 299 - i : i;
      text += "/k" + std::to_string(k) + " " + std::to_string(k) + " ";
    }
    text += "/k7 (seven) /Type /Pages /k250 (again) >>";
    Parse p(text);
    ASSERT_EQ(p.tokenizer.NextToken(), 0);
    PdfObject* d = p.tokenizer.Value();
    ASSERT_EQ(d->DictCount(), 301u);
    EXPECT_EQ(Describe(d->FindEntry(PdfAtoms::Type)), "/Pages");
    for (int k = 0; k < 300; ++k) {
      const std::string key = "k" + std::to_string(k);
      PdfObject* value = nullptr;
      ASSERT_EQ(d->GetEntryA(key.c_str(), static_cast<LONG>(key.size()), reinterpret_cast<IPdfObject**>(&value)), S_OK)
          << key;
      EXPECT_EQ(Describe(value), k == 7 ? "(seven)" : k == 250 ? "(again)" : std::to_string(k)) << key;
      value->Release();
    }
    for (uint32_t i = 1; i < d->DictCount(); ++i) EXPECT_LT(d->KeyAt(i - 1).Compare(d->KeyAt(i)), 0) << i;
  }
}

TEST(ObjectParser, ReferencesGoThroughTheDocument) {
  FakeDocument document;
  ExpectReads({
      // Found: the document's object itself; no entry: null, which keeps a dictionary's later keys and
      // values paired; an object that cannot be made (memory ran out): the parse fails.
      {"[1 0 R 9 0 R 7]", "10 [111 null 7] | 0 !8214001B"},
      {"<< /A 1 0 R >>", "10 <</A 111>> | 0 !8214001B"},
      {"<< /A 9 0 R /B 1 0 R >>", "10 <</A null /B 111>> | 0 !8214001B"},
      {"<< /A 2 0 R /B 1 0 R >>", "0 !821403E8"},
  }, &document);
  EXPECT_EQ(document.asked, (std::vector<int32_t>{1, 9, 1, 9, 1, 2}));
  EXPECT_EQ(document.damage, 0u);
  Parse p("[1 0 R]", &document);
  ASSERT_EQ(p.tokenizer.NextToken(), 0);
  EXPECT_EQ(p.tokenizer.Value()->ItemAt(0), document.one.Get());
  // A failed "R" marks the object syntax damaged.
  EXPECT_EQ(Summary(ReadAll("[/x R]", &document)), "10 [/x] | 0 !8214001B");
  EXPECT_EQ(document.damage, kDamageObjectSyntax);
}

// A parsed container's direct items sit in it, so no other container can take them as well.
TEST(ObjectParser, ParsedItemsBelongToTheirContainer) {
  for (const char* text : {"[[1] 2]", "<< /A [1] >>"}) {
    Parse p(text);
    ASSERT_EQ(p.tokenizer.NextToken(), 0) << text;
    PdfObject* outer = p.tokenizer.Value();
    PdfObject* inner = outer->ArrayData() ? outer->ItemAt(0) : outer->ValueAt(0);
    ASSERT_NE(inner, nullptr) << text;
    PdfObjectPtr other(PdfObject::NewArray(0));
    EXPECT_FALSE(other->AppendItem(inner)) << text;
  }
}

TEST(ObjectParser, NamesBecomeAtomsOrCountedStrings) {
  Parse p("/Type /Foo#20Bar");
  ASSERT_EQ(p.tokenizer.NextToken(), 0);
  PdfObjectPtr type, other;
  ASSERT_EQ(p.tokenizer.MakeObject(type), 0);
  EXPECT_EQ(type->NameValue().Atom(), PdfAtoms::Type);
  ASSERT_EQ(p.tokenizer.NextToken(), 0);
  ASSERT_EQ(p.tokenizer.MakeObject(other), 0);
  ASSERT_TRUE(other->NameValue().IsCounted());
  EXPECT_EQ(other->NameValue().Counted()->length, 7);
}

TEST(ObjectParser, RealsKeepTheirPrecision) {
  const std::pair<const char*, std::pair<uint32_t, bool>> cases[] = {
      {"1.5", {1, false}},
      {"3.", {0, true}},
      {"2.000", {3, true}},
      // Longer fractions keep the longest precision the flags can hold, never a wrapped one.
      {"0.123456789012345678901234567890123", {31, false}},
  };
  for (const auto& [text, expected] : cases) {
    Parse p(text);
    ASSERT_EQ(p.tokenizer.NextToken(), 0);
    PdfObjectPtr o;
    ASSERT_EQ(p.tokenizer.MakeObject(o), 0);
    EXPECT_EQ(o->Precision(), expected.first) << text;
    EXPECT_EQ(o->KeepsFraction(), expected.second) << text;
  }
}

TEST(ObjectParser, NestingIsLimitedTo1024Levels) {
  // Up to the limit a value is read whole; past it, it is refused, never cut to fit. Either way the
  // tokenizer holds no container afterwards.
  struct Case {
    const char* open;
    const char* inner;
    const char* close;
    int levels;
    bool whole;
  };
  const Case cases[] = {
      {"[", "0", "]", 1023, true},       {"[", "0", "]", 1024, true},         {"[", "0", "]", 1025, false},
      {"[", "0", "]", 10000, false},     {"<</K ", "1", ">>", 1024, true},    {"<</K ", "1", ">>", 1025, false},
      {"[<</K ", "1", ">>]", 600, false}, {"<</K ", "", "", 3000, false},  // unclosed too
  };
  for (const Case& c : cases) {
    std::string text;
    for (int i = 0; i < c.levels; ++i) text += c.open;
    text += c.inner;
    for (int i = 0; i < c.levels; ++i) text += c.close;
    text += " 7";
    SCOPED_TRACE(std::string(c.open) + " x " + std::to_string(c.levels));
    Parse p(text);
    const int32_t s = p.tokenizer.NextToken();
    EXPECT_EQ(p.tokenizer.ContainerDepth(), 0u);
    if (!c.whole) {
      EXPECT_EQ(s, kPdfInvalidObjectStructure);
      EXPECT_EQ(p.tokenizer.Value(), nullptr);
      continue;
    }
    ASSERT_EQ(s, 0);
    int depth = 0;
    PdfObject* o = p.tokenizer.Value();
    for (; o && (o->RawType() == kPdfArray || o->RawType() == kPdfDictionary); ++depth)
      o = o->RawType() == kPdfArray ? o->ItemAt(0) : o->ValueAt(0);
    EXPECT_EQ(depth, c.levels);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->RawType(), kPdfInteger);
  }
}

TEST(ObjectParser, InlineImageDataStartAfterOneBlank) {
  Parse p("BI /W 1 ID \x01\x02 EI");
  Tokenizer& t = p.tokenizer;
  ASSERT_EQ(t.NextToken(), 0);
  EXPECT_EQ(t.Kind(), kTokenKeyword);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(t.NextToken(), 0);
  ASSERT_EQ(t.NextToken(), 0);
  EXPECT_EQ(t.CurrentKind(), kTokenInlineImage);
  EXPECT_EQ(t.Tell(), 11);
}

TEST(ObjectParser, FindKeyValueMatchesKeysOnly) {
  const std::string text = "<< /Type /Contents /Sub << /Contents (inner) >> /Contents <0A0B> /ByteRange [0 1 2 3] >>";
  struct Case {
    const char* key;
    int32_t depth;
    int32_t status;
    const char* value;
    int64_t start, end;
  } cases[] = {
      {"Contents", 0, 0, "<\\x0A\\x0B>", 58, 64},
      {"Contents", 1, 0, "(inner)", 37, 44},
      {"Contents", -1, 0, "(inner)", 37, 44},
      {"ByteRange", 0, 0, "[0 1 2 3]", 76, 85},
      {"Missing", -1, kPdfEndOfData, "<none>", -1, -1},
  };
  for (const Case& c : cases) {
    Parse p(text);
    PdfObjectPtr value;
    int64_t start = 0, end = 0;
    EXPECT_EQ(p.tokenizer.FindKeyValue(c.key, static_cast<uint32_t>(strlen(c.key)), value, start, end, c.depth),
              c.status)
        << c.key;
    EXPECT_EQ(Describe(value.Get()), c.value) << c.key;
    EXPECT_EQ(start, c.start) << c.key;
    EXPECT_EQ(end, c.end) << c.key;
  }
}

TEST(ObjectParser, StoppingStatuses) {
  const std::pair<uint32_t, bool> cases[] = {
      {0x821404C7, true},  {0x800704C7, true},  {0x8007000E, true},  {0x83FF0008, true},
      {0x83FF000E, true},  {0xC007000E, true},  {0x8007000E, true},  {0x821403E8, true},
      {0xC20203E8, true},  {0x8214001B, false}, {0x82141009, false}, {0x42141009, false},
      {0xC3FF0008, false}, {0x8007000D, false}, {0x000004C7, false}, {0x800003E8, false},
  };
  for (const auto& [code, stopping] : cases)
    EXPECT_EQ(IsStoppingStatus(static_cast<int32_t>(code)), stopping) << std::hex << code;
}

}  // namespace
}  // namespace qk::pdf
