// WaitableEvent: a scriptable manual-reset event; its handle can be given to code that waits on it.
#pragma once

#include "auxsvc/AuxInterfaces.h"
#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"
#include "platform/Event.h"

namespace qk::auxsvc {

class WaitableEvent : public com::QKDualComObject<WaitableEvent, IWaitableEvent> {
 public:
  explicit WaitableEvent(platform::EventHandle handle) : m_handle(handle) {}
  ~WaitableEvent();

  STDMETHODIMP get_Signaled(VARIANT_BOOL* signaled) override;
  STDMETHODIMP put_Signaled(VARIANT_BOOL signaled) override;
  STDMETHODIMP get_Handle(LONGLONG* handle) override;

  platform::EventHandle Handle() const { return m_handle; }

  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo();
#endif

 private:
  platform::EventHandle m_handle;
};

// A new event with one reference, signalled when initial is non-zero. E_POINTER for a null out;
// E_OUTOFMEMORY; when the system cannot make the event, the platform's status for it (out null).
HRESULT CreateWaitableEvent(LONG initial, IWaitableEvent** out);

// Makes the system events; tests put in one that fails.
using EventCreator = platform::EventHandle (*)(bool signaled, HRESULT* status);
void SetEventCreatorForTesting(EventCreator creator);  // null: the system's again

}  // namespace qk::auxsvc
