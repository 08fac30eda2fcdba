// The in-memory PDF document: the cross-reference sections of its file, the merged trailer and the
// objects, which load from the file on first touch.
//
// Using it (tools and tests):
//   PdfDocument* doc = PdfDocument::Create();          // one reference; Release() when done
//   OpenOptions options;                                // defaults: normal mode, no progress
//   HRESULT hr = OpenPdfFile(doc, u"in.pdf", options);  // or doc->Open(ioStream, options)
//   doc->GetMaxObjectNumber();                          // highest object number of the table
//   doc->ListObjectNumbers(numbers);                    // numbers with an in-use or compressed entry
//   PdfObject* o = doc->GetObject(n);                   // one reference; not loaded until touched
//   hr = doc->LoadObject(n, &o);                        // loads at once and reports the status
//   PdfObject* t = doc->GetTrailer();                   // merged trailer, one reference
//   OpenStreamReader(stream, &reader, 0, kDecodedBytes); // a stream's data (pdf/filters/StreamObjects.h)
// Stream filters come from the process's filter factories: the host registers them at start-up; a
// tool calls FilterFactories::Instance().RegisterBuiltins() first.
//
// Threads: readers of objects hold the access lock shared (LockAccess); loading and the bookkeeping
// run under the document's critical section, so objects of one document may be touched from several
// threads. Open holds the access lock exclusively.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"
#include "io/IoStream.h"
#include "pdf/document/DocumentAccessLock.h"
#include "pdf/document/DocumentInterface.h"
#include "pdf/document/XrefModel.h"
#include "pdf/filters/FilterInterfaces.h"
#include "pdf/filters/StreamDocument.h"
#include "pdf/parser/ThreadProgress.h"
#include "pdf/parser/Tokenizer.h"
#include "qkcrt/QKArray.h"
#include "qkcrt/QKString.h"

namespace qk::io {
class MappedMemoryStream;
}

namespace qk::pdf {

struct ISecurityHandler;
class StandardSecurityHandler;
class TempBlockStore;
struct SavedFileLayout;
struct StepProgress;
class PdfSerializer;
struct ByteBuffer;

// ---- statuses ("Pdf Structure Library"; codes below 0x1000 read from "Common")
inline constexpr HRESULT kPdfInvalidArgument = static_cast<HRESULT>(0x82140001u);
inline constexpr HRESULT kPdfInvalidFileFormat = static_cast<HRESULT>(0x82140002u);
inline constexpr HRESULT kPdfNoRootOrInfo = static_cast<HRESULT>(0x82141001u);
inline constexpr HRESULT kPdfRootNotDictionary = static_cast<HRESULT>(0x82141002u);
inline constexpr HRESULT kPdfXrefInvalid = static_cast<HRESULT>(0x8214100Bu);
inline constexpr HRESULT kPdfXrefInvalidWarning = static_cast<HRESULT>(0x4214100Bu);
inline constexpr HRESULT kPdfXrefNotFound = static_cast<HRESULT>(0x8214100Cu);
inline constexpr HRESULT kPdfInvalidObjectNumber = static_cast<HRESULT>(0x8214100Du);
inline constexpr HRESULT kPdfInvalidObjectStream = static_cast<HRESULT>(0x8214100Eu);
inline constexpr HRESULT kPdfCycleLoad = static_cast<HRESULT>(0x82141010u);

// ---- damage flags of a document
inline constexpr uint32_t kDamageXrefNotFound = 0x1;
inline constexpr uint32_t kDamageXrefDamaged = 0x2;
inline constexpr uint32_t kDamageXrefInconsistent = 0x4;
inline constexpr uint32_t kDamageTrailerRefMissing = 0x8;
// kDamageObjectSyntax (0x10) and kDamageSourceReadFailed (0x400000) come with the tokenizer.
inline constexpr uint32_t kDamageObjectRepaired = 0x20;
inline constexpr uint32_t kDamageObjectOffsetWrong = 0x40;
inline constexpr uint32_t kDamageObjectLoadFailed = 0x80;
inline constexpr uint32_t kDamageTrailerIncomplete = 0x100;
inline constexpr uint32_t kDamageRootMissing = 0x200;
inline constexpr uint32_t kDamageHeaderNotAtStart = 0x800;
inline constexpr uint32_t kDamageSourceUnreadable = 0x800000;
inline constexpr uint32_t kDamageTrailerRefForeign = 0x1000000;
inline constexpr uint32_t kDamageUnpackObjectStreams = 0x40000000;
inline constexpr uint32_t kDamageHandled = 0x80000000u;
// The flags that count as real damage.
inline constexpr uint32_t kDamageMask = 0x00C00BDB;

// ---- structure flags
inline constexpr uint32_t kStructureClassicTable = 0x1;
inline constexpr uint32_t kStructureXrefStream = 0x2;
inline constexpr uint32_t kStructureXrefStm = 0x4;
inline constexpr uint32_t kStructurePrev = 0x8;
inline constexpr uint32_t kStructureCompressed = 0x10;

// The highest object number a document gives: readers in common use refuse numbers above 2^23 - 1.
inline constexpr uint32_t kHighestObjectNumber = 0x7FFFFF;

// ---- load state of an entry (its flag byte, above the role bits)
inline constexpr uint8_t kEntryLoadFailed = 0x10;
inline constexpr uint8_t kEntryLoaded = 0x20;
inline constexpr uint8_t kEntryCorrected = 0x30;
inline constexpr uint8_t kEntryUnpackObjStm = 0x80;

// ---- holder marks used while loading
inline constexpr uint8_t kHolderChanged = 0x1;
inline constexpr uint8_t kHolderLoading = 0x4;

// Load states of a document.
inline constexpr uint32_t kLoadStateLoading = 0;
inline constexpr uint32_t kLoadStatePassword = 2;
inline constexpr uint32_t kLoadStateReady = 3;

// Header kinds.
inline constexpr uint32_t kHeaderNone = 0;
inline constexpr uint32_t kHeaderPdf = 1;
inline constexpr uint32_t kHeaderFdf = 2;
inline constexpr uint32_t kHeaderPostScript = 3;

// A failure is "stopping" (cancellation or exhausted memory) exactly as the tokenizer decides.
inline bool IsStopping(HRESULT status) { return IsStoppingStatus(status); }
// The warning form of a failure: same facility and code, severity "Warning".
inline HRESULT ToWarningStatus(HRESULT status) {
  return static_cast<HRESULT>((static_cast<uint32_t>(status) & 0x3FFFFFFFu) | 0x40000000u);
}
// kDamageSourceReadFailed for a failure of the IO (2) or system (511) facility, else 0.
uint32_t IoErrorDamageFlag(HRESULT status);

struct OpenOptions {
  CancelQuery* progress = nullptr;  // installed as the thread's progress object during the open
  uint32_t mode = 0;                // 3: verify mode
  uint8_t securityOptions = 0;
  uint8_t skipPageTreeCheck = 0;
  uint8_t strictHeader = 0;         // the header marker must stand at offset 0
  uint8_t headerFound = 0;          // out: set once a header was recognised
  // An encrypted file is opened with this password (null: the empty one); when it is wrong (or the
  // Encrypt dictionary is refused) the open still succeeds and the document waits for CheckPassword
  // (load state kLoadStatePassword).
  const char16_t* password = nullptr;
};

struct PdfHeaderInfo {
  int64_t offset = -1;         // position of the header marker; added to every offset of the xref data
  HeapBuffer versionText;      // the bytes after the marker (no terminator)
  uint32_t kind = kHeaderNone;
};

// What one object number's current entry says (the newest definition).
struct XrefEntryInfo {
  uint8_t type = kXrefFree;  // kXrefFree, kXrefInUse, kXrefCompressed
  int64_t offset = 0;        // in use: absolute file position; compressed: the object stream's number
  uint16_t generation = 0;   // compressed: the index in the object stream
};

class FileScan;
struct FileTokenizer;

// The document is its own COM object: its method table begins with IPdfDocument (slots 3 to 25), and a
// query for IDocumentLock makes a new lock tear-off.
class PdfDocument final : public com::QKComObject<PdfDocument, IPdfDocument>,
                          public PdfObjectDocument,
                          public ParserDocument,
                          public PdfStreamDocument {
 public:
  // The private identity query: finds the document behind any of its interfaces (a script's tear-off too).
  static constexpr IID kOwnClassId = qk::GuidLiteral("8A18AB35-BCC9-4453-9419-AAD47E4B7F9D");
  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo();
#endif
  // A new empty document with one reference; null when memory runs out.
  static PdfDocument* Create();
  // The document behind an interface of a document; null for null and anything else. Borrowed.
  static com::QKOwnRef<PdfDocument> DocumentBehind(IUnknown* unknown) { return com::QKOwnObject<PdfDocument>(unknown); }

  // ---- IPdfDocument (DocumentAutomation.cpp): objects handed out carry one reference, null on failure.
  STDMETHODIMP GetRoot(IPdfObject** root) override;
  STDMETHODIMP HasExtensions(VARIANT_BOOL* has) override;
  STDMETHODIMP GetVersion(IPdfObject** baseVersion, LONG* level) override;
  STDMETHODIMP Reserved() override { return E_NOTIMPL; }
  STDMETHODIMP GetObject(LONG number, IPdfObject** object) override;
  STDMETHODIMP GetNextObject(LONG* position, IPdfObject** object) override;
  STDMETHODIMP CreateStreamDecryptor(IPdfObject* context, void* params, IStreamCipher** cipher) override;
  STDMETHODIMP CreateStreamEncryptor(IPdfObject* context, void* params, IStreamCipher** cipher) override;
  STDMETHODIMP CreateStringDecryptor(ULONG objectNumber, USHORT generation, IStringCipher** cipher) override;
  STDMETHODIMP CreateStringEncryptor(ULONG objectNumber, USHORT generation, IStringCipher** cipher) override;
  STDMETHODIMP Lock(VARIANT_BOOL wait) override;
  STDMETHODIMP LockExclusive(VARIANT_BOOL wait) override;
  STDMETHODIMP Unlock() override;
  STDMETHODIMP UnlockExclusive() override;
  STDMETHODIMP IsLockedByCurrentThread(VARIANT_BOOL* locked) override;
  STDMETHODIMP IsOwnedByCurrentThread(VARIANT_BOOL* owned) override;
  STDMETHODIMP GetTrailer(IPdfObject** trailer) override;
  STDMETHODIMP GetInfo(VARIANT_BOOL create, IPdfObject** info) override;
  STDMETHODIMP GetMaxObjectNumber(LONG* number) override;
  STDMETHODIMP GetFileId(IPdfObject** first, IPdfObject** second) override;
  STDMETHODIMP RegenerateFileId(VARIANT_BOOL regenerate) override;
  STDMETHODIMP GetFlags(LONG* flags) override;
  STDMETHODIMP GetLinearizationDict(IPdfObject** dictionary) override;

  // ---- opening (DocumentOpen.cpp)
  // Binds the document to a clone of source and reads its cross-reference chain. 0 on success (the
  // load state tells ready or waiting for a password); damage is recorded in the damage flags. A plain
  // file whose table had to be rebuilt and whose Root names no dictionary fails with kPdfNoRootOrInfo.
  HRESULT Open(io::IoStream* source, OpenOptions& options);
  // Empties the document: source, sections, trailer.
  void CloseFile();
  // Binds the document to a clone of source without reading anything, for running the section readers
  // on their own; the header offset is taken as given.
  HRESULT AttachSource(io::IoStream* source, int64_t headerOffset);
  // A new empty document: one in-memory section and an empty trailer.
  HRESULT InitNew();

  // ---- objects
  uint32_t GetMaxObjectNumber();
  // The number a new object takes: the lowest from `from` on that lies above every number in use and that
  // no reference of the file names (a reference to a missing object reads as null and must stay so).
  // Checks the file's objects first (CheckFileObjects). kPdfInvalidObjectNumber when no number up to
  // kHighestObjectNumber is left; a stopping failure of the reading.
  HRESULT FreshObjectNumber(uint32_t from, uint32_t* number);
  // Reads every object of the file that was not read yet (members of object streams too), once per
  // source, and gives back those that read as they stand: their references are noted as they are
  // parsed, and a correction marks the object changed. S_OK, or a stopping failure of a load.
  HRESULT ReadFileObjects();
  // ReadFileObjects for what it must give, at the cost of a pass over the file's bytes: of the objects not
  // read yet, only those read that may need a correction (a value not plain, or not followed by "endobj")
  // or whose bytes hold a run of digits above the table's highest number (a reference to a missing object
  // among them), and the object streams whose decoded data hold such a run. A file opened with damage, or
  // one whose headers do not all stand at their table's offsets, is read whole (ReadFileObjects). Once per
  // source; S_OK, or a stopping failure of a load.
  HRESULT CheckFileObjects();
  // Numbers of the in-use and compressed entries of the newest definitions, ascending.
  bool ListObjectNumbers(QKArray<uint32_t>& numbers);
  // The newest entry of every number defined anywhere (FindEntryInChain's answer, free entries too),
  // ascending by number. Valid while the chain does not change.
  bool ListNewestEntries(QKArray<XrefRecord*>& entries);
  bool GetEntryInfo(uint32_t number, XrefEntryInfo& info);
  // The indirect object of a number (not loaded yet), one reference; null when the table lacks it.
  PdfObject* GetObject(uint32_t number);
  // GetObject and loading: E_INVALIDARG when the table lacks the number, else the load's status (the
  // object is given even when its load failed: it is then null).
  HRESULT LoadObject(uint32_t number, PdfObject** object);
  // Walks the entries of every section from the head along the older links: the next non-empty entry
  // at or after *position; S_OK with null at the end. kPdfInvalidArgument for a null position.
  HRESULT GetNextObject(uint32_t* position, PdfObject** object);
  // The merged trailer with a reference, or null.
  PdfObject* GetTrailer();
  // The Root dictionary (Catalog); kPdfInternalError without trailer, kPdfNoRootOrInfo without Root,
  // kPdfRootNotDictionary. With create, a missing Root is made.
  HRESULT GetCatalog(bool create, PdfObject** catalog);
  // The Info dictionary (a stream's dictionary counts); with create a missing one is made. S_FALSE
  // with nothing when it is missing and not to be made; kPdfNoRootOrInfo without trailer.
  HRESULT GetInfoDictionary(bool create, PdfObject** info);
  // Element 0 or 1 of the trailer's ID array when it is a string (one reference), else null.
  PdfObject* GetFileIdString(uint32_t index);
  // Makes the trailer's ID: two 16-byte strings; a missing first one is new, the second a copy of the
  // first unless regenerate asks for a new one.
  HRESULT UpdateFileId(bool regenerate);
  // The catalog's Extensions/ADBE BaseVersion name (one reference) and ExtensionLevel; S_FALSE (null,
  // level 0) when either is missing.
  HRESULT ReadExtensions(PdfObject** baseVersion, int32_t* level);
  // After the password of an encrypted file was accepted: the load state becomes ready and the
  // trailers are completed. When that stops (memory ran out) the document waits for the password
  // again and the failure is returned.
  HRESULT FinishOpen();
  // ---- security (DocumentSecurity.cpp)
  // Binds a standard security handler to the file's Encrypt dictionary (nothing when there is none) and
  // makes it the handler in force and for saving. 0x82140011 when a handler is in force already; the
  // handler's parse failure otherwise.
  HRESULT InitSecurity();
  // Checks the password of an encrypted file (InitSecurity first when no handler is in force) and, when
  // it passes, finishes the open: 1 user, 2 owner (success statuses), kWrongPassword (the document keeps
  // waiting), 0x82140011 when the document is not encrypted.
  HRESULT CheckPassword(const char16_t* password);
  // The handler the file was opened with, or null; no reference added.
  ISecurityHandler* GetSecurityHandler();
  // The handler set for saving, else the one in force; no reference added.
  ISecurityHandler* GetSaveSecurityHandler();
  // The handler to encrypt with when saving (null clears it); a file ID is made when the trailer lacks
  // one. 0x82140011 (nothing changed) when another handler was set for saving and not cleared since.
  HRESULT SetSecurityHandler(ISecurityHandler* handler);
  // Called after a full save that the document continues on, in place of the change of security below.
  using SaveCompletedCallback = void (*)(PdfDocument* document, uint64_t user);
  void SetSaveCompletedCallback(SaveCompletedCallback callback, uint64_t user);
  // After a full save that the document continues on: the save-completed callback runs when one is set;
  // otherwise the handler that encrypted the saved file (null: the file is plain) becomes the handler in
  // force, no separate handler for saving remains, and what the file's Encrypt dictionary says is read.
  void OnSaved(StandardSecurityHandler* written);
  // Whether a stream's or string's data is to be decrypted under the security option byte.
  bool NeedsDecryption(PdfObject* object, bool final);
  bool IsEncrypted() const { return decryption_.hasEncrypt; }
  uint8_t DecryptionFindings() const { return decryption_.findings; }
  // A new indirect object of an empty value of the type (0 null ... 9 int64), numbered above every
  // object of the table, in the in-memory section (pushed on top of a file's chain first).
  PdfObject* CreateIndirectObject(int32_t type);

  // ---- offload of changed objects (DocumentOffload.cpp)
  // The document's temporary block store, made and opened on first use; no reference for the caller:
  // the document lets go of it in CloseFile (streams reading its records may keep it longer). By default
  // its file is anonymous, in the temporary folder, and goes with the store.
  HRESULT GetTempStore(TempBlockStore** store);
  // The document's scratch stream for copying object text and stream data, made on first use (memory up
  // to 16 MB, a temporary file beyond); owned by the document (the caller neither frees nor keeps it past
  // the critical section). Callers empty it (SetSize 0) before use.
  HRESULT GetScratchStream(io::IoStream** stream);
  // What a scratch stream keeps in memory before it spills into a temporary file.
  static constexpr int64_t kScratchLimit = 0x1000000;
  // With kTempStoreFixedName the store's file is "PdfStr5.tmp" in the document's temporary folder (in a
  // sub-folder of the user's own when other users can write to it), reused with its records when every
  // header word and link holds together (their blocks stay taken); with kTempStoreKeepFile as
  // well it stays when the document closes. Applies to a store opened afterwards.
  static constexpr uint8_t kTempStoreFixedName = 1;
  static constexpr uint8_t kTempStoreKeepFile = 2;
  void SetTempStoreOptions(uint8_t options);
  // The folder of the document's temporary files (empty: the system's); false when memory runs out.
  bool SetTempFolder(const char16_t* folder);
  // When objects were created since the last offload: every changed object moves its text (and stream
  // data) into the temporary block store, in an in-memory section on top, and leaves memory when nobody
  // else holds its value; unchanged loaded objects are unloaded. Objects load back from the store on
  // their next touch. The progress object is asked about cancelling per entry, and steps (when given)
  // advance by one per entry; either may cancel (0x821404C7).
  HRESULT SwapOutObjects(CancelQuery* progress, StepProgress* steps = nullptr);
  // Before a save writes: the special objects of every section get their roles again (objects created
  // since the open have none yet) and every holder's mark is 0.
  void CheckSectionsBeforeSave();
  // Every holder's mark back to 0.
  void ClearAllHolderMarks();
  // Objects created since the last offload.
  uint32_t NewObjectCount() const { return newObjects_; }
  // Reads the source from a temporary copy of its bytes from now on (the same file, so every offset
  // stays): a save is about to overwrite the data the source shares with its output.
  HRESULT ReadSourceFromCopy();

  // After a save that continues on its output (DocumentRebind.cpp): the sections the save wrote become
  // the document's, the output (a clone of it) its source; objects keep their holders under their new
  // numbers, objects the save did not write are dropped or, when the save keeps them, moved into the
  // temporary block store under numbers above the written ones. Runs under the save's locks.
  HRESULT ContinueOnSavedFile(const SavedFileLayout& saved);

  // ---- objects kept for the writer
  // Puts an indirect object of this document in the list of objects kept for the writer: it stays there
  // until a save that continues on its output writes it, or lets go of it (a save that keeps no unwritten
  // objects, after its discard hook ran). kPdfInvalidArgument for an object that is not one of this
  // document's indirect objects; 0x821403E8 when the list cannot grow.
  HRESULT TrackObject(PdfObject* object);
  // The holders in the list, for a discard hook to look at.
  const QKArray<ObjectHolder*>& TrackedHolders() const { return tracked_; }
  // Keeps only the holders that still carry ObjectHolder::kTracked.
  void CompactTrackedHolders();
  void ForgetTrackedHolder(ObjectHolder* holder) override;

  // ---- import from other documents (DocumentImport.cpp)
  // The counterpart here of another document's object, with its value (and every object it reaches)
  // imported; the object itself when it is this document's. One reference to the caller.
  HRESULT ImportObject(PdfObject* foreign, PdfObject** counterpart);
  // Gives target (an indirect object of this document) a copy of source's value, every reference mapped
  // into this document; streams keep their stored bytes, decrypted, with Crypt filter entries dropped.
  // The bytes of a stream go through the scratch stream into a record of the temporary block store, so
  // that large ones do not stay in memory. On failure a stream target keeps its value and any other is
  // left a null object, as counterparts are made.
  HRESULT ImportObjectValue(PdfObject* target, PdfObject* source);

  uint32_t DamageFlags() const { return damage_.load(std::memory_order_relaxed); }
  uint32_t StructureFlags() const { return structure_; }
  uint32_t LoadState() const { return loadState_; }
  const PdfHeaderInfo& Header() const { return header_; }
  bool IsFdf() const { return fdf_; }
  XrefSection* Head() const { return head_; }
  XrefSection* LoadedHead() const { return loadedHead_; }
  // The linearization dictionary (one reference) when the file's first object is one, else null.
  PdfObject* GetLinearizationDict();
  // Where the Contents and ByteRange values of the signature dictionary that entry places in a written
  // file lie in it (the first byte of each value and the byte after it; -1 when not found), for the
  // signing step of a save. 0; kPdfInvalidArgument for an entry not in use; kPdfInternalError for an
  // entry whose load failed or a value not found; kPdfInvalidObjectStructure when the written object
  // does not start with its header; a read failure.
  struct SignatureValueRanges {
    int64_t contentsStart = -1;
    int64_t contentsEnd = -1;
    int64_t byteRangeStart = -1;
    int64_t byteRangeEnd = -1;
  };
  HRESULT LocateSignatureValues(const XrefRecord* entry, io::IoStream* written, SignatureValueRanges& ranges);
  // The same for object number's text at offset in written.
  HRESULT LocateSignatureValues(uint32_t number, int64_t offset, io::IoStream* written, SignatureValueRanges& ranges);
  // Whether a whole object stream is unpacked at the first touch of one member (else only up to it).
  void SetWholeObjectStreams(bool whole) { wholeObjectStreams_ = whole; }
  // A hint that these objects load soon: the heads of their texts in the file are asked for now, so that
  // a reader going through objects far apart in the file does not wait for memory at each. Nothing for
  // an object loaded already or not read from the file. The caller holds the critical section.
  static constexpr uint32_t kPrefetchMost = 16;
  void PrefetchObjects(const uint32_t* numbers, uint32_t n);

  // ---- locks
  DocumentAccessLock& AccessLock() { return accessLock_; }
  void EnterCriticalSection() { critical_.lock(); }
  void LeaveCriticalSection() { critical_.unlock(); }

  // ---- PdfObjectDocument
  HRESULT LoadIndirectObject(XrefEntry* entry) override;
  bool IsImportSource(PdfObjectDocument* source) override;
  HRESULT MapForeignObject(PdfObject* object, PdfObject** counterpart) override;
  HRESULT OpenDecryptedStreamReader(PdfObject* stream, IFilterReader** reader) override;
  HRESULT ImportStreamData(PdfObject* target, PdfObject* source) override;
  bool MakeStream(PdfObject* object) override;
  int64_t GetFileOffset(const XrefEntry* entry) override;
  bool IsInObjectStream(const XrefEntry* entry) override;
  const char16_t* GetTempFolder() override { return tempFolder_.Text(); }
  PdfStreamDocument* GetStreamDocument() override { return this; }
  // The document itself, with a reference.
  IPdfDocument* GetDocumentInterface() override {
    AddRef();
    return this;
  }

  // ---- ParserDocument
  Lookup GetIndirectObject(int32_t number, uint16_t generation, bool restrict, PdfObject** object) override;
  void AddDamage(uint32_t flags) override { damage_.fetch_or(flags, std::memory_order_relaxed); }

  // ---- PdfStreamDocument
  void EnterCritical() override { critical_.lock(); }
  void LeaveCritical() override { critical_.unlock(); }
  // A reader's shared hold also keeps the document alive until the reader goes. Inside the critical
  // section (a stream read while an object loads) the hold is joined at once: waiting there could wait
  // for an exclusive holder that waits for the critical section.
  void LockAccess() override {
    AddRef();
    if (critical_.HeldByCurrentThread()) accessLock_.JoinShared();
    else accessLock_.LockShared(true);
  }
  void UnlockAccess() override {
    accessLock_.UnlockShared();
    Release();
  }
  io::IoStream* SourceStream() override { return source_; }
  bool StoredInFile(const XrefEntry* entry) override;
  bool WithholdsData(const XrefEntry*) override { return false; }
  HRESULT GetStreamDecryptor(const XrefEntry*, IStreamCipher** cipher) override;
  io::IoStream* CloneEmptyDataStream() override;
  HRESULT OpenStoreView(int64_t position, io::IoStream** view) override;
  IUnknown* GetDocumentUnknown() override { return nullptr; }

  // ---- for the readers and loaders of this library
  int64_t SourceSize() const { return source_ ? source_->GetSize() : 0; }
  void AddStructure(uint32_t flags) { structure_ |= flags; }
  // The merged trailer slot (one reference).
  PdfObject*& MergedTrailer() { return trailer_; }
  // For the repair scan, which reads object streams before the open binds a handler: a handler bound to
  // this Encrypt dictionary and first ID string (null: none) and authenticated with the open's password,
  // or null when that password does not pass (or a handler is in force already, which reads them). Made
  // once per dictionary and ID and kept, so that the open binds the same one when its trailer names them;
  // no reference added.
  StandardSecurityHandler* ScanSecurityHandler(PdfObject* encrypt, PdfObject* id);

 private:
  friend class DocumentOpener;
  friend class ObjectLoader;
  friend class DocumentRepair;
  friend class com::QKComObject<PdfDocument, IPdfDocument>;
  static HRESULT MakeLock(void* object, REFIID iid, void** ppv, uintptr_t);
  PdfDocument() = default;
  ~PdfDocument();
  HRESULT PushEditSection();
  HRESULT KeepUnwrittenObjects(const SavedFileLayout& saved, ISecurityHandler* cipher, QKArray<uint32_t>& numbers,
                               XrefSection** kept);
  HRESULT WriteObjectToStore(ObjectHolder* holder, PdfSerializer& serializer, io::IoStream* scratch,
                             ByteBuffer& buffer);
  // The first length bytes of from in a new chain of the temporary block store, the rest of its last
  // block zeroed; *record is its position, or -1 when this fails (then no chain is kept).
  HRESULT StoreBytes(io::IoStream* from, int64_t length, int64_t* record);
  // Import: source's stored bytes, decrypted but not decoded, through a scratch stream into a new chain
  // of the store. *data reads them from there and owns the chain (the shared empty data when there are
  // no bytes).
  HRESULT CopyStoredBytes(PdfObject* source, io::IoStream** data, int64_t* length);
  void FreeRecord(int64_t record);
  // Security glue (DocumentSecurity.cpp).
  HRESULT ReadEncryptSettings(PdfObject* encrypt);
  void MarkSpecialObjects();
  // Once the key is known: unloads what was loaded as stored, but for the Encrypt dictionary.
  void DropObjectsReadWithoutKey(PdfObject* encrypt);
  HRESULT MarkMetadata();
  HRESULT DecryptLoadedObject(XrefRecord* entry, PdfObject* value);
  void ReleaseSecurity();
  void ReleaseScanSecurity();
  HRESULT CheckPassword(const char16_t* password, bool mayReopen);
  void ReleaseImportMap();
  // After a save the document continued on: import pairs whose counterpart the save dropped go.
  void DropVanishedImports();
  HRESULT ReadStreamEntry(XrefRecord* entry, PdfObjectPtr& dictionary, int64_t* start, int64_t* length);
  void RereadWrittenStreams(XrefSection* written);
  HRESULT RunDiscardHook(const SavedFileLayout& saved, XrefSection* keep);

  // What the Encrypt dictionary says about what is encrypted (modes: 0 none, 1 by the standard crypt
  // filter, 2 not encrypted).
  struct DecryptionSettings {
    bool hasEncrypt = false;
    uint8_t dataMode = 0;
    uint8_t embeddedMode = 0;
    uint8_t metadataEncrypted = 0;
    uint8_t state = 0;     // 1: strings not encrypted, 2: streams not encrypted
    uint8_t findings = 0;  // what NeedsDecryption met
  };

  DocumentCriticalSection critical_;
  DocumentAccessLock accessLock_;
  PdfHeaderInfo header_;
  io::IoStream* source_ = nullptr;        // owned clone of the caller's stream
  uint8_t emptyByte_ = 0;
  XrefSection* head_ = nullptr;           // owns the chain
  XrefSection* loadedHead_ = nullptr;     // the head as read from the file
  XrefSection* flattened_ = nullptr;      // the lookup section in front of a long chain, or null
  PdfObject* trailer_ = nullptr;          // merged trailer, one reference
  uint32_t openMode_ = 3;
  uint32_t loadState_ = kLoadStateLoading;
  std::atomic<uint32_t> damage_{0};
  uint32_t structure_ = 0;
  uint32_t newObjects_ = 0;
  uint8_t securityOptions_ = 0;
  DecryptionSettings decryption_;
  StandardSecurityHandler* security_ = nullptr;  // the handler in force, one reference
  ISecurityHandler* saveSecurity_ = nullptr;     // the handler for saving, one reference
  // What ScanSecurityHandler was asked for (copies, null when it was not) and its answer (one reference).
  PdfObject* scanEncrypt_ = nullptr;
  PdfObject* scanId_ = nullptr;
  StandardSecurityHandler* scanSecurity_ = nullptr;
  const char16_t* openPassword_ = nullptr;  // the password of the running Open
  // The repair scan met an Encrypt dictionary the open's password did not unlock, so Lengths kept in
  // object streams went unread: a password that passes later reads the file again, with these settings.
  bool scanLackedKey_ = false;
  OpenOptions reopenOptions_;
  bool fdf_ = false;
  bool chainIntact_ = false;
  bool wholeObjectStreams_ = true;
  TempBlockStore* store_ = nullptr;       // made on first use; the document's reference
  io::MappedMemoryStream* scratch_ = nullptr;  // made on first use, lives as long as the document
  // The loader's tokenizer over the file, kept between loads (null while one is in use, or before the
  // first): a save loads millions of tiny objects, each of which would otherwise make its own.
  FileTokenizer* loadTokenizer_ = nullptr;
  void FreeLoadTokenizer();
  uint8_t tempStoreOptions_ = 0;
  QKString tempFolder_;
  SaveCompletedCallback saveCompleted_ = nullptr;
  uint64_t saveCompletedUser_ = 0;
  FileScan* scan_ = nullptr;         // the whole-file scan of a damaged file, made once
  // Where the loaded chain's in-use entries place objects, in offset order: a search for the end of a
  // stream stops at the first real header after its data. Made on first need, each header judged once;
  // forgotten whenever the chain or its offsets change.
  struct ObjectStart {
    int64_t offset;
    uint32_t number;
    uint16_t generation;
    uint8_t state;  // kStartUnchecked, kStartHeader, kStartNone
    uint8_t unused;
  };
  static constexpr uint8_t kStartUnchecked = 0, kStartHeader = 1, kStartNone = 2;
  struct ObjectStarts {
    QKArray<ObjectStart> starts;
    QKArray<uint32_t> next;  // the first index from i on that may hold a header (i itself when unchecked)
    bool built = false;
  };
  ObjectStarts objectStarts_;
  // Numbers above every number in use that references parsed in this document named (up to
  // kHighestObjectNumber): no new object takes one. Sorted and unique up to namedSorted_, appended after;
  // namesLost_ when one could not be kept. NoteNamedNumber is given every number a reference names.
  QKArray<uint32_t> named_;
  uint32_t namedSorted_ = 0;
  bool namesLost_ = false;
  void NoteNamedNumber(uint32_t number);
  void SortNamedNumbers();
  // ReadFileObjects, CheckFileObjects ran whole on this source.
  bool fileObjectsRead_ = false;
  bool fileObjectsChecked_ = false;
  // The file opened without damage through an intact chain, and its objects can be decrypted.
  bool SectionsAreSound() const;
  // Loads an object of the file not read yet and gives it back when it reads as it stands.
  HRESULT LoadForCheck(uint32_t number, bool& whole);
  // Loads a member of an object stream (its stream is unpacked whole) and gives it back unless changed.
  HRESULT LoadMemberForCheck(uint32_t number, bool& whole);
  // Whether the decoded data of an object stream, as far as its members are read, hold a run of digits
  // above highest (named; also when they cannot be read, so that they are unpacked as before).
  HRESULT ObjectStreamNamesAbove(uint32_t streamNumber, uint32_t highest, bool& named);
  void ForgetObjectStarts() {
    objectStarts_.starts.Clear();
    objectStarts_.next.Clear();
    objectStarts_.built = false;
  }
  struct ImportMap;
  ImportMap* import_ = nullptr;           // counterparts of other documents' objects, made on demand
  PdfObjectDocument* importSource_ = nullptr;  // the document an import is reading from, while it runs
  QKArray<ObjectHolder*> tracked_;        // objects kept for the writer (holders carry kTracked)
};

// Opens the file at path read-only (a FileStream) and then the document over it.
HRESULT OpenPdfFile(PdfDocument* document, const char16_t* path, OpenOptions& options);

}  // namespace qk::pdf
