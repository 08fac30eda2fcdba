// The interfaces of the undo history: the stack, the items it holds, the marker that tells a group item
// apart, and the sink told of every change. The dual ones keep the type library's method order.
#pragma once

#include "platform/ComBase.h"

namespace qk::auxsvc {

// The "Common" facility's "Operation history locked": the stack is busy.
inline constexpr HRESULT kHistoryLocked = static_cast<HRESULT>(0x8200001D);
// The "Common" facility's "Too large data was requested": BeginGroup past the deepest nesting.
inline constexpr HRESULT kGroupsTooDeep = static_cast<HRESULT>(0x820003EA);
// Groups open inside one another at most.
inline constexpr uint32_t kMaxUndoGroupDepth = 10000;

inline constexpr IID IID_IUndoItem = qk::GuidLiteral("A9E334D7-43CC-411D-8F86-1398203326C1");

struct IUndoItem : IDispatch {
  STDMETHOD(GetText)(BSTR* text) PURE;        // 7
  STDMETHOD(GetText2)(BSTR* text) PURE;       // 8: text 1 when empty
  STDMETHOD(GetText3)(BSTR* text) PURE;       // 9: text 1 when empty
  STDMETHOD(GetSize)(ULONGLONG* size) PURE;   // 10: bytes; the stack treats a negative value as 0
  STDMETHOD(InvalidateTexts)() PURE;          // 11
  STDMETHOD(Merge)(IUndoItem* item) PURE;     // 12: S_OK when item was folded into this one
  STDMETHOD(Redo)(LONG argument) PURE;        // 13
  STDMETHOD(Undo)(LONG argument) PURE;        // 14
};

inline constexpr IID IID_IUndoStack = qk::GuidLiteral("6C5CE95F-3FC4-4FE8-8159-21D550451AF8");

struct IUndoStack : IDispatch {
  STDMETHOD(get__NewEnum)(IUnknown** enumerator) PURE;          // 7
  STDMETHOD(Item)(LONG index, IUndoItem** item) PURE;           // 8
  STDMETHOD(get_Count)(LONG* count) PURE;                       // 9
  STDMETHOD(get_MaxCount)(LONG* limit) PURE;                    // 10
  STDMETHOD(put_MaxCount)(LONG limit) PURE;                     // 11
  STDMETHOD(get_MaxSize)(LONGLONG* limit) PURE;                 // 12
  STDMETHOD(put_MaxSize)(LONGLONG limit) PURE;                  // 13
  STDMETHOD(InvalidateTexts)() PURE;                            // 14
  STDMETHOD(get_Position)(LONG* index) PURE;                    // 15
  STDMETHOD(get_CanUndo)(VARIANT_BOOL* can) PURE;               // 16
  STDMETHOD(get_CanRedo)(VARIANT_BOOL* can) PURE;               // 17
  STDMETHOD(Undo)(LONG count, LONG argument) PURE;              // 18
  STDMETHOD(Redo)(LONG count, LONG argument) PURE;              // 19
  STDMETHOD(Clear)() PURE;                                      // 20
  STDMETHOD(Lock)() PURE;                                       // 21
  STDMETHOD(Unlock)() PURE;                                     // 22
  STDMETHOD(AddUndoItem)(IUndoItem* item, LONG flags) PURE;     // 23: bit 0 asks for a merge
  STDMETHOD(get_IsGroupOpen)(VARIANT_BOOL* open) PURE;          // 24
  STDMETHOD(BeginGroup)(BSTR text1, BSTR text2, BSTR text3) PURE;              // 25
  STDMETHOD(BeginGroupById)(ULONG id1, ULONG id2, ULONG id3) PURE;            // 26
  STDMETHOD(EndGroup)(VARIANT_BOOL cancel) PURE;                // 27
  STDMETHOD(ClearRedo)() PURE;                                  // 28
  STDMETHOD(get_ChangeCount)(LONG* count) PURE;                 // 29
  STDMETHOD(get_LockCount)(LONG* count) PURE;                   // 30
  STDMETHOD(get_Sink)(IUnknown** sink) PURE;                    // 31
  STDMETHOD(put_Sink)(IUnknown* sink) PURE;                     // 32
  STDMETHOD(EndGroupEx)(LONG flags) PURE;                       // 33
};

// EndGroupEx flags.
inline constexpr LONG kEndGroupRevert = 0x1;        // undo the group's items and drop them
inline constexpr LONG kEndGroupDiscard = 0x2;       // drop them without undoing (bit 0 clear)
inline constexpr LONG kEndGroupOldestFirst = 0x1000;  // the group item undoes its children oldest first

// Answered only by the system's own group items.
inline constexpr IID IID_IUndoGroupMarker = qk::GuidLiteral("3A7CE666-532A-4018-B340-3E4B9F02EE2F");

struct IUndoGroupMarker : IUnknown {
  STDMETHOD(Marker)() PURE;  // 3: returns 0
};

// The stack's sink is reached through this interface: an object that does not answer it is refused,
// so a script's object is never called through a method it does not have.
inline constexpr IID IID_IUndoStackSink = qk::GuidLiteral("0F7D52C1-6B0E-4C48-9C2A-5E3B1D7A8E64");

struct IUndoStackSink : IUnknown {
  STDMETHOD(OnUndoStackChanged)(IUndoStack* stack) PURE;  // 3
};

}  // namespace qk::auxsvc
