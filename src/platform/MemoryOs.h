// What the memory manager needs from the operating system besides locks (Lock.h), the thread id
// (ThreadInfo.h) and its thread slot (ThreadExit.h): address space, the process heap and the
// process-wide state region.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qk::platform {

// Committed, zero-filled read/write memory aligned to `alignment` (a power of two, at least 64 KB
// on Windows by construction). Null when the system refuses.
void* MemRegionAllocate(size_t size, size_t alignment);
// Gives back a region from MemRegionAllocate; `size` is the size asked for.
void MemRegionRelease(void* region, size_t size);
// The region grown or shrunk to `newSize` with its contents kept (4 KB alignment only); null, the
// region unchanged, where it cannot. Everything past oldSize reads as zero, also after an earlier cut.
void* MemRegionResize(void* region, size_t oldSize, size_t newSize);

// Tells the system that the whole pages inside [p, p + size) of a block this process allocated (from any
// heap) are no longer wanted, so that they stop counting in its memory. The block stays valid and is freed
// as before; what those pages read afterwards is undefined (zero on POSIX). A hint: it may do nothing.
void MemDiscardPages(void* p, size_t size);

// The process heap (16-byte aligned blocks).
void* MemHeapAllocate(size_t size, bool zero);
void* MemHeapReallocate(void* block, size_t size);
void MemHeapRelease(void* block);

// The process-wide state region shared by every module of the process that carries this runtime.
// The region starts with a 16-byte header {address of its first view, handle of the mapping}.
struct MemSharedHeader {
  void* view;
  uint64_t handle;
};

// Serialises attach and detach across the modules of the process.
class MemProcessLock {
 public:
  // Opens (or creates) the lock and runs `fn` while holding it. False when the lock could not be had.
  bool Run(void (*fn)(void* ctx), void* ctx);
  // Closes what Run opened; call once the module is done with the shared state.
  void Close();

 private:
  void* mutex_ = nullptr;  // Windows: the named mutex
};

// Under the process lock: finds the region another module made, or makes a new one of `size` bytes.
// `*created` is true for a new, zero-filled region whose header this module must fill. Null when
// neither works. A region found by name is used only when it is a view of this process pointing to itself.
MemSharedHeader* MemSharedOpen(size_t size, bool* created);
// Makes the region findable by later modules (or forgets it when null).
void MemSharedPublish(MemSharedHeader* header);
// Unmaps the first view and closes the mapping; only at the last detach.
void MemSharedClose(MemSharedHeader* header, size_t size);

// Names of the kernel objects on Windows: kind 's' for the mutex, 'm' for the mapping.
// Writes at most `capacity` bytes including the terminating zero; returns the length.
size_t MemSharedObjectName(char kind, uint32_t processId, char* out, size_t capacity);

// Tells the address sanitizer which bytes of our own heaps are live (no-ops in other builds).
#if defined(QK_ASAN)
void MemPoison(const void* p, size_t size);
void MemUnpoison(const void* p, size_t size);
#else
inline void MemPoison(const void*, size_t) {}
inline void MemUnpoison(const void*, size_t) {}
#endif
// Lets the leak checker see pointers held in our own regions.
void MemRegisterRoot(const void* p, size_t size);
void MemUnregisterRoot(const void* p, size_t size);

}  // namespace qk::platform
