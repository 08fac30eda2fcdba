// A double's bit pattern and back, for exact comparisons of stored values.
#pragma once

#include <bit>
#include <cstdint>

namespace qk::settings {

inline uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }
inline double FromBits(uint64_t b) { return std::bit_cast<double>(b); }

}  // namespace qk::settings
