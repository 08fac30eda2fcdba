#include "platform/SystemInfo.h"

#include <cstdio>

#include <sys/utsname.h>
#include <unistd.h>

namespace qk::platform {

// The kernel's release stands for the system version; the page is the allocation granularity.
SystemFacts ReadSystemFacts() {
  SystemFacts f;
  utsname name{};
  if (uname(&name) == 0) {
    unsigned major = 0, minor = 0, build = 0;
    std::sscanf(name.release, "%u.%u.%u", &major, &minor, &build);
    f.osMajor = major;
    f.osMinor = minor;
    f.osBuild = build;
  }
  const long page = sysconf(_SC_PAGESIZE);
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (page > 0) f.allocationGranularity = static_cast<uint32_t>(page);
  if (cpus > 0) f.processorCount = static_cast<uint32_t>(cpus);
  return f;
}

bool RunsOnWine() { return false; }

}  // namespace qk::platform
