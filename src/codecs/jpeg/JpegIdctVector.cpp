// The fast integer inverse DCT in 32-bit SSE2 lanes, four columns or rows at a time.
//
// It gives the 64-bit transform's samples exactly because every value it forms fits 32 bits: each
// value of one pass of butterflies is at most 11.3911 times the largest input of that pass plus 5
// (the sum of the absolute weights of its linear form, one more for each floored product), so
// inputs below 2^27 keep every value below 1.53e9 < 2^31. The block's dequantised inputs and its
// column results are checked against 2^27 before each pass; a block that fails is left to the
// 64-bit transform. Every product (x * c) >> 16 is formed in full 64-bit width.
#include "codecs/jpeg/JpegEntropy.h"
#include "codecs/jpeg/JpegIdctButterfly.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QK_JPEG_SSE2 1
#endif

namespace qk::codecs {

#if QK_JPEG_SSE2
namespace {

constexpr int32_t kLaneLimit = (1 << 27) - 1;

// Low 32 bits of the lane products a * b.
inline __m128i MulLow(__m128i a, __m128i b) {
  const __m128i even = _mm_mul_epu32(a, b);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// floor(x * C / 2^16) for signed lanes x and 0 < C < 2^18, when the result fits 32 bits.
inline __m128i MulConst(__m128i x, uint32_t C) {
  const __m128i c = _mm_set1_epi32(static_cast<int32_t>(C));
  // Unsigned 64-bit products; bits 16-47 are the result for lanes holding x + 2^32 when x < 0 ...
  const __m128i even = _mm_srli_epi64(_mm_mul_epu32(x, c), 16);
  const __m128i odd = _mm_slli_epi64(_mm_mul_epu32(_mm_srli_epi64(x, 32), c), 16);
  const __m128i oddMask = _mm_set_epi32(-1, 0, -1, 0);
  const __m128i r = _mm_or_si128(_mm_and_si128(oddMask, odd), _mm_andnot_si128(oddMask, even));
  // ... so those lanes drop the C * 2^16 that the 2^32 added.
  const __m128i fix = _mm_and_si128(_mm_srai_epi32(x, 31), _mm_set1_epi32(static_cast<int32_t>(C << 16)));
  return _mm_sub_epi32(r, fix);
}

// Lanes outside [-kLaneLimit, kLaneLimit] set bits of the result.
inline __m128i OutOfRange(__m128i x, __m128i limit) {
  return _mm_or_si128(_mm_cmpgt_epi32(x, limit), _mm_cmplt_epi32(x, _mm_sub_epi32(_mm_setzero_si128(), limit)));
}

struct Sse2Ops {
  static __m128i Add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
  static __m128i Sub(__m128i a, __m128i b) { return _mm_sub_epi32(a, b); }
  static __m128i Mul(__m128i x, uint32_t c) { return MulConst(x, c); }
};

inline void Butterfly(__m128i* v) {
  __m128i in[8];
  for (int i = 0; i < 8; ++i) in[i] = v[i];
  AanButterfly<Sse2Ops>(in, v);
}

inline void Transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  const __m128i ab0 = _mm_unpacklo_epi32(a, b), ab1 = _mm_unpackhi_epi32(a, b);
  const __m128i cd0 = _mm_unpacklo_epi32(c, d), cd1 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(ab0, cd0);
  b = _mm_unpackhi_epi64(ab0, cd0);
  c = _mm_unpacklo_epi64(ab1, cd1);
  d = _mm_unpackhi_epi64(ab1, cd1);
}

// 8 x 8 lanes held as left[r] (columns 0-3 of row r) and right[r] (columns 4-7), transposed in place.
inline void Transpose8(__m128i* left, __m128i* right) {
  Transpose4(left[0], left[1], left[2], left[3]);
  Transpose4(left[4], left[5], left[6], left[7]);
  Transpose4(right[0], right[1], right[2], right[3]);
  Transpose4(right[4], right[5], right[6], right[7]);
  for (int i = 0; i < 4; ++i) {
    const __m128i t = left[4 + i];
    left[4 + i] = right[i];
    right[i] = t;
  }
}

}  // namespace

bool InverseDctVector(const int32_t* coefficients, const JpegDequantTable& table, int precision, uint8_t* samples) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i* c = reinterpret_cast<const __m128i*>(coefficients);
  const __m128i* q = reinterpret_cast<const __m128i*>(table.narrow);
  const __m128i* lim = reinterpret_cast<const __m128i*>(table.limit);
  // left[r]: columns 0-3 of row r; right[r]: columns 4-7.
  __m128i left[8], right[8];
  __m128i bad = zero;
  for (int r = 0; r < 8; ++r) {
    const __m128i a = _mm_loadu_si128(c + 2 * r), b = _mm_loadu_si128(c + 2 * r + 1);
    bad = _mm_or_si128(bad, OutOfRange(a, _mm_loadu_si128(lim + 2 * r)));
    bad = _mm_or_si128(bad, OutOfRange(b, _mm_loadu_si128(lim + 2 * r + 1)));
    left[r] = MulLow(a, _mm_loadu_si128(q + 2 * r));
    right[r] = MulLow(b, _mm_loadu_si128(q + 2 * r + 1));
  }
  if (_mm_movemask_epi8(bad)) return false;
  // Column pass: the lanes of one vector are four columns of one row.
  Butterfly(left);
  Butterfly(right);
  const __m128i limit = _mm_set1_epi32(kLaneLimit);
  for (int r = 0; r < 8; ++r) bad = _mm_or_si128(bad, _mm_or_si128(OutOfRange(left[r], limit), OutOfRange(right[r], limit)));
  if (_mm_movemask_epi8(bad)) return false;
  // Row pass: after the transpose left[x] holds column x of rows 0-3 and right[x] of rows 4-7.
  Transpose8(left, right);
  Butterfly(left);
  Butterfly(right);
  Transpose8(left, right);
  const __m128i shift = _mm_cvtsi32_si128(precision + 8);
  const __m128i seven = _mm_set1_epi32(7), wrap = _mm_set1_epi32(1023), half = _mm_set1_epi32(512);
  const __m128i level = _mm_set1_epi32(128 - 512);
  auto finish = [&](__m128i x) {
    __m128i v = _mm_sra_epi32(x, shift);
    v = _mm_srai_epi32(_mm_add_epi32(v, _mm_and_si128(_mm_cmpgt_epi32(v, zero), seven)), 3);
    // The range table's rule: v taken modulo 1024 into [-512, 511], level-shifted and clamped.
    return _mm_add_epi32(_mm_and_si128(_mm_add_epi32(v, half), wrap), level);
  };
  for (int r = 0; r < 8; r += 2) {
    const __m128i row0 = _mm_packs_epi32(finish(left[r]), finish(right[r]));
    const __m128i row1 = _mm_packs_epi32(finish(left[r + 1]), finish(right[r + 1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + 8 * r), _mm_packus_epi16(row0, row1));
  }
  return true;
}

#else

bool InverseDctVector(const int32_t*, const JpegDequantTable&, int, uint8_t*) { return false; }

#endif

}  // namespace qk::codecs
