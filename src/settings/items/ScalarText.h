// Reading Bool, Int, Int64 and Double values from the text of a settings item. The whole text must be a
// number: leading blanks (9-13, 32) and one sign are allowed, nothing may follow, and a value outside the
// type's range fails instead of being clamped. Doubles are decimal, optionally with a fraction and an
// exponent, rounded correctly; as the C runtime's reader they may also be hexadecimal (0x1.8p3) or
// one of the words inf, infinity and nan.
#pragma once

#include <cstdint>

namespace qk::settings {

// "true" or "false", letter case ignored.
bool ParseBoolText(const char16_t* text, uint32_t length, bool* out);
bool ParseInt32Text(const char16_t* text, uint32_t length, int32_t* out);
bool ParseInt64Text(const char16_t* text, uint32_t length, int64_t* out);
bool ParseDoubleText(const char16_t* text, uint32_t length, double* out);

// Exact conversions between the numeric types: false when the value does not convert exactly.
bool DoubleToInt32(double value, int32_t* out);
bool DoubleToInt64(double value, int64_t* out);
bool Int64ToDouble(int64_t value, double* out);

}  // namespace qk::settings
