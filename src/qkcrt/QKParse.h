// Number parsers over wide text. A negative end (or length) means "up to the terminating zero".
#pragma once

#include <cstdint>

namespace qk {

// Blanks (9-13, 32), one sign, integer digits, an optional fraction and, with allowExponent, an exponent
// of D, E, d or e with at most 3 digits. *endIndex (may be null) gets the index after the number, negated
// when neither a digit nor a '.' was found (the result is 0 then).
double ParseDouble(const char16_t* text, int end, int* endIndex, bool allowExponent);
// Value of at most min(count, 8) leading hexadecimal digits; *consumed (may be null) = digits read.
uint32_t ParseHex(const char16_t* text, uint32_t count, uint32_t* consumed);
// Value of at most min(count, 10) leading decimal digits (wrapping in 32 bits); *consumed = digits read.
uint32_t ParseDecimal(const char16_t* text, uint32_t count, uint32_t* consumed);
// Blanks, one sign, leading zeros, then at most 10 digits accumulated in 32 bits (wrapping), negated for
// '-'. *endIndex (may be null) gets the index after the digits, negated when no digit at all was read.
int32_t ParseInt(const char16_t* text, int end, int* endIndex);

}  // namespace qk
