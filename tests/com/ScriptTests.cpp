// A script engine that nobody here wrote drives our objects by name: the system's JScript engine,
// hosted through IActiveScript, gets a StringValue and the message log as named items.
#include <gtest/gtest.h>

#include <activscp.h>

#include <string>
#include <vector>

#include "com/AuxStringValue.h"
#include "com/ErrorFacility.h"
#include "com/MessageLog.h"

using namespace qk;
using namespace qk::com;

namespace {

constexpr IID IID_IScriptTestSink = qk::GuidLiteral("0D3053CF-D12B-42D7-B19F-351444DB8E88");

class Sink : public QKComObject<Sink, ILogSink> {
 public:
  STDMETHODIMP OnMessage(ULONG level, ILogMessage* message) override {
    BSTR text = nullptr;
    message->GetText(&text);
    LONG code = 0, param1 = 0;
    message->GetCode(&code);
    message->GetParam1(&param1);
    lines.push_back(std::to_wstring(level) + L":" + (text ? text : L"") + L":" + std::to_wstring(code) + L":" +
                    std::to_wstring(param1));
    SysFreeString(text);
    return S_OK;
  }
  static const QKInterfaceMapEntry* InterfaceMap() {
    static const QKInterfaceMapEntry map[] = {QK_INTERFACE_ENTRY(Sink, ILogSink, IID_IScriptTestSink),
                                              QK_INTERFACE_MAP_END};
    return map;
  }
  std::vector<std::wstring> lines;
};

// The host side of the engine: hands out the named items and records script errors.
class Site final : public IActiveScriptSite {
 public:
  Site(IUnknown* value, IUnknown* log) : m_value(value), m_log(log) {}

  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, __uuidof(IActiveScriptSite))) {
      *ppv = static_cast<IActiveScriptSite*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }   // lives on the test's stack
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetLCID(LCID* lcid) override {
    *lcid = 0x0409;
    return S_OK;
  }
  STDMETHODIMP GetItemInfo(LPCOLESTR name, DWORD mask, IUnknown** item, ITypeInfo** info) override {
    IUnknown* source = wcscmp(name, L"value") == 0 ? m_value : wcscmp(name, L"log") == 0 ? m_log : nullptr;
    if (!source) return TYPE_E_ELEMENTNOTFOUND;
    if (info) *info = nullptr;
    if (mask & SCRIPTINFO_IUNKNOWN) {
      // Scripts see the object through IDispatch: the dual interface or the tear-off.
      HRESULT hr = source->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(item));
      if (FAILED(hr)) return hr;
    }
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

  std::vector<std::wstring> errors;

 private:
  IUnknown* m_value;
  IUnknown* m_log;
};

class Script : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    qk::err::RegisterStartupFacilities();
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(L"JScript", &clsid);
    ASSERT_EQ(hr, S_OK) << "the JScript engine is not registered in this Wine prefix";
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IActiveScript),
                               reinterpret_cast<void**>(&engine)),
              S_OK);
    ASSERT_EQ(engine->QueryInterface(__uuidof(IActiveScriptParse), reinterpret_cast<void**>(&parse)), S_OK);
    ASSERT_EQ(AuxServices::CreateStringValue(nullptr, &value), S_OK);
    log = QKCreate<MessageLog>();
    sink = QKCreate<Sink>();
    ASSERT_EQ(log->Subscribe(sink, -1), S_OK);
    site = new Site(static_cast<IStringValue*>(value), static_cast<IMessageLog*>(log));
    ASSERT_EQ(engine->SetScriptSite(site), S_OK);
    ASSERT_EQ(parse->InitNew(), S_OK);
    ASSERT_EQ(engine->AddNamedItem(L"value", SCRIPTITEM_ISVISIBLE), S_OK);
    ASSERT_EQ(engine->AddNamedItem(L"log", SCRIPTITEM_ISVISIBLE), S_OK);
    ASSERT_EQ(engine->SetScriptState(SCRIPTSTATE_CONNECTED), S_OK);
  }
  void TearDown() override {
    if (engine) {
      engine->Close();
      if (parse) parse->Release();
      engine->Release();
    }
    if (log) {
      log->Unsubscribe(sink);
      log->Release();
    }
    if (sink) sink->Release();
    if (value) value->Release();
    delete site;
    qk::err::UnregisterStartupFacilities();
    CoUninitialize();
  }

  // Runs statements, then evaluates an expression; the expression's value as text.
  std::wstring Run(const wchar_t* statements, const wchar_t* expression) {
    EXCEPINFO ei{};
    HRESULT hr = parse->ParseScriptText(statements, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, &ei);
    EXPECT_EQ(hr, S_OK) << (site->errors.empty() ? L"" : site->errors.back());
    VARIANT result;
    VariantInit(&result);
    hr = parse->ParseScriptText(expression, nullptr, nullptr, nullptr, 0, 0, SCRIPTTEXT_ISEXPRESSION, &result, &ei);
    EXPECT_EQ(hr, S_OK) << (site->errors.empty() ? L"" : site->errors.back());
    VARIANT text;
    VariantInit(&text);
    std::wstring out = SUCCEEDED(VariantChangeType(&text, &result, 0, VT_BSTR)) && text.bstrVal ? text.bstrVal : L"";
    VariantClear(&text);
    VariantClear(&result);
    return out;
  }

  IActiveScript* engine = nullptr;
  IActiveScriptParse* parse = nullptr;
  StringValue* value = nullptr;
  MessageLog* log = nullptr;
  Sink* sink = nullptr;
  Site* site = nullptr;
};

TEST_F(Script, DrivesTheStringValueByName) {
  std::wstring r = Run(
      L"value.Text = 'hello';\n"
      L"var a = value.Text + ' world';\n"
      L"value.SetTextLen('abcdef', 3);\n"
      L"var b = value.Text, c = value.Length, e = value.IsEmpty;\n"
      L"value.Clear();\n"
      L"var f = value.IsEmpty;\n",
      L"a + '|' + b + '|' + c + '|' + e + '|' + f");
  EXPECT_EQ(r, L"hello world|abc|3|false|true");
  EXPECT_TRUE(site->errors.empty());
  EXPECT_EQ(value->Length(), 0);
  // The script's last write is seen from C++.
  Run(L"value.Text = 'set by script';", L"value.Length");
  EXPECT_EQ(std::u16string(value->Text()), u"set by script");
}

TEST_F(Script, DrivesTheMessageLogThroughItsTearOff) {
  std::wstring r = Run(
      L"log.PostText(2, 'from script', 7, 42);\n"
      L"log.Post(1, 'full', 1, 2, 3, null, 4, null);\n"
      L"log.PostError(-2112614392, 5);\n",
      L"'done'");
  EXPECT_EQ(r, L"done");
  EXPECT_TRUE(site->errors.empty());
  ASSERT_EQ(sink->lines.size(), 3u);
  EXPECT_EQ(sink->lines[0], L"2:from script:42:7");
  EXPECT_EQ(sink->lines[1], L"1:full:2:1");
  EXPECT_EQ(sink->lines[2], L"1:Wrong password.:-2112614392:5");
}

TEST_F(Script, ScriptErrorsSurfaceAsFailures) {
  EXCEPINFO ei{};
  HRESULT hr = parse->ParseScriptText(L"log.NoSuchMethod();", nullptr, nullptr, nullptr, 0, 0, 0, nullptr, &ei);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_FALSE(site->errors.empty());
}

}  // namespace
