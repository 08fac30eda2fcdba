/*
 * Maps a progress range of its own onto a slice of a parent's range. Attach must come first: it
 * takes the reference to the parent, measures the slice from the parent's present position and
 * works out the root of a chain of sub-ranges. Position and flag changes climb that chain step by
 * step, since each level scales or masks them, while the numbered operations, GetFlags and
 * QueryCancel jump straight to the root. RestoreFlags relies on the flags that Attach read.
 */
#include "auxsvc/objects/SubProgress.h"

#include <algorithm>

#include "com/HeldRelease.h"
#include "com/QKOwnSelf.h"

namespace qk::auxsvc {

namespace {

// Bits of the blocked operations.
constexpr ULONG kBlock8 = 1, kBlock7 = 2, kBlock9 = 4, kBlock10 = 8;

SubProgress* OwnSubProgress(IProgress* progress) { return com::QKOwnSelf<SubProgress>(progress); }

}  // namespace

// Releases m_parent alone: m_ownParent and m_root are borrowed pointers that stay alive through
// it.
SubProgress::~SubProgress() { com::ReleaseHeld(m_parent); }

const com::QKInterfaceMapEntry* SubProgress::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(SubProgress, IProgress, IID_IProgress),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& SubProgress::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IProgress, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

HRESULT SubProgress::Attach(IUnknown* parent, double slice, ULONG allowed, ULONG blocked) {
  if (!parent) return E_INVALIDARG;
  // Only a real progress object is ever called by slot.
  IProgress* progress = nullptr;
  if (FAILED(parent->QueryInterface(IID_IProgress, reinterpret_cast<void**>(&progress))) || !progress)
    return E_NOINTERFACE;
  // Written as a negation so that a NaN slice also makes the object inactive.
  if (!(slice > 0)) {
    m_inactive = true;
    slice = 0;
  }
  m_blocked = blocked;
  m_allowed = allowed;
  com::ReleaseHeld(m_parent);
  m_parent = progress;
  // A sub-range that is attached itself passes these calls on to its root; an unattached one answers them.
  m_ownParent = OwnSubProgress(progress);
  // An unattached sub-range has no root to pass on, so it is treated like any other progress
  // object and becomes the root itself.
  if (m_ownParent && !m_ownParent->m_root) m_ownParent = nullptr;
  m_root = m_ownParent ? m_ownParent->m_root : progress;
  // Calls to the root skip the sub-ranges in between, so their blocked bits are merged in here: 2
  // here and 4 above give 6.
  m_blockedOnWay = m_ownParent ? blocked | m_ownParent->m_blockedOnWay : blocked;
  m_parent->GetFlags(&m_savedFlags);
  double total = 1, position = 1;
  m_parent->GetTotal(&total);
  if (!(total > 0)) return E_INVALIDARG;
  m_parent->GetPosition(&position);
  if (!(position >= 0 && position <= total)) return E_INVALIDARG;
  // Start and length are fractions of the parent's total. With total 200, position 50 and slice
  // 100 they are 0.25 and 0.5; a slice of 500 is cut to the remaining 150, giving 0.75.
  m_start = position / total;
  m_length = std::min(total - position, slice) / total;
  return S_OK;
}

HRESULT SubProgress::GetTotal(double* total) {
  if (!total) return E_POINTER;
  *total = m_total;
  return S_OK;
}

HRESULT SubProgress::SetTotal(double total) {
  // SetPosition divides by the total, so zero, negative and NaN values are refused. The parent
  // hears nothing of a new total until the next SetPosition.
  if (!(total > 0)) return E_INVALIDARG;
  m_total = total;
  return S_OK;
}

HRESULT SubProgress::GetPosition(double* position) {
  if (!position) return E_POINTER;
  *position = m_position;
  return S_OK;
}

HRESULT SubProgress::SetPosition(double x) {
  // Up the chain of sub-ranges in a loop: each takes its position and hands the scaled one on.
  for (SubProgress* sub = this;;) {
    if (sub->m_inactive || !sub->m_parent) return S_OK;
    double c = x > 0 ? std::min(sub->m_total, x) : 0;  // also a NaN position counts as 0
    // An unchanged position ends the climb, which spares the levels above a needless update.
    if (c == sub->m_position) return S_OK;
    sub->m_position = c;
    double parentTotal = 0;
    if (FAILED(sub->m_parent->GetTotal(&parentTotal)) || !(parentTotal > 0)) return S_FALSE;
    // With start 0.25, length 0.5, own total 10 and position 4, a parent total of 200 gives (0.2 +
    // 0.25) * 200 = 90. The min keeps rounding from passing the parent's total.
    x = std::min(parentTotal, (sub->m_length * sub->m_position / sub->m_total + sub->m_start) * parentTotal);
    if (!sub->m_ownParent) return sub->m_parent->SetPosition(x);
    sub = sub->m_ownParent;
  }
}

// A blocked operation answers S_OK without reaching the root, so the caller cannot tell it was
// held back. The same goes for the three below.
HRESULT SubProgress::Operation7(ULONG_PTR a, ULONG_PTR b) {
  return (m_blockedOnWay & kBlock7) || !m_root ? S_OK : m_root->Operation7(a, b);
}
HRESULT SubProgress::Operation8(ULONG_PTR a, ULONG_PTR b) {
  return (m_blockedOnWay & kBlock8) || !m_root ? S_OK : m_root->Operation8(a, b);
}
HRESULT SubProgress::Operation9(ULONG_PTR a, ULONG_PTR b) {
  return (m_blockedOnWay & kBlock9) || !m_root ? S_OK : m_root->Operation9(a, b);
}
HRESULT SubProgress::Operation10(ULONG_PTR a, ULONG_PTR b) {
  return (m_blockedOnWay & kBlock10) || !m_root ? S_OK : m_root->Operation10(a, b);
}

HRESULT SubProgress::GetFlags(ULONG* flags) {
  if (!m_root) return E_UNEXPECTED;
  return m_root->GetFlags(flags);
}

HRESULT SubProgress::SetFlags(ULONG flags) { return SetFlagsMasked(flags, ~0u); }

HRESULT SubProgress::SetFlagsMasked(ULONG flags, ULONG mask) {
  // A sub-range sets its parent's flags through the parent's SetFlags: up the chain in a loop.
  for (SubProgress* sub = this;;) {
    if (!sub->m_parent) return E_UNEXPECTED;
    ULONG current = 0;
    sub->m_parent->GetFlags(&current);
    ULONG m = mask & sub->m_allowed;
    // Only bits in both mask and m_allowed change. With current 5, flags 10, mask 3 and allowed 6,
    // m is 2 and next is 7.
    ULONG next = (current & ~m) | (flags & m);
    if (next == current) return S_OK;
    // Also set on a sub-range that merely passes on a change from below, so its own RestoreFlags
    // undoes that too.
    sub->m_flagsChanged = true;
    if (!sub->m_ownParent) return sub->m_parent->SetFlags(next);
    sub = sub->m_ownParent;
    flags = next;
    // The masking is already worked into next, so the level above takes it whole and narrows it by
    // its own m_allowed.
    mask = ~0u;
  }
}

HRESULT SubProgress::SaveFlags() {
  m_restorePending = true;
  return S_OK;
}

HRESULT SubProgress::RestoreFlags() {
  m_restorePending = false;
  if (m_flagsChanged && m_parent) {
    m_flagsChanged = false;
    m_parent->SetFlags(m_savedFlags);
  }
  return S_OK;
}

HRESULT SubProgress::QueryCancel(VARIANT_BOOL* cancel) {
  if (!m_root) return E_UNEXPECTED;
  return m_root->QueryCancel(cancel);
}

HRESULT SubProgress::Operation17(ULONG_PTR a, ULONG_PTR b) {
  if (!m_root) return E_UNEXPECTED;
  return m_root->Operation17(a, b);
}

HRESULT CreateSubProgress(IUnknown* parent, double slice, ULONG allowed, ULONG blocked, IProgress** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!parent || slice < 0) return E_INVALIDARG;
  SubProgress* sub = com::QKCreate<SubProgress>();
  if (!sub) return E_OUTOFMEMORY;
  if (HRESULT hr = sub->Attach(parent, slice, allowed, blocked); FAILED(hr)) {
    // Attach may fail after it has taken the parent; the destructor then gives that reference
    // back.
    sub->Release();
    return hr;
  }
  *out = sub;
  return S_OK;
}

HRESULT CreateSubProgressSimple(IUnknown* parent, double slice, IProgress** out) {
  return CreateSubProgress(parent, slice, ~0u, 0, out);
}

}  // namespace qk::auxsvc
