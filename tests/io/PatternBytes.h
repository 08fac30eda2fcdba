// Bytes that differ from block to block and from seed to seed, for reads checked against what was written.
#pragma once

#include <cstddef>
#include <string>

namespace qk::test {

inline std::string Pattern(size_t n, size_t seed = 0) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
  return data;
}

}  // namespace qk::test
