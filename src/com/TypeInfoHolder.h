// Type information for scripting (Windows only).
//
// TypeInfoHolder: one static record per scriptable interface. It loads the interface's ITypeInfo from
// the module's own type library once, caches names and function descriptions, and invokes members
// through ITypeInfo::Invoke or through its own argument conversion and a direct call of the method.
// DispatchTearOff: the IDispatch made on demand for classes whose interface derives from IUnknown only.
// QKDualComObject: the IDispatch methods of a class with a dual interface, served by its holder. A
// class that names kDirectInvoke has every call made by the holder itself, never by the system's
// ITypeInfo::Invoke (which refuses, for one, a null where an interface is declared).
//
// Members the type library marks restricted take or hand out raw addresses, records or foreign
// interfaces: they are for native callers only, so Invoke refuses them with DISP_E_MEMBERNOTFOUND on
// dual objects and tear-offs alike, before choosing a path (the direct one never asks the system).
// Their names still resolve and vtable calls reach them.
//
// An object argument is what its parameter's type says: the direct path asks it for the interface the
// type library declares and hands the method that interface (a parameter declared IUnknown gets the
// object behind one of our tear-offs), holding the reference until the call returns; an object without
// it is refused with DISP_E_TYPEMISMATCH. Members with such parameters always take the direct path, so
// that neither the refusal nor the pointer handed over rests on the system's ITypeInfo::Invoke (Wine's
// answers E_NOINTERFACE, and tear-offs never reach it). A null or empty argument is a null pointer, for
// object parameters and for optional in-only pointers to plain data (records a script cannot make,
// which refuse any other argument).
//
// On Linux there are no type libraries: dual classes answer GetTypeInfoCount with 0 and the other
// IDispatch methods with E_NOTIMPL, and QueryInterface never answers IDispatch.
#pragma once

#include <cstdint>

#include "com/QKComObject.h"
#include "platform/ComBase.h"

#if QK_COM_NATIVE_DISPATCH

#include <atomic>
#include <unordered_map>

namespace qk::com {

class TypeInfoHolder {
 public:
  TypeInfoHolder(const IID* iid, const GUID* libraryId, WORD major, WORD minor);
  ~TypeInfoHolder();
  TypeInfoHolder(const TypeInfoHolder&) = delete;
  TypeInfoHolder& operator=(const TypeInfoHolder&) = delete;

  HRESULT LoadTypeInfo(LCID lcid);
  // Index 0 only; the ITypeInfo with a reference.
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out);
  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, LCID lcid, DISPID* ids);
  // The member's description for one invoke kind (1, 2, 4 or 8); null when it has none.
  FUNCDESC* GetFuncDesc(DISPID id, LCID lcid, INVOKEKIND kind);
  // True when the type library marks the member (any of its forms) restricted. As for the system's
  // ITypeInfo::Invoke, the reserved negative ids never count: DISPID_NEWENUM is restricted only to
  // keep the enumerator out of browsers, and For Each asks for it.
  bool IsRestricted(DISPID id, LCID lcid);
  HRESULT Invoke(void* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argError);
  HRESULT InvokeDirect(void* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                       EXCEPINFO* excepInfo, UINT* argError);

  const IID& InterfaceId() const { return *m_iid; }

  // Releases the type information and the name cache (run at module termination).
  void Release();

  // How many times ITypeInfo::Invoke was asked (for tests of the path choice).
  uint32_t StandardInvokeCount() const { return m_standardInvokes.load(); }

 private:
  // One per function of the interface.
  struct NameEntry {
    BSTR name;
    int32_t length;
    DISPID id;
    bool restricted;     // scripts may not invoke it
    bool takesObjects;   // an object parameter: always the direct path
    INVOKEKIND kind;
    int32_t arguments;   // a caller may give, optional ones included
  };
  struct RefTypeEntry {
    VARTYPE vt;
    int32_t indirections;
    GUID iid;  // of an interface type; IID_NULL otherwise
  };
  struct FuncDescCache {
    std::unordered_map<DISPID, FUNCDESC*> byKind[4];  // METHOD, PROPERTYGET, PROPERTYPUT, PROPERTYPUTREF
    std::unordered_map<HREFTYPE, RefTypeEntry> refTypes;
  };

  static void TermFunc(void* context);
  HRESULT InvokeOne(void* object, FUNCDESC* fd, WORD kind, DISPPARAMS* params, VARIANT* result, UINT* argError);
  HRESULT DirectCall(void* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                     UINT* argError);
  // iid (optional) receives the interface an object type names: IID_IUnknown and IID_IDispatch for the
  // built-in ones, IID_NULL for any other type.
  bool ResolveParamType(const TYPEDESC& td, VARTYPE* vt, int* indirections, GUID* iid = nullptr);
  bool ResolveUserType(HREFTYPE ref, VARTYPE* vt, int* indirections, GUID* iid);
  bool TakesObjects(const FUNCDESC* fd);
  // True when a form of the member has an object parameter (after LoadTypeInfo).
  bool TakesObjects(DISPID id);
  // The forms a call asks for: a method call of a member that has no method but a property get reads the
  // property, as a script engine asks for a property with arguments that a statement calls.
  WORD CallFlags(DISPID id, LCID lcid, WORD flags);
  // True when the first form a call asks for takes fewer arguments than it is given (after LoadTypeInfo).
  bool TooManyArguments(DISPID id, WORD flags, UINT given) const;
  void FreeFuncDescCache();

  const IID* m_iid;
  const GUID* m_libraryId;
  WORD m_major;
  WORD m_minor;
  ITypeInfo* m_typeInfo = nullptr;
  NameEntry* m_names = nullptr;
  int32_t m_nameCount = 0;
  FuncDescCache* m_funcDescs = nullptr;
  std::atomic<uint32_t> m_standardInvokes{0};
};

// Makes an IDispatch over owner (the address of its main interface) served by holder.
HRESULT QKCreateDispatchTearOff(TypeInfoHolder* holder, void* owner, void** ppv);

// True when p points at an object whose first three methods lie in executable image memory.
bool IsLiveObject(const void* p);

}  // namespace qk::com

#endif  // QK_COM_NATIVE_DISPATCH

namespace qk::com {

template <class Derived, class Interface>
class QKDualComObject : public QKComObject<Derived, Interface> {
 public:
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = QK_COM_NATIVE_DISPATCH ? 1 : 0;
    return S_OK;
  }
#if QK_COM_NATIVE_DISPATCH
  STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out) override {
    return Derived::TypeInfo().GetTypeInfo(index, lcid, out);
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    return Derived::TypeInfo().GetIDsOfNames(names, count, lcid, ids);
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* excepInfo, UINT* argError) override {
    TypeInfoHolder& holder = Derived::TypeInfo();
    if (holder.IsRestricted(id, lcid)) return DISP_E_MEMBERNOTFOUND;
    Interface* self = this;
    if constexpr (requires { requires Derived::kDirectInvoke; })
      return holder.InvokeDirect(self, id, lcid, flags, params, result, excepInfo, argError);
    else
      return holder.Invoke(self, id, lcid, flags, params, result, excepInfo, argError);
  }
#else
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
#endif
};

}  // namespace qk::com
