// The repair scan's pass over plain values, which makes no objects: wherever it takes a value, the parser
// must read the same value to the same end, so that the scan classifies it as a parse would; its reading
// of bytes in hand must take a value only as the tokenizer's pass takes it. Checked on generated values,
// most of them plain and many broken the ways damaged files break them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "pdf/document/repair/FileScan.h"
#include "pdf/document/PdfFileBuilder.h"
#include "pdf/parser/ByteSource.h"

namespace qk::pdf {
namespace {

using test::Rng;

// A value's text; noisy: now and then a token the parser drops, mends or stops at.
class ValueWriter {
 public:
  ValueWriter(Rng& r, bool noisy) : r_(r), noisy_(noisy) {}

  std::string Composite(uint32_t depth) {
    std::string out;
    if (r_.Below(3) == 0) {
      out += "[";
      for (uint32_t n = r_.Below(6); n-- > 0;) out += Gap() + Item(depth + 1);
      out += Gap() + "]";
    } else {
      out += "<<";
      bool typed = false;
      for (uint32_t n = r_.Below(5); n-- > 0;) out += Gap() + Key(depth, typed) + Gap() + Item(depth + 1);
      out += Gap() + ">>";
    }
    if (Noise()) out += Broken();
    return out;
  }

 private:
  bool Noise() { return noisy_ && r_.Below(12) == 0; }
  // Between tokens; none at all only in noisy values, where it glues tokens together.
  std::string Gap() {
    static const char* const kGaps[] = {" ", "\n", "\r\n", " % a comment << [ (\n", "\t ", ""};
    return kGaps[r_.Below(noisy_ ? 6 : 5)];
  }
  // typed: the dictionary has its Type already.
  std::string Key(uint32_t depth, bool& typed) {
    // Keys that classify an object come up at the top level too, as written and escaped.
    static const char* const kKeys[] = {"/K", "/Kids", "/Type", "/Filter", "/Length", "/Ty#70e", "/A#20B", "/", "/Parent"};
    if (Noise()) return Broken();
    const uint32_t pick = r_.Below(9);
    const bool type = pick == 2 || pick == 5;
    // A plain value types itself once at most and names neither Filter nor Length at its top level.
    if (depth == 0 && !noisy_ && (pick == 3 || pick == 4 || (type && typed))) return "/Name";
    typed = typed || type;
    return kKeys[pick];
  }
  std::string Item(uint32_t depth) {
    if (Noise()) return Broken();
    const uint32_t pick = r_.Below(depth > 6 ? 9 : 11);
    switch (pick) {
      case 0: return std::to_string(r_.Below(1000));
      case 1: return std::to_string(r_.Below(40)) + " " + std::to_string(r_.Below(3)) + " R";
      case 2: return r_.Below(2) ? "-12" : "123456789012";
      case 3: return r_.Below(2) ? "1.5" : "-.25";
      case 4: return r_.Below(3) == 0 ? "/Name" : r_.Below(2) ? "/Catalog" : "/Cat#61log";
      case 5: return r_.Below(2) ? "(a string)" : "(nested (parens) and \\) escapes)";
      case 6: return r_.Below(2) ? "<48656C6C6F>" : "<>";
      case 7: return r_.Below(3) == 0 ? "null" : r_.Below(2) ? "true" : "false";
      case 8: return "(" + std::string(r_.Below(2) ? 5000 : 30, 'x') + ")";  // across the window
      default: return Composite(depth);
    }
  }
  // What the parser drops, mends, stops at or reads otherwise.
  std::string Broken() {
    static const char* const kBroken[] = {
        "R",        "1 R",       "5 0 R R",     "endobj",       "stream",      "obj",   "1e-05",
        "2x",       "<4G>",      ">>",          "]",            ")",           "{",     "99999999999999999999",
        "1 2",      "/K",        "<< /A",       "[ 1",          "(open",       "<< /A 1 0 >>", "ID",
        "-",        ".",         "+5",          "/K 1 2 3 R"};
    return kBroken[r_.Below(sizeof kBroken / sizeof kBroken[0])];
  }

  Rng& r_;
  bool noisy_;
};

bool HoldsAString(PdfObject* o) {
  if (!o) return false;
  if (o->StringData()) return true;
  if (o->RawType() == kPdfArray)
    for (uint32_t i = 0; i < o->ArrayCount(); ++i)
      if (HoldsAString(o->ItemAt(i))) return true;
  if (o->RawType() == kPdfDictionary)
    for (uint32_t i = 0; i < o->DictCount(); ++i)
      if (HoldsAString(o->ValueAt(i))) return true;
  return false;
}

struct Outcome {
  int32_t skim = 0;
  SkimFacts facts;
  int64_t end = -1;
};

Outcome Skim(const std::string& text) {
  MemoryByteSource source(text.data(), text.size());
  Tokenizer tk;
  tk.SetSource(&source);
  Outcome o;
  o.skim = SkimPlainComposite(tk, o.facts);
  o.end = tk.Tell();
  return o;
}

bool TypedCatalog(PdfObject* value) {
  PdfObject* type = value->RawType() == kPdfDictionary ? value->FindEntry(PdfAtoms::Type) : nullptr;
  return type && type->RawType() == kPdfName && type->NameValue().Atom() == PdfAtoms::Catalog;
}

TEST(FileScanSkim, TakesOnlyWhatTheParserReadsTheSameWay) {
  uint32_t taken = 0, plainTaken = 0, plain = 0;
  for (uint32_t seed = 1; seed <= 20000; ++seed) {
    Rng r(seed);
    const bool noisy = seed % 2 == 0;
    ValueWriter writer(r, noisy);
    // Blanks before the value move it against the tokenizer's window.
    const std::string text = std::string(r.Below(4200), ' ') + writer.Composite(0) + (r.Below(2) ? " endobj" : "");
    const Outcome o = Skim(text);
    ASSERT_GE(o.skim, 0) << text;
    if (!noisy) ++plain;
    if (!noisy && o.skim != 1) ADD_FAILURE() << "seed " << seed << ": a plain value not taken: " << text;
    if (o.skim != 1) continue;
    ++taken;
    if (!noisy) ++plainTaken;

    MemoryByteSource source(text.data(), text.size());
    Tokenizer tk;
    tk.SetSource(&source);
    ASSERT_EQ(tk.NextToken(), 0) << "seed " << seed << ": " << text;
    ASSERT_TRUE(tk.HasValue()) << text;
    PdfObjectPtr value;
    ASSERT_EQ(tk.MakeObject(value), 0) << text;
    EXPECT_EQ(tk.Tell(), o.end) << "seed " << seed << ": " << text;
    ASSERT_TRUE(value->RawType() == kPdfDictionary || value->RawType() == kPdfArray) << text;
    // Only a value without strings skips the look for strings that ran on; an empty one may count.
    EXPECT_TRUE(o.facts.strings || !HoldsAString(value.Get())) << text;
    EXPECT_EQ(o.facts.catalog, TypedCatalog(value.Get())) << "seed " << seed << ": " << text;
    if (value->RawType() == kPdfDictionary) {
      EXPECT_EQ(value->FindEntry(PdfAtoms::Filter), nullptr) << text;
      EXPECT_EQ(value->FindEntry(PdfAtoms::Length), nullptr) << text;
    }
  }
  // The pass is worth having only if it takes the plain values: every one of them here.
  EXPECT_EQ(plainTaken, plain);
  EXPECT_GT(taken, plainTaken);
}

TEST(FileScanSkim, LeavesToTheParserWhatItWouldMendOrClassify) {
  // Each is a value the parser reads otherwise than its plain look, or one whose keys classify it.
  const char* const kCases[] = {
      "<< /K 1 2 >>",          // an odd integer: the parser drops the dictionary's last pair
      "<< /K R >>",            // "R" without its integers
      "<< /K 1 0 R R >>",      // a second "R"
      "[ 1 R ]",               // one integer before "R"
      "<< 1 /K >>",            // a key that is no name
      "<< /K >>",              // a key without value
      "<< /K [1 2 >>",         // brackets that do not match
      "<< /K 1e-05 >>",        // a number glued to a letter
      "<< /K <4G> >>",         // a hexadecimal string with a stray byte
      "<< /K endobj >>",       // a keyword inside
      "<< /K 99999999999999999999 >>",  // a number past 64 bits
      "<< /Filter /Standard >>",  // keys that classify an object
      "<< /Fil#74er /Standard >>",
      "<< /Length 5 >>",
      "<< /Type /Page /Type /Catalog >>",  // which of two types counts is the parser's to say
      "<< /K (open",           // the data end inside
      "5 0 R",                 // no composite at all
      "/Name",
  };
  for (const char* text : kCases) EXPECT_EQ(Skim(text).skim, 0) << text;
  // Nesting past what the pass follows goes to the parser too; just below it, the pass takes it.
  EXPECT_EQ(Skim(std::string(40, '[') + std::string(40, ']')).skim, 0);
  EXPECT_EQ(Skim(std::string(31, '[') + std::string(31, ']')).skim, 1);
  const std::string value = "<< /A [1 2 R 3 4 5 R] /B << /C (s) >> /D 7 0 R /E 1.5 /F null >>";
  const Outcome o = Skim(value + "endobj");
  EXPECT_EQ(o.skim, 1);
  EXPECT_TRUE(o.facts.strings);
  EXPECT_FALSE(o.facts.catalog);
  EXPECT_EQ(o.end, static_cast<int64_t>(value.size()));
  // Only a name typed at the top level makes a catalog, however it is written.
  const struct {
    const char* text;
    bool catalog;
  } kTypes[] = {
      {"<< /Type /Catalog /Pages 2 0 R >>", true},
      {"<< /Pages 2 0 R /Ty#70e /Cat#61log >>", true},
      {"<< /Type/Catalog>>", true},
      {"<< /Type /Page >>", false},
      {"<< /Type (Catalog) >>", false},
      {"<< /Type 5 0 R >>", false},
      {"<< /Type [/Catalog] >>", false},
      {"<< /K << /Type /Catalog >> >>", false},
      {"<< /Catalog /Type >>", false},
  };
  for (const auto& c : kTypes) {
    const Outcome t = Skim(c.text);
    EXPECT_EQ(t.skim, 1) << c.text;
    EXPECT_EQ(t.facts.catalog, c.catalog) << c.text;
  }
}

struct BytesOutcome {
  int32_t skim = 0;
  SkimFacts facts;
  uint32_t end = 0;
};

BytesOutcome SkimBytes(const std::string& text, uint32_t at = 0) {
  BytesOutcome o;
  o.skim = SkimPlainBytes(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), at,
                          o.facts, o.end);
  return o;
}

TEST(FileScanSkim, BytesInHandTakeAValueOnlyAsTheTokenizerTakesIt) {
  uint32_t taken = 0, plain = 0;
  for (uint32_t seed = 1; seed <= 20000; ++seed) {
    Rng r(seed);
    const bool noisy = seed % 2 == 0;
    ValueWriter writer(r, noisy);
    const std::string whole = std::string(r.Below(8), ' ') + writer.Composite(0) + (r.Below(2) ? " endobj" : "");
    // The bytes in hand may end anywhere: a value cut short, or a token cut at its end, is not taken.
    for (const size_t size : {whole.size(), static_cast<size_t>(r.Below(static_cast<uint32_t>(whole.size()) + 1))}) {
      const std::string text = whole.substr(0, size);
      const BytesOutcome b = SkimBytes(text);
      ASSERT_TRUE(b.skim == 0 || b.skim == 1) << text;
      if (!noisy && size == whole.size()) ++plain;
      if (b.skim != 1) continue;
      if (size == whole.size()) ++taken;
      const Outcome o = Skim(text);
      EXPECT_EQ(o.skim, 1) << "seed " << seed << ": " << text;
      EXPECT_EQ(o.end, static_cast<int64_t>(b.end)) << "seed " << seed << ": " << text;
      EXPECT_EQ(o.facts.catalog, b.facts.catalog) << "seed " << seed << ": " << text;
      EXPECT_FALSE(b.facts.strings) << text;
    }
  }
  // Values of brackets, names, small integers, references and keywords are the common ones; the pass
  // is worth having only if it takes a good share of them.
  EXPECT_GT(taken, plain / 8);

  // What it leaves to the tokenizer, though the tokenizer may take it.
  const char* const kLeft[] = {
      "<< /K#20 1 >>",     "<< /K -1 >>",       "<< /K 1234567890 >>", "<< /K (s) >>", "<< /K 1.5 >>",
      "<< /K <41> >>",     "<< /K % c\n1 >>",   "<< /K 1 >",           "<< /K 1",      "<< /K 1 0 R",
      "<< / 1 >>",         "<< /K {1} >>",      "<< /K +1 >>",         "",             "   ",
  };
  for (const char* text : kLeft) EXPECT_EQ(SkimBytes(text).skim, 0) << text;
  // What it takes, with the byte after the value, from where the value begins.
  const struct {
    const char* text;
    uint32_t at;
    bool catalog;
  } kTaken[] = {
      {"<< /Type /Catalog /Pages 2 0 R >>", 0, true},
      {"1 0 obj<</Type/Catalog>>endobj", 7, true},
      {"[1 2 R /N true false null [] <<>> 123456789]", 0, false},
      {"\r\n<< /K << /Type /Catalog >> >>\nendobj", 0, false},
  };
  for (const auto& c : kTaken) {
    const BytesOutcome b = SkimBytes(c.text, c.at);
    const Outcome o = Skim(std::string(c.text).substr(c.at));
    EXPECT_EQ(b.skim, 1) << c.text;
    EXPECT_EQ(o.skim, 1) << c.text;
    EXPECT_EQ(b.end, o.end + c.at) << c.text;
    EXPECT_EQ(b.facts.catalog, c.catalog) << c.text;
  }
}

}  // namespace
}  // namespace qk::pdf
