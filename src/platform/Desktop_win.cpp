#include "platform/Desktop.h"

#include <windows.h>

namespace qk::platform {

uint32_t SystemColor(int index) { return static_cast<uint32_t>(GetSysColor(index)); }

uint32_t UserPaperCode() {
  DWORD code = 0;
  // With LOCALE_RETURN_NUMBER the value comes back as two characters' worth of binary.
  if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_RETURN_NUMBER | LOCALE_IPAPERSIZE, reinterpret_cast<LPWSTR>(&code),
                     sizeof(code) / sizeof(wchar_t)) != 2)
    return 0;
  return code;
}

}  // namespace qk::platform
