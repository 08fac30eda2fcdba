// The in-house memory manager: every block of the system's own objects, strings and arrays.
#pragma once

#include <cstdint>

extern "C" {
void* qk_malloc(int64_t size);
void* qk_calloc(int64_t size);
void qk_free(void* block);
void* qk_realloc(void* block, int64_t size);
void* qk_realloc_keep(void* block, int64_t size);
void qk_delete(void* block);
}

namespace qk {

// Injected allocation failures, for tests. They apply to the calling thread only (test frameworks
// and the runtime's own workers allocate on other threads meanwhile) and to this module's copy of
// the allocator. qk_malloc, qk_calloc, qk_realloc and qk_realloc_keep each count as one
// allocation when asked for at least one byte; a failed one returns null and, for the reallocs,
// leaves the block as it was. While no thread injects failures the allocation path reads one
// process-wide counter.
enum class AllocationFailures {
  kOnce,        // only the allocation after `successes` fails
  kFromThenOn,  // it and every later one fail until StopFailingAllocations
};
// Lets `successes` allocations of the calling thread succeed and fails the next (or all later).
void FailAllocations(int64_t successes, AllocationFailures mode);
void StopFailingAllocations();
// Failures injected on the calling thread since its last FailAllocations.
int64_t InjectedAllocationFailures();
// For allocators that hand out pieces of qk_malloc blocks: counts one allocation against the calling
// thread's injected failures; true when that allocation is to fail.
bool AllocationFailureDue();

}  // namespace qk
