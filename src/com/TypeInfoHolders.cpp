/*
 * Walks a fixed table of accessors, each returning a reference to one interface's holder, either
 * to make the holders of one start-up step or of all, or to find a holder by interface id.
 */
#include "com/TypeInfoHolders.h"

#if QK_COM_NATIVE_DISPATCH

#include "com/MessageLog.h"
#include "com/StringValue.h"

namespace qk::com {

namespace {

struct HolderRow {
  int step;
  HolderAccessor holder;
};

// In start-up order.
const HolderRow kHolders[] = {
    {kAuxServicesHoldersStep, &StringValue::TypeInfo},
    {kInterfaceHoldersStep, &MessageLog::TypeInfo},
    {kInterfaceHoldersStep, &LogMessage::TypeInfo},
};

}  // namespace

// The whole table is scanned, so a step without rows calls no accessor.
void CreateTypeInfoHolders(int step) {
  for (const HolderRow& row : kHolders)
    if (row.step == step) row.holder();
}

void CreateTypeInfoHolders() {
  for (const HolderRow& row : kHolders) row.holder();
}

// Linear search; the pointer is to the accessor's own holder, so the caller must not delete it.
TypeInfoHolder* FindTypeInfoHolder(REFIID iid) {
  for (const HolderRow& row : kHolders) {
    TypeInfoHolder& holder = row.holder();
    if (IsEqualGUID(holder.InterfaceId(), iid)) return &holder;
  }
  return nullptr;
}

TypeInfoHolder* FindTypeInfoHolderAmong(const HolderAccessor* holders, size_t count, REFIID iid) {
  for (size_t i = 0; i < count; ++i) {
    TypeInfoHolder& holder = holders[i]();
    if (IsEqualGUID(holder.InterfaceId(), iid)) return &holder;
  }
  return nullptr;
}

}  // namespace qk::com

#endif
