#include "platform/MemoryOs.h"

#include <cstring>

#include <windows.h>

namespace qk::platform {

// ---------------------------------------------------------------------------------------------
// Address space and the process heap

void* MemRegionAllocate(size_t size, size_t alignment) {
  // VirtualAlloc hands out 64 KB aligned ranges, which is all we ever ask for.
  if (alignment > 0x10000) return nullptr;
  return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void MemRegionRelease(void* region, size_t) { VirtualFree(region, 0, MEM_RELEASE); }

// Reserved address space cannot be extended in place: the caller copies.
void* MemRegionResize(void*, size_t, size_t) { return nullptr; }

void MemDiscardPages(void* p, size_t size) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const uintptr_t page = info.dwPageSize;
  const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(page - 1);
  if (end <= first) return;
  // The pages keep their commitment but need not be kept or written out; unlocking pages that were never
  // locked takes them out of the working set (it answers "not locked", which is expected).
  if (VirtualAlloc(reinterpret_cast<void*>(first), end - first, MEM_RESET, PAGE_READWRITE))
    VirtualUnlock(reinterpret_cast<void*>(first), end - first);
}

void* MemHeapAllocate(size_t size, bool zero) {
  return HeapAlloc(GetProcessHeap(), zero ? HEAP_ZERO_MEMORY : 0, size);
}

void* MemHeapReallocate(void* block, size_t size) { return HeapReAlloc(GetProcessHeap(), 0, block, size); }

void MemHeapRelease(void* block) { HeapFree(GetProcessHeap(), 0, block); }


// ---------------------------------------------------------------------------------------------
// Process-wide state

bool MemProcessLock::Run(void (*fn)(void*), void* ctx) {
  if (!mutex_) {
    char name[64];
    MemSharedObjectName('s', GetCurrentProcessId(), name, sizeof name);
    // Default security: every module runs under the same token, nobody else needs the mutex.
    mutex_ = CreateMutexA(nullptr, FALSE, name);
    if (!mutex_) return false;
  }
  DWORD waited = WaitForSingleObject(mutex_, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return false;
  fn(ctx);
  ReleaseMutex(mutex_);
  return true;
}

void MemProcessLock::Close() {
  if (mutex_) CloseHandle(mutex_);
  mutex_ = nullptr;
}

namespace {
// A state address read from the mapping is trusted only when it is the start of a mapped view in
// this process whose own first 8 bytes hold that same address.
bool IsOwnSelfPointingView(void* address, size_t size) {
  MEMORY_BASIC_INFORMATION info;
  if (!address || VirtualQuery(address, &info, sizeof info) != sizeof info) return false;
  if (info.State != MEM_COMMIT || info.Type != MEM_MAPPED || info.AllocationBase != address ||
      info.BaseAddress != address || info.RegionSize < size || info.Protect != PAGE_READWRITE)
    return false;
  void* self = nullptr;
  std::memcpy(&self, address, sizeof self);
  return self == address;
}
}  // namespace

MemSharedHeader* MemSharedOpen(size_t size, bool* created) {
  *created = false;
  char name[64];
  MemSharedObjectName('m', GetCurrentProcessId(), name, sizeof name);
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(size), name);
  if (!mapping) return nullptr;
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
  if (!view) {
    CloseHandle(mapping);
    return nullptr;
  }
  void* first = nullptr;
  std::memcpy(&first, view, sizeof first);
  if (first || existed) {
    // Our modules fill the header under the mutex right after creating the mapping, so one
    // that exists without an address was made by someone else: never build our heaps in it.
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return IsOwnSelfPointingView(first, size) ? static_cast<MemSharedHeader*>(first) : nullptr;
  }
  auto* header = static_cast<MemSharedHeader*>(view);
  header->view = view;
  header->handle = reinterpret_cast<uint64_t>(mapping);
  *created = true;
  return header;
}

void MemSharedPublish(MemSharedHeader*) {}

void MemSharedClose(MemSharedHeader* header, size_t) {
  HANDLE mapping = reinterpret_cast<HANDLE>(header->handle);
  UnmapViewOfFile(header->view);
  CloseHandle(mapping);
}

}  // namespace qk::platform
