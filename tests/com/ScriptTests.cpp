// A script engine that nobody here wrote drives our objects by name: the system's JScript engine,
// hosted through IActiveScript, gets a StringValue and the message log as named items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/AuxStringValue.h"
#include "com/ErrorFacility.h"
#include "com/MessageLog.h"
#include "support/ScriptHost.h"

using namespace qk;
using namespace qk::com;

namespace {

constexpr IID IID_IScriptTestSink = qk::GuidLiteral("0D3053CF-D12B-42D7-B19F-351444DB8E88");

// Each message becomes one line, level:text:code:param1, so a test can check a whole post against
// one string. Lines keep the order of arrival.
class Sink : public QKComObject<Sink, ILogSink> {
 public:
  STDMETHODIMP OnMessage(ULONG level, ILogMessage* message) override {
    BSTR text = nullptr;
    message->GetText(&text);
    LONG code = 0, param1 = 0;
    message->GetCode(&code);
    message->GetParam1(&param1);
    // A text left null is written as an empty field. Code comes before param1 here, whatever order
    // the posting call takes them in.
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

class Script : public testing::Test {
 protected:
  void SetUp() override {
    // S_FALSE, for a thread where COM is already initialised, passes too and needs its
    // CoUninitialize just as S_OK does.
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    qk::err::RegisterStartupFacilities();
    ASSERT_EQ(AuxServices::CreateStringValue(nullptr, &value), S_OK);
    log = QKCreate<MessageLog>();
    sink = QKCreate<Sink>();
    ASSERT_EQ(log->Subscribe(sink, -1), S_OK);
    // IStringValue carries its own IDispatch. IMessageLog's methods start right after IUnknown's,
    // so the engine reaches the log through a tear-off.
    host.Start(L"JScript", {{L"value", static_cast<IStringValue*>(value)}, {L"log", static_cast<IMessageLog*>(log)}});
  }
  // googletest runs this even when an ASSERT cut SetUp short, hence the null checks. The engine
  // stops while its named items still live, and COM goes last, after the fixture's references.
  void TearDown() override {
    host.Stop();
    if (log) {
      log->Unsubscribe(sink);
      log->Release();
    }
    if (sink) sink->Release();
    if (value) value->Release();
    qk::err::UnregisterStartupFacilities();
    CoUninitialize();
  }

  std::wstring Run(const wchar_t* statements, const wchar_t* expression) { return host.Run(statements, expression); }

  qk::test::ScriptHost host;
  StringValue* value = nullptr;
  MessageLog* log = nullptr;
  Sink* sink = nullptr;
};

TEST_F(Script, DrivesTheStringValueByName) {
  // Each result goes into a variable before the next write, because the closing expression is
  // evaluated after Clear.
  std::wstring r = Run(
      L"value.Text = 'hello';\n"
      L"var a = value.Text + ' world';\n"
      L"value.SetTextLen('abcdef', 3);\n"
      L"var b = value.Text, c = value.Length, e = value.IsEmpty;\n"
      L"value.Clear();\n"
      L"var f = value.IsEmpty;\n",
      L"a + '|' + b + '|' + c + '|' + e + '|' + f");
  EXPECT_EQ(r, L"hello world|abc|3|false|true");
  EXPECT_TRUE(host.site.errors.empty());
  EXPECT_EQ(value->Length(), 0);
  // The script's last write is seen from C++.
  Run(L"value.Text = 'set by script';", L"value.Length");
  EXPECT_EQ(std::u16string(value->Text()), u"set by script");
}

TEST_F(Script, DrivesTheMessageLogThroughItsTearOff) {
  // PostText takes param1 before the code, so 7, 42 arrives as 42:7. PostError is given no level
  // or text: the log's side supplies both. Its code, -2112614392, is 0x82141008 as a signed 32-bit
  // number.
  std::wstring r = Run(
      L"log.PostText(2, 'from script', 7, 42);\n"
      L"log.Post(1, 'full', 1, 2, 3, null, 4, null);\n"
      L"log.PostError(-2112614392, 5);\n",
      L"'done'");
  EXPECT_EQ(r, L"done");
  EXPECT_TRUE(host.site.errors.empty());
  ASSERT_EQ(sink->lines.size(), 3u);
  EXPECT_EQ(sink->lines[0], L"2:from script:42:7");
  EXPECT_EQ(sink->lines[1], L"1:full:2:1");
  EXPECT_EQ(sink->lines[2], L"1:Wrong password.:-2112614392:5");
}

TEST_F(Script, ScriptErrorsSurfaceAsFailures) {
  EXCEPINFO ei{};
  // Goes past Run to see the engine's HRESULT. The statement is valid syntax, so what fails is
  // finding the name when it runs.
  HRESULT hr = host.parse->ParseScriptText(L"log.NoSuchMethod();", nullptr, nullptr, nullptr, 0, 0, 0, nullptr, &ei);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_FALSE(host.site.errors.empty());
}

}  // namespace
