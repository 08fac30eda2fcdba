// A registry key as sorted text lines for tests: "path>name=type:data", the default value named "@",
// sub-keys as "path/" lines. DWORD and QWORD data in hex, REG_SZ as text with "\0" for zero characters,
// binary data as hex bytes.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Registry.h"

namespace qk::settings::regtest {

// A zero becomes a backslash and a 0, so a terminator stored with the data shows in the expected
// text. Characters from 0x80 up all become "?", so names that differ just there look the same.
inline std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c == 0 ? std::string("\\0") : c < 0x80 ? std::string(1, char(c)) : std::string("?");
  return out;
}

// A number is decoded when its size fits its type. A DWORD with the two bytes 01 00 falls through
// to the last form and prints as "type4:0100", so short data stays visible. In text, an odd last
// byte is dropped by the division by two.
inline std::string FormatData(uint32_t type, const uint8_t* data, uint32_t size) {
  char buffer[40];
  std::string out;
  if (type == platform::kRegDword && size == 4) {
    uint32_t v;
    std::memcpy(&v, data, 4);
    std::snprintf(buffer, sizeof buffer, "dword:%08x", v);
    return buffer;
  }
  if (type == platform::kRegQword && size == 8) {
    unsigned long long v;
    std::memcpy(&v, data, 8);
    std::snprintf(buffer, sizeof buffer, "qword:%016llx", v);
    return buffer;
  }
  if (type == platform::kRegSz || type == platform::kRegMultiSz) {
    out = type == platform::kRegSz ? "sz:" : "multi:";
    out += Narrow(std::u16string(reinterpret_cast<const char16_t*>(data), size / 2));
    return out;
  }
  std::snprintf(buffer, sizeof buffer, "type%u:", type);
  out = buffer;
  for (uint32_t i = 0; i < size; ++i) {
    std::snprintf(buffer, sizeof buffer, "%02x", data[i]);
    out += buffer;
  }
  return out;
}

inline void DumpKey(platform::RegHandle key, const std::string& path, std::vector<std::string>& lines) {
  platform::RegKeyInfo info;
  if (platform::KeyQueryInfo(key, &info) != 0) return;
  std::vector<char16_t> name(info.longestValueName + 2);
  std::vector<uint8_t> data(info.longestValueData + 4);
  for (uint32_t i = 0;; ++i) {
    // Length and size go in as the room and come back as the amount used, so both are set again
    // before every call.
    uint32_t length = static_cast<uint32_t>(name.size());
    uint32_t type = 0;
    uint32_t size = static_cast<uint32_t>(data.size());
    if (platform::KeyEnumValue(key, i, name.data(), &length, &type, data.data(), &size) != 0) break;
    const std::string n = length ? Narrow(std::u16string(name.data(), length)) : "@";
    lines.push_back(path + ">" + n + "=" + FormatData(type, data.data(), size));
  }
  char16_t sub[260];
  for (uint32_t i = 0;; ++i) {
    uint32_t length = 260;
    if (platform::KeyEnumSubKey(key, i, sub, &length) != 0) break;
    const std::string child = path + "/" + Narrow(std::u16string(sub, length));
    lines.push_back(child + "/");
    platform::RegHandle h = nullptr;
    // The sub-key's line is added before it is opened, so an empty key, or one that cannot be
    // opened, still shows up.
    if (platform::KeyOpen(key, sub, platform::kRegRead, &h) == 0) {
      DumpKey(h, child, lines);
      platform::KeyClose(h);
    }
  }
}

// The key's content, one line each, sorted; "missing" when the key cannot be opened.
inline std::string Dump(platform::RegHandle root, const char16_t* path) {
  platform::RegHandle key = nullptr;
  if (platform::KeyOpen(root, path, platform::kRegRead, &key) != 0) return "missing";
  std::vector<std::string> lines;
  DumpKey(key, "", lines);
  platform::KeyClose(key);
  // Sorting frees the expected texts from the enumeration order; "/" sorts before ">", so sub-keys
  // come ahead of the key's own values. An existing empty key gives an empty text, not "missing".
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace qk::settings::regtest
