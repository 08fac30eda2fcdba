// The one way an object drops the references it holds to other objects (a list its items, an enumerator
// its list, a container its values, a tear-off its owner...). Holders of every kind link into chains of
// any length and mix, outside objects among them; releasing such a chain link by link from destructors
// would recurse once per link.
#pragma once

#include "platform/ComBase.h"

namespace qk::com {

// Drops one reference to object (null is ignored). While a ReleaseHeld runs further up this thread's
// stack, the reference is queued instead and dropped by that call before it returns, so the stack depth
// of a release no longer grows with the chain. When memory runs out the queue cannot grow past its first
// few places: the reference is then dropped at once, one level deeper, with a queue of its own, so only
// a holder of many objects, not a long chain, costs depth. Objects thus go in the order their references
// are dropped, after the holder that dropped them: a held object's destructor must not read its holder.
// An exception thrown by a Release is dropped (holders release from destructors).
void ReleaseHeld(IUnknown* object) noexcept;

template <class T>
void ReleaseHeld(T* object) {
  ReleaseHeld(static_cast<IUnknown*>(object));
}

}  // namespace qk::com
