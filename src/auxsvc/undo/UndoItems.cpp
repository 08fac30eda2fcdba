/*
 * Implements the undo history's group item and the three-slot text storage it uses. A group runs
 * its children on Undo and Redo, with one flag recording which of the two is due, and reports a
 * size that covers its texts and everything nested in it. Both walks keep nested groups of this
 * class on an explicit work list, so deep nesting does not use up the call stack; other items are
 * called through IUndoItem. Texts given by id are fetched at the first read or size request, not
 * at creation.
 */
#include "auxsvc/undo/UndoItems.h"

#include <cstring>

#include "com/ErrorFacility.h"
#include "com/HeldRelease.h"
#include "com/QKOwnSelf.h"
#include "qkcrt/QKMemory.h"
#include "qkcrt/QKString.h"

namespace qk::auxsvc {

namespace {

UndoGroupItem* OwnGroup(IUndoItem* item) { return com::QKOwnSelf<UndoGroupItem>(item); }

// Counting stops one past the limit, so an over-long text yields a length that SetText rejects
// without scanning the rest.
uint32_t TextLength(const char16_t* text) {
  uint32_t n = 0;
  if (text)
    while (text[n] != 0 && n <= kUndoTextLimit) ++n;
  return n;
}

}  // namespace

UndoTextItemState::~UndoTextItemState() {
  for (char16_t* text : texts_) qk_free(text);
}

// The old text is freed first, so text must not point into the same slot. An empty or over-long
// text leaves the slot empty and still returns true; false means only that the copy could not be
// allocated.
bool UndoTextItemState::SetText(int slot, const char16_t* text, uint32_t length) {
  qk_free(texts_[slot]);
  texts_[slot] = nullptr;
  lengths_[slot] = 0;
  if (text == nullptr || length == 0 || length > kUndoTextLimit) return true;
  auto* copy = static_cast<char16_t*>(qk_malloc(static_cast<int64_t>(length + 1) * 2));
  if (copy == nullptr) return false;
  std::memcpy(copy, text, size_t(length) * 2);
  copy[length] = 0;
  texts_[slot] = copy;
  lengths_[slot] = static_cast<uint16_t>(length);
  return true;
}

bool UndoTextItemState::SetText(int slot, const char16_t* text) { return SetText(slot, text, TextLength(text)); }

uint64_t UndoTextItemState::TextBytes() const {
  uint64_t bytes = 0;
  // A stored text counts its terminator too: 5 characters give 2 * 5 + 2 = 12 bytes, while an
  // empty slot gives 0.
  for (uint16_t n : lengths_)
    if (n > 0) bytes += 2 * uint64_t(n) + 2;
  return bytes;
}

UndoGroupItem::UndoGroupItem() { state_.flags = UndoTextItemState::kTextsStale; }

UndoGroupItem::~UndoGroupItem() {
  com::ReleaseHeldArray(children_, com::HeldOrder::kLastToFirst);
}

bool UndoGroupItem::InitTexts(const char16_t* text1, const char16_t* text2, const char16_t* text3) {
  // The chain stops at the first failed allocation, leaving the later slots unset.
  return state_.SetText(0, text1) && state_.SetText(1, text2) && state_.SetText(2, text3);
}

void UndoGroupItem::InitIds(uint32_t id1, uint32_t id2, uint32_t id3) {
  ids_[0] = id1;
  ids_[1] = id2;
  ids_[2] = id3;
}

const com::QKInterfaceMapEntry* UndoGroupItem::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(UndoGroupItem, IUndoItem, IID_IUndoItem),
      QK_INTERFACE_ENTRY(UndoGroupItem, IUndoItem, IID_IDispatch),
      QK_INTERFACE_ENTRY(UndoGroupItem, IUndoGroupMarker, IID_IUndoGroupMarker),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& UndoGroupItem::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IUndoItem, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

HRESULT UndoGroupItem::TextOut(int slot, BSTR* text) {
  if (!text) return E_POINTER;
  *text = nullptr;
  // The constructor sets this flag, so the first read fetches the texts that have ids; later reads
  // reuse them until InvalidateTexts.
  if (state_.flags & UndoTextItemState::kTextsStale) {
    state_.flags &= ~UndoTextItemState::kTextsStale;
    LoadTexts();
  }
  // Texts 2 and 3 fall back on text 1.
  if (slot > 0 && state_.Length(slot) == 0) slot = 0;
  const char16_t* source = state_.Text(slot);
  *text = AllocBstr(source ? source : u"", state_.Length(slot));
  return *text ? S_OK : E_OUTOFMEMORY;
}

void UndoGroupItem::LoadTexts() {
  for (int slot = 0; slot < 3; ++slot) {
    // A slot with id 0 keeps the text InitTexts gave it.
    if (ids_[slot] == 0) continue;
    QKString text;
    com::GetTextById(ids_[slot], text);
    // An empty, over-long or unstorable text leaves the slot empty.
    state_.SetText(slot, text.Text(), static_cast<uint32_t>(text.Length()));
  }
}

uint64_t UndoGroupItem::ComputeSize() {
  if (cachedSize_ != 0) return cachedSize_;
  // Nested group items are summed on a work list, each once; a child that asks back during the sum
  // sees a size, not a recursion.
  struct Frame {
    UndoGroupItem* group;
    uint32_t next;
  };
  QKArray<Frame> work;
  QKArray<uint64_t> sums;  // beside each frame
  auto open = [&work, &sums](UndoGroupItem* group) {
    // Both lists get their room before the group is marked, so a failure here leaves its cached
    // size at 0 and a later call can try again.
    if (!work.GrowBy(1) || !sums.GrowBy(1)) return false;
    // The non-zero placeholder is what stops a repeated or re-entrant request from walking this
    // group again.
    group->cachedSize_ = 104;
    group->LoadTexts();
    work.Add(Frame{group, 0});
    // With one text of 5 characters and room for 4 children, the sum starts at 104 + 12 + 32 =
    // 148.
    sums.Add(104 + group->state_.TextBytes() + 8 * uint64_t(group->children_.capacity));
    return true;
  };
  if (!open(this)) return cachedSize_;
  while (work.count > 0) {
    Frame& top = work.items[work.count - 1];
    if (top.next == top.group->children_.count) {
      // A finished group's total is cached and added to its parent's: a child of 120 brings a
      // parent at 148 to 268.
      const uint64_t size = sums.items[--sums.count];
      top.group->cachedSize_ = size;
      if (--work.count > 0) sums.items[sums.count - 1] += size;
      continue;
    }
    // The index advances before open, which may move the frames and leave top dangling.
    IUndoItem* child = top.group->children_[top.next++];
    UndoGroupItem* inner = OwnGroup(child);
    if (inner && inner->cachedSize_ != 0) {
      sums.items[sums.count - 1] += inner->cachedSize_;
    } else if (!inner || !open(inner)) {
      // Reached for foreign items, and for an inner group that could not be put on the list. A
      // null child or a failed GetSize adds nothing.
      ULONGLONG childSize = 0;
      if (child && SUCCEEDED(child->GetSize(&childSize))) sums.items[sums.count - 1] += childSize;
    }
  }
  return cachedSize_;
}

HRESULT UndoGroupItem::GetSize(ULONGLONG* size) {
  if (!size) return E_POINTER;
  *size = ComputeSize();
  return S_OK;
}

HRESULT UndoGroupItem::InvalidateTexts() {
  state_.flags |= UndoTextItemState::kTextsStale;
  return S_OK;
}

HRESULT UndoGroupItem::Undo(LONG argument) {
  // A second Undo without a Redo between them does nothing and returns S_FALSE; Redo mirrors this.
  if (state_.flags & UndoTextItemState::kUndone) return S_FALSE;
  state_.flags |= UndoTextItemState::kUndone;
  return DoUndo(argument);
}

HRESULT UndoGroupItem::Redo(LONG) {
  if (!(state_.flags & UndoTextItemState::kUndone)) return S_FALSE;
  state_.flags &= ~UndoTextItemState::kUndone;
  return DoRedo();
}

HRESULT UndoGroupItem::DoUndo(LONG argument) {
  // The children's results are not collected, so the group reports S_OK even when one of them
  // fails.
  RunChildren(true, argument);
  return S_OK;
}

HRESULT UndoGroupItem::DoRedo() {
  RunChildren(false, 0);
  return S_OK;
}

void UndoGroupItem::RunChildren(bool undo, LONG argument) {
  struct Frame {
    UndoGroupItem* group;
    uint32_t next;
    LONG argument;
  };
  QKArray<Frame> work;
  if (!work.Add(Frame{this, 0, argument})) return;
  while (work.count > 0) {
    Frame& top = work.items[work.count - 1];
    UndoGroupItem* group = top.group;
    const uint32_t n = group->children_.count;
    if (top.next == n) {
      --work.count;
      continue;
    }
    const uint32_t i = top.next++;
    // Undo runs the newest child first unless the group was ended oldest first; redo runs them in order.
    const bool inOrder = !undo || group->oldestFirst_;
    // With three children, a newest-first undo visits indexes 2, 1, 0.
    IUndoItem* child = group->children_[inOrder ? i : n - 1 - i];
    // The argument travels down only through newest-first undo; below an oldest-first group, and
    // in every redo, children receive 0.
    const LONG childArgument = undo && !group->oldestFirst_ ? top.argument : 0;
    if (!child) continue;
    UndoGroupItem* inner = OwnGroup(child);
    if (!inner) {
      undo ? child->Undo(childArgument) : child->Redo(childArgument);
      continue;
    }
    // The inner group's own Undo or Redo, without the call.
    const bool undone = inner->state_.flags & UndoTextItemState::kUndone;
    // An inner group already in the wanted state is skipped with its whole subtree, as its own
    // Undo or Redo would do by returning S_FALSE.
    if (undo == undone) continue;
    inner->state_.flags ^= UndoTextItemState::kUndone;
    if (!work.Add(Frame{inner, 0, childArgument})) inner->RunChildren(undo, childArgument);
  }
}

bool IsUndoGroupItem(IUndoItem* item) {
  IUndoGroupMarker* marker = nullptr;
  if (!item || FAILED(item->QueryInterface(IID_IUndoGroupMarker, reinterpret_cast<void**>(&marker))) || !marker)
    return false;
  // Only the answer matters, so the reference gained by the query is given back at once.
  marker->Release();
  return true;
}

}  // namespace qk::auxsvc
