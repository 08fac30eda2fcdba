// The type-information holders of the PDF library's scriptable interfaces (Windows only), made at the
// start-up step after the settings container's thread slot.
#pragma once

#include "com/TypeInfoHolder.h"

#if QK_COM_NATIVE_DISPATCH

namespace qk::pdf {

inline constexpr int kPdfHoldersStep = 19;

// Makes the holders of the library, document, document-lock and object interfaces (their type
// information still loads on first use).
void CreatePdfTypeInfoHolders();
// The holder of one of those interfaces; null for any other interface.
com::TypeInfoHolder* FindPdfTypeInfoHolder(REFIID iid);

}  // namespace qk::pdf

#endif
