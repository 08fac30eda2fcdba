// The type-information holders of the settings container's scriptable objects (Windows only), made at a
// start-up step of their own, after the population count and before the container's thread slot.
#pragma once

#include "com/TypeInfoHolder.h"

#if QK_COM_NATIVE_DISPATCH

namespace qk::settings {

inline constexpr int kHoldersStep = 17;

// Makes the holders of the store and item objects (their type information still loads on first use).
void CreateSettingsTypeInfoHolders();
// The holder of one of those interfaces; null for any other interface.
com::TypeInfoHolder* FindSettingsTypeInfoHolder(REFIID iid);

}  // namespace qk::settings

#endif
