// A standard-library allocator over the in-house allocator, for the few std containers the runtime keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "qkcrt/QKMemory.h"

namespace qk {

template <typename T>
struct QKAllocator {
  using value_type = T;
  QKAllocator() noexcept = default;
  template <typename U>
  QKAllocator(const QKAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > size_t(INT64_MAX) / sizeof(T)) throw std::bad_alloc();
    void* p = qk_malloc(static_cast<int64_t>(n * sizeof(T)));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { qk_free(p); }
  template <typename U>
  bool operator==(const QKAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace qk
