// The document behind a settings file and the adapters through which items read and write its objects.
//
// Layout: the trailer's Root is the catalog << /Type /Catalog /Version 65536 /Data n 0 R >>; /Data is an
// indirect dictionary of the root's members. Bool is a boolean, Int an integer, Int64 [/I v], Double
// [/d v], String a string, Stream an indirect Flate stream, Array and Dictionary indirect containers.
// Arrays of two or more items that start with a predefined name are typed: b i I d s S a D name the type
// and the second item holds the value.
//
// Files are untrusted: an indirect object is handed out from one place of the tree only (so cycles and
// shared subtrees read as absent), nesting is capped, and decoded stream data has a budget per document.
#pragma once

#include <cstdint>

#include "pdf/document/PdfDocument.h"
#include "pdf/objects/PdfObject.h"
#include "platform/ComStatus.h"
#include "qkcrt/QKArray.h"
#include "qkcrt/QKString.h"
#include "settings/items/DataItem.h"
#include "settings/items/SettingsStore.h"

namespace qk::settings {

class PdfStoreDocument;

// Deepest nesting of containers read from a file; deeper ones read as absent. A save of a deeper tree
// fails instead of writing what would not be read back.
inline constexpr uint32_t kMaxSettingsFileDepth = 128;
// Decoded stream bytes one document may hand out in total; a stream that would pass it is not read. A
// save whose streams hold more fails.
inline constexpr int64_t kSettingsFileStreamBudget = int64_t(64) << 20;

// The item type of an object (loading it first): 0 for what no item can stand for.
int32_t ClassifyPdfObject(pdf::PdfObject* object);

// One PDF object, as the source an item loads from and as the sink it writes into. (The two item
// interfaces share method names with different results, so each is a facet of the adapter.)
class PdfItemAdapter {
 public:
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* block) noexcept;

  // Takes over one reference to object; type is the item type the adapter serves.
  PdfItemAdapter(PdfStoreDocument* owner, pdf::PdfObject* object, int32_t type, uint32_t depth);
  ~PdfItemAdapter();

  ItemSource* AsSource() { return &source_; }
  ItemSink* AsSink() { return &sink_; }
  // The adapter of a sink made here, or null for any other sink.
  static PdfItemAdapter* FromSink(ItemSink* sink);
  pdf::PdfObject* Object() const { return object_; }
  int32_t Type() const { return type_; }

  // Reading.
  bool ReadValue(void* out);
  bool ReadStream(io::IoStream* into);
  uint32_t Count();
  PdfItemAdapter* GetElement(int32_t index);
  bool GetMemberName(int32_t index, char16_t** name, uint32_t* length);
  PdfItemAdapter* FindMember(const char16_t* name, uint32_t length);
  PdfItemAdapter* GetMemberAt(int32_t index);

  // Writing.
  bool WriteValue(const void* value);
  void Reserve(uint32_t count);
  bool SetElement(uint32_t index, PdfItemAdapter* child);
  bool AddMember(PdfItemAdapter* child, const char16_t* name, uint32_t length);

 private:
  class Source final : public ItemSource {
   public:
    explicit Source(PdfItemAdapter* self) : self_(self) {}
    int32_t GetType() override;
    bool ReadValue(void* out) override;
    bool ReadStream(io::IoStream* into) override;
    int32_t GetElementCount() override;
    ItemSource* GetElement(int32_t index) override;
    int32_t GetMemberCount() override;
    bool GetMemberName(int32_t index, char16_t** name, uint32_t* length) override;
    ItemSource* FindMember(const char16_t* name, uint32_t length) override;
    ItemSource* GetMemberAt(int32_t index) override;

   private:
    PdfItemAdapter* self_;
  };
  class Sink final : public ItemSink {
   public:
    explicit Sink(PdfItemAdapter* self) : self_(self) {}
    int32_t GetType() override;
    void Release() override;
    ItemSink* NewSink(int32_t type) override;
    bool WriteValue(const void* value) override;
    void SetElementCount(uint32_t count) override;
    bool SetElement(uint32_t index, ItemSink* child) override;
    uint32_t GetElementCount() override;
    void Reserve(uint32_t count) override;
    bool AddMember(ItemSink* child, const char16_t* name, uint32_t length) override;
    uint32_t GetMemberCount() override;

    PdfItemAdapter* const self_;
  };

  // The object that holds the value: item 1 of a typed array, else the object itself; null when it
  // cannot be loaded.
  pdf::PdfObject* ValueObject();
  // A recorded source adapter for a child found at slot of this container; null when absent.
  PdfItemAdapter* Child(pdf::PdfObject* value, uint32_t slot);
  bool WriteStream(io::IoStream* source);
  // Passes ok through, noting a failure with the owner.
  bool Noted(bool ok);
  bool SetTypedValue(pdf::PdfObject* value, pdf::PdfAtom tag);

  Source source_;
  Sink sink_;
  PdfStoreDocument* owner_;
  pdf::PdfObject* object_;
  int32_t type_;
  uint32_t depth_;
};

// A settings-file document: new and empty, or opened from a stream. It stays exclusively locked while
// the wrapper lives, and owns every source adapter it handed out.
class PdfStoreDocument final : public BackingDocument {
 public:
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* block) noexcept;

  // A wrapper over a new document (stream null) or one opened from the stream. E_OUTOFMEMORY when the
  // wrapper cannot be made; otherwise S_OK, and the outcome of the open is GetStatus (on failure the
  // document is gone already).
  static HRESULT Create(io::IoStream* stream, const uint8_t* password, uint32_t passwordLength,
                        PdfStoreDocument** out);

  HRESULT Open(io::IoStream* stream, const uint8_t* password, uint32_t passwordLength);
  HRESULT Save(io::IoStream* stream, const uint8_t* password, uint32_t passwordLength);
  // An adapter of the catalog's /Data dictionary (made when missing), owned by the wrapper; null on failure.
  PdfItemAdapter* GetDataSource();
  // An adapter over a new object for the item type, which the caller releases; null for types without
  // a PDF form or when memory runs out.
  PdfItemAdapter* CreateValue(int32_t type);
  HRESULT GetStatus() const { return status_; }
  pdf::PdfDocument* Document() const { return document_; }
  // Releases the adapters and the document.
  void Destroy() override;

  // For the adapters.
  bool Record(PdfItemAdapter* adapter);
  // Whether the indirect object may be handed out from slot of parent: true the first time, and again
  // for the same place only.
  bool ClaimIndirect(pdf::PdfObject* object, const void* parent, uint32_t slot);
  // The name for a member name text; the cache keeps it for the document's life. Null on failure.
  const pdf::PdfName* MemberName(const char16_t* text, uint32_t length);
  // Takes count decoded bytes from the budget (read or, saving, written); false (nothing taken) when
  // they do not fit.
  bool TakeStreamBudget(int64_t count);
  // A write into an adapter that failed: the item model may skip such a member, the save must not.
  void NoteWriteFailure() { writeFailed_ = true; }
  // A value the file cannot hold: the save answers this status.
  void NoteUnwritableValue(HRESULT status) {
    writeFailed_ = true;
    if (writeStatus_ == E_FAIL) writeStatus_ = status;
  }
  bool WriteFailed() const { return writeFailed_; }
  // What a save whose writes failed answers.
  HRESULT WriteStatus() const { return writeStatus_; }
  // A read that found no value where the file has one (memory ran out, or the object is damaged): the
  // tree made from the file lacks it, so the load must not report success.
  void NoteReadFailure() { readFailed_ = true; }
  // Also true when an object of the file failed to load (it then reads as null).
  bool ReadFailed() const;

 private:
  PdfStoreDocument() = default;
  ~PdfStoreDocument();
  HRESULT MakeCore();
  void DestroyCore();

  struct Claim {
    const pdf::PdfObject* object;
    const void* parent;
    uint32_t slot;
  };
  struct CachedName {
    const char16_t* key;
    QKString text;
    pdf::PdfName name;
  };

  pdf::PdfDocument* document_ = nullptr;
  bool locked_ = false;
  HRESULT status_ = S_OK;
  QKArray<PdfItemAdapter*> adapters_;
  Claim* claims_ = nullptr;  // open addressing by object address; capacity a power of two
  uint32_t claimCapacity_ = 0;
  uint32_t claimCount_ = 0;
  QKArray<CachedName*> names_;  // sorted by key address
  int64_t streamBudget_ = kSettingsFileStreamBudget;
  bool writeFailed_ = false;
  HRESULT writeStatus_ = E_FAIL;
  bool readFailed_ = false;
};

}  // namespace qk::settings
