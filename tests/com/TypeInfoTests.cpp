// Type information under Wine: the holders load the type library embedded in this executable and
// invoke members either through the system's ITypeInfo::Invoke or directly. Wine's own oleaut32 is the
// reference: the direct path must give what ITypeInfo::Invoke gives for the same call.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "com/MessageLog.h"
#include "com/StringValue.h"
#include "com/TypeInfoHolder.h"
#include "com/TypeInfoHolders.h"

using namespace qk;
using namespace qk::com;

namespace {

constexpr IID IID_ITestDirect = qk::GuidLiteral("2DBC09EC-2F5F-4CF8-A589-1A75132BF9A5");
constexpr IID IID_ITestDual = qk::GuidLiteral("FF74EB4A-DAF5-4789-B127-3EEA2C41510A");

struct TestBlock {
  double a, b, c;
};

struct ITestDirect : IUnknown {
  STDMETHOD(TypeOfOptional)(VARIANT value, LONG* vt) PURE;
  STDMETHOD(GetTextLp)(LPWSTR* text) PURE;
  STDMETHOD(get_Value)(LONG* value) PURE;
  STDMETHOD(put_Value)(LONG value) PURE;
  STDMETHOD(TakesText)(LPWSTR text, LONG* length) PURE;
  STDMETHOD(GetVariant)(VARIANT* value) PURE;
  STDMETHOD(GetThing)(IUnknown** thing) PURE;
  STDMETHOD(Add)(double a, LONG b, double* sum) PURE;
  STDMETHOD(Scale)(LONG value, LONG factor, LONG* result) PURE;
  STDMETHOD(GetBlock)(TestBlock* block) PURE;
  STDMETHOD(ReadAt)(LONG* address, LONG* value) PURE;
  STDMETHOD(TakesRecord)(const TestBlock* record, LONG* isNull) PURE;
  STDMETHOD(Answer)(LONG status, LONG* echoed) PURE;
};

struct ITestDual : IDispatch {
  STDMETHOD(TakesText)(LPWSTR text, LONG* length) PURE;
  STDMETHOD(get_Count)(LONG* count) PURE;
  STDMETHOD(ReadAt)(LONG* address, LONG* value) PURE;
  STDMETHOD(get_Secret)(LONG* value) PURE;
  STDMETHOD(get__NewEnum)(IUnknown** enumerator) PURE;
  STDMETHOD(TakesObjects)(ITestDirect* typed, IUnknown* any, IDispatch* dispatch, LONG* given) PURE;
  STDMETHOD(Answer)(LONG status, LONG* echoed) PURE;
};

class TestDirect : public QKComObject<TestDirect, ITestDirect> {
 public:
  // VARIANT by value travels by address on x64.
  STDMETHODIMP TypeOfOptional(VARIANT value, LONG* vt) override {
    *vt = value.vt;
    return S_OK;
  }
  STDMETHODIMP GetTextLp(LPWSTR* text) override {
    static const wchar_t kText[] = L"from the task allocator";
    *text = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof kText));
    memcpy(*text, kText, sizeof kText);
    ++textsHandedOut;
    return S_OK;
  }
  STDMETHODIMP get_Value(LONG* value) override {
    *value = m_value;
    return S_OK;
  }
  STDMETHODIMP put_Value(LONG value) override {
    m_value = value;
    return S_OK;
  }
  STDMETHODIMP TakesText(LPWSTR text, LONG* length) override {
    *length = text ? static_cast<LONG>(wcslen(text)) : -1;
    return S_OK;
  }
  STDMETHODIMP GetVariant(VARIANT* value) override {
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocString(L"a whole variant");
    return S_OK;
  }
  STDMETHODIMP GetThing(IUnknown** thing) override {
    StringValue* v = QKCreate<StringValue>();
    v->SetText(u"thing", -1);
    *thing = static_cast<IStringValue*>(v);
    return S_OK;
  }
  STDMETHODIMP Add(double a, LONG b, double* sum) override {
    *sum = a + b;
    return S_OK;
  }
  STDMETHODIMP Scale(LONG value, LONG factor, LONG* result) override {
    *result = value * factor;
    return S_OK;
  }
  STDMETHODIMP GetBlock(TestBlock* block) override {
    *block = TestBlock{1, 2, 3};
    ++blocksHandedOut;
    return S_OK;
  }
  STDMETHODIMP ReadAt(LONG* address, LONG* value) override {
    ++addressesRead;
    *value = *address;
    return S_OK;
  }
  STDMETHODIMP TakesRecord(const TestBlock* record, LONG* isNull) override {
    *isNull = record == nullptr;
    return S_OK;
  }
  // Answers the status it is given.
  STDMETHODIMP Answer(LONG status, LONG* echoed) override {
    *echoed = status;
    return static_cast<HRESULT>(status);
  }

  static const QKInterfaceMapEntry* InterfaceMap() {
    static const QKInterfaceMapEntry map[] = {QK_INTERFACE_ENTRY(TestDirect, ITestDirect, IID_ITestDirect),
                                              QK_INTERFACE_MAP_END};
    return map;
  }
  static TypeInfoHolder& TypeInfo() {
    static TypeInfoHolder holder(&IID_ITestDirect, &QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
    return holder;
  }

  int textsHandedOut = 0;
  int blocksHandedOut = 0;
  int addressesRead = 0;

 private:
  LONG m_value = 7;
};

class TestDual : public QKDualComObject<TestDual, ITestDual> {
 public:
  STDMETHODIMP TakesText(LPWSTR text, LONG* length) override {
    *length = text ? static_cast<LONG>(wcslen(text)) : -1;
    return S_OK;
  }
  STDMETHODIMP get_Count(LONG* count) override {
    *count = 3;
    return S_OK;
  }
  STDMETHODIMP ReadAt(LONG* address, LONG* value) override {
    ++restrictedCalls;
    *value = *address;
    return S_OK;
  }
  STDMETHODIMP get_Secret(LONG* value) override {
    ++restrictedCalls;
    *value = 42;
    return S_OK;
  }
  // Hands out the object itself: enough to see the call arrive.
  STDMETHODIMP get__NewEnum(IUnknown** enumerator) override {
    AddRef();
    *enumerator = static_cast<ITestDual*>(this);
    return S_OK;
  }
  // Records what arrived; the number of non-null arguments comes back.
  STDMETHODIMP TakesObjects(ITestDirect* typed, IUnknown* any, IDispatch* dispatch, LONG* given) override {
    gotTyped = typed;
    gotAny = any;
    gotDispatch = dispatch;
    // The pointers are what they claim: each answers its own interface with a call through its table.
    if (typed) typed->get_Value(&typedValue);
    if (dispatch) dispatch->GetTypeInfoCount(&dispatchInfoCount);
    *given = (typed != nullptr) + (any != nullptr) + (dispatch != nullptr);
    ++objectCalls;
    return S_OK;
  }
  STDMETHODIMP Answer(LONG status, LONG* echoed) override {
    *echoed = status;
    return static_cast<HRESULT>(status);
  }
  static const QKInterfaceMapEntry* InterfaceMap() {
    static const QKInterfaceMapEntry map[] = {QK_INTERFACE_ENTRY(TestDual, ITestDual, IID_ITestDual),
                                              QK_INTERFACE_ENTRY(TestDual, ITestDual, IID_IDispatch),
                                              QK_INTERFACE_MAP_END};
    return map;
  }
  static TypeInfoHolder& TypeInfo() {
    static TypeInfoHolder holder(&IID_ITestDual, &QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
    return holder;
  }

  int restrictedCalls = 0;
  int objectCalls = 0;
  ITestDirect* gotTyped = nullptr;
  IUnknown* gotAny = nullptr;
  IDispatch* gotDispatch = nullptr;
  LONG typedValue = 0;
  UINT dispatchInfoCount = 0;
};

template <class T>
struct Ref {
  T* p = QKCreate<T>();
  ~Ref() { p->Release(); }
};

IDispatch* DispatchOf(IUnknown* unk) {
  IDispatch* d = nullptr;
  EXPECT_EQ(unk->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
  return d;
}

DISPID IdOf(IDispatch* d, const wchar_t* name) {
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR n = const_cast<LPOLESTR>(name);
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, &n, 1, 0, &id), S_OK) << name;
  return id;
}

struct Args {
  VARIANT v[4];
  UINT n = 0;
  Args() {
    for (VARIANT& x : v) VariantInit(&x);
  }
  ~Args() {
    for (VARIANT& x : v) VariantClear(&x);
  }
  // Arguments are given in call order and stored reversed, as callers of Invoke do.
  Args& I4(LONG value) {
    Shift();
    v[0].vt = VT_I4;
    v[0].lVal = value;
    return *this;
  }
  Args& R8(double value) {
    Shift();
    v[0].vt = VT_R8;
    v[0].dblVal = value;
    return *this;
  }
  Args& Str(const wchar_t* s) {
    Shift();
    v[0].vt = VT_BSTR;
    v[0].bstrVal = SysAllocString(s);
    return *this;
  }
  void Shift() {
    for (UINT i = n; i > 0; --i) v[i] = v[i - 1];
    VariantInit(&v[0]);
    ++n;
  }
  DISPPARAMS Params() { return DISPPARAMS{n ? v : nullptr, nullptr, n, 0}; }
};

HRESULT Call(IDispatch* d, DISPID id, WORD flags, Args& args, VARIANT* result, UINT* argError = nullptr) {
  DISPPARAMS p = args.Params();
  EXCEPINFO ei{};
  UINT err = 0;
  HRESULT hr = d->Invoke(id, IID_NULL, 0, flags, &p, result, &ei, argError ? argError : &err);
  SysFreeString(ei.bstrSource);
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrHelpFile);
  return hr;
}

std::wstring AsText(const VARIANT& v) { return v.vt == VT_BSTR && v.bstrVal ? std::wstring(v.bstrVal) : L"<none>"; }

TEST(TypeInfo, RefusedMembersGoTheDirectWayFromThenOn) {
  Ref<TestDual> obj;
  IDispatch* d = obj.p;
  TypeInfoHolder& holder = TestDual::TypeInfo();
  DISPID id = IdOf(d, L"TakesText");
  // The system's ITypeInfo::Invoke does not pass LPWSTR parameters: the holder calls the member itself.
  uint32_t before = holder.StandardInvokeCount();
  Args args;
  args.Str(L"four");
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(Call(d, id, DISPATCH_METHOD, args, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 4);
  EXPECT_EQ(holder.StandardInvokeCount(), before + 1);
  VariantClear(&r);
  ASSERT_EQ(Call(d, id, DISPATCH_METHOD, args, &r), S_OK);
  EXPECT_EQ(r.lVal, 4);
  EXPECT_EQ(holder.StandardInvokeCount(), before + 1);  // straight to the direct path
  // Other members still go through the system.
  Args none;
  ASSERT_EQ(Call(d, IdOf(d, L"Count"), DISPATCH_PROPERTYGET, none, &r), S_OK);
  EXPECT_EQ(r.lVal, 3);
  EXPECT_EQ(holder.StandardInvokeCount(), before + 2);
}

// Restricted members are for native callers: Invoke refuses them on dual objects and tear-offs alike,
// whatever the flags, while their names still resolve and the method table still reaches them.
TEST(TypeInfo, ScriptsCannotInvokeRestrictedMembers) {
  Ref<TestDual> dual;
  Ref<TestDirect> direct;
  IDispatch* torn = DispatchOf(direct.p);
  // A member whose description the holder already has skips the system's ITypeInfo::Invoke (as after a
  // call the system could not make): the refusal must not rest on the system.
  TypeInfoHolder& holder = TestDual::TypeInfo();
  ASSERT_NE(holder.GetFuncDesc(IdOf(dual.p, L"ReadAt"), 0, INVOKE_FUNC), nullptr);
  ASSERT_NE(holder.GetFuncDesc(IdOf(dual.p, L"Secret"), 0, INVOKE_PROPERTYGET), nullptr);
  ASSERT_NE(holder.GetFuncDesc(DISPID_NEWENUM, 0, INVOKE_PROPERTYGET), nullptr);
  struct Case {
    IDispatch* d;
    const wchar_t* name;
    WORD flags;
    void (*fill)(Args&);
    HRESULT status;
    VARTYPE vt;  // of the result when the call succeeds
  } cases[] = {
      {dual.p, L"Count", DISPATCH_PROPERTYGET, [](Args&) {}, S_OK, VT_I4},
      {dual.p, L"TakesText", DISPATCH_METHOD, [](Args& a) { a.Str(L"four"); }, S_OK, VT_I4},
      {dual.p, L"ReadAt", DISPATCH_METHOD, [](Args& a) { a.I4(0x1000); }, DISP_E_MEMBERNOTFOUND, VT_EMPTY},
      {dual.p, L"ReadAt", DISPATCH_METHOD | DISPATCH_PROPERTYGET, [](Args& a) { a.I4(0x1000); },
       DISP_E_MEMBERNOTFOUND, VT_EMPTY},
      {dual.p, L"Secret", DISPATCH_PROPERTYGET, [](Args&) {}, DISP_E_MEMBERNOTFOUND, VT_EMPTY},
      // For Each asks for the enumerator, restricted only to keep it out of browsers.
      {dual.p, L"_NewEnum", DISPATCH_PROPERTYGET, [](Args&) {}, S_OK, VT_DISPATCH},
      {torn, L"Add", DISPATCH_METHOD, [](Args& a) { a.R8(1).I4(2); }, S_OK, VT_R8},
      {torn, L"ReadAt", DISPATCH_METHOD, [](Args& a) { a.I4(0x1000); }, DISP_E_MEMBERNOTFOUND, VT_EMPTY},
  };
  for (const Case& c : cases) {
    Args args;
    c.fill(args);
    VARIANT r;
    VariantInit(&r);
    EXPECT_EQ(Call(c.d, IdOf(c.d, c.name), c.flags, args, &r), c.status) << c.name;
    EXPECT_EQ(r.vt, c.vt) << c.name;
    VariantClear(&r);
  }
  EXPECT_EQ(dual.p->restrictedCalls, 0);
  EXPECT_EQ(direct.p->addressesRead, 0);
  LONG at = 17, value = 0;
  EXPECT_EQ(dual.p->ReadAt(&at, &value), S_OK);
  EXPECT_EQ(value, 17);
  EXPECT_EQ(static_cast<ITestDirect*>(direct.p)->ReadAt(&at, &value), S_OK);
  EXPECT_EQ(direct.p->addressesRead, 1);
  torn->Release();
}

TEST(TypeInfo, MethodOrGetOnAPropertyTakesTheGet) {
  Ref<TestDirect> obj;
  IDispatch* d = DispatchOf(obj.p);
  DISPID id = IdOf(d, L"Value");
  EXPECT_EQ(TestDirect::TypeInfo().GetFuncDesc(id, 0, INVOKE_FUNC), nullptr);
  EXPECT_NE(TestDirect::TypeInfo().GetFuncDesc(id, 0, INVOKE_PROPERTYGET), nullptr);
  Args none;
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(Call(d, id, DISPATCH_METHOD | DISPATCH_PROPERTYGET, none, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 7);
  // A method call, as a script's statement asks for a property with arguments, reads the property too.
  VariantInit(&r);
  ASSERT_EQ(Call(d, id, DISPATCH_METHOD, none, &r), S_OK);
  EXPECT_EQ(r.lVal, 7);
  // An argument the get does not take is refused by the get: a method call never becomes a put.
  Args ignored;
  ignored.I4(3);
  EXPECT_EQ(Call(d, id, DISPATCH_METHOD, ignored, &r), DISP_E_BADPARAMCOUNT);
  // A put passes its value as the named argument DISPID_PROPERTYPUT.
  Args value;
  value.I4(12);
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS p{value.v, &named, 1, 1};
  UINT err = 0;
  ASSERT_EQ(d->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, &err), S_OK);
  ASSERT_EQ(Call(d, id, DISPATCH_PROPERTYGET, none, &r), S_OK);
  EXPECT_EQ(r.lVal, 12);
  d->Release();
}

TEST(TypeInfo, OmittedOptionalArrivesAsNull) {
  Ref<TestDirect> obj;
  IDispatch* d = DispatchOf(obj.p);
  Args none;
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(Call(d, IdOf(d, L"TypeOfOptional"), DISPATCH_METHOD, none, &r), S_OK);
  EXPECT_EQ(r.lVal, VT_NULL);
  Args one;
  one.I4(1);
  ASSERT_EQ(Call(d, IdOf(d, L"TypeOfOptional"), DISPATCH_METHOD, one, &r), S_OK);
  EXPECT_EQ(r.lVal, VT_I4);
  // An optional parameter with a default takes the default.
  Args value;
  value.I4(4);
  ASSERT_EQ(Call(d, IdOf(d, L"Scale"), DISPATCH_METHOD, value, &r), S_OK);
  EXPECT_EQ(r.lVal, 40);
  d->Release();
}

TEST(TypeInfo, ReturnedLpwstrArrivesAsBstr) {
  Ref<TestDirect> obj;
  IDispatch* d = DispatchOf(obj.p);
  Args none;
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(Call(d, IdOf(d, L"GetTextLp"), DISPATCH_METHOD, none, &r), S_OK);
  EXPECT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(AsText(r), L"from the task allocator");
  EXPECT_EQ(obj.p->textsHandedOut, 1);
  VariantClear(&r);
  // Without a result variant the text still arrives and is freed with the temporary.
  ASSERT_EQ(Call(d, IdOf(d, L"GetTextLp"), DISPATCH_METHOD, none, nullptr), S_OK);
  d->Release();
}

TEST(TypeInfo, ReturnedVariantIsWrittenWhole) {
  Ref<TestDirect> obj;
  IDispatch* d = DispatchOf(obj.p);
  Args none;
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(Call(d, IdOf(d, L"GetVariant"), DISPATCH_METHOD, none, &r), S_OK);
  EXPECT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(AsText(r), L"a whole variant");
  VariantClear(&r);
  ASSERT_EQ(Call(d, IdOf(d, L"GetVariant"), DISPATCH_METHOD, none, nullptr), S_OK);
  d->Release();
}

TEST(TypeInfo, ReturnedObjectsThatAnswerIDispatchAreDispatch) {
  Ref<TestDirect> obj;
  IDispatch* d = DispatchOf(obj.p);
  Args none;
  VARIANT r;
  VariantInit(&r);
  // Without a result variant the returned object is released, not leaked.
  LONG locks = QKComModule::Instance().GetLockCount();
  ASSERT_EQ(Call(d, IdOf(d, L"GetThing"), DISPATCH_METHOD, none, nullptr), S_OK);
  EXPECT_EQ(QKComModule::Instance().GetLockCount(), locks);
  ASSERT_EQ(Call(d, IdOf(d, L"GetThing"), DISPATCH_METHOD, none, &r), S_OK);
  ASSERT_EQ(r.vt, VT_DISPATCH);
  VARIANT text;
  VariantInit(&text);
  Args none2;
  ASSERT_EQ(Call(r.pdispVal, IdOf(r.pdispVal, L"Text"), DISPATCH_PROPERTYGET, none2, &text), S_OK);
  EXPECT_EQ(AsText(text), L"thing");
  VariantClear(&text);
  VariantClear(&r);
  d->Release();
}

TEST(TypeInfo, ArgumentCountsAndTypes) {
  Ref<TestDirect> obj;
  IDispatch* d = DispatchOf(obj.p);
  DISPID add = IdOf(d, L"Add");
  VARIANT r;
  VariantInit(&r);
  Args ok;
  ok.R8(1.25).I4(2);
  ASSERT_EQ(Call(d, add, DISPATCH_METHOD, ok, &r), S_OK);
  EXPECT_EQ(r.vt, VT_R8);
  EXPECT_DOUBLE_EQ(r.dblVal, 3.25);
  Args text;
  text.Str(L"2.5").Str(L"3");  // converted as the system converts
  ASSERT_EQ(Call(d, add, DISPATCH_METHOD, text, &r), S_OK);
  EXPECT_DOUBLE_EQ(r.dblVal, 5.5);
  Args few;
  few.R8(1);
  EXPECT_EQ(Call(d, add, DISPATCH_METHOD, few, &r), DISP_E_BADPARAMCOUNT);
  Args many;
  many.R8(1).I4(2).I4(3);
  EXPECT_EQ(Call(d, add, DISPATCH_METHOD, many, &r), DISP_E_BADPARAMCOUNT);
  Args bad;
  bad.R8(1).Str(L"not a number");
  UINT argError = 99;
  EXPECT_EQ(Call(d, add, DISPATCH_METHOD, bad, &r, &argError), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argError, 1u);
  d->Release();
}

// An object of no scriptable class: it answers IUnknown only.
class PlainObject : public QKComObject<PlainObject, IUnknown> {
 public:
  static const QKInterfaceMapEntry* InterfaceMap() {
    static const QKInterfaceMapEntry map[] = {QK_INTERFACE_ENTRY(PlainObject, IUnknown, IID_IUnknown),
                                              QK_INTERFACE_MAP_END};
    return map;
  }
};

LONG References(IUnknown* object) {
  object->AddRef();
  return static_cast<LONG>(object->Release());
}

// An object argument is asked for the interface its parameter declares: the member gets that interface
// (the object behind a tear-off for IUnknown), a kind without it is refused before the call with the
// parameter's position, and every reference the dispatcher took is given back. Members with object
// parameters never go to the system's ITypeInfo::Invoke, which would pass any object.
TEST(TypeInfo, ObjectArgumentsAreAskedForTheDeclaredInterface) {
  Ref<TestDual> dual;
  Ref<TestDual> otherDual;
  Ref<TestDirect> direct;
  Ref<PlainObject> plain;
  IDispatch* d = dual.p;
  IDispatch* torn = DispatchOf(direct.p);  // what a script holds of the direct object
  const DISPID id = IdOf(d, L"TakesObjects");
  TypeInfoHolder& holder = TestDual::TypeInfo();
  const uint32_t standard = holder.StandardInvokeCount();
  auto object = [](VARTYPE vt, IUnknown* p) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    v.punkVal = p;
    return v;
  };
  IUnknown* tornUnknown = torn;
  IUnknown* otherUnknown = static_cast<ITestDual*>(otherDual.p);
  VARIANT byRef = object(VT_DISPATCH | VT_BYREF, nullptr);
  byRef.ppdispVal = &torn;
  VARIANT inVariant = object(VT_DISPATCH, torn);
  VARIANT variantByRef;
  VariantInit(&variantByRef);
  variantByRef.vt = VT_VARIANT | VT_BYREF;
  variantByRef.pvarVal = &inVariant;
  VARIANT number;
  VariantInit(&number);
  number.vt = VT_I4;
  number.lVal = 5;
  VARIANT empty;
  VariantInit(&empty);
  VARIANT null = object(VT_NULL, nullptr);
  struct Case {
    const char* what;
    VARIANT typed, any, dispatch;  // in reading order
    HRESULT status;
    UINT argError;  // of a refused call
    LONG given;     // non-null arguments the member saw
  } cases[] = {
      {"the tear-off everywhere", object(VT_DISPATCH, torn), object(VT_DISPATCH, torn), object(VT_DISPATCH, torn),
       S_OK, 0, 3},
      {"nulls and empties", null, empty, null, S_OK, 0, 0},
      {"by reference", byRef, variantByRef, byRef, S_OK, 0, 3},
      {"as IUnknown", object(VT_UNKNOWN, tornUnknown), object(VT_UNKNOWN, otherUnknown), null, S_OK, 0, 2},
      {"another class for the interface", object(VT_DISPATCH, otherDual.p), null, null, DISP_E_TYPEMISMATCH, 0, 0},
      {"a number for an object", null, number, null, DISP_E_TYPEMISMATCH, 1, 0},
      {"no IDispatch behind it", null, null, object(VT_UNKNOWN, plain.p), DISP_E_TYPEMISMATCH, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VARIANT args[3] = {c.dispatch, c.any, c.typed};  // reversed, as callers of Invoke store them
    DISPPARAMS params{args, nullptr, 3, 0};
    const LONG before[] = {References(static_cast<ITestDirect*>(direct.p)), References(torn),
                           References(otherUnknown), References(plain.p), QKComModule::Instance().GetLockCount()};
    const int calls = dual.p->objectCalls;
    dual.p->gotTyped = nullptr;
    dual.p->gotAny = nullptr;
    dual.p->gotDispatch = nullptr;
    VARIANT r;
    VariantInit(&r);
    UINT argError = 99;
    EXPECT_EQ(d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &r, nullptr, &argError), c.status);
    const LONG after[] = {References(static_cast<ITestDirect*>(direct.p)), References(torn),
                          References(otherUnknown), References(plain.p), QKComModule::Instance().GetLockCount()};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(after[i], before[i]) << "count " << i;
    if (FAILED(c.status)) {
      EXPECT_EQ(argError, c.argError);
      EXPECT_EQ(dual.p->objectCalls, calls);
      continue;
    }
    EXPECT_EQ(r.lVal, c.given);
  }
  // What arrived: the direct object's own interface, the object behind the tear-off, an IDispatch.
  Case& everywhere = cases[0];
  VARIANT args[3] = {everywhere.dispatch, everywhere.any, everywhere.typed};
  DISPPARAMS params{args, nullptr, 3, 0};
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &r, nullptr, nullptr), S_OK);
  EXPECT_EQ(dual.p->gotTyped, static_cast<ITestDirect*>(direct.p));
  EXPECT_EQ(dual.p->gotAny, static_cast<IUnknown*>(static_cast<ITestDirect*>(direct.p)));
  EXPECT_NE(dual.p->gotDispatch, nullptr);
  EXPECT_EQ(dual.p->typedValue, 7);
  EXPECT_EQ(dual.p->dispatchInfoCount, 1u);
  EXPECT_EQ(holder.StandardInvokeCount(), standard);
  torn->Release();
}

// The status a script sees: a member's failure comes back as it is or, from the system's ITypeInfo::Invoke,
// as an exception that carries it.
HRESULT ScriptStatus(IDispatch* d, DISPID id, WORD flags, Args& args) {
  DISPPARAMS p = args.Params();
  EXCEPINFO ei{};
  VARIANT r;
  VariantInit(&r);
  UINT err = 0;
  HRESULT hr = d->Invoke(id, IID_NULL, 0, flags, &p, &r, &ei, &err);
  if (hr == DISP_E_EXCEPTION && ei.scode) hr = ei.scode;
  SysFreeString(ei.bstrSource);
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrHelpFile);
  VariantClear(&r);
  return hr;
}

// A member that is found answers its own status whether it is called as a method or as "method or
// property get", as a script engine asks when it uses the value: its failure never turns into "member
// not found", on the direct path (tear-offs) and the system's (dual objects) alike.
TEST(TypeInfo, AMemberFoundAnswersItsOwnStatusInEveryCallForm) {
  Ref<TestDirect> direct;
  Ref<TestDual> dual;
  IDispatch* torn = DispatchOf(direct.p);
  constexpr HRESULT kRefused = static_cast<HRESULT>(0x82140001u);
  struct Case {
    const char* what;
    std::function<void(Args&)> fill;
    HRESULT status;  // S_FALSE: whatever the dispatcher answers, the same in both forms
  } cases[] = {
      {"the member's failure", [](Args& a) { a.I4(kRefused); }, kRefused},
      {"another failure", [](Args& a) { a.I4(E_INVALIDARG); }, E_INVALIDARG},
      {"success", [](Args& a) { a.I4(S_OK); }, S_OK},
      {"an argument of the wrong type", [](Args& a) { a.Str(L"not a number"); }, DISP_E_TYPEMISMATCH},
      {"too many arguments", [](Args& a) { a.I4(0).I4(0); }, DISP_E_BADPARAMCOUNT},
      {"no argument", [](Args&) {}, S_FALSE},
  };
  for (IDispatch* d : {torn, static_cast<IDispatch*>(dual.p)}) {
    const DISPID id = IdOf(d, L"Answer");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (d == torn ? " (direct)" : " (system)"));
      Args asMethod, asValue;
      c.fill(asMethod);
      c.fill(asValue);
      const HRESULT method = ScriptStatus(d, id, DISPATCH_METHOD, asMethod);
      EXPECT_EQ(ScriptStatus(d, id, DISPATCH_METHOD | DISPATCH_PROPERTYGET, asValue), method);
      if (c.status != S_FALSE) {
        EXPECT_EQ(method, c.status);
      } else {
        EXPECT_TRUE(FAILED(method));
      }
    }
  }
  torn->Release();
}

// A property read as a method (a script's statement o.Count(0) asks so) answers as the property does, with
// or without a result asked for: extra arguments are refused on the direct path and the system's alike.
TEST(TypeInfo, APropertyCalledAsAMethodAnswersAsTheProperty) {
  Ref<TestDirect> direct;
  Ref<TestDual> dual;
  IDispatch* torn = DispatchOf(direct.p);
  const std::pair<IDispatch*, const wchar_t*> properties[] = {{torn, L"Value"}, {dual.p, L"Count"}};
  for (const auto& [d, name] : properties) {
    const DISPID id = IdOf(d, name);
    for (WORD flags : {WORD{DISPATCH_METHOD}, WORD{DISPATCH_METHOD | DISPATCH_PROPERTYGET}}) {
      for (bool wantsResult : {true, false}) {
        SCOPED_TRACE(std::to_string(flags) + (wantsResult ? " with a result" : " without a result"));
        VARIANT r;
        VariantInit(&r);
        Args none;
        EXPECT_EQ(Call(d, id, flags, none, wantsResult ? &r : nullptr), S_OK);
        Args extra;
        extra.I4(0);
        EXPECT_EQ(Call(d, id, flags, extra, wantsResult ? &r : nullptr), DISP_E_BADPARAMCOUNT);
      }
    }
  }
  torn->Release();
}

// An object that claims to be one of our tear-offs and answers with an object whose only reference goes
// with the answer: the member is called while that object lives, and it goes when the call is over.
TEST(TypeInfo, ATearOffOwnerLivesUntilTheCallIsOver) {
  static constexpr IID kOwnerQuery = qk::GuidLiteral("3A6FBB1B-EB32-46B2-BCEB-497AEDCB39E7");
  Ref<TestDual> dual;
  // The claimant answers the owner query with a new object of its class, the owner, which records how many
  // calls the member had seen when it goes.
  struct Claimant : QKComObject<Claimant, IUnknown> {
    ~Claimant() {
      if (isOwner) *callsAtEnd = dual->objectCalls;
    }
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
      if (isOwner || !IsEqualGUID(iid, kOwnerQuery)) return QKComObject::QueryInterface(iid, ppv);
      Claimant* fresh = QKCreate<Claimant>();
      fresh->isOwner = true;
      fresh->dual = dual;
      fresh->callsAtEnd = callsAtEnd;
      *ppv = static_cast<IUnknown*>(fresh);
      return S_OK;
    }
    static const QKInterfaceMapEntry* InterfaceMap() {
      static const QKInterfaceMapEntry map[] = {QK_INTERFACE_ENTRY(Claimant, IUnknown, IID_IUnknown),
                                                QK_INTERFACE_MAP_END};
      return map;
    }
    bool isOwner = false;
    TestDual* dual = nullptr;
    int* callsAtEnd = nullptr;
  };
  int callsAtEnd = -1;
  Ref<Claimant> claimant;
  claimant.p->dual = dual.p;
  claimant.p->callsAtEnd = &callsAtEnd;
  const LONG locks = QKComModule::Instance().GetLockCount();
  VARIANT args[3];
  for (VARIANT& v : args) VariantInit(&v);
  args[1].vt = VT_UNKNOWN;  // the IUnknown parameter, in the middle
  args[1].punkVal = claimant.p;
  DISPPARAMS params{args, nullptr, 3, 0};
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(dual.p->Invoke(IdOf(dual.p, L"TakesObjects"), IID_NULL, 0, DISPATCH_METHOD, &params, &r, nullptr,
                           nullptr),
            S_OK);
  EXPECT_EQ(dual.p->objectCalls, 1);
  EXPECT_EQ(callsAtEnd, 1);  // went after the call, not before it
  EXPECT_EQ(QKComModule::Instance().GetLockCount(), locks);
}

// An optional input that points at plain data (a record a script cannot make) is null when a script leaves
// it out or gives null, and refused when it gives anything else.
TEST(TypeInfo, OptionalRecordsAreNullOrRefused) {
  Ref<TestDirect> obj;
  Ref<TestDual> other;
  IDispatch* d = DispatchOf(obj.p);
  const DISPID id = IdOf(d, L"TakesRecord");
  VARIANT r;
  VariantInit(&r);
  Args none;
  ASSERT_EQ(Call(d, id, DISPATCH_METHOD, none, &r), S_OK);
  EXPECT_EQ(r.lVal, 1);
  Args null;
  null.Shift();
  null.v[0].vt = VT_NULL;
  ASSERT_EQ(Call(d, id, DISPATCH_METHOD, null, &r), S_OK);
  EXPECT_EQ(r.lVal, 1);
  Args nothing;  // a null object, as VBScript's Nothing
  nothing.Shift();
  nothing.v[0].vt = VT_DISPATCH;
  ASSERT_EQ(Call(d, id, DISPATCH_METHOD, nothing, &r), S_OK);
  EXPECT_EQ(r.lVal, 1);
  Args number;
  number.I4(0x1000);
  EXPECT_EQ(Call(d, id, DISPATCH_METHOD, number, &r), DISP_E_TYPEMISMATCH);
  Args object;
  object.Shift();
  object.v[0].vt = VT_DISPATCH;
  object.v[0].pdispVal = other.p;
  other.p->AddRef();  // the argument's own reference, cleared with it
  EXPECT_EQ(Call(d, id, DISPATCH_METHOD, object, &r), DISP_E_TYPEMISMATCH);
  // A variable of the element type is no record: its size is not the record's.
  unsigned char byte = 0;
  Args variable;
  variable.Shift();
  variable.v[0].vt = VT_BYREF | VT_UI1;
  variable.v[0].pbVal = &byte;
  EXPECT_EQ(Call(d, id, DISPATCH_METHOD, variable, &r), DISP_E_TYPEMISMATCH);
  variable.v[0].vt = VT_EMPTY;
  d->Release();
}

TEST(TypeInfo, LiveObjectsAreToldFromTextPointers) {
  Ref<TestDirect> obj;
  EXPECT_TRUE(IsLiveObject(static_cast<ITestDirect*>(obj.p)));
  EXPECT_FALSE(IsLiveObject(nullptr));
  wchar_t* text = static_cast<wchar_t*>(CoTaskMemAlloc(16 * sizeof(wchar_t)));
  wcscpy(text, L"plain text");
  EXPECT_FALSE(IsLiveObject(text));
  // An in-process caller may hand a text pointer in a VT_UNKNOWN argument to an LPWSTR parameter.
  IDispatch* d = DispatchOf(obj.p);
  Args a;
  a.v[0].vt = VT_UNKNOWN;
  a.v[0].punkVal = reinterpret_cast<IUnknown*>(text);
  a.n = 1;
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(Call(d, IdOf(d, L"TakesText"), DISPATCH_METHOD, a, &r), S_OK);
  EXPECT_EQ(r.lVal, 10);
  a.v[0].vt = VT_EMPTY;  // not ours to release
  // A live object is not read as text.
  Args b;
  b.v[0].vt = VT_UNKNOWN;
  b.v[0].punkVal = static_cast<ITestDirect*>(obj.p);
  b.n = 1;
  EXPECT_EQ(Call(d, IdOf(d, L"TakesText"), DISPATCH_METHOD, b, &r), DISP_E_TYPEMISMATCH);
  b.v[0].vt = VT_EMPTY;
  CoTaskMemFree(text);
  d->Release();
}

TEST(TypeInfo, CountsThatDisagreeWithTheArraysAreRefused) {
  Ref<TestDirect> obj;
  TypeInfoHolder& holder = TestDirect::TypeInfo();
  IDispatch* d = DispatchOf(obj.p);
  DISPID add = IdOf(d, L"Add");
  VARIANT r;
  VariantInit(&r);
  UINT err = 0;
  DISPPARAMS noArray{nullptr, nullptr, 2, 0};
  EXPECT_EQ(holder.InvokeDirect(static_cast<ITestDirect*>(obj.p), add, 0, DISPATCH_METHOD, &noArray, &r, nullptr, &err),
            E_INVALIDARG);
  VARIANT two[2];
  VariantInit(&two[0]);
  VariantInit(&two[1]);
  DISPPARAMS noNames{two, nullptr, 2, 1};
  EXPECT_EQ(holder.InvokeDirect(static_cast<ITestDirect*>(obj.p), add, 0, DISPATCH_METHOD, &noNames, &r, nullptr, &err),
            E_INVALIDARG);
  DISPID named[3] = {DISPID_PROPERTYPUT, 0, 1};
  DISPPARAMS moreNamesThanArgs{two, named, 2, 3};
  EXPECT_EQ(holder.InvokeDirect(static_cast<ITestDirect*>(obj.p), add, 0, DISPATCH_METHOD, &moreNamesThanArgs, &r,
                                nullptr, &err),
            E_INVALIDARG);
  EXPECT_EQ(r.vt, VT_EMPTY);
  d->Release();
}

TEST(TypeInfo, AResultNoVariantCanHoldIsRefusedBeforeTheCall) {
  Ref<TestDirect> obj;
  TypeInfoHolder& holder = TestDirect::TypeInfo();
  IDispatch* d = DispatchOf(obj.p);
  DISPID id = IdOf(d, L"GetBlock");
  struct {
    VARIANT v;
    unsigned char after[32];
  } guarded;
  VariantInit(&guarded.v);
  memset(guarded.after, 0xA5, sizeof guarded.after);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  UINT err = 0;
  EXPECT_EQ(holder.InvokeDirect(static_cast<ITestDirect*>(obj.p), id, 0, DISPATCH_METHOD, &none, &guarded.v, nullptr,
                                &err),
            DISP_E_BADVARTYPE);
  EXPECT_EQ(obj.p->blocksHandedOut, 0);
  for (unsigned char c : guarded.after) EXPECT_EQ(c, 0xA5);  // nothing written past the VARIANT
  EXPECT_EQ(guarded.v.vt, VT_EMPTY);
  d->Release();
}

// The direct path against the system's ITypeInfo::Invoke on the interface's own description.
TEST(TypeInfo, DirectCallsAgreeWithTheSystem) {
  Ref<TestDirect> obj;
  TypeInfoHolder& holder = TestDirect::TypeInfo();
  ITypeInfo* ti = nullptr;
  ASSERT_EQ(holder.GetTypeInfo(0, 0, &ti), S_OK);
  IDispatch* d = DispatchOf(obj.p);
  struct Case {
    const wchar_t* name;
    WORD flags;
    void (*fill)(Args&);
  } cases[] = {
      {L"Value", DISPATCH_PROPERTYGET, [](Args&) {}},
      {L"Add", DISPATCH_METHOD, [](Args& a) { a.R8(0.5).I4(-3); }},
      {L"Add", DISPATCH_METHOD, [](Args& a) { a.I4(40).Str(L"2"); }},
      {L"Scale", DISPATCH_METHOD, [](Args& a) { a.I4(6).I4(7); }},
      {L"GetVariant", DISPATCH_METHOD, [](Args&) {}},
      {L"TypeOfOptional", DISPATCH_METHOD, [](Args& a) { a.Str(L"x"); }},
  };
  for (const Case& c : cases) {
    Args a1, a2;
    c.fill(a1);
    c.fill(a2);
    DISPID id = IdOf(d, c.name);
    VARIANT mine, theirs;
    VariantInit(&mine);
    VariantInit(&theirs);
    DISPPARAMS p1 = a1.Params(), p2 = a2.Params();
    UINT e1 = 0, e2 = 0;
    HRESULT h1 = holder.InvokeDirect(static_cast<ITestDirect*>(obj.p), id, 0, c.flags, &p1, &mine, nullptr, &e1);
    HRESULT h2 = ti->Invoke(static_cast<ITestDirect*>(obj.p), id, c.flags, &p2, &theirs, nullptr, &e2);
    EXPECT_EQ(h1, h2) << c.name;
    EXPECT_EQ(mine.vt, theirs.vt) << c.name;
    EXPECT_EQ(VarCmp(&mine, &theirs, 0, 0), static_cast<HRESULT>(VARCMP_EQ)) << c.name;
    VariantClear(&mine);
    VariantClear(&theirs);
  }
  ti->Release();
  d->Release();
}

TEST(TypeInfo, NamesAreCachedCaseSensitively) {
  Ref<TestDirect> obj;
  IDispatch* d = DispatchOf(obj.p);
  DISPID exact = IdOf(d, L"TakesText");
  EXPECT_EQ(exact, 4);
  // Not in the cache under this spelling: the type information decides (case-insensitively).
  EXPECT_EQ(IdOf(d, L"takestext"), 4);
  // Two names (a member and one of its parameters) bypass the cache.
  LPOLESTR names[2] = {const_cast<LPOLESTR>(L"TakesText"), const_cast<LPOLESTR>(L"text")};
  DISPID ids[2] = {-5, -5};
  ASSERT_EQ(d->GetIDsOfNames(IID_NULL, names, 2, 0, ids), S_OK);
  EXPECT_EQ(ids[0], 4);
  EXPECT_EQ(ids[1], 0);
  LPOLESTR unknown = const_cast<LPOLESTR>(L"NoSuchMember");
  DISPID id = 0;
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, &unknown, 1, 0, &id), DISP_E_UNKNOWNNAME);
  d->Release();
}

TEST(TypeInfo, TheHolderTableFindsEachInterface) {
  CreateTypeInfoHolders();
  EXPECT_EQ(FindTypeInfoHolder(IID_IStringValue), &StringValue::TypeInfo());
  EXPECT_EQ(FindTypeInfoHolder(IID_IMessageLog), &MessageLog::TypeInfo());
  EXPECT_EQ(FindTypeInfoHolder(IID_ILogMessage), &LogMessage::TypeInfo());
  EXPECT_EQ(FindTypeInfoHolder(IID_IStream), nullptr);
}

// The type library and the C++ declarations agree on every method's slot.
TEST(TypeInfo, LibrarySlotsMatchTheDeclarations) {
  struct Expect {
    const wchar_t* name;
    INVOKEKIND kind;
    int slot;
  };
  struct Itf {
    TypeInfoHolder* holder;
    std::vector<Expect> methods;
  } itfs[] = {
      {&StringValue::TypeInfo(),
       {{L"Text", INVOKE_PROPERTYGET, 7}, {L"Text", INVOKE_PROPERTYPUT, 8}, {L"IsEmpty", INVOKE_PROPERTYGET, 9},
        {L"Clear", INVOKE_FUNC, 10}, {L"Length", INVOKE_PROPERTYGET, 11}, {L"SetTextLen", INVOKE_FUNC, 12}}},
      {&MessageLog::TypeInfo(),
       {{L"Subscribe", INVOKE_FUNC, 3}, {L"Unsubscribe", INVOKE_FUNC, 4}, {L"SetLevel", INVOKE_FUNC, 5},
        {L"Post", INVOKE_FUNC, 6}, {L"PostText", INVOKE_FUNC, 7}, {L"PostError", INVOKE_FUNC, 8}}},
      {&LogMessage::TypeInfo(),
       {{L"GetLevel", INVOKE_FUNC, 3}, {L"GetParam1", INVOKE_FUNC, 4}, {L"GetCode", INVOKE_FUNC, 5},
        {L"GetParam2", INVOKE_FUNC, 6}, {L"GetParam3", INVOKE_FUNC, 7}, {L"GetText", INVOKE_FUNC, 8},
        {L"GetObject1", INVOKE_FUNC, 9}, {L"GetObject2", INVOKE_FUNC, 10}}},
  };
  for (Itf& itf : itfs) {
    for (const Expect& e : itf.methods) {
      LPOLESTR n = const_cast<LPOLESTR>(e.name);
      DISPID id = DISPID_UNKNOWN;
      ASSERT_EQ(itf.holder->GetIDsOfNames(&n, 1, 0, &id), S_OK) << e.name;
      FUNCDESC* fd = itf.holder->GetFuncDesc(id, 0, e.kind);
      ASSERT_NE(fd, nullptr) << e.name;
      EXPECT_EQ(fd->oVft / 8, e.slot) << e.name;
    }
  }
}

}  // namespace
