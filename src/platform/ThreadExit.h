// A per-thread pointer whose clean-up runs when a thread that set it ends.
//
// Used instead of thread_local objects with destructors: in the Windows build those destructors run
// after the thread's emulated TLS block has been freed, so they would write into freed memory.
#pragma once

namespace qk::platform {

class ThreadExitKey {
 public:
  using Callback = void (*)(void* value);

  // onExit runs on an ending thread whose value is not null. Keys live for the whole process.
  explicit ThreadExitKey(Callback onExit);
  ThreadExitKey(const ThreadExitKey&) = delete;
  ThreadExitKey& operator=(const ThreadExitKey&) = delete;

  void* Get() const;
  // False when the system has no room for the value.
  bool Set(void* value);

 private:
  unsigned long index_ = 0;
  bool valid_ = false;
};

}  // namespace qk::platform
