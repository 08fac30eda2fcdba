// The library's dual interface by name (Windows build): its type-library entry against the method
// table, every member through IDispatch::Invoke, and a JScript program that makes a document through
// the library, saves it to a file (QK_LIBRARY_SCRIPT_SAVED names it for the checks by qpdf on the
// build side) and reads it back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "PdfFileBuilder.h"
#include "io/MemoryStreams.h"
#include "pdf/document/LibraryAutomation.h"
#include "pdf/document/PdfDocument.h"
#include "pdf/document/PdfTypeInfo.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/objects/PdfObject.h"
#include "pdf/security/StandardSecurityHandler.h"
#include "support/PdfValueText.h"
#include "support/ScriptHost.h"
#include "support/TempFolder.h"

using namespace qk;
using namespace qk::pdf;

namespace {

// The interface half of the holder's type information (a dual interface's dispatch half has no slots).
ITypeInfo* InterfaceTypeInfo(com::TypeInfoHolder* holder) {
  ITypeInfo* dispatch = nullptr;
  EXPECT_EQ(holder->GetTypeInfo(0, 0, &dispatch), S_OK);
  if (!dispatch) return nullptr;
  ITypeInfo* info = dispatch;
  HREFTYPE ref = 0;
  // Index -1 asks a dual dispatch description for its interface half. When both calls succeed,
  // info holds that half with a reference of its own, so the dispatch half is given back here.
  // Otherwise info is still the dispatch pointer and its reference passes to the caller.
  if (SUCCEEDED(dispatch->GetRefTypeOfImplType(-1, &ref)) && SUCCEEDED(dispatch->GetRefTypeInfo(ref, &info)))
    dispatch->Release();
  // The caller owns one reference, whichever half is returned, and releases it.
  return info;
}

// Member names by slot from 7, and which of them are restricted.
void ReadMembers(ITypeInfo* info, std::vector<std::wstring>& bySlot, std::set<std::wstring>& restricted) {
  // A failed ASSERT leaves this helper alone, not the calling test. The caller then compares
  // whatever was filled in so far, so a broken description still shows up as a mismatch.
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
  // Filled with empty names first, so a slot that no function description claims stays visible as
  // L"" in the comparison with kMembers.
  bySlot.assign(attr->cFuncs, L"");
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FUNCDESC* fd = nullptr;
    ASSERT_EQ(info->GetFuncDesc(i, &fd), S_OK);
    BSTR name = nullptr;
    info->GetDocumentation(fd->memid, &name, nullptr, nullptr, nullptr);
    // oVft is a byte offset into the method table, and a pointer takes 8 bytes in a 64-bit build.
    // Offset 56 gives slot 7, the first one after the three methods of IUnknown and the four of
    // IDispatch.
    const size_t slot = static_cast<size_t>(fd->oVft / 8);
    // Checked before the subtraction below: slot is unsigned, so slot - 7 would wrap to a huge
    // index for an inherited method.
    ASSERT_GE(slot, 7u);
    ASSERT_LT(slot - 7, bySlot.size());
    bySlot[slot - 7] = name ? name : L"";
    // FUNCFLAG_FRESTRICTED marks members that are kept from scripts. EveryMemberByName expects
    // DISP_E_MEMBERNOTFOUND for the same names.
    if (fd->wFuncFlags & FUNCFLAG_FRESTRICTED) restricted.insert(bySlot[slot - 7]);
    SysFreeString(name);
    // The description belongs to the type information and goes back through the object that handed
    // it out, before the next one is fetched.
    info->ReleaseFuncDesc(fd);
  }
  info->ReleaseTypeAttr(attr);
}

// In method table order: the entry at index i stands for slot i + 7, so CreateDocument at index 28
// is slot 35, byte offset 280. A new member needs its name here at the matching position and a row
// in EveryMemberByName, which compares the names it called with this list.
const std::vector<std::wstring> kMembers = {
    L"RegisterFilter", L"UnregisterFilter", L"CreateDecoder", L"CreateEncoder", L"GetAtomW", L"GetAtomA",
    L"IsKnownNameW", L"IsKnownNameA", L"GetAtomText", L"GetAtomBytes", L"CreateFromVariant", L"CreateNull",
    L"CreateInteger", L"CreateInt64", L"CreateReal", L"CreateRealWithPrecision", L"CreateBool", L"CreateNameW",
    L"CreateNameA", L"CreateNameAtom", L"CreateTextW", L"CreateStringA", L"CreateArray", L"CreateDictionary",
    L"CreateStream", L"ParseObject", L"CreateFilterChain", L"Reserved", L"CreateDocument"};

// Compares the type library's own account of the interface, read slot by slot, with the list
// above. A member declared in another order would make callers through the method table reach the
// wrong method, even though calls by name still worked.
TEST(PdfLibraryTypeLibrary, SlotsMatchTheDeclarationsAndHoldersExist) {
  CreatePdfTypeInfoHolders();
  for (const IID* iid : {&IID_IPdfLibrary, &IID_IPdfDocument, &IID_IPdfObject, &IID_IDocumentLock,
                         &IID_IFilterReader, &IID_IFilterWriter, &IID_IFilterRegistry, &IID_IFilterChain,
                         &IID_ISecurityHandler, &IID_IStreamCipher, &IID_IStringCipher, &IID_IUnknown})
    EXPECT_NE(FindPdfTypeInfoHolder(*iid), nullptr);
  // IUnknown has a holder in the list above, while IDispatch is expected to have none.
  EXPECT_EQ(FindPdfTypeInfoHolder(IID_IDispatch), nullptr);
  ITypeInfo* info = InterfaceTypeInfo(FindPdfTypeInfoHolder(IID_IPdfLibrary));
  ASSERT_NE(info, nullptr);
  std::vector<std::wstring> bySlot;
  std::set<std::wstring> restricted;
  ReadMembers(info, bySlot, restricted);
  // ReadMembers copied the names into strings, so the type information can go before they are
  // compared.
  info->Release();
  EXPECT_EQ(bySlot, kMembers);
  // The members that scripts may not call. Each has a row in EveryMemberByName that expects a
  // refusal, so a change to this set means a change to those rows.
  const std::set<std::wstring> rawMembers = {L"RegisterFilter", L"GetAtomA",    L"IsKnownNameA", L"GetAtomBytes",
                                             L"CreateNameA",    L"CreateStringA", L"ParseObject"};
  EXPECT_EQ(restricted, rawMembers);
}

// Arguments; text is allocated and released by the test, the calls only borrow it.
VARIANT I4(LONG v) { VARIANT r{}; r.vt = VT_I4; r.lVal = v; return r; }
VARIANT R8(double v) { VARIANT r{}; r.vt = VT_R8; r.dblVal = v; return r; }
// VARIANT_TRUE is -1, not 1, which is why a true result turned into text reads "-1" in the table
// below.
VARIANT Bool(bool v) { VARIANT r{}; r.vt = VT_BOOL; r.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; return r; }
VARIANT Null() { VARIANT r{}; r.vt = VT_NULL; return r; }
// The text is a fresh allocation that CallByName does not free. Whoever calls Str clears the
// variant once, after the last call that uses it.
VARIANT Str(const wchar_t* text) { VARIANT r{}; r.vt = VT_BSTR; r.bstrVal = SysAllocString(text); return r; }
// Takes no reference, so the result must not be passed to VariantClear, and d has to outlive the
// call.
VARIANT Disp(IDispatch* d) { VARIANT r{}; r.vt = VT_DISPATCH; r.pdispVal = d; return r; }

// A member by name with arguments in reading order; the result as text (an object as its value).
HRESULT CallByName(IDispatch* d, const std::wstring& name, std::vector<VARIANT> args, std::string* text,
                   IDispatch** object = nullptr) {
  LPOLESTR n = const_cast<LPOLESTR>(name.c_str());
  DISPID id = DISPID_UNKNOWN;
  // An unknown name returns here, before text is cleared, so text keeps what an earlier call put
  // there.
  HRESULT hr = d->GetIDsOfNames(IID_NULL, &n, 1, 0, &id);
  if (FAILED(hr)) return hr;
  // DISPPARAMS wants the last argument first: {7, null, false} is passed as false, null, 7. The
  // copies are shallow, sharing text and object pointers with args, and so are not cleared here.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  VARIANT result;
  // Made empty before the call, so that the checks below and VariantClear have a defined value to
  // work on even if Invoke fails without writing a result.
  VariantInit(&result);
  hr = d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
  if (text) text->clear();
  // An IDispatch pointer is an IUnknown pointer too and shares its place in the union, so punkVal
  // serves both types.
  if (result.vt == VT_DISPATCH || result.vt == VT_UNKNOWN) {
    // A PDF object is described by its value. Other objects, such as a decoder or a document,
    // yield a null pointer here and become "<object>".
    if (PdfObject* o = com::QKOwnObject<PdfObject>(result.punkVal).get()) {
      if (text) *text = qk::pdf::test::Describe(o);
    } else if (text) {
      *text = "<object>";
    }
    // The query takes a reference for the caller, so the object outlives the clearing of result
    // below. The caller releases it.
    if (object) result.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(object));
  } else if (text && result.vt != VT_EMPTY) {
    VARIANT s;
    VariantInit(&s);
    // Numbers and booleans go through the system's conversion to text: 7 becomes "7" and
    // VARIANT_TRUE "-1". A value that cannot be converted leaves text empty. The loop narrows
    // character by character, which is enough for the ASCII values compared here.
    if (SUCCEEDED(VariantChangeType(&s, &result, 0, VT_BSTR)))
      for (const wchar_t* c = s.bstrVal; c && *c; ++c) *text += static_cast<char>(*c);
    VariantClear(&s);
  }
  VariantClear(&result);
  return hr;
}

class PdfLibraryDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    // The table creates decoders and encoders for FlateDecode and tries to unregister it, so the
    // built-in filters are registered before a test starts.
    FilterFactories::Instance().RegisterBuiltins();
    ASSERT_EQ(GetPdfLibrary()->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&library)), S_OK);
  }
  void TearDown() override {
    // The reference from SetUp goes before COM is closed. The pointer is null if SetUp stopped
    // early, because TearDown runs even then.
    if (library) library->Release();
    CoUninitialize();
  }
  IDispatch* library = nullptr;
};

// Runs one table of calls through IDispatch and records each name called. The closing comparison
// with kMembers makes a member without a row fail the test.
TEST_F(PdfLibraryDispatch, EveryMemberByName) {
  IDispatch* doc = nullptr;
  std::string text;
  ASSERT_EQ(CallByName(library, L"CreateDocument", {Null()}, &text, &doc), S_OK);
  ASSERT_NE(doc, nullptr);
  // A PDF null object: it comes from the library and has IDispatch, but it is no document. The
  // rows use it to tell a wrong kind of object from an absent one.
  IDispatch* notDocument = nullptr;
  ASSERT_EQ(CallByName(library, L"CreateNull", {}, &text, &notDocument), S_OK);
  // Kept in variables because several rows share the same text through shallow copies. Clearing a
  // row's argument inside the loop would leave the other rows with freed text.
  VARIANT type = Str(L"Type");
  VARIANT catalog = Str(L"Catalog");
  VARIANT ab = Str(L"Ab");
  VARIANT abc = Str(L"abc");
  struct Case {
    std::wstring name;
    std::vector<VARIANT> args;
    HRESULT status;
    std::string value;  // empty: not compared
  };
  // The order matters little, as the refused removal of FlateDecode leaves it in place for the
  // decoder rows that follow. The CreateInt64 row passes 2^40 as a double, a value that does not
  // fit in 32 bits.
  const Case cases[] = {
      {L"RegisterFilter", {I4(PdfAtoms::FlateDecode), Null(), I4(0)}, DISP_E_MEMBERNOTFOUND, ""},
      {L"UnregisterFilter", {I4(PdfAtoms::Crypt)}, S_FALSE, ""},
      {L"UnregisterFilter", {I4(PdfAtoms::FlateDecode)}, E_ACCESSDENIED, ""},
      {L"CreateDecoder", {I4(PdfAtoms::FlateDecode)}, S_OK, "<object>"},
      {L"CreateDecoder", {I4(PdfAtoms::Crypt)}, static_cast<HRESULT>(0x82141014u), ""},
      {L"CreateEncoder", {I4(PdfAtoms::Fl)}, S_OK, "<object>"},
      {L"GetAtomW", {type}, S_OK, std::to_string(PdfAtoms::Type)},
      {L"GetAtomA", {type, I4(4)}, DISP_E_MEMBERNOTFOUND, ""},
      {L"IsKnownNameW", {type}, S_OK, "-1"},
      {L"IsKnownNameA", {type, I4(4)}, DISP_E_MEMBERNOTFOUND, ""},
      {L"GetAtomText", {I4(PdfAtoms::Catalog)}, S_OK, "Catalog"},
      {L"GetAtomText", {I4(0)}, S_FALSE, ""},
      {L"GetAtomBytes", {I4(PdfAtoms::Catalog), Null(), I4(0)}, DISP_E_MEMBERNOTFOUND, ""},
      {L"CreateFromVariant", {I4(-3), Null(), Bool(false)}, S_OK, "-3"},
      {L"CreateFromVariant", {R8(1.5), Disp(doc), Bool(true)}, S_OK, "1.5"},
      // An object that is no document is refused at the door, whatever the member would do with it.
      {L"CreateFromVariant", {I4(1), Disp(notDocument), Bool(true)}, DISP_E_TYPEMISMATCH, ""},
      {L"CreateNull", {}, S_OK, "null"},
      {L"CreateInteger", {I4(7), Disp(doc), Bool(true)}, S_OK, "7"},
      {L"CreateInteger", {I4(7), Disp(notDocument), Bool(true)}, DISP_E_TYPEMISMATCH, ""},
      {L"CreateInteger", {I4(7), Disp(notDocument), Bool(false)}, DISP_E_TYPEMISMATCH, ""},
      {L"CreateInteger", {abc, Null(), Bool(false)}, DISP_E_TYPEMISMATCH, ""},
      {L"CreateInt64", {R8(1099511627776.0), Null(), Bool(false)}, S_OK, "1099511627776L"},
      {L"CreateReal", {R8(0.5), Null(), Bool(false)}, S_OK, "0.5"},
      {L"CreateRealWithPrecision", {R8(2.5), I4(3), Disp(doc), Bool(true)}, S_OK, "2.5"},
      {L"CreateBool", {Bool(true), Null(), Bool(false)}, S_OK, "true"},
      {L"CreateNameW", {catalog, Disp(doc), Bool(false)}, S_OK, "/Catalog"},
      {L"CreateNameA", {catalog, I4(7), Null(), Bool(false)}, DISP_E_MEMBERNOTFOUND, ""},
      {L"CreateNameAtom", {I4(PdfAtoms::Root), Null(), Bool(false)}, S_OK, "/Root"},
      {L"CreateNameAtom", {I4(1 << 30), Null(), Bool(false)}, static_cast<HRESULT>(0x82140001u), ""},
      {L"CreateTextW", {ab, Disp(doc), Bool(true)}, S_OK, "(Ab)"},
      {L"CreateStringA", {ab, I4(2), Null(), Bool(false)}, DISP_E_MEMBERNOTFOUND, ""},
      {L"CreateArray", {I4(2), Null(), Bool(false)}, S_OK, "[]"},
      {L"CreateDictionary", {Disp(doc), Bool(true)}, S_OK, "<<>>"},
      {L"CreateDictionary", {Disp(notDocument), Bool(true)}, DISP_E_TYPEMISMATCH, ""},
      {L"CreateStream", {Disp(doc)}, S_OK, ""},
      {L"CreateStream", {Null()}, E_INVALIDARG, ""},
      {L"ParseObject", {Disp(doc), abc, Bool(false)}, DISP_E_MEMBERNOTFOUND, ""},
      {L"CreateFilterChain", {}, S_OK, "<object>"},
      {L"Reserved", {}, E_NOTIMPL, ""},
      {L"CreateDocument", {Null()}, S_OK, "<object>"},
  };
  std::set<std::wstring> called;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.name.begin(), c.name.end()));
    EXPECT_EQ(CallByName(library, c.name, c.args, &text), c.status);
    if (!c.value.empty()) {
      EXPECT_EQ(text, c.value);
    }
    // Recorded whether or not the expectations held, so the final comparison reports members
    // without a row and not members that failed.
    called.insert(c.name);
  }
  // None missed: every member of the type library was called above.
  EXPECT_EQ(called, std::set<std::wstring>(kMembers.begin(), kMembers.end()));
  // These four own their text. The object arguments were borrowed, so doc and notDocument are
  // released separately, after the last call that used them.
  for (VARIANT* v : {&type, &catalog, &ab, &abc}) VariantClear(v);
  notDocument->Release();
  doc->Release();
}

class PdfLibraryScript : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
  void TearDown() override {
    // The script engine is a COM object and has to go before COM is closed. The tests also stop
    // the host themselves, so Stop must bear being called again.
    host.Stop();
    CoUninitialize();
  }
  // Runs one statement at a time, so that a failure names its line.
  void RunEach(const std::vector<const wchar_t*>& statements) {
    for (const wchar_t* statement : statements) {
      // The second argument is the expression whose value Run returns. Statements have no value of
      // interest here, so a constant fills the place.
      host.Run(statement, L"0");
      // The message names the statement and the first error. A failure leaves RunEach but not the
      // test that called it.
      ASSERT_TRUE(host.site.errors.empty()) << statement << L": " << host.site.errors.front();
    }
  }
  qk::test::ScriptHost host;
};

// Follows a document all the way round: built by a script, fetched out of the engine, saved to
// memory, written to disk, then opened again and read by a second script in a restarted engine.
TEST_F(PdfLibraryScript, MakesADocumentThatSavesAndReadsBack) {
  FilterFactories::Instance().RegisterBuiltins();
  host.Start(L"JScript", {{L"library", GetPdfLibrary()}});
  RunEach({
      L"var doc = library.CreateDocument(null);",
      L"var catalog = library.CreateDictionary(doc, true);",
      L"catalog.SetEntryW('Type', library.CreateNameW('Catalog', doc, false), false);",
      L"var pages = library.CreateDictionary(doc, true);",
      L"pages.SetEntryW('Type', library.CreateNameAtom(library.GetAtomW('Pages'), null, false), false);",
      L"pages.SetEntryW('Kids', library.CreateArray(0, doc, false), false);",
      L"pages.SetEntryW('Count', library.CreateInteger(0, doc, false), false);",
      L"catalog.SetEntryW('Pages', pages, false);",
      L"var data = library.CreateDictionary(doc, true);",
      L"data.SetEntryW('Answer', library.CreateInteger(42, doc, false), false);",
      L"data.SetEntryW('Big', library.CreateInt64(1099511627776, doc, false), false);",
      L"data.SetEntryW('Label', library.CreateTextW('Scripted \\u00e9', doc, false), false);",
      L"data.SetEntryW('Ratio', library.CreateRealWithPrecision(0.125, 3, doc, false), false);",
      L"data.SetEntryW('Flag', library.CreateBool(true, doc, false), false);",
      L"data.SetEntryW('Nothing', library.CreateNull(), false);",
      L"data.SetEntryW('Wide', library.CreateFromVariant(7, doc, false), false);",
      L"var list = library.CreateArray(2, doc, true);",
      L"list.InsertItem(library.CreateReal(0.5, null, false), 0, false);",
      L"list.InsertItem(library.CreateNameW('Two', null, false), 1, false);",
      L"data.SetEntryW('List', list, false);",
      L"catalog.SetEntryW('Data', data, false);",
      L"catalog.SetEntryW('Version', library.CreateInteger(2, doc, true), false);",
      L"doc.GetTrailer().SetEntryW('Root', catalog, false);",
  });
  // The script's document, saved to a file.
  VARIANT held;
  VariantInit(&held);
  EXCEPINFO ei{};
  // Evaluates the script's variable as an expression, which puts the document into held together
  // with a reference.
  ASSERT_EQ(host.parse->ParseScriptText(L"doc", nullptr, nullptr, nullptr, 0, 0, SCRIPTTEXT_ISEXPRESSION, &held, &ei),
            S_OK);
  ASSERT_TRUE(held.vt == VT_DISPATCH || held.vt == VT_UNKNOWN);
  // A plain pointer: held is what keeps the document for certain, so it is cleared after the save
  // and not before.
  PdfDocument* made = PdfDocument::DocumentBehind(held.punkVal).get();
  ASSERT_NE(made, nullptr);
  PdfWriter writer;
  io::GrowableMemoryStream out;
  ASSERT_EQ(out.Open(), io::kOk);
  // Save takes the address of a stream pointer, so the stream needs a pointer variable of its own.
  io::IoStream* slot = &out;
  bool touched = false;
  ASSERT_EQ(writer.Save(&slot, made, SaveOptions(), &touched), S_OK);
  VariantClear(&held);
  // Ends the first engine along with its variables, so the second script cannot reach the objects
  // that the first one made. The saved bytes stay in out.
  host.Stop();

  qk::test::TempFolder folder;
  std::u16string path = folder.Text() + u"\\made.pdf";
  // Each byte of the variable becomes one UTF-16 unit, which gives the right path for ASCII names.
  if (const char* named = std::getenv("QK_LIBRARY_SCRIPT_SAVED")) path.assign(named, named + std::strlen(named));
  {
    // The enclosing block closes the file, flushing what is buffered, before it is opened for
    // reading.
    std::ofstream file(std::filesystem::path(path), std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.GetBuffer()), static_cast<std::streamsize>(out.GetSize()));
    ASSERT_TRUE(file.good());
  }
  // Reopened from the file, read by a script through the document's interface.
  PdfDocument* reopened = PdfDocument::Create();
  ASSERT_NE(reopened, nullptr);
  OpenOptions options;
  ASSERT_EQ(OpenPdfFile(reopened, path.c_str(), options), S_OK);
  host.Start(L"JScript", {{L"library", GetPdfLibrary()}, {L"reopened", static_cast<IPdfDocument*>(reopened)}});
  RunEach({
      L"var data = reopened.GetRoot().GetEntryW('Data');",
      L"var list = data.GetEntryW('List');",
  });
  // Ten values joined by '|' are compared in one go. The defaults passed to the getters (0 or an
  // empty text) differ from the expected values, so an entry lost in saving or reading changes the
  // result.
  const std::wstring read = host.Run(
      L"", L"data.GetIntEntryW('Answer', 0) + '|' + data.GetEntryTextW('Label', '') + '|' + "
           L"data.GetRealEntryW('Ratio', 0) + '|' + data.GetBoolEntryW('Flag', 0) + '|' + "
           L"data.GetEntryTypeW('Nothing') + '|' + data.GetIntEntryW('Wide', 0) + '|' + list.GetCount() + '|' + "
           L"list.GetItemNameText(1, '') + '|' + reopened.GetRoot().GetIntEntryW('Version', 0) + '|' + "
           L"library.GetAtomText(reopened.GetRoot().GetEntryNameAtom(library.GetAtomW('Type'), 0, false))");
  EXPECT_TRUE(host.site.errors.empty()) << (host.site.errors.empty() ? L"" : host.site.errors.front());
  EXPECT_EQ(read, L"42|Scripted \u00e9|0.125|true|0|7|2|Two|2|Catalog");
  // The script holds the reopened document under two names, so the engine goes first and the
  // test's own reference last.
  host.Stop();
  reopened->Release();
}

// A script hands the stages objects of every wrong kind: itself and a cycle as a reader's source, other
// stages, a dictionary and a chain where a source, a chain or parameters belong, an object where a pixel
// record belongs. Each call throws instead of running, and the stages still work afterwards.
TEST_F(PdfLibraryScript, ObjectsOfTheWrongKindAreRefused) {
  FilterFactories::Instance().RegisterBuiltins();
  StandardSecurityHandler* handler = StandardSecurityHandler::Create();
  ASSERT_EQ(handler->SetupEncryption(4, 4, -4, true, 16, nullptr, 0, nullptr, 0, nullptr, 0), S_OK);
  host.Start(L"JScript", {{L"library", GetPdfLibrary()}, {L"handler", static_cast<ISecurityHandler*>(handler)}});
  // The status function turns a thrown error into text. JScript gives e.number as a signed 32-bit
  // value, and >>> 0 makes it unsigned: -2147024809 becomes 80070057, the code of E_INVALIDARG.
  RunEach({
      L"var flate = library.GetAtomW('FlateDecode');",
      L"function status(f) { try { f(); return 'ok'; } catch (e) { return (e.number >>> 0).toString(16); } }",
      L"var doc = library.CreateDocument(null), stream = library.CreateStream(doc);",
      L"var dict = library.CreateDictionary(null, false), chain = library.CreateFilterChain();",
      L"var r = library.CreateDecoder(flate), a = library.CreateDecoder(flate), b = library.CreateDecoder(flate);",
      L"var w = library.CreateEncoder(flate);",
      L"var other = library.CreateDocument(null), mine = library.CreateDictionary(doc, true);",
      L"var theirs = library.CreateDictionary(other, true);",
  });
  // The rows share one engine and depend on their order. a.Init(b) has to succeed for b.Init(a) to
  // close a cycle, and r.Skip fails with 80004005 (E_FAIL) while each earlier r.Init was refused
  // and r has no source. Code 80020005 is DISP_E_TYPEMISMATCH, given when an argument lacks the
  // declared interface.
  struct Case {
    const wchar_t* call;
    const wchar_t* status;  // the script's error number, or "ok"
  } cases[] = {
      // Cycles of sources are refused by the reader.
      {L"r.Init(r, null, null, 0)", L"82140001"},
      {L"a.Init(b, null, null, 0)", L"ok"},
      {L"b.Init(a, null, null, 0)", L"82140001"},
      // Objects without the declared interface never reach the member.
      {L"r.Init(w, null, null, 0)", L"80020005"},
      {L"r.Init(dict, null, null, 0)", L"80020005"},
      {L"r.Init(chain, null, null, 0)", L"80020005"},
      {L"r.Init(handler, null, null, 0)", L"80020005"},
      {L"r.Init(a, w, null, 0)", L"80020005"},
      {L"r.Init(a, chain, null, 0)", L"80020005"},
      {L"stream.OpenWriter(a, null, 0)", L"80020005"},
      {L"stream.OpenWriter(handler, null, 0)", L"80020005"},
      {L"stream.OpenWriter(dict, null, 0)", L"80020005"},
      {L"stream.OpenWriter(chain, dict, 0)", L"80020005"},
      {L"stream.SetData(dict, dict, null, 0)", L"80020005"},
      {L"chain.Add(flate, r)", L"80020005"},
      {L"chain.Add(flate, chain)", L"80020005"},
      {L"handler.WriteEncryptDict(null, r)", L"80020005"},
      {L"handler.WriteEncryptDict(null, chain)", L"80020005"},
      // The same refusals when the script uses the value, and another document's object.
      {L"var x = r.Init(r, null, null, 0)", L"82140001"},
      {L"var x = r.Init(w, null, null, 0)", L"80020005"},
      {L"r.Skip(10)", L"80004005"},
      {L"var x = r.Skip(10)", L"80004005"},
      {L"mine.SetEntryW('X', theirs, false)", L"80070057"},
      {L"var x = mine.SetEntryW('X', theirs, false)", L"80070057"},
      // The right kinds still work.
      {L"r.Init(a, dict, null, 0)", L"ok"},
      {L"r.Reset()", L"ok"},
      {L"chain.Add(flate, dict)", L"ok"},
      {L"stream.OpenWriter(chain, null, 0).Close()", L"ok"},
      {L"handler.WriteEncryptDict(null, dict)", L"ok"},
  };
  for (const Case& c : cases) {
    // Each row becomes the body of a function, as in status(function () { r.Reset(); }), so its
    // error is caught and a "var x" in it stays local.
    EXPECT_EQ(host.Run(L"", (std::wstring(L"status(function () { ") + c.call + L"; })").c_str()), c.status) << c.call;
    EXPECT_TRUE(host.site.errors.empty()) << c.call;
    // Emptied so that an error which escaped from one row is not reported again for the rows after
    // it.
    host.site.errors.clear();
  }
  host.Stop();
  // With the engine stopped, the test's own reference should be the one left. A refused call that
  // kept a reference to the handler would show here as a higher count.
  EXPECT_EQ(handler->RefCount(), 1);
  handler->Release();
}

// A script binds readers from the top down, far past what a chain may hold: each chain stops at the
// bound, and reading, resetting, skipping, forwarding and releasing the longest one all return.
TEST_F(PdfLibraryScript, ReadersBoundFromTheTopDownStayWithinTheBound) {
  FilterFactories::Instance().RegisterBuiltins();
  host.Start(L"JScript", {{L"library", GetPdfLibrary()}});
  // The last loop tries 19999 binds, each putting the next reader under the current one. Refusals
  // fall at i = 512, 1025 and so on, 38 in all, which leaves 19961. The chain under r[0] therefore
  // ends at r[512], which has no source.
  RunEach({
      L"function status(f) { try { f(); return 'ok'; } catch (e) { return (e.number >>> 0).toString(16); } }",
      L"var hex = library.GetAtomW('ASCIIHexDecode'), r = [], bound = 0;",
      L"for (var i = 0; i < 20000; i++) r.push(library.CreateDecoder(hex));",
      L"for (var i = 0; i + 1 < 20000; i++) if (status(function () { r[i].Init(r[i + 1], null, null, 0); }) == 'ok') bound++;",
  });
  // Chains of 513 stages: every 513th bind would put a 514th under a top.
  EXPECT_EQ(host.Run(L"", L"bound"), L"19961");
  // Resetting passes even though the chain ends without a source, while the skip after it needs
  // data and fails.
  EXPECT_EQ(host.Run(L"", L"status(function () { r[0].Reset(); })"), L"ok");
  EXPECT_EQ(host.Run(L"", L"status(function () { r[0].Skip(1); })"), L"80004005");  // the chain has no bottom
  EXPECT_EQ(host.Run(L"", L"status(function () { r[0].GetImageInfo(null, 1); })"), L"ok");
  // JScript lets go of objects when it collects. The first collection drops the array while top
  // still holds r[0], and the second gives up r[0], so the longest chain's release comes as a step
  // of its own.
  RunEach({L"var top = r[0]; r = null; CollectGarbage(); top = null; CollectGarbage();"});
  host.Stop();
}

}  // namespace
