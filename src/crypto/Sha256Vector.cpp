// The message schedule is computed four words at a time in vector registers and stored with the round
// constants added (W+K); the rounds run in general registers, where they are fastest, reading one word each.
#include "crypto/Sha256Vector.h"

#include "crypto/Sha256Constants.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define QK_INLINE __attribute__((always_inline)) inline

namespace qk::crypto::vec {

namespace {

QK_INLINE uint32_t Ror(uint32_t x, int s) { return (x >> s) | (x << (32 - s)); }

// One round. d and h are the words that change: the caller renames the eight words for the next round.
// The choice function's two halves have no bit in common, so they are added rather than combined. bc holds
// b ^ c: the majority function is b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is the next one's b ^ c.
QK_INLINE void Round(uint32_t a, uint32_t b, uint32_t /*c, in bc*/, uint32_t& d, uint32_t e, uint32_t f, uint32_t g,
                     uint32_t& h, uint32_t& bc, uint32_t wk) {
  h += wk + (e & f) + (~e & g) + (Ror(e, 6) ^ Ror(e, 11) ^ Ror(e, 25));
  d += h;
  const uint32_t ab = a ^ b;
  h += (Ror(a, 2) ^ Ror(a, 13) ^ Ror(a, 22)) + (b ^ (ab & bc));
  bc = ab;
}

struct Words {
  uint32_t a, b, c, d, e, f, g, h;
  uint32_t bc;  // b ^ c, carried from round to round
};

// Four rounds over one group of W+K words. Afterwards the words named a, b, c, d hold the new e, f, g, h and
// those named e, f, g, h the new a, b, c, d.
QK_INLINE void FourRounds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t& f,
                          uint32_t& g, uint32_t& h, uint32_t& bc, const uint32_t* wk) {
  Round(a, b, c, d, e, f, g, h, bc, wk[0]);
  Round(h, a, b, c, d, e, f, g, bc, wk[1]);
  Round(g, h, a, b, c, d, e, f, bc, wk[2]);
  Round(f, g, h, a, b, c, d, e, bc, wk[3]);
}

QK_INLINE Words Load(const uint32_t* state) {
  return {state[0], state[1], state[2], state[3], state[4], state[5], state[6], state[7], state[1] ^ state[2]};
}

QK_INLINE void AddTo(uint32_t* state, const Words& v) {
  state[0] += v.a;
  state[1] += v.b;
  state[2] += v.c;
  state[3] += v.d;
  state[4] += v.e;
  state[5] += v.f;
  state[6] += v.g;
  state[7] += v.h;
}

// The 64 rounds of a block whose schedule is all stored: groups of four W+K words, kStride words apart.
template <int kStride>
QK_INLINE void Rounds(uint32_t* state, const uint32_t* wk) {
  Words v = Load(state);
  for (int group = 0; group < 16; group += 2) {
    FourRounds(v.a, v.b, v.c, v.d, v.e, v.f, v.g, v.h, v.bc, wk + group * kStride);
    FourRounds(v.e, v.f, v.g, v.h, v.a, v.b, v.c, v.d, v.bc, wk + (group + 1) * kStride);
  }
  AddTo(state, v);
}

// W[t..t+3] from the sixteen words before them, four in each of x0 (oldest) to x3. The small sigma 1 of the
// last two needs the first two, so it is taken in halves: two words duplicated into 64-bit lanes, where one
// 64-bit shift gives a 32-bit rotation, and a byte shuffle that moves the results into place and zeroes the rest.
__attribute__((target("ssse3"))) QK_INLINE __m128i Sigma1OfPairs(__m128i pairs) {
  return _mm_xor_si128(_mm_xor_si128(_mm_srli_epi64(pairs, 17), _mm_srli_epi64(pairs, 19)), _mm_srli_epi32(pairs, 10));
}

__attribute__((target("ssse3"))) QK_INLINE __m128i NextWords(__m128i x0, __m128i x1, __m128i x2, __m128i x3) {
  const __m128i toLow = _mm_set_epi64x(-1, 0x0b0a090803020100), toHigh = _mm_set_epi64x(0x0b0a090803020100, -1);
  const __m128i w15 = _mm_alignr_epi8(x1, x0, 4), w7 = _mm_alignr_epi8(x3, x2, 4);
  const __m128i s0 = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(w15, 7), _mm_slli_epi32(w15, 25)),
                                   _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(w15, 18), _mm_slli_epi32(w15, 14)),
                                                 _mm_srli_epi32(w15, 3)));
  __m128i w = _mm_add_epi32(_mm_add_epi32(x0, s0), w7);
  w = _mm_add_epi32(w, _mm_shuffle_epi8(Sigma1OfPairs(_mm_shuffle_epi32(x3, 0xFA)), toLow));
  return _mm_add_epi32(w, _mm_shuffle_epi8(Sigma1OfPairs(_mm_shuffle_epi32(w, 0x50)), toHigh));
}

// The same on two blocks at once, one in each 128-bit half.
__attribute__((target("avx2"))) QK_INLINE __m256i Sigma1OfPairs(__m256i pairs) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(pairs, 17), _mm256_srli_epi64(pairs, 19)),
                          _mm256_srli_epi32(pairs, 10));
}

__attribute__((target("avx2"))) QK_INLINE __m256i NextWords(__m256i x0, __m256i x1, __m256i x2, __m256i x3) {
  const __m256i toLow = _mm256_broadcastsi128_si256(_mm_set_epi64x(-1, 0x0b0a090803020100));
  const __m256i toHigh = _mm256_broadcastsi128_si256(_mm_set_epi64x(0x0b0a090803020100, -1));
  const __m256i w15 = _mm256_alignr_epi8(x1, x0, 4), w7 = _mm256_alignr_epi8(x3, x2, 4);
  const __m256i s0 =
      _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi32(w15, 7), _mm256_slli_epi32(w15, 25)),
                       _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi32(w15, 18), _mm256_slli_epi32(w15, 14)),
                                        _mm256_srli_epi32(w15, 3)));
  __m256i w = _mm256_add_epi32(_mm256_add_epi32(x0, s0), w7);
  w = _mm256_add_epi32(w, _mm256_shuffle_epi8(Sigma1OfPairs(_mm256_shuffle_epi32(x3, 0xFA)), toLow));
  return _mm256_add_epi32(w, _mm256_shuffle_epi8(Sigma1OfPairs(_mm256_shuffle_epi32(w, 0x50)), toHigh));
}

__attribute__((target("ssse3"))) QK_INLINE void StoreGroup(uint32_t* wk, int group, __m128i w) {
  const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * group));
  _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * group), _mm_add_epi32(w, k));
}

__attribute__((target("avx2"))) QK_INLINE void StoreGroup(uint32_t* wk, int group, __m256i w) {
  const __m256i k =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * group)));
  _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 8 * group), _mm256_add_epi32(w, k));
}

}  // namespace

// Both engines run the rounds of each group beside the schedule of the group four ahead, which has its inputs,
// so that the vector units work while the rounds wait on their chain of additions.

__attribute__((target("ssse3"))) void Sha256CompressSsse3(uint32_t state[8], const uint8_t* blocks, size_t count) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0b, 0x0405060700010203);
  alignas(16) uint32_t wk[64];
  for (; count > 0; --count, blocks += 64) {
    __m128i x[4];
    for (int i = 0; i < 4; ++i) {
      x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byteSwap);
      StoreGroup(wk, i, x[i]);
    }
    Words v = Load(state);
    for (int group = 0; group < 16; group += 4) {
      if (group < 12) StoreGroup(wk, group + 4, x[0] = NextWords(x[0], x[1], x[2], x[3]));
      FourRounds(v.a, v.b, v.c, v.d, v.e, v.f, v.g, v.h, v.bc, wk + 4 * group);
      if (group < 12) StoreGroup(wk, group + 5, x[1] = NextWords(x[1], x[2], x[3], x[0]));
      FourRounds(v.e, v.f, v.g, v.h, v.a, v.b, v.c, v.d, v.bc, wk + 4 * (group + 1));
      if (group < 12) StoreGroup(wk, group + 6, x[2] = NextWords(x[2], x[3], x[0], x[1]));
      FourRounds(v.a, v.b, v.c, v.d, v.e, v.f, v.g, v.h, v.bc, wk + 4 * (group + 2));
      if (group < 12) StoreGroup(wk, group + 7, x[3] = NextWords(x[3], x[0], x[1], x[2]));
      FourRounds(v.e, v.f, v.g, v.h, v.a, v.b, v.c, v.d, v.bc, wk + 4 * (group + 3));
    }
    AddTo(state, v);
  }
}

// The two halves of each register hold two consecutive blocks: the second block's rounds find their whole
// schedule stored.
__attribute__((target("avx2,bmi,bmi2"))) void Sha256CompressAvx2(uint32_t state[8], const uint8_t* blocks,
                                                                 size_t count) {
  const __m256i byteSwap = _mm256_broadcastsi128_si256(_mm_set_epi64x(0x0c0d0e0f08090a0b, 0x0405060700010203));
  alignas(32) uint32_t wk[128];
  while (count > 0) {
    // An odd last block is scheduled twice and hashed once.
    const uint8_t* second = count > 1 ? blocks + 64 : blocks;
    __m256i x[4];
    for (int i = 0; i < 4; ++i) {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + 16 * i));
      x[i] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), byteSwap);
      StoreGroup(wk, i, x[i]);
    }
    Words v = Load(state);
    for (int group = 0; group < 16; group += 4) {
      if (group < 12) StoreGroup(wk, group + 4, x[0] = NextWords(x[0], x[1], x[2], x[3]));
      FourRounds(v.a, v.b, v.c, v.d, v.e, v.f, v.g, v.h, v.bc, wk + 8 * group);
      if (group < 12) StoreGroup(wk, group + 5, x[1] = NextWords(x[1], x[2], x[3], x[0]));
      FourRounds(v.e, v.f, v.g, v.h, v.a, v.b, v.c, v.d, v.bc, wk + 8 * (group + 1));
      if (group < 12) StoreGroup(wk, group + 6, x[2] = NextWords(x[2], x[3], x[0], x[1]));
      FourRounds(v.a, v.b, v.c, v.d, v.e, v.f, v.g, v.h, v.bc, wk + 8 * (group + 2));
      if (group < 12) StoreGroup(wk, group + 7, x[3] = NextWords(x[3], x[0], x[1], x[2]));
      FourRounds(v.e, v.f, v.g, v.h, v.a, v.b, v.c, v.d, v.bc, wk + 8 * (group + 3));
    }
    AddTo(state, v);
    if (count == 1) break;
    Rounds<8>(state, wk + 4);
    count -= 2;
    blocks += 128;
  }
}

}  // namespace qk::crypto::vec

#else  // not x86: never selected

namespace qk::crypto::vec {
void Sha256CompressSsse3(uint32_t*, const uint8_t*, size_t) {}
void Sha256CompressAvx2(uint32_t*, const uint8_t*, size_t) {}
}  // namespace qk::crypto::vec

#endif
