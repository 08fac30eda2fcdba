// A manual-reset event that other threads (and, on Windows, other code holding the handle) can wait on.
#pragma once

#include <cstdint>

#include "platform/ComStatus.h"

namespace qk::platform {

// Opaque: the system's event handle on Windows.
using EventHandle = void*;

// A new unnamed manual-reset event; null on failure, with the system's reason as an HRESULT in *status.
EventHandle CreateManualEvent(bool signaled, HRESULT* status) noexcept;
void SetEvent(EventHandle event) noexcept;
void ResetEvent(EventHandle event) noexcept;
// Waits up to timeoutMs (0: only tests); true when the event is set. Never consumes the signal.
bool WaitEvent(EventHandle event, uint32_t timeoutMs) noexcept;
void CloseEvent(EventHandle event) noexcept;

}  // namespace qk::platform
