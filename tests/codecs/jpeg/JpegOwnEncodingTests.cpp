// The codec's own encoding direction: canonical codes, block coding read back exactly by libjpeg,
// the reciprocal quantiser and the fast forward DCT against exact arithmetic, box-average fetching,
// and whole streams that libjpeg and our decoder read back as well as libjpeg's own at the quality.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <vector>

#include <jpeglib.h>

#include "JpegEncodeRun.h"
#include "JpegOracle.h"
#include "JpegRun.h"
#include "codecs/jpeg/JpegEncoding.h"
#include "codecs/jpeg/JpegEntropy.h"
#include "codecs/jpeg/JpegFrameEncoder.h"
#include "support/FailAllocations.h"

namespace qk::test::jpeg {
namespace {

using namespace qk::codecs;
using Bytes = std::vector<uint8_t>;

// pub must remain the first member, because JumpOnError gets only a pointer to it and casts that
// to the whole Trap.
struct Trap {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};
void JumpOnError(j_common_ptr info) { std::longjmp(reinterpret_cast<Trap*>(info->err)->jump, 1); }

// libjpeg's reading of the quantised coefficients of component 0 (natural order, block by block in
// raster order); empty when libjpeg refuses the stream.
std::vector<int32_t> LibjpegCoefficients(const Bytes& jpeg) {
  jpeg_decompress_struct d{};
  Trap trap{};
  d.err = jpeg_std_error(&trap.pub);
  trap.pub.error_exit = JumpOnError;
  // Lives outside the setjmp branch so that the jump does not skip its destructor; after an error
  // the function returns a fresh empty vector instead of what had been gathered.
  std::vector<int32_t> out;
  if (setjmp(trap.jump)) {
    jpeg_destroy_decompress(&d);
    return {};
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&d, TRUE);
  // Entropy-decodes the whole stream and stops there, without dequantising or inverse DCT, so the
  // integers are just those that were coded. The arrays belong to the decompressor and must be
  // read before jpeg_finish_decompress.
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
  const jpeg_component_info& c = d.comp_info[0];
  for (JDIMENSION row = 0; row < c.height_in_blocks; ++row) {
    // Virtual arrays are reached one block row at a time; FALSE asks for read access only.
    JBLOCKARRAY blocks = (*d.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d), arrays[0], row, 1, FALSE);
    for (JDIMENSION col = 0; col < c.width_in_blocks; ++col)
      for (int k = 0; k < 64; ++k) out.push_back(blocks[0][col][k]);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

TEST(JpegHuffmanEncodeTable, CanonicalCodesOfAnnexK) {
  // Canonical codes count upwards and shift left at each new length. In DC luminance, symbol 0
  // takes 00; adding one and shifting gives 010 for symbol 1, the five 3-bit codes run on to 110
  // for symbol 5, and the next shift gives 1110 for symbol 6.
  const JpegTables& t = GetJpegTables();
  struct Case {
    int table;
    uint8_t symbol;
    uint32_t code;
    uint8_t size;
  } cases[] = {
      // T.81 Table K.3 (DC luminance) and K.5 (AC luminance).
      {0, 0, 0b00, 2},        {0, 1, 0b010, 3},       {0, 5, 0b110, 3},           {0, 6, 0b1110, 4},
      {0, 11, 0b111111110, 9}, {2, 0x00, 0b1010, 4},  {2, 0x01, 0b00, 2},         {2, 0x02, 0b01, 2},
      {2, 0x03, 0b100, 3},    {2, 0x11, 0b1100, 4},   {2, 0xF0, 0b11111111001, 11}, {2, 0xFA, 0xFFFE, 16},
      // K.4 (DC chrominance) and K.6 (AC chrominance).
      {1, 0, 0b00, 2},        {1, 11, 0b11111111110, 11}, {3, 0x00, 0b00, 2},     {3, 0xF0, 0b1111111010, 10},
  };
  for (const Case& c : cases) {
    JpegHuffmanEncodeTable table;
    table.Build(t.standardHuffman[c.table]);
    EXPECT_EQ(table.size[c.symbol], c.size) << c.table << " " << int{c.symbol};
    EXPECT_EQ(table.code[c.symbol], c.code) << c.table << " " << int{c.symbol};
  }
  JpegHuffmanEncodeTable dc;
  dc.Build(t.standardHuffman[0]);
  // Size 0 marks a symbol that has no code. Building from null must also wipe the earlier table:
  // symbol 0 had size 2 before and has 0 after.
  EXPECT_EQ(dc.size[12], 0);  // no such category in the table
  dc.Build(nullptr);
  EXPECT_EQ(dc.size[0], 0);
}

// Writes a one-component image of the given blocks (one block row) with the standard luminance
// tables, the blocks coded through JpegComponentEncoder into output buffers of `chunk` bytes.
Bytes StreamOfBlocks(const std::vector<std::vector<int32_t>>& blocks, uint32_t chunk, bool withAc = true) {
  const JpegTables& t = GetJpegTables();
  JpegSegmentWriter writer;
  Bytes stream, out(chunk);
  writer.SetOutput(out.data(), chunk);
  // Moves what the writer has produced into stream and hands the same buffer back empty. The loops
  // below rely on this to make progress, down to a buffer of a single byte.
  const auto drain = [&] {
    stream.insert(stream.end(), out.begin(), out.begin() + writer.Used());
    writer.SetOutput(out.data(), chunk);
  };
  const uint16_t width = static_cast<uint16_t>(8 * blocks.size());
  // SOI, then a DQT segment of length 0x43 = 67: two length bytes, one precision and id byte, and
  // 64 entries. With each entry 1, the stored coefficients need no scaling.
  Bytes header = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  for (int i = 0; i < 64; ++i) header.push_back(1);
  // Baseline frame header: 8-bit samples, height 8, the width in two bytes, and one component with
  // 1x1 sampling. Eight lines make a single block row, so the blocks appear in the order given.
  header.insert(header.end(), {0xFF, 0xC0, 0x00, 0x0B, 8, 0, 8, static_cast<uint8_t>(width >> 8),
                               static_cast<uint8_t>(width), 1, 1, 0x11, 0});
  // A record is a class and id byte, sixteen counts and then the symbols. The DC table has 12
  // symbols, so its segment length is 2 + 17 + 12 = 31.
  for (int table : {0, 2}) {
    const uint8_t* record = t.standardHuffman[table];
    uint32_t symbols = 0;
    for (int l = 1; l <= 16; ++l) symbols += record[l];
    const uint32_t length = 2 + 17 + symbols;
    header.insert(header.end(), {0xFF, 0xC4, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    header.insert(header.end(), record, record + 17 + symbols);
  }
  header.insert(header.end(), {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 0, 63, 0});
  // The header is far longer than the smallest buffers used, so the writer has to keep the excess
  // waiting until later drains collect it.
  writer.WriteBytes(header.data(), static_cast<uint32_t>(header.size()));
  JpegComponentEncoder e;
  // Both tables and the component encoder must share one writer, or codes and extra bits would not
  // join into a single bit sequence.
  e.writer = e.dc.writer = e.ac.writer = &writer;
  e.dc.Build(t.standardHuffman[0]);
  e.ac.Build(withAc ? t.standardHuffman[2] : nullptr);
  for (const auto& block : blocks) {
    // EncodeBlock works from the encoder's own block array, so each block is copied in before the
    // call. The DC value is coded as a difference from the previous block, which is why one
    // encoder serves all blocks.
    std::copy(block.begin(), block.end(), e.block);
    HRESULT hr;
    while ((hr = e.EncodeBlock()) == kJpegNeedOutput) drain();
    EXPECT_EQ(hr, kJpegDone);
    // A block can finish just as the buffer fills up; draining here gives the next block room to
    // start.
    if (writer.full) drain();
  }
  // The last partial byte has to be completed before the marker, which must begin on a byte
  // boundary.
  writer.FlushBits();
  const uint8_t eoi[2] = {0xFF, 0xD9};
  writer.WriteBytes(eoi, 2);
  while (writer.Used() || writer.Waiting()) drain();
  return stream;
}

TEST(JpegComponentEncoder, BlocksReadBackExactlyInLibjpeg) {
  // Zero runs past 16, a last coefficient set, the largest magnitudes, all-zero and DC-only blocks.
  std::vector<std::vector<int32_t>> blocks;
  uint32_t state = 7;
  const uint8_t* natural = GetJpegTables().naturalOrder;
  for (int b = 0; b < 40; ++b) {
    std::vector<int32_t> block(64, 0);
    // DC values climb from -1023 on multiples of 3 and fall from 953 on the others, so the coded
    // differences swing widely in both directions.
    block[0] = b % 3 == 0 ? -1023 + 51 * b : 1000 - 47 * b;
    for (int k = 1; k < 64; ++k) {
      state = state * 1664525u + 1013904223u;
      // The divisor cycles through 1, 5, 9, 13 and 17. With 1, each AC position gets a random
      // value; with 17, about one in seventeen does, which leaves the long zero runs. Values lie
      // between -1023 and 1023.
      if ((state >> 24) % (1 + b % 5 * 4) == 0) block[natural[k]] = static_cast<int32_t>((state >> 8) % 2047) - 1023;
    }
    // A nonzero coefficient at zigzag position 63 ends the block by itself, so no end-of-block
    // code follows it.
    if (b % 4 == 1) block[natural[63]] = -1;
    // Comes after the line above on purpose: block 9 meets both conditions and still ends up with
    // DC alone.
    if (b % 7 == 2) std::fill(block.begin() + 1, block.end(), 0);
    if (b == 5) block[natural[40]] = 1023;
    blocks.push_back(block);
  }
  const Bytes whole = StreamOfBlocks(blocks, 1 << 16);
  std::vector<int32_t> expected;
  for (const auto& block : blocks) expected.insert(expected.end(), block.begin(), block.end());
  EXPECT_EQ(LibjpegCoefficients(whole), expected);
  // The buffer size may only decide where coding pauses. Sizes 1, 2 and 5 break it inside codes,
  // stuffed pairs and the header, and the joined bytes must equal the run with one large buffer.
  for (uint32_t chunk : {1u, 2u, 5u}) EXPECT_EQ(StreamOfBlocks(blocks, chunk), whole) << chunk;
}

TEST(JpegComponentEncoder, StuffsZeroAfterFFAndCodesDcAloneWithoutAcTable) {
  // DC difference -2047: category 11 (111111110), then 11 bits of -2048 (all 0); then end of block 1010.
  std::vector<int32_t> block(64, 0);
  block[0] = -2047;
  // The 9 + 11 + 4 bits form FF 00 0A. The FF needs a stuffed 00 behind it, which gives FF 00 00
  // 0A ahead of the EOI marker.
  Bytes scan = StreamOfBlocks({block}, 64);
  // 24 bits end on a byte boundary: no padding before EOI.
  EXPECT_EQ(Bytes(scan.end() - 6, scan.end()), (Bytes{0xFF, 0x00, 0x00, 0x0A, 0xFF, 0xD9}));
  // Without an AC table no end-of-block code is written: the category and its bits alone.
  block[0] = 1;
  block[5] = 9;  // ignored
  scan = StreamOfBlocks({block}, 64, false);
  // A difference of 1 is category 1, code 010, followed by the bit 1; four 1 bits then pad 0101 to
  // 01011111.
  EXPECT_EQ(Bytes(scan.end() - 3, scan.end()), (Bytes{0b01011111, 0xFF, 0xD9}));
}

TEST(JpegQuantisation, ReciprocalEntriesFoldTheAanScale) {
  const double pi = std::acos(-1.0);
  // Scale that the AAN transform leaves on row or column k. Folding it into the quantiser spares
  // the DCT those multiplications: entry 1 is 65536 / 1.38704, about 47249.
  const auto s = [&](int k) { return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * pi / 16); };
  int32_t entries[64];
  BuildQuantEncodeTable(nullptr, entries);
  EXPECT_EQ(entries[0], 65536);
  EXPECT_EQ(entries[1], 47249);
  EXPECT_EQ(entries[63], 860952);
  const JpegTables& t = GetJpegTables();
  for (int table = 0; table < 2; ++table) {
    BuildQuantEncodeTable(t.defaultQuant[table], entries);
    for (int p = 0; p < 64; ++p) {
      // The table's first byte holds precision and id, and its values are in zigzag order, while p
      // counts in natural order; hence the 1 + zigzagIndex.
      const double q = t.defaultQuant[table][1 + t.zigzagIndex[p]];
      EXPECT_NEAR(entries[p], 65536.0 / (q * s(p >> 3) * s(p & 7)), 1.0) << table << " " << p;
    }
  }
  // 16-bit entries, and a zero entry read as 1 rather than divided by.
  uint8_t wide[129] = {0x10};
  // The leading 0x10 announces big-endian 16-bit values, so 0x01 0x00 is 256 and the entry becomes
  // 65536 / 256 = 256. The remaining values are 0 and must act as 1, giving entry 1 the same 47249
  // as with no table.
  wide[1] = 0x01;  // entry 0: 256
  wide[2] = 0x00;
  BuildQuantEncodeTable(wide, entries);
  EXPECT_EQ(entries[0], 256);
  EXPECT_EQ(entries[1], 47249);
}

TEST(JpegForwardDct, MatchesTheExactTransform) {
  const double pi = std::acos(-1.0);
  int32_t unit[64], annexK[64], coefficients[64];
  BuildQuantEncodeTable(nullptr, unit);
  BuildQuantEncodeTable(GetJpegTables().defaultQuant[0], annexK);
  uint32_t state = 3;
  int worstUnit = 0, worstQuantised = 0;
  double sumUnit = 0;
  for (int trial = 0; trial < 300; ++trial) {
    uint8_t samples[64];
    for (int i = 0; i < 64; ++i) {
      state = state * 1664525u + 1013904223u;
      // Every third block is noise over the full range; the others are a horizontal ramp with
      // noise below 24, closer to picture content.
      const int noise = static_cast<int>((state >> 24) % (trial % 3 == 0 ? 256 : 24));
      samples[i] = trial % 3 == 0 ? static_cast<uint8_t>(noise)
                                  : static_cast<uint8_t>(std::clamp(40 + trial % 150 + 6 * (i & 7) + noise, 0, 255));
    }
    // Flat blocks reach the DC limits: 255 gives 127 * 64 / 8 = 1016 and 0 gives -1024. The random
    // state has already advanced, so later blocks are not affected.
    if (trial == 1) std::fill(samples, samples + 64, 255);
    if (trial == 2) std::fill(samples, samples + 64, 0);
    double exact[64];
    for (int v = 0; v < 8; ++v) {
      for (int u = 0; u < 8; ++u) {
        double sum = 0;
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x)
            sum += (samples[y * 8 + x] - 128) * std::cos((2 * x + 1) * u * pi / 16) * std::cos((2 * y + 1) * v * pi / 16);
        // The textbook 8x8 DCT: 1/4 times the double sum, with a factor of sqrt(1/2) for each zero
        // frequency. It is stored with v as the row, the natural order that ForwardDct uses.
        exact[v * 8 + u] = sum * (u ? 1 : std::sqrt(0.5)) * (v ? 1 : std::sqrt(0.5)) / 4;
      }
    }
    ForwardDct(samples, unit, coefficients);
    for (int i = 0; i < 64; ++i) {
      // With unit entries the results are plain rounded coefficients and can be compared directly
      // with the exact ones.
      const int d = std::abs(coefficients[i] - static_cast<int>(std::lround(exact[i])));
      worstUnit = std::max(worstUnit, d);
      sumUnit += d;
    }
    ForwardDct(samples, annexK, coefficients);
    for (int i = 0; i < 64; ++i) {
      const double q = GetJpegTables().defaultQuant[0][1 + GetJpegTables().zigzagIndex[i]];
      worstQuantised = std::max(worstQuantised, std::abs(coefficients[i] - static_cast<int>(std::lround(exact[i] / q))));
    }
  }
  // Without quantisation the fixed-point error shows most, so 2 is allowed but the mean over 19200
  // coefficients must stay under 0.3. Division by real table values hides most of it, leaving at
  // most one step.
  EXPECT_LE(worstUnit, 2);
  EXPECT_LT(sumUnit / (300 * 64), 0.3);
  EXPECT_LE(worstQuantised, 1);
}

// The vector forms against the portable ones, bit for bit: the forward DCT over noise, flat and
// extreme blocks with the Annex K tables, unit entries (q = 1) and 16-bit tables of large divisors;
// the split of interleaved rows and the 2 x 2 fetch from a plane.
TEST(JpegForwardDct, VectorFormsMatchPortable) {
  if (!JpegHasAvx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::vector<std::array<int32_t, 64>> tables(4);
  BuildQuantEncodeTable(nullptr, tables[0].data());
  BuildQuantEncodeTable(GetJpegTables().defaultQuant[0], tables[1].data());
  BuildQuantEncodeTable(GetJpegTables().defaultQuant[1], tables[2].data());
  uint8_t wide[129] = {0x10};
  for (int z = 0; z < 64; ++z) {
    // High byte 4z + 1 and low byte 37z modulo 256 give divisors from 256 up to 64795, which makes
    // the reciprocals very small.
    wide[1 + 2 * z] = static_cast<uint8_t>(z * 4 + 1);
    wide[2 + 2 * z] = static_cast<uint8_t>(z * 37);
  }
  BuildQuantEncodeTable(wide, tables[3].data());
  uint32_t state = 11;
  for (int trial = 0; trial < 4000; ++trial) {
    uint8_t samples[64];
    for (int i = 0; i < 64; ++i) {
      state = state * 1664525u + 1013904223u;
      const uint8_t noise = static_cast<uint8_t>(state >> 24);
      switch (trial % 4) {
        case 0: samples[i] = noise; break;
        // trial >> 2 grows by one between checkerboard trials, so the pattern alternates between
        // its two phases.
        case 1: samples[i] = ((i >> 3) + i + (trial >> 2)) & 1 ? 255 : 0; break;  // checkerboards, the extremes
        case 2: samples[i] = static_cast<uint8_t>(trial & 255); break;            // flat
        default: samples[i] = noise & 1 ? 255 : 0; break;
      }
    }
    for (const auto& entries : tables) {
      int32_t vector[64], portable[64];
      // The return value tells whether the vector form ran; without this check the comparison
      // could read an output that was never filled.
      ASSERT_TRUE(ForwardDctAvx2(samples, entries.data(), vector));
      ForwardDctPortable(samples, entries.data(), portable);
      ASSERT_TRUE(std::equal(vector, vector + 64, portable)) << trial;
    }
  }
  // 61 is no multiple of 8, 16 or 32, so a split that works in vector steps also has leftover
  // pixels to get right.
  const uint32_t pixels = 61;
  Bytes row(pixels * 3), planes(pixels * 3), expected(pixels * 3);
  for (uint32_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 7 + 3);
  SplitRow3(row.data(), pixels, planes.data(), planes.data() + pixels, planes.data() + 2 * pixels);
  for (uint32_t i = 0; i < pixels; ++i)
    for (uint32_t c = 0; c < 3; ++c) expected[c * pixels + i] = row[i * 3 + c];
  EXPECT_EQ(planes, expected);
  Bytes plane(16 * 20);
  for (uint32_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(i * 89 + (i >> 3) * 13);
  uint8_t vector[64];
  // Starts two bytes into rows of 20 and needs 16 columns, so a wrong stride or offset picks up
  // different bytes. The expected average is truncated, with no rounding term.
  ASSERT_TRUE(FetchBlock22Avx2(plane.data() + 2, 20, vector));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const uint8_t* p = plane.data() + 2 + 2 * y * 20 + 2 * x;
      EXPECT_EQ(vector[y * 8 + x], (p[0] + p[1] + p[20] + p[21]) >> 2) << x << "," << y;
    }
}

TEST(JpegFetchBlock, AveragesTheCoveredPixels) {
  // Two components per pixel; component 1 is x + 4y, so the average over hf x vf pixels from (hf i, vf j)
  // is hf i + 4 vf j + (hf - 1) / 2 + 4 (vf - 1) / 2, truncated.
  const uint32_t w = 32, h = 32, step = 2;
  Bytes buffer(w * h * step);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Component 0 is filled with 255 so that a fetch reading the wrong byte of a pixel shows at
      // once. Component 1 peaks at 31 + 4 * 31 = 155 and never wraps.
      buffer[(y * w + x) * step] = 255;
      buffer[(y * w + x) * step + 1] = static_cast<uint8_t>(x + 4 * y);
    }
  const struct {
    int hf, vf, a, b, c;  // sample (i, j) = a i + b j + c
  } cases[] = {{1, 1, 1, 4, 0}, {2, 1, 2, 4, 0}, {1, 2, 1, 8, 2}, {2, 2, 2, 8, 2}, {4, 2, 4, 8, 3},
               {2, 4, 2, 16, 6}, {4, 4, 4, 16, 7}};
  for (const auto& c : cases) {
    uint8_t samples[64];
    // The offset of 1 selects the component, step leads to the next pixel and w * step to the next
    // row. The largest case, 4x4, covers exactly the 32 x 32 pixels.
    FetchBlock(buffer.data() + 1, w * step, step, c.hf, c.vf, samples);
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i) ASSERT_EQ(samples[j * 8 + i], c.a * i + c.b * j + c.c) << c.hf << "x" << c.vf;
  }
}

// libjpeg's own baseline stream at the quality, with Annex K's Huffman tables, from samples already
// in the stored colour space.
Bytes LibjpegBaseline(const Bytes& image, int width, int height, int components, int quality, int h, int v) {
  jpeg_compress_struct c{};
  Trap trap{};
  c.err = jpeg_std_error(&trap.pub);
  trap.pub.error_exit = JumpOnError;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (setjmp(trap.jump)) {
    jpeg_destroy_compress(&c);
    std::free(out);
    return {};
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = components;
  // Input and stored colour spaces are the same, so libjpeg converts nothing and its loss comes
  // from subsampling, DCT and quantisation alone.
  const J_COLOR_SPACE space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_YCbCr : JCS_YCCK;
  c.in_color_space = space;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, space);
  jpeg_set_quality(&c, quality, TRUE);
  // Cleared after jpeg_set_colorspace, which turns these markers on according to the colour space.
  c.write_JFIF_header = FALSE;
  c.write_Adobe_marker = FALSE;
  c.comp_info[0].h_samp_factor = h;
  c.comp_info[0].v_samp_factor = v;
  // Only component 0 takes h and v; the others stay at 1x1 and are therefore the subsampled ones
  // whenever h or v exceeds 1.
  for (int i = 1; i < components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPROW> rows(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y)
    rows[static_cast<size_t>(y)] = const_cast<uint8_t*>(image.data()) + static_cast<size_t>(y) * width * components;
  jpeg_write_scanlines(&c, rows.data(), static_cast<JDIMENSION>(height));
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes result(out, out + size);
  std::free(out);
  return result;
}

struct Stream {
  uint32_t width, height;
  int components, h, v, quality;
};

// Leaves out the picture size, which EncodeWithOwn takes separately, and keeps the default chunk
// sizes of OwnRun.
OwnRun RunOf(const Stream& c) {
  OwnRun run;
  run.quality = c.quality;
  run.components = c.components;
  run.h = c.h;
  run.v = c.v;
  return run;
}

TEST(JpegFrameEncoder, StreamsDecodeAsWellAsLibjpegsOwn) {
  const Stream cases[] = {
      {64, 48, 3, 2, 2, 75}, {17, 9, 3, 2, 2, 75}, {33, 17, 3, 2, 1, 75}, {40, 24, 3, 1, 1, 90},
      {61, 43, 1, 1, 1, 75}, {20, 12, 4, 1, 1, 75}, {37, 21, 3, 4, 1, 75}, {19, 35, 3, 1, 2, 50},
      {1, 1, 3, 1, 1, 100},  {130, 90, 3, 2, 2, 30}, {8, 8, 1, 1, 1, 100},
  };
  for (const Stream& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " n" << c.components << " " << c.h << "x"
                                    << c.v << " q" << c.quality);
    const Bytes image = MakeSmoothImage(static_cast<int>(c.width), static_cast<int>(c.height), c.components, 5);
    OwnRun run = RunOf(c);
    const EncodeResult own = EncodeWithOwn(image.data(), c.width, c.height, run);
    ASSERT_EQ(own.status, kJpegDone);
    // Called without rgb, so the components come back as coded and can be measured directly
    // against the input image.
    const Decoded d = Reference(own.bytes);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.rowsRead, static_cast<int>(c.height));
    ASSERT_EQ(d.pixels.size(), image.size());
    const double ownPsnr = Psnr(d.pixels.data(), image.data(), image.size());

    const Bytes theirs = LibjpegBaseline(image, static_cast<int>(c.width), static_cast<int>(c.height), c.components,
                                         c.quality, c.h, c.v);
    const Decoded e = Reference(theirs);
    ASSERT_TRUE(e.ok);
    const double theirPsnr = Psnr(e.pixels.data(), image.data(), image.size());
    // Measured against libjpeg on the same image and settings, with half a decibel of slack. The
    // fixed floor of 30 below applies only from quality 75, since the coarser cases may rightly
    // fall under it.
    EXPECT_GE(ownPsnr, theirPsnr - 0.5) << "libjpeg " << theirPsnr;
    if (c.quality >= 75) {
      EXPECT_GE(ownPsnr, 30.0);
    }
    // The same quantisation and Huffman table segments as libjpeg writes.
    std::vector<Bytes> ownTables, theirTables;
    for (const MarkerSegment& s : HeaderSegments(own.bytes))
      if (s.marker == kDqt || s.marker == kDht) ownTables.push_back(s.payload);
    for (const MarkerSegment& s : HeaderSegments(theirs))
      if (s.marker == kDqt || s.marker == kDht) theirTables.push_back(s.payload);
    // Payloads are joined before comparing, so tables may be split among segments differently, but
    // their order and bytes must match.
    Bytes ownJoined, theirJoined;
    for (const Bytes& b : ownTables) ownJoined.insert(ownJoined.end(), b.begin(), b.end());
    for (const Bytes& b : theirTables) theirJoined.insert(theirJoined.end(), b.begin(), b.end());
    EXPECT_EQ(ownJoined, theirJoined);

    // Our decoder reads it as libjpeg does, within the tolerance of its fast IDCT.
    const RunResult mine = RunCodec(own.bytes);
    ASSERT_EQ(mine.status, kJpegEndOfImage);
    ASSERT_EQ(mine.pixels.size(), d.pixels.size());
    EXPECT_LE(Compare(mine.pixels.data(), d.pixels.data(), d.pixels.size()).max, 4);

    // Output buffers smaller than one segment, rows cut anywhere: the same bytes.
    for (const auto& [in, out] : std::vector<std::pair<size_t, uint32_t>>{{1, 1}, {5, 3}, {0, 7}}) {
      // Only the two chunk sizes change between these runs, so a difference from own.bytes can
      // come only from where the buffers break.
      run.inputChunk = in;
      run.outputChunk = out;
      const EncodeResult piecewise = EncodeWithOwn(image.data(), c.width, c.height, run);
      EXPECT_EQ(piecewise.status, kJpegDone);
      EXPECT_EQ(piecewise.bytes, own.bytes) << in << "/" << out;
    }
  }
}

// The bytes of whole streams stay what they have been (FNV-1a of the stream), whatever the output
// buffer: faster paths must not move a single bit.
TEST(JpegFrameEncoder, StreamBytesStayFixed) {
  const struct {
    Stream stream;
    size_t size;
    uint64_t fnv;
  } cases[] = {{{96, 80, 3, 2, 2, 75}, 1431, 0xac4aa1256f06c72full},
               {{203, 61, 3, 2, 1, 90}, 3532, 0x67487b6460c9c204ull},
               {{77, 45, 1, 1, 1, 50}, 508, 0x33b3d66db368c6afull},
               {{40, 24, 4, 1, 2, 100}, 1927, 0xc97fc5de6e6075aaull}};
  for (const auto& [c, size, expected] : cases) {
    const Bytes image = MakeSmoothImage(static_cast<int>(c.width), static_cast<int>(c.height), c.components, 5);
    OwnRun run = RunOf(c);
    // Chunk 1 interrupts the output after every byte, 8192 hardly at all; both must match the same
    // recorded values. An intended change to the stream calls for new sizes and hashes in the
    // table.
    for (uint32_t chunk : {1u, 8192u}) {
      run.outputChunk = chunk;
      const EncodeResult r = EncodeWithOwn(image.data(), c.width, c.height, run);
      ASSERT_EQ(r.status, kJpegDone);
      uint64_t fnv = 1469598103934665603ull;
      for (uint8_t b : r.bytes) fnv = (fnv ^ b) * 1099511628211ull;
      EXPECT_EQ(r.bytes.size(), size) << c.width << "x" << c.height << " chunk " << chunk;
      EXPECT_EQ(fnv, expected) << c.width << "x" << c.height << " chunk " << chunk;
    }
  }
}

TEST(JpegFrameEncoder, AnnexKTableBytes) {
  const Bytes image = MakeSmoothImage(8, 8, 3);
  OwnRun run;
  // Quality 50 is the point where the Annex K tables are used unscaled, so the published values
  // can be expected as they stand.
  run.quality = 50;
  const EncodeResult own = EncodeWithOwn(image.data(), 8, 8, run);
  ASSERT_EQ(own.status, kJpegDone);
  const std::vector<MarkerSegment> segments = HeaderSegments(own.bytes);
  Bytes dqt, dht;
  for (const MarkerSegment& s : segments) {
    if (s.marker == kDqt) dqt.insert(dqt.end(), s.payload.begin(), s.payload.end());
    if (s.marker == kDht) dht.insert(dht.end(), s.payload.begin(), s.payload.end());
  }
  // K.1 in zigzag order, then K.2's start.
  ASSERT_EQ(dqt.size(), 130u);
  EXPECT_EQ(Bytes(dqt.begin(), dqt.begin() + 11), (Bytes{0x00, 16, 11, 12, 14, 12, 10, 16, 14, 13, 14}));
  EXPECT_EQ(Bytes(dqt.begin() + 65, dqt.begin() + 70), (Bytes{0x01, 17, 18, 18, 24}));
  // K.3: DC luminance counts and symbols; K.5 starts with counts 0 2 1 3 3 2 4 3 5 5 4 4 0 0 1 0x7D.
  ASSERT_GE(dht.size(), 29u + 17u);
  // One class and id byte, sixteen counts and twelve symbols make 29 bytes; the AC luminance
  // record begins right after them with 0x10, class 1 and id 0.
  EXPECT_EQ(Bytes(dht.begin(), dht.begin() + 29),
            (Bytes{0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(Bytes(dht.begin() + 29, dht.begin() + 46),
            (Bytes{0x10, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D}));
}

TEST(JpegFrameEncoder, RefusesScansItCannotCode) {
  JpegSegmentWriter writer;
  JpegFrameEncoder encoder;
  encoder.SetWriter(&writer);
  EXPECT_EQ(encoder.EncodeScan(), kJpegEncoderFailed);  // no scan header

  const auto frame = [](uint8_t marker, std::vector<JpegFrameComponent> components, uint8_t precision = 8) {
    auto* f = new JpegFrameHeader(marker, 0);
    f->precision = precision;
    f->width = f->height = 16;
    f->componentCount = static_cast<uint8_t>(components.size());
    // Three bytes per component: id, both sampling factors packed as nibbles, and the quantisation
    // table number.
    f->components = static_cast<JpegFrameComponent*>(qk_malloc(static_cast<int64_t>(3 * components.size())));
    std::copy(components.begin(), components.end(), f->components);
    return f;
  };
  const auto scan = [](std::vector<uint8_t> ids) {
    auto* s = new JpegScanHeader(kSos, 0);
    s->componentCount = static_cast<uint8_t>(ids.size());
    // An SOS length covers itself, the component count, two bytes per selector and three closing
    // bytes: 6 + 2n, so 8 for one component.
    s->length = static_cast<uint16_t>(6 + 2 * ids.size());
    s->selectors = static_cast<JpegScanSelector*>(qk_malloc(static_cast<int64_t>(2 * ids.size())));
    for (size_t i = 0; i < ids.size(); ++i) s->selectors[i] = {ids[i], 0x00};
    s->se = 63;
    return s;
  };
  // Only the DC luminance table is supplied, yet one scan below is expected to be accepted: a
  // missing AC table alone does not make the encoder refuse.
  JpegHuffmanTableSegment dht(kDht, 0);
  ASSERT_TRUE(dht.tables.Add(const_cast<uint8_t*>(GetJpegTables().standardHuffman[0])));
  dht.complete = 1;
  // The rows vary one obstacle at a time: a scan with no frame, 12-bit samples, a sampling factor
  // of 3, an MCU of 16 + 1 + 1 = 18 blocks where the standard allows ten, a scan of the subsampled
  // component alone, and a selector naming no component of the frame. The 0x22 component scanned
  // alone is the one accepted case.
  struct Case {
    JpegFrameHeader* frame;
    JpegScanHeader* scan;
    HRESULT frameStatus, scanStatus;
  } cases[] = {
      {frame(0xC2, {{1, 0x11, 0}}), scan({1}), kJpegDone, kJpegInvalidStructure},  // progressive: not taken
      {frame(0xC0, {{1, 0x11, 0}}, 12), scan({1}), kJpegInvalidStructure, kJpegInvalidStructure},
      {frame(0xC0, {{1, 0x31, 0}, {2, 0x11, 0}}), scan({1, 2}), kJpegInvalidStructure, kJpegInvalidStructure},
      {frame(0xC0, {{1, 0x44, 0}, {2, 0x11, 0}, {3, 0x11, 0}}), scan({1, 2, 3}), kJpegDone, kJpegInvalidStructure},
      {frame(0xC0, {{1, 0x22, 0}, {2, 0x11, 0}}), scan({2}), kJpegDone, kJpegInvalidStructure},
      {frame(0xC0, {{1, 0x22, 0}, {2, 0x11, 0}}), scan({1}), kJpegDone, kJpegDone},
      {frame(0xC0, {{1, 0x11, 0}}), scan({7}), kJpegDone, kJpegInvalidStructure},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A fresh encoder for each case keeps a refused header from influencing the next one.
    JpegFrameEncoder e;
    e.SetWriter(&writer);
    EXPECT_EQ(e.TakeSegment(&dht), kJpegDone);
    // The progressive frame is never handed over, so its frameStatus is not checked and its scan
    // arrives without a frame.
    if (cases[i].frame->marker != 0xC2) {
      EXPECT_EQ(e.TakeSegment(cases[i].frame), cases[i].frameStatus) << i;
    }
    EXPECT_EQ(e.TakeSegment(cases[i].scan), cases[i].scanStatus) << i;
    if (cases[i].scanStatus != kJpegDone) {
      // A refused scan must not leave anything behind that EncodeScan would start coding.
      EXPECT_EQ(e.EncodeScan(), kJpegEncoderFailed) << i;
    }
    delete cases[i].frame;
    delete cases[i].scan;
  }
}

TEST(JpegFrameEncoder, OutOfMemoryIsReportedNeverPassedAsAWholeStream) {
  const Bytes image = MakeSmoothImage(40, 24, 3);
  OwnRun run;
  run.outputChunk = 16;  // the writer's overflow grows at every segment
  // Made before any failures are injected, to serve as the complete stream for the trials.
  const EncodeResult expected = EncodeWithOwn(image.data(), 40, 24, run);
  ASSERT_EQ(expected.status, kJpegDone);
  for (AllocationFailures mode : kFailureModes) {
    const int64_t allocations = WalkAllocationFailures([&](int64_t n) {
      // Declared outside both callables because the first stores the result and the second judges
      // it.
      HRESULT status = 0;
      return RunTrial(
          n, mode,
          [&] {
            const EncodeResult r = EncodeWithOwn(image.data(), 40, 24, run);
            status = r.status;
            return r.status == kJpegDone && r.bytes == expected.bytes;
          },
          [&](bool failed, bool ok) {
            // Accepts just two outcomes: the complete, identical stream, or kJpegOutOfMemory when
            // an allocation really failed. A run that reports kJpegDone with different bytes makes
            // ok false and fails here.
            EXPECT_TRUE(ok || (failed && status == kJpegOutOfMemory)) << n << " " << std::hex << status;
          });
    });
    // Guards against a walk that meets hardly any allocations and so passes without testing
    // anything.
    EXPECT_GT(allocations, 5);
  }
}

}  // namespace
}  // namespace qk::test::jpeg
