// Hex helpers for the crypto test tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qk::crypto::test {

// Converts between hex text and bytes, two digits per byte with the high nibble first, so what
// ToHex writes reads back through Hex.
inline std::vector<uint8_t> Hex(const std::string& s) {
  std::vector<uint8_t> out;
  // Comparing i + 1 avoids the wrap of size() - 1 on empty text; "abc" gives just 0xAB.
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

}  // namespace qk::crypto::test
