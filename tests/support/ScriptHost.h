// A host for the system's script engines (Windows builds): named objects reach scripts through
// IDispatch, script errors are recorded, and Run evaluates statements then an expression as text.
#pragma once

#include <activscp.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qk::test {

// The host side of the engine: hands out the named items and records script errors. Lives in the test.
class ScriptSite final : public IActiveScriptSite {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, __uuidof(IActiveScriptSite))) {
      *ppv = static_cast<IActiveScriptSite*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetLCID(LCID* lcid) override {
    *lcid = 0x0409;
    return S_OK;
  }
  STDMETHODIMP GetItemInfo(LPCOLESTR name, DWORD mask, IUnknown** item, ITypeInfo** info) override {
    IUnknown* source = nullptr;
    for (const auto& [itemName, object] : items)
      if (itemName == name) source = object;
    if (!source) return TYPE_E_ELEMENTNOTFOUND;
    if (info) *info = nullptr;
    // Scripts see the object through IDispatch: the dual interface or the tear-off.
    if (mask & SCRIPTINFO_IUNKNOWN) return source->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(item));
    return S_OK;
  }
  STDMETHODIMP GetDocVersionString(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP OnScriptTerminate(const VARIANT*, const EXCEPINFO*) override { return S_OK; }
  STDMETHODIMP OnStateChange(SCRIPTSTATE) override { return S_OK; }
  STDMETHODIMP OnScriptError(IActiveScriptError* error) override {
    EXCEPINFO ei{};
    if (SUCCEEDED(error->GetExceptionInfo(&ei))) {
      errors.push_back(ei.bstrDescription ? ei.bstrDescription : L"(no description)");
      SysFreeString(ei.bstrSource);
      SysFreeString(ei.bstrDescription);
      SysFreeString(ei.bstrHelpFile);
    }
    return S_OK;
  }
  STDMETHODIMP OnEnterScript() override { return S_OK; }
  STDMETHODIMP OnLeaveScript() override { return S_OK; }

  std::vector<std::pair<std::wstring, IUnknown*>> items;  // no references held
  std::vector<std::wstring> errors;
};

// One engine over one site. Start and Stop run from the fixture's SetUp and TearDown.
struct ScriptHost {
  // The engine by its program id ("JScript", "VBScript") with the named items made visible.
  void Start(const wchar_t* engineName, std::vector<std::pair<std::wstring, IUnknown*>> items) {
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(engineName, &clsid), S_OK) << "the script engine is not registered in this Wine prefix";
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IActiveScript),
                               reinterpret_cast<void**>(&engine)),
              S_OK);
    ASSERT_EQ(engine->QueryInterface(__uuidof(IActiveScriptParse), reinterpret_cast<void**>(&parse)), S_OK);
    site.items = std::move(items);
    ASSERT_EQ(engine->SetScriptSite(&site), S_OK);
    ASSERT_EQ(parse->InitNew(), S_OK);
    for (const auto& item : site.items)
      ASSERT_EQ(engine->AddNamedItem(item.first.c_str(), SCRIPTITEM_ISVISIBLE), S_OK);
    ASSERT_EQ(engine->SetScriptState(SCRIPTSTATE_CONNECTED), S_OK);
  }

  void Stop() {
    if (!engine) return;
    engine->Close();
    if (parse) parse->Release();
    engine->Release();
    engine = nullptr;
    parse = nullptr;
  }

  // Runs statements, then evaluates an expression; the expression's value as text.
  std::wstring Run(const wchar_t* statements, const wchar_t* expression) {
    EXCEPINFO ei{};
    HRESULT hr = parse->ParseScriptText(statements, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, &ei);
    EXPECT_EQ(hr, S_OK) << (site.errors.empty() ? L"" : site.errors.back());
    VARIANT result;
    VariantInit(&result);
    hr = parse->ParseScriptText(expression, nullptr, nullptr, nullptr, 0, 0, SCRIPTTEXT_ISEXPRESSION, &result, &ei);
    EXPECT_EQ(hr, S_OK) << (site.errors.empty() ? L"" : site.errors.back());
    VARIANT text;
    VariantInit(&text);
    std::wstring out = SUCCEEDED(VariantChangeType(&text, &result, 0, VT_BSTR)) && text.bstrVal ? text.bstrVal : L"";
    VariantClear(&text);
    VariantClear(&result);
    return out;
  }

  // Calls a global function of the scripts with one object argument; its value as text ("" when the call
  // itself fails).
  std::wstring Call(const wchar_t* function, IDispatch* argument) {
    IDispatch* scripts = nullptr;
    if (FAILED(engine->GetScriptDispatch(nullptr, &scripts)) || !scripts) return L"";
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR name = const_cast<LPOLESTR>(function);
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_DISPATCH;
    arg.pdispVal = argument;
    DISPPARAMS params{&arg, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    std::wstring out;
    if (SUCCEEDED(scripts->GetIDsOfNames(IID_NULL, &name, 1, 0, &id)) &&
        SUCCEEDED(scripts->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr)) &&
        result.vt == VT_BSTR && result.bstrVal)
      out = result.bstrVal;
    VariantClear(&result);
    scripts->Release();
    return out;
  }

  IActiveScript* engine = nullptr;
  IActiveScriptParse* parse = nullptr;
  ScriptSite site;
};

}  // namespace qk::test
