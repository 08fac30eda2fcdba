// The table of type-information holders of the scriptable interfaces that exist (Windows only).
// Start-up creates them all in table order; a row is added here when an interface appears.
#pragma once

#include "com/TypeInfoHolder.h"

#if QK_COM_NATIVE_DISPATCH

namespace qk::com {

// Creates every holder of the table (their type information still loads on first use).
void CreateTypeInfoHolders();
// The holder of an interface of the table; null for any other interface.
TypeInfoHolder* FindTypeInfoHolder(REFIID iid);

}  // namespace qk::com

#endif
