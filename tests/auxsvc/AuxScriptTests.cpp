// The auxiliary services through Automation (Windows build): the type library against the C++ method
// tables, and the system's JScript and VBScript engines driving the services object by name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "auxsvc/AuxTypeInfo.h"
#include "auxsvc/services/AuxServicesObject.h"
#include "auxsvc/services/PaperSizes.h"
#include "com/ErrorFacility.h"
#include "support/ScriptHost.h"

using namespace qk;
using namespace qk::auxsvc;

namespace {

// Each interface's members in method-table order from slot 7 (a property's get and put both listed).
TEST(AuxTypeLibrary, SlotsMatchTheDeclarations) {
  CreateAuxTypeInfoHolders();
  struct Itf {
    const IID* iid;
    std::vector<std::wstring> names;
  } itfs[] = {
      {&IID_IObjectList,
       {L"_NewEnum", L"Item", L"Count", L"Clear", L"RemoveRange", L"Remove", L"Insert", L"IndexOf", L"InsertFrom",
        L"Assign"}},
      {&IID_IObjectCollection,
       {L"_NewEnum", L"Item", L"Count", L"Clear", L"RemoveRange", L"Insert", L"FindById", L"ForEach"}},
      {&IID_INumberList,
       {L"_NewEnum", L"Item", L"Item", L"Count", L"Clear", L"RemoveRange", L"Insert", L"InsertArray", L"InsertFrom",
        L"Assign"}},
      {&IID_IIntegerList,
       {L"_NewEnum", L"Item", L"Item", L"Count", L"Clear", L"RemoveRange", L"Insert", L"InsertArray", L"InsertFrom",
        L"Assign"}},
      {&IID_IStringList,
       {L"_NewEnum", L"Item", L"Item", L"Count", L"Clear", L"RemoveRange", L"Insert", L"InsertFrom", L"Assign"}},
      {&IID_ISortableStringList,
       {L"_NewEnum", L"Item", L"Count", L"Clear", L"RemoveRange", L"Add", L"Find", L"AddFrom", L"Assign"}},
      {&IID_IBitArray,
       {L"Bit", L"Bit", L"Size", L"IsEmpty", L"AnySet", L"Reset", L"SetRange", L"SetBitGrow", L"Assign", L"Or",
        L"And", L"Intersects", L"AndNot", L"IsEqual", L"CountSetBits"}},
      {&IID_IColorValue,
       {L"Kind", L"Kind", L"Text", L"Text", L"RGBValue", L"RGBValue", L"IsSpecial", L"GetRGB", L"SetRGB", L"GetCMYK",
        L"SetCMYK", L"GetGray", L"SetGray", L"GetComponents", L"CopyFrom", L"Clone", L"IsEqual", L"ComponentCount",
        L"GetComponentRange", L"GetLab", L"SetLab", L"GetHSL", L"SetHSL", L"GetHSV", L"SetHSV"}},
      {&IID_INameTable, {L"GetValue", L"DefaultValue", L"Count", L"GetEntry"}},
      {&IID_IHashedNameTable, {L"GetValueById", L"GetValue", L"DefaultValue", L"Count", L"GetEntry"}},
      {&IID_IAuxServices,
       {L"Alloc", L"Realloc", L"Free", L"Reserved", L"CreateSettings", L"CreateByteBuffer", L"CreateBitArray",
        L"CreateColor", L"CreateObjectCollection", L"CreateUndoStack", L"CreateObjectList", L"CreateStringList",
        L"CreateSortableStringList", L"CreateSubProgressSimple", L"CreateSettingsFromTemplateText",
        L"CreateStringValue", L"CreateWaitableEvent", L"CreateIntegerList", L"CreatePageRange", L"SplitText",
        L"CreateSettingsFromTemplateStream", L"FormatErrorText", L"IsCancelledError", L"IsInvalidArgError",
        L"IsNotImplementedError", L"GetPaperSize", L"GetInputCount", L"GetInputItem", L"SetInput", L"ClearInput",
        L"GetOutputCount", L"GetOutputItem", L"SetOutput", L"ClearOutput", L"ShowInFolder", L"CreateNumberList",
        L"GetMessageLog", L"GetGeometryMath", L"CreateNameTable", L"CreateHashedNameTable", L"CreateSubProgress",
        L"LoadTemplateLibrary", L"CreateSettingsFromTemplate", L"DefaultPaperSize", L"ProtectStringValue",
        L"UnprotectStringValue", L"ProtectBstr", L"UnprotectBstr", L"LoadTemplateLibraryText", L"OpenUrl",
        L"CreateByteBufferFrom"}},
  };
  for (Itf& itf : itfs) {
    com::TypeInfoHolder* holder = FindAuxTypeInfoHolder(*itf.iid);
    ASSERT_NE(holder, nullptr);
    ITypeInfo* dispatch = nullptr;
    ASSERT_EQ(holder->GetTypeInfo(0, 0, &dispatch), S_OK);
    // The interface half of the dual interface carries the method-table offsets.
    ITypeInfo* info = dispatch;
    HREFTYPE ref = 0;
    if (SUCCEEDED(dispatch->GetRefTypeOfImplType(-1, &ref)) && SUCCEEDED(dispatch->GetRefTypeInfo(ref, &info)))
      dispatch->Release();
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    std::vector<std::wstring> bySlot(attr->cFuncs);
    for (UINT i = 0; i < attr->cFuncs; ++i) {
      FUNCDESC* fd = nullptr;
      ASSERT_EQ(info->GetFuncDesc(i, &fd), S_OK);
      BSTR name = nullptr;
      info->GetDocumentation(fd->memid, &name, nullptr, nullptr, nullptr);
      const size_t slot = fd->oVft / 8 - 7;
      ASSERT_LT(slot, bySlot.size());
      bySlot[slot] = name ? name : L"";
      SysFreeString(name);
      info->ReleaseFuncDesc(fd);
    }
    info->ReleaseTypeAttr(attr);
    info->Release();
    EXPECT_EQ(bySlot, itf.names);
  }
}

TEST(AuxTypeLibrary, RawAddressMembersAreRestricted) {
  IDispatch* d = nullptr;
  ASSERT_EQ(GetAuxServices()->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
  for (const wchar_t* member : {L"Alloc", L"Realloc", L"Free", L"CreateByteBufferFrom"}) {
    LPOLESTR name = const_cast<LPOLESTR>(member);
    DISPID id = DISPID_UNKNOWN;
    if (d->GetIDsOfNames(IID_NULL, &name, 1, 0, &id) != S_OK) continue;
    VARIANT arg;
    arg.vt = VT_I4;
    arg.lVal = 0x1000;
    DISPPARAMS params{&arg, nullptr, 1, 0};
    EXPECT_EQ(d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND)
        << member;
  }
  d->Release();
}

class AuxScript : public testing::TestWithParam<const wchar_t*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    qk::err::RegisterStartupFacilities();
    host.Start(GetParam(), {{L"aux", GetAuxServices()}});
  }
  void TearDown() override {
    host.Stop();
    qk::err::UnregisterStartupFacilities();
    CoUninitialize();
  }
  std::wstring Run(const wchar_t* statements, const wchar_t* expression) { return host.Run(statements, expression); }
  bool IsJScript() const { return wcscmp(GetParam(), L"JScript") == 0; }

  qk::test::ScriptHost host;
};

TEST_P(AuxScript, ListsColoursAndPaperByName) {
  LONG paper = 0;
  GetDefaultPaperSize(&paper);
  std::wstring r;
  if (IsJScript()) {
    // Step by step, so that a failing step names itself.
    EXPECT_EQ(Run(L"var list = aux.CreateStringList();\n"
                  L"list.Insert('b', -1); list.Insert('a', 0); list.Insert('c', -1);",
                  L"list.Count"),
              L"3");
    EXPECT_EQ(Run(L"var s = '';\n"
                  L"for (var e = new Enumerator(list); !e.atEnd(); e.moveNext()) s += e.item();",
                  L"s"),
              L"abc");
    EXPECT_EQ(Run(L"var numbers = aux.CreateNumberList(); numbers.Insert(2.5, -1); numbers.Insert(1, -1);\n"
                  L"var sum = 0;\n"
                  L"for (var en = new Enumerator(numbers); !en.atEnd(); en.moveNext()) sum += en.item();",
                  L"sum"),
              L"3.5");
    EXPECT_EQ(Run(L"var c = aux.CreateColor(0); c.Text = '#F80'; var t = c.Text; c.Text = t; var k = c.Kind;",
                  L"t + '|' + k"),
              L"RGB(1,0.533,0)|0");
    EXPECT_EQ(Run(L"var words = aux.SplitText('a \"b c\" d'); var w = words.Item(1);", L"w"), L"b c");
    EXPECT_EQ(Run(L"var bits = aux.CreateBitArray(70); bits.SetRange(60, 20, true);", L"bits.CountSetBits(0, 1000)"),
              L"10");
    r = Run(L"", L"s + '|' + sum + '|' + t + '|' + k + '|' + w + '|' + bits.CountSetBits(0, 1000) + '|' + "
              L"aux.DefaultPaperSize");
  } else {
    r = Run(
        L"Set list = aux.CreateStringList()\n"
        L"list.Insert \"b\", -1 : list.Insert \"a\", 0 : list.Insert \"c\", -1\n"
        L"s = \"\"\n"
        L"For Each item In list\n s = s & item\nNext\n"
        L"Set numbers = aux.CreateNumberList() : numbers.Insert 2.5, -1 : numbers.Insert 1, -1\n"
        L"total = 0\n"
        L"For Each n In numbers\n total = total + n\nNext\n"
        L"Set c = aux.CreateColor(0) : c.Text = \"#F80\" : t = c.Text : c.Text = t : k = c.Kind\n"
        L"Set words = aux.SplitText(\"a \"\"b c\"\" d\") : w = words.Item(1)\n"
        L"Set bits = aux.CreateBitArray(70) : bits.SetRange 60, 20, True\n",
        L"s & \"|\" & total & \"|\" & t & \"|\" & k & \"|\" & w & \"|\" & bits.CountSetBits(0, 1000) & \"|\" & "
        L"aux.DefaultPaperSize");
  }
  // VBScript writes 3.5 with the locale's decimal separator; the test locale is en-US.
  EXPECT_EQ(r, L"abc|3.5|RGB(1,0.533,0)|0|b c|10|" + std::to_wstring(paper));
  EXPECT_TRUE(host.site.errors.empty()) << host.site.errors.front();
}

TEST_P(AuxScript, RawAddressMembersFail) {
  EXCEPINFO ei{};
  const wchar_t* code = IsJScript() ? L"aux.Free(4096);" : L"aux.Free 4096";
  HRESULT hr = host.parse->ParseScriptText(code, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, &ei);
  EXPECT_TRUE(FAILED(hr));
}

INSTANTIATE_TEST_SUITE_P(Engines, AuxScript, testing::Values(L"JScript", L"VBScript"));

// Run by ctest with LANG set: the default paper follows the locale Wine reports.
TEST(AuxLocale, DefaultPaperFollowsTheLocale) {
  const char* expected = std::getenv("QK_EXPECT_DEFAULT_PAPER");
  if (!expected) GTEST_SKIP() << "run with a locale by ctest";
  ForgetDefaultPaperForTesting();
  LONG paper = 0;
  ASSERT_EQ(GetDefaultPaperSize(&paper), S_OK);
  EXPECT_EQ(paper, std::atol(expected));
}

}  // namespace
