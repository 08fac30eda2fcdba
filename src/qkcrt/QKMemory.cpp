// Placeholder until the memory manager lands: forwards to the C runtime.
#include "qkcrt/QKMemory.h"

#include <cstdlib>

extern "C" {
void* qk_malloc(int64_t size) { return size > 0 ? std::malloc(static_cast<size_t>(size)) : nullptr; }
void* qk_calloc(int64_t size) { return size > 0 ? std::calloc(1, static_cast<size_t>(size)) : nullptr; }
void qk_free(void* block) { std::free(block); }
void* qk_realloc(void* block, int64_t size) {
  if (size < 0) return nullptr;
  return std::realloc(block, static_cast<size_t>(size ? size : 1));
}
void* qk_realloc_keep(void* block, int64_t size) { return qk_realloc(block, size); }
void qk_delete(void* block) { qk_free(block); }
}
