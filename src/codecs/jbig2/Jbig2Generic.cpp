// Generic and refinement region coding. The decoders read the rows a context needs a byte at a time
// into small windows and decode eight pixels per step with the coder's registers in locals; AT pixels
// away from their nominal places are fetched on their own and replace the nominal bits. The encoder
// keeps the template's rows as shift registers that take one pixel per step.
#include <cstring>
#include <new>

#include "codecs/ccitt/FaxCodec.h"
#include "codecs/jbig2/Jbig2Regions.h"
#include "qkcrt/QKMemory.h"

namespace qk::codecs {

namespace {

inline int Px(const uint8_t* row, int32_t x, uint32_t width) {
  return row && static_cast<uint32_t>(x) < width ? (row[x >> 3] >> (7 - (x & 7))) & 1 : 0;
}

inline int Pixel(const MonoBitmap& b, int32_t x, int32_t y) {
  if (static_cast<uint32_t>(x) >= b.width || static_cast<uint32_t>(y) >= b.height) return 0;
  return (b.pixels[size_t(y) * b.stride + (x >> 3)] >> (7 - (x & 7))) & 1;
}

struct TemplateShape {
  int32_t a2, b2, s2;  // pixels x + a2 .. x + b2 of row y - 2, at bit s2 (none when a2 > b2)
  int32_t a1, b1, s1;  // pixels of row y - 1
  int32_t n0;          // pixels x - n0 .. x - 1 of row y, at bit 0
  uint32_t atCount;
  uint8_t atBit[4];
  uint16_t sltp;
  int8_t nominal[8];
};

constexpr TemplateShape kShapes[4] = {
    {-2, 2, 11, -3, 3, 4, 4, 4, {4, 10, 11, 15}, 0x9B25, {3, -1, -3, -1, 2, -2, -2, -2}},
    {-1, 2, 9, -2, 3, 3, 3, 1, {3, 0, 0, 0}, 0x0795, {3, -1, 0, 0, 0, 0, 0, 0}},
    {-1, 1, 7, -2, 2, 2, 2, 1, {2, 0, 0, 0}, 0x00E5, {2, -1, 0, 0, 0, 0, 0, 0}},
    {0, -1, 0, -3, 2, 4, 4, 1, {4, 0, 0, 0}, 0x0195, {2, -1, 0, 0, 0, 0, 0, 0}},
};

// Encoding, one pixel at a time: the encoder is not on any hot path.
void GenericEncode(const Jbig2GenericParams& p, uint8_t* contexts, Jbig2ArithEncoder& coder,
                   const MonoBitmap& bitmap) {
  const TemplateShape& t = kShapes[p.gbTemplate & 3];
  const uint32_t w = bitmap.width;
  const uint32_t h = bitmap.height;
  const uint32_t stride = bitmap.stride;
  bool custom = false;
  uint32_t atMask = 0;
  for (uint32_t i = 0; i < t.atCount; ++i) {
    atMask |= 1u << t.atBit[i];
    if (p.at[2 * i] != t.nominal[2 * i] || p.at[2 * i + 1] != t.nominal[2 * i + 1]) custom = true;
  }
  const uint32_t m2 = t.a2 <= t.b2 ? (1u << (t.b2 - t.a2 + 1)) - 1 : 0;
  const uint32_t m1 = (1u << (t.b1 - t.a1 + 1)) - 1;
  const uint32_t m0 = (1u << t.n0) - 1;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = bitmap.pixels + size_t(y) * stride;
    const uint8_t* r1 = y >= 1 ? row - stride : nullptr;
    const uint8_t* r2 = y >= 2 ? row - 2 * stride : nullptr;
    uint32_t c2 = 0, c1 = 0, c0 = 0;
    for (int32_t i = t.a2; i <= t.b2; ++i) c2 = (c2 << 1) | Px(r2, i, w);
    for (int32_t i = t.a1; i <= t.b1; ++i) c1 = (c1 << 1) | Px(r1, i, w);
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t ctx = (c2 << t.s2) | (c1 << t.s1) | c0;
      if (custom) {
        ctx &= ~atMask;
        for (uint32_t i = 0; i < t.atCount; ++i)
          ctx |= static_cast<uint32_t>(Pixel(bitmap, static_cast<int32_t>(x) + p.at[2 * i],
                                             static_cast<int32_t>(y) + p.at[2 * i + 1]))
                 << t.atBit[i];
      }
      const int bit = Px(row, static_cast<int32_t>(x), w);
      coder.EncodeBit(bit, contexts[ctx]);
      c0 = ((c0 << 1) | static_cast<uint32_t>(bit)) & m0;
      c1 = ((c1 << 1) | Px(r1, static_cast<int32_t>(x) + 1 + t.b1, w)) & m1;
      if (m2) c2 = ((c2 << 1) | Px(r2, static_cast<int32_t>(x) + 1 + t.b2, w)) & m2;
    }
  }
}

// Runs PIXEL(i) for the n pixels of a byte, unrolled when the byte is whole so that every shift is
// a constant.
#define QK_PIXELS_OF_BYTE(PIXEL, n)                         \
  do {                                                      \
    if ((n) == 8) {                                         \
      PIXEL(0);                                             \
      PIXEL(1);                                             \
      PIXEL(2);                                             \
      PIXEL(3);                                             \
      PIXEL(4);                                             \
      PIXEL(5);                                             \
      PIXEL(6);                                             \
      PIXEL(7);                                             \
    } else {                                                \
      for (uint32_t i = 0; i < (n); ++i) PIXEL(i);          \
    }                                                       \
  } while (0)

// Decoding: the two rows above are read a byte at a time into 24-bit windows (the byte before, the
// byte of the pixel, the byte after), from which each pixel's context bits are cut with one shift and
// mask. The nominal AT pixels lie inside the windows; kCustom fetches the ones moved elsewhere and
// honours the skip mask.
template <uint32_t kTemplate, bool kCustom>
void DecodeRows(const Jbig2GenericParams& p, uint8_t* contexts, Jbig2ArithDecoder& coder,
                Jbig2ArithRegisters& registers, MonoBitmap& bitmap) {
  static constexpr TemplateShape t = kShapes[kTemplate];
  static constexpr uint32_t m2 = t.a2 <= t.b2 ? (1u << (t.b2 - t.a2 + 1)) - 1 : 0;
  static constexpr uint32_t m1 = (1u << (t.b1 - t.a1 + 1)) - 1;
  static constexpr uint32_t m0 = (1u << t.n0) - 1;
  const uint32_t w = bitmap.width;
  const uint32_t h = bitmap.height;
  const uint32_t stride = bitmap.stride;
  const uint32_t bytes = (w + 7) / 8;
  // The moved AT pixels: offsets and context bits.
  uint32_t moved = 0, movedMask = 0;
  int32_t atX[4] = {}, atY[4] = {};
  uint32_t atBit[4] = {};
  if (kCustom) {
    for (uint32_t i = 0; i < t.atCount; ++i) {
      if (p.at[2 * i] == t.nominal[2 * i] && p.at[2 * i + 1] == t.nominal[2 * i + 1]) continue;
      atX[moved] = p.at[2 * i];
      atY[moved] = p.at[2 * i + 1];
      atBit[moved] = t.atBit[i];
      movedMask |= 1u << t.atBit[i];
      ++moved;
    }
  }
  const MonoBitmap* skip = kCustom ? p.skip : nullptr;
  // Row bytes past the last pixel are 0 here (each row is cleared before it is decoded), so the
  // windows need no masking at the right edge.
  auto window = [bytes](const uint8_t* row, uint32_t k) -> uint32_t {
    if (!row) return 0;
    return (k ? uint32_t{row[k - 1]} << 16 : 0) | uint32_t{row[k]} << 8 | (k + 1 < bytes ? row[k + 1] : 0);
  };
  // A local copy: the byte stores below could alias the caller's.
  Jbig2ArithRegisters r = registers;
  int ltp = 0;
  // Whether the row above renormalised so often that this one is decided without branches on the
  // outcomes: near noise, most of those branches would mispredict.
  bool noisy = false;
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = bitmap.pixels + size_t(y) * stride;
    if (coder.exhausted(r)) {
      // The data is used up: what was decoded stays, the rest of the region is white.
      std::memset(row, 0, size_t(h - y) * stride);
      break;
    }
    if (p.tpgdon) {
      ltp ^= coder.Decide(r, contexts[t.sltp]);
      if (ltp) {
        if (y == 0) std::memset(row, 0, stride);
        else std::memcpy(row, row - stride, stride);
        continue;
      }
    }
    // Every pixel byte of the row is stored below (the padding bytes carry no meaning); a moved AT
    // pixel may read bytes not yet reached, which must read 0 as undecoded pixels do.
    if (kCustom) std::memset(row, 0, stride);
    const uint8_t* r1 = y >= 1 ? row - stride : nullptr;
    const uint8_t* r2 = y >= 2 ? row - 2 * stride : nullptr;
    const uint8_t* skipRow = skip && y < skip->height ? skip->pixels + size_t(y) * skip->stride : nullptr;
#define QK_GENERIC_PIXEL(i)                                                                              \
  do {                                                                                                 \
    const uint32_t x = 8 * k + (i);                                                                    \
    if (kCustom && skipRow && x < skip->width && ((skipRow[x >> 3] >> (7 - (x & 7))) & 1)) {           \
      done <<= 1;                                                                                      \
      break;                                                                                           \
    }                                                                                                  \
    uint32_t ctx = ((v1 >> (15 - t.b1 - (i))) & m1) << t.s1;                                          \
    if (m2) ctx |= ((v2 >> (15 - t.b2 - (i))) & m2) << t.s2;                                           \
    uint32_t state;                                                                                    \
    if constexpr (kCustom) {                                                                           \
      ctx |= done & m0;                                                                                \
      if (moved) {                                                                                     \
        ctx &= ~movedMask;                                                                             \
        for (uint32_t j = 0; j < moved; ++j) ctx |= movedPixel(j, x) << atBit[j];                      \
      }                                                                                                \
      state = contexts[ctx];                                                                           \
    } else {                                                                                           \
      /* Both contexts the previous pixel may select, read before it is decided. */                   \
      ctx |= (older << 1) & m0;                                                                        \
      const uint32_t s0 = contexts[ctx], s1 = contexts[ctx | 1];                                       \
      /* A select (cmov) where the outcome is predictable; masks near noise, where a select */        \
      /* tends to come out as a mispredicted branch. */                                                \
      state = kNoisy ? s0 ^ ((s0 ^ s1) & (0u - last)) : last ? s1 : s0;                                \
      ctx |= last;                                                                                     \
    }                                                                                                  \
    const int d = kNoisy ? coder.DecideUnpredictable(r, contexts[ctx], state)                          \
                         : coder.Decide(r, contexts[ctx], state);                                      \
    older = done;                                                                                      \
    last = static_cast<uint32_t>(d);                                                                   \
    done = (done << 1) | last;                                                                         \
  } while (0)
    // The registers go in and out by value, which keeps them in machine registers.
    auto decodeRow = [&]<bool kNoisy>(Jbig2ArithRegisters r) __attribute__((always_inline)) {
      // The row's decoded pixels, newest in bit 0: its low bits are the current row's part of the
      // context, its low byte the byte to store. Pixel 8k + i of a window is its bit 15 - i.
      uint32_t done = 0;
      uint32_t older = 0, last = 0;  // `done` before the last pixel, and the last pixel
      // A moved AT pixel: the last 31 pixels of this row come from `done`, the rest from the bitmap
      // (bytes of this row are stored once their 8 pixels are decoded, later ones are still 0).
      auto movedPixel = [&](uint32_t j, uint32_t x) -> uint32_t {
        if (atY[j] == 0 && atX[j] < 0 && atX[j] >= -31) return (done >> (-atX[j] - 1)) & 1;
        return static_cast<uint32_t>(
            Pixel(bitmap, static_cast<int32_t>(x) + atX[j], static_cast<int32_t>(y) + atY[j]));
      };
      for (uint32_t k = 0; k < bytes; ++k) {
        const uint32_t v1 = window(r1, k);
        const uint32_t v2 = m2 ? window(r2, k) : 0;
        const uint32_t n = w - 8 * k < 8 ? w - 8 * k : 8;
        QK_PIXELS_OF_BYTE(QK_GENERIC_PIXEL, n);
        row[k] = static_cast<uint8_t>(done << (8 - n));
      }
      return r;
    };
#undef QK_GENERIC_PIXEL
    const uint32_t renormalizations = r.renormalizations;
    r = noisy ? decodeRow.template operator()<true>(r) : decodeRow.template operator()<false>(r);
    // Measured: past 3 renormalisations in 10 decisions the branches cost more than they save.
    noisy = uint64_t{r.renormalizations - renormalizations} * 10 >= uint64_t{w} * 3;
  }
  registers = r;
}

template <uint32_t kTemplate>
void DecodeTemplate(const Jbig2GenericParams& p, uint8_t* contexts, Jbig2ArithDecoder& coder,
                    Jbig2ArithRegisters& registers, MonoBitmap& bitmap) {
  bool nominal = !p.skip;
  for (uint32_t i = 0; i < kShapes[kTemplate].atCount; ++i)
    nominal = nominal && p.at[2 * i] == kShapes[kTemplate].nominal[2 * i] &&
              p.at[2 * i + 1] == kShapes[kTemplate].nominal[2 * i + 1];
  if (nominal) DecodeRows<kTemplate, false>(p, contexts, coder, registers, bitmap);
  else DecodeRows<kTemplate, true>(p, contexts, coder, registers, bitmap);
}

}  // namespace

bool Jbig2FixAtPixels(int8_t* pairs, uint32_t count, bool change) {
  bool all = true;
  for (uint32_t i = 0; i < count; ++i) {
    int8_t& x = pairs[2 * i];
    int8_t& y = pairs[2 * i + 1];
    bool causal = y < 0 || (y == 0 && x < 0);
    if (causal) continue;
    all = false;
    if (!change) return false;
    if (y > 0) {
      y = static_cast<int8_t>(-y);
    } else {
      x = x == 0 ? int8_t{-1} : static_cast<int8_t>(-x);
    }
  }
  return all;
}

void Jbig2DecodeGenericArith(const Jbig2GenericParams& params, uint8_t* contexts, Jbig2ArithDecoder& decoder,
                             MonoBitmap& target) {
  if (!target.pixels) return;
  Jbig2ArithRegisters r = decoder.registers();
  switch (params.gbTemplate & 3) {
    case 0: DecodeTemplate<0>(params, contexts, decoder, r, target); break;
    case 1: DecodeTemplate<1>(params, contexts, decoder, r, target); break;
    case 2: DecodeTemplate<2>(params, contexts, decoder, r, target); break;
    default: DecodeTemplate<3>(params, contexts, decoder, r, target); break;
  }
  decoder.set_registers(r);
}

void Jbig2EncodeGenericArith(const Jbig2GenericParams& params, uint8_t* contexts, Jbig2ArithEncoder& encoder,
                             const MonoBitmap& source) {
  if (!source.pixels) return;
  GenericEncode(params, contexts, encoder, source);
}

uint32_t Jbig2DecodeGenericMmr(const uint8_t* data, uint32_t length, MonoBitmap& target) {
  if (!target.pixels) return length;
  FaxCodec codec;
  codec.mode = kFaxRowMode | kFaxNoEolYet | kFaxTwoD | kFaxBlackIs1;
  if (codec.SetSize(target.width, 0) != kFaxOk || codec.ResetDecoder() != kFaxOk) return length;
  codec.in.SetInput(data, length);
  for (uint32_t y = 0; y < target.height; ++y) {
    codec.out.Set(target.pixels + size_t(y) * target.stride, target.stride);
    if (codec.DecodeStep() != kFaxRowDone) break;
  }
  uint64_t bit = codec.in.BitsUsed();
  // An end-of-block code (two EOLs) may close the rows.
  uint32_t eofb = 0;
  for (uint32_t i = 0; i < 24; ++i) {
    uint64_t at = bit + i;
    int b = at / 8 < length ? (data[at / 8] >> (7 - at % 8)) & 1 : 0;
    eofb = (eofb << 1) | static_cast<uint32_t>(b);
  }
  if (eofb == 0x001001 && bit + 24 <= uint64_t{length} * 8) bit += 24;
  uint64_t used = (bit + 7) / 8;
  return used > length ? length : static_cast<uint32_t>(used);
}

int Jbig2DecodeGeneric(const Jbig2GenericParams& params, const uint8_t* data, uint32_t length, MonoBitmap& target) {
  if (params.mmr) {
    Jbig2DecodeGenericMmr(data, length, target);
    return 0;
  }
  uint8_t* contexts = static_cast<uint8_t*>(qk_calloc(kGenericContextSize[params.gbTemplate & 3]));
  if (!contexts) return -1;
  Jbig2ArithDecoder decoder(data, length);
  Jbig2DecodeGenericArith(params, contexts, decoder, target);
  qk_free(contexts);
  return 0;
}

namespace {

// Pixels start .. start + 15 of a row as bits 15 .. 0; pixels outside [0, width) read 0, whatever the
// row's padding bits hold (a reference may be any bitmap, the page included).
inline uint32_t Window16(const uint8_t* row, int64_t start, uint32_t width) {
  if (!row) return 0;
  if (start >= 0 && start + 16 <= width) {
    const uint8_t* b = row + (start >> 3);
    const uint32_t shift = static_cast<uint32_t>(start & 7);
    const uint32_t v = uint32_t{b[0]} << 16 | uint32_t{b[1]} << 8 | (shift ? b[2] : 0);
    return (v >> (8 - shift)) & 0xFFFF;
  }
  uint32_t v = 0;
  for (int64_t x = start; x < start + 16; ++x)
    v = (v << 1) | (x >= 0 && x < width ? (row[x >> 3] >> (7 - (x & 7))) & 1 : 0);
  return v;
}

// Refinement decoding, 8 pixels per step: for the byte of pixels x0 .. x0 + 7, 16-bit windows hold the
// target row above and the three reference rows from one pixel left of the byte, so pixel x0 + i
// and its neighbours -1, 0, +1 are bits 15 - i, 14 - i, 13 - i. The current row comes from `done`.
template <uint32_t kTemplate, bool kCustom>
void RefineRows(const Jbig2RefineParams& p, uint8_t* contexts, Jbig2ArithDecoder& coder,
                Jbig2ArithRegisters& registers, MonoBitmap& target) {
  const MonoBitmap& ref = *p.reference;
  const uint32_t w = target.width;
  const uint32_t h = target.height;
  const uint32_t bytes = (w + 7) / 8;
  const uint32_t sltp = kTemplate == 0 ? 0x0100 : 0x0080;
  auto refRow = [&ref](int64_t ry) -> const uint8_t* {
    return ry >= 0 && ry < ref.height ? ref.pixels + size_t(ry) * ref.stride : nullptr;
  };
  // A local copy: the byte stores below could alias the caller's.
  Jbig2ArithRegisters r = registers;
  int ltp = 0;
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = target.pixels + size_t(y) * target.stride;
    if (coder.exhausted(r)) {
      // The data is used up: what was decoded stays, the rest of the region is white.
      std::memset(row, 0, size_t(h - y) * target.stride);
      break;
    }
    if (p.tpgron) ltp ^= coder.Decide(r, contexts[sltp]);
    std::memset(row, 0, target.stride);
    const int64_t ry = int64_t{y} - p.dy;
    const uint8_t* above = y ? row - target.stride : nullptr;
    const uint8_t* refUp = refRow(ry - 1);
    const uint8_t* refMid = refRow(ry);
    const uint8_t* refDown = refRow(ry + 1);
    uint32_t done = 0;
    // An AT pixel away from its nominal place, read as the one-pixel-at-a-time form would.
    auto targetAt = [&](uint32_t x) -> uint32_t {
      if (p.at[1] == 0 && p.at[0] < 0 && p.at[0] >= -31) return (done >> (-p.at[0] - 1)) & 1;
      return static_cast<uint32_t>(Pixel(target, static_cast<int32_t>(x) + p.at[0], static_cast<int32_t>(y) + p.at[1]));
    };
    auto refAt = [&](uint32_t x) -> uint32_t {
      return static_cast<uint32_t>(Pixel(ref, static_cast<int32_t>(x - p.dx + p.at[2]), static_cast<int32_t>(ry + p.at[3])));
    };
#define QK_REFINE_PIXEL(i)                                                                              \
  do {                                                                                                  \
    const uint32_t up = (rUp >> (13 - (i))) & 7, mid = (rMid >> (13 - (i))) & 7;                        \
    const uint32_t down = (rDown >> (13 - (i))) & 7;                                                    \
    if (ltp) {                                                                                          \
      /* A uniform 3x3 neighbourhood in the reference is copied. */                                     \
      if ((up & mid & down) == 7) {                                                                     \
        done = (done << 1) | 1;                                                                         \
        break;                                                                                          \
      }                                                                                                 \
      if ((up | mid | down) == 0) {                                                                     \
        done <<= 1;                                                                                     \
        break;                                                                                          \
      }                                                                                                 \
    }                                                                                                   \
    uint32_t ctx = (done & 1) | ((t1 >> (13 - (i))) & 7) << 1;                                          \
    if (kTemplate == 0) {                                                                               \
      ctx |= down << 4 | mid << 7 | up << 10;                                                           \
      if (kCustom) ctx = (ctx & ~((1u << 3) | (1u << 12))) | targetAt(8 * k + (i)) << 3 |               \
                         refAt(8 * k + (i)) << 12;                                                      \
    } else {                                                                                            \
      ctx |= (down & 3) << 4 | mid << 6 | ((up >> 1) & 1) << 9;                                         \
    }                                                                                                   \
    done = (done << 1) | static_cast<uint32_t>(coder.Decide(r, contexts[ctx]));                         \
  } while (0)
    for (uint32_t k = 0; k < bytes; ++k) {
      const int64_t x0 = int64_t{8} * k;
      const uint32_t t1 = Window16(above, x0 - 1, w);
      const uint32_t rUp = Window16(refUp, x0 - p.dx - 1, ref.width);
      const uint32_t rMid = Window16(refMid, x0 - p.dx - 1, ref.width);
      const uint32_t rDown = Window16(refDown, x0 - p.dx - 1, ref.width);
      const uint32_t n = w - 8 * k < 8 ? w - 8 * k : 8;
      QK_PIXELS_OF_BYTE(QK_REFINE_PIXEL, n);
#undef QK_REFINE_PIXEL
      row[k] = static_cast<uint8_t>(done << (8 - n));
    }
  }
  registers = r;
}

#undef QK_PIXELS_OF_BYTE

}  // namespace

void Jbig2DecodeRefinement(const Jbig2RefineParams& p, uint8_t* contexts, Jbig2ArithDecoder& decoder,
                           MonoBitmap& target) {
  if (!target.pixels || !p.reference || !p.reference->pixels) return;
  Jbig2ArithRegisters r = decoder.registers();
  if (p.grTemplate != 0) {
    RefineRows<1, false>(p, contexts, decoder, r, target);
  } else {
    const bool nominal = p.at[0] == -1 && p.at[1] == -1 && p.at[2] == -1 && p.at[3] == -1;
    if (nominal) RefineRows<0, false>(p, contexts, decoder, r, target);
    else RefineRows<0, true>(p, contexts, decoder, r, target);
  }
  decoder.set_registers(r);
}

int Jbig2DecodeRefinementRange(const Jbig2RefineParams& params, const uint8_t* data, uint32_t length,
                               MonoBitmap& target) {
  uint8_t* contexts = static_cast<uint8_t*>(qk_calloc(kRefineContextSize[params.grTemplate & 1]));
  if (!contexts) return -1;
  Jbig2ArithDecoder decoder(data, length);
  Jbig2DecodeRefinement(params, contexts, decoder, target);
  qk_free(contexts);
  return 0;
}

// ---- segments ----

int Jbig2GenericRegionSegment::Decode(Jbig2Page* page) {
  int r = StartDecode(page);
  if (r != 0) return r > 0 ? 0 : r;
  const uint8_t* d = data.bytes;
  uint32_t n = data.length;
  uint8_t f = Jbig2ReadU8(d, n, 17);
  params.mmr = f & 1;
  params.gbTemplate = params.mmr ? 0 : (f >> 1) & 3;
  params.tpgdon = (f >> 3) & 1;
  uint32_t pairs = params.mmr ? 0 : params.gbTemplate == 0 ? 4 : 1;
  int8_t at[8] = {3, -1, -3, -1, 2, -2, -2, -2};
  for (uint32_t i = 0; i < 2 * pairs; ++i) at[i] = static_cast<int8_t>(Jbig2ReadU8(d, n, 18 + i));
  Jbig2FixAtPixels(at, pairs, true);
  for (uint32_t i = 0; i < 8; ++i) params.at[i] = at[i];
  uint32_t start = 18 + 2 * pairs;
  if (start >= n) return -1;
  uint32_t rows = height;
  if (height == 0xFFFFFFFF && dataLength == n) {
    // Unknown height (T.88 7.4.6.4): the row count is the last 4 bytes of the data.
    if (n < start + 4) return -1;
    rows = Jbig2ReadU32(d, n, n - 4);
    n -= 4;
  }
  rows = VisibleRows(page, rows);
  if (rows == 0) {
    DropData();
    return 0;
  }
  // Rows are decoded whole, so that the coder stays in step: the bitmap is the region's full width.
  bitmap.reset(Jbig2NewRegionBitmap(page, width, rows));
  if (!bitmap) {
    done = true;
    DropData();
    return -1;
  }
  r = Jbig2DecodeGeneric(params, d + start, n - start, *bitmap);
  if (Immediate()) ComposeInto(page, combineOp());
  done = true;
  DropData();
  return r;
}

int Jbig2GenericRegionSegment::Encode(Jbig2Page* page) {
  if (done) return 0;
  done = true;
  int r = Jbig2RegionSegment::Encode(page);
  if (r < 0) return r;
  EncodeReferred(page);
  uint8_t f = static_cast<uint8_t>((params.mmr ? 1 : 0) | (params.mmr ? 0 : (params.gbTemplate & 3) << 1) |
                                   (params.tpgdon ? 8 : 0));
  bool ok = data.Append(f);
  uint32_t pairs = params.mmr ? 0 : params.gbTemplate == 0 ? 4 : 1;
  for (uint32_t i = 0; i < 2 * pairs; ++i) ok = data.Append(static_cast<uint8_t>(params.at[i])) && ok;
  if (!ok || !bitmap || !bitmap->pixels || params.mmr) return kJbig2OutOfMemory;
  uint8_t* contexts = static_cast<uint8_t*>(qk_calloc(kGenericContextSize[params.gbTemplate & 3]));
  if (!contexts) return kJbig2OutOfMemory;
  Jbig2GenericParams p = params;
  p.tpgdon = false;
  p.skip = nullptr;
  Jbig2ArithEncoder encoder(data);
  Jbig2EncodeGenericArith(p, contexts, encoder, *bitmap);
  encoder.Flush();
  qk_free(contexts);
  return encoder.outOfMemory() ? kJbig2OutOfMemory : 0;
}

int Jbig2RefinementRegionSegment::Decode(Jbig2Page* page) {
  int r = StartDecode(page);
  if (r != 0) return r > 0 ? 0 : r;
  const uint8_t* d = data.bytes;
  uint32_t n = data.length;
  uint8_t f = Jbig2ReadU8(d, n, 17);
  Jbig2RefineParams p;
  p.grTemplate = f & 1;
  p.tpgron = (f >> 1) & 1;
  uint32_t start = 18;
  if (p.grTemplate == 0) {
    for (uint32_t i = 0; i < 4; ++i) p.at[i] = static_cast<int8_t>(Jbig2ReadU8(d, n, 18 + i));
    start = 22;
    if (!Jbig2FixAtPixels(p.at, 1, false)) return Fail();
  }
  if (start >= n) return Fail();
  const MonoBitmap* reference = nullptr;
  int32_t refX = 0, refY = 0;
  if (referred.count) {
    Jbig2Segment* s = context->FindSegment(referred[0]);
    Jbig2RegionSegment* region = s ? s->AsRegion() : nullptr;
    if (!region || !region->bitmap || !region->bitmap->pixels) return Fail();
    reference = region->bitmap.get();
  } else {
    // The page area under the region is the reference (T.88 7.4.7.5).
    reference = page && page->bitmap ? page->bitmap.get() : nullptr;
    refX = x;
    refY = y;
  }
  const uint32_t rows = VisibleRows(page, height);
  if (rows == 0) {
    DropData();
    return 0;
  }
  if (!reference) return Fail();
  bitmap.reset(Jbig2NewRegionBitmap(page, width, rows));
  if (!bitmap) return Fail();
  p.reference = reference;
  p.dx = -refX;
  p.dy = -refY;
  r = Jbig2DecodeRefinementRange(p, d + start, n - start, *bitmap);
  if (Immediate()) ComposeInto(page, referred.count ? combineOp() : 4);
  DropData();
  return r;
}

}  // namespace qk::codecs
