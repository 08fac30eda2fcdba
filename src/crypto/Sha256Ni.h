// SHA-256 compression with the x86 SHA extensions (internal to the crypto library).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qk::crypto::shani {

// Compresses count 64-byte blocks into state (the eight FIPS 180-4 words).
void Sha256Compress(uint32_t state[8], const uint8_t* blocks, size_t count);

}  // namespace qk::crypto::shani
