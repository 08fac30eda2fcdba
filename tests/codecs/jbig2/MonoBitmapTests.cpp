/*
 * Checks a bitmap of one bit per pixel, its rows padded to whole 32-bit words, from its
 * construction to its use as a plane of wider samples. Composition and ink boxes are compared over
 * random cases with slow pixel-by-pixel versions written here, while the other tests state their
 * expected values directly. The generators have fixed seeds, so a failing trial comes back on the
 * next run. Comparisons of raw bytes include the row padding, which composition must preserve but
 * whole-bitmap operations change along with the pixels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "codecs/jbig2/MonoBitmap.h"
#include "support/FailAllocations.h"

namespace qk::codecs {
namespace {

// A density of 100 keeps the raw random bytes, about half of them ones, and does not mean all set.
// Below 100 the visible pixels are drawn again, each set with that percentage, while the padding
// keeps its random bits.
void Randomize(MonoBitmap& b, std::mt19937& rng, int density) {
  for (size_t i = 0; i < size_t{b.stride} * b.height; ++i) b.pixels[i] = static_cast<uint8_t>(rng());
  if (density < 100)
    for (uint32_t y = 0; y < b.height; ++y)
      for (uint32_t x = 0; x < b.width; ++x) b.SetPixel(x, y, static_cast<int>(rng() % 100) < density);
}

TEST(MonoBitmap, SizesAndLimits) {
  // A stride of 0 stands for a refused size, which must leave no pixels and no dimensions.
  // Otherwise it is the row's bytes rounded up to a multiple of 4: 33 pixels need 5 bytes and get
  // 8.
  struct Case {
    uint32_t w, h, stride;
  };
  // Rows are bounded by the bytes alone: a narrow bitmap may be far taller than any is wide.
  const Case cases[] = {
      {200001, 1, 0}, {1, 0, 0}, {0, 5, 0}, {200000, 200000, 0}, {1, 1, 4}, {32, 2, 4}, {33, 1, 8}, {200000, 1, 25000},
      {1, 200001, 4}, {9, 300000, 4}, {1, MonoBitmap::kMaxHeight + 1, 0}, {33, MonoBitmap::kMaxHeight, 0},
  };
  for (const Case& c : cases) {
    MonoBitmap b(c.w, c.h);
    EXPECT_EQ(b.stride, c.stride) << c.w << "x" << c.h;
    EXPECT_EQ(b.pixels != nullptr, c.stride != 0) << c.w << "x" << c.h;
    if (c.stride) {
      EXPECT_EQ(b.width, c.w);
      EXPECT_EQ(b.height, c.h);
      EXPECT_TRUE(std::all_of(b.pixels, b.pixels + size_t{b.stride} * b.height, [](uint8_t v) { return v == 0; }));
    } else {
      EXPECT_EQ(b.width | b.height, 0u);
    }
  }
}

TEST(MonoBitmap, NoMemoryLeavesTheGeometryAndNoPixels) {
  // Must come before the bitmap, whose constructor makes the allocation that is to fail.
  test::FailAllocations fail(0);
  MonoBitmap b(100, 10);
  EXPECT_EQ(b.pixels, nullptr);
  // Unlike a refused size, which zeroes the dimensions, a failed allocation keeps them: 100 pixels
  // take 13 bytes, rounded up to 16.
  EXPECT_EQ(b.width, 100u);
  EXPECT_EQ(b.stride, 16u);
  b.Fill(1);
  b.Invert();  // both harmless without pixels
}

// The composition rule applied pixel by pixel.
void NaiveCompose(MonoBitmap& dst, const MonoBitmap& src, int64_t dx, int64_t dy, int64_t w, int64_t h, int64_t sx,
                  int64_t sy, uint32_t op) {
  if (op > 4) return;
  // Cutting off the part left of the destination moves the source along: dx -3, w 10, sx 0 become
  // dx 0, w 7, sx 3. The 64-bit arguments keep these sums from overflowing.
  if (dx < 0) { w += dx; sx -= dx; dx = 0; }
  if (dy < 0) { h += dy; sy -= dy; dy = 0; }
  if (w < 1 || h < 1) return;
  // Tested after the shift, so a negative source start may have become valid by now. One that is
  // still negative draws nothing at all; it is not clipped.
  if (dx >= dst.width || dy >= dst.height || sx < 0 || sy < 0 || sx >= src.width || sy >= src.height) return;
  w = std::min({w, int64_t{dst.width} - dx, int64_t{src.width} - sx});
  h = std::min({h, int64_t{dst.height} - dy, int64_t{src.height} - sy});
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      bool d = dst.GetPixel(uint32_t(dx + x), uint32_t(dy + y));
      bool s = src.GetPixel(uint32_t(sx + x), uint32_t(sy + y));
      // Operators 0 to 4 are OR, AND, XOR, XNOR and REPLACE.
      bool r = op == 0 ? (d || s) : op == 1 ? (d && s) : op == 2 ? (d != s) : op == 3 ? (d == s) : s;
      dst.SetPixel(uint32_t(dx + x), uint32_t(dy + y), r);
    }
}

TEST(MonoBitmap, ComposeMatchesThePixelRuleOverRandomCases) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 3000; ++trial) {
    // Up to 90 pixels make rows of one to three 32-bit words, with ends at any bit.
    uint32_t dw = 1 + rng() % 90, dh = 1 + rng() % 12, sw = 1 + rng() % 90, sh = 1 + rng() % 12;
    MonoBitmap src(sw, sh), a(dw, dh), b(dw, dh);
    Randomize(src, rng, 100);
    Randomize(a, rng, 100);
    // Both destinations start from the same bytes, random padding included, so any stray write
    // shows in the comparison.
    std::memcpy(b.pixels, a.pixels, size_t{a.stride} * a.height);
    auto pick = [&](int lo, int hi) { return lo + static_cast<int32_t>(rng() % uint32_t(hi - lo + 1)); };
    // The ranges pass the edges on each side and include empty and negative sizes, so clipping and
    // early returns are met as well as plain copies.
    int32_t dx = pick(-40, 100), dy = pick(-14, 14), w = pick(-2, 100), h = pick(-2, 14);
    int32_t sx = pick(-3, 95), sy = pick(-2, 13);
    uint32_t op = rng() % 6;  // 5: not an operator
    a.Compose(src, dx, dy, w, h, sx, sy, op);
    NaiveCompose(b, src, dx, dy, w, h, sx, sy, op);
    // Whole bytes: the padding bits must be left as they were too.
    ASSERT_EQ(0, std::memcmp(a.pixels, b.pixels, size_t{a.stride} * a.height))
        << "dst " << dw << "x" << dh << " src " << sw << "x" << sh << " at " << dx << "," << dy << " size " << w
        << "x" << h << " from " << sx << "," << sy << " op " << op;
  }
}

TEST(MonoBitmap, ComposeClipsANegativeDestination) {
  MonoBitmap src(10, 10), dst(20, 20);
  src.SetPixel(3, 2, true);
  src.SetPixel(9, 9, true);
  src.SetPixel(2, 2, true);  // left of the copied part
  // Source (3, 2) lands on (0, 0) and (9, 9) on (6, 7), while (2, 2) would fall on column -1 and
  // must vanish.
  dst.Compose(src, -3, -2, 10, 10, 0, 0, 4);
  EXPECT_TRUE(dst.GetPixel(0, 0));
  EXPECT_TRUE(dst.GetPixel(6, 7));
  InkBox box;
  dst.GetInkBox(&box, 0);
  // The box's far edges are exclusive: the last ink at (6, 7) gives x1 7 and y1 8.
  EXPECT_EQ(box.x0, 0u);
  EXPECT_EQ(box.x1, 7u);
  EXPECT_EQ(box.y1, 8u);
}

TEST(MonoBitmap, ReplaceChangesOnlyItsRectangle) {
  MonoBitmap src(5, 1), dst(20, 1);
  dst.Fill(1);
  // The source is blank, so REPLACE clears columns 6 to 10 and the ones around them must survive.
  dst.Compose(src, 6, 0, 5, 1, 0, 0, 4);
  for (uint32_t x = 0; x < 20; ++x) EXPECT_EQ(dst.GetPixel(x, 0), x < 6 || x > 10) << x;
}

TEST(MonoBitmap, InkBoxMatchesThePixelsOverRandomCases) {
  std::mt19937 rng(9);
  for (int trial = 0; trial < 1500; ++trial) {
    MonoBitmap b(1 + rng() % 70, 1 + rng() % 20);
    int background = rng() % 2;
    b.Fill(background);
    // Zero dots are drawn in some trials, to reach the case of a bitmap without ink.
    int dots = rng() % 4;
    for (int i = 0; i < dots; ++i) b.SetPixel(rng() % b.width, rng() % b.height, !background);
    // Starts inside out, so the first differing pixel sets all four edges.
    uint32_t x0 = b.width, y0 = b.height, x1 = 0, y1 = 0;
    for (uint32_t y = 0; y < b.height; ++y)
      for (uint32_t x = 0; x < b.width; ++x)
        if (b.GetPixel(x, y) != static_cast<bool>(background)) {
          x0 = std::min(x0, x); y0 = std::min(y0, y); x1 = std::max(x1, x + 1); y1 = std::max(y1, y + 1);
        }
    // Any ink makes x1 at least 1, so 0 means none was found; the expected box is then the whole
    // bitmap.
    if (x1 == 0) { x0 = 0; y0 = 0; x1 = b.width; y1 = b.height; }
    InkBox box;
    b.GetInkBox(&box, background);
    ASSERT_EQ(box.x0, x0); ASSERT_EQ(box.y0, y0); ASSERT_EQ(box.x1, x1); ASSERT_EQ(box.y1, y1);
  }
  MonoBitmap one(16, 8);
  // Column 7 is the last bit of its byte, so the exclusive edge 8 falls just on the byte boundary.
  one.SetPixel(7, 3, true);
  InkBox box;
  one.GetInkBox(&box, 0);
  EXPECT_EQ(box.x0, 7u); EXPECT_EQ(box.y0, 3u); EXPECT_EQ(box.x1, 8u); EXPECT_EQ(box.y1, 4u);
}

TEST(MonoBitmap, FillInvertAndXorCoverEveryByte) {
  std::mt19937 rng(1);
  MonoBitmap a(37, 5), b(37, 5);
  Randomize(a, rng, 100);
  Randomize(b, rng, 100);
  // XorWith works in place, so the old bytes are kept for the check. At width 37 the stride is 8,
  // and the 40 bytes compared include padding.
  std::vector<uint8_t> before(a.pixels, a.pixels + a.stride * a.height);
  a.XorWith(b);
  for (size_t i = 0; i < before.size(); ++i) ASSERT_EQ(a.pixels[i], before[i] ^ b.pixels[i]);
  a.Invert();
  for (size_t i = 0; i < before.size(); ++i) ASSERT_EQ(a.pixels[i], uint8_t(~(before[i] ^ b.pixels[i])));
  a.Fill(1);
  EXPECT_TRUE(std::all_of(a.pixels, a.pixels + before.size(), [](uint8_t v) { return v == 0xFF; }));
  a.Fill(0);
  EXPECT_TRUE(std::all_of(a.pixels, a.pixels + before.size(), [](uint8_t v) { return v == 0; }));
}

TEST(MonoBitmap, PlanesGoIntoSamplesOfEachWidth) {
  std::mt19937 rng(4);
  MonoBitmap b(23, 4);
  Randomize(b, rng, 40);
  // The 8-bit samples start at 0x01 to show that a plane is ORed in: bit 3 turns 0x01 into 0x09,
  // and a clear pixel leaves 0x01. The 8 spare bytes of the last buffer hold the 2 extra bytes of
  // each of its four rows.
  std::vector<uint8_t> s8(23 * 4, 0x01), s16(23 * 2 * 4, 0), s32(23 * 4 * 4 + 8, 0);
  b.OrPlaneInto8(s8.data(), 23, 3);
  b.OrPlaneInto16(s16.data(), 46, 9);
  b.OrPlaneInto32(s32.data(), 23 * 4 + 2, 17);  // a row step that is no multiple of the sample size
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 23; ++x) {
      bool p = b.GetPixel(x, y);
      EXPECT_EQ(s8[y * 23 + x], p ? 0x09 : 0x01);
      uint16_t v16;
      std::memcpy(&v16, &s16[y * 46 + x * 2], 2);
      EXPECT_EQ(v16, p ? 0x200 : 0);
      uint32_t v32;
      // Copied out because odd rows start off a 4-byte boundary, row 1 at byte 94, where a direct
      // 32-bit read could be misaligned.
      std::memcpy(&v32, &s32[y * 94 + x * 4], 4);
      EXPECT_EQ(v32, p ? 0x20000u : 0u);
    }
}

}  // namespace
}  // namespace qk::codecs
