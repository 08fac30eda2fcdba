// The one value type of the PDF structure library: null, numbers, booleans, names, strings,
// dictionaries, arrays, streams and reference values, reference counted, with lazy loading of a
// document's indirect objects through their holders.
#pragma once

#include <atomic>
#include <cstdint>

#include "com/HeldRelease.h"
#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"
#include "pdf/objects/PdfNames.h"
#include "pdf/objects/PdfObjectInterface.h"
#include "pdf/objects/PdfText.h"
#include "qkcrt/QKArray.h"

namespace qk {
class QKString;
}


struct IFilterReader;

namespace qk::pdf {

class PdfObject;
class ObjectHolder;
class PdfObjectDocument;
class ObjectPairSet;
class PdfStreamDocument;  // the stream layer's view of a document (pdf/filters/StreamDocument.h)
bool HoldsDirectly(PdfObject* root, PdfObject* target);

enum PdfObjectType : int32_t {
  kPdfNoValue = -1,
  kPdfNull = 0,
  kPdfInteger = 1,
  kPdfReal = 2,
  kPdfBool = 3,
  kPdfName = 4,
  kPdfString = 5,
  kPdfDictionary = 6,
  kPdfArray = 7,
  kPdfStream = 8,
  kPdfInt64 = 9,
  kPdfReference = 10,
};

// The flag word.
inline constexpr uint32_t kPdfTypeShift = 16;
inline constexpr uint32_t kPdfTypeMask = 0x3Fu << kPdfTypeShift;
inline constexpr uint32_t kPdfPrecisionShift = 22;
inline constexpr uint32_t kPdfPrecisionMask = 0x1Fu << kPdfPrecisionShift;
inline constexpr uint32_t kPdfKeepFraction = 1u << 27;
inline constexpr uint32_t kPdfNotLoaded = 1u << 28;
inline constexpr uint32_t kPdfIndirect = 1u << 29;
inline constexpr uint32_t kPdfOrphaned = 1u << 30;
// A direct object that sits in a container (an array, a dictionary or a stream's dictionary slot). A
// direct object lives in one container only: a second one would share it, and releasing it from
// either would detach it from the holder it still has through the other.
inline constexpr uint32_t kPdfContained = 1u << 31;

inline constexpr HRESULT kPdfInternalError = static_cast<HRESULT>(0x82140011u);
inline constexpr HRESULT kPdfInvalidObjectStructure = static_cast<HRESULT>(0x82141009u);
inline constexpr HRESULT kPdfInvalidObjectStructureWarning = static_cast<HRESULT>(0x42141009u);

inline bool IsInvalidObjectStructure(HRESULT status) {
  return status == kPdfInvalidObjectStructure || status == kPdfInvalidObjectStructureWarning;
}

// The cross-reference entry of an indirect object, as far as the object model reads it; the document
// layer keeps its own records with this one at their start.
struct XrefEntry {
  PdfObjectDocument* document = nullptr;
  int32_t objectNumber = 0;
  uint16_t generation = 0;
  uint8_t flags = 0;  // low 4 bits: the object's role
};

// What the object model asks of the document that owns indirect objects.
class PdfObjectDocument {
 public:
  // Parses the entry's object into its holder's object (the same record) and, as the last step, clears
  // its not-loaded bit with PdfObject::MarkLoaded. Readers sharing the document may call it at once for
  // the same entry: the document lets one load and the others find the object loaded.
  virtual HRESULT LoadIndirectObject(XrefEntry* entry) = 0;
  // True when this document is importing objects from source.
  virtual bool IsImportSource(PdfObjectDocument* source) = 0;
  // Gives an indirect object an empty stream value; false when it cannot.
  virtual bool MakeStream(PdfObject* object) = 0;
  // The entry's file offset (for an object inside an object stream, that stream's).
  virtual int64_t GetFileOffset(const XrefEntry* entry) = 0;
  // Folder for temporary files (an empty text when there is none).
  virtual const char16_t* GetTempFolder() = 0;
  // What stream readers and writers need of the document; null for a document without stream data.
  virtual PdfStreamDocument* GetStreamDocument() { return nullptr; }
  // The counterpart in this document of an indirect object: the object itself when it is this
  // document's, else the object made here for it on first use (its value is imported before the import
  // that asked for it ends). One reference to the caller; 0x821403E8 when it cannot be made.
  virtual HRESULT MapForeignObject(PdfObject* object, PdfObject** counterpart) {
    (void)object;
    *counterpart = nullptr;
    return E_NOTIMPL;
  }
  // A rewound reader of a stream's stored bytes, decrypted but not decoded (the stream layer is above
  // the object model, so comparisons reach stream data through the document).
  virtual HRESULT OpenDecryptedStreamReader(PdfObject* stream, IFilterReader** reader) {
    (void)stream;
    *reader = nullptr;
    return E_NOTIMPL;
  }
  // Gives target, an indirect object of this document, a copy of the stored data and a clone of the
  // dictionary of source, a stream of this document.
  virtual HRESULT ImportStreamData(PdfObject* target, PdfObject* source) {
    (void)target;
    (void)source;
    return E_NOTIMPL;
  }

  // The document's automation interface with a reference (null when it has none).
  virtual IPdfDocument* GetDocumentInterface() { return nullptr; }
  // Whether the object of the entry is stored in an object stream of the document's own file.
  virtual bool IsInObjectStream(const XrefEntry*) { return false; }
  // A holder carrying ObjectHolder::kTracked is being destroyed.
  virtual void ForgetTrackedHolder(ObjectHolder*) {}

 protected:
  ~PdfObjectDocument() = default;
};

// Ties an indirect object to its cross-reference entry and owns one reference to it.
class ObjectHolder {
 public:
  static constexpr uint8_t kModified = 0x2;
  // In the document's list of objects kept for the writer (PdfDocument::TrackObject).
  static constexpr uint8_t kTracked = 0x10;

  PdfObject* object = nullptr;
  XrefEntry* entry = nullptr;
  uint16_t mark = 0;
  uint8_t flags = 0;

  // A holder with a new object (count 1, no value, not loaded, indirect); null when memory runs out.
  static ObjectHolder* Create(XrefEntry* entry);
  // Orphans the object (loaded: no value; never loaded: null), releases it and frees the holder.
  static void Destroy(ObjectHolder* holder);

  // Loads the object when it is flagged not loaded.
  HRESULT Load();
  bool IsModified() const { return (flags & kModified) != 0; }
};

// The head of a stream body; the stream layer owns the rest of the record and frees it with destroy
// (which also releases the dictionary).
struct StreamData {
  PdfObject* dictionary;
  void (*destroy)(StreamData* data);
};

struct PdfDictEntry {
  PdfName key;
  PdfObject* value;  // one reference, never null
};

// Dictionary body: entries keyed -1 (at most one, first), then by atom ascending, then by counted string
// (length, then bytes). atomKeyCount covers the first two groups.
struct PdfDictData {
  QKArray<PdfDictEntry> entries;
  uint32_t atomKeyCount = 0;

  uint32_t Count() const { return entries.count; }
  // Position of the atom, or -(insertion position) - 1.
  int32_t IndexOf(PdfAtom atom) const;
  int32_t IndexOfName(const PdfName& name) const;
  // The value under the atom (not loaded, no reference), or null.
  PdfObject* Find(PdfAtom atom) const;
  // position >= 0: overwrites that value pointer (references are the caller's); negative: inserts a copy
  // of the key with the value at the insertion position.
  bool InsertAt(const PdfName& key, PdfObject* value, int32_t position);
  // Frees the key, detaches a direct value and releases it.
  void RemoveAt(uint32_t position);
  // RemoveAt for every entry, last first; the values go as one block (com::ReleaseHeldBlock).
  void Clear();
};

using PdfArrayData = QKArray<PdfObject*>;

// Its own operations read as plain names (Type, IntValue, ItemAt...): the automation methods that the
// object will implement own the Get/Set/Insert names with status-and-out-pointer signatures.
class PdfObject : public com::QKComObject<PdfObject, IPdfObject> {
 public:
  static const com::QKInterfaceMapEntry* InterfaceMap();
  // Answered only by a PdfObject (directly or through its IDispatch tear-off): finds the object behind an
  // IPdfObject that a caller or script hands in.
  static constexpr IID kOwnClassId = qk::GuidLiteral("9C1E0B57-3F6A-4D2B-8E41-7A5D2C90F1B3");

  // ---- creation: direct objects with one reference, null when memory runs out
  static PdfObject* NewNull();
  static PdfObject* NewInteger(int32_t value);
  static PdfObject* NewInt64(int64_t value);
  static PdfObject* NewReal(double value);
  static PdfObject* NewRealWithPrecision(double value, uint32_t precision, bool keepFraction);
  static PdfObject* NewBool(uint8_t value);
  static PdfObject* NewName(const PdfName& name);
  static PdfObject* NewNameFromAtom(PdfAtom atom);
  static PdfObject* NewString(const void* bytes, int64_t length, uint32_t stringFlags);
  static PdfObject* NewText(const char16_t* text, int64_t length);
  static PdfObject* NewArray(uint32_t capacity);
  static PdfObject* NewDictionary();
  // A reference value (type 10) for an object number and generation read without a document.
  static PdfObject* NewReference(int32_t objectNumber, uint16_t generation);

  // Turns a direct number held by nothing else into the reference value that NewReference makes.
  void MakeReferenceInPlace(int32_t objectNumber, uint16_t generation) {
    value_.i64 = static_cast<int64_t>(static_cast<uint32_t>(objectNumber)) | (int64_t(generation) << 32);
    SetFlagWord((Flags() & ~(kPdfTypeMask | kPdfPrecisionMask | kPdfKeepFraction)) |
                (static_cast<uint32_t>(kPdfReference) << kPdfTypeShift) | kPdfIndirect);
  }

  // In-place construction over caller memory (sizeof(PdfObject) bytes); reference count 0. When the
  // body cannot be made the object has no value. The caller ends it with DestroyInPlace.
  static PdfObject* ConstructArray(void* memory);
  static PdfObject* ConstructString(void* memory, const void* bytes, int64_t length, uint32_t stringFlags);
  static void DestroyInPlace(PdfObject* object);

  // Value initialisers: an empty body, keeping the other flag bits; the old value is not freed.
  bool InitStringValue();
  bool InitDictValue();
  bool InitArrayValue();
  // Clears the value and gives the object the empty value of the type (a stream only for an indirect
  // object, through its document).
  bool SetType(int32_t type, PdfObjectDocument* document);
  // Makes the object a stream with this body (the stream layer's way of giving a stream value); the
  // old value is not freed.
  void AdoptStreamBody(StreamData* body) {
    SetRawType(kPdfStream);
    value_.stream = body;
  }

  // ---- flag word, read inline
  // The not-loaded bit is the hand-over between a loader and readers that share the document: the
  // loader stores the value and then clears the bit with release order (MarkLoaded); a reader that sees
  // it clear (acquire) sees the value. The other bits change only under exclusive access.
  uint32_t Flags() const { return flags_.load(std::memory_order_relaxed); }
  int32_t RawType() const { return static_cast<int32_t>(Flags() << (32 - kPdfTypeShift - 6)) >> (32 - 6); }
  bool IsNotLoaded() const { return (flags_.load(std::memory_order_acquire) & kPdfNotLoaded) != 0; }
  bool IsIndirectObject() const { return (Flags() & kPdfIndirect) != 0; }
  bool IsDirect() const { return (Flags() & kPdfIndirect) == 0; }
  bool IsOrphaned() const { return (Flags() & kPdfOrphaned) != 0; }
  bool IsContained() const { return (Flags() & kPdfContained) != 0; }
  uint32_t Precision() const { return (Flags() & kPdfPrecisionMask) >> kPdfPrecisionShift; }
  bool KeepsFraction() const { return (Flags() & kPdfKeepFraction) != 0; }
  ObjectHolder* Holder() const { return holder_; }
  // The type after loading (-1 when loading fails).
  int32_t Type() {
    return Loaded() ? RawType() : kPdfNoValue;
  }
  // Loads a not-loaded object; false when that fails.
  bool Loaded() { return !IsNotLoaded() || LoadSlow(); }
  // The loader's last step, once the value is in place: readers may use it from now on.
  void MarkLoaded() { flags_.fetch_and(~kPdfNotLoaded, std::memory_order_release); }

  // ---- typed readers (after loading)
  int32_t IntValue(int32_t defaultValue = 0);
  int64_t Int64Value(int64_t defaultValue = 0);
  double RealValue(double defaultValue = 0.0);
  bool BoolValue(bool defaultValue = false);
  PdfObject* AsInteger();
  PdfObject* AsInt64();
  PdfObject* AsReal();
  PdfObject* AsName();
  PdfObject* AsString();
  PdfObject* AsArray();
  PdfObject* AsStream();
  PdfObject* AsDictionary();
  PdfObject* StreamDictionary();
  void SetReal(double value);
  // The bodies (null for other types or a missing body); no loading.
  PdfStringData* StringData() const { return RawType() == kPdfString ? value_.string : nullptr; }
  PdfDictData* DictData() const { return RawType() == kPdfDictionary ? value_.dict : nullptr; }
  PdfArrayData* ArrayData() const { return RawType() == kPdfArray ? value_.array : nullptr; }
  StreamData* Stream() const { return RawType() == kPdfStream ? value_.stream : nullptr; }
  const PdfName& NameValue() const { return value_.name; }

  // ---- names
  bool SetNameBytes(const char* bytes, int32_t length);
  bool SetNameFromWide(const char16_t* text, int64_t length);
  HRESULT NameText(QKString& out, int32_t encoding);

  // ---- strings
  bool SetText(const char16_t* text, int64_t count);
  int32_t StringLength();

  // ---- links to the document
  PdfObjectDocument* Document() const;
  PdfObjectDocument* FindDocument() const;
  int32_t ObjectNumber() const;
  uint16_t Generation() const;
  uint32_t ObjectClass() const;
  int64_t FileOffset() const;
  const char16_t* TempFolder() const;
  ObjectHolder* MarkModified() const;
  void SetHolderRecursive(ObjectHolder* holder);
  void SetHolderIfDirect(ObjectHolder* holder, bool force);
  void AttachToHolder(ObjectHolder* holder) { SetHolderRecursive(holder); }
  // Detaches a direct child from its holder and releases a container's reference to it. A child that
  // this reference alone keeps alive is not walked: it goes through com::ReleaseHeld, as the values
  // of a container being freed do.
  static void DetachAndRelease(PdfObject* child) {
    Detach(child);
    com::ReleaseHeld(child);
  }
  // The first half of DetachAndRelease, for a container that hands its values over as one block.
  static void Detach(PdfObject* child) {
    if (child->IsDirect() && child->RefCount() > 1) {
      child->ClearFlagBits(kPdfContained);
      if (child->holder_) child->SetHolderRecursive(nullptr);
    }
  }
  bool SwapValue(PdfObject* other);
  // Moves a parsed value into the indirect object that keeps it: SwapValue, and a real's print precision
  // and kept point go with it (a file's "2.0" is written back as a real).
  void TakeParsedValue(PdfObject* value) {
    SwapValue(value);
    if (RawType() == kPdfReal) {
      constexpr uint32_t kPrintBits = kPdfPrecisionMask | kPdfKeepFraction;
      SetFlagWord((Flags() & ~kPrintBits) | (value->Flags() & kPrintBits));
    }
  }
  void ClearValue();

  // ---- dictionaries
  uint32_t DictCount();
  const PdfName& KeyAt(uint32_t position);
  PdfObject* ValueAt(uint32_t position);
  // The value under the atom (not loaded, no reference), or null.
  PdfObject* FindEntry(PdfAtom key);
  PdfAtom NameEntry(PdfAtom key, PdfAtom defaultAtom);
  bool ReserveEntries(uint32_t n);
  bool PutEntry(PdfObject* value, PdfAtom key);
  bool SetEntry(PdfObject* value, PdfAtom key);
  bool SetEntryTake(PdfAtom key, PdfObject* value);
  bool SetIntegerEntry(PdfAtom key, int32_t value);
  bool SetNameEntry(PdfAtom key, PdfAtom valueAtom);
  bool PutEntryByName(PdfObject* value, const PdfName& key);
  // Whether value is the one stored under key; storing it there again changes nothing.
  bool HoldsEntry(const PdfName& key, const PdfObject* value);
  bool SetEntryByName(PdfObject* value, const PdfName& key);
  bool SetEntryByWideKey(PdfObject* value, const char16_t* key, int64_t length);
  bool SetEntryCopy(PdfObject* value, const PdfName& key);
  bool RemoveKey(PdfAtom key);
  void RemoveEntryAt(uint32_t position);
  template <typename Predicate>
  void RemoveEntriesIf(Predicate&& accept);
  template <typename Predicate>
  bool MergeEntriesIf(PdfObject* other, Predicate&& accept);
  bool MergeEntries(PdfObject* other);
  // Copies every entry of other (values cloned, indirect ones shared); keeps what it copied before a
  // failure.
  bool CopyEntries(PdfObject* other);
  static bool PairsToDictionary(PdfObject* array, PdfObject* dictionary);

  // ---- IPdfObject (PdfObjectAutomation.cpp, PdfObjectAutomationItems.cpp): status-and-out-pointer forms
  // over the operations above; a value of the wrong type answers S_FALSE, never an error.
  STDMETHODIMP GetType(LONG* type) override;
  STDMETHODIMP IsIndirect(VARIANT_BOOL* indirect) override;
  STDMETHODIMP GetObjectNumber(LONG* number) override;
  STDMETHODIMP GetGeneration(LONG* generation) override;
  STDMETHODIMP GetDocument(IPdfDocument** document) override;
  STDMETHODIMP GetValue(VARIANT* value) override;
  STDMETHODIMP GetInt(LONG* value) override;
  STDMETHODIMP GetInt64(LONGLONG* value) override;
  STDMETHODIMP GetReal(double* value) override;
  STDMETHODIMP GetRealPrecision(LONG* precision) override;
  STDMETHODIMP GetBool(VARIANT_BOOL* value) override;
  STDMETHODIMP GetText(BSTR* text) override;
  STDMETHODIMP GetBytes(BYTE* buffer, LONG size, LONG* needed) override;
  STDMETHODIMP GetStringData(LONG* length, const BYTE** bytes) override;
  STDMETHODIMP GetStringFlags(ULONG* flags) override;
  STDMETHODIMP SetStringFlags(ULONG flags) override;
  STDMETHODIMP GetTextAlias(BSTR* text) override;
  STDMETHODIMP GetNameBytes(BYTE* buffer, LONG size, LONG* needed) override;
  STDMETHODIMP GetNameAtom(VARIANT_BOOL registerName, LONG* atom) override;
  STDMETHODIMP _NewEnum(IUnknown** enumerator) override;
  STDMETHODIMP GetCount(LONG* count) override;
  STDMETHODIMP GetItem(ULONG index, IPdfObject** item) override;
  STDMETHODIMP FindKeyW(LPCOLESTR key, LONG* index) override;
  STDMETHODIMP FindKeyA(const char* key, LONG length, LONG* index) override;
  STDMETHODIMP FindKeyAtom(LONG key, LONG* index) override;
  STDMETHODIMP GetEntryW(LPCOLESTR key, IPdfObject** value) override;
  STDMETHODIMP GetEntryA(const char* key, LONG length, IPdfObject** value) override;
  STDMETHODIMP GetEntryAtom(LONG key, IPdfObject** value) override;
  STDMETHODIMP SetEntryW(LPCOLESTR key, IPdfObject* value, VARIANT_BOOL copy) override;
  STDMETHODIMP SetEntryA(const char* key, LONG length, IPdfObject* value, VARIANT_BOOL copy) override;
  STDMETHODIMP SetEntryAtom(LONG key, IPdfObject* value, VARIANT_BOOL copy) override;
  STDMETHODIMP SetIntEntryW(LPCOLESTR key, LONG value) override;
  STDMETHODIMP SetIntEntryA(const char* key, LONG length, LONG value) override;
  STDMETHODIMP SetIntEntryAtom(LONG key, LONG value) override;
  STDMETHODIMP SetInt64EntryW(LPCOLESTR key, LONGLONG value) override;
  STDMETHODIMP SetInt64EntryA(const char* key, LONG length, LONGLONG value) override;
  STDMETHODIMP SetInt64EntryAtom(LONG key, LONGLONG value) override;
  STDMETHODIMP SetRealEntryW(LPCOLESTR key, double value, LONG precision) override;
  STDMETHODIMP SetRealEntryA(const char* key, LONG length, double value, LONG precision) override;
  STDMETHODIMP SetRealEntryAtom(LONG key, double value, LONG precision) override;
  STDMETHODIMP SetBoolEntryW(LPCOLESTR key, VARIANT_BOOL value) override;
  STDMETHODIMP SetBoolEntryA(const char* key, LONG length, VARIANT_BOOL value) override;
  STDMETHODIMP SetBoolEntryAtom(LONG key, VARIANT_BOOL value) override;
  STDMETHODIMP SetNameEntryW(LPCOLESTR key, LPCOLESTR name) override;
  STDMETHODIMP SetNameEntryA(const char* key, LONG length, const char* name, LONG nameLength) override;
  STDMETHODIMP SetNameEntryAtom(LONG key, LONG name) override;
  STDMETHODIMP SetNameEntryAtomA(LONG key, const char* name, LONG nameLength) override;
  STDMETHODIMP SetTextEntryW(LPCOLESTR key, LPCOLESTR text) override;
  STDMETHODIMP SetStringEntryA(const char* key, LONG length, const char* bytes, LONG byteCount, ULONG stringFlags) override;
  STDMETHODIMP SetTextEntryAtom(LONG key, LPCOLESTR text) override;
  STDMETHODIMP SetStringEntryAtom(LONG key, const char* bytes, LONG byteCount, ULONG stringFlags) override;
  STDMETHODIMP GetKeyText(ULONG index, BSTR* text) override;
  STDMETHODIMP GetKeyBytes(ULONG index, BYTE* buffer, LONG size, LONG* needed) override;
  STDMETHODIMP GetKeyAtom(ULONG index, VARIANT_BOOL registerName, LONG* atom) override;
  STDMETHODIMP GetEntryTypeW(LPCOLESTR key, LONG* type) override;
  STDMETHODIMP GetEntryTypeA(const char* key, LONG length, LONG* type) override;
  STDMETHODIMP GetEntryTypeAtom(LONG key, LONG* type) override;
  STDMETHODIMP GetIntEntryW(LPCOLESTR key, LONG defaultValue, LONG* value) override;
  STDMETHODIMP GetIntEntryA(const char* key, LONG length, LONG defaultValue, LONG* value) override;
  STDMETHODIMP GetIntEntryAtom(LONG key, LONG defaultValue, LONG* value) override;
  STDMETHODIMP GetInt64EntryW(LPCOLESTR key, LONGLONG defaultValue, LONGLONG* value) override;
  STDMETHODIMP GetInt64EntryA(const char* key, LONG length, LONGLONG defaultValue, LONGLONG* value) override;
  STDMETHODIMP GetInt64EntryAtom(LONG key, LONGLONG defaultValue, LONGLONG* value) override;
  STDMETHODIMP GetRealEntryW(LPCOLESTR key, double defaultValue, double* value) override;
  STDMETHODIMP GetRealEntryA(const char* key, LONG length, double defaultValue, double* value) override;
  STDMETHODIMP GetRealEntryAtom(LONG key, double defaultValue, double* value) override;
  STDMETHODIMP GetBoolEntryW(LPCOLESTR key, LONG defaultValue, VARIANT_BOOL* value) override;
  STDMETHODIMP GetBoolEntryA(const char* key, LONG length, LONG defaultValue, VARIANT_BOOL* value) override;
  STDMETHODIMP GetBoolEntryAtom(LONG key, LONG defaultValue, VARIANT_BOOL* value) override;
  STDMETHODIMP GetEntryNameTextW(LPCOLESTR key, LPCOLESTR defaultText, BSTR* text) override;
  STDMETHODIMP GetEntryNameAtom(LONG key, LONG defaultAtom, VARIANT_BOOL registerName, LONG* atom) override;
  STDMETHODIMP GetEntryTextW(LPCOLESTR key, LPCOLESTR defaultText, BSTR* text) override;
  STDMETHODIMP GetEntryTextAtom(LONG key, LPCOLESTR defaultText, BSTR* text) override;
  STDMETHODIMP GetEntryBytesAtom(LONG key, BYTE* buffer, LONG size, LONG* needed) override;
  STDMETHODIMP InsertItem(IPdfObject* value, ULONG index, VARIANT_BOOL copy) override;
  STDMETHODIMP InsertInt(LONG value, ULONG index) override;
  STDMETHODIMP InsertInt64(LONGLONG value, ULONG index) override;
  STDMETHODIMP InsertReal(double value, ULONG index, LONG precision) override;
  STDMETHODIMP InsertBool(VARIANT_BOOL value, ULONG index) override;
  STDMETHODIMP InsertNameW(LPCOLESTR name, ULONG index) override;
  STDMETHODIMP InsertNameA(const char* name, LONG length, ULONG index) override;
  STDMETHODIMP InsertNameAtom(LONG name, ULONG index) override;
  STDMETHODIMP InsertTextW(LPCOLESTR text, ULONG index) override;
  STDMETHODIMP InsertStringA(const char* bytes, LONG length, ULONG index) override;
  STDMETHODIMP InsertDoubleArray(const double* values, LONG count, ULONG index, LONG precision) override;
  STDMETHODIMP InsertFloatArray(const float* values, LONG count, ULONG index, LONG precision) override;
  STDMETHODIMP GetItemType(ULONG index, LONG* type) override;
  STDMETHODIMP GetItemInt(ULONG index, LONG defaultValue, LONG* value) override;
  STDMETHODIMP GetItemInt64(ULONG index, LONGLONG defaultValue, LONGLONG* value) override;
  STDMETHODIMP GetItemReal(ULONG index, double defaultValue, double* value) override;
  STDMETHODIMP GetItemBool(ULONG index, LONG defaultValue, VARIANT_BOOL* value) override;
  STDMETHODIMP GetItemNameText(ULONG index, LPCOLESTR defaultText, BSTR* text) override;
  STDMETHODIMP GetItemNameAtom(ULONG index, LONG defaultAtom, VARIANT_BOOL registerName, LONG* atom) override;
  STDMETHODIMP GetItemText(ULONG index, LPCOLESTR defaultText, BSTR* text) override;
  STDMETHODIMP GetItemBytes(ULONG index, BYTE* buffer, LONG size, LONG* needed) override;
  STDMETHODIMP GetStreamLength(LONGLONG* length) override;
  STDMETHODIMP OpenReader(ULONG flags, LONG filterCount, IFilterReader** reader) override;
  STDMETHODIMP OpenWriter(IFilterChain* chain, const qk::pdf::ImageFormat* format, ULONG unused, IFilterWriter** writer) override;
  STDMETHODIMP SetData(IStream* data, IFilterChain* chain, const qk::pdf::ImageFormat* format, ULONG flags) override;
  STDMETHODIMP CopyDataTo(IStream* target, LONG filterCount, VARIANT_BOOL flag) override;
  STDMETHODIMP SetDataFrom(IByteBuffer* data, IFilterChain* chain, const qk::pdf::ImageFormat* format, ULONG unused) override;
  STDMETHODIMP ReadData(IByteBuffer* target, LONG filterCount, VARIANT_BOOL flag) override;
  STDMETHODIMP OpenWriterKeepFilters(const qk::pdf::ImageFormat* format, ULONG flags, IFilterWriter** writer) override;
  STDMETHODIMP RemoveItems(LONG index, ULONG count) override;
  STDMETHODIMP RemoveValue(IPdfObject* value) override;
  STDMETHODIMP Clear() override;
  STDMETHODIMP Compare(IPdfObject* other, LONG* order) override;
  STDMETHODIMP Clone(IPdfObject** copy) override;
  STDMETHODIMP CopyFrom(IPdfObject* source) override;
  STDMETHODIMP RemoveKeyW(LPCOLESTR key) override;
  STDMETHODIMP RemoveKeyAtom(LONG key) override;
  STDMETHODIMP RemoveKeyA(const char* key, LONG length) override;
  STDMETHODIMP SetItem(ULONG index, IPdfObject* value, VARIANT_BOOL copy) override;
  STDMETHODIMP SetItemInt(ULONG index, LONG value) override;
  STDMETHODIMP SetItemInt64(ULONG index, LONGLONG value) override;
  STDMETHODIMP SetItemReal(ULONG index, double value, LONG precision) override;
  STDMETHODIMP SetItemBool(ULONG index, VARIANT_BOOL value) override;
  STDMETHODIMP SetItemNameW(ULONG index, LPCOLESTR name) override;
  STDMETHODIMP SetItemNameA(ULONG index, const char* name, LONG length) override;
  STDMETHODIMP SetItemNameAtom(ULONG index, LONG name) override;
  STDMETHODIMP SetItemTextW(ULONG index, LPCOLESTR text) override;
  STDMETHODIMP SetItemStringA(ULONG index, const char* bytes, LONG length) override;
  STDMETHODIMP WriteTo(IByteBuffer* target) override;
  STDMETHODIMP EmbedExternalData(VARIANT_BOOL removeOnFailure) override;
  STDMETHODIMP IsExternal(VARIANT_BOOL* external) override;
  STDMETHODIMP GetFileOffset(LONGLONG* offset) override;
  STDMETHODIMP IsInObjectStream(VARIANT_BOOL* inObjectStream) override;

  // The type-information holder of the interface's IDispatch tear-off (Windows only).
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo();
#endif

  // ---- arrays
  uint32_t ArrayCount();
  PdfObject* ItemAt(uint32_t index);
  bool ReserveItems(uint32_t n);
  bool AppendItem(PdfObject* value);
  bool AppendItemTake(PdfObject* value);
  bool AppendInteger(int32_t value);
  bool InsertItemAt(int64_t index, PdfObject* value);
  bool SetItemAt(uint32_t index, PdfObject* value);
  void RemoveItemAt(int64_t index);
  bool InsertReals(const double* values, uint32_t count, uint32_t position, uint32_t precision);
  bool InsertReals(const float* values, uint32_t count, uint32_t position, uint32_t precision);
  bool MoveItemsFrom(PdfObject* other, int64_t index);
  // Inserts clones (indirect items shared) of every item of other at position (negative appends; past
  // the count: false). All or nothing; marks the array modified.
  bool CopyItemsFrom(PdfObject* other, int64_t position);

  // ---- copies and comparison (PdfCompare.cpp)
  // Replaces this object's value by a copy of the source's value; streams only between indirect
  // objects of one document.
  HRESULT CopyValueFrom(PdfObject* source);
  // CompareObjects with a new pair set; follow: descend into indirect objects.
  int32_t Compare(PdfObject* other, bool follow);
  // Equality without descending; needDeep is set when containers or streams must still be compared.
  bool QuickEqual(PdfObject* other, bool* needDeep);
  // Equality of containers and streams, descending (indirect objects followed, cycles ended by set).
  bool DeepEqual(PdfObject* other, ObjectPairSet& set);
  // QuickEqual, then DeepEqual when it asks for more.
  bool IsEqual(PdfObject* other);
  // For code that fills an array's item list in place (the parser): marks the direct items as held here.
  void AttachArrayItems();
  // The same for a dictionary's entries, filled in place in key order.
  void AttachDictValues();

 private:
  friend class ObjectHolder;
  friend class com::QKComObject<PdfObject, IPdfObject>;
  friend struct PdfDictData;

  PdfObject();
  ~PdfObject();

  static PdfObject* Make(int32_t type);
  // Gives the record back to the pool that Make took it from.
  void DeletingDestructor(uint32_t flags) override;
  bool LoadSlow();
  void SetRawType(int32_t type) {
    SetFlagWord((Flags() & ~kPdfTypeMask) | ((static_cast<uint32_t>(type) & 0x3F) << kPdfTypeShift));
  }
  void SetFlagWord(uint32_t flags) { flags_.store(flags, std::memory_order_relaxed); }
  void SetFlagBits(uint32_t bits) { SetFlagWord(Flags() | bits); }
  void ClearFlagBits(uint32_t bits) { SetFlagWord(Flags() & ~bits); }
  // Frees the value without touching the not-loaded bit; the type becomes -1.
  void FreeValue();
  // Whether moving source's children into target would put a direct target inside itself.
  static bool WouldHoldItself(PdfObject* target, PdfObject* source) {
    return target->IsDirect() && target->IsContained() && HoldsDirectly(source, target);
  }
  bool IsDictionaryLoaded() { return Loaded() && RawType() == kPdfDictionary && value_.dict; }
  bool IsArrayLoaded() { return Loaded() && RawType() == kPdfArray && value_.array; }
  // Marks a direct child stored here as contained and gives its subtree this object's holder. A subtree
  // whose root already has that holder has it throughout, so it is not walked again.
  void AttachIfDirect(PdfObject* child) const {
    if (!child->IsDirect()) return;
    child->SetFlagBits(kPdfContained);
    if (child->holder_ != holder_) child->SetHolderRecursive(holder_);
  }
  template <typename Real>
  bool InsertRealsImpl(const Real* values, uint32_t count, uint32_t position, uint32_t precision);

  union Value {
    Value() : i64(0) {}
    int64_t i64;
    int32_t i32;
    double real;
    uint8_t boolean;
    PdfName name;
    PdfStringData* string;
    PdfDictData* dict;
    PdfArrayData* array;
    StreamData* stream;
  };
  // The flag word first: it fills the 4 bytes after the reference count, making a record 32 bytes.
  std::atomic<uint32_t> flags_{0};
  Value value_;
  ObjectHolder* holder_ = nullptr;
};

// Loads a not-loaded object; false without holder or when loading fails.
bool ResolveObject(PdfObject* object);
// Whether target is among the direct descendants of root (indirect objects are not entered; running out
// of memory answers true).
bool HoldsDirectly(PdfObject* root, PdfObject* target);
// Whether the candidate may be stored in the container.
bool CanAdoptObject(PdfObject* container, PdfObject* candidate, bool force);
// out = object with a reference added; E_POINTER without out.
HRESULT CopyObjectTo(PdfObject* object, PdfObject** out);
// The predefined atom of a name object, else the default.
PdfAtom NameAtomOr(PdfObject* object, PdfAtom defaultAtom);
// A copy by type; indirect objects are shared (a reference added) unless copyIndirect is set; streams
// are not copied here (null), except that an indirect stream is shared. Null when memory runs out.
PdfObject* CloneObject(PdfObject* object, bool copyIndirect);

// Pairs of objects already met by a comparison (by address); ends reference cycles. follow: whether
// CompareObjects descends into indirect objects.
class ObjectPairSet {
 public:
  explicit ObjectPairSet(bool follow) : follow_(follow) {}
  ~ObjectPairSet();
  ObjectPairSet(const ObjectPairSet&) = delete;
  ObjectPairSet& operator=(const ObjectPairSet&) = delete;

  bool Follows() const { return follow_; }
  // 1 when the pair is new (now inserted), 0 when it was there, -1 when memory runs out.
  int Insert(const PdfObject* a, const PdfObject* b);

 private:
  struct Pair {
    const PdfObject* a;
    const PdfObject* b;
  };
  static uint32_t Hash(const PdfObject* a, const PdfObject* b);

  Pair* slots_ = nullptr;  // open addressing; a null first pointer is a free slot
  uint32_t capacity_ = 0;
  uint32_t count_ = 0;
  bool follow_;
};

// An order over objects: negative, zero or positive. Types first, then values; containers entry by
// entry; streams by dictionary, then stored data. Indirect objects are followed only when the set
// says so (else ordered by holder). Runs on a work stack: depth costs no native stack.
int32_t CompareObjects(PdfObject* a, PdfObject* b, ObjectPairSet& set);
// A copy in which every object, indirect ones included, is a new direct object; null for a stream or
// a reference value in the tree, for an object that is its own ancestor, or when memory runs out.
PdfObject* DeepCloneObject(PdfObject* object);
// Replaces references to other documents' indirect objects inside the object by their counterparts in
// document (PdfObjectDocument::MapForeignObject). 0x82140011 for an object that is not loaded or has
// no value; on a failure the container being rewritten is emptied.
HRESULT ImportReferences(PdfObject* object, PdfObjectDocument* document);
// The halves of ImportReferences for a body held by holder.
HRESULT ImportItems(PdfArrayData* items, PdfObjectDocument* document, ObjectHolder* holder);
HRESULT ImportEntries(PdfDictData* entries, PdfObjectDocument* document, ObjectHolder* holder);

// Owns one reference; releases it when reset or destroyed.
class PdfObjectPtr {
 public:
  PdfObjectPtr() = default;
  explicit PdfObjectPtr(PdfObject* object) : p_(object) {}
  ~PdfObjectPtr() { Reset(); }
  PdfObjectPtr(const PdfObjectPtr&) = delete;
  PdfObjectPtr& operator=(const PdfObjectPtr&) = delete;
  PdfObjectPtr(PdfObjectPtr&& other) noexcept : p_(other.Detach()) {}
  PdfObjectPtr& operator=(PdfObjectPtr&& other) noexcept {
    if (this != &other) Reset(other.Detach());
    return *this;
  }
  void Reset(PdfObject* object = nullptr) {
    PdfObject* old = p_;
    p_ = object;
    if (old) old->Release();
  }
  PdfObject* Detach() {
    PdfObject* object = p_;
    p_ = nullptr;
    return object;
  }
  PdfObject* Get() const { return p_; }
  PdfObject* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PdfObject* p_ = nullptr;
};

// Frees a heap block held in a pointer and clears the pointer when the scope ends.
template <typename T>
class HeapBlockGuard {
 public:
  explicit HeapBlockGuard(T*& block) : block_(block) {}
  ~HeapBlockGuard() {
    qk_free(block_);
    block_ = nullptr;
  }
  HeapBlockGuard(const HeapBlockGuard&) = delete;
  HeapBlockGuard& operator=(const HeapBlockGuard&) = delete;

 private:
  T*& block_;
};

// A {buffer, length} record on the in-house allocator.
struct HeapBuffer {
  void* buffer = nullptr;
  int64_t length = 0;
  void Free() {
    qk_free(buffer);
    buffer = nullptr;
    length = 0;
  }
};

template <typename Predicate>
void PdfObject::RemoveEntriesIf(Predicate&& accept) {
  if (!IsDictionaryLoaded()) return;
  PdfDictData* d = value_.dict;
  for (uint32_t i = d->entries.count; i-- > 0;)
    if (accept(d->entries.items[i].key)) d->RemoveAt(i);
}

template <typename Predicate>
bool PdfObject::MergeEntriesIf(PdfObject* other, Predicate&& accept) {
  if (!other) return true;
  if (!IsDictionaryLoaded() || !other->IsDictionaryLoaded()) return false;
  PdfDictData* source = other->value_.dict;
  if (!ReserveEntries(source->entries.count)) return false;
  for (uint32_t i = 0; i < source->entries.count; ++i) {
    const PdfDictEntry& e = source->entries.items[i];
    if (accept(e.key) && !SetEntryCopy(e.value, e.key)) return false;
  }
  value_.dict->entries.ShrinkToFit();
  return true;
}

}  // namespace qk::pdf
