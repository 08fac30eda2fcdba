// Portable SHA-2: straight FIPS 180-4 rounds with the message schedule computed on the fly in a 16-word ring.
#include "crypto/Sha2.h"

#include <cstring>
#include <initializer_list>

#include "crypto/BlockFeed.h"
#include "crypto/CpuFeatures.h"
#include "crypto/Sha256Constants.h"
#include "crypto/Sha256Ni.h"
#include "crypto/Sha256Vector.h"
#include "crypto/Wipe.h"

namespace qk::crypto {

namespace {

// One constant per round, indexed by t in Sha512Hash::Compress. SHA-384 inherits that function and
// so uses the same table.
constexpr uint64_t kK512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// s must be 1 to 31, since 0 would shift left by the full width, which is undefined. Ror64 has the
// same limit at 1 to 63.
inline uint32_t Ror32(uint32_t x, int s) { return (x >> s) | (x << (32 - s)); }
inline uint64_t Ror64(uint64_t x, int s) { return (x >> s) | (x << (64 - s)); }

// Assembling the word from bytes gives big-endian order on any host and needs no alignment. The
// casts come first because a byte of 0x80 or more, promoted to int, would reach the sign bit when
// shifted by 24.
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t Load64(const uint8_t* p) { return uint64_t(Load32(p)) << 32 | Load32(p + 4); }
inline void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void Store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}

// The portable engine, with the signature that compress_ expects. The state is updated after each
// block, so one call with n blocks equals n calls with one.
void Compress256(uint32_t* state, const uint8_t* p, size_t blocks) {
  for (; blocks > 0; --blocks, p += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = Load32(p + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6],
             h = state[7];
    for (int t = 0; t < 64; ++t) {
      uint32_t wt;
      if (t < 16) {
        wt = w[t];
      } else {
        const uint32_t w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
        const uint32_t s0 = Ror32(w15, 7) ^ Ror32(w15, 18) ^ (w15 >> 3);
        const uint32_t s1 = Ror32(w2, 17) ^ Ror32(w2, 19) ^ (w2 >> 10);
        // Slot t & 15 still holds the word from 16 rounds ago, which the recurrence needs, and is
        // then overwritten. At t = 16 the sum takes slots 0, 1, 9 and 14 and the result replaces
        // slot 0.
        wt = w[t & 15] = w[t & 15] + s0 + w[(t - 7) & 15] + s1;
      }
      const uint32_t t1 = h + (Ror32(e, 6) ^ Ror32(e, 11) ^ Ror32(e, 25)) + ((e & f) ^ (~e & g)) +
                          kSha256RoundConstants[t] + wt;
      const uint32_t t2 = (Ror32(a, 2) ^ Ror32(a, 13) ^ Ror32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The words move down from h to b in this order, so each is copied before it is overwritten;
      // t1 and t2 already hold what the old values contributed.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

}  // namespace

bool Sha256Hash::Runs(Sha256Engine engine) {
  const CpuFeatures& cpu = GetCpuFeatures();
  switch (engine) {
    case Sha256Engine::ShaExtensions: return cpu.shani;
    // The AVX2 routine is compiled for BMI1 and BMI2 as well, so AVX2 alone is not enough.
    case Sha256Engine::Avx2: return cpu.avx2 && cpu.bitDeposit;
    case Sha256Engine::Ssse3: return cpu.ssse3;
    default: return true;
  }
}

// compress_ starts as the portable code and changes only if the chosen engine can run. When Auto
// finds no match, engine stays Auto, Runs returns true, and the switch falls to its default,
// leaving the portable code in place.
Sha256Hash::Sha256Hash(Sha256Engine engine) : compress_(Compress256) {
  if (engine == Sha256Engine::Auto) {
    for (Sha256Engine best : {Sha256Engine::ShaExtensions, Sha256Engine::Avx2, Sha256Engine::Ssse3})
      if (Runs(best)) {
        engine = best;
        break;
      }
  }
  if (Runs(engine)) {
    switch (engine) {
      case Sha256Engine::ShaExtensions: compress_ = shani::Sha256Compress; break;
      case Sha256Engine::Avx2: compress_ = vec::Sha256CompressAvx2; break;
      case Sha256Engine::Ssse3: compress_ = vec::Sha256CompressSsse3; break;
      default: break;
    }
  }
  Init();
}

// The buffer may still hold message bytes and the state is derived from them, so both are wiped
// before the memory is released.
Sha256Hash::~Sha256Hash() {
  SecureWipe(state_, sizeof state_);
  SecureWipe(buffer_, sizeof buffer_);
}

void Sha256Hash::Init() {
  static constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(state_, kInit, sizeof state_);
  // A zero count also marks the buffer as empty, so its old bytes need no clearing: FeedBlocks
  // overwrites them before they are compressed.
  byteCount_ = 0;
}

void Sha256Hash::Update(const void* data, size_t count) {
  // The fill level of the buffer is not stored but is the count modulo 64, so it must be read
  // before count is added.
  const size_t used = static_cast<size_t>(byteCount_ & 63);
  byteCount_ += count;
  FeedBlocks<64>(buffer_, used, static_cast<const uint8_t*>(data), count,
                 [this](const uint8_t* p, size_t n) { compress_(state_, p, n); });
}

void Sha256Hash::Final(uint8_t* digest) {
  // The length and fill level are taken before the padding goes through Update, which advances
  // byteCount_ as well.
  const uint64_t bits = byteCount_ << 3;
  const size_t used = static_cast<size_t>(byteCount_ & 63);
  uint8_t pad[72] = {0x80};
  // Padding brings the total to 56 modulo 64, leaving 8 bytes for the length. With used = 55 it is
  // 1 byte and one block ends the message; with used = 56 there is no room, so it is 64 bytes and
  // a second block follows. That case fills all 72 bytes of pad.
  const size_t padLen = used < 56 ? 56 - used : 120 - used;
  for (int i = 0; i < 8; ++i) pad[padLen + i] = uint8_t(bits >> (56 - 8 * i));
  Update(pad, padLen + 8);
  for (int i = 0; i < 8; ++i) Store32(digest + 4 * i, state_[i]);
}

void Sha256Digest(uint8_t out[Sha256Hash::kDigestSize], const void* data, size_t count) {
  Sha256Hash h;
  h.Update(data, count);
  h.Final(out);
}

Sha512Hash::~Sha512Hash() {
  SecureWipe(state_, sizeof state_);
  SecureWipe(buffer_, sizeof buffer_);
}

void Sha512Hash::Init() {
  static constexpr uint64_t kInit[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                        0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                        0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
  std::memcpy(state_, kInit, sizeof state_);
  byteCount_[0] = byteCount_[1] = 0;
}

// The base constructor runs Sha512Hash::Init first, because virtual calls there do not reach the
// derived class. The Sha384Hash constructor then calls this one, which replaces the initial
// values.
void Sha384Hash::Init() {
  static constexpr uint64_t kInit[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                        0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                        0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
  std::memcpy(state_, kInit, sizeof state_);
  byteCount_[0] = byteCount_[1] = 0;
}

// Handles a single block, unlike Compress256; Update loops over the blocks. The schedule uses the
// same 16-word ring, with 64-bit words and 80 rounds.
void Sha512Hash::Compress(const uint8_t* p) {
  uint64_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = Load64(p + 8 * i);
  uint64_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4], f = state_[5],
           g = state_[6], h = state_[7];
  for (int t = 0; t < 80; ++t) {
    uint64_t wt;
    if (t < 16) {
      wt = w[t];
    } else {
      const uint64_t w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
      const uint64_t s0 = Ror64(w15, 1) ^ Ror64(w15, 8) ^ (w15 >> 7);
      const uint64_t s1 = Ror64(w2, 19) ^ Ror64(w2, 61) ^ (w2 >> 6);
      wt = w[t & 15] = w[t & 15] + s0 + w[(t - 7) & 15] + s1;
    }
    const uint64_t t1 = h + (Ror64(e, 14) ^ Ror64(e, 18) ^ Ror64(e, 41)) + ((e & f) ^ (~e & g)) + kK512[t] + wt;
    const uint64_t t2 = (Ror64(a, 28) ^ Ror64(a, 34) ^ Ror64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

void Sha512Hash::Update(const void* data, size_t count) {
  const size_t used = static_cast<size_t>(byteCount_[0] & 127);
  const uint64_t before = byteCount_[0];
  byteCount_[0] += count;
  // Unsigned addition wraps, so a sum below the old value means a carry into the high word.
  if (byteCount_[0] < before) ++byteCount_[1];
  FeedBlocks<128>(buffer_, used, static_cast<const uint8_t*>(data), count, [this](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) Compress(p + 128 * i);
  });
}

// Turning bytes into bits shifts the 128-bit count left by 3, so the top three bits of the low
// word move into the high one. As in SHA-256, this is read before Update counts the padding.
void Sha512Hash::Final(uint8_t* digest) {
  // Length in bits as a 128-bit big-endian number.
  const uint64_t hiBits = byteCount_[1] << 3 | byteCount_[0] >> 61, loBits = byteCount_[0] << 3;
  const size_t used = static_cast<size_t>(byteCount_[0] & 127);
  uint8_t pad[144] = {0x80};
  // The length takes 16 bytes here, so the padding stops at 112 modulo 128. With used = 111 it is
  // 1 byte; with used = 112 it is 128 bytes, and pad is full at 144.
  const size_t padLen = used < 112 ? 112 - used : 240 - used;
  Store64(pad + padLen, hiBits);
  Store64(pad + padLen + 8, loBits);
  Update(pad, padLen + 16);
  for (int i = 0; i < 8; ++i) Store64(digest + 8 * i, state_[i]);
}

void Sha384Hash::Final(uint8_t* digest) {
  uint8_t full[Sha512Hash::kDigestSize];
  // The base version writes 64 bytes, more than the 48 a caller has to provide, so it goes to a
  // local array. The qualified name avoids virtual dispatch, which would call this function again.
  Sha512Hash::Final(full);
  std::memcpy(digest, full, kDigestSize);
  // The 16 bytes cut off are not part of the digest and would otherwise stay on the stack.
  SecureWipe(full, sizeof full);
}

}  // namespace qk::crypto
