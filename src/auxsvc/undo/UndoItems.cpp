#include "auxsvc/undo/UndoItems.h"

#include <cstring>

#include "com/ErrorFacility.h"
#include "qkcrt/QKMemory.h"
#include "qkcrt/QKString.h"

namespace qk::auxsvc {

namespace {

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
  for (uint16_t n : lengths_)
    if (n > 0) bytes += 2 * uint64_t(n) + 2;
  return bytes;
}

UndoGroupItem::UndoGroupItem() { state_.flags = UndoTextItemState::kTextsStale; }

UndoGroupItem::~UndoGroupItem() = default;

bool UndoGroupItem::InitTexts(const char16_t* text1, const char16_t* text2, const char16_t* text3) {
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
    if (ids_[slot] == 0) continue;
    QKString text;
    com::GetTextById(ids_[slot], text);
    // An empty, over-long or unstorable text leaves the slot empty.
    state_.SetText(slot, text.Text(), static_cast<uint32_t>(text.Length()));
  }
}

uint64_t UndoGroupItem::ComputeSize() {
  if (cachedSize_ != 0) return cachedSize_;
  cachedSize_ = 104;  // a child that asks back during the sum sees a size, not a recursion
  LoadTexts();
  uint64_t size = 104 + state_.TextBytes() + 8 * uint64_t(children_.capacity);
  for (IUndoItem* child : children_) {
    ULONGLONG childSize = 0;
    if (child && SUCCEEDED(child->GetSize(&childSize))) size += childSize;
  }
  cachedSize_ = size;
  return size;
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
  const uint32_t n = children_.count;
  for (uint32_t i = 0; i < n; ++i) {
    if (oldestFirst_) {
      if (IUndoItem* child = children_[i]) child->Undo(0);
    } else if (IUndoItem* child = children_[n - 1 - i]) {
      child->Undo(argument);
    }
  }
  return S_OK;
}

HRESULT UndoGroupItem::DoRedo() {
  for (IUndoItem* child : children_)
    if (child) child->Redo(0);
  return S_OK;
}

bool IsUndoGroupItem(IUndoItem* item) {
  IUndoGroupMarker* marker = nullptr;
  if (!item || FAILED(item->QueryInterface(IID_IUndoGroupMarker, reinterpret_cast<void**>(&marker))) || !marker)
    return false;
  marker->Release();
  return true;
}

}  // namespace qk::auxsvc
