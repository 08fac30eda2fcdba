/*
 * Fills SystemFacts from Win32 queries and detects Wine by an export of ntdll.
 */
#include "platform/SystemInfo.h"

#include <windows.h>

namespace qk::platform {

// GetVersionExA checks the size it is given, so the structure's layout is pinned here.
static_assert(sizeof(OSVERSIONINFOA) == 148);

SystemFacts ReadSystemFacts() {
  SystemFacts f;
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  f.allocationGranularity = si.dwAllocationGranularity;
  f.processorCount = si.dwNumberOfProcessors;
  OSVERSIONINFOA os{};
  os.dwOSVersionInfoSize = sizeof os;
  // When the call fails the version fields keep their zero defaults.
  if (GetVersionExA(&os)) {
    f.osMajor = os.dwMajorVersion;
    f.osMinor = os.dwMinorVersion;
    f.osBuild = os.dwBuildNumber;
    f.osPlatformId = os.dwPlatformId;
  }
  return f;
}

bool RunsOnWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace qk::platform
