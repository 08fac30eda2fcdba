/*
 * Resizes the untyped storage behind the growable arrays. Both functions first ask the allocator
 * to resize the block and otherwise fall back on allocate, copy and free. The caller's pointer and
 * capacity are written only once a block is in hand, so a refused request changes nothing.
 */
#include "qkcrt/QKArray.h"

namespace qk::detail {

bool ArrayGrow(void** items, uint32_t count, uint32_t* capacity, uint32_t need, uint32_t width) {
  if (*capacity >= need) return true;
  // Small arrays grow in steps of 4, from 16 elements up by half of the capacity.
  uint64_t candidate = *capacity < 16 ? 0 : uint64_t(*capacity) + *capacity / 2;
  if (candidate > UINT32_MAX) candidate = UINT32_MAX;
  // Rounds need up to a multiple of 4 when the step above falls short: capacity 4 and need 5 give
  // 8, while capacity 16 and need 17 keep 24. Near the 32-bit limit the rounding would overflow,
  // so the maximum is taken.
  if (candidate < need) candidate = need > 0xFFFFFFFCu ? 0xFFFFFFFFu : (uint64_t(need) + 3) & ~uint64_t(3);
  const int64_t bytes = static_cast<int64_t>(candidate * width);
  void* block = qk_realloc_keep(*items, bytes);
  if (block == nullptr) {
    block = qk_malloc(bytes);
    if (block == nullptr) return false;
    if (*items != nullptr) {
      if (count) std::memcpy(block, *items, size_t(count) * width);
      qk_free(*items);
    }
  }
  *items = block;
  *capacity = static_cast<uint32_t>(candidate);
  return true;
}

void ArrayShrinkToFit(void** items, uint32_t count, uint32_t* capacity, uint32_t width) {
  if (count == 0) {
    qk_free(*items);
    *items = nullptr;
    *capacity = 0;
    return;
  }
  if (*capacity == count || *items == nullptr) return;
  const int64_t bytes = int64_t(count) * width;
  void* block = qk_realloc(*items, bytes);
  if (block == nullptr) {
    block = qk_malloc(bytes);
    if (block == nullptr) return;  // keeps the larger block
    std::memcpy(block, *items, size_t(bytes));
    qk_free(*items);
  }
  *items = block;
  *capacity = count;
}

}  // namespace qk::detail
