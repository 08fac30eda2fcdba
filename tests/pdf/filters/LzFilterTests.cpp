#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "MemoryStages.h"
#include "pdf/filters/LzwCodec.h"

#if QK_HAVE_BROTLI
#include <brotli/decode.h>
#include <brotli/encode.h>
#endif

using namespace qk;
using namespace qk::pdf;
using namespace qk::pdf::testing;

namespace {

Bytes SampleText(size_t n) {
  static const char kWords[] = "stream endstream obj endobj /Filter /FlateDecode /Length 42 0 R << >> [ ] ";
  Bytes out;
  Bytes noise = RandomBytes(n / 8 + 1, 99, 10);
  for (size_t i = 0; out.size() < n; ++i) {
    out.insert(out.end(), kWords + (noise[i % noise.size()] * 7) % 60, kWords + sizeof kWords - 1);
    out.push_back(static_cast<uint8_t>('0' + noise[i % noise.size()]));
  }
  out.resize(n);
  return out;
}

// zlib's own deflate with the parameters the Flate writer uses.
Bytes ZlibDeflate(const Bytes& data, int level) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(FlateFilter, OutputIsZlibsDeflateAtEveryLevel) {
  const Bytes inputs[] = {SampleText(100000), RandomBytes(30000, 5), Bytes(50000, 'x'), {}};
  for (int level = -1; level <= 9; ++level) {
    PdfObjectPtr params(IntDict({{PdfAtoms::Level, level}}));
    for (const Bytes& input : inputs) {
      const Bytes expected = ZlibDeflate(input, level);
      for (size_t chunk : {SIZE_MAX, size_t{1000}, size_t{8193}}) {
        // Level 0 stores blocks whose bounds follow zlib's output room, which the one-shot call
        // does not share: there only the round trip counts.
        if (level == 0) break;
        EXPECT_EQ(Encode(PdfAtoms::FlateDecode, input, params.Get(), chunk), expected)
            << "level " << level << " size " << input.size() << " chunk " << chunk;
      }
      const Bytes ours = Encode(PdfAtoms::FlateDecode, input, params.Get(), 5000);
      for (const Bytes* compressed : {&expected, &ours}) {
        Decoded d = Decode(PdfAtoms::FlateDecode, *compressed, nullptr, 0, 7000);
        EXPECT_EQ(d.status, kFilterEndOfData);
        EXPECT_EQ(d.bytes, input);
      }
    }
  }
}

TEST(FlateFilter, DamagedDataEndsAfterTheGoodBytes) {
  const Bytes input = SampleText(200000);
  Bytes compressed = ZlibDeflate(input, 6);
  Bytes cut(compressed.begin(), compressed.begin() + compressed.size() / 2);
  Decoded d = Decode(PdfAtoms::FlateDecode, cut);
  EXPECT_EQ(d.status, kFilterEndOfData);
  ASSERT_GT(d.bytes.size(), 0u);
  ASSERT_LT(d.bytes.size(), input.size());
  EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), input.begin()));

  Bytes damaged = compressed;
  for (size_t i = damaged.size() / 3; i < damaged.size() / 3 + 40; ++i) damaged[i] ^= 0x5A;
  d = Decode(PdfAtoms::FlateDecode, damaged);
  EXPECT_EQ(d.status, kFilterEndOfData);
  EXPECT_LT(d.bytes.size(), input.size());
  Bytes garbage = RandomBytes(5000, 8);
  d = Decode(PdfAtoms::FlateDecode, garbage);
  EXPECT_EQ(d.status, kFilterEndOfData);
}

TEST(FlateFilter, BombIsReadOnlyAsFarAsTheCallerAsks) {
  // Flate of Flate: about 1 KB that inflates to 1 GiB of zeros.
  const uint64_t kInflated = uint64_t{1} << 30;
  const Bytes inner = DeflateZeros(kInflated);
  const Bytes bomb = ZlibDeflate(inner, 9);
  EXPECT_LT(bomb.size(), 8192u);

  Ref<IFilterReader> outer = MakeDecoder(PdfAtoms::FlateDecode);
  Ref<IFilterReader> reader = MakeDecoder(PdfAtoms::FlateDecode);
  Ref<MemorySource> source(com::QKCreate<MemorySource>(bomb));
  ASSERT_EQ(outer->Init(source.get(), nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(reader->Init(outer.get(), nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(reader->Reset(), S_OK);
  // The caller's limit: 16 MiB, read in 64 KiB pieces; the chain holds only its fixed buffers.
  Decoded d = ReadAll(reader.get(), 1 << 16, 16 << 20);
  EXPECT_EQ(d.status, S_OK);
  EXPECT_EQ(d.bytes.size(), 16u << 20);
  // Skipping through the whole of it ends cleanly.
  uint64_t total = d.bytes.size(), skipped = 0;
  while (reader->Skip(uint64_t{1} << 24, &skipped) == S_OK) total += skipped;
  EXPECT_EQ(total, kInflated);
}

TEST(LzwFilter, IsoExampleAndEmptyInput) {
  struct Case {
    Bytes input;
    int32_t earlyChange;
    Bytes expected;
  };
  const Case cases[] = {
      {ToBytes("-----A---B"), 1, {0x80, 0x0B, 0x60, 0x50, 0x22, 0x0C, 0x0C, 0x85, 0x01}},
      {{}, 1, {0x80, 0x80}},
      {{}, 0, {0x80, 0x80}},
  };
  for (const Case& c : cases) {
    PdfObjectPtr params(IntDict({{PdfAtoms::EarlyChange, c.earlyChange}}));
    EXPECT_EQ(Encode(PdfAtoms::LZWDecode, c.input, params.Get()), c.expected);
    Decoded d = Decode(PdfAtoms::LZWDecode, c.expected, params.Get());
    EXPECT_EQ(d.status, kFilterEndOfData);
    EXPECT_EQ(d.bytes, c.input);
  }
}

TEST(LzwFilter, RoundTripsThroughWidthChangesAndFullTables) {
  Bytes inputs[] = {RandomBytes(50000, 1), SampleText(300000), Bytes(100000, 'A'), RandomBytes(70000, 2, 4)};
  for (int32_t early : {0, 1}) {
    PdfObjectPtr params(IntDict({{PdfAtoms::EarlyChange, early}}));
    for (const Bytes& input : inputs) {
      const Bytes encoded = Encode(PdfAtoms::LZWDecode, input, params.Get(), 3001);
      for (uint32_t chunk : {1u, 4096u, 65536u}) {
        Decoded d = Decode(PdfAtoms::LZWDecode, encoded, params.Get(), 0, chunk);
        EXPECT_EQ(d.status, kFilterEndOfData);
        EXPECT_EQ(d.bytes, input) << "early " << early << " chunk " << chunk;
      }
    }
    // Bytes whose neighbouring pairs never repeat make one code each, so the input length sets the
    // code count. Every count around the width changes: the last code before the end code may be
    // the one after which the reader widens.
    Bytes distinct{0};
    std::vector<bool> used(65536);
    while (distinct.size() < 2100) {
      const uint8_t prev = distinct.back();
      for (int step = 1; step <= 256; ++step) {
        const uint8_t c = static_cast<uint8_t>(prev + step);
        if (!used[prev * 256 + c]) {
          used[prev * 256 + c] = true;
          distinct.push_back(c);
          break;
        }
      }
    }
    for (size_t n : {250, 251, 252, 253, 254, 255, 256, 257, 505, 506, 507, 508, 509, 510, 511, 512, 1017,
                     1018, 1019, 1020, 1021, 1022, 1023, 1024, 2041, 2042, 2043, 2044, 2045, 2046, 2047, 2048}) {
      const Bytes input(distinct.begin(), distinct.begin() + n);
      const Bytes encoded = Encode(PdfAtoms::LZWDecode, input, params.Get());
      Decoded d = Decode(PdfAtoms::LZWDecode, encoded, params.Get());
      ASSERT_EQ(d.bytes, input) << "early " << early << " length " << n;
    }
  }
}

// The decoder driven directly with input and output slices of changing sizes: strings are copied
// from earlier output only while that output is in the buffer of the running call.
TEST(LzwFilter, DecoderAcrossIrregularSlices) {
  Bytes runs(60000, 'A');
  const Bytes inputs[] = {SampleText(400000), RandomBytes(80000, 3, 4), runs};
  const uint32_t outputSizes[] = {1, 5000, 37, 70000, 4096, 4097, 3, 9000};
  const uint32_t inputSizes[] = {1, 3, 1000, 2, 65536};
  for (bool early : {false, true}) {
    PdfObjectPtr params(IntDict({{PdfAtoms::EarlyChange, early ? 1 : 0}}));
    for (const Bytes& input : inputs) {
      const Bytes encoded = Encode(PdfAtoms::LZWDecode, input, params.Get());
      LzwDecoder d;
      ASSERT_EQ(d.Start(early), S_OK);
      Bytes out;
      Bytes buffer(70000);
      size_t fed = 0;
      HRESULT report = kCodecNeedInput;
      for (size_t step = 0; report != kCodecEndMarker && step < 10000000; ++step) {
        if (report == kCodecNeedInput) {
          ASSERT_LT(fed, encoded.size());
          const size_t n = std::min<size_t>(inputSizes[step % 5], encoded.size() - fed);
          d.input = encoded.data() + fed;
          d.inputSize = n;
          d.inputPos = 0;
          fed += n;
        }
        if (report == kCodecNeedOutput || step == 0) {
          out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(d.outputCount));
          d.output = buffer.data();
          d.outputCapacity = outputSizes[step % 8];
          d.outputCount = 0;
        }
        report = d.Decode();
        ASSERT_TRUE(report == kCodecNeedInput || report == kCodecNeedOutput || report == kCodecEndMarker) << report;
      }
      out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(d.outputCount));
      EXPECT_EQ(out, input) << "early " << early << " size " << input.size();
    }
  }
}

// Writes codes most significant bit first with the reader's width rule.
struct CodeWriter {
  Bytes out;
  uint64_t bits = 0;
  uint32_t pending = 0;
  void Put(uint32_t code, uint32_t width) {
    bits = (bits << width) | code;
    pending += width;
    while (pending >= 8) {
      out.push_back(static_cast<uint8_t>(bits >> (pending - 8)));
      pending -= 8;
    }
  }
  Bytes Finish() {
    if (pending) out.push_back(static_cast<uint8_t>(bits << (8 - pending)));
    pending = 0;
    return out;
  }
};

// The codes of a stream written most significant bit first, with the width each was written at, read
// by the reader's width rule; up to and with the end code.
std::vector<std::pair<uint32_t, uint32_t>> CodesOf(const Bytes& stream, uint32_t early) {
  std::vector<std::pair<uint32_t, uint32_t>> codes;
  uint32_t width = 9, next = 258, pending = 0;
  uint64_t bits = 0;
  bool first = true;
  for (uint8_t b : stream) {
    bits = (bits << 8) | b;
    pending += 8;
    while (pending >= width) {
      pending -= width;
      const uint32_t code = static_cast<uint32_t>(bits >> pending) & ((1u << width) - 1);
      codes.push_back({code, width});
      if (code == 257) return codes;
      if (code == 256) {
        width = 9;
        next = 258;
        first = true;
        continue;
      }
      if (!first && next < 4096 && ++next == (1u << width) - early && width < 12) ++width;
      first = false;
    }
  }
  return codes;
}

// The same codes written least significant bit first.
Bytes PackLsbFirst(const std::vector<std::pair<uint32_t, uint32_t>>& codes) {
  Bytes out;
  uint64_t bits = 0;
  uint32_t pending = 0;
  for (const auto& [code, width] : codes) {
    bits |= static_cast<uint64_t>(code) << pending;
    pending += width;
    while (pending >= 8) {
      out.push_back(static_cast<uint8_t>(bits));
      bits >>= 8;
      pending -= 8;
    }
  }
  if (pending) out.push_back(static_cast<uint8_t>(bits));
  return out;
}

// One code sequence written in both bit orders decodes to the same bytes: the order is told by the
// first two bytes (a clear code written least significant bit first is 0x00 and then a byte with its
// lowest bit set), whatever code follows the clear code.
TEST(LzwFilter, BothBitOrders) {
  // (Empty data are left out: they are written as the end code alone, with no clear code to tell the order.)
  const Bytes inputs[] = {SampleText(300000), Bytes(100000, 'A'), RandomBytes(50000, 8), ToBytes("0123456789"),
                          ToBytes("A")};
  for (uint32_t early : {0u, 1u}) {
    PdfObjectPtr params(IntDict({{PdfAtoms::EarlyChange, static_cast<int32_t>(early)}}));
    for (const Bytes& input : inputs) {
      const Bytes msb = Encode(PdfAtoms::LZWDecode, input, params.Get());
      const auto codes = CodesOf(msb, early);
      ASSERT_FALSE(codes.empty());
      EXPECT_EQ(codes.front().first, 256u);
      EXPECT_EQ(codes.back().first, 257u);
      const Bytes lsb = PackLsbFirst(codes);
      for (uint32_t chunk : {1u, 4096u, 65536u}) {
        SCOPED_TRACE("early " + std::to_string(early) + " size " + std::to_string(input.size()) + " chunk " +
                     std::to_string(chunk));
        Decoded d = Decode(PdfAtoms::LZWDecode, msb, params.Get(), 0, chunk);
        EXPECT_EQ(d.status, kFilterEndOfData);
        EXPECT_EQ(d.bytes, input);
        d = Decode(PdfAtoms::LZWDecode, lsb, params.Get(), 0, chunk);
        EXPECT_EQ(d.status, kFilterEndOfData);
        EXPECT_EQ(d.bytes, input);
        // One input byte at a time: the order is decided once both first bytes have come.
        d = Decode(PdfAtoms::LZWDecode, lsb, params.Get(), 1, chunk);
        EXPECT_EQ(d.bytes, input);
      }
    }
  }
}

// Streams written most significant bit first that begin with the literal 0 or 1 instead of a clear
// code start with a zero byte, as one written the other way does: they decode in the usual order
// whatever their second code, one input byte at a time or in blocks.
TEST(LzwFilter, UsualOrderWithoutALeadingClearCode) {
  for (uint32_t early : {0u, 1u}) {
    PdfObjectPtr params(IntDict({{PdfAtoms::EarlyChange, static_cast<int32_t>(early)}}));
    for (uint8_t first : {0, 1}) {
      for (uint32_t second = 0; second < 256; second += 3) {
        Bytes input = {first, static_cast<uint8_t>(second)};
        const Bytes tail = second % 2 ? SampleText(200) : RandomBytes(40, second);
        input.insert(input.end(), tail.begin(), tail.end());
        const auto codes = CodesOf(Encode(PdfAtoms::LZWDecode, input, params.Get()), early);
        ASSERT_EQ(codes.front().first, 256u);
        CodeWriter w;
        for (size_t i = 1; i < codes.size(); ++i) w.Put(codes[i].first, codes[i].second);
        const Bytes stream = w.Finish();
        ASSERT_EQ(stream[0], 0);
        for (uint32_t chunk : {1u, 4096u}) {
          SCOPED_TRACE("early " + std::to_string(early) + " first " + std::to_string(first) + " second " +
                       std::to_string(second) + " chunk " + std::to_string(chunk));
          const Decoded d = Decode(PdfAtoms::LZWDecode, stream, params.Get(), 0, chunk);
          EXPECT_EQ(d.status, kFilterEndOfData);
          EXPECT_EQ(d.bytes, input);
        }
      }
    }
  }
}

// Read the other way round, the first bytes of a stream written the usual way now and then meet the end
// code before any impossible code (about one stream in sixteen of these). Only where the stream really ends
// there does that speak for the other order.
TEST(LzwFilter, UsualOrderWhoseOtherReadingMeetsAnEndCode) {
  const char alphabet[] = {'a', 'b', '0', '1', '2', '3', ' ', '\n', '\0'};
  std::mt19937 random(7);
  for (int trial = 0; trial < 160; ++trial) {
    Bytes input = {0};
    const size_t length = 40 + random() % 21;
    while (input.size() < length) input.push_back(static_cast<uint8_t>(alphabet[random() % sizeof alphabet]));
    const auto codes = CodesOf(Encode(PdfAtoms::LZWDecode, input, nullptr), 1);
    ASSERT_EQ(codes.front().first, 256u);
    CodeWriter w;
    for (size_t i = 1; i < codes.size(); ++i) w.Put(codes[i].first, codes[i].second);
    const Bytes stream = w.Finish();
    SCOPED_TRACE("trial " + std::to_string(trial));
    const Decoded d = Decode(PdfAtoms::LZWDecode, stream);
    EXPECT_EQ(d.status, kFilterEndOfData);
    EXPECT_EQ(d.bytes, input);
  }
}

TEST(LzwFilter, HostileCodeStreams) {
  // No clear code, then codes that each name the next free code: the table fills and the reader
  // keeps decoding with the full table. Strings grow to thousands of bytes.
  CodeWriter w;
  uint32_t width = 9, next = 258;
  uint64_t expected = 0, length = 1;
  w.Put('A', width);
  expected += 1;
  for (int i = 0; i < 5000; ++i) {
    const uint32_t code = next < 4096 ? next : 4095;
    w.Put(code, width);
    if (next < 4096) {
      length += 1;
      expected += length;
      ++next;
      if (next == (1u << width) - 1 && width < 12) ++width;
    } else {
      expected += 3839;  // the string of code 4095
    }
  }
  w.Put(257, width);
  const Bytes stream = w.Finish();
  for (uint32_t chunk : {1000u, 65536u}) {
    Decoded d = Decode(PdfAtoms::LZWDecode, stream, nullptr, 0, chunk);
    EXPECT_EQ(d.status, kFilterEndOfData);
    EXPECT_EQ(d.bytes.size(), expected);
    EXPECT_TRUE(std::all_of(d.bytes.begin(), d.bytes.end(), [](uint8_t b) { return b == 'A'; }));
  }

  // A literal 1 as the first code is a byte, not a sign of another bit order.
  Decoded d = Decode(PdfAtoms::LZWDecode, {0x00, 0x80, 0x88, 0x30, 0x10});
  EXPECT_EQ(d.bytes, Bytes({0x01, 0x02, 0x41}));

  // A first code above 255: the bytes before it, then the failure, which stays.
  CodeWriter bad;
  bad.Put(256, 9);
  bad.Put('x', 9);
  bad.Put('y', 9);
  bad.Put(256, 9);
  bad.Put(300, 9);
  bad.Put(257, 9);
  Ref<IFilterReader> reader = MakeDecoder(PdfAtoms::LZWDecode);
  Ref<MemorySource> source(com::QKCreate<MemorySource>(bad.Finish()));
  ASSERT_EQ(reader->Init(source.get(), nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(reader->Reset(), S_OK);
  uint8_t buffer[16];
  uint32_t got = 0;
  EXPECT_EQ(reader->Read(buffer, 16, &got), S_OK);
  EXPECT_EQ(Bytes(buffer, buffer + got), ToBytes("xy"));
  EXPECT_EQ(reader->Read(buffer, 16, &got), kCodecUnsupportedValue);
  EXPECT_EQ(reader->Read(buffer, 16, &got), kCodecUnsupportedValue);
}

TEST(LzwFilter, TableFullRestartsWithAClearCode) {
  LzwEncoder encoder;
  ASSERT_EQ(encoder.Start(1), S_OK);
  const Bytes input = RandomBytes(20000, 17);
  Bytes out(1 << 16);
  encoder.input = input.data();
  encoder.inputSize = input.size();
  encoder.output = out.data();
  encoder.outputCapacity = out.size();
  EXPECT_EQ(encoder.Encode(), kCodecNeedInput);
  EXPECT_EQ(encoder.Finish(), kCodecEndMarker);
  out.resize(encoder.outputCount);
  // Walk the codes as a reader would and count the clear codes.
  uint32_t clears = 0;
  for (const auto& codeAndWidth : CodesOf(out, 1)) clears += codeAndWidth.first == 256;
  EXPECT_GE(clears, 3u);  // the opening one and at least two restarts
}

#if QK_HAVE_BROTLI
TEST(BrotliFilter, OutputIsTheOneShotEncodersAndRoundTrips) {
  // Empty input is left out: the one-shot encoder writes a shorter form for it than streaming does.
  const Bytes inputs[] = {SampleText(200000), RandomBytes(20000, 4)};
  struct Case {
    int32_t level;  // -2: no Level entry
    int quality;
  };
  for (const Case& c : {Case{-2, 11}, Case{3, 3}, Case{11, 11}, Case{15, 11}, Case{5, 5}}) {
    PdfObjectPtr params(c.level == -2 ? PdfObject::NewDictionary() : IntDict({{PdfAtoms::Level, c.level}}));
    for (const Bytes& input : inputs) {
      Bytes expected(BrotliEncoderMaxCompressedSize(input.size()) + 16);
      size_t size = expected.size();
      ASSERT_TRUE(BrotliEncoderCompress(c.quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                                        input.data(), &size, expected.data()));
      expected.resize(size);
      EXPECT_EQ(Encode(PdfAtoms::BrotliDecode, input, params.Get(), 10000), expected) << "level " << c.level;
      Decoded d = Decode(PdfAtoms::BrotliDecode, expected, nullptr, 0, 5000);
      EXPECT_EQ(d.status, kFilterEndOfData);
      EXPECT_EQ(d.bytes, input);
      d = Decode(PdfAtoms::BrotliDecode, expected, nullptr, kReadByteAtATime, 5000);
      EXPECT_EQ(d.bytes, input);
    }
  }
  const Bytes empty = Encode(PdfAtoms::BrotliDecode, {});
  EXPECT_EQ(Decode(PdfAtoms::BrotliDecode, empty).status, kFilterEndOfData);
  Decoded d = Decode(PdfAtoms::BrotliDecode, RandomBytes(3000, 5));
  EXPECT_EQ(d.status, E_FAIL);
}
#else
TEST(BrotliFilter, AnswersNotImplementedWithoutTheLibrary) {
  Ref<IFilterReader> reader = MakeDecoder(PdfAtoms::BrotliDecode);
  Ref<IFilterWriter> writer = MakeEncoder(PdfAtoms::BrotliDecode);
  Ref<MemorySource> source(com::QKCreate<MemorySource>(Bytes{1, 2}));
  Ref<MemorySink> sink(com::QKCreate<MemorySink>());
  EXPECT_EQ(reader->Init(source.get(), nullptr, nullptr, 0), kCodecNotImplemented);
  EXPECT_EQ(writer->Init(sink.get(), nullptr, nullptr, 0), kCodecNotImplemented);
}
#endif

TEST(LzFilters, WriterSinkFailureAndClose) {
  for (PdfAtom filter : {PdfAtoms::FlateDecode, PdfAtoms::LZWDecode, PdfAtoms::BrotliDecode}) {
    if (!HaveCodec(filter)) continue;
    Ref<IFilterWriter> writer = MakeEncoder(filter);
    EXPECT_EQ(writer->Write("x", 1), E_FAIL);  // not started
    EXPECT_EQ(writer->Close(), E_FAIL);
    Ref<MemorySink> sink(com::QKCreate<MemorySink>(1));
    PdfObjectPtr params(IntDict({{PdfAtoms::Level, 0}}));
    ASSERT_EQ(writer->Init(sink.get(), params.Get(), nullptr, 0), S_OK);
    const Bytes data = RandomBytes(100000, 6);
    HRESULT hr = writer->Write(data.data(), static_cast<uint32_t>(data.size()));
    if (SUCCEEDED(hr)) hr = writer->Close();
    EXPECT_EQ(hr, E_FAIL) << filter;
    EXPECT_EQ(writer->Write(nullptr, 5), S_OK);
  }
}

}  // namespace
