// printf-style formatting into UTF-16 text, the same on every platform.
//
// Conversions: d i u o x X c s p e E f F g G a A and %%, with the flags - + blank # 0, a width and a
// precision (either may be *), and the length modifiers hh h l ll L j z t I I32 I64 q w. In these wide
// formats %s and %ls take a char16_t text, %hs and %S an 8-bit text (read in the ANSI code page); %c and
// %lc take a char16_t, %hc an 8-bit character. A null text prints "(null)". Numbers are formatted by the
// C runtime, so they read exactly as its printf writes them. %n is refused (a format error), as is any
// other conversion.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace qk {

// Writes at most outCount - 1 units and a terminator (nothing when out is null or outCount is 0). Returns
// the number of units of the whole output without the terminator, or -1 for a format error or an output
// longer than 0x7FFFFFFF units.
int QKFormatWide(char16_t* out, size_t outCount, const char16_t* format, va_list args);

}  // namespace qk
