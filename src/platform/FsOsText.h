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

// Names on disk (Linux) are bytes, mostly UTF-8. A byte that is no part of valid UTF-8 stands in the
// UTF-16 text as U+DC00 plus the byte (U+DC80..U+DCFF, never a character of valid text), and goes back to
// that very byte: a name read from the system names the same file when handed back, and two names never
// meet in one.

// UTF-16 to the bytes of a name into out (room bytes with the terminator); false when it does not fit.
inline bool NameToBytes(const char16_t* s, char* out, size_t room) {
  size_t k = 0;
  auto put = [&](uint32_t b) {
    if (k + 1 >= room) return false;
    out[k++] = static_cast<char>(b);
    return true;
  };
  for (size_t i = 0; s && s[i]; ++i) {
    uint32_t c = s[i];
    const bool pair = c >= 0xD800 && c <= 0xDBFF && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF;
    if (pair) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    bool ok;
    if (!pair && c >= 0xDC80 && c <= 0xDCFF)
      ok = put(c - 0xDC00);  // a byte of a name that is not UTF-8
    else if (c < 0x80)
      ok = put(c);
    else if (c < 0x800)
      ok = put(0xC0 | (c >> 6)) && put(0x80 | (c & 0x3F));
    else if (c < 0x10000)
      ok = put(0xE0 | (c >> 12)) && put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F));
    else
      ok = put(0xF0 | (c >> 18)) && put(0x80 | ((c >> 12) & 0x3F)) && put(0x80 | ((c >> 6) & 0x3F)) &&
           put(0x80 | (c & 0x3F));
    if (!ok) return false;
  }
  out[k] = 0;
  return true;
}

// The bytes of a name to UTF-16 (see above); units written, or UINT32_MAX when they do not fit room.
inline uint32_t NameFromBytes(const char* s, char16_t* out, uint32_t room) {
  uint32_t k = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    const uint32_t b = *p;
    // The second byte's range depends on the first: no overlong forms, no surrogates, nothing past U+10FFFF.
    uint32_t more = 0, low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) more = 1;
    else if (b >= 0xE0 && b <= 0xEF) more = 2, low = b == 0xE0 ? 0xA0 : 0x80, high = b == 0xED ? 0x9F : 0xBF;
    else if (b >= 0xF0 && b <= 0xF4) more = 3, low = b == 0xF0 ? 0x90 : 0x80, high = b == 0xF4 ? 0x8F : 0xBF;
    uint32_t c = b;
    bool valid = b < 0x80 || more > 0;
    if (more > 0) {
      c = b & (0x3F >> more);
      for (uint32_t j = 1; j <= more && valid; ++j) {
        const uint32_t next = p[j];
        valid = j == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
        c = (c << 6) | (next & 0x3F);
      }
    }
    if (!valid) c = 0xDC00 + b, more = 0;
    p += 1 + more;
    if (c > 0xFFFF) {
      if (k + 2 >= room) return UINT32_MAX;
      out[k++] = static_cast<char16_t>(0xD800 | ((c - 0x10000) >> 10));
      out[k++] = static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    } else {
      if (k + 1 >= room) return UINT32_MAX;
      out[k++] = static_cast<char16_t>(c);
    }
  }
  out[k] = 0;
  return k;
}

}  // namespace qk::platform
