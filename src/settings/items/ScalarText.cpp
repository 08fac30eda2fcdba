/*
 * Turns UTF-16 settings text into scalar values, and converts numbers between types only where
 * nothing is lost. The integer and double readers first go through SkipLead, so the rest works on
 * an unsigned magnitude and the sign is applied last. Nothing here keeps state or needs terminated
 * text, as the length bounds the reads. A result of false leaves *out unwritten, so a caller may
 * preset a default there.
 */
#include "settings/items/ScalarText.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace qk::settings {

namespace {

bool IsBlank(char16_t c) { return c == 32 || (c >= 9 && c <= 13); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Whether the text is exactly the word, letter case ignored.
bool IsWord(const char16_t* text, uint32_t length, const char* word) {
  const uint32_t n = static_cast<uint32_t>(std::strlen(word));
  if (length != n) return false;
  for (uint32_t i = 0; i < n; ++i) {
    char16_t c = text[i];
    // Folds only ASCII capitals, so word must be given in lower case: "TRUE" matches "true", while
    // a capital in word could never match.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != static_cast<char16_t>(word[i])) return false;
  }
  return true;
}

// Skips blanks and one sign; *negative tells the sign.
uint32_t SkipLead(const char16_t* text, uint32_t length, bool* negative) {
  uint32_t i = 0;
  while (i < length && IsBlank(text[i])) ++i;
  *negative = false;
  if (i < length && (text[i] == u'+' || text[i] == u'-')) {
    *negative = text[i] == u'-';
    ++i;
  }
  return i;
}

// Digits only, accumulated with an overflow check against the magnitude limit.
bool ParseInteger(const char16_t* text, uint32_t length, uint64_t positiveLimit, uint64_t negativeLimit,
                  bool* negative, uint64_t* magnitude) {
  uint32_t i = SkipLead(text, length, negative);
  // Empty text, blanks alone and a lone sign all end here, since no digit is left.
  if (i == length) return false;
  const uint64_t limit = *negative ? negativeLimit : positiveLimit;
  uint64_t value = 0;
  for (; i < length; ++i) {
    if (!IsDigit(text[i])) return false;
    const uint64_t digit = text[i] - u'0';
    // Tests before multiplying, so value * 10 + digit cannot pass the limit. With limit 2147483647
    // and 214748364 read so far, digit 7 gives (2147483647 - 7) / 10 = 214748364 and is taken;
    // digit 8 gives 214748363 and fails.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *magnitude = value;
  return true;
}

}  // namespace

bool ParseBoolText(const char16_t* text, uint32_t length, bool* out) {
  if (text == nullptr || length == 0) return false;
  if (IsWord(text, length, "true")) {
    *out = true;
    return true;
  }
  if (IsWord(text, length, "false")) {
    *out = false;
    return true;
  }
  return false;
}

bool ParseInt32Text(const char16_t* text, uint32_t length, int32_t* out) {
  bool negative;
  uint64_t magnitude;
  // The negative limit is one larger, so "-2147483648" parses; its magnitude is negated in 64 bits
  // because it does not fit a positive int32_t.
  if (text == nullptr || !ParseInteger(text, length, 0x7FFFFFFF, 0x80000000, &negative, &magnitude)) return false;
  *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
  return true;
}

bool ParseInt64Text(const char16_t* text, uint32_t length, int64_t* out) {
  bool negative;
  uint64_t magnitude;
  // A magnitude of 2^63 has no positive int64_t, so the negation is done unsigned: 0 - 2^63 wraps
  // to 2^63, which converts to the lowest int64_t.
  if (text == nullptr ||
      !ParseInteger(text, length, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, &negative, &magnitude))
    return false;
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool IsHexDigit(char16_t c) { return IsDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

bool ParseDoubleText(const char16_t* text, uint32_t length, double* out) {
  if (text == nullptr) return false;
  bool negative;
  uint32_t i = SkipLead(text, length, &negative);
  // The C runtime's words for the special values.
  if (IsWord(text + i, length - i, "inf") || IsWord(text + i, length - i, "infinity")) {
    *out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (IsWord(text + i, length - i, "nan")) {
    *out = negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // Hexadecimal: 0x, hex digits with an optional fraction, an optional binary exponent p.
  if (length - i > 2 && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    char hex[128];
    uint32_t n = 0;
    uint32_t digits = 0;
    uint32_t k = i + 2;
    auto put = [&](char16_t c) {
      // A full buffer drops further characters and n stops at 127; the n + 1 < sizeof hex tests
      // below turn that into a failure, so a truncated number is never converted.
      if (n + 1 < sizeof hex) hex[n++] = static_cast<char>(c);
    };
    while (k < length && IsHexDigit(text[k])) put(text[k++]), ++digits;
    if (k < length && text[k] == u'.') {
      put(text[k++]);
      while (k < length && IsHexDigit(text[k])) put(text[k++]), ++digits;
    }
    bool ok = digits > 0 && n + 1 < sizeof hex;
    if (ok && k < length && (text[k] == u'p' || text[k] == u'P')) {
      put(u'p');
      ++k;
      if (k < length && (text[k] == u'+' || text[k] == u'-')) put(text[k++]);
      uint32_t exponentDigits = 0;
      while (k < length && IsDigit(text[k])) put(text[k++]), ++exponentDigits;
      ok = exponentDigits > 0 && n + 1 < sizeof hex;
    }
    if (!ok || k != length) return false;
    double value = 0;
    // from_chars takes hex digits without a prefix, so 0x was left out of the copy: "0x1.8p3"
    // arrives as "1.8p3" and gives 1.5 * 8 = 12.
    const auto result = std::from_chars(hex, hex + n, value, std::chars_format::hex);
    if (result.ec != std::errc() || result.ptr != hex + n) return false;
    *out = negative ? -value : value;
    return true;
  }
  // Checks the grammar (digits [. digits] [e [sign] digits], at least one mantissa digit) while copying
  // the number to ASCII for the correctly rounding converter.
  char small[128];
  // Each remaining character yields at most one byte, so the copy needs no bounds checks; up to
  // 127 characters stay on the stack.
  const uint32_t room = length - i + 1;
  char* ascii = room <= sizeof small ? small : new (std::nothrow) char[room];
  if (ascii == nullptr) return false;
  uint32_t n = 0;
  uint32_t mantissaDigits = 0;
  while (i < length && IsDigit(text[i])) ascii[n++] = static_cast<char>(text[i++]), ++mantissaDigits;
  if (i < length && text[i] == u'.') {
    ascii[n++] = '.';
    ++i;
    while (i < length && IsDigit(text[i])) ascii[n++] = static_cast<char>(text[i++]), ++mantissaDigits;
  }
  bool ok = mantissaDigits > 0;
  if (ok && i < length && (text[i] == u'e' || text[i] == u'E')) {
    ascii[n++] = 'e';
    ++i;
    if (i < length && (text[i] == u'+' || text[i] == u'-')) ascii[n++] = static_cast<char>(text[i++]);
    uint32_t exponentDigits = 0;
    while (i < length && IsDigit(text[i])) ascii[n++] = static_cast<char>(text[i++]), ++exponentDigits;
    ok = exponentDigits > 0;
  }
  ok = ok && i == length;
  double value = 0;
  if (ok) {
    const auto result = std::from_chars(ascii, ascii + n, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
      // Too small rounds to zero; too large fails (there is no such value).
      bool nonZero = false;
      // Looks at the mantissa alone, as the exponent's digits do not tell whether the value is
      // zero.
      for (uint32_t k = 0; k < n && ascii[k] != 'e'; ++k) nonZero |= ascii[k] >= '1' && ascii[k] <= '9';
      const char* e = static_cast<const char*>(std::memchr(ascii, 'e', n));
      // For a nonzero mantissa the exponent's sign decides: "1e-400" becomes 0, "1e400" fails.
      ok = !nonZero || (e != nullptr && e[1] == '-');
      value = 0;
    } else {
      ok = result.ec == std::errc() && result.ptr == ascii + n;
    }
  }
  // Once the buffer exists no return comes before this line, so a heap copy is freed on failure
  // too.
  if (ascii != small) delete[] ascii;
  if (!ok) return false;
  *out = negative ? -value : value;
  return true;
}

bool DoubleToInt32(double value, int32_t* out) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too. It runs before the cast, which is undefined outside the range. 3.0 passes, 3.5 fails.
  if (!(value >= -2147483648.0 && value <= 2147483647.0) || std::trunc(value) != value) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

bool DoubleToInt64(double value, int64_t* out) {
  // 2^63 itself is out of range; every double below it that is integral fits.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0) || std::trunc(value) != value)
    return false;
  *out = static_cast<int64_t>(value);
  return true;
}

bool Int64ToDouble(int64_t value, double* out) {
  const double d = static_cast<double>(value);
  int64_t back;
  // Large values may round: 2^53 + 1 becomes 2^53, which reads back different and fails. The
  // highest int64_t rounds up to 2^63, which DoubleToInt64 refuses before its cast.
  if (!DoubleToInt64(d, &back) || back != value) return false;
  *out = d;
  return true;
}

}  // namespace qk::settings
