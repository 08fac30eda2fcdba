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
