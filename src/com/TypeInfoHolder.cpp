#include "com/TypeInfoHolder.h"

#if QK_COM_NATIVE_DISPATCH

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "com/HeldRelease.h"
#include "platform/FsOs.h"
#include "qkcrt/QKMemory.h"

namespace qk::com {

namespace {

using ModuleLock = QKCriticalSectionLock;

int KindIndex(WORD kind) {
  switch (kind) {
    case DISPATCH_METHOD: return 0;
    case DISPATCH_PROPERTYGET: return 1;
    case DISPATCH_PROPERTYPUT: return 2;
    case DISPATCH_PROPERTYPUTREF: return 3;
    default: return -1;
  }
}

constexpr WORD kKinds[] = {DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT, DISPATCH_PROPERTYPUTREF};

// Bytes of a variant's value that a call slot carries; 0 when the type cannot be passed.
int ValueSize(VARTYPE vt) {
  switch (vt) {
    case VT_I2: case VT_BOOL: case VT_UI2:
      return 2;
    case VT_I4: case VT_R4: case VT_ERROR: case VT_UI4: case VT_INT: case VT_UINT:
      return 4;
    case VT_R8: case VT_CY: case VT_DATE: case VT_BSTR: case VT_DISPATCH: case VT_UNKNOWN: case VT_I8:
    case VT_UI8: case VT_LPWSTR: case VT_ARRAY: case VT_BYREF:
      return 8;
    case VT_I1: case VT_UI1:
      return 1;
    default:
      break;
  }
  if (vt & VT_BYREF) {
    VARTYPE base = vt & ~VT_BYREF;
    if ((base >= VT_I2 && base <= VT_UINT) || base == VT_ARRAY || (base & VT_ARRAY)) return 8;
  }
  if (vt & VT_ARRAY) return 8;
  return 0;
}

bool IsExecutable(DWORD protect) {
  protect &= 0xFF;
  return protect == PAGE_EXECUTE || protect == PAGE_EXECUTE_READ || protect == PAGE_EXECUTE_READWRITE ||
         protect == PAGE_EXECUTE_WRITECOPY;
}

bool IsReadable(const void* p, size_t bytes) {
  MEMORY_BASIC_INFORMATION mbi;
  if (!VirtualQuery(p, &mbi, sizeof mbi)) return false;
  if (mbi.State != MEM_COMMIT || (mbi.Protect & (PAGE_NOACCESS | PAGE_GUARD)) || mbi.Protect == 0) return false;
  auto end = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
  return reinterpret_cast<uintptr_t>(p) + bytes <= end;
}

// A VT_UNKNOWN result that answers IDispatch becomes VT_DISPATCH; a VT_LPWSTR result becomes a BSTR.
void FixUpResult(VARIANT* v) {
  if (v->vt == VT_UNKNOWN && v->punkVal) {
    IDispatch* disp = nullptr;
    if (SUCCEEDED(v->punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp))) && disp) {
      v->punkVal->Release();
      v->vt = VT_DISPATCH;
      v->pdispVal = disp;
    }
  } else if (v->vt == VT_LPWSTR) {
    auto* text = static_cast<wchar_t*>(v->byref);
    BSTR copy = text ? SysAllocString(text) : nullptr;
    CoTaskMemFree(text);
    if (text && !copy) {
      v->vt = VT_ERROR;
      v->scode = E_OUTOFMEMORY;
    } else {
      v->vt = VT_BSTR;
      v->bstrVal = copy;
    }
  }
}

// Answered only by a DispatchTearOff, with its owner (one reference).
constexpr IID kTearOffOwnerIid = qk::GuidLiteral("3A6FBB1B-EB32-46B2-BCEB-497AEDCB39E7");

// The object behind an argument that is one of our tear-offs, with the reference the answer came with;
// null for anything else. The reference is kept: an object that only claims to be a tear-off may answer
// with one that nothing else keeps alive.
IUnknown* TearOffOwner(IUnknown* given) {
  if (!given) return nullptr;
  IUnknown* owner = nullptr;
  if (given->QueryInterface(kTearOffOwnerIid, reinterpret_cast<void**>(&owner)) != S_OK) return nullptr;
  return owner;
}

// The object an argument carries (null for a null or empty one; a reference variant is followed once).
// False for any other value: no object parameter takes it.
bool ObjectOfArgument(const VARIANT& arg, IUnknown** object) {
  *object = nullptr;
  switch (arg.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return true;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      *object = arg.punkVal;
      return true;
    case VT_UNKNOWN | VT_BYREF:
    case VT_DISPATCH | VT_BYREF:
      if (!arg.ppunkVal) return false;
      *object = *arg.ppunkVal;
      return true;
    case VT_VARIANT | VT_BYREF:
      return arg.pvarVal && !(arg.pvarVal->vt & VT_BYREF) && ObjectOfArgument(*arg.pvarVal, object);
    default:
      return false;
  }
}

// The pointer a method is given for an object argument, with a reference in *held; false when the
// object does not answer the interface the parameter declares.
bool CoerceObject(IUnknown* given, REFIID iid, void** pointer, IUnknown** held) {
  *pointer = nullptr;
  *held = nullptr;
  if (!given) return true;
  void* answered = nullptr;
  if (FAILED(given->QueryInterface(iid, &answered)) || !answered) return false;
  *held = static_cast<IUnknown*>(answered);
  *pointer = answered;
  // A script hands our objects back as their tear-offs; a method that takes any object is given the
  // object itself, which it may call through its own interface.
  if (IsEqualGUID(iid, IID_IUnknown)) {
    if (IUnknown* owner = TearOffOwner(*held)) {
      (*held)->Release();
      *held = owner;
      *pointer = owner;
    }
  }
  return true;
}

}  // namespace

bool IsLiveObject(const void* p) {
  if (!p || !IsReadable(p, sizeof(void*))) return false;
  auto* vtbl = *static_cast<void* const* const*>(p);
  if (!vtbl || !IsReadable(vtbl, 3 * sizeof(void*))) return false;
  for (int i = 0; i < 3; ++i) {
    MEMORY_BASIC_INFORMATION mbi;
    if (!VirtualQuery(vtbl[i], &mbi, sizeof mbi)) return false;
    if (mbi.State != MEM_COMMIT || mbi.Type != MEM_IMAGE || !IsExecutable(mbi.Protect)) return false;
  }
  return true;
}

TypeInfoHolder::TypeInfoHolder(const IID* iid, const GUID* libraryId, WORD major, WORD minor)
    : m_iid(iid), m_libraryId(libraryId), m_major(major), m_minor(minor) {}

TypeInfoHolder::~TypeInfoHolder() {
  FreeFuncDescCache();
  // Nothing else: the type information belongs to the module's termination.
}

void TypeInfoHolder::FreeFuncDescCache() {
  ModuleLock lock(QKComModule::Instance().CriticalSection());
  if (!m_funcDescs) return;
  if (m_typeInfo) {
    for (auto& map : m_funcDescs->byKind)
      for (auto& [id, fd] : map)
        if (fd) m_typeInfo->ReleaseFuncDesc(fd);
  }
  delete m_funcDescs;
  m_funcDescs = nullptr;
}

void TypeInfoHolder::TermFunc(void* context) { static_cast<TypeInfoHolder*>(context)->Release(); }

void TypeInfoHolder::Release() {
  ModuleLock lock(QKComModule::Instance().CriticalSection());
  FreeFuncDescCache();  // its descriptions belong to the type information going away
  if (m_names) {
    for (int32_t i = 0; i < m_nameCount; ++i) SysFreeString(m_names[i].name);
    qk_free(m_names);
    m_names = nullptr;
    m_nameCount = 0;
  }
  if (m_typeInfo) {
    m_typeInfo->Release();
    m_typeInfo = nullptr;
  }
}

HRESULT TypeInfoHolder::LoadTypeInfo(LCID lcid) {
  QKComModule& module = QKComModule::Instance();
  ModuleLock lock(module.CriticalSection());
  if (m_typeInfo) return S_OK;

  ITypeLib* lib = nullptr;
  HRESULT hr;
  if (IsEqualGUID(*m_libraryId, module.LibraryId()) && m_major == 0xFFFF && m_minor == 0xFFFF) {
    char16_t path[260];
    const uint32_t n = qk::platform::FsModuleFileName(module.ModuleInstance(), path, 260);
    if (n == 0 || n >= 260) return E_FAIL;
    hr = LoadTypeLib(qk::AsOle(path), &lib);
  } else {
    hr = LoadRegTypeLib(*m_libraryId, m_major, m_minor, lcid, &lib);
  }
  if (FAILED(hr)) return hr;
  ITypeInfo* info = nullptr;
  hr = lib->GetTypeInfoOfGuid(*m_iid, &info);
  lib->Release();
  if (FAILED(hr)) return hr;
  ITypeInfo2* info2 = nullptr;
  if (SUCCEEDED(info->QueryInterface(IID_ITypeInfo2, reinterpret_cast<void**>(&info2))) && info2) {
    info->Release();
    info = info2;
  }

  TYPEATTR* attr = nullptr;
  hr = info->GetTypeAttr(&attr);
  if (FAILED(hr)) {
    info->Release();
    return hr;
  }
  const int32_t count = attr->cFuncs;
  info->ReleaseTypeAttr(attr);
  auto* names = static_cast<NameEntry*>(qk_calloc(int64_t{count > 0 ? count : 1} * int64_t{sizeof(NameEntry)}));
  if (!names) {
    info->Release();
    return E_OUTOFMEMORY;
  }
  // Set first: the parameter types below resolve through it.
  m_typeInfo = info;
  for (int32_t i = 0; i < count; ++i) {
    FUNCDESC* fd = nullptr;
    if (FAILED(info->GetFuncDesc(static_cast<UINT>(i), &fd))) continue;
    BSTR name = nullptr;
    if (FAILED(info->GetDocumentation(fd->memid, &name, nullptr, nullptr, nullptr))) name = nullptr;
    const bool restricted = (fd->wFuncFlags & FUNCFLAG_FRESTRICTED) && fd->memid >= 0;
    int32_t arguments = 0;
    for (int p = 0; p < fd->cParams; ++p)
      if (!(fd->lprgelemdescParam[p].paramdesc.wParamFlags & PARAMFLAG_FRETVAL)) ++arguments;
    names[i] = {name,        static_cast<int32_t>(SysStringLen(name)), fd->memid, restricted, TakesObjects(fd),
                fd->invkind, arguments};
    info->ReleaseFuncDesc(fd);
  }
  m_names = names;
  m_nameCount = count;
  module.AddTermFunc(&TermFunc, this);
  return S_OK;
}

HRESULT TypeInfoHolder::GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  HRESULT hr = LoadTypeInfo(lcid);
  if (FAILED(hr)) return hr;
  ModuleLock lock(QKComModule::Instance().CriticalSection());
  m_typeInfo->AddRef();
  *out = m_typeInfo;
  return S_OK;
}

HRESULT TypeInfoHolder::GetIDsOfNames(LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) {
  if (count && (!names || !ids)) return E_INVALIDARG;
  HRESULT hr = LoadTypeInfo(lcid);
  if (FAILED(hr)) return hr;
  if (count == 1 && names[0]) {
    size_t len = wcslen(names[0]);
    for (int32_t i = m_nameCount; i-- > 0;) {
      const NameEntry& e = m_names[i];
      if (e.name && static_cast<size_t>(e.length) == len && std::memcmp(e.name, names[0], len * sizeof(wchar_t)) == 0) {
        ids[0] = e.id;
        return S_OK;
      }
    }
  }
  return m_typeInfo->GetIDsOfNames(names, count, ids);
}

bool TypeInfoHolder::IsRestricted(DISPID id, LCID lcid) {
  if (FAILED(LoadTypeInfo(lcid))) return false;  // Invoke reports the loading error
  for (int32_t i = 0; i < m_nameCount; ++i)
    if (m_names[i].restricted && m_names[i].id == id) return true;
  return false;
}

bool TypeInfoHolder::TakesObjects(const FUNCDESC* fd) {
  for (int i = 0; i < fd->cParams; ++i) {
    const ELEMDESC& ed = fd->lprgelemdescParam[i];
    if (ed.paramdesc.wParamFlags & PARAMFLAG_FRETVAL) continue;
    VARTYPE vt = 0;
    int ind = 0;
    if (ResolveParamType(ed.tdesc, &vt, &ind) && ind == 0 && (vt == VT_UNKNOWN || vt == VT_DISPATCH)) return true;
  }
  return false;
}

WORD TypeInfoHolder::CallFlags(DISPID id, LCID lcid, WORD flags) {
  if (flags != DISPATCH_METHOD || FAILED(LoadTypeInfo(lcid))) return flags;
  bool method = false;
  bool get = false;
  for (int32_t i = 0; i < m_nameCount; ++i) {
    if (m_names[i].id != id) continue;
    method = method || m_names[i].kind == INVOKE_FUNC;
    get = get || m_names[i].kind == INVOKE_PROPERTYGET;
  }
  return !method && get ? static_cast<WORD>(DISPATCH_METHOD | DISPATCH_PROPERTYGET) : flags;
}

bool TypeInfoHolder::TooManyArguments(DISPID id, WORD flags, UINT given) const {
  for (WORD kind : kKinds) {
    if (!(flags & kind)) continue;
    for (int32_t i = 0; i < m_nameCount; ++i)
      if (m_names[i].id == id && m_names[i].kind == kind) return given > static_cast<UINT>(m_names[i].arguments);
  }
  return false;
}

bool TypeInfoHolder::TakesObjects(DISPID id) {
  for (int32_t i = 0; i < m_nameCount; ++i)
    if (m_names[i].takesObjects && m_names[i].id == id) return true;
  return false;
}

FUNCDESC* TypeInfoHolder::GetFuncDesc(DISPID id, LCID lcid, INVOKEKIND kind) {
  ModuleLock lock(QKComModule::Instance().CriticalSection());
  if (!m_funcDescs) {
    m_funcDescs = new (std::nothrow) FuncDescCache;
    if (!m_funcDescs) return nullptr;
  }
  int k = KindIndex(static_cast<WORD>(kind));
  if (k < 0) return nullptr;
  auto& map = m_funcDescs->byKind[k];
  auto it = map.find(id);
  if (it == map.end()) {
    try {
      it = map.emplace(id, nullptr).first;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    ITypeInfo2* info2 = nullptr;
    if (SUCCEEDED(LoadTypeInfo(lcid)) &&
        SUCCEEDED(m_typeInfo->QueryInterface(IID_ITypeInfo2, reinterpret_cast<void**>(&info2)))) {
      TYPEATTR* attr = nullptr;
      UINT index = 0;
      if (SUCCEEDED(info2->GetTypeAttr(&attr))) {
        int base = attr->cbSizeVft / 8;
        if (attr->typekind == TKIND_INTERFACE) base -= attr->cFuncs + 3;
        const int count = attr->cFuncs;
        info2->ReleaseTypeAttr(attr);
        if (SUCCEEDED(info2->GetFuncIndexOfMemId(id, kind, &index))) {
          // The index counts the type's own functions; an offset that does not land on the member
          // (as with the dispatch view of a dual interface) falls back to the index itself.
          FUNCDESC* fd = nullptr;
          int at = base + static_cast<int>(index);
          if (at >= 0 && at < count && SUCCEEDED(info2->GetFuncDesc(static_cast<UINT>(at), &fd))) {
            if (fd->memid != id || fd->invkind != kind) {
              info2->ReleaseFuncDesc(fd);
              fd = nullptr;
            }
          }
          if (!fd && SUCCEEDED(info2->GetFuncDesc(index, &fd)) && (fd->memid != id || fd->invkind != kind)) {
            info2->ReleaseFuncDesc(fd);
            fd = nullptr;
          }
          it->second = fd;
        }
      }
      info2->Release();
    }
  }
  FUNCDESC* fd = it->second;
  return fd && fd->invkind == kind ? fd : nullptr;
}

HRESULT TypeInfoHolder::Invoke(void* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
                               VARIANT* result, EXCEPINFO* excepInfo, UINT* argError) {
  flags = CallFlags(id, lcid, flags);
  bool known = false;
  {
    ModuleLock lock(QKComModule::Instance().CriticalSection());
    if (m_funcDescs) {
      for (WORD kind : kKinds)
        if ((flags & kind) && m_funcDescs->byKind[KindIndex(kind)].count(id)) known = true;
    }
  }
  if (!known) {
    HRESULT hr = LoadTypeInfo(lcid);
    if (FAILED(hr)) return hr;
    if (TakesObjects(id)) return DirectCall(object, id, lcid, flags, params, result, argError);
    // The system would read the extra arguments of a property get as an index into the value it returns,
    // and only when a result is asked for: refused here, as the direct path refuses them, in every form.
    if (params && TooManyArguments(id, flags, params->cArgs)) return DISP_E_BADPARAMCOUNT;
    ++m_standardInvokes;
    hr = m_typeInfo->Invoke(object, id, flags, params, result, excepInfo, argError);
    if (hr != DISP_E_BADVARTYPE) {
      if (SUCCEEDED(hr) && result) FixUpResult(result);
      return hr;
    }
  }
  return DirectCall(object, id, lcid, flags, params, result, argError);
}

HRESULT TypeInfoHolder::InvokeDirect(void* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO*, UINT* argError) {
  return DirectCall(object, id, lcid, CallFlags(id, lcid, flags), params, result, argError);
}

HRESULT TypeInfoHolder::DirectCall(void* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, UINT* argError) {
  // The caller's counts must match its arrays before any argument is read. Named arguments other
  // than the put value are taken in position order.
  if (params && ((params->cArgs && !params->rgvarg) || params->cNamedArgs > params->cArgs ||
                 (params->cNamedArgs && !params->rgdispidNamedArgs)))
    return E_INVALIDARG;
  // The first form the member has answers, failure included: a script that uses the value asks for a
  // method or a property at once, and a method's own status must not become "member not found".
  for (WORD kind : kKinds) {
    if (!(flags & kind)) continue;
    if (FUNCDESC* fd = GetFuncDesc(id, lcid, static_cast<INVOKEKIND>(kind)))
      return InvokeOne(object, fd, kind, params, result, argError);
  }
  return DISP_E_MEMBERNOTFOUND;
}

bool TypeInfoHolder::ResolveUserType(HREFTYPE ref, VARTYPE* vt, int* indirections, GUID* iid) {
  {
    ModuleLock lock(QKComModule::Instance().CriticalSection());
    if (m_funcDescs) {
      auto it = m_funcDescs->refTypes.find(ref);
      if (it != m_funcDescs->refTypes.end()) {
        *vt = it->second.vt;
        *indirections = it->second.indirections;
        *iid = it->second.iid;
        return true;
      }
    }
  }
  // The interface an interface type names; a dispinterface is reached through IDispatch alone.
  auto interfaceOf = [](const TYPEATTR* a) {
    return a->typekind == TKIND_DISPATCH && !(a->wTypeFlags & TYPEFLAG_FDUAL) ? IID_IDispatch : a->guid;
  };
  VARTYPE resolved = 0;
  int ind = 0;
  GUID named = IID_NULL;
  ITypeInfo* ref_info = nullptr;
  if (!m_typeInfo || FAILED(m_typeInfo->GetRefTypeInfo(ref, &ref_info))) return false;
  TYPEATTR* attr = nullptr;
  if (SUCCEEDED(ref_info->GetTypeAttr(&attr))) {
    switch (attr->typekind) {
      case TKIND_ENUM: resolved = VT_I4; break;
      // An interface type is named through its pointer: that pointer is the value itself.
      case TKIND_INTERFACE: resolved = VT_UNKNOWN; ind = -1; named = interfaceOf(attr); break;
      case TKIND_DISPATCH: resolved = VT_DISPATCH; ind = -1; named = interfaceOf(attr); break;
      case TKIND_ALIAS: {
        // Resolved with the aliased type's own rules.
        TYPEDESC td = attr->tdescAlias;
        int inner = 0;
        VARTYPE innerVt = 0;
        const TYPEDESC* t = &td;
        while (t->vt == VT_PTR && t->lptdesc) {
          if (t->lptdesc->vt == VT_DISPATCH || t->lptdesc->vt == VT_UNKNOWN) {
            t = t->lptdesc;
            break;
          }
          ++inner;
          t = t->lptdesc;
        }
        if (t->vt == VT_USERDEFINED) {
          // The alias's handle belongs to the referenced type information.
          int sub = 0;
          VARTYPE subVt = 0;
          ITypeInfo* aliasInfo = nullptr;
          if (SUCCEEDED(ref_info->GetRefTypeInfo(t->hreftype, &aliasInfo))) {
            TYPEATTR* a2 = nullptr;
            if (SUCCEEDED(aliasInfo->GetTypeAttr(&a2))) {
              if (a2->typekind == TKIND_ENUM) subVt = VT_I4;
              else if (a2->typekind == TKIND_INTERFACE) subVt = VT_UNKNOWN, sub = -1, named = interfaceOf(a2);
              else if (a2->typekind == TKIND_DISPATCH) subVt = VT_DISPATCH, sub = -1, named = interfaceOf(a2);
              aliasInfo->ReleaseTypeAttr(a2);
            }
            aliasInfo->Release();
          }
          innerVt = subVt;
          inner += sub;
        } else {
          innerVt = t->vt;
          if (innerVt == VT_UNKNOWN) named = IID_IUnknown;
          else if (innerVt == VT_DISPATCH) named = IID_IDispatch;
        }
        resolved = innerVt;
        ind = inner;
        break;
      }
      default: resolved = 0; break;
    }
    ref_info->ReleaseTypeAttr(attr);
  }
  ref_info->Release();
  {
    ModuleLock lock(QKComModule::Instance().CriticalSection());
    if (m_funcDescs) {
      try {
        m_funcDescs->refTypes[ref] = RefTypeEntry{resolved, ind, named};
      } catch (const std::bad_alloc&) {
      }
    }
  }
  *vt = resolved;
  *indirections = ind;
  *iid = named;
  return true;
}

bool TypeInfoHolder::ResolveParamType(const TYPEDESC& td, VARTYPE* vt, int* indirections, GUID* iid) {
  int ind = 0;
  const TYPEDESC* t = &td;
  int guard = 0;
  while (t->vt == VT_PTR && t->lptdesc && guard++ < 8) {
    t = t->lptdesc;
    if (t->vt != VT_DISPATCH && t->vt != VT_UNKNOWN) ++ind;
  }
  VARTYPE base = t->vt;
  GUID named = base == VT_UNKNOWN ? IID_IUnknown : base == VT_DISPATCH ? IID_IDispatch : IID_NULL;
  if (base == VT_USERDEFINED) {
    int extra = 0;
    if (!ResolveUserType(t->hreftype, &base, &extra, &named)) return false;
    ind += extra;
  }
  *vt = base;
  *indirections = ind;
  if (iid) *iid = named;
  return true;
}

HRESULT TypeInfoHolder::InvokeOne(void* object, FUNCDESC* fd, WORD kind, DISPPARAMS* params, VARIANT* result,
                                  UINT* argError) {
  const UINT cArgs = params ? params->cArgs : 0;
  const int cParams = fd->cParams;
  int callable = 0;  // parameters a caller may supply
  for (int i = 0; i < cParams; ++i)
    if (!(fd->lprgelemdescParam[i].paramdesc.wParamFlags & PARAMFLAG_FRETVAL)) ++callable;
  if (cArgs > static_cast<UINT>(callable)) return DISP_E_BADPARAMCOUNT;

  std::vector<VARIANTARG> slots;      // what DispCallFunc passes: the raw 8-byte slot values
  std::vector<VARTYPE> slotTypes;
  std::vector<VARIANT> copies;        // converted arguments and defaults, kept until the call is over
  try {
    slots.reserve(static_cast<size_t>(cParams) + 1);
    slotTypes.reserve(static_cast<size_t>(cParams) + 1);
    // A parameter may need a default and a converted copy; slots point into this storage, so it never grows.
    copies.reserve(2 * static_cast<size_t>(cParams) + 1);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  auto releaseCopies = [&] {
    for (VARIANT& v : copies) VariantClear(&v);
  };

  VARTYPE returnType = VT_VOID;
  for (int i = 0; i < cParams; ++i) {
    const ELEMDESC& ed = fd->lprgelemdescParam[i];
    const USHORT pflags = ed.paramdesc.wParamFlags;
    VARIANT* arg = nullptr;
    if (static_cast<UINT>(i) < cArgs) {
      arg = &params->rgvarg[cArgs - 1 - i];
    } else if (pflags & PARAMFLAG_FRETVAL) {
      VARTYPE vt;
      int ind;
      if (ResolveParamType(ed.tdesc, &vt, &ind)) returnType = vt;
      continue;
    } else if (pflags & PARAMFLAG_FOPT) {
      VARIANT def;
      VariantInit(&def);
      if ((pflags & PARAMFLAG_FHASDEFAULT) && ed.paramdesc.pparamdescex) {
        if (FAILED(VariantCopy(&def, &ed.paramdesc.pparamdescex->varDefaultValue))) {
          releaseCopies();
          return E_OUTOFMEMORY;
        }
      } else {
        def.vt = VT_NULL;
      }
      copies.push_back(def);
      arg = &copies.back();
    } else {
      releaseCopies();
      return DISP_E_BADPARAMCOUNT;
    }

    VARTYPE vt = 0;
    int ind = 0;
    GUID iid = IID_NULL;
    bool usable = ResolveParamType(ed.tdesc, &vt, &ind, &iid) && ind >= 0 && ind <= 1;
    if (ind == 1) vt |= VT_BYREF;

    VARIANTARG slot;
    VariantInit(&slot);
    slot.vt = VT_I8;
    const void* value = nullptr;
    int size = 0;
    if (usable) {
      if (vt == VT_VARIANT) {
        slot.llVal = reinterpret_cast<LONGLONG>(arg);  // passed by address
        size = -1;
      } else if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
        IUnknown* given = nullptr;
        void* pointer = nullptr;
        IUnknown* held = nullptr;
        usable = ObjectOfArgument(*arg, &given) && CoerceObject(given, iid, &pointer, &held);
        if (held) {
          VARIANT keep;
          VariantInit(&keep);
          keep.vt = VT_UNKNOWN;
          keep.punkVal = held;
          copies.push_back(keep);  // released with the copies once the call is over
        }
        slot.llVal = reinterpret_cast<LONGLONG>(pointer);
        size = -1;
      } else if ((pflags & (PARAMFLAG_FIN | PARAMFLAG_FOUT | PARAMFLAG_FOPT)) == (PARAMFLAG_FIN | PARAMFLAG_FOPT) &&
                 ind == 1) {
        // An optional input record: a null pointer when a script leaves it out or gives null. Nothing else
        // is taken, a variable of the element type included: a variant does not tell the record's size.
        usable = arg->vt == VT_EMPTY || arg->vt == VT_NULL ||
                 ((arg->vt == VT_DISPATCH || arg->vt == VT_UNKNOWN) && !arg->punkVal);
        size = -1;
      } else if (arg->vt == vt) {
        value = &arg->llVal;
        size = ValueSize(vt);
      } else if (vt == VT_LPWSTR && arg->vt == VT_BSTR) {
        slot.llVal = reinterpret_cast<LONGLONG>(arg->bstrVal);
        size = -1;
      } else if (vt == VT_LPWSTR && arg->vt == VT_UNKNOWN && !IsLiveObject(arg->punkVal)) {
        slot.llVal = reinterpret_cast<LONGLONG>(arg->punkVal);  // an in-process caller's text pointer
        size = -1;
      } else if ((pflags & (PARAMFLAG_FIN | PARAMFLAG_FOUT)) == PARAMFLAG_FIN && vt == (VT_BYREF | VT_LPWSTR) &&
                 arg->vt == (VT_BYREF | VT_BSTR)) {
        slot.llVal = reinterpret_cast<LONGLONG>(arg->pbstrVal);
        size = -1;
      } else {
        VARIANT copy;
        VariantInit(&copy);
        if (SUCCEEDED(VariantChangeType(&copy, arg, 0, vt))) {
          copies.push_back(copy);
          value = &copies.back().llVal;
          size = ValueSize(vt);
        } else {
          usable = false;
        }
      }
    }
    if (!usable || size == 0) {
      if (argError) *argError = static_cast<UINT>(i);
      releaseCopies();
      return DISP_E_TYPEMISMATCH;
    }
    if (size > 0) {
      slot.llVal = 0;
      std::memcpy(&slot.llVal, value, static_cast<size_t>(size));
      // Floating-point values travel in their own registers.
      if (vt == VT_R4) slot.vt = VT_R4;
      else if (vt == VT_R8 || vt == VT_DATE) slot.vt = VT_R8;
    }
    slots.push_back(slot);
    slotTypes.push_back(slot.vt);
  }

  if (fd->funckind == FUNC_DISPATCH && fd->elemdescFunc.tdesc.vt != VT_VOID) {
    VARTYPE vt;
    int ind;
    if (ResolveParamType(fd->elemdescFunc.tdesc, &vt, &ind)) returnType = vt;
  }
  // The callee writes the result into the VARIANT's value field: only what fits there may be returned
  // (a structure, for one, would overrun the VARIANT).
  if (returnType != VT_VOID && returnType != VT_VARIANT && ValueSize(returnType) == 0) {
    releaseCopies();
    return DISP_E_BADVARTYPE;
  }
  VARIANT temp;
  VariantInit(&temp);
  VARIANT* res = result ? result : &temp;
  if (returnType != VT_VOID) {
    VariantInit(res);
    VARIANTARG slot;
    VariantInit(&slot);
    slot.vt = VT_I8;
    if (returnType == VT_VARIANT) {
      slot.llVal = reinterpret_cast<LONGLONG>(res);  // the callee writes a whole VARIANT
    } else {
      res->vt = returnType;
      slot.llVal = reinterpret_cast<LONGLONG>(&res->llVal);
    }
    slots.push_back(slot);
    slotTypes.push_back(VT_I8);
  }

  std::vector<VARIANTARG*> slotPtrs;
  try {
    slotPtrs.reserve(slots.size());
  } catch (const std::bad_alloc&) {
    releaseCopies();
    return E_OUTOFMEMORY;
  }
  for (VARIANTARG& s : slots) slotPtrs.push_back(&s);
  VARIANT ret;
  VariantInit(&ret);
  HRESULT hr = DispCallFunc(object, static_cast<ULONG_PTR>(fd->oVft), CC_STDCALL, VT_ERROR,
                            static_cast<UINT>(slots.size()), slotTypes.empty() ? nullptr : slotTypes.data(),
                            slotPtrs.empty() ? nullptr : slotPtrs.data(), &ret);
  if (SUCCEEDED(hr)) hr = ret.scode;
  if (returnType != VT_VOID) {
    if (FAILED(hr)) VariantInit(res);  // nothing was written that could be released
    else FixUpResult(res);           // a temporary too: its text must become releasable
  }
  VariantClear(&temp);
  releaseCopies();
  (void)kind;
  return hr;
}

// ---------------------------------------------------------------- DispatchTearOff

namespace {

class DispatchTearOff : public IDispatch {
 public:
  DispatchTearOff(TypeInfoHolder* holder, IUnknown* owner) : m_holder(holder), m_owner(owner) {
    QKComModule::Instance().Lock();
    // The owner stays alive while a script holds its IDispatch.
    m_owner->AddRef();
  }
  ~DispatchTearOff() {
    ReleaseHeld(m_owner);
    QKComModule::Instance().Unlock();
  }

  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDispatch)) {
      AddRef();
      *ppv = static_cast<IDispatch*>(this);
      return S_OK;
    }
    if (IsEqualGUID(iid, kTearOffOwnerIid)) {
      m_owner->AddRef();
      *ppv = m_owner;
      return S_OK;
    }
    // Every other interface is the owner's: a script that hands the object back as an argument passes
    // this tear-off, and the callee finds the object through it.
    return m_owner->QueryInterface(iid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_refCount); }
  STDMETHODIMP_(ULONG) Release() override {
    LONG n = --m_refCount;
    if (n == 0) {
      this->~DispatchTearOff();
      qk_free(this);
    }
    return static_cast<ULONG>(n);
  }
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out) override {
    return m_holder->GetTypeInfo(index, lcid, out);
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    return m_holder->GetIDsOfNames(names, count, lcid, ids);
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* excepInfo, UINT* argError) override {
    if (m_holder->IsRestricted(id, lcid)) return DISP_E_MEMBERNOTFOUND;
    return m_holder->InvokeDirect(m_owner, id, lcid, flags, params, result, excepInfo, argError);
  }

 private:
  std::atomic<LONG> m_refCount{1};
  TypeInfoHolder* m_holder;
  IUnknown* m_owner;
};

}  // namespace

HRESULT QKCreateDispatchTearOff(TypeInfoHolder* holder, void* owner, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!holder || !owner) return E_NOINTERFACE;
  void* block = qk_malloc(sizeof(DispatchTearOff));
  if (!block) return E_OUTOFMEMORY;
  *ppv = static_cast<IDispatch*>(new (block) DispatchTearOff(holder, static_cast<IUnknown*>(owner)));
  return S_OK;
}

}  // namespace qk::com

#endif  // QK_COM_NATIVE_DISPATCH
