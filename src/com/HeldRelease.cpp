#include "com/HeldRelease.h"

#include "qkcrt/QKArray.h"

namespace qk::com {

namespace {

// The references put off by this thread's innermost running ReleaseHeld loop, on that call's stack: a
// thread_local object with a destructor would run after the Windows build's emulated TLS is gone. The
// first few stay in place, so a chain whose links hold one object each is released without allocating,
// and so still without recursion when memory has run out.
struct Pending {
  static constexpr uint32_t kInPlace = 8;
  IUnknown* inPlace[kInPlace];
  uint32_t count = 0;  // in place, then in more
  QKArray<IUnknown*> more;

  bool Add(IUnknown* object) {
    if (count < kInPlace) {
      inPlace[count++] = object;
      return true;
    }
    if (!more.Add(object)) return false;
    ++count;
    return true;
  }
  IUnknown* Take() {
    --count;
    return count < kInPlace ? inPlace[count] : more.items[--more.count];
  }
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

}  // namespace

void ReleaseHeld(IUnknown* object) noexcept {
  if (!object) return;
  Pending* outer = t_pending;
  if (outer && outer->Add(object)) return;
  // The outermost call, or no memory to queue it: dropped here with a queue of its own, one level deeper;
  // a chain below it still goes without recursion in that queue's first places.
  Pending pending;
  t_pending = &pending;
  Drop(object);
  // Each release may queue the references its object held.
  while (pending.count > 0) Drop(pending.Take());
  t_pending = outer;
}

}  // namespace qk::com
