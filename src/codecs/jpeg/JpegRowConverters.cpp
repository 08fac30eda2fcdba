/*
 * Converts pixel rows through functions chosen by kind number from a constant table, which also
 * gives the bytes per pixel on both sides. The scalar loops run forward and load a whole pixel
 * before storing it, and no kind has a target pixel wider than its source, so these loops can work
 * in place. The YCbCr kinds hand the leading pixels to AVX2 where available and finish the row
 * with the scalar code.
 */
#include "codecs/jpeg/JpegRowConverters.h"

#include <cstring>

#include "codecs/jpeg/JpegEntropy.h"
#include "codecs/jpeg/JpegTables.h"

namespace qk::codecs {
namespace {

const bool kWide = JpegHasAvx2();

struct Rgb {
  int32_t r, g, b;
};

// The offset of 256 keeps the index valid when luma plus a chroma term is negative: 20 with a term
// of -60 reads entry 216. The two green terms are added with 16 fractional bits and shifted once,
// so they are not rounded separately.
inline Rgb FromYcc(const JpegTables& t, int y, int cb, int cr) {
  return {t.clamp[256 + y + t.crToRed[cr]], t.clamp[256 + y + ((t.cbToGreen[cb] + t.crToGreen[cr]) >> 16)],
          t.clamp[256 + y + t.cbToBlue[cb]]};
}

void Copy(const uint8_t* p, uint8_t* q, uint32_t n) { std::memmove(q, p, n); }
// Keeps the high byte of each low-byte-first sample, without rounding: 0x12FF becomes 0x12.
void Narrow1(const uint8_t* p, uint8_t* q, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) q[i] = p[2 * i + 1];
}
// Rounds up to whole bytes: 10 pixels copy 2 bytes.
void CopyBits(const uint8_t* p, uint8_t* q, uint32_t n) { std::memmove(q, p, (n + 7) / 8); }
void Copy16(const uint8_t* p, uint8_t* q, uint32_t n) { std::memmove(q, p, 2 * static_cast<size_t>(n)); }
void Narrow2(const uint8_t* p, uint8_t* q, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, p += 4, q += 2) {
    const uint8_t a = p[1], b = p[3];
    q[0] = a;
    q[1] = b;
  }
}
void SwapRgb(const uint8_t* p, uint8_t* q, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, p += 3, q += 3) {
    const uint8_t a = p[0], b = p[1], c = p[2];
    q[0] = c;
    q[1] = b;
    q[2] = a;
  }
}
// Bytes 5, 3 and 1 are the high bytes of the third, second and first sample, so narrowing and
// channel reversal happen together.
void Narrow3Swap(const uint8_t* p, uint8_t* q, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, p += 6, q += 3) {
    const uint8_t a = p[5], b = p[3], c = p[1];
    q[0] = a;
    q[1] = b;
    q[2] = c;
  }
}
void DropFourthSwap(const uint8_t* p, uint8_t* q, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, p += 4, q += 3) {
    const uint8_t a = p[2], b = p[1], c = p[0];
    q[0] = a;
    q[1] = b;
    q[2] = c;
  }
}
void SwapKeepFourth(const uint8_t* p, uint8_t* q, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, p += 4, q += 4) {
    const uint8_t a = p[2], b = p[1], c = p[0], d = p[3];
    q[0] = a;
    q[1] = b;
    q[2] = c;
    q[3] = d;
  }
}
// Scales by the fourth channel, drops it and reverses the other three. Division truncates: 200 at
// 128 gives 25600 / 255 = 100.
void Premultiply(const uint8_t* p, uint8_t* q, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, p += 4, q += 3) {
    const uint32_t a = p[3], r = p[2] * a / 255, g = p[1] * a / 255, b = p[0] * a / 255;
    q[0] = static_cast<uint8_t>(r);
    q[1] = static_cast<uint8_t>(g);
    q[2] = static_cast<uint8_t>(b);
  }
}
void YccToRgb(const uint8_t* p, uint8_t* q, uint32_t n) {
  // For n = 37 the AVX2 code converts 32 pixels and the loop below the other 5.
  if (kWide) {
    const uint32_t done = YccToRgbAvx2(p, q, n, false);
    p += 3 * done;
    q += 3 * done;
    n -= done;
  }
  const JpegTables& t = GetJpegTables();
  for (uint32_t i = 0; i < n; ++i, p += 3, q += 3) {
    const Rgb c = FromYcc(t, p[0], p[1], p[2]);
    q[0] = static_cast<uint8_t>(c.r);
    q[1] = static_cast<uint8_t>(c.g);
    q[2] = static_cast<uint8_t>(c.b);
  }
}
void YccToBgr(const uint8_t* p, uint8_t* q, uint32_t n) {
  if (kWide) {
    const uint32_t done = YccToRgbAvx2(p, q, n, true);
    p += 3 * done;
    q += 3 * done;
    n -= done;
  }
  const JpegTables& t = GetJpegTables();
  for (uint32_t i = 0; i < n; ++i, p += 3, q += 3) {
    const Rgb c = FromYcc(t, p[0], p[1], p[2]);
    q[0] = static_cast<uint8_t>(c.b);
    q[1] = static_cast<uint8_t>(c.g);
    q[2] = static_cast<uint8_t>(c.r);
  }
}
// The first three samples are complemented before conversion, while the fourth scales the result
// as stored: 255 keeps the colour, 0 gives black, and 100 at 51 gives 20.
void InvertedYcckToBgr(const uint8_t* p, uint8_t* q, uint32_t n) {
  const JpegTables& t = GetJpegTables();
  for (uint32_t i = 0; i < n; ++i, p += 4, q += 3) {
    const uint32_t k = p[3];
    const Rgb c = FromYcc(t, 255 - p[0], 255 - p[1], 255 - p[2]);
    q[0] = static_cast<uint8_t>(c.b * k / 255);
    q[1] = static_cast<uint8_t>(c.g * k / 255);
    q[2] = static_cast<uint8_t>(c.r * k / 255);
  }
}
// Complements the converted RGB to get CMY (red 200 becomes cyan 55) and passes the fourth sample
// through unchanged.
void YcckToCmyk(const uint8_t* p, uint8_t* q, uint32_t n) {
  const JpegTables& t = GetJpegTables();
  for (uint32_t i = 0; i < n; ++i, p += 4, q += 4) {
    const uint8_t k = p[3];
    const Rgb c = FromYcc(t, p[0], p[1], p[2]);
    q[0] = static_cast<uint8_t>(255 - c.r);
    q[1] = static_cast<uint8_t>(255 - c.g);
    q[2] = static_cast<uint8_t>(255 - c.b);
    q[3] = k;
  }
}

// The index is the kind number, so the order must not change. Kinds 9 and 12 share one function.
constexpr JpegRowConverter kConverters[kJpegRowConverterKinds] = {
    {Copy, 1, 1},           {Narrow1, 2, 1},     {CopyBits, 0, 0},          {Copy16, 2, 2},
    {Narrow2, 4, 2},        {SwapRgb, 3, 3},     {Narrow3Swap, 6, 3},       {DropFourthSwap, 4, 3},
    {SwapKeepFourth, 4, 4}, {Premultiply, 4, 3}, {YccToRgb, 3, 3},          {YccToBgr, 3, 3},
    {Premultiply, 4, 3},    {InvertedYcckToBgr, 4, 3}, {YcckToCmyk, 4, 4},
};

}  // namespace

// The result points into the constant table, so the caller must not free it.
const JpegRowConverter* GetJpegRowConverter(int kind) {
  return kind >= 0 && kind < kJpegRowConverterKinds ? &kConverters[kind] : nullptr;
}

}  // namespace qk::codecs
