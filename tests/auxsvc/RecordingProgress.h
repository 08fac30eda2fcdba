// A progress parent for the sub-progress tests: records the positions and operations that reach it.
#pragma once

#include <vector>

#include "auxsvc/AuxInterfaces.h"

namespace qk::auxsvc {

// A parent that records what reaches it.
class RecordingParent : public IProgress {
 public:
  // Public so that a test can set up the answers beforehand and read the state afterwards.
  double total = 100, position = 0;
  ULONG flags = 0;
  VARIANT_BOOL cancel = VARIANT_FALSE;
  std::vector<double> positions;
  std::vector<int> operations;  // slots of the passed-on operations
  // Starts at 1 for the owner. Release only counts down and does not delete, so the object may
  // live on the stack and a test can compare the count for balanced references.
  LONG refs = 1;
  bool answersProgress = true;

  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    // With answersProgress off, the object still answers for IUnknown but refuses IProgress, which
    // lets a test offer a parent that is no progress.
    if (IsEqualGUID(iid, IID_IUnknown) || (answersProgress && IsEqualGUID(iid, IID_IProgress))) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP GetTotal(double* t) override {
    *t = total;
    return S_OK;
  }
  STDMETHODIMP SetTotal(double t) override {
    total = t;
    return S_OK;
  }
  STDMETHODIMP GetPosition(double* p) override {
    *p = position;
    return S_OK;
  }
  // Each call is recorded, repeated values included, so the whole sequence can be compared and not
  // just the last position.
  STDMETHODIMP SetPosition(double p) override {
    position = p;
    positions.push_back(p);
    return S_OK;
  }
  STDMETHODIMP Operation7(ULONG_PTR a, ULONG_PTR) override { return Record(7, a); }
  STDMETHODIMP Operation8(ULONG_PTR a, ULONG_PTR) override { return Record(8, a); }
  STDMETHODIMP Operation9(ULONG_PTR a, ULONG_PTR) override { return Record(9, a); }
  STDMETHODIMP Operation10(ULONG_PTR a, ULONG_PTR) override { return Record(10, a); }
  STDMETHODIMP GetFlags(ULONG* f) override {
    *f = flags;
    return S_OK;
  }
  STDMETHODIMP SetFlags(ULONG f) override {
    flags = f;
    return S_OK;
  }
  STDMETHODIMP SetFlagsMasked(ULONG, ULONG) override { return E_NOTIMPL; }
  STDMETHODIMP SaveFlags() override { return E_NOTIMPL; }
  STDMETHODIMP RestoreFlags() override { return E_NOTIMPL; }
  STDMETHODIMP QueryCancel(VARIANT_BOOL* c) override {
    *c = cancel;
    return S_OK;
  }
  STDMETHODIMP Operation17(ULONG_PTR a, ULONG_PTR) override { return Record(17, a); }

 private:
  // Answers S_FALSE for a first argument of 42, so a test can see that both argument and result
  // are passed through unchanged.
  HRESULT Record(int slot, ULONG_PTR a) {
    operations.push_back(slot);
    return a == 42 ? S_FALSE : S_OK;
  }
};

}  // namespace qk::auxsvc
