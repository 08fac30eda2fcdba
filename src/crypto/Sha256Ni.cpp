// SHA-NI keeps the state as the register pair ABEF/CDGH; each sha256rnds2 does two rounds, and msg1/msg2 build
// the message schedule four words at a time.
#include "crypto/Sha256Ni.h"

#include "crypto/Sha256Constants.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace qk::crypto::shani {

__attribute__((target("sha,ssse3,sse4.1"))) void Sha256Compress(uint32_t state[8], const uint8_t* blocks,
                                                                 size_t count) {
  const __m128i kByteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);           // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);     // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);  // CDGH

  for (; count > 0; --count, blocks += 64) {
    const __m128i abefSave = state0, cdghSave = state1;
    __m128i m[4];
    for (int g = 0; g < 16; ++g) {
      __m128i w;
      if (g < 4) {
        w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)), kByteSwap);
      } else {
        // W[4g..4g+3] from the four previous groups: sigma0 terms (msg1), W[t-7] (alignr), sigma1 terms (msg2).
        const __m128i a = m[g & 3], b = m[(g + 1) & 3], c = m[(g + 2) & 3], d = m[(g + 3) & 3];
        w = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(a, b), _mm_alignr_epi8(d, c, 4)), d);
      }
      m[g & 3] = w;
      const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * g));
      __m128i msg = _mm_add_epi32(w, k);
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
    }
    state0 = _mm_add_epi32(state0, abefSave);
    state1 = _mm_add_epi32(state1, cdghSave);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

}  // namespace qk::crypto::shani

#else

namespace qk::crypto::shani {
void Sha256Compress(uint32_t*, const uint8_t*, size_t) {}
}  // namespace qk::crypto::shani

#endif
