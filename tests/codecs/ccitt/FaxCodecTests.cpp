/*
 * Tests the CCITT fax codec in both directions: on streams coded by libtiff, on hand-written bit
 * strings, on its own output read back, on garbage and under failing allocations. Whole streams go
 * through RunCodec, which steps the codec and answers its requests for input or output space until
 * a final step result remains. Tests that watch single steps or memory use drive the codec
 * directly. Either way the order is mode, size, reset, buffers, then steps. Decoding runs pass 0
 * rows, so the height comes from the data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "codecs/ccitt/FaxCodec.h"
#include "support/BitText.h"
#include "support/FailAllocations.h"

namespace qk::codecs {
namespace {

struct Result {
  std::vector<uint8_t> out;
  // Stays -1 when the size or the reset is refused, which tells a run that never stepped from one
  // that ended.
  int step = -1;
  uint64_t inputBytesLeft = 0;
};

// Runs the codec over `input`, fed and drained `chunk` bytes at a time.
Result RunCodec(bool encode, uint32_t mode, uint32_t columns, uint32_t rows, const std::vector<uint8_t>& input,
           uint32_t chunk) {
  FaxCodec codec;
  codec.mode = mode;
  Result r;
  if (codec.SetSize(columns, rows) != kFaxOk) return r;
  if ((encode ? codec.ResetEncoder() : codec.ResetDecoder()) != kFaxOk) return r;
  std::vector<uint8_t> buf(chunk);
  size_t fed = 0;
  // Starts with an empty input window, so the first bytes arrive through the same kFaxNeedInput
  // branch as later ones.
  codec.in.SetInput(input.data(), 0);
  codec.out.Set(buf.data(), chunk);
  // The bound turns a codec that never finishes into a failed expectation instead of a hung test.
  for (int guard = 0; guard < 10000000; ++guard) {
    r.step = encode ? codec.EncodeStep() : codec.DecodeStep();
    // The drained bytes are copied out before Set hands the same buffer back, as the next step
    // overwrites it.
    if (r.step == kFaxOutputFull) {
      r.out.insert(r.out.end(), buf.begin(), buf.begin() + codec.out.bytePos);
      codec.out.Set(buf.data(), chunk);
      continue;
    }
    // Once all input has been fed, kFaxNeedInput falls through to the break and becomes the final
    // step. That is the normal end of a stream without an end-of-block code.
    if (r.step == kFaxNeedInput && fed < input.size()) {
      uint32_t take = static_cast<uint32_t>(std::min<size_t>(chunk, input.size() - fed));
      codec.in.SetInput(input.data() + fed, take);
      fed += take;
      continue;
    }
    if (r.step == kFaxRowDone && !encode) continue;
    break;
  }
  // A partly filled last byte counts as a whole one: with bytePos 3 and bitOffset 5, four bytes
  // are taken.
  r.out.insert(r.out.end(), buf.begin(), buf.begin() + codec.out.bytePos + (codec.out.bitOffset ? 1 : 0));
  // Adds the bytes never fed to those fed but not yet read from the current window.
  r.inputBytesLeft = input.size() - fed + codec.in.size - codec.in.bytePos;
  return r;
}

// Pixel x of row y in byte-padded rows, 1 = black whatever the polarity.
bool Black(const std::vector<uint8_t>& rows, uint32_t columns, uint32_t x, uint32_t y, bool blackIs1) {
  // The leftmost pixel is the top bit of its byte. With 10 columns the stride is 2, so pixel (9,
  // 1) lies in byte 1 * 2 + 1 = 3, shifted down by 7 - 1 = 6.
  uint32_t stride = (columns + 7) / 8;
  bool bit = (rows[y * stride + x / 8] >> (7 - x % 8)) & 1;
  return bit == blackIs1;
}

// kFaxTwoD alone selects Group 4. Joined with kFaxGroup3 it selects Group 3 with mixed one- and
// two-dimensional rows, as in kG3Mixed.
constexpr uint32_t kG4 = kFaxRowPad8 | kFaxNoEolYet | kFaxTwoD;
constexpr uint32_t kG3 = kFaxRowPad8 | kFaxNoEolYet | kFaxGroup3;
constexpr uint32_t kG3Mixed = kG3 | kFaxTwoD;

// A 40 x 12 image of stripes, pixel (x, y) black when (x / (1 + y % 7)) is odd, coded by libtiff.
const std::vector<uint8_t> kStripesG4 = {
    0x23, 0xA2, 0x3A, 0x23, 0xA2, 0x3A, 0x23, 0xA2, 0x3A, 0x23, 0xA2, 0x3A, 0x23, 0xA2, 0x3A, 0x23, 0xA2, 0x3A, 0x23,
    0xA2, 0x3A, 0x23, 0xA2, 0x3A, 0x23, 0xA2, 0x3A, 0x04, 0x12, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xB0, 0xD5, 0x86, 0xAC,
    0x35, 0x76, 0x18, 0x30, 0x95, 0x86, 0x0E, 0xC3, 0x06, 0x4F, 0x02, 0x56, 0x18, 0x32, 0x5C, 0x4A, 0xD8, 0x60, 0xC8,
    0xFC, 0x99, 0xA9, 0x1D, 0x11, 0xD0, 0x45, 0x0E, 0x50, 0xE5, 0x0E, 0x11, 0x1D, 0x11, 0xD1, 0x1D, 0x04, 0x50, 0xE5,
    0x0E, 0x50, 0xE1, 0x11, 0xD1, 0x1D, 0x11, 0xD0, 0x45, 0x0E, 0x50, 0xE1, 0x2B, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0x0D,
    0x58, 0x6A, 0xC3, 0x57, 0x61, 0x83, 0x09, 0x58, 0x60, 0xEC, 0x30, 0x64, 0xF0, 0x25, 0x00, 0x10, 0x01};
const std::vector<uint8_t> kStripesG3TwoD = {
    0x00, 0x18, 0xE8, 0x74, 0x3A, 0x1D, 0x0E, 0x87, 0x43, 0xA1, 0xD0, 0xE8, 0x74, 0x3A, 0x1D, 0x0E, 0x87, 0x43, 0xA1,
    0xD0, 0xE8, 0x74, 0x3A, 0x1D, 0x00, 0x09, 0xDD, 0xDD, 0xDD, 0xDD, 0xDC, 0x00, 0x71, 0x45, 0x14, 0x51, 0x45, 0x08,
    0x00, 0x4C, 0x30, 0x61, 0x2B, 0x0C, 0x1C, 0x00, 0x78, 0x78, 0x78, 0x78, 0x60, 0x02, 0x61, 0x83, 0x25, 0xC4, 0xAC,
    0x00, 0x7E, 0x3F, 0x1F, 0x98, 0x00, 0x88, 0xE8, 0x8E, 0x82, 0x28, 0x72, 0x87, 0x28, 0x70, 0x88, 0xE8, 0x8E, 0x88,
    0xE8, 0x22, 0x87, 0x28, 0x72, 0x87, 0x08, 0x8E, 0x88, 0xE8, 0x8E, 0x82, 0x28, 0x72, 0x87, 0x09, 0x40, 0x06, 0xFB,
    0xEF, 0xBE, 0xFB, 0xEF, 0xBE, 0xFB, 0xE0, 0x02, 0x61, 0xAB, 0x0D, 0x58, 0x6A, 0xE0, 0x03, 0xB7, 0x6E, 0xDD, 0xBB,
    0x60, 0x02, 0x61, 0x83, 0x27, 0x81, 0x28};
const std::vector<uint8_t> kStripesG3Fill = {
    0x00, 0x01, 0x1D, 0x0E, 0x87, 0x43, 0xA1, 0xD0, 0xE8, 0x74, 0x3A, 0x1D, 0x0E, 0x87, 0x43, 0xA1, 0xD0, 0xE8, 0x74,
    0x3A, 0x1D, 0x0E, 0x87, 0x43, 0xA0, 0x01, 0x7D, 0xF7, 0xDF, 0x7D, 0xF7, 0xDF, 0x7D, 0xF0, 0x01, 0x8A, 0x28, 0xA2,
    0x8A, 0x28, 0x40, 0x01, 0xB7, 0x6E, 0xDD, 0xBB, 0x60, 0x01, 0xC3, 0xC3, 0xC3, 0xC3, 0x00, 0x01, 0xE2, 0xE2, 0xE2,
    0xB0, 0x01, 0xF1, 0xF8, 0xFC, 0xC0, 0x01, 0x1D, 0x0E, 0x87, 0x43, 0xA1, 0xD0, 0xE8, 0x74, 0x3A, 0x1D, 0x0E, 0x87,
    0x43, 0xA1, 0xD0, 0xE8, 0x74, 0x3A, 0x1D, 0x0E, 0x87, 0x43, 0xA0, 0x01, 0x7D, 0xF7, 0xDF, 0x7D, 0xF7, 0xDF, 0x7D,
    0xF0, 0x01, 0x8A, 0x28, 0xA2, 0x8A, 0x28, 0x40, 0x01, 0xB7, 0x6E, 0xDD, 0xBB, 0x60, 0x01, 0xC3, 0xC3, 0xC3, 0xC3};

TEST(FaxCodec, DecodesLibtiffStreamsFedWholeAndByteByByte) {
  struct Case {
    const char* name;
    const std::vector<uint8_t>* data;
    uint32_t mode;
  };
  const Case cases[] = {{"G4", &kStripesG4, kG4},
                        {"G3 2-D", &kStripesG3TwoD, kG3Mixed | kFaxEndOfLine},
                        {"G3 fill", &kStripesG3Fill, kG3 | kFaxEndOfLine}};
  for (const Case& c : cases)
    for (bool blackIs1 : {false, true})
      for (uint32_t chunk : {1u, 5u, 4096u}) {
        // A chunk of 1 makes the decoder run out of input in the middle of codes and out of space
        // after each byte, so its state has to survive between steps. 4096 holds the whole stream
        // and image at once.
        Result r = RunCodec(false, c.mode | (blackIs1 ? kFaxBlackIs1 : 0), 40, 0, *c.data, chunk);
        // 40 columns take 5 bytes, so the 12 rows give 60 bytes. An exact size also shows that the
        // end code adds no row.
        ASSERT_EQ(r.out.size(), 5u * 12) << c.name << " chunk " << chunk;
        for (uint32_t y = 0; y < 12; ++y)
          for (uint32_t x = 0; x < 40; ++x)
            ASSERT_EQ(Black(r.out, 40, x, y, blackIs1), ((x / (1 + y % 7)) & 1) != 0)
                << c.name << " chunk " << chunk << " at " << x << "," << y;
      }
}

TEST(FaxCodec, WhiteRowFromMakeUpAndTerminatingCodes) {
  // Make-up 1728, terminating 0.
  std::vector<uint8_t> data = test::BitsFromText("010011011 00110101");
  for (bool blackIs1 : {false, true}) {
    // 1728 pixels fill 216 bytes exactly, so no padding bits blur the check. White is a set bit
    // unless kFaxBlackIs1 is given, hence 0xFF against 0x00.
    Result r = RunCodec(false, kG3 | (blackIs1 ? kFaxBlackIs1 : 0), 1728, 0, data, 64);
    ASSERT_EQ(r.out.size(), 216u);
    EXPECT_TRUE(std::all_of(r.out.begin(), r.out.end(), [&](uint8_t b) { return b == (blackIs1 ? 0x00 : 0xFF); }));
  }
}

TEST(FaxCodec, LongRunsRepeatTheLongestMakeUpCode) {
  std::vector<uint8_t> row(375, 0xFF);  // 3000 white pixels
  // 3000 = 2560 + 384 + 56, which takes 12 + 8 + 8 = 28 bits. Only those are compared, leaving out
  // whatever fills the last byte.
  Result r = RunCodec(true, kG3, 3000, 1, row, 64);
  // Make-up 2560, make-up 384, terminating 56.
  EXPECT_EQ(test::TextFromBits(r.out, 28), "000000011111" "00110111" "01011001");
}

TEST(FaxCodec, NarrowRowsArePaddedToBytes) {
  // Columns 10: white 3, black 2, white 5; then white 10.
  std::vector<uint8_t> data = test::BitsFromText("1000 11 1100  00111");
  Result r = RunCodec(false, kG3, 10, 0, data, 64);
  // Ten columns round up to two bytes, so two rows give four. The first row is 111 00 11111: its
  // first eight pixels make 0xE7 and the last two are the top bits of the next byte. The mask 0xC0
  // leaves the six padding bits unchecked.
  ASSERT_EQ(r.out.size(), 4u);
  EXPECT_EQ(r.out[0], 0xE7);
  EXPECT_EQ(r.out[1] & 0xC0, 0xC0);
  EXPECT_EQ(r.out[2], 0xFF);
}

TEST(FaxCodec, EndOfBlockEndsTheData) {
  // Group 4: a white row (V0) then EOFB; Group 3: a white row then five EOLs.
  Result g4 = RunCodec(false, kG4, 8, 0, test::BitsFromText("1 000000000001 000000000001"), 1);
  EXPECT_EQ(g4.step, kFaxEndOfData);
  EXPECT_EQ(g4.out, std::vector<uint8_t>{0xFF});
  std::string eols;
  for (int i = 0; i < 5; ++i) eols += "000000000001";
  Result g3 = RunCodec(false, kG3, 8, 0, test::BitsFromText("10011 " + eols + " 0000"), 1);
  EXPECT_EQ(g3.step, kFaxEndOfData);
  EXPECT_EQ(g3.out, std::vector<uint8_t>{0xFF});
  // substr(12) drops one 12-bit EOL. Four in a row must not end the data, so the decoder uses them
  // up and asks for more.
  Result four = RunCodec(false, kG3, 8, 0, test::BitsFromText("10011 " + eols.substr(12)), 1);
  EXPECT_EQ(four.step, kFaxNeedInput);
}

TEST(FaxCodec, EolInsideARowCompletesItInTheRunningColour) {
  // White 3, then an EOL while the black run is being read: the rest of the row is black.
  Result r = RunCodec(false, kG3, 16, 0, test::BitsFromText("1000 000000000001"), 64);
  // Three white pixels give 111, and black fills the other 13, hence 0xE0 and 0x00. Only a minimum
  // size is asked for, because the test does not pin what follows the first row.
  ASSERT_GE(r.out.size(), 2u);
  EXPECT_EQ(r.out[0], 0xE0);
  EXPECT_EQ(r.out[1], 0x00);
}

TEST(FaxCodec, AlignedEolsEndOnByteBoundaries) {
  std::mt19937 rng(2);
  std::vector<uint8_t> image(4 * 6);
  // Joining two random values with OR sets about three bits in four. As black is 0 here, the rows
  // are mostly white with short black runs.
  for (auto& b : image) b = static_cast<uint8_t>(rng() | rng());
  Result r = RunCodec(true, kFaxRowPad8 | kFaxGroup3 | kFaxEndOfLine | kFaxAlign8 | kFaxEndOfBlock, 32, 6, image, 3);
  std::string bits = test::TextFromBits(r.out, r.out.size() * 8);
  std::vector<size_t> ends;
  // A match ends just past the 1 bit however many fill zeros come before it, so at + 12 is the end
  // of the EOL. Searching on from there keeps matches from overlapping.
  for (size_t at = bits.find("000000000001"); at != std::string::npos; at = bits.find("000000000001", at + 12))
    ends.push_back(at + 12);
  ASSERT_EQ(ends.size(), 6u + 6u);  // one per row and the closing six, which follow each other
  // Covers the six row EOLs and the first of the closing six. The others follow with no fill, so
  // the next one ends 12 bits later, in the middle of a byte.
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(ends[i] % 8, 0u) << "EOL " << i;
  // The decoder is not told of the alignment: it has to take the fill zeros as part of the EOL
  // that follows them.
  Result back = RunCodec(false, kG3 | kFaxEndOfLine, 32, 0, r.out, 2);
  EXPECT_EQ(back.step, kFaxEndOfData);
  EXPECT_EQ(back.out, image);
}

// Our encoder and decoder agree for every coding and flag combination, at any buffer size.
TEST(FaxCodec, RoundTripsEveryCoding) {
  std::mt19937 rng(11);
  // The widths cover a single pixel, a row just past one byte, 64 as the first make-up length, an
  // odd width over several bytes, and 2700, which exceeds the longest make-up code of 2560.
  const uint32_t widths[] = {1, 9, 64, 257, 2700};
  for (uint32_t columns : widths) {
    uint32_t rows = 7;
    uint32_t stride = (columns + 7) / 8;
    std::vector<uint8_t> image(stride * rows);
    // Rows cycle through random bytes, a regular 0xF0 pattern and a copy of the row above. The
    // copy gives two-dimensional coding a row without changes, and the random one gives it little
    // to reuse.
    for (uint32_t y = 0; y < rows; ++y)
      for (uint32_t i = 0; i < stride; ++i)
        image[y * stride + i] = y % 3 == 0 ? static_cast<uint8_t>(rng()) : y % 3 == 1 ? 0xF0 : image[(y - 1) * stride + i];
    for (uint32_t coding : {0u, kFaxGroup3, kFaxGroup3 | kFaxTwoD, kFaxTwoD})
      for (uint32_t flags = 0; flags < 16; ++flags) {
        // Each bit of flags switches one option, so 0 to 15 covers every combination: 5, for
        // example, turns on end-of-line and end-of-block codes.
        uint32_t mode = kFaxRowPad8 | coding | ((flags & 1) ? kFaxEndOfLine : 0) | ((flags & 2) ? kFaxAlign8 : 0) |
                        ((flags & 4) ? kFaxEndOfBlock : 0) | ((flags & 8) ? kFaxBlackIs1 : 0);
        uint32_t chunk = 1 + rng() % 9;
        Result coded = RunCodec(true, mode, columns, rows, image, chunk);
        // Without an end-of-block code the encoder does not announce an end after the last row; it
        // asks for more input, and the run stops there.
        EXPECT_EQ(coded.step, (flags & 4) ? kFaxEncodeFinished : kFaxNeedInput);
        // The conditional applies to the whole && expression. For one-dimensional Group 3 with
        // EOLs it clears kFaxAlign8, because the fill then belongs to the EOLs; in other cases the
        // mask is ~0 and changes nothing.
        uint32_t decodeMode = (mode | kFaxNoEolYet) & ~((flags & 1) && coding == kFaxGroup3 ? kFaxAlign8 : 0u);
        Result back = RunCodec(false, decodeMode, columns, 0, coded.out, chunk);
        // Without an end-of-block code, padding bits after the last row can decode into extra
        // output, so more bytes than the image are accepted.
        ASSERT_GE(back.out.size(), image.size()) << "columns " << columns << " mode " << std::hex << mode;
        // Pixels are compared instead of bytes because padding need not survive: with 9 columns,
        // seven bits of each row's second byte come from random data and are never coded.
        for (uint32_t y = 0; y < rows; ++y)
          for (uint32_t x = 0; x < columns; ++x)
            ASSERT_EQ(Black(back.out, columns, x, y, flags & 8), Black(image, columns, x, y, flags & 8))
                << "columns " << columns << " mode " << std::hex << mode << std::dec << " at " << x << "," << y;
        if (flags & 4) {
          EXPECT_EQ(back.step, kFaxEndOfData);
        }
      }
  }
}

TEST(FaxCodec, RowModeStopsAfterEachRow) {
  FaxCodec codec;
  codec.mode = kG4 | kFaxRowMode;
  ASSERT_EQ(codec.SetSize(40, 0), kFaxOk);
  ASSERT_EQ(codec.ResetDecoder(), kFaxOk);
  std::vector<uint8_t> out(5 * 12);
  // All the input and room for all twelve rows are given up front, so no request for either can
  // interrupt the count of kFaxRowDone results.
  codec.in.SetInput(kStripesG4.data(), static_cast<uint32_t>(kStripesG4.size()));
  codec.out.Set(out.data(), static_cast<uint32_t>(out.size()));
  int rows = 0;
  int step;
  while ((step = codec.DecodeStep()) == kFaxRowDone) ++rows;
  EXPECT_EQ(rows, 12);
  EXPECT_EQ(step, kFaxEndOfData);
}

TEST(FaxCodec, RefusesUnusableSizes) {
  FaxCodec codec;
  EXPECT_EQ(codec.SetSize(0, 1), kFaxInvalidArgument);
  EXPECT_EQ(codec.SetSize(kFaxMaxColumns + 1, 1), kFaxInvalidArgument);
  // In 32 bits, 0xFFFFFFFF + 7 wraps to 6, so a row size computed before the range check would
  // look tiny.
  EXPECT_EQ(codec.SetSize(0xFFFFFFFF, 1), kFaxInvalidArgument);
  // None of the sizes above was accepted, so the reset has no width to work with and must refuse
  // as well.
  EXPECT_EQ(codec.ResetDecoder(), kFaxInvalidArgument);
  EXPECT_EQ(codec.SetSize(kFaxMaxColumns, 1), kFaxOk);
}

// Hostile data: garbage, endless zero bits, rows that never end, the widest rows. Decoding takes no
// memory after the reset, ends each step having made progress and consumes all input. (A row can cost
// one bit of input, so the work is bounded by input bits times the row width.)
TEST(FaxCodec, HostileDataNeitherLoopsNorGrows) {
  std::mt19937 rng(5);
  for (uint32_t columns : {2000u, kFaxMaxColumns}) {
    // At the widest size one input bit can cost a full row, so 64 bytes (512 bits) keep the run
    // short. The narrower width can afford 16384 bytes.
    size_t size = columns == kFaxMaxColumns ? 64 : 1 << 14;
    std::vector<uint8_t> noise(size);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    const std::vector<uint8_t> inputs[] = {noise, std::vector<uint8_t>(size, 0x00), std::vector<uint8_t>(size, 0xFF),
                                           std::vector<uint8_t>(size, 0x35)};  // 0x35: white runs of 0
    for (uint32_t mode : {kG4, kG3, kG3Mixed | kFaxEndOfLine, kG3 | kFaxAlign32 | kFaxEndOfLine})
      for (const auto& input : inputs) {
        FaxCodec codec;
        codec.mode = mode;
        ASSERT_EQ(codec.SetSize(columns, 0), kFaxOk);
        ASSERT_EQ(codec.ResetDecoder(), kFaxOk);
        std::vector<uint8_t> out(1 << 20);
        // Must come after the reset and the output vector, both of which may allocate. From here
        // on every allocation fails.
        test::FailAllocations noMore(0, AllocationFailures::kFromThenOn);
        codec.in.SetInput(input.data(), static_cast<uint32_t>(input.size()));
        // Allows one step per input bit and ten more: 64 bytes give 522. A step that consumes
        // nothing and repeats would run into this limit.
        const size_t limit = input.size() * 8 + 10;
        size_t steps = 0;
        int step;
        do {
          // Offers the whole buffer again before each step and discards what was written, so lack
          // of space cannot stop the decoder for good.
          codec.out.Set(out.data(), static_cast<uint32_t>(out.size()));
          step = codec.DecodeStep();
        } while (step != kFaxNeedInput && step != kFaxEndOfData && ++steps < limit);
        EXPECT_LT(steps, limit);
        // Hit also catches an allocation whose failure the decoder would have hidden.
        EXPECT_FALSE(noMore.Hit());
        if (step == kFaxNeedInput) {
          // Asking for input is allowed only when the window is used up; otherwise the caller
          // would replace bytes not yet read.
          EXPECT_EQ(codec.in.bytePos, codec.in.size);
        }
      }
  }
}

TEST(FaxCodec, ResetsReportMissingMemory) {
  for (AllocationFailures mode : test::kFailureModes)
    for (bool encode : {false, true}) {
      int64_t trials = test::WalkAllocationFailures([&](int64_t n) {
        FaxCodec codec;
        codec.mode = kG4;
        EXPECT_EQ(codec.SetSize(1000, 2), kFaxOk);
        HRESULT hr;
        bool failed;
        {
          // The failure scope covers the reset alone. It closes before the retry below, which runs
          // on the same codec object and so shows that a failed reset leaves it usable.
          test::FailAllocations fail(n, mode);
          hr = encode ? codec.ResetEncoder() : codec.ResetDecoder();
          failed = fail.Hit();
        }
        // A single failure may be got round; a lasting one must be reported.
        if (!failed || mode == AllocationFailures::kFromThenOn) {
          EXPECT_EQ(hr, failed ? kFaxOutOfMemory : kFaxOk);
        }
        EXPECT_EQ(encode ? codec.ResetEncoder() : codec.ResetDecoder(), kFaxOk);  // works once memory is back
        // Tells the walk whether allocation n was reached. A reset that finishes without meeting
        // the failure has no further allocation to try.
        return failed;
      });
      EXPECT_GT(trials, 0);
    }
}

}  // namespace
}  // namespace qk::codecs
