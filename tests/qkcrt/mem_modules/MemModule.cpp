// A module that carries its own static copy of the runtime and exports only these entry points.
#include <thread>

#include "qkcrt/Mks.h"
#include "qkcrt/QKMemory.h"

#ifdef _WIN32
#define MEM_MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define MEM_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

MEM_MODULE_EXPORT void* mem_module_malloc(int64_t size) { return qk_malloc(size); }
MEM_MODULE_EXPORT void mem_module_free(void* block) { qk_free(block); }
MEM_MODULE_EXPORT void* mem_module_realloc(void* block, int64_t size) { return qk_realloc(block, size); }
MEM_MODULE_EXPORT void* mem_module_state() { return qk::mks::State(); }
MEM_MODULE_EXPORT void* mem_module_qk_malloc_address() { return reinterpret_cast<void*>(&qk_malloc); }

// Allocates on a thread of its own that has ended when this returns.
MEM_MODULE_EXPORT void* mem_module_malloc_on_ended_thread(int64_t size) {
  void* block = nullptr;
  std::thread([&] { block = qk_malloc(size); }).join();
  return block;
}
