// AES-NI block loops (internal to the crypto library). Round keys are the FIPS 197 schedule as bytes; the
// decryption keys are those of the equivalent inverse cipher.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qk::crypto::aesni {

void EncryptEcb(const uint8_t* keys, int rounds, const uint8_t* in, uint8_t* out, size_t blocks);
void DecryptEcb(const uint8_t* keys, int rounds, const uint8_t* in, uint8_t* out, size_t blocks);
void EncryptCbc(const uint8_t* keys, int rounds, uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks);
void DecryptCbc(const uint8_t* keys, int rounds, uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks);

}  // namespace qk::crypto::aesni
