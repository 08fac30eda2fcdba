// SHA-256 compression with the message schedule in vector registers and the rounds in general registers, for
// processors without the SHA extensions (internal to the crypto library).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qk::crypto::vec {

// Compress count 64-byte blocks into state (the eight FIPS 180-4 words). Ssse3: one block's schedule four
// words at a time. Avx2 (with BMI2 for the rotations): two blocks' schedules side by side.
void Sha256CompressSsse3(uint32_t state[8], const uint8_t* blocks, size_t count);
void Sha256CompressAvx2(uint32_t state[8], const uint8_t* blocks, size_t count);

}  // namespace qk::crypto::vec
