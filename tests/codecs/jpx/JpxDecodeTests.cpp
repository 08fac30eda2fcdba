#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "JpxTestFiles.h"
#include "codecs/jpx/JpxDecodeContext.h"
#include "codecs/jpx/JpxStatus.h"
#include "support/FailAllocations.h"

namespace qk::codecs {
namespace {

using test::Be16;
using test::Be32;
using test::Box;
using test::Bytes;
using test::Cat;
using test::Colr;
using test::ColrIcc;
using test::EmptyCodestream;
using test::IccProfile;
using test::Jp2File;
using test::MakeCodestream;
using test::TestComponent;
using test::TestSample;

std::vector<TestComponent> Components(uint32_t n, uint32_t precision = 8) {
  TestComponent c;
  c.precision = precision;
  return std::vector<TestComponent>(n, c);
}

std::string Describe(JpxDecodeContext& context) {
  char text[200];
  const uint32_t n = context.Describe(text, sizeof text);
  return std::string(text, n);
}

// Palette of `entries` x 3 columns of 8 bits; entry k = (k, 2k, 255 - k).
Bytes Pclr(uint32_t entries) {
  Bytes contents = Cat({Be16(entries), {3, 7, 7, 7}});
  for (uint32_t k = 0; k < entries; ++k) contents.insert(contents.end(), {uint8_t(k), uint8_t(2 * k), uint8_t(255 - k)});
  return Box("pclr", contents);
}
Bytes PaletteMap() { return Box("cmap", {0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 2}); }

Bytes Cdef(std::initializer_list<std::array<uint32_t, 3>> entries) {
  Bytes contents = Be16(uint32_t(entries.size()));
  for (const auto& e : entries) contents = Cat({contents, Be16(e[0]), Be16(e[1]), Be16(e[2])});
  return Box("cdef", contents);
}

// Sample `channel` of pixel (x, y) of the decoded rows: 16-bit big-endian, bytes, or packed bits.
uint32_t OutputSample(const JpxDecodeContext& context, uint32_t x, uint32_t y, uint32_t channel) {
  const uint8_t* row = context.DecodedData() + uint64_t(y) * context.RowBytes();
  const uint64_t at = uint64_t(x) * context.Channels() + channel;
  const uint32_t p = context.Precision();
  if (p == 16) return (uint32_t(row[2 * at]) << 8) | row[2 * at + 1];
  if (p == 8) return row[at];
  const uint64_t bit = at * p;
  const uint32_t word = (uint32_t(row[bit / 8]) << 8) | (bit / 8 + 1 < context.RowBytes() ? row[bit / 8 + 1] : 0);
  return (word >> (16 - bit % 8 - p)) & ((1u << p) - 1);
}

TEST(JpxDecode, RawCodestreamsReportGreyOrRgbAndDecodeTheirSamples) {
  for (uint32_t n : {1u, 2u, 3u, 4u}) {
    const Bytes data = MakeCodestream(19, 11, Components(n));
    JpxDecodeContext context;
    context.SetInput(data.data(), data.size());
    ASSERT_EQ(context.Decode(), kJpxDone) << n;
    EXPECT_FALSE(context.IsJp2());
    EXPECT_EQ(context.ColourSpaceIndex(), n == 1 ? kJpxGray : kJpxRgb);
    EXPECT_EQ(context.Colours(), n);
    EXPECT_EQ(context.PaletteEntries(), 0u);
    EXPECT_EQ(context.RowBytes(), 19 * n);
    ASSERT_EQ(context.DecodedSize(), 19u * 11 * n);
    for (uint32_t y = 0; y < 11; ++y)
      for (uint32_t x = 0; x < 19; ++x)
        for (uint32_t c = 0; c < n; ++c)
          ASSERT_EQ(context.DecodedData()[(y * 19 + x) * n + c], TestSample(c, x, y, TestComponent{})) << n;
    EXPECT_EQ(Describe(context), "JPX: nChannels: " + std::to_string(n) + "; bpc: 8");
  }
}

// Every component is a channel of each pixel, whatever their number, depths, signs and sampling: seeded
// images of 1 to 20 components, raw and boxed as JP2 files, give back every sample as it was coded.
TEST(JpxDecode, EveryComponentIsAChannelOfTheOutput) {
  std::mt19937 random(1402);
  for (uint32_t n = 1; n <= 20; ++n) {
    for (uint32_t form = 0; form < 3; ++form) {  // 8-bit, 16-bit, mixed depths, signs and sampling
      const uint32_t width = 2 + random() % 15, height = 1 + random() % 9;
      std::vector<TestComponent> components(n);
      uint32_t deepest = 0;
      for (TestComponent& c : components) {
        c.precision = form == 0 ? 8 : form == 1 ? 16 : 1 + random() % 16;
        c.isSigned = form == 2 && c.precision > 1 && random() % 2;
        c.dx = form == 2 ? 1 + random() % 2 : 1;
        c.dy = form == 2 ? 1 + random() % 2 : 1;
        deepest = std::max(deepest, c.precision);
      }
      const uint32_t precision = deepest > 8 ? 16 : deepest;
      const Bytes codestream = MakeCodestream(width, height, components);
      // JP2: grey, an unnamed space, RGB, then CMYK and spot colours.
      const uint32_t space = n == 1 ? 17 : n == 2 ? 77 : n == 3 ? 16 : 12;
      const Bytes jp2 = Jp2File(width, height, n, Colr(space), codestream);
      for (const Bytes* data : {&codestream, &jp2}) {
        const bool boxed = data == &jp2;
        const std::string what =
            std::to_string(n) + " components, form " + std::to_string(form) + (boxed ? ", JP2" : "");
        JpxDecodeContext context;
        context.SetInput(data->data(), data->size());
        ASSERT_EQ(context.Decode(), kJpxDone) << what;
        ASSERT_EQ(context.Channels(), n) << what;
        EXPECT_EQ(context.Colours(), boxed ? std::min(n, 4u) : n) << what;
        const uint32_t unboxed = n == 1 ? kJpxGray : n <= 4 ? kJpxRgb : kJpxNChannel;
        const uint32_t named = n == 1 ? kJpxGray : n == 2 ? kJpxNChannel : n == 3 ? kJpxRgb : kJpxCmyk;
        EXPECT_EQ(context.ColourSpaceIndex(), boxed ? named : unboxed) << what;
        ASSERT_EQ(context.Precision(), precision) << what;
        ASSERT_EQ(context.RowBytes(), (uint64_t(n) * precision * width + 7) / 8) << what;
        ASSERT_EQ(context.DecodedSize(), uint64_t(context.RowBytes()) * height) << what;
        for (uint32_t y = 0; y < height; ++y)
          for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < n; ++c) {
              const TestComponent& k = components[c];
              const int32_t offset = k.isSigned ? 1 << (k.precision - 1) : 0;
              const uint32_t coded = uint32_t(TestSample(c, x / k.dx, y / k.dy, k) + offset);
              ASSERT_EQ(OutputSample(context, x, y, c), coded << (precision - k.precision))
                  << what << " at " << x << "," << y << "," << c;
            }
        if (!boxed) {
          EXPECT_EQ(Describe(context), "JPX: nChannels: " + std::to_string(n) + "; bpc: " + std::to_string(precision));
        }
      }
    }
  }
}

// Channel definitions may name components past any small number: 300 components whose colours are
// 299, 7 and 256 and whose opacity is 0 give those colours, the other components in order, then the
// opacity.
TEST(JpxDecode, ChannelDefinitionsOrderHundredsOfComponents) {
  const uint32_t n = 300;
  const Bytes data = Jp2File(3, 2, n, Cat({Colr(16), Cdef({{299, 0, 1}, {7, 0, 2}, {256, 0, 3}, {0, 1, 0}})}),
                             MakeCodestream(3, 2, Components(n)));
  std::vector<uint32_t> order = {299, 7, 256};
  for (uint32_t c = 1; c < n; ++c)
    if (c != 7 && c != 256 && c != 299) order.push_back(c);
  order.push_back(0);
  JpxDecodeContext context;
  context.SetInput(data.data(), data.size());
  ASSERT_EQ(context.Decode(), kJpxDone);
  ASSERT_EQ(context.Channels(), n);
  EXPECT_EQ(context.AlphaComponent(), 0);
  ASSERT_EQ(context.DecodedSize(), 6u * n);
  for (uint32_t i = 0; i < 6; ++i)
    for (uint32_t k = 0; k < n; ++k)
      ASSERT_EQ(context.DecodedData()[i * n + k], TestSample(order[k], i % 3, i / 3, TestComponent{})) << k;
}

// As many components as a codestream may have all come out, one sample each.
TEST(JpxDecode, TheMostComponentsACodestreamMayHaveAllComeOut) {
  const uint32_t n = JpxDecodeContext::kMaxChannels;
  const Bytes data = MakeCodestream(1, 1, Components(n));
  JpxDecodeContext context;
  context.SetInput(data.data(), data.size());
  ASSERT_EQ(context.Decode(), kJpxDone);
  ASSERT_EQ(context.Channels(), n);
  EXPECT_EQ(context.ColourSpaceIndex(), kJpxNChannel);
  ASSERT_EQ(context.DecodedSize(), n);
  for (uint32_t c = 0; c < n; ++c) ASSERT_EQ(context.DecodedData()[c], TestSample(c, 0, 0, TestComponent{})) << c;
}

TEST(JpxDecode, DeepComponentsGiveBigEndianSixteenBitSamplesAndShallowOnesPackedRows) {
  struct Case {
    uint32_t precision;
    bool isSigned;
    uint32_t width;
    uint32_t rowBytes;
  } cases[] = {{12, false, 5, 10}, {16, false, 5, 10}, {9, true, 5, 10}, {4, false, 3, 2}, {1, false, 9, 2},
               {2, false, 5, 2}, {5, false, 3, 2}};
  for (const Case& k : cases) {
    TestComponent component;
    component.precision = k.precision;
    component.isSigned = k.isSigned;
    const Bytes data = MakeCodestream(k.width, 4, {component});
    JpxDecodeContext context;
    context.SetInput(data.data(), data.size());
    ASSERT_EQ(context.Decode(), kJpxDone) << k.precision;
    EXPECT_EQ(context.Precision(), k.precision > 8 ? 16u : k.precision);
    ASSERT_EQ(context.RowBytes(), k.rowBytes) << k.precision;
    EXPECT_EQ(context.DecodedSize(), uint64_t(k.rowBytes) * 4);
    for (uint32_t y = 0; y < 4; ++y) {
      const uint8_t* row = context.DecodedData() + y * k.rowBytes;
      for (uint32_t x = 0; x < k.width; ++x) {
        const uint32_t expected =
            uint32_t(TestSample(0, x, y, component) + (k.isSigned ? 1 << (k.precision - 1) : 0));
        uint32_t got;
        if (k.precision > 8) {
          got = ((row[2 * x] << 8) | row[2 * x + 1]) >> (16 - k.precision);
        } else {
          const uint32_t bit = x * k.precision;
          const uint32_t word = (uint32_t(row[bit / 8]) << 8) | (bit / 8 + 1 < k.rowBytes ? row[bit / 8 + 1] : 0);
          got = (word >> (16 - bit % 8 - k.precision)) & ((1u << k.precision) - 1);
        }
        ASSERT_EQ(got, expected) << k.precision << " at " << x << "," << y;
      }
      // The bits after the last sample of a row are zero.
      const uint32_t used = k.precision > 8 ? 0 : (k.width * k.precision) % 8;
      if (used) {
        EXPECT_EQ(row[k.rowBytes - 1] & ((1u << (8 - used)) - 1), 0u);
      }
    }
  }
}

TEST(JpxDecode, SubsampledComponentsAreReplicatedToTheImageSize) {
  std::vector<TestComponent> components = Components(3);
  components[1].dx = components[1].dy = 2;
  components[2].dx = 2;
  const Bytes data = MakeCodestream(9, 7, components);
  JpxDecodeContext context;
  context.SetInput(data.data(), data.size());
  ASSERT_EQ(context.Decode(), kJpxDone);
  for (uint32_t y = 0; y < 7; ++y)
    for (uint32_t x = 0; x < 9; ++x)
      for (uint32_t c = 0; c < 3; ++c)
        ASSERT_EQ(context.DecodedData()[(y * 9 + x) * 3 + c],
                  TestSample(c, x / components[c].dx, y / components[c].dy, components[c]));
}

// Tiled images are decoded tile by tile into the rows: every depth, sign and sampling gives the rows of
// the same image coded in one tile, tiles that split a subsampled component's samples included.
TEST(JpxDecode, TiledImagesGiveTheRowsOfTheImageInOneTile) {
  struct Case {
    const char* what;
    uint32_t width, height, tile;
    std::vector<TestComponent> components;
  } cases[] = {
      {"RGB in 16 x 16 tiles", 45, 33, 16, Components(3)},
      {"16-bit in 8 x 8 tiles", 20, 17, 8, Components(1, 16)},
      {"signed 12-bit and 8-bit", 21, 18, 8, {TestComponent{12, true, 1, 1}, TestComponent{8, false, 1, 1}}},
      {"20-bit", 19, 9, 8, {TestComponent{20, false, 1, 1}}},
      {"4-bit, packed rows", 23, 10, 8, Components(1, 4)},
      // The library packs the tile's components one after another: the deeper ones lie unaligned.
      {"12- and 24-bit after 8-bit, tiles of odd size", 9, 7, 3,
       {TestComponent{8, false, 1, 1}, TestComponent{12, false, 1, 1}, TestComponent{8, true, 1, 1},
        TestComponent{24, false, 1, 1}}},
      {"subsampled, tiles of odd size", 31, 23, 7,
       {TestComponent{8, false, 1, 1}, TestComponent{8, false, 2, 2}, TestComponent{8, false, 2, 1},
        TestComponent{8, false, 1, 2}}},
  };
  for (const Case& k : cases) {
    const Bytes tiled = MakeCodestream(k.width, k.height, k.components, k.tile);
    const Bytes whole = MakeCodestream(k.width, k.height, k.components);
    JpxDecodeContext ours, reference;
    ours.SetInput(tiled.data(), tiled.size());
    reference.SetInput(whole.data(), whole.size());
    ASSERT_EQ(ours.Decode(), kJpxDone) << k.what;
    ASSERT_EQ(reference.Decode(), kJpxDone) << k.what;
    ASSERT_EQ(ours.DecodedSize(), reference.DecodedSize()) << k.what;
    EXPECT_EQ(std::memcmp(ours.DecodedData(), reference.DecodedData(), ours.DecodedSize()), 0) << k.what;
    // And the samples coded.
    const uint32_t p = ours.Precision() == 0 ? 1 : ours.Precision();
    for (uint32_t y = 0; y < k.height; ++y)
      for (uint32_t x = 0; x < k.width; ++x)
        for (uint32_t c = 0; c < k.components.size(); ++c) {
          const TestComponent& t = k.components[c];
          const uint32_t v = uint32_t(TestSample(c, x / t.dx, y / t.dy, t) + (t.isSigned ? 1 << (t.precision - 1) : 0));
          const uint32_t expected = p == 16 ? (t.precision > 16 ? v >> (t.precision - 16) : v << (16 - t.precision))
                                            : p >= t.precision ? v << (p - t.precision) : v;
          ASSERT_EQ(OutputSample(ours, x, y, c), expected) << k.what << " at " << x << "," << y << " channel " << c;
        }
  }
}

// Pixel (x, y) of the image on the canvas: a component sampled dx x dy gives it the sample (x / dx, y / dy),
// and a pixel left of or above the component's first sample (an image origin off its sampling grid) the
// first column's or row's. MakeCodestream counts x and y from the component's first sample.
uint32_t ModelSample(const TestComponent& t, uint32_t c, const test::TestLayout& layout, uint32_t width,
                     uint32_t height, uint32_t x, uint32_t y) {
  const uint32_t firstX = (layout.x0 + t.dx - 1) / t.dx, firstY = (layout.y0 + t.dy - 1) / t.dy;
  const uint32_t lastX = (layout.x0 + width + t.dx - 1) / t.dx - 1, lastY = (layout.y0 + height + t.dy - 1) / t.dy - 1;
  const uint32_t sx = std::clamp((layout.x0 + x) / t.dx, firstX, lastX) - firstX;
  const uint32_t sy = std::clamp((layout.y0 + y) / t.dy, firstY, lastY) - firstY;
  return uint32_t(TestSample(c, sx, sy, t) + (t.isSigned ? 1 << (t.precision - 1) : 0));
}

// Whether the rows hold `width` x `height` pixels of `channels` channels, each `expected(x, y, c)`: a sample
// of `precision` bits (8 to 16), shifted up in 16-bit rows.
template <class Expected>
::testing::AssertionResult HoldsPixels(const JpxDecodeContext& context, uint32_t width, uint32_t height,
                                       uint32_t channels, Expected expected) {
  if (context.Width() != width || context.Height() != height || context.Channels() != channels)
    return ::testing::AssertionFailure() << "decoded " << context.Width() << " x " << context.Height();
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t c = 0; c < channels; ++c) {
        uint32_t precision = 0;
        const uint32_t v = expected(x, y, c, &precision);
        const uint32_t wanted = context.Precision() == 16 ? v << (16 - precision) : v;
        if (OutputSample(context, x, y, c) != wanted)
          return ::testing::AssertionFailure() << "at " << x << "," << y << " channel " << c << ": "
                                               << OutputSample(context, x, y, c) << ", not " << wanted;
      }
  return ::testing::AssertionSuccess();
}

// Whether every decoded pixel is the model's (8- to 16-bit components).
::testing::AssertionResult HoldsModelPixels(const JpxDecodeContext& context, const std::vector<TestComponent>& components,
                                            const test::TestLayout& layout, uint32_t width, uint32_t height) {
  return HoldsPixels(context, width, height, uint32_t(components.size()),
                     [&](uint32_t x, uint32_t y, uint32_t c, uint32_t* precision) {
                       *precision = components[c].precision;
                       return ModelSample(components[c], c, layout, width, height, x, y);
                     });
}

// Seeded images of every sampling from 1 to 4 across and down, with image and tile origins off the canvas
// corner, coded from the same samples in one tile, in tiles of rows, of columns and of both (tiles whose
// rows or columns hold no sample of a component among them): each gives the same pixels, the model's.
TEST(JpxDecode, PixelsAreTheSameHoweverTheImageIsTiled) {
  std::mt19937 random(7211);
  auto pick = [&random](uint32_t from, uint32_t to) { return std::uniform_int_distribution<uint32_t>(from, to)(random); };
  uint32_t checked = 0;
  for (uint32_t round = 0; round < 20; ++round) {
    for (uint32_t sampling = 0; sampling < 16; ++sampling) {
      const uint32_t precision = round % 2 == 1 ? 12 : 8;
      std::vector<TestComponent> components = {TestComponent{precision, round % 5 == 2, 1 + sampling % 4, 1 + sampling / 4},
                                               TestComponent{precision, false, pick(1, 4), pick(1, 4)}};
      // 12-bit components after an 8-bit one: a tile's 16-bit samples lie unaligned.
      if (round % 4 == 1) components.insert(components.begin(), TestComponent{8, false, pick(1, 3), pick(1, 3)});
      // The library's encoder cannot code a tile that holds no sample of any component.
      if (std::none_of(components.begin(), components.end(), [](const TestComponent& t) { return t.dx * t.dy == 1; }))
        components.push_back(TestComponent{precision, false, 1, 1});
      // Every component has samples.
      const uint32_t width = pick(4, 24), height = pick(4, 24);
      test::TestLayout whole;
      whole.x0 = pick(0, 13);
      whole.y0 = pick(0, 13);
      test::TestLayout rows = whole, columns = whole, both = whole;
      const uint32_t tileWidth = pick(1, 9), tileHeight = pick(1, 9);
      // The first tile holds the image's origin.
      const uint32_t tileX0 = pick(whole.x0 >= tileWidth ? whole.x0 - tileWidth + 1 : 0, whole.x0);
      const uint32_t tileY0 = pick(whole.y0 >= tileHeight ? whole.y0 - tileHeight + 1 : 0, whole.y0);
      rows.tileHeight = both.tileHeight = tileHeight;
      rows.tileY0 = both.tileY0 = tileY0;
      columns.tileWidth = both.tileWidth = tileWidth;
      columns.tileX0 = both.tileX0 = tileX0;
      const std::string what = "round " + std::to_string(round) + ", sampling " + std::to_string(sampling);

      const Bytes reference = MakeCodestream(width, height, components, whole);
      JpxDecodeContext one;
      one.SetInput(reference.data(), reference.size());
      ASSERT_EQ(one.Decode(), kJpxDone) << what;
      ASSERT_TRUE(HoldsModelPixels(one, components, whole, width, height)) << what;
      for (const test::TestLayout& layout : {rows, columns, both}) {
        const Bytes tiled = MakeCodestream(width, height, components, layout);
        JpxDecodeContext context;
        context.SetInput(tiled.data(), tiled.size());
        ASSERT_EQ(context.Decode(), kJpxDone) << what;
        ASSERT_EQ(context.DecodedSize(), one.DecodedSize()) << what;
        ASSERT_EQ(std::memcmp(context.DecodedData(), one.DecodedData(), one.DecodedSize()), 0)
            << what << ": " << width << " x " << height << " at " << layout.x0 << "," << layout.y0 << " in tiles of "
            << layout.tileWidth << " x " << layout.tileHeight << " from " << layout.tileX0 << "," << layout.tileY0;
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 20u * 16 * 3);
}

// An image of one tile is decoded in bands of rows: bands that split a subsampled component's rows, an
// origin off its sampling grid, 16-bit samples; the pixels are the model's and those of the image tiled.
TEST(JpxDecode, ImagesOfOneTileGiveTheSamePixelsBandByBand) {
  struct Case {
    const char* what;
    uint32_t width, height, x0, y0;
    std::vector<TestComponent> components;
  } cases[] = {
      {"three bands", 7, 2100, 0, 0, Components(1)},
      {"subsampled, origin off the grid", 9, 3001, 2, 1023,
       {TestComponent{8, false, 1, 1}, TestComponent{8, false, 3, 3}, TestComponent{8, false, 2, 4}}},
      {"16-bit and signed, origin at a band's edge", 5, 2049, 3, 1024,
       {TestComponent{16, false, 1, 2}, TestComponent{12, true, 1, 1}}},
  };
  for (const Case& k : cases) {
    test::TestLayout whole;
    whole.x0 = k.x0;
    whole.y0 = k.y0;
    test::TestLayout tiled = whole;
    tiled.tileHeight = 100;
    tiled.tileY0 = k.y0 / 100 * 100;
    const Bytes one = MakeCodestream(k.width, k.height, k.components, whole);
    const Bytes many = MakeCodestream(k.width, k.height, k.components, tiled);
    JpxDecodeContext context, reference;
    context.SetInput(one.data(), one.size());
    reference.SetInput(many.data(), many.size());
    ASSERT_EQ(context.Decode(), kJpxDone) << k.what;
    ASSERT_EQ(reference.Decode(), kJpxDone) << k.what;
    EXPECT_TRUE(HoldsModelPixels(context, k.components, whole, k.width, k.height)) << k.what;
    ASSERT_EQ(context.DecodedSize(), reference.DecodedSize()) << k.what;
    EXPECT_EQ(std::memcmp(context.DecodedData(), reference.DecodedData(), context.DecodedSize()), 0) << k.what;
  }
}

// The library's own decode of the whole codestream as our rows give it: pixel (x, y) of the canvas takes
// sample (x / dx, y / dy) of each component (its first column's or row's before them), offset to unsigned
// and, in 16-bit rows, shifted up.
::testing::AssertionResult HoldsWholeDecode(const JpxDecodeContext& context, const Bytes& data) {
  std::unique_ptr<opj_image_t, void (*)(opj_image_t*)> image(test::DecodeWithLibrary(data), opj_image_destroy);
  if (!image) return ::testing::AssertionFailure() << "the library's decode failed";
  return HoldsPixels(context, image->x1 - image->x0, image->y1 - image->y0, image->numcomps,
                     [&image](uint32_t x, uint32_t y, uint32_t c, uint32_t* precision) {
                       const opj_image_comp_t& comp = image->comps[c];
                       *precision = comp.prec;
                       const int64_t sx = std::clamp<int64_t>(int64_t((image->x0 + x) / comp.dx) - comp.x0, 0, comp.w - 1);
                       const int64_t sy = std::clamp<int64_t>(int64_t((image->y0 + y) / comp.dy) - comp.y0, 0, comp.h - 1);
                       return uint32_t(comp.data[sy * comp.w + sx] + (comp.sgnd ? 1 << (comp.prec - 1) : 0));
                     });
}

// Tall images of one tile give the samples of the library's whole decode, whichever way they are decoded
// (over the library's samples, beside them, or in bands of rows): with the irreversible wavelet a
// decode of a band of rows whose edge cuts the code-blocks of a component sampled every 3, 5, 6, 7 or 9 rows
// gave samples one off; with the reversible one, whose bands save memory, they stay exact.
TEST(JpxDecode, TallImagesOfOneTileGiveTheWholeDecodesSamples) {
  const TestComponent full{8, false, 1, 1}, wide{16, false, 1, 1};
  struct Case {
    const char* what;
    uint32_t width, height, x0, y0;
    bool irreversible;
    std::vector<TestComponent> components;
  } cases[] = {
      {"9/7, 8 bits, every 3 rows", 48, 3100, 0, 0, true, {full, TestComponent{8, false, 1, 3}}},
      {"9/7, 16 bits, every 3 columns and 5 rows", 150, 3080, 0, 0, true, {TestComponent{16, false, 3, 5}}},
      {"9/7, 16 bits, two components, every 3 rows", 40, 3000, 0, 0, true, {wide, TestComponent{16, true, 1, 3}}},
      {"9/7, 8 bits, four components, every 9 rows", 40, 3000, 0, 0, true,
       {full, TestComponent{8, false, 1, 9}, TestComponent{8, false, 3, 3}, full}},
      {"9/7, 8 bits, every 5, 6, 7 and 9 rows", 40, 3000, 0, 0, true,
       {full, TestComponent{8, false, 1, 5}, TestComponent{8, false, 2, 6}, TestComponent{8, false, 1, 7},
        TestComponent{8, false, 1, 9}}},
      {"9/7, 16 and 12 bits, every 3 and 9 rows", 40, 3000, 0, 0, true,
       {wide, TestComponent{12, true, 1, 3}, TestComponent{16, false, 1, 9}}},
      {"9/7, 8 bits, every 6 rows, at an origin", 40, 3000, 5, 1001, true, {full, TestComponent{8, false, 1, 6}}},
      {"9/7, 16 bits, every 7 rows, at an origin", 40, 3000, 0, 2047, true, {wide, TestComponent{16, false, 1, 7}}},
      {"5/3, 16 bits, every 3, 5 and 7 rows", 32, 6200, 0, 0, false,
       {wide, TestComponent{16, false, 1, 3}, TestComponent{16, false, 1, 5}, TestComponent{16, false, 1, 7}}},
      {"5/3, 8 bits, every 6 and 9 rows, five components", 32, 6200, 0, 0, false,
       {full, TestComponent{8, false, 1, 6}, TestComponent{8, false, 1, 9}, full, TestComponent{8, false, 2, 3}}},
      {"5/3, 8 bits, every 3 rows, at an origin", 32, 6200, 3, 1000, false, {full, TestComponent{8, false, 1, 3}}},
  };
  for (const Case& k : cases) {
    test::TestLayout layout;
    layout.x0 = k.x0;
    layout.y0 = k.y0;
    layout.irreversible = k.irreversible;
    // Small code-blocks and precincts: the library's decode of a band reads the code-blocks its edge cuts
    // apart from the rest.
    layout.codeBlock = 16;
    layout.precinct = 32;
    layout.noise = 6;
    layout.resolutions = 6;
    const Bytes data = MakeCodestream(k.width, k.height, k.components, layout);
    JpxDecodeContext context;
    context.SetInput(data.data(), data.size());
    ASSERT_EQ(context.Decode(), kJpxDone) << k.what;
    EXPECT_TRUE(HoldsWholeDecode(context, data)) << k.what;
  }
}

// Rows of more than four bytes a pixel are written beside the library's samples of a whole decode, which go
// back to the system as the rows pass them: samples given back too early would read as zero. Each component
// here takes several steps of what is given back at a time.
TEST(JpxDecode, WideRowsOfOneTileGiveTheWholeDecodesSamplesAsTheSamplesGoBack) {
  const TestComponent wide{16, false, 1, 1};
  struct Case {
    const char* what;
    uint32_t width, height, x0, y0;
    std::vector<TestComponent> components;
  } cases[] = {
      {"three 16-bit components", 520, 2600, 0, 0, {wide, wide, TestComponent{16, true, 1, 1}}},
      {"16 and 12 bits, every 2 columns and 3 rows, at an origin", 600, 2700, 3, 1001,
       {wide, TestComponent{16, false, 2, 3}, TestComponent{12, true, 1, 1}}},
      {"four 16-bit components, one every 5 rows", 300, 3100, 0, 2047,
       {wide, wide, TestComponent{16, false, 1, 5}, wide}},
  };
  for (const Case& k : cases) {
    test::TestLayout layout;
    layout.x0 = k.x0;
    layout.y0 = k.y0;
    layout.irreversible = true;
    layout.noise = 6;
    const Bytes data = MakeCodestream(k.width, k.height, k.components, layout);
    JpxDecodeContext context;
    context.SetInput(data.data(), data.size());
    ASSERT_EQ(context.Decode(), kJpxDone) << k.what;
    EXPECT_TRUE(HoldsWholeDecode(context, data)) << k.what;
  }
}

TEST(JpxDecode, EnumeratedSpacesMapToTheirIndexAndName) {
  struct Case {
    uint32_t space;
    uint32_t index;
    uint32_t biLevel;
    const char* name;
  } cases[] = {{0, kJpxIndexed, 0, "bilevel1"}, {15, kJpxIndexed, 1, "bilevel2"}, {18, kJpxYCbCr, 0, "YCC"},
               {3, kJpxYCbCr, 0, "YCbCr2"},     {12, kJpxCmyk, 0, "CMYK"},        {11, kJpxCmyk, 0, "CMY"},
               {14, kJpxLab, 0, "Lab"},         {19, kJpxLab, 0, "Jab"},          {16, kJpxRgb, 0, "sRGB"},
               {21, kJpxRgb, 0, "ROMMRGB"},     {17, kJpxGray, 0, "sLUM"},        {22, kJpxNChannel, 0, "YPbPr60"},
               {24, kJpxNChannel, 0, "esYCC"},  {77, kJpxNChannel, 0, "Unknown"}};
  const Bytes codestream = MakeCodestream(8, 8, Components(1));
  for (const Case& k : cases) {
    const Bytes data = Jp2File(8, 8, 1, Colr(k.space), codestream);
    JpxDecodeContext context;
    context.SetInput(data.data(), data.size());
    ASSERT_EQ(context.Analyse(), S_OK) << k.space;
    EXPECT_TRUE(context.IsJp2());
    EXPECT_EQ(context.ColourSpaceIndex(), k.index) << k.space;
    EXPECT_EQ(context.BiLevelKind(), k.biLevel) << k.space;
    EXPECT_EQ(Describe(context), "JP2: nChannels: 1; bpc: 8; nColors: 1; CS: " + std::to_string(k.space) + " [" +
                                     k.name + "]; Alpha: -1");
  }
}

TEST(JpxDecode, ProfilesGiveTheirSpaceAndAreCopied) {
  struct Case {
    uint8_t method;
    const char* space;
    uint32_t components;
    uint32_t index;
    const char* text;
  } cases[] = {
      {2, "RGB ", 3, kJpxRgb, "JP2: nChannels: 3; bpc: 8; nColors: 3; CS: 101 [iccRGB]; Alpha: -1"},
      {2, "GRAY", 1, kJpxGray, "JP2: nChannels: 1; bpc: 8; nColors: 1; CS: 100 [iccLUM]; Alpha: -1"},
      {3, "RGB ", 3, kJpxIcc, "JP2: nChannels: 3; bpc: 8; nColors: 3; CS: 102 [iccANY]; Alpha: -1"},
      {2, "CMYK", 4, kJpxIcc, "JP2: nChannels: 4; bpc: 8; nColors: 4; CS: 102 [iccANY]; Alpha: -1"},
  };
  for (const Case& k : cases) {
    char space[5];
    std::memcpy(space, k.space, 5);
    const Bytes profile = IccProfile(reinterpret_cast<const char(&)[5]>(space), 300);
    const Bytes data = Jp2File(8, 8, k.components, ColrIcc(k.method, profile), MakeCodestream(8, 8, Components(k.components)));
    JpxDecodeContext context;
    context.SetInput(data.data(), data.size());
    ASSERT_EQ(context.Analyse(), S_OK);
    EXPECT_EQ(context.ColourSpaceIndex(), k.index);
    ASSERT_EQ(context.IccSize(), 300u);
    EXPECT_EQ(Bytes(context.IccProfile(), context.IccProfile() + 300), profile);
    EXPECT_EQ(Describe(context), k.text);
  }
}

TEST(JpxDecode, PaletteIsPaddedToAPowerOfTwoAndTheIndicesAreDelivered) {
  struct Case {
    uint32_t entries, padded;
  } cases[] = {{1, 2}, {3, 4}, {16, 16}, {17, 32}, {256, 256}};
  const Bytes codestream = MakeCodestream(10, 6, Components(1));
  for (const Case& k : cases) {
    const Bytes data = Jp2File(10, 6, 1, Cat({Colr(16), Pclr(k.entries), PaletteMap()}), codestream);
    JpxDecodeContext context;
    context.SetInput(data.data(), data.size());
    ASSERT_EQ(context.Decode(), kJpxDone) << k.entries;
    EXPECT_EQ(context.ColourSpaceIndex(), kJpxRgb);
    EXPECT_EQ(context.Channels(), 1u);
    EXPECT_EQ(context.Colours(), 3u);
    ASSERT_EQ(context.PaletteEntries(), k.padded);
    ASSERT_EQ(context.PaletteComponents(), 3u);
    for (uint32_t e = 0; e < k.padded; ++e) {
      const bool real = e < k.entries;
      EXPECT_EQ(context.PaletteData()[3 * e], real ? e : 0);
      EXPECT_EQ(context.PaletteData()[3 * e + 1], real ? uint8_t(2 * e) : 0);
      EXPECT_EQ(context.PaletteData()[3 * e + 2], real ? 255 - e : 0);  // padding is zero, not left over
    }
    for (uint32_t i = 0; i < 60; ++i)
      ASSERT_EQ(context.DecodedData()[i], TestSample(0, i % 10, i / 10, TestComponent{}));
    EXPECT_EQ(Describe(context), "JP2: nChannels: 1; bpc: 8; nColors: 3; CS: 16 [sRGB]; Alpha: -1");
  }
}

TEST(JpxDecode, PaletteColumnsOfOtherDepthsScaleToBytes) {
  // Columns: 4-bit unsigned, 8-bit signed, 12-bit unsigned (two bytes).
  Bytes contents = Cat({Be16(2), {3, 3, 0x87, 11}});
  contents = Cat({contents, {15, 0x80}, Be16(4095), {0, 0x7F}, Be16(0)});
  const Bytes data = Jp2File(8, 8, 1, Cat({Colr(16), Box("pclr", contents), PaletteMap()}),
                             MakeCodestream(8, 8, Components(1)));
  JpxDecodeContext context;
  context.SetInput(data.data(), data.size());
  ASSERT_EQ(context.Analyse(), S_OK);
  const Bytes expected = {255, 0, 255, 0, 255, 0};
  EXPECT_EQ(Bytes(context.PaletteData(), context.PaletteData() + 6), expected);
}

TEST(JpxDecode, ChannelDefinitionsFindTheOpacity) {
  struct Case {
    Bytes cdef;
    int32_t alpha;
    uint32_t premultiplied;
    std::array<uint32_t, 4> order;  // codestream component of each output channel
  } cases[] = {
      {Cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}}), 3, 0, {0, 1, 2, 3}},
      {Cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 2, 0}}), 3, 1, {0, 1, 2, 3}},
      {Cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 1}, {3, 1, 2}, {3, 1, 3}}), 3, 0, {0, 1, 2, 3}},
      // Opacity first, the colours after it and in another order.
      {Cdef({{0, 1, 0}, {1, 0, 3}, {2, 0, 1}, {3, 0, 2}}), 0, 0, {2, 3, 1, 0}},
      // No opacity: the fourth channel has no defined use.
      {Cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 0xFFFF, 0xFFFF}}), -1, 1, {0, 1, 2, 3}},
  };
  const Bytes codestream = MakeCodestream(6, 5, Components(4));
  for (const Case& k : cases) {
    const Bytes data = Jp2File(6, 5, 4, Cat({Colr(16), k.cdef}), codestream);
    JpxDecodeContext context;
    context.SetInput(data.data(), data.size());
    ASSERT_EQ(context.Decode(), kJpxDone);
    EXPECT_EQ(context.AlphaComponent(), k.alpha);
    EXPECT_EQ(context.Premultiplied(), k.premultiplied);
    EXPECT_EQ(context.Colours(), 3u);
    for (uint32_t i = 0; i < 30; ++i)
      for (uint32_t c = 0; c < 4; ++c)
        ASSERT_EQ(context.DecodedData()[i * 4 + c], TestSample(k.order[c], i % 6, i / 6, TestComponent{}));
  }
}

TEST(JpxDecode, ThreeChannelFlagDeliversTheColoursAlone) {
  const Bytes data = Jp2File(7, 3, 4, Colr(16), MakeCodestream(7, 3, Components(4)));
  JpxDecodeContext context;
  context.SetInput(data.data(), data.size());
  ASSERT_EQ(context.Analyse(), S_OK);
  EXPECT_EQ(context.Channels(), 4u);
  EXPECT_EQ(context.AlphaComponent(), -1);
  context.SetThreeChannels(true);
  ASSERT_EQ(context.Decode(), kJpxDone);
  EXPECT_EQ(context.RowBytes(), 21u);
  ASSERT_EQ(context.DecodedSize(), 63u);  // no spare byte after the rows
  for (uint32_t i = 0; i < 21; ++i)
    for (uint32_t c = 0; c < 3; ++c)
      ASSERT_EQ(context.DecodedData()[i * 3 + c], TestSample(c, i % 7, i / 7, TestComponent{}));
}

TEST(JpxDecode, SeveralColourSpecificationsAskForAnalysis) {
  const Bytes icc = IccProfile("RGB ", 128);
  struct Case {
    Bytes specs;
    uint32_t expected;
  } cases[] = {
      {Colr(16, 1), 0},
      {Cat({Colr(16, 1), Colr(18, 1)}), 1},
      {Cat({Colr(16, 1), Colr(18, 0)}), 0},
      {Cat({Colr(16, 0), Colr(18, 0)}), 1},
      {Cat({Colr(16, 1), ColrIcc(2, icc, 2)}), 0},
      {Cat({Colr(16, 1), Box("colr", {4, 0, 0, 1, 2, 3})}), 1},  // ends on a vendor method
  };
  const Bytes codestream = MakeCodestream(8, 8, Components(3));
  for (const Case& k : cases) {
    const Bytes data = Jp2File(8, 8, 3, k.specs, codestream);
    JpxDecodeContext context;
    context.SetInput(data.data(), data.size());
    ASSERT_EQ(context.Analyse(), S_OK);
    EXPECT_EQ(context.NeedsColourAnalysis(), k.expected);
  }
}

TEST(JpxDecode, HostileFilesGetAClearStatus) {
  const Bytes codestream = MakeCodestream(8, 8, Components(3));
  const Bytes one = MakeCodestream(8, 8, Components(1));
  Bytes cut = Jp2File(8, 8, 3, Colr(16), codestream);
  cut.resize(cut.size() - 40);  // the codestream box now runs past the end
  Bytes nested = Jp2File(8, 8, 3, Cat({Colr(16), Box("jp2h", Box("jp2h", Box("jp2h", {})))}), codestream);
  Bytes sizes = codestream;
  // SIZ: image and tile sizes (after the marker, length and capabilities) set to 0x7FFFFFFF.
  for (size_t at : {8u, 12u, 24u, 28u}) sizes[at] = 0x7F, sizes[at + 1] = sizes[at + 2] = sizes[at + 3] = 0xFF;
  Bytes tiles = codestream;
  // Image width 0x0300000C over 8-pixel tiles: millions of tiles; 40 x 8 pixels, 5 tiles in 70
  // bytes at least, more than the codestream holds.
  tiles[8] = 0x03, tiles[9] = tiles[10] = 0, tiles[11] = 0x0C;
  for (size_t at : {24u, 28u}) tiles[at] = tiles[at + 1] = tiles[at + 2] = 0, tiles[at + 3] = 8;
  Bytes few(tiles.begin(), tiles.begin() + 60);
  few[8] = few[9] = few[10] = 0, few[11] = 40;
  struct Case {
    const char* what;
    Bytes data;
    HRESULT expected;
  } cases[] = {
      {"more tiles than tile-parts can number", tiles, kJpxInvalidStructure},
      {"more tiles than the data hold", few, kJpxInvalidStructure},
      {"codestream box past the end", cut, kJpxInvalidStructure},
      {"palette of no entries", Jp2File(8, 8, 1, Cat({Colr(16), Box("pclr", {0, 0, 3, 7, 7, 7}), PaletteMap()}), one),
       kJpxInvalidStructure},
      {"palette without a mapping", Jp2File(8, 8, 1, Cat({Colr(16), Pclr(4)}), one), kJpxInvalidStructure},
      {"mapping a missing component", Jp2File(8, 8, 1, Cat({Colr(16), Pclr(4), Box("cmap", {0, 1, 1, 0})}), one),
       kJpxInvalidStructure},
      {"definition of a missing channel", Jp2File(8, 8, 3, Cat({Colr(16), Cdef({{5, 1, 0}})}), codestream),
       kJpxInvalidStructure},
      {"definition of a missing colour", Jp2File(8, 8, 3, Cat({Colr(16), Cdef({{0, 0, 7}})}), codestream),
       kJpxInvalidStructure},
      {"no colour specification", Jp2File(8, 8, 3, {}, codestream), kJpxInvalidStructure},
      {"header and codestream disagree", Jp2File(8, 8, 4, Colr(16), codestream), kJpxInvalidStructure},
      {"signature alone", Box("jP  ", Be32(0x0D0A870A)), kJpxInvalidStructure},
      {"empty", Bytes{}, kJpxInvalidStructure},
      {"huge image", sizes, kJpxOutOfMemory},
  };
  for (const Case& k : cases) {
    JpxDecodeContext context;
    context.SetInput(k.data.data(), k.data.size());
    EXPECT_EQ(context.Decode(), k.expected) << k.what;
    EXPECT_EQ(context.DecodedSize(), 0u) << k.what;
  }
  // Superboxes inside the header are not looked into.
  JpxDecodeContext context;
  context.SetInput(nested.data(), nested.size());
  EXPECT_EQ(context.Decode(), kJpxDone);
}

TEST(JpxDecode, DataThatIsNotJpeg2000FailsToOpen) {
  const Bytes notSignature = Cat({Box("jP2 ", Be32(0x0D0A870A)), Box("jp2c", MakeCodestream(8, 8, Components(1)))});
  const Bytes garbage(64, 0x5A);
  for (const Bytes* data : {&notSignature, &garbage}) {
    JpxDecodeContext context;
    context.SetInput(data->data(), data->size());
    const HRESULT hr = context.Analyse();
    EXPECT_TRUE(hr == kJpxInvalidStructure || hr == kJpxKitError) << std::hex << hr;
    EXPECT_FALSE(context.IsJp2());
  }
}

TEST(JpxDecode, TruncatedCodestreamDecodesWhatItHasWithZeroesAfter) {
  Bytes data = MakeCodestream(64, 64, Components(3));
  data.resize(data.size() * 2 / 3);
  JpxDecodeContext context;
  context.SetInput(data.data(), data.size());
  const HRESULT hr = context.Decode();
  EXPECT_TRUE(hr == kJpxDone || hr == kJpxPartialImage || hr == kJpxKitError) << std::hex << hr;
  if (SUCCEEDED(hr)) {
    EXPECT_EQ(context.DecodedSize(), 64u * 64 * 3);
  }
}

TEST(JpxDecode, TilePartLongerThanTheDataIsReadToTheEnd) {
  Bytes data = MakeCodestream(16, 8, Components(1));
  size_t sot = 0;
  while (!(data[sot] == 0xFF && data[sot + 1] == 0x90)) ++sot;
  const Bytes huge = Be32(0xFF000040);
  std::copy(huge.begin(), huge.end(), data.begin() + sot + 6);
  const Bytes before = data;
  JpxDecodeContext context;
  context.SetInput(data.data(), data.size());
  ASSERT_EQ(context.Decode(), kJpxDone);
  for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(context.DecodedData()[i], TestSample(0, i % 16, i / 16, TestComponent{}));
  EXPECT_EQ(data, before);  // the caller's bytes are left alone
}

// A few hundred bytes whose header declares 65535 x 65535 pixels in one tile cut off by the data's end:
// the decode is refused from the header, not attempted on gigabytes of buffers.
Bytes HugeDeclaredImage() {
  Bytes data = MakeCodestream(64, 64, Components(3));
  for (size_t at : {8u, 12u, 24u, 28u}) data[at] = data[at + 1] = 0, data[at + 2] = data[at + 3] = 0xFF;
  data.resize(std::min<size_t>(data.size(), 600));
  return data;
}

// Whether `check` holds when run, elsewhere than Windows, in a child whose address space may grow by
// `megabytes` at most: work that allocated past that fails there (or is stopped by the sanitizer).
template <class Check>
bool HoldsWithin(uint32_t megabytes, Check check) {
#ifdef _WIN32
  (void)megabytes;
  return check();
#else
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(megabytes) << 20);
    const rlimit bound{limit, limit};
    if (pages <= 0 || setrlimit(RLIMIT_AS, &bound) != 0) _exit(3);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

// The header alone is fine; the decode is refused within 100 MB.
TEST(JpxDecode, DeclaredSizeFarBeyondTheDataIsRefusedWithin100MB) {
  const Bytes data = HugeDeclaredImage();
  EXPECT_TRUE(HoldsWithin(100, [&data] {
    JpxDecodeContext context;
    context.SetInput(data.data(), data.size());
    return context.Analyse() == S_OK && context.Width() == 65535u && context.Decode() == kJpxOutOfMemory &&
           context.DecodedSize() == 0;
  }));
}

// A 64 x 64 codestream whose SIZ claims width x height pixels over tiles of `tile` pixels, followed by
// `padding` bytes.
Bytes ClaimedImage(uint32_t width, uint32_t height, uint32_t tile, uint32_t components, size_t padding) {
  std::vector<test::TestComponent> sampling(components);
  Bytes data = MakeCodestream(64, 64, sampling);
  auto put = [&data](size_t at, uint32_t v) {
    const Bytes b = Be32(v);
    std::copy(b.begin(), b.end(), data.begin() + at);
  };
  put(8, width);
  put(12, height);
  put(24, tile);
  put(28, tile);
  data.insert(data.end(), padding, 0);
  return data;
}

// What a decode may take does not grow with the data's length: a claim of 20,000 x 20,000 pixels or
// more is refused within 256 MB however much padding follows it, in one tile or in thousands.
TEST(JpxDecode, LargeClaimsAreRefusedWhateverTheirPadding) {
  struct Case {
    const char* what;
    Bytes data;
  } cases[] = {
      {"one tile", ClaimedImage(20000, 20000, 20000, 1, 0)},
      {"one tile, padded", ClaimedImage(20000, 20000, 20000, 1, 600000)},
      {"three components, padded", ClaimedImage(20000, 20000, 20000, 3, 2000000)},
      {"wider still", ClaimedImage(60000, 20000, 60000, 1, 1000000)},
      {"6241 tiles, padded", ClaimedImage(20000, 20000, 256, 1, 90000)},
      {"65025 tiles, padded", ClaimedImage(20000, 20000, 79, 1, 1000000)},
  };
  for (const Case& k : cases) {
    EXPECT_TRUE(HoldsWithin(256, [&k] {
      JpxDecodeContext context;
      context.SetInput(k.data.data(), k.data.size());
      return context.Decode() == kJpxOutOfMemory && context.DecodedSize() == 0;
    })) << k.what;
  }
}

// A claim over the decode budget is refused as too large for memory, never as a broken file, and before
// anything of its size is made: at the header when the library would set up much for it, else at the
// decode. The same claims in codestreams that break the format stay invalid structure.
TEST(JpxDecode, ClaimsOverTheBudgetAreTooLargeAndBrokenOnesInvalid) {
  Bytes tilePartsMissing = EmptyCodestream(16384, 16385, 1024, 1);
  tilePartsMissing.resize(tilePartsMissing.size() - 200 * 14);
  Bytes tooManyTiles = EmptyCodestream(16384, 16385, 1024, 1);
  // Tiles of one pixel: far more than tile-parts can number.
  for (size_t at : {24u, 28u}) {
    const Bytes one = Be32(1);
    std::copy(one.begin(), one.end(), tooManyTiles.begin() + at);
  }
  struct Case {
    const char* what;
    Bytes data;
    HRESULT analysed;  // S_OK, or the refusal at the header
    HRESULT decoded;
  } cases[] = {
      {"16500 x 16500 in one tile", EmptyCodestream(16500, 16500, 16500, 1), S_OK, kJpxOutOfMemory},
      {"16500 x 16500 in a JP2 file", Jp2File(16500, 16500, 1, Colr(17), EmptyCodestream(16500, 16500, 16500, 1)), S_OK,
       kJpxOutOfMemory},
      {"2^28 pixels and a row", EmptyCodestream(16384, 16385, 16385, 1), S_OK, kJpxOutOfMemory},
      {"65536 x 4097", EmptyCodestream(65536, 4097, 65536, 1), S_OK, kJpxOutOfMemory},
      {"three components past the samples", EmptyCodestream(12000, 12000, 12000, 3), S_OK, kJpxOutOfMemory},
      // Rows of two 16-bit channels would lie over the library's samples: three take memory of their own.
      {"three 16-bit components past the output", EmptyCodestream(10000, 10000, 10000, 3, 16), S_OK, kJpxOutOfMemory},
      {"2^28 pixels and a row in 272 tiles", EmptyCodestream(16384, 16385, 1024, 1), kJpxOutOfMemory, kJpxOutOfMemory},
      {"16384 components in 64 tiles", EmptyCodestream(64, 64, 8, 16384), kJpxOutOfMemory, kJpxOutOfMemory},
      {"16384 components of 256 x 256", EmptyCodestream(256, 256, 256, 16384), kJpxOutOfMemory, kJpxOutOfMemory},
      {"16384 16-bit components of 65536 x 1", EmptyCodestream(65536, 1, 65536, 16384, 16), kJpxOutOfMemory,
       kJpxOutOfMemory},
      {"tile-parts missing", tilePartsMissing, kJpxInvalidStructure, kJpxInvalidStructure},
      {"more tiles than tile-parts can number", tooManyTiles, kJpxInvalidStructure, kJpxInvalidStructure},
  };
  for (const Case& k : cases) {
    EXPECT_TRUE(HoldsWithin(100, [&k] {
      JpxDecodeContext context;
      context.SetInput(k.data.data(), k.data.size());
      return context.Analyse() == k.analysed && context.Decode() == k.decoded && context.DecodedSize() == 0;
    })) << k.what;
  }
}

// The decode holds the library's samples of one tile at a time, and for an image of one tile its samples with
// the rows written over them: each image decodes within the megabytes given, where the whole image's
// samples, or an image's samples and its rows apart, would take more.
TEST(JpxDecode, DecodesHoldOneTileOrBandOfSamplesAtATime) {
  struct Case {
    const char* what;
    uint32_t side, tile, rowsMb, moreMb;
  } cases[] = {
      {"12000 x 12000 in 144 tiles (the image's samples: 576 MB)", 12000, 1000, 144, 300},
      {"6000 x 6000 in one tile (the library's samples: 144 MB; with the rows apart, 180 MB)", 6000, 6000, 36,
       124},
  };
  for (const Case& k : cases) {
    const Bytes data = EmptyCodestream(k.side, k.side, k.tile, 1, 8, true);
    EXPECT_TRUE(HoldsWithin(k.rowsMb + k.moreMb, [&data, &k] {
      JpxDecodeContext context;
      context.SetInput(data.data(), data.size());
      return context.Decode() == kJpxDone && context.DecodedSize() == uint64_t{k.side} * k.side;
    })) << k.what;
  }
}

// The budget counts what the library sets up for each tile whatever its components (about 9 KB) beside
// each tile's components: 65535 tiles of one pixel in 21 components are refused at the header, before
// the library sets up 2 GB for them; in one component, with fewer tiles, the header is read.
TEST(JpxDecode, TheBudgetCountsTheLibrarysSetUpForEveryTile) {
  const Bytes many = EmptyCodestream(255, 257, 1, 21, 8, true);
  EXPECT_TRUE(HoldsWithin(100, [&many] {
    JpxDecodeContext context;
    context.SetInput(many.data(), many.size());
    return context.Analyse() == kJpxOutOfMemory && context.Decode() == kJpxOutOfMemory;
  }));
  const Bytes fewer = EmptyCodestream(64, 64, 2, 1, 8, true);
  JpxDecodeContext context;
  context.SetInput(fewer.data(), fewer.size());
  EXPECT_EQ(context.Decode(), kJpxDone);
  EXPECT_EQ(context.DecodedSize(), 64u * 64);
}

// Claims at the budget's edges pass the header's weighing, where their twins over it were refused
// above: the header alone is read (the decodes would take the budget).
TEST(JpxDecode, ClaimsWithinTheBudgetAreRead) {
  struct Case {
    const char* what;
    Bytes data;
    uint32_t channels;
  } cases[] = {
      {"2^28 pixels in 256 tiles", EmptyCodestream(16384, 16384, 1024, 1), 1},
      {"two 8-bit components of 11600 x 11600 in 144 tiles", EmptyCodestream(11600, 11600, 1024, 2), 2},
      {"16384 components of 8 x 8", EmptyCodestream(8, 8, 8, 16384), 16384},
  };
  for (const Case& k : cases) {
    JpxDecodeContext context;
    context.SetInput(k.data.data(), k.data.size());
    EXPECT_EQ(context.Analyse(), S_OK) << k.what;
    EXPECT_EQ(context.Channels(), k.channels) << k.what;
  }
}

// A page whose decoded size is thousands of times its coded length decodes: the budget is fixed, not a
// multiple of the coded length. (Its one tile-part holds no packets, which keeps the test quick: the
// tile decodes as zeros.)
TEST(JpxDecode, APageCodedInFewBytesIsNotRefused) {
  Bytes data = ClaimedImage(8200, 8200, 8200, 1, 0);
  size_t sot = 0;
  while (!(data[sot] == 0xFF && data[sot + 1] == 0x90)) ++sot;
  data.resize(sot + 14);  // the tile-part header and its start of data
  std::fill(data.begin() + sot + 6, data.begin() + sot + 10, 0);  // length: to the end
  data.insert(data.end(), {0xFF, 0xD9});
  JpxDecodeContext context;
  context.SetInput(data.data(), data.size());
  const HRESULT hr = context.Decode();
  EXPECT_NE(hr, kJpxInvalidStructure) << std::hex << hr;
  EXPECT_EQ(context.DecodedSize(), uint64_t{8200} * 8200) << std::hex << hr;
}

TEST(JpxDecode, AllocationFailuresGiveOutOfMemory) {
  struct Case {
    const char* what;
    Bytes data;
    uint32_t paletteEntries;
    int64_t allocations;
  } cases[] = {
      {"one tile: profile, palette, output order (the rows lie over the library's samples)",
       Jp2File(10, 6, 1, Cat({ColrIcc(2, IccProfile("RGB ", 200)), Pclr(5), PaletteMap()}),
               MakeCodestream(10, 6, Components(1))),
       8, 3},
      {"one tile at an origin, two channels: output order", MakeCodestream(10, 6, Components(2), test::TestLayout{3, 5}),
       0, 1},
      {"one tile of 16-bit RGB: output order, rows", MakeCodestream(10, 6, Components(3, 16)), 0, 2},
      {"tiled: output order, rows, the tiles' layout, one tile's samples", MakeCodestream(20, 12, Components(2), 8), 0,
       4},
  };
  for (const Case& k : cases) {
    for (AllocationFailures mode : test::kFailureModes) {
      const int64_t allocations = test::WalkAllocationFailures([&](int64_t n) {
        JpxDecodeContext context;
        context.SetInput(k.data.data(), k.data.size());
        HRESULT hr = S_OK;
        return test::RunTrial(
            n, mode, [&] { return SUCCEEDED(hr = context.Decode()); },
            [&](bool failed, bool ok) {
              if (failed) {
                EXPECT_EQ(hr, kJpxOutOfMemory) << k.what;
              } else {
                EXPECT_TRUE(ok) << k.what;
                EXPECT_EQ(hr, kJpxDone) << k.what;
                EXPECT_EQ(context.PaletteEntries(), k.paletteEntries) << k.what;
              }
            });
      });
      EXPECT_EQ(allocations, k.allocations) << k.what;
    }
  }
}

}  // namespace
}  // namespace qk::codecs
