#include "pdf/document/XrefModel.h"

#include <algorithm>
#include <new>

#include "pdf/document/PdfDocument.h"
#include "qkcrt/QKMemory.h"

namespace qk::pdf {

namespace {

template <typename T, typename... Args>
T* NewBlock(Args&&... args) {
  void* block = qk_malloc(static_cast<int64_t>(sizeof(T)));
  return block ? new (block) T(static_cast<Args&&>(args)...) : nullptr;
}

template <typename T>
void DeleteBlock(T* p) {
  p->~T();
  qk_free(p);
}

// An entry with its place in lookup (or file) order, sortable by number then place.
struct KeyedEntry {
  uint64_t key;  // number << 32 | place
  XrefRecord* entry;
};

bool SortKeyed(QKArray<KeyedEntry>& list) {
  std::sort(list.begin(), list.end(), [](const KeyedEntry& a, const KeyedEntry& b) { return a.key < b.key; });
  return true;
}

uint32_t KeyNumber(const KeyedEntry& k) { return static_cast<uint32_t>(k.key >> 32); }

// The replaced entry hands its holder (and, when it was the new entry's shadowed entry, its own
// shadowed entry) to the entry that replaces it. The object stays, so that what refers to it follows
// the new entry; a value it holds was read from the replaced entry's definition and goes, with the
// marks of changes to it, so that the object loads from the new entry on its next touch.
void TakeOver(XrefRecord* winner, XrefRecord* loser) {
  if (loser->holder && !winner->holder) {
    ObjectHolder* holder = loser->holder;
    winner->holder = holder;
    holder->entry = winner;
    loser->holder = nullptr;
    if (holder->object && !holder->object->IsNotLoaded()) {
      holder->object->ClearValue();
      holder->flags &= static_cast<uint8_t>(~(ObjectHolder::kModified | kHolderChanged));
    }
  }
  if (winner->shadowed == loser) winner->shadowed = loser->shadowed;
}

// Builds runs from entries sorted by key, splitting at every gap; of the entries for one number the last
// (the one read last) is taken.
bool BuildRuns(const KeyedEntry* sorted, uint32_t n, QKArray<XrefRun*>& out) {
  uint32_t i = 0;
  while (i < n) {
    uint32_t j = i + 1;
    uint32_t distinct = 1;
    for (; j < n; ++j) {
      const uint32_t before = KeyNumber(sorted[j - 1]);
      const uint32_t number = KeyNumber(sorted[j]);
      if (number != before && number != before + 1) break;
      distinct += number != before;
    }
    XrefRun* run = NewBlock<XrefRun>();
    if (!run) return false;
    run->first = KeyNumber(sorted[i]);
    if (!out.Add(run) ) {
      DeleteBlock(run);
      return false;
    }
    if (!run->entries.Reserve(distinct)) return false;
    for (uint32_t k = i; k < j; ++k)
      if (k + 1 == j || KeyNumber(sorted[k + 1]) != KeyNumber(sorted[k])) run->entries.Add(sorted[k].entry);
    i = j;
  }
  return true;
}

// Frees the runs themselves, not their entries.
void FreeRunsOnly(QKArray<XrefRun*>& runs) {
  for (XrefRun* run : runs) DeleteBlock(run);
  runs.Clear();
}

}  // namespace

// ---- entries

XrefRecord* XrefRecord::Create(XrefSection* section, uint32_t objectNumber) {
  XrefRecord* e = NewBlock<XrefRecord>();
  if (!e) return nullptr;
  e->section = section;
  e->document = section ? section->document : nullptr;
  e->objectNumber = static_cast<int32_t>(objectNumber);
  return e;
}

void XrefRecord::Destroy(XrefRecord* entry) {
  if (!entry) return;
  if (ObjectHolder* h = entry->holder) {
    entry->holder = nullptr;
    if (entry->shadowed) {
      entry->shadowed->holder = h;
      h->entry = entry->shadowed;
    } else if (h->entry == entry) {
      ObjectHolder::Destroy(h);
    }
  }
  DeleteBlock(entry);
}

ObjectHolder* XrefRecord::GetHolder() {
  if (holder) return holder;
  // The first entry down the shadowed chain that has a holder lends it; else the oldest makes one.
  XrefRecord* last = this;
  while (!last->holder && last->shadowed) last = last->shadowed;
  ObjectHolder* h = last->holder;
  if (!h) {
    h = ObjectHolder::Create(this);
    if (!h) return nullptr;
  }
  for (XrefRecord* e = this;; e = e->shadowed) {
    e->holder = h;
    if (e == last) break;
  }
  h->entry = this;
  return h;
}

// ---- sections

XrefSection* XrefSection::Create(uint32_t kind, uint32_t format) {
  void* block = qk_malloc(static_cast<int64_t>(sizeof(XrefSection)));
  return block ? new (block) XrefSection(kind, format) : nullptr;
}

void XrefSection::DestroyOwnRuns() {
  if (kind == kFlattened) {
    for (XrefRun* run : runs) run->entries.count = 0;  // the entries belong to the sections below
  }
  for (XrefRun* run : runs) {
    for (XrefRecord* e : run->entries) XrefRecord::Destroy(e);
    DeleteBlock(run);
  }
  runs.Clear();
}

void XrefSection::Destroy(XrefSection* section) {
  // Newest first, so that entries hand their holders down to the older entries they shadow.
  XrefWalk walk(section);
  QKArray<XrefSection*> order;
  bool listed = true;
  for (XrefSection* s = walk.Next(); s; s = walk.Next()) listed = listed && order.Add(s);
  if (!listed || walk.Failed()) {
    // Out of memory: destroy along the older chain only, companions one level deep.
    for (XrefSection* s = section; s;) {
      XrefSection* next = s->older;
      if (s->companion) {
        s->companion->older = nullptr;
        Destroy(s->companion);
      }
      s->DestroyOwnRuns();
      if (s->trailer) s->trailer->Release();
      DeleteBlock(s);
      s = next;
    }
    return;
  }
  for (XrefSection* s : order) {
    s->DestroyOwnRuns();
    if (s->trailer) s->trailer->Release();
  }
  for (XrefSection* s : order) DeleteBlock(s);
}

XrefRun* XrefSection::AddRun(uint32_t first, uint32_t expected) {
  XrefRun* run = NewBlock<XrefRun>();
  if (!run) return nullptr;
  run->first = first;
  if (!run->entries.Reserve(std::min(std::max(expected, 1u), kMaxRunReserve)) || !runs.Add(run)) {
    DeleteBlock(run);
    return nullptr;
  }
  return run;
}

bool XrefSection::AppendToRun(XrefRun* run, XrefRecord* entry) {
  if (run->End() > UINT32_MAX || !run->entries.Add(entry)) return false;
  entry->section = this;
  return true;
}

int32_t XrefSection::FindRun(uint32_t n) const {
  // The first run starting above n; the one before it is the only one that can hold n.
  uint32_t lo = 0;
  uint32_t hi = runs.count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (runs[mid]->first <= n) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo > 0 && runs[lo - 1]->Contains(n)) return static_cast<int32_t>(lo - 1);
  return ~static_cast<int32_t>(lo);
}

XrefRecord* XrefSection::FindEntry(uint32_t n) const {
  const int32_t i = FindRun(n);
  if (i < 0) return nullptr;
  const XrefRun* run = runs[static_cast<uint32_t>(i)];
  return run->entries[n - run->first];
}

HRESULT XrefSection::Insert(XrefRecord* e) {
  const uint32_t n = e->Number();
  const int32_t i = FindRun(n);
  const uint32_t b = static_cast<uint32_t>(i >= 0 ? i : ~i);
  e->section = this;
  if (i >= 0) {
    XrefRecord*& slot = runs[b]->entries[n - runs[b]->first];
    if (XrefRecord* q = slot) {
      TakeOver(e, q);
      XrefRecord::Destroy(q);
    }
    slot = e;
  } else if (b > 0 && runs[b - 1]->End() == n) {
    XrefRun* before = runs[b - 1];
    if (!before->entries.Add(e)) return kXrefOutOfMemory;
    if (b < runs.count && runs[b]->first == uint64_t{n} + 1) {
      XrefRun* after = runs[b];
      // Joining is only tidiness: when it cannot be done the two runs still touch correctly.
      if (before->entries.InsertRangeAt(before->entries.count, after->entries.items, after->entries.count)) {
        after->entries.count = 0;
        DeleteBlock(after);
        std::copy(runs.items + b + 1, runs.items + runs.count, runs.items + b);
        --runs.count;
      }
    }
  } else if (b < runs.count && runs[b]->first == uint64_t{n} + 1) {
    if (!runs[b]->entries.InsertAt(0, e)) return kXrefOutOfMemory;
    runs[b]->first = n;
  } else {
    XrefRun* run = NewBlock<XrefRun>();
    if (!run) return kXrefOutOfMemory;
    run->first = n;
    if (!run->entries.Reserve(4) || !run->entries.Add(e) || !runs.InsertAt(b, run)) {
      DeleteBlock(run);
      return kXrefOutOfMemory;
    }
  }
  highestNumber = std::max(highestNumber, n);
  maxObjectNumber = std::max(maxObjectNumber, n);
  lowestNumber = std::min(lowestNumber, n);
  return S_OK;
}

HRESULT XrefSection::InsertSorted(XrefRecord* const* added, uint32_t count) {
  if (count == 0) return S_OK;
  HRESULT hr = Normalize();
  if (FAILED(hr)) return hr;
  // One merge of the runs with the new entries: inserting them one at a time moves the rest of the run
  // list, or of a run, for each entry that opens or joins runs.
  auto merge = [&](auto&& visit) {
    uint32_t r = 0;
    uint32_t k = 0;
    auto next = [&]() -> XrefRecord* {
      for (; r < runs.count; ++r, k = 0)
        while (k < runs[r]->entries.count)
          if (XrefRecord* e = runs[r]->entries[k++]) return e;
      return nullptr;
    };
    XrefRecord* old = next();
    for (uint32_t a = 0; old || a < count;) {
      if (a < count && (!old || added[a]->Number() <= old->Number())) {
        XrefRecord* loser = old && old->Number() == added[a]->Number() ? old : nullptr;
        if (loser) old = next();
        visit(added[a++], loser);
      } else {
        XrefRecord* kept = old;
        old = next();
        visit(kept, nullptr);
      }
    }
  };
  // The runs' sizes first, so that filling them cannot fail halfway.
  QKArray<uint32_t> sizes;
  bool counted = true;
  uint64_t end = 0;
  merge([&](XrefRecord* e, XrefRecord*) {
    if (sizes.count == 0 || e->Number() != end) counted = counted && sizes.Add(0);
    if (sizes.count) ++sizes[sizes.count - 1];
    end = uint64_t{e->Number()} + 1;
  });
  QKArray<XrefRun*> rebuilt;
  bool made = counted && rebuilt.Reserve(sizes.count);
  for (uint32_t i = 0; made && i < sizes.count; ++i) {
    XrefRun* run = NewBlock<XrefRun>();
    made = run && run->entries.Reserve(sizes[i]);
    if (run) rebuilt.Add(run);
  }
  if (!made) {
    FreeRunsOnly(rebuilt);
    return kXrefOutOfMemory;
  }
  uint32_t at = 0;
  merge([&](XrefRecord* e, XrefRecord* loser) {
    XrefRun* run = rebuilt[at];
    if (run->entries.count == sizes[at]) run = rebuilt[++at];
    if (run->entries.count == 0) run->first = e->Number();
    run->entries.Add(e);
    e->section = this;
    if (loser) {
      TakeOver(e, loser);
      XrefRecord::Destroy(loser);
    }
  });
  FreeRunsOnly(runs);
  runs.Swap(rebuilt);
  UpdateRange();
  maxObjectNumber = std::max(maxObjectNumber, highestNumber);
  return S_OK;
}

HRESULT XrefSection::Normalize() {
  bool tidy = true;  // sorted, apart, no empty runs or slots
  uint64_t total = 0;
  for (uint32_t r = 0; r < runs.count; ++r) {
    const XrefRun* run = runs[r];
    total += run->entries.count;
    if (run->entries.count == 0 || (r > 0 && run->first <= runs[r - 1]->End())) tidy = false;
    for (const XrefRecord* e : run->entries) tidy = tidy && e;
  }
  if (!tidy) {
    if (total > UINT32_MAX) return kXrefOutOfMemory;
    QKArray<KeyedEntry> all;
    if (!all.Reserve(static_cast<uint32_t>(total))) return kXrefOutOfMemory;
    uint32_t place = 0;
    for (XrefRun* run : runs) {
      for (XrefRecord* e : run->entries) {
        if (e) all.Add({uint64_t{e->Number()} << 32 | place, e});
        ++place;
      }
    }
    SortKeyed(all);
    // Of the entries for one number the one read last wins; the losers are destroyed after the new runs
    // exist, so that running out of memory changes nothing.
    QKArray<XrefRun*> rebuilt;
    if (!BuildRuns(all.items, all.count, rebuilt)) {
      FreeRunsOnly(rebuilt);
      return kXrefOutOfMemory;
    }
    for (uint32_t k = 0; k < all.count;) {
      // Every entry of a number loses to its last one.
      uint32_t w = k;
      while (w + 1 < all.count && KeyNumber(all[w + 1]) == KeyNumber(all[k])) ++w;
      for (; k < w; ++k) {
        TakeOver(all[w].entry, all[k].entry);
        XrefRecord::Destroy(all[k].entry);
      }
      k = w + 1;
    }
    FreeRunsOnly(runs);
    runs.Swap(rebuilt);
  }
  for (XrefRun* run : runs) run->entries.ShrinkToFit();
  runs.ShrinkToFit();
  UpdateRange();
  return S_OK;
}

void DropFreeEntriesHiddenByCompanions(XrefSection* head) {
  XrefWalk walk(head);
  for (XrefSection* s = walk.Next(); s; s = walk.Next()) {
    XrefSection* companion = s->companion;
    if (!companion || s->format != XrefSection::kClassicTable) continue;
    for (XrefRun* run : companion->runs) {
      for (XrefRecord* e : run->entries) {
        if (!e) continue;
        const int32_t at = s->FindRun(e->Number());
        if (at < 0) continue;
        XrefRun* own = s->runs[static_cast<uint32_t>(at)];
        XrefRecord*& slot = own->entries[e->Number() - own->first];
        if (slot && slot->type == kXrefFree && !slot->holder) {
          XrefRecord::Destroy(slot);
          slot = nullptr;
        }
      }
    }
  }
}

void XrefSection::UpdateRange() {
  if (runs.count == 0) {
    lowestNumber = 0;
    highestNumber = 0;
    return;
  }
  lowestNumber = runs[0]->first;
  const XrefRun* last = runs[runs.count - 1];
  highestNumber = static_cast<uint32_t>(last->End() - 1);
}

// ---- walks

XrefWalk::XrefWalk(XrefSection* head) {
  if (head) inline_[depth_++] = head;
}

bool XrefWalk::Push(XrefSection* s) {
  if (depth_ < kInline) {
    inline_[depth_++] = s;
    return true;
  }
  if (!spill_.Add(s)) {
    failed_ = true;
    return false;
  }
  return true;
}

XrefSection* XrefWalk::Next() {
  XrefSection* s = nullptr;
  if (spill_.count > 0) {
    s = spill_[--spill_.count];
  } else if (depth_ > 0) {
    s = inline_[--depth_];
  } else {
    return nullptr;
  }
  // Older last, so that the companion subtree comes first.
  if (s->older && !Push(s->older)) return nullptr;
  if (s->companion && !Push(s->companion)) return nullptr;
  return s;
}

XrefRecord* FindEntryInChain(XrefSection* head, uint32_t n) {
  XrefWalk walk(head);
  for (XrefSection* s = walk.Next(); s; s = walk.Next()) {
    if (XrefRecord* e = s->FindEntry(n)) return e;
  }
  return nullptr;
}

bool ComputeMaxNumbers(XrefSection* head) {
  QKArray<XrefSection*> order;
  XrefWalk walk(head);
  for (XrefSection* s = walk.Next(); s; s = walk.Next()) {
    if (!order.Add(s)) return false;
  }
  if (walk.Failed()) return false;
  // Reversed pre-order puts every section after everything below it.
  for (uint32_t i = order.count; i-- > 0;) {
    XrefSection* s = order[i];
    uint32_t m = s->runs.count ? s->highestNumber : 0;
    if (s->companion) m = std::max(m, s->companion->maxObjectNumber);
    if (s->older) m = std::max(m, s->older->maxObjectNumber);
    s->maxObjectNumber = m;
  }
  return true;
}

bool LinkShadowedEntries(XrefSection* head) {
  // Sorting every entry by number and then by its section's place in lookup order puts each entry just
  // before the one it shadows; this costs the same however long the chain is.
  QKArray<KeyedEntry> all;
  uint32_t place = 0;
  XrefWalk walk(head);
  for (XrefSection* s = walk.Next(); s; s = walk.Next(), ++place) {
    if (s->kind == XrefSection::kFlattened) continue;
    for (XrefRun* run : s->runs) {
      for (XrefRecord* e : run->entries) {
        if (e && !all.Add({uint64_t{e->Number()} << 32 | place, e})) return false;
      }
    }
  }
  if (walk.Failed()) return false;
  SortKeyed(all);
  for (uint32_t k = 0; k < all.count; ++k) {
    const bool next = k + 1 < all.count && KeyNumber(all[k + 1]) == KeyNumber(all[k]);
    all[k].entry->shadowed = next ? all[k + 1].entry : nullptr;
  }
  return true;
}

void ReturnHolders(XrefSection* section) {
  for (XrefRun* run : section->runs) {
    for (XrefRecord* e : run->entries) {
      if (!e || !e->holder || !e->shadowed) continue;
      e->shadowed->holder = e->holder;
      e->holder->entry = e->shadowed;
      e->holder = nullptr;
    }
  }
}

XrefRecord* ChainLookup::Find(XrefSection* from, uint32_t n) {
  if (failed_) return FindEntryInChain(from, n);
  // The walk from a section is the section, its companion subtree, then its older subtree: along the
  // older links, each section's answer is its own entry, its companion subtree's, or the next one's.
  QKArray<XrefSection*> passed;
  XrefRecord* result = nullptr;
  try {
    for (XrefSection* s = from; s; s = s->older) {
      if (auto it = found_.find({s, n}); it != found_.end()) {
        result = it->second;
        break;
      }
      result = s->FindEntry(n);
      if (!result && s->companion) result = FindEntryInChain(s->companion, n);
      if (!passed.Add(s)) {
        failed_ = true;
        return FindEntryInChain(from, n);
      }
      if (result) break;
    }
    for (XrefSection* s : passed) found_[{s, n}] = result;
  } catch (const std::bad_alloc&) {
    failed_ = true;
    return FindEntryInChain(from, n);
  }
  return result;
}

int64_t ChainLookup::LargestOffset(XrefSection* from) {
  auto walkLargest = [](XrefSection* head) {
    int64_t largest = XrefSection::kNoFileOffset;
    XrefWalk walk(head);
    for (XrefSection* s = walk.Next(); s; s = walk.Next())
      if (s->fileOffset != XrefSection::kNoFileOffset) largest = std::max(largest, s->fileOffset);
    return largest;
  };
  if (failed_) return walkLargest(from);
  QKArray<XrefSection*> passed;
  int64_t largest = XrefSection::kNoFileOffset;
  try {
    for (XrefSection* s = from; s; s = s->older) {
      if (auto it = largest_.find(s); it != largest_.end()) {
        largest = std::max(largest, it->second);
        break;
      }
      if (!passed.Add(s)) {
        failed_ = true;
        return walkLargest(from);
      }
    }
    // From the deepest up, each section's subtree is itself, its companion subtree and the one below.
    for (uint32_t k = passed.count; k-- > 0;) {
      XrefSection* s = passed[k];
      if (s->fileOffset != XrefSection::kNoFileOffset) largest = std::max(largest, s->fileOffset);
      if (s->companion) largest = std::max(largest, walkLargest(s->companion));
      largest_[s] = largest;
    }
  } catch (const std::bad_alloc&) {
    failed_ = true;
    return walkLargest(from);
  }
  return largest;
}

bool BuildLookupTable(XrefSection** head, XrefSection** flattened) {
  XrefSection* top = *head;
  if (!top || *flattened) return true;
  if (top->kind != XrefSection::kFromFile && top->kind != XrefSection::kFlattened &&
      top->kind != XrefSection::kRebuilt) {
    return true;
  }
  uint32_t sections = 0;
  uint64_t total = 0;
  {
    XrefWalk walk(top);
    for (XrefSection* s = walk.Next(); s; s = walk.Next()) {
      ++sections;
      for (XrefRun* run : s->runs) total += run->entries.count;
    }
    if (walk.Failed()) return false;
  }
  if (sections <= kFlattenAbove) return true;
  if (total > UINT32_MAX) return false;

  // The table is made from the entries that exist, newest definition first, never from the highest
  // object number a file claims.
  QKArray<KeyedEntry> all;
  if (!all.Reserve(static_cast<uint32_t>(total ? total : 1))) return false;
  uint32_t place = 0;
  XrefWalk walk(top);
  for (XrefSection* s = walk.Next(); s; s = walk.Next(), ++place) {
    for (XrefRun* run : s->runs) {
      for (XrefRecord* e : run->entries) {
        if (e) all.Add({uint64_t{e->Number()} << 32 | place, e});
      }
    }
  }
  if (walk.Failed()) return false;
  SortKeyed(all);
  uint32_t kept = 0;
  for (uint32_t k = 0; k < all.count; ++k) {
    if (k > 0 && KeyNumber(all[k - 1]) == KeyNumber(all[k])) continue;
    all[kept++] = all[k];
  }
  all.count = kept;

  XrefSection* flat = XrefSection::Create(XrefSection::kFlattened, XrefSection::kNoFormat);
  if (!flat) return false;
  if (!BuildRuns(all.items, all.count, flat->runs)) {
    XrefSection::Destroy(flat);
    return false;
  }
  flat->runs.ShrinkToFit();
  flat->fileOffset = top->fileOffset;
  flat->document = top->document;
  flat->trailer = top->trailer;
  if (flat->trailer) flat->trailer->AddRef();
  flat->UpdateRange();
  flat->older = top;
  flat->maxObjectNumber = std::max(flat->highestNumber, top->maxObjectNumber);
  *head = flat;
  *flattened = flat;
  return true;
}

void FreeSectionTree(XrefSection** head) {
  XrefSection* top = *head;
  *head = nullptr;
  if (top) XrefSection::Destroy(top);
}

int64_t GetFileOffset(const XrefRecord* entry, XrefSection* head) {
  auto resolve = [](const XrefRecord* e) {
    return (e->flags & kXrefUseShadowed) && e->shadowed ? e->shadowed : e;
  };
  const XrefRecord* e = resolve(entry);
  if (e->type == kXrefInUse) return e->offset;
  if (e->type != kXrefCompressed) return 0;
  const XrefRecord* stream = FindEntryInChain(head, static_cast<uint32_t>(e->offset & 0xFFFFFFFF));
  if (!stream) return 0;
  stream = resolve(stream);
  return stream->type == kXrefInUse ? stream->offset : 0;
}

namespace {

// IsUnshared, also handing the indirect objects of the direct tree to referenced (a reference added to
// each) when it is given. False as soon as an object is shared or memory runs out.
bool WalkUnshared(PdfObject* object, QKArray<PdfObject*>* referenced) {
  // Direct objects sit in one container each, so the walk is over a tree and needs no visited set.
  QKArray<PdfObject*> pending;
  PdfObject* o = object;
  auto visit = [&](PdfObject* child) {
    if (!child) return true;
    if (child->IsIndirectObject()) {
      if (!referenced) return true;
      if (!referenced->Add(child)) return false;
      child->AddRef();
      return true;
    }
    if (child->RefCount() >= 2) return false;
    return pending.Add(child);
  };
  for (;;) {
    switch (o->RawType()) {
      case kPdfDictionary:
        for (uint32_t i = 0; i < o->DictCount(); ++i) {
          if (!visit(o->ValueAt(i))) return false;
        }
        break;
      case kPdfArray:
        for (uint32_t i = 0; i < o->ArrayCount(); ++i) {
          if (!visit(o->ItemAt(i))) return false;
        }
        break;
      case kPdfStream:
        if (o->Stream() && !visit(o->Stream()->dictionary)) return false;
        break;
      default:
        break;
    }
    if (pending.count == 0) return true;
    o = pending[--pending.count];
  }
}

}  // namespace

bool IsUnshared(PdfObject* object) { return WalkUnshared(object, nullptr); }

bool TryUnload(ObjectHolder* holder, bool ignoreModified) {
  if (!holder || (!ignoreModified && holder->IsModified())) return false;
  PdfObject* o = holder->object;
  if (!o || o->IsNotLoaded() || !IsUnshared(o)) return false;
  o->ClearValue();
  return true;
}

bool DropIdleHolder(ObjectHolder* holder) {
  if (!holder || holder->flags != 0 || holder->mark != 0) return false;
  PdfObject* o = holder->object;
  auto* top = static_cast<XrefRecord*>(holder->entry);
  if (!o || !o->IsNotLoaded() || o->RefCount() != 1 || !top || top->holder != holder) return false;
  // The entries that share a holder are the newest one that asked for it and those it shadows.
  for (XrefRecord* e = top; e && e->holder == holder; e = e->shadowed) e->holder = nullptr;
  ObjectHolder::Destroy(holder);
  return true;
}

bool UnloadDroppingHolders(ObjectHolder* holder, bool ignoreModified) {
  if (!holder || (!ignoreModified && holder->IsModified())) return false;
  PdfObject* o = holder->object;
  if (!o || o->IsNotLoaded()) return false;
  QKArray<PdfObject*> referenced;
  const bool unloaded = WalkUnshared(o, &referenced);
  if (unloaded) o->ClearValue();
  for (PdfObject* r : referenced) {
    // A holder keeps its object alive: r outlives this reference while it has one. An object that names
    // itself is left for the last step.
    ObjectHolder* h = r->Holder();
    r->Release();
    if (unloaded && h && h != holder) DropIdleHolder(h);
  }
  if (unloaded) DropIdleHolder(holder);
  return unloaded;
}

}  // namespace qk::pdf
