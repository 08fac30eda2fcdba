// Growable arrays of plain elements on the in-house allocator.
//
// QKArray<T> keeps {items, count, capacity}; callers may read the three fields directly. Elements are
// moved with raw byte copies, so T must be trivially copyable (4, 8 or 16 bytes wide). Every operation
// that may allocate answers false and leaves the array unchanged when memory runs out, an index is out
// of range or a count would not fit in 32 bits.
//
// RefPtrArray<I> owns one reference of each non-null interface pointer it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "qkcrt/QKMemory.h"

namespace qk {

namespace detail {

// Grows the block *items (holding count elements of width bytes, *capacity allocated) so that it holds at
// least need elements, by the arrays' growth rule. False when the allocator refuses; nothing changes then.
bool ArrayGrow(void** items, uint32_t count, uint32_t* capacity, uint32_t need, uint32_t width);

// Reallocates the block to exactly count elements (frees it when count is 0); keeps it when that fails.
void ArrayShrinkToFit(void** items, uint32_t count, uint32_t* capacity, uint32_t width);

}  // namespace detail

template <typename T>
class QKArray {
  static_assert(std::is_trivially_copyable_v<T>, "QKArray moves its elements as raw bytes");
  static_assert(sizeof(T) == 4 || sizeof(T) == 8 || sizeof(T) == 16, "QKArray holds 4, 8 or 16-byte elements");

 public:
  T* items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;

  QKArray() = default;
  ~QKArray() { qk_free(items); }
  QKArray(const QKArray&) = delete;
  QKArray& operator=(const QKArray&) = delete;
  // A move hands the storage over (the source is left empty); a move assignment swaps.
  QKArray(QKArray&& other) noexcept { Swap(other); }
  QKArray& operator=(QKArray&& other) noexcept {
    Swap(other);
    return *this;
  }
  void Swap(QKArray& other) noexcept {
    std::swap(items, other.items);
    std::swap(count, other.count);
    std::swap(capacity, other.capacity);
  }

  T& operator[](uint32_t i) { return items[i]; }
  const T& operator[](uint32_t i) const { return items[i]; }
  T* begin() { return items; }
  T* end() { return items + count; }
  const T* begin() const { return items; }
  const T* end() const { return items + count; }

  // Capacity >= n by the growth rule.
  bool Reserve(uint32_t n) { return Grow(n); }

  // Capacity >= count + n; false when count + n overflows.
  bool GrowBy(uint32_t n) {
    if (n > UINT32_MAX - count) return false;
    return Grow(count + n);
  }

  bool Add(const T& element) {
    if (count == UINT32_MAX) return false;
    T copy = element;  // the element may live inside the storage that is about to move
    if (!Grow(count + 1)) return false;
    std::memcpy(static_cast<void*>(items + count), &copy, sizeof(T));
    ++count;
    return true;
  }

  bool InsertAt(uint32_t index, const T& element) {
    if (index > count) return false;
    T copy = element;
    if (!GrowBy(1)) return false;
    MoveTail(index, 1);
    std::memcpy(static_cast<void*>(items + index), &copy, sizeof(T));
    ++count;
    return true;
  }

  // Opens n uninitialised slots at index for the caller to fill.
  bool OpenGap(uint32_t index, uint32_t n) {
    if (index > count || n > UINT32_MAX - count) return false;
    if (!Grow(count + n)) return false;
    MoveTail(index, n);
    count += n;
    return true;
  }

  // Inserts n elements from source at position (a pointer into items, at most items + count). The source
  // may lie inside this array.
  bool InsertRange(T* position, const T* source, uint32_t n) {
    return InsertRangeAt(IndexOf(position), source, n);
  }

  // Inserts the elements [first, last) at position.
  bool InsertRange(T* position, const T* first, const T* last) {
    if (last < first) return false;
    const size_t n = static_cast<size_t>(last - first);
    if (n > UINT32_MAX) return false;
    return InsertRangeAt(IndexOf(position), first, static_cast<uint32_t>(n));
  }

  // Inserts n elements from source at index; the source may lie inside this array.
  bool InsertRangeAt(uint32_t index, const T* source, uint32_t n) {
    if (index > count || n > UINT32_MAX - count) return false;
    if (n == 0) return true;
    // A source inside the storage is remembered as an offset: growing may move the block, and opening the
    // gap moves the part of the source that lies at or behind index.
    const bool inside = items != nullptr && source >= items && source < items + count;
    const uint32_t sourceIndex = inside ? static_cast<uint32_t>(source - items) : 0;
    if (inside && n > count - sourceIndex) return false;
    if (!Grow(count + n)) return false;
    MoveTail(index, n);
    count += n;
    if (!inside) {
      std::memcpy(static_cast<void*>(items + index), source, size_t(n) * sizeof(T));
      return true;
    }
    const uint32_t before = sourceIndex < index ? (index - sourceIndex < n ? index - sourceIndex : n) : 0;
    std::memcpy(static_cast<void*>(items + index), items + sourceIndex, size_t(before) * sizeof(T));
    std::memcpy(static_cast<void*>(items + index + before), items + sourceIndex + before + n,
                size_t(n - before) * sizeof(T));
    return true;
  }

  // Inserts n copies of element at index; n = 0 succeeds.
  bool InsertCopies(uint32_t index, uint32_t n, const T& element) {
    if (index > count || n > UINT32_MAX - count) return false;
    if (n == 0) return true;
    T copy = element;
    if (!Grow(count + n)) return false;
    MoveTail(index, n);
    for (uint32_t i = 0; i < n; ++i) std::memcpy(static_cast<void*>(items + index + i), &copy, sizeof(T));
    count += n;
    return true;
  }

  // Storage of exactly count elements (none for an empty array); never fails visibly.
  void ShrinkToFit() {
    void* block = items;
    qk::detail::ArrayShrinkToFit(&block, count, &capacity, sizeof(T));
    items = static_cast<T*>(block);
  }

  // Count 0 and the storage freed.
  void Clear() {
    count = 0;
    ShrinkToFit();
  }

 protected:
  bool Grow(uint32_t need) {
    if (capacity >= need) return true;
    void* block = items;
    if (!qk::detail::ArrayGrow(&block, count, &capacity, need, sizeof(T))) return false;
    items = static_cast<T*>(block);
    return true;
  }
  // Moves the elements from index on up by n places (the storage already holds count + n).
  void MoveTail(uint32_t index, uint32_t n) {
    if (index < count)
      std::memmove(static_cast<void*>(items + index + n), items + index, size_t(count - index) * sizeof(T));
  }
  uint32_t IndexOf(const T* position) const {
    if (position == nullptr || items == nullptr) return position == items ? 0 : UINT32_MAX;
    if (position < items || position > items + count) return UINT32_MAX;
    return static_cast<uint32_t>(position - items);
  }
};

// An array of interface pointers that owns one reference of each non-null element. I needs Release().
template <typename I>
class RefPtrArray : public QKArray<I*> {
  using Base = QKArray<I*>;

 public:
  RefPtrArray() = default;
  RefPtrArray(RefPtrArray&& other) noexcept : Base(std::move(other)) {}
  RefPtrArray& operator=(RefPtrArray&& other) noexcept {
    Base::Swap(other);
    return *this;
  }
  ~RefPtrArray() {
    ReleaseEach();
    qk_free(this->items);
    this->items = nullptr;
    this->count = 0;
    this->capacity = 0;
  }

  // From the last element to the first: the count drops below the element, then a non-null element is
  // released. An exception thrown by a Release stops the loop and propagates; the elements below stay in
  // place. The storage stays allocated.
  void ReleaseAll() {
    while (this->count > 0) {
      I* element = this->items[--this->count];
      if (element != nullptr) element->Release();
    }
  }

  // As ReleaseAll, but every element is released even when some Release throws (the exceptions are
  // dropped); used where nothing may propagate.
  void ReleaseEach() noexcept {
    while (this->count > 0) {
      I* element = this->items[--this->count];
      if (element == nullptr) continue;
      try {
        element->Release();
      } catch (...) {
      }
    }
  }

  // ReleaseAll, then the storage freed.
  void ReleaseAllAndFree() {
    ReleaseAll();
    this->count = 0;
    this->ShrinkToFit();
  }
};

}  // namespace qk
