// UndoStack: the record of reversible actions. It holds one reference to each item, keeps the index of
// the newest done item, undoes and redoes in order, merges into the last item on request, gathers the
// items of a group into one UndoGroupItem, trims the oldest items by count and by size, refuses changes
// while busy, and tells its sink of every change once per outermost operation. Used from one thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "auxsvc/undo/UndoInterfaces.h"
#include "auxsvc/lists/Lists.h"
#include "auxsvc/undo/UndoItems.h"
#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"
#include "qkcrt/QKArray.h"

namespace qk::auxsvc {

// A call the access check may hand elsewhere: which method, its arguments, and its result (E_FAIL until
// whoever runs it sets it).
struct UndoCallRecord {
  enum Method { kAddUndoItem, kBeginGroup, kBeginGroupById, kClear, kEndGroupEx } method;
  IUndoItem* item = nullptr;
  LONG flags = 0;
  BSTR texts[3] = {};
  ULONG ids[3] = {};
  HRESULT result = E_FAIL;
};

class UndoStack : public ListDispatch<UndoStack, IUndoStack> {
 public:
  UndoStack() = default;
  ~UndoStack();

  STDMETHODIMP get__NewEnum(IUnknown** enumerator) override;
  STDMETHODIMP Item(LONG index, IUndoItem** item) override;
  STDMETHODIMP get_Count(LONG* count) override;
  STDMETHODIMP get_MaxCount(LONG* limit) override;
  STDMETHODIMP put_MaxCount(LONG limit) override;
  STDMETHODIMP get_MaxSize(LONGLONG* limit) override;
  STDMETHODIMP put_MaxSize(LONGLONG limit) override;
  STDMETHODIMP InvalidateTexts() override;
  STDMETHODIMP get_Position(LONG* index) override;
  STDMETHODIMP get_CanUndo(VARIANT_BOOL* can) override;
  STDMETHODIMP get_CanRedo(VARIANT_BOOL* can) override;
  STDMETHODIMP Undo(LONG count, LONG argument) override;
  STDMETHODIMP Redo(LONG count, LONG argument) override;
  STDMETHODIMP Clear() override;
  STDMETHODIMP Lock() override;
  STDMETHODIMP Unlock() override;
  STDMETHODIMP AddUndoItem(IUndoItem* item, LONG flags) override;
  STDMETHODIMP get_IsGroupOpen(VARIANT_BOOL* open) override;
  STDMETHODIMP BeginGroup(BSTR text1, BSTR text2, BSTR text3) override;
  STDMETHODIMP BeginGroupById(ULONG id1, ULONG id2, ULONG id3) override;
  STDMETHODIMP EndGroup(VARIANT_BOOL cancel) override;
  STDMETHODIMP ClearRedo() override;
  STDMETHODIMP get_ChangeCount(LONG* count) override;
  STDMETHODIMP get_LockCount(LONG* count) override;
  STDMETHODIMP get_Sink(IUnknown** sink) override;
  STDMETHODIMP put_Sink(IUnknown* sink) override;
  STDMETHODIMP EndGroupEx(LONG flags) override;

  // Hooks for a stack bound to a thread: whether a call may run now (mayForward: it may be handed to
  // ForwardCall instead), what to do on each reported change before the sink, and running a call
  // elsewhere. This stack admits every call, does nothing on changes and forwards nothing.
  virtual HRESULT CheckAccess(int* mayForward);
  virtual void OnChanged() {}
  virtual void ForwardCall(UndoCallRecord*) {}

  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo();
#endif

 private:
  class Operation;

  bool Busy() const { return busy_.load() > 0; }
  // Runs body unless the access check refuses or forwards the call.
  template <class Body>
  HRESULT Forwarding(UndoCallRecord record, Body body);
  void MarkChanged() { changed_ = true; }
  void ReportIfIdle();
  // Removes the items at [first, first + n), subtracting their sizes and releasing them.
  void RemoveRange(uint32_t first, uint32_t n);
  void ReleaseAllItems();
  void ApplyCountLimit();
  void ApplySizeLimit();
  HRESULT ClearBody();
  HRESULT AddBody(IUndoItem* item, LONG flags);
  HRESULT BeginGroupBody(const UndoCallRecord& record);
  HRESULT EndGroupBody(LONG flags);
  UndoStack* InnermostLevel() { return innermost_ ? innermost_ : this; }
  HRESULT EndInnermostLevel(LONG flags);
  // Each item runs with a reference of its own, so that a stack changed by the item does not free it
  // under the call.
  void RunItem(uint32_t index, bool undo, LONG argument);

  int64_t sizeLimit_ = -1;
  uint64_t totalSize_ = 0;
  int32_t countLimit_ = -1;
  int32_t current_ = -1;
  std::atomic<int32_t> busy_{0};
  RefPtrArray<IUndoItem> items_;
  uint32_t depth_ = 0;
  bool changed_ = false;
  int32_t changeCount_ = 0;
  UndoStack* parent_ = nullptr;        // no reference
  UndoStack* openGroup_ = nullptr;     // one reference
  // On the stack callers hold: the innermost open level (no reference) and how many levels are open.
  UndoStack* innermost_ = nullptr;
  uint32_t groupDepth_ = 0;
  UndoGroupItem* pendingGroup_ = nullptr;  // one reference
  IUndoStackSink* sink_ = nullptr;     // one reference
};

// A new stack in its initial state with one reference. E_POINTER for a null out; E_OUTOFMEMORY.
HRESULT CreateUndoStack(IUndoStack** out);

}  // namespace qk::auxsvc
