/*
 * Checks the conversion between UTF-16 text and the bytes of PDF strings and names, in both
 * directions. Fixed tables pin exact bytes, generated texts and a sweep over 16-bit characters pin
 * the round trip, and outside Windows the qpdf tool serves as an independent reference. Most tests
 * go through two helpers: one stores text with SetText and copies the bytes out, the other decodes
 * bytes with DecodePdfText. PdfStringData owns its block, so tests that use it directly call Free,
 * or end with the string already emptied.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pdf/objects/PdfObject.h"
#include "pdf/objects/PdfText.h"
#include "qkcrt/QKString.h"

using namespace qk;
using namespace qk::pdf;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes out before Free releases the block. A count of -1 takes the text up to its
// terminator, so text with an embedded U+0000 needs an explicit count.
Bytes StoredBytes(const char16_t* text, int64_t count = -1) {
  PdfStringData s;
  EXPECT_TRUE(s.SetText(text, count));
  Bytes out(s.bytes, s.bytes + s.length);
  s.Free();
  return out;
}

// The result is built from pointer and length, not from a terminated string, so a decoded U+0000
// survives into the comparison.
std::u16string Decode(const Bytes& bytes, int32_t encoding) {
  QKString out;
  EXPECT_EQ(DecodePdfText(bytes.data(), static_cast<int32_t>(bytes.size()), out, encoding), S_OK);
  return std::u16string(out.Text(), out.Length());
}

struct SetTextCase {
  const char16_t* text;
  Bytes bytes;
};

// The choice is made for the whole string: one character without a PDFDocEncoding byte turns all
// of it into UTF-16BE after FE FF. In "a" plus U+1F600 even the "a" becomes 00 61, and the emoji
// follows as the surrogate pair D8 3D DE 00.
TEST(PdfStringText, SetTextChoosesPdfDocEncodingOrUtf16) {
  const SetTextCase cases[] = {
      {u"Hello", {0x48, 0x65, 0x6C, 0x6C, 0x6F}},
      {u"\uFEFFA", {0x41}},
      {u"\u20AC", {0xA0}},
      {u"\u2022", {0x80}},
      {u"\u3042", {0xFE, 0xFF, 0x30, 0x42}},
      {u"\u00AD", {0xFE, 0xFF, 0x00, 0xAD}},       // soft hyphen has no PDFDocEncoding byte
      {u"A\u00E9", {0x41, 0xE9}},
      {u"\u02D8\u0001\u0017", {0x18, 0x01, 0x17}},
      {u"a\U0001F600", {0xFE, 0xFF, 0x00, 0x61, 0xD8, 0x3D, 0xDE, 0x00}},
      {u"\uFEFF\uFEFF", {0xFE, 0xFF, 0xFE, 0xFF}},  // only the first mark is dropped
  };
  for (const SetTextCase& c : cases) EXPECT_EQ(StoredBytes(c.text), c.bytes) << std::u16string(c.text).size();
}

// Random texts that begin like the marks a reader looks for: single bytes that read as a byte-order mark
// (þÿ, ÿþ, ï»¿), a language escape (U+001B), and marks among the characters (U+FEFF, U+FFFE).
std::vector<std::u16string> MarkLikeTexts() {
  // The literal is split before "en" because a hex escape takes every hex digit that follows:
  // written in one piece, \x1Be would be read as U+01BE.
  const std::u16string prefixes[] = {u"\u00FE\u00FF", u"\u00FF\u00FE", u"\u00EF\u00BB\u00BF", u"\u00FE",
                                     u"\x1B",          u"\x1B\u3042",    u"\x1B" u"en\x1B",     u"\x1B\x1B",
                                     u"\uFFFE",        u"\uFEFF\uFEFF",  u"\uFEFF\uFFFE",       u""};
  // Includes unpaired surrogates, U+0000, and 0x6E65, whose big-endian bytes 6E 65 are two ASCII
  // letters and so resemble a language code after an escape.
  const char16_t pool[] = {u'A',     u'z',     u'0',     u' ',     0x1B,    0xFE,    0xFF,    0xEF, 0xBB,
                           0xBF,     0xE9,     0x2022,   0x20AC,   0x02D8,  0x3042,  0xFEFF,  0xFFFE, 0x00AD,
                           0x0001,   0x6E65,   0xD83D,   0xDE00,   0x0000};
  // The fixed seed gives the same texts on each run, so a failure can be repeated. The standard
  // fixes the output of mt19937 but not that of its distributions, which is a reason to keep the
  // plain modulo below.
  std::mt19937 random(20261214);
  std::vector<std::u16string> texts;
  for (const std::u16string& prefix : prefixes)
    for (int k = 0; k < 200; ++k) {
      std::u16string text = prefix;
      // Adds 0 to 5 characters, so some texts are the bare prefix; with 12 prefixes the tests get
      // 2400 texts.
      const int tail = static_cast<int>(random() % 6);
      for (int i = 0; i < tail; ++i) text += pool[random() % std::size(pool)];
      texts.push_back(text);
    }
  return texts;
}

TEST(PdfStringText, EveryStoredTextReadsBackUnchanged) {
  // A leading U+FEFF is taken as the caller's byte-order mark and dropped; everything after it comes back.
  for (const std::u16string& text : MarkLikeTexts()) {
    const std::u16string kept = !text.empty() && text[0] == 0xFEFF ? text.substr(1) : text;
    // The length is passed explicitly because the generated texts can contain U+0000, where a
    // terminator search would stop early.
    PdfObjectPtr o(PdfObject::NewText(text.data(), static_cast<int64_t>(text.size())));
    ASSERT_TRUE(o);
    const PdfStringData* body = o->StringData();
    // Text that is empty, or only the dropped mark, leaves bytes null, so the vector is built from
    // the pointer only when there is one.
    const Bytes stored = body->bytes ? Bytes(body->bytes, body->bytes + body->length) : Bytes();
    EXPECT_EQ(Decode(stored, kPdfDocEncoding), kept) << "stored " << stored.size() << " bytes";
  }
}

TEST(PdfStringText, EveryNameFromTextReadsBackUnchanged) {
  // Beyond PDFDocEncoding names hold UTF-8, with lone surrogates as three bytes each.
  for (const std::u16string& text : MarkLikeTexts()) {
    const std::u16string kept = !text.empty() && text[0] == 0xFEFF ? text.substr(1) : text;
    PdfNameScope name;
    // The name is built from the full text, leading mark included; FromWide has to drop that mark
    // just as SetText does.
    ASSERT_TRUE(PdfName::FromWide(name.name, text.data(), static_cast<int64_t>(text.size())));
    PdfObjectPtr o(PdfObject::NewName(name.name));
    ASSERT_TRUE(o);
    QKString out;
    ASSERT_EQ(o->NameText(out, kPdfDocEncoding), S_OK);
    EXPECT_EQ(std::u16string(out.Text(), out.Length()), kept);
  }
}

TEST(PdfStringText, NullTextWithALengthIsEmpty) {
  // Null text counts as empty before its length is looked at: even 2^40, which is refused for real
  // text, succeeds here.
  for (int64_t length : {int64_t(-1), int64_t(0), int64_t(5), int64_t(1) << 40}) {
    PdfObjectPtr s(PdfObject::NewText(nullptr, length));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->StringLength(), 0);
    PdfNameScope name;
    ASSERT_TRUE(PdfName::FromWide(name.name, nullptr, length));
    EXPECT_TRUE(name.name.Bytes().empty());
  }
}

TEST(PdfStringText, SetTextOnObjectsKeepsFlagsAndEmptyClears) {
  PdfObjectPtr s(PdfObject::NewString("x", 1, kPdfStringWriteHex));
  // U+3042 is stored as FE FF 30 42, hence the length of 4. The hex flag given at creation must
  // outlive the change of content.
  ASSERT_TRUE(s->SetText(u"\u3042", -1));
  EXPECT_EQ(s->StringData()->flags, kPdfStringWriteHex);
  EXPECT_EQ(s->StringLength(), 4);
  // Empty text resets the flags along with the bytes, unlike the non-empty change above.
  ASSERT_TRUE(s->SetText(u"", -1));
  EXPECT_EQ(s->StringData()->bytes, nullptr);
  EXPECT_EQ(s->StringData()->flags, 0u);
  // An object that is not a string refuses the text and reports length 0 instead of failing
  // harder.
  PdfObjectPtr n(PdfObject::NewInteger(3));
  EXPECT_FALSE(n->SetText(u"x", 1));
  EXPECT_EQ(n->StringLength(), 0);
}

TEST(PdfStringText, SetTextRefusesLengthsThatOverflow) {
  // The first character is outside PDFDocEncoding, so the UTF-16 size (2 x count + 2) is computed before
  // anything past it is read: it must fail instead of wrapping.
  const char16_t text[] = u"\u3042";
  PdfStringData s;
  ASSERT_TRUE(s.SetText(u"keep", -1));
  // 2 x 2^30 + 2 is 2147483650, just above the signed 32-bit maximum of 2147483647. For 2^40 the
  // size cut to 32 bits would be 2, which looks valid, so the check has to work on the 64-bit
  // value.
  EXPECT_FALSE(s.SetText(text, int64_t(1) << 30));
  EXPECT_FALSE(s.SetText(text, int64_t(1) << 40));
  // A refused call must leave the earlier content untouched; the failed Resize calls below keep
  // the length in the same way.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s.bytes), s.length), "keep");
  EXPECT_FALSE(s.Resize(-1));
  EXPECT_FALSE(s.Resize(int64_t(1) << 31));
  EXPECT_EQ(s.length, 4);
  s.Free();
}

TEST(PdfStringText, ResizeZeroFillsAndTerminates) {
  PdfStringData s;
  ASSERT_TRUE(s.SetBytes("abc", 3));
  ASSERT_TRUE(s.Resize(6));
  // Reads 7 bytes from a string of length 6: the three added bytes are zero, and so is the
  // terminator kept just past the end.
  EXPECT_EQ(Bytes(s.bytes, s.bytes + 7), (Bytes{'a', 'b', 'c', 0, 0, 0, 0}));
  ASSERT_TRUE(s.Resize(2));
  // Position 2 held 'c'; shrinking has to write a new terminator there.
  EXPECT_EQ(s.bytes[2], 0);
  EXPECT_EQ(s.capacity, 6);  // the block is kept when it fits
  // Resizing to zero leaves bytes null rather than pointing at an empty block, so no Free follows.
  ASSERT_TRUE(s.Resize(0));
  EXPECT_EQ(s.bytes, nullptr);
}

TEST(PdfStringText, SetBytesMayTakeAPartOfTheStringsOwnBytes) {
  PdfStringData s;
  ASSERT_TRUE(s.SetBytes("abcdef", 6));
  // Source and destination overlap in the same block, so the bytes must not be released or
  // overwritten before they are read. Offset 2, length 3 of "abcdef" gives "cde".
  ASSERT_TRUE(s.SetBytes(s.bytes + 2, 3));
  EXPECT_EQ(Bytes(s.bytes, s.bytes + 4), (Bytes{'c', 'd', 'e', 0}));
  ASSERT_TRUE(s.SetBytes(s.bytes, 3));  // itself
  EXPECT_EQ(s.length, 3);
  // Offset 1 plus 5 ends at 6, beyond the current length of 3. The limit is the current length,
  // even though the first call had filled six bytes.
  EXPECT_FALSE(s.SetBytes(s.bytes + 1, 5));  // runs past the string's own end
  EXPECT_EQ(s.length, 3);
  // Growing from a short block: a fresh copy, the source read before the block moves.
  PdfStringData t;
  ASSERT_TRUE(t.SetBytes("xy", 2));
  ASSERT_TRUE(t.SetBytes("0123456789012345678901234567890123456789", 40));
  EXPECT_EQ(t.length, 40);
  s.Free();
  t.Free();
}

// The encoding applies only when the bytes carry no mark of their own: EF BB BF 41 gives "A" under
// 3, 0 and -1 alike. Without a mark, byte 80 gives U+2022 under 3, U+20AC under 2 and U+00C4 under
// 1.
struct DecodeCase {
  Bytes bytes;
  int32_t encoding;
  std::u16string text;
};

TEST(PdfStringText, DecodeTable) {
  // A leading language escape is dropped with its code: in 00 1B 65 6E 00 1B 00 41 only 00 41
  // remains. In the swapped case, EF BF BE is U+FFFE and E4 84 80 is U+4100, which becomes U+0041
  // once its bytes are exchanged. The result for 7F uses the count constructor because a u"\0"
  // literal would make an empty string.
  const DecodeCase cases[] = {
      {{0xFE, 0xFF, 0x00, 0x41, 0x00, 0x42}, 3, u"AB"},
      {{0xFF, 0xFE, 0x41, 0x00}, 3, u"A"},
      {{0xFE, 0xFF, 0x00, 0x41, 0x42}, 3, u"AB"},       // odd byte: low half after FE FF
      {{0xFF, 0xFE, 0x41, 0x00, 0x42}, 3, u"A\u4200"},  // odd byte: high half after FF FE
      {{0xFE, 0xFF}, 3, u""},
      {{0xFE, 0xFF, 0x41}, 3, u"A"},
      {{0xFE, 0xFF, 0x00, 0x1B, 0x65, 0x6E, 0x00, 0x1B, 0x00, 0x41}, 3, u"A"},
      {{0xFE, 0xFF, 0x00, 0x1B, 0x00, 0x41}, 3, u"A"},
      {{0xFE, 0xFF, 0x00, 0x1B, 0x65, 0x6E, 0x55, 0x53, 0x00, 0x1B, 0x00, 0x41}, 3, u"A"},
      {{0xFE, 0xFF, 0x00, 0x1B, 0x65, 0x6E}, 3, u""},
      {{0xFE, 0xFF, 0x00, 0x1B, 0x65, 0x6E, 0x00, 0x41}, 3, u"A"},
      {{0xFE, 0xFF, 0x00, 0x41, 0x00, 0x1B}, 3, u"A\u001B"},  // escapes elsewhere stay
      {{0xEF, 0xBB, 0xBF, 0x41}, 3, u"A"},
      {{0xEF, 0xBB, 0xBF, 0x41}, 0, u"A"},
      {{0xEF, 0xBB, 0xBF, 0x41}, -1, u"A"},
      {{0xEF, 0xBB, 0xBF, 0xE3, 0x81, 0x82}, 2, u"\u3042"},
      {{0xEF, 0xBB, 0xBF, 0xEF, 0xBF, 0xBE, 0xE4, 0x84, 0x80}, 3, u"A"},  // second mark U+FFFE swaps
      {{0x80}, 3, u"\u2022"},
      {{0x80}, 2, u"\u20AC"},
      {{0x80}, 1, u"\u00C4"},
      {{0x7F}, 3, std::u16string(1, u'\0')},
      {{0x27, 0x60}, 0, u"\u2019\u2018"},
      {{0xA0}, 5, u"\u20AC"},
      {{0x41}, 5, u"\u0391"},
      {{0x21}, 4, u"\uF721"},
      {{0xC3, 0xA9}, -4, u"\u00E9"},  // valid UTF-8
      {{0x80, 0x41}, -4, u"\u20ACA"},  // not UTF-8: the ANSI code page
      {{0x80}, -1, u"\u20AC"},
      {{}, 3, u""},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(Decode(c.bytes, c.encoding), c.text);
}

// Bytes that are UTF-8 take the UTF-8 path; a text whose last character is cut off is not UTF-8 as a
// whole and takes the code-page path (it never becomes a control character).
TEST(PdfStringText, Utf8OrCodePageChoosesUtf8OnlyForWholeCharacters) {
  struct Case {
    Bytes bytes;
    bool utf8;
    // Read only when utf8 is true; the other cases compute their expected text at run time.
    std::u16string utf8Text;
  };
  const Case cases[] = {
      {{0x63, 0x61, 0x66, 0xC3, 0xA9}, true, u"caf\u00E9"},
      {{0xE2, 0x82, 0xAC}, true, u"\u20AC"},
      {{0xF0, 0x9F, 0x98, 0x80}, true, u"\U0001F600"},
      {{0x61, 0x62}, true, u"ab"},
      {{0x63, 0x61, 0x66, 0xE9}, false, u""},
      {{0x41, 0xE2, 0x82}, false, u""},
      {{0x41, 0xF0, 0x9F, 0x98}, false, u""},
      {{0xC3}, false, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const std::u16string text = Decode(c.bytes, kPdfUtf8OrAnsi);
    if (c.utf8) {
      EXPECT_EQ(text, c.utf8Text);
    } else {
      QKString ansi;
      // Decoding the same bytes with -1 supplies the expected text, so the case table need not
      // spell out the code page's characters.
      ASSERT_EQ(DecodePdfText(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), ansi, -1), S_OK);
      EXPECT_EQ(text, std::u16string(ansi.Text(), ansi.Length()));
      // The lead byte E9 carries the payload bits 1001, so decoding it without its missing
      // continuation bytes could yield U+0009, a tab.
      EXPECT_EQ(text.find(u'\t'), std::u16string::npos);
    }
  }
}

TEST(PdfStringText, DecodeNegativeLengthIsEmpty) {
  QKString out;
  const uint8_t bytes[] = {0x41};
  // Starts with old content to show that a decode yielding nothing still clears the output.
  ASSERT_TRUE(out.Assign(u"old", 3));
  EXPECT_EQ(DecodePdfText(bytes, -7, out, 3), S_OK);
  EXPECT_EQ(out.Length(), 0);
  // A null pointer with a positive length is accepted too, and must not be read.
  EXPECT_EQ(DecodePdfText(nullptr, 4, out, 3), S_OK);
}

TEST(PdfDocEncodingMap, EncodeAgreesWithTheLowestByteInverse) {
  std::vector<int> inverse(65536, -1);
  for (int b = 0; b < 256; ++b) {
    const uint16_t c = kPdfTextEncodingTable[b][kPdfDocEncoding];
    // Bytes are visited in ascending order and only a free slot is filled, so when several bytes
    // share a character the lowest one wins. Encode must make the same choice.
    if (inverse[c] < 0) inverse[c] = b;
  }
  for (uint32_t c = 0; c < 65536; ++c) {
    const char16_t ch = static_cast<char16_t>(c);
    // The filler makes an Encode that reports success without writing its byte show up as a
    // mismatch.
    uint8_t byte = 0xCC;
    const bool ok = PdfDocEncodingReverseMap::Encode(&ch, 1, &byte);
    ASSERT_EQ(ok, inverse[c] >= 0) << c;
    if (ok) {
      ASSERT_EQ(byte, inverse[c]) << c;
    }
  }
  EXPECT_LT(PdfDocEncodingReverseMap::SegmentCount(), 40);  // a compact list, not a table
}

TEST(PdfDocEncodingMap, TestModeCases) {
  const char16_t accepted[] = u"A\u2022\u20AC\u0000\u00FF\u0141";
  // With a null output Encode only tests whether the text fits. The count of 6 is needed because
  // U+0000 sits inside the text.
  EXPECT_TRUE(PdfDocEncodingReverseMap::Encode(accepted, 6, nullptr));
  const char16_t soft = 0x00AD;
  EXPECT_FALSE(PdfDocEncodingReverseMap::Encode(&soft, 1, nullptr));
  // No characters means nothing that cannot be encoded, so the answer is true even for null text.
  EXPECT_TRUE(PdfDocEncodingReverseMap::Encode(nullptr, 0, nullptr));
}

TEST(PdfDocEncodingMap, DecodingInvertsEncodingForEveryEncodableCodePoint) {
  for (uint32_t c = 1; c < 65536; ++c) {
    const char16_t ch = static_cast<char16_t>(c);
    // A leading mark is dropped by design, and a lone escape after the UTF-16 mark reads as a language
    // escape.
    if (ch == 0xFEFF || ch == 0x1B) continue;
    PdfStringData s;
    // Characters outside PDFDocEncoding are covered as well, since SetText stores them as UTF-16,
    // lone surrogates included. The count must be 1 because ch has no terminator.
    ASSERT_TRUE(s.SetText(&ch, 1));
    QKString out;
    ASSERT_EQ(DecodePdfText(s.bytes, s.length, out, kPdfDocEncoding), S_OK);
    ASSERT_EQ(out.Length(), 1) << c;
    ASSERT_EQ(out.Text()[0], ch) << c;
    s.Free();
  }
}

#ifndef _WIN32
// qpdf as the outside reference: it stores text given as "u:..." in JSON by the same rule
// (PDFDocEncoding when possible, else UTF-16BE with a mark).
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // A non-zero exit status discards the output, so callers read an empty result as failure. A
  // command that succeeds silently must therefore print something itself.
  if (pclose(pipe) != 0) out.clear();
  return out;
}

std::string JsonEscaped(const std::u16string& text) {
  // The first call has no buffer and only measures; the second fills a string of exactly that
  // size.
  const int needed = Utf16ToUtf8(text.data(), static_cast<int>(text.size()), static_cast<char*>(nullptr), 0, false);
  std::string utf8(static_cast<size_t>(needed), '\0');
  Utf16ToUtf8(text.data(), static_cast<int>(text.size()), utf8.data(), static_cast<uint32_t>(needed), false);
  std::string out;
  for (unsigned char c : utf8) {
    char hex[8];
    if (c < 0x20 || c == '"' || c == '\\') {
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Reads the strings of "<< ... /T [ (..) <..> ] ... >>" as qpdf prints them.
std::vector<Bytes> ParseStrings(const std::string& text) {
  std::vector<Bytes> result;
  size_t i = text.find("/T [");
  if (i == std::string::npos) return result;
  for (i += 4; i < text.size() && text[i] != ']'; ++i) {
    if (text[i] == '<') {
      Bytes b;
      // Takes two hex digits per byte and stops on '>', which the outer loop's increment then
      // steps over.
      for (++i; text[i] != '>'; i += 2) b.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
      result.push_back(b);
    } else if (text[i] == '(') {
      Bytes b;
      for (++i; text[i] != ')'; ++i) {
        if (text[i] != '\\') {
          b.push_back(static_cast<uint8_t>(text[i]));
          continue;
        }
        const char e = text[++i];
        if (e >= '0' && e <= '7') {
          int v = 0;
          // Reads up to three octal digits: \200 gives 2 x 64 = 128, byte 80. The loop ends one
          // past the last digit, so the step back below is needed, or the for loop would skip a
          // character.
          for (int k = 0; k < 3 && text[i] >= '0' && text[i] <= '7'; ++k, ++i) v = v * 8 + (text[i] - '0');
          --i;
          b.push_back(static_cast<uint8_t>(v));
        } else {
          // The two strings run in parallel: the position of the letter in the first picks the
          // control character in the second. An escaped character not listed, such as a
          // parenthesis or backslash, stands for itself.
          const char* from = "nrtbf";
          const char* to = "\n\r\t\b\f";
          const char* p = std::strchr(from, e);
          b.push_back(static_cast<uint8_t>(p ? to[p - from] : e));
        }
      }
      result.push_back(b);
    }
  }
  return result;
}

TEST(PdfStringText, EncodingAgreesWithQpdf) {
  if (RunCommand("qpdf --version").empty()) GTEST_SKIP() << "qpdf is not installed";
  const std::u16string texts[] = {
      u"Hello",         u"\u20AC\u2022",   u"\u3042",        u"\u00AD",       u"A\u00E9",
      u"\u02D8x",       u"\u0001\u0017",   u"\uFB01",        u"\u0141\u017E", u"a\U0001F600",
      u"Z\u00A0\u00FF", u"tab\tnew\nline", u"\u2212\u2030",  u"\u0178\u0152", u"\u00E0\u4E2D",
      u"\u0080",        u"\u02C7\u02DB",   u"(paren)\\back", u"\u00A4\u00A9", u"\u201E\u201C",
  };
  const std::string dir = testing::TempDir();
  const std::string json = dir + "pdf_text_in.json";
  const std::string pdf = dir + "pdf_text_out.pdf";
  std::ostringstream j;
  // The smallest document that can carry the strings: object 1 is the catalog with all texts in
  // its /T array, object 2 an empty page tree. /Size is 3, one above the highest object number.
  j << R"({"qpdf":[{"jsonversion":2,"pdfversion":"1.3","pushedinheritedpageresources":false,)"
    << R"("calledgetallpages":false,"maxobjectid":2},{"obj:1 0 R":{"value":{"/Pages":"2 0 R",)"
    << R"("/Type":"/Catalog","/T":[)";
  for (size_t k = 0; k < std::size(texts); ++k) j << (k ? "," : "") << "\"u:" << JsonEscaped(texts[k]) << "\"";
  j << R"(]}},"obj:2 0 R":{"value":{"/Count":0,"/Kids":[],"/Type":"/Pages"}},)"
    << R"("trailer":{"value":{"/Root":"1 0 R","/Size":3}}}]})";
  // The temporary stream closes at the end of this statement, so the file is complete before qpdf
  // opens it.
  std::ofstream(json) << j.str();
  // The conversion prints nothing on success, so "echo ok" supplies the output that RunCommand's
  // empty-means-failed rule needs.
  ASSERT_FALSE(RunCommand("qpdf --json-input '" + json + "' '" + pdf + "' && echo ok").empty());
  const std::vector<Bytes> qpdfBytes = ParseStrings(RunCommand("qpdf --show-object=1 '" + pdf + "'"));
  // Stops the test here if the counts differ, because the loop below indexes both lists with the
  // same k.
  ASSERT_EQ(qpdfBytes.size(), std::size(texts));
  for (size_t k = 0; k < std::size(texts); ++k) {
    // Checks both directions: our stored bytes equal qpdf's, and qpdf's bytes decode to the
    // original text.
    EXPECT_EQ(StoredBytes(texts[k].c_str(), static_cast<int64_t>(texts[k].size())), qpdfBytes[k]) << k;
    EXPECT_EQ(Decode(qpdfBytes[k], kPdfDocEncoding), texts[k]) << k;
  }
}
#endif

}  // namespace
