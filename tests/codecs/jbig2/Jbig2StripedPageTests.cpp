// Striped pages of unknown height, far taller than 2^16 rows: seeded pages are cut into stripes of
// varied sizes, each coded as an immediate generic region (arithmetic with each template, of known or
// unknown length, or MMR) and closed by its end of stripe. The codec must give the page drawn, as
// libjbig2dec does.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Jbig2TestSupport.h"
#include "codecs/ccitt/FaxCodec.h"
#include "codecs/jbig2/Jbig2Regions.h"

namespace qk::codecs::test {
namespace {

constexpr uint32_t kUnknown = 0xFFFFFFFF;

// How a stripe's region is coded.
enum StripeCoding : uint32_t { kArith0, kArith1, kArith2, kArith3, kArithUnknownLength, kMmr, kMmrEndOfBlock, kBlank };

// Text-like rows: lines of glyph-like byte patterns, each held for a few rows, blank rows between.
void DrawPage(MonoBitmap& page, std::mt19937& rng) {
  const uint32_t rowBytes = (page.width + 7) / 8;
  const uint8_t tail = page.width % 8 ? static_cast<uint8_t>(0xFF00 >> (page.width % 8)) : 0xFF;
  std::vector<uint8_t> pattern(rowBytes);
  for (uint32_t y = rng() % 5; y < page.height;) {
    const uint32_t lineRows = 3 + rng() % 18;
    const uint32_t first = rng() % rowBytes, last = first + rng() % (rowBytes - first);
    for (uint32_t row = y; row < y + lineRows && row < page.height; ++row) {
      if (row == y || rng() % 3 == 0)
        for (uint32_t i = first; i <= last; ++i) pattern[i] = static_cast<uint8_t>(rng() & 0x7E);
      uint8_t* p = page.pixels + size_t{row} * page.stride;
      std::memcpy(p + first, pattern.data() + first, last - first + 1);
      p[rowBytes - 1] &= tail;
    }
    y += lineRows + rng() % 9;
  }
}

// The rows [y, y + rows) of `page` as a bitmap of their own.
MonoBitmapOwner Rows(const MonoBitmap& page, uint32_t y, uint32_t rows) {
  MonoBitmapOwner part(new MonoBitmap(page.width, rows));
  std::memcpy(part->pixels, page.pixels + size_t{y} * page.stride, size_t{page.stride} * rows);
  return part;
}

Bytes CodeMmr(const MonoBitmap& rows, bool endOfBlock) {
  FaxCodec fax;
  fax.mode = kFaxTwoD | kFaxBlackIs1 | kFaxRowPad32 | (endOfBlock ? kFaxEndOfBlock : 0);
  EXPECT_EQ(fax.SetSize(rows.width, rows.height), kFaxOk);
  EXPECT_EQ(fax.ResetEncoder(), kFaxOk);
  fax.in.SetInput(rows.pixels, rows.stride * rows.height);
  Bytes coded;
  uint8_t buffer[4096];
  for (;;) {
    std::memset(buffer, 0, sizeof buffer);
    fax.out.Set(buffer, sizeof buffer);
    const int step = fax.EncodeStep();
    coded.insert(coded.end(), buffer, buffer + fax.out.bytePos + (fax.out.bitOffset ? 1 : 0));
    if (step != kFaxOutputFull) break;
  }
  return coded;
}

// The immediate generic region of `rows` placed at row y: its data, and its length field.
Bytes CodeRegion(const MonoBitmap& rows, uint32_t y, StripeCoding coding, uint32_t* length) {
  const bool unknownLength = coding == kArithUnknownLength;
  Bytes data = RegionInfo(rows.width, unknownLength ? kUnknown : rows.height, 0, y);
  *length = unknownLength ? kUnknown : 0;
  if (coding == kMmr || coding == kMmrEndOfBlock) {
    data.push_back(0x01);
    const Bytes coded = CodeMmr(rows, coding == kMmrEndOfBlock);
    data.insert(data.end(), coded.begin(), coded.end());
    return data;
  }
  Jbig2GenericParams params;
  params.gbTemplate = unknownLength ? 0u : static_cast<uint32_t>(coding);
  if (params.gbTemplate != 0) {
    params.at[0] = params.gbTemplate == 1 ? 3 : 2;  // the template's nominal AT pixel
    params.at[1] = -1;
  }
  data.push_back(static_cast<uint8_t>(params.gbTemplate << 1));
  for (uint32_t i = 0; i < (params.gbTemplate == 0 ? 8u : 2u); ++i) data.push_back(static_cast<uint8_t>(params.at[i]));
  Jbig2ByteBuffer coded;
  std::vector<uint8_t> contexts(kGenericContextSize[params.gbTemplate]);
  Jbig2ArithEncoder encoder(coded);
  Jbig2EncodeGenericArith(params, contexts.data(), encoder, rows);
  encoder.Flush();  // ends in the marker 0xFF 0xAC, which ends data of unknown length
  data.insert(data.end(), coded.bytes, coded.bytes + coded.length);
  if (unknownLength) PutU32(data, rows.height);
  return data;
}

struct TallPage {
  const char* look;
  uint32_t width, height;
  uint16_t maxStripe;  // 1..32767, the page information's largest stripe
  bool equalStripes;   // every stripe maxStripe rows (the last one what is left), else 1..maxStripe
  uint8_t defaultPixel;
  std::vector<StripeCoding> codings;  // drawn from for each stripe
  uint32_t seed;
};

// The file of `spec`'s page, and in *page the page it must decode to.
Bytes StripedFile(const TallPage& spec, MonoBitmapOwner* page) {
  std::mt19937 rng(spec.seed);
  page->reset(new MonoBitmap(spec.width, spec.height));
  MonoBitmap& drawn = **page;
  EXPECT_NE(drawn.pixels, nullptr) << spec.look;
  if (!drawn.pixels) return {};
  DrawPage(drawn, rng);
  // The default pixel stays only in blank stripes: each region's operator gives its own pixels over it.
  const uint8_t ops0[] = {0, 2, 4}, ops1[] = {1, 3, 4};  // OR, XOR, REPLACE; AND, XNOR, REPLACE
  const uint8_t* ops = spec.defaultPixel ? ops1 : ops0;
  // Flags: the default pixel, and regions may override the page's operator.
  const uint8_t flags = static_cast<uint8_t>(spec.defaultPixel << 2 | 0x40);
  const Bytes info = PageInfo(spec.width, kUnknown, flags, static_cast<uint16_t>(0x8000 | spec.maxStripe));
  Bytes file = Concat({FileHeader(0x01, 1), Segment(0, 48, 1, info)});
  uint32_t number = 1;
  for (uint32_t y = 0; y < spec.height;) {
    uint32_t rows = spec.equalStripes ? spec.maxStripe : 1 + rng() % spec.maxStripe;
    if (rows > spec.height - y) rows = spec.height - y;
    StripeCoding coding = spec.codings[rng() % spec.codings.size()];
    // The last stripe always has its region: libjbig2dec takes the page's height from its regions.
    if (coding == kBlank && y + rows == spec.height) coding = spec.codings[0];
    if (coding == kBlank) {
      for (uint32_t row = y; row < y + rows; ++row)
        std::memset(drawn.pixels + size_t{row} * drawn.stride, spec.defaultPixel ? 0xFF : 0x00, drawn.stride);
    } else {
      MonoBitmapOwner stripe = Rows(drawn, y, rows);
      uint32_t length = 0;
      Bytes region = CodeRegion(*stripe, y, coding, &length);
      region[16] = ops[rng() % 3];
      const Bytes segment = Segment(number++, 38, 1, region, {}, length ? int64_t{length} : -1);
      file.insert(file.end(), segment.begin(), segment.end());
    }
    Bytes end;
    PutU32(end, y + rows - 1);
    const Bytes endOfStripe = Segment(number++, 50, 1, end);
    file.insert(file.end(), endOfStripe.begin(), endOfStripe.end());
    y += rows;
  }
  return Concat({file, Segment(number++, 49, 1, {}), Segment(number, 51, 0, {})});
}

TEST(Jbig2StripedPage, TallPagesDecodeAsDrawnAndAsLibjbig2decDecodesThem) {
  const std::vector<StripeCoding> all = {kArith0, kArith1, kArith2, kArith3, kArithUnknownLength, kMmr, kMmrEndOfBlock, kBlank};
  const TallPage pages[] = {
      {"MMR stripes of 256 rows, the last of one", 100, 65537, 256, true, 0, {kMmr}, 1},
      {"2^16 - 1 rows in stripes of up to 4096", 19, 65535, 4096, false, 0, all, 2},
      {"2^16 rows in stripes of up to 32767, default pixel 1", 21, 65536, 32767, false, 1, all, 3},
      {"2^16 + 1 rows in the largest stripes", 17, 65537, 32767, true, 0, all, 4},
      {"2^17 + 1 rows in stripes of up to 1000, default pixel 1", 13, 131073, 1000, false, 1, all, 5},
      {"300000 rows of a narrow page", 9, 300000, 32767, false, 0, all, 6},
      {"one row", 9, 1, 1, true, 0, all, 7},
  };
  for (const TallPage& spec : pages) {
    MonoBitmapOwner drawn;
    const Bytes file = StripedFile(spec, &drawn);
    ASSERT_TRUE(drawn && drawn->pixels) << spec.look;
    const std::string want = HashText(*drawn);
    const Decoded ours = DecodeStream(file, 0);
    EXPECT_EQ(ours.collectResult, 0) << spec.look;
    EXPECT_EQ(ours.pages, std::vector<std::string>{want}) << spec.look;
#if QK_HAVE_LIBJBIG2DEC
    EXPECT_EQ(DecodeWithLibjbig2dec(file), want) << spec.look;
#endif
  }
}

}  // namespace
}  // namespace qk::codecs::test
