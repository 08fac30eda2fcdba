#include "platform/ThreadExit.h"

#include <windows.h>

namespace qk::platform {

// Fiber-local storage callbacks run at thread end, before the C runtime's own TLS is torn down.
ThreadExitKey::ThreadExitKey(Callback onExit) {
  const DWORD index = FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(onExit));
  valid_ = index != FLS_OUT_OF_INDEXES;
  index_ = index;
}

void* ThreadExitKey::Get() const { return valid_ ? FlsGetValue(static_cast<DWORD>(index_)) : nullptr; }

bool ThreadExitKey::Set(void* value) {
  return valid_ && FlsSetValue(static_cast<DWORD>(index_), value) != FALSE;
}

}  // namespace qk::platform
