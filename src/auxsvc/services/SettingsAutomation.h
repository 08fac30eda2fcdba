// Where the services object meets the settings automation objects: stores and items taken back from
// their automation objects, and stores and template libraries handed out as automation interfaces.
#pragma once

#include "com/QKComObject.h"
#include "platform/ComBase.h"
#include "settings/automation/ItemAutomation.h"

namespace qk::auxsvc {

// The store behind a store automation object, with a reference. E_INVALIDARG for another object.
HRESULT StoreOfAutomation(IUnknown* automation, settings::SettingsStore** store);
// body(item) with the item behind an item automation peer, under the lock that guards the item's life
// (another thread may remove it); E_INVALIDARG for another object or a peer whose item has gone.
template <class Body>
HRESULT WithItemOfPeer(IUnknown* peer, Body body) {
  settings::HeldPeerItem held(peer);
  return held.Item() != nullptr ? body(held.Item()) : E_INVALIDARG;
}
// The store's automation interface with one reference; the store keeps the caller's reference.
HRESULT StoreAutomationOf(settings::SettingsStore* store, IDispatch** out);

}  // namespace qk::auxsvc
