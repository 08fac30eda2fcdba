// A process-wide object that the host's start-up table makes at its place in the order and tears down
// at the matching place of the exit order. Programs that never run the table (unit tests, tools) get it
// on first use instead. Once torn down it stays gone until made again explicitly, so a late user at exit
// finds nothing rather than a destroyed object. However it was made, it is torn down at exit at the
// latest: the first making puts Destroy on the exit list, so it runs before the exit steps registered
// earlier (the memory manager's detach among them).
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace qk {

template <class T>
class StartupObject {
 public:
  // destroyAtExit: a plain function that calls Destroy on this object; it joins the exit list when
  // the object is first made.
  explicit constexpr StartupObject(void (*destroyAtExit)()) : destroyAtExit_(destroyAtExit) {}
  StartupObject(const StartupObject&) = delete;
  StartupObject& operator=(const StartupObject&) = delete;

  // Makes the object unless it exists, also after Destroy. False only when making it failed for want
  // of memory (it can be tried again).
  bool Make() {
    for (;;) {
      int state = state_.load(std::memory_order_acquire);
      if (state == kLive) return true;
      if (state == kBusy) {
        std::this_thread::yield();
        continue;
      }
      if (state_.compare_exchange_weak(state, kBusy, std::memory_order_acquire)) return Construct(state);
    }
  }

  // Destroys the object when it exists; later Get calls answer null until the next Make.
  void Destroy() {
    int state = kLive;
    while (!state_.compare_exchange_weak(state, kBusy, std::memory_order_acquire)) {
      if (state != kLive && state != kBusy) return;
      if (state == kBusy) std::this_thread::yield();
      state = kLive;
    }
    Object()->~T();
    state_.store(kGone, std::memory_order_release);
  }

  // The object. Made here (and torn down at exit) only when neither Make nor Destroy ran before; null
  // once destroyed, and when memory for it cannot be had.
  T* Get() {
    for (;;) {
      int state = state_.load(std::memory_order_acquire);
      if (state == kLive) return Object();
      if (state == kGone) return nullptr;
      if (state == kBusy) {
        std::this_thread::yield();
        continue;
      }
      if (!state_.compare_exchange_weak(state, kBusy, std::memory_order_acquire)) continue;
      if (!Construct(kNone)) return nullptr;
      return Object();
    }
  }

  bool IsLive() const { return state_.load(std::memory_order_acquire) == kLive; }

 private:
  enum : int { kNone, kBusy, kLive, kGone };

  // With the state held at kBusy; on failure the state goes back to before.
  bool Construct(int before) {
    try {
      new (storage_) T();
    } catch (const std::bad_alloc&) {
      state_.store(before, std::memory_order_release);
      return false;
    }
    state_.store(kLive, std::memory_order_release);
    if (destroyAtExit_ && !registered_.exchange(true)) std::atexit(destroyAtExit_);
    return true;
  }
  T* Object() { return std::launder(reinterpret_cast<T*>(storage_)); }

  void (*destroyAtExit_)();
  std::atomic<int> state_{kNone};
  std::atomic<bool> registered_{false};
  alignas(T) unsigned char storage_[sizeof(T)]{};
};

}  // namespace qk
