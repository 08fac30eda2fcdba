// Portable AES: the classic four-table round (T-tables) for both directions. The tables are generated at
// compile time from GF(2^8) arithmetic (polynomial 0x11B, affine constant 0x63) rather than typed in, and are
// shared by every context.
#include "crypto/Aes.h"

#include <array>
#include <cstring>

#include "crypto/AesNi.h"
#include "crypto/CpuFeatures.h"
#include "crypto/Wipe.h"

namespace qk::crypto {

namespace {

// Shift-and-add product in GF(2^8): for each set bit of b the current multiple of a is XORed into
// p, and a is doubled each turn. Mul(0x80, 2) skips bit 0, doubles a to 0x1B, then adds it for bit
// 1.
constexpr uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) p ^= a;
    const bool hi = a & 0x80;
    a = static_cast<uint8_t>(a << 1);
    // The bit shifted out stands for x^8, which the polynomial 0x11B reduces to 0x1B.
    if (hi) a ^= 0x1B;
    b >>= 1;
  }
  return p;
}

constexpr uint8_t Rotl8(uint8_t x, int s) { return static_cast<uint8_t>((x << s) | (x >> (8 - s))); }

// te[r] and td[r] hold the same words as te[0] and td[0], rotated right by r bytes, so a round
// needs no rotations of its own.
struct Tables {
  std::array<uint8_t, 256> sbox{}, inv{};
  std::array<std::array<uint32_t, 256>, 4> te{}, td{};
};

// Zero is handled apart because a 32-bit shift by 32 is undefined, and would not compile in a
// constant expression.
constexpr uint32_t Ror(uint32_t x, int s) { return s == 0 ? x : (x >> s) | (x << (32 - s)); }

constexpr Tables MakeTables() {
  Tables t;
  // Walk the multiplicative group with generator 3: p runs over 3^k, q over its inverse 3^-k.
  uint8_t p = 1, q = 1;
  do {
    p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
    // These lines divide q by 3. On the first turn q goes 1, 0x03, 0x0F, 0xFF, then 0xF6, which is
    // the inverse of p = 3.
    q ^= static_cast<uint8_t>(q << 1);
    q ^= static_cast<uint8_t>(q << 2);
    q ^= static_cast<uint8_t>(q << 4);
    if (q & 0x80) q ^= 0x09;
    // The affine step over the inverse: for p = 3 and q = 0xF6 it gives 0x7B.
    const uint8_t s = static_cast<uint8_t>(q ^ Rotl8(q, 1) ^ Rotl8(q, 2) ^ Rotl8(q, 3) ^ Rotl8(q, 4) ^ 0x63);
    t.sbox[p] = s;
  } while (p != 1);
  // Zero has no inverse, so the walk never reaches it; its entry is the affine constant alone. It
  // must be set before the inversion below, or inv[0x63] would not be assigned.
  t.sbox[0] = 0x63;
  for (int i = 0; i < 256; ++i) t.inv[t.sbox[i]] = static_cast<uint8_t>(i);
  for (int i = 0; i < 256; ++i) {
    const uint8_t s = t.sbox[i], v = t.inv[i];
    // One S-box output times a MixColumns column, top byte first. For i = 0, s is 0x63 and e is
    // 0xC66363A5; te[1][0] is then 0xA5C66363.
    const uint32_t e = uint32_t(Mul(s, 2)) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 | Mul(s, 3);
    const uint32_t d = uint32_t(Mul(v, 14)) << 24 | uint32_t(Mul(v, 9)) << 16 | uint32_t(Mul(v, 13)) << 8 |
                       Mul(v, 11);
    for (int r = 0; r < 4; ++r) {
      t.te[r][i] = Ror(e, 8 * r);
      t.td[r][i] = Ror(d, 8 * r);
    }
  }
  return t;
}

constexpr Tables kT = MakeTables();
static_assert(kT.sbox[0x00] == 0x63 && kT.sbox[0x01] == 0x7C && kT.sbox[0x53] == 0xED && kT.sbox[0xFF] == 0x16);

// Round constants of the key schedule, FIPS 197 5.2.
constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};

// Big-endian whatever the host's byte order, and p needs no alignment.
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

inline uint32_t SubWord(uint32_t w) {
  return uint32_t(kT.sbox[w >> 24]) << 24 | uint32_t(kT.sbox[(w >> 16) & 0xFF]) << 16 |
         uint32_t(kT.sbox[(w >> 8) & 0xFF]) << 8 | kT.sbox[w & 0xFF];
}

// Runs one block through the table rounds; rk must hold 4 * (rounds + 1) words. The input is read
// in full before the first Put32, so out may be in.
void EncryptBlock(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out) {
  const auto& T = kT.te;
  uint32_t s0 = Get32(in) ^ rk[0], s1 = Get32(in + 4) ^ rk[1], s2 = Get32(in + 8) ^ rk[2],
           s3 = Get32(in + 12) ^ rk[3];
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
    // Each lookup does SubBytes and MixColumns for one byte, and taking the bytes from s0, s1, s2,
    // s3 in turn does ShiftRows. The results go to t0..t3 because all four columns need the old
    // state.
    const uint32_t t0 = T[0][s0 >> 24] ^ T[1][(s1 >> 16) & 0xFF] ^ T[2][(s2 >> 8) & 0xFF] ^ T[3][s3 & 0xFF] ^ rk[0];
    const uint32_t t1 = T[0][s1 >> 24] ^ T[1][(s2 >> 16) & 0xFF] ^ T[2][(s3 >> 8) & 0xFF] ^ T[3][s0 & 0xFF] ^ rk[1];
    const uint32_t t2 = T[0][s2 >> 24] ^ T[1][(s3 >> 16) & 0xFF] ^ T[2][(s0 >> 8) & 0xFF] ^ T[3][s1 & 0xFF] ^ rk[2];
    const uint32_t t3 = T[0][s3 >> 24] ^ T[1][(s0 >> 16) & 0xFF] ^ T[2][(s1 >> 8) & 0xFF] ^ T[3][s2 & 0xFF] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  // The last round has no MixColumns, so it uses the plain S-box instead of the tables.
  const auto& S = kT.sbox;
  auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return (uint32_t(S[a >> 24]) << 24 | uint32_t(S[(b >> 16) & 0xFF]) << 16 | uint32_t(S[(c >> 8) & 0xFF]) << 8 |
            S[d & 0xFF]) ^ k;
  };
  Put32(out, last(s0, s1, s2, s3, rk[0]));
  Put32(out + 4, last(s1, s2, s3, s0, rk[1]));
  Put32(out + 8, last(s2, s3, s0, s1, rk[2]));
  Put32(out + 12, last(s3, s0, s1, s2, rk[3]));
}

// Same shape as EncryptBlock, but columns are taken in the order 0, 3, 2, 1 to undo ShiftRows. It
// works only with the decKeys_ schedule, whose inner keys are transformed to suit this round
// order.
void DecryptBlock(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out) {
  const auto& T = kT.td;
  uint32_t s0 = Get32(in) ^ rk[0], s1 = Get32(in + 4) ^ rk[1], s2 = Get32(in + 8) ^ rk[2],
           s3 = Get32(in + 12) ^ rk[3];
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
    const uint32_t t0 = T[0][s0 >> 24] ^ T[1][(s3 >> 16) & 0xFF] ^ T[2][(s2 >> 8) & 0xFF] ^ T[3][s1 & 0xFF] ^ rk[0];
    const uint32_t t1 = T[0][s1 >> 24] ^ T[1][(s0 >> 16) & 0xFF] ^ T[2][(s3 >> 8) & 0xFF] ^ T[3][s2 & 0xFF] ^ rk[1];
    const uint32_t t2 = T[0][s2 >> 24] ^ T[1][(s1 >> 16) & 0xFF] ^ T[2][(s0 >> 8) & 0xFF] ^ T[3][s3 & 0xFF] ^ rk[2];
    const uint32_t t3 = T[0][s3 >> 24] ^ T[1][(s2 >> 16) & 0xFF] ^ T[2][(s1 >> 8) & 0xFF] ^ T[3][s0 & 0xFF] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  const auto& S = kT.inv;
  auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return (uint32_t(S[a >> 24]) << 24 | uint32_t(S[(b >> 16) & 0xFF]) << 16 | uint32_t(S[(c >> 8) & 0xFF]) << 8 |
            S[d & 0xFF]) ^ k;
  };
  Put32(out, last(s0, s3, s2, s1, rk[0]));
  Put32(out + 4, last(s1, s0, s3, s2, rk[1]));
  Put32(out + 8, last(s2, s1, s0, s3, rk[2]));
  Put32(out + 12, last(s3, s2, s1, s0, rk[3]));
}

inline void Xor16(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < 16; ++i) dst[i] = a[i] ^ b[i];
}

}  // namespace

// The engine is chosen once, here; Portable never consults the processor features.
AesContext::AesContext(AesEngine engine)
    : hardware_(engine == AesEngine::Auto && GetCpuFeatures().aesni) {}

// A plain memset of an object about to die may be dropped by the compiler, hence SecureWipe for
// both forms of each schedule and the chaining value.
AesContext::~AesContext() {
  SecureWipe(encKeys_, sizeof encKeys_);
  SecureWipe(decKeys_, sizeof decKeys_);
  SecureWipe(encBytes_, sizeof encBytes_);
  SecureWipe(decBytes_, sizeof decBytes_);
  SecureWipe(iv, sizeof iv);
}

// key must hold bits / 8 bytes. Clearing rounds_ first makes the block functions do nothing after
// a refused size. The chaining value is left alone.
bool AesContext::ExpandKey(const uint8_t* key, unsigned bits) {
  rounds_ = 0;
  if (bits != 128 && bits != 192 && bits != 256) return false;
  const int nk = static_cast<int>(bits / 32);
  const int rounds = nk + 6;
  // 128 bits give 4 key words, 10 rounds and 44 schedule words; 256 bits give 8, 14 and 60, which
  // fills the arrays exactly.
  const int words = 4 * (rounds + 1);
  uint32_t* w = encKeys_;
  for (int i = 0; i < nk; ++i) w[i] = Get32(key + 4 * i);
  for (int i = nk; i < words; ++i) {
    uint32_t t = w[i - 1];
    // The first word of each key-length group is rotated by a byte, substituted and given a round
    // constant; for 128 bits the last such i is 40, using kRcon[9]. Keys of 256 bits also
    // substitute the middle word of each group.
    if (i % nk == 0)
      t = SubWord(t << 8 | t >> 24) ^ (uint32_t(kRcon[i / nk - 1]) << 24);
    else if (nk > 6 && i % nk == 4)
      t = SubWord(t);
    w[i] = w[i - nk] ^ t;
  }
  // Equivalent inverse cipher (FIPS 197 5.3.5): reversed round order, InvMixColumns on the inner round keys.
  for (int r = 0; r <= rounds; ++r)
    for (int c = 0; c < 4; ++c) {
      uint32_t k = w[4 * (rounds - r) + c];
      // The td tables begin with the inverse S-box, so applying sbox first cancels it and leaves
      // InvMixColumns alone. The outer two round keys are copied as they are.
      if (r != 0 && r != rounds)
        k = kT.td[0][kT.sbox[k >> 24]] ^ kT.td[1][kT.sbox[(k >> 16) & 0xFF]] ^ kT.td[2][kT.sbox[(k >> 8) & 0xFF]] ^
            kT.td[3][kT.sbox[k & 0xFF]];
      decKeys_[4 * r + c] = k;
    }
  for (int i = 0; i < words; ++i) {
    Put32(encBytes_ + 4 * i, encKeys_[i]);
    Put32(decBytes_ + 4 * i, decKeys_[i]);
  }
  // Set last, once both schedules exist in both forms, since a nonzero value is what enables the
  // block functions.
  rounds_ = rounds;
  return true;
}

void AesContext::SetIv(const uint8_t* bytes) { std::memcpy(iv, bytes, kBlockSize); }

// Without a key it returns at once and out is not written; the other three block functions do the
// same.
void AesContext::EcbEncrypt(const uint8_t* in, uint8_t* out, size_t blocks) {
  if (rounds_ == 0) return;
  if (hardware_) return aesni::EncryptEcb(encBytes_, rounds_, in, out, blocks);
  for (size_t i = 0; i < blocks; ++i) EncryptBlock(encKeys_, rounds_, in + 16 * i, out + 16 * i);
}

void AesContext::EcbDecrypt(const uint8_t* in, uint8_t* out, size_t blocks) {
  if (rounds_ == 0) return;
  if (hardware_) return aesni::DecryptEcb(decBytes_, rounds_, in, out, blocks);
  for (size_t i = 0; i < blocks; ++i) DecryptBlock(decKeys_, rounds_, in + 16 * i, out + 16 * i);
}

// Each block is XORed with the previous ciphertext before encryption, so blocks must go in order.
// As iv carries over, a message may be split over several calls, and zero blocks leave the
// portable path's iv unchanged.
void AesContext::CbcEncrypt(const uint8_t* in, uint8_t* out, size_t blocks) {
  if (rounds_ == 0) return;
  if (hardware_) return aesni::EncryptCbc(encBytes_, rounds_, iv, in, out, blocks);
  for (size_t i = 0; i < blocks; ++i) {
    uint8_t x[16];
    Xor16(x, in + 16 * i, iv);
    EncryptBlock(encKeys_, rounds_, x, out + 16 * i);
    std::memcpy(iv, out + 16 * i, 16);
  }
}

// Decrypts each block, then XORs it with the ciphertext before it, held in iv.
void AesContext::CbcDecrypt(const uint8_t* in, uint8_t* out, size_t blocks) {
  if (rounds_ == 0) return;
  if (hardware_) return aesni::DecryptCbc(decBytes_, rounds_, iv, in, out, blocks);
  for (size_t i = 0; i < blocks; ++i) {
    uint8_t c[16], p[16];
    std::memcpy(c, in + 16 * i, 16);  // out may be in
    DecryptBlock(decKeys_, rounds_, c, p);
    Xor16(out + 16 * i, p, iv);
    // Taken from the saved copy, because the XOR above has already overwritten the ciphertext when
    // decrypting in place.
    std::memcpy(iv, c, 16);
  }
}

}  // namespace qk::crypto
