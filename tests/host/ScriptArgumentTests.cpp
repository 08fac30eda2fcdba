// Objects of the wrong kind from a script, over the whole type library embedded in this program: every
// object parameter of every member a script may call, on every object of the system that answers the
// member's interface, is given every kind of object the system makes, an outside object (what a script
// engine hands over for its own objects), an impostor that claims every published interface, and the
// target itself, through IDispatch::Invoke as a script engine calls it. A kind without the declared
// interface is refused by the dispatcher with DISP_E_TYPEMISMATCH and the parameter's position; any
// other kind may succeed only where the table below says so; nothing crashes; and a call that does
// nothing (a failure or S_FALSE) leaves every reference count and the module's object count as they were.
// New interfaces and members are covered as they enter the type library; a new kind of object is added
// to MakeKinds.
//
// The same members and objects also run in the system's JScript engine, each call once as a statement and
// once with its value used, which the engine asks for in other forms: both answer the same status.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "auxsvc/services/AuxServicesObject.h"
#include "auxsvc/services/NameTables.h"
#include "auxsvc/undo/UndoItems.h"
#include "codecs/filters/ImageFilterRegistry.h"
#include "com/AuxStringValue.h"
#include "com/MessageLog.h"
#include "com/QKComModule.h"
#include "pdf/document/LibraryAutomation.h"
#include "pdf/document/PdfDocument.h"
#include "pdf/filters/FilterChain.h"
#include "pdf/filters/FilterFactories.h"
#include "pdf/filters/FilterRegistry.h"
#include "pdf/objects/PdfObject.h"
#include "pdf/security/StandardSecurityHandler.h"
#include "settings/automation/StoreAutomation.h"
#include "settings/templates/TemplateLibrary.h"
#include "support/ScriptHost.h"

using namespace qk;

namespace {

// An object of no class of this system: it answers the interfaces it is given with itself, and every
// method past IUnknown's fails with E_NOTIMPL, writing nothing. Given IUnknown and IDispatch only it
// is what a script engine hands over for a script's own object; given every published interface it
// is an impostor that only the identity checks tell apart.
class OutsideObject {
 public:
  explicit OutsideObject(std::vector<GUID> answers) : answers_(std::move(answers)) {
    static const auto table = [] {
      std::vector<void*> t(kSlots, reinterpret_cast<void*>(&NotImplemented));
      t[0] = reinterpret_cast<void*>(&QueryInterfaceOf);
      t[1] = reinterpret_cast<void*>(&AddRefOf);
      t[2] = reinterpret_cast<void*>(&ReleaseOf);
      return t;
    }();
    vtbl_ = table.data();
  }
  OutsideObject(const OutsideObject&) = delete;
  OutsideObject& operator=(const OutsideObject&) = delete;

  IUnknown* Unknown() { return reinterpret_cast<IUnknown*>(this); }
  LONG References() const { return refs_.load(); }

 private:
  // More than the longest interface of the type library has.
  static constexpr size_t kSlots = 512;

  static HRESULT STDMETHODCALLTYPE QueryInterfaceOf(OutsideObject* self, REFIID iid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (const GUID& g : self->answers_) {
      if (IsEqualGUID(g, iid)) {
        ++self->refs_;
        *ppv = self;
        return S_OK;
      }
    }
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE AddRefOf(OutsideObject* self) { return static_cast<ULONG>(++self->refs_); }
  static ULONG STDMETHODCALLTYPE ReleaseOf(OutsideObject* self) { return static_cast<ULONG>(--self->refs_); }
  // Called through any slot with any arguments: the caller cleans the stack on x64.
  static HRESULT STDMETHODCALLTYPE NotImplemented() { return E_NOTIMPL; }

  const void* const* vtbl_;  // first, as in any COM object
  std::atomic<LONG> refs_{1};
  std::vector<GUID> answers_;
};

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

struct Kind {
  std::wstring name;
  IUnknown* object = nullptr;  // one reference
};

template <class T>
IUnknown* Own(T* object) {
  return object ? static_cast<IUnknown*>(object) : nullptr;
}

// What a creator hands back through its last argument.
template <class T, class Create>
IUnknown* Made(Create create) {
  T* p = nullptr;
  create(&p);
  return p;
}

// One object of every kind the system makes, made as its users make them.
std::vector<Kind> MakeKinds(IUnknown* impostor) {
  std::vector<Kind> kinds;
  auto add = [&](const wchar_t* name, IUnknown* object) {
    EXPECT_NE(object, nullptr) << "no " << Narrow(name);
    if (object) kinds.push_back({name, object});
  };
  auto query = [](IUnknown* from, REFIID iid) {
    void* p = nullptr;
    return from && SUCCEEDED(from->QueryInterface(iid, &p)) ? static_cast<IUnknown*>(p) : nullptr;
  };

  com::StringValue* text = nullptr;
  AuxServices::CreateStringValue(u"text", &text);
  add(L"string value", Own(static_cast<IStringValue*>(text)));
  add(L"message log", Own(static_cast<IMessageLog*>(com::QKCreate<com::MessageLog>())));
  add(L"log message", Own(static_cast<ILogMessage*>(com::QKCreate<com::LogMessage>())));

  IAuxServices* aux = auxsvc::GetAuxServices();
  aux->AddRef();
  add(L"services", aux);
  {
    IObjectList* p = nullptr;
    aux->CreateObjectList(&p);
    add(L"object list", p);
    IUnknown* e = nullptr;
    if (p) p->get__NewEnum(&e);
    add(L"list enumerator", e);
  }
  add(L"object collection", Made<IObjectCollection>([&](auto** p) { aux->CreateObjectCollection(p); }));
  add(L"number list", Made<INumberList>([&](auto** p) { aux->CreateNumberList(p); }));
  add(L"integer list", Made<IIntegerList>([&](auto** p) { aux->CreateIntegerList(p); }));
  add(L"string list", Made<IStringList>([&](auto** p) { aux->CreateStringList(p); }));
  add(L"sortable string list", Made<ISortableStringList>([&](auto** p) { aux->CreateSortableStringList(p); }));
  add(L"bit array", Made<IBitArray>([&](auto** p) { aux->CreateBitArray(8, p); }));
  add(L"colour", Made<IColorValue>([&](auto** p) { aux->CreateColor(0, p); }));
  {
    BSTR spec = SysAllocString(L"a=1");
    BSTR prefix = SysAllocString(L"");
    INameTable* names = nullptr;
    aux->CreateNameTable(spec, 0, 10, 0, prefix, VARIANT_FALSE, &names);
    add(L"name table", names);
    IHashedNameTable* hashed = nullptr;
    aux->CreateHashedNameTable(spec, 0, 10, 0, prefix, VARIANT_FALSE, &hashed);
    add(L"hashed name table", hashed);
    SysFreeString(spec);
    SysFreeString(prefix);
  }
  add(L"page range", Made<IDispatch>([&](auto** p) { aux->CreatePageRange(p); }));
  {
    IDispatch* store = nullptr;
    aux->CreateSettings(&store);
    add(L"settings store", store);
    IStoreAutomation* automation = static_cast<IStoreAutomation*>(query(store, IID_IStoreAutomation));
    IItemAutomation* root = nullptr;
    if (automation) automation->get_RootItem(&root);
    add(L"settings item", root);
    if (automation) automation->Release();
  }
  add(L"template library", Own(static_cast<settings::ITemplateLibrary*>(settings::TemplateLibrary::Create())));
  add(L"waitable event", Made<IWaitableEvent>([&](auto** p) { aux->CreateWaitableEvent(p); }));
  add(L"undo stack", Made<IDispatch>([&](auto** p) { aux->CreateUndoStack(p); }));
  add(L"undo item", Own(static_cast<auxsvc::IUndoItem*>(com::QKCreate<auxsvc::UndoGroupItem>())));
  add(L"byte buffer", Made<IUnknown>([&](auto** p) { aux->CreateByteBuffer(16, p); }));
  add(L"geometry", Made<IUnknown>([&](auto** p) { aux->GetGeometryMath(p); }));
  {
    // A progress object needs a parent progress: the impostor's answers leave it at its start.
    IUnknown* p = nullptr;
    aux->CreateSubProgress(impostor, 1.0, 0, 0, &p);
    add(L"progress", p);
  }

  IPdfLibrary* library = pdf::GetPdfLibrary();
  add(L"pdf library", library);
  IPdfDocument* document = nullptr;
  library->CreateDocument(nullptr, &document);
  add(L"document", document);
  add(L"document lock", query(document, IID_IDocumentLock));
  {
    IPdfObject* dictionary = nullptr;
    library->CreateDictionary(nullptr, VARIANT_FALSE, &dictionary);
    add(L"dictionary", dictionary);
    IPdfObject* array = nullptr;
    library->CreateArray(0, nullptr, VARIANT_FALSE, &array);
    add(L"array", array);
    IPdfObject* stream = nullptr;
    library->CreateStream(document, &stream);
    add(L"stream", stream);
    IUnknown* e = nullptr;
    if (array) array->_NewEnum(&e);
    add(L"object enumerator", e);
  }
  {
    IFilterReader* reader = nullptr;
    library->CreateDecoder(static_cast<LONG>(pdf::PdfAtoms::FlateDecode), &reader);
    add(L"reader", reader);
    IFilterReader* imageReader = nullptr;
    library->CreateDecoder(static_cast<LONG>(pdf::PdfAtoms::DCTDecode), &imageReader);
    add(L"image reader", imageReader);
    IFilterWriter* writer = nullptr;
    library->CreateEncoder(static_cast<LONG>(pdf::PdfAtoms::FlateDecode), &writer);
    add(L"writer", writer);
    IFilterChain* chain = nullptr;
    library->CreateFilterChain(&chain);
    add(L"filter chain", chain);
  }
  add(L"filter registry", Own(static_cast<IFilterRegistry*>(pdf::FilterRegistry::Create())));
  {
    pdf::StandardSecurityHandler* handler = pdf::StandardSecurityHandler::Create();
    EXPECT_EQ(handler->SetupEncryption(4, 4, -4, true, 16, nullptr, 0, nullptr, 0, nullptr, 0), S_OK);
    add(L"security handler", Own(static_cast<pdf::ISecurityHandler*>(handler)));
    IUnknown* params = handler->ParamsObject();
    params->AddRef();
    add(L"encryption parameters", params);
    IStringCipher* strings = nullptr;
    handler->CreateStringEncryptor(7, 0, &strings);
    add(L"string cipher", strings);
    pdf::StreamCryptParams crypt;
    crypt.objectNumber = 7;
    IStreamCipher* streams = nullptr;
    handler->CreateStreamEncryptor(&crypt, &streams);
    if (crypt.writeDecodeParms) crypt.writeDecodeParms->Release();
    add(L"stream cipher", streams);
  }
  return kinds;
}

// What else than the declared interface's other objects a member may be given with success (S_OK or a
// success code other than S_FALSE, which reports that nothing was done): kinds by name, "*" for any.
struct Acceptance {
  const wchar_t* target;  // a kind's name, or "*" for every object of the interface
  std::set<std::wstring> members;
  int parameter;          // its position, or -1 for every object parameter of the member
  std::set<std::wstring> kinds;
  const char* why;
};

const Acceptance kAccepted[] = {
    // Containers and messages that hold any object, and parameters that are ignored.
    {L"*", {L"Insert"}, 0, {L"*"}, "an object list holds any object"},
    {L"*", {L"Post"}, -1, {L"*"}, "a message carries any object"},
    {L"*", {L"Object", L"SetObjectAt"}, -1, {L"*"}, "a settings item of object type holds any object"},
    {L"*", {L"GetObjectAt", L"GetStreamAt"}, 1, {L"*"}, "the fallback comes back unread"},
    {L"*", {L"CreateDocument"}, 0, {L"*"}, "a reserved parameter"},
    {L"*", {L"Init"}, 2, {L"*"}, "the document of a stage is not used"},
    {L"*", {L"WriteEncryptDict"}, 0, {L"*"}, "the document is not used"},
    {L"reader", {L"GetImageInfo"}, 0, {L"*"}, "only image readers write into the store"},
    {L"image reader", {L"GetImageInfo"}, 0, {L"settings store"}, "the store an image reader describes itself into"},
    // Interfaces that callers implement: outside implementations are the rule.
    {L"*", {L"Init"}, 0, {L"impostor"}, "a reader of a registered factory can be any reader"},
    {L"*", {L"AddUndoItem"}, 0, {L"impostor"}, "undo items are the caller's"},
    {L"*", {L"CreateSubProgress", L"CreateSubProgressSimple"}, 0, {L"progress", L"impostor"},
     "a parent progress is the caller's"},
    {L"stream", {L"CopyDataTo"}, 0, {L"impostor"}, "the caller's stream, written through its interface"},
    // Objects used through another interface than the declared one.
    {L"*", {L"ProtectBstr", L"UnprotectBstr"}, 0, {L"byte buffer"}, "the key's bytes"},
    {L"stream", {L"SetDataFrom", L"ReadData"}, 0, {L"byte buffer"}, "the data written or read"},
    {L"*", {L"WriteTo"}, 0, {L"byte buffer"}, "the object's syntax"},
    {L"*", {L"Load", L"Save"}, 0, {L"settings item"}, "a page range kept in a settings item"},
    {L"*", {L"ApplyTemplate", L"CreateSettingsFromTemplate"}, 0, {L"template library"}, "a template of the library"},
    {L"*", {L"CreateStream"}, 0, {L"document lock"}, "a document's lock answers for its document"},
    // The object itself, where that changes nothing or only compares.
    {L"*",
     {L"Assign", L"Or", L"And", L"AndNot", L"Intersects", L"IsEqual", L"CopyFrom", L"Compare", L"Equals",
      L"CopyTemplateFrom"},
     0,
     {L"itself"},
     "a copy onto itself or a comparison with itself"},
};

bool MaySucceed(const std::wstring& target, const std::wstring& member, size_t parameter, const std::wstring& kind) {
  for (const Acceptance& a : kAccepted) {
    if ((std::wstring(a.target) == L"*" || a.target == target) && a.members.count(member) &&
        (a.parameter < 0 || static_cast<size_t>(a.parameter) == parameter) &&
        (a.kinds.count(L"*") || a.kinds.count(kind)))
      return true;
  }
  return false;
}

// An object parameter's declared interface; false for any other parameter.
bool DeclaredInterface(ITypeInfo* info, const TYPEDESC& type, GUID* iid) {
  const TYPEDESC* t = &type;
  if (t->vt == VT_PTR && t->lptdesc) t = t->lptdesc;
  if (t->vt == VT_UNKNOWN) *iid = IID_IUnknown;
  else if (t->vt == VT_DISPATCH) *iid = IID_IDispatch;
  else if (t->vt != VT_USERDEFINED || type.vt != VT_PTR) return false;
  else {
    ITypeInfo* ref = nullptr;
    if (FAILED(info->GetRefTypeInfo(t->hreftype, &ref))) return false;
    TYPEATTR* attr = nullptr;
    bool found = false;
    if (SUCCEEDED(ref->GetTypeAttr(&attr))) {
      found = attr->typekind == TKIND_INTERFACE || attr->typekind == TKIND_DISPATCH;
      *iid = attr->guid;
      ref->ReleaseTypeAttr(attr);
    }
    ref->Release();
    return found;
  }
  return true;
}

// True when the object's IDispatch is described by the interface: a script calls the interface's members
// on it by name.
bool ScriptsCallItAs(IUnknown* object, const GUID& iid) {
  IDispatch* dispatch = nullptr;
  if (FAILED(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) return false;
  ITypeInfo* info = nullptr;
  bool described = false;
  if (SUCCEEDED(dispatch->GetTypeInfo(0, 0, &info))) {
    TYPEATTR* attr = nullptr;
    if (SUCCEEDED(info->GetTypeAttr(&attr))) {
      described = IsEqualGUID(attr->guid, iid);
      info->ReleaseTypeAttr(attr);
    }
    info->Release();
  }
  dispatch->Release();
  return described;
}

struct Member {
  std::wstring interfaceName;
  GUID iid;
  std::wstring name;
  DISPID id;
  WORD kind;                   // DISPATCH_METHOD, DISPATCH_PROPERTYGET or DISPATCH_PROPERTYPUT
  std::vector<VARTYPE> types;  // of the parameters a caller gives, VT_UNKNOWN for objects
  std::vector<GUID> iids;      // of the object parameters, by position
  bool objects = false;        // some parameter is an object
  bool restricted = false;     // scripts cannot call it
};

std::wstring NameOf(ITypeInfo* info, MEMBERID id) {
  BSTR name = nullptr;
  info->GetDocumentation(id, &name, nullptr, nullptr, nullptr);
  std::wstring text = name ? name : L"";
  SysFreeString(name);
  return text;
}

// Every member of the library's interfaces, with its parameters, and every interface the library declares.
void ReadTypeLibrary(ITypeLib* lib, std::vector<Member>& members, std::vector<GUID>& interfaces) {
  std::set<std::wstring> seen;
  for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
    ITypeInfo* info = nullptr;
    ASSERT_EQ(lib->GetTypeInfo(i, &info), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    const bool isInterface = attr->typekind == TKIND_INTERFACE || attr->typekind == TKIND_DISPATCH;
    const GUID iid = attr->guid;
    const WORD funcs = attr->cFuncs;
    info->ReleaseTypeAttr(attr);
    if (isInterface) interfaces.push_back(iid);
    const std::wstring itfName = NameOf(info, MEMBERID_NIL);
    if (!isInterface || !seen.insert(itfName).second) {
      info->Release();
      continue;
    }
    for (UINT f = 0; f < funcs; ++f) {
      FUNCDESC* fd = nullptr;
      ASSERT_EQ(info->GetFuncDesc(f, &fd), S_OK);
      Member m{itfName, iid, NameOf(info, fd->memid), fd->memid, 0, {}, {}, false, false};
      m.kind = fd->invkind == INVOKE_PROPERTYPUT     ? DISPATCH_PROPERTYPUT
               : fd->invkind == INVOKE_PROPERTYPUTREF ? DISPATCH_PROPERTYPUTREF
               : fd->invkind == INVOKE_PROPERTYGET    ? DISPATCH_PROPERTYGET
                                                      : DISPATCH_METHOD;
      m.restricted = (fd->wFuncFlags & FUNCFLAG_FRESTRICTED) && fd->memid >= 0;
      bool objects = false;
      for (SHORT p = 0; p < fd->cParams; ++p) {
        const ELEMDESC& e = fd->lprgelemdescParam[p];
        if (e.paramdesc.wParamFlags & PARAMFLAG_FRETVAL) continue;
        GUID declared = IID_NULL;
        const bool isObject = DeclaredInterface(info, e.tdesc, &declared);
        objects = objects || isObject;
        m.types.push_back(isObject ? static_cast<VARTYPE>(VT_UNKNOWN) : e.tdesc.vt);
        m.iids.push_back(declared);
      }
      info->ReleaseFuncDesc(fd);
      m.objects = objects;
      members.push_back(std::move(m));
    }
    info->Release();
  }
}

// A value of each plain type that every member takes; an object's place is null.
VARIANT PlainArgument(VARTYPE type) {
  VARIANT v;
  VariantInit(&v);
  switch (type) {
    case VT_BSTR:
    case VT_LPWSTR:
    case VT_LPSTR:
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocString(L"a");
      break;
    case VT_BOOL:
      v.vt = VT_BOOL;
      v.boolVal = VARIANT_FALSE;
      break;
    case VT_R4:
    case VT_R8:
      v.vt = VT_R8;
      v.dblVal = 1.0;
      break;
    case VT_UNKNOWN:
    case VT_PTR:
      v.vt = VT_NULL;
      break;
    case VT_VARIANT:
      v.vt = VT_I4;
      v.lVal = 1;
      break;
    default:
      v.vt = VT_I4;
      v.lVal = 0;
      break;
  }
  return v;
}

// Values that make a member reach its object parameter: (interface, member, position) -> value.
void AdjustArguments(const Member& m, std::vector<VARIANT>& args, size_t tested,
                     const std::function<IUnknown*(const GUID&)>& anotherOf) {
  auto text = [](VARIANT& v, const wchar_t* s) {
    VariantClear(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(s);
  };
  if (m.name == L"ShowInFolder") text(args[0], L"\"never shown\"");  // a folder no shell is asked to open
  if (m.interfaceName == L"IFilterChain" && m.name == L"Add")
    args[0].lVal = static_cast<LONG>(pdf::PdfAtoms::FlateDecode);  // an atom that names a filter
  if (m.interfaceName == L"IFilterReader" && m.name == L"Init" && tested != 0) {
    // A source of its own, so that the other arguments are read.
    if (IUnknown* source = anotherOf(m.iids[0])) {
      VariantClear(&args[0]);
      args[0].vt = VT_UNKNOWN;
      args[0].punkVal = source;
    }
  }
}

// Every kind of object, an outside object, and an impostor that claims every published interface.
struct World {
  explicit World(std::vector<GUID> published) : impostor(std::move(published)), kinds(MakeKinds(impostor.Unknown())) {}
  ~World() {
    for (Kind& k : kinds) k.object->Release();
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // A kind of the given interface other than target, with a reference; null when there is none.
  IUnknown* Another(const GUID& iid, IUnknown* target) const {
    for (const Kind& k : kinds) {
      void* face = nullptr;
      if (k.object != target && SUCCEEDED(k.object->QueryInterface(iid, &face))) return static_cast<IUnknown*>(face);
    }
    return nullptr;
  }

  // The reference counts of every object, and the module's count of live objects.
  std::vector<LONG> Counts() const {
    std::vector<LONG> counts;
    for (const Kind& k : kinds) {
      k.object->AddRef();
      counts.push_back(static_cast<LONG>(k.object->Release()));
    }
    counts.push_back(impostor.References());
    counts.push_back(outside.References());
    counts.push_back(com::QKComModule::Instance().GetLockCount());
    return counts;
  }

  OutsideObject impostor;
  OutsideObject outside{{IID_IUnknown, IID_IDispatch}};
  std::vector<Kind> kinds;
};

// What a script engine hands over for an object: its IDispatch, or the object itself where it has none.
VARIANT ScriptArgument(IUnknown* object) {
  VARIANT v;
  VariantInit(&v);
  IDispatch* dispatch = nullptr;
  if (SUCCEEDED(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
    v.vt = VT_DISPATCH;
    v.pdispVal = dispatch;
  } else {
    object->AddRef();
    v.vt = VT_UNKNOWN;
    v.punkVal = object;
  }
  return v;
}

// What the calls of one member showed.
struct Tally {
  size_t calls = 0;
  size_t refusedByType = 0;
  std::set<std::wstring> reached;      // members some kind got past the dispatcher with
  std::set<std::wstring> unreachable;  // members with a plain parameter before the object that no script gives
};

// The member on the target given every kind in parameter p, the other parameters plain values.
void CallWithEveryKind(const Member& m, size_t p, World& world, const Kind& target, Tally& tally) {
  IDispatch* dispatch = nullptr;
  ASSERT_EQ(target.object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  std::vector<Kind> arguments = world.kinds;
  arguments.push_back({L"outside object", world.outside.Unknown()});
  arguments.push_back({L"impostor", world.impostor.Unknown()});
  arguments.push_back({L"itself", target.object});
  const std::wstring member = m.interfaceName + L"." + m.name;
  for (const Kind& arg : arguments) {
    SCOPED_TRACE(Narrow(member + L" of the " + target.name + L", parameter " + std::to_wstring(p) + L", given the " +
                        arg.name));
    std::vector<VARIANT> args;
    for (VARTYPE type : m.types) args.push_back(PlainArgument(type));
    AdjustArguments(m, args, p, [&](const GUID& iid) { return world.Another(iid, target.object); });
    VariantClear(&args[p]);
    args[p] = ScriptArgument(arg.object);
    void* declared = nullptr;
    const bool answers = SUCCEEDED(args[p].punkVal->QueryInterface(m.iids[p], &declared));
    if (declared) static_cast<IUnknown*>(declared)->Release();
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID named = DISPID_PROPERTYPUT;
    const bool put = m.kind == DISPATCH_PROPERTYPUT || m.kind == DISPATCH_PROPERTYPUTREF;
    DISPPARAMS params{reversed.data(), put ? &named : nullptr, static_cast<UINT>(reversed.size()), put ? 1u : 0u};

    const std::vector<LONG> before = world.Counts();
    VARIANT result;
    VariantInit(&result);
    UINT argError = 99;
    const HRESULT hr =
        dispatch->Invoke(m.id, IID_NULL, 0, m.kind, &params, put ? nullptr : &result, nullptr, &argError);
    VariantClear(&result);
    ++tally.calls;
    if (!answers) {
      ++tally.refusedByType;
      EXPECT_EQ(hr, DISP_E_TYPEMISMATCH);
      // An earlier plain parameter that scripts cannot give is reported first.
      if (hr == DISP_E_TYPEMISMATCH) {
        EXPECT_LE(argError, p);
      }
    } else if (hr != DISP_E_TYPEMISMATCH || argError > p) {
      tally.reached.insert(member);
    } else if (argError < p) {
      tally.unreachable.insert(member);
    }
    if (SUCCEEDED(hr) && hr != S_FALSE) {
      const bool otherOfItsKind = answers && arg.name != L"impostor" && arg.name != L"outside object" &&
                                  arg.name != L"itself" && !IsEqualGUID(m.iids[p], IID_IUnknown) &&
                                  !IsEqualGUID(m.iids[p], IID_IDispatch);
      EXPECT_TRUE(otherOfItsKind || MaySucceed(target.name, m.name, p, arg.name)) << "succeeded: 0x" << std::hex << hr;
    } else {
      // Nothing done, nothing kept: the counts are as they were (the argument's own references included).
      const std::vector<LONG> after = world.Counts();
      for (size_t k = 0; k < after.size(); ++k)
        EXPECT_EQ(after[k], before[k]) << (k < world.kinds.size() ? Narrow(world.kinds[k].name) : "outside or module");
    }
    for (VARIANT& v : args) VariantClear(&v);
  }
  dispatch->Release();
}

class ScriptArguments : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    // Hashed name tables need the host's hash: any will do.
    previousHash_ = auxsvc::SetNameHashProvider([](const char16_t* s, int32_t n) {
      uint32_t h = 5381;
      for (int32_t i = 0; n < 0 ? s[i] != 0 : i < n; ++i) h = h * 33 + s[i];
      return h;
    });
    ASSERT_EQ(pdf::FilterFactories::Instance().RegisterBuiltins(), S_OK);
    ASSERT_EQ(codecs::RegisterImageFilters(), S_OK);
  }
  void TearDown() override {
    auxsvc::SetNameHashProvider(previousHash_);
    CoUninitialize();
  }

 private:
  auxsvc::NameHashFn previousHash_ = nullptr;
};

// The members of the type library embedded in this program, and every interface it declares or uses.
void ReadEmbeddedTypeLibrary(std::vector<Member>& members, std::vector<GUID>& published) {
  ITypeInfo* any = nullptr;
  ASSERT_EQ(pdf::PdfObject::TypeInfo().GetTypeInfo(0, 0, &any), S_OK);
  ITypeLib* lib = nullptr;
  UINT index = 0;
  ASSERT_EQ(any->GetContainingTypeLib(&lib, &index), S_OK);
  any->Release();
  ReadTypeLibrary(lib, members, published);
  lib->Release();
  for (const GUID& g : {IID_IUnknown, IID_IDispatch, IID_IStream, IID_ISequentialStream}) published.push_back(g);
}

TEST_F(ScriptArguments, EveryObjectParameterTakesOnlyItsKind) {
  std::vector<Member> members;
  std::vector<GUID> published;
  ReadEmbeddedTypeLibrary(members, published);
  ASSERT_FALSE(members.empty());

  Tally tally;
  for (const Member& m : members) {
    if (!m.objects || m.restricted) continue;
    for (size_t p = 0; p < m.types.size(); ++p) {
      if (m.types[p] != VT_UNKNOWN) continue;
      // Each of the system's objects that scripts call by the member's interface, in a world of its own.
      size_t targets = 0;
      for (size_t t = 0;; ++t) {
        World world(published);
        std::vector<const Kind*> ofInterface;
        for (const Kind& k : world.kinds)
          if (ScriptsCallItAs(k.object, m.iid)) ofInterface.push_back(&k);
        if (t >= ofInterface.size()) break;
        ++targets;
        CallWithEveryKind(m, p, world, *ofInterface[t], tally);
      }
      EXPECT_GT(targets, 0u) << "no object of the system answers " << Narrow(m.interfaceName)
                             << ": add one to MakeKinds";
    }
  }
  EXPECT_GT(tally.calls, 1000u);
  EXPECT_GT(tally.refusedByType, 0u);
  // Every member's object parameter was reached by some kind, unless scripts cannot call the member at all.
  for (const Member& m : members) {
    if (!m.objects || m.restricted) continue;
    const std::wstring name = m.interfaceName + L"." + m.name;
    EXPECT_TRUE(tally.reached.count(name) || tally.unreachable.count(name)) << Narrow(name);
  }
}

// A value in script text of each plain parameter type; an object's place is null.
std::wstring ScriptValue(VARTYPE type) {
  switch (type) {
    case VT_BSTR:
    case VT_LPWSTR:
    case VT_LPSTR: return L"'a'";
    case VT_BOOL: return L"false";
    case VT_R4:
    case VT_R8: return L"1.5";
    case VT_UNKNOWN:
    case VT_PTR: return L"null";
    default: return L"0";
  }
}

// The argument lists a script calls a member with, in script text, naming the target "o": plain values;
// each object place given a script's own object and the target itself; text where the first plain
// non-text value goes; one argument too many; and none at all.
std::vector<std::vector<std::wstring>> ScriptArgumentLists(const Member& m) {
  std::vector<std::wstring> plain;
  for (VARTYPE type : m.types) plain.push_back(ScriptValue(type));
  // Texts that reach nothing outside the process: no shell opens them, no registry root is named by them.
  for (size_t i = 0; i < m.types.size(); ++i) {
    if (m.types[i] != VT_BSTR) continue;
    if (m.name == L"ShowInFolder" || m.name == L"OpenUrl") plain[i] = L"'\"never shown\"'";
    if (m.name.find(L"Registry") != std::wstring::npos) plain[i] = L"'NoSuchRoot\\\\Key'";
  }
  std::vector<std::vector<std::wstring>> lists{plain};
  bool textGiven = false;
  for (size_t i = 0; i < m.types.size(); ++i) {
    if (m.types[i] == VT_UNKNOWN) {
      for (const wchar_t* object : {L"{}", L"o"}) {
        lists.push_back(plain);
        lists.back()[i] = object;
      }
    } else if (!textGiven && m.types[i] != VT_BSTR && m.types[i] != VT_LPWSTR && m.types[i] != VT_VARIANT &&
               m.types[i] != VT_PTR) {
      textGiven = true;
      lists.push_back(plain);
      lists.back()[i] = L"'not a number'";
    }
  }
  lists.push_back(plain);
  lists.back().push_back(L"0");
  if (!plain.empty()) lists.push_back({});
  return lists;
}

// The call in script text, as a statement or with its value used.
std::wstring ScriptCall(const Member& m, const std::vector<std::wstring>& args, bool asValue) {
  std::wstring call = L"o." + m.name;
  if (m.kind == DISPATCH_METHOD || !args.empty() || !m.types.empty()) {
    call += L"(";
    for (size_t i = 0; i < args.size(); ++i) call += (i ? L", " : L"") + args[i];
    call += L")";
  }
  return asValue ? L"var x = " + call : call;
}

// A member called from a script as a statement and with its value used answers the same: the call form
// never turns a member's own status into another. Every member a script may call or read, on every object
// of the system that scripts call by its interface, each form on objects made anew.
TEST_F(ScriptArguments, EveryMemberAnswersAlikeAsAStatementAndAsAValue) {
  std::vector<Member> members;
  std::vector<GUID> published;
  ReadEmbeddedTypeLibrary(members, published);
  ASSERT_FALSE(members.empty());

  qk::test::ScriptHost host;
  host.Start(L"JScript", {});
  // The target of each call, by the position of its kind in a world.
  std::vector<std::pair<size_t, std::wstring>> targets;
  {
    World world(published);
    for (size_t k = 0; k < world.kinds.size(); ++k) targets.emplace_back(k, world.kinds[k].name);
  }
  auto statusOf = [&](const Member& m, size_t target, const std::wstring& call) {
    World world(published);
    const Kind& kind = world.kinds[target];
    IDispatch* dispatch = nullptr;
    EXPECT_EQ(kind.object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
    if (!dispatch) return std::wstring();
    const std::wstring text = L"function probe(o) {\n  try { " + call +
                              L"; return 'ok'; } catch (e) { return (e.number >>> 0).toString(16); }\n}\n";
    host.Run(text.c_str(), L"0");
    std::wstring status = host.Call(L"probe", dispatch);
    dispatch->Release();
    return status;
  };

  size_t calls = 0, failures = 0;
  std::set<std::wstring> called;
  for (const Member& m : members) {
    if (m.restricted || (m.kind != DISPATCH_METHOD && m.kind != DISPATCH_PROPERTYGET)) continue;
    for (const auto& [target, targetName] : targets) {
      {
        World world(published);
        if (!ScriptsCallItAs(world.kinds[target].object, m.iid)) continue;
      }
      called.insert(m.interfaceName + L"." + m.name);
      for (const std::vector<std::wstring>& args : ScriptArgumentLists(m)) {
        const std::wstring statement = ScriptCall(m, args, false);
        SCOPED_TRACE(Narrow(statement + L" on the " + targetName));
        const std::wstring asStatement = statusOf(m, target, statement);
        const std::wstring asValue = statusOf(m, target, ScriptCall(m, args, true));
        EXPECT_FALSE(asStatement.empty());
        EXPECT_EQ(asValue, asStatement);
        ++calls;
        if (asStatement != L"ok") ++failures;
      }
    }
  }
  EXPECT_TRUE(host.site.errors.empty()) << (host.site.errors.empty() ? "" : Narrow(host.site.errors.front()));
  host.Stop();
  EXPECT_GT(calls, 1000u);
  EXPECT_GT(failures, calls / 4);
  // Members of the interfaces that the system's objects answer to scripts were all reached.
  for (const char* name : {"IFilterReader.Init", "IFilterReader.Skip", "IPdfObject.SetEntryW", "IItemAutomation.Member",
                           "IItemAutomation.GetValue", "IPdfLibrary.CreateDocument"})
    EXPECT_TRUE(called.count(std::wstring(name, name + strlen(name)))) << name;
}

}  // namespace
