// SubProgress: a progress object that moves its parent only within a slice of the parent's range, can
// hold back some of the parent's operations and limits which parent flag bits it may change.
// Not dual: a query for IDispatch gets a tear-off.
#pragma once

#include "auxsvc/AuxInterfaces.h"
#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"

namespace qk::auxsvc {

class SubProgress : public com::QKComObject<SubProgress, IProgress> {
 public:
  // Answered only by a SubProgress, with its own address.
  static constexpr IID kOwnClassId = qk::GuidLiteral("8E5B2F17-C0A4-4D63-9A1E-47F3D6B20C59");

  SubProgress() = default;
  ~SubProgress();

  // The parent must answer IID_IProgress (E_NOINTERFACE otherwise). slice <= 0 makes the object inactive.
  // E_INVALIDARG when the parent's total is not positive or its position lies outside it.
  HRESULT Attach(IUnknown* parent, double slice, ULONG allowed, ULONG blocked);

  STDMETHODIMP GetTotal(double* total) override;
  STDMETHODIMP SetTotal(double total) override;
  STDMETHODIMP GetPosition(double* position) override;
  STDMETHODIMP SetPosition(double position) override;
  STDMETHODIMP Operation7(ULONG_PTR a, ULONG_PTR b) override;
  STDMETHODIMP Operation8(ULONG_PTR a, ULONG_PTR b) override;
  STDMETHODIMP Operation9(ULONG_PTR a, ULONG_PTR b) override;
  STDMETHODIMP Operation10(ULONG_PTR a, ULONG_PTR b) override;
  STDMETHODIMP GetFlags(ULONG* flags) override;
  STDMETHODIMP SetFlags(ULONG flags) override;
  STDMETHODIMP SetFlagsMasked(ULONG flags, ULONG mask) override;
  STDMETHODIMP SaveFlags() override;
  STDMETHODIMP RestoreFlags() override;
  STDMETHODIMP QueryCancel(VARIANT_BOOL* cancel) override;
  STDMETHODIMP Operation17(ULONG_PTR a, ULONG_PTR b) override;

  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo();
#endif

 private:
  IProgress* m_parent = nullptr;
  // Sub-ranges forward some calls unchanged to their parent: such calls go straight to the first
  // ancestor that is no sub-range (the root), so no call walks or recurses up a chain of any length.
  SubProgress* m_ownParent = nullptr;  // m_parent when it is a sub-range
  IProgress* m_root = nullptr;         // held through m_parent
  ULONG m_blockedOnWay = 0;            // operations held back by this object or any sub-range above
  double m_start = 0;
  double m_length = 1.0;
  ULONG m_savedFlags = 0;
  ULONG m_allowed = ~0u;
  ULONG m_blocked = 0;
  double m_position = 0;
  double m_total = 1.0;
  bool m_restorePending = false;
  bool m_inactive = false;
  bool m_flagsChanged = false;
};

// A SubProgress attached to parent, with one reference. E_POINTER for a null out; E_INVALIDARG for a null
// parent or a negative slice; otherwise the attachment's failure, or E_OUTOFMEMORY.
HRESULT CreateSubProgress(IUnknown* parent, double slice, ULONG allowed, ULONG blocked, IProgress** out);
// The same with every flag allowed and nothing blocked.
HRESULT CreateSubProgressSimple(IUnknown* parent, double slice, IProgress** out);

}  // namespace qk::auxsvc
