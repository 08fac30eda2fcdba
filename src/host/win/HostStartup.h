// The executable's start-up table: process-wide objects set up before the entry routine.
#pragma once

#include "host/Startup.h"
#include "qkcrt/QKCriticalSection.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace qk::host {
class MessageLoop;
}

namespace qk::host::win {

// The entries in start-up order (positions of the process-wide order). Objects of the libraries
// that are not listed set themselves up on first use.
const std::vector<StartupEntry>& ProcessStartupEntries();

// Base of the 16 MB range reserved below 4 GB for the core, or null when none was found.
void* ReservedRange();

// The slot whose values are blocks of the memory manager, freed when their thread ends; kNoSlot outside
// the time between its start-up step and its tear-down.
uint32_t CleanupSlot();

// The application module's message loops by thread id, under its lock.
struct ApplicationMessageLoops {
  QKCriticalSection lock{4000};
  std::unordered_map<uint32_t, MessageLoop*> loops;
};
ApplicationMessageLoops& ApplicationLoops();

}  // namespace qk::host::win
