/*
 * Keeps one table of accessor functions for the subsystem's type-information holders. Start-up
 * walks it to create the holders ahead of use, and the lookup walks it to find the holder whose
 * interface id matches. The colour value's holder is in the table but is skipped by the general
 * creation step.
 */
#include "auxsvc/AuxTypeInfo.h"

#if QK_COM_NATIVE_DISPATCH

#include "auxsvc/colour/ColorValue.h"
#include "auxsvc/geometry/GeometryMath.h"
#include "auxsvc/lists/BitArray.h"
#include "auxsvc/lists/ListEnumerator.h"
#include "auxsvc/lists/Lists.h"
#include "auxsvc/objects/ByteBuffer.h"
#include "auxsvc/objects/SubProgress.h"
#include "auxsvc/objects/WaitableEvent.h"
#include "auxsvc/pagerange/PageRange.h"
#include "auxsvc/services/AuxServicesObject.h"
#include "auxsvc/services/NameTables.h"
#include "auxsvc/services/OperationParams.h"
#include "auxsvc/undo/UndoItems.h"
#include "auxsvc/undo/UndoStack.h"

namespace qk::auxsvc {

namespace {

using HolderAccessor = com::TypeInfoHolder& (*)();

// Rows are function addresses, so building the table constructs no holder; row order is the
// creation order.
const HolderAccessor kHolders[] = {
    &AuxServicesObject::TypeInfo, &ObjectList::TypeInfo,  &ObjectCollection::TypeInfo, &NumberList::TypeInfo,
    &IntegerList::TypeInfo,       &StringList::TypeInfo,  &SortableStringList::TypeInfo, &BitArray::TypeInfo,
    &ColorValue::TypeInfo,        &NameTable::TypeInfo,   &HashedNameTable::TypeInfo,  &WaitableEvent::TypeInfo,
    &UndoStack::TypeInfo,         &UndoGroupItem::TypeInfo, &GeometryMath::TypeInfo,   &ByteBuffer::TypeInfo,
    &SubProgress::TypeInfo,       &PageRange::TypeInfo,   &ParameterSourceTypeInfo,    &ListEnumeratorTypeInfo,
};

}  // namespace

void CreateAuxTypeInfoHolders() {
  for (HolderAccessor holder : kHolders)
    if (holder != &ColorValue::TypeInfo) holder();
}

void CreateColorValueHolder() { ColorValue::TypeInfo(); }

// The search calls the accessors itself, so it also works before the start-up steps have run.
com::TypeInfoHolder* FindAuxTypeInfoHolder(REFIID iid) {
  for (HolderAccessor accessor : kHolders) {
    com::TypeInfoHolder& holder = accessor();
    if (IsEqualGUID(holder.InterfaceId(), iid)) return &holder;
  }
  return nullptr;
}

}  // namespace qk::auxsvc

#endif
