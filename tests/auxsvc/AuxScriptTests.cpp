// The auxiliary services through Automation (Windows build): the type library against the C++ method
// tables, and the system's JScript and VBScript engines driving the services object by name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "RecordingProgress.h"
#include "auxsvc/AuxTypeInfo.h"
#include "auxsvc/lists/Lists.h"
#include "auxsvc/objects/SubProgress.h"
#include "auxsvc/services/AuxServicesObject.h"
#include "auxsvc/services/OperationParams.h"
#include "auxsvc/services/PaperSizes.h"
#include "auxsvc/services/SettingsFromTemplate.h"
#include "auxsvc/undo/UndoStack.h"
#include "com/ErrorFacility.h"
#include "settings/automation/SettingsTypeInfo.h"
#include "settings/items/SettingsStore.h"
#include "settings/templates/TemplateLibrary.h"
#include "support/ScriptHost.h"

using namespace qk;
using namespace qk::auxsvc;

namespace {

// Each interface's members in method-table order after IDispatch's (dual) or IUnknown's (the others; their
// IDispatch is a tear-off) methods, a property's get and put both listed.
TEST(AuxTypeLibrary, SlotsMatchTheDeclarations) {
  CreateAuxTypeInfoHolders();
  // One row for each interface: its id and the names expected in its own slots, the inherited
  // slots left out. A property with a getter and a setter takes two slots, so its name stands
  // twice, as Signaled does for IWaitableEvent. Order matters, because each row is compared with a
  // list arranged by method-table offset.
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
      {&IID_IPageRange,
       {L"Kind", L"Kind", L"Parity", L"Parity", L"HasRanges", L"RangeText", L"RangeText", L"SourceText",
        L"HasPageList", L"GetPageList", L"SetPageList", L"CurrentPage", L"CurrentPage", L"GetCurrentPageRect",
        L"SetCurrentPageRect", L"HasCurrentPage", L"HasCurrentPageRect", L"SetCustom", L"GetCustom", L"HasCustomRect",
        L"IsReversed", L"IsReversed", L"PageCount", L"PageCount", L"Count", L"IsEmpty", L"Clear", L"Validate",
        L"SetRange", L"GetPageBits", L"GetPages", L"NextPage", L"Load", L"Save", L"CopyFrom"}},
      {&IID_IParameterSource, {L"Reserved", L"GetParameters"}},
      {&settings::IID_ITemplateLibrary, {L"Load"}},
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
      {&IID_IWaitableEvent, {L"Signaled", L"Signaled", L"Handle"}},
      {&IID_IUndoItem,
       {L"GetText", L"GetText2", L"GetText3", L"GetSize", L"InvalidateTexts", L"Merge", L"Redo", L"Undo"}},
      {&IID_IUndoStack,
       {L"_NewEnum", L"Item", L"Count", L"MaxCount", L"MaxCount", L"MaxSize", L"MaxSize", L"InvalidateTexts",
        L"Position", L"CanUndo", L"CanRedo", L"Undo", L"Redo", L"Clear", L"Lock", L"Unlock", L"AddUndoItem",
        L"IsGroupOpen", L"BeginGroup", L"BeginGroupById", L"EndGroup", L"ClearRedo", L"ChangeCount", L"LockCount",
        L"Sink", L"Sink", L"EndGroupEx"}},
      {&IID_IGeometryMath,
       {L"IsZeroD", L"IsZeroF", L"IsIdentityD", L"IsIdentityF", L"IsInvertibleD", L"IsInvertibleF", L"IsEqualD",
        L"IsEqualF", L"GetInverseDeterminantD", L"GetInverseDeterminantF", L"GetAverageScaleD", L"GetAverageScaleF",
        L"SetIdentityD", L"SetIdentityF", L"InvertD", L"InvertF", L"ConcatenateD", L"ConcatenateF", L"FromSegmentsD",
        L"FromSegmentsF", L"FromTrianglesD", L"FromTrianglesF", L"FromRectsD", L"FromRectsF", L"RotateD", L"RotateF",
        L"ScaleD", L"ScaleF", L"SkewD", L"SkewF", L"TranslateD", L"TranslateF", L"DecomposeD", L"TransformXYD",
        L"TransformXYF", L"TransformXYDF", L"TransformPointD", L"TransformPointF", L"TransformPointDF",
        L"TransformVectorD", L"TransformVectorF", L"TransformVectorDF", L"TransformRectD", L"TransformRectF",
        L"TransformRectDF", L"TransformExtentD", L"TransformExtentF", L"TransformExtentDF", L"IntersectRectsD",
        L"IntersectRectsF", L"RectsOverlapD", L"RectsOverlapF", L"UnionRectsD", L"UnionRectsF", L"RectsEqualD",
        L"RectsEqualF", L"NormalizeRectD", L"NormalizeRectF", L"RectContainsPointD", L"RectContainsPointF",
        L"TransformQuadD", L"TransformQuadF", L"TransformQuadDF", L"QuadContainsPointD", L"QuadContainsPointF",
        L"QuadsIntersectD", L"QuadsIntersectF", L"RectToQuadD", L"RectToQuadF", L"QuadBoundsD", L"QuadBoundsF"}},
      {&IID_IByteBuffer,
       {L"GetData", L"GetSize", L"GetCapacity", L"SetSize", L"Compact", L"Clear", L"Append", L"Assign", L"Reserve",
        L"Grow", L"ReadAt", L"WriteAt"}},
      {&IID_IProgress,
       {L"GetTotal", L"SetTotal", L"GetPosition", L"SetPosition", L"Operation7", L"Operation8", L"Operation9",
        L"Operation10", L"GetFlags", L"SetFlags", L"SetFlagsMasked", L"SaveFlags", L"RestoreFlags", L"QueryCancel",
        L"Operation17"}},
  };
  for (Itf& itf : itfs) {
    com::TypeInfoHolder* holder = FindAuxTypeInfoHolder(*itf.iid);
    if (holder == nullptr) holder = settings::FindSettingsTypeInfoHolder(*itf.iid);  // the template library
    ASSERT_NE(holder, nullptr);
    ITypeInfo* dispatch = nullptr;
    ASSERT_EQ(holder->GetTypeInfo(0, 0, &dispatch), S_OK);
    // The interface half of the dual interface carries the method-table offsets.
    ITypeInfo* info = dispatch;
    HREFTYPE ref = 0;
    // For a dual interface, index -1 names the interface half of the dispatch type; the dispatch
    // half is then released and info holds the reference to give back. For the others the call
    // fails and info stays equal to dispatch, so the single Release at the end of the loop body
    // fits both cases.
    if (SUCCEEDED(dispatch->GetRefTypeOfImplType(-1, &ref)) && SUCCEEDED(dispatch->GetRefTypeInfo(ref, &info)))
      dispatch->Release();
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    std::vector<std::wstring> bySlot(attr->cFuncs);
    // cbSizeVft is the size of the whole table in bytes, 8 for each pointer in a 64-bit build, and
    // cFuncs counts the interface's own methods. ITemplateLibrary has 7 slots from IDispatch and 1
    // of its own: 64 / 8 - 1 = 7. An interface based directly on IUnknown gives 3.
    const size_t firstSlot = attr->cbSizeVft / 8 - attr->cFuncs;
    EXPECT_EQ(firstSlot, attr->wTypeFlags & TYPEFLAG_FDUAL ? 7u : 3u);
    for (UINT i = 0; i < attr->cFuncs; ++i) {
      FUNCDESC* fd = nullptr;
      ASSERT_EQ(info->GetFuncDesc(i, &fd), S_OK);
      BSTR name = nullptr;
      info->GetDocumentation(fd->memid, &name, nullptr, nullptr, nullptr);
      // The functions are placed by offset, not by their index in the type library, as the two
      // orders may differ. Load of ITemplateLibrary has the offset 56, so its slot is 56 / 8 - 7 =
      // 0. An offset below the interface's own slots wraps round to a huge unsigned value, which
      // the next assertion catches.
      const size_t slot = fd->oVft / 8 - firstSlot;
      ASSERT_LT(slot, bySlot.size());
      bySlot[slot] = name ? name : L"";
      SysFreeString(name);
      info->ReleaseFuncDesc(fd);
    }
    info->ReleaseTypeAttr(attr);
    info->Release();
    // A slot that no function claimed is still an empty string, and two functions with one offset
    // leave another slot empty, so gaps and collisions show up here as well as wrong names.
    EXPECT_EQ(bySlot, itf.names);
  }
}

// Makes a list with the given factory and hands back only its enumerator, with a reference for the
// caller to release. The result is null when the factory does not return S_OK.
template <class List>
IUnknown* EnumeratorOfNew(HRESULT (*create)(List**)) {
  List* list = nullptr;
  IUnknown* e = nullptr;
  if (create(&list) == S_OK) {
    list->get__NewEnum(&e);
    list->Release();  // the enumerator holds its own reference
  }
  return e;
}

// No script can ask a list for its enumerator (_NewEnum is restricted), but a client that asks the
// enumerator for IDispatch gets one described by IEnumVARIANT.
TEST(AuxTypeLibrary, ListEnumeratorsAnswerIDispatchAsIEnumVariant) {
  CreateAuxTypeInfoHolders();
  // The test's own references to the lists are already gone, so each enumerator is what keeps its
  // list alive while it is questioned.
  IUnknown* enumerators[] = {EnumeratorOfNew(&CreateObjectList),     EnumeratorOfNew(&CreateObjectCollection),
                             EnumeratorOfNew(&CreateNumberList),     EnumeratorOfNew(&CreateIntegerList),
                             EnumeratorOfNew(&CreateStringList),     EnumeratorOfNew(&CreateSortableStringList)};
  for (IUnknown* e : enumerators) {
    ASSERT_NE(e, nullptr);
    IDispatch* d = nullptr;
    ASSERT_EQ(e->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
    UINT count = 0;
    EXPECT_EQ(d->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ITypeInfo* info = nullptr;
    ASSERT_EQ(d->GetTypeInfo(0, 0, &info), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualGUID(attr->guid, IID_IEnumVARIANT));
    info->ReleaseTypeAttr(attr);
    info->Release();
    d->Release();
    e->Release();
  }

  // Skip and Reset by name move the enumerator that the method table reads.
  INumberList* numbers = nullptr;
  ASSERT_EQ(CreateNumberList(&numbers), S_OK);
  const double values[] = {1.5, 2.5, 3.5};
  ASSERT_EQ(numbers->InsertArray(values, 3, -1), S_OK);
  IUnknown* unk = nullptr;
  ASSERT_EQ(numbers->get__NewEnum(&unk), S_OK);
  IEnumVARIANT* e = nullptr;
  // e and d are two interfaces of the same enumerator: d is driven by name, and e reads through
  // the method table. Both must share one position for the values below to come out.
  ASSERT_EQ(unk->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e)), S_OK);
  IDispatch* d = nullptr;
  ASSERT_EQ(unk->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
  // Looks the member up by name and invokes it as a method. A failed lookup is recorded with the
  // member's name but does not stop the call, which then goes on with DISPID_UNKNOWN. The result
  // is cleared here, so the caller sees only the status.
  auto call = [&](const wchar_t* member, VARIANT* args, UINT argCount) {
    LPOLESTR name = const_cast<LPOLESTR>(member);
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK) << member;
    DISPPARAMS params{args, nullptr, argCount, 0};
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr = d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    VariantClear(&result);
    return hr;
  };
  // Setting the type and the value is enough: a VT_I4 owns nothing, so it needs no VariantClear
  // either.
  VARIANT two;
  two.vt = VT_I4;
  two.lVal = 2;
  EXPECT_EQ(call(L"Skip", &two, 1), S_OK);
  VARIANT item;
  ULONG fetched = 0;
  // Skipping 2 of 1.5, 2.5 and 3.5 leaves the third value next. item needs no setup because Next
  // treats it as output, and a double owns nothing that would have to be cleared before the
  // variable is used again.
  ASSERT_EQ(e->Next(1, &item, &fetched), S_OK);
  EXPECT_EQ(item.dblVal, 3.5);
  EXPECT_EQ(call(L"Reset", nullptr, 0), S_OK);
  ASSERT_EQ(e->Next(1, &item, &fetched), S_OK);
  EXPECT_EQ(item.dblVal, 1.5);
  d->Release();
  e->Release();
  unk->Release();
  numbers->Release();
}

// A member passes in one of two ways: its name is not found, or it is found and the call is turned
// down with DISP_E_MEMBERNOTFOUND. The exact status matters, because a complaint about the number
// or type of the arguments would mean that the member itself is open to callers by name.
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

// Runs a test body once for each script engine, with the engine's name as the test parameter.
// SetUp brings up COM, then the error facilities, then the host with the services object under the
// name aux; TearDown undoes this in reverse.
class AuxScript : public testing::TestWithParam<const wchar_t*> {
 protected:
  void SetUp() override {
    // S_FALSE, which CoInitialize returns when COM is already up on this thread, counts as success
    // too and also needs its CoUninitialize.
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    qk::err::RegisterStartupFacilities();
    host.Start(GetParam(), {{L"aux", GetAuxServices()}});
  }
  void TearDown() override {
    // The engine is a COM object, so the host has to let it go before CoUninitialize. Leaving that
    // to the host's destructor would be too late, since the member is destroyed only after
    // TearDown has returned.
    host.Stop();
    qk::err::UnregisterStartupFacilities();
    CoUninitialize();
  }
  // Runs the statements, then gives the expression's value as text. Script globals last from one
  // call to the next, so a later call can use what an earlier one declared.
  std::wstring Run(const wchar_t* statements, const wchar_t* expression) { return host.Run(statements, expression); }
  bool IsJScript() const { return wcscmp(GetParam(), L"JScript") == 0; }

  qk::test::ScriptHost host;
};

TEST_P(AuxScript, ListsColoursAndPaperByName) {
  // Asked for natively first, as the default paper follows the locale and has no fixed value to
  // expect. The scripts must read the same number from aux.DefaultPaperSize.
  LONG paper = 0;
  GetDefaultPaperSize(&paper);
  std::wstring r;
  if (IsJScript()) {
    // Step by step, so that a failing step names itself.
    EXPECT_EQ(Run(L"var list = aux.CreateStringList();\n"
                  L"list.Insert('b', -1); list.Insert('a', 0); list.Insert('c', -1);",
                  L"list.Count"),
              L"3");
    // Index -1 appends and index 0 puts in front, so the list grows from b to a b to a b c.
    // Enumerator must then show that order.
    EXPECT_EQ(Run(L"var s = '';\n"
                  L"for (var e = new Enumerator(list); !e.atEnd(); e.moveNext()) s += e.item();",
                  L"s"),
              L"abc");
    // JScript walks this list with a second Enumerator variable, and the sum is 2.5 + 1 = 3.5, so
    // fractions have to survive both the insertion and the enumeration.
    EXPECT_EQ(Run(L"var numbers = aux.CreateNumberList(); numbers.Insert(2.5, -1); numbers.Insert(1, -1);\n"
                  L"var sum = 0;\n"
                  L"for (var en = new Enumerator(numbers); !en.atEnd(); en.moveNext()) sum += en.item();",
                  L"sum"),
              L"3.5");
    // Each digit of #F80 is doubled to FF, 88 and 00, and the parts are scaled to the range 0 to
    // 1: 136 / 255 = 0.533. Assigning t back checks that the text the object writes is text it can
    // also read.
    EXPECT_EQ(Run(L"var c = aux.CreateColor(0); c.Text = '#F80'; var t = c.Text; c.Text = t; var k = c.Kind;",
                  L"t + '|' + k"),
              L"RGB(1,0.533,0)|0");
    // The quotes hold b c together as one word and are not part of it. Item numbers start at 0, so
    // item 1 is the second word.
    EXPECT_EQ(Run(L"var words = aux.SplitText('a \"b c\" d'); var w = words.Item(1);", L"w"), L"b c");
    // The array has 70 bits, so a range of 20 from bit 60 is cut to bits 60 to 69, which makes 10.
    // The count of 1000 is likewise cut at the array's end.
    EXPECT_EQ(Run(L"var bits = aux.CreateBitArray(70); bits.SetRange(60, 20, true);", L"bits.CountSetBits(0, 1000)"),
              L"10");
    // Runs no new statements: the globals left by the steps above are joined in the layout that
    // the VBScript branch uses, so one expectation serves both engines.
    r = Run(L"", L"s + '|' + sum + '|' + t + '|' + k + '|' + w + '|' + bits.CountSetBits(0, 1000) + '|' + "
              L"aux.DefaultPaperSize");
  } else {
    // The same steps and values as in the other branch. For Each takes the place of Enumerator,
    // and a doubled quote is how VBScript writes a quote inside a string.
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
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(host.site.errors.empty()) << host.site.errors.front();
}

TEST_P(AuxScript, RawAddressMembersFail) {
  EXCEPINFO ei{};
  const wchar_t* code = IsJScript() ? L"aux.Free(4096);" : L"aux.Free 4096";
  // Given to the engine directly, because the test needs the status of the failed script and not
  // the value of an expression. 4096 is no block that Alloc returned, so the call has to be turned
  // down before Free acts on it.
  HRESULT hr = host.parse->ParseScriptText(code, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, &ei);
  EXPECT_TRUE(FAILED(hr));
}

// Every member a script may call with a text or a buffer and a separate count, each given a count
// larger than its data: the count stops at the data, or the member is not for scripts at all.
TEST_P(AuxScript, CountsLargerThanTheirDataStayWithinIt) {
  if (!IsJScript()) GTEST_SKIP() << "one engine is enough for the argument conversion";
  // Each row is a piece of script that leaves its result in r, and the text expected from it;
  // "refused" stands for a call that raised an error. The rows share the objects made below and
  // depend on their order: texts gets x and y in one row and is cut to one entry in a later one,
  // and numbers counts 1 after its InsertFrom only because the refused InsertArray added nothing.
  const wchar_t* const checks[][2] = {
      // The text's own length bounds the count.
      {L"v.SetTextLen('abc', 100000); r = v.Length + ':' + v.Text;", L"3:abc"},
      {L"v.SetTextLen('abc', 2147483647); r = v.Length;", L"3"},
      {L"v.SetTextLen('abcdef', 3); r = v.Text;", L"abc"},
      {L"v.SetTextLen('ab', -1); r = v.Text;", L"ab"},
      {L"v.SetTextLen('', 100000); r = v.Length + ':' + v.IsEmpty;", L"0:true"},
      // Raw buffers with a count are for native callers only.
      {L"r = aux.CreateSettingsFromTemplateText('<x/>', 100000, 'a');", L"refused"},
      {L"r = aux.LoadTemplateLibraryText('<x/>', 100000);", L"refused"},
      {L"r = aux.CreateByteBufferFrom(0, 100000);", L"refused"},
      {L"numbers.InsertArray(0, 100000, -1); r = numbers.Count;", L"refused"},
      {L"ints.InsertArray(0, 100000, -1); r = ints.Count;", L"refused"},
      {L"aux.CreateSettings().RootItem.ApplyTemplateText('<x/>', 100000, 'a');", L"refused"},
      // Copies and removals by a count take what the source holds.
      {L"texts.InsertFrom(two, 0, 100000, -1); r = texts.Count + ':' + texts.Item(1);", L"2:y"},
      {L"sorted.AddFrom(one, 0, 100000); r = sorted.Count;", L"1"},
      {L"numbers.InsertFrom(numbers2, 1, 100000, -1); r = numbers.Count + ':' + numbers.Item(0);", L"1:2.5"},
      {L"ints.InsertFrom(ints2, 0, 100000, -1); r = ints.Count;", L"2"},
      {L"texts.RemoveRange(1, 100000); r = texts.Count;", L"1"},
      {L"bits.SetRange(2, 100000, true); r = bits.Size + ':' + bits.CountSetBits(0, 100000);", L"8:6"},
      {L"var u = aux.CreateUndoStack(); u.Undo(100000, 0); u.Redo(100000, 0); r = u.Count + ':' + u.Position;",
       L"0:-1"},
  };
  // Makes the objects that the rows use. attempt runs one row with eval, after clearing r so that
  // no earlier result shows through, and turns an error into the word "refused", so the error does
  // not count as one of the host's. The check is an ASSERT because the rows mean nothing without
  // this setup.
  ASSERT_EQ(Run(L"var v = aux.CreateStringValue(''), r = '';\n"
                L"var numbers = aux.CreateNumberList(), numbers2 = aux.CreateNumberList();\n"
                L"numbers2.Insert(1.5, -1); numbers2.Insert(2.5, -1);\n"
                L"var ints = aux.CreateIntegerList(), ints2 = aux.CreateIntegerList();\n"
                L"ints2.Insert(4, -1); ints2.Insert(5, -1);\n"
                L"var texts = aux.CreateStringList(), two = aux.CreateStringList();\n"
                L"two.Insert('x', -1); two.Insert('y', -1);\n"
                L"var sorted = aux.CreateSortableStringList(), one = aux.CreateSortableStringList(); one.Add('p');\n"
                L"var bits = aux.CreateBitArray(8);\n"
                L"function attempt(code) { r = ''; try { eval(code); return String(r); } catch (e) { return 'refused'; } }",
                L"'ready'"),
            L"ready");
  ASSERT_TRUE(host.site.errors.empty()) << host.site.errors.front();
  for (const auto& check : checks) {
    std::wstring code = check[0];
    // The row goes inside a single-quoted JScript string, so each quote gets a backslash in front.
    // With a quote at index 2, the backslash lands at 2, the quote moves to 3 and the search goes
    // on at 4, so no quote is escaped twice. A backslash in a row would need the same care; the
    // rows above contain none.
    for (size_t at = 0; (at = code.find(L'\'', at)) != std::wstring::npos; at += 2) code.insert(at, 1, L'\\');
    // The attempt call is passed as the expression, with no statements before it, so its return
    // value is what Run hands back. The original row is added to the message because the escaped
    // one is hard to read.
    EXPECT_EQ(Run(L"", (L"attempt('" + code + L"')").c_str()), check[1]) << check[0];
  }
  EXPECT_TRUE(host.site.errors.empty()) << host.site.errors.front();
}

// A caller's undo item: answers by name through the type library and logs what the stack asks of it.
class ScriptUndoItem final : public com::QKDualComObject<ScriptUndoItem, IUndoItem> {
 public:
  // The log is borrowed: the items of a test write to the same string, which must outlive them.
  ScriptUndoItem(const wchar_t* name, std::wstring* log) : name_(name), log_(log) {}

  static com::TypeInfoHolder& TypeInfo() { return *FindAuxTypeInfoHolder(IID_IUndoItem); }
  // The caller owns the returned string; a null from SysAllocString is reported as out of memory.
  STDMETHODIMP GetText(BSTR* text) override { return (*text = SysAllocString(name_.c_str())) ? S_OK : E_OUTOFMEMORY; }
  STDMETHODIMP GetText2(BSTR* text) override { return GetText(text); }
  STDMETHODIMP GetText3(BSTR* text) override { return GetText(text); }
  STDMETHODIMP GetSize(ULONGLONG* size) override { return *size = 16, S_OK; }
  STDMETHODIMP InvalidateTexts() override { return S_OK; }
  STDMETHODIMP Merge(IUndoItem*) override { return S_FALSE; }
  STDMETHODIMP Redo(LONG argument) override { return Log(L"+", argument); }
  STDMETHODIMP Undo(LONG argument) override { return Log(L"-", argument); }

  static const com::QKInterfaceMapEntry* InterfaceMap() {
    static const com::QKInterfaceMapEntry map[] = {
        QK_INTERFACE_ENTRY(ScriptUndoItem, IUndoItem, IID_IUndoItem),
        QK_INTERFACE_ENTRY(ScriptUndoItem, IUndoItem, IID_IDispatch),
        QK_INTERFACE_MAP_END,
    };
    return map;
  }

 private:
  // Adds the item's name, + for redo or - for undo, the argument and a blank. Item c undone with
  // the argument 5 thus adds "c-5 ", and the order of the entries is the order of the calls.
  HRESULT Log(const wchar_t* what, LONG argument) {
    *log_ += name_ + what + std::to_wstring(argument) + L" ";
    return S_OK;
  }
  std::wstring name_;
  std::wstring* log_;
};

// The undo stack, event, geometry object and byte buffer as a script meets them through the services object.
// Geometry and byte buffers take records and raw pointers: a script can hold them, and a call with
// anything else fails as a script error instead of reaching the object.
TEST(AuxScriptObjects, UndoStackEventAndGeometryFromJScript) {
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  qk::err::RegisterStartupFacilities();
  CreateAuxTypeInfoHolders();
  std::wstring log;
  // The test keeps its own reference to each item until the block below has ended. That way the
  // host is stopped and destroyed before the items are given up and before COM is shut down.
  ScriptUndoItem* a = com::QKCreate<ScriptUndoItem>(L"a", &log);
  ScriptUndoItem* b = com::QKCreate<ScriptUndoItem>(L"b", &log);
  ScriptUndoItem* c = com::QKCreate<ScriptUndoItem>(L"c", &log);
  {
    qk::test::ScriptHost host;
    host.Start(L"JScript", {{L"aux", GetAuxServices()}, {L"a", a}, {L"b", b}, {L"c", c}});
    // The group with b and c counts as one entry beside a, so Count is 2 and not 3. IsGroupOpen is
    // read once inside the group and once after EndGroup.
    EXPECT_EQ(host.Run(L"var u = aux.CreateUndoStack();\n"
                       L"u.AddUndoItem(a, 0);\n"
                       L"u.BeginGroup('Group', '', ''); var open = u.IsGroupOpen;\n"
                       L"u.AddUndoItem(b, 0); u.AddUndoItem(c, 0);\n"
                       L"u.EndGroup(false);",
                       L"open + '|' + u.IsGroupOpen + '|' + u.Count"),
              L"true|false|2");
    // One undo step takes back the whole group. Position is the index of the last entry still
    // done, so it goes from 1 to 0 and returns to 1 with the redo. Item(1) is the group, which
    // answers with the text given to BeginGroup.
    EXPECT_EQ(host.Run(L"u.Undo(1, 5); var p = u.Position; var redo = u.CanRedo; u.Redo(1, 6);",
                       L"p + '|' + redo + '|' + u.Position + '|' + u.Item(1).GetText2()"),
              L"0|true|1|Group");
    // The enumerator goes over the stack's own entries, oldest first; b and c are inside the group
    // and do not appear by themselves.
    EXPECT_EQ(host.Run(L"var texts = '';\n"
                       L"for (var e = new Enumerator(u); !e.atEnd(); e.moveNext()) texts += e.item().GetText() + ';';",
                       L"texts"),
              L"a;Group;");
    // Undo goes through the group backwards and redo goes forwards. The undo argument 5 reaches
    // the items, while on redo they are given 0 although the script passed 6. Item a is missing
    // from the log because its entry was not undone.
    EXPECT_EQ(log, L"c-5 b-5 b+0 c+0 ");
    // Only items go onto the stack: a list is refused, not called as one.
    EXPECT_EQ(host.Run(L"var refused = false;\n"
                       L"try { u.AddUndoItem(aux.CreateStringList(), 0); } catch (x) { refused = true; }",
                       L"refused + '|' + u.Count"),
              L"true|2");

    // before is read ahead of the assignment, so the test sees that the event starts out
    // unsignaled and that setting the property changes it.
    EXPECT_EQ(host.Run(L"var ev = aux.CreateWaitableEvent(); var before = ev.Signaled; ev.Signaled = true;",
                       L"before + '|' + ev.Signaled + '|' + (ev.Handle != 0)"),
              L"false|true|true");
    // Both result variables start as "done" and change only in a catch, so a call that got through
    // would show. The typeof checks confirm that the script does hold both objects, and the
    // refusals are therefore about the arguments.
    EXPECT_EQ(host.Run(L"var g = aux.GetGeometryMath(); var bb = aux.CreateByteBuffer(4);\n"
                       L"var geometryCall = 'done', bufferCall = 'done';\n"
                       L"try { g.IsZeroD(1); } catch (x) { geometryCall = 'refused'; }\n"
                       L"try { bb.Append(1, 1); } catch (x) { bufferCall = 'refused'; }",
                       L"typeof g + '|' + typeof bb + '|' + geometryCall + '|' + bufferCall"),
              L"object|object|refused|refused");
    host.site.errors.clear();
    host.Stop();
  }
  for (ScriptUndoItem* item : {a, b, c}) item->Release();
  qk::err::UnregisterStartupFacilities();
  CoUninitialize();
}

TEST_P(AuxScript, PageRangesByName) {
  std::wstring r;
  if (IsJScript()) {
    // 8-10 and 1-3 are three pages each, so Count is 6 out of the 10. RangeText gives the ranges
    // back in the order in which they were written, not sorted.
    EXPECT_EQ(Run(L"var range = aux.CreatePageRange();\n"
                  L"range.PageCount = 10; range.Kind = 6; range.RangeText = '8-10, 1-3';",
                  L"range.RangeText + '|' + range.Count + '|' + range.HasRanges"),
              L"8-10, 1-3|6|true");
    // The list receives zero-based page indexes in the written order: pages 8 to 10 become 7, 8,
    // 9, and pages 1 to 3 become 0, 1, 2.
    EXPECT_EQ(Run(L"var pages = aux.CreateIntegerList(); range.GetPages(pages, false);\n"
                  L"var order = '';\n"
                  L"for (var e = new Enumerator(pages); !e.atEnd(); e.moveNext()) order += e.item() + ' ';",
                  L"order"),
              L"7 8 9 0 1 2 ");
    // Of the pages 8, 9, 10, 1, 2, 3 the odd ones are 9, 1 and 3, with the indexes 8, 0 and 2. The
    // expected order is 8 2 0, which is not the plain reverse of that list (2 0 8). The six
    // earlier entries of pages are gone, so GetPages replaces what the list held. The bit array
    // grows from 1 bit to 10, one for each page, with 3 of them set.
    EXPECT_EQ(Run(L"range.Parity = 4; range.IsReversed = true; range.GetPages(pages, true);\n"
                  L"var odd = '';\n"
                  L"for (var e2 = new Enumerator(pages); !e2.atEnd(); e2.moveNext()) odd += e2.item() + ' ';\n"
                  L"var bits = aux.CreateBitArray(1); range.GetPageBits(bits);",
                  L"odd + '|' + bits.Size + '|' + bits.CountSetBits(0, 100)"),
              L"8 2 0 |10|3");
    // The word none is not a page range: SourceText keeps what was assigned, while RangeText has
    // the length 0 and Count is 0. GetPages fills an integer list, so handing it a number list has
    // to raise an error.
    EXPECT_EQ(Run(L"var copy = aux.CreatePageRange(); copy.CopyFrom(range); copy.RangeText = 'none';\n"
                  L"var refused = 'no';\n"
                  L"try { range.GetPages(aux.CreateNumberList(), true); } catch (x) { refused = 'refused'; }",
                  L"copy.SourceText + '|' + copy.RangeText.length + '|' + copy.Count + '|' + refused"),
              L"none|0|0|refused");
    r = Run(L"", L"order + '|' + odd");
  } else {
    // The same ranges in a single VBScript run. The & operator turns each page number into text,
    // and the blank after each number matches what the JScript branch adds, so both reach the same
    // expected string.
    r = Run(L"Set range = aux.CreatePageRange()\n"
            L"range.PageCount = 10 : range.Kind = 6 : range.RangeText = \"8-10, 1-3\"\n"
            L"Set pages = aux.CreateIntegerList() : range.GetPages pages, False\n"
            L"order = \"\"\n"
            L"For Each p In pages\n order = order & p & \" \"\nNext\n"
            L"range.Parity = 4 : range.IsReversed = True : range.GetPages pages, True\n"
            L"odd = \"\"\n"
            L"For Each p In pages\n odd = odd & p & \" \"\nNext\n",
            L"order & \"|\" & odd");
  }
  EXPECT_EQ(r, L"7 8 9 0 1 2 |8 2 0 ");
  EXPECT_TRUE(host.site.errors.empty()) << host.site.errors.front();
}

TEST_P(AuxScript, RectangleAddressesAreOutOfReach) {
  EXCEPINFO ei{};
  // The second argument is a bare integer where the method wants a rectangle, and the script has
  // to fail on it. As in RawAddressMembersFail, the engine is called directly to get at the
  // status.
  const wchar_t* code = IsJScript() ? L"var rr = aux.CreatePageRange(); rr.SetCustom(1, 5);"
                                    : L"Set rr = aux.CreatePageRange() : rr.SetCustom 1, 5";
  HRESULT hr = host.parse->ParseScriptText(code, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, &ei);
  EXPECT_TRUE(FAILED(hr));
}

// Supplies the two values that GetParam returns, so each TEST_P above runs once under JScript and
// once under VBScript. IsJScript compares with the first of these names, so the spelling must stay
// the same in both places.
INSTANTIATE_TEST_SUITE_P(Engines, AuxScript, testing::Values(L"JScript", L"VBScript"));

// A script loads template text into a library (Wine's XML parser reads it) and asks the services object for
// stores from it.
TEST(AuxSettingsScript, TemplatesLoadedByAScript) {
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  qk::err::RegisterStartupFacilities();
  CreateAuxTypeInfoHolders();
  settings::CreateSettingsTypeInfoHolders();
  settings::TemplateLibrary* library = settings::TemplateLibrary::Create();
  ASSERT_NE(library, nullptr);
  // A second reference to the same object, on top of the one from Create; both are released at the
  // end of the test.
  IDispatch* lib = library->GetDispatch();
  {
    qk::test::ScriptHost host;
    host.Start(L"JScript", {{L"aux", GetAuxServices()}, {L"lib", lib}});
    // The string arrives in Load as a VT_BSTR and is parsed as text. The Root named params reaches
    // the sets objects and range through itemSet. Both failures carry E_INVALIDARG: no Root is
    // called nosuch, and 42 is neither text nor an object. JScript sees that status as the
    // negative number -2147024809, and >>> 0 makes it unsigned, so that it prints as 80070057.
    EXPECT_EQ(host.Run(L"lib.Load(\"<?xml version='1.0'?><CabTemplate>\" +\n"
                       L"  \"<ItemSet id='objects'><Item id='object' type='IUnknown'/></ItemSet>\" +\n"
                       L"  \"<ItemSet id='params'><Item id='Input' type='Array' itemSet='objects'/>\" +\n"
                       L"  \"<Item id='Output' type='IUnknown'/><Item id='Title' type='String' defVal='Draft'/>\" +\n"
                       L"  \"<Item id='Pages' type='Dictionary' itemSet='range'/></ItemSet>\" +\n"
                       L"  \"<ItemSet id='range'><Item id='Type' type='Int'/><Item id='Filter' type='Int'/>\" +\n"
                       L"  \"<Item id='Reversed' type='Bool'/><Item id='Text' type='String'/></ItemSet>\" +\n"
                       L"  \"<Root id='params' type='Dictionary' itemSet='params'/></CabTemplate>\");\n"
                       L"var missing = 'made';\n"
                       L"try { aux.CreateSettingsFromTemplate(lib, 'nosuch'); } catch (x) {\n"
                       L"  missing = (x.number >>> 0).toString(16); }\n"
                       L"var bad = 'loaded';\n"
                       L"try { lib.Load(42); } catch (x) { bad = (x.number >>> 0).toString(16); }",
                       L"missing + '|' + bad"),
              L"80070057|80070057");
    // A store from the library, handed out as its automation object; a page range saved into one of its
    // nodes and read back from it.
    EXPECT_EQ(host.Run(L"var store = aux.CreateSettingsFromTemplate(lib, 'params');\n"
                       L"var root = store.RootItem; var title = root.Member('Title').Value;\n"
                       L"var range = aux.CreatePageRange(); range.PageCount = 10; range.Kind = 6;\n"
                       L"range.RangeText = '2-3'; range.Save(root.Member('Pages'));\n"
                       L"var back = aux.CreatePageRange(); back.PageCount = 10; back.Load(root.Member('Pages'), 0);\n"
                       L"var json = store.SaveToJson(0);",
                       L"title + '|' + back.RangeText + '|' + back.Count + '|' + (json.indexOf('\"Text\":\"2-3\"') >= 0)"),
              L"Draft|2-3|2|true");
    // The library object itself given to an item as its template source.
    EXPECT_EQ(host.Run(L"var pages = root.Member('Pages'); pages.ApplyTemplate(lib, 'params');\n"
                       L"var refused = 'applied';\n"
                       L"try { pages.ApplyTemplate(aux.CreateNumberList(), 'params'); } catch (x) {\n"
                       L"  refused = (x.number >>> 0).toString(16); }",
                       L"pages.Member('Title').Value + '|' + refused"),
              L"Draft|80004005");
    // The failures provoked above were caught inside the scripts, so an entry here would come from
    // a step that was meant to work.
    EXPECT_TRUE(host.site.errors.empty()) << host.site.errors.front();
    host.Stop();
  }
  // From here on the same library is used natively, after the script host has gone. The store is
  // built from the item set params that the script loaded.
  settings::SettingsStore* store = nullptr;
  ASSERT_EQ(StoreFromLibrary(library, u"params", false, &store), S_OK);
  // root is used only up to UnlockRoot, and the store is released after that.
  settings::DataItemT* root = store->LockRoot();
  LONG count = -1;
  EXPECT_EQ(GetParamEntryCount(root, &count, true), S_FALSE);
  // The library serves as the object to store because it is at hand. S_FALSE came back before the
  // entry was set; afterwards the status is S_OK and the count is 1, for the one element of this
  // array.
  IUnknown* objects[] = {lib};
  EXPECT_EQ(SetParamEntry(root, objects, 1, false, true), S_OK);
  EXPECT_EQ(GetParamEntryCount(root, &count, false), S_OK);
  EXPECT_EQ(count, 1);
  // Called with no objects, to empty the entry again before the store is released.
  SetParamEntry(root, nullptr, 0, false, false);
  store->UnlockRoot();
  store->Release();
  lib->Release();
  library->Release();
  qk::err::UnregisterStartupFacilities();
  CoUninitialize();
}

// Run by ctest with LANG set: the default paper follows the locale Wine reports.
TEST(AuxLocale, DefaultPaperFollowsTheLocale) {
  // The variable carries the paper number expected for the chosen locale. Without it there is
  // nothing to compare with, so an ordinary run skips the test.
  const char* expected = std::getenv("QK_EXPECT_DEFAULT_PAPER");
  if (!expected) GTEST_SKIP() << "run with a locale by ctest";
  // Other tests in this program ask for the default paper too, so an answer remembered from them
  // has to be dropped before the locale is put to the test.
  ForgetDefaultPaperForTesting();
  LONG paper = 0;
  ASSERT_EQ(GetDefaultPaperSize(&paper), S_OK);
  EXPECT_EQ(paper, std::atol(expected));
}

// A script makes a sub-progress of the last one, 30,000 times, moves the last one and lets the chain go.
TEST(AuxScriptObjects, LongSubProgressChainsFromJScript) {
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  qk::err::RegisterStartupFacilities();
  CreateAuxTypeInfoHolders();
  // Lives on the stack, so the references that others hold to it must be gone before the test
  // returns. The check for one remaining reference at the end shows that the whole chain has let
  // go.
  RecordingParent parent;
  IProgress* progress = nullptr;
  ASSERT_EQ(CreateSubProgressSimple(&parent, 100, &progress), S_OK);
  {
    qk::test::ScriptHost host;
    host.Start(L"JScript", {{L"aux", GetAuxServices()}, {L"progress", progress}});
    // Each new link wraps the one before it with a size of 1.0, so p ends up 30,000 links away
    // from progress. The position 0.5 passes through those links unscaled, and progress, which has
    // the size 100, turns it into 0.5 * 100 = 50 for the parent.
    EXPECT_EQ(host.Run(L"var p = progress;\n"
                       L"for (var i = 0; i < 30000; i++) p = aux.CreateSubProgressSimple(p, 1.0);\n"
                       L"p.SetPosition(0.5);",
                       L"'moved'"),
              L"moved");
    EXPECT_EQ(parent.position, 50);
    // Setting p to null leaves the chain without an owner, and CollectGarbage makes JScript free
    // it now, while the host is still running, instead of at some later time. The whole depth is
    // then released in one go.
    host.Run(L"p = null; CollectGarbage();", L"0");
    EXPECT_TRUE(host.site.errors.empty()) << host.site.errors.front();
    host.Stop();
  }
  // The test's own reference, given up after the host's block has ended. The parent's count is
  // read only afterwards, since progress refers to the parent for as long as it lives.
  progress->Release();
  EXPECT_EQ(parent.refs, 1);
  qk::err::UnregisterStartupFacilities();
  CoUninitialize();
}

// The field report's script: each new list holds the enumerator of the one before (a tear-off over the
// enumerator, which holds its list), 30,000 deep; letting the last list go frees every one.
TEST(AuxScriptObjects, ListsHoldingEachOthersEnumeratorsFromJScript) {
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  qk::err::RegisterStartupFacilities();
  CreateAuxTypeInfoHolders();
  // Taken before the host exists and compared at the end. The test does not expect zero, as other
  // objects of the module may be alive already; what counts is that the script leaves none behind.
  const LONG live = com::QKComModule::Instance().GetLockCount();
  {
    qk::test::ScriptHost host;
    host.Start(L"JScript", {{L"aux", GetAuxServices()}});
    // After the loop l and top name the same list, so both have to be set to null before the
    // collector can free it. Any link that stayed alive would keep the lists below it alive as
    // well.
    EXPECT_EQ(host.Run(L"var top = aux.CreateObjectList();\n"
                       L"for (var i = 0; i < 30000; ++i) {\n"
                       L"  var l = aux.CreateObjectList(); l.Insert(top._NewEnum, -1); top = l;\n"
                       L"}\n"
                       L"l = null; top = null; CollectGarbage();",
                       L"'released'"),
              L"released");
    EXPECT_TRUE(host.site.errors.empty()) << host.site.errors.front();
    host.Stop();
  }
  // Read only after the host's block has ended, so that objects the engine still held do not count
  // as left behind.
  EXPECT_EQ(com::QKComModule::Instance().GetLockCount(), live);
  qk::err::UnregisterStartupFacilities();
  CoUninitialize();
}

}  // namespace
