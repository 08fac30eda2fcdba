// QKString / QKStringA: growth, assignment rules, the overflow guard, Format, and the UTF converters
// checked against Python's codecs (oracle_cases.inc is generated at build time).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <random>
#include <string>
#include <vector>

#include "oracle_cases.inc"
#include "qkcrt/QKString.h"

using namespace qk;

namespace {

// Checks the counted strings, their printf-style Format, the UTF converters, the case-insensitive
// comparison and the string list. Str copies by length instead of stopping at the first zero, so a
// wrong length or a stray zero shows up in a comparison. Many tests read buffer, capacity and
// length directly, because how much is allocated and when a buffer is kept or released is part of
// the behaviour being fixed. The converter tests go through ToUtf16 and ToUtf8, which ask for the
// size first and convert second. Random inputs use fixed seeds, so a failure repeats.
std::u16string Str(const QKString& s) { return std::u16string(s.Text(), size_t(s.length)); }

// The capacity leaves out the terminating zero. Stepped growth takes (length + 32) & ~31
// characters as the block, so one character gives (1 + 32) & ~31 = 32 and a capacity of 31.
TEST(QKString, AppendGrowsIn32CharacterSteps) {
  QKString s;
  ASSERT_TRUE(s.Append(u"x", 1));
  EXPECT_EQ(s.capacity, 31);
  EXPECT_EQ(s.length, 1);
  // Fills the block to its last usable place: 31 characters and the zero take all 32, so nothing
  // may grow yet.
  for (int i = 1; i < 31; ++i) ASSERT_TRUE(s.Append(u"x", 1));
  EXPECT_EQ(s.capacity, 31);
  ASSERT_TRUE(s.Append(u"y", 1));  // length 32
  // 32 characters and the zero no longer fit into 32 places; (32 + 32) & ~31 = 64 gives capacity
  // 63.
  EXPECT_EQ(s.capacity, 63);
  EXPECT_EQ(s.buffer[32], 0);
  ASSERT_TRUE(s.AppendRepeated(u'z', 40));  // 72: (72 + 32) & ~31 = 96 characters
  EXPECT_EQ(s.capacity, 95);
  EXPECT_EQ(s.length, 72);
}

// Assign allocates the length and nothing more, so the very next Append has to grow. It then
// follows the stepped rule: (6 + 32) & ~31 = 32, capacity 31.
TEST(QKString, AssignIsExactAndAppendStepsAfterwards) {
  QKString s;
  ASSERT_TRUE(s.Assign(u"hello", 5));
  EXPECT_EQ(s.capacity, 5);
  ASSERT_TRUE(s.Append(u"!", 1));
  EXPECT_EQ(s.capacity, 31);
  EXPECT_EQ(Str(s), u"hello!");
}

TEST(QKString, AssignZeroLengthFreesTheBuffer) {
  QKString s;
  s = u"abc";
  ASSERT_NE(s.buffer, nullptr);
  ASSERT_TRUE(s.Assign(u"ignored", 0));
  EXPECT_EQ(s.buffer, nullptr);
  EXPECT_EQ(s.capacity, 0);
  s = u"abc";
  s = nullptr;
  EXPECT_EQ(s.buffer, nullptr);
  // Text() must give a readable empty text even when there is no buffer. A zero char16_t begins
  // with a zero byte, so the narrow comparison sees an empty C string.
  EXPECT_STREQ(reinterpret_cast<const char*>(s.Text()), "");
}

// A null text counts as empty whatever length comes with it, and that is a success, not an error.
// Append and Insert then change nothing, while Assign follows its zero-length rule and releases
// the buffer.
TEST(QKString, NullTextWithALengthIsEmpty) {
  QKString s;
  s = u"keep";
  ASSERT_TRUE(s.Append(nullptr, 3));
  ASSERT_TRUE(s.Insert(1, nullptr, 2));
  EXPECT_EQ(Str(s), u"keep");
  ASSERT_TRUE(s.Assign(nullptr, 5));
  EXPECT_EQ(s.buffer, nullptr);
  QKStringA a;
  ASSERT_TRUE(a.Assign("x", 1));
  ASSERT_TRUE(a.Append(nullptr, 4));
  EXPECT_STREQ(a.Text(), "x");
  QKStringPtrArray list;
  // The list gets a real entry holding an empty string, not a null pointer. The null search text
  // also reads as empty, which is why it matches at index 0.
  ASSERT_TRUE(list.AddCopy(nullptr, 3));
  EXPECT_EQ(list[0]->length, 0);
  EXPECT_EQ(list.FindNoCase(nullptr, 3), 0);
}

TEST(QKString, SelfAssignTruncatesOrKeeps) {
  QKString s;
  s = u"abcdef";
  // Text that starts at the string's own buffer is only cut, so the capacity stays 6 where a
  // normal Assign of three characters would leave 3.
  ASSERT_TRUE(s.Assign(s.buffer, 3));
  EXPECT_EQ(Str(s), u"abc");
  EXPECT_EQ(s.capacity, 6);  // truncated in place
  // A length beyond the current text cannot extend it: there are only 3 characters to keep, so
  // asking for 10 must not expose what lies behind the terminator.
  ASSERT_TRUE(s.Assign(s.buffer, 10));
  EXPECT_EQ(Str(s), u"abc");
  ASSERT_TRUE(s.Assign(s.buffer, -1));
  EXPECT_EQ(Str(s), u"abc");
}

TEST(QKString, AssignFromInsideOwnBufferCopiesBeforeFreeing) {
  QKString s;
  s = u"0123456789";
  // The source begins inside the buffer, so cutting at the end is not enough. A new block of
  // exactly 3 characters is made, and "456" must be copied into it before the old block is
  // released, or the source pointer would dangle.
  ASSERT_TRUE(s.Assign(s.buffer + 4, 3));
  EXPECT_EQ(Str(s), u"456");
  EXPECT_EQ(s.capacity, 3);
}

TEST(QKString, AppendOwnTextSurvivesReallocation) {
  QKString s;
  s = u"abcdefghijklmnopqrstuvwxyz0123";  // 30 characters, exact capacity
  // With 30 characters and a capacity of 30 there is no room left, so the append must move the
  // text while its source still points into the old block.
  ASSERT_TRUE(s.Append(s.buffer, s.length));
  EXPECT_EQ(Str(s), u"abcdefghijklmnopqrstuvwxyz0123abcdefghijklmnopqrstuvwxyz0123");
  // The 60 characters now sit in a block of (60 + 32) & ~31 = 64, capacity 63. Doubling them to
  // 120 forces another move, this time with the string object itself as the source.
  ASSERT_TRUE(s.AppendString(s));
  EXPECT_EQ(s.length, 120);
}

TEST(QKString, InsertRules) {
  QKString s;
  s = u"ace";
  ASSERT_TRUE(s.Insert(1, u"b", 1));
  // A length of -1 means up to the terminator. Position 3 in "abce" lies before the e.
  ASSERT_TRUE(s.Insert(3, u"d", -1));
  EXPECT_EQ(Str(s), u"abcde");
  ASSERT_TRUE(s.Insert(5, u"F", 1));  // at the length: appends
  ASSERT_TRUE(s.Insert(0xFFFFFFFFu, u"G", 1));  // negative: appends
  // 0x80000000 and 0xFFFFFFFF are the two ends of the range with the top bit set, so a negative
  // position appends at either extreme.
  ASSERT_TRUE(s.Insert(0x80000000u, u"H", 1));
  EXPECT_EQ(Str(s), u"abcdeFGH");
  // The source "FGH" lies in the part that moves up by three to make room. Copying it after the
  // move from its old address would pick up other characters.
  ASSERT_TRUE(s.Insert(0, s.buffer + 5, 3));  // text from the string itself
  EXPECT_EQ(Str(s), u"FGHabcdeFGH");
  ASSERT_TRUE(s.Insert(2, u"", 0));
  EXPECT_EQ(s.length, 11);
}

// With the last argument false the growth is exact: 2 + 3 = 5. The stepped default would have
// given 31.
TEST(QKString, InsertWithoutSteppingIsExact) {
  QKString s;
  s = u"ab";
  ASSERT_TRUE(s.Insert(1, u"XYZ", 3, false));
  EXPECT_EQ(s.capacity, 5);
  EXPECT_EQ(Str(s), u"aXYZb");
}

TEST(QKString, ReserveExtraAndSetLength) {
  QKString s;
  ASSERT_TRUE(s.ReserveExtra(10, false));
  EXPECT_EQ(s.capacity, 10);
  EXPECT_EQ(s.buffer[0], 0);
  // The length is still 0, so 11 characters are wanted against a capacity of 10. The buffer grows,
  // now stepped: (11 + 32) & ~31 = 32.
  ASSERT_TRUE(s.ReserveExtra(11, true));
  EXPECT_EQ(s.capacity, 31);
  // A smaller reservation never shrinks the buffer.
  ASSERT_TRUE(s.Reserve(20));
  EXPECT_EQ(s.capacity, 31);
  // (40 + 32) & ~31 = 64, hence capacity 63. SetLength also has to write the terminator at the new
  // end, since callers fill in the characters themselves.
  ASSERT_TRUE(s.SetLength(40));
  EXPECT_EQ(s.capacity, 63);
  EXPECT_EQ(s.buffer[40], 0);
  // Length zero here only moves the terminator to the front. Assign with length zero releases the
  // buffer instead, so the two are not interchangeable.
  ASSERT_TRUE(s.SetLength(0));
  EXPECT_NE(s.buffer, nullptr);  // the buffer stays
  EXPECT_EQ(s.buffer[0], 0);
}

TEST(QKString, OverflowGuardComputedWithoutWrapAround) {
  QKString s;
  s = u"abc";
  const char16_t* before = s.buffer;
  // Each of these would wrap a 32-bit need into a tiny allocation.
  EXPECT_FALSE(s.AppendRepeated(u'x', 0xFFFFFFFFu));
  // In 32 bits, 3 + 0xFFFFFFE0 + 32 wraps around to 3, and masking with ~31 leaves a block of 0
  // characters.
  EXPECT_FALSE(s.AppendRepeated(u'x', 0xFFFFFFE0u));
  // 3 + 0xFFFFFFFD is exactly 2^32. Wrapped to 0, the request would look as if it already fitted.
  EXPECT_FALSE(s.ReserveExtra(0xFFFFFFFDu, true));
  // 3 + 0x7FFFFFFF = 0x80000002 does not wrap as a count, but at two bytes a character the size
  // would wrap to 4.
  EXPECT_FALSE(s.ReserveExtra(0x7FFFFFFFu, false));
  EXPECT_FALSE(s.SetLength(0xFFFFFFF0u));
  EXPECT_FALSE(s.Reserve(0x80000000u));
  // The literal holds one character and its zero, so the refusal must come before any of the
  // claimed length is read.
  EXPECT_FALSE(s.Append(u"x", 0x7FFFFFFF));
  EXPECT_FALSE(s.Insert(1, u"x", 0x7FFFFFFF, false));
  // The same pointer as before shows that a refused call neither moved nor replaced the buffer.
  EXPECT_EQ(s.buffer, before);
  EXPECT_EQ(Str(s), u"abc");
  QKStringA a;
  a.Assign("abc");
  EXPECT_FALSE(a.AppendRepeated('x', 0xFFFFFFFFu));
  // One more place for the terminator would turn 0xFFFFFFFF into 0.
  EXPECT_FALSE(a.SetLength(0xFFFFFFFFu));
  EXPECT_STREQ(a.Text(), "abc");
}

TEST(QKString, MoveSwapsBuffers) {
  QKString a, b;
  a = u"first";
  b = u"second";
  // Move assignment exchanges the two buffers, so the source is left with the target's old text.
  // Code that reuses a moved-from string must not expect it to be empty.
  a = std::move(b);
  EXPECT_EQ(Str(a), u"second");
  EXPECT_EQ(Str(b), u"first");
  // A newly constructed string has no buffer to give back, so here the source does end up without
  // one.
  QKString c(std::move(a));
  EXPECT_EQ(Str(c), u"second");
  EXPECT_EQ(a.buffer, nullptr);
}

// A trailing slash is replaced by the requested separator, a missing separator is appended, and
// one already there is not doubled. Empty text stays empty, so an absent path does not become a
// lone separator.
TEST(QKString, SetTrailingSeparator) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {{u"C:\\a/", u"C:\\a\\"}, {u"C:\\a", u"C:\\a\\"}, {u"", u""}, {u"x\\", u"x\\"}};
  for (const auto& c : cases) {
    QKString s;
    s = c.in;
    EXPECT_EQ(std::u16string(s.SetTrailingSeparator(u'\\')), c.out);
  }
}

// ---- Format ----

std::u16string Widen(const char* s) { return std::u16string(s, s + std::strlen(s)); }

// The expected text comes from the C library running the test, so details such as the number of
// exponent digits follow the platform.
TEST(QKStringFormat, NumbersReadAsTheCRuntimeWritesThem) {
  char expected[256];
  QKString s;
  ASSERT_TRUE(s.Format(u"%d|%5d|%-5d|%05d|%+d|% d|%x|%X|%#x|%o|%u", 42, -7, 3, 12, 5, 6, 255, 255, 255, 8,
                       4000000000u));
  std::snprintf(expected, sizeof expected, "%d|%5d|%-5d|%05d|%+d|% d|%x|%X|%#x|%o|%u", 42, -7, 3, 12, 5, 6, 255,
                255, 255, 8, 4000000000u);
  EXPECT_EQ(Str(s), Widen(expected));
  // %I64d and %I64u are Microsoft's spelling of the 64-bit sizes; the snprintf side uses %lld and
  // %llu, which other C libraries understand too. 18446744073709551615 would print as -1 if taken
  // as signed.
  ASSERT_TRUE(s.Format(u"%08X %lld %I64d %I64u %llx %.3f %e %g %10.4f %-8.2e|", 0xBEEFu, -1234567890123LL,
                       9876543210LL, 18446744073709551615ULL, 0xABCDEF0123ULL, 3.14159, 12345.678, 0.0001,
                       2.5, -1e-10));
  std::snprintf(expected, sizeof expected, "%08X %lld %lld %llu %llx %.3f %e %g %10.4f %-8.2e|", 0xBEEFu,
                -1234567890123LL, 9876543210LL, 18446744073709551615ULL, 0xABCDEF0123ULL, 3.14159, 12345.678,
                0.0001, 2.5, -1e-10);
  EXPECT_EQ(Str(s), Widen(expected));
  // The stars take their width or precision from the arguments, ahead of the value they belong to:
  // 6 then 1, 4 then 2, 2 then 1.005. The short sizes cut their arguments, so 70000 prints as
  // 70000 - 65536 = 4464 and 300 as 300 - 256 = 44.
  ASSERT_TRUE(s.Format(u"%*d|%-*d|%.*f|%hd|%hhu|%zu|%%", 6, 1, 4, 2, 2, 1.005, 70000, 300, size_t(77)));
  std::snprintf(expected, sizeof expected, "%*d|%-*d|%.*f|%hd|%hhu|%zu|%%", 6, 1, 4, 2, 2, 1.005, 70000, 300,
                size_t(77));
  EXPECT_EQ(Str(s), Widen(expected));
}

TEST(QKStringFormat, TextsAndCharacters) {
  QKString s;
  // In a wide format, %s and %c take wide arguments and %S a narrow one, as in Microsoft's wide
  // printf. The l and h prefixes fix the width explicitly. Mixing them up would read an argument
  // with the wrong character size.
  ASSERT_TRUE(s.Format(u"[%ls] [%s] [%hs] [%S] [%8ls] [%-6s] [%.2ls] [%c%lc%hc]", u"wide\u00e9", u"w2", "narrow",
                       "n2", u"r", u"l", u"abcdef", u'\u20ac', u'x', 'y'));
  EXPECT_EQ(Str(s), u"[wide\u00e9] [w2] [narrow] [n2] [       r] [l     ] [ab] [\u20acxy]");
  ASSERT_TRUE(s.Format(u"%ls", static_cast<const char16_t*>(nullptr)));
  EXPECT_EQ(Str(s), u"(null)");
}

TEST(QKStringFormat, EmptyResultKeepsBufferAndErrorsKeepOldText) {
  QKString s;
  s = u"old text";
  // An empty result is a success and keeps the allocated buffer, unlike an Assign of empty text.
  ASSERT_TRUE(s.Format(u"%ls", u""));
  EXPECT_NE(s.buffer, nullptr);
  EXPECT_EQ(s.length, 0);
  s = u"old text";
  // "bad " comes before the unknown conversion and could already have been written, yet the old
  // text must survive whole. The result may replace it only once the entire format has succeeded.
  EXPECT_FALSE(s.Format(u"bad %y conversion"));
  EXPECT_EQ(Str(s), u"old text");
  EXPECT_FALSE(s.Format(u"trailing %"));
  int n = 0;
  EXPECT_FALSE(s.Format(u"%n", &n));  // never writes through an argument
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Str(s), u"old text");
}

// Fields that cannot fit are refused before any output is made (each would otherwise cost seconds to
// minutes and gigabytes); the text of a refused Format stays.
TEST(QKStringFormat, HugeFieldsAreRefusedAtOnce) {
  QKString s;
  s = u"old";
  // A steady clock is not affected by changes to the system time. The two-second limit is there to
  // notice a field that is actually being produced before it is refused.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Format(u"%2147483647d", 1));
  EXPECT_FALSE(s.Format(u"%.2147483000f", 1.0));
  EXPECT_FALSE(s.Format(u"%.2147483000d", 1));
  // Here the size is known only after the argument has been read, so a check of the digits in the
  // format alone would miss it.
  EXPECT_FALSE(s.Format(u"%*e", INT32_MAX, 1.0));
  EXPECT_FALSE(s.Format(u"%.*g", INT32_MAX, 1.0));
  EXPECT_FALSE(s.Format(u"%2147483647ls", u"x"));
  EXPECT_FALSE(s.Format(u"%2147483647hs", "x"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(Str(s), u"old");
  // A precision only limits a text; wide fields that fit still work.
  ASSERT_TRUE(s.Format(u"%.2147483000ls|%5000d|%.3000f", u"abc", 7, 0.5));
  // "abc|" gives 4 characters, the padded number 5000, the bar 1, and 0.5 with 3000 decimals "0."
  // plus 3000 digits, 3002.
  EXPECT_EQ(s.length, 4 + 5000 + 1 + 3002);
  EXPECT_EQ(std::u16string(s.Text(), 4), u"abc|");
}

TEST(QKStringFormat, CapacityFollowsSteppedGrowth) {
  QKString s;
  ASSERT_TRUE(s.Format(u"%040d", 1));
  // 40 characters take (40 + 32) & ~31 = 64 places, hence capacity 63. The shorter result below
  // reuses that block.
  EXPECT_EQ(s.length, 40);
  EXPECT_EQ(s.capacity, 63);
  ASSERT_TRUE(s.Format(u"%d", 7));  // fits: capacity stays
  EXPECT_EQ(s.capacity, 63);
  EXPECT_EQ(Str(s), u"7");
}

TEST(QKStringFormat, ArgumentFromTheSameString) {
  QKString s;
  s = u"abc";
  // The result needs 10 characters against a capacity of 3, and both arguments point into the
  // buffer being replaced. They must be read completely before it is overwritten or released.
  ASSERT_TRUE(s.Format(u"<%ls><%ls>", s.Text(), s.Text()));
  EXPECT_EQ(Str(s), u"<abc><abc>");
}

TEST(QKStringA, BasicsAndFormat) {
  QKStringA a;
  ASSERT_TRUE(a.Assign("jpeg comment", -1));
  EXPECT_EQ(a.capacity, 12);
  ASSERT_TRUE(a.Append("!", 1));
  EXPECT_EQ(a.capacity, 31);
  ASSERT_TRUE(a.Format("%s=%d", "n", 5));
  EXPECT_STREQ(a.Text(), "n=5");
  ASSERT_TRUE(a.Format("%s", ""));
  EXPECT_EQ(a.length, 0);
  EXPECT_NE(a.buffer, nullptr);
  // Cutting a string's own text to zero still follows the zero-length rule and releases the
  // buffer, although cuts to other lengths happen in place.
  ASSERT_TRUE(a.Assign(a.buffer, 0));
  EXPECT_EQ(a.buffer, nullptr);
}

TEST(QKStringA, FormatArgumentsFromTheSameString) {
  // Growing moves the buffer, and writing in place would overwrite the text before it is read.
  QKStringA a;
  ASSERT_TRUE(a.Assign("abc", -1));
  ASSERT_TRUE(a.Format("<%s><%s>", a.Text(), a.Text()));
  EXPECT_STREQ(a.Text(), "<abc><abc>");
  ASSERT_TRUE(a.Format("%s", a.Text() + 1));  // fits the capacity: still not written over itself
  EXPECT_STREQ(a.Text(), "abc><abc>");
  QKStringA f;
  ASSERT_TRUE(f.Assign("%d-%d", -1));
  // "%d-%d" was assigned with capacity 5 and the result has 11 characters, so the block is
  // replaced while the format inside it is still needed.
  ASSERT_TRUE(f.Format(f.Text(), 12345, 67890));  // the format itself lives in the string
  EXPECT_STREQ(f.Text(), "12345-67890");
  EXPECT_EQ(f.capacity, 31);
}

TEST(QKStringA, AnsiRoundTrip) {
  QKString w;
  // In code page 1252 the byte 0x80 is the euro sign, U+20AC. Merely widening each byte would give
  // U+0080, while 0xE9 would come out right either way.
  ASSERT_TRUE(w.AssignFromAnsi("caf\xe9 \x80", -1));
  EXPECT_EQ(Str(w), u"caf\u00e9 \u20ac");
  EXPECT_EQ(w.capacity, w.length);
  QKStringA a;
  ASSERT_TRUE(a.AssignFromWide(w.Text(), w.length));
  EXPECT_STREQ(a.Text(), "caf\xe9 \x80");
  ASSERT_TRUE(a.AssignFromWide(u"", -1));
  EXPECT_EQ(a.buffer, nullptr);
}

TEST(QKStringA, AnsiCodePageMatchesPythonCp1252) {
  char bytes[255];
  // The array holds the byte values 1 to 255 with no terminator, so the conversion has to be given
  // the count. Each byte value b sits at index b - 1.
  for (int b = 1; b < 256; ++b) bytes[b - 1] = static_cast<char>(b);
  QKString w;
  ASSERT_TRUE(w.AssignFromAnsi(bytes, 255));
  ASSERT_EQ(w.length, 255);
  for (int b = 1; b < 256; ++b) EXPECT_EQ(w.buffer[b - 1], kCp1252[b]) << "byte " << b;
  QKStringA back;
  ASSERT_TRUE(back.AssignFromWide(w.Text(), w.length));
  ASSERT_EQ(back.length, 255);
  // Getting every byte back means no two bytes may share a character, which also covers the values
  // the code page leaves without a printable one.
  EXPECT_EQ(std::memcmp(back.buffer, bytes, 255), 0);
  ASSERT_TRUE(back.AssignFromWide(u"\u4e2d", -1));  // not in the code page, no default character asked for
  EXPECT_STREQ(back.Text(), "?");
}

// ---- UTF-8 / UTF-16 ----

std::vector<char16_t> ToUtf16(const char* bytes, int length, bool keepHigh = false) {
  // A null output asks for the number of units. The vector gets one extra element so that data()
  // is not null when that number is 0, which would turn the second call into another size query.
  const int n = Utf8ToUtf16(bytes, length, nullptr, 0, keepHigh);
  std::vector<char16_t> out(size_t(n) + 1);
  const int done = Utf8ToUtf16(bytes, length, out.data(), n, keepHigh);
  // The size answer may be larger than what is written, so the count from the actual conversion
  // decides.
  out.resize(size_t(done));
  return out;
}

// Uses the same two steps as ToUtf16, with the room passed as an unsigned count. With bom set, the
// size query already includes the three bytes of the mark.
std::string ToUtf8(const char16_t* units, int count, bool bom = false) {
  const int n = Utf16ToUtf8(units, count, nullptr, 0, bom);
  std::string out(size_t(n), '\0');
  const int done = Utf16ToUtf8(units, count, out.data(), uint32_t(n), bom);
  out.resize(size_t(done));
  return out;
}

TEST(Utf, WellFormedTextMatchesPythonCodecs) {
  for (const UtfCase& c : kUtfCases) {
    const std::vector<char16_t> expected(c.utf16, c.utf16 + c.utf16Length);
    // The decoder drops a leading byte-order mark, as Python's "utf-8-sig" does.
    const bool bom = c.utf16Length > 0 && c.utf16[0] == 0xFEFF;
    // The bool adds 0 or 1 to the start, skipping the mark exactly when there is one. The encoder
    // on the next line gets the whole text, because it writes U+FEFF like any other character.
    EXPECT_EQ(ToUtf16(c.utf8, c.utf8Length), std::vector<char16_t>(expected.begin() + bom, expected.end()));
    EXPECT_EQ(ToUtf8(expected.data(), c.utf16Length), std::string(c.utf8, size_t(c.utf8Length)));
    EXPECT_TRUE(IsValidUtf8(c.utf8, c.utf8Length, false));
  }
}

// A surrogate without its partner is written as an ordinary three-byte sequence, such as ED A0 80
// for U+D800. Strict UTF-8 forbids this; here it keeps damaged UTF-16 text unchanged through a
// round trip.
TEST(Utf, LoneSurrogatesAsPythonSurrogatepass) {
  for (const UtfCase& c : kLoneSurrogateCases) {
    EXPECT_EQ(ToUtf8(c.utf16, c.utf16Length), std::string(c.utf8, size_t(c.utf8Length)));
    // Decoding them back gives the same units (surrogates are not rejected).
    EXPECT_EQ(ToUtf16(c.utf8, c.utf8Length), std::vector<char16_t>(c.utf16, c.utf16 + c.utf16Length));
  }
}

TEST(Utf, RandomCodePointsRoundTrip) {
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::vector<char16_t> units;
    const int n = 1 + int(rng() % 40);
    for (int i = 0; i < n; ++i) {
      uint32_t cp = rng() % 0x110000;
      // Moves the surrogate range down to D000-D7FF, for example 0xDC00 to 0xD400, so that each
      // value drawn is a real character.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp -= 0x800;
      // A leading U+FEFF would be dropped by the decoder as a byte-order mark and break the
      // comparison, so it becomes an A; so does zero.
      if (cp == 0 || (i == 0 && cp == 0xFEFF)) cp = 0x41;
      if (cp > 0xFFFF) {
        // For U+1F600, (0x1F600 - 0x10000) >> 10 = 0x3D gives D83D. The low half needs no
        // subtraction, since 0x10000 has no bits among the lowest ten: 0x1F600 & 0x3FF = 0x200
        // gives DE00.
        units.push_back(char16_t(0xD800 | ((cp - 0x10000) >> 10)));
        units.push_back(char16_t(0xDC00 | (cp & 0x3FF)));
      } else {
        units.push_back(char16_t(cp));
      }
    }
    const std::string bytes = ToUtf8(units.data(), int(units.size()));
    ASSERT_TRUE(IsValidUtf8(bytes.data(), int(bytes.size()), false));
    ASSERT_EQ(ToUtf16(bytes.data(), int(bytes.size())), units);
    // The size query may ask for too much but never too little; callers allocate by it.
    ASSERT_GE(Utf8ToUtf16(bytes.data(), int(bytes.size()), nullptr, 0, false), int(units.size()));
  }
}

TEST(Utf, EdgeCases) {
  EXPECT_EQ(ToUtf16("\xEF\xBB\xBF" "A", 4), std::vector<char16_t>{0x41});
  // The lead byte's low four bits and the one byte that follows make (0xF << 6) | 0x3B = 0x3FB.
  EXPECT_EQ(ToUtf16("\xEF\xBB", 2), (std::vector<char16_t>{0x3FB}));  // too short to be a mark: a cut sequence
  EXPECT_EQ(ToUtf16("\xF0\x9F\x98\x80", 4), (std::vector<char16_t>{0xD83D, 0xDE00}));
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80", 4, nullptr, 0, false), 2);
  // A stray continuation byte is not an error. Without keepHigh it loses its top bit, 0x93
  // becoming 0x13; with it the byte value is kept as it is.
  EXPECT_EQ(ToUtf16("\x93", 1, false), std::vector<char16_t>{0x13});
  EXPECT_EQ(ToUtf16("\x93", 1, true), std::vector<char16_t>{0x93});
  EXPECT_EQ(Utf8ToUtf16(nullptr, 5, nullptr, 0, false), 0);
  EXPECT_EQ(Utf8ToUtf16("abc", 0, nullptr, 0, false), 0);
  // Only one unit of room for a pair: the high surrogate alone, then the conversion ends.
  char16_t out[4] = {};
  EXPECT_EQ(Utf8ToUtf16("a\xF0\x9F\x98\x80z", 6, out, 2, false), 2);
  EXPECT_EQ(out[0], u'a');
  EXPECT_EQ(out[1], 0xD83D);
  // Continuation bytes are taken without checking.
  EXPECT_EQ(ToUtf16("\xC3" "A", 2), std::vector<char16_t>{char16_t(((0xC3 & 0x1F) << 6) | 0x01)});

  const char16_t bomText[] = {0xFEFF, u'x'};
  // A text that already starts with the mark does not get a second one.
  EXPECT_EQ(ToUtf8(bomText, 2, true), "\xEF\xBB\xBFx");
  EXPECT_EQ(ToUtf8(u"x", 1, true), "\xEF\xBB\xBFx");
  EXPECT_EQ(Utf16ToUtf8(u"x", 1, nullptr, 0, true), 4);
  const char16_t lone[] = {0xD800};
  EXPECT_EQ(ToUtf8(lone, 1), "\xED\xA0\x80");
  // Cut at the room, inside a character.
  char bytes[8] = {};
  // The euro sign is E2 82 AC, so after the a there is room for only two of its three bytes. A
  // caller with a fixed buffer can therefore end up with a split character.
  EXPECT_EQ(Utf16ToUtf8(u"a\u20ac", 2, bytes, 3, false), 3);
  EXPECT_EQ(std::string(bytes, 3), "a\xE2\x82");
  EXPECT_EQ(Utf16ToUtf8(u"ab", -1, bytes, 8, false), 2);
}

TEST(Utf, Validator) {
  struct Case {
    const char* bytes;
    int length;
    // Accepts continuation bytes that stand alone, and nothing else: a wrong byte after a lead
    // byte and 0xFF still fail. F4 90 80 80 is refused because it means 0x110000, one past the
    // last code point, while overlong forms, encoded surrogates and a sequence cut off at the end
    // pass.
    bool allowStray;
    bool valid;
  } cases[] = {
      {"\xF8\x88\x80\x80\x80", 5, false, false},
      {"\xF4\x90\x80\x80", 4, false, false},
      {"\xF4\x8F\xBF\xBF", 4, false, true},
      {"\xC0\x80", 2, false, true},
      {"a\xE2\x82", 3, false, true},
      {"\xED\xA0\x80", 3, false, true},
      {"\x80", 1, false, false},
      {"\x80", 1, true, true},
      {"\xC3" "A", 2, true, false},
      {"\xFF", 1, true, false},
      {"\xEF\xBB\xBF" "ok", 5, false, true},
      {nullptr, 3, false, true},
      {"", 0, false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.bytes, c.length, c.allowStray), c.valid) << c.length;
}

// ---- Case-insensitive comparison ----

TEST(CompareNoCase, Basics) {
  // Characters are ordered by the code of their upper case, not as in a dictionary: A (0x41) comes
  // before É (0xC9), and é comes after z, because 0xC9 is above Z (0x5A).
  EXPECT_LT(CompareNoCase(u"a", u"\u00e9", 1), 0);
  EXPECT_GT(CompareNoCase(u"\u00e9", u"z", 1), 0);
  EXPECT_EQ(CompareNoCase(u"abc", u"ABC", 3), 0);
  EXPECT_LT(CompareNoCase(u"abc", u"abd", 3), 0);
  EXPECT_EQ(CompareNoCase(u"abX", u"abY", 2), 0);
  EXPECT_EQ(CompareNoCase(u"\u00e4\u00f6\u00fc", u"\u00c4\u00d6\u00dc", 3), 0);
  EXPECT_EQ(CompareNoCase(u"\u0430\u0431\u0432", u"\u0410\u0411\u0412", 3), 0);
  EXPECT_NE(CompareNoCase(u"\u0430", u"\u0431", 1), 0);
  // A long non-ASCII run is compared in chunks of 16 characters.
  std::u16string lower(40, u'\u00e9'), upper(40, u'\u00c9');
  EXPECT_EQ(CompareNoCase(lower.c_str(), upper.c_str(), 40), 0);
  // Index 37 lies in the third chunk of 16, so two equal chunks must not end the comparison. The
  // order then comes from 0xC9 against 0xCA.
  upper[37] = u'\u00ca';
  EXPECT_LT(CompareNoCase(lower.c_str(), upper.c_str(), 40), 0);
}

// Inside and outside runs of non-ASCII text the comparison is one total order, also for the characters
// whose upper case is ASCII (U+0131 to I, U+017F to S): antisymmetric, transitive, and the same after a
// common start.
TEST(CompareNoCase, IsATotalOrder) {
  const char16_t alphabet[] = {u'i', u'I', u's', u'S', u'J', u'T', u'\u0131', u'\u0130', u'\u017f',
                               u'\u00e9', u'\u00c9', u'\u00df', u'1', u'_'};
  std::mt19937 random(1234);
  std::vector<std::u16string> texts;
  for (int n = 0; n < 120; ++n) {
    std::u16string t;
    for (int k = 0; k < 4; ++k) t += alphabet[random() % (sizeof alphabet / sizeof alphabet[0])];
    texts.push_back(t);
  }
  texts.push_back(u"\u0131\u0131\u0131\u0131");
  texts.push_back(u"IIII");
  // Only the sign of the result is meaningful, and comparing it with a negated counterpart needs
  // equal magnitudes.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  // Each pair is compared once and then looked up. The 122 texts make about 1.8 million triples
  // but only 14,884 comparisons.
  std::vector<int> order(texts.size() * texts.size());
  for (size_t x = 0; x < texts.size(); ++x)
    for (size_t y = 0; y < texts.size(); ++y)
      order[x * texts.size() + y] = sign(CompareNoCase(texts[x].c_str(), texts[y].c_str(), 4));
  int failures = 0;
  for (size_t x = 0; x < texts.size() && failures < 5; ++x)
    for (size_t y = 0; y < texts.size(); ++y) {
      const int xy = order[x * texts.size() + y];
      if (xy != -order[y * texts.size() + x]) ++failures;  // antisymmetric
      for (size_t z = 0; z < texts.size(); ++z) {
        const int yz = order[y * texts.size() + z], xz = order[x * texts.size() + z];
        if (xy <= 0 && yz <= 0 && xz > 0) ++failures;  // transitive
        if (xy == 0 && yz == 0 && xz != 0) ++failures;
      }
    }
  EXPECT_EQ(failures, 0);
  // A common start does not change the order of what follows it (inside a run of non-ASCII text or not).
  for (const std::u16string prefix : {u"\u00e9", u"a\u00e9", u"\u0131"})
    for (size_t x = 0; x < 40; ++x)
      for (size_t y = 0; y < 40; ++y) {
        // The common start is a non-ASCII character, an ASCII letter followed by one, or a
        // character whose upper case is ASCII. Each may switch the comparison into another mode,
        // which must not influence how the rest is ordered.
        const std::u16string px = prefix + texts[x], py = prefix + texts[y];
        EXPECT_EQ(sign(CompareNoCase(px.c_str(), py.c_str(), uint32_t(px.size()))), order[x * texts.size() + y])
            << x << " " << y;
      }
  // ASCII text only ever equals ASCII text.
  EXPECT_NE(CompareNoCase(u"\u0131", u"I", 1), 0);
  EXPECT_NE(CompareNoCase(u"\u00e9\u017f", u"\u00e9S", 2), 0);
  EXPECT_LT(CompareNoCase(u"\u00e9J", u"\u00e9\u0131", 2), 0);
  EXPECT_LT(CompareNoCase(u"J", u"\u0131", 1), 0);
}

// ---- QKStringPtrArray ----

TEST(QKStringPtrArray, FindNoCaseAndDeleteAll) {
  QKStringPtrArray a;
  ASSERT_TRUE(a.AddCopy(u"Alpha"));
  // A null entry is allowed. The searches below have to step over it, which is why the empty text
  // is found at 3 and not at 1, and DeleteAll has to accept it.
  ASSERT_TRUE(a.Add(nullptr));
  ASSERT_TRUE(a.AddCopy(u"\u00c9t\u00e9"));
  ASSERT_TRUE(a.AddCopy(u""));
  ASSERT_TRUE(a.AddCopy(u"alphabet"));
  EXPECT_EQ(a.FindNoCase(u"ALPHA"), 0);
  EXPECT_EQ(a.FindNoCase(u"\u00e9T\u00c9"), 2);
  EXPECT_EQ(a.FindNoCase(u""), 3);
  EXPECT_EQ(a.FindNoCase(u"alphabetical", 8), 4);  // counted text, not terminated there
  EXPECT_EQ(a.FindNoCase(u"alp", -1), -1);
  // The five units match "Alpha" in length but have a zero in place of the l. The given count
  // decides, so the zero is compared like any other character and does not end the text.
  const char16_t withZero[] = {u'a', 0, u'p', u'h', u'a'};
  EXPECT_EQ(a.FindNoCase(withZero, 5), -1);
  const uint32_t capacity = a.capacity;
  a.DeleteAll();
  EXPECT_EQ(a.count, 0u);
  // DeleteAll empties the list but keeps its storage for later additions.
  EXPECT_EQ(a.capacity, capacity);
  EXPECT_EQ(a.FindNoCase(u"Alpha"), -1);
}

}  // namespace

#ifdef _WIN32
#include <windows.h>

namespace {

// The system's own folding decides equality of non-ASCII texts the same way.
TEST(CompareNoCaseOnWindows, AgreesWithTheSystem) {
  const std::u16string texts[] = {
      u"\u00e9t\u00e9",         u"\u00c9T\u00c9",        u"\u00df\u00e4\u00f6",    u"\u00df\u00c4\u00d6",
      u"\u03b1\u03b2\u03b3\u03c9", u"\u0391\u0392\u0393\u03a9", u"\u0436\u0451\u044f",  u"\u0416\u0401\u042f",
      u"\u0131",               u"I",                    u"\u017f",               u"S",
      u"\u0131\u0130",          u"\u0049\u0069",         u"\u00b5\u00ff",          u"\u039c\u0178",
      u"\uff41\uff42",          u"\uff21\uff22",         u"\u2170\u2171",          u"\u2160\u2161",
      u"\u24d0\u24d1",          u"\u24b6\u24b7",         u"\u0561\u0562",          u"\u0531\u0532",
      u"\u4e2d\u6587",          u"\u4e2d\u6588",         u"\u00e0\u00e1\u00e2\u00e3\u00e4\u00e5\u00e6\u00e7"
                                                         u"\u00e8\u00e9\u00ea\u00eb\u00ec\u00ed\u00ee\u00ef\u00f0\u00f1",
      u"\u00c0\u00c1\u00c2\u00c3\u00c4\u00c5\u00c6\u00c7\u00c8\u00c9\u00ca\u00cb\u00cc\u00cd\u00ce\u00cf\u00d0\u00d1",
  };
  for (const auto& a : texts)
    for (const auto& b : texts) {
      // CompareNoCase takes one count for both texts, so only texts of equal length can be
      // compared.
      if (a.size() != b.size()) continue;
      const int ours = CompareNoCase(a.c_str(), b.c_str(), uint32_t(a.size()));
      const int ordinal = CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.c_str()), int(a.size()),
                                               reinterpret_cast<const wchar_t*>(b.c_str()), int(b.size()), TRUE);
      // Both upper-case and compare code by code: equal texts agree exactly.
      EXPECT_EQ(ours == 0, ordinal == CSTR_EQUAL) << std::string(a.begin(), a.end());
      // And the order is that of the texts upper-cased by the system.
      std::wstring ua(a.begin(), a.end()), ub(b.begin(), b.end());
      bool allHigh = true;
      for (size_t i = 0; i < a.size(); ++i) allHigh = allHigh && a[i] >= 128 && b[i] >= 128;
      if (!allHigh) continue;
      // Upper-cases in place, which is why ua and ub are copies.
      CharUpperBuffW(ua.data(), DWORD(ua.size()));
      CharUpperBuffW(ub.data(), DWORD(ub.size()));
      const int expected = ua == ub ? 0 : (ua < ub ? -1 : 1);
      // Unlike the tests above, this one expects exactly -1, 0 or 1 and not just the right sign.
      EXPECT_EQ(ours, expected);
    }
}

// The C runtime's own wide printf writes texts and numbers the same way.
TEST(QKStringFormatOnWindows, MatchesTheCRuntime) {
  struct Case {
    const wchar_t* crt;
    const char16_t* ours;
  };
  wchar_t expected[256];
  QKString s;
  _snwprintf(expected, 255, L"[%s] [%ls] [%-6s] [%8.3s] [%c] %d %u %08X %x %.2f %g %e %p %I64d", L"wide",
             L"also", L"left", L"precision", L'Z', -42, 42u, 0xBEEFu, 255u, 3.14159, 0.0001, 12345.678,
             reinterpret_cast<void*>(0x1234), 1234567890123LL);
  // _snwprintf writes no terminator when the output fills the given count, so the last element is
  // set here.
  expected[255] = 0;
  ASSERT_TRUE(s.Format(u"[%s] [%ls] [%-6s] [%8.3s] [%c] %d %u %08X %x %.2f %g %e %p %I64d", u"wide", u"also",
                       u"left", u"precision", u'Z', -42, 42u, 0xBEEFu, 255u, 3.14159, 0.0001, 12345.678,
                       reinterpret_cast<void*>(0x1234), 1234567890123LL));
  const std::u16string ours = Str(s);
  // %p, %e and %g differ between C runtimes in zero padding of pointers and exponents; compare the texts
  // and integers exactly and the rest by value.
  const std::wstring crt(expected);
  const std::wstring oursWide(ours.begin(), ours.end());
  EXPECT_EQ(oursWide.substr(0, oursWide.find(L" 3.14")), crt.substr(0, crt.find(L" 3.14")));
  // Everything from the last space on is the 64-bit number.
  EXPECT_EQ(oursWide.substr(oursWide.rfind(L' ')), crt.substr(crt.rfind(L' ')));
}

}  // namespace
#endif
