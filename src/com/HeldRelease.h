// The one way an object drops the references it holds to other objects (a list its items, an enumerator
// its list, a container its values, a tear-off its owner...). Holders of every kind link into chains of
// any length and mix, outside objects among them; releasing such a chain link by link from destructors
// would recurse once per link.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/ComBase.h"

namespace qk::com {

// Drops one reference to object (null is ignored). While a ReleaseHeld runs further up this thread's
// stack, the reference is queued instead and dropped by that call before it returns, so the stack depth
// of a release no longer grows with the chain. The references one release drops are all dropped before
// any that those drop in turn, so the queue holds what two links of a chain drop, however long the chain,
// and a branch of a tree what its path drops; its first 32 places take no memory. When memory runs out and
// the queue cannot grow past them, the reference is dropped at once, one level deeper, with a queue of its
// own: only a holder that drops more than 16 objects one by one, not a long chain, costs depth (holders of
// many hand their block over instead, below). Objects go after the holder that dropped them: a held object's destructor must not read its
// holder. An exception thrown by a Release is dropped (holders release from destructors).
void ReleaseHeld(IUnknown* object) noexcept;

template <class T>
void ReleaseHeld(T* object) {
  ReleaseHeld(static_cast<IUnknown*>(object));
}

// A holder of many objects hands the block that holds them over whole: drops the references in
// objects[0, count) in that order (nulls are skipped), then frees the block (qk_free). The block waits in
// a queue in one place however many it holds, so holders of many link into chains as cheaply as holders of
// one, with memory or without. An empty or null block is freed at once.
void ReleaseHeldBlock(IUnknown** objects, uint32_t count) noexcept;

// The same for a block of interface pointers of another kind (interfaces derive from IUnknown alone): the
// pointers are turned into IUnknown pointers in place.
template <class T>
void ReleaseHeldBlock(T** objects, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    IUnknown* unknown = objects[i];
    std::memcpy(static_cast<void*>(objects + i), &unknown, sizeof unknown);
  }
  ReleaseHeldBlock(reinterpret_cast<IUnknown**>(static_cast<void*>(objects)), count);
}

enum class HeldOrder { kFirstToLast, kLastToFirst };

// The block of an array of held references (QKArray or RefPtrArray of interface pointers), handed over as
// ReleaseHeldBlock does, its elements dropped in the order given; the array is left empty.
template <class Array>
void ReleaseHeldArray(Array& array, HeldOrder order) {
  auto* items = array.items;
  const uint32_t count = array.count;
  array.items = nullptr;
  array.count = array.capacity = 0;
  if (order == HeldOrder::kLastToFirst) {
    for (uint32_t i = 0, j = count; i + 1 < j; ++i) {
      --j;
      auto swap = items[i];
      items[i] = items[j];
      items[j] = swap;
    }
  }
  ReleaseHeldBlock(items, count);
}

}  // namespace qk::com
