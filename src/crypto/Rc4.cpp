#include "crypto/Rc4.h"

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

void Rc4Cipher::Process(const uint8_t* in, uint8_t* out, size_t count) {
  // Local copies of the indexes keep them in registers across the loop.
  uint8_t i = i_, j = j_;
  uint8_t* s = s_;
  for (size_t n = 0; n < count; ++n) {
    i = static_cast<uint8_t>(i + 1);
    const uint8_t si = s[i];
    j = static_cast<uint8_t>(j + si);
    const uint8_t sj = s[j];
    s[i] = sj;
    s[j] = si;
    out[n] = in[n] ^ s[static_cast<uint8_t>(si + sj)];
  }
  i_ = i;
  j_ = j;
}

}  // namespace qk::crypto
