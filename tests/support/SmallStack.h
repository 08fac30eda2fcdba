// Runs part of a test on a thread with a small stack, so that work which recursed in proportion to the
// size of a structure fails there instead of passing on the main thread's large stack.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace qk {

// Stack for such threads: a sanitizer's frames are several times larger. The links that tests of
// linked structures make: many in the optimised build, fewer where every call is checked.
#if defined(QK_ASAN) || !defined(NDEBUG)
inline constexpr size_t kSmallStack = 1024 * 1024;
inline constexpr int kManyLinks = 3000;
#else
inline constexpr size_t kSmallStack = 256 * 1024;
inline constexpr int kManyLinks = 100000;
#endif

// Runs body on a new thread with the given stack and waits for it; false when no thread could be made.
inline bool RunOnSmallStack(const std::function<void()>& body, size_t stack = kSmallStack) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  const int made = pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (made != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace qk
