// Checks once a document's table is complete: the page-tree walk that proves the catalog leads to
// loadable pages, the linearization dictionary, and where a written signature's values lie.
#include <cstring>
#include <mutex>

#include "pdf/document/repair/FileScan.h"

namespace qk::pdf {

namespace {

constexpr uint32_t kStackChunk = 32;

PdfObject* LoadedDictionaryOf(PdfObject* o) {
  if (!o || !o->Loaded()) return nullptr;
  if (o->RawType() == kPdfDictionary) return o;
  if (StreamData* s = o->Stream()) return s->dictionary;
  return nullptr;
}

void ClearHolderMarks(XrefSection* head, uint16_t value) {
  XrefWalk walk(head);
  for (XrefSection* s = walk.Next(); s; s = walk.Next())
    for (XrefRun* run : s->runs)
      for (XrefRecord* e : run->entries)
        if (e && e->holder) e->holder->mark = value;
}

// Over the document's chain and the chain as loaded, where that is another.
void ClearWalkMarks(XrefSection* head, XrefSection* loadedHead) {
  for (XrefSection* top : {head, loadedHead}) {
    XrefWalk walk(top);
    for (XrefSection* s = walk.Next(); s; s = walk.Next())
      for (XrefRun* run : s->runs)
        for (XrefRecord* e : run->entries)
          if (e) e->walkMark = 0;
    if (loadedHead == head) break;
  }
}

// Positions tk at the value of object number's text at offset in the written file, after its header.
HRESULT PositionAtObject(uint32_t number, int64_t offset, Tokenizer& tk, ByteSource& source) {
  tk.Reset();
  const int32_t seek = source.Seek(offset);
  if (seek < 0) return seek;
  tk.SetSource(&source);
  Tokenizer::ObjectHeader header;
  const int32_t s = tk.ReadObjectHeader(header, number);
  if (s < 0 && IsStopping(s)) return s;
  return s >= 0 && header.Whole() ? S_OK : kPdfInvalidObjectStructure;
}

// Finds key's value at any depth of the object at entry: 0 with its range, 1 when it has none, or a
// failure.
HRESULT FindSignatureValue(uint32_t number, int64_t offset, Tokenizer& tk, ByteSource& source, const char* key,
                           int64_t& start, int64_t& end) {
  HRESULT hr = PositionAtObject(number, offset, tk, source);
  if (FAILED(hr)) return hr;
  PdfObjectPtr value;
  const int32_t s = tk.FindKeyValue(key, static_cast<uint32_t>(std::strlen(key)), value, start, end, -1);
  if (s < 0 && (IsStopping(s) || s == io::kReadFailed)) return s;
  if (value && start >= 0) return S_OK;
  start = end = -1;
  return 1;
}

}  // namespace

HRESULT PdfDocument::LocateSignatureValues(const XrefRecord* entry, io::IoStream* written,
                                           SignatureValueRanges& ranges) {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  ranges = SignatureValueRanges{};
  if (!entry || !written || entry->type != kXrefInUse) return kPdfInvalidArgument;
  if ((entry->flags & kXrefLoadBits) == kEntryLoadFailed) return kPdfInternalError;
  return LocateSignatureValues(entry->Number(), entry->offset, written, ranges);
}

HRESULT PdfDocument::LocateSignatureValues(uint32_t number, int64_t offset, io::IoStream* written,
                                           SignatureValueRanges& ranges) {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  ranges = SignatureValueRanges{};
  if (!written || offset < 0) return kPdfInvalidArgument;
  StreamByteSource source(written);
  if (!source.IsValid()) return kPdfOutOfMemory;
  Tokenizer tk;
  HRESULT hr = FindSignatureValue(number, offset, tk, source, "Contents", ranges.contentsStart, ranges.contentsEnd);
  if (hr == S_OK)
    hr = FindSignatureValue(number, offset, tk, source, "ByteRange", ranges.byteRangeStart, ranges.byteRangeEnd);
  return hr == 1 ? kPdfInternalError : hr;
}

HRESULT DocumentRepair::CheckPageTree() {
  PdfObject* trailer = doc_->trailer_;
  if (!trailer) return kPdfInternalError;
  if (trailer->RawType() != kPdfDictionary) return kPdfInvalidFileFormat;
  const bool encrypted = trailer->FindEntry(PdfAtoms::Encrypt) != nullptr;
  // Before the password nothing may load: a value read now would stay undecrypted.
  if (encrypted && doc_->loadState_ == kLoadStateLoading) return 1;
  PdfObject* rootValue = trailer->FindEntry(PdfAtoms::Root);
  if (!rootValue) return kPdfInvalidFileFormat;
  if (ObjectHolder* h = rootValue->Holder()) {
    const HRESULT loaded = h->Load();
    if (IsStopping(loaded)) return loaded;
  }
  PdfObject* root = LoadedDictionaryOf(rootValue);
  if (!root) return encrypted ? 1 : kPdfInvalidFileFormat;
  PdfObject* pages = root->FindEntry(PdfAtoms::Pages);
  if (!pages) return kPdfInvalidFileFormat;
  XrefRecord* pagesEntry = EntryOf(pages);
  if (!pagesEntry) return S_OK;  // a direct page tree has nothing to load
  XrefRecord* current = FindEntryInChain(doc_->head_, pagesEntry->Number());
  if (encrypted && current && current->type == kXrefCompressed) return 1;

  // Nodes are marked on their entries and held by the stack, not by their holders: the holders the walk
  // makes go as it passes (a tree of a million pages would otherwise keep a million of them).
  ClearWalkMarks(doc_->head_, doc_->loadedHead_);
  QKArray<PdfObject*> stack;  // one reference each
  HRESULT result = stack.Reserve(kStackChunk) && stack.Add(pages) ? S_OK : kPdfOutOfMemory;
  if (SUCCEEDED(result)) pages->AddRef();
  if (SUCCEEDED(result) && ThreadProgressContext::Current().IsCancelled()) result = kPdfCancelled;
  while (SUCCEEDED(result) && stack.count > 0 && !(doc_->DamageFlags() & kDamageMask)) {
    PdfObjectPtr nodeObject(stack[--stack.count]);
    ObjectHolder* node = nodeObject->Holder();
    if (ThreadProgressContext::Current().PollCancelEvery256()) {
      result = kPdfCancelled;
      break;
    }
    // Its entry went while it waited, or it was listed twice and is walked already.
    auto* entry = node ? static_cast<XrefRecord*>(node->entry) : nullptr;
    if (!entry || entry->walkMark) {
      nodeObject.Reset();
      DropIdleHolder(node);
      continue;
    }
    entry->walkMark = 1;
    HRESULT hr = node->Load();
    if (hr == kPdfCancelled || hr == kPdfOutOfMemory) {
      result = hr;
      break;
    }
    if (doc_->DamageFlags() & kDamageMask) break;
    PdfObject* d = LoadedDictionaryOf(node->object);
    PdfObject* kids = d ? d->FindEntry(PdfAtoms::Kids) : nullptr;
    XrefRecord* kidsEntry = EntryOf(kids);
    XrefRecord* kidsCurrent = kidsEntry ? FindEntryInChain(doc_->head_, kidsEntry->Number()) : nullptr;
    if (kids && !(encrypted && kidsCurrent && kidsCurrent->type == kXrefCompressed) && kids->Loaded() &&
        kids->RawType() == kPdfArray) {
      for (uint32_t i = 0; i < kids->ArrayCount(); ++i) {
        PdfObject* kid = kids->ItemAt(i);
        XrefRecord* e = EntryOf(kid);
        if (!e || e->walkMark) continue;
        XrefRecord* c = FindEntryInChain(doc_->head_, e->Number());
        if (encrypted && c && c->type == kXrefCompressed) continue;
        if (!stack.Add(kid)) {
          result = kPdfOutOfMemory;
          break;
        }
        kid->AddRef();
      }
    }
    UnloadDroppingHolders(node);
    nodeObject.Reset();
    DropIdleHolder(node);
  }
  for (PdfObject* o : stack) o->Release();
  ClearWalkMarks(doc_->head_, doc_->loadedHead_);
  return result;
}

PdfObject* PdfDocument::GetLinearizationDict() {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  XrefRecord* lowest = nullptr;
  XrefWalk walk(loadedHead_);
  for (XrefSection* s = walk.Next(); s; s = walk.Next()) {
    if (s->kind == XrefSection::kInMemory) continue;
    for (XrefRun* run : s->runs)
      for (XrefRecord* e : run->entries)
        if (e && e->type == kXrefInUse && e->offset > 0 && (!lowest || e->offset < lowest->offset)) lowest = e;
  }
  ObjectHolder* h = lowest ? lowest->GetHolder() : nullptr;
  if (!h || FAILED(h->Load())) return nullptr;
  PdfObject* d = LoadedDictionaryOf(h->object);
  PdfObject* flag = d ? d->FindEntry(PdfAtoms::Linearized) : nullptr;
  if (!flag || !flag->Loaded() ||
      (flag->RawType() != kPdfReal && flag->RawType() != kPdfInteger && flag->RawType() != kPdfInt64))
    return nullptr;
  d->AddRef();
  return d;
}

void PdfDocument::CheckSectionsBeforeSave() {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  MarkSpecialObjects();
  ClearHolderMarks(head_, 0);
}

void PdfDocument::ClearAllHolderMarks() {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  ClearHolderMarks(head_, 0);
}

}  // namespace qk::pdf
