#include "com/HeldRelease.h"

#include "qkcrt/QKArray.h"

namespace qk::com {

namespace {

// The references put off by this thread's outermost ReleaseHeld. The queue lives on that call's stack: a
// thread_local object with a destructor would run after the Windows build's emulated TLS is gone.
thread_local QKArray<IUnknown*>* t_pending = nullptr;

}  // namespace

void ReleaseHeld(IUnknown* object) {
  if (!object) return;
  if (QKArray<IUnknown*>* pending = t_pending) {
    if (pending->Add(object)) return;
    // No room to queue it: dropped here, one level deeper, which only memory exhaustion makes happen.
    object->Release();
    return;
  }
  QKArray<IUnknown*> pending;
  t_pending = &pending;
  object->Release();
  // Each release may queue the references its object held.
  while (pending.count > 0) {
    IUnknown* next = pending.items[--pending.count];
    next->Release();
  }
  t_pending = nullptr;
}

}  // namespace qk::com
