// The canonical text of decoded values that gen_json_cases.py also writes: UTF-16 units in hex,
// doubles by their bits (both zeros alike).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace qk::settings::json::jsondump {

inline std::string Hex16(std::u16string_view s) {
  std::string out;
  char buf[8];
  for (char16_t c : s) {
    std::snprintf(buf, sizeof buf, "%02x%02x", c & 0xFF, c >> 8);
    out += buf;
  }
  return out;
}

inline std::string NumberDump(double d) {
  if (d == 0) return "d:0";
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  char buf[24];
  std::snprintf(buf, sizeof buf, "d:%016llx", static_cast<unsigned long long>(bits));
  return buf;
}

}  // namespace qk::settings::json::jsondump
