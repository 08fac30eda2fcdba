// The table of type-information holders of the scriptable interfaces that exist (Windows only), each
// row with the place of the process start-up step that makes it; a row is added here when an interface
// appears.
#pragma once

#include <cstddef>

#include "com/TypeInfoHolder.h"

#if QK_COM_NATIVE_DISPATCH

namespace qk::com {

// The start-up steps that make holders.
inline constexpr int kAuxServicesHoldersStep = 10;  // the auxiliary services' object classes
inline constexpr int kInterfaceHoldersStep = 14;    // the message-log interfaces, among others

// Creates the holders of the table made at that start-up step, in table order (their type information
// still loads on first use).
void CreateTypeInfoHolders(int step);
// Every holder of the table.
void CreateTypeInfoHolders();
// The holder of an interface of the table; null for any other interface.
TypeInfoHolder* FindTypeInfoHolder(REFIID iid);

// For the other modules' tables: the holder of iid among count accessors, or null.
using HolderAccessor = TypeInfoHolder& (*)();
TypeInfoHolder* FindTypeInfoHolderAmong(const HolderAccessor* holders, size_t count, REFIID iid);

}  // namespace qk::com

#endif
