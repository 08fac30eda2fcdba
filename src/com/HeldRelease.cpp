#include "com/HeldRelease.h"

#include "qkcrt/QKArray.h"
#include "qkcrt/QKMemory.h"

namespace qk::com {

namespace {

// One thing to drop: an object, or a block of them handed over whole.
struct Held {
  void* pointer;
  uint32_t count;  // 0: pointer is one object; else a block of count objects
  uint32_t first;  // 1: the first of what one release dropped (a group)
};

// The references put off by this thread's innermost running ReleaseHeld loop, on that call's stack: a
// thread_local object with a destructor would run after the Windows build's emulated TLS is gone. The
// queue holds groups, each what one release dropped; the newest group is dropped whole, its entries in
// the order they came, before the groups its drops add on top. A chain whose links each drop a few
// objects thus needs two links' worth of places, which the first places hold without allocating.
struct Pending {
  static constexpr uint32_t kInPlace = 32;
  Held inPlace[kInPlace];
  uint32_t count = 0;         // in place, then in more
  bool startsGroup = true;    // the next entry added begins a group
  QKArray<Held> more;

  Held& At(uint32_t i) { return i < kInPlace ? inPlace[i] : more.items[i - kInPlace]; }

  bool Add(void* pointer, uint32_t n) {
    const Held held{pointer, n, startsGroup ? 1u : 0u};
    if (count < kInPlace) {
      inPlace[count] = held;
    } else if (!more.Add(held)) {
      return false;
    }
    ++count;
    startsGroup = false;
    return true;
  }

  // Drops every group, newest first, each whole before what its drops added.
  void Drain();
};

thread_local Pending* t_pending = nullptr;

// Holders drop references from destructors, where nothing may propagate: an exception thrown by another
// maker's Release is dropped, and the releases queued behind it still run.
void Drop(IUnknown* object) noexcept {
  try {
    object->Release();
  } catch (...) {
  }
}

// Drops held; each release it makes begins the group of what that release drops.
void DropHeld(Pending& pending, const Held& held) noexcept {
  if (held.count == 0) {
    pending.startsGroup = true;
    Drop(static_cast<IUnknown*>(held.pointer));
    return;
  }
  auto** objects = static_cast<IUnknown**>(held.pointer);
  for (uint32_t i = 0; i < held.count; ++i) {
    if (!objects[i]) continue;
    pending.startsGroup = true;
    Drop(objects[i]);
  }
  qk_free(objects);
}

void Pending::Drain() {
  while (count > 0) {
    uint32_t start = count - 1;
    while (!At(start).first) --start;
    const uint32_t end = count;
    for (uint32_t i = start; i < end; ++i) {
      const Held held = At(i);
      DropHeld(*this, held);
    }
    // The group is gone; what its drops added moves down into its places.
    for (uint32_t from = end, to = start; from < count; ++from, ++to) At(to) = At(from);
    count = start + (count - end);
    more.count = count > kInPlace ? count - kInPlace : 0;
  }
}

// Queues held on the running loop, or drops it here with a queue of its own (the outermost call, or no
// memory to queue it): one level deeper, and what it drops still goes without recursion in that queue.
void Hold(void* pointer, uint32_t count) noexcept {
  Pending* outer = t_pending;
  if (outer && outer->Add(pointer, count)) return;
  Pending pending;
  t_pending = &pending;
  DropHeld(pending, Held{pointer, count, 1});
  pending.Drain();
  t_pending = outer;
}

}  // namespace

void ReleaseHeld(IUnknown* object) noexcept {
  if (!object) return;
  Hold(object, 0);
}

void ReleaseHeldBlock(IUnknown** objects, uint32_t count) noexcept {
  if (!objects || count == 0) {
    qk_free(objects);
    return;
  }
  Hold(objects, count);
}

}  // namespace qk::com
