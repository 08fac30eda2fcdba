/*
 * Converts GUIDs to and from text through single hex digits. Both directions treat Data1 to Data3
 * as numbers, most significant digit first, and Data4 as bytes in order, so the text does not
 * depend on the machine's byte order.
 */
#include "platform/ComBase.h"

namespace qk {

namespace {
constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}
}  // namespace

void GuidToString(const GUID& guid, char16_t (&out)[39]) {
  int at = 0;
  // Takes the top digit first and keeps leading zeros: put(0x1F, 4) writes 001F.
  auto put = [&](uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) out[at++] = kHexDigits[(value >> (4 * i)) & 0xF];
  };
  out[at++] = u'{';
  put(guid.Data1, 8);
  out[at++] = u'-';
  put(guid.Data2, 4);
  out[at++] = u'-';
  put(guid.Data3, 4);
  out[at++] = u'-';
  put(guid.Data4[0], 2);
  put(guid.Data4[1], 2);
  out[at++] = u'-';
  for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
  out[at++] = u'}';
  out[at] = 0;
}

bool GuidFromString(const char16_t* text, GUID* out) {
  if (!text || !out) return false;
  bool braces = text[0] == u'{';
  const char16_t* s = braces ? text + 1 : text;
  // Every character up to 36 must exist before we look at the closing brace.
  for (int i = 0; i < 36; ++i)
    if (s[i] == 0) return false;
  // Index 36 must end the text in either form, with a closing brace and terminator or the
  // terminator alone, so trailing characters are refused.
  if (braces ? (s[36] != u'}' || s[37] != 0) : s[36] != 0) return false;
  uint8_t bytes[16];
  int nb = 0;
  for (int i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != u'-') return false;
      ++i;
      continue;
    }
    // Pairs never straddle a dash position, so the 32 digits fill exactly 16 bytes.
    int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[nb++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  GUID g{};
  g.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  *out = g;
  return true;
}

}  // namespace qk
