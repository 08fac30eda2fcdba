// The type-information holders of the PDF library's scriptable interfaces (Windows only): those of the
// filter chain and registry are made right after the PDF library object, the others at the start-up
// step after the settings container's thread slot.
#pragma once

#include <vector>

#include "com/TypeInfoHolder.h"

#if QK_COM_NATIVE_DISPATCH

namespace qk::pdf {

inline constexpr int kFilterHoldersStep = 8;
inline constexpr int kPdfHoldersStep = 19;

// Makes the holders of the table made at that start-up step, in table order (their type information
// still loads on first use).
void CreatePdfTypeInfoHolders(int step);
// Every holder of the table.
void CreatePdfTypeInfoHolders();
// The interfaces whose holders that step makes, in the order it makes them.
std::vector<const IID*> PdfHolderInterfaces(int step);
// The holder of an interface of the table; null for any other interface.
com::TypeInfoHolder* FindPdfTypeInfoHolder(REFIID iid);

}  // namespace qk::pdf

#endif
