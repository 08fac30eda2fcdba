// A document's objects driven by the system's JScript engine through their IDispatch tear-offs: the
// script reads and changes values, dictionary entries, array items and stream data by name, and the
// test saves the result (where QK_SCRIPT_SAVED names a file, for the checks by qpdf on the build side).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "PdfFileBuilder.h"
#include "io/MemoryStreams.h"
#include "pdf/document/DocumentAutomation.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/filters/FilterTypeInfo.h"
#include "pdf/objects/PdfObjectAutomation.h"
#include "pdf/security/SecurityTypeInfo.h"
#include "support/ScriptHost.h"
#include "support/StringStream.h"

using namespace qk;
using namespace qk::pdf;

namespace {

// Bytes a script hands to SetData or receives from CopyDataTo: an IStream that scripts can hold (an
// IDispatch without members).
class ScriptBytes final : public IDispatch, public qk::test::StringStreamMethods {
 public:
  using StringStreamMethods::StringStreamMethods;
  // The object has two COM bases, IDispatch and IStream, each with its own method table, so the
  // casts decide which table a caller gets. IUnknown is answered with the IDispatch side, because
  // COM compares IUnknown pointers to tell whether two interfaces belong to one object.
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDispatch)) *ppv = static_cast<IDispatch*>(this);
    else if (IsEqualGUID(iid, IID_IStream) || IsEqualGUID(iid, IID_ISequentialStream)) *ppv = static_cast<IStream*>(this);
    else *ppv = nullptr;
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  // The count is a fixed number and Release destroys nothing: the objects are locals of the test.
  // Holding a pointer does not prolong their life, so the engine has to be stopped before they go
  // out of scope.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // No name resolves, so a script can hold the object and pass it on as an argument but cannot
  // call a member of it; the bytes are reached through QueryInterface for IStream.
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return DISP_E_MEMBERNOTFOUND;
  }
};

std::string SourceFile() {
  // The tests below count on these numbers: object 5 is fetched directly, Info has two entries,
  // the catalog has three (Type, Pages, Nums) and the content stream is 5 bytes long. Pages in
  // Info is a plain integer, unrelated to the catalog's entry of that name.
  qk::pdf::test::PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R /Nums [1 2 3] >>")
      .Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
      .Object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>")
      .Object(4, qk::pdf::test::StreamObjectText("", "BT ET"))
      .Object(5, "<< /Title (Draft) /Pages 9 >>")
      .Table("/Root 1 0 R /Info 5 0 R /ID [<0A0B> <0A0B>]");
  return b.text;
}

// The type library's method-table offsets agree with the C++ declarations, slot by slot from 3: the
// declarations in the headers keep the order of the names below.
TEST(PdfTypeLibrary, SlotsMatchTheDeclarations) {
  struct Itf {
    com::TypeInfoHolder* holder;
    std::vector<std::wstring> names;
  } itfs[] = {
      {&PdfObject::TypeInfo(),
       {L"GetType", L"IsIndirect", L"GetObjectNumber", L"GetGeneration", L"GetDocument", L"GetValue",
        L"GetInt", L"GetInt64", L"GetReal", L"GetRealPrecision", L"GetBool", L"GetText", L"GetBytes",
        L"GetStringData", L"GetStringFlags", L"SetStringFlags", L"GetTextAlias", L"GetNameBytes",
        L"GetNameAtom", L"_NewEnum", L"GetCount", L"GetItem", L"FindKeyW", L"FindKeyA", L"FindKeyAtom",
        L"GetEntryW", L"GetEntryA", L"GetEntryAtom", L"SetEntryW", L"SetEntryA", L"SetEntryAtom",
        L"SetIntEntryW", L"SetIntEntryA", L"SetIntEntryAtom", L"SetInt64EntryW", L"SetInt64EntryA",
        L"SetInt64EntryAtom", L"SetRealEntryW", L"SetRealEntryA", L"SetRealEntryAtom", L"SetBoolEntryW",
        L"SetBoolEntryA", L"SetBoolEntryAtom", L"SetNameEntryW", L"SetNameEntryA", L"SetNameEntryAtom",
        L"SetNameEntryAtomA", L"SetTextEntryW", L"SetStringEntryA", L"SetTextEntryAtom", L"SetStringEntryAtom",
        L"GetKeyText", L"GetKeyBytes", L"GetKeyAtom", L"GetEntryTypeW", L"GetEntryTypeA", L"GetEntryTypeAtom",
        L"GetIntEntryW", L"GetIntEntryA", L"GetIntEntryAtom", L"GetInt64EntryW", L"GetInt64EntryA",
        L"GetInt64EntryAtom", L"GetRealEntryW", L"GetRealEntryA", L"GetRealEntryAtom", L"GetBoolEntryW",
        L"GetBoolEntryA", L"GetBoolEntryAtom", L"GetEntryNameTextW", L"GetEntryNameAtom", L"GetEntryTextW",
        L"GetEntryTextAtom", L"GetEntryBytesAtom", L"InsertItem", L"InsertInt", L"InsertInt64", L"InsertReal",
        L"InsertBool", L"InsertNameW", L"InsertNameA", L"InsertNameAtom", L"InsertTextW", L"InsertStringA",
        L"InsertDoubleArray", L"InsertFloatArray", L"GetItemType", L"GetItemInt", L"GetItemInt64",
        L"GetItemReal", L"GetItemBool", L"GetItemNameText", L"GetItemNameAtom", L"GetItemText",
        L"GetItemBytes", L"GetStreamLength", L"OpenReader", L"OpenWriter", L"SetData", L"CopyDataTo",
        L"SetDataFrom", L"ReadData", L"OpenWriterKeepFilters", L"RemoveItems", L"RemoveValue", L"Clear",
        L"Compare", L"Clone", L"CopyFrom", L"RemoveKeyW", L"RemoveKeyAtom", L"RemoveKeyA", L"SetItem",
        L"SetItemInt", L"SetItemInt64", L"SetItemReal", L"SetItemBool", L"SetItemNameW", L"SetItemNameA",
        L"SetItemNameAtom", L"SetItemTextW", L"SetItemStringA", L"WriteTo", L"EmbedExternalData",
        L"IsExternal", L"GetFileOffset", L"IsInObjectStream"}},
      {&PdfDocument::TypeInfo(),
       {L"GetRoot", L"HasExtensions", L"GetVersion", L"Reserved", L"GetObject", L"GetNextObject",
        L"CreateStreamDecryptor", L"CreateStreamEncryptor", L"CreateStringDecryptor", L"CreateStringEncryptor",
        L"Lock", L"LockExclusive", L"Unlock", L"UnlockExclusive", L"IsLockedByCurrentThread",
        L"IsOwnedByCurrentThread", L"GetTrailer", L"GetInfo", L"GetMaxObjectNumber", L"GetFileId",
        L"RegenerateFileId", L"GetFlags", L"GetLinearizationDict"}},
      {&DocumentLockTearOff::TypeInfo(),
       {L"Lock", L"Unlock", L"LockExclusive", L"UnlockExclusive", L"Downgrade", L"Upgrade", L"GetLockState"}},
      {&FilterReaderTypeInfo(),
       {L"GetName", L"GetSource", L"GetFlags", L"GetImageInfo", L"Init", L"Reset", L"Read", L"Skip"}},
      {&FilterWriterTypeInfo(),
       {L"GetName", L"GetSink", L"GetFlags", L"Init", L"GetDecodeParms", L"Write", L"Close"}},
      {&FilterRegistryTypeInfo(), {L"CreateDecoder", L"CreateEncoder"}},
      {&FilterChainTypeInfo(), {L"Add", L"GetCount", L"GetName", L"GetParams"}},
      {&SecurityHandlerTypeInfo(),
       {L"CreateStreamDecryptor", L"CreateStreamEncryptor", L"CreateStringDecryptor", L"CreateStringEncryptor",
        L"WriteEncryptDict"}},
      {&StreamCipherTypeInfo(),
       {L"SetInput", L"SetOutput", L"Start", L"Process", L"Finish", L"GetInputLeft", L"GetOutputLeft"}},
      {&StringCipherTypeInfo(), {L"Process"}},
  };
  // Functions may be listed in any order, since each is placed by its own offset and not by the
  // loop index. The equal counts catch a method that only one side declares.
  for (Itf& itf : itfs) {
    ITypeInfo* info = nullptr;
    ASSERT_EQ(itf.holder->GetTypeInfo(0, 0, &info), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    ASSERT_EQ(attr->cFuncs, itf.names.size());
    for (UINT i = 0; i < attr->cFuncs; ++i) {
      FUNCDESC* fd = nullptr;
      ASSERT_EQ(info->GetFuncDesc(i, &fd), S_OK);
      BSTR name = nullptr;
      UINT count = 0;
      ASSERT_EQ(info->GetNames(fd->memid, &name, 1, &count), S_OK);
      // oVft is a byte offset into the method table, and the division by 8 takes pointers of 8
      // bytes, as in a 64-bit build. Slots 0 to 2 are QueryInterface, AddRef and Release. For
      // PdfObject, GetInt is names[6], so it must sit in slot 9, at offset 72.
      const size_t slot = static_cast<size_t>(fd->oVft / 8);
      // Checked before the subtraction below: slot is unsigned, and slot - 3 would wrap to a huge
      // index for a slot under 3.
      ASSERT_GE(slot, 3u);
      ASSERT_LT(slot - 3, itf.names.size());
      EXPECT_EQ(std::wstring(name), itf.names[slot - 3]) << "slot " << slot;
      SysFreeString(name);
      info->ReleaseFuncDesc(fd);
    }
    info->ReleaseTypeAttr(attr);
    info->Release();
  }
}

// Members that take a caller's buffer or array with a count are for native callers: a script's argument
// cannot carry the room the count claims. The rest stay reachable.
TEST(PdfObjectDispatch, BufferMembersAreNotForScripts) {
  qk::pdf::test::OpenedDocument opened(SourceFile());
  ASSERT_EQ(opened.status, S_OK);
  PdfObjectPtr info(opened.doc->GetObject(5));
  ASSERT_TRUE(info && info->Loaded());
  IDispatch* dispatch = nullptr;
  ASSERT_EQ(info->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  // Calls one member by name, without arguments. The name lookup is expected to succeed even for a
  // refused member, so the refusal shows in Invoke's result and not as an unknown name.
  auto call = [&](const wchar_t* name, VARIANT* result) {
    DISPID id = 0;
    LPOLESTR text = const_cast<LPOLESTR>(name);
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &text, 1, 0, &id), S_OK) << name;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    return dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, result, nullptr, nullptr);
  };
  for (const wchar_t* name : {L"GetBytes", L"GetStringData", L"GetNameBytes", L"GetKeyBytes", L"GetEntryBytesAtom",
                              L"InsertDoubleArray", L"InsertFloatArray", L"GetItemBytes"}) {
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(call(name, &result), DISP_E_MEMBERNOTFOUND) << name;
  }
  VARIANT count;
  VariantInit(&count);
  // The counter-check: a member without a buffer runs through the same path and returns Info's two
  // entries as a 32-bit integer. Without it the loop above would also pass if Invoke refused
  // everything.
  ASSERT_EQ(call(L"GetCount", &count), S_OK);
  EXPECT_EQ(count.vt, VT_I4);
  EXPECT_EQ(count.lVal, 2);
  dispatch->Release();
}

// Runs a test with COM initialized on its thread. The engine is itself a COM object, so the host
// is stopped before CoUninitialize. Stop has to stand being called twice, as a test may already
// have stopped the host.
class PdfObjectScript : public ::testing::Test {
 protected:
  // S_FALSE, for a thread that was initialized already, counts as success too, and it also needs
  // its CoUninitialize.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
  void TearDown() override {
    host.Stop();
    CoUninitialize();
  }
  qk::test::ScriptHost host;
};

// The members that take 8-bit text with a separate length: a script's text cannot be passed as such, so
// each is refused, however long the length, and the object stays as it was.
TEST_F(PdfObjectScript, ByteTextsWithALengthAreNotForScripts) {
  qk::pdf::test::OpenedDocument opened(SourceFile());
  ASSERT_EQ(opened.status, S_OK);
  PdfObjectPtr info(opened.doc->GetObject(5));
  ASSERT_TRUE(info && info->Loaded());
  host.Start(L"JScript", {{L"info", static_cast<IPdfObject*>(info.Get())}});
  // Each call claims a length of 100000 for a text of a few characters: a member that took it at
  // its word would read far past the end of the text.
  const wchar_t* const calls[] = {
      L"info.FindKeyA('Title', 100000)",
      L"info.GetEntryA('Title', 100000)",
      L"info.SetEntryA('K', 100000, info.GetEntryW('Title'), true)",
      L"info.SetIntEntryA('K', 100000, 1)",
      L"info.SetInt64EntryA('K', 100000, 1)",
      L"info.SetRealEntryA('K', 100000, 1.5, 2)",
      L"info.SetBoolEntryA('K', 100000, true)",
      L"info.SetNameEntryA('K', 100000, 'N', 100000)",
      L"info.SetNameEntryAtomA(1, 'N', 100000)",
      L"info.SetStringEntryA('K', 100000, 'abc', 100000, 0)",
      L"info.SetStringEntryAtom(1, 'abc', 100000, 0)",
      L"info.GetEntryTypeA('Title', 100000)",
      L"info.GetIntEntryA('Pages', 100000, 0)",
      L"info.GetInt64EntryA('Pages', 100000, 0)",
      L"info.GetRealEntryA('Pages', 100000, 0)",
      L"info.GetBoolEntryA('Pages', 100000, 0)",
      L"info.RemoveKeyA('Title', 100000)",
      L"info.InsertNameA('N', 100000, 0)",
      L"info.InsertStringA('abc', 100000, 0)",
      L"info.SetItemNameA(0, 'N', 100000)",
      L"info.SetItemStringA(0, 'abc', 100000)",
  };
  // Turns an exception into a text, so that a refused call is a normal result and leaves
  // host.site.errors empty. Run executes its first text and returns the value of its second, hence
  // the placeholder 0; the function stays defined for the later calls.
  host.Run(L"function attempt(f) { try { f(); return 'called'; } catch (e) { return 'refused'; } }", L"0");
  ASSERT_TRUE(host.site.errors.empty());
  for (const wchar_t* call : calls) {
    // The call is wrapped in a function so that it runs inside attempt's try block; as a plain
    // argument it would throw before attempt is entered.
    const std::wstring code = std::wstring(L"attempt(function () { ") + call + L"; })";
    EXPECT_EQ(host.Run(L"", code.c_str()), L"refused") << call;
  }
  // Had a setter worked, a new entry K would raise the count to 3; had RemoveKeyA worked, Title
  // would be missing and its text empty.
  EXPECT_EQ(host.Run(L"", L"info.GetCount() + '|' + info.GetEntryTextW('Title', '')"), L"2|Draft");
  EXPECT_TRUE(host.site.errors.empty()) << (host.site.errors.empty() ? L"" : host.site.errors.front());
}

TEST_F(PdfObjectScript, ScriptEditsAndSavesADocument) {
  qk::pdf::test::OpenedDocument opened(SourceFile());
  ASSERT_EQ(opened.status, S_OK);
  PdfObject* trailer = opened.doc->GetTrailer();
  ASSERT_NE(trailer, nullptr);
  ScriptBytes newContent("0 0 m 100 100 l S\n");
  ScriptBytes oldContent;
  host.Start(L"JScript", {{L"trailer", static_cast<IPdfObject*>(trailer)},
                          {L"newContent", static_cast<IDispatch*>(&newContent)},
                          {L"oldContent", static_cast<IDispatch*>(&oldContent)}});
  // One statement at a time, so that a failure names its line.
  const wchar_t* const statements[] = {
      L"var root = trailer.GetEntryW('Root');",
      L"var info = trailer.GetEntryW('Info');",
      L"var seen = info.GetEntryTextW('Title', '') + '|' + info.GetIntEntryW('Pages', 0) + '|' + root.GetCount();",
      L"info.SetTextEntryW('Title', 'Edited by script \\u00e9');",
      L"info.SetRealEntryW('Version', 1.25, 2);",
      L"root.SetBoolEntryW('Scripted', true);",
      L"root.SetNameEntryW('PageMode', 'UseOutlines');",
      L"var nums = root.GetEntryW('Nums');",
      L"nums.SetItemInt(1, 42);",
      L"nums.InsertTextW('four', 100);",
      L"nums.RemoveItems(0, 1);",
      L"var types = nums.GetItemType(0) + ',' + nums.GetItemType(2);",
      L"var page = root.GetEntryW('Pages').GetEntryW('Kids').GetItem(0);",
      L"var contents = page.GetEntryW('Contents');",
      L"contents.CopyDataTo(oldContent, -2, false);",
      L"var before = contents.GetIntEntryW('Length', -1);",
      L"contents.GetStreamLength();",  // a 64-bit result, which the engine keeps but cannot print
      L"contents.SetData(newContent, null, null, 0);",
      L"var keys = '';",
      L"for (var e = new Enumerator(info); !e.atEnd(); e.moveNext()) keys += e.item().GetType() + ';';",
  };
  // The statements share the engine's globals and build on each other, so the first error ends the
  // test. Nums goes from [1 2 3] to [1 42 3]; inserting at 100, past the end, appends, giving [1
  // 42 3 (four)]; removing one item at 0 leaves [42 3 (four)]. CopyDataTo and the first reading of
  // Length have to precede SetData, which replaces the old content.
  for (const wchar_t* statement : statements) {
    host.Run(statement, L"0");
    ASSERT_TRUE(host.site.errors.empty()) << statement << L": " << host.site.errors.front();
  }
  const std::wstring result = host.Run(L"", L"seen + '|' + types + '|' + before + '|' + contents.GetIntEntryW('Length', -1) + '|' + keys");
  EXPECT_TRUE(host.site.errors.empty()) << (host.site.errors.empty() ? L"" : host.site.errors.front());
  // Title was Draft, Pages 9, the catalog had 3 entries; items 42 (integer) and "four" (string); the
  // content stream's old length 5 and new 18; Info's values by storage order: Pages, Title, Version.
  EXPECT_EQ(result, L"Draft|9|3|1,5|5|18|1;5;2;");
  EXPECT_EQ(oldContent.data, "BT ET");
  trailer->Release();
  // The script still holds the two stream objects and parts of the document. TearDown would stop
  // the engine only after these locals are destroyed, and a reference does not keep the streams
  // alive, so the engine has to let go here.
  host.Stop();

  PdfWriter writer;
  io::GrowableMemoryStream out;
  ASSERT_EQ(out.Open(), io::kOk);
  // Save takes the address of a base-class pointer, and the address of a GrowableMemoryStream
  // pointer does not convert to that, so the pointer needs a variable of its own.
  io::IoStream* slot = &out;
  bool touched = false;
  ASSERT_EQ(writer.Save(&slot, opened.doc, SaveOptions(), &touched), S_OK);
  const std::string saved(reinterpret_cast<const char*>(out.GetBuffer()), static_cast<size_t>(out.GetSize()));
  qk::pdf::test::OpenedDocument back(saved);
  ASSERT_EQ(back.status, S_OK);
  // The search goes over the raw bytes, so it finds the entry only while the default SaveOptions
  // write the catalog as plain text and not inside a compressed stream.
  EXPECT_NE(saved.find("/Scripted true"), std::string::npos);
  // Binary mode keeps a newline at one byte; in text mode Windows would write two, and the file's
  // cross-reference offsets would no longer point at the objects.
  if (const char* path = std::getenv("QK_SCRIPT_SAVED")) std::ofstream(path, std::ios::binary) << saved;
}

}  // namespace
