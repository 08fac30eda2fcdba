/*
 * Parses numbers out of UTF-16 text with its own digit loops. ParseDouble and ParseInt move a
 * Reader over blanks, a sign and digits and report where they stopped, negated when no number was
 * found. ParseHex and ParseDecimal start at the first unit, accept neither blanks nor a sign, and
 * report how many digits they consumed.
 */
#include "qkcrt/QKParse.h"

namespace qk {

namespace {

struct Reader {
  const char16_t* text;
  int64_t limit;  // -1: up to the terminator
  int64_t pos = 0;
  char16_t Peek() const {
    // Null text and the limit both read as 0, which is no blank, sign or digit, so the callers'
    // loops end without bounds checks of their own.
    if (text == nullptr || (limit >= 0 && pos >= limit)) return 0;
    return text[pos];
  }
  void SkipBlanks() {
    for (char16_t c = Peek(); c == 32 || (c >= 9 && c <= 13); c = Peek()) ++pos;
  }
  // One '-' or '+'; true for '-'.
  bool TakeSign() {
    const char16_t c = Peek();
    if (c == u'-' || c == u'+') ++pos;
    return c == u'-';
  }
};

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

int ClampIndex(int64_t v) { return v > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(v); }

}  // namespace

double ParseDouble(const char16_t* text, int end, int* endIndex, bool allowExponent) {
  Reader r{text, end < 0 ? -1 : int64_t(end)};
  r.SkipBlanks();
  const bool negative = r.TakeSign();
  double value = 0;
  bool found = false;
  for (char16_t c = r.Peek(); IsDigit(c); c = r.Peek()) {
    value = value * 10 + (c - u'0');
    found = true;
    ++r.pos;
  }
  if (r.Peek() == u'.') {
    // A point alone is enough for a number: "." gives 0 with end index 1.
    found = true;
    ++r.pos;
    double sum = 0, divisor = 1;
    for (char16_t c = r.Peek(); IsDigit(c); c = r.Peek()) {
      // Past this many digits the divisor would overflow and the fraction turn into inf / inf; the further
      // digits are read but no longer change the value.
      if (divisor < 1e300) {
        sum = sum * 10 + (c - u'0');
        divisor *= 10;
      }
      ++r.pos;
    }
    value += sum / divisor;
  }
  if (!found) {
    // Negated to tell failure from success: two blanks and an x give -2. When nothing was skipped,
    // this is 0.
    if (endIndex) *endIndex = -ClampIndex(r.pos);
    return negative ? -0.0 : 0.0;
  }
  const char16_t e = r.Peek();
  if (allowExponent && (e == u'D' || e == u'E' || e == u'd' || e == u'e')) {
    ++r.pos;
    const bool negativeExponent = r.TakeSign();
    while (r.Peek() == u'0') ++r.pos;
    int exponent = 0;
    // At most three digits after the leading zeros are used: "1e0005" has exponent 5, and in
    // "1e1234" reading stops before the 4.
    for (int digits = 0; digits < 3 && IsDigit(r.Peek()); ++digits, ++r.pos) exponent = exponent * 10 + (r.Peek() - u'0');
    for (; exponent >= 8; exponent -= 8) {
      for (int k = 0; k < 8; ++k) value = negativeExponent ? value / 10 : value * 10;
    }
    for (; exponent > 0; --exponent) value = negativeExponent ? value / 10 : value * 10;
  }
  if (endIndex) *endIndex = ClampIndex(r.pos);
  return negative ? -value : value;
}

uint32_t ParseHex(const char16_t* text, uint32_t count, uint32_t* consumed) {
  uint32_t value = 0, n = 0;
  // Eight hex digits fill 32 bits exactly, so the shift loses nothing.
  const uint32_t limit = count < 8 ? count : 8;
  for (; text != nullptr && n < limit; ++n) {
    const char16_t c = text[n];
    uint32_t digit;
    if (c >= u'0' && c <= u'9')
      digit = c - u'0';
    else if (c >= u'a' && c <= u'f')
      digit = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
      digit = c - u'A' + 10;
    else
      break;
    value = value << 4 | digit;
  }
  if (consumed) *consumed = n;
  return value;
}

uint32_t ParseDecimal(const char16_t* text, uint32_t count, uint32_t* consumed) {
  uint32_t value = 0, n = 0;
  // Ten digits can exceed 32 bits; the value then wraps modulo 2^32, so "4294967297" gives 1.
  const uint32_t limit = count < 10 ? count : 10;
  for (; text != nullptr && n < limit && IsDigit(text[n]); ++n) value = value * 10u + uint32_t(text[n] - u'0');
  if (consumed) *consumed = n;
  return value;
}

int32_t ParseInt(const char16_t* text, int end, int* endIndex) {
  Reader r{text, end < 0 ? -1 : int64_t(end)};
  r.SkipBlanks();
  const bool negative = r.TakeSign();
  bool digit = false;
  // Leading zeros are passed here so that they do not use up the ten digits below; a lone "0"
  // still counts as a number.
  while (r.Peek() == u'0') {
    digit = true;
    ++r.pos;
  }
  uint32_t value = 0;
  for (int n = 0; n < 10 && IsDigit(r.Peek()); ++n, ++r.pos) {
    value = value * 10u + uint32_t(r.Peek() - u'0');
    digit = true;
  }
  if (endIndex) *endIndex = digit ? ClampIndex(r.pos) : -ClampIndex(r.pos);
  // Negating as unsigned avoids signed overflow: "-2147483648" gives INT32_MIN.
  return static_cast<int32_t>(negative ? 0u - value : value);
}

}  // namespace qk
