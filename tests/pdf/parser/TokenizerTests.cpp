#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "ParserTestSupport.h"
#include "pdf/parser/Lexical.h"
#include "pdf/parser/ThreadProgress.h"

namespace qk::pdf {
namespace {

using test::Escaped;
using test::Parse;

std::string DescribeToken(const Tokenizer& t, int32_t status) {
  std::string out;
  char buf[80];
  switch (t.CurrentKind()) {
    case kTokenNone: out = "none"; break;
    case kTokenKeyword: out = "k:" + Escaped(t.Text(), t.TextLength()); break;
    case kTokenString:
      out = "(" + Escaped(t.Text(), t.TextLength()) + ")";
      if (t.StringFlags()) out += "hex";
      break;
    case kTokenName: out = "/" + Escaped(t.Text(), t.TextLength()); break;
    case kTokenInteger: out = std::to_string(t.IntValue()); break;
    case kTokenInt64: out = std::to_string(t.Int64Value()) + "L"; break;
    case kTokenReal:
      std::snprintf(buf, sizeof buf, "%.17g~%u%s", t.RealValue(), t.FractionDigits(), t.ZeroFraction() ? "z" : "");
      out = buf;
      break;
    default: out = "?"; break;
  }
  if (status != 0 && status != kPdfEndOfData) {
    std::snprintf(buf, sizeof buf, " !%08X", static_cast<uint32_t>(status));
    out += buf;
  }
  return out;
}

// The raw tokens of the text, until the end of the data.
std::string ScanAll(const std::string& text) {
  Parse p(text);
  std::string out;
  for (int i = 0; i < 40; ++i) {
    const int32_t s = p.tokenizer.ScanToken();
    if (s == kPdfEndOfData && p.tokenizer.CurrentKind() == kTokenNone) break;
    out += (out.empty() ? "" : " | ") + DescribeToken(p.tokenizer, s);
    if (s == kPdfEndOfData) break;
  }
  return out;
}

struct Case {
  const char* input;
  const char* tokens;
};

void RunCases(const std::vector<std::pair<std::string, std::string>>& cases) {
  for (const auto& [input, tokens] : cases) EXPECT_EQ(ScanAll(input), tokens) << "input: " << Escaped(input.data(), input.size());
}

TEST(Tokenizer, Names) {
  RunCases({
      {"/A#42C", "/ABC"},
      {"/lime#20Green /paired#28#29parentheses /The_Key_of_F#23_Minor /A#42", "/lime Green | /paired()parentheses | /The_Key_of_F#_Minor | /AB"},
      // '#' without two hex digits stays as written, and "#00" never makes a NUL.
      {"/A#4 /A#G /A# /A#00B /A##41 /A#4#41", "/A#4 | /A#G | /A# | /A#00B | /A#A | /A#4A"},
      {"/ /a/b", "/ | /a | /b"},
      {"/a\\b(c)", "/a\\x5Cb | (c)"},
      {"/Type/Page", "/Type | /Page"},
      {"/x%c\n/y", "/x | /y"},
  });
}

TEST(Tokenizer, LiteralStrings) {
  RunCases({
      {"(a(b)c)", "(a(b)c)"},
      {"(a\\)b)", "(a)b)"},
      {"(\\101)", "(A)"},
      {"(\\0053)", "(\\x053)"},
      {"(\\777)", "(\\xFF)"},
      {"(\\n\\r\\t\\b\\f\\\\\\(\\)\\q)", "(\\x0A\\x0D\\x09\\x08\\x0C\\x5C()q)"},
      {"(a\\\nb)", "(ab)"},
      {"(a\\\rb)", "(ab)"},
      {"(a\\\r\nb)", "(ab)"},
      {"(a\r\nb)", "(a\\x0Ab)"},
      {"(a\rb)", "(a\\x0Ab)"},
      {"(a\nb)", "(a\\x0Ab)"},
      {"(a\r\rb)", "(a\\x0A\\x0Ab)"},
      {"(a\n\rb)", "(a\\x0A\\x0Ab)"},
      // After a short octal escape a line break is one LF, as anywhere else in a string.
      {"(\\1\rX)", "(\\x01\\x0AX)"},
      {"(\\1\r\nX)", "(\\x01\\x0AX)"},
      {"(\\12\nX)", "(\\x0A\\x0AX)"},
      {"(\\1a)", "(\\x01a)"},
      {"(unterminated", "(unterminated)"},
      {"()", "()"},
      {"(%not a comment)", "(%not a comment)"},
  });
}

TEST(Tokenizer, HexStrings) {
  RunCases({
      {"<41 42>", "(AB)hex"},
      {"<414>", "(A@)hex"},
      {"<>", "()"},
      {"< >", "()hex"},
      {"<4\r\n1\t4\f2>", "(AB)hex"},
      {"<4G>", "(@)hex !42141009 | k:G"},
      {"<<", "k:<<"},
      {">>", "k:>>"},
      {"> x", "none | k:x"},
  });
}

TEST(Tokenizer, Numbers) {
  RunCases({
      {"0 -0 +17 2147483647 2147483648 -2147483647 -2147483648", "0 | 0 | 17 | 2147483647 | 2147483648L | -2147483647 | -2147483648L"},
      {"9223372036854775807 -9223372036854775808", "9223372036854775807L | -9223372036854775808L"},
      // An integer part past the 64-bit range makes a real of every digit, with the warning.
      {"9223372036854775808 ", "9.2233720368547758e+18~0 !42141018"},
      {"99999999999999999999 ", "1e+20~0 !42141018"},
      {"-9223372036854775809 12345678901234567890.5 ", "-9.2233720368547758e+18~0 !42141018 | 1.2345678901234567e+19~1 !42141018"},
      {"1.5 3. .5 -.5 -1.25 0.000", "1.5~1 | 3~0z | 0.5~1 | -0.5~1 | -1.25~2 | 0~3z"},
      {"+ - --5 -+5", "0 | 0 | -5 | 5"},
      {"12abc", "12 !42141009 | k:abc"},
      {"1.5.3 x", "1.5~1 | k:x"},
      {"1e5", "1 !42141009 | k:e5"},
      {"1.5e", "1.5~1 !42141009 | k:e"},
      {"5-3", "5 !42141009 | -3"},
      {"1/a", "1 | /a"},
      {"0.1234567890123456789", "0.12345678901234568~19"},
      {"3.14159265358979", "3.14159265358979~14"},
      // Correctly rounded: the nearest double, as strtod gives it.
      {"-1.269 1.269 0.3 123456.789 8.98846567431158", "-1.2689999999999999~3 | 1.2689999999999999~3 | 0.29999999999999999~1 | 123456.789~3 | 8.9884656743115805~14"},
      // Also with more digits than one exact integer holds.
      {"3.14159265358979323846 2.718281828459045235360287 9007199254740993.0", "3.1415926535897931~20 | 2.7182818284590451~24 | 9007199254740992~1z"},
      {"6.062385733018913421 0.107177170518011612", "6.062385733018913~18 | 0.10717717051801161~18"},
  });
}

TEST(Tokenizer, KeywordsDelimitersAndComments) {
  RunCases({
      {"% comment\ntrue", "k:true"},
      {"%a\r%b\r\nnull", "k:null"},
      {"]x", "k:] | k:x"},
      {")x", "k:)x"},
      {"{}[", "k:{ | k:} | k:["},
      {"obj\\x", "k:obj | k:\\x5Cx"},
      {"a<z", "k:a | () !42141009 | k:z"},
      {std::string("\x00\t\x0c endobj", 10), "k:endobj"},
  });
}

TEST(Tokenizer, TokensCrossWindowBoundaries) {
  // Every token kind placed so that it straddles the 4096-byte window.
  const std::string tail = "/Name#20X (lit\\101) <4142> 123456789012 -1.25 keyword";
  for (size_t pad = 4060; pad < 4100; ++pad) {
    std::string text(pad, ' ');
    text += tail;
    EXPECT_EQ(ScanAll(text), "/Name X | (litA) | (AB)hex | 123456789012L | -1.25~2 | k:keyword") << pad;
  }
}

TEST(Tokenizer, ReadWord) {
  Parse p("  abc/def (x)\n" + std::string(4080, ' ') + std::string(100, 'w') + " tail");
  Tokenizer& t = p.tokenizer;
  ASSERT_EQ(t.ReadWord(), 0);
  EXPECT_EQ(std::string(t.Word(), t.WordLength()), "abc");
  EXPECT_EQ(t.WordPosition(), 2);
  ASSERT_EQ(t.ReadWord(), 0);
  EXPECT_EQ(std::string(t.Word(), t.WordLength()), "/");
  ASSERT_EQ(t.ReadWord(), 0);
  EXPECT_EQ(std::string(t.Word(), t.WordLength()), "def");
  ASSERT_EQ(t.ReadWord(), 0);
  EXPECT_EQ(std::string(t.Word(), t.WordLength()), "(");
  ASSERT_EQ(t.ReadWord(), 0);
  ASSERT_EQ(t.ReadWord(), 0);
  ASSERT_EQ(t.ReadWord(), 0);
  // A word split by a refill is cut to its first 64 bytes.
  EXPECT_EQ(std::string(t.Word(), t.WordLength()), std::string(64, 'w'));
  EXPECT_EQ(t.WordPosition(), 14 + 4080);
  ASSERT_EQ(t.ReadWord(), 0);
  EXPECT_EQ(std::string(t.Word(), t.WordLength()), "tail");
  EXPECT_EQ(t.ReadWord(), kPdfEndOfData);
}

// Every reader of the syntax splits words where the tokens split them: ReadWord ends a word at each
// byte the tokens take for white space or a delimiter (braces too), and nowhere else; in a stream's
// data (no comments there) '%' is a delimiter like the others.
TEST(Tokenizer, WordsEndWhereTokensEnd) {
  for (int b = 1; b < 256; ++b) {
    const char c = static_cast<char>(b);
    Parse p(std::string("ab") + c + "cd");
    ASSERT_EQ(p.tokenizer.ReadWord(false), 0);
    const std::string word(p.tokenizer.Word(), p.tokenizer.WordLength());
    const bool ends = lexical::EndsWord(static_cast<uint8_t>(b));
    EXPECT_EQ(word, ends ? "ab" : std::string("ab") + c + "cd") << b;
    // A keyword ends at the same bytes.
    if (!ends || c == '%' || c == '(' || c == '/' || c == '<' || c == '>') continue;
    const std::string tokens = ScanAll(std::string("ab") + c);
    EXPECT_TRUE(tokens == "k:ab" || tokens.rfind("k:ab | ", 0) == 0) << b << ": " << tokens;
  }
  Parse p("x{ 1 exch sub }endstream %c endstream\n");
  std::string words;
  while (p.tokenizer.ReadWord(false) == 0) words += std::string(p.tokenizer.Word(), p.tokenizer.WordLength()) + "|";
  EXPECT_EQ(words, "x|{|1|exch|sub|}|endstream|%|c|endstream|");
}

// The lexical rules: object headers as their readers take them, and "endstream" wherever it ends a
// stream's data (glued to the bytes before it too, whole at its right end).
TEST(Lexical, HeadersAndStreamEnds) {
  const struct {
    const char* text;
    lexical::HeaderGaps gaps;
    int32_t match;
    int64_t number;
    uint32_t keyword;
  } headers[] = {
      {"12 0 obj", lexical::HeaderGaps::kBlanks, 1, 12, 5},
      {"12 0 obj<<", lexical::HeaderGaps::kBlanks, 1, 12, 5},
      {"12 0 objx", lexical::HeaderGaps::kBlanks, 0, 0, 0},
      {"12\n0 obj", lexical::HeaderGaps::kBlanks, 0, 0, 0},
      {"12\n0\r\nobj ", lexical::HeaderGaps::kWhiteSpace, 1, 12, 6},
      {"12 %c\n0 obj ", lexical::HeaderGaps::kWhiteSpace, 0, 0, 0},
      {"12 %c\n0 obj}", lexical::HeaderGaps::kWhiteSpaceAndComments, 1, 12, 8},
      {"12 -0 obj", lexical::HeaderGaps::kWhiteSpace, 0, 0, 0},
      {"99999999999999999999999 0 obj", lexical::HeaderGaps::kWhiteSpace, 1, int64_t{1} << 40, 26},
  };
  for (const auto& h : headers) {
    lexical::ObjectHeader header;
    const std::string text = h.text;
    EXPECT_EQ(lexical::MatchObjectHeader(reinterpret_cast<const uint8_t*>(text.data()),
                                         static_cast<uint32_t>(text.size()), h.gaps, header),
              h.match)
        << text;
    if (!h.match) continue;
    EXPECT_EQ(header.number, h.number) << text;
    EXPECT_EQ(header.keyword, h.keyword) << text;
  }
  const struct {
    const char* text;
    int64_t at;  // where EndstreamAt holds first, or -1
  } ends[] = {{"abendstream\n", 2}, {"}endstream", 1}, {"\x80" "endstream endobj", 1}, {"endstreamx", -1},
              {"endstream)", 0},     {"endstrea", -1}};
  for (const auto& e : ends) {
    const std::string text = e.text;
    int64_t found = -1;
    for (uint64_t i = 0; i < text.size() && found < 0; ++i)
      if (lexical::EndstreamAt(reinterpret_cast<const uint8_t*>(text.data()), text.size(), i)) found = static_cast<int64_t>(i);
    EXPECT_EQ(found, e.at) << text;
    const size_t wordEnd = std::min(text.find_first_of(" \n)"), text.size());
    EXPECT_EQ(lexical::EndstreamInWord(text.data(), static_cast<uint32_t>(wordEnd)), e.at) << text;
  }
}

// What an object header is, read the three ways the readers read it: by the tokens (the loader, the
// table readers, the checks), over bytes with the tokens' gaps (searches, checks of many offsets) and word
// by word (the repair's walk). Seeded texts of header-like parts in every spacing must be headers to all
// three or to none, with the same numbers.
TEST(Lexical, HeaderRuleReadsAlikeByTokensBytesAndWords) {
  std::mt19937 random(79);
  const char* numbers[] = {"0", "1", "12", "007", "2147483646", "65535", "-1", "+3", "1.0", "12#", "x", ""};
  const char* gaps[] = {" ", "\n", "\r\n", "\t", "\f", "%c\n", " %c\r", "", "(", "/a ", "  "};
  const char* keywords[] = {"obj", "obj", "objx", "ob", "Obj", "obj<<", "obj[", "obj%c", "obj\n", "obj(", "obj/"};
  uint32_t headers = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const auto pick = [&](const auto& from) { return std::string(from[random() % std::size(from)]); };
    // NUL is a white-space byte: written by hand, since the table above keeps C strings.
    const auto gap = [&]() {
      std::string g = pick(gaps);
      return random() % 7 == 0 ? std::string(1, '\0') + g : g;
    };
    const std::string lead = random() % 3 == 0 ? gap() : "";
    text = lead + pick(numbers) + gap() + pick(numbers) + gap() + pick(keywords);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const uint32_t size = static_cast<uint32_t>(text.size());
    // Bytes, after the white space and comments a token may have before it.
    const uint32_t at = lexical::SkipGap(bytes, size, 0, lexical::HeaderGaps::kWhiteSpaceAndComments);
    lexical::ObjectHeader byBytes;
    const bool bytesSay =
        lexical::MatchObjectHeader(bytes + at, size - at, lexical::HeaderGaps::kWhiteSpaceAndComments, byBytes) == 1;
    // Tokens.
    Parse p(text);
    Tokenizer::ObjectHeader byTokens;
    const int32_t s = p.tokenizer.ReadObjectHeader(byTokens);
    const bool tokensSay = s >= 0 && byTokens.Whole();
    // Words, as the walk feeds them.
    Parse w(text);
    lexical::HeaderWords words;
    bool wordsSay = false;
    while (w.tokenizer.ReadWord() == 0) {
      const char* word = w.tokenizer.Word();
      const uint32_t n = w.tokenizer.WordLength();
      if (word[0] == '%') continue;
      if (lexical::IsDigits(word, n)) {
        words.Push(lexical::DigitsValue(word, n), 0, 0);
      } else {
        wordsSay = n == 3 && std::memcmp(word, "obj", 3) == 0 && words.count == 2;
        break;
      }
    }
    // A number with a plus sign is an integer token, and digits alone to the bytes and the words: the
    // one place the token form is wider, kept as the loader has always read it.
    const bool plus = text.find('+') != std::string::npos;
    if (!plus) {
      EXPECT_EQ(tokensSay, bytesSay) << Escaped(text.data(), text.size());
      EXPECT_EQ(wordsSay, bytesSay) << Escaped(text.data(), text.size());
    } else {
      EXPECT_FALSE(bytesSay) << Escaped(text.data(), text.size());
    }
    if (bytesSay && tokensSay) {
      ++headers;
      EXPECT_EQ(byTokens.number, byBytes.number) << Escaped(text.data(), text.size());
      EXPECT_EQ(byTokens.generation, byBytes.generation) << Escaped(text.data(), text.size());
      EXPECT_EQ(words.numbers[0].value, byBytes.number) << Escaped(text.data(), text.size());
    }
  }
  EXPECT_GT(headers, 500u);
}

// A header of another object's number stops the token read at its first part, so that a wrong offset
// costs one token; a negative generation, or one glued to "obj", is no header's.
TEST(Lexical, HeaderByTokensStopsAtTheFirstPartThatDoesNotFit) {
  const struct {
    const char* text;
    int64_t number;
    uint32_t parts;
  } cases[] = {
      {"12 0 obj", -1, 3}, {"12 0 obj", 12, 3},  {"12 0 obj", 13, 0}, {"12 -1 obj", 12, 1},
      {"12 0 R", 12, 2},   {"12 << >> obj", 12, 1}, {"-12 0 obj", -1, 0}, {"12 0 %c\nobj", 12, 3},
      // Glued to a letter, a number is read with a warning: no header's part, as the bytes and the
      // repair's words read it.
      {"12 0obj", 12, 1},  {"12obj", 12, 0},
  };
  for (const auto& c : cases) {
    Parse p(c.text);
    Tokenizer::ObjectHeader header;
    EXPECT_GE(p.tokenizer.ReadObjectHeader(header, c.number), 0) << c.text;
    EXPECT_EQ(header.parts, c.parts) << c.text;
  }
}

// Where a stream's data end, one rule for the loader and the repair: the bytes "endstream" that "endobj"
// follows (after white space and comments, glued or not), or the keyword whole before what no object
// holds; text of the data that merely ends in the word ends nothing.
TEST(Lexical, WhereStreamDataEnd) {
  using lexical::kEndstreamBeforeStructure;
  using lexical::kEndstreamEndsObject;
  using lexical::kEndstreamLineStart;
  using lexical::kEndstreamOwnLine;
  using lexical::kEndstreamWhole;
  const struct {
    const char* text;  // "endstream" at 1, after the byte before it
    bool atEnd;
    uint8_t flags;
    int end;  // where the object ends, -1 when nothing ends it
  } cases[] = {
      {"\nendstream\nendobj\n", false, kEndstreamWhole | kEndstreamLineStart | kEndstreamOwnLine | kEndstreamEndsObject, 17},
      {" endstream endobj", true, kEndstreamWhole | kEndstreamEndsObject, 17},
      {"xendstreamendobj ", false, kEndstreamEndsObject, 16},
      {"\nendstream%c\nendobj ", false, kEndstreamWhole | kEndstreamLineStart | kEndstreamEndsObject, 19},
      {" endstream %c\n%d\r\nendobj<<", false, kEndstreamWhole | kEndstreamEndsObject, 24},
      {" endstream endobjx", true, kEndstreamWhole, -1},
      {" endstream endobj", false, kEndstreamWhole, -1},  // the window ends inside the keyword
      // Text of the data: more data follow.
      {"/endstream 1 def", false, kEndstreamWhole, -1},
      {"xendstream Tj ET", false, kEndstreamWhole, -1},
      {"%endstream\n Tj", false, kEndstreamWhole, -1},
      {"{endstream}", false, kEndstreamWhole, -1},
      {"(endstream) Tj", false, kEndstreamWhole, -1},
      {"1endstream q", false, kEndstreamWhole, -1},
      {"\nendstream\nQ", false, kEndstreamWhole | kEndstreamLineStart | kEndstreamOwnLine, -1},
      {" endstreamx endobj", false, 0, -1},
      // An object whose "endobj" is lost: what follows belongs to no object.
      {"\nendstream\n7 0 obj\n", false, kEndstreamWhole | kEndstreamLineStart | kEndstreamOwnLine | kEndstreamBeforeStructure, 10},
      {" endstream %c\nxref\n", false, kEndstreamWhole | kEndstreamBeforeStructure, 10},
      {" endstream trailer", true, kEndstreamWhole | kEndstreamBeforeStructure, 10},
      {" endstream startxref", true, kEndstreamWhole | kEndstreamBeforeStructure, 10},
      {" endstream\n", true, kEndstreamWhole | kEndstreamBeforeStructure, 10},
      {"xendstream7 0 obj", true, 0, -1},
      {" endstrea", true, 0, -1},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const lexical::EndstreamFit fit =
        lexical::FitEndstream(bytes, static_cast<uint32_t>(text.size()), 1, c.atEnd, bytes[0]);
    EXPECT_EQ(fit.flags, c.flags) << text;
    const bool ends = lexical::EndsStreamData(fit.flags, true);
    EXPECT_EQ(ends, c.end >= 0) << text;
    if (ends) {
      EXPECT_EQ(fit.end, static_cast<uint32_t>(c.end)) << text;
    }
    // Without a Length, a keyword on a line of its own ends the data too; a Length is believed where the
    // keyword stands whole or glued to "endobj".
    EXPECT_EQ(lexical::EndsStreamData(fit.flags, false), ends || (fit.flags & kEndstreamOwnLine) != 0) << text;
    EXPECT_EQ(lexical::EndsMeasuredData(fit.flags), (fit.flags & (kEndstreamWhole | kEndstreamEndsObject)) != 0)
        << text;
  }
}

// The repair scan's words between objects end where the tokens end: a name is one word, a string is
// passed over (its bytes kept nowhere, a string past the window and one left open alike), braces and
// backslashes end keywords; ")", "<" and comments read as ReadWord reads them.
TEST(Tokenizer, ReadScanWord) {
  const std::string big(10000, 'x');
  const std::string text = "/7 0 obj{a}b\\c (s (nested) \\) 1 0 obj) x<4142>%c 9\n)y (" + big + ") z (open " + big;
  Parse p(text);
  Tokenizer& t = p.tokenizer;
  std::string words;
  while (t.ReadScanWord(true) == 0) {
    words += (words.empty() ? "" : "|") + std::string(t.Word(), t.WordLength()) + "@" + std::to_string(t.WordPosition());
    if (t.StringLeftOpen()) words += "!" + std::to_string(t.Tell());
  }
  EXPECT_EQ(words, "/7@0|0@3|obj@5|{@8|a@9|}@10|b@11|\\c@12|(@15|x@39|<@40|4142@41|>@45|%c 9@46|)@51|y@52|(@54|z@10057|"
                   "(@10059!" + std::to_string(text.size()));
  // Without strings, "(" is a word of its own, as ReadWord reads it.
  Parse q("(a 1 0 obj)");
  ASSERT_EQ(q.tokenizer.ReadScanWord(false), 0);
  EXPECT_EQ(std::string(q.tokenizer.Word(), q.tokenizer.WordLength()), "(");
  ASSERT_EQ(q.tokenizer.ReadScanWord(false), 0);
  EXPECT_EQ(std::string(q.tokenizer.Word(), q.tokenizer.WordLength()), "a");
}

class CountingCancel final : public CancelQuery {
 public:
  bool IsCancelRequested() override {
    ++asked;
    return asked >= cancelAt;
  }
  int asked = 0;
  int cancelAt = 1 << 30;
};

TEST(Tokenizer, CancellationIsPolledEvery16TokensAndAskedEvery256Polls) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "1 ";
  CountingCancel progress;
  ScopedProgress scope(&progress);
  Parse p(text);
  int tokens = 0;
  while (p.tokenizer.ScanToken() == 0) ++tokens;
  // 20000 tokens and the final scan: asked on every 4096th scan.
  EXPECT_EQ(progress.asked, 20001 / 4096);
  CountingCancel cancelling;
  cancelling.cancelAt = 2;
  ScopedProgress inner(&cancelling);
  Parse q(text);
  int32_t s = 0;
  int scanned = 0;
  while ((s = q.tokenizer.ScanToken()) == 0) ++scanned;
  EXPECT_EQ(s, kPdfCancelled);
  EXPECT_EQ(scanned, 2 * 4096 - 1);
  // Nothing of the token is consumed: the next byte is still the token's first.
  EXPECT_EQ(q.tokenizer.Tell(), 2 * scanned - 1);
}

TEST(Tokenizer, WithoutProgressObjectNothingIsAsked) {
  Parse p("1 2 3");
  EXPECT_FALSE(ThreadProgressContext::Current().IsCancelled());
  EXPECT_EQ(p.tokenizer.ScanToken(), 0);
}

}  // namespace
}  // namespace qk::pdf
