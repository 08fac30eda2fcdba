// Pattern dictionaries, halftone regions and code-table segments.
#include <cstring>

#include "codecs/jbig2/Jbig2Regions.h"
#include "qkcrt/QKMemory.h"

namespace qk::codecs {

namespace {

// Grids of more cells are refused: their grey values alone would take hundreds of megabytes.
constexpr uint64_t kMaxGridCells = uint64_t{1} << 24;

}  // namespace

// Once `done` is set, a later call returns 0 without parsing again, so a result of 0 alone does
// not prove that `collective` exists.
int Jbig2PatternDictionarySegment::Decode(Jbig2Page* page) {
  if (done) return 0;
  int r = Jbig2Segment::Decode(page);
  if (r < 0) return r;
  done = true;
  const uint8_t* d = data.bytes;
  uint32_t n = data.length;
  // The header takes 7 bytes: flags, pattern width, pattern height and a 4-byte `grayMax`. The
  // coded bitmap starts at offset 7.
  if (n <= 6) return Fail();
  pdFlags = d[0];
  patternWidth = d[1];
  patternHeight = d[2];
  grayMax = Jbig2ReadU32(d, n, 3);
  // The patterns lie side by side in one bitmap: `grayMax` 15 with patterns 8 wide gives 16 * 8 =
  // 128 columns. The product needs 64 bits because `grayMax` + 1 can reach 2^32.
  uint64_t width = (uint64_t{grayMax} + 1) * patternWidth;
  if (patternWidth == 0 || patternHeight == 0 || width > MonoBitmap::kMaxWidth) return Fail();
  collective.reset(Jbig2NewRegionBitmap(page, static_cast<uint32_t>(width), patternHeight));
  if (!collective) {
    collective.reset();
    DropData();
    return -1;
  }
  Jbig2GenericParams gp;
  gp.mmr = pdFlags & 1;
  gp.gbTemplate = (pdFlags >> 1) & 3;
  // The first adaptive pixel lies one pattern width to the left, which is the same spot in the
  // preceding pattern.
  const int32_t at[8] = {-static_cast<int32_t>(patternWidth), 0, -3, -1, 2, -2, -2, -2};
  std::memcpy(gp.at, at, sizeof at);
  r = Jbig2DecodeGeneric(gp, d + 7, n - 7, *collective);
  DropData();
  return r;
}

int Jbig2HalftoneRegionSegment::Decode(Jbig2Page* page) {
  int r = StartDecode(page);
  // A positive result ends the call as a success with nothing more to decode; only 0 goes on.
  if (r != 0) return r > 0 ? 0 : r;
  const uint8_t* d = data.bytes;
  uint32_t n = data.length;
  // The fixed fields fill bytes 0 to 37, so the coded planes start at offset 38.
  if (n <= 37) return Fail();
  const uint8_t f = d[17];
  const bool mmr = f & 1;
  const uint32_t hTemplate = (f >> 1) & 3;
  const bool enableSkip = (f >> 3) & 1;
  const uint32_t combOp = (f >> 4) & 7;
  const uint32_t defPixel = (f >> 7) & 1;
  const uint32_t gw = Jbig2ReadU32(d, n, 18);
  const uint32_t gh = Jbig2ReadU32(d, n, 22);
  const int32_t gx = static_cast<int32_t>(Jbig2ReadU32(d, n, 26));
  const int32_t gy = static_cast<int32_t>(Jbig2ReadU32(d, n, 30));
  const int32_t rx = static_cast<int32_t>(Jbig2ReadU16(d, n, 34));
  const int32_t ry = static_cast<int32_t>(Jbig2ReadU16(d, n, 36));
  Jbig2PatternDictionarySegment* dict = nullptr;
  for (uint32_t i = 0; i < referred.count && !dict; ++i) {
    Jbig2Segment* s = context->FindSegment(referred[i]);
    if (s && s->type == 16) dict = static_cast<Jbig2PatternDictionarySegment*>(s);
  }
  if (!dict) return Fail();
  // The bitmap is tested as well, since an already decoded dictionary answers 0 even if it holds
  // none.
  if (dict->Decode(page) < 0 || !dict->collective) return Fail();
  const uint64_t patterns = uint64_t{dict->grayMax} + 1;
  // Finds the smallest number of bits that can index the patterns, at least 1: 16 patterns need 4
  // bits, 17 need 5.
  uint32_t bpp = 1;
  while ((uint64_t{1} << bpp) < patterns) ++bpp;
  // Patterns are placed, not decoded in order: an immediate region needs only its part on the page. The
  // skipped cells still follow the declared size, which the grey-scale coding depends on.
  const uint32_t columns = VisibleColumns(page, width), rows = VisibleRows(page, height);
  if (columns == 0 || rows == 0) {
    DropData();
    return 0;
  }
  bitmap.reset(Jbig2NewRegionBitmap(page, columns, rows));
  if (!bitmap) return Fail();
  bitmap->Fill(static_cast<int>(defPixel));
  // An empty grid places no patterns, but the region still reaches the page filled with its
  // default pixel.
  if (gw == 0 || gh == 0) {
    if (Immediate()) ComposeInto(page, combineOp());
    DropData();
    return 0;
  }
  if (uint64_t{gw} * gh > kMaxGridCells) return Fail();
  const int32_t pw = static_cast<int32_t>(dict->patternWidth);
  const int32_t ph = static_cast<int32_t>(dict->patternHeight);
  // Grid positions carry 8 fraction bits, dropped by the shift: with `gx` 0, `ry` 0 and `rx` 2048,
  // column 3 starts at 6144 >> 8 = 24. The 64-bit operands keep the products from overflowing.
  auto cellX = [&](int64_t m, int64_t c) { return static_cast<int64_t>(gx + m * ry + c * rx) >> 8; };
  auto cellY = [&](int64_t m, int64_t c) { return static_cast<int64_t>(gy + m * rx - c * ry) >> 8; };
  MonoBitmapOwner skip;
  if (enableSkip) {
    skip.reset(new MonoBitmap(gw, gh));
    if (!skip || !skip->pixels) return Fail();
    bool any = false;
    for (uint32_t m = 0; m < gh; ++m)
      for (uint32_t c = 0; c < gw; ++c) {
        int64_t x0 = cellX(m, c), y0 = cellY(m, c);
        // Only cells wholly outside are skipped: with `pw` 8, an `x0` of -8 is skipped, while -7
        // still shows one column.
        if (x0 + pw <= 0 || x0 >= int64_t{width} || y0 + ph <= 0 || y0 >= int64_t{height}) {
          skip->SetPixel(c, m, true);
          any = true;
        }
      }
    if (!any) skip.reset();
  }
  MonoBitmapOwner plane(new MonoBitmap(gw, gh));
  MonoBitmapOwner above(new MonoBitmap(gw, gh));
  // Must start zeroed, because the planes are ORed in one bit at a time.
  uint32_t* gray = static_cast<uint32_t*>(qk_calloc(int64_t{gw} * gh * 4));
  if (!plane || !plane->pixels || !above || !above->pixels || !gray) {
    qk_free(gray);
    return Fail();
  }
  Jbig2GenericParams gp;
  gp.mmr = mmr;
  gp.gbTemplate = hTemplate;
  gp.skip = skip.get();
  const int32_t at[8] = {hTemplate <= 1 ? 3 : 2, -1, -3, -1, 2, -2, -2, -2};
  std::memcpy(gp.at, at, sizeof at);
  const uint8_t* coded = d + 38;
  const uint32_t length = n - 38;
  // One set of contexts and one arithmetic decoder serve all planes, so neither may be reset
  // between them.
  uint8_t* contexts = mmr ? nullptr : static_cast<uint8_t*>(qk_calloc(kGenericContextSize[hTemplate]));
  if (!mmr && !contexts) {
    qk_free(gray);
    return Fail();
  }
  Jbig2ArithDecoder arith(coded, length);
  uint32_t position = 0;
  // Planes come highest bit first and are Gray coded: each is XORed with the finished plane above
  // it. Coded bits 1, 1, 0 become 1, 0, 0, which is grey value 4.
  for (int32_t j = static_cast<int32_t>(bpp) - 1; j >= 0; --j) {
    if (mmr) {
      // From the third plane on, the swapped bitmap still holds an earlier plane, so it is cleared
      // first.
      plane->Fill(0);
      position += Jbig2DecodeGenericMmr(coded + position, length - position, *plane);
    } else {
      Jbig2DecodeGenericArith(gp, contexts, arith, *plane);
    }
    if (j != static_cast<int32_t>(bpp) - 1) plane->XorWith(*above);
    for (uint32_t m = 0; m < gh; ++m)
      for (uint32_t c = 0; c < gw; ++c)
        if (plane->GetPixel(c, m)) gray[size_t{m} * gw + c] |= 1u << j;
    std::swap(plane, above);
  }
  qk_free(contexts);
  for (uint32_t m = 0; m < gh; ++m)
    for (uint32_t c = 0; c < gw; ++c) {
      uint64_t g = gray[size_t{m} * gw + c];
      // The bits can exceed the last pattern, as 5 bits reach 31 with only 17 patterns. Clamping
      // keeps the source column, `g` * `pw`, inside the collective bitmap.
      if (g > dict->grayMax) g = dict->grayMax;
      int64_t x0 = cellX(m, c), y0 = cellY(m, c);
      if (x0 >= int64_t{columns} || y0 >= int64_t{rows} || x0 + pw <= 0 || y0 + ph <= 0) continue;
      bitmap->Compose(*dict->collective, static_cast<int32_t>(x0), static_cast<int32_t>(y0), pw, ph,
                      static_cast<int32_t>(g * static_cast<uint64_t>(pw)), 0, combOp);
    }
  qk_free(gray);
  if (Immediate()) ComposeInto(page, combineOp());
  DropData();
  return 0;
}

int Jbig2CodeTablesSegment::Decode(Jbig2Page* page) {
  if (done) return 0;
  int r = Jbig2Segment::Decode(page);
  if (r < 0) return r;
  done = true;
  // The lines are only needed while `Build` runs, since the table keeps its own entries.
  Jbig2HuffmanLines* lines = static_cast<Jbig2HuffmanLines*>(qk_malloc(sizeof(Jbig2HuffmanLines)));
  bool ok = lines && data.length > 8 && ReadCodeTableSegment(data.bytes, data.length, lines) && table.Build(*lines);
  qk_free(lines);
  DropData();
  return ok ? 0 : -1;
}

}  // namespace qk::codecs
