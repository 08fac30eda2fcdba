// The library's interface called by method-table slot, the way the core calls it: every slot in its
// place, null out pointers, arguments of the wrong kind, and documents made and filled through it.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "PdfFileBuilder.h"
#include "io/MemoryStreams.h"
#include "pdf/document/LibraryAutomation.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/filters/FilterFactories.h"
#include "pdf/objects/PdfObject.h"
#include "support/PdfValueText.h"

namespace qk::pdf {
namespace {

// The status codes are written as numbers, so the tests hold the library to the values a caller
// receives. Both have the top bit set, which makes them failures and needs the cast into the
// signed HRESULT.
constexpr HRESULT kInvalid = static_cast<HRESULT>(0x82140001u);
constexpr HRESULT kUnknownFilter = static_cast<HRESULT>(0x82141014u);

// Calls the method in slot n of the library's method table.
template <typename... A>
HRESULT Slot(int n, A... args) {
  // A COM object begins with a pointer to its method table, so reading the object as void*** and
  // indexing gives entry n, which is called with the object as explicit first argument. Slots
  // count from 0: IUnknown takes 0 to 2 and IDispatch 3 to 6, so the library's own methods start
  // at 7.
  IPdfLibrary* lib = GetPdfLibrary();
  using Fn = HRESULT(STDMETHODCALLTYPE*)(IPdfLibrary*, A...);
  // The function type is built from the deduced argument types and nothing checks it against the
  // real method. Each caller must therefore pass the exact parameter type, such as LONG{4} or a
  // cast null; a mismatched width or kind would compile and make a wrong call.
  return reinterpret_cast<Fn>((*reinterpret_cast<void***>(lib))[n])(lib, args...);
}

// A bare nullptr would be deduced as std::nullptr_t and give Slot a wrong signature, hence typed
// nulls here and in NoDocument.
IPdfObject** NoObject() { return nullptr; }
LPCOLESTR W(const char16_t* text) { return reinterpret_cast<LPCOLESTR>(text); }
IPdfDocument* NoDocument() { return nullptr; }
// VARIANT_TRUE is -1, not 1, so these flags are tested against zero below rather than compared
// with a C++ bool.
constexpr VARIANT_BOOL kIndirect = VARIANT_TRUE;
constexpr VARIANT_BOOL kDirect = VARIANT_FALSE;

// A document made through slot 35, as the interface a caller holds.
struct SlotDocument {
  // An ASSERT cannot be used in a constructor, so a failed creation is only recorded here and
  // leaves face null; each test asserts doc.face before using it.
  SlotDocument() { EXPECT_EQ(Slot(35, static_cast<IUnknown*>(nullptr), &face), S_OK); }
  ~SlotDocument() {
    if (face) face->Release();
  }
  // The raw pointer carries no reference of its own; use it only while this object still holds
  // face.
  PdfDocument* Document() const { return PdfDocument::DocumentBehind(face).get(); }
  IPdfDocument* face = nullptr;
};

// The downcast holds only for objects the library itself made, which is true of those the tests
// pass in.
std::string Text(IPdfObject* object) { return test::Describe(static_cast<PdfObject*>(object)); }

// The library object is static, so the pointers that QueryInterface hands out here are not
// released.
TEST(PdfLibraryInterface, OneStaticObjectAnswersItsInterfaceAndIDispatch) {
  IPdfLibrary* lib = GetPdfLibrary();
  void* p = nullptr;
  ASSERT_EQ(lib->QueryInterface(IID_IPdfLibrary, &p), S_OK);
  EXPECT_EQ(p, lib);
#if QK_COM_NATIVE_DISPATCH
  ASSERT_EQ(lib->QueryInterface(IID_IDispatch, &p), S_OK);
  EXPECT_EQ(p, static_cast<IDispatch*>(lib));
#endif
  ASSERT_EQ(lib->QueryInterface(IID_IUnknown, &p), S_OK);
  EXPECT_EQ(lib->QueryInterface(IID_IPdfObject, &p), E_NOINTERFACE);
  EXPECT_EQ(lib->QueryInterface(IID_IPdfLibrary, nullptr), E_POINTER);
  // The count stays at 1 whatever is called: AddRef does not raise it, and the second Release,
  // which has no matching AddRef, neither lowers it nor destroys the object.
  EXPECT_EQ(lib->AddRef(), 1u);
  EXPECT_EQ(lib->Release(), 1u);
  EXPECT_EQ(lib->Release(), 1u);
  UINT count = 7;
  EXPECT_EQ(lib->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(lib->GetTypeInfoCount(nullptr), E_POINTER);
}

// Every slot from 7 to 35 with a null out pointer, or with an argument it must refuse.
TEST(PdfLibraryInterface, EverySlotRefusesMissingAndWrongArguments) {
  // The rows for slots 8, 9 and 10 depend on this: FlateDecode must already be registered for a
  // second registration to be denied, while Crypt stays unregistered and serves as the unknown
  // filter.
  FilterFactories::Instance().RegisterBuiltins();
  SlotDocument doc;
  ASSERT_TRUE(doc.face);
  // Not a document: an object's interface handed where a document belongs.
  IPdfObject* object = nullptr;
  ASSERT_EQ(Slot(18, &object), S_OK);
  // The pointer is real but of the wrong interface, so a slot has to find out that it is no
  // document; a null check alone would let it through.
  auto* notDocument = reinterpret_cast<IPdfDocument*>(object);
  VARIANT empty;
  VariantInit(&empty);
  VARIANT one;
  VariantInit(&one);
  one.vt = VT_I4;
  one.lVal = 1;
  // The call is stored rather than made while the table is built, so the loop can reset the shared
  // out variables before each one.
  struct Case {
    int slot;
    const char* what;
    std::function<HRESULT()> call;
    HRESULT status;
  };
  // The lambdas capture these two by reference; they have to outlive the table and are shared by
  // its rows.
  IPdfObject* out = nullptr;
  IUnknown* unknown = nullptr;
  // The expected codes differ by slot. A null out pointer gives E_POINTER except in slots 9 and
  // 10, which give kInvalid. A wrong document gives E_INVALIDARG in slots 17, 31 and 32 but
  // kInvalid in 19, 21 to 24, 27, 29 and 30. S_FALSE, for empty names and unknown atoms, is a
  // success code, so a caller testing only FAILED would miss it. The row for slot 34 fills unknown
  // itself, so the check after the call shows that the slot cleared it.
  const Case cases[] = {
      {7, "null factory", [] { return Slot(7, LONG{PdfAtoms::FlateDecode}, static_cast<IFilterRegistry*>(nullptr), 0ull); },
       E_FAIL},
      {7, "atom 0", [] { return Slot(7, LONG{0}, static_cast<IFilterRegistry*>(nullptr), 0ull); }, E_FAIL},
      {8, "never registered", [] { return Slot(8, LONG{PdfAtoms::Crypt}); }, S_FALSE},
      {8, "the first registration stays", [] { return Slot(8, LONG{PdfAtoms::FlateDecode}); }, E_ACCESSDENIED},
      {9, "null out", [] { return Slot(9, LONG{PdfAtoms::FlateDecode}, static_cast<IFilterReader**>(nullptr)); }, kInvalid},
      {9, "unknown filter",
       [&] { return Slot(9, LONG{PdfAtoms::Crypt}, reinterpret_cast<IFilterReader**>(&unknown)); }, kUnknownFilter},
      {10, "null out", [] { return Slot(10, LONG{PdfAtoms::FlateDecode}, static_cast<IFilterWriter**>(nullptr)); },
       kInvalid},
      {10, "unknown filter",
       [&] { return Slot(10, LONG{PdfAtoms::Crypt}, reinterpret_cast<IFilterWriter**>(&unknown)); }, kUnknownFilter},
      {11, "null out", [] { return Slot(11, W(u"Type"), static_cast<LONG*>(nullptr)); }, E_POINTER},
      {11, "null text", [] { LONG a = 5; return Slot(11, W(nullptr), &a); }, S_FALSE},
      {12, "null out", [] { return Slot(12, "Type", LONG{4}, static_cast<LONG*>(nullptr)); }, E_POINTER},
      {12, "null bytes", [] { LONG a = 5; return Slot(12, static_cast<const char*>(nullptr), LONG{4}, &a); }, S_FALSE},
      {13, "null out", [] { return Slot(13, W(u"Type"), static_cast<VARIANT_BOOL*>(nullptr)); },
       E_POINTER},
      {13, "empty text", [] { VARIANT_BOOL k = -1; return Slot(13, W(u""), &k); }, S_FALSE},
      {14, "null out", [] { return Slot(14, "Type", LONG{4}, static_cast<VARIANT_BOOL*>(nullptr)); }, E_POINTER},
      {14, "length 0", [] { VARIANT_BOOL k = -1; return Slot(14, "Type", LONG{0}, &k); }, S_FALSE},
      {15, "null out", [] { return Slot(15, LONG{PdfAtoms::Type}, static_cast<BSTR*>(nullptr)); }, E_POINTER},
      {15, "atom 0", [] { BSTR t = nullptr; return Slot(15, LONG{0}, &t); }, S_FALSE},
      {16, "atom -1", [] { return Slot(16, LONG{-1}, static_cast<BYTE*>(nullptr), LONG{0}, static_cast<LONG*>(nullptr)); },
       S_FALSE},
      {17, "null out", [&] { return Slot(17, static_cast<const VARIANT*>(&one), NoDocument(), kDirect, NoObject()); },
       E_POINTER},
      {17, "null variant", [&] { return Slot(17, static_cast<const VARIANT*>(nullptr), NoDocument(), kDirect, &out); },
       E_INVALIDARG},
      {17, "empty variant", [&] { return Slot(17, static_cast<const VARIANT*>(&empty), NoDocument(), kDirect, &out); },
       E_INVALIDARG},
      {17, "not a document",
       [&] { return Slot(17, static_cast<const VARIANT*>(&one), notDocument, kIndirect, &out); }, E_INVALIDARG},
      // Not taken for no document, where a direct object needs none.
      {17, "not a document, direct",
       [&] { return Slot(17, static_cast<const VARIANT*>(&one), notDocument, kDirect, &out); }, E_INVALIDARG},
      {18, "null out", [] { return Slot(18, NoObject()); }, E_POINTER},
      {19, "null out", [] { return Slot(19, LONG{1}, NoDocument(), kDirect, NoObject()); }, E_POINTER},
      {19, "not a document", [&] { return Slot(19, LONG{1}, notDocument, kIndirect, &out); }, kInvalid},
      {19, "not a document, direct", [&] { return Slot(19, LONG{1}, notDocument, kDirect, &out); }, kInvalid},
      {20, "null out", [] { return Slot(20, LONGLONG{1}, NoDocument(), kDirect, NoObject()); }, E_POINTER},
      {20, "no document", [&] { return Slot(20, LONGLONG{1}, NoDocument(), kIndirect, &out); }, kInvalid},
      {21, "null out", [] { return Slot(21, 1.0, NoDocument(), kDirect, NoObject()); }, E_POINTER},
      {21, "not a document", [&] { return Slot(21, 1.0, notDocument, kIndirect, &out); }, kInvalid},
      {22, "null out", [] { return Slot(22, 1.0, LONG{2}, NoDocument(), kDirect, NoObject()); }, E_POINTER},
      {22, "not a document", [&] { return Slot(22, 1.0, LONG{2}, notDocument, kIndirect, &out); }, kInvalid},
      {23, "null out", [] { return Slot(23, VARIANT_BOOL{-1}, NoDocument(), kDirect, NoObject()); }, E_POINTER},
      {23, "not a document", [&] { return Slot(23, VARIANT_BOOL{-1}, notDocument, kIndirect, &out); }, kInvalid},
      {24, "null out", [] { return Slot(24, W(u"A"), NoDocument(), kDirect, NoObject()); },
       E_POINTER},
      {24, "not a document", [&] { return Slot(24, W(u"A"), notDocument, kIndirect, &out); },
       kInvalid},
      {24, "not a document, direct", [&] { return Slot(24, W(u"A"), notDocument, kDirect, &out); }, kInvalid},
      {25, "null out", [] { return Slot(25, "A", LONG{1}, NoDocument(), kDirect, NoObject()); }, E_POINTER},
      {25, "null bytes",
       [&] { return Slot(25, static_cast<const char*>(nullptr), LONG{1}, NoDocument(), kDirect, &out); }, E_INVALIDARG},
      {26, "null out", [] { return Slot(26, LONG{PdfAtoms::Type}, NoDocument(), kDirect, NoObject()); }, E_POINTER},
      {26, "unknown atom", [&] { return Slot(26, LONG{1 << 30}, NoDocument(), kDirect, &out); }, kInvalid},
      {27, "null out", [] { return Slot(27, W(u"t"), NoDocument(), kDirect, NoObject()); },
       E_POINTER},
      {27, "not a document", [&] { return Slot(27, W(u"t"), notDocument, kIndirect, &out); },
       kInvalid},
      {28, "null out", [] { return Slot(28, "s", LONG{1}, NoDocument(), kDirect, NoObject()); }, E_POINTER},
      {28, "null bytes",
       [&] { return Slot(28, static_cast<const char*>(nullptr), LONG{1}, NoDocument(), kDirect, &out); }, E_INVALIDARG},
      {29, "null out", [] { return Slot(29, LONG{2}, NoDocument(), kDirect, NoObject()); }, E_POINTER},
      {29, "not a document", [&] { return Slot(29, LONG{2}, notDocument, kIndirect, &out); }, kInvalid},
      {30, "null out", [] { return Slot(30, NoDocument(), kDirect, NoObject()); }, E_POINTER},
      {30, "not a document", [&] { return Slot(30, notDocument, kIndirect, &out); }, kInvalid},
      {30, "not a document, direct", [&] { return Slot(30, notDocument, kDirect, &out); }, kInvalid},
      {31, "null out", [&] { return Slot(31, doc.face, NoObject()); }, E_POINTER},
      {31, "not a document", [&] { return Slot(31, notDocument, &out); }, E_INVALIDARG},
      {32, "null out", [] { return Slot(32, NoDocument(), "1", kDirect, NoObject()); }, E_POINTER},
      {32, "null text", [&] { return Slot(32, NoDocument(), static_cast<const char*>(nullptr), kDirect, &out); },
       E_INVALIDARG},
      {32, "not a document", [&] { return Slot(32, notDocument, "1", kIndirect, &out); }, E_INVALIDARG},
      {32, "not a document, direct", [&] { return Slot(32, notDocument, "1", kDirect, &out); }, E_INVALIDARG},
      {33, "null out", [] { return Slot(33, static_cast<IFilterChain**>(nullptr)); }, E_POINTER},
      {34, "reserved", [&] { unknown = object; return Slot(34, &unknown); }, E_NOTIMPL},
      {35, "null out", [] { return Slot(35, static_cast<IUnknown*>(nullptr), static_cast<IPdfDocument**>(nullptr)); },
       E_POINTER},
  };
  std::set<int> covered;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slot " << c.slot << ": " << c.what);
    // The pointer is lent without AddRef, so overwriting it with null loses no reference.
    out = reinterpret_cast<IPdfObject*>(object);  // a failure must leave null behind
    unknown = nullptr;
    EXPECT_EQ(c.call(), c.status);
    // Only slots 17 to 32 return an object through out. The E_POINTER rows are left out because
    // they pass a null out pointer, so out still holds the value set above.
    if (c.slot >= 17 && c.slot <= 32 && c.status != E_POINTER) {
      EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(unknown, nullptr);
    covered.insert(c.slot);
  }
  // A slot without a row fails here, so adding a method to the range, or dropping the last row of
  // a slot, cannot go unnoticed.
  for (int slot = 7; slot <= 35; ++slot) EXPECT_TRUE(covered.count(slot)) << "slot " << slot << " untested";
  // Released only after the loop, because notDocument is the same pointer.
  object->Release();
}

// The creators in their slots, free-standing and as new indirect objects of a document made in slot 35.
TEST(PdfLibraryInterface, SlotsCreateObjectsOfTheirKind) {
  SlotDocument doc;
  ASSERT_TRUE(doc.face);
  // Holds the highest number in use. Each indirect object must take the next one and direct ones
  // must take none, so the 14 rows raise it by exactly 14.
  LONG number = -1;
  ASSERT_EQ(doc.face->GetMaxObjectNumber(&number), S_OK);
  VARIANT v;
  VariantInit(&v);
  // 65535 is the largest unsigned 16-bit value; read as signed it would come out as -1.
  v.vt = VT_UI2;
  v.uiVal = 65535;
  struct Case {
    int slot;
    std::function<HRESULT(IPdfDocument*, VARIANT_BOOL, IPdfObject**)> create;
    const char* value;
  };
  // Several inputs sit at an edge. 1 << 40 needs 64 bits; "Own Name" with length 3 must stop at
  // "/Own"; length -1 takes "xyz" up to its terminator; VARIANT_BOOL 2 is neither VARIANT_TRUE nor
  // 0 and still counts as true; an array made with 4 starts without elements.
  const Case cases[] = {
      {17, [&](IPdfDocument* d, VARIANT_BOOL i, IPdfObject** o) { return Slot(17, static_cast<const VARIANT*>(&v), d, i, o); },
       "65535"},
      {19, [](IPdfDocument* d, VARIANT_BOOL i, IPdfObject** o) { return Slot(19, LONG{-7}, d, i, o); }, "-7"},
      {20, [](IPdfDocument* d, VARIANT_BOOL i, IPdfObject** o) { return Slot(20, LONGLONG{1} << 40, d, i, o); },
       "1099511627776L"},
      {21, [](IPdfDocument* d, VARIANT_BOOL i, IPdfObject** o) { return Slot(21, 0.5, d, i, o); }, "0.5"},
      {22, [](IPdfDocument* d, VARIANT_BOOL i, IPdfObject** o) { return Slot(22, 2.5, LONG{3}, d, i, o); }, "2.5"},
      {23, [](IPdfDocument* d, VARIANT_BOOL i, IPdfObject** o) { return Slot(23, VARIANT_BOOL{2}, d, i, o); }, "true"},
      {24, [](IPdfDocument* d, VARIANT_BOOL i, IPdfObject** o) { return Slot(24, W(u"Catalog"), d, i, o); },
       "/Catalog"},
      {25, [](IPdfDocument* d, VARIANT_BOOL i, IPdfObject** o) { return Slot(25, "Own Name", LONG{3}, d, i, o); }, "/Own"},
      {26, [](IPdfDocument* d, VARIANT_BOOL i, IPdfObject** o) { return Slot(26, LONG{PdfAtoms::Root}, d, i, o); },
       "/Root"},
      {27, [](IPdfDocument* d, VARIANT_BOOL i, IPdfObject** o) { return Slot(27, W(u"Ab"), d, i, o); },
       "(Ab)"},
      {28, [](IPdfDocument* d, VARIANT_BOOL i, IPdfObject** o) { return Slot(28, "xyz", LONG{-1}, d, i, o); }, "(xyz)"},
      {29, [](IPdfDocument* d, VARIANT_BOOL i, IPdfObject** o) { return Slot(29, LONG{4}, d, i, o); }, "[]"},
      {30, [](IPdfDocument* d, VARIANT_BOOL i, IPdfObject** o) { return Slot(30, d, i, o); }, "<<>>"},
      {32, [](IPdfDocument* d, VARIANT_BOOL i, IPdfObject** o) { return Slot(32, d, "[1 /Two]", i, o); }, "[1 /Two]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slot " << c.slot);
    // The document is passed in both rounds, so the flag alone must decide whether the object
    // becomes indirect.
    for (VARIANT_BOOL indirect : {kDirect, kIndirect}) {
      IPdfObject* o = nullptr;
      ASSERT_EQ(c.create(doc.face, indirect, &o), S_OK);
      VARIANT_BOOL isIndirect = 0;
      EXPECT_EQ(o->IsIndirect(&isIndirect), S_OK);
      EXPECT_EQ(isIndirect != 0, indirect != 0);
      EXPECT_EQ(Text(o), c.value);
      if (indirect) {
        LONG n = 0;
        EXPECT_EQ(o->GetObjectNumber(&n), S_OK);
        EXPECT_EQ(n, ++number);
        // The document hands out the same object under that number.
        IPdfObject* again = nullptr;
        ASSERT_EQ(doc.face->GetObject(n, &again), S_OK);
        EXPECT_EQ(again, o);
        // GetObject gave a second reference to the same object, so it is released separately from
        // o.
        again->Release();
      }
      o->Release();
    }
  }
  // Slot 31 takes no indirect flag, so it does not fit the table's signature.
  IPdfObject* stream = nullptr;
  ASSERT_EQ(Slot(31, doc.face, &stream), S_OK);
  LONG type = 0;
  EXPECT_EQ(stream->GetType(&type), S_OK);
  EXPECT_EQ(type, kPdfStream);
  stream->Release();
  IPdfObject* null = nullptr;
  ASSERT_EQ(Slot(18, &null), S_OK);
  // A count of 1 means the caller holds the sole reference, so the Release below ends the object.
  EXPECT_EQ(static_cast<PdfObject*>(null)->RefCount(), 1);
  null->Release();
}

TEST(PdfLibraryInterface, NameAndFilterSlots) {
  FilterFactories::Instance().RegisterBuiltins();
  LONG atom = 0;
  ASSERT_EQ(Slot(11, W(u"Type"), &atom), S_OK);
  EXPECT_EQ(atom, static_cast<LONG>(PdfAtoms::Type));
  LONG registered = 0;
  // Registering the name must come before the slot 13 query, which finds it known only because of
  // this call.
  ASSERT_EQ(Slot(12, "QkInterfaceOwnName", LONG{-1}, &registered), S_OK);
  EXPECT_GE(registered, 7177);
  VARIANT_BOOL known = 0;
  ASSERT_EQ(Slot(13, W(u"QkInterfaceOwnName"), &known), S_OK);
  EXPECT_EQ(known, VARIANT_TRUE);
  // Asking about a name must not report it as known. The variable still holds VARIANT_TRUE from
  // the query before, so reading VARIANT_FALSE proves that the slot wrote it.
  ASSERT_EQ(Slot(14, "QkNeverSeenName", LONG{-1}, &known), S_OK);
  EXPECT_EQ(known, VARIANT_FALSE);
  BSTR text = nullptr;
  ASSERT_EQ(Slot(15, registered, &text), S_OK);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text)), u"QkInterfaceOwnName");
  // The string belongs to the caller, who frees it with SysFreeString.
  SysFreeString(text);
  char bytes[4] = {};
  LONG length = 0;
  // With room for 3 bytes the slot copies "Cat" but reports 7, the full length of "Catalog", so a
  // caller can tell that the name was cut and how large a buffer it needs.
  ASSERT_EQ(Slot(16, LONG{PdfAtoms::Catalog}, reinterpret_cast<BYTE*>(bytes), LONG{3}, &length), S_OK);
  EXPECT_EQ(std::string(bytes, 3), "Cat");
  EXPECT_EQ(length, 7);
  // A missing buffer takes nothing, whatever its stated size.
  ASSERT_EQ(Slot(16, LONG{PdfAtoms::Catalog}, static_cast<BYTE*>(nullptr), LONG{64}, &length), S_OK);
  EXPECT_EQ(length, 7);
  IFilterReader* reader = nullptr;
  ASSERT_EQ(Slot(9, LONG{PdfAtoms::Fl}, &reader), S_OK);
  reader->Release();
  IFilterWriter* writer = nullptr;
  ASSERT_EQ(Slot(10, LONG{PdfAtoms::FlateDecode}, &writer), S_OK);
  writer->Release();
  IFilterChain* chain = nullptr;
  ASSERT_EQ(Slot(33, &chain), S_OK);
  // Starts at a wrong value so that the 0 of an empty chain must come from the call.
  uint32_t count = 9;
  EXPECT_EQ(chain->GetCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  chain->Release();
}

// A document made and filled through the interface alone saves and reads back.
TEST(PdfLibraryInterface, DocumentBuiltThroughTheInterfaceSaves) {
  SlotDocument doc;
  ASSERT_TRUE(doc.face);
  IPdfObject* catalog = nullptr;
  // Creation order fixes the numbers checked at the end: the catalog becomes object 1 and the
  // version object 2.
  ASSERT_EQ(Slot(30, doc.face, kIndirect, &catalog), S_OK);
  ASSERT_EQ(catalog->SetNameEntryW(W(u"Type"), W(u"Catalog")), S_OK);
  IPdfObject* version = nullptr;
  ASSERT_EQ(Slot(19, LONG{3}, doc.face, kIndirect, &version), S_OK);
  ASSERT_EQ(catalog->SetEntryW(W(u"Version"), version, VARIANT_FALSE), S_OK);
  IPdfObject* trailer = nullptr;
  ASSERT_EQ(doc.face->GetTrailer(&trailer), S_OK);
  // The trailer's Root is how a reader finds the catalog, so without this entry the reopened file
  // would have none to return.
  ASSERT_EQ(trailer->SetEntryW(W(u"Root"), catalog, VARIANT_FALSE), S_OK);
  // All three references are given up before saving, so the save also shows that the document
  // keeps its objects alive by itself.
  trailer->Release();
  version->Release();
  catalog->Release();

  PdfWriter writer;
  io::GrowableMemoryStream out;
  ASSERT_EQ(out.Open(), io::kOk);
  io::IoStream* slot = &out;
  bool touched = false;
  // This step leaves the interface: the writer takes the PdfDocument behind it.
  ASSERT_EQ(writer.Save(&slot, doc.Document(), SaveOptions(), &touched), S_OK);
  // The length is passed explicitly because the file may contain zero bytes, at which a plain C
  // string would end.
  test::OpenedDocument back(std::string(reinterpret_cast<const char*>(out.GetBuffer()),
                                         static_cast<size_t>(out.GetSize())));
  ASSERT_EQ(back.status, S_OK);
  PdfObject* root = nullptr;
  ASSERT_EQ(back.doc->GetCatalog(false, &root), S_OK);
  // The version was made indirect, so the catalog holds the reference 2 0 R and the value 3 is
  // read from object 2 below.
  EXPECT_EQ(test::ValueText(root), "<< /Type /Catalog /Version 2 0 R >>");
  root->Release();
  EXPECT_EQ(back.Value(2), "3");
}

}  // namespace
}  // namespace qk::pdf
