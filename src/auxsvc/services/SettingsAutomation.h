// Where the services object meets the settings automation objects: stores and items taken back from
// their automation objects, and stores and template libraries handed out as automation interfaces.
#pragma once

#include "com/QKComObject.h"
#include "platform/ComBase.h"

namespace qk::settings {
class DataItemT;
class ItemAutomation;
class SettingsStore;
}  // namespace qk::settings

namespace qk::auxsvc {

// The store behind a store automation object, with a reference. E_INVALIDARG for another object.
HRESULT StoreOfAutomation(IUnknown* automation, settings::SettingsStore** store);
// The item behind an item automation peer; items carry no reference, so *held keeps the peer (and an
// item it owns) while the caller uses the item. E_INVALIDARG for another object.
HRESULT ItemOfPeer(IUnknown* peer, com::QKOwnRef<settings::ItemAutomation>* held, settings::DataItemT** item);
// The store's automation interface with one reference; the store keeps the caller's reference.
HRESULT StoreAutomationOf(settings::SettingsStore* store, IDispatch** out);

}  // namespace qk::auxsvc
