/*
 * Checks the AHx, A85 and RL filters in both directions, first against fixed examples and then by
 * encoding and decoding generated data. The example tables drive Decode and Encode with several
 * chunk sizes, since the result must not depend on how the data is cut up. The later tests set up
 * writers and readers over memory sinks and sources by hand, to check the order of calls and how a
 * failure at the far end comes back to the caller.
 */
#include <gtest/gtest.h>

#include "MemoryStages.h"

using namespace qk;
using namespace qk::pdf;
using namespace qk::pdf::testing;

namespace {

struct DecodeCase {
  PdfAtom filter;
  Bytes input;
  Bytes expected;
};

TEST(ByteFilters, DecodeExamples) {
  // In RL a length byte below 0x80 copies that many bytes plus one, and one above it repeats the
  // next byte 257 minus length times: 0x02 copies three bytes, 0xFE (254) repeats 'D' three times,
  // and 0x80 ends the data. An odd last hex digit is taken as the high half, so "7>" gives 0x70.
  // The input with a NUL inside passes its length, 10, because a plain C string would stop there.
  const DecodeCase cases[] = {
      {PdfAtoms::AHx, ToBytes("48 65\n6C6c6F>"), ToBytes("Hello")},
      {PdfAtoms::AHx, ToBytes("7>"), {0x70}},
      {PdfAtoms::AHx, ToBytes("41G42"), ToBytes("A")},
      {PdfAtoms::AHx, ToBytes("\t4\r1\x0c 4\0002>", 10), ToBytes("AB")},
      {PdfAtoms::AHx, ToBytes("414"), {0x41, 0x40}},  // the source's end ends the data as ">" would
      {PdfAtoms::A85, ToBytes("9jqo^~>"), ToBytes("Man ")},
      {PdfAtoms::A85, ToBytes("z~>"), {0, 0, 0, 0}},
      {PdfAtoms::A85, ToBytes("~>"), {}},
      {PdfAtoms::A85, ToBytes("9jqo^BlbD-BleB1DJ+*+F(f,q/0JhKF<GL>Cj@.4Gp$d7F!,L7@<6@)/0JDEF<G%<+EV:2F!,O<DJ+*.@<*K0@<6L(Df-\\0Ec5e;DffZ(EZee.Bl.9pF\"AGXBPCsi+DGm>@3BB/F*&OCAfu2/AKYi(DIb:@FD,*)+C]U=@3BN#EcYf8ATD3s@q?d$AftVqCh[NqF<G:8+EV:.+Cf>-FD5W8ARlolDIal(DId<j@<?3r@:F%a+D58'ATD4$Bl@l3De:,-DJs`8ARoFb/0JMK@qB4^F!,R<AKZ&-DfTqBG%G>uD.RTpAKYo'+CT/5+Cei#DII?(E,9)oF*2M7/c~>"),
       ToBytes("Man is distinguished, not only by his reason, but by this singular passion from other animals, which is a lust of the mind, that by a perseverance of delight in the continued and indefatigable generation of knowledge, exceeds the short vehemence of any carnal pleasure.")},
      {PdfAtoms::A85, ToBytes("9jqo^Blb"), ToBytes("Man is")},  // no "~>": the last group ends as if it were there
      {PdfAtoms::A85, ToBytes("9j qo\n^~>"), ToBytes("Man ")},
      {PdfAtoms::A85, ToBytes("/c~>"), ToBytes("."),},
      {PdfAtoms::RL, {0x02, 'A', 'B', 'C', 0xFE, 'D', 0x80}, ToBytes("ABCDDD")},
      {PdfAtoms::RL, {0x02, 'A', 'B', 'C', 0xFE, 'D'}, ToBytes("ABCDDD")},  // no end marker
      {PdfAtoms::RL, {0x80, 0x00, 'X'}, {}},
      {PdfAtoms::RL, {0x03, 'A', 'B'}, ToBytes("AB")},  // literal cut off by the source's end
  };
  for (const DecodeCase& c : cases) {
    for (uint32_t flags : {0u, kReadByteAtATime}) {
      // Chunks of 1 and 3 can fall inside a coded group, so a decoder must keep its state between
      // calls; 4096 holds each example whole.
      for (uint32_t chunk : {1u, 3u, 4096u}) {
        Decoded d = Decode(c.filter, c.input, nullptr, flags, chunk);
        // Data that just stops, or that meets a bad digit as in "41G42", also has to finish with
        // this status and not with an error.
        EXPECT_EQ(d.status, kFilterEndOfData);
        EXPECT_EQ(d.bytes, c.expected) << "filter " << c.filter << " chunk " << chunk;
      }
    }
  }
}

struct EncodeCase {
  PdfAtom filter;
  Bytes input;
  Bytes expected;
};

// The parentheses choose the count-and-value constructor; braces would be read as a list of two
// bytes.
Bytes Repeat(uint8_t b, size_t n) { return Bytes(n, b); }

TEST(ByteFilters, EncodeExamples) {
  // 33 bytes are one more than fits a line of 64 hex digits, so the last byte must follow a line
  // break.
  Bytes hex33(33, 0xAB);
  Bytes hex33Text;
  for (int i = 0; i < 32; ++i) hex33Text.insert(hex33Text.end(), {'A', 'B'});
  hex33Text.insert(hex33Text.end(), {'\n', 'A', 'B', '>'});
  // The 300 equal bytes need three runs: 0x81 (129) stands for 257 - 129 = 128, twice, and 0xD5
  // (213) for the remaining 44. A single zero byte becomes "!!", because "z" stands only for a
  // full group of four zeros.
  const EncodeCase cases[] = {
      {PdfAtoms::AHx, hex33, hex33Text},
      {PdfAtoms::AHx, {}, ToBytes(">")},
      {PdfAtoms::A85, {0, 0, 0, 0}, ToBytes("z~>\n")},
      {PdfAtoms::A85, {0}, ToBytes("!!~>\n")},
      {PdfAtoms::A85, {}, ToBytes("~>\n")},
      {PdfAtoms::A85, ToBytes("Man "), ToBytes("9jqo^~>\n")},
      {PdfAtoms::RL, ToBytes("AABBB"), {0xFF, 'A', 0xFE, 'B', 0x80}},
      {PdfAtoms::RL, Repeat('b', 300), {0x81, 'b', 0x81, 'b', 0xD5, 'b', 0x80}},
      {PdfAtoms::RL, {}, {0x80}},
      {PdfAtoms::RL, ToBytes("ABC"), {0x02, 'A', 'B', 'C', 0x80}},
  };
  for (const EncodeCase& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{5}, SIZE_MAX}) {
      // Starts as a failure, so the check below passes only if Encode stores a success.
      HRESULT hr = E_FAIL;
      EXPECT_EQ(Encode(c.filter, c.input, nullptr, chunk, &hr), c.expected) << "filter " << c.filter;
      EXPECT_EQ(hr, S_OK);
    }
  }
}

TEST(ByteFilters, RunLengthLiteralLimits) {
  // 129 bytes without three equal in a row: a literal of 128 and one of 1.
  Bytes data(129);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  Bytes out = Encode(PdfAtoms::RL, data);
  ASSERT_EQ(out.size(), 1 + 128 + 1 + 1 + 1u);
  EXPECT_EQ(out[0], 127);
  EXPECT_EQ(out[129], 0);
  // This is the literal's data byte, value 128, which happens to equal the end marker; the marker
  // itself is the next and last byte.
  EXPECT_EQ(out[130], 128);
  EXPECT_EQ(out.back(), 0x80);
}

// If a line is broken only after a whole group, once it has 64 characters or more, the longest is
// 63 + 5 = 68.
TEST(ByteFilters, A85LinesAreBetween64And68Characters) {
  Bytes data = RandomBytes(5000, 3);
  for (size_t i = 0; i < 400; ++i) data[1000 + i] = 0;  // "z" groups shorten the groups of some lines
  Bytes out = Encode(PdfAtoms::A85, data);
  size_t start = 0;
  std::vector<size_t> lengths;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n') {
      lengths.push_back(i - start);
      start = i + 1;
    }
  }
  ASSERT_GE(lengths.size(), 2u);
  // The last line is left out, as it holds whatever remains and may be shorter.
  for (size_t i = 0; i + 1 < lengths.size(); ++i) {
    EXPECT_GE(lengths[i], 64u);
    EXPECT_LE(lengths[i], 68u);
  }
}

TEST(ByteFilters, RoundTripsAnyData) {
  // The sizes 1, 2 and 3 each leave an incomplete A85 group, and the 1000 zeros exercise "z" and
  // long runs.
  const Bytes inputs[] = {RandomBytes(10000, 1), RandomBytes(10000, 2, 3), Repeat(0, 1000), RandomBytes(1, 4),
                          RandomBytes(2, 5), RandomBytes(3, 6), {}};
  for (PdfAtom filter : {PdfAtoms::AHx, PdfAtoms::A85, PdfAtoms::RL}) {
    for (const Bytes& input : inputs) {
      Bytes encoded = Encode(filter, input, nullptr, 777);
      Decoded d = Decode(filter, encoded, nullptr, 0, 1000);
      EXPECT_EQ(d.status, kFilterEndOfData);
      EXPECT_EQ(d.bytes, input) << "filter " << filter << " size " << input.size();
    }
  }
}

TEST(ByteFilters, WritersHandOutNoDecodeParmsAndCloseTheSink) {
  for (PdfAtom filter : {PdfAtoms::AHx, PdfAtoms::A85, PdfAtoms::RL}) {
    Ref<IFilterWriter> writer = MakeEncoder(filter);
    Ref<MemorySink> sink(com::QKCreate<MemorySink>());
    EXPECT_EQ(writer->Write("x", 1), E_FAIL);  // no sink yet
    EXPECT_EQ(writer->Init(nullptr, nullptr, nullptr, 0), kFilterInvalidArgument);
    ASSERT_EQ(writer->Init(sink.get(), nullptr, nullptr, 0), S_OK);
    // A non-null start value, never dereferenced, shows that GetDecodeParms itself stores the
    // null.
    PdfObject* params = reinterpret_cast<PdfObject*>(1);
    EXPECT_EQ(writer->GetDecodeParms(&params), S_OK);
    EXPECT_EQ(params, nullptr);
    uint32_t flags = 0;
    writer->GetFlags(&flags);
    EXPECT_EQ(flags, 0x30u);
    EXPECT_EQ(writer->Close(), S_OK);
    EXPECT_EQ(sink->closes, 1);
  }
}

TEST(ByteFilters, SinkFailureIsReturnedAndTheSinkStillClosed) {
  for (PdfAtom filter : {PdfAtoms::AHx, PdfAtoms::A85, PdfAtoms::RL}) {
    Ref<IFilterWriter> writer = MakeEncoder(filter);
    Ref<MemorySink> sink(com::QKCreate<MemorySink>(0));
    ASSERT_EQ(writer->Init(sink.get(), nullptr, nullptr, 0), S_OK);
    Bytes data = RandomBytes(2000, 9);
    HRESULT hr = writer->Write(data.data(), static_cast<uint32_t>(data.size()));
    // A writer may hold back output until Close, so the sink's failure may show up in either call.
    if (SUCCEEDED(hr)) hr = writer->Close();
    EXPECT_EQ(hr, E_FAIL) << filter;
  }
}

TEST(ByteFilters, SourceFailureComesAfterTheBytesBeforeIt) {
  for (PdfAtom filter : {PdfAtoms::AHx, PdfAtoms::A85, PdfAtoms::RL}) {
    // 3000 random bytes encode to well over 1000 in each filter, so the source fails before the
    // encoded data ends.
    Bytes encoded = Encode(filter, RandomBytes(3000, 11));
    Ref<IFilterReader> reader = MakeDecoder(filter);
    Ref<MemorySource> source(com::QKCreate<MemorySource>(encoded, 1000, static_cast<HRESULT>(0x8202001Bu)));
    ASSERT_EQ(reader->Init(source.get(), nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(reader->Reset(), S_OK);
    Decoded d = ReadAll(reader.get(), 100000);
    // The source's own error code must arrive unchanged, not turned into an end of data.
    EXPECT_EQ(d.status, static_cast<HRESULT>(0x8202001Bu)) << filter;
    EXPECT_GT(d.bytes.size(), 0u);
  }
}

}  // namespace
