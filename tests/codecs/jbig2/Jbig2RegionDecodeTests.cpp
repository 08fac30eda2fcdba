// The generic and refinement region decoders against plain one-pixel-at-a-time decoders that form
// each context straight from T.88 (6.2.5.3, 6.3.5.3), over the same arithmetic data: every template,
// moved AT pixels, skip masks, typical prediction, odd widths and reference offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codecs/jbig2/Jbig2Regions.h"

namespace qk::codecs {
namespace {

// Pixels outside the bitmap read as 0, which is what the standard asks of context pixels beyond
// the edge. The coordinates are signed 64-bit so that a step left of column 0 stays negative
// instead of wrapping to a large column.
int Get(const MonoBitmap& b, int64_t x, int64_t y) {
  if (x < 0 || y < 0 || x >= b.width || y >= b.height) return 0;
  return b.GetPixel(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
}

// T.88 Figures 3-6 as (dx, dy) lists, most significant context bit first.
struct Neighbour {
  int dx, dy;
  // For an AT pixel dx and dy are unused; the position comes from the parameters.
  int at;  // -1, or the AT pixel's index
};
// The lists give contexts of 16, 13, 10 and 10 bits. The order of entries is the bit order, so
// moving one changes which context a pixel uses. The last entry is the pixel to the left, in bit
// 0.
const std::vector<Neighbour> kGenericTemplates[4] = {
    {{0, 0, 3},    {-1, -2, -1}, {0, -2, -1}, {1, -2, -1}, {0, 0, 2},  {0, 0, 1},   {-2, -1, -1}, {-1, -1, -1},
     {0, -1, -1},  {1, -1, -1},  {2, -1, -1}, {0, 0, 0},   {-4, 0, -1}, {-3, 0, -1}, {-2, 0, -1}, {-1, 0, -1}},
    {{-1, -2, -1}, {0, -2, -1}, {1, -2, -1}, {2, -2, -1}, {-2, -1, -1}, {-1, -1, -1}, {0, -1, -1}, {1, -1, -1},
     {2, -1, -1}, {0, 0, 0}, {-3, 0, -1}, {-2, 0, -1}, {-1, 0, -1}},
    {{-1, -2, -1}, {0, -2, -1}, {1, -2, -1}, {-2, -1, -1}, {-1, -1, -1}, {0, -1, -1}, {1, -1, -1}, {0, 0, 0},
     {-2, 0, -1}, {-1, 0, -1}},
    {{-3, -1, -1}, {-2, -1, -1}, {-1, -1, -1}, {0, -1, -1}, {1, -1, -1}, {0, 0, 0}, {-4, 0, -1}, {-3, 0, -1},
     {-2, 0, -1}, {-1, 0, -1}},
};

// Works strictly in raster order, because each context is built from pixels of `out` that were
// decoded before it. All contexts start at zero, and a bit decoded too many or too few would throw
// off every later pixel.
void ReferenceGeneric(const Jbig2GenericParams& p, const uint8_t* data, uint32_t length, MonoBitmap& out) {
  std::vector<uint8_t> contexts(kGenericContextSize[p.gbTemplate]);
  Jbig2ArithDecoder decoder(data, length);
  // The fixed context, one per template, from which the typical-row bit is decoded.
  const uint32_t sltp[4] = {0x9B25, 0x0795, 0x00E5, 0x0195};
  int ltp = 0;
  for (uint32_t y = 0; y < out.height; ++y) {
    if (p.tpgdon) {
      // The decoded bit toggles the state rather than setting it: after a 1, rows are copied until
      // another 1 is decoded.
      ltp ^= decoder.DecodeBit(contexts[sltp[p.gbTemplate]]);
      if (ltp) {
        // Row 0 has nothing above it, so Get returns 0 and a typical first row comes out blank.
        for (uint32_t x = 0; x < out.width; ++x) out.SetPixel(x, y, Get(out, x, int64_t{y} - 1));
        continue;
      }
    }
    for (uint32_t x = 0; x < out.width; ++x) {
      // A skipped pixel is white and takes no bit from the coder, but later contexts still read it
      // as 0.
      if (p.skip && p.skip->GetPixel(x, y)) {
        out.SetPixel(x, y, false);
        continue;
      }
      uint32_t ctx = 0;
      for (const Neighbour& n : kGenericTemplates[p.gbTemplate]) {
        // AT positions are stored as x, y pairs, so AT pixel 2 is read from p.at[4] and p.at[5].
        int dx = n.at < 0 ? n.dx : p.at[2 * n.at], dy = n.at < 0 ? n.dy : p.at[2 * n.at + 1];
        ctx = (ctx << 1) | static_cast<uint32_t>(Get(out, int64_t{x} + dx, int64_t{y} + dy));
      }
      out.SetPixel(x, y, decoder.DecodeBit(contexts[ctx]) != 0);
    }
  }
}

// Decodes each pixel from target pixels already written and from the reference around the matching
// position, which may lie partly or wholly outside the reference and then reads as 0.
void ReferenceRefine(const Jbig2RefineParams& p, const uint8_t* data, uint32_t length, MonoBitmap& out) {
  std::vector<uint8_t> contexts(kRefineContextSize[p.grTemplate]);
  Jbig2ArithDecoder decoder(data, length);
  const MonoBitmap& ref = *p.reference;
  int ltp = 0;
  for (uint32_t y = 0; y < out.height; ++y) {
    // The typical-row context has just the bit of the central reference pixel set: r(0, 0) is bit
    // 8 for template 0 and bit 7 for template 1.
    if (p.tpgron) ltp ^= decoder.DecodeBit(contexts[p.grTemplate ? 0x0080 : 0x0100]);
    const int64_t ry = int64_t{y} - p.dy;
    for (uint32_t x = 0; x < out.width; ++x) {
      // The offset places the reference on the target, so it is subtracted: with dx = 9, target
      // column 9 reads reference column 0 and columns 0 to 8 read white.
      const int64_t rx = int64_t{x} - p.dx;
      // Unlike a typical generic row, a typical row here is predicted pixel by pixel; where the
      // reference is not uniform the pixel is still decoded below.
      if (ltp) {
        int sum = 0;
        for (int j = -1; j <= 1; ++j)
          for (int i = -1; i <= 1; ++i) sum += Get(ref, rx + i, ry + j);
        // A 3x3 area all white or all black fixes the pixel without using a bit. Pixels off the
        // reference count as white, so a sum of 9 cannot occur on its border.
        if (sum == 0 || sum == 9) {
          out.SetPixel(x, y, sum == 9);
          continue;
        }
      }
      auto t = [&](int64_t dx, int64_t dy) { return static_cast<uint32_t>(Get(out, x + dx, y + dy)); };
      auto r = [&](int64_t dx, int64_t dy) { return static_cast<uint32_t>(Get(ref, rx + dx, ry + dy)); };
      uint32_t ctx;
      if (p.grTemplate == 0) {
        // Thirteen bits. The first AT pixel is taken from the target and the second from the
        // reference, unlike the generic decoder, whose AT pixels all come from the target.
        ctx = t(-1, 0) | t(1, -1) << 1 | t(0, -1) << 2 | t(p.at[0], p.at[1]) << 3 | r(1, 1) << 4 | r(0, 1) << 5 |
              r(-1, 1) << 6 | r(1, 0) << 7 | r(0, 0) << 8 | r(-1, 0) << 9 | r(1, -1) << 10 | r(0, -1) << 11 |
              r(p.at[2], p.at[3]) << 12;
      } else {
        // Ten bits and no AT pixels, so p.at has no effect with this template.
        ctx = t(-1, 0) | t(1, -1) << 1 | t(0, -1) << 2 | t(-1, -1) << 3 | r(1, 1) << 4 | r(0, 1) << 5 |
              r(1, 0) << 6 | r(0, 0) << 7 | r(-1, 0) << 8 | r(0, -1) << 9;
      }
      out.SetPixel(x, y, decoder.DecodeBit(contexts[ctx]) != 0);
    }
  }
}

// Takes the generator by reference, so successive calls give different bytes while the whole run
// still repeats from the test's seed.
std::vector<uint8_t> RandomBytes(std::mt19937& random, size_t count) {
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Whether the pixels (not the padding) of two bitmaps agree.
::testing::AssertionResult SamePixels(const MonoBitmap& a, const MonoBitmap& b) {
  // Loops over the size of `a` alone, so both bitmaps must be the same size, as DecodesAlike makes
  // them.
  for (uint32_t y = 0; y < a.height; ++y)
    for (uint32_t x = 0; x < a.width; ++x)
      if (a.GetPixel(x, y) != b.GetPixel(x, y)) return ::testing::AssertionFailure() << "pixel " << x << "," << y;
  return ::testing::AssertionSuccess();
}

// Both decoders over the same random data, short (the coder soon runs on 1-bits, long runs and
// typical rows occur) and long.
template <class Params, class Reference, class Ours>
::testing::AssertionResult DecodesAlike(const Params& p, uint32_t width, uint32_t height, Reference reference,
                                        Ours ours, std::mt19937& random) {
  for (uint32_t bytes : {6u, 200u}) {
    std::vector<uint8_t> data = RandomBytes(random, bytes);
    MonoBitmap expected(width, height), actual(width, height);
    reference(p, data.data(), bytes, expected);
    // Zero is success. A decoder that gives up is reported apart from one that yields wrong
    // pixels.
    if (ours(p, data.data(), bytes, actual) != 0) return ::testing::AssertionFailure() << "decoder failed";
    ::testing::AssertionResult same = SamePixels(expected, actual);
    if (!same) return same << " with " << bytes << " bytes";
  }
  return ::testing::AssertionSuccess();
}

TEST(Jbig2RegionDecode, GenericMatchesThePlainDecoder) {
  struct Case {
    uint32_t gbTemplate;
    bool tpgdon, skip;
    // Four x, y pairs for template 0; the other templates use just the first. Some rows put an AT
    // pixel on a neighbour the template already has, such as (-1, 0) for template 0, and others
    // reach far left or several rows up.
    int32_t at[8];
  } cases[] = {
      {0, false, false, {3, -1, -3, -1, 2, -2, -2, -2}},  {0, true, false, {3, -1, -3, -1, 2, -2, -2, -2}},
      {0, false, false, {-1, 0, -3, -1, 2, -2, -2, -2}},  {0, true, true, {-40, 0, 5, -1, -7, -2, 4, -9}},
      {0, false, false, {-12, 0, 0, -3, -31, 0, -32, 0}}, {1, false, false, {3, -1}},
      {1, true, true, {-2, 0}},                           {2, false, false, {2, -1}},
      {2, false, true, {9, -4}},                          {3, true, false, {2, -1}},
      {3, false, false, {-8, 0}},
  };
  std::mt19937 random(7);
  for (const Case& c : cases)
    for (uint32_t width : {1u, 7u, 8u, 13u, 64u, 83u}) {
      MonoBitmap skip(width, 11);
      // The mask marks about one pixel in four. It is drawn even for cases that don't use it, so
      // switching skip in one case leaves the random data of the later ones unchanged.
      for (uint32_t y = 0; y < skip.height; ++y)
        for (uint32_t x = 0; x < width; ++x) skip.SetPixel(x, y, (random() & 3) == 0);
      Jbig2GenericParams p;
      p.gbTemplate = c.gbTemplate;
      p.tpgdon = c.tpgdon;
      p.skip = c.skip ? &skip : nullptr;
      // Copies raw bytes, so the element type and length of Case::at must match those of the
      // parameter.
      std::memcpy(p.at, c.at, sizeof p.at);
      EXPECT_TRUE(DecodesAlike(p, width, 11, ReferenceGeneric, Jbig2DecodeGeneric, random))
          << "template " << c.gbTemplate << " at " << c.at[0] << "," << c.at[1] << " width " << width;
    }
}

TEST(Jbig2RegionDecode, RefinementMatchesThePlainDecoder) {
  struct Case {
    uint32_t grTemplate;
    bool tpgron;
    int8_t at[4];
  } cases[] = {
      {0, false, {-1, -1, -1, -1}}, {0, true, {-1, -1, -1, -1}}, {0, false, {-3, 0, 2, 1}},
      {0, true, {-40, 0, -9, 3}},   {0, false, {4, -2, 0, 0}},   {1, false, {-1, -1, -1, -1}},
      {1, true, {-1, -1, -1, -1}},
  };
  struct Offset {
    // The larger offsets push the reference partly or wholly off the target: at dx = 40 a target
    // of width 21 or less sees only white.
    int32_t dx, dy;
  } offsets[] = {{0, 0}, {1, -1}, {-3, 2}, {9, 0}, {-17, -5}, {40, 3}};
  std::mt19937 random(11);
  for (const Case& c : cases)
    for (const Offset& o : offsets)
      for (uint32_t width : {1u, 6u, 8u, 21u, 70u}) {
        // A reference of blocks (so that the 3x3 test meets uniform areas), not the target's size,
        // with its padding bits set.
        MonoBitmap ref(width + 5, 14);
        // SetPixel below rewrites just the real pixels, so the padding stays black. A decoder
        // working on whole bytes that failed to mask it would see ink past the right edge, where
        // the plain decoder reads 0.
        ref.Fill(0xFF);
        for (uint32_t y = 0; y < ref.height; ++y)
          for (uint32_t x = 0; x < ref.width; ++x)
            ref.SetPixel(x, y, ((x / 5 + y / 4) & 1) != ((random() & 15) == 0));
        Jbig2RefineParams p;
        p.grTemplate = c.grTemplate;
        p.tpgron = c.tpgron;
        p.reference = &ref;
        p.dx = o.dx;
        p.dy = o.dy;
        std::memcpy(p.at, c.at, sizeof p.at);
        EXPECT_TRUE(DecodesAlike(p, width, 12, ReferenceRefine, Jbig2DecodeRefinementRange, random))
            << "template " << c.grTemplate << " offset " << o.dx << "," << o.dy << " width " << width;
      }
}

}  // namespace
}  // namespace qk::codecs
