// RC4: only for reading and writing PDF files of revisions 2 to 4, whose format requires it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qk::crypto {

class Rc4Cipher {
 public:
  ~Rc4Cipher();
  // length 1 to 256 bytes; false (and no state change) otherwise.
  bool SetKey(const uint8_t* key, size_t length);
  // Keystream XOR; in and out may be the same buffer. Encryption and decryption are the same.
  void Process(const uint8_t* in, uint8_t* out, size_t count);

 private:
  uint8_t s_[256];
  uint8_t i_ = 0, j_ = 0;
};

}  // namespace qk::crypto
