// Text helpers shared by the file-system seam's files (private to them).
#pragma once

#include <cstdint>
#include <cstring>

namespace qk::platform {

inline uint32_t Length(const char16_t* s) {
  uint32_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

// Copies n units and a terminator when they fit room.
inline bool CopyText(const char16_t* text, uint32_t n, char16_t* out, uint32_t room) {
  if (n + 1 > room) return false;
  std::memcpy(out, text, size_t(n) * 2);
  out[n] = 0;
  return true;
}

inline int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if ((c | 0x20) >= u'a' && (c | 0x20) <= u'f') return (c | 0x20) - u'a' + 10;
  return -1;
}

// A control character in a URL, written or percent-escaped (%00 would cut the path short; others would
// reach the file system inside a name).
inline bool UrlHasControlCharacter(const char16_t* url) {
  for (const char16_t* p = url; *p; ++p) {
    char16_t c = *p;
    if (c == u'%' && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0) c = char16_t(HexValue(p[1]) * 16 + HexValue(p[2]));
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace qk::platform
