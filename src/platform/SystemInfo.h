// What the system tells about itself: version, processors, allocation granularity, and whether
// it is Wine.
#pragma once

#include <cstdint>

namespace qk::platform {

struct SystemFacts {
  uint32_t allocationGranularity = 0;  // 0: unknown
  uint32_t processorCount = 0;         // 0: unknown
  uint32_t osMajor = 0, osMinor = 0, osBuild = 0, osPlatformId = 0;
};

// Asks the system (every call does).
SystemFacts ReadSystemFacts();
// True when the process runs under Wine ("ntdll" exports "wine_get_version").
bool RunsOnWine();

}  // namespace qk::platform
