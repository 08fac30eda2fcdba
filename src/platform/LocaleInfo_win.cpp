/*
 * Forwards to GetLocaleInfoEx, turning a null buffer into a count of 0, which asks for the needed
 * size.
 */
#include "platform/LocaleInfo.h"

#include <windows.h>

namespace qk::platform {

int LocaleInfoText(const char16_t* localeName, uint32_t kind, char16_t* out, int outCount) {
  if (out == nullptr) outCount = 0;
  return GetLocaleInfoEx(reinterpret_cast<const wchar_t*>(localeName), kind, reinterpret_cast<wchar_t*>(out),
                         outCount);
}

}  // namespace qk::platform
