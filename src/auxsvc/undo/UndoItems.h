// Undo items: the text-item base that carries an item's three display texts (given directly or as string
// ids loaded on first use), and the group item into which a stack gathers the items of a group.
#pragma once

#include <cstdint>

#include "auxsvc/undo/UndoInterfaces.h"
#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"
#include "qkcrt/QKArray.h"

namespace qk::auxsvc {

// Texts longer than this are kept as no text.
inline constexpr uint32_t kUndoTextLimit = 65534;

// The texts, flags and undo state shared by the system's items. Derived classes supply the four hooks.
class UndoTextItemState {
 public:
  static constexpr uint16_t kUndone = 0x1;
  static constexpr uint16_t kTextsStale = 0x80;

  UndoTextItemState() = default;
  UndoTextItemState(const UndoTextItemState&) = delete;
  UndoTextItemState& operator=(const UndoTextItemState&) = delete;
  ~UndoTextItemState();

  // Copies text (null or NUL-terminated) into slot 0..2; an over-long text leaves the slot empty.
  // False when memory ran out (the slot is then empty).
  bool SetText(int slot, const char16_t* text, uint32_t length);
  bool SetText(int slot, const char16_t* text);
  const char16_t* Text(int slot) const { return texts_[slot]; }
  uint16_t Length(int slot) const { return lengths_[slot]; }
  // 2n + 2 for every non-empty text.
  uint64_t TextBytes() const;

  uint16_t flags = 0;

 private:
  char16_t* texts_[3] = {};
  uint16_t lengths_[3] = {};
};

class UndoGroupItem final : public com::QKDualComObject<UndoGroupItem, IUndoItem>, public IUndoGroupMarker {
 public:
  // Answered only by a group item, with its own address.
  static constexpr IID kOwnClassId = qk::GuidLiteral("3F6D91A2-58C4-4B0E-A7D3-0E29B84C61F5");

  UndoGroupItem();
  ~UndoGroupItem();

  // Text 1-3 from the texts (each may be null); false when memory ran out.
  bool InitTexts(const char16_t* text1, const char16_t* text2, const char16_t* text3);
  void InitIds(uint32_t id1, uint32_t id2, uint32_t id3);

  // IUnknown, for both interfaces.
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override { return Base::QueryInterface(iid, ppv); }
  STDMETHODIMP_(ULONG) AddRef() override { return Base::AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return Base::Release(); }

  STDMETHODIMP GetText(BSTR* text) override { return TextOut(0, text); }
  STDMETHODIMP GetText2(BSTR* text) override { return TextOut(1, text); }
  STDMETHODIMP GetText3(BSTR* text) override { return TextOut(2, text); }
  STDMETHODIMP GetSize(ULONGLONG* size) override;
  STDMETHODIMP InvalidateTexts() override;
  STDMETHODIMP Merge(IUndoItem*) override { return S_FALSE; }
  STDMETHODIMP Redo(LONG argument) override;
  STDMETHODIMP Undo(LONG argument) override;
  STDMETHODIMP Marker() override { return 0; }

  // The stack fills these when the group ends.
  RefPtrArray<IUndoItem>& Children() { return children_; }
  void SetOldestFirst(bool oldestFirst) { oldestFirst_ = oldestFirst; }
  bool OldestFirst() const { return oldestFirst_; }
  uint32_t Id(int slot) const { return ids_[slot]; }

  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo();
#endif

 private:
  using Base = com::QKDualComObject<UndoGroupItem, IUndoItem>;

  HRESULT TextOut(int slot, BSTR* text);
  uint64_t ComputeSize();
  void LoadTexts();
  HRESULT DoUndo(LONG argument);
  HRESULT DoRedo();
  // Undoes (or redoes) the children, and those of the group items nested in them, with a work list: a
  // script can nest group items (adding one to the next group) to any depth.
  void RunChildren(bool undo, LONG argument);

  UndoTextItemState state_;
  uint32_t ids_[3] = {};
  uint64_t cachedSize_ = 0;
  RefPtrArray<IUndoItem> children_;
  bool oldestFirst_ = false;
};

// True when item is one of the system's group items.
bool IsUndoGroupItem(IUndoItem* item);

}  // namespace qk::auxsvc
