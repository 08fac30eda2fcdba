// Case mapping and code-page conversion of UTF-16 text: the system's own on Windows, a small layer of our
// own on Linux (the Unicode simple case mapping of the C.UTF-8 locale, and Windows-1252 as the ANSI code
// page).
#pragma once

#include <cstdint>

namespace qk::platform {

// Upper-cases count units in place, one unit at a time (surrogates are left as they are).
void UpperCaseBuffer(char16_t* text, uint32_t count);
void LowerCaseBuffer(char16_t* text, uint32_t count);
char16_t UpperCaseChar(char16_t ch);
char16_t LowerCaseChar(char16_t ch);

// ANSI code page to UTF-16: units written, or with out null or outCount 0 the units needed; 0 on failure.
// length must not be negative.
int AnsiToWide(const char* text, int length, char16_t* out, int outCount);
// UTF-16 to the ANSI code page without a default character (Linux: '?' for what Windows-1252 lacks).
int WideToAnsi(const char16_t* text, int length, char* out, int outCount);

}  // namespace qk::platform
