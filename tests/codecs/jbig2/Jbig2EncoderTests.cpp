/*
 * Checks the JBIG2 encoder by feeding its output back through the decoder and comparing a text
 * hash of the pixels. MakePage builds a repeatable page from a seed, EncodePage runs it through a
 * codec into a Sink, and DecodeStream gives back the pages to compare. Other tests look at the
 * bytes and segments directly, at the symbol extractor on a hand-drawn page, and at encodes in
 * which allocations fail.
 */
#include "codecs/jbig2/Jbig2Encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "Jbig2TestSupport.h"
#include "support/FailAllocations.h"

namespace qk::codecs::test {
namespace {

// The same arguments give the same page, since all randomness comes from the seed. Glyphs sit on
// an 11 by 13 pitch and are at most 8 by 9, so neighbours never touch and each stays apart from
// the next. A page too small for one cell stays blank before any inversion.
MonoBitmapOwner MakePage(uint32_t w, uint32_t h, int kind, uint32_t seed) {
  MonoBitmapOwner page(new MonoBitmap(w, h));
  std::mt19937 rng(seed);
  if (kind == 0) return page;  // blank
  // Glyph-like blocks from a small alphabet, repeated, so symbols are shared.
  MonoBitmap glyphs[4] = {MonoBitmap(7, 9), MonoBitmap(5, 9), MonoBitmap(8, 6), MonoBitmap(3, 3)};
  // Column 0 is always inked, so no glyph is empty and each keeps its left edge; the other pixels
  // are black about two times in three.
  for (MonoBitmap& g : glyphs)
    for (uint32_t y = 0; y < g.height; ++y)
      for (uint32_t x = 0; x < g.width; ++x) g.SetPixel(x, y, (rng() % 3) != 0 || x == 0);
  for (uint32_t y = 2; y + 12 < h; y += 13)
    for (uint32_t x = 1; x + 10 < w; x += 11)
      page->Compose(glyphs[rng() % 4], static_cast<int32_t>(x), static_cast<int32_t>(y), 10, 10, 0, 0, 0);
  if (kind == 2) page->Invert();  // mostly black: the components are the white areas
  return page;
}

struct Sink {
  Bytes bytes;
  // Appends, because the encoder may deliver its output in several pieces. Returning 0 reports
  // success, and the count parameter is left untouched.
  static int32_t Write(const uint8_t* b, uint64_t n, uint64_t*, void* user) {
    auto* s = static_cast<Sink*>(user);
    s->bytes.insert(s->bytes.end(), b, b + n);
    return 0;
  }
};

Bytes EncodePage(const MonoBitmap& page, uint32_t options, uint32_t flags) {
  Jbig2Codec codec;
  codec.CreateEncoder(options);
  EXPECT_EQ(codec.AddPage(page), 0);
  Sink sink;
  EXPECT_GE(codec.Encode(Sink::Write, &sink, flags), 0);
  return sink.bytes;
}


TEST(Jbig2Encoder, EveryModeRoundTripsPixelExact) {
  struct Case {
    uint32_t w, h;
    int kind;  // 0 blank, 1 glyphs, 2 inverted glyphs
  };
  const Case pages[] = {{1, 1, 0}, {64, 40, 0}, {97, 61, 1}, {200, 150, 1}, {131, 77, 2}, {33, 300, 1}};
  for (const Case& c : pages)
    for (uint32_t mode : {0u, 1u, 2u})
      for (uint32_t extra : {0u, kJbig2EncodeEndOfPage}) {
        // The seed is derived from the size, so a failure repeats: 97x61 gives 97 * 31 + 61 =
        // 3068.
        MonoBitmapOwner page = MakePage(c.w, c.h, c.kind, c.w * 31 + c.h);
        const std::string want = HashText(*page);
        // The mode sits above the low four bits of the options, so mode 2 is passed as 0x20 and
        // the end-of-page option is added with a plain OR.
        Bytes file = EncodePage(*page, (mode << 4) | extra, kJbig2EncodeSequential | kJbig2EncodeFileHeader |
                                                                kJbig2EncodeEndOfFile);
        Decoded ours = DecodeStream(file, 0);
        ASSERT_EQ(ours.pages.size(), 1u);
        EXPECT_EQ(ours.pages[0], want) << c.w << "x" << c.h << " kind " << c.kind << " mode " << mode;
        // Without the sequential flag the same page is written in the other file organisation, and
        // must decode to the same pixels.
        Bytes random = EncodePage(*page, mode << 4, kJbig2EncodeFileHeader | kJbig2EncodeEndOfFile);
        Decoded fromRandom = DecodeStream(random, 7);
        EXPECT_EQ(fromRandom.addResult, 1);
        ASSERT_EQ(fromRandom.pages.size(), 1u);
        EXPECT_EQ(fromRandom.pages[0], want);
#if QK_HAVE_LIBJBIG2DEC
        EXPECT_EQ(DecodeWithLibjbig2dec(file), want) << c.w << "x" << c.h << " kind " << c.kind << " mode " << mode;
#endif
      }
}

TEST(Jbig2Encoder, TheFiltersFormAndTheFileHeader) {
  MonoBitmapOwner page = MakePage(50, 20, 1, 3);
  // The filter's form: page information and one immediate lossless generic region, no header.
  Bytes embedded = EncodePage(*page, 0, kJbig2EncodeSequential);
  ASSERT_GT(embedded.size(), 11u);
  // A segment header starts with a four-byte segment number, so byte 4 holds the flags, whose low
  // six bits are the type; 48 is page information.
  EXPECT_EQ(embedded[4], 48);
  Decoded d = DecodeStream(embedded, 0, kJbig2EmbeddedSegments);
  ASSERT_EQ(d.pages.size(), 1u);
  EXPECT_EQ(d.pages[0], HashText(*page));
  Bytes file = EncodePage(*page, 0, 0x3000);
  const Bytes header = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, 0x01, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 13), header);
  // Mode 1 codes only the ink box.
  MonoBitmap ink(60, 50);
  // Column 10 and row 39 are solid, so the ink reaches all four sides of x 10 to 29 and y 20 to
  // 39. The box is therefore exactly 20x20 at (10, 20), whatever the pattern inside.
  for (uint32_t y = 20; y < 40; ++y)
    for (uint32_t x = 10; x < 30; ++x) ink.SetPixel(x, y, (x + y) % 3 == 0 || x == 10 || y == 39);
  Jbig2Codec codec;
  codec.CreateEncoder(1 << 4);
  codec.AddPage(ink);
  Sink sink;
  ASSERT_GE(codec.Encode(Sink::Write, &sink, kJbig2EncodeSequential), 0);
  // Segment 0 is the page information, so the region is segment 1. The cast is unchecked and
  // relies on that order.
  auto* region = static_cast<Jbig2RegionSegment*>(codec.context->segments[1]);
  EXPECT_EQ(region->width, 20u);
  EXPECT_EQ(region->height, 20u);
  EXPECT_EQ(region->x, 10);
  EXPECT_EQ(region->y, 20);
  Jbig2Codec refused;
  // An unknown mode is reported by Encode, not when the encoder is created.
  refused.CreateEncoder(3 << 4);
  refused.AddPage(ink);
  EXPECT_EQ(refused.Encode(Sink::Write, &sink, 0), -1);
}

TEST(Jbig2Extractor, ComponentsAreEightConnectedAndSharedSymbolsMerge) {
  MonoBitmap page(40, 20);
  // Two identical L shapes with a dot touching the first only diagonally.
  for (int copy = 0; copy < 2; ++copy) {
    uint32_t x0 = copy ? 20 : 2;
    for (uint32_t y = 2; y < 8; ++y) page.SetPixel(x0, y, true);
    for (uint32_t x = x0; x < x0 + 4; ++x) page.SetPixel(x, 7, true);
  }
  // The first L ends at (5, 7), so (6, 8) meets it only at a corner. With four-connected
  // components the dot would be an instance of its own and the count below would be 4.
  page.SetPixel(6, 8, true);
  page.SetPixel(30, 15, true);
  Jbig2SymbolExtractor extractor;
  ASSERT_EQ(extractor.Extract(page), 0);
  EXPECT_FALSE(extractor.inverted);
  ASSERT_EQ(extractor.instances.count, 3u);
  // Found by their top row: the two L shapes (the first with its dot), then the lone dot.
  EXPECT_EQ(extractor.instances[0].s, 2);
  EXPECT_EQ(extractor.instances[1].s, 20);
  EXPECT_EQ(extractor.instances[2].s, 30);
  EXPECT_EQ(extractor.symbols.count, 3u);
  // The dot makes the first shape 5x7 against 4x6 for the second, so they cannot share a symbol.
  EXPECT_NE(extractor.instances[0].id, extractor.instances[1].id);
  EXPECT_EQ(extractor.symbols[extractor.instances[2].id]->width, 1u);
}

TEST(Jbig2Encoder, FailedAllocationsEndTheEncodeWithAStatus) {
  MonoBitmapOwner page = MakePage(80, 60, 1, 9);
  const std::string want = HashText(*page);
  for (uint32_t mode : {0u, 2u}) {
    int64_t trials = qk::test::WalkAllocationFailures([&](int64_t n) {
      // A new codec and sink for each trial keep bytes from an earlier failed encode out of the
      // stream decoded below.
      Jbig2Codec codec;
      Sink sink;
      int32_t status = 0;
      return qk::test::RunTrial(
          n, AllocationFailures::kOnce, [&] {
            codec.CreateEncoder(mode << 4);
            if (codec.AddPage(*page) != 0) return false;
            status = codec.Encode(Sink::Write, &sink, kJbig2EncodeSequential | kJbig2EncodeFileHeader);
            return status >= 0;
          },
          [&](bool failed, bool ok) {
            // An encode may survive a failed allocation, but if it reports success its output must
            // still hold the whole page.
            if (ok) {
              Decoded d = DecodeStream(sink.bytes, 0);
              ASSERT_EQ(d.pages.size(), 1u);
              EXPECT_EQ(d.pages[0], want);
            }
            // With no allocation failed there is no excuse for an error, so the trial must
            // succeed.
            if (!failed) {
              EXPECT_TRUE(ok);
            }
          });
    });
    EXPECT_GT(trials, 3);
  }
}

}  // namespace
}  // namespace qk::codecs::test
