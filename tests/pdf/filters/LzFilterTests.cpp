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

// One code sequence written in both bit orders decodes to the same bytes: written least significant
// bit first, the stream fails when read the usual way. (A stream of a code or two may read validly
// both ways, and is then read the usual way; the random streams below cover those.)
TEST(LzwFilter, BothBitOrders) {
  const Bytes inputs[] = {SampleText(300000), Bytes(100000, 'A'), RandomBytes(50000, 8), ToBytes("0123456789")};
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
        // One input byte at a time: the order is decided on the bytes read ahead.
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

// ---- an LZW writer of its own for the bit-order tests: every shape a reader may meet

struct LzwShape {
  bool lsbFirst;
  bool leadingClear;
  bool endCode;
  uint32_t early;
  uint32_t clearOneIn;  // a clear code after a code with this chance (0 never)
  bool clearWhenFull;   // else the codes go on at 12 bits with the full table
};

using Codes = std::vector<std::pair<uint32_t, uint32_t>>;  // code, width

// Gives each code the width a reader expects it at, following the reader's table count.
struct ReaderWidths {
  explicit ReaderWidths(uint32_t early) : early(early), limit(512 - early) {}
  void Put(Codes& codes, uint32_t code) {
    codes.push_back({code, width});
    if (code == 256) {
      width = 9;
      next = 258;
      limit = 512 - early;
      first = true;
      return;
    }
    if (!first && next < 4096 && ++next == limit && width < 12) {
      ++width;
      limit = (1u << width) - early;
    }
    first = false;
  }
  uint32_t early, limit, width = 9, next = 258;
  bool first = true;
};

// The codes of input, after the codes of lead (written as they are). The writer's own table runs
// one code ahead of the reader's.
Codes LzwCodes(const Bytes& input, const LzwShape& shape, std::mt19937& random, const std::vector<uint32_t>& lead = {}) {
  Codes codes;
  ReaderWidths reader(shape.early);
  for (uint32_t code : lead) reader.Put(codes, code);
  // string code * 256 + byte -> code, one table for all calls: the entries set are cleared after
  static std::vector<uint16_t> table(4096 * 256, 0xFFFF);
  std::vector<uint32_t> used;
  auto clearTable = [&] {
    for (uint32_t key : used) table[key] = 0xFFFF;
    used.clear();
  };
  uint32_t next = 258;
  codes.reserve(codes.size() + input.size() + 2);
  auto put = [&](uint32_t code) { reader.Put(codes, code); };
  if (shape.leadingClear) put(256);
  int32_t current = -1;
  for (uint8_t b : input) {
    if (current < 0) {
      current = b;
      continue;
    }
    const uint32_t key = static_cast<uint32_t>(current) * 256 + b;
    if (table[key] != 0xFFFF) {
      current = table[key];
      continue;
    }
    put(static_cast<uint32_t>(current));
    if (next < 4096) {
      table[key] = static_cast<uint16_t>(next++);
      used.push_back(key);
    }
    current = b;
    if ((next == 4096 && shape.clearWhenFull) || (shape.clearOneIn && random() % shape.clearOneIn == 0)) {
      put(256);
      clearTable();
      next = 258;
    }
  }
  if (current >= 0) put(static_cast<uint32_t>(current));
  if (shape.endCode) put(257);
  clearTable();
  return codes;
}

Bytes PackMsbFirst(const Codes& codes) {
  CodeWriter w;
  for (const auto& [code, width] : codes) w.Put(code, width);
  return w.Finish();
}

// A plain reading of a stream in one bit order. Sound: no impossible code before the end code or the
// end of the data, and at most two bytes after the end code; then out holds its bytes.
struct PlainReading {
  bool sound = true;
  Bytes out;
};

PlainReading ReadPlain(const Bytes& stream, bool lsbFirst, uint32_t early) {
  PlainReading r;
  std::vector<Bytes> table(258);
  for (uint32_t c = 0; c < 256; ++c) table[c] = {static_cast<uint8_t>(c)};
  uint32_t width = 9, pending = 0;
  uint64_t bits = 0;
  int32_t previous = -1;
  for (size_t at = 0; at < stream.size(); ++at) {
    const uint8_t b = stream[at];
    if (lsbFirst)
      bits |= uint64_t{b} << pending;
    else
      bits = (bits << 8) | b;
    pending += 8;
    while (pending >= width) {
      pending -= width;
      uint32_t code;
      if (lsbFirst) {
        code = static_cast<uint32_t>(bits) & ((1u << width) - 1);
        bits >>= width;
      } else {
        code = static_cast<uint32_t>(bits >> pending) & ((1u << width) - 1);
      }
      if (code == 257) {
        r.sound = stream.size() - at <= 3;
        return r;
      }
      if (code == 256) {
        table.resize(258);
        width = 9;
        previous = -1;
        continue;
      }
      if (code > (previous < 0 ? 255u : table.size())) {
        r.sound = false;
        return r;
      }
      Bytes string;
      if (code < table.size()) {
        string = table[code];
      } else {
        string = table[previous];
        string.push_back(string[0]);
      }
      if (previous >= 0 && table.size() < 4096) {
        Bytes entry = table[previous];
        entry.push_back(string[0]);
        table.push_back(entry);
        if (table.size() == (1u << width) - early && width < 12) ++width;
      }
      r.out.insert(r.out.end(), string.begin(), string.end());
      previous = static_cast<int32_t>(code);
    }
  }
  return r;
}

// Random streams of every shape, written with the writer above: written the usual way they always
// decode to their input; written the other way they do so unless their usual reading is sound too
// (streams of a few codes), and then the usual reading stands. Lengths run from nothing to past a
// full table; the data are random, repetitive or runs, and often begin with the byte 0 or 1, whose
// code written the usual way begins with a zero byte as a stream written the other way does.
TEST(LzwFilter, RandomStreamsOfEveryShapeInBothBitOrders) {
  std::mt19937 random(2024);
  int streams = 0, longRandomReadUsually = 0;
  for (uint32_t shapeBits = 0; shapeBits < 32; ++shapeBits) {
    for (uint32_t clearOneIn : {0u, 300u}) {
      const LzwShape shape{(shapeBits & 1) != 0, (shapeBits & 2) != 0, (shapeBits & 4) != 0,
                           (shapeBits >> 3) & 1, clearOneIn, (shapeBits & 16) != 0};
      // Written the usual way without a leading clear code, a stream that begins with the byte 0 or 1
      // is the one a reader may take for the other order: many of them, mostly short (read the other
      // way, about one short stream in a hundred meets an end code near its end before any impossible
      // code).
      const bool ambiguous = !shape.lsbFirst && !shape.leadingClear;
      const int seeds = ambiguous ? 400 : 40;
      PdfObjectPtr params(IntDict({{PdfAtoms::EarlyChange, static_cast<int32_t>(shape.early)}}));
      Ref<IFilterReader> reader = MakeDecoder(PdfAtoms::LZWDecode);  // one for all: a fresh one costs more than a stream
      for (int seed = 0; seed < seeds; ++seed) {
        const uint32_t kind = random() % 3;
        const size_t lengths[] = {random() % 4, 4 + random() % 12, random() % 64, random() % 1500,
                                  4500 + random() % 2500};
        const size_t length = lengths[!ambiguous ? seed % 5 : seed % 16 == 15 ? 4 : seed % 2 ? 1 : seed % 4];
        Bytes input(length);
        for (size_t i = 0; i < length; ++i) {
          if (kind == 0)
            input[i] = static_cast<uint8_t>(random());
          else if (kind == 1)
            input[i] = static_cast<uint8_t>("\0\1ab\n"[random() % 5]);
          else
            input[i] = i && random() % 8 ? input[i - 1] : static_cast<uint8_t>(random() % 4);
        }
        if (length && random() % 4 < (ambiguous ? 3 : 2)) input[0] = static_cast<uint8_t>(random() % 2);
        const auto codes = LzwCodes(input, shape, random);
        const Bytes stream = shape.lsbFirst ? PackLsbFirst(codes) : PackMsbFirst(codes);
        Bytes expected = input;
        if (shape.lsbFirst) {
          // Without a leading clear code a stream written the other way is taken for one only when it
          // begins with a zero byte.
          if (!stream.empty() && stream[0] != 0) continue;
          const PlainReading usual = ReadPlain(stream, false, shape.early);
          if (usual.sound) {
            expected = usual.out;
            if (kind == 0 && length >= 64) ++longRandomReadUsually;
          }
        }
        ++streams;
        // Short streams also one input byte at a time, in small pieces of output.
        const bool small = length < 64;
        const uint32_t flags = small && seed % 3 == 0 ? kReadByteAtATime : 0;
        Ref<MemorySource> source(com::QKCreate<MemorySource>(stream));
        ASSERT_EQ(reader->Init(source.get(), params.Get(), nullptr, flags), S_OK);
        ASSERT_EQ(reader->Reset(), S_OK);
        const Decoded d = ReadAll(reader.get(), small ? 7 : 4096);
        ASSERT_EQ(d.status, kFilterEndOfData);
        ASSERT_EQ(d.bytes, expected) << "lsb " << shape.lsbFirst << " clear " << shape.leadingClear << " end "
                                     << shape.endCode << " early " << shape.early << " clears " << clearOneIn
                                     << " full-clear " << shape.clearWhenFull << " seed " << seed << " length "
                                     << length << " kind " << kind;
      }
    }
  }
  EXPECT_GT(streams, 7000);
  // Random data written the other way read validly the usual way only when short.
  EXPECT_EQ(longRandomReadUsually, 0);
}

// What a failing reading is, code by code: an impossible code fails the reading only when a whole
// code follows it; as the last code of the data it may be one written at another width, and the
// usual reading then stands unless the other one is sound. Nothing after an end code counts.
TEST(LzwFilter, WhenTheUsualReadingFails) {
  struct Case {
    const char* name;
    Codes codes;
    bool lsbWritten;  // else written most significant bit first
    LzwCodeCheck::Outcome usual;
    uint64_t reach;  // bits, when failed
  };
  // After the codes 0 and 'a' the next free code is 259, after 0, 0xF0 and 0xFF 260.
  const Case cases[] = {
      {"sound", {{0, 9}, {'a', 9}, {259, 9}, {'b', 9}}, false, LzwCodeCheck::kSound, 0},
      {"beyond the table, last", {{0, 9}, {0xF0, 9}, {0xFF, 9}, {300, 9}}, false, LzwCodeCheck::kOddEnd, 0},
      {"beyond the table, a code after it", {{0, 9}, {0xF0, 9}, {0xFF, 9}, {300, 9}, {'b', 9}}, false,
       LzwCodeCheck::kFailed, 36},
      {"above 255 after a clear", {{1, 9}, {256, 9}, {300, 9}, {'b', 9}, {'c', 9}}, false, LzwCodeCheck::kFailed, 27},
      {"end code, then a line end", {{0, 9}, {'a', 9}, {257, 9}, {511, 9}, {511, 9}}, false, LzwCodeCheck::kSound, 0},
      {"end code, then more", {{0, 9}, {'a', 9}, {257, 9}, {511, 9}, {511, 9}, {0, 9}}, false,
       LzwCodeCheck::kEarlyEnd, 0},
      // Written the other way (00 C3 E0 C9 13 10): read the usual way, the literal 1 and then 271,
      // beyond the table.
      {"other way", {{256, 9}, {'a', 9}, {'x', 9}, {'y', 9}, {257, 9}}, true, LzwCodeCheck::kFailed, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = c.lsbWritten ? PackLsbFirst(c.codes) : PackMsbFirst(c.codes);
    LzwCodeCheck usual, other;
    usual.Start(true, false);
    other.Start(true, true);
    usual.Feed(stream.data(), stream.size());
    other.Feed(stream.data(), stream.size());
    usual.EndData();
    other.EndData();
    EXPECT_EQ(usual.outcome(), c.usual);
    if (c.usual == LzwCodeCheck::kFailed) {
      EXPECT_EQ(usual.Reach(), c.reach);
    }
    bool lsbFirst = true;
    ASSERT_TRUE(LzwCodeCheck::Decide(usual, other, &lsbFirst));
    const bool otherSound = other.outcome() == LzwCodeCheck::kSound;
    EXPECT_EQ(otherSound, ReadPlain(stream, true, 1).sound);
    bool expectOther = false;
    if (c.usual == LzwCodeCheck::kFailed)
      expectOther = other.Reach() > c.reach;
    else if (c.usual != LzwCodeCheck::kSound)
      expectOther = otherSound;
    EXPECT_EQ(lsbFirst, expectOther);
    EXPECT_EQ(lsbFirst, c.lsbWritten);
    // The filter reads the stream in the order chosen.
    if (lsbFirst || c.usual == LzwCodeCheck::kSound || c.usual == LzwCodeCheck::kEarlyEnd) {
      const Decoded d = Decode(PdfAtoms::LZWDecode, stream);
      EXPECT_EQ(d.bytes, ReadPlain(stream, lsbFirst, 1).out);
    }
  }

  // The last code written at 9 bits where the reader has grown to 10 (a writer that widens one code
  // late), with padding of ones: the 10 bits read name a code far beyond the table, and the stream is
  // still read the usual way.
  for (uint32_t early : {0u, 1u}) {
    Codes codes = {{0, 9}};
    // The code that makes the next free code 512 - early widens the reader.
    while (codes.size() < 255 - early) codes.push_back({'a' + codes.size() % 20, 9});
    codes.push_back({509 - early, 9});
    Bytes stream = PackMsbFirst(codes);
    const uint32_t padding = (8 - codes.size() * 9 % 8) % 8;
    stream.back() |= static_cast<uint8_t>((1u << padding) - 1);
    LzwCodeCheck usual;
    usual.Start(early != 0, false);
    usual.Feed(stream.data(), stream.size());
    usual.EndData();
    EXPECT_EQ(usual.outcome(), padding ? LzwCodeCheck::kOddEnd : LzwCodeCheck::kSound) << "early " << early;
    PdfObjectPtr params(IntDict({{PdfAtoms::EarlyChange, static_cast<int32_t>(early)}}));
    const Decoded d = Decode(PdfAtoms::LZWDecode, stream, params.Get());
    ASSERT_GE(d.bytes.size(), codes.size() - 1) << "early " << early;
    for (size_t i = 0; i + 1 < codes.size(); ++i) ASSERT_EQ(d.bytes[i], codes[i].first) << "early " << early << " " << i;
  }
}

// Literal zeros read the same both ways, so a stream that begins with a run of them is valid in both
// orders as far as they go; the order shows only after them, far past the first bytes. Past the input
// buffer the stream is read ahead to its end and the source is read again from the start (once).
TEST(LzwFilter, BitOrderToldLateInTheStream) {
  std::mt19937 random(5);
  for (uint32_t early : {0u, 1u}) {
    PdfObjectPtr params(IntDict({{PdfAtoms::EarlyChange, static_cast<int32_t>(early)}}));
    for (size_t zeros : {40u, 600u, 3000u}) {
      for (bool lsbFirst : {false, true}) {
        SCOPED_TRACE("early " + std::to_string(early) + " zeros " + std::to_string(zeros) + " lsb " +
                     std::to_string(lsbFirst));
        // The zeros as codes of their own, then text after a clear code.
        const Bytes text = SampleText(3000);
        const Codes codes = LzwCodes(text, {lsbFirst, true, true, early, 0, true}, random,
                                     std::vector<uint32_t>(zeros, 0));
        const Bytes stream = lsbFirst ? PackLsbFirst(codes) : PackMsbFirst(codes);
        ASSERT_FALSE(ReadPlain(stream, !lsbFirst, early).sound);
        Bytes input(zeros, 0);
        input.insert(input.end(), text.begin(), text.end());
        for (uint32_t flags : {0u, kReadByteAtATime}) {
          const Decoded d = Decode(PdfAtoms::LZWDecode, stream, params.Get(), flags, 1000);
          EXPECT_EQ(d.status, kFilterEndOfData);
          EXPECT_EQ(d.bytes, input);
        }
      }
    }
    // Long streams: one written the usual way without a leading clear code, read ahead to its end; one
    // whose usual reading fails only late (a code beyond the table near its end), read the usual way
    // since the other reading fails sooner; one written the other way, told at once.
    Bytes input = RandomBytes(150000, 9);
    input[0] = 1;
    const Codes codes = LzwCodes(input, {false, false, true, early, 0, true}, random);
    Codes damaged = codes;
    auto& code = damaged[damaged.size() - 20];
    code.first = (1u << code.second) - 1;
    ASSERT_FALSE(ReadPlain(PackMsbFirst(damaged), false, early).sound);
    const Bytes clearFirst = PackLsbFirst(LzwCodes(input, {true, true, true, early, 0, true}, random));
    struct Long {
      Bytes stream;
      int resets;  // of the source: the one at the start, and one more when read ahead past the buffer
    };
    const Long cases[] = {{PackMsbFirst(codes), 2}, {PackMsbFirst(damaged), 2}, {clearFirst, 1}};
    for (const Long& c : cases) {
      ASSERT_GT(c.stream.size(), 65536u);
      ASSERT_EQ(c.stream[0], 0);
      Ref<IFilterReader> reader = MakeDecoder(PdfAtoms::LZWDecode);
      Ref<MemorySource> source(com::QKCreate<MemorySource>(c.stream));
      ASSERT_EQ(reader->Init(source.get(), params.Get(), nullptr, 0), S_OK);
      ASSERT_EQ(reader->Reset(), S_OK);
      const Decoded d = ReadAll(reader.get(), 5000);
      EXPECT_EQ(d.status, kFilterEndOfData);
      EXPECT_EQ(source->resets, c.resets);
      if (&c == &cases[1]) {
        ASSERT_GT(d.bytes.size(), 140000u);
        EXPECT_TRUE(std::equal(input.begin(), input.begin() + 140000, d.bytes.begin()));
      } else {
        EXPECT_EQ(d.bytes, input);
      }
    }
  }
}

struct LzwFixture {
  int32_t earlyChange;
  const uint8_t* encoded;
  size_t encodedSize;
  const uint8_t* raw;
  size_t rawSize;
  bool checkedWithQpdf;
};

#include "lzw_cases.inc"

// Streams written the usual way in every shape, made and read by qpdf at build time (qpdf stops where a
// full table is not cleared; this reader goes on with the full table).
TEST(LzwFilter, DecodesLikeQpdf) {
  for (const LzwFixture& f : kLzwFixtures) {
    EXPECT_TRUE(f.checkedWithQpdf);
    PdfObjectPtr params(IntDict({{PdfAtoms::EarlyChange, f.earlyChange}}));
    const Bytes encoded(f.encoded, f.encoded + f.encodedSize);
    const Decoded d = Decode(PdfAtoms::LZWDecode, encoded, params.Get());
    EXPECT_EQ(d.status, kFilterEndOfData);
    EXPECT_EQ(d.bytes, Bytes(f.raw, f.raw + f.rawSize)) << "EarlyChange " << f.earlyChange << " size " << f.rawSize;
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
