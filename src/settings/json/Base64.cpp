/*
 * Turns bytes into Base64 text of 16-bit characters and back, three bytes to four characters at a
 * time. Both directions gather a group in a 24-bit number, first byte highest, and Sextet reverses
 * the order of kAlphabet, so the two must change together. The decoder checks the text before it
 * appends a byte, so bad input gives an empty buffer and not a partial one.
 */
#include "settings/json/Base64.h"

namespace qk::settings::json {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a' + 26;
  if (c >= u'0' && c <= u'9') return c - u'0' + 52;
  if (c == u'+') return 62;
  if (c == u'/') return 63;
  return -1;
}

}  // namespace

JsonString Base64Encode(const uint8_t* bytes, size_t length) {
  JsonString out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    char16_t quad[4] = {char16_t(kAlphabet[v >> 18]), char16_t(kAlphabet[(v >> 12) & 63]),
                        char16_t(kAlphabet[(v >> 6) & 63]), char16_t(kAlphabet[v & 63])};
    out.append(quad, 4);
  }
  if (size_t left = length - i) {
    uint32_t v = uint32_t(bytes[i]) << 16 | (left == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
    char16_t quad[4] = {char16_t(kAlphabet[v >> 18]), char16_t(kAlphabet[(v >> 12) & 63]),
                        left == 2 ? char16_t(kAlphabet[(v >> 6) & 63]) : u'=', u'='};
    out.append(quad, 4);
  }
  return out;
}

ByteBuffer Base64Decode(std::u16string_view text) {
  ByteBuffer out;
  const size_t n = text.size();
  if (n == 0 || n % 4 != 0) return out;
  // n is at least 4 here, so text[n - 2] exists.
  size_t pad = text[n - 1] == u'=' ? (text[n - 2] == u'=' ? 2 : 1) : 0;
  for (size_t i = 0; i < n - pad; ++i)
    if (Sextet(text[i]) < 0) return out;
  out.reserve(n / 4 * 3 - pad);
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = v << 6 | (i + k < n - pad ? uint32_t(Sextet(text[i + k])) : 0);
    out.push_back(uint8_t(v >> 16));
    // Only the last group can be short: with pad 2 it yields one byte, with pad 1 two.
    if (i + 4 < n || pad < 2) out.push_back(uint8_t(v >> 8));
    if (i + 4 < n || pad < 1) out.push_back(uint8_t(v));
  }
  return out;
}

}  // namespace qk::settings::json
