/*
 * Maps case and converts between UTF-16 and Windows-1252 one unit at a time, so a text keeps its
 * length. The four case functions go through MapCase, which handles ASCII itself and asks the C
 * library about the rest, using a locale made on first use. Both converters rely on kCp1252High:
 * AnsiByteToUnit indexes it and UnitToAnsiByte searches it.
 */
#include "platform/LocaleText.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace qk::platform {

namespace {

locale_t CaseLocale() {
  // Made once, even with several threads calling, and kept for the life of the process. If
  // newlocale fails, the null stays and MapCase returns units from 128 up unchanged.
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return locale;
}

char16_t MapCase(char16_t ch, bool upper) {
  if (ch < 128) {
    if (upper && ch >= u'a' && ch <= u'z') return static_cast<char16_t>(ch - 32);
    if (!upper && ch >= u'A' && ch <= u'Z') return static_cast<char16_t>(ch + 32);
    return ch;
  }
  if (ch >= 0xD800 && ch <= 0xDFFF) return ch;
  locale_t l = CaseLocale();
  if (l == static_cast<locale_t>(nullptr)) return ch;
  const wint_t mapped = upper ? towupper_l(ch, l) : towlower_l(ch, l);
  // A mapping that leaves the 16-bit range cannot be stored in one unit.
  return mapped > 0xFFFF ? ch : static_cast<char16_t>(mapped);
}

// Windows-1252 bytes 0x80-0x9F; the five undefined bytes map to the control character of the same value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char16_t AnsiByteToUnit(unsigned char b) {
  return b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : static_cast<char16_t>(b);
}

// Only units outside the two identity ranges need the search: 0x20AC is found at index 0 and gives
// byte 0x80. A surrogate pair becomes two '?', one for each unit.
char UnitToAnsiByte(char16_t u) {
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return static_cast<char>(u);
  for (int i = 0; i < 32; ++i)
    if (kCp1252High[i] == u) return static_cast<char>(0x80 + i);
  return '?';
}

}  // namespace

void UpperCaseBuffer(char16_t* text, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) text[i] = MapCase(text[i], true);
}
void LowerCaseBuffer(char16_t* text, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) text[i] = MapCase(text[i], false);
}
char16_t UpperCaseChar(char16_t ch) { return MapCase(ch, true); }
char16_t LowerCaseChar(char16_t ch) { return MapCase(ch, false); }

int AnsiToWide(const char* text, int length, char16_t* out, int outCount) {
  if (text == nullptr || length <= 0) return 0;
  // One byte makes exactly one unit, so the needed size is length itself; no terminator is added
  // or counted.
  if (out == nullptr || outCount <= 0) return length;
  if (outCount < length) return 0;  // as the system call: too small a buffer is a failure
  for (int i = 0; i < length; ++i) out[i] = AnsiByteToUnit(static_cast<unsigned char>(text[i]));
  return length;
}

int WideToAnsi(const char16_t* text, int length, char* out, int outCount) {
  if (text == nullptr || length <= 0) return 0;
  if (out == nullptr || outCount <= 0) return length;
  if (outCount < length) return 0;
  for (int i = 0; i < length; ++i) out[i] = UnitToAnsiByte(text[i]);
  return length;
}

}  // namespace qk::platform
