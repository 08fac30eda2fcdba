// Finds out whether an interface pointer is an object of one of our classes, for code that walks or
// releases structures of such objects without calling them.
#pragma once

#include "platform/ComBase.h"

namespace qk::com {

// The object of class T (which names a private kOwnClassId) when pointer is that very object, seen
// through interface I; null for anything else, also an object that answers with another one. The
// reference of the answer goes back at once: it is the object the caller already holds.
template <class T, class I>
T* QKOwnSelf(I* pointer) {
  void* self = nullptr;
  if (!pointer || pointer->QueryInterface(T::kOwnClassId, &self) != S_OK || !self) return nullptr;
  T* object = static_cast<T*>(self);
  const bool same = static_cast<I*>(object) == pointer;
  object->Release();
  return same ? object : nullptr;
}

}  // namespace qk::com
