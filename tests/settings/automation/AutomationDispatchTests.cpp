// Under Wine: the type library against the method tables, every member of the store and item objects
// called through IDispatch::Invoke by name (the system's oleaut32 converts the arguments), the system's
// memory stream as the COM stream, and a JScript program driving a store.
#include <gtest/gtest.h>

#include <shlwapi.h>

#include <cstring>
#include <cwctype>
#include <set>
#include <string>
#include <vector>

#include "com/ErrorFacility.h"
#include "settings/automation/AutomationFixture.h"
#include "settings/automation/SettingsTypeInfo.h"
#include "support/ScriptHost.h"

namespace qk::settings::test {
namespace {

// Names by method-table slot from slot 7, as the type library describes them.
std::vector<std::wstring> NamesBySlot(const IID& iid) {
  // The holders have to exist already, so callers run CreateSettingsTypeInfoHolders first. The
  // checks here are EXPECT ones because ASSERT macros can't be used in a function that returns a
  // value.
  com::TypeInfoHolder* holder = FindSettingsTypeInfoHolder(iid);
  EXPECT_NE(holder, nullptr);
  if (holder == nullptr) return {};
  ITypeInfo* dispatch = nullptr;
  EXPECT_EQ(holder->GetTypeInfo(0, 0, &dispatch), S_OK);
  ITypeInfo* info = dispatch;
  HREFTYPE ref = 0;
  // For a dual interface, index -1 leads from the dispatch description to the method-table one,
  // which lists only the interface's own functions and not the inherited IDispatch ones. On
  // success the dispatch reference is released here; otherwise info still is that reference, and
  // the Release at the end covers it.
  if (SUCCEEDED(dispatch->GetRefTypeOfImplType(-1, &ref)) && SUCCEEDED(dispatch->GetRefTypeInfo(ref, &info)))
    dispatch->Release();
  TYPEATTR* attr = nullptr;
  EXPECT_EQ(info->GetTypeAttr(&attr), S_OK);
  std::vector<std::wstring> bySlot(attr->cFuncs);
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FUNCDESC* fd = nullptr;
    EXPECT_EQ(info->GetFuncDesc(i, &fd), S_OK);
    BSTR name = nullptr;
    info->GetDocumentation(fd->memid, &name, nullptr, nullptr, nullptr);
    // oVft is a byte offset into a table of 8-byte pointers, and the first 7 entries belong to
    // IUnknown (3) and IDispatch (4). Offset 80 gives 10 - 7 = 3. An offset below 56 turns into a
    // huge unsigned number, which the bounds check on the next line drops.
    const size_t slot = fd->oVft / 8 - 7;
    if (slot < bySlot.size()) bySlot[slot] = name ? name : L"";
    SysFreeString(name);
    info->ReleaseFuncDesc(fd);
  }
  info->ReleaseTypeAttr(attr);
  info->Release();
  return bySlot;
}

// The method-table slot of each member in the C++ declarations.
template <class Method>
size_t SlotOf(Method method) {
  // Member-function pointers of single inheritance: the table offset + 1 under the Itanium-style ABI.
  uintptr_t raw;
  // Only the first word of the member pointer is copied; the second is the this-adjustment. For a
  // virtual method in slot 24 that word is 24 * 8 + 1 = 193, and (193 - 1) / 8 gives 24 again.
  std::memcpy(&raw, &method, sizeof raw);
  return (raw - 1) / sizeof(void*);
}

TEST(SettingsTypeLibrary, SlotsMatchTheDeclarations) {
  CreateSettingsTypeInfoHolders();
  const std::vector<std::wstring> store = NamesBySlot(IID_IStoreAutomation);
  EXPECT_EQ(store, (std::vector<std::wstring>{L"RootItem", L"Reset", L"LoadFromFile", L"SaveToFile",
                                               L"LoadFromRegistry", L"SaveToRegistry", L"ChangeCount", L"Reserved1",
                                               L"Reserved2", L"LoadFromJson", L"SaveToJson", L"SaveToRegistryEx"}));
  // With 12 names this expects slot 18. Checking the last member is enough to notice a method
  // added to or removed from one side only, since that would shift it.
  EXPECT_EQ(SlotOf(&IStoreAutomation::SaveToRegistryEx), 7 + store.size() - 1);
  const std::vector<std::wstring> item = NamesBySlot(IID_IItemAutomation);
  // Stops the test on a wrong count, because the lines below index up to 61. A property with a
  // getter and a setter fills two neighbouring slots with the same name, as Bool does in the list
  // below.
  ASSERT_EQ(item.size(), 62u);
  const std::vector<std::wstring> first = {L"ItemType", L"EnsureType", L"Exists", L"Bool",  L"Bool",
                                           L"Int",      L"Int",        L"Int64",  L"Int64", L"Double"};
  EXPECT_EQ(std::vector<std::wstring>(item.begin(), item.begin() + 10), first);
  EXPECT_EQ(_wcsicmp(item[18].c_str(), L"Value"), 0);  // the type library keeps one spelling per name
  EXPECT_EQ(item[33], L"Reserved");
  EXPECT_EQ(item[41], L"MoveElements");
  EXPECT_EQ(item[61], L"SetValue");
  // The names start at slot 7 while SlotOf counts from the start of the whole table, hence the
  // added 7: get_Value is name 17 and table slot 24.
  EXPECT_EQ(SlotOf(&IItemAutomation::get_Value), 7u + 17);
  EXPECT_EQ(SlotOf(&IItemAutomation::MoveElements), 7u + 41);
  EXPECT_EQ(SlotOf(&IItemAutomation::SetValue), 7u + 61);
}

inline VARIANT VBool(bool value) {
  VARIANT v = VEmpty();
  v.vt = VT_BOOL;
  // VARIANT_TRUE is -1, which is why true results read as "-1" in the expected texts below.
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}
// Borrows the pointer without AddRef, so the VARIANT must not be cleared and the caller keeps its
// own reference. A null pointer still gives a VT_UNKNOWN argument, which is how a missing default
// object is passed.
inline VARIANT VUnk(IUnknown* unknown) {
  VARIANT v = VEmpty();
  v.vt = VT_UNKNOWN;
  v.punkVal = unknown;
  return v;
}

// Calls members by name and records which names were called.
class Caller {
 public:
  struct Outcome {
    HRESULT hr;
    std::wstring text;  // the result as text; "(object)" for an object; "" for none
  };

  // Resolves the name to a DISPID and invokes it, as a script engine would. The arguments are
  // borrowed: they are copied bitwise into a second array and never cleared, so their strings and
  // objects have to outlive the call.
  Outcome Call(IDispatch* object, const wchar_t* name, WORD kind, std::vector<VARIANT> args) {
    // Recorded before the lookup, so a member whose name is refused still counts as called.
    called_.insert(name);
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR n = const_cast<LPOLESTR>(name);
    HRESULT hr = object->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return {hr, L""};
    // DISPPARAMS holds the arguments last to first: a call with (path, 0) passes {0, path}.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    const bool isPut = kind == DISPATCH_PROPERTYPUT;
    // A property put has to name its new value with DISPID_PROPERTYPUT. Named arguments come first
    // in the array, and the reversal has put the new value there. A put also has no result, so no
    // result VARIANT is passed.
    DISPPARAMS params{reversed.data(), isPut ? &put : nullptr, static_cast<UINT>(reversed.size()), isPut ? 1u : 0u};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO info{};
    UINT argError = 0;
    hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, kind, &params, isPut ? nullptr : &result, &info, &argError);
    // When a method itself fails, Invoke answers DISP_E_EXCEPTION and puts the method's own code
    // in scode. Unwrapping it lets the tests expect E_INVALIDARG or E_NOTIMPL directly, while
    // errors in converting arguments, such as DISP_E_TYPEMISMATCH, arrive as they are.
    if (hr == DISP_E_EXCEPTION) hr = info.scode;
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    std::wstring text;
    // Objects are sorted out before the conversion to text, because converting an object to a
    // string would ask it for its default value and so make a further call on it.
    if (result.vt == VT_UNKNOWN || result.vt == VT_DISPATCH) {
      text = result.punkVal ? L"(object)" : L"";
    } else if (result.vt != VT_EMPTY) {
      VARIANT t;
      VariantInit(&t);
      if (SUCCEEDED(VariantChangeType(&t, &result, 0, VT_BSTR))) text = t.bstrVal ? t.bstrVal : L"";
      VariantClear(&t);
    }
    // Takes over the result bitwise, without releasing what last_ held before, so the previous
    // result has to be dropped before the next call.
    last_ = result;
    return {hr, text};
  }

  // The object the last call answered (a reference of the caller's), or null.
  IUnknown* TakeObject() {
    IUnknown* out = (last_.vt == VT_UNKNOWN || last_.vt == VT_DISPATCH) ? last_.punkVal : nullptr;
    VariantInit(&last_);
    return out;
  }
  // VariantClear also resets the VARIANT to empty, so dropping twice, or after a call that
  // returned nothing, does no harm.
  void Drop() { VariantClear(&last_); }

  const std::set<std::wstring>& Called() const { return called_; }

 private:
  std::set<std::wstring> called_;
  VARIANT last_{};
};

std::wstring Lower(std::wstring s) {
  for (wchar_t& ch : s) ch = towlower(ch);
  return s;
}

// The members of the list that the caller never called, comma-separated.
std::wstring Uncalled(const std::vector<std::wstring>& members, const Caller& caller) {
  // Compared in lower case, because the type library keeps one spelling per name and it may differ
  // from the one used in a call. A getter and its setter share a name, so calling either one
  // counts for both.
  std::set<std::wstring> called;
  for (const std::wstring& name : caller.Called()) called.insert(Lower(name));
  std::wstring out;
  for (const std::wstring& name : members)
    if (!called.count(Lower(name)) && out.find(name) == std::wstring::npos) out += name + L",";
  return out;
}

// Needs a Caller named c in scope and drops its result after the checks, which keeps objects from
// leaking from one call to the next. The call is evaluated once, and the commas in its argument
// list are protected by the parentheses of c.Call.
#define EXPECT_OUTCOME(call, hr_, text_)        \
  do {                                           \
    const Caller::Outcome o = (call);            \
    EXPECT_EQ(o.hr, static_cast<HRESULT>(hr_)) << #call; \
    EXPECT_EQ(o.text, std::wstring(text_)) << #call;     \
    c.Drop();                                    \
  } while (0)

class DispatchTest : public AutomationTest {
 protected:
  void SetUp() override {
    // Both tests end by listing an interface's members through NamesBySlot, which needs these
    // holders.
    CreateSettingsTypeInfoHolders();
    AutomationTest::SetUp();
  }
  IItemAutomation* Item(const char16_t* path) { return Member(root, path); }
};

TEST_F(DispatchTest, EveryItemMemberByName) {
  Caller c;
  const WORD get = DISPATCH_PROPERTYGET, put = DISPATCH_PROPERTYPUT, call = DISPATCH_METHOD;
  Bstr abc(u"abc"), count(u"count"), path(u"window.left"), none(u"no.such"), dflt(u"dflt"), word(u"word");
  // Each of these nine pointers is a reference of this test's own, released in the loop at the
  // end.
  IItemAutomation* n = Item(u"count");
  IItemAutomation* flag = Item(u"flag");
  IItemAutomation* big = Item(u"big");
  IItemAutomation* ratio = Item(u"ratio");
  IItemAutomation* name = Item(u"name");
  IItemAutomation* blob = Item(u"blob");
  IItemAutomation* thing = Item(u"thing");
  IItemAutomation* list = Item(u"list");
  IItemAutomation* window = Item(u"window");
  // The stream gets its own copy of the five characters, without the terminating zero. A null
  // return means that it could not be made.
  IStream* memory = SHCreateMemStream(reinterpret_cast<const BYTE*>("bytes"), 5);
  ASSERT_NE(memory, nullptr);

  EXPECT_OUTCOME(c.Call(n, L"ItemType", get, {}), S_OK, L"2");
  // The item has just reported type 2, so asking for 2 agrees with it, while asking for 5 is
  // refused.
  EXPECT_OUTCOME(c.Call(n, L"EnsureType", call, {VI4(2)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(n, L"EnsureType", call, {VI4(5)}), E_INVALIDARG, L"");
  EXPECT_OUTCOME(c.Call(n, L"Exists", get, {}), S_OK, L"-1");
  EXPECT_OUTCOME(c.Call(flag, L"Bool", put, {VBool(true)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(flag, L"Bool", get, {}), S_OK, L"-1");
  EXPECT_OUTCOME(c.Call(n, L"Int", put, {VR8(41.4)}), S_OK, L"");  // oleaut32 rounds to the LONG
  EXPECT_OUTCOME(c.Call(n, L"Int", get, {}), S_OK, L"41");
  // 5e9 does not fit in 32 bits, so reading back 5000000000 shows that the value is not cut to a
  // LONG on the way in or out.
  EXPECT_OUTCOME(c.Call(big, L"Int64", put, {VR8(5e9)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(big, L"Int64", get, {}), S_OK, L"5000000000");
  EXPECT_OUTCOME(c.Call(ratio, L"Double", put, {VI4(2)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(ratio, L"Double", get, {}), S_OK, L"2");
  EXPECT_OUTCOME(c.Call(name, L"String", put, {VStr(abc)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(name, L"String", get, {}), S_OK, L"abc");
  EXPECT_OUTCOME(c.Call(blob, L"Stream", put, {VUnk(memory)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(blob, L"Stream", get, {}), S_OK, L"(object)");
  EXPECT_OUTCOME(c.Call(thing, L"Object", put, {VUnk(memory)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(thing, L"Object", get, {}), S_OK, L"(object)");
  EXPECT_OUTCOME(c.Call(n, L"Value", put, {VI4(7)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(n, L"Value", get, {}), S_OK, L"7");
  // "abc" is no number, so the integer item refuses it; GetValue on the next line shows that the
  // earlier 7 is still there.
  EXPECT_OUTCOME(c.Call(n, L"SetValue", call, {VStr(abc)}), E_INVALIDARG, L"");
  EXPECT_OUTCOME(c.Call(n, L"GetValue", call, {}), S_OK, L"7");

  // no.such does not exist, so the default passed in comes back. window.left does exist, so the
  // next line gets its 10 and not the default 0.
  EXPECT_OUTCOME(c.Call(root, L"GetBoolAt", call, {VStr(none), VBool(true)}), S_OK, L"-1");
  EXPECT_OUTCOME(c.Call(root, L"GetIntAt", call, {VStr(path), VI4(0)}), S_OK, L"10");
  EXPECT_OUTCOME(c.Call(root, L"GetInt64At", call, {VStr(none), VI4(-3)}), S_OK, L"-3");
  EXPECT_OUTCOME(c.Call(root, L"GetDoubleAt", call, {VStr(none), VR8(1.5)}), S_OK, L"1.5");
  EXPECT_OUTCOME(c.Call(root, L"GetStringAt", call, {VStr(none), VStr(dflt)}), S_OK, L"dflt");
  EXPECT_OUTCOME(c.Call(root, L"GetStreamAt", call, {VStr(none), VUnk(memory)}), S_OK, L"(object)");
  EXPECT_OUTCOME(c.Call(root, L"GetObjectAt", call, {VStr(none), VUnk(nullptr)}), S_OK, L"");
  Bstr e(u"extra.b"), ei(u"extra.i"), el(u"extra.l"), ed(u"extra.d"), es(u"extra.s"), ex(u"extra.x"), eo(u"extra.o");
  EXPECT_OUTCOME(c.Call(root, L"SetBoolAt", call, {VStr(e), VBool(true)}), S_OK, L"");
  // The text "12" is passed where an integer is expected, and SetStringAt below gets the number 3;
  // the reads further down show both arriving converted. The temporary Bstr lives until the whole
  // call expression is done, which is long enough for Invoke.
  EXPECT_OUTCOME(c.Call(root, L"SetIntAt", call, {VStr(ei), VStr(Bstr(u"12"))}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(root, L"SetInt64At", call, {VStr(el), VI4(5)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(root, L"SetDoubleAt", call, {VStr(ed), VR8(0.5)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(root, L"SetStringAt", call, {VStr(es), VI4(3)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(root, L"SetStreamAt", call, {VStr(ex), VUnk(memory)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(root, L"SetObjectAt", call, {VStr(eo), VUnk(memory)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(root, L"GetIntAt", call, {VStr(ei), VI4(0)}), S_OK, L"12");
  EXPECT_OUTCOME(c.Call(root, L"GetStringAt", call, {VStr(es), VStr(dflt)}), S_OK, L"3");
  EXPECT_OUTCOME(c.Call(root, L"Reserved", call, {}), E_NOTIMPL, L"");

  EXPECT_OUTCOME(c.Call(root, L"Member", get, {VStr(count)}), S_OK, L"(object)");
  EXPECT_OUTCOME(c.Call(root, L"Count", get, {}), S_OK, L"12");
  EXPECT_OUTCOME(c.Call(list, L"Append", call, {VI4(2)}), S_OK, L"(object)");
  EXPECT_OUTCOME(c.Call(list, L"Add", call, {VI4(0), VI4(5)}), S_OK, L"(object)");
  EXPECT_OUTCOME(c.Call(list, L"AddValue", call, {VI4(9), VI4(7), VI4(2), VI4(0)}), S_OK, L"(object)");
  EXPECT_OUTCOME(c.Call(list, L"Count", get, {}), S_OK, L"3");
  EXPECT_OUTCOME(c.Call(list, L"MoveElements", call, {VI4(0), VI4(3), VI4(1)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(list, L"MoveElements", call, {VI4(0), VI4(9), VI4(1)}), E_INVALIDARG, L"");
  // The list had three elements, as the count above shows. This call takes one away and
  // RemoveElements(0, 1) another, which leaves the 1 expected next.
  EXPECT_OUTCOME(c.Call(list, L"Remove", call, {VNull()}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(list, L"RemoveElements", call, {VI4(0), VI4(1)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(list, L"Count", get, {}), S_OK, L"1");
  // b is the first member that was set under extra, by SetBoolAt above, so it is the key at index
  // 0.
  EXPECT_OUTCOME(c.Call(extra, L"KeyAt", get, {VI4(0)}), S_OK, L"b");
  EXPECT_OUTCOME(c.Call(extra, L"ItemOfType", call, {VStr(word), VI4(4)}), S_OK, L"(object)");
  EXPECT_OUTCOME(c.Call(extra, L"Remove", call, {VStr(word)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(n, L"ResetToDefault", call, {}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(n, L"IsDefault", get, {}), S_OK, L"-1");
  EXPECT_OUTCOME(c.Call(n, L"HasTemplate", get, {}), S_OK, L"-1");
  // The conversion status is a success: Invoke reports S_OK and LastStatus keeps it.
  EXPECT_OUTCOME(c.Call(flag, L"Int", put, {VI4(1)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(flag, L"LastStatus", get, {}), S_OK, L"1967709");
  EXPECT_OUTCOME(c.Call(n, L"Temporary", put, {VI4(1)}), S_OK, L"");
  // Reads "1" and not "-1": unlike Exists or IsDefault, this property answers a number and not a
  // VARIANT_BOOL.
  EXPECT_OUTCOME(c.Call(n, L"Temporary", get, {}), S_OK, L"1");
  // The address differs from run to run, so it is only checked for not being zero. That rules out
  // EXPECT_OUTCOME, so the result is dropped by hand.
  const Caller::Outcome pointer = c.Call(name, L"TextPointer", get, {});
  EXPECT_EQ(pointer.hr, S_OK);
  EXPECT_NE(pointer.text, L"0");
  c.Drop();
  EXPECT_OUTCOME(c.Call(root, L"Lookup", call, {VStr(path), VI4(0)}), S_OK, L"-1");
  EXPECT_OUTCOME(c.Call(window, L"Equals", call, {VUnk(window), VI4(0)}), S_OK, L"-1");
  // Another object does not even reach the method: the argument must answer the item interface.
  EXPECT_OUTCOME(c.Call(window, L"Equals", call, {VUnk(memory), VI4(0)}), DISP_E_TYPEMISMATCH, L"");
  EXPECT_OUTCOME(c.Call(extra, L"CopyFrom", call, {VUnk(window)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(extra, L"CopyFrom", call, {VUnk(memory)}), DISP_E_TYPEMISMATCH, L"");
  EXPECT_OUTCOME(c.Call(extra, L"CopyTemplateFrom", call, {VUnk(window)}), S_OK, L"");
  // A buffer with a size is for native callers only.
  const Caller::Outcome restricted = c.Call(extra, L"ApplyTemplateText", call, {VStr(abc), VI4(6), VStr(abc)});
  // A restricted member may be turned down either when its name is looked up or when it is
  // invoked, so both codes are accepted.
  EXPECT_TRUE(restricted.hr == DISP_E_MEMBERNOTFOUND || restricted.hr == DISP_E_UNKNOWNNAME) << std::hex << restricted.hr;
  c.Drop();
  const char kTemplateText[] = R"(<CabTemplate><ItemSet id="t"><Item id="left" type="Int" defVal="4"/></ItemSet>)"
                               R"(<Root id="q" type="Dictionary" itemSet="t"/></CabTemplate>)";
  // The size leaves out the literal's terminating zero, so the stream ends with the XML text.
  IStream* templateText = SHCreateMemStream(reinterpret_cast<const BYTE*>(kTemplateText), sizeof kTemplateText - 1);
  Bstr q(u"q");
  // The id q picks the Root element of the template, which takes its members from item set t.
  EXPECT_OUTCOME(c.Call(window, L"ApplyTemplate", call, {VUnk(templateText), VStr(q)}), S_OK, L"");
  templateText->Release();
  Bstr key(u"HKCU\\Software\\QkSettingsAutomationDispatch\\window");
  EXPECT_OUTCOME(c.Call(window, L"SaveToRegistry", call, {VStr(key), VI4(0)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(window, L"SetIntAt", call, {VStr(Bstr(u"left")), VI4(6)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(window, L"SaveToRegistryEx", call, {VStr(key), VI4(0), VI4(3)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(window, L"LoadFromRegistry", call, {VStr(key), VI4(0)}), S_OK, L"");
  // Unlike the HKCU path used above, this one under HKU is refused as an invalid argument.
  Bstr hku(u"HKU\\Software");
  EXPECT_OUTCOME(c.Call(window, L"LoadFromRegistry", call, {VStr(hku), VI4(0)}), E_INVALIDARG, L"");
  // Deletes the key with everything below it, so that a later run does not find these values.
  SHDeleteKeyW(HKEY_CURRENT_USER, L"Software\\QkSettingsAutomationDispatch");

  // Every member of the interface was called.
  EXPECT_EQ(Uncalled(NamesBySlot(IID_IItemAutomation), c), L"");

  memory->Release();
  for (IItemAutomation* p : {n, flag, big, ratio, name, blob, thing, list, window}) p->Release();
}

TEST_F(DispatchTest, EveryStoreMemberByNameWithTheSystemsMemoryStream) {
  Caller c;
  const WORD get = DISPATCH_PROPERTYGET, call = DISPATCH_METHOD;
  IDispatch* d = nullptr;
  ASSERT_EQ(wrapper->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
  ASSERT_EQ(root->SetIntAt(W(u"count"), 31), S_OK);
  EXPECT_OUTCOME(c.Call(d, L"RootItem", get, {}), S_OK, L"(object)");
  LONG changes = 0;
  ASSERT_EQ(wrapper->get_ChangeCount(&changes), S_OK);
  EXPECT_OUTCOME(c.Call(d, L"ChangeCount", get, {}), S_OK, std::to_wstring(changes));
  // Called with 1, the JSON contains count, which was changed above, and leaves out flag, which
  // this test has not touched.
  const Caller::Outcome saved = c.Call(d, L"SaveToJson", call, {VI4(1)});
  EXPECT_EQ(saved.hr, S_OK);
  EXPECT_NE(saved.text.find(L"\"count\":31"), std::wstring::npos) << saved.text;
  EXPECT_EQ(saved.text.find(L"\"flag\""), std::wstring::npos) << saved.text;
  c.Drop();
  Bstr json(u"{\"count\":32,\"name\":\"from json\"}");
  EXPECT_OUTCOME(c.Call(d, L"LoadFromJson", call, {VStr(json)}), S_OK, L"");
  EXPECT_EQ(IntAt(u"count"), 32);
  Bstr key(u"HKCU\\Software\\QkSettingsAutomationDispatch\\store");
  // Stores the 32 that came from the JSON; the load after the Reset has to bring exactly this
  // value back.
  EXPECT_OUTCOME(c.Call(d, L"SaveToRegistry", call, {VStr(key), VI4(0)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(d, L"SaveToRegistryEx", call, {VStr(key), VI4(0), VI4(1)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(d, L"Reset", call, {}), S_OK, L"");
  // After a Reset the old root is given up and asked for anew, so the reads below see the store's
  // current root. The new reference takes the place of the old one in the same variable.
  root->Release();
  ASSERT_EQ(wrapper->get_RootItem(&root), S_OK);
  // 3 is the count of a store just reset, so the 32 read after each load can't be left over from
  // before.
  EXPECT_EQ(IntAt(u"count"), 3);
  EXPECT_OUTCOME(c.Call(d, L"LoadFromRegistry", call, {VStr(key), VI4(0)}), S_OK, L"");
  EXPECT_EQ(IntAt(u"count"), 32);
  IStream* memory = SHCreateMemStream(nullptr, 0);
  EXPECT_OUTCOME(c.Call(d, L"SaveToFile", call, {VUnk(memory)}), S_OK, L"");
  EXPECT_OUTCOME(c.Call(d, L"Reset", call, {}), S_OK, L"");
  LARGE_INTEGER zero{};
  // Saving leaves the position behind the last byte written. Without going back to the start,
  // LoadFromFile would find nothing to read.
  memory->Seek(zero, STREAM_SEEK_SET, nullptr);
  EXPECT_OUTCOME(c.Call(d, L"LoadFromFile", call, {VUnk(memory), VBool(true)}), S_OK, L"");
  root->Release();
  ASSERT_EQ(wrapper->get_RootItem(&root), S_OK);
  EXPECT_EQ(IntAt(u"count"), 32);
  memory->Release();
  EXPECT_OUTCOME(c.Call(d, L"Reserved1", call, {}), E_NOTIMPL, L"");
  EXPECT_OUTCOME(c.Call(d, L"Reserved2", call, {}), E_NOTIMPL, L"");
  SHDeleteKeyW(HKEY_CURRENT_USER, L"Software\\QkSettingsAutomationDispatch");

  // A stream item filled from and read into the system's memory stream.
  IStream* source = SHCreateMemStream(reinterpret_cast<const BYTE*>("0123456789"), 10);
  ASSERT_EQ(root->SetStreamAt(W(u"blob"), source), S_OK);
  // Released before the item is read, so the ten bytes below must come from what the item itself
  // keeps alive.
  source->Release();
  IUnknown* got = nullptr;
  ASSERT_EQ(root->GetStreamAt(W(u"blob"), nullptr, &got), S_OK);
  IStream* stream = nullptr;
  ASSERT_EQ(got->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream)), S_OK);
  char buffer[16] = {};
  ULONG read = 0;
  // The shell's reader asks for exactly the bytes it wants.
  EXPECT_EQ(IStream_Read(stream, buffer, 10), S_OK);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  // All ten bytes have been read, so the stream is at its end; S_FALSE says that fewer bytes were
  // delivered than asked for.
  EXPECT_EQ(stream->Read(buffer, 4, &read), S_FALSE);
  stream->Release();
  got->Release();

  EXPECT_EQ(Uncalled(NamesBySlot(IID_IStoreAutomation), c), L"");
  d->Release();
}

class SettingsScript : public AutomationTest {
 protected:
  void SetUp() override {
    // The script engine is a COM object, so COM has to be running before the host starts. The host
    // starts last because it hands wrapper, which must exist by then, to the script under the name
    // store.
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    qk::err::RegisterStartupFacilities();
    CreateSettingsTypeInfoHolders();
    AutomationTest::SetUp();
    host.Start(L"JScript", {{L"store", wrapper}});
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the engine can still hold store objects and has to let go of them
    // before the fixture is torn down, and COM is closed last.
    host.Stop();
    AutomationTest::TearDown();
    qk::err::UnregisterStartupFacilities();
    CoUninitialize();
  }
  qk::test::ScriptHost host;
};

TEST_F(SettingsScript, BuildsChangesSavesAndReadsBack) {
  // Run executes the first text and returns the value of the second as text. The files are
  // appended as a.pdf and b.pdf; MoveElements(1, 0, 1) then moves one element from index 1 to
  // index 0, so b.pdf comes first.
  EXPECT_EQ(host.Run(L"store.Reset();\n"
                     L"var root = store.RootItem;\n"
                     L"root.SetIntAt('count', 41);\n"
                     L"root.SetStringAt('name', 'scripted');\n"
                     L"root.Member('window').SetIntAt('left', -5);\n"
                     L"root.Member('flag').Value = true;\n"
                     L"var files = root.Member('files');\n"
                     L"files.Append(5).String = 'a.pdf';\n"
                     L"files.Append(5).String = 'b.pdf';\n"
                     L"files.MoveElements(1, 0, 1);\n",
                     L"root.GetIntAt('count', 0) + ' ' + files.Member(0).String"),
            L"41 b.pdf");
  // Continues with the state and the variables of the first program. Each Reset between saving and
  // loading proves that the values come from the saved copy: fresh reads 3, the others 41. The
  // root is fetched again after each load. The backslashes are escaped twice, for C++ and for
  // JScript, so four of them end up as one in the key.
  EXPECT_EQ(host.Run(L"var key = 'HKCU\\\\Software\\\\QkSettingsAutomationScript';\n"
                     L"store.SaveToRegistry(key, 0);\n"
                     L"var json = store.SaveToJson(0);\n"
                     L"store.Reset();\n"
                     L"var fresh = store.RootItem.GetIntAt('count', 0);\n"
                     L"store.LoadFromRegistry(key, 0);\n"
                     L"root = store.RootItem;\n"
                     L"var fromRegistry = [root.GetIntAt('count', 0), root.GetStringAt('name', ''),\n"
                     L"  root.GetIntAt('window.left', 0), root.GetBoolAt('flag', false),\n"
                     L"  root.GetStringAt('files[0]', '')].join();\n"
                     L"store.Reset();\n"
                     L"store.LoadFromJson(json);\n"
                     L"root = store.RootItem;\n"
                     L"var fromJson = [root.GetIntAt('count', 0), root.GetStringAt('name', ''),\n"
                     L"  root.GetIntAt('window.left', 0), root.GetBoolAt('flag', false),\n"
                     L"  root.Member('files').Count].join();\n",
                     L"fresh + ' | ' + fromRegistry + ' | ' + fromJson"),
            L"3 | 41,scripted,-5,true,b.pdf | 41,scripted,-5,true,2");
  SHDeleteKeyW(HKEY_CURRENT_USER, L"Software\\QkSettingsAutomationScript");
}

// A script that turns an item into text or a number asks for its default value: a scalar gives its value,
// a container refuses at once instead of handing back an object whose default value is itself again.
TEST_F(SettingsScript, AContainerAsAPlainValueIsAClearError) {
  // e.number is a signed integer; >>> 0 makes it unsigned, so that DISP_E_TYPEMISMATCH prints as
  // 80020005. Root and files are containers and fail, while count and the file entry give their
  // values. The holder contains the count item, and its text is followed through to 41. The last
  // item contains itself, so following it would never end; it must fail with the same error.
  EXPECT_EQ(host.Run(L"store.Reset();\n"
                     L"var root = store.RootItem;\n"
                     L"root.SetIntAt('count', 41);\n"
                     L"root.Member('files').Append(5).String = 'a.pdf';\n"
                     L"function plain(f) {\n"
                     L"  try { return 'ok ' + f(); } catch (e) { return 'error ' + (e.number >>> 0).toString(16); }\n"
                     L"}\n",
                     L"[plain(function () { return '' + root; }), plain(function () { return 1 + root; }),\n"
                     L" plain(function () { return '' + root.Member('files'); }),\n"
                     L" plain(function () { return '' + root.Member('count'); }),\n"
                     L" plain(function () { return '' + root.Member('files').Member(0); }),\n"
                     L" plain(function () { var h = root.Member('extra').Add('holder', 7); h.SetValue(root.Member('count'));\n"
                     L"                     return '' + h; }),\n"
                     L" plain(function () { var s = root.Member('extra').Add('self', 7); s.SetValue(s); return '' + s; })].join('|')"),
            L"error 80020005|error 80020005|error 80020005|ok 41|ok a.pdf|ok 41|error 80020005");
}

}  // namespace
}  // namespace qk::settings::test
