// Bit strings written as text ("0101 1", blanks ignored) for tests of bit-level codes, and back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qk::test {

// The bits as bytes, most significant bit first; the last byte is padded with 0 bits.
inline std::vector<uint8_t> BitsFromText(const std::string& text) {
  std::vector<uint8_t> out;
  int n = 0;
  for (char c : text) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

// The first `count` bits of `bytes` as text.
inline std::string TextFromBits(const std::vector<uint8_t>& bytes, size_t count) {
  std::string s;
  for (size_t i = 0; i < count && i < bytes.size() * 8; ++i) s += ((bytes[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
  return s;
}

}  // namespace qk::test
