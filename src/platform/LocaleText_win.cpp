/*
 * Hands case mapping and conversion to the Windows API, whose wchar_t is 16 bits wide like
 * char16_t, hence the casts. The single-unit functions pass a local copy as a buffer of one, since
 * the API maps in place.
 */
#include "platform/LocaleText.h"

#include <windows.h>

namespace qk::platform {

void UpperCaseBuffer(char16_t* text, uint32_t count) {
  if (count) CharUpperBuffW(reinterpret_cast<wchar_t*>(text), count);
}
void LowerCaseBuffer(char16_t* text, uint32_t count) {
  if (count) CharLowerBuffW(reinterpret_cast<wchar_t*>(text), count);
}
char16_t UpperCaseChar(char16_t ch) {
  wchar_t c = static_cast<wchar_t>(ch);
  CharUpperBuffW(&c, 1);
  return static_cast<char16_t>(c);
}
char16_t LowerCaseChar(char16_t ch) {
  wchar_t c = static_cast<wchar_t>(ch);
  CharLowerBuffW(&c, 1);
  return static_cast<char16_t>(c);
}
int AnsiToWide(const char* text, int length, char16_t* out, int outCount) {
  // Must come before the call, because MultiByteToWideChar takes a length of -1 as "read up to the
  // terminator".
  if (text == nullptr || length <= 0) return 0;
  if (out == nullptr) outCount = 0;
  return MultiByteToWideChar(CP_ACP, 0, text, length, reinterpret_cast<wchar_t*>(out), outCount);
}
int WideToAnsi(const char16_t* text, int length, char* out, int outCount) {
  if (text == nullptr || length <= 0) return 0;
  if (out == nullptr) outCount = 0;
  // The last two nulls leave the replacement character to the system and ask for no report of its
  // use.
  return WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t*>(text), length, out, outCount, nullptr,
                             nullptr);
}

}  // namespace qk::platform
