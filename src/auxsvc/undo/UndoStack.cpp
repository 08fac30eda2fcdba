/*
 * Undo history kept as an array and an index: items 0 to current_ are done, those above it wait
 * for redo, and -1 means nothing is left to undo. An open group is a further UndoStack chained
 * through openGroup_; additions go to the innermost level, and ending that level hands its items
 * to the one around it. While busy_ is above zero, adding, undoing, redoing, clearing and ending a
 * group are refused. depth_ is a separate counter that holds back the change report until the
 * outermost operation ends.
 */
#include "auxsvc/undo/UndoStack.h"

#include <cstring>

#include "com/HeldRelease.h"

namespace qk::auxsvc {

namespace {

// The size an item reports, a negative value counting as 0.
uint64_t SizeOf(IUndoItem* item) {
  ULONGLONG size = 0;
  if (!item || FAILED(item->GetSize(&size))) return 0;
  return static_cast<int64_t>(size) < 0 ? 0 : size;
}

// Stops at 0 instead of wrapping, since an item may report a larger size now than when it was
// added: 10 less 12 gives 0.
void Subtract(uint64_t& total, uint64_t size) { total = size > total ? 0 : total - size; }

// Walks the live stack rather than a snapshot: it holds a reference to the stack and a position,
// and asks for the count again on each call, so items added or removed between calls change what
// comes next.
class UndoEnumerator final : public com::QKComObject<UndoEnumerator, IEnumVARIANT> {
 public:
  UndoEnumerator(IUndoStack* stack, uint32_t position) : stack_(stack), position_(position) {
    if (stack_) stack_->AddRef();
  }
  ~UndoEnumerator() { com::ReleaseHeld(stack_); }

  STDMETHODIMP Next(ULONG n, VARIANT* variants, ULONG* fetched) override {
    if (!stack_) return E_FAIL;
    // With 5 items and position 3, a request for 4 gives k = 2, so two variants are filled and the
    // answer is S_FALSE.
    const uint32_t k = n < Available() ? n : Available();
    if (k > 0 && !variants) return E_POINTER;
    for (uint32_t i = 0; i < k; ++i) {
      VariantInit(&variants[i]);
      IUndoItem* item = nullptr;
      stack_->Item(static_cast<LONG>(position_ + i), &item);
      // The reference that Item added passes to the variant, and the caller gives it back by
      // clearing the variant.
      variants[i].vt = VT_DISPATCH;
      variants[i].pdispVal = item;
    }
    position_ += k;
    if (fetched) *fetched = k;
    return k < n ? S_FALSE : S_OK;
  }

  STDMETHODIMP Skip(ULONG n) override {
    if (!stack_) return E_FAIL;
    const uint32_t k = n < Available() ? n : Available();
    position_ += k;
    return k < n ? S_FALSE : S_OK;
  }

  STDMETHODIMP Reset() override {
    position_ = 0;
    return S_OK;
  }

  STDMETHODIMP Clone(IEnumVARIANT** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!stack_) return E_FAIL;
    UndoEnumerator* copy = com::QKCreate<UndoEnumerator>(stack_, position_);
    if (!copy) return E_OUTOFMEMORY;
    *out = copy;
    return S_OK;
  }

  static const com::QKInterfaceMapEntry* InterfaceMap() {
    static const com::QKInterfaceMapEntry map[] = {
        QK_INTERFACE_ENTRY(UndoEnumerator, IEnumVARIANT, IID_IEnumVARIANT),
        QK_INTERFACE_MAP_END,
    };
    return map;
  }

 private:
  uint32_t Available() const {
    LONG count = 0;
    stack_->get_Count(&count);
    // The comparison comes first because the stack may have shrunk below the position: with 2
    // items and position 4 the result is 0, where a bare subtraction would wrap to a huge count.
    return static_cast<uint32_t>(count) > position_ ? static_cast<uint32_t>(count) - position_ : 0;
  }

  IUndoStack* stack_;
  uint32_t position_;
};

}  // namespace

// Raises the notification depth for one operation; the change is reported when the outermost ends.
class UndoStack::Operation {
 public:
  // Takes no reference itself. The stack must be kept alive around the scope, by the method's own
  // AddRef or by Forwarding, because the destructor still uses it after the items have run.
  explicit Operation(UndoStack* stack) : stack_(stack) { ++stack_->depth_; }
  ~Operation() {
    --stack_->depth_;
    stack_->ReportIfIdle();
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

 private:
  UndoStack* stack_;
};

UndoStack::~UndoStack() {
  com::ReleaseHeldArray(items_, com::HeldOrder::kLastToFirst);
  com::ReleaseHeld(sink_);
  com::ReleaseHeld(static_cast<IUndoItem*>(pendingGroup_));
  // The open levels may go after this one: none is left pointing back at its parent.
  UndoStack* level = openGroup_;
  openGroup_ = nullptr;
  while (level) {
    // Read before the release, which may destroy the level. Clearing the level's own openGroup_ as
    // well keeps its destructor from walking and releasing the rest of the chain a second time.
    UndoStack* next = level->openGroup_;
    level->openGroup_ = nullptr;
    level->parent_ = nullptr;
    com::ReleaseHeld(static_cast<IUndoStack*>(level));
    level = next;
  }
}

const com::QKInterfaceMapEntry* UndoStack::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(UndoStack, IUndoStack, IID_IUndoStack),
      QK_INTERFACE_ENTRY(UndoStack, IUndoStack, IID_IDispatch),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& UndoStack::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IUndoStack, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

HRESULT UndoStack::CheckAccess(int* mayForward) {
  if (mayForward) *mayForward = 1;
  return S_OK;
}

template <class Body>
HRESULT UndoStack::Forwarding(UndoCallRecord record, Body body) {
  // Keeps the stack alive through the body, whose items and sink may drop the last outside
  // reference.
  AddRef();
  int mayForward = 0;
  HRESULT hr = CheckAccess(&mayForward);
  if (FAILED(hr)) {
    // A refused call that may not be forwarded returns the access check's own error; a forwarded
    // one returns whatever was put into this local copy of the record, which starts as E_FAIL.
    if (mayForward) {
      ForwardCall(&record);
      hr = record.result;
    }
  } else {
    hr = body();
  }
  Release();
  return hr;
}

void UndoStack::ReportIfIdle() {
  if (depth_ != 0 || !changed_) return;
  AddRef();  // the sink may drop the last outside reference
  OnChanged();
  if (sink_) sink_->OnUndoStackChanged(this);
  changed_ = false;
  Release();
}

// The range must lie within the array. current_ is left alone, so a caller that removes items at
// or below it has to move it afterwards.
void UndoStack::RemoveRange(uint32_t first, uint32_t n) {
  if (n == 0) return;
  // Taken out of the array before any Release runs, so a release that calls back sees a whole stack.
  IUndoItem** removed = items_.items + first;
  uint64_t sizes = 0;
  for (uint32_t i = 0; i < n; ++i) sizes += SizeOf(removed[i]);
  Subtract(totalSize_, sizes);
  // Add takes over the references without counting them again, so the items are released when this
  // local array goes out of scope, after the gap is closed and the count lowered.
  RefPtrArray<IUndoItem> gone;
  if (gone.Reserve(n)) {
    for (uint32_t i = 0; i < n; ++i) gone.Add(removed[i]);
  } else {
    for (uint32_t i = 0; i < n; ++i)
      if (removed[i]) removed[i]->Release();
  }
  std::memmove(static_cast<void*>(removed), removed + n, size_t(items_.count - first - n) * sizeof(IUndoItem*));
  items_.count -= n;
  MarkChanged();
}

void UndoStack::ReleaseAllItems() {
  // The items move to a local array that is released on return, so an item that calls back while
  // being released already finds the size at 0 and the index at -1.
  RefPtrArray<IUndoItem> gone(std::move(items_));
  totalSize_ = 0;
  current_ = -1;
}

void UndoStack::ApplyCountLimit() {
  // A negative limit means no limit.
  if (countLimit_ < 0) return;
  if (countLimit_ == 0) {
    Clear();
    return;
  }
  const uint32_t limit = static_cast<uint32_t>(countLimit_);
  if (limit >= items_.count) return;
  Lock();
  const uint32_t n = items_.count - limit;
  RemoveRange(0, n);
  // The index shifts down with the items that remain: with 5 items, a limit of 3 and current_ 4,
  // two go and current_ becomes 2. It stops at -1 when the newest done item was itself removed.
  current_ = current_ - static_cast<int32_t>(n) < -1 ? -1 : current_ - static_cast<int32_t>(n);
  Unlock();
  ReportIfIdle();
}

void UndoStack::ApplySizeLimit() {
  if (sizeLimit_ < 0) return;
  if (sizeLimit_ == 0) {
    Clear();
    return;
  }
  Lock();
  uint32_t n = 0;
  // Counts on a copy how many of the oldest items must go; RemoveRange then lowers totalSize_
  // itself. With sizes 40, 30 and 50 and a limit of 90, the total drops from 120 to 80 after one
  // item, so n is 1. An item larger than the limit on its own empties the stack.
  uint64_t total = totalSize_;
  while (total > static_cast<uint64_t>(sizeLimit_) && n < items_.count) Subtract(total, SizeOf(items_[n++]));
  RemoveRange(0, n);
  current_ = current_ - static_cast<int32_t>(n) < -1 ? -1 : current_ - static_cast<int32_t>(n);
  Unlock();
  ReportIfIdle();
}

HRESULT UndoStack::get__NewEnum(IUnknown** enumerator) {
  if (!enumerator) return E_POINTER;
  *enumerator = com::QKCreate<UndoEnumerator>(this, 0u);
  return *enumerator ? S_OK : E_OUTOFMEMORY;
}

HRESULT UndoStack::Item(LONG index, IUndoItem** item) {
  if (!item) return E_POINTER;
  *item = nullptr;
  // The cast turns a negative index into a very large one, so a single comparison rejects both
  // ends.
  if (static_cast<uint32_t>(index) >= items_.count) return E_INVALIDARG;
  *item = items_[static_cast<uint32_t>(index)];
  if (*item) (*item)->AddRef();
  return S_OK;
}

HRESULT UndoStack::get_Count(LONG* count) {
  if (!count) return E_POINTER;
  *count = static_cast<LONG>(items_.count);
  return S_OK;
}

HRESULT UndoStack::get_MaxCount(LONG* limit) {
  if (!limit) return E_POINTER;
  *limit = countLimit_;
  return S_OK;
}

HRESULT UndoStack::put_MaxCount(LONG limit) {
  int mayForward = 0;
  if (HRESULT hr = CheckAccess(&mayForward); FAILED(hr)) return hr;
  if (limit < 0) limit = -1;
  // As unsigned, -1 is the largest value, so "no limit" never counts as a reduction. Only a limit
  // below the present count has to remove items, and so only that is refused while busy, with the
  // old limit kept.
  if (static_cast<uint32_t>(limit) < items_.count) {
    if (Busy()) return kHistoryLocked;
    countLimit_ = limit;
    ApplyCountLimit();
  } else {
    countLimit_ = limit;
  }
  return S_OK;
}

HRESULT UndoStack::get_MaxSize(LONGLONG* limit) {
  if (!limit) return E_POINTER;
  *limit = sizeLimit_;
  return S_OK;
}

HRESULT UndoStack::put_MaxSize(LONGLONG limit) {
  int mayForward = 0;
  if (HRESULT hr = CheckAccess(&mayForward); FAILED(hr)) return hr;
  if (limit < 0) limit = -1;
  if (static_cast<uint64_t>(limit) < totalSize_) {
    if (Busy()) return kHistoryLocked;
    sizeLimit_ = limit;
    ApplySizeLimit();
  } else {
    sizeLimit_ = limit;
  }
  return S_OK;
}

HRESULT UndoStack::InvalidateTexts() {
  int mayForward = 0;
  if (HRESULT hr = CheckAccess(&mayForward); FAILED(hr)) return hr;
  // The loop walks the array directly; the lock makes an item that calls back to add or clear get
  // kHistoryLocked instead of moving the array under it.
  Lock();
  for (IUndoItem* item : items_)
    if (item) item->InvalidateTexts();
  Unlock();
  return S_OK;
}

HRESULT UndoStack::get_Position(LONG* index) {
  if (!index) return E_POINTER;
  *index = current_;
  return S_OK;
}

HRESULT UndoStack::get_CanUndo(VARIANT_BOOL* can) {
  if (!can) return E_INVALIDARG;
  *can = current_ >= 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT UndoStack::get_CanRedo(VARIANT_BOOL* can) {
  if (!can) return E_INVALIDARG;
  *can = static_cast<int64_t>(current_) + 1 < items_.count ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT UndoStack::Undo(LONG count, LONG argument) {
  int mayForward = 0;
  if (HRESULT hr = CheckAccess(&mayForward); FAILED(hr)) return hr;
  if (current_ < 0 || count == 0 || openGroup_) return S_FALSE;
  if (Busy()) return kHistoryLocked;
  // Taken outside the inner scope so that the stack outlives the Operation, whose destructor
  // reports the change.
  AddRef();
  {
    Operation operation(this);
    Lock();
    // A negative count becomes a very large unsigned one and is cut to the number of items, so -1
    // undoes everything. With three items done, a count of 2 runs items 2 and 1 and leaves
    // current_ at 0.
    uint32_t left = static_cast<uint32_t>(count) < items_.count ? static_cast<uint32_t>(count) : items_.count;
    // The index moves before the item runs, so an item that looks at the stack sees itself undone. The
    // next item is taken from the stack as it is after the call: an item may have cleared it.
    for (; left > 0 && current_ >= 0 && static_cast<uint32_t>(current_) < items_.count; --left) {
      const int32_t i = current_;
      current_ = i - 1;
      RunItem(static_cast<uint32_t>(i), true, argument);
      --changeCount_;
      MarkChanged();
    }
    // Unlocked before the Operation ends, so the sink is told when the stack accepts changes
    // again.
    Unlock();
  }
  Release();
  return S_OK;
}

HRESULT UndoStack::Redo(LONG count, LONG argument) {
  int mayForward = 0;
  if (HRESULT hr = CheckAccess(&mayForward); FAILED(hr)) return hr;
  if (static_cast<int64_t>(current_) + 1 >= items_.count || count == 0 || openGroup_) return S_FALSE;
  if (Busy()) return kHistoryLocked;
  AddRef();
  {
    Operation operation(this);
    Lock();
    uint32_t left = static_cast<uint32_t>(count) < items_.count ? static_cast<uint32_t>(count) : items_.count;
    for (; left > 0 && static_cast<int64_t>(current_) + 1 < items_.count; --left) {
      const uint32_t i = static_cast<uint32_t>(current_ + 1);
      // As in Undo, the index moves first, so the item sees itself as done while it runs.
      current_ = static_cast<int32_t>(i);
      RunItem(i, false, argument);
      ++changeCount_;
      MarkChanged();
    }
    Unlock();
  }
  Release();
  return S_OK;
}

void UndoStack::RunItem(uint32_t index, bool undo, LONG argument) {
  IUndoItem* item = items_[index];
  if (!item) return;
  // The item's result is not looked at: the index and the change count move the same way whether
  // or not it succeeded.
  item->AddRef();
  if (undo) item->Undo(argument);
  else item->Redo(argument);
  item->Release();
}

HRESULT UndoStack::ClearBody() {
  if (Busy()) return kHistoryLocked;
  // An item that calls back while it is released is refused rather than adding to a stack being
  // emptied.
  Lock();
  // Only this stack's own items count; emptying the open levels alone raises no report.
  const bool had = items_.count > 0;
  ReleaseAllItems();
  // The open levels are emptied too; the groups stay open.
  for (UndoStack* level = openGroup_; level; level = level->openGroup_) level->ReleaseAllItems();
  Unlock();
  if (had) {
    MarkChanged();
    ReportIfIdle();
  }
  return S_OK;
}

HRESULT UndoStack::Clear() {
  UndoCallRecord record{UndoCallRecord::kClear};
  return Forwarding(record, [this] { return ClearBody(); });
}

HRESULT UndoStack::ClearRedo() {
  if (static_cast<int64_t>(current_) + 1 >= items_.count || openGroup_) return S_FALSE;
  if (Busy()) return kHistoryLocked;
  AddRef();
  {
    Operation operation(this);
    Lock();
    const uint32_t first = static_cast<uint32_t>(current_ + 1);
    // current_ needs no correction here, because everything removed lies above it.
    RemoveRange(first, items_.count - first);
    Unlock();
  }
  Release();
  return S_OK;
}

HRESULT UndoStack::Lock() {
  int mayForward = 0;
  if (HRESULT hr = CheckAccess(&mayForward); FAILED(hr)) return hr;
  // Locks nest: each Lock needs its own Unlock before changes are accepted again.
  busy_.fetch_add(1);
  return S_OK;
}

HRESULT UndoStack::Unlock() {
  int mayForward = 0;
  if (HRESULT hr = CheckAccess(&mayForward); FAILED(hr)) return hr;
  int32_t busy = busy_.load();
  // A failed exchange reloads busy, so the test is repeated on the fresh value. At 0 nothing is
  // subtracted, and a surplus Unlock cannot push the count below zero and cancel a later Lock.
  while (busy > 0 && !busy_.compare_exchange_weak(busy, busy - 1)) {
  }
  return S_OK;
}

HRESULT UndoStack::AddBody(IUndoItem* item, LONG flags) {
  if (Busy()) return kHistoryLocked;
  // The innermost level has no open group of its own, so the call goes one step and is not routed
  // on. The flags are dropped: nothing merges inside a group.
  if (openGroup_) return InnermostLevel()->AddUndoItem(item, 0);
  Operation operation(this);
  Lock();
  bool merged = false;
  // Merging needs the newest done item to be the last in the array; with undone items above it,
  // the new item is inserted and they are discarded instead.
  if ((flags & 1) && current_ >= 0 && static_cast<uint32_t>(current_) + 1 == items_.count) {
    IUndoItem* last = items_[static_cast<uint32_t>(current_)];
    const uint64_t before = SizeOf(last);
    // S_OK means the last item has absorbed the new one, which is then not kept. The total changes
    // only by the growth: from 100 to 130 adds 30.
    if (last->Merge(item) == S_OK) {
      const uint64_t after = SizeOf(last);
      if (after >= before)
        totalSize_ += after - before;
      else
        Subtract(totalSize_, before - after);
      merged = true;
    }
  }
  if (!merged) {
    // With items A B C D and current_ 1, X goes in at 2 to give A B X C D; removing the two items
    // from 3 on leaves A B X, and current_ becomes 2.
    const uint32_t at = static_cast<uint32_t>(current_ + 1) < items_.count ? static_cast<uint32_t>(current_ + 1)
                                                                          : items_.count;
    // Inserted before the undone items go, so running out of memory loses nothing.
    if (!items_.InsertAt(at, item)) {
      Unlock();
      return E_OUTOFMEMORY;
    }
    // InsertAt stores the bare pointer, so the stack's own reference is added here, once the
    // insertion has succeeded.
    item->AddRef();
    RemoveRange(at + 1, items_.count - at - 1);
    current_ = static_cast<int32_t>(at);
    totalSize_ += SizeOf(item);
    // Both limits are applied inside this Operation, so trimming and adding reach the sink as one
    // change.
    ApplyCountLimit();
  }
  ++changeCount_;
  MarkChanged();
  ApplySizeLimit();
  Unlock();
  // S_FALSE tells the caller that the item is not in the stack by itself: it was merged, or the
  // size limit removed it again at once.
  return !merged && current_ >= 0 ? S_OK : S_FALSE;
}

HRESULT UndoStack::AddUndoItem(IUndoItem* item, LONG flags) {
  if (!item) return E_INVALIDARG;
  if (countLimit_ == 0 || sizeLimit_ == 0) return S_FALSE;
  // Through Automation any object arrives here as its IDispatch; the stack calls items by slot, so it keeps
  // only an object that answers the item interface itself.
  IUndoItem* own = nullptr;
  if (FAILED(item->QueryInterface(IID_IUndoItem, reinterpret_cast<void**>(&own))) || !own) return E_NOINTERFACE;
  UndoCallRecord record{UndoCallRecord::kAddUndoItem};
  record.item = own;
  record.flags = flags;
  const HRESULT hr = Forwarding(record, [&] { return AddBody(own, flags); });
  // Gives back the reference from QueryInterface; an item that was stored has one of the stack's
  // own.
  own->Release();
  return hr;
}

HRESULT UndoStack::get_IsGroupOpen(VARIANT_BOOL* open) {
  if (!open) return E_POINTER;
  *open = openGroup_ ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT UndoStack::BeginGroupBody(const UndoCallRecord& record) {
  if (groupDepth_ >= kMaxUndoGroupDepth) return kGroupsTooDeep;
  UndoGroupItem* made = nullptr;
  // Only the outermost group gets an item. The texts or ids of a nested BeginGroup are not used,
  // since its items end up in the enclosing level.
  if (!pendingGroup_) {
    made = com::QKCreate<UndoGroupItem>();
    if (!made) return E_OUTOFMEMORY;
    if (record.method == UndoCallRecord::kBeginGroupById) {
      made->InitIds(record.ids[0], record.ids[1], record.ids[2]);
    } else if (!made->InitTexts(AsU16(record.texts[0]), AsU16(record.texts[1]), AsU16(record.texts[2]))) {
      made->Release();
      return E_OUTOFMEMORY;
    }
  }
  UndoStack* level = com::QKCreate<UndoStack>();
  if (!level) {
    // Only an item made by this call goes: an enclosing group keeps its own.
    if (made) made->Release();
    return E_OUTOFMEMORY;
  }
  if (made) pendingGroup_ = made;
  // The new level is chained below the innermost one, whose openGroup_ takes over the reference
  // from creation. After two calls the chain is this stack, level 1, level 2, with innermost_ at
  // level 2 and groupDepth_ 2.
  UndoStack* inner = InnermostLevel();
  level->parent_ = inner;
  inner->openGroup_ = level;
  innermost_ = level;
  ++groupDepth_;
  return S_OK;
}

HRESULT UndoStack::BeginGroup(BSTR text1, BSTR text2, BSTR text3) {
  UndoCallRecord record{UndoCallRecord::kBeginGroup};
  record.texts[0] = text1;
  record.texts[1] = text2;
  record.texts[2] = text3;
  return Forwarding(record, [&] { return BeginGroupBody(record); });
}

HRESULT UndoStack::BeginGroupById(ULONG id1, ULONG id2, ULONG id3) {
  UndoCallRecord record{UndoCallRecord::kBeginGroupById};
  record.ids[0] = id1;
  record.ids[1] = id2;
  record.ids[2] = id3;
  return Forwarding(record, [&] { return BeginGroupBody(record); });
}

HRESULT UndoStack::EndGroup(VARIANT_BOOL cancel) { return EndGroupEx(cancel ? kEndGroupRevert : 0); }

HRESULT UndoStack::EndGroupBody(LONG flags) {
  if (!openGroup_) return S_FALSE;
  UndoStack* level = InnermostLevel();
  UndoStack* parent = level->parent_;
  // A locked stack keeps the group open and whole: its items would have nowhere to go.
  if (Busy() || parent->Busy() || level->Busy()) return kHistoryLocked;
  // The enclosing level is the innermost one from here on, also for what the ending items call back.
  innermost_ = parent == this ? nullptr : parent;
  --groupDepth_;
  const HRESULT hr = level->EndInnermostLevel(flags);
  // Putting the two fields back is enough only because EndInnermostLevel fails before it changes
  // any links; a later failure return there would break this.
  if (FAILED(hr)) {  // out of memory before anything moved: the group stays open
    innermost_ = level;
    ++groupDepth_;
  }
  return hr;
}

HRESULT UndoStack::EndInnermostLevel(LONG flags) {
  // This is the innermost level; it hands its items to the level that encloses it.
  UndoStack* parent = parent_;
  // Room for what the enclosing level will receive is made first: running out of memory then leaves
  // the group open and whole instead of dropping its items.
  if (items_.count > 0 && !(flags & (kEndGroupRevert | kEndGroupDiscard))) {
    // Only the stack callers hold has a pending item. Ending its group needs room for the children
    // plus one place for the group item; ending a nested level needs a place in the parent for
    // each item.
    UndoGroupItem* pending = parent->pendingGroup_;
    const bool room = pending ? pending->Children().Reserve(pending->Children().count + items_.count) &&
                                    parent->items_.Reserve(parent->items_.count + 1)
                              : parent->items_.Reserve(parent->items_.count + items_.count);
    if (!room) return E_OUTOFMEMORY;
  }
  UndoGroupItem* group = parent->pendingGroup_;
  parent->pendingGroup_ = nullptr;
  AddRef();
  parent->AddRef();
  parent_ = nullptr;
  // Must be cleared before items are handed over, or the parent's AddUndoItem would still see an
  // open group and route them onward instead of storing them.
  parent->openGroup_ = nullptr;
  Release();  // the parent's reference to this level
  // Holds the parent's report back, so a level that passes on many items is still announced once.
  ++parent->depth_;
  if (items_.count > 0) {
    RefPtrArray<IUndoItem> taken(std::move(items_));
    totalSize_ = 0;
    current_ = -1;
    if (flags & kEndGroupRevert) {
      const bool oldestFirst = flags & kEndGroupOldestFirst;
      for (uint32_t i = 0; i < taken.count; ++i) {
        // Reverting runs newest first unless the flag asks otherwise: three items run as 2, 1, 0.
        // Revert is tested before discard, so it wins when both flags are set.
        IUndoItem* item = taken[oldestFirst ? i : taken.count - 1 - i];
        if (item) item->Undo(0);
      }
    } else if (!(flags & kEndGroupDiscard)) {
      if (group) {
        RefPtrArray<IUndoItem>& children = group->Children();
        group->SetOldestFirst(flags & kEndGroupOldestFirst);
        for (IUndoItem* item : taken) children.Add(item);
        taken.count = 0;  // the references moved to the group
        // A group that ends with no items never gets here, so it leaves no entry in the history.
        if (children.count > 0) parent->AddUndoItem(group, 0);
      } else {
        // A nested level has no group item: its items join the enclosing level one by one.
        for (IUndoItem* item : taken)
          if (item) parent->AddUndoItem(item, 0);
      }
    }
  }
  --parent->depth_;
  parent->ReportIfIdle();
  // Drops the reference pendingGroup_ held; if the group item was stored, the parent has its own.
  if (group) group->Release();
  parent->Release();
  Release();
  return S_OK;
}

HRESULT UndoStack::EndGroupEx(LONG flags) {
  UndoCallRecord record{UndoCallRecord::kEndGroupEx};
  record.flags = flags;
  return Forwarding(record, [&] { return EndGroupBody(flags); });
}

HRESULT UndoStack::get_ChangeCount(LONG* count) {
  // The count is a balance: adds, merges and redos raise it and undos lower it, so an undo
  // followed by its redo returns to the same number. Clearing and trimming leave it as it is.
  if (!count) return E_POINTER;
  *count = changeCount_;
  return S_OK;
}

HRESULT UndoStack::get_LockCount(LONG* count) {
  if (!count) return E_POINTER;
  *count = busy_.load();
  return S_OK;
}

HRESULT UndoStack::get_Sink(IUnknown** sink) {
  if (!sink) return E_POINTER;
  *sink = sink_;
  if (sink_) sink_->AddRef();
  return S_OK;
}

HRESULT UndoStack::put_Sink(IUnknown* sink) {
  IUndoStackSink* next = nullptr;
  // The new sink is checked before the old one is released, so a refused object leaves the old
  // sink in place. Null removes the sink.
  if (sink && (FAILED(sink->QueryInterface(IID_IUndoStackSink, reinterpret_cast<void**>(&next))) || !next))
    return E_NOINTERFACE;
  if (sink_) sink_->Release();
  // The reference from QueryInterface becomes the stack's own.
  sink_ = next;
  return S_OK;
}

HRESULT CreateUndoStack(IUndoStack** out) {
  if (!out) return E_POINTER;
  *out = com::QKCreate<UndoStack>();
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace qk::auxsvc
