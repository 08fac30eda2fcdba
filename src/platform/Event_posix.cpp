/*
 * Builds a manual-reset event from a flag, a mutex and a condition variable; a set flag releases
 * every waiter until ResetEvent clears it.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/Event.h"

namespace qk::platform {

namespace {

struct PosixEvent {
  std::mutex mutex;
  std::condition_variable changed;
  bool signaled = false;
};

PosixEvent* AsEvent(EventHandle h) { return static_cast<PosixEvent*>(h); }

}  // namespace

EventHandle CreateManualEvent(bool signaled, HRESULT* status) noexcept {
  PosixEvent* e = new (std::nothrow) PosixEvent;
  if (!e) {
    if (status) *status = E_OUTOFMEMORY;
    return nullptr;
  }
  // No lock is needed, as no other thread has the pointer yet.
  e->signaled = signaled;
  return e;
}

void SetEvent(EventHandle event) noexcept {
  PosixEvent* e = AsEvent(event);
  {
    // Without the lock, a waiter that has just tested the flag but is not yet asleep could miss
    // the wake-up.
    std::lock_guard<std::mutex> lock(e->mutex);
    e->signaled = true;
  }
  e->changed.notify_all();
}

void ResetEvent(EventHandle event) noexcept {
  PosixEvent* e = AsEvent(event);
  std::lock_guard<std::mutex> lock(e->mutex);
  e->signaled = false;
}

bool WaitEvent(EventHandle event, uint32_t timeoutMs) noexcept {
  PosixEvent* e = AsEvent(event);
  std::unique_lock<std::mutex> lock(e->mutex);
  // The predicate absorbs spurious wake-ups and makes a timeout of 0 a plain test.
  return e->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [e] { return e->signaled; });
}

void CloseEvent(EventHandle event) noexcept { delete AsEvent(event); }

}  // namespace qk::platform
