// A document for tests of the stream layer and of what builds on it: its file is a memory stream, its
// indirect objects are made by the test, and it records what the stream layer asks of it (critical
// section, access lock, damage) and answers its questions (withheld data, decryptors) as the test sets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "io/MemoryStreams.h"
#include "pdf/filters/StreamDocument.h"
#include "pdf/filters/StreamObjects.h"
#include "pdf/objects/PdfObject.h"

namespace qk::pdf::test {

class FakeStreamDocument : public PdfObjectDocument, public PdfStreamDocument {
 public:
  // A document whose file holds these bytes (no file when null).
  explicit FakeStreamDocument(const std::vector<uint8_t>* fileBytes = nullptr) {
    if (fileBytes) {
      bytes_ = *fileBytes;
      file_ = std::make_unique<io::MemoryStream>();
      file_->Open(bytes_.empty() ? nullptr : bytes_.data(), static_cast<int64_t>(bytes_.size()), io::kAccessRead);
    }
  }
  ~FakeStreamDocument() {
    for (auto& [number, record] : objects_) ObjectHolder::Destroy(record->holder);
  }
  FakeStreamDocument(const FakeStreamDocument&) = delete;
  FakeStreamDocument& operator=(const FakeStreamDocument&) = delete;

  // A new indirect object (loaded, no value yet) of this document; null when memory runs out.
  PdfObject* NewIndirect(int32_t number) {
    auto record = std::make_unique<Record>();
    record->entry.document = this;
    record->entry.objectNumber = number;
    record->holder = ObjectHolder::Create(&record->entry);
    if (!record->holder) return nullptr;
    PdfObject* object = record->holder->object;
    object->MarkLoaded();
    auto& slot = objects_[number];
    if (slot) ObjectHolder::Destroy(slot->holder);
    slot = std::move(record);
    return object;
  }
  // An indirect stream over [offset, offset + length) of store, or of the file when store is null.
  PdfObject* AddStream(int32_t number, PdfObject* dictionary, int64_t offset, int64_t length,
                       io::IoStream* store = nullptr) {
    PdfObject* object = NewIndirect(number);
    if (object && !SetStreamData(object, dictionary, offset, length, store)) return nullptr;
    return object;
  }
  // An empty new stream, as a document makes one.
  PdfObject* AddNewStream(int32_t number) {
    PdfObject* object = NewIndirect(number);
    if (object && !object->SetType(kPdfStream, this)) return nullptr;
    return object;
  }
  XrefEntry* EntryOf(int32_t number) { return &objects_.at(number)->entry; }
  void DropObject(int32_t number) {
    auto it = objects_.find(number);
    if (it == objects_.end()) return;
    ObjectHolder::Destroy(it->second->holder);
    objects_.erase(it);
  }

  // ---- what the test sets
  std::u16string tempFolder;
  bool storedInFile = true;
  std::set<int32_t> withheld;
  IStreamCipher* cipher = nullptr;  // handed out (a reference added) for objects in encrypted
  std::set<int32_t> encrypted;
  HRESULT decryptorFailure = S_OK;
  io::IoStream* replacedFile = nullptr;  // answers SourceStream instead of the file when set
  // The temporary block store's chains by position (the document has a store when this is not empty).
  std::map<int64_t, std::vector<uint8_t>> storeChains;

  // ---- what the test reads
  int criticalDepth = 0;
  int criticalEntries = 0;
  int accessLocks = 0;
  uint32_t damage = 0;
  bool damageOutsideCritical = false;

  // ---- PdfObjectDocument
  HRESULT LoadIndirectObject(XrefEntry*) override { return S_OK; }
  bool IsImportSource(PdfObjectDocument*) override { return false; }
  bool MakeStream(PdfObject* object) override { return qk::pdf::MakeStream(object, this); }
  int64_t GetFileOffset(const XrefEntry*) override { return 0; }
  const char16_t* GetTempFolder() override { return tempFolder.c_str(); }
  PdfStreamDocument* GetStreamDocument() override { return this; }

  // ---- PdfStreamDocument
  void EnterCritical() override {
    ++criticalDepth;
    ++criticalEntries;
  }
  void LeaveCritical() override { --criticalDepth; }
  void LockAccess() override { ++accessLocks; }
  void UnlockAccess() override { --accessLocks; }
  io::IoStream* SourceStream() override { return replacedFile ? replacedFile : file_.get(); }
  void AddDamage(uint32_t flags) override {
    if (criticalDepth <= 0) damageOutsideCritical = true;
    damage |= flags;
  }
  bool StoredInFile(const XrefEntry*) override { return storedInFile; }
  HRESULT OpenStoreView(int64_t position, io::IoStream** view) override {
    *view = nullptr;
    if (storeChains.empty()) return kPdfInternalError;
    auto it = storeChains.find(position);
    if (it == storeChains.end()) return io::kInvalidSeekPos;
    auto memory = std::make_unique<io::MemoryStream>();
    const io::Status status = memory->Open(it->second.empty() ? nullptr : it->second.data(),
                                           static_cast<int64_t>(it->second.size()), io::kAccessRead);
    if (io::Failed(status)) return status;
    *view = memory.release();
    return S_OK;
  }
  bool WithholdsData(const XrefEntry* entry) override { return withheld.count(entry->objectNumber) != 0; }
  HRESULT GetStreamDecryptor(const XrefEntry* entry, IStreamCipher** out) override {
    *out = nullptr;
    if (FAILED(decryptorFailure)) return decryptorFailure;
    if (cipher && encrypted.count(entry->objectNumber)) {
      cipher->AddRef();
      *out = cipher;
    }
    return S_OK;
  }
  io::IoStream* CloneEmptyDataStream() override {
    if (!empty_) {
      std::unique_ptr<io::GrowableMemoryStream> empty(new io::GrowableMemoryStream);  // null when memory runs out
      if (!empty || io::Failed(empty->Open(0, -2))) return nullptr;
      empty_ = std::move(empty);
    }
    return empty_->Clone();
  }
  IUnknown* GetDocumentUnknown() override { return nullptr; }

 private:
  struct Record {
    XrefEntry entry;
    ObjectHolder* holder = nullptr;
  };
  std::vector<uint8_t> bytes_;
  std::unique_ptr<io::MemoryStream> file_;
  std::unique_ptr<io::GrowableMemoryStream> empty_;
  std::map<int32_t, std::unique_ptr<Record>> objects_;
};

}  // namespace qk::pdf::test
