// Objects of another component for tests: plain reference counting, deleted at zero, with none of this
// system's object machinery, as objects that callers and scripts hand in are.
#pragma once

#include "platform/ComBase.h"

namespace qk::test {

// Answers IUnknown and, when given, one more interface id with the object itself.
template <class Interface>
class OutsideObject : public Interface {
 public:
  explicit OutsideObject(const IID* own = nullptr) : own_(own) {}

  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    const bool mine = IsEqualGUID(iid, IID_IUnknown) || (own_ && IsEqualGUID(iid, *own_));
    *ppv = mine ? static_cast<Interface*>(this) : nullptr;
    if (!mine) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs_); }
  STDMETHODIMP_(ULONG) Release() override {
    const LONG n = --refs_;
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }

 protected:
  virtual ~OutsideObject() = default;

 private:
  const IID* own_;
  LONG refs_ = 1;
};

// The IDispatch members of a dual interface that an object serves only by its method table.
template <class Interface>
class WithoutTypeInfo : public Interface {
 public:
  STDMETHODIMP GetTypeInfoCount(UINT* count) override { return count ? (*count = 0, S_OK) : E_POINTER; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
};

}  // namespace qk::test
