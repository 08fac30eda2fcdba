#include "platform/ThreadExit.h"

#include <windows.h>

namespace qk::platform {

// Fiber-local storage callbacks run at thread end, before the C runtime's own TLS is torn down.
bool ThreadExitKey::Create(Callback onExit) {
  if (valid_) return true;
  const DWORD index = FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(onExit));
  valid_ = index != FLS_OUT_OF_INDEXES;
  index_ = index;
  return valid_;
}

void ThreadExitKey::Destroy() {
  if (valid_) FlsFree(index_);
  valid_ = false;
}

// FlsGetValue and FlsSetValue reset the thread's last error.
void* ThreadExitKey::Get() const {
  if (!valid_) return nullptr;
  const DWORD error = GetLastError();
  void* value = FlsGetValue(index_);
  SetLastError(error);
  return value;
}

bool ThreadExitKey::Set(void* value) {
  if (!valid_) return false;
  const DWORD error = GetLastError();
  const bool ok = FlsSetValue(index_, value) != FALSE;
  SetLastError(error);
  return ok;
}

}  // namespace qk::platform
