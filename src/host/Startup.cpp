/*
 * Runs the start-up steps in position order, sorting its own copy of the table and skipping
 * entries without an init routine.
 */
#include "host/Startup.h"

#include <algorithm>

namespace qk::host {

void RunStartupTable(std::vector<StartupEntry> entries, const TeardownRegistrar& registrar) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const StartupEntry& a, const StartupEntry& b) { return a.position < b.position; });
  for (const StartupEntry& entry : entries) {
    if (entry.init) entry.init(registrar);
  }
}

}  // namespace qk::host
