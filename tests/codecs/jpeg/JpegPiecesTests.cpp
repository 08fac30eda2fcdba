// The decoder's pieces on hand-made bytes: marker segments, the inverse DCT, the row converters, the
// codec's marker rules; hostile headers and tables; running out of memory anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "JpegOracle.h"
#include "JpegRun.h"
#include "codecs/jpeg/JpegCodec.h"
#include "codecs/jpeg/JpegEntropy.h"
#include "codecs/jpeg/JpegRowConverters.h"
#include "codecs/jpeg/JpegSegmentWriter.h"
#include "codecs/jpeg/JpegSegments.h"
#include "codecs/jpeg/JpegTables.h"
#include "support/FailAllocations.h"

namespace qk::test::jpeg {
namespace {

using namespace qk::codecs;
using Bytes = std::vector<uint8_t>;

// Reads one segment (its marker already consumed) from `bytes` fed in chunks of `chunk` bytes.
HRESULT ReadSegment(JpegSegment* segment, const Bytes& bytes, size_t chunk, size_t* left) {
  JpegInputBuffer in;
  HRESULT hr = kJpegNeedInput;
  size_t offset = 0;
  while (hr == kJpegNeedInput && offset < bytes.size()) {
    const size_t n = std::min(chunk, bytes.size() - offset);
    in.Feed(bytes.data() + offset, static_cast<uint32_t>(n), -1);
    offset += n;
    hr = segment->Read(&in);
  }
  // What follows the segment, once a skip still pending has dropped its share of the next bytes.
  *left = in.Available();
  if (offset < bytes.size()) {
    in.Feed(bytes.data() + offset, static_cast<uint32_t>(bytes.size() - offset), -1);
    *left += in.Available();
  }
  return hr;
}

struct Owned {
  explicit Owned(JpegSegment* s) : segment(s) {}
  ~Owned() { JpegSegment::Destroy(segment); }
  JpegSegment* segment;
};

TEST(JpegSegments, ReadTheirFieldsWhateverTheChunks) {
  for (size_t chunk : {1, 3, 1000}) {
    size_t left;
    // JFIF with a 1 x 1 thumbnail (Lp 19): read to its very end; units 2, 40 x 40 -> 100 x 100 dpi.
    Owned jfif(JpegSegment::Create(kApp0, 0, false));
    const Bytes jfifBytes = {0, 19, 'J', 'F', 'I', 'F', 0, 1, 2, 2, 0, 40, 0, 40, 1, 1, 9, 9, 9, 0xFF, 0xD9};
    EXPECT_EQ(ReadSegment(jfif.segment, jfifBytes, chunk, &left), kJpegDone);
    EXPECT_EQ(left, 2u);
    uint32_t x = 0, y = 0;
    ASSERT_TRUE(static_cast<JpegJfifSegment*>(jfif.segment)->GetResolution(&x, &y));
    EXPECT_EQ(x, 100u);
    EXPECT_EQ(y, 100u);

    // Duplicate component ids are renumbered: 1, 1, 1 -> 1, 2, 3.
    Owned sof(JpegSegment::Create(kSof0, 0, false));
    const Bytes sofBytes = {0, 17, 8, 0, 8, 0, 8, 3, 1, 0x22, 0, 1, 0x11, 1, 1, 0x11, 1};
    EXPECT_EQ(ReadSegment(sof.segment, sofBytes, chunk, &left), kJpegDone);
    const auto* frame = static_cast<JpegFrameHeader*>(sof.segment);
    EXPECT_TRUE(frame->duplicateIds);
    EXPECT_EQ(frame->components[0].id, 1);
    EXPECT_EQ(frame->components[1].id, 2);
    EXPECT_EQ(frame->components[2].id, 3);

    // SOS with Lp 8 and Ns 3 reads one selector.
    Owned sos(JpegSegment::Create(kSos, 0, false));
    EXPECT_EQ(ReadSegment(sos.segment, {0, 8, 3, 1, 0x00, 0, 63, 0}, chunk, &left), kJpegDone);
    EXPECT_EQ(static_cast<JpegScanHeader*>(sos.segment)->componentCount, 1);
    EXPECT_TRUE(sos.segment->IsValid());

    // DQT with two 8-bit tables (Lp 132).
    Owned dqt(JpegSegment::Create(kDqt, 0, false));
    Bytes dqtBytes = {0, 132, 0x00};
    dqtBytes.insert(dqtBytes.end(), 64, 2);
    dqtBytes.push_back(0x01);
    dqtBytes.insert(dqtBytes.end(), 64, 3);
    EXPECT_EQ(ReadSegment(dqt.segment, dqtBytes, chunk, &left), kJpegDone);
    EXPECT_EQ(static_cast<JpegQuantTableSegment*>(dqt.segment)->complete, 2u);

    // DHT with Lp 18: no table.
    Owned dht(JpegSegment::Create(kDht, 0, false));
    EXPECT_EQ(ReadSegment(dht.segment, {0, 18, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, chunk, &left),
              kJpegShortTable);
    EXPECT_EQ(static_cast<JpegHuffmanTableSegment*>(dht.segment)->complete, 0u);

    // An Adobe segment shorter than its fields does not read into the next marker.
    Owned adobe(JpegSegment::Create(0xEE, 0, false));
    EXPECT_EQ(ReadSegment(adobe.segment, {0, 12, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0xFF, 0xD9}, chunk, &left),
              kJpegDone);
    EXPECT_EQ(left, 2u);
    EXPECT_TRUE(static_cast<JpegAdobeSegment*>(adobe.segment)->IsAdobe());
  }
}

Bytes Photoshop(uint16_t integer, uint16_t fraction, uint16_t unit) {
  Bytes b = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0, '8', 'B', 'I', 'M', 0x03, 0xED,
             0, 0, 0, 0, 0, 16};
  for (int i = 0; i < 2; ++i) {
    for (uint16_t v : {integer, fraction, unit, uint16_t{1}}) {
      b.push_back(static_cast<uint8_t>(v >> 8));
      b.push_back(static_cast<uint8_t>(v));
    }
  }
  const uint16_t lp = static_cast<uint16_t>(b.size() + 2);
  b.insert(b.begin(), {static_cast<uint8_t>(lp >> 8), static_cast<uint8_t>(lp)});
  return b;
}

TEST(JpegSegments, PhotoshopResolution) {
  const struct {
    uint16_t unit;
    uint32_t dpi;
  } cases[] = {{1, 301}, {2, 763}};
  for (const auto& c : cases) {
    Owned app13(JpegSegment::Create(0xED, 0, false));
    size_t left;
    EXPECT_EQ(ReadSegment(app13.segment, Photoshop(300, 0x8000, c.unit), 5, &left), kJpegDone);
    uint32_t x = 0, y = 0;
    ASSERT_TRUE(static_cast<JpegPayloadSegment*>(app13.segment)->GetResolution(&x, &y));
    EXPECT_EQ(x, c.dpi);
    EXPECT_EQ(y, c.dpi);
  }
}

// Writes `segments` through output buffers of `chunk` bytes, draining the overflow as an owner does.
Bytes WriteAll(const QKArray<JpegSegment*>& segments, uint32_t count, uint32_t chunk) {
  JpegSegmentWriter writer;
  Bytes out, buffer(chunk);
  writer.SetOutput(buffer.data(), chunk);
  auto drain = [&] {
    out.insert(out.end(), buffer.begin(), buffer.begin() + writer.Used());
    writer.SetOutput(buffer.data(), chunk);
  };
  for (uint32_t i = 0; i < count; ++i) {
    HRESULT hr;
    while ((hr = segments[i]->Write(&writer)) == kJpegNeedOutput) {
      drain();
      while (writer.Waiting()) drain();
    }
    EXPECT_EQ(hr, kJpegDone) << i;
  }
  drain();
  while (writer.Waiting()) drain();
  return out;
}

// The segments of libjpeg's files written back give the file's own bytes up to its first scan.
TEST(JpegSegments, WriteBackTheirBytes) {
  Spec cmyk;
  cmyk.space = Space::kCmyk;
  cmyk.adobe = 1;
  Spec progressive;
  progressive.progressive = true;
  progressive.restartMcus = 3;
  for (const Spec& spec : {Spec(), cmyk, progressive}) {
    const Bytes file = Encode(spec);
    JpegCodec codec;
    codec.modeMask = kJpegParseHeaders;
    codec.Feed(file.data(), static_cast<uint32_t>(file.size()));
    while (codec.ParseNext() != kJpegEndOfImage) {
    }
    const QKArray<JpegSegment*>& segments = codec.Segments();
    ASSERT_EQ(segments[segments.count - 1]->marker, kSos);
    const size_t headerEnd = segments[segments.count - 1]->offset + 2 + segments[segments.count - 1]->length;
    const Bytes header(file.begin(), file.begin() + static_cast<ptrdiff_t>(headerEnd));
    for (uint32_t chunk : {1u, 5u, 4096u}) EXPECT_EQ(WriteAll(segments, segments.count, chunk), header) << chunk;
  }
  // Kept payloads and text are written whole; skipped ones leave an empty segment in their place.
  const Bytes hand = {0xFF, 0xD8, 0xFF, 0xE1, 0, 5, 'a', 'b', 'c', 0xFF, 0xFE, 0, 4, 'h', 'i', 0xFF, 0xDD, 0, 4, 0, 7,
                      0xFF, 0xE5, 0, 4, 1, 2, 0xFF, 0xD9};
  JpegCodec codec;
  codec.modeMask = kJpegParseHeaders;
  codec.Feed(hand.data(), static_cast<uint32_t>(hand.size()));
  while (codec.ParseNext() != kJpegEndOfImage) {
  }
  Bytes expected = hand;
  expected.erase(expected.begin() + 25, expected.begin() + 27);
  expected[24] = 2;
  EXPECT_EQ(WriteAll(codec.Segments(), codec.Segments().count, 3), expected);
}

TEST(JpegSegmentWriter, StuffsBitsAndKeepsWhatDoesNotFit) {
  JpegSegmentWriter writer;
  uint8_t buffer[2];
  writer.SetOutput(buffer, sizeof buffer);
  EXPECT_EQ(writer.WriteBits(0xFFF, 12), 12u);  // FF 00, then 4 bits held
  EXPECT_EQ(writer.WriteBits(0x5, 4), 4u);      // F5 goes to the overflow
  EXPECT_TRUE(writer.FlushBits());
  EXPECT_EQ(writer.Used(), 2u);
  EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0xFF, 0x00}));
  EXPECT_EQ(writer.Waiting(), 1u);
  EXPECT_EQ(writer.SetOutput(buffer, sizeof buffer), 0u);
  EXPECT_EQ(buffer[0], 0xF5);
  EXPECT_FALSE(writer.WriteU16(0x1234));  // one byte fits, one waits
}

TEST(JpegTables, StandardTablesAreComplete) {
  const JpegTables& t = GetJpegTables();
  const int expected[4] = {12, 12, 162, 162};
  for (int i = 0; i < 4; ++i) {
    int total = 0;
    for (int l = 1; l <= 16; ++l) total += t.standardHuffman[i][l];
    EXPECT_EQ(total, expected[i]);
  }
  EXPECT_EQ(t.naturalOrder[2], 8);
  EXPECT_EQ(t.naturalOrder[63], 63);
  EXPECT_EQ(t.rangeLimit[1023], 127);
  EXPECT_EQ(t.rangeLimit[600], 0);
}

TEST(JpegInverseDct, DcOnlyBlocks) {
  // DC 8 with a quantisation entry of 1: every sample 129, at 8 bits and (DC 128) at 12 bits.
  const struct {
    int precision;
    int32_t dc;
  } cases[] = {{8, 8}, {12, 128}};
  uint8_t ones[65] = {0};
  std::memset(ones + 1, 1, 64);
  JpegDequantTable table;
  BuildDequantTable(ones, &table);
  for (const auto& c : cases) {
    int32_t block[64] = {c.dc};
    uint8_t samples[64];
    InverseDct(block, table, c.precision, samples);
    for (uint8_t s : samples) EXPECT_EQ(s, 129);
  }
}

// The vector transform gives the 64-bit one's samples on every block it takes, and it takes the
// blocks real data makes.
TEST(JpegInverseDct, VectorFormMatchesPortable) {
  uint8_t q8[65] = {0}, q16[129] = {0x10}, ones[65] = {0};
  uint32_t state = 12345;
  auto next = [&state] { return state = state * 1103515245u + 12345u, state >> 8; };
  for (int i = 1; i <= 64; ++i) {
    q8[i] = static_cast<uint8_t>(1 + next() % 40);
    ones[i] = 1;
  }
  for (int i = 1; i <= 128; ++i) q16[i] = static_cast<uint8_t>(next());
  const struct {
    const uint8_t* record;
    int precision;
    int32_t magnitude;  // coefficients drawn from [-magnitude, magnitude]
    int density;        // one coefficient in `density` is non-zero
    bool mostlyVector;
  } cases[] = {
      {q8, 8, 8, 3, true},          {q8, 8, 60, 8, false},        {ones, 8, 300, 2, true},
      {ones, 8, 2047, 1, false},
      {ones, 12, 32767, 2, false},  {q8, 8, 1 << 20, 2, false},   {q16, 8, 2047, 4, false},
      {q16, 12, 1 << 30, 1, false}, {q8, 8, INT32_MAX, 2, false},
  };
  for (const auto& c : cases) {
    JpegDequantTable table;
    BuildDequantTable(c.record, &table);
    int taken = 0, wideTaken = 0;
    for (int n = 0; n < 2000; ++n) {
      int32_t block[64] = {};
      for (int32_t& v : block) {
        if (next() % c.density == 0)
          v = static_cast<int32_t>(static_cast<int64_t>(next() % (uint64_t{2} * c.magnitude + 1)) - c.magnitude);
      }
      if (n % 7 == 0) block[0] = next() % 2 ? c.magnitude : -c.magnitude;
      uint8_t expected[64], vector[64], dispatched[64];
      InverseDctPortable(block, table, c.precision, expected);
      InverseDct(block, table, c.precision, dispatched);
      ASSERT_EQ(0, std::memcmp(expected, dispatched, 64)) << c.magnitude << " block " << n;
      if (JpegHasAvx2() && InverseDctAvx2(block, table, c.precision, vector)) {
        ++wideTaken;
        ASSERT_EQ(0, std::memcmp(expected, vector, 64)) << c.magnitude << " wide, block " << n;
      }
      if (!InverseDctVector(block, table, c.precision, vector)) continue;
      ++taken;
      ASSERT_EQ(0, std::memcmp(expected, vector, 64)) << c.magnitude << " block " << n;
    }
    if (JpegHasAvx2()) {
      EXPECT_EQ(wideTaken, taken);
    }
#if defined(__SSE2__)
    if (c.mostlyVector) {
      EXPECT_GT(taken, 1900) << c.magnitude;
    }
#endif
  }
}

// Told where a block's data ends, the transform gives what it finds by looking; ClearBlock leaves the
// block all zero.
TEST(JpegInverseDct, KnownLastPositionAndClearing) {
  uint8_t q8[65] = {0};
  for (int i = 1; i <= 64; ++i) q8[i] = static_cast<uint8_t>(1 + i % 13);
  JpegDequantTable table;
  BuildDequantTable(q8, &table);
  const uint8_t* natural = GetJpegTables().naturalOrder;
  for (const int last : {0, 1, 5, 15, 16, 40, 63}) {
    int32_t block[64] = {};
    for (int k = 0; k <= last; ++k) block[natural[k]] = (k * 37 % 19) - 9 + (k == last ? 20 : 0);
    uint8_t expected[64], told[64];
    InverseDct(block, table, 8, expected);
    InverseDct(block, last, table, 8, told);
    EXPECT_EQ(0, std::memcmp(expected, told, 64)) << last;
    ClearBlock(block, last);
    EXPECT_TRUE(std::all_of(block, block + 64, [](int32_t c) { return c == 0; })) << last;
  }
}

// The progressive AC passes as plain walks, one coefficient position after another, reading every
// bit as it comes: what the decoder's forms must agree with.
HRESULT PlainStatus(int r) {
  return r == kNeedBits ? kJpegNeedInput : r == kMarkerMet ? kJpegMarkerInScan : kJpegBadHuffmanCode;
}

HRESULT PlainAcFirst(JpegInputBuffer* in, const JpegHuffmanDecodeTable& ac, int ss, int se, int al,
                     uint32_t* eobRun, int32_t* block) {
  if (*eobRun > 0) {
    --*eobRun;
    return kJpegDone;
  }
  const uint8_t* natural = GetJpegTables().naturalOrder;
  for (int k = ss; k <= se;) {
    const int rs = DecodeSymbol(in, ac);
    if (rs < 0) {
      if (rs == kNoSuchCode) in->bitCount -= in->bitCount > 0 ? 1 : 0;
      return PlainStatus(rs);
    }
    const int r = rs >> 4, s = rs & 15;
    int32_t bits;
    if (s) {
      k = std::min(k + r, 63);
      if (const int g = GetBits(in, s, &bits); g < 0) return PlainStatus(g);
      block[natural[k++]] = static_cast<int32_t>(static_cast<uint32_t>(Extend(bits, s)) << al);
    } else if (r == 15) {
      k += 16;
    } else {
      uint32_t run = 1u << r;
      if (r) {
        if (const int g = GetBits(in, r, &bits); g < 0) return PlainStatus(g);
        run += static_cast<uint32_t>(bits);
      }
      *eobRun = run - 1;
      break;
    }
  }
  return kJpegDone;
}

HRESULT PlainAcRefine(JpegInputBuffer* in, const JpegHuffmanDecodeTable& ac, int ss, int se, int al,
                      uint32_t* eobRun, int32_t* block, uint8_t* touched, int* touchedCount) {
  const uint8_t* natural = GetJpegTables().naturalOrder;
  const int32_t p1 = static_cast<int32_t>(1u << al), m1 = static_cast<int32_t>(~0u << al);
  int k = ss;
  *touchedCount = 0;
  // Corrections for the non-zero coefficients from k on, up to the zero that follows `zeros` others
  // (zeros < 0: to the band's end).
  const auto refine = [&](int zeros, int* g) {
    for (; k <= se; ++k) {
      int32_t& c = block[natural[k]];
      if (c != 0) {
        int32_t bit;
        if ((*g = GetBits(in, 1, &bit)) < 0) return false;
        if (bit && (c & p1) == 0) c += c >= 0 ? p1 : m1;
      } else if (zeros >= 0) {
        if (zeros == 0) break;
        --zeros;
      }
    }
    return true;
  };
  int g;
  if (*eobRun == 0) {
    for (; k <= se; ++k) {
      const int rs = DecodeSymbol(in, ac);
      if (rs < 0) {
        if (rs == kNoSuchCode) in->bitCount -= in->bitCount > 0 ? 1 : 0;
        return PlainStatus(rs);
      }
      const int r = rs >> 4, s = rs & 15;
      int32_t value = 0, bits;
      if (s) {
        if ((g = GetBits(in, 1, &bits)) < 0) return PlainStatus(g);
        value = bits ? p1 : m1;
      } else if (r != 15) {
        uint32_t run = 1u << r;
        if (r) {
          if ((g = GetBits(in, r, &bits)) < 0) return PlainStatus(g);
          run += static_cast<uint32_t>(bits);
        }
        *eobRun = run;
        break;
      }
      if (!refine(r, &g)) return PlainStatus(g);
      if (value && k <= se) {
        block[natural[k]] = value;
        touched[(*touchedCount)++] = natural[k];
      }
    }
  }
  if (*eobRun > 0) {
    if (!refine(-1, &g)) return PlainStatus(g);
    --*eobRun;
  }
  return kJpegDone;
}

// The progressive AC passes give the plain walks' coefficients, statuses, runs and reading positions
// on random streams over random blocks, with damage (codes missing from the table, sizes other than
// 1 in a refinement, corrections to bits already set), stuffed bytes, and streams that end short or
// at a marker; the refinement in its portable form and (where the processor has it) with bit deposit.
TEST(JpegProgressive, AcPassesMatchThePlainWalk) {
  // An incomplete AC table of 34 codes 2 to 12 bits long: runs with size 1, end-of-band runs, the
  // sixteen-zero run, two damaged sizes.
  uint8_t record[kHuffmanRecordSize] = {0x10, 0, 1, 1, 2, 3, 4, 5, 6, 5, 3, 2, 2};
  const uint8_t symbols[34] = {0x01, 0x00, 0x11, 0x21, 0x10, 0x31, 0xF0, 0x41, 0x20, 0x51, 0x61, 0x30,
                               0x71, 0x81, 0x40, 0x91, 0xA1, 0x50, 0xB1, 0xC1, 0x60, 0xD1, 0xE1, 0x70,
                               0xF1, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0x02, 0x25};
  std::memcpy(record + 17, symbols, sizeof symbols);
  JpegHuffmanDecodeTable table;
  table.Build(record);
  using Refine = HRESULT (*)(JpegInputBuffer*, const JpegHuffmanDecodeTable&, int, int, int, uint32_t*, int32_t*,
                             uint8_t*, int*);
  std::vector<std::pair<const char*, Refine>> refines = {{"portable", DecodeAcRefinePortable},
                                                         {"dispatched", DecodeAcRefine}};
  if (JpegHasBitDeposit()) refines.push_back({"bit deposit", DecodeAcRefineBmi2});
  uint32_t state = 2024;
  auto next = [&state] { return state = state * 1103515245u + 12345u, state >> 8; };
  for (int round = 0; round < 600; ++round) {
    const int ss = 1 + static_cast<int>(next() % 20), se = std::max(ss, 63 - static_cast<int>(next() % 3) * 20);
    const int al = static_cast<int>(next() % 4);
    const bool refine = round % 4 != 0;
    Bytes stream(200 + next() % 400);
    for (size_t i = 0; i < stream.size(); ++i) {
      stream[i] = static_cast<uint8_t>(next());
      if (stream[i] == 0xFF && i + 1 < stream.size()) stream[++i] = 0;  // stuffed
    }
    if (round % 3 == 0) stream.insert(stream.end(), {0xFF, 0xD1});  // ends at a restart marker
    if (stream.back() == 0xFF) stream.back() = 0x7F;
    // Blocks with coefficients whose lower bits are clear (as refinements find them) or, now and
    // then, set (damage).
    constexpr int kBlocks = 24;
    std::vector<int32_t> blocks(kBlocks * 64);
    const int density = 1 + static_cast<int>(next() % 6);
    for (int32_t& c : blocks) {
      if (next() % density != 0) continue;
      const int32_t magnitude = static_cast<int32_t>(1 + next() % 300) << (al + 1);
      c = (next() % 2 ? magnitude : -magnitude) | (next() % 16 == 0 ? 1 << al : 0);
    }
    // The plain walk first, then each form from the same start.
    struct Outcome {
      std::vector<int32_t> blocks;
      std::vector<HRESULT> statuses;
      std::vector<uint32_t> runs;
      Bytes touched;
      uint64_t bits = 0;
      int32_t bitCount = 0;
      uint32_t available = 0;
    };
    const auto run = [&](Refine form) {
      Outcome o;
      o.blocks = blocks;
      JpegInputBuffer in;
      in.Feed(stream.data(), static_cast<uint32_t>(stream.size()), -1);
      uint32_t eobRun = 0;
      for (int b = 0; b < kBlocks; ++b) {
        int32_t* block = o.blocks.data() + 64 * b;
        HRESULT hr;
        if (refine) {
          uint8_t touched[64];
          int count = 0;
          hr = (form ? form : PlainAcRefine)(&in, table, ss, se, al, &eobRun, block, touched, &count);
          o.touched.insert(o.touched.end(), touched, touched + count);
          o.touched.push_back(0xFF);
        } else {
          hr = (form ? DecodeAcFirst : PlainAcFirst)(&in, table, ss, se, al, &eobRun, block);
        }
        o.statuses.push_back(hr);
        o.runs.push_back(eobRun);
        if (hr == kJpegNeedInput || hr == kJpegMarkerInScan) break;
      }
      o.bits = in.bits;
      o.bitCount = in.bitCount;
      o.available = in.Available();
      return o;
    };
    const Outcome plain = run(nullptr);
    for (const auto& [name, form] : refines) {
      const Outcome o = run(form);
      ASSERT_EQ(o.statuses, plain.statuses) << name << " round " << round;
      ASSERT_EQ(o.runs, plain.runs) << name << " round " << round;
      ASSERT_EQ(o.blocks, plain.blocks) << name << " round " << round;
      ASSERT_EQ(o.touched, plain.touched) << name << " round " << round;
      ASSERT_EQ(o.bitCount, plain.bitCount) << name << " round " << round;
      ASSERT_EQ(o.bits, plain.bits) << name << " round " << round;
      ASSERT_EQ(o.available, plain.available) << name << " round " << round;
      if (!refine) break;  // one form of the first pass
    }
  }
}

// A whole MCU placed in one pass writes exactly the bytes its blocks placed one by one do, and with
// its colours converted, what the row converters then make of them.
TEST(JpegPlaceBlock, WholeMcuMatchesBlockByBlock) {
  if (!JpegHasAvx2()) GTEST_SKIP() << "no AVX2";
  for (const int h : {1, 2}) {
    for (const int v : {1, 2}) {
      uint8_t samples[6 * 64];
      uint32_t state = 99;
      for (uint8_t& sample : samples) sample = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 16);
      for (int i = 0; i < 16; ++i) samples[i] = samples[64 * h * v + i] = samples[64 * h * v + 64 + i] = i % 2 ? 255 : 0;
      const uint32_t width = 8 * h, height = 8 * v, stride = 3 * width + 5;
      Bytes expected(stride * height, 0xAA), wide = expected;
      for (int by = 0; by < v; ++by)
        for (int bx = 0; bx < h; ++bx)
          PlaceBlock(samples + 64 * (by * h + bx), expected.data() + 8 * by * stride + 24 * bx, stride, 3, 1, 1,
                     width - 8 * bx, height - 8 * by);
      for (int c = 1; c < 3; ++c)
        PlaceBlock(samples + 64 * (h * v + c - 1), expected.data() + c, stride, 3, h, v, width, height);
      ASSERT_TRUE(PlaceMcu3Avx2(samples, h, v, wide.data(), stride));
      EXPECT_EQ(wide, expected) << h << "x" << v;
      for (const int kind : {10, 11}) {
        Bytes converted = expected, fused(expected.size(), 0xAA);
        for (uint32_t y = 0; y < height; ++y)
          GetJpegRowConverter(kind)->convert(expected.data() + y * stride, converted.data() + y * stride, width);
        ASSERT_TRUE(PlaceMcuRgbAvx2(samples, h, v, fused.data(), stride, kind == 11));
        EXPECT_EQ(fused, converted) << h << "x" << v << " kind " << kind;
      }
    }
  }
}

TEST(JpegRowConverters, Formulas) {
  const struct {
    int kind;
    Bytes in, out;
  } cases[] = {
      {10, {128, 128, 128}, {128, 128, 128}},      {10, {255, 128, 255}, {255, 164, 255}},
      {11, {255, 128, 255}, {255, 164, 255}},      {14, {0, 128, 128, 77}, {255, 255, 255, 77}},
      {9, {200, 100, 50, 128}, {25, 50, 100}},     {1, {0x34, 0x12}, {0x12}},
      {5, {1, 2, 3}, {3, 2, 1}},                   {8, {1, 2, 3, 4}, {3, 2, 1, 4}},
      {6, {0, 1, 0, 2, 0, 3}, {3, 2, 1}},          {7, {1, 2, 3, 4}, {3, 2, 1}},
  };
  for (const auto& c : cases) {
    Bytes out(c.out.size());
    GetJpegRowConverter(c.kind)->convert(c.in.data(), out.data(), 1);
    EXPECT_EQ(out, c.out) << c.kind;
  }
  EXPECT_EQ(GetJpegRowConverter(15), nullptr);
}

// The wide colour conversion gives the tables' samples for every input, in place or not.
TEST(JpegRowConverters, WideYccMatchesTables) {
  if (!JpegHasAvx2()) GTEST_SKIP() << "no AVX2";
  Bytes in(3 * 4099);
  uint32_t state = 7;
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 16);
  for (int i = 0; i < 3 * 256; ++i) in[i] = static_cast<uint8_t>(i % 3 == 0 ? i / 3 : 255 - i / 3);  // the extremes
  for (const int kind : {10, 11}) {
    const JpegRowConverter* c = GetJpegRowConverter(kind);
    Bytes expected(in.size()), wide(in.size()), inPlace = in;
    for (size_t i = 0; i < in.size(); i += 3) c->convert(in.data() + i, expected.data() + i, 1);
    const uint32_t n = static_cast<uint32_t>(in.size() / 3);
    EXPECT_EQ(YccToRgbAvx2(in.data(), wide.data(), n, kind == 11), n / 16 * 16);
    EXPECT_TRUE(std::equal(wide.begin(), wide.begin() + n / 16 * 48, expected.begin())) << kind;
    c->convert(inPlace.data(), inPlace.data(), n);
    EXPECT_EQ(inPlace, expected) << kind;
  }
}

// Kind 10 on libjpeg's own YCbCr rows gives libjpeg's RGB rows exactly.
TEST(JpegRowConverters, YccMatchesLibjpeg) {
  Spec spec;
  spec.sampling[0] = {1, 1};
  const Bytes file = Encode(spec);
  const Decoded ycc = Reference(file), rgb = Reference(file, true);
  Bytes converted(ycc.pixels.size());
  GetJpegRowConverter(10)->convert(ycc.pixels.data(), converted.data(),
                                   static_cast<uint32_t>(ycc.pixels.size() / 3));
  const Difference d = Compare(converted.data(), rgb.pixels.data(), converted.size());
  EXPECT_LE(d.max, 1) << d.mean;  // libjpeg's vector code rounds a few samples the other way
  EXPECT_LT(d.mean, 0.01);
}

Bytes Gray(int w = 24, int h = 16) {
  Spec spec;
  spec.width = w;
  spec.height = h;
  spec.space = Space::kGray;
  spec.sampling[0] = {1, 1};
  return Encode(spec);
}

// Position of the first segment with `marker`, at its 0xFF.
size_t Find(const Bytes& file, uint8_t marker) {
  for (size_t i = 0; i + 1 < file.size(); ++i)
    if (file[i] == 0xFF && file[i + 1] == marker) return i;
  return file.size();
}

Bytes Without(const Bytes& file, uint8_t marker) {
  Bytes out;
  for (size_t i = 0; i < file.size();) {
    if (i + 3 < file.size() && file[i] == 0xFF && file[i + 1] == marker) {
      i += 2 + (file[i + 2] << 8 | file[i + 3]);
      continue;
    }
    out.push_back(file[i++]);
  }
  return out;
}

TEST(JpegCodec, ApiAndMarkerRules) {
  JpegCodec codec;
  uint8_t buffer[4];
  EXPECT_EQ(codec.SetOutput(buffer, 0), kJpegInvalidArgument);

  // Header-only parse: it ends right after the first SOS, which answers "header ready"; nothing is decoded.
  const Bytes file = Gray();
  codec.modeMask = kJpegParseHeaders;
  codec.Feed(file.data(), static_cast<uint32_t>(file.size()));
  std::vector<HRESULT> statuses;
  for (int i = 0; i < 100 && (statuses.empty() || statuses.back() != kJpegEndOfImage); ++i)
    statuses.push_back(codec.ParseNext());
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.back(), kJpegEndOfImage);
  EXPECT_EQ(statuses[statuses.size() - 2], kJpegHeaderReady);
  EXPECT_EQ(codec.Segments()[codec.Segments().count - 1]->marker, kSos);
  EXPECT_EQ(codec.Width(), 24u);
  EXPECT_EQ(codec.BytesWritten(), 0u);

  // A frame marker followed by 0xFF is bare: no frame facts.
  codec.Reset();
  const Bytes bare = {0xFF, 0xD8, 0xFF, 0xC0, 0xFF, 0xD9};
  codec.Feed(bare.data(), static_cast<uint32_t>(bare.size()));
  while (codec.ParseNext() == kJpegDone) {
  }
  EXPECT_EQ(codec.Width(), 0u);

  // COM followed by 0xFF reads 0xFFxx as its length.
  codec.Reset();
  const Bytes com = {0xFF, 0xD8, 0xFF, 0xFE, 0xFF, 0x00};
  codec.Feed(com.data(), static_cast<uint32_t>(com.size()));
  codec.ParseNext();
  ASSERT_GE(codec.Segments().count, 2u);
  EXPECT_EQ(codec.Segments()[1]->length, 0xFF00);
}

TEST(JpegCodec, TwoImagesBackToBackEndAtTheSecond) {
  const Bytes one = Gray();
  Bytes two = one;
  two.insert(two.end(), one.begin(), one.end());
  const RunResult a = RunCodec(one), b = RunCodec(two);
  EXPECT_EQ(b.status, kJpegEndOfImage);
  EXPECT_EQ(a.pixels, b.pixels);
}

TEST(JpegCodec, MissingHuffmanTablesFallBackToTheStandardOnes) {
  Spec spec;  // libjpeg's default coding uses exactly the T.81 Annex K tables
  const Bytes file = Encode(spec);
  const RunResult with = RunCodec(file), without = RunCodec(Without(file, kDht));
  EXPECT_EQ(without.status, kJpegEndOfImage);
  EXPECT_EQ(without.pixels, with.pixels);
}

TEST(JpegCodec, GrayscaleIgnoresTheRowConverter) {
  const Bytes file = Gray();
  EXPECT_EQ(RunCodec(file, 0, 1 << 16, 10).pixels, RunCodec(file).pixels);
}

Bytes WithSampling(Bytes file, uint8_t sampling) {
  const size_t sof = Find(file, kSof0);
  file[sof + 11] = sampling;  // the first component's H << 4 | V
  return file;
}

Bytes WithSize(Bytes file, uint8_t marker, uint16_t w, uint16_t h) {
  const size_t sof = Find(file, marker);
  file[sof + 5] = static_cast<uint8_t>(h >> 8);
  file[sof + 6] = static_cast<uint8_t>(h);
  file[sof + 7] = static_cast<uint8_t>(w >> 8);
  file[sof + 8] = static_cast<uint8_t>(w);
  return file;
}

// Lossless, differential, arithmetic-coded and hierarchical frames only set their flags and go
// through the same decoding: it ends, with the image's size. 12- and 16-bit frames give 8-bit samples.
TEST(JpegCodec, OtherFrameKindsAndPrecisions) {
  const Bytes file = Gray();
  const size_t sof = Find(file, kSof0);
  const struct {
    uint8_t marker;
    uint32_t flags;
  } kinds[] = {{0xC3, kJpegLossless}, {0xC5, kJpegDifferential}, {0xC9, kJpegArithmetic},
               {0xCB, kJpegArithmetic | kJpegLossless}, {0xC1, 0}};
  for (const auto& k : kinds) {
    Bytes other = file;
    other[sof + 1] = k.marker;
    const RunResult r = RunCodec(other, 5);
    EXPECT_EQ(r.flags & 0xFF, k.flags) << std::hex << int{k.marker};
    EXPECT_EQ(r.status, kJpegEndOfImage);
    EXPECT_EQ(r.pixels.size(), 24u * 16);
  }
  Bytes hierarchical(file.begin(), file.begin() + 2);
  hierarchical.insert(hierarchical.end(), {0xFF, kDhp, 0, 11, 8, 0, 16, 0, 24, 1, 1, 0x11, 0});
  hierarchical.insert(hierarchical.end(), file.begin() + 2, file.end());
  EXPECT_TRUE(RunCodec(hierarchical).flags & kJpegHierarchical);

  const RunResult eight = RunCodec(file);
  for (uint8_t precision : {12, 16}) {
    Bytes deeper = file;
    deeper[sof + 4] = precision;
    const RunResult r = RunCodec(deeper);
    EXPECT_EQ(r.bits, precision);
    ASSERT_EQ(r.pixels.size(), eight.pixels.size());
    // The same coefficients read as deeper samples: narrowed to 8 bits, they lie near mid-grey.
    for (uint8_t v : r.pixels) EXPECT_NEAR(v, 128, precision == 12 ? 9 : 1);
  }
}

TEST(JpegCodec, HostileHeadersGetAClearStatus) {
  const Bytes file = Gray();
  for (uint8_t sampling : {0x31, 0x13, 0x01, 0x10, 0x33, 0x88}) {
    const RunResult r = RunCodec(WithSampling(file, sampling));
    EXPECT_EQ(r.status, kJpegInvalidStructure) << std::hex << int{sampling};
    EXPECT_TRUE(r.pixels.empty());
  }
  // A precision the frame check refuses ends the image before any scan.
  Bytes precision = file;
  precision[Find(file, kSof0) + 4] = 9;
  const RunResult r = RunCodec(precision);
  EXPECT_EQ(r.status, kJpegEndOfImage);
  EXPECT_TRUE(r.pixels.empty());
}

// 65535 x 65535 announced over a few hundred bytes: the work and the memory follow the data.
TEST(JpegCodec, HugeDimensionsWithTinyData) {
  Spec spec;
  spec.width = spec.height = 16;
  for (bool progressive : {false, true}) {
    spec.progressive = progressive;
    const Bytes file = WithSize(Encode(spec), progressive ? 0xC2 : kSof0, 65535, 65535);
    RunOptions options;
    options.maxOutput = 8u << 20;  // an owner that stops after 8 MB of rows
    options.outputChunk = 1 << 20;
    const RunResult r = RunCodec(file.data(), file.size(), options);
    EXPECT_EQ(r.width, 65535u) << progressive << " " << std::hex << r.status;
    EXPECT_LT(r.calls, 100000u);
    if (!progressive) {
      EXPECT_EQ(r.status, kJpegEndOfImage);
      EXPECT_LT(r.pixels.size(), 65535u * 3 * 64);
    }
  }
}

Bytes SixteenBitQuantisation(const Bytes& file) {
  Bytes out;
  for (size_t i = 0; i < file.size();) {
    if (i + 3 < file.size() && file[i] == 0xFF && file[i + 1] == kDqt) {
      const size_t lp = file[i + 2] << 8 | file[i + 3];
      size_t p = i + 4;
      Bytes body;
      while (p + 65 <= i + 2 + lp) {
        body.push_back(static_cast<uint8_t>(0x10 | (file[p] & 15)));
        body.insert(body.end(), 128, 0xFF);
        p += 65;
      }
      const size_t n = body.size() + 2;
      out.insert(out.end(), {0xFF, kDqt, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
      out.insert(out.end(), body.begin(), body.end());
      i += 2 + lp;
      continue;
    }
    out.push_back(file[i++]);
  }
  return out;
}

// Tables made to overflow: 16-bit quantisation entries of 65535, Huffman counts beyond the code
// space or beyond 256 symbols. Decoding goes through (under the sanitizers) with a clear ending.
TEST(JpegCodec, HostileTables) {
  Spec spec;
  spec.quality = 100;
  const Bytes file = Encode(spec);
  const RunResult big = RunCodec(SixteenBitQuantisation(file));
  EXPECT_EQ(big.status, kJpegEndOfImage);
  EXPECT_EQ(big.pixels.size(), 64u * 48 * 3);

  const size_t dht = Find(file, kDht);
  for (const Bytes& counts : {Bytes(16, 255), Bytes{4, 4, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}) {
    Bytes bad = file;
    std::copy(counts.begin(), counts.end(), bad.begin() + static_cast<ptrdiff_t>(dht + 5));
    const RunResult r = RunCodec(bad, 7);
    EXPECT_TRUE(r.status == kJpegEndOfImage || r.status < 0) << std::hex << r.status;
    EXPECT_LE(r.pixels.size(), 64u * 48 * 3);
  }
}

TEST(JpegCodec, ManyScansStayBounded) {
  Spec spec;
  spec.progressive = true;
  const Bytes file = Encode(spec);
  // The last scan repeated 2000 times before EOI.
  size_t last = 0;
  for (size_t i = 0; i + 1 < file.size(); ++i)
    if (file[i] == 0xFF && file[i + 1] == kSos) last = i;
  Bytes many(file.begin(), file.begin() + static_cast<ptrdiff_t>(last));
  const Bytes scan(file.begin() + static_cast<ptrdiff_t>(last), file.end() - 2);
  for (int i = 0; i < 2000; ++i) many.insert(many.end(), scan.begin(), scan.end());
  many.insert(many.end(), {0xFF, 0xD9});
  const RunResult r = RunCodec(many);
  EXPECT_EQ(r.status, kJpegEndOfImage);
  EXPECT_EQ(r.pixels.size(), 64u * 48 * 3);
}

TEST(JpegCodec, MissingMarkersEndClearly) {
  const Bytes file = Gray();
  const Bytes noSoi(file.begin() + 2, file.end());
  EXPECT_EQ(RunCodec(noSoi).pixels, RunCodec(file).pixels);
  const RunResult noFrame = RunCodec(Without(file, kSof0));
  EXPECT_EQ(noFrame.status, kJpegInvalidArgument);
  const Bytes noEnd(file.begin(), file.end() - 2);
  EXPECT_EQ(RunCodec(noEnd).pixels, RunCodec(file).pixels);
}

// Every allocation of a decode failing in turn: the codec answers "out of memory", stays where it
// was, and once memory is back goes on to the same image.
TEST(JpegCodec, OutOfMemoryAnywhereResumes) {
  std::vector<Bytes> files;
  Spec spec;
  spec.width = 40;
  spec.height = 24;
  files.push_back(Encode(spec));
  spec.scans = SuccessiveApproximation3();
  files.push_back(Encode(spec));
  for (const Bytes& file : files) {
    const RunResult expected = RunCodec(file, 9);
    for (AllocationFailures mode : kFailureModes) {
      const int64_t allocations = WalkAllocationFailures([&](int64_t n) {
        bool hit = false;
        RunResult r;
        {
          FailAllocations scope(n, mode);
          RunOptions options;
          options.chunk = 9;
          options.onOutOfMemory = [&] {
            hit = true;
            qk::StopFailingAllocations();
          };
          r = RunCodec(file.data(), file.size(), options);
          hit = hit || scope.Hit();
        }
        EXPECT_EQ(r.status, kJpegEndOfImage) << n;
        EXPECT_EQ(r.pixels, expected.pixels) << n;
        return hit;
      });
      EXPECT_GT(allocations, 3);
    }
  }
}

}  // namespace
}  // namespace qk::test::jpeg
