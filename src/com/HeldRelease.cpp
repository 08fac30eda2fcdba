#include "com/HeldRelease.h"

#include "qkcrt/QKArray.h"

namespace qk::com {

namespace {

// The references put off by this thread's outermost ReleaseHeld. The queue lives on that call's stack: a
// thread_local object with a destructor would run after the Windows build's emulated TLS is gone.
thread_local QKArray<IUnknown*>* t_pending = nullptr;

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
  if (QKArray<IUnknown*>* pending = t_pending) {
    if (pending->Add(object)) return;
    // No room to queue it: dropped here, one level deeper, which only memory exhaustion makes happen.
    Drop(object);
    return;
  }
  QKArray<IUnknown*> pending;
  t_pending = &pending;
  Drop(object);
  // Each release may queue the references its object held.
  while (pending.count > 0) Drop(pending.items[--pending.count]);
  t_pending = nullptr;
}

}  // namespace qk::com
