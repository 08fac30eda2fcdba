// Continuing on the saved file: after a save, the document reads the file it has just written. The
// section the save wrote replaces the document's chain (full save) or goes on top of its newest file
// section (incremental save); the objects' holders move to the new entries, so that objects held by
// callers stay valid under their new numbers.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "io/MemoryStreams.h"
#include "pdf/document/DocumentInternal.h"
#include "pdf/document/FileScan.h"
#include "pdf/filters/StreamObjects.h"

namespace qk::pdf {
namespace {

constexpr uint8_t kRoleMask = 0x0F;

// Gives the holder of the document's current entry for number (if any) to entry, which is taken out of
// every older entry that lent it.
void MoveHolder(XrefSection* head, uint32_t number, XrefRecord* entry) {
  XrefRecord* old = FindEntryInChain(head, number);
  while (old && !old->holder && old->shadowed) old = old->shadowed;
  if (!old || !old->holder) return;
  ObjectHolder* holder = old->holder;
  entry->holder = holder;
  entry->flags = static_cast<uint8_t>((entry->flags & ~kRoleMask) | (old->flags & kRoleMask));
  holder->entry = entry;
  holder->flags &= static_cast<uint8_t>(~(ObjectHolder::kModified | kHolderChanged));
}

// Entries of a section tree about to be freed let go of holders that moved to the new section.
void ReleaseMovedHolders(XrefSection* tree) {
  XrefWalk walk(tree);
  for (XrefSection* s = walk.Next(); s; s = walk.Next()) {
    if (s->kind == XrefSection::kFlattened) continue;
    for (XrefRun* run : s->runs)
      for (XrefRecord* e : run->entries)
        if (e && e->holder && e->holder->entry != e) e->holder = nullptr;
  }
}

// A loaded stream whose data lie in the old file keeps them in memory when its value cannot be dropped.
HRESULT DetachFromOldFile(ObjectHolder* holder) {
  PdfObject* o = holder->object;
  StreamBody* body = o && !o->IsNotLoaded() ? StreamBodyOf(o) : nullptr;
  if (!body || body->store || TryUnload(holder, true)) return S_OK;
  auto* data = new io::GrowableMemoryStream;
  if (!data || io::Failed(data->Open())) {
    delete data;
    return kPdfOutOfMemory;
  }
  HRESULT hr = ReadStreamDataTo(o, data, kDecryptedBytes, 0, nullptr);
  if (SUCCEEDED(hr) && io::Failed(data->Seek(io::kSeekSet, 0))) hr = kPdfInternalError;
  if (FAILED(hr)) {
    delete data;
    return hr;
  }
  body->store = data;
  body->offset = 0;
  body->length = data->GetSize();
  return S_OK;
}

}  // namespace

HRESULT PdfDocument::ContinueOnSavedFile(const SavedFileLayout& saved) {
  std::lock_guard<std::recursive_mutex> critical(critical_);
  io::Status cloned = io::kOk;
  io::IoStream* source = saved.output->Clone(&cloned);
  if (!source) return cloned == io::kOutOfMemory ? kPdfOutOfMemory : cloned;
  struct Owned {
    io::IoStream* stream;
    XrefSection* section;
    ~Owned() {
      delete stream;
      if (section) XrefSection::Destroy(section);
    }
  } owned{source, nullptr};

  XrefSection* section = nullptr;
  if (saved.entries->count > 0) {
    section = owned.section = XrefSection::Create(
        XrefSection::kFromFile, saved.xrefStream ? XrefSection::kXrefStream : XrefSection::kClassicTable);
    if (!section) return kPdfOutOfMemory;
    section->document = this;
    section->fileOffset = saved.base + saved.xrefOffset;
    section->trailer = saved.trailer;
    saved.trailer->AddRef();
    for (const WrittenEntry& w : *saved.entries) {
      if (w.number == 0) continue;
      XrefRecord* e = XrefRecord::Create(section, w.number);
      if (!e) return kPdfOutOfMemory;
      e->type = w.type;
      e->generation = w.generation;
      e->offset = w.type == kXrefInUse ? saved.base + w.offset : w.type == kXrefCompressed ? w.offset : 0;
      if (FAILED(section->Insert(e))) {
        XrefRecord::Destroy(e);
        return kPdfOutOfMemory;
      }
    }
  }

  // Full save: streams still reading from the old file take their data into memory first; everything
  // that can be dropped is dropped (it loads again from the new file).
  if (!saved.incremental) {
    for (uint32_t i = 0; i < saved.oldNumbers->count; ++i) {
      XrefRecord* old = (*saved.newNumbers)[i] ? FindEntryInChain(head_, (*saved.oldNumbers)[i]) : nullptr;
      if (old && old->holder)
        if (HRESULT hr = DetachFromOldFile(old->holder); FAILED(hr)) return hr;
    }
  }

  // From here on nothing fails but the final bookkeeping, which only leaves the chain unflattened.
  if (section) {
    if (saved.incremental) {
      for (XrefRun* run : section->runs)
        for (XrefRecord* e : run->entries)
          if (e) MoveHolder(head_, e->Number(), e);
    } else {
      for (uint32_t i = 0; i < saved.oldNumbers->count; ++i)
        if (const uint32_t n = (*saved.newNumbers)[i])
          if (XrefRecord* e = section->FindEntry(n)) MoveHolder(head_, (*saved.oldNumbers)[i], e);
    }
  }
  XrefSection* keep = nullptr;  // the newest file section, which the update goes on
  if (saved.incremental) {
    for (XrefSection* s = head_; s && !keep; s = s->older)
      if (s->kind == XrefSection::kFromFile) keep = s;
  }
  if (section || !saved.incremental) {
    // The sections above the kept one (all of them after a full save) go, with the objects the save did
    // not write.
    XrefSection* above = head_ != keep ? head_ : nullptr;
    if (above) {
      XrefSection* last = above;
      while (last->older && last->older != keep) last = last->older;
      last->older = nullptr;
      ReleaseMovedHolders(above);
      XrefSection::Destroy(above);
    }
    flattened_ = nullptr;
    if (section) {
      section->older = keep;
      head_ = section;
      owned.section = nullptr;
    } else {
      head_ = keep;
    }
    loadedHead_ = head_;
    if (trailer_) trailer_->Release();
    trailer_ = head_ ? head_->trailer : nullptr;
    if (trailer_) trailer_->AddRef();
    ComputeMaxNumbers(head_);
    LinkShadowedEntries(head_);
    BuildLookupTable(&head_, &flattened_);
  }

  delete source_;
  source_ = source;
  owned.stream = nullptr;
  DiscardScan(scan_);
  damage_.store(0, std::memory_order_relaxed);
  newObjects_ = 0;
  chainIntact_ = true;
  if (!saved.incremental) {
    header_.offset = saved.base;
    char version[24];
    const int n = std::snprintf(version, sizeof version, "%u.%u", saved.version >> 16, saved.version & 0xFFFF);
    if (void* text = qk_malloc(n)) {
      std::memcpy(text, version, static_cast<size_t>(n));
      header_.versionText.Free();
      header_.versionText.buffer = text;
      header_.versionText.length = n;
    }
    header_.kind = kHeaderPdf;
    structure_ = (saved.xrefStream ? kStructureXrefStream : kStructureClassicTable) |
                 (saved.objectStreams ? kStructureCompressed : 0);
  } else if (section) {
    structure_ |= kStructurePrev;
  }
  return S_OK;
}

}  // namespace qk::pdf
