// Changed objects leave memory for the temporary block store: each one's text (and stream data) becomes
// a record of the store under a new entry of the in-memory section, and loads back from there.
#include <cstdio>
#include <mutex>

#include "io/MappedMemoryStream.h"
#include "pdf/document/DocumentInternal.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/document/StoreRecordStream.h"
#include "pdf/document/TempBlockStore.h"
#include "pdf/filters/StreamObjects.h"
#include "qkcrt/QKPath.h"

namespace qk::pdf {
namespace {

// Scratch data beyond this size go to a temporary file.
constexpr char kEndObject[] = "\nendobj\n";
constexpr char kEndStream[] = "\nendstream";

// References inside offloaded text name the referenced object's current entry.
HRESULT CurrentEntryReference(PdfObject* object, ReferenceTarget* target, void*) {
  ObjectHolder* holder = object->Holder();
  auto* entry = holder ? static_cast<XrefRecord*>(holder->entry) : nullptr;
  if (!entry) return kPdfInternalError;
  target->number = entry->Number();
  target->generation = entry->type == kXrefCompressed ? 0 : entry->generation;
  return S_OK;
}

}  // namespace

HRESULT PdfDocument::GetTempStore(TempBlockStore** store) {
  *store = nullptr;
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  if (!store_ && !(store_ = NewTempStore())) return kPdfOutOfMemory;
  if (!store_->IsOpen()) {
    HRESULT hr;
    if (tempStoreOptions_ & kTempStoreFixedName) {
      // A name anyone can guess: the file lives where no other user can plant one in its place.
      QKString folder, name;
      char16_t own[4096];
      hr = (tempFolder_.IsEmpty() ? qk::GetTempFolder(folder) : folder.Assign(tempFolder_.Text())) ? S_OK
                                                                                                  : kPdfOutOfMemory;
      if (SUCCEEDED(hr)) hr = platform::FsPrivateFolder(folder.Text(), own, 4096);
      if (SUCCEEDED(hr)) hr = CombinePath(u"PdfStr5.tmp", own, name) ? S_OK : kPdfOutOfMemory;
      if (SUCCEEDED(hr)) hr = store_->OpenNamed(name.Text());
      // Another document holds that file: this one keeps a store of its own.
      if (hr == platform::kFileSharingViolation) hr = store_->CreateTemp(u"pst", GetTempFolder());
    } else {
      hr = store_->CreateTemp(u"pst", GetTempFolder());
    }
    if (FAILED(hr)) return hr;
  }
  *store = store_;
  return S_OK;
}

void PdfDocument::SetTempStoreOptions(uint8_t options) {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  tempStoreOptions_ = options;
}

bool PdfDocument::SetTempFolder(const char16_t* folder) {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  return tempFolder_.Assign(folder ? folder : u"");
}

HRESULT PdfDocument::GetScratchStream(io::IoStream** stream) {
  *stream = nullptr;
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  if (!scratch_) {
    auto* made = new io::MappedMemoryStream;
    if (!made) return kPdfOutOfMemory;
    if (io::Status s = made->Open(GetTempFolder(), u"s5d", kScratchLimit); io::Failed(s)) {
      delete made;
      return s == io::kOutOfMemory ? kPdfOutOfMemory : s;
    }
    scratch_ = made;
  }
  *stream = scratch_;
  return S_OK;
}

HRESULT PdfDocument::StoreBytes(io::IoStream* from, int64_t length, int64_t* record) {
  *record = -1;
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  TempBlockStore* store = nullptr;
  HRESULT hr = GetTempStore(&store);
  int64_t first = -1;
  if (SUCCEEDED(hr)) hr = store->Allocate(length, &first);
  if (SUCCEEDED(hr)) hr = store->Seek(first);
  if (SUCCEEDED(hr)) hr = store->WriteFromStream(from, io::kSeekSet, 0, length);
  // No stale bytes of an earlier record after the data.
  if (SUCCEEDED(hr)) hr = store->Fill(0);
  if (FAILED(hr)) {
    if (first >= 0) store->Free(first);
    return hr;
  }
  *record = first;
  return S_OK;
}

void PdfDocument::FreeRecord(int64_t record) {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  if (record >= 0 && store_) store_->Free(record);
}

HRESULT PdfDocument::SwapOutObjects(CancelQuery* progress, StepProgress* steps) {
  if (newObjects_ == 0) return S_OK;
  ExclusiveAccess exclusive(accessLock_);
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  ScopedProgress scope(progress);
  TempBlockStore* store = nullptr;
  if (HRESULT hr = GetTempStore(&store); FAILED(hr)) return hr;
  io::IoStream* scratch = nullptr;
  if (HRESULT hr = GetScratchStream(&scratch); FAILED(hr)) return hr;
  // Each holder once (from the oldest entry that has it), listed first: the offload adds entries.
  QKArray<ObjectHolder*> holders;
  XrefWalk walk(head_);
  for (XrefSection* s = walk.Next(); s; s = walk.Next()) {
    if (s->kind == XrefSection::kFlattened) continue;
    for (XrefRun* run : s->runs)
      for (XrefRecord* e : run->entries)
        if (e && e->holder && !e->shadowed && !holders.Add(e->holder)) return kPdfOutOfMemory;
  }
  if (walk.Failed()) return kPdfOutOfMemory;
  PdfSerializer serializer(scratch);
  serializer.SetReferenceCallback(&CurrentEntryReference, nullptr);
  ByteBuffer buffer;
  for (ObjectHolder* holder : holders) {
    if (ThreadProgressContext::Current().IsCancelled()) return kPdfCancelled;
    if (HRESULT hr = WriteObjectToStore(holder, serializer, scratch, buffer); FAILED(hr)) return hr;
    if (steps && !steps->Advance(1)) return kPdfCancelled;
  }
  newObjects_ = 0;
  scratch_->Reset(true, false);
  return S_OK;
}

HRESULT PdfDocument::WriteObjectToStore(ObjectHolder* holder, PdfSerializer& serializer, io::IoStream* scratch,
                                        ByteBuffer& buffer) {
  PdfObject* object = holder->object;
  auto* old = static_cast<XrefRecord*>(holder->entry);
  if (!object || !old) return kPdfInternalError;
  if (object->IsNotLoaded()) return S_OK;
  if (!holder->IsModified()) {
    TryUnload(holder);
    return S_OK;
  }
  if (old->flags & kXrefUseShadowed) return S_OK;
  if (head_->kind != XrefSection::kInMemory)
    if (HRESULT hr = PushEditSection(); FAILED(hr)) return hr;

  // The new entry answers for the old one (flag) until its record is complete.
  const uint32_t number = old->Number();
  XrefRecord* entry = XrefRecord::Create(head_, number);
  if (!entry) return kPdfOutOfMemory;
  entry->type = kXrefInUse;
  entry->generation = old->type == kXrefCompressed ? 0 : old->generation;
  entry->flags = static_cast<uint8_t>(kXrefUseShadowed | (old->flags & kRoleMask));
  entry->shadowed = old;
  entry->holder = holder;
  holder->entry = entry;

  TempBlockStore* store = store_;
  int64_t record = -1;
  int64_t dataStart = -1;
  int64_t dataLength = 0;
  const bool isStream = object->RawType() == kPdfStream;
  // Encrypted as the file is, so that the loader's decryption reads it back.
  ISecurityHandler* security = security_;
  HRESULT hr = S_OK;
  if (io::Failed(scratch->Seek(io::kSeekSet, 0))) hr = kPdfInternalError;
  IStringCipher* strings = nullptr;
  if (SUCCEEDED(hr) && security)
    hr = GetObjectStringEncryptor(security, number, entry->generation, entry->flags & kRoleMask, object, &strings);
  serializer.SetStringCipher(strings);
  if (SUCCEEDED(hr)) {
    char head[40];
    const int n = std::snprintf(head, sizeof head, "%u %u obj\n", number, static_cast<unsigned>(entry->generation));
    hr = serializer.WriteRaw(head, static_cast<size_t>(n));
  }
  if (SUCCEEDED(hr) && isStream) {
    StreamCryptParams params;
    params.objectNumber = number;
    params.generation = entry->generation;
    params.objectClass = entry->flags & kRoleMask;
    hr = WriteStreamObject(serializer, security, params, object, buffer, &dataStart);
    if (SUCCEEDED(hr)) dataLength = scratch->GetPosition() - (sizeof kEndStream - 1) - dataStart;
  } else if (SUCCEEDED(hr)) {
    hr = serializer.WriteObject(object, false);
  }
  if (SUCCEEDED(hr)) hr = serializer.WriteRaw(kEndObject, sizeof kEndObject - 1);
  serializer.SetStringCipher(nullptr);
  if (strings) strings->Release();

  const int64_t length = scratch->GetPosition();
  if (SUCCEEDED(hr) && length < 1) hr = kPdfInternalError;
  if (SUCCEEDED(hr)) hr = StoreBytes(scratch, length, &record);
  // A stream that stays loaded reads its data from the new record from now on.
  StoreRecordStream* data = nullptr;
  if (SUCCEEDED(hr) && isStream && !(data = StoreRecordStream::Open(store, record, false))) hr = kPdfOutOfMemory;
  XrefRecord* replaced = old->section == head_ ? old : nullptr;
  const int64_t replacedRecord = replaced ? replaced->offset : -1;
  if (SUCCEEDED(hr)) {
    entry->offset = record;
    entry->flags &= static_cast<uint8_t>(~kXrefUseShadowed);
    // An older entry of this section goes (its record with it); the holder stays with the new one.
    if (replaced) {
      entry->shadowed = old->shadowed;
      replaced->holder = nullptr;
    }
    hr = head_->Insert(entry);
    if (FAILED(hr) && replaced) {
      entry->shadowed = old;
      replaced->holder = holder;
    }
  }
  if (FAILED(hr)) {
    delete data;
    if (record >= 0) store->Free(record);
    holder->entry = old;
    entry->holder = nullptr;
    XrefRecord::Destroy(entry);
    return hr;
  }
  holder->flags &= static_cast<uint8_t>(~(ObjectHolder::kModified | kHolderChanged));
  if (TryUnload(holder) || !isStream) {
    delete data;
  } else if (StreamBody* body = StreamBodyOf(object)) {
    delete body->store;
    body->store = data;
    body->offset = -dataStart;
    body->length = dataLength;
  } else {
    delete data;
  }
  // Streams that still read the replaced record (clones held by readers) keep it until they let go.
  if (replacedRecord >= 0) store->Free(replacedRecord);
  return S_OK;
}

}  // namespace qk::pdf
