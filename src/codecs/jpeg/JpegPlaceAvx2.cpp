// Whole interleaved MCUs of three components written out as pixels with byte shuffles, on
// processors that have AVX2: the same bytes PlaceBlock writes block by block, in one pass per row.
#include "codecs/jpeg/JpegEntropy.h"

#if defined(__AVX2__)  // this file alone is built for AVX2
#include <immintrin.h>
#endif

namespace qk::codecs {

#if defined(__AVX2__)
namespace {

// For 8 (narrow) or 16 (wide) pixels of a row: which byte of the first component's row, and which
// of the other two's (interleaved pairs), each 16-byte piece of the output takes.
struct PixelMasks {
  alignas(16) uint8_t first[2][3][16];   // [wide][piece]
  alignas(16) uint8_t others[2][3][16];
  constexpr PixelMasks() : first{}, others{} {
    for (int wide = 0; wide < 2; ++wide) {
      for (int piece = 0; piece < 3; ++piece) {
        for (int i = 0; i < 16; ++i) {
          const int g = 16 * piece + i, p = g / 3, ch = g % 3;
          const int pair = 2 * (wide ? p / 2 : p);
          const bool inside = p < (wide ? 16 : 8);
          first[wide][piece][i] = static_cast<uint8_t>(inside && ch == 0 ? p : 0x80);
          others[wide][piece][i] = static_cast<uint8_t>(inside && ch != 0 ? pair + ch - 1 : 0x80);
        }
      }
    }
  }
};
// Made by the compiler: no start-up code of this file may run on a processor without AVX2.
constexpr PixelMasks kPixelMasks;

inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Mask(const uint8_t* m) { return _mm_load_si128(reinterpret_cast<const __m128i*>(m)); }

inline __m128i Piece(__m128i first, __m128i others, int wide, int piece) {
  return _mm_or_si128(_mm_shuffle_epi8(first, Mask(kPixelMasks.first[wide][piece])),
                      _mm_shuffle_epi8(others, Mask(kPixelMasks.others[wide][piece])));
}

}  // namespace

bool PlaceMcu3Avx2(const uint8_t* samples, int h, int v, uint8_t* target, uint32_t stride) {
  if (h < 1 || h > 2 || v < 1 || v > 2) return false;
  const uint8_t* cb = samples + 64 * h * v;
  const uint8_t* cr = cb + 64;
  for (int y = 0; y < 8 * v; ++y, target += stride) {
    const uint8_t* luma = samples + 64 * h * (y / 8) + 8 * (y % 8);
    const __m128i others = _mm_unpacklo_epi8(Load8(cb + 8 * (y / v)), Load8(cr + 8 * (y / v)));
    if (h == 2) {
      const __m128i first = _mm_unpacklo_epi64(Load8(luma), Load8(luma + 64));
      for (int piece = 0; piece < 3; ++piece)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 16 * piece), Piece(first, others, 1, piece));
    } else {
      const __m128i first = Load8(luma);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(target), Piece(first, others, 0, 0));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(target + 16), Piece(first, others, 0, 1));
    }
  }
  return true;
}

#else

bool PlaceMcu3Avx2(const uint8_t*, int, int, uint8_t*, uint32_t) { return false; }

#endif

}  // namespace qk::codecs
