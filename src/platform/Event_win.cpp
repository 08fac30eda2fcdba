/*
 * Maps the event functions onto a Win32 event object.
 */
#include <windows.h>

#include "platform/Event.h"

namespace qk::platform {

EventHandle CreateManualEvent(bool signaled, HRESULT* status) noexcept {
  HANDLE h = CreateEventW(nullptr, TRUE, signaled ? TRUE : FALSE, nullptr);
  if (!h && status) {
    // Read before another call can overwrite it; a zero code becomes E_FAIL, so a failure never
    // reports success.
    const DWORD error = GetLastError();
    *status = error ? HRESULT_FROM_WIN32(error) : E_FAIL;
  }
  return h;
}
// The leading :: picks the system's function; without it this would call itself.
void SetEvent(EventHandle event) noexcept { ::SetEvent(event); }
void ResetEvent(EventHandle event) noexcept { ::ResetEvent(event); }
bool WaitEvent(EventHandle event, uint32_t timeoutMs) noexcept {
  return WaitForSingleObject(event, timeoutMs) == WAIT_OBJECT_0;
}
void CloseEvent(EventHandle event) noexcept { CloseHandle(event); }

}  // namespace qk::platform
