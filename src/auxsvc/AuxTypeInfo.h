// The type-information holders of the auxiliary services' scriptable classes (Windows only), made at the
// start-up step of the auxiliary services' holders.
#pragma once

#include "com/TypeInfoHolder.h"

#if QK_COM_NATIVE_DISPATCH

namespace qk::auxsvc {

// Makes every holder of the subsystem but the colour value's, in a fixed order (their type information
// still loads on first use).
void CreateAuxTypeInfoHolders();
// The colour value's holder, which has a later place in start-up of its own.
void CreateColorValueHolder();
// The holder of one of the subsystem's interfaces; null for any other interface.
com::TypeInfoHolder* FindAuxTypeInfoHolder(REFIID iid);

}  // namespace qk::auxsvc

#endif
