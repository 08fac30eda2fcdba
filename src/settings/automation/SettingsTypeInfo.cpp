/*
 * Keeps one table of holder accessors for the start-up step and the lookup to walk, so an
 * interface missing from the table is neither prepared at start-up nor found by its id.
 */
#include "settings/automation/SettingsTypeInfo.h"

#if QK_COM_NATIVE_DISPATCH

#include "settings/automation/ItemAutomation.h"
#include "settings/automation/StoreAutomation.h"
#include "settings/templates/TemplateLibrary.h"

namespace qk::settings {

namespace {

using HolderAccessor = com::TypeInfoHolder& (*)();

const HolderAccessor kHolders[] = {&StoreAutomation::TypeInfo, &ItemAutomation::TypeInfo, &TemplateLibrary::TypeInfo};

}  // namespace

void CreateSettingsTypeInfoHolders() {
  // The result is dropped because the call is what counts: StoreAutomation::TypeInfo, for one,
  // builds its static holder on first use.
  for (HolderAccessor holder : kHolders) holder();
}

com::TypeInfoHolder* FindSettingsTypeInfoHolder(REFIID iid) {
  for (HolderAccessor accessor : kHolders) {
    com::TypeInfoHolder& holder = accessor();
    if (IsEqualGUID(holder.InterfaceId(), iid)) return &holder;
  }
  return nullptr;
}

}  // namespace qk::settings

#endif
