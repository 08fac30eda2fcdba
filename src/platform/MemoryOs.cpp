/*
 * Formats the names of the process-wide objects and passes memory marks on to the sanitizers in
 * builds that have them.
 */
#include "platform/MemoryOs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(QK_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace qk::platform {

// Names of the process-wide objects

size_t MemSharedObjectName(char kind, uint32_t processId, char* out, size_t capacity) {
  // Kind 'm' in process 0x1A2C gives "m.qkcrt.mks.--.2.0.1A2C".
  int n = std::snprintf(out, capacity, "%c.qkcrt.mks.%s%s.%d.%d.%X", kind, "-", "-", 2, 0, processId);
  // snprintf counts the whole name even when cut, so a result of `capacity` or more means
  // truncation.
  return n < 0 ? 0 : static_cast<size_t>(n);
}

// ---------------------------------------------------------------------------------------------
// Sanitizer hooks

#if defined(QK_ASAN)
void MemPoison(const void* p, size_t size) { ASAN_POISON_MEMORY_REGION(p, size); }
void MemUnpoison(const void* p, size_t size) { ASAN_UNPOISON_MEMORY_REGION(p, size); }
void MemRegisterRoot(const void* p, size_t size) { __lsan_register_root_region(p, size); }
// Must get the same address and size as the registration: the leak checker matches both.
void MemUnregisterRoot(const void* p, size_t size) { __lsan_unregister_root_region(p, size); }
#else
void MemRegisterRoot(const void*, size_t) {}
void MemUnregisterRoot(const void*, size_t) {}
#endif

}  // namespace qk::platform
