// YCbCr to RGB (or BGR) sixteen pixels at a time, on processors that have AVX2: rows of interleaved
// samples, or whole MCUs straight from their blocks. The products are split so that every step is
// exact: the samples equal those of the colour tables.
#include "codecs/jpeg/JpegRowConverters.h"
#include "codecs/jpeg/JpegEntropy.h"

#if defined(__AVX2__)  // this file alone is built for AVX2
#include <immintrin.h>
#endif

namespace qk::codecs {

#if defined(__AVX2__)
namespace {

// Byte shuffles between three interleaved 16-byte blocks and three planes of 16 samples.
struct ShuffleMasks {
  alignas(16) uint8_t split[3][3][16];  // [channel][block]: the channel's samples found in the block
  alignas(16) uint8_t merge[3][3][16];  // [block][channel]: the block's bytes found in the channel
  constexpr ShuffleMasks() : split{}, merge{} {
    for (int ch = 0; ch < 3; ++ch) {
      for (int b = 0; b < 3; ++b) {
        for (int i = 0; i < 16; ++i) {
          const int g = 3 * i + ch;
          split[ch][b][i] = static_cast<uint8_t>(g / 16 == b ? g % 16 : 0x80);
          const int out = 16 * b + i;
          merge[b][ch][i] = static_cast<uint8_t>(out % 3 == ch ? out / 3 : 0x80);
        }
      }
    }
  }
};
// Made by the compiler: no start-up code of this file may run on a processor without AVX2.
constexpr ShuffleMasks kMasks;

inline __m128i Mask(const uint8_t* m) { return _mm_load_si128(reinterpret_cast<const __m128i*>(m)); }

// (a * ca + b * cb) for 16-bit lanes a, b, 32-bit results, eight lanes from `half` (0 low, 1 high).
inline __m256i MulAdd(__m256i a, __m256i b, int32_t pair) {
  return _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), _mm256_set1_epi32(pair));
}
inline __m256i MulAddHigh(__m256i a, __m256i b, int32_t pair) {
  return _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), _mm256_set1_epi32(pair));
}
constexpr int32_t Pair(int16_t lo, int16_t hi) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16 | static_cast<uint16_t>(lo));
}

// One colour term for 16 lanes: x * whole + ((a * ca + b * cb + 32768) >> 16), as 16-bit lanes.
template <int32_t kPair, int kWhole>
inline __m256i Term(__m256i x, __m256i a, __m256i b, __m256i round) {
  const __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(MulAdd(a, b, kPair), round), 16);
  const __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(MulAddHigh(a, b, kPair), round), 16);
  return _mm256_add_epi16(_mm256_packs_epi32(lo, hi), _mm256_mullo_epi16(x, _mm256_set1_epi16(kWhole)));
}

// Sixteen pixels from their three planes (16 bytes each) to the three 16-byte pieces of their
// interleaved RGB (BGR) bytes.
inline void ConvertSixteen(__m128i luma, __m128i blueDiff, __m128i redDiff, bool bgr, __m128i* out) {
  const __m256i bias = _mm256_set1_epi16(128), round = _mm256_set1_epi32(32768), zero = _mm256_setzero_si256();
  // The 16-bit lanes are in the order the packs below restore: unpack low/high within each half.
  const __m256i y = _mm256_cvtepu8_epi16(luma);
  const __m256i cb = _mm256_sub_epi16(_mm256_cvtepu8_epi16(blueDiff), bias);
  const __m256i cr = _mm256_sub_epi16(_mm256_cvtepu8_epi16(redDiff), bias);
  const __m256i two = _mm256_set1_epi16(2);
  // 1.402 Cr = Cr + 0.402 Cr; 1.772 Cb = 2 Cb - 0.228 Cb; -0.714136 Cr = -Cr + 0.285864 Cr.
  const __m256i red = _mm256_add_epi16(y, Term<Pair(26345, 16384), 1>(cr, cr, two, zero));
  const __m256i blue = _mm256_add_epi16(y, Term<Pair(-14942, 16384), 2>(cb, cb, two, zero));
  const __m256i green = _mm256_add_epi16(y, Term<Pair(-22553, 18734), -1>(cr, cb, cr, round));
  // Saturating to bytes is the clamp; the two halves of each plane come back in order.
  const __m256i rg = _mm256_packus_epi16(bgr ? blue : red, green);
  const __m256i bx = _mm256_packus_epi16(bgr ? red : blue, zero);
  const __m256i first = _mm256_permute4x64_epi64(rg, 0xD8);  // 16 of the first channel, 16 of green
  const __m256i third = _mm256_permute4x64_epi64(bx, 0xD8);
  const __m128i channel[3] = {_mm256_castsi256_si128(first), _mm256_extracti128_si256(first, 1),
                              _mm256_castsi256_si128(third)};
  for (int b = 0; b < 3; ++b) {
    __m128i v = _mm_setzero_si128();
    for (int ch = 0; ch < 3; ++ch) v = _mm_or_si128(v, _mm_shuffle_epi8(channel[ch], Mask(kMasks.merge[b][ch])));
    out[b] = v;
  }
}

inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

}  // namespace

uint32_t YccToRgbAvx2(const uint8_t* p, uint8_t* q, uint32_t n, bool bgr) {
  uint32_t done = 0;
  for (; done + 16 <= n; done += 16, p += 48, q += 48) {
    __m128i in[3];
    for (int b = 0; b < 3; ++b) in[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * b));
    __m128i plane[3];
    for (int ch = 0; ch < 3; ++ch) {
      __m128i v = _mm_setzero_si128();
      for (int b = 0; b < 3; ++b) v = _mm_or_si128(v, _mm_shuffle_epi8(in[b], Mask(kMasks.split[ch][b])));
      plane[ch] = v;
    }
    __m128i out[3];
    ConvertSixteen(plane[0], plane[1], plane[2], bgr, out);
    for (int b = 0; b < 3; ++b) _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 16 * b), out[b]);
  }
  return done;
}

bool PlaceMcuRgbAvx2(const uint8_t* samples, int h, int v, uint8_t* target, uint32_t stride, bool bgr) {
  if (h < 1 || h > 2 || v < 1 || v > 2) return false;
  const uint8_t* cb = samples + 64 * h * v;
  const uint8_t* cr = cb + 64;
  __m128i out[3];
  if (h == 2) {
    // A row of sixteen pixels, each chroma sample doubled.
    for (int y = 0; y < 8 * v; ++y, target += stride) {
      const uint8_t* luma = samples + 128 * (y / 8) + 8 * (y % 8);
      const __m128i blue = Load8(cb + 8 * (y / v)), red = Load8(cr + 8 * (y / v));
      ConvertSixteen(_mm_unpacklo_epi64(Load8(luma), Load8(luma + 64)), _mm_unpacklo_epi8(blue, blue),
                     _mm_unpacklo_epi8(red, red), bgr, out);
      for (int b = 0; b < 3; ++b) _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 16 * b), out[b]);
    }
    return true;
  }
  // Two rows of eight pixels at a time: 24 bytes each.
  for (int y = 0; y < 8 * v; y += 2, target += 2 * stride) {
    const uint8_t* luma = samples + 64 * (y / 8) + 8 * (y % 8);
    const int c0 = y / v, c1 = (y + 1) / v;
    const __m128i blue = _mm_unpacklo_epi64(Load8(cb + 8 * c0), Load8(cb + 8 * c1));
    const __m128i red = _mm_unpacklo_epi64(Load8(cr + 8 * c0), Load8(cr + 8 * c1));
    ConvertSixteen(_mm_loadu_si128(reinterpret_cast<const __m128i*>(luma)), blue, red, bgr, out);
    uint8_t* next = target + stride;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target), out[0]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(target + 16), out[1]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(next), _mm_unpackhi_epi64(out[1], out[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(next + 8), out[2]);
  }
  return true;
}

#else

uint32_t YccToRgbAvx2(const uint8_t*, uint8_t*, uint32_t, bool) { return 0; }
bool PlaceMcuRgbAvx2(const uint8_t*, int, int, uint8_t*, uint32_t, bool) { return false; }

#endif

}  // namespace qk::codecs
