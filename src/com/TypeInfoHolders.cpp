#include "com/TypeInfoHolders.h"

#if QK_COM_NATIVE_DISPATCH

#include "com/MessageLog.h"
#include "com/StringValue.h"

namespace qk::com {

namespace {

using HolderAccessor = TypeInfoHolder& (*)();

// In start-up order.
const HolderAccessor kHolders[] = {
    &MessageLog::TypeInfo,
    &LogMessage::TypeInfo,
    &StringValue::TypeInfo,
};

}  // namespace

void CreateTypeInfoHolders() {
  for (HolderAccessor holder : kHolders) holder();
}

TypeInfoHolder* FindTypeInfoHolder(REFIID iid) {
  for (HolderAccessor accessor : kHolders) {
    TypeInfoHolder& holder = accessor();
    if (IsEqualGUID(holder.InterfaceId(), iid)) return &holder;
  }
  return nullptr;
}

}  // namespace qk::com

#endif
