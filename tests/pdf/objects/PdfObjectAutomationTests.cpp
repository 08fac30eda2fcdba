// IPdfObject called the way the editor's core calls it: by slot through the raw method table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "StandInDocument.h"
#include "pdf/objects/PdfLibraryNames.h"
#include "pdf/objects/PdfObjectAutomation.h"

using namespace qk;
using namespace qk::pdf;
using qk::pdf::testing::StandInDocument;

namespace {

// Calls method-table slot n of o with exactly the argument types given.
template <typename... A>
HRESULT Raw(IPdfObject* o, int slot, A... args) {
  using Fn = HRESULT(STDMETHODCALLTYPE*)(IPdfObject*, A...);
  // A COM interface pointer points at an object whose first field is the address of its method
  // table, so reading one pointer through o gives the table. Slots 0 to 2 belong to IUnknown,
  // which is why the tables below start at slot 3.
  void** table = *reinterpret_cast<void***>(o);
  // The function type is built from the deduced argument types, so nothing converts an argument to
  // what the slot expects. Callers must therefore write LONG(1), ULONG(0) or LONGLONG(7) and cast
  // their null pointers. A plain 7 where a slot takes a double would travel as an integer, so the
  // rows write 7.0.
  return reinterpret_cast<Fn>(table[slot])(o, args...);
}

const OLECHAR* W(const char16_t* s) { return AsOle(s); }
// A null BSTR becomes an empty string here, so a comparison through Text cannot tell null from
// empty; tests that care look at the pointer itself. The length comes from SysStringLen and not
// from a terminator, so embedded NUL characters are kept.
std::u16string Text(BSTR b) { return b ? std::u16string(AsU16(b), SysStringLen(b)) : std::u16string(); }

// Typed constants, because Raw deduces its signature from them. VARIANT_BOOL is a 16-bit integer
// in which true is -1, so neither a C++ bool nor a plain 1 can replace them.
constexpr VARIANT_BOOL kFalse = VARIANT_FALSE;
constexpr VARIANT_BOOL kTrue = VARIANT_TRUE;
// The slots take predefined names as LONG atoms, so the cast is made once here and Raw sees the
// right type.
constexpr LONG kTypeAtom = static_cast<LONG>(PdfAtoms::Type);

// The out-parameters every call may use.
struct Outs {
  LONG l = 0;
  ULONG ul = 0;
  LONGLONG ll = 0;
  double d = 0;
  VARIANT_BOOL b = 0;
  // Filled by slots that return a new string, which the caller owns; Clear gives it back.
  BSTR s = nullptr;
  // Receives a counted reference from slots such as GetItem and Clone. Unless it is released, the
  // reference count check at the end of WrongTypeAnswersByTheTable could not be relied on.
  IPdfObject* o = nullptr;
  IUnknown* u = nullptr;
  IPdfDocument* doc = nullptr;
  // The braces zero the structure, which makes it VT_EMPTY. Clear can then hand it to VariantClear
  // even when no call has filled it.
  VARIANT v{};
  const BYTE* bytes = nullptr;
  // The rows pass LONG(16) as the size of this buffer, so the two numbers must change together.
  BYTE buffer[16] = {};
  IFilterReader* reader = nullptr;
  IFilterWriter* writer = nullptr;
  // Frees what a call handed out and nulls those pointers afterwards, so a second run, for
  // instance from the destructor after an explicit call, releases nothing twice.
  void Clear() {
    // SysFreeString accepts null, so the string needs no test, unlike the interface pointers
    // below.
    SysFreeString(s);
    s = nullptr;
    if (o) o->Release();
    o = nullptr;
    if (u) u->Release();
    u = nullptr;
    // Releases whatever the variant holds and sets it back to VT_EMPTY, ready for another call.
    VariantClear(&v);
  }
  // Cleaning up here means a test can leave at a failed ASSERT without losing the string or the
  // references.
  ~Outs() { Clear(); }
};

// One row of the wrong-type table. The slot and name only label a failure; the slot really called
// is the number written inside the lambda, so a new row has to state the same number in both
// places.
struct SlotCase {
  int slot;
  const char* name;
  // Takes the object and the out-parameters as arguments and captures nothing, so one table can be
  // run against whatever object the test supplies.
  std::function<HRESULT(IPdfObject*, Outs&)> call;
  // The exact status. S_OK and S_FALSE both count as success for SUCCEEDED, so the rows compare
  // values instead of testing for success.
  HRESULT expected;
};

// Every slot with proper arguments on an object whose type the slot does not serve (an integer): S_FALSE
// for the value, dictionary, array and removal members, the stream members' own codes, and the few slots
// that serve any object.
std::vector<SlotCase> WrongTypeCases() {
  // The answer of the stream slots 99 to 105 when the object is not a stream. GetStreamLength,
  // slot 98, is not among them: it answers S_FALSE like the value members.
  const HRESULT kVariant = kPdfInvalidVariantType;
  const double doubles[2] = {1, 2};
  const float floats[2] = {1, 2};
  (void)doubles;
  (void)floats;
  // The rows run in slot order, with no row for 111 and 125. Some neighbours differ on purpose: on
  // an integer GetCount and _NewEnum succeed and GetItem is E_INVALIDARG, while the typed item
  // readers 89 to 97 answer S_FALSE. EmbedExternalData stands alone with E_FAIL. Where a slot
  // needs an object argument, the integer itself is passed.
  return {
      {3, "GetType", [](IPdfObject* o, Outs& r) { return Raw(o, 3, &r.l); }, S_OK},
      {4, "IsIndirect", [](IPdfObject* o, Outs& r) { return Raw(o, 4, &r.b); }, S_OK},
      {5, "GetObjectNumber", [](IPdfObject* o, Outs& r) { return Raw(o, 5, &r.l); }, S_FALSE},
      {6, "GetGeneration", [](IPdfObject* o, Outs& r) { return Raw(o, 6, &r.l); }, S_FALSE},
      {7, "GetDocument", [](IPdfObject* o, Outs& r) { return Raw(o, 7, &r.doc); }, S_OK},
      {8, "GetValue", [](IPdfObject* o, Outs& r) { return Raw(o, 8, &r.v); }, S_OK},
      {9, "GetInt", [](IPdfObject* o, Outs& r) { return Raw(o, 9, &r.l); }, S_OK},
      {10, "GetInt64", [](IPdfObject* o, Outs& r) { return Raw(o, 10, &r.ll); }, S_OK},
      {11, "GetReal", [](IPdfObject* o, Outs& r) { return Raw(o, 11, &r.d); }, S_OK},
      {12, "GetRealPrecision", [](IPdfObject* o, Outs& r) { return Raw(o, 12, &r.l); }, S_OK},
      {13, "GetBool", [](IPdfObject* o, Outs& r) { return Raw(o, 13, &r.b); }, S_FALSE},
      {14, "GetText", [](IPdfObject* o, Outs& r) { return Raw(o, 14, &r.s); }, S_FALSE},
      {15, "GetBytes", [](IPdfObject* o, Outs& r) { return Raw(o, 15, r.buffer, LONG(16), &r.l); }, S_FALSE},
      {16, "GetStringData", [](IPdfObject* o, Outs& r) { return Raw(o, 16, &r.l, &r.bytes); }, S_FALSE},
      {17, "GetStringFlags", [](IPdfObject* o, Outs& r) { return Raw(o, 17, &r.ul); }, S_FALSE},
      {18, "SetStringFlags", [](IPdfObject* o, Outs&) { return Raw(o, 18, ULONG(1)); }, S_FALSE},
      {19, "GetTextAlias", [](IPdfObject* o, Outs& r) { return Raw(o, 19, &r.s); }, S_FALSE},
      {20, "GetNameBytes", [](IPdfObject* o, Outs& r) { return Raw(o, 20, r.buffer, LONG(16), &r.l); }, S_FALSE},
      {21, "GetNameAtom", [](IPdfObject* o, Outs& r) { return Raw(o, 21, kFalse, &r.l); }, S_FALSE},
      {22, "_NewEnum", [](IPdfObject* o, Outs& r) { return Raw(o, 22, &r.u); }, S_OK},
      {23, "GetCount", [](IPdfObject* o, Outs& r) { return Raw(o, 23, &r.l); }, S_OK},
      {24, "GetItem", [](IPdfObject* o, Outs& r) { return Raw(o, 24, ULONG(0), &r.o); }, E_INVALIDARG},
      {25, "FindKeyW", [](IPdfObject* o, Outs& r) { return Raw(o, 25, W(u"Type"), &r.l); }, S_FALSE},
      {26, "FindKeyA", [](IPdfObject* o, Outs& r) { return Raw(o, 26, "Type", LONG(-1), &r.l); }, S_FALSE},
      {27, "FindKeyAtom", [](IPdfObject* o, Outs& r) { return Raw(o, 27, kTypeAtom, &r.l); }, S_FALSE},
      {28, "GetEntryW", [](IPdfObject* o, Outs& r) { return Raw(o, 28, W(u"Type"), &r.o); }, S_FALSE},
      {29, "GetEntryA", [](IPdfObject* o, Outs& r) { return Raw(o, 29, "Type", LONG(4), &r.o); }, S_FALSE},
      {30, "GetEntryAtom", [](IPdfObject* o, Outs& r) { return Raw(o, 30, kTypeAtom, &r.o); }, S_FALSE},
      {31, "SetEntryW", [](IPdfObject* o, Outs&) { return Raw(o, 31, W(u"K"), o, kTrue); }, S_FALSE},
      {32, "SetEntryA", [](IPdfObject* o, Outs&) { return Raw(o, 32, "K", LONG(1), o, kTrue); }, S_FALSE},
      {33, "SetEntryAtom", [](IPdfObject* o, Outs&) { return Raw(o, 33, kTypeAtom, o, kTrue); }, S_FALSE},
      {34, "SetIntEntryW", [](IPdfObject* o, Outs&) { return Raw(o, 34, W(u"K"), LONG(1)); }, S_FALSE},
      {35, "SetIntEntryA", [](IPdfObject* o, Outs&) { return Raw(o, 35, "K", LONG(1), LONG(1)); }, S_FALSE},
      {36, "SetIntEntryAtom", [](IPdfObject* o, Outs&) { return Raw(o, 36, kTypeAtom, LONG(1)); }, S_FALSE},
      {37, "SetInt64EntryW", [](IPdfObject* o, Outs&) { return Raw(o, 37, W(u"K"), LONGLONG(1)); }, S_FALSE},
      {38, "SetInt64EntryA", [](IPdfObject* o, Outs&) { return Raw(o, 38, "K", LONG(1), LONGLONG(1)); }, S_FALSE},
      {39, "SetInt64EntryAtom", [](IPdfObject* o, Outs&) { return Raw(o, 39, kTypeAtom, LONGLONG(1)); }, S_FALSE},
      {40, "SetRealEntryW", [](IPdfObject* o, Outs&) { return Raw(o, 40, W(u"K"), 1.5, LONG(0)); }, S_FALSE},
      {41, "SetRealEntryA", [](IPdfObject* o, Outs&) { return Raw(o, 41, "K", LONG(1), 1.5, LONG(0)); }, S_FALSE},
      {42, "SetRealEntryAtom", [](IPdfObject* o, Outs&) { return Raw(o, 42, kTypeAtom, 1.5, LONG(0)); }, S_FALSE},
      {43, "SetBoolEntryW", [](IPdfObject* o, Outs&) { return Raw(o, 43, W(u"K"), kTrue); }, S_FALSE},
      {44, "SetBoolEntryA", [](IPdfObject* o, Outs&) { return Raw(o, 44, "K", LONG(1), kTrue); }, S_FALSE},
      {45, "SetBoolEntryAtom", [](IPdfObject* o, Outs&) { return Raw(o, 45, kTypeAtom, kTrue); }, S_FALSE},
      {46, "SetNameEntryW", [](IPdfObject* o, Outs&) { return Raw(o, 46, W(u"K"), W(u"N")); }, S_FALSE},
      {47, "SetNameEntryA", [](IPdfObject* o, Outs&) { return Raw(o, 47, "K", LONG(1), "N", LONG(1)); }, S_FALSE},
      {48, "SetNameEntryAtom", [](IPdfObject* o, Outs&) { return Raw(o, 48, kTypeAtom, kTypeAtom); }, S_FALSE},
      {49, "SetNameEntryAtomA", [](IPdfObject* o, Outs&) { return Raw(o, 49, kTypeAtom, "N", LONG(1)); }, S_FALSE},
      {50, "SetTextEntryW", [](IPdfObject* o, Outs&) { return Raw(o, 50, W(u"K"), W(u"t")); }, S_FALSE},
      {51, "SetStringEntryA",
       [](IPdfObject* o, Outs&) { return Raw(o, 51, "K", LONG(1), "s", LONG(1), ULONG(0)); }, S_FALSE},
      {52, "SetTextEntryAtom", [](IPdfObject* o, Outs&) { return Raw(o, 52, kTypeAtom, W(u"t")); }, S_FALSE},
      {53, "SetStringEntryAtom",
       [](IPdfObject* o, Outs&) { return Raw(o, 53, kTypeAtom, "s", LONG(1), ULONG(0)); }, S_FALSE},
      {54, "GetKeyText", [](IPdfObject* o, Outs& r) { return Raw(o, 54, ULONG(0), &r.s); }, S_FALSE},
      {55, "GetKeyBytes", [](IPdfObject* o, Outs& r) { return Raw(o, 55, ULONG(0), r.buffer, LONG(16), &r.l); },
       S_FALSE},
      {56, "GetKeyAtom", [](IPdfObject* o, Outs& r) { return Raw(o, 56, ULONG(0), kFalse, &r.l); }, S_FALSE},
      {57, "GetEntryTypeW", [](IPdfObject* o, Outs& r) { return Raw(o, 57, W(u"K"), &r.l); }, S_FALSE},
      {58, "GetEntryTypeA", [](IPdfObject* o, Outs& r) { return Raw(o, 58, "K", LONG(1), &r.l); }, S_FALSE},
      {59, "GetEntryTypeAtom", [](IPdfObject* o, Outs& r) { return Raw(o, 59, kTypeAtom, &r.l); }, S_FALSE},
      {60, "GetIntEntryW", [](IPdfObject* o, Outs& r) { return Raw(o, 60, W(u"K"), LONG(7), &r.l); }, S_FALSE},
      {61, "GetIntEntryA", [](IPdfObject* o, Outs& r) { return Raw(o, 61, "K", LONG(1), LONG(7), &r.l); }, S_FALSE},
      {62, "GetIntEntryAtom", [](IPdfObject* o, Outs& r) { return Raw(o, 62, kTypeAtom, LONG(7), &r.l); }, S_FALSE},
      {63, "GetInt64EntryW", [](IPdfObject* o, Outs& r) { return Raw(o, 63, W(u"K"), LONGLONG(7), &r.ll); },
       S_FALSE},
      {64, "GetInt64EntryA",
       [](IPdfObject* o, Outs& r) { return Raw(o, 64, "K", LONG(1), LONGLONG(7), &r.ll); }, S_FALSE},
      {65, "GetInt64EntryAtom", [](IPdfObject* o, Outs& r) { return Raw(o, 65, kTypeAtom, LONGLONG(7), &r.ll); },
       S_FALSE},
      {66, "GetRealEntryW", [](IPdfObject* o, Outs& r) { return Raw(o, 66, W(u"K"), 7.0, &r.d); }, S_FALSE},
      {67, "GetRealEntryA", [](IPdfObject* o, Outs& r) { return Raw(o, 67, "K", LONG(1), 7.0, &r.d); }, S_FALSE},
      {68, "GetRealEntryAtom", [](IPdfObject* o, Outs& r) { return Raw(o, 68, kTypeAtom, 7.0, &r.d); }, S_FALSE},
      {69, "GetBoolEntryW", [](IPdfObject* o, Outs& r) { return Raw(o, 69, W(u"K"), LONG(1), &r.b); }, S_FALSE},
      {70, "GetBoolEntryA", [](IPdfObject* o, Outs& r) { return Raw(o, 70, "K", LONG(1), LONG(1), &r.b); },
       S_FALSE},
      {71, "GetBoolEntryAtom", [](IPdfObject* o, Outs& r) { return Raw(o, 71, kTypeAtom, LONG(1), &r.b); },
       S_FALSE},
      {72, "GetEntryNameTextW", [](IPdfObject* o, Outs& r) { return Raw(o, 72, W(u"K"), W(u"d"), &r.s); },
       S_FALSE},
      {73, "GetEntryNameAtom",
       [](IPdfObject* o, Outs& r) { return Raw(o, 73, kTypeAtom, LONG(5), kFalse, &r.l); }, S_FALSE},
      {74, "GetEntryTextW", [](IPdfObject* o, Outs& r) { return Raw(o, 74, W(u"K"), W(u"d"), &r.s); }, S_FALSE},
      {75, "GetEntryTextAtom", [](IPdfObject* o, Outs& r) { return Raw(o, 75, kTypeAtom, W(u"d"), &r.s); },
       S_FALSE},
      {76, "GetEntryBytesAtom",
       [](IPdfObject* o, Outs& r) { return Raw(o, 76, kTypeAtom, r.buffer, LONG(16), &r.l); }, S_FALSE},
      {77, "InsertItem", [](IPdfObject* o, Outs&) { return Raw(o, 77, o, ULONG(0), kTrue); }, S_FALSE},
      {78, "InsertInt", [](IPdfObject* o, Outs&) { return Raw(o, 78, LONG(1), ULONG(0)); }, S_FALSE},
      {79, "InsertInt64", [](IPdfObject* o, Outs&) { return Raw(o, 79, LONGLONG(1), ULONG(0)); }, S_FALSE},
      {80, "InsertReal", [](IPdfObject* o, Outs&) { return Raw(o, 80, 1.5, ULONG(0), LONG(0)); }, S_FALSE},
      {81, "InsertBool", [](IPdfObject* o, Outs&) { return Raw(o, 81, kTrue, ULONG(0)); }, S_FALSE},
      {82, "InsertNameW", [](IPdfObject* o, Outs&) { return Raw(o, 82, W(u"N"), ULONG(0)); }, S_FALSE},
      {83, "InsertNameA", [](IPdfObject* o, Outs&) { return Raw(o, 83, "N", LONG(1), ULONG(0)); }, S_FALSE},
      {84, "InsertNameAtom", [](IPdfObject* o, Outs&) { return Raw(o, 84, kTypeAtom, ULONG(0)); }, S_FALSE},
      {85, "InsertTextW", [](IPdfObject* o, Outs&) { return Raw(o, 85, W(u"t"), ULONG(0)); }, S_FALSE},
      {86, "InsertStringA", [](IPdfObject* o, Outs&) { return Raw(o, 86, "s", LONG(1), ULONG(0)); }, S_FALSE},
      {87, "InsertDoubleArray",
       [](IPdfObject* o, Outs&) {
         // Declared inside the lambda because the lambda captures nothing and so cannot use the
         // arrays of the enclosing function. Two elements match the LONG(2) passed as the count.
         static const double v[2] = {1, 2};
         return Raw(o, 87, &v[0], LONG(2), ULONG(0), LONG(0));
       },
       S_FALSE},
      {88, "InsertFloatArray",
       [](IPdfObject* o, Outs&) {
         // The float twin of the row above. Raw deduces const float* from it, which is what
         // separates the signature of slot 88 from that of slot 87.
         static const float v[2] = {1, 2};
         return Raw(o, 88, &v[0], LONG(2), ULONG(0), LONG(0));
       },
       S_FALSE},
      {89, "GetItemType", [](IPdfObject* o, Outs& r) { return Raw(o, 89, ULONG(0), &r.l); }, S_FALSE},
      {90, "GetItemInt", [](IPdfObject* o, Outs& r) { return Raw(o, 90, ULONG(0), LONG(7), &r.l); }, S_FALSE},
      {91, "GetItemInt64", [](IPdfObject* o, Outs& r) { return Raw(o, 91, ULONG(0), LONGLONG(7), &r.ll); }, S_FALSE},
      {92, "GetItemReal", [](IPdfObject* o, Outs& r) { return Raw(o, 92, ULONG(0), 7.0, &r.d); }, S_FALSE},
      {93, "GetItemBool", [](IPdfObject* o, Outs& r) { return Raw(o, 93, ULONG(0), LONG(1), &r.b); }, S_FALSE},
      {94, "GetItemNameText", [](IPdfObject* o, Outs& r) { return Raw(o, 94, ULONG(0), W(u"d"), &r.s); }, S_FALSE},
      {95, "GetItemNameAtom",
       [](IPdfObject* o, Outs& r) { return Raw(o, 95, ULONG(0), LONG(5), kFalse, &r.l); }, S_FALSE},
      {96, "GetItemText", [](IPdfObject* o, Outs& r) { return Raw(o, 96, ULONG(0), W(u"d"), &r.s); }, S_FALSE},
      {97, "GetItemBytes", [](IPdfObject* o, Outs& r) { return Raw(o, 97, ULONG(0), r.buffer, LONG(16), &r.l); },
       S_FALSE},
      {98, "GetStreamLength", [](IPdfObject* o, Outs& r) { return Raw(o, 98, &r.ll); }, S_FALSE},
      {99, "OpenReader", [](IPdfObject* o, Outs& r) { return Raw(o, 99, ULONG(0), LONG(-2), &r.reader); }, kVariant},
      {100, "OpenWriter",
       [](IPdfObject* o, Outs& r) {
         // The nulls are cast because a bare nullptr would deduce std::nullptr_t instead of the
         // pointer type the slot declares. The writer pointer is real, so the refusal can only
         // concern the object's type or the null inputs, and the expected code says it is the
         // type.
         return Raw(o, 100, static_cast<IFilterChain*>(nullptr), static_cast<const ImageFormat*>(nullptr), ULONG(0),
                    &r.writer);
       },
       kVariant},
      {101, "SetData",
       [](IPdfObject* o, Outs&) {
         // The integer object is passed as a non-null stream only to get past the null check. It
         // does not implement IStream, so the slot has to refuse the object's type before it makes
         // any call through this pointer.
         return Raw(o, 101, reinterpret_cast<IStream*>(o), static_cast<IFilterChain*>(nullptr),
                    static_cast<const ImageFormat*>(nullptr), ULONG(0));
       },
       kVariant},
      {102, "CopyDataTo",
       [](IPdfObject* o, Outs&) { return Raw(o, 102, reinterpret_cast<IStream*>(o), LONG(-2), kFalse); }, kVariant},
      {103, "SetDataFrom",
       [](IPdfObject* o, Outs&) {
         // Same device as in SetData: a non-null buffer pointer that must not be called, because
         // the type of the object is refused first.
         return Raw(o, 103, reinterpret_cast<IByteBuffer*>(o), static_cast<IFilterChain*>(nullptr),
                    static_cast<const ImageFormat*>(nullptr), ULONG(0));
       },
       kVariant},
      {104, "ReadData",
       [](IPdfObject* o, Outs&) { return Raw(o, 104, reinterpret_cast<IByteBuffer*>(o), LONG(-2), kFalse); },
       kVariant},
      {105, "OpenWriterKeepFilters",
       [](IPdfObject* o, Outs& r) {
         // This slot takes no filter chain, so its arguments are one shorter than those of
         // OpenWriter. Keeping the chain argument by mistake would shift the flags and the
         // out-pointer by one place.
         return Raw(o, 105, static_cast<const ImageFormat*>(nullptr), ULONG(0), &r.writer);
       },
       kVariant},
      {106, "RemoveItems", [](IPdfObject* o, Outs&) { return Raw(o, 106, LONG(0), ULONG(1)); }, S_FALSE},
      {107, "RemoveValue", [](IPdfObject* o, Outs&) { return Raw(o, 107, o); }, S_FALSE},
      {108, "Clear", [](IPdfObject* o, Outs&) { return Raw(o, 108); }, S_FALSE},
      {109, "Compare", [](IPdfObject* o, Outs& r) { return Raw(o, 109, o, &r.l); }, S_OK},
      {110, "Clone", [](IPdfObject* o, Outs& r) { return Raw(o, 110, &r.o); }, S_OK},
      {112, "RemoveKeyW", [](IPdfObject* o, Outs&) { return Raw(o, 112, W(u"K")); }, S_FALSE},
      {113, "RemoveKeyAtom", [](IPdfObject* o, Outs&) { return Raw(o, 113, kTypeAtom); }, S_FALSE},
      {114, "RemoveKeyA", [](IPdfObject* o, Outs&) { return Raw(o, 114, "K", LONG(1)); }, S_FALSE},
      {115, "SetItem", [](IPdfObject* o, Outs&) { return Raw(o, 115, ULONG(0), o, kTrue); }, S_FALSE},
      {116, "SetItemInt", [](IPdfObject* o, Outs&) { return Raw(o, 116, ULONG(0), LONG(1)); }, S_FALSE},
      {117, "SetItemInt64", [](IPdfObject* o, Outs&) { return Raw(o, 117, ULONG(0), LONGLONG(1)); }, S_FALSE},
      {118, "SetItemReal", [](IPdfObject* o, Outs&) { return Raw(o, 118, ULONG(0), 1.5, LONG(0)); }, S_FALSE},
      {119, "SetItemBool", [](IPdfObject* o, Outs&) { return Raw(o, 119, ULONG(0), kTrue); }, S_FALSE},
      {120, "SetItemNameW", [](IPdfObject* o, Outs&) { return Raw(o, 120, ULONG(0), W(u"N")); }, S_FALSE},
      {121, "SetItemNameA", [](IPdfObject* o, Outs&) { return Raw(o, 121, ULONG(0), "N", LONG(1)); }, S_FALSE},
      {122, "SetItemNameAtom", [](IPdfObject* o, Outs&) { return Raw(o, 122, ULONG(0), kTypeAtom); }, S_FALSE},
      {123, "SetItemTextW", [](IPdfObject* o, Outs&) { return Raw(o, 123, ULONG(0), W(u"t")); }, S_FALSE},
      {124, "SetItemStringA", [](IPdfObject* o, Outs&) { return Raw(o, 124, ULONG(0), "s", LONG(1)); }, S_FALSE},
      {126, "EmbedExternalData", [](IPdfObject* o, Outs&) { return Raw(o, 126, kFalse); }, E_FAIL},
      {127, "IsExternal", [](IPdfObject* o, Outs& r) { return Raw(o, 127, &r.b); }, S_FALSE},
      {128, "GetFileOffset", [](IPdfObject* o, Outs& r) { return Raw(o, 128, &r.ll); }, S_OK},
      {129, "IsInObjectStream", [](IPdfObject* o, Outs& r) { return Raw(o, 129, &r.b); }, S_OK},
  };
}

// Runs the whole wrong-type table against a single integer. The rows share that object, so a slot
// that changed it would also disturb the rows after it.
TEST(PdfObjectSlots, WrongTypeAnswersByTheTable) {
  // Starts with a reference count of 1, held by this smart pointer; the last check compares
  // against that.
  PdfObjectPtr integer(PdfObject::NewInteger(42));
  for (const SlotCase& c : WrongTypeCases()) {
    // Made anew for each row, so a value left by one slot cannot pass for the result of the next,
    // and what the slot returned is released before the following row.
    Outs r;
    EXPECT_EQ(c.call(integer.Get(), r), c.expected) << "slot " << c.slot << " " << c.name;
  }
  // Many rows pass the integer as an argument too, to SetEntryW, InsertItem, SetItem and
  // RemoveValue among others. A refused call must not keep a reference, and the enumerator and the
  // clone are already released by Outs, so the count is back at 1.
  EXPECT_EQ(integer->RefCount(), 1);
}

// Each object-producing and value slot hands back what its slot number stands for (the table order is the
// contract): an integer 42 read through slots 3 and 8 to 12.
TEST(PdfObjectSlots, ValueSlotsInOrder) {
  // Two to the power 40 does not fit in 32 bits, so a slot that went through a LONG on the way
  // would be noticed. The cast comes before the shift because shifting a 32-bit int that far is
  // undefined.
  PdfObjectPtr i(PdfObject::NewInt64(int64_t(1) << 40));
  Outs r;
  ASSERT_EQ(Raw(i.Get(), 3, &r.l), S_OK);
  EXPECT_EQ(r.l, 1);  // a 64-bit integer reports integer
  ASSERT_EQ(Raw(i.Get(), 8, &r.v), S_OK);
  // The variant type follows the 64-bit kind of the integer; ValuesAsVariantAndText shows that
  // even a 5 made with NewInt64 gives VT_I8.
  EXPECT_EQ(r.v.vt, VT_I8);
  EXPECT_EQ(r.v.llVal, int64_t(1) << 40);
  ASSERT_EQ(Raw(i.Get(), 10, &r.ll), S_OK);
  EXPECT_EQ(r.ll, int64_t(1) << 40);
  ASSERT_EQ(Raw(i.Get(), 11, &r.d), S_OK);
  // Exact equality is right here: a double holds integers up to two to the power 53 without loss,
  // and 2^40 is well below that.
  EXPECT_EQ(r.d, double(int64_t(1) << 40));
  // Value 2.5 with precision 3. Slot 12 returns the stored precision, not the number of digits the
  // value happens to need.
  PdfObjectPtr real(PdfObject::NewRealWithPrecision(2.5, 3, false));
  ASSERT_EQ(Raw(real.Get(), 12, &r.l), S_OK);
  EXPECT_EQ(r.l, 3);
  ASSERT_EQ(Raw(real.Get(), 9, &r.l), S_OK);
  // The fraction is dropped when a real is read as an integer. 2.5 alone would not rule out
  // rounding to even; the 2.9 that reads as 2 in DictionaryEntriesByAllKeyKinds does.
  EXPECT_EQ(r.l, 2);
}

// Null out-parameters and null required arguments, each on an object of the type the slot serves.
TEST(PdfObjectSlots, NullPointersAnswerByTheTable) {
  // Gets exactly one entry below, so key index 0 exists and key index 1 is the first one out of
  // range.
  PdfObjectPtr dict(PdfObject::NewDictionary());
  PdfObjectPtr array(PdfObject::NewArray(0));
  // One item makes index 0 valid and index 1 the first bad one for the SetItem rows. It also means
  // that a null out-pointer, not a bad index, is the reason for the E_POINTER answers of the item
  // readers.
  ASSERT_TRUE(array->AppendInteger(1));
  PdfObjectPtr str(PdfObject::NewString("abc", 3, 0));
  ASSERT_TRUE(dict->SetIntegerEntry(PdfAtoms::Length, 3));
  IPdfObject* d = dict.Get();
  IPdfObject* a = array.Get();
  IPdfObject* s = str.Get();
  // Null pointers held in typed variables, so that Raw deduces const OLECHAR*, const char* and
  // IPdfObject* from them.
  const OLECHAR* nw = nullptr;
  const char* na = nullptr;
  IPdfObject* no = nullptr;
  // Unlike SlotCase, a row takes no arguments: its lambda captures the objects of this test by
  // reference, so the table is only usable while they live.
  struct Row {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT expected;
  };
  // A valid out-parameter for rows in which something else, such as a null key or a bad atom, has
  // to be the cause of the refusal.
  LONG l = 0;
  // A missing place for the result is E_POINTER; a missing or bad input is E_INVALIDARG. Byte
  // readers given a size but neither buffer nor count are E_INVALIDARG, while a count alone is a
  // valid size query. GetStringData accepts null for both results, and RemoveValue treats null as
  // a value it did not find, S_FALSE. The numbers 0x7FFFFFF and -5 must be refused as atoms.
  const Row rows[] = {
      {"3 GetType", [&] { return Raw(s, 3, static_cast<LONG*>(nullptr)); }, E_POINTER},
      {"4 IsIndirect", [&] { return Raw(s, 4, static_cast<VARIANT_BOOL*>(nullptr)); }, E_POINTER},
      {"5 GetObjectNumber", [&] { return Raw(s, 5, static_cast<LONG*>(nullptr)); }, E_POINTER},
      {"6 GetGeneration", [&] { return Raw(s, 6, static_cast<LONG*>(nullptr)); }, E_POINTER},
      {"7 GetDocument", [&] { return Raw(s, 7, static_cast<IPdfDocument**>(nullptr)); }, E_POINTER},
      {"8 GetValue", [&] { return Raw(s, 8, static_cast<VARIANT*>(nullptr)); }, E_POINTER},
      {"9 GetInt", [&] { return Raw(s, 9, static_cast<LONG*>(nullptr)); }, E_POINTER},
      {"10 GetInt64", [&] { return Raw(s, 10, static_cast<LONGLONG*>(nullptr)); }, E_POINTER},
      {"11 GetReal", [&] { return Raw(s, 11, static_cast<double*>(nullptr)); }, E_POINTER},
      {"12 GetRealPrecision", [&] { return Raw(s, 12, static_cast<LONG*>(nullptr)); }, E_POINTER},
      {"13 GetBool", [&] { return Raw(s, 13, static_cast<VARIANT_BOOL*>(nullptr)); }, E_POINTER},
      {"14 GetText", [&] { return Raw(s, 14, static_cast<BSTR*>(nullptr)); }, E_POINTER},
      {"15 GetBytes", [&] { return Raw(s, 15, static_cast<BYTE*>(nullptr), LONG(4), static_cast<LONG*>(nullptr)); },
       E_INVALIDARG},
      {"15 GetBytes size only", [&] { return Raw(s, 15, static_cast<BYTE*>(nullptr), LONG(0), &l); }, S_OK},
      {"16 GetStringData", [&] { return Raw(s, 16, static_cast<LONG*>(nullptr), static_cast<const BYTE**>(nullptr)); },
       S_OK},
      {"17 GetStringFlags", [&] { return Raw(s, 17, static_cast<ULONG*>(nullptr)); }, E_POINTER},
      {"19 GetTextAlias", [&] { return Raw(s, 19, static_cast<BSTR*>(nullptr)); }, E_POINTER},
      {"20 GetNameBytes", [&] { return Raw(s, 20, static_cast<BYTE*>(nullptr), LONG(4), static_cast<LONG*>(nullptr)); },
       E_INVALIDARG},
      {"21 GetNameAtom", [&] { return Raw(s, 21, kFalse, static_cast<LONG*>(nullptr)); }, E_POINTER},
      {"22 _NewEnum", [&] { return Raw(a, 22, static_cast<IUnknown**>(nullptr)); }, E_POINTER},
      {"23 GetCount", [&] { return Raw(a, 23, static_cast<LONG*>(nullptr)); }, E_POINTER},
      {"24 GetItem", [&] { return Raw(a, 24, ULONG(0), static_cast<IPdfObject**>(nullptr)); }, E_POINTER},
      {"25 FindKeyW key", [&] { return Raw(d, 25, nw, &l); }, E_INVALIDARG},
      {"25 FindKeyW out", [&] { return Raw(d, 25, W(u"Length"), static_cast<LONG*>(nullptr)); }, E_POINTER},
      {"26 FindKeyA key", [&] { return Raw(d, 26, na, LONG(-1), &l); }, E_INVALIDARG},
      {"27 FindKeyAtom atom", [&] { return Raw(d, 27, LONG(0x7FFFFFF), &l); }, E_INVALIDARG},
      {"28 GetEntryW out", [&] { return Raw(d, 28, W(u"Length"), static_cast<IPdfObject**>(nullptr)); }, E_POINTER},
      {"31 SetEntryW value", [&] { return Raw(d, 31, W(u"K"), no, kFalse); }, E_INVALIDARG},
      {"31 SetEntryW key", [&] { return Raw(d, 31, nw, a, kTrue); }, E_INVALIDARG},
      {"31 SetEntryW itself", [&] { return Raw(d, 31, W(u"K"), d, kTrue); }, E_INVALIDARG},
      {"32 SetEntryA key", [&] { return Raw(d, 32, na, LONG(1), a, kTrue); }, E_INVALIDARG},
      {"33 SetEntryAtom atom", [&] { return Raw(d, 33, LONG(-5), a, kTrue); }, E_INVALIDARG},
      {"34 SetIntEntryW key", [&] { return Raw(d, 34, nw, LONG(1)); }, E_INVALIDARG},
      {"35 SetIntEntryA key", [&] { return Raw(d, 35, na, LONG(1), LONG(1)); }, E_INVALIDARG},
      {"47 SetNameEntryA name", [&] { return Raw(d, 47, "K", LONG(1), na, LONG(1)); }, E_INVALIDARG},
      {"48 SetNameEntryAtom value", [&] { return Raw(d, 48, kTypeAtom, LONG(0x7FFFFFF)); }, E_INVALIDARG},
      {"50 SetTextEntryW text", [&] { return Raw(d, 50, W(u"K"), nw); }, E_INVALIDARG},
      {"51 SetStringEntryA bytes", [&] { return Raw(d, 51, "K", LONG(1), na, LONG(1), ULONG(0)); }, E_INVALIDARG},
      {"54 GetKeyText out", [&] { return Raw(d, 54, ULONG(0), static_cast<BSTR*>(nullptr)); }, E_POINTER},
      {"54 GetKeyText index", [&] {
         // A real out-pointer, so that only the index can be at fault: the dictionary has one key,
         // and index 1 lies just past it.
         BSTR b = nullptr;
         return Raw(d, 54, ULONG(1), &b);
       }, E_INVALIDARG},
      {"55 GetKeyBytes", [&] { return Raw(d, 55, ULONG(0), static_cast<BYTE*>(nullptr), LONG(1), static_cast<LONG*>(nullptr)); },
       E_INVALIDARG},
      {"56 GetKeyAtom out", [&] { return Raw(d, 56, ULONG(0), kFalse, static_cast<LONG*>(nullptr)); }, E_POINTER},
      {"57 GetEntryTypeW out", [&] { return Raw(d, 57, W(u"K"), static_cast<LONG*>(nullptr)); }, E_POINTER},
      {"60 GetIntEntryW out", [&] { return Raw(d, 60, W(u"K"), LONG(0), static_cast<LONG*>(nullptr)); }, E_POINTER},
      {"60 GetIntEntryW key", [&] { return Raw(d, 60, nw, LONG(0), &l); }, E_INVALIDARG},
      {"72 GetEntryNameTextW out", [&] { return Raw(d, 72, W(u"K"), nw, static_cast<BSTR*>(nullptr)); }, E_POINTER},
      {"76 GetEntryBytesAtom", [&] { return Raw(d, 76, kTypeAtom, static_cast<BYTE*>(nullptr), LONG(1), static_cast<LONG*>(nullptr)); },
       E_INVALIDARG},
      {"77 InsertItem null", [&] { return Raw(a, 77, no, ULONG(0), kFalse); }, E_INVALIDARG},
      {"77 InsertItem itself", [&] { return Raw(a, 77, a, ULONG(0), kTrue); }, E_INVALIDARG},
      {"82 InsertNameW", [&] { return Raw(a, 82, nw, ULONG(0)); }, E_INVALIDARG},
      {"83 InsertNameA", [&] { return Raw(a, 83, na, LONG(1), ULONG(0)); }, E_INVALIDARG},
      {"84 InsertNameAtom", [&] { return Raw(a, 84, LONG(0x7FFFFFF), ULONG(0)); }, E_INVALIDARG},
      {"85 InsertTextW", [&] { return Raw(a, 85, nw, ULONG(0)); }, E_INVALIDARG},
      {"86 InsertStringA", [&] { return Raw(a, 86, na, LONG(1), ULONG(0)); }, E_INVALIDARG},
      {"87 InsertDoubleArray", [&] { return Raw(a, 87, static_cast<const double*>(nullptr), LONG(2), ULONG(0), LONG(0)); },
       E_INVALIDARG},
      {"88 InsertFloatArray", [&] { return Raw(a, 88, static_cast<const float*>(nullptr), LONG(2), ULONG(0), LONG(0)); },
       E_INVALIDARG},
      {"89 GetItemType", [&] { return Raw(a, 89, ULONG(0), static_cast<LONG*>(nullptr)); }, E_POINTER},
      {"90 GetItemInt", [&] { return Raw(a, 90, ULONG(0), LONG(0), static_cast<LONG*>(nullptr)); }, E_POINTER},
      {"91 GetItemInt64", [&] { return Raw(a, 91, ULONG(0), LONGLONG(0), static_cast<LONGLONG*>(nullptr)); }, E_POINTER},
      {"92 GetItemReal", [&] { return Raw(a, 92, ULONG(0), 0.0, static_cast<double*>(nullptr)); }, E_POINTER},
      {"93 GetItemBool", [&] { return Raw(a, 93, ULONG(0), LONG(0), static_cast<VARIANT_BOOL*>(nullptr)); }, E_POINTER},
      {"94 GetItemNameText", [&] { return Raw(a, 94, ULONG(0), nw, static_cast<BSTR*>(nullptr)); }, E_POINTER},
      {"95 GetItemNameAtom", [&] { return Raw(a, 95, ULONG(0), LONG(0), kFalse, static_cast<LONG*>(nullptr)); }, E_POINTER},
      {"96 GetItemText", [&] { return Raw(a, 96, ULONG(0), nw, static_cast<BSTR*>(nullptr)); }, E_POINTER},
      {"97 GetItemBytes", [&] { return Raw(a, 97, ULONG(0), static_cast<BYTE*>(nullptr), LONG(1), static_cast<LONG*>(nullptr)); },
       E_INVALIDARG},
      {"98 GetStreamLength", [&] { return Raw(s, 98, static_cast<LONGLONG*>(nullptr)); }, E_POINTER},
      {"99 OpenReader", [&] { return Raw(s, 99, ULONG(0), LONG(0), static_cast<IFilterReader**>(nullptr)); }, E_POINTER},
      {"100 OpenWriter", [&] {
         // The string is not a stream, yet the answer is E_POINTER and not the type code that the
         // integer gets in WrongTypeCases, where the out-pointer is real. The null check comes
         // first.
         return Raw(s, 100, static_cast<IFilterChain*>(nullptr), static_cast<const ImageFormat*>(nullptr), ULONG(0),
                    static_cast<IFilterWriter**>(nullptr));
       }, E_POINTER},
      {"101 SetData", [&] {
         // The stream is an input here, so its absence is E_INVALIDARG. In CopyDataTo below the
         // stream receives the data, and a null one is E_POINTER.
         return Raw(s, 101, static_cast<IStream*>(nullptr), static_cast<IFilterChain*>(nullptr),
                    static_cast<const ImageFormat*>(nullptr), ULONG(0));
       }, E_INVALIDARG},
      {"102 CopyDataTo", [&] { return Raw(s, 102, static_cast<IStream*>(nullptr), LONG(0), kFalse); }, E_POINTER},
      {"103 SetDataFrom", [&] {
         // The byte buffer follows the same split as the stream: E_INVALIDARG as the source here,
         // E_POINTER as the destination in ReadData.
         return Raw(s, 103, static_cast<IByteBuffer*>(nullptr), static_cast<IFilterChain*>(nullptr),
                    static_cast<const ImageFormat*>(nullptr), ULONG(0));
       }, E_INVALIDARG},
      {"104 ReadData", [&] { return Raw(s, 104, static_cast<IByteBuffer*>(nullptr), LONG(0), kFalse); }, E_POINTER},
      {"105 OpenWriterKeepFilters", [&] {
         // The null format comes first and the null writer last; it is the missing place for the
         // writer that gives E_POINTER.
         return Raw(s, 105, static_cast<const ImageFormat*>(nullptr), ULONG(0), static_cast<IFilterWriter**>(nullptr));
       }, E_POINTER},
      {"107 RemoveValue", [&] { return Raw(a, 107, no); }, S_FALSE},
      {"109 Compare out", [&] { return Raw(a, 109, a, static_cast<LONG*>(nullptr)); }, E_POINTER},
      {"110 Clone", [&] { return Raw(a, 110, static_cast<IPdfObject**>(nullptr)); }, E_POINTER},
      {"111 CopyFrom", [&] { return Raw(a, 111, no); }, E_INVALIDARG},
      {"112 RemoveKeyW", [&] { return Raw(d, 112, nw); }, E_INVALIDARG},
      {"113 RemoveKeyAtom", [&] { return Raw(d, 113, LONG(0x7FFFFFF)); }, E_INVALIDARG},
      {"114 RemoveKeyA", [&] { return Raw(d, 114, na, LONG(1)); }, E_INVALIDARG},
      {"115 SetItem null", [&] { return Raw(a, 115, ULONG(0), no, kFalse); }, E_INVALIDARG},
      {"115 SetItem index", [&] { return Raw(a, 115, ULONG(1), s, kTrue); }, E_INVALIDARG},
      {"116 SetItemInt index", [&] { return Raw(a, 116, ULONG(1), LONG(1)); }, E_INVALIDARG},
      {"120 SetItemNameW", [&] { return Raw(a, 120, ULONG(0), nw); }, E_INVALIDARG},
      {"121 SetItemNameA", [&] { return Raw(a, 121, ULONG(0), na, LONG(1)); }, E_INVALIDARG},
      {"122 SetItemNameAtom", [&] { return Raw(a, 122, ULONG(0), LONG(0x7FFFFFF)); }, E_INVALIDARG},
      {"123 SetItemTextW", [&] { return Raw(a, 123, ULONG(0), nw); }, E_INVALIDARG},
      {"124 SetItemStringA", [&] { return Raw(a, 124, ULONG(0), na, LONG(1)); }, E_INVALIDARG},
      {"125 WriteTo", [&] { return Raw(a, 125, static_cast<IByteBuffer*>(nullptr)); }, E_INVALIDARG},
      {"127 IsExternal", [&] { return Raw(a, 127, static_cast<VARIANT_BOOL*>(nullptr)); }, E_POINTER},
      {"128 GetFileOffset", [&] { return Raw(a, 128, static_cast<LONGLONG*>(nullptr)); }, E_POINTER},
      {"129 IsInObjectStream", [&] { return Raw(a, 129, static_cast<VARIANT_BOOL*>(nullptr)); }, E_POINTER},
  };
  // The rows share the three objects and run in order, so a call that wrongly stored something
  // would show in the counts checked after the loop.
  for (const Row& row : rows) EXPECT_EQ(row.call(), row.expected) << row.name;
  // Nothing was stored by the refused calls.
  EXPECT_EQ(dict->DictCount(), 1u);
  // Still the single integer appended at the start. An InsertItem, InsertNameW or similar row that
  // got through would make it 2.
  EXPECT_EQ(array->ArrayCount(), 1u);
}

TEST(PdfObjectSlots, ValuesAsVariantAndText) {
  // The object pointer is raw and carries the one reference its New function returned; the loop
  // below gives it back.
  struct Case {
    PdfObject* object;
    // Expected variant type. Containers have no value to offer and must still set VT_EMPTY along
    // with S_FALSE.
    VARTYPE vt;
    HRESULT status;
  } cases[] = {
      {PdfObject::NewNull(), VT_NULL, S_OK},
      {PdfObject::NewInteger(-7), VT_I4, S_OK},
      {PdfObject::NewReal(2.5), VT_R8, S_OK},
      {PdfObject::NewBool(1), VT_BOOL, S_OK},
      {PdfObject::NewNameFromAtom(PdfAtoms::Type), VT_BSTR, S_OK},
      {PdfObject::NewString("", 0, 0), VT_BSTR, S_OK},
      {PdfObject::NewInt64(5), VT_I8, S_OK},
      {PdfObject::NewDictionary(), VT_EMPTY, S_FALSE},
      {PdfObject::NewArray(0), VT_EMPTY, S_FALSE},
  };
  for (Case& c : cases) {
    // Left uninitialised on purpose or not, this makes the test depend on GetValue writing the
    // type in every row, also when it answers S_FALSE: VariantClear below acts on whatever type it
    // finds.
    VARIANT v;
    EXPECT_EQ(c.object->GetValue(&v), c.status);
    EXPECT_EQ(v.vt, c.vt);
    // Needed for the name row, whose variant owns a string; for the plain numbers it only resets
    // the type.
    VariantClear(&v);
    c.object->Release();
  }
  // The empty string: a null BSTR in the VARIANT, an allocated empty one from GetText.
  PdfObjectPtr empty(PdfObject::NewString("", 0, 0));
  // Needs no VariantClear afterwards, because the string pointer inside is expected to be null and
  // there is nothing to free.
  VARIANT v;
  ASSERT_EQ(empty->GetValue(&v), S_OK);
  // A null BSTR is by convention equal to an empty string, so callers must take its length with
  // SysStringLen and not read through the pointer.
  EXPECT_EQ(v.bstrVal, nullptr);
  BSTR t = nullptr;
  ASSERT_EQ(empty->GetText(&t), S_OK);
  // The contrast to the variant: GetText allocates even for no characters, so the caller can read
  // the terminator and has a string to free.
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(SysStringLen(t), 0u);
  SysFreeString(t);
  // UTF-16BE text after its mark; a name's text; a bool's value.
  PdfObjectPtr utf16(PdfObject::NewString("\xFE\xFF\x04\x10\x00!", 6, 0));
  // The six bytes are the mark FE FF, then 04 10, which is U+0410, then 00 21, which is the
  // exclamation mark. The length 6 has to be given because a zero byte sits inside the data.
  ASSERT_EQ(utf16->GetText(&t), S_OK);
  EXPECT_EQ(Text(t), u"\u0410!");
  SysFreeString(t);
  PdfObjectPtr b(PdfObject::NewBool(1));
  VARIANT_BOOL vb = 0;
  EXPECT_EQ(b->GetBool(&vb), S_OK);
  // The stored 1 comes out as VARIANT_TRUE, which is -1, and not as the number it was made from.
  EXPECT_EQ(vb, VARIANT_TRUE);
}

TEST(PdfObjectSlots, BytesCopyOutAsFarAsTheBufferGoes) {
  // Ten bytes, more than the eight of the buffer, so that the full length and the copied length
  // can be told apart.
  PdfObjectPtr s(PdfObject::NewString("0123456789", 10, 0));
  BYTE buffer[8] = {};
  LONG needed = -1;
  // The size argument limits the copy to four bytes, while needed still reports all ten. A caller
  // can thus see that the result was cut and ask again with more room; the status stays S_OK
  // either way.
  EXPECT_EQ(s->GetBytes(buffer, 4, &needed), S_OK);
  EXPECT_EQ(needed, 10);
  // Compares five bytes, not four: the fifth is still the zero from the initialisation, which
  // shows that nothing was written past the size given and that no terminator is counted.
  EXPECT_EQ(std::memcmp(buffer, "0123\0", 5), 0);
  // A negative size copies nothing rather than everything.
  std::memset(buffer, 0, sizeof buffer);
  // Taken as an unsigned number, -1 would be a huge size and overrun the buffer. The buffer is
  // zeroed first so that a single copied byte would be seen.
  EXPECT_EQ(s->GetBytes(buffer, -1, &needed), S_OK);
  EXPECT_EQ(buffer[0], 0);
  // A string is not a name, so the name reader answers S_FALSE. The count is still written and
  // falls from the earlier 10 to 0, so a caller who ignores the status does not use an old length.
  EXPECT_EQ(s->GetNameBytes(buffer, 8, &needed), S_FALSE);
  EXPECT_EQ(needed, 0);
}

TEST(PdfObjectSlots, DictionaryEntriesByAllKeyKinds) {
  PdfObjectPtr d(PdfObject::NewDictionary());
  // The setters come in three forms: W takes a wide key, A takes bytes with a length, Atom takes a
  // predefined name by number. The test writes with one form and reads with another to show that
  // they reach the same entries.
  EXPECT_EQ(d->SetIntEntryW(W(u"Count"), 3), S_OK);
  // A length of -1 means that the key ends at its NUL. The value 2.9 is chosen for the integer
  // conversion read back further down.
  EXPECT_EQ(d->SetRealEntryA("Scale", -1, 2.9, 0), S_OK);
  EXPECT_EQ(d->SetNameEntryAtom(static_cast<LONG>(PdfAtoms::Type), static_cast<LONG>(PdfAtoms::XRef)), S_OK);
  EXPECT_EQ(d->SetTextEntryW(W(u"Title"), W(u"Caf\u00e9")), S_OK);
  EXPECT_EQ(d->SetBoolEntryW(W(u"Open"), VARIANT_TRUE), S_OK);
  // The value has a NUL in the middle, so its length 3 is given explicitly; measured by its
  // terminator it would be one byte long.
  EXPECT_EQ(d->SetStringEntryA("Raw", 3, "a\0b", 3, 0x100), S_OK);
  // Two to the power 33 needs more than 32 bits, so a setter or getter that narrowed the value
  // would lose it.
  EXPECT_EQ(d->SetInt64EntryAtom(static_cast<LONG>(PdfAtoms::Length), int64_t(1) << 33), S_OK);

  LONG l = 0;
  EXPECT_EQ(d->GetIntEntryW(W(u"Count"), 9, &l), S_OK);
  EXPECT_EQ(l, 3);
  // A real is accepted where an integer is asked for, and it is cut towards zero rather than
  // rounded.
  EXPECT_EQ(d->GetIntEntryW(W(u"Scale"), 9, &l), S_OK);
  EXPECT_EQ(l, 2);  // 2.9 converted
  // An absent key is not a failure: the default 9 comes back with S_OK. Only the status separates
  // this from the next case.
  EXPECT_EQ(d->GetIntEntryW(W(u"Absent"), 9, &l), S_OK);
  EXPECT_EQ(l, 9);
  // The key is present but holds a name, which cannot be read as an integer. The default is
  // returned again, this time with S_FALSE.
  EXPECT_EQ(d->GetIntEntryAtom(static_cast<LONG>(PdfAtoms::Type), 9, &l), S_FALSE);
  EXPECT_EQ(l, 9);
  VARIANT_BOOL vb = 0;
  // An integer is not converted to a bool in a dictionary. The array reader behaves differently:
  // see GetItemBool in ArrayItemsInsertReadReplaceRemove.
  EXPECT_EQ(d->GetBoolEntryW(W(u"Count"), 1, &vb), S_FALSE);
  EXPECT_EQ(vb, 1);  // the default as given, not VARIANT_TRUE
  EXPECT_EQ(d->GetBoolEntryA("Open", -1, 0, &vb), S_OK);
  EXPECT_EQ(vb, VARIANT_TRUE);
  LONGLONG ll = 0;
  // Stored through the atom and found through the bytes of the name, so a key spelled like a
  // predefined name must be matched to its atom.
  EXPECT_EQ(d->GetInt64EntryA("Length", 6, 0, &ll), S_OK);
  EXPECT_EQ(ll, int64_t(1) << 33);
  EXPECT_EQ(d->GetEntryTypeW(W(u"Length"), &l), S_OK);
  EXPECT_EQ(l, 1);
  // Absence is reported in the result, not in the status: -1 is no object type and S_OK is
  // returned.
  EXPECT_EQ(d->GetEntryTypeW(W(u"Absent"), &l), S_OK);
  EXPECT_EQ(l, -1);

  BSTR t = nullptr;
  // The default text may be null. Here it is not needed, because the entry exists and is text.
  EXPECT_EQ(d->GetEntryTextW(W(u"Title"), nullptr, &t), S_OK);
  EXPECT_EQ(Text(t), u"Caf\u00e9");
  SysFreeString(t);
  // Type holds a name, and a name does not count as text. The default is handed back as a string
  // of its own, which the caller frees like any result.
  EXPECT_EQ(d->GetEntryTextW(W(u"Type"), W(u"dflt"), &t), S_FALSE);
  EXPECT_EQ(Text(t), u"dflt");
  SysFreeString(t);
  EXPECT_EQ(d->GetEntryNameTextW(W(u"Type"), nullptr, &t), S_OK);
  EXPECT_EQ(Text(t), u"XRef");
  SysFreeString(t);
  // With an absent key and no default there is no string to return, and t must be set to null. It
  // still holds the address freed on the line before, so leaving it alone would give the caller a
  // dead pointer.
  EXPECT_EQ(d->GetEntryNameTextW(W(u"Absent"), nullptr, &t), S_OK);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(d->GetEntryNameAtom(static_cast<LONG>(PdfAtoms::Type), 0, VARIANT_FALSE, &l), S_OK);
  EXPECT_EQ(l, static_cast<LONG>(PdfAtoms::XRef));
  BYTE bytes[4] = {};
  // The bytes reader wants a string, and the entry is a name, so it answers S_FALSE.
  EXPECT_EQ(d->GetEntryBytesAtom(static_cast<LONG>(PdfAtoms::Type), bytes, 4, &l), S_FALSE);

  // Keys in storage order: atoms first, then counted strings; FindKey encodes an insertion point.
  LONG count = 0;
  ASSERT_EQ(d->GetCount(&count), S_OK);
  // Count, Scale, Type, Title, Open, Raw and Length: each setter used its own key, so nothing was
  // replaced.
  EXPECT_EQ(count, 7);
  EXPECT_EQ(d->GetKeyText(0, &t), S_OK);
  // Count was stored with a wide key but is a predefined name, so it sits among the atoms, ahead
  // of keys such as Scale if those are not predefined.
  EXPECT_EQ(Text(t), u"Count");
  SysFreeString(t);
  LONG index = 0;
  // Zero or more means found, at that index. The exact position is left open, since it depends on
  // the storage order.
  EXPECT_EQ(d->FindKeyA("Open", -1, &index), S_OK);
  EXPECT_GE(index, 0);
  EXPECT_EQ(d->FindKeyW(W(u"Zzz-absent"), &index), S_OK);
  EXPECT_LT(index, 0);
  PdfObjectPtr emptyDict(PdfObject::NewDictionary());
  // Nothing is stored, so the key would go in at position 0. The answer is -1 and not 0, because 0
  // would read as found at the first position.
  EXPECT_EQ(emptyDict->FindKeyW(W(u"A"), &index), S_OK);
  EXPECT_EQ(index, -1);

  EXPECT_EQ(d->RemoveKeyW(W(u"Open")), S_OK);
  // Removing a key that is already gone succeeds too, so callers need not look first. The count
  // below shows that nothing else was removed: 7 less 1 is 6.
  EXPECT_EQ(d->RemoveKeyW(W(u"Open")), S_OK);
  EXPECT_EQ(d->GetCount(&count), S_OK);
  EXPECT_EQ(count, 6);
}

TEST(PdfObjectSlots, RealPrecisionKeptOnlyFromOneToFifteen) {
  PdfObjectPtr d(PdfObject::NewDictionary());
  // Picks the upper edge from both sides, 15 and 16, a value well inside, and the two that lie
  // below the range.
  for (LONG precision : {0, 3, 15, 16, -1}) {
    // Uses the same key each time, so every round replaces the real of the round before and must
    // not inherit its precision.
    ASSERT_EQ(d->SetRealEntryW(W(u"R"), 1.25, precision), S_OK);
    IPdfObject* r = nullptr;
    ASSERT_EQ(d->GetEntryW(W(u"R"), &r), S_OK);
    // Starts at -1, which is never an expected result, so a call that wrote nothing would fail the
    // check.
    LONG stored = -1;
    r->GetRealPrecision(&stored);
    // 3 and 15 come back as given; 0, 16 and -1 come back as 0. An out-of-range precision does not
    // make the setter fail, it is simply not kept.
    EXPECT_EQ(stored, precision >= 1 && precision <= 15 ? precision : 0) << precision;
    r->Release();
  }
}

TEST(PdfObjectSlots, StoringRuleForObjects) {
  PdfObjectPtr d(PdfObject::NewDictionary());
  PdfObjectPtr other(PdfObject::NewDictionary());
  PdfObjectPtr owned(PdfObject::NewArray(0));
  // The last argument tells whether a copy may be made. With VARIANT_FALSE the array itself goes
  // in, and from here on it belongs to this container.
  ASSERT_EQ(other->SetEntryW(W(u"A"), owned.Get(), VARIANT_FALSE), S_OK);
  // Owned by another container: refused without copy, stored as a copy with it.
  EXPECT_EQ(d->SetEntryW(W(u"A"), owned.Get(), VARIANT_FALSE), E_INVALIDARG);
  EXPECT_EQ(d->SetEntryW(W(u"A"), owned.Get(), VARIANT_TRUE), S_OK);
  IPdfObject* stored = nullptr;
  ASSERT_EQ(d->GetEntryW(W(u"A"), &stored), S_OK);
  // The cast gives both sides the same interface type, so the comparison is about object identity.
  // A different pointer proves that a copy was stored.
  EXPECT_NE(stored, static_cast<IPdfObject*>(owned.Get()));
  stored->Release();
  // A dictionary inside itself is refused even when copying is allowed, so the flag that helped
  // the array above does not help here.
  EXPECT_EQ(d->SetEntryW(W(u"B"), d.Get(), VARIANT_TRUE), E_INVALIDARG);
}

// Slots 109 and 111 over the object library's comparison and value copy.
TEST(PdfObjectSlots, CompareAndCopyFrom) {
  PdfObjectPtr one(PdfObject::NewInteger(1));
  PdfObjectPtr two(PdfObject::NewInteger(2));
  PdfObjectPtr a(PdfObject::NewArray(0));
  PdfObjectPtr b(PdfObject::NewArray(0));
  // Copies go into the arrays, so one and two stay loose and can be compared on their own below.
  ASSERT_EQ(a->InsertItem(one.Get(), 0, VARIANT_TRUE), S_OK);
  ASSERT_EQ(b->InsertItem(two.Get(), 0, VARIANT_TRUE), S_OK);
  // Starts at a value that is neither negative nor zero, so the first check cannot pass unless the
  // slot writes its result.
  LONG order = 7;
  // The argument is cast because Raw would otherwise deduce PdfObject* rather than the interface
  // pointer the slot declares. For integers the sign gives the order: 1 against 2 is negative, the
  // reverse positive.
  ASSERT_EQ(Raw(one.Get(), 109, static_cast<IPdfObject*>(two.Get()), &order), S_OK);
  EXPECT_LT(order, 0);
  ASSERT_EQ(Raw(two.Get(), 109, static_cast<IPdfObject*>(one.Get()), &order), S_OK);
  EXPECT_GT(order, 0);
  ASSERT_EQ(Raw(a.Get(), 109, static_cast<IPdfObject*>(b.Get()), &order), S_OK);
  // For arrays only the difference is checked, not its sign.
  EXPECT_NE(order, 0);
  // The copy makes b equal to a, and a stays as it was.
  ASSERT_EQ(Raw(b.Get(), 111, static_cast<IPdfObject*>(a.Get())), S_OK);
  ASSERT_EQ(Raw(a.Get(), 109, static_cast<IPdfObject*>(b.Get()), &order), S_OK);
  EXPECT_EQ(order, 0);
  // Guards against an implementation that moves the items over: a must keep its single item.
  EXPECT_EQ(a->ArrayCount(), 1u);
}

TEST(PdfObjectSlots, ArrayItemsInsertReadReplaceRemove) {
  PdfObjectPtr a(PdfObject::NewArray(0));
  // Index 100 lies past the end each time, so the values are appended and the array becomes 10,
  // 20, 30.
  for (LONG v : {10, 20, 30}) ASSERT_EQ(a->InsertInt(v, 100), S_OK);
  EXPECT_EQ(a->InsertInt(40, 100), S_OK);  // past the end appends
  // Four items have indexes 0 to 3. Inserting past the end appends, but replacing needs an item
  // that exists, so index 4 is refused.
  EXPECT_EQ(a->SetItemInt(4, 1), E_INVALIDARG);
  const double reals[4] = {1.5, 2.5, 3.5, 4.5};
  // The four reals go in before the old item 1, giving 10, 1.5, 2.5, 3.5, 4.5, 20, 30, 40. The
  // checks below read both ends of the inserted run and the first item pushed back, now at index
  // 5.
  EXPECT_EQ(a->InsertDoubleArray(reals, 4, 1, 0), S_OK);
  LONG count = 0;
  a->GetCount(&count);
  ASSERT_EQ(count, 8);
  double d = 0;
  EXPECT_EQ(a->GetItemReal(1, 0, &d), S_OK);
  EXPECT_EQ(d, 1.5);
  EXPECT_EQ(a->GetItemReal(4, 0, &d), S_OK);
  EXPECT_EQ(d, 4.5);
  LONG l = 0;
  EXPECT_EQ(a->GetItemInt(5, 0, &l), S_OK);
  EXPECT_EQ(l, 20);
  EXPECT_EQ(a->GetItemType(0, &l), S_FALSE);  // S_FALSE even for an item that is there
  EXPECT_EQ(l, 1);
  VARIANT_BOOL vb = 1;
  // The array reader accepts any item that is there, whereas GetBoolEntryW on an integer entry
  // returns the default with S_FALSE.
  EXPECT_EQ(a->GetItemBool(0, 1, &vb), S_OK);
  EXPECT_EQ(vb, VARIANT_FALSE);  // an integer item reads false, not the default
  // No item at 99, so the default comes back exactly as passed, as 1 and not as VARIANT_TRUE.
  EXPECT_EQ(a->GetItemBool(99, 1, &vb), S_FALSE);
  EXPECT_EQ(vb, 1);
  BSTR t = nullptr;
  // Replaces the integer 10 at index 0. The length stays at 8.
  EXPECT_EQ(a->SetItemTextW(0, W(u"hello")), S_OK);
  EXPECT_EQ(a->GetItemText(0, nullptr, &t), S_OK);
  EXPECT_EQ(Text(t), u"hello");
  SysFreeString(t);
  // The item is text now, and text is not a name, so the default is returned with S_FALSE.
  EXPECT_EQ(a->GetItemNameText(0, W(u"d"), &t), S_FALSE);
  EXPECT_EQ(Text(t), u"d");
  SysFreeString(t);
  // A start of -1 means the last item, and the count of 5 is cut to what remains from there. Only
  // 40 goes, which leaves 7.
  EXPECT_EQ(a->RemoveItems(-1, 5), S_OK);  // only the last item
  a->GetCount(&count);
  EXPECT_EQ(count, 7);
  PdfObjectPtr equal(PdfObject::NewInteger(20));
  // The value 20 is still in the array at index 5, but removal goes by identity, so an equal
  // object made elsewhere is not found.
  EXPECT_EQ(a->RemoveValue(equal.Get()), S_FALSE);  // equal but not the same object
  IPdfObject* item = nullptr;
  ASSERT_EQ(a->GetItem(5, &item), S_OK);
  // The same value fetched from the array is the stored object itself, so it is found. The
  // reference from GetItem keeps it alive after the array has let go of it.
  EXPECT_EQ(a->RemoveValue(item), S_OK);
  item->Release();
  EXPECT_EQ(a->Clear(), S_OK);
  a->GetCount(&count);
  EXPECT_EQ(count, 0);
}

TEST(PdfObjectSlots, EnumeratorSeesLaterChanges) {
  PdfObjectPtr d(PdfObject::NewDictionary());
  IUnknown* u = nullptr;
  // The enumerator is created while the dictionary is empty; what it returns later must therefore
  // come from the dictionary and not from a list taken now.
  ASSERT_EQ(d->_NewEnum(&u), S_OK);
  IEnumVARIANT* e = nullptr;
  ASSERT_EQ(u->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e)), S_OK);
  // QueryInterface gave e its own reference, so the first one can go.
  u->Release();
  VARIANT v[2];
  // Set to 9 so that the zero below must have been written by Next.
  ULONG fetched = 9;
  // Fewer elements than asked for is S_FALSE, with the real number in fetched. Running dry does
  // not finish the enumerator: the next call finds the entries added since.
  EXPECT_EQ(e->Next(1, v, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  ASSERT_EQ(d->SetIntEntryW(W(u"NotAPredefinedName"), 2), S_OK);
  // Stored second but returned first, because its key is an atom and the other key is a counted
  // string.
  ASSERT_EQ(d->SetIntEntryAtom(static_cast<LONG>(PdfAtoms::Length), 1), S_OK);
  EXPECT_EQ(e->Next(2, v, &fetched), S_OK);
  ASSERT_EQ(fetched, 2u);
  LONG first = 0;
  // Values are handed out as objects, not converted to numbers, so the integer has to be read
  // through the interface.
  ASSERT_EQ(v[0].vt, VT_UNKNOWN);
  static_cast<IPdfObject*>(v[0].punkVal)->GetInt(&first);
  EXPECT_EQ(first, 1);  // the atom key comes first in storage order
  // Drops the reference the variant holds on the value.
  VariantClear(&v[0]);
  VariantClear(&v[1]);
  IEnumVARIANT* copy = nullptr;
  ASSERT_EQ(e->Clone(&copy), S_OK);
  // The clone takes over the position, which is after both entries, so there is nothing left to
  // skip.
  EXPECT_EQ(copy->Skip(1), S_FALSE);
  ASSERT_EQ(e->Reset(), S_OK);
  // After Reset the two entries can be skipped exactly, which still counts as S_OK. The clone was
  // not moved by this.
  EXPECT_EQ(e->Skip(2), S_OK);
  copy->Release();
  e->Release();
  // Once both enumerators and the fetched values are released, none of them may have left a
  // reference on the dictionary.
  EXPECT_EQ(d->RefCount(), 1);
}

TEST(PdfObjectSlots, IndirectObjectsAndTheirPlace) {
  StandInDocument doc;
  // The function fills in the object's value, here an empty dictionary, for object number 12.
  PdfObject* o = doc.AddObject(12, [](PdfObject* x) { x->InitDictValue(); });
  LONG n = 0;
  EXPECT_EQ(o->GetObjectNumber(&n), S_OK);
  EXPECT_EQ(n, 12);
  VARIANT_BOOL vb = 0;
  EXPECT_EQ(o->IsIndirect(&vb), S_OK);
  EXPECT_EQ(vb, VARIANT_TRUE);
  LONGLONG offset = 0;
  EXPECT_EQ(o->GetFileOffset(&offset), S_OK);
  EXPECT_EQ(offset, 1012);
  // An indirect object clones to itself.
  IPdfObject* c = nullptr;
  ASSERT_EQ(o->Clone(&c), S_OK);
  // The same pointer comes back with one more reference, which the Release below returns. Code
  // that wants a separate copy to change must not expect one from Clone on an indirect object.
  EXPECT_EQ(c, static_cast<IPdfObject*>(o));
  c->Release();
  // Dictionary setters mark the holder modified.
  EXPECT_FALSE(doc.HolderOf(12)->IsModified());
  EXPECT_EQ(o->SetIntEntryW(W(u"K"), 1), S_OK);
  EXPECT_TRUE(doc.HolderOf(12)->IsModified());
  PdfObjectPtr direct(PdfObject::NewArray(0));
  // A direct object has no place of its own in the file. It answers 0 with S_OK, whereas
  // GetObjectNumber answers S_FALSE for a direct object.
  EXPECT_EQ(direct->GetFileOffset(&offset), S_OK);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(direct->IsInObjectStream(&vb), S_OK);
  EXPECT_EQ(vb, VARIANT_FALSE);
}

// Where the containers of the replacement tests live: loose, inside an indirect object of a document (so
// with a holder), or the indirect object itself.
enum class Place { kLoose, kInIndirect, kIndirect };

struct PlacedContainer {
  // Declared first and so destroyed last: held gives up its reference while the document still
  // exists.
  StandInDocument doc;
  // Owns the container when it is a direct object. It stays empty for kIndirect, where the
  // document keeps the object.
  PdfObjectPtr held;
  // The container under test in all three places, borrowed from held or from the document and not
  // released here.
  PdfObject* container = nullptr;

  PlacedContainer(Place place, int32_t type) {
    if (place == Place::kIndirect) {
      container = doc.AddObject(1, LoadEmpty(type));
      // Asking for the type makes the object load its value now, so the tests work on a loaded
      // container.
      container->Type();  // loaded
      return;
    }
    // Anything other than kPdfDictionary gives an array, so only the two container types make
    // sense here.
    held.Reset(type == kPdfDictionary ? PdfObject::NewDictionary() : PdfObject::NewArray(0));
    container = held.Get();
    if (place == Place::kInIndirect) {
      PdfObject* page = doc.AddObject(1, LoadEmpty(kPdfDictionary));
      // Putting the direct container into the indirect page gives it a holder, which the next
      // check confirms. These are EXPECT checks because gtest's ASSERT macros return from the
      // function and cannot be used in a constructor.
      EXPECT_TRUE(page->SetEntry(container, PdfAtoms::Kids));
      EXPECT_NE(container->Holder(), nullptr);
    }
  }
};

struct DropCase {
  const char* name;
  // Selects both the container to build and the way the value is stored first: under /A or at
  // index 0.
  int32_t type;  // the container's
  // Takes the value stored under /A (dictionary) or at index 0 (array) out of c by one member; x is it.
  std::function<HRESULT(PdfObject* c, PdfObject* x)> drop;
};

// Every row acts on the key A or on index 0, where the test has put its value. A new row has to do
// the same and must return S_OK, or the checks after the drop say nothing.
std::vector<DropCase> DropCases() {
  // The lambdas copy these two with [=]. They are called after this function has returned, so
  // capturing by reference would leave them pointing at dead locals.
  const LONG a = static_cast<LONG>(PdfAtoms::A);
  const LONG n = static_cast<LONG>(PdfAtoms::N);
  // Makes a new null object per call, since one already placed in a container would be refused
  // without copying. The temporary pointer lives until the end of the call, and the container must
  // hold its own reference by then.
  auto fresh = [] { return PdfObjectPtr(PdfObject::NewNull()); };
  // RemoveValue, Clear and CopyFrom appear once for each container type under the same name, so a
  // failure message alone does not tell which of the two rows it came from.
  return {
      {"SetEntryW", kPdfDictionary, [=](PdfObject* c, PdfObject*) { return c->SetEntryW(W(u"A"), fresh().Get(), kFalse); }},
      {"SetEntryW copy", kPdfDictionary, [=](PdfObject* c, PdfObject*) { return c->SetEntryW(W(u"A"), fresh().Get(), kTrue); }},
      {"SetEntryA", kPdfDictionary, [=](PdfObject* c, PdfObject*) { return c->SetEntryA("A", 1, fresh().Get(), kFalse); }},
      {"SetEntryAtom", kPdfDictionary, [=](PdfObject* c, PdfObject*) { return c->SetEntryAtom(a, fresh().Get(), kFalse); }},
      {"SetIntEntryW", kPdfDictionary, [](PdfObject* c, PdfObject*) { return c->SetIntEntryW(W(u"A"), 1); }},
      {"SetIntEntryA", kPdfDictionary, [](PdfObject* c, PdfObject*) { return c->SetIntEntryA("A", -1, 1); }},
      {"SetIntEntryAtom", kPdfDictionary, [=](PdfObject* c, PdfObject*) { return c->SetIntEntryAtom(a, 1); }},
      {"SetInt64EntryW", kPdfDictionary, [](PdfObject* c, PdfObject*) { return c->SetInt64EntryW(W(u"A"), 1LL << 40); }},
      {"SetRealEntryW", kPdfDictionary, [](PdfObject* c, PdfObject*) { return c->SetRealEntryW(W(u"A"), 0.5, 2); }},
      {"SetBoolEntryW", kPdfDictionary, [](PdfObject* c, PdfObject*) { return c->SetBoolEntryW(W(u"A"), kTrue); }},
      {"SetNameEntryW", kPdfDictionary, [](PdfObject* c, PdfObject*) { return c->SetNameEntryW(W(u"A"), W(u"N")); }},
      {"SetNameEntryA", kPdfDictionary, [](PdfObject* c, PdfObject*) { return c->SetNameEntryA("A", 1, "N", 1); }},
      {"SetNameEntryAtom", kPdfDictionary, [=](PdfObject* c, PdfObject*) { return c->SetNameEntryAtom(a, n); }},
      {"SetNameEntryAtomA", kPdfDictionary, [=](PdfObject* c, PdfObject*) { return c->SetNameEntryAtomA(a, "N", 1); }},
      {"SetTextEntryW", kPdfDictionary, [](PdfObject* c, PdfObject*) { return c->SetTextEntryW(W(u"A"), W(u"t")); }},
      {"SetTextEntryAtom", kPdfDictionary, [=](PdfObject* c, PdfObject*) { return c->SetTextEntryAtom(a, W(u"t")); }},
      {"SetStringEntryA", kPdfDictionary, [](PdfObject* c, PdfObject*) { return c->SetStringEntryA("A", 1, "s", 1, 0); }},
      {"SetStringEntryAtom", kPdfDictionary, [=](PdfObject* c, PdfObject*) { return c->SetStringEntryAtom(a, "s", 1, 0); }},
      {"RemoveKeyW", kPdfDictionary, [](PdfObject* c, PdfObject*) { return c->RemoveKeyW(W(u"A")); }},
      {"RemoveKeyA", kPdfDictionary, [](PdfObject* c, PdfObject*) { return c->RemoveKeyA("A", 1); }},
      {"RemoveKeyAtom", kPdfDictionary, [=](PdfObject* c, PdfObject*) { return c->RemoveKeyAtom(a); }},
      {"RemoveValue", kPdfDictionary, [](PdfObject* c, PdfObject* x) { return c->RemoveValue(x); }},
      {"Clear", kPdfDictionary, [](PdfObject* c, PdfObject*) { return c->Clear(); }},
      {"CopyFrom", kPdfDictionary, [](PdfObject* c, PdfObject*) {
         // Copying from an empty dictionary leaves the target empty, so the old value has to be
         // let go as it is by Clear.
         PdfObjectPtr empty(PdfObject::NewDictionary());
         return c->CopyFrom(empty.Get());
       }},
      {"SetItem", kPdfArray, [=](PdfObject* c, PdfObject*) { return c->SetItem(0, fresh().Get(), kFalse); }},
      {"SetItem copy", kPdfArray, [=](PdfObject* c, PdfObject*) { return c->SetItem(0, fresh().Get(), kTrue); }},
      {"SetItemInt", kPdfArray, [](PdfObject* c, PdfObject*) { return c->SetItemInt(0, 1); }},
      {"SetItemInt64", kPdfArray, [](PdfObject* c, PdfObject*) { return c->SetItemInt64(0, 1LL << 40); }},
      {"SetItemReal", kPdfArray, [](PdfObject* c, PdfObject*) { return c->SetItemReal(0, 0.5, 2); }},
      {"SetItemBool", kPdfArray, [](PdfObject* c, PdfObject*) { return c->SetItemBool(0, kFalse); }},
      {"SetItemNameW", kPdfArray, [](PdfObject* c, PdfObject*) { return c->SetItemNameW(0, W(u"N")); }},
      {"SetItemNameA", kPdfArray, [](PdfObject* c, PdfObject*) { return c->SetItemNameA(0, "N", 1); }},
      {"SetItemNameAtom", kPdfArray, [=](PdfObject* c, PdfObject*) { return c->SetItemNameAtom(0, n); }},
      {"SetItemTextW", kPdfArray, [](PdfObject* c, PdfObject*) { return c->SetItemTextW(0, W(u"t")); }},
      {"SetItemStringA", kPdfArray, [](PdfObject* c, PdfObject*) { return c->SetItemStringA(0, "s", 1); }},
      {"RemoveItems", kPdfArray, [](PdfObject* c, PdfObject*) { return c->RemoveItems(0, 1); }},
      {"RemoveValue", kPdfArray, [](PdfObject* c, PdfObject* x) { return c->RemoveValue(x); }},
      {"Clear", kPdfArray, [](PdfObject* c, PdfObject*) { return c->Clear(); }},
      {"CopyFrom", kPdfArray, [](PdfObject* c, PdfObject*) {
         // The array version: the source has the same type as the container, so only its contents
         // are replaced.
         PdfObjectPtr empty(PdfObject::NewArray(0));
         return c->CopyFrom(empty.Get());
       }},
  };
}

// A direct value sits in one container at a time; every member that takes it out of its container,
// replacing it or removing it, leaves it free for another, whether or not the container has a holder.
TEST(PdfObjectSlots, EveryWayAValueLeavesItsContainerFreesIt) {
  // Runs each row in each place, because a container with a holder passes that holder to its
  // values and must take it back when they leave.
  for (Place place : {Place::kLoose, Place::kInIndirect, Place::kIndirect}) {
    for (const DropCase& c : DropCases()) {
      SCOPED_TRACE(std::string(c.name) + " place " + std::to_string(static_cast<int>(place)));
      // A new container per row, so one row's change cannot affect the next.
      PlacedContainer placed(place, c.type);
      PdfObject* container = placed.container;
      // A container as the value, with one item in it, so that it has content of its own while it
      // moves.
      PdfObjectPtr x(PdfObject::NewArray(0));
      ASSERT_EQ(x->InsertInt(7, 0), S_OK);
      // Stored with kFalse so that x itself goes in. With a copy, x would never be contained and
      // the checks below would pass without testing anything.
      if (c.type == kPdfDictionary)
        ASSERT_EQ(container->SetEntryW(W(u"A"), x.Get(), kFalse), S_OK);
      else
        ASSERT_EQ(container->InsertItem(x.Get(), 0, kFalse), S_OK);
      ASSERT_TRUE(x->IsContained());
      PdfObjectPtr other(PdfObject::NewDictionary());
      // Confirms the starting point: while x sits in its first container, a second one refuses it.
      // Without this, success after the drop would prove little.
      ASSERT_EQ(other->SetEntryW(W(u"B"), x.Get(), kFalse), E_INVALIDARG) << "still in its first container";
      ASSERT_EQ(c.drop(container, x.Get()), S_OK);
      // The three checks belong together: the contained mark, the holder and the reference of the
      // old container must all be gone. A count of 2 would mean that the container still kept x.
      EXPECT_FALSE(x->IsContained());
      EXPECT_EQ(x->Holder(), nullptr);
      EXPECT_EQ(x->RefCount(), 1);
      // The same call that was refused above now succeeds, which is the practical meaning of being
      // free.
      EXPECT_EQ(other->SetEntryW(W(u"B"), x.Get(), kFalse), S_OK);
      PdfObjectPtr array(PdfObject::NewArray(0));
      // Shows that the rule applies again at once: x now belongs to other, and an array refuses it
      // just as a dictionary does.
      EXPECT_EQ(array->InsertItem(x.Get(), 0, kFalse), E_INVALIDARG) << "now in the second one";
    }
  }
}

// Storing a direct value again where it already is changes nothing and succeeds; it still sits there only.
TEST(PdfObjectSlots, StoringAValueAgainInItsOwnPlaceKeepsIt) {
  const LONG a = static_cast<LONG>(PdfAtoms::A);
  // The order matters: the first five work on a dictionary and the last two on an array, and the
  // loop tells them apart by index. Members that return bool are turned into a status so that one
  // check serves all.
  const std::function<HRESULT(PdfObject*, PdfObject*)> again[] = {
      [](PdfObject* c, PdfObject* x) { return c->SetEntryW(W(u"A"), x, kFalse); },
      [](PdfObject* c, PdfObject* x) { return c->SetEntryA("A", 1, x, kFalse); },
      [=](PdfObject* c, PdfObject* x) { return c->SetEntryAtom(a, x, kFalse); },
      [](PdfObject* c, PdfObject* x) { return c->SetEntry(x, PdfAtoms::A) ? S_OK : E_FAIL; },
      [](PdfObject* c, PdfObject* x) { return c->SetEntryByWideKey(x, u"A", -1) ? S_OK : E_FAIL; },
      [](PdfObject* c, PdfObject* x) { return c->SetItem(0, x, kFalse); },
      [](PdfObject* c, PdfObject* x) { return c->SetItemAt(0, x) ? S_OK : E_FAIL; },
  };
  for (Place place : {Place::kLoose, Place::kInIndirect, Place::kIndirect}) {
    for (size_t i = 0; i < std::size(again); ++i) {
      SCOPED_TRACE("case " + std::to_string(i) + " place " + std::to_string(static_cast<int>(place)));
      // Cases 0 to 4 are the dictionary ones. Adding or removing one of them means changing this
      // 5.
      const bool array = i >= 5;
      PlacedContainer placed(place, array ? kPdfArray : kPdfDictionary);
      PdfObject* container = placed.container;
      PdfObjectPtr x(PdfObject::NewDictionary());
      if (array)
        ASSERT_EQ(container->InsertItem(x.Get(), 0, kFalse), S_OK);
      else
        ASSERT_EQ(container->SetEntryW(W(u"A"), x.Get(), kFalse), S_OK);
      // Remembered before storing again. It may be null for the loose container, and the later
      // comparison is for the same holder, not for a particular one.
      ObjectHolder* holder = x->Holder();
      EXPECT_EQ(again[i](container, x.Get()), S_OK);
      // One reference from x and one from the container. A 3 would mean that storing again added a
      // reference, a 1 that the old entry was released without being taken again.
      EXPECT_EQ(x->RefCount(), 2);
      EXPECT_TRUE(x->IsContained());
      EXPECT_EQ(x->Holder(), holder);
      // The value must not have been added a second time beside itself.
      EXPECT_EQ(array ? container->ArrayCount() : container->DictCount(), 1u);
      // The same object must still be there, not a copy of it.
      EXPECT_EQ(array ? container->ItemAt(0) : container->FindEntry(PdfAtoms::A), x.Get());
      PdfObjectPtr other(PdfObject::NewDictionary());
      // After storing again x must still count as contained, or it could end up in two containers.
      EXPECT_EQ(other->SetEntryW(W(u"B"), x.Get(), kFalse), E_INVALIDARG);
      // The same object under another key of its own container is a second place, still refused.
      if (!array) {
        // Only the place where the value already is gets accepted. Key C would make two entries
        // share one direct object, even though the container is the same.
        EXPECT_EQ(container->SetEntryW(W(u"C"), x.Get(), kFalse), E_INVALIDARG);
      }
    }
  }
}

// A former indirect object whose document let it go has no value to copy: Clone says so with the status
// that loading it without its document gives, not as a shortage of memory.
TEST(PdfObjectSlots, CloneOfAnObjectWhoseDocumentWentSaysSo) {
  StandInDocument doc;
  PdfObject* loaded = doc.AddObject(1, LoadEmpty(kPdfDictionary));
  // Makes the first object load its value. The second is left without such a call, and that
  // difference decides the two results below.
  ASSERT_EQ(loaded->Type(), kPdfDictionary);
  PdfObject* unloaded = doc.AddObject(2, LoadEmpty(kPdfDictionary));
  // Held here past their document's holders.
  loaded->AddRef();
  unloaded->AddRef();
  // These take over the references just added and release them at the end of the test; they do not
  // add any themselves.
  PdfObjectPtr keepLoaded(loaded), keepUnloaded(unloaded);
  IPdfObject* copy = nullptr;
  // While the document is there, cloning works, so the later failure is due to the dropped holder.
  ASSERT_EQ(loaded->Clone(&copy), S_OK);
  copy->Release();
  // The document lets go of both objects. They stay alive only through the references kept above.
  doc.DropHolder(1);
  doc.DropHolder(2);
  // A non-null value that is no real object, put there to show that a failing Clone sets the
  // result to null. It must not be released.
  copy = reinterpret_cast<IPdfObject*>(1);
  // The loaded object lost its value along with its document, and this status says so;
  // E_OUTOFMEMORY would send a caller looking in the wrong place.
  EXPECT_EQ(loaded->Clone(&copy), kPdfInternalError);
  EXPECT_EQ(copy, nullptr);
  // One never loaded became a null object, which copies as one.
  ASSERT_EQ(unloaded->Clone(&copy), S_OK);
  // Starts at a number that is not the expected type, so the check needs GetType to write it.
  LONG type = -2;
  EXPECT_EQ(copy->GetType(&type), S_OK);
  EXPECT_EQ(type, kPdfNull);
  copy->Release();
}

}  // namespace
