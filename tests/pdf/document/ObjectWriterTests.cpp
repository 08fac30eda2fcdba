/*
 * Checks the text that the PDF serializer and the cross-reference writers produce, by comparing it
 * with expected bytes or by reading it back. Values are built as PdfObjects and serialized into a
 * memory stream; numbers also go through the Tokenizer, so that writer and reader are held to the
 * same value and the same kind, integer or real. Fixed-size streams play the target that runs
 * full, where the write has to report a failure. The last tests cover the rows of a
 * cross-reference table and the column widths of a cross-reference stream.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "io/MemoryStreams.h"
#include "pdf/document/ObjectWriter.h"
#include "pdf/document/XrefWriter.h"
#include "pdf/parser/ByteSource.h"
#include "pdf/parser/Tokenizer.h"

namespace qk::pdf {
namespace {

// The bytes the serializer writes for one value.
std::string Written(PdfObject* value, PdfSerializer::ReferenceCallback callback = nullptr, void* user = nullptr) {
  io::GrowableMemoryStream out;
  EXPECT_EQ(out.Open(), io::kOk);
  PdfSerializer serializer(&out);
  serializer.SetReferenceCallback(callback, user);
  EXPECT_EQ(serializer.WriteObject(value, false), S_OK);
  return std::string(reinterpret_cast<const char*>(out.GetBuffer()), static_cast<size_t>(out.GetPosition()));
}

// The length is passed along, so a name may hold NUL bytes. The local PdfName is cleared once the
// object is made, so the object must have its own hold on the name by then.
PdfObjectPtr Name(const std::string& bytes) {
  PdfName name;
  EXPECT_TRUE(PdfName::FromBytes(name, bytes.data(), static_cast<int32_t>(bytes.size())));
  PdfObjectPtr o(PdfObject::NewName(name));
  PdfName::Clear(name);
  return o;
}

TEST(PdfSerializer, NamesEscapeDelimitersWhiteSpaceAndHighBytes) {
  const struct {
    std::string bytes;
    const char* expected;
  } cases[] = {
      {"A B#", "/A#20B#23"},
      {"\xE9", "/#E9"},
      {"%", "/#25"},
      {"()<>[]{}/", "/#28#29#3C#3E#5B#5D#7B#7D#2F"},
      {std::string("\x00\x1F\x7F", 3), "/#00#1F#7F"},
      {"Type", "/Type"},
      {"a.b-c_d~!", "/a.b-c_d~!"},
  };
  // A byte becomes # and two upper-case hexadecimal digits when it is white space, a control or
  // high byte, a delimiter or # itself: in "A B#" the space turns into #20 and the # into #23. A
  // bare # would read as the start of an escape.
  for (const auto& c : cases) EXPECT_EQ(Written(Name(c.bytes).Get()), c.expected) << c.expected;
  EXPECT_EQ(Written(PdfObjectPtr(PdfObject::NewName(PdfName::None())).Get()), "/");
}

TEST(PdfSerializer, StringsLiteralOrHexadecimal) {
  const std::string bytes("(a)b\n", 5);
  PdfObjectPtr literal(PdfObject::NewString(bytes.data(), 5, 0));
  EXPECT_EQ(Written(literal.Get()), "(\\(a\\)b\\n)");
  PdfObjectPtr hex(PdfObject::NewString(bytes.data(), 5, kPdfStringWriteHex));
  EXPECT_EQ(Written(hex.Get()), "<286129620A>");
  // Only seven bytes are escaped; NUL, form feed and high bytes stay as they are.
  const std::string raw("\b\t\r\\\x00\x0C\xFF", 7);
  // Four of the seven are here: backspace, tab, carriage return and backslash; the parentheses and
  // the newline are in the first case above. The explicit lengths, 7 in and 13 out, carry the NUL,
  // which would otherwise cut the text short.
  PdfObjectPtr all(PdfObject::NewString(raw.data(), 7, 0));
  EXPECT_EQ(Written(all.Get()), std::string("(\\b\\t\\r\\\\\x00\x0C\xFF)", 13));
  PdfObjectPtr empty(PdfObject::NewString("", 0, kPdfStringWriteHex));
  EXPECT_EQ(Written(empty.Get()), "<>");
}

TEST(PdfSerializer, RealsTrimmedOrShortestRoundTrip) {
  const struct {
    double value;
    uint32_t precision;
    bool keepFraction;
    const char* expected;
  } cases[] = {
      {3.1, 2, false, "3.1"},
      {100, 6, false, "100"},
      {1.25, 6, false, "1.25"},
      {2, 6, true, "2.0"},
      {2, 0, true, "2.0"},
      {0, 6, false, "0"},
      {-0.5, 6, false, "-0.5"},
      {-0.0, 0, false, "0"},
      {-0.0000001, 3, false, "0"},
      {0.1, 0, false, "0.1"},
      {1e-7, 0, false, "0.0000001"},
      {123456789.125, 0, false, "123456789.125"},
      // Seventeen fraction digits: beyond a printable precision, the shortest text that reads back.
      {0.12345678901234568, 17, false, "0.12345678901234568"},
      {std::numeric_limits<double>::infinity(), 0, false, "0"},
      {-std::numeric_limits<double>::infinity(), 6, false, "0"},
      {std::nan(""), 0, false, "0"},
  };
  // Precision counts fraction digits, and 0 asks for the shortest text that reads back. Trailing
  // zeros go, and a whole value loses its point unless keepFraction holds it, as in 2.0. A value
  // that rounds to zero loses its sign too: -0.0000001 at 3 digits is 0. PDF has no notation for
  // infinity or NaN, so they come out as 0.
  for (const auto& c : cases) {
    PdfObjectPtr o(PdfObject::NewRealWithPrecision(c.value, c.precision, c.keepFraction));
    EXPECT_EQ(Written(o.Get()), c.expected) << c.value << " p" << c.precision;
  }
  // Whatever precision says, a value without one round-trips exactly.
  for (double v : {0.1 + 0.2, 1.0 / 3, 6.02214076e23, 5e-324}) {
    // Room for the longest text without an exponent: the largest double has 309 whole digits, and
    // the smallest, 5e-324, has its digit at the 324th place after the point.
    char text[400];
    FormatPdfReal(v, 0, false, text);
    EXPECT_EQ(std::strtod(text, nullptr), v) << text;
  }
}

// A number token read back: its value and whether it is a real.
struct ReadBack {
  bool ok = false;
  bool real = false;
  double value = 0;
};

// A result with ok false stands for a token that failed or is not a number. Callers add a space
// after the number, because the statuses accepted here do not include the end of the data.
ReadBack ReadNumber(const std::string& text) {
  MemoryByteSource source(text.data(), text.size());
  Tokenizer tokenizer;
  tokenizer.SetSource(&source);
  ReadBack r;
  PdfObjectPtr o;
  // A real whose whole part passes 64 bits comes with the reader's warning, and its exact value.
  const int32_t status = tokenizer.NextToken();
  if ((status != 0 && status != kPdfUnsupportedNumberWarning) || tokenizer.MakeObject(o) != 0 || !o) return r;
  r.real = o->RawType() == kPdfReal;
  r.ok = r.real || o->RawType() == kPdfInteger || o->RawType() == kPdfInt64;
  r.value = r.real ? o->RealValue() : static_cast<double>(o->Int64Value());
  return r;
}

// Every double the writer prints reads back as the same double, from a token of digits, a sign and a
// point only; reals never turn into integer tokens past the 32-bit range. Random doubles of every
// exponent (subnormals included), ordinary magnitudes, integers near the ranges' edges, and the extremes.
TEST(PdfSerializer, RealsReadBackAsTheSameDouble) {
  std::vector<double> values = {0.0,
                                -0.0,
                                1e300,
                                -1e300,
                                1e-300,
                                4.9e-324,
                                -4.9e-324,
                                2.2250738585072014e-308,
                                2.2250738585072009e-308,
                                std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                9.2233720368547758e18,
                                1e19,
                                1e20,
                                -1e25,
                                123456789.123,
                                2147483647.0,
                                2147483648.0,
                                -2147483648.0,
                                -2147483649.0,
                                9007199254740993.0,
                                0.1,
                                1e-7,
                                1e-30};
  std::mt19937_64 random(20261215);
  for (int i = 0; i < 40000; ++i) {
    // Raw bit patterns make each exponent equally likely, which an even spread of values would
    // not. Infinities and NaN are left out below, as they are written as 0 and cannot read back.
    uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
    values.push_back(std::ldexp(static_cast<double>(random() >> 11), -52) * std::pow(10.0, static_cast<int>(random() % 13) - 6));
    values.push_back(static_cast<double>(static_cast<int64_t>(random())) / static_cast<double>(1 + random() % 1000));
    const int edge = static_cast<int>(random() % 3);
    // Up to 1000 either side of 2^31, 2^53 or 2^63. The sum is rounded to a double: from 2^53 on
    // the step between doubles is 2, and 2^63 + 1000 becomes 2^63 again, as the step there is
    // 2048.
    values.push_back(std::ldexp(1.0, edge == 0 ? 31 : edge == 1 ? 53 : 63) + static_cast<double>(static_cast<int64_t>(random() % 2001) - 1000));
  }
  // Subnormals of every size.
  for (int shift = 0; shift < 52; ++shift) values.push_back(std::ldexp(static_cast<double>((random() >> 12) >> shift | 1), -1074));
  char text[400];
  int failures = 0;
  for (const double v : values) {
    const size_t n = FormatPdfReal(v, 0, false, text);
    const std::string written(text, n);
    const ReadBack back = ReadNumber(written + " ");
    const bool plain = written.find_first_not_of("-.0123456789") == std::string::npos;
    const bool whole = v == std::trunc(v);
    // Whole values below 2^31 in size are written as integers, 2147483647 for example; from there
    // on they keep a point, as in 2147483648.0. The test is on the absolute value, so -2147483648
    // gets a point although it fits 32 bits.
    const bool pointExpected = !whole || std::fabs(v) >= 2147483648.0;
    // The comparison takes -0.0 as equal to 0, so the sign that a zero loses in writing does not
    // count as a failure.
    if (!back.ok || back.value != v || !plain || (written.find('.') != std::string::npos) != pointExpected ||
        back.real != pointExpected) {
      if (++failures <= 10) ADD_FAILURE() << std::hexfloat << v << " written " << written << " read " << back.value;
    }
  }
  EXPECT_EQ(failures, 0) << "of " << values.size();
  // A caller's print precision rounds, and the result stays a real past the 32-bit range.
  const struct {
    double value;
    uint32_t precision;
    const char* expected;
  } rounded[] = {{1e300, 3, nullptr}, {-4294967296.25, 1, "-4294967296.2"}, {4294967296.0, 6, "4294967296.0"},
                 {2147483647.0, 2, "2147483647"}, {0.125, 2, "0.12"}};
  // The two ties are exact in binary and go to the even digit: 4294967296.25 ends in .2, and 0.125
  // becomes 0.12. For 1e300 the text is not spelled out; its value is compared instead.
  for (const auto& c : rounded) {
    const size_t n = FormatPdfReal(c.value, c.precision, false, text);
    const std::string written(text, n);
    if (c.expected) {
      EXPECT_EQ(written, c.expected);
    }
    const ReadBack back = ReadNumber(written + " ");
    EXPECT_TRUE(back.ok) << written;
    EXPECT_EQ(back.real, written.find('.') != std::string::npos) << written;
    if (std::fabs(c.value) >= 2147483648.0) {
      EXPECT_TRUE(back.real) << written;
    }
    if (!c.expected) {
      EXPECT_EQ(back.value, c.value) << written;
    }
  }
}

// A number a file gives is written so that it reads back as the same kind and value: reals whose digits
// round to a whole double keep their point, and a whole part no double holds is the largest double.
TEST(PdfSerializer, NumberTokensReadBackAsTheyWereRead) {
  const std::string longFraction = "1." + std::string(30, '0') + "1";
  const struct {
    std::string token;
    bool real;
    double value;
  } cases[] = {
      {"1.000000000000000000001", true, 1.0},
      {"-2.00000000000000000000000000000000000001", true, -2.0},
      {longFraction, true, 1.0},
      {"0." + std::string(400, '0') + "1", true, 0.0},
      {"-0." + std::string(400, '0') + "7", true, 0.0},
      {std::string(100, '0') + std::string(70000, '5'), true, std::numeric_limits<double>::max()},
      {"-" + std::string(400, '9'), true, -std::numeric_limits<double>::max()},
      {std::string(400, '9') + ".5", true, std::numeric_limits<double>::max()},
      {"99999999999999999999999", true, 1e23},
      {"3.", true, 3.0},
      {"1.5", true, 1.5},
      {"0.1", true, 0.1},
      {"42", false, 42.0},
      {"-9223372036854775808", false, -9223372036854775808.0},
  };
  // Each token is read twice: once for its value, and once for an object that is written and read
  // again. 1.000000000000000000001 reads as exactly 1.0, and written as 1 it would come back as an
  // integer, so the object has to carry over from the reader that there was a point.
  for (const auto& c : cases) {
    const ReadBack first = ReadNumber(c.token + " ");
    ASSERT_TRUE(first.ok) << c.token.substr(0, 40);
    EXPECT_EQ(first.real, c.real) << c.token.substr(0, 40);
    EXPECT_EQ(first.value, c.value) << c.token.substr(0, 40);
    MemoryByteSource source(c.token.data(), c.token.size());
    Tokenizer tokenizer;
    tokenizer.SetSource(&source);
    PdfObjectPtr o;
    const int32_t status = tokenizer.NextToken();
    // No space follows the token this time, so the end of the data is an acceptable status as
    // well.
    ASSERT_TRUE(status == 0 || status == kPdfUnsupportedNumberWarning || status == kPdfEndOfData);
    ASSERT_EQ(tokenizer.MakeObject(o), 0);
    const std::string written = Written(o.Get());
    const ReadBack again = ReadNumber(written + " ");
    EXPECT_TRUE(again.ok) << written;
    EXPECT_EQ(again.real, c.real) << c.token.substr(0, 40) << " written " << written.substr(0, 40);
    EXPECT_EQ(again.value, first.value) << written.substr(0, 40);
  }
}

TEST(PdfSerializer, ContainersAndScalars) {
  PdfObjectPtr array(PdfObject::NewArray(17));
  for (int i = 1; i <= 17; ++i) ASSERT_TRUE(array->AppendInteger(i));
  // A newline replaces the space after 16 items, so 17 is the shortest array that shows it. The 17
  // given to NewArray adds no items of its own.
  EXPECT_EQ(Written(array.Get()), "[1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n17]");
  PdfObjectPtr dictionary(PdfObject::NewDictionary());
  EXPECT_EQ(Written(dictionary.Get()), "<<\n>>");
  ASSERT_TRUE(dictionary->SetIntegerEntry(PdfAtoms::Size, -7));
  ASSERT_TRUE(dictionary->SetEntryTake(PdfAtoms::Length, PdfObject::NewInt64(int64_t{1} << 40)));
  ASSERT_TRUE(dictionary->SetEntryTake(PdfAtoms::Type, PdfObject::NewBool(1)));
  PdfObjectPtr inner(PdfObject::NewArray(0));
  ASSERT_TRUE(inner->AppendItemTake(PdfObject::NewNull()));
  ASSERT_TRUE(inner->AppendItemTake(PdfObject::NewBool(0)));
  ASSERT_TRUE(dictionary->SetEntry(inner.Get(), PdfAtoms::W));
  // The entries were set in the order Size, Length, Type, W: the output follows the dictionary's
  // own order, not that of the calls. The Length of 2^40 shows that an integer past 32 bits is
  // written in full.
  EXPECT_EQ(Written(dictionary.Get()), "<<\n/Length 1099511627776\n/Size -7\n/Type true\n/W [null false]\n>>");
  EXPECT_EQ(Written(PdfObjectPtr(PdfObject::NewArray(0)).Get()), "[]");
}

// Values longer than the serializer gathers at once, and strings longer than that alone, come out whole
// and in order; a failure of the target in the middle of one is reported.
TEST(PdfSerializer, LongValuesComeOutWholeAndInOrder) {
  for (const uint32_t count : {100u, 1000u, 3000u}) {
    for (const size_t stringLength : {size_t{0}, size_t{4095}, size_t{4096}, size_t{10000}}) {
      PdfObjectPtr array(PdfObject::NewArray(0));
      std::string expected = "[";
      const std::string text(stringLength, 'x');
      for (uint32_t i = 0; i < count; ++i) {
        if (i > 0) expected += i % 16 == 0 ? "\n" : " ";
        // One string goes into the middle, item 50 of 100 for instance, so that there is text
        // before it and after it whose order could be upset. With length 0 the array holds numbers
        // only.
        if (i == count / 2 && stringLength > 0) {
          ASSERT_TRUE(array->AppendItemTake(PdfObject::NewString(text.data(), static_cast<int64_t>(text.size()), 0)));
          expected += "(" + text + ")";
        } else {
          ASSERT_TRUE(array->AppendInteger(static_cast<int32_t>(i * 7919)));
          expected += std::to_string(i * 7919);
        }
      }
      expected += "]";
      EXPECT_EQ(Written(array.Get()), expected) << count << " " << stringLength;
      // Half the needed room makes the target run full partway. No separate flush follows, so
      // WriteObject itself has to return the failure, even for text it had gathered.
      std::vector<char> room(expected.size() / 2);
      io::MemoryStream small;
      ASSERT_EQ(small.Open(room.data(), room.size(), io::kAccessReadWrite), io::kOk);
      PdfSerializer cut(&small);
      EXPECT_TRUE(FAILED(cut.WriteObject(array.Get(), false))) << count << " " << stringLength;
    }
  }
}

HRESULT MemberReference(PdfObject*, ReferenceTarget* target, void*) {
  target->number = 12;
  target->generation = 0;
  return S_OK;
}

TEST(PdfSerializer, ReferencesThroughTheCallback) {
  PdfObjectPtr array(PdfObject::NewArray(0));
  ASSERT_TRUE(array->AppendItemTake(PdfObject::NewReference(12, 7)));
  // Without callback a reference value is written as it reads; the callback decides otherwise.
  EXPECT_EQ(Written(array.Get()), "[12 7 R]");
  EXPECT_EQ(Written(array.Get(), &MemberReference), "[12 0 R]");
  // Success with the target left alone means that there is no object to refer to, and null takes
  // the reference's place.
  auto none = [](PdfObject*, ReferenceTarget*, void*) -> HRESULT { return S_OK; };
  EXPECT_EQ(Written(array.Get(), none), "[null]");
  auto failing = [](PdfObject*, ReferenceTarget*, void*) -> HRESULT { return E_ABORT; };
  io::GrowableMemoryStream out;
  ASSERT_EQ(out.Open(), io::kOk);
  PdfSerializer serializer(&out);
  serializer.SetReferenceCallback(failing, nullptr);
  EXPECT_EQ(serializer.WriteObject(array.Get(), false), E_ABORT);
}

TEST(PdfSerializer, FailuresAreReported) {
  io::GrowableMemoryStream out;
  ASSERT_EQ(out.Open(), io::kOk);
  PdfSerializer serializer(&out);
  EXPECT_EQ(serializer.WriteObject(nullptr, false), kPdfInternalError);
  // A full fixed-size buffer: the write is short.
  char room[4];
  io::MemoryStream small;
  ASSERT_EQ(small.Open(room, sizeof room, io::kAccessReadWrite), io::kOk);
  PdfSerializer cut(&small);
  // The text would be [0 1 2 3 4], 11 bytes for a room of 4.
  PdfObjectPtr array(PdfObject::NewArray(0));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(array->AppendInteger(i));
  EXPECT_TRUE(FAILED(cut.WriteObject(array.Get(), false)));
}

TEST(XrefWriter, TableRowsAreTwentyBytesInRuns) {
  QKArray<WrittenEntry> entries;
  // The fields are number, type, generation and offset. Type 1 rows are written as in use (n);
  // types 0 and 2 as free (f) with offset 0, since a table has no row for an object kept in an
  // object stream. The last row's 12 therefore does not appear, while its generation 5 does.
  const WrittenEntry rows[] = {{0, 0, 65535, 0}, {4, 1, 2, 1234}, {12, 1, 0, 70000}, {13, 2, 5, 12}};
  for (const WrittenEntry& e : rows) ASSERT_TRUE(entries.Add(e));
  io::GrowableMemoryStream out;
  ASSERT_EQ(out.Open(), io::kOk);
  PdfSerializer serializer(&out);
  ASSERT_EQ(WriteXrefTable(serializer, entries), S_OK);
  const std::string text(reinterpret_cast<const char*>(out.GetBuffer()), static_cast<size_t>(out.GetPosition()));
  // A new subsection starts wherever a number does not follow the one before: 0 alone, 4 alone,
  // then 12 and 13 as "12 2". A row is 10 + 1 + 5 + 1 + 1 characters and a two-byte line end,
  // which lets a reader find a row by its index.
  EXPECT_EQ(text,
            "xref\n0 1\n0000000000 65535 f\r\n4 1\n0000001234 00002 n\r\n12 2\n0000070000 00000 n\r\n"
            "0000000000 00005 f\r\n");
}

TEST(XrefWriter, StreamWidths) {
  const struct {
    int64_t largestOffset;
    uint16_t generation;
    uint32_t w2, w3;
  } cases[] = {{255, 0, 1, 1}, {256, 0, 2, 1}, {70000, 0, 3, 1}, {int64_t{1} << 32, 0, 5, 1},
               {100, 65535, 1, 1}, {100, 255, 1, 2}, {100, 254, 1, 1}};
  // w2 is the count of bytes for the largest offset: 255 fits one, 256 needs two, 70000 three and
  // 2^32 five. The generation's width is not a plain byte count: 254 and 65535 take one byte, 255
  // takes two.
  for (const auto& c : cases) {
    QKArray<WrittenEntry> entries;
    ASSERT_TRUE(entries.Add(WrittenEntry{1, 1, c.generation, c.largestOffset}));
    // A smaller entry after the first: the widths must come from the largest values, not from the
    // last entry seen.
    ASSERT_TRUE(entries.Add(WrittenEntry{2, 1, 0, 17}));
    uint32_t w2 = 0, w3 = 0;
    XrefStreamWidths(entries, &w2, &w3);
    EXPECT_EQ(w2, c.w2) << c.largestOffset;
    EXPECT_EQ(w3, c.w3) << c.generation;
  }
}

}  // namespace
}  // namespace qk::pdf
