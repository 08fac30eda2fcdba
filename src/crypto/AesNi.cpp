// AES-NI paths. Decryption runs eight independent blocks at a time so the aesdec latency is hidden; CBC
// encryption is serial by nature.
#include "crypto/AesNi.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// The attribute enables the AES and SSE4.1 instructions for the marked functions alone, so a
// caller must first see the aesni flag of GetCpuFeatures, which requires both extensions.
#define QK_AESNI __attribute__((target("aes,sse4.1")))

namespace qk::crypto::aesni {

namespace {

// Reads rounds + 1 keys: 14 rounds take 15 keys and exactly fill the k[15] arrays of the callers,
// so rounds must not exceed 14. The load is the aligned one, so keys must lie on a 16-byte
// boundary or it faults.
QK_AESNI inline void LoadKeys(const uint8_t* keys, int rounds, __m128i* k) {
  for (int i = 0; i <= rounds; ++i) k[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(keys + 16 * i));
}

QK_AESNI inline __m128i Encrypt1(const __m128i* k, int rounds, __m128i b) {
  b = _mm_xor_si128(b, k[0]);
  for (int r = 1; r < rounds; ++r) b = _mm_aesenc_si128(b, k[r]);
  return _mm_aesenclast_si128(b, k[rounds]);
}

// The aesdec instruction applies the inverse MixColumns before it adds the round key. The keys
// must therefore be the decryption schedule, applied from k[0] upwards; the encryption schedule
// would give wrong plaintext.
QK_AESNI inline __m128i Decrypt1(const __m128i* k, int rounds, __m128i b) {
  b = _mm_xor_si128(b, k[0]);
  for (int r = 1; r < rounds; ++r) b = _mm_aesdec_si128(b, k[r]);
  return _mm_aesdeclast_si128(b, k[rounds]);
}

// Decrypts eight blocks in place in b.
QK_AESNI inline void Decrypt8(const __m128i* k, int rounds, __m128i* b) {
  for (int j = 0; j < 8; ++j) b[j] = _mm_xor_si128(b[j], k[0]);
  for (int r = 1; r < rounds; ++r)
    for (int j = 0; j < 8; ++j) b[j] = _mm_aesdec_si128(b[j], k[r]);
  for (int j = 0; j < 8; ++j) b[j] = _mm_aesdeclast_si128(b[j], k[rounds]);
}

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

}  // namespace

QK_AESNI void EncryptEcb(const uint8_t* keys, int rounds, const uint8_t* in, uint8_t* out, size_t blocks) {
  __m128i k[15];
  LoadKeys(keys, rounds, k);
  for (size_t i = 0; i < blocks; ++i) Store(out + 16 * i, Encrypt1(k, rounds, Load(in + 16 * i)));
}

QK_AESNI void DecryptEcb(const uint8_t* keys, int rounds, const uint8_t* in, uint8_t* out, size_t blocks) {
  __m128i k[15];
  LoadKeys(keys, rounds, k);
  size_t i = 0;
  // With 19 blocks, this loop handles 0 to 7 and 8 to 15, and the single-block loop below finishes
  // 16 to 18.
  for (; i + 8 <= blocks; i += 8) {
    __m128i b[8];
    for (int j = 0; j < 8; ++j) b[j] = Load(in + 16 * (i + j));
    Decrypt8(k, rounds, b);
    for (int j = 0; j < 8; ++j) Store(out + 16 * (i + j), b[j]);
  }
  for (; i < blocks; ++i) Store(out + 16 * i, Decrypt1(k, rounds, Load(in + 16 * i)));
}

QK_AESNI void EncryptCbc(const uint8_t* keys, int rounds, uint8_t* iv, const uint8_t* in, uint8_t* out,
                         size_t blocks) {
  __m128i k[15];
  LoadKeys(keys, rounds, k);
  __m128i chain = Load(iv);
  for (size_t i = 0; i < blocks; ++i) {
    chain = Encrypt1(k, rounds, _mm_xor_si128(Load(in + 16 * i), chain));
    Store(out + 16 * i, chain);
  }
  // The last ciphertext block goes back to iv, so a message can be split over several calls. With
  // zero blocks iv keeps its value.
  Store(iv, chain);
}

QK_AESNI void DecryptCbc(const uint8_t* keys, int rounds, uint8_t* iv, const uint8_t* in, uint8_t* out,
                         size_t blocks) {
  __m128i k[15];
  LoadKeys(keys, rounds, k);
  __m128i chain = Load(iv);
  size_t i = 0;
  for (; i + 8 <= blocks; i += 8) {
    __m128i c[8], b[8];
    // c keeps the ciphertext, since Decrypt8 overwrites b and the next blocks still need it for
    // chaining. All eight loads come before the first store, so out may equal in.
    for (int j = 0; j < 8; ++j) b[j] = c[j] = Load(in + 16 * (i + j));
    Decrypt8(k, rounds, b);
    Store(out + 16 * i, _mm_xor_si128(b[0], chain));
    for (int j = 1; j < 8; ++j) Store(out + 16 * (i + j), _mm_xor_si128(b[j], c[j - 1]));
    chain = c[7];
  }
  for (; i < blocks; ++i) {
    // The ciphertext is copied before the store, which would destroy it when decrypting in place.
    __m128i c = Load(in + 16 * i);
    Store(out + 16 * i, _mm_xor_si128(Decrypt1(k, rounds, c), chain));
    chain = c;
  }
  Store(iv, chain);
}

}  // namespace qk::crypto::aesni

#else  // no AES-NI on this architecture: never called, GetCpuFeatures reports none

namespace qk::crypto::aesni {
void EncryptEcb(const uint8_t*, int, const uint8_t*, uint8_t*, size_t) {}
void DecryptEcb(const uint8_t*, int, const uint8_t*, uint8_t*, size_t) {}
void EncryptCbc(const uint8_t*, int, uint8_t*, const uint8_t*, uint8_t*, size_t) {}
void DecryptCbc(const uint8_t*, int, uint8_t*, const uint8_t*, uint8_t*, size_t) {}
}  // namespace qk::crypto::aesni

#endif
