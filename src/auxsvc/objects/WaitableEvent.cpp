/*
 * Wraps a platform event handle in a COM object that scripts can set, reset and poll.
 * CreateWaitableEvent makes the handle first and then passes it to the object, which closes it on
 * destruction.
 */
#include "auxsvc/objects/WaitableEvent.h"

#include <atomic>

#include "platform/ComStatus.h"

namespace qk::auxsvc {

namespace {

// Null selects platform::CreateManualEvent. It is atomic so that a swap and a creation on
// different threads do not race.
std::atomic<EventCreator> g_creator{nullptr};

}  // namespace

WaitableEvent::~WaitableEvent() {
  if (m_handle) platform::CloseEvent(m_handle);
}

const com::QKInterfaceMapEntry* WaitableEvent::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(WaitableEvent, IWaitableEvent, IID_IWaitableEvent),
      QK_INTERFACE_ENTRY(WaitableEvent, IWaitableEvent, IID_IDispatch),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& WaitableEvent::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IWaitableEvent, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

HRESULT WaitableEvent::get_Signaled(VARIANT_BOOL* signaled) {
  if (!signaled) return E_POINTER;
  *signaled = m_handle && platform::WaitEvent(m_handle, 0) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// Any non-zero value signals the event, not just VARIANT_TRUE.
HRESULT WaitableEvent::put_Signaled(VARIANT_BOOL signaled) {
  if (!m_handle) return E_HANDLE;
  if (signaled)
    platform::SetEvent(m_handle);
  else
    platform::ResetEvent(m_handle);
  return S_OK;
}

// The handle is lent, not duplicated: it is closed with this object, so a waiter must keep the
// object alive.
HRESULT WaitableEvent::get_Handle(LONGLONG* handle) {
  if (!handle) return E_POINTER;
  *handle = static_cast<LONGLONG>(reinterpret_cast<intptr_t>(m_handle));
  return S_OK;
}

void SetEventCreatorForTesting(EventCreator creator) { g_creator.store(creator); }

HRESULT CreateWaitableEvent(LONG initial, IWaitableEvent** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  EventCreator creator = g_creator.load();
  HRESULT status = E_FAIL;
  platform::EventHandle handle = (creator ? creator : &platform::CreateManualEvent)(initial != 0, &status);
  // A creator that returns no handle but a success status still yields E_FAIL, so a null out never
  // comes with success.
  if (!handle) return FAILED(status) ? status : E_FAIL;
  WaitableEvent* event = com::QKCreate<WaitableEvent>(handle);
  if (!event) {
    // No object exists to own the handle yet, so it has to be closed here.
    platform::CloseEvent(handle);
    return E_OUTOFMEMORY;
  }
  *out = event;
  return S_OK;
}

}  // namespace qk::auxsvc
