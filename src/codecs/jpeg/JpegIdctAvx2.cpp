// The fast integer inverse DCT in 32-bit AVX2 lanes, a whole row or column of the block at a time.
// The same checks as the SSE2 form keep every value inside 32 bits (see JpegIdctVector.cpp), so the
// samples are the 64-bit transform's. The forward DCT of the encoding direction in the same lanes.
// Called only on processors that have AVX2.
#include "codecs/jpeg/JpegEncoding.h"
#include "codecs/jpeg/JpegEntropy.h"

#include "codecs/jpeg/JpegFdctButterfly.h"
#include "codecs/jpeg/JpegIdctButterfly.h"

#if defined(__AVX2__)  // this file alone is built for AVX2
#include <immintrin.h>
#endif

namespace qk::codecs {

#if defined(__AVX2__)
namespace {

// floor(x * C / 2^16) for signed lanes x and 0 < C < 2^18, when the result fits 32 bits.
inline __m256i MulConst(__m256i x, int32_t C) {
  const __m256i c = _mm256_set1_epi32(C);
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(x, c), 16);
  const __m256i odd = _mm256_slli_epi64(_mm256_mul_epi32(_mm256_srli_epi64(x, 32), c), 16);
  return _mm256_blend_epi32(even, odd, 0xAA);
}

inline __m256i OutOfRange(__m256i x, __m256i limit) {
  return _mm256_or_si256(_mm256_cmpgt_epi32(x, limit),
                         _mm256_cmpgt_epi32(_mm256_sub_epi32(_mm256_setzero_si256(), limit), x));
}

struct Avx2Ops {
  static __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
  static __m256i Sub(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
  static __m256i Mul(__m256i x, int32_t c) { return MulConst(x, c); }
};

inline void Butterfly(__m256i* v) {
  __m256i in[8];
  for (int i = 0; i < 8; ++i) in[i] = v[i];
  AanButterfly<Avx2Ops>(in, v);
}

inline void Transpose(__m256i* v) {
  __m256i a[8], b[8];
  for (int i = 0; i < 8; i += 2) {
    a[i] = _mm256_unpacklo_epi32(v[i], v[i + 1]);
    a[i + 1] = _mm256_unpackhi_epi32(v[i], v[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    b[i] = _mm256_unpacklo_epi64(a[i], a[i + 2]);
    b[i + 1] = _mm256_unpackhi_epi64(a[i], a[i + 2]);
    b[i + 2] = _mm256_unpacklo_epi64(a[i + 1], a[i + 3]);
    b[i + 3] = _mm256_unpackhi_epi64(a[i + 1], a[i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    v[i] = _mm256_permute2x128_si256(b[i], b[i + 4], 0x20);
    v[i + 4] = _mm256_permute2x128_si256(b[i], b[i + 4], 0x31);
  }
}

}  // namespace

bool InverseDctAvx2(const int32_t* coefficients, const JpegDequantTable& table, int precision,
                            uint8_t* samples) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i v[8];
  __m256i bad = zero;
  for (int r = 0; r < 8; ++r) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefficients + 8 * r));
    bad = _mm256_or_si256(bad, OutOfRange(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table.limit + 8 * r))));
    v[r] = _mm256_mullo_epi32(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table.narrow + 8 * r)));
  }
  if (!_mm256_testz_si256(bad, bad)) return false;
  Butterfly(v);  // columns: the lanes of v[r] are the eight columns of row r
  const __m256i limit = _mm256_set1_epi32((1 << 27) - 1);
  for (int r = 0; r < 8; ++r) bad = _mm256_or_si256(bad, OutOfRange(v[r], limit));
  if (!_mm256_testz_si256(bad, bad)) return false;
  Transpose(v);
  Butterfly(v);  // rows
  Transpose(v);
  const __m128i shift = _mm_cvtsi32_si128(precision + 8);
  const __m256i seven = _mm256_set1_epi32(7), wrap = _mm256_set1_epi32(1023), half = _mm256_set1_epi32(512);
  const __m256i level = _mm256_set1_epi32(128 - 512);
  for (int r = 0; r < 8; ++r) {
    __m256i x = _mm256_sra_epi32(v[r], shift);
    x = _mm256_srai_epi32(_mm256_add_epi32(x, _mm256_and_si256(_mm256_cmpgt_epi32(x, zero), seven)), 3);
    // The range table's rule: taken modulo 1024 into [-512, 511], level-shifted and clamped below.
    v[r] = _mm256_add_epi32(_mm256_and_si256(_mm256_add_epi32(x, half), wrap), level);
  }
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int r = 0; r < 8; r += 4) {
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(v[r], v[r + 1]), _mm256_packs_epi32(v[r + 2], v[r + 3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(samples + 8 * r), _mm256_permutevar8x32_epi32(bytes, order));
  }
  return true;
}

// Every value of the forward transform fits 32 bits: a value of the first pass is at most 10.06 times
// 128 * 2^16, of the second 101.1 times (the sums of the absolute weights of their linear forms), so
// below 0.4 * 2^31 with the floored products' few units. The final product with the entry is formed
// in 64 bits.
bool ForwardDctAvx2(const uint8_t* samples, const int32_t* entries, int32_t* coefficients) {
  __m256i v[8], w[8];
  const __m256i level = _mm256_set1_epi32(128);
  for (int r = 0; r < 8; ++r) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples + 8 * r));
    v[r] = _mm256_slli_epi32(_mm256_sub_epi32(_mm256_cvtepu8_epi32(bytes), level), 16);
  }
  Transpose(v);
  AanForwardButterfly<Avx2Ops>(v, w);  // rows: the lanes of v[c] are the eight rows' samples of column c
  Transpose(w);
  AanForwardButterfly<Avx2Ops>(w, v);  // columns
  // ((x * entry) >> 16) / 8, then (+ 32768) >> 16, is floor((x * entry + 2^34 + (x < 0 ? 7 * 2^16 : 0)) / 2^35):
  // the division by 8 truncates towards zero.
  const __m256i round = _mm256_set1_epi64x(int64_t{1} << 34), negative = _mm256_set1_epi64x(7 << 16);
  for (int r = 0; r < 8; ++r) {
    const __m256i x = v[r];
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entries + 8 * r));
    const __m256i sign = _mm256_srai_epi32(x, 31);
    const __m256i evenBias = _mm256_add_epi64(_mm256_and_si256(sign, negative), round);
    const __m256i oddBias = _mm256_add_epi64(_mm256_and_si256(_mm256_srli_epi64(sign, 32), negative), round);
    const __m256i even = _mm256_add_epi64(_mm256_mul_epi32(x, e), evenBias);
    const __m256i odd = _mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(e, 32)), oddBias);
    const __m256i high = _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coefficients + 8 * r), _mm256_srai_epi32(high, 3));
  }
  return true;
}

#else

bool InverseDctAvx2(const int32_t*, const JpegDequantTable&, int, uint8_t*) { return false; }
bool ForwardDctAvx2(const uint8_t*, const int32_t*, int32_t*) { return false; }

#endif

}  // namespace qk::codecs
