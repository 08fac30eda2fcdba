// The library's creators, and the contract the settings file relies on: a document built through them,
// saved, checked by qpdf and read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>

#include "PdfFileBuilder.h"
#include "io/MemoryStreams.h"
#include "pdf/document/PdfLibraryObject.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/document/ProducerStamp.h"
#include "pdf/filters/FilterRegistry.h"
#include "pdf/filters/StreamObjects.h"
#include "qkcrt/QKString.h"
#include "support/PdfValueText.h"
#include "support/TempFolder.h"

namespace qk::pdf {
namespace {

using test::Describe;

// Values and whole documents are made through the one library instance, then checked by their text
// form, reference count and status code. Creators, VARIANT conversion, parsing and filter
// registration are exercised first, one test each. The two contract tests then pin atom and type
// numbers, and carry a settings-shaped document through build, save, reopen and comparison. An
// object handed out by a creator carries one reference, which the test releases, gives to a holder
// or passes to a container. Because the instance is shared, the filter test has to take back the
// registration it adds.
PdfLibraryObject& Library() { return PdfLibraryObject::Instance(); }

// A failed creation is recorded without stopping the test, so the result may be null. The caller
// owns the returned reference and ends with Release.
PdfDocument* LibraryDocument() {
  PdfDocument* doc = nullptr;
  EXPECT_EQ(Library().CreateDocument(&doc), S_OK);
  return doc;
}

TEST(PdfLibraryObject, CreatorsMakeFreeStandingAndIndirectObjects) {
  PdfDocument* doc = LibraryDocument();
  ASSERT_TRUE(doc);
  struct Case {
    const char* name;
    // Takes the document, the indirect flag and the result slot, so that one row can be run
    // free-standing, indirect and with bad arguments.
    std::function<HRESULT(PdfDocument*, bool, PdfObject**)> create;
    const char* value;
  };
  // Several rows pin an argument rule: any non-zero bool is true, a null wide name is the empty
  // name, length 3 cuts "Own Name" to "Own", an explicit length keeps a zero byte inside a string,
  // and -1 measures the text. Describe marks 64-bit integers with a trailing L.
  const Case cases[] = {
      {"integer", [](PdfDocument* d, bool i, PdfObject** o) { return Library().CreateInteger(-7, d, i, o); }, "-7"},
      {"int64", [](PdfDocument* d, bool i, PdfObject** o) { return Library().CreateInt64(1LL << 40, d, i, o); },
       "1099511627776L"},
      {"real", [](PdfDocument* d, bool i, PdfObject** o) { return Library().CreateReal(0.5, d, i, o); }, "0.5"},
      {"bool", [](PdfDocument* d, bool i, PdfObject** o) { return Library().CreateBool(2, d, i, o); }, "true"},
      {"nameW", [](PdfDocument* d, bool i, PdfObject** o) { return Library().CreateNameW(u"Catalog", d, i, o); },
       "/Catalog"},
      {"nameW null", [](PdfDocument* d, bool i, PdfObject** o) { return Library().CreateNameW(nullptr, d, i, o); },
       "/"},
      {"nameA", [](PdfDocument* d, bool i, PdfObject** o) { return Library().CreateNameA("Own Name", 3, d, i, o); },
       "/Own"},
      {"nameAtom",
       [](PdfDocument* d, bool i, PdfObject** o) { return Library().CreateNameAtom(PdfAtoms::Root, d, i, o); },
       "/Root"},
      {"textW", [](PdfDocument* d, bool i, PdfObject** o) { return Library().CreateTextW(u"Ab", d, i, o); }, "(Ab)"},
      {"stringA", [](PdfDocument* d, bool i, PdfObject** o) { return Library().CreateStringA("a\0b", 3, d, i, o); },
       "(a\\x00b)"},
      {"stringA measured",
       [](PdfDocument* d, bool i, PdfObject** o) { return Library().CreateStringA("xyz", -1, d, i, o); }, "(xyz)"},
      {"array", [](PdfDocument* d, bool i, PdfObject** o) { return Library().CreateArray(4, d, i, o); }, "[]"},
      {"dictionary", [](PdfDocument* d, bool i, PdfObject** o) { return Library().CreateDictionary(d, i, o); },
       "<<>>"},
  };
  // The highest number in use before the loop. Each successful indirect creation must take exactly
  // the next one, so the direct and failing calls in between may not use up a number.
  uint32_t number = doc->GetMaxObjectNumber();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfObject* o = reinterpret_cast<PdfObject*>(1);
    EXPECT_EQ(c.create(doc, false, nullptr), E_POINTER);
    // Free-standing creation needs no document. The assertion stops the test on failure because
    // the lines below dereference the result.
    ASSERT_EQ(c.create(nullptr, false, &o), S_OK);
    EXPECT_TRUE(o->IsDirect());
    EXPECT_EQ(o->RefCount(), 1);
    EXPECT_EQ(Describe(o), c.value);
    o->Release();
    // A non-null junk value, so that the null check after the failing call proves the creator
    // cleared the slot and did not merely leave it alone.
    o = reinterpret_cast<PdfObject*>(1);
    EXPECT_EQ(c.create(nullptr, true, &o), static_cast<HRESULT>(0x82140001u));
    EXPECT_EQ(o, nullptr);
    ASSERT_EQ(c.create(doc, true, &o), S_OK);
    EXPECT_TRUE(o->IsIndirectObject());
    EXPECT_EQ(o->ObjectNumber(), static_cast<int32_t>(++number));
    EXPECT_EQ(Describe(o), c.value);
    o->Release();
  }
  // Precision 1-15 is kept, free-standing and indirect; others give the default.
  for (bool indirect : {false, true}) {
    PdfObject* r = nullptr;
    ASSERT_EQ(Library().CreateRealWithPrecision(2.5, 3, doc, indirect, &r), S_OK);
    EXPECT_EQ(r->Precision(), 3u);
    r->Release();
    // 16 is just past the accepted range. The call still succeeds and the object reports precision
    // 0, the default.
    ASSERT_EQ(Library().CreateRealWithPrecision(2.5, 16, doc, indirect, &r), S_OK);
    EXPECT_EQ(r->Precision(), 0u);
    r->Release();
  }
  PdfObject* o = reinterpret_cast<PdfObject*>(1);
  // A null text with an explicit length of 1 is refused, unlike the null wide name above, which
  // has no length and gives "/".
  EXPECT_EQ(Library().CreateNameA(nullptr, 1, nullptr, false, &o), E_INVALIDARG);
  EXPECT_EQ(Library().CreateStringA(nullptr, 1, nullptr, false, &o), E_INVALIDARG);
  EXPECT_EQ(Library().CreateNameAtom(1 << 30, nullptr, false, &o), static_cast<HRESULT>(0x82140001u));
  EXPECT_EQ(o, nullptr);
  ASSERT_EQ(Library().CreateNull(&o), S_OK);
  EXPECT_EQ(o->RefCount(), 1);
  EXPECT_EQ(Describe(o), "null");
  o->Release();
  o = reinterpret_cast<PdfObject*>(1);
  // Streams have no direct form here: the creator takes no indirect flag, and a missing document
  // is an error.
  EXPECT_EQ(Library().CreateStream(nullptr, &o), E_INVALIDARG);
  EXPECT_EQ(o, nullptr);
  ASSERT_EQ(Library().CreateStream(doc, &o), S_OK);
  EXPECT_TRUE(o->AsStream());
  o->Release();
  doc->Release();
}

TEST(PdfLibraryObject, CreateFromVariant) {
  struct Case {
    VARTYPE vt;
    // Stored through the 64-bit member and read back through the one that vt selects, so only the
    // low bytes count for narrow types: 0xFB is -5 as VT_I1 but 251 as VT_UI1.
    int64_t bits;
    HRESULT status;
    const char* value;
  };
  // Unsigned 32-bit input keeps its bits and becomes a signed integer, so 0xFFFFFFFF reads as -1,
  // while 65535 from VT_UI2 fits unchanged. The 64-bit types stay 64-bit even for small values,
  // hence "5L". A null value marks a type that must be refused with the slot cleared.
  const Case cases[] = {
      {VT_UI2, 65535, S_OK, "65535"},          {VT_UI4, 0xFFFFFFFF, S_OK, "-1"},   {VT_I1, 0xFB, S_OK, "-5"},
      {VT_UI1, 0xFB, S_OK, "251"},             {VT_I2, 0xFFFE, S_OK, "-2"},        {VT_I4, -9, S_OK, "-9"},
      {VT_INT, 12, S_OK, "12"},                {VT_UINT, 0xFFFFFFFE, S_OK, "-2"},  {VT_I8, 1LL << 33, S_OK, "8589934592L"},
      {VT_UI8, 5, S_OK, "5L"},                 {VT_BOOL, -1, S_OK, "true"},        {VT_NULL, 0, S_OK, "null"},
      {VT_EMPTY, 0, E_INVALIDARG, nullptr},    {VT_CY, 0, E_INVALIDARG, nullptr},  {VT_DISPATCH, 0, E_INVALIDARG, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vt);
    VARIANT v;
    VariantInit(&v);
    v.vt = c.vt;
    v.llVal = c.bits;
    PdfObject* o = reinterpret_cast<PdfObject*>(1);
    EXPECT_EQ(Library().CreateFromVariant(&v, nullptr, false, &o), c.status);
    if (c.value) {
      ASSERT_TRUE(o);
      EXPECT_EQ(Describe(o), c.value);
      o->Release();
    } else {
      EXPECT_EQ(o, nullptr);
    }
  }
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_R8;
  r.dblVal = 1.25;
  VARIANT byRef;
  VariantInit(&byRef);
  // The outer variant holds only a pointer to r, so r must outlive the call. The conversion
  // follows it and makes a real from the inner 1.25.
  byRef.vt = VT_BYREF | VT_VARIANT;
  byRef.pvarVal = &r;
  PdfObject* o = nullptr;
  PdfDocument* doc = LibraryDocument();
  ASSERT_EQ(Library().CreateFromVariant(&byRef, doc, true, &o), S_OK);
  EXPECT_TRUE(o->IsIndirectObject());
  EXPECT_EQ(Describe(o), "1.25");
  o->Release();
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(reinterpret_cast<const OLECHAR*>(u"caf\u00e9"));
  ASSERT_EQ(Library().CreateFromVariant(&text, nullptr, false, &o), S_OK);
  QKString decoded;
  // Decoded before comparing, so the check does not depend on which byte encoding the creator
  // picked for the accented letter.
  EXPECT_EQ(DecodePdfText(o->StringData()->bytes, o->StringData()->length, decoded, 3), S_OK);
  EXPECT_EQ(std::u16string(decoded.Text()), u"caf\u00e9");
  o->Release();
  // Frees the BSTR, which the variant owns.
  VariantClear(&text);
  // Indirect without a document: E_INVALIDARG here, unlike the other creators.
  EXPECT_EQ(Library().CreateFromVariant(&r, nullptr, true, &o), E_INVALIDARG);
  EXPECT_EQ(Library().CreateFromVariant(nullptr, nullptr, false, &o), E_INVALIDARG);
  doc->Release();
}

TEST(PdfLibraryObject, ParseObject) {
  PdfObject* o = nullptr;
  ASSERT_EQ(Library().ParseObject(nullptr, "<< /Type /Catalog >>", false, &o), S_OK);
  ASSERT_TRUE(o->DictData());
  // Type is a predefined atom, so it is counted among the atom keys.
  EXPECT_EQ(o->DictData()->atomKeyCount, 1u);
  EXPECT_EQ(o->NameEntry(PdfAtoms::Type, 0), PdfAtoms::Catalog);
  o->Release();
  // "R" makes a reference only inside a container.
  ASSERT_EQ(Library().ParseObject(nullptr, "5 0 R", false, &o), S_OK);
  // Parsing stops after the first value and still succeeds: the "0 R" left over is not an error.
  EXPECT_EQ(Describe(o), "5");
  o->Release();
  PdfDocument* doc = LibraryDocument();
  ASSERT_EQ(Library().ParseObject(doc, "[1 (two) /Three]", true, &o), S_OK);
  EXPECT_TRUE(o->IsIndirectObject());
  EXPECT_EQ(Describe(o), "[1 (two) /Three]");
  o->Release();
  EXPECT_EQ(Library().ParseObject(nullptr, nullptr, false, &o), E_INVALIDARG);
  // Indirect without a document gives E_INVALIDARG, as in CreateFromVariant and not the status of
  // the typed creators.
  EXPECT_EQ(Library().ParseObject(nullptr, "1", true, &o), E_INVALIDARG);
  EXPECT_EQ(Library().ParseObject(nullptr, "1", false, nullptr), E_POINTER);
  doc->Release();
}

TEST(PdfLibraryObject, FilterRegistrationsNewestFirst) {
  // Must come first: the decoders asked for below are the built-in ones.
  FilterFactories::Instance().RegisterBuiltins();
  for (PdfAtom atom : {PdfAtoms::FlateDecode, PdfAtoms::Fl}) {
    IFilterReader* reader = nullptr;
    EXPECT_EQ(Library().CreateDecoder(atom, &reader), S_OK);
    ASSERT_TRUE(reader);
    reader->Release();
  }
  IFilterReader* reader = nullptr;
  // Crypt has no decoder to create here, and this has a status of its own.
  EXPECT_EQ(Library().CreateDecoder(PdfAtoms::Crypt, &reader), static_cast<HRESULT>(0x82141014u));
  FilterRegistry* second = FilterRegistry::Create();
  // Goes on top of the built-in registration for the same atom instead of replacing it, as the two
  // removals below show.
  ASSERT_EQ(Library().RegisterFilter(PdfAtoms::FlateDecode, second, 7), S_OK);
  EXPECT_EQ(Library().RegisterFilter(0, second, 7), E_FAIL);
  EXPECT_EQ(Library().RegisterFilter(PdfAtoms::FlateDecode, nullptr, 7), E_FAIL);
  second->Release();
  // Removal takes the newest first: this call drops the registration added above, and the next one
  // reaches the built-in, which may not be removed. An atom with no registration gives S_FALSE.
  EXPECT_EQ(Library().UnregisterFilter(PdfAtoms::FlateDecode), S_OK);
  EXPECT_EQ(Library().UnregisterFilter(PdfAtoms::FlateDecode), E_ACCESSDENIED);
  EXPECT_EQ(Library().UnregisterFilter(PdfAtoms::Catalog), S_FALSE);
  PdfObjectPtr name(PdfObject::NewNameFromAtom(PdfAtoms::Fl));
  // Decoding by the short name still works, so the built-in registration survived the removals.
  EXPECT_EQ(Library().CreateDecoderForName(name.Get(), &reader), S_OK);
  ASSERT_TRUE(reader);
  reader->Release();
  EXPECT_EQ(Library().CreateDecoderForName(nullptr, &reader), static_cast<HRESULT>(0x82140001u));
  IFilterChain* chain = nullptr;
  EXPECT_EQ(Library().CreateFilterChain(nullptr), E_POINTER);
  ASSERT_EQ(Library().CreateFilterChain(&chain), S_OK);
  // Starts at 1 so that the 0 expected below must have been written by GetCount.
  uint32_t count = 1;
  EXPECT_EQ(chain->GetCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  chain->Release();
}

// ---- the settings file's contract

TEST(SettingsContract, AtomsAndFlagWordLayout) {
  // The numbers themselves are the contract, so a change in the predefined atoms that shifts them
  // fails here. Case matters: "D" is 1569 and "d" is 1570.
  const std::pair<const char*, PdfAtom> atoms[] = {
      {"a", 42},    {"b", 784},   {"D", 1569},    {"d", 1570}, {"Data", 1628}, {"FlateDecode", 2551}, {"I", 3127},
      {"i", 3128},  {"Level", 3722}, {"Root", 5308}, {"S", 5374}, {"s", 5375},  {"Version", 6725},
  };
  for (const auto& [name, atom] : atoms) EXPECT_EQ(FindPredefinedAtom(name, -1), atom) << name;
  // 5000000000 does not fit in 32 bits and so gets type 9 instead of 1. Type 8, the stream, is
  // checked on the reopened file in the next test.
  const std::pair<const char*, uint32_t> types[] = {
      {"null", 0}, {"1", 1}, {"1.5", 2}, {"true", 3}, {"/N", 4}, {"(s)", 5}, {"<<>>", 6}, {"[]", 7}, {"5000000000", 9},
  };
  for (const auto& [text, type] : types) {
    PdfObject* o = nullptr;
    ASSERT_EQ(Library().ParseObject(nullptr, text, false, &o), S_OK);
    // The type sits in bits 16 to 21 of the flag word: for "(s)" those bits hold 5, that is
    // 0x50000.
    EXPECT_EQ((o->Flags() >> 16) & 0x3F, type) << text;
    o->Release();
  }
}

#ifdef QK_QPDF
// Returns the raw result of system, from which the caller has to extract the exit code.
int RunCommand(const std::string& command) { return std::system(command.c_str()); }
#endif

TEST(SettingsContract, SettingsShapedDocumentSavesChecksAndReadsBack) {
  PdfDocument* doc = LibraryDocument();
  ASSERT_TRUE(doc);
  PdfObject* root = nullptr;
  ASSERT_EQ(Library().CreateDictionary(doc, true, &root), S_OK);
  PdfObjectPtr rootHold(root);
  ASSERT_TRUE(root->SetIntegerEntry(FindPredefinedAtom("Version", -1), 3));
  PdfObject* data = nullptr;
  ASSERT_EQ(Library().CreateDictionary(nullptr, false, &data), S_OK);
  PdfObjectPtr dataHold(data);
  PdfObject* v = nullptr;
  ASSERT_EQ(Library().CreateTextW(u"Gr\u00fc\u00dfe \u4e16\u754c", nullptr, false, &v), S_OK);
  ASSERT_TRUE(data->SetEntryByWideKey(v, u"Greeting", -1));
  // SetEntryByWideKey leaves the caller's reference alone, so it is released here. SetEntryTake
  // below takes the reference over, and a Release after it would be one too many.
  v->Release();
  ASSERT_EQ(Library().CreateInt64(-(1LL << 40), nullptr, false, &v), S_OK);
  ASSERT_TRUE(data->SetEntryTake(FindPredefinedAtom("I", -1), v));
  ASSERT_EQ(Library().CreateRealWithPrecision(0.125, 3, nullptr, false, &v), S_OK);
  ASSERT_TRUE(data->SetEntryTake(FindPredefinedAtom("Level", -1), v));
  ASSERT_EQ(Library().ParseObject(nullptr, "[true false null /D (x)]", false, &v), S_OK);
  ASSERT_TRUE(data->SetEntryTake(FindPredefinedAtom("a", -1), v));
  // A stream item, Flate-encoded as the settings file writes them.
  PdfObject* stream = nullptr;
  ASSERT_EQ(Library().CreateStream(doc, &stream), S_OK);
  PdfObjectPtr streamHold(stream);
  IFilterChain* chain = nullptr;
  ASSERT_EQ(Library().CreateFilterChain(&chain), S_OK);
  // The chain has to hold its filter before the writer is opened over it.
  ASSERT_EQ(chain->Add(PdfAtoms::FlateDecode, nullptr), S_OK);
  IFilterWriter* writer = nullptr;
  ASSERT_EQ(OpenStreamWriter(stream, chain, &writer, nullptr, 0), S_OK);
  const std::string payload(5000, 'z');
  ASSERT_EQ(writer->Write(payload.data(), static_cast<uint32_t>(payload.size())), S_OK);
  // Close finishes the encoded data, so it must succeed before the document is saved.
  ASSERT_EQ(writer->Close(), S_OK);
  writer->Release();
  chain->Release();
  // SetEntry takes the value first and the key second, the reverse of SetEntryTake, and leaves the
  // holders their references. The stream is indirect, so Data stores a reference to it, while Data
  // itself is written inside the root.
  ASSERT_TRUE(data->SetEntry(stream, FindPredefinedAtom("S", -1)));
  ASSERT_TRUE(root->SetEntry(data, FindPredefinedAtom("Data", -1)));
  PdfObjectPtr trailer(doc->GetTrailer());
  // Links the root into the file: the reopened document finds it through this trailer entry.
  ASSERT_TRUE(trailer->SetEntry(root, PdfAtoms::Root));

  qk::test::TempFolder folder;
  const auto path = std::filesystem::path(folder.Text()) / "settings.pdf";
  PdfWriter save;
  // Turns the save stamp on; the stamp count and digest checks at the end depend on it.
  save.stampMode = 1;
  ASSERT_EQ(SavePdfFile(doc, path.u16string().c_str(), save, SaveOptions()), S_OK);

  // Reopened: not encrypted, the root and its Data as built, the stamp's digest valid.
  PdfDocument* back = PdfDocument::Create();
  OpenOptions options;
  ASSERT_EQ(OpenPdfFile(back, path.u16string().c_str(), options), S_OK);
  EXPECT_FALSE(back->IsEncrypted());
  PdfObjectPtr backTrailer(back->GetTrailer());
  PdfObject* backRoot = backTrailer->FindEntry(PdfAtoms::Root);
  ASSERT_TRUE(backRoot);
  // The entry is a reference to an indirect object, so it is loaded before its type bits and
  // entries are read.
  ASSERT_TRUE(ResolveObject(backRoot));
  EXPECT_EQ((backRoot->Flags() >> 16) & 0x3F, 6u);
  EXPECT_EQ(backRoot->FindEntry(FindPredefinedAtom("Version", -1))->IntValue(), 3);
  PdfObject* backData = backRoot->FindEntry(FindPredefinedAtom("Data", -1));
  ASSERT_TRUE(backData && backData->DictCount() == data->DictCount());
  // The stream is read when first touched; its Length comes back as a plain integer.
  PdfObject* backStream = backData->FindEntry(FindPredefinedAtom("S", -1));
  ASSERT_TRUE(backStream && backStream->IsIndirectObject());
  // Has to be checked before ResolveObject: the bit shows that the stream has not been loaded yet.
  EXPECT_NE(backStream->Flags() & 0x10000000u, 0u);
  ASSERT_TRUE(ResolveObject(backStream));
  EXPECT_EQ((backStream->Flags() >> 16) & 0x3F, 8u);
  EXPECT_EQ(backStream->StreamDictionary()->NameEntry(PdfAtoms::Filter, 0), PdfAtoms::FlateDecode);
  io::GrowableMemoryStream decoded;
  ASSERT_EQ(decoded.Open(), io::kOk);
  ASSERT_EQ(ReadStreamDataTo(backStream, &decoded, kDecodedBytes, kStreamReading, nullptr), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.GetBuffer()), size_t(decoded.GetSize())), payload);
  // Entries are compared by position, so the reopened dictionary must also list its keys in the
  // same order.
  for (uint32_t k = 0; k < data->DictCount(); ++k) {
    // The stream was compared by its decoded bytes above.
    if (data->ValueAt(k) == stream) continue;
    EXPECT_TRUE(PdfName::Equals(backData->KeyAt(k), data->KeyAt(k)));
    EXPECT_TRUE(backData->ValueAt(k)->IsEqual(data->ValueAt(k))) << Describe(data->ValueAt(k));
  }
  QKString greeting;
  // Greeting was added first but is listed last, because its key is not a predefined atom and such
  // keys follow the atom keys.
  PdfObject* text = backData->ValueAt(backData->DictData()->IndexOfName(data->KeyAt(data->DictCount() - 1)));
  ASSERT_TRUE(text && text->StringData());
  EXPECT_EQ(DecodePdfText(text->StringData()->bytes, text->StringData()->length, greeting, 3), S_OK);
  EXPECT_EQ(std::u16string(greeting.Text()), u"Gr\u00fc\u00dfe \u4e16\u754c");
  SaveStampList stamps;
  ASSERT_EQ(ReadSaveStamps(back, false, stamps), S_OK);
  ASSERT_EQ(stamps.Count(), 1u);
  EXPECT_EQ(stamps[0].digestValid, 1);
  back->Release();

#ifdef QK_QPDF
  // qpdf reads the file without errors; its only findings are about the missing page tree, which a
  // settings file does not have.
  const std::string file = "'" + path.string() + "'";
  const auto check = std::filesystem::path(folder.Text()) / "check.txt";
  // Both output streams go into the file, so that warnings are captured wherever qpdf prints them.
  // The quotes keep paths with spaces whole.
  const int status = RunCommand(std::string(QK_QPDF) + " --check " + file + " > '" + check.string() + "' 2>&1");
  std::ifstream checked(check);
  std::string line;
  int warnings = 0;
  while (std::getline(checked, line)) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    if (line.rfind("WARNING", 0) != 0) continue;
    ++warnings;
    EXPECT_NE(line.find("/Pages"), std::string::npos) << line;
  }
  // The exit code is in bits 8 to 15 of the status. qpdf exits with 3 for warnings alone, giving a
  // status of 768, which is accepted only if a warning line was really seen.
  EXPECT_TRUE(status == 0 || (((status >> 8) & 0xFF) == 3 && warnings > 0)) << status;
  const auto xref = std::filesystem::path(folder.Text()) / "xref.txt";
  EXPECT_EQ(RunCommand(std::string(QK_QPDF) + " --show-xref " + file + " > '" + xref.string() + "' 2>/dev/null"), 0);
  std::ifstream in(xref);
  // Counts the objects stored with an offset of their own, by adding 1 for each matching line of
  // the listing.
  int uncompressed = 0;
  while (std::getline(in, line)) uncompressed += line.find("uncompressed; offset = ") != std::string::npos;
  EXPECT_EQ(uncompressed, 2);  // the root and the stream: Data is direct
#endif
  doc->Release();
}

}  // namespace
}  // namespace qk::pdf
