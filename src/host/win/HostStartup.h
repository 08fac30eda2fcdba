// The executable's start-up table: process-wide objects set up before the entry routine.
#pragma once

#include "host/Startup.h"

#include <vector>

namespace qk::host::win {

// The entries in start-up order (positions of the process-wide order). Objects of the libraries
// that are not listed set themselves up on first use.
const std::vector<StartupEntry>& ProcessStartupEntries();

// Base of the 16 MB range reserved below 4 GB for the core, or null when none was found.
void* ReservedRange();

}  // namespace qk::host::win
