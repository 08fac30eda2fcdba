// A per-thread pointer whose clean-up runs when a thread that set it ends.
//
// Used instead of thread_local objects with destructors: in the Windows build those destructors run
// after the thread's emulated TLS block has been freed, so they would write into freed memory.
#pragma once

#include <cstdint>

namespace qk::platform {

class ThreadExitKey {
 public:
  using Callback = void (*)(void* value);

  // Not created: Get answers null and Set fails until Create succeeds.
  ThreadExitKey() noexcept = default;
  // Created at once, for keys that live for the whole process.
  explicit ThreadExitKey(Callback onExit) { Create(onExit); }
  ThreadExitKey(const ThreadExitKey&) = delete;
  ThreadExitKey& operator=(const ThreadExitKey&) = delete;

  // onExit runs on an ending thread whose value is not null. False when the system has no key left.
  bool Create(Callback onExit);
  // Gives the key back. On Windows this runs onExit at once for every thread's value that is not null.
  void Destroy();

  // Both keep the thread's last error, which callers may still have to read.
  void* Get() const;
  // False when the system has no room for the value.
  bool Set(void* value);

 private:
  uint32_t index_ = 0;
  bool valid_ = false;
};

}  // namespace qk::platform
