// The encoding direction's sample moves in AVX2 builds: an interleaved three-component row split into
// its planes, a 2 x 2 box-averaged block fetched from a plane, and the non-zero positions of a block.
// Called only on processors that have AVX2; the results are the portable forms'.
#include "codecs/jpeg/JpegEncoding.h"

#if defined(__AVX2__)  // this file alone is built for AVX2
#include <immintrin.h>
#endif

namespace qk::codecs {

#if defined(__AVX2__)

uint32_t SplitRow3Avx2(const uint8_t* row, uint32_t pixels, uint8_t* p0, uint8_t* p1, uint8_t* p2) {
  // For plane c, the bytes 3i + c of 16 pixels come from the three 16-byte pieces of 48 bytes.
  alignas(16) static constexpr int8_t kPick[3][3][16] = {
      {{0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13}},
      {{1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14}},
      {{2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15}},
  };
  __m128i pick[3][3];
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k) pick[c][k] = _mm_load_si128(reinterpret_cast<const __m128i*>(kPick[c][k]));
  uint8_t* planes[3] = {p0, p1, p2};
  uint32_t i = 0;
  for (; i + 16 <= pixels; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 3 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 3 * i + 16));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 3 * i + 32));
    for (int c = 0; c < 3; ++c) {
      const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, pick[c][0]), _mm_shuffle_epi8(b, pick[c][1])),
                                     _mm_shuffle_epi8(d, pick[c][2]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[c] + i), v);
    }
  }
  return i;
}

bool FetchBlock22Avx2(const uint8_t* origin, uint32_t stride, uint8_t* samples) {
  const __m128i ones = _mm_set1_epi8(1);
  for (int y = 0; y < 8; y += 2) {
    __m128i sums[2];
    for (int k = 0; k < 2; ++k) {
      const uint8_t* p = origin + static_cast<size_t>(2 * (y + k)) * stride;
      const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i bottom = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + stride));
      sums[k] = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(top, ones), _mm_maddubs_epi16(bottom, ones)), 2);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + 8 * y), _mm_packus_epi16(sums[0], sums[1]));
  }
  return true;
}

uint64_t NonzeroMaskAvx2(const int32_t* block) {
  const __m256i zero = _mm256_setzero_si256();
  uint64_t mask = 0;
  for (int r = 0; r < 8; ++r) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 8 * r));
    const int zeros = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v, zero)));
    mask |= uint64_t{static_cast<uint8_t>(~zeros)} << (8 * r);
  }
  return mask;
}

#else

uint64_t NonzeroMaskAvx2(const int32_t*) { return 0; }
uint32_t SplitRow3Avx2(const uint8_t*, uint32_t, uint8_t*, uint8_t*, uint8_t*) { return 0; }
bool FetchBlock22Avx2(const uint8_t*, uint32_t, uint8_t*) { return false; }

#endif

}  // namespace qk::codecs
