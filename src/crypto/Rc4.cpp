#include "crypto/Rc4.h"

#include <bit>
#include <cstring>

#include "crypto/Wipe.h"

namespace qk::crypto {

Rc4Cipher::~Rc4Cipher() { SecureWipe(s_, sizeof s_); }

bool Rc4Cipher::SetKey(const uint8_t* key, size_t length) {
  if (length < 1 || length > 256) return false;
  for (int k = 0; k < 256; ++k) s_[k] = static_cast<uint8_t>(k);
  uint8_t j = 0;
  for (int k = 0; k < 256; ++k) {
    j = static_cast<uint8_t>(j + s_[k] + key[k % length]);
    const uint8_t t = s_[k];
    s_[k] = s_[j];
    s_[j] = t;
  }
  i_ = j_ = 0;
  return true;
}

// Byte b of the keystream word lies at memory position b of the block it is XORed with.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

void Rc4Cipher::Process(const uint8_t* in, uint8_t* out, size_t count) {
  // Local copies of the indexes keep them in registers across the loop (word-sized: no widening at
  // each look-up); eight keystream bytes are gathered in one word and leave with one XOR.
  size_t i = i_, j = j_;
  uint8_t* s = s_;
  const auto next = [&] {
    i = (i + 1) & 255;
    const size_t si = s[i];
    j = (j + si) & 255;
    const size_t sj = s[j];
    s[i] = static_cast<uint8_t>(sj);
    s[j] = static_cast<uint8_t>(si);
    return s[(si + sj) & 255];
  };
  size_t n = 0;
  for (; n + 8 <= count; n += 8) {
    uint64_t key = 0;
    for (int b = 0; b < 8; ++b) key |= uint64_t{next()} << (kLittleEndian ? 8 * b : 56 - 8 * b);
    uint64_t block;
    std::memcpy(&block, in + n, 8);
    block ^= key;
    std::memcpy(out + n, &block, 8);
  }
  for (; n < count; ++n) out[n] = in[n] ^ next();
  i_ = static_cast<uint8_t>(i);
  j_ = static_cast<uint8_t>(j);
}

}  // namespace qk::crypto
