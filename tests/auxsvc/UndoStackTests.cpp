// The undo stack and its group items: positions, merging, limits, the busy guard, groups (nested,
// reverted, discarded), change reports, the enumerator, texts by id, and out-of-memory paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "auxsvc/services/AuxServicesObject.h"
#include "auxsvc/undo/UndoStack.h"
#include "com/ErrorFacility.h"
#include "qkcrt/QKString.h"
#include "support/FailAllocations.h"
#include "support/OutsideObject.h"
#include "support/SmallStack.h"

namespace qk::auxsvc {
namespace {

// A caller's item: logs what the stack asks of it; optionally accepts merges or calls back.
class TestItem final : public com::QKComObject<TestItem, test::WithoutTypeInfo<IUndoItem>> {
 public:
  TestItem(std::string name, std::vector<std::string>* log, ULONGLONG size = 10)
      : name_(std::move(name)), log_(log), size_(size) {}

  STDMETHODIMP GetText(BSTR* text) override { return (*text = AllocBstr(u"t")) ? S_OK : E_OUTOFMEMORY; }
  STDMETHODIMP GetText2(BSTR* text) override { return GetText(text); }
  STDMETHODIMP GetText3(BSTR* text) override { return GetText(text); }
  STDMETHODIMP GetSize(ULONGLONG* size) override {
    *size = size_;
    return S_OK;
  }
  STDMETHODIMP InvalidateTexts() override {
    Log("texts");
    return S_OK;
  }
  STDMETHODIMP Merge(IUndoItem*) override {
    if (!mergeable) return S_FALSE;
    size_ += 5;
    Log("merge");
    return S_OK;
  }
  STDMETHODIMP Redo(LONG argument) override {
    Log("redo" + std::to_string(argument));
    return S_OK;
  }
  STDMETHODIMP Undo(LONG argument) override {
    Log("undo" + std::to_string(argument));
    if (onUndo) onUndo();
    return S_OK;
  }

  static const com::QKInterfaceMapEntry* InterfaceMap() {
    static const com::QKInterfaceMapEntry map[] = {
        QK_INTERFACE_ENTRY(TestItem, IUndoItem, IID_IUndoItem),
        QK_INTERFACE_MAP_END,
    };
    return map;
  }

  bool mergeable = false;
  std::function<void()> onUndo;

 private:
  void Log(const std::string& what) {
    if (log_) log_->push_back(name_ + ":" + what);
  }
  std::string name_;
  std::vector<std::string>* log_;
  ULONGLONG size_;
};

class CountingSink final : public com::QKComObject<CountingSink, IUndoStackSink> {
 public:
  STDMETHODIMP OnUndoStackChanged(IUndoStack*) override {
    ++reports;
    return S_OK;
  }
  static const com::QKInterfaceMapEntry* InterfaceMap() {
    static const com::QKInterfaceMapEntry map[] = {
        QK_INTERFACE_ENTRY(CountingSink, IUndoStackSink, IID_IUndoStackSink),
        QK_INTERFACE_MAP_END,
    };
    return map;
  }
  int reports = 0;
};

struct Harness {
  void Start() { ASSERT_EQ(CreateUndoStack(&stack), S_OK); }
  void Finish() {
    if (stack) stack->Release();
    for (TestItem* item : items) EXPECT_EQ(item->Release(), 0u) << "the stack kept a reference";
  }
  TestItem* NewItem(ULONGLONG size = 10) {
    items.push_back(com::QKCreate<TestItem>("i" + std::to_string(items.size()), &log, size));
    return items.back();
  }
  HRESULT Add(ULONGLONG size = 10, LONG flags = 0) { return stack->AddUndoItem(NewItem(size), flags); }
  LONG Count() {
    LONG n = -2;
    stack->get_Count(&n);
    return n;
  }
  LONG Position() {
    LONG n = -2;
    stack->get_Position(&n);
    return n;
  }
  LONG Changes() {
    LONG n = -2;
    stack->get_ChangeCount(&n);
    return n;
  }
  IUndoItem* At(LONG index) {
    IUndoItem* item = nullptr;
    if (stack->Item(index, &item) == S_OK) item->Release();
    return item;
  }

  IUndoStack* stack = nullptr;
  std::vector<TestItem*> items;
  std::vector<std::string> log;
};

struct UndoStackTest : ::testing::Test, Harness {
  void SetUp() override { Start(); }
  void TearDown() override { Finish(); }
};

TEST_F(UndoStackTest, UndoRedoAndANewItemDiscardsTheUndoneOnes) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Add(), S_OK);
  EXPECT_EQ(stack->Undo(2, 7), S_OK);
  EXPECT_EQ(log, (std::vector<std::string>{"i2:undo7", "i1:undo7"}));
  EXPECT_EQ(Position(), 0);
  EXPECT_EQ(Changes(), 1);
  VARIANT_BOOL can = 0;
  stack->get_CanRedo(&can);
  EXPECT_EQ(can, VARIANT_TRUE);
  EXPECT_EQ(Add(), S_OK);
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(At(1), items[3]);
  EXPECT_EQ(items[1]->RefCount(), 1);  // released by the stack
  EXPECT_EQ(items[2]->RefCount(), 1);

  log.clear();
  EXPECT_EQ(stack->Undo(10, 0), S_OK);
  EXPECT_EQ(Position(), -1);
  EXPECT_EQ(stack->Undo(1, 0), S_FALSE);
  EXPECT_EQ(stack->Redo(0, 0), S_FALSE);
  EXPECT_EQ(stack->Redo(5, 3), S_OK);
  EXPECT_EQ(log, (std::vector<std::string>{"i3:undo0", "i0:undo0", "i0:redo3", "i3:redo3"}));
  EXPECT_EQ(stack->Redo(1, 0), S_FALSE);
  EXPECT_EQ(Position(), 1);
  EXPECT_EQ(Changes(), 2);  // four additions, four undone, two redone

  EXPECT_EQ(stack->Undo(1, 0), S_OK);
  EXPECT_EQ(stack->ClearRedo(), S_OK);
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(stack->ClearRedo(), S_FALSE);
  IUndoItem* out = reinterpret_cast<IUndoItem*>(1);
  EXPECT_EQ(stack->Item(-1, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(stack->Item(0, nullptr), E_POINTER);
  EXPECT_EQ(stack->get_CanUndo(nullptr), E_INVALIDARG);
  EXPECT_EQ(stack->AddUndoItem(nullptr, 0), E_INVALIDARG);

  // Another object, as Automation hands it over (its IDispatch), is never called as an item.
  IBitArray* bits = nullptr;
  ASSERT_EQ(GetAuxServices()->CreateBitArray(8, &bits), S_OK);
  EXPECT_EQ(stack->AddUndoItem(reinterpret_cast<IUndoItem*>(bits), 0), E_NOINTERFACE);
  bits->Release();
  EXPECT_EQ(Count(), 1);
}

TEST_F(UndoStackTest, MergeFoldsIntoTheLastDoneItemOnly) {
  EXPECT_EQ(Add(10), S_OK);
  items[0]->mergeable = true;
  EXPECT_EQ(Add(10, 1), S_FALSE);  // merged
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Changes(), 2);
  // The total follows the merged item's new size: a limit just below it trims it.
  EXPECT_EQ(stack->put_MaxSize(15), S_OK);
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(stack->put_MaxSize(14), S_OK);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(stack->put_MaxSize(-5), S_OK);
  LONGLONG limit = 0;
  stack->get_MaxSize(&limit);
  EXPECT_EQ(limit, -1);

  // With something to redo no merge is asked.
  EXPECT_EQ(Add(), S_OK);
  EXPECT_EQ(Add(), S_OK);
  items[3]->mergeable = true;
  stack->Undo(1, 0);
  EXPECT_EQ(Add(10, 1), S_OK);
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(std::count(log.begin(), log.end(), "i3:merge"), 0);
}

TEST_F(UndoStackTest, LimitsTrimTheOldest) {
  for (int i = 0; i < 5; ++i) Add();
  EXPECT_EQ(stack->put_MaxCount(2), S_OK);
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(Position(), 1);
  EXPECT_EQ(At(0), items[3]);
  stack->Undo(2, 0);
  EXPECT_EQ(stack->put_MaxCount(1), S_OK);  // the newest stays, undone
  EXPECT_EQ(Position(), -1);
  EXPECT_EQ(At(0), items[4]);
  EXPECT_EQ(stack->put_MaxCount(0), S_OK);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Add(), S_FALSE);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(stack->put_MaxCount(-7), S_OK);
  LONG limit = 0;
  stack->get_MaxCount(&limit);
  EXPECT_EQ(limit, -1);

  // An item bigger than the size limit enters and is trimmed away at once.
  EXPECT_EQ(stack->put_MaxSize(25), S_OK);
  EXPECT_EQ(Add(30), S_FALSE);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Add(10), S_OK);
  EXPECT_EQ(Add(10), S_OK);
  EXPECT_EQ(Add(10), S_OK);  // 30 > 25: the oldest goes
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(Position(), 1);
  // A negative size counts as nothing.
  EXPECT_EQ(Add(static_cast<ULONGLONG>(-100)), S_OK);
  EXPECT_EQ(Count(), 3);
}

TEST_F(UndoStackTest, BusyStackRefusesChanges) {
  Add();
  Add();
  EXPECT_EQ(stack->Lock(), S_OK);
  EXPECT_EQ(stack->Undo(1, 0), kHistoryLocked);
  EXPECT_EQ(Add(), kHistoryLocked);
  EXPECT_EQ(stack->Clear(), kHistoryLocked);
  EXPECT_EQ(stack->put_MaxCount(1), kHistoryLocked);
  EXPECT_EQ(stack->put_MaxCount(5), S_OK);  // nothing to trim: only stored
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(stack->Unlock(), S_OK);
  EXPECT_EQ(stack->Unlock(), S_OK);
  LONG busy = -1;
  stack->get_LockCount(&busy);
  EXPECT_EQ(busy, 0);
  // An item that adds to the stack while it is undone is refused.
  HRESULT inner = S_OK;
  items[1]->onUndo = [&] { inner = stack->AddUndoItem(items[0], 0); };
  EXPECT_EQ(stack->Undo(1, 0), S_OK);
  EXPECT_EQ(inner, kHistoryLocked);
  EXPECT_EQ(stack->Clear(), S_OK);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Position(), -1);
}

TEST_F(UndoStackTest, LockedStackKeepsAGroupOpenAndWhole) {
  for (LONG flags : {LONG{0}, kEndGroupRevert, kEndGroupDiscard}) {
    Harness f;
    f.Start();
    ASSERT_EQ(f.stack->BeginGroup(nullptr, nullptr, nullptr), S_OK);
    f.Add();
    f.Add();
    ASSERT_EQ(f.stack->Lock(), S_OK);
    EXPECT_EQ(f.stack->EndGroupEx(flags), kHistoryLocked) << flags;
    EXPECT_TRUE(f.log.empty()) << flags;
    ASSERT_EQ(f.stack->Unlock(), S_OK);
    VARIANT_BOOL open = 0;
    f.stack->get_IsGroupOpen(&open);
    EXPECT_EQ(open, VARIANT_TRUE) << flags;
    // Unlocked, the same group ends with both items.
    EXPECT_EQ(f.stack->EndGroupEx(0), S_OK);
    ASSERT_EQ(f.Count(), 1);
    EXPECT_EQ(static_cast<UndoGroupItem*>(f.At(0))->Children().count, 2u);
    f.Finish();
  }
}

// An item may unlock and empty the stack from inside its Undo: the loop goes on with the stack as it is.
TEST_F(UndoStackTest, ItemThatEmptiesTheStackEndsTheUndo) {
  Add();
  Add();
  Add();
  HRESULT inner = E_FAIL;
  items[2]->onUndo = [&] {
    stack->Unlock();
    inner = stack->Clear();
  };
  EXPECT_EQ(stack->Undo(3, 0), S_OK);
  EXPECT_EQ(inner, S_OK);
  EXPECT_EQ(log, (std::vector<std::string>{"i2:undo0"}));
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Position(), -1);
}

// Deep nesting: each level is reached without walking or recursing through the others, and the depth
// has a limit with its own error.
TEST_F(UndoStackTest, DeeplyNestedGroupsStopAtTheLimit) {
  HRESULT hr = S_OK;
  uint32_t opened = 0;
  for (int i = 0; i < 20000 && hr == S_OK; ++i)
    if ((hr = stack->BeginGroup(nullptr, nullptr, nullptr)) == S_OK) ++opened;
  EXPECT_EQ(hr, kGroupsTooDeep);
  EXPECT_EQ(opened, kMaxUndoGroupDepth);
  EXPECT_EQ(Add(), S_OK);
  EXPECT_EQ(stack->Clear(), S_OK);  // empties every level
  EXPECT_EQ(Add(), S_OK);
  // Ending one level makes room for one more.
  EXPECT_EQ(stack->EndGroupEx(0), S_OK);
  EXPECT_EQ(stack->BeginGroup(nullptr, nullptr, nullptr), S_OK);
  for (uint32_t i = 0; i < opened; ++i) ASSERT_EQ(stack->EndGroupEx(0), S_OK) << i;
  EXPECT_EQ(stack->EndGroupEx(0), S_FALSE);
  ASSERT_EQ(Count(), 1);
  EXPECT_EQ(static_cast<UndoGroupItem*>(At(0))->Children().count, 1u);
  // A stack released with every level open frees them one after the other.
  IUndoStack* deep = nullptr;
  ASSERT_EQ(CreateUndoStack(&deep), S_OK);
  for (uint32_t i = 0; i < kMaxUndoGroupDepth; ++i) ASSERT_EQ(deep->BeginGroup(nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(deep->AddUndoItem(NewItem(), 0), S_OK);
  EXPECT_EQ(deep->Release(), 0u);
}

TEST_F(UndoStackTest, GroupsGatherTheirItems) {
  struct Case {
    LONG flags;
    std::vector<std::string> log;  // at EndGroupEx
    LONG count;                    // items on the stack after
  } cases[] = {
      {0, {}, 1},
      {kEndGroupRevert, {"i1:undo0", "i0:undo0"}, 0},
      {kEndGroupRevert | kEndGroupOldestFirst, {"i0:undo0", "i1:undo0"}, 0},
      {kEndGroupDiscard, {}, 0},
  };
  for (const Case& c : cases) {
    Harness f;
    f.Start();
    BSTR a = AllocBstr(u"A");
    BSTR empty = AllocBstr(u"");
    EXPECT_EQ(f.stack->BeginGroup(a, empty, nullptr), S_OK);
    SysFreeString(a);
    SysFreeString(empty);
    VARIANT_BOOL open = 0;
    f.stack->get_IsGroupOpen(&open);
    EXPECT_EQ(open, VARIANT_TRUE);
    f.Add();
    f.Add();
    EXPECT_EQ(f.stack->Undo(1, 0), S_FALSE);  // not while a group is open
    EXPECT_EQ(f.Count(), 0);
    EXPECT_EQ(f.stack->EndGroupEx(c.flags), S_OK);
    EXPECT_EQ(f.log, c.log) << c.flags;
    EXPECT_EQ(f.Count(), c.count) << c.flags;
    EXPECT_EQ(f.stack->EndGroupEx(0), S_FALSE);
    if (c.count == 1) {
      IUndoItem* group = f.At(0);
      ASSERT_TRUE(IsUndoGroupItem(group));
      EXPECT_FALSE(IsUndoGroupItem(f.items[0]));
      for (auto get : {&IUndoItem::GetText, &IUndoItem::GetText2, &IUndoItem::GetText3}) {
        BSTR text = nullptr;
        EXPECT_EQ((group->*get)(&text), S_OK);
        EXPECT_EQ(std::u16string(AsU16(text), SysStringLen(text)), u"A");
        SysFreeString(text);
      }
      // 104 + "A" (4) + 8 per slot of the children's array + the children's sizes.
      auto* item = static_cast<UndoGroupItem*>(group);
      ULONGLONG size = 0;
      group->GetSize(&size);
      EXPECT_EQ(size, 104 + 4 + 8 * item->Children().capacity + 20);
      f.log.clear();
      EXPECT_EQ(f.stack->Undo(1, 9), S_OK);
      EXPECT_EQ(f.log, (std::vector<std::string>{"i1:undo9", "i0:undo9"}));
      EXPECT_EQ(f.stack->Redo(1, 9), S_OK);
      EXPECT_EQ(f.log, (std::vector<std::string>{"i1:undo9", "i0:undo9", "i0:redo0", "i1:redo0"}));
    }
    f.Finish();
  }
}

TEST_F(UndoStackTest, NestedGroupsBecomeOneItemWithTheOuterTexts) {
  BSTR outer = AllocBstr(u"outer");
  BSTR inner = AllocBstr(u"inner");
  stack->BeginGroup(outer, nullptr, nullptr);
  Add();
  stack->BeginGroup(inner, nullptr, nullptr);
  Add();
  Add();
  EXPECT_EQ(stack->EndGroupEx(0), S_OK);  // ends the inner level: its items join the outer one
  VARIANT_BOOL open = 0;
  stack->get_IsGroupOpen(&open);
  EXPECT_EQ(open, VARIANT_TRUE);
  EXPECT_EQ(stack->EndGroupEx(kEndGroupOldestFirst), S_OK);
  EXPECT_EQ(Count(), 1);
  auto* group = static_cast<UndoGroupItem*>(At(0));
  ASSERT_TRUE(IsUndoGroupItem(group));
  EXPECT_EQ(group->Children().count, 3u);
  BSTR text = nullptr;
  group->GetText(&text);
  EXPECT_EQ(std::u16string(AsU16(text)), u"outer");
  SysFreeString(text);
  stack->Undo(1, 4);
  EXPECT_EQ(log, (std::vector<std::string>{"i0:undo0", "i1:undo0", "i2:undo0"}));  // oldest first, argument 0
  SysFreeString(outer);
  SysFreeString(inner);

  // Clearing while a group is open clears the open level too and keeps the group open.
  stack->BeginGroup(nullptr, nullptr, nullptr);
  Add();
  EXPECT_EQ(stack->Clear(), S_OK);
  EXPECT_EQ(stack->EndGroupEx(0), S_OK);
  EXPECT_EQ(Count(), 0);  // an empty group adds nothing
}

TEST_F(UndoStackTest, TextsOverTheLimitAreKeptAsNone) {
  for (uint32_t length : {kUndoTextLimit, kUndoTextLimit + 1}) {
    std::u16string long_text(length, u'x');
    BSTR text1 = AllocBstr(long_text.c_str(), length);
    stack->BeginGroup(text1, nullptr, nullptr);
    SysFreeString(text1);
    Add();
    stack->EndGroupEx(0);
    IUndoItem* group = At(Count() - 1);
    BSTR text = nullptr;
    ASSERT_EQ(group->GetText(&text), S_OK);
    EXPECT_EQ(SysStringLen(text), length == kUndoTextLimit ? length : 0u);
    SysFreeString(text);
    ULONGLONG size = 0;
    group->GetSize(&size);
    const uint64_t textBytes = length == kUndoTextLimit ? 2 * uint64_t(length) + 2 : 0;
    EXPECT_EQ(size, 104 + textBytes + 8 * static_cast<UndoGroupItem*>(group)->Children().capacity + 10);
  }
}

TEST_F(UndoStackTest, TextsByIdLoadOnFirstUseAndAfterInvalidation) {
  static const char16_t* current;
  current = u"first";
  com::SetTextProvider([](uint32_t id, QKString& out) { return id == 7 && out.Assign(current); });
  stack->BeginGroupById(7, 8, 0);
  Add();
  stack->EndGroupEx(0);
  IUndoItem* group = At(0);
  BSTR text = nullptr;
  group->GetText2(&text);  // id 8 has no text: text 1
  EXPECT_EQ(std::u16string(AsU16(text)), u"first");
  SysFreeString(text);
  current = u"second";
  group->GetText(&text);  // loaded already
  EXPECT_EQ(std::u16string(AsU16(text)), u"first");
  SysFreeString(text);
  EXPECT_EQ(stack->InvalidateTexts(), S_OK);
  group->GetText3(&text);
  EXPECT_EQ(std::u16string(AsU16(text)), u"second");
  SysFreeString(text);
  com::SetTextProvider(nullptr);
}

TEST_F(UndoStackTest, SinkHearsOnceForEachOutermostChange) {
  CountingSink* sink = com::QKCreate<CountingSink>();
  EXPECT_EQ(stack->put_Sink(sink), S_OK);
  stack->put_MaxCount(2);
  Add();
  Add();
  Add();  // adds and trims: one report
  EXPECT_EQ(sink->reports, 3);
  stack->BeginGroup(nullptr, nullptr, nullptr);
  Add();
  Add();
  EXPECT_EQ(sink->reports, 3);  // the group level has no sink
  stack->EndGroupEx(0);
  EXPECT_EQ(sink->reports, 4);
  stack->Undo(2, 0);
  EXPECT_EQ(sink->reports, 5);
  stack->Clear();
  EXPECT_EQ(sink->reports, 6);
  stack->Clear();  // nothing removed
  EXPECT_EQ(sink->reports, 6);
  // An object that is no sink is refused and the sink stays.
  EXPECT_EQ(stack->put_Sink(items[0]), E_NOINTERFACE);
  IUnknown* got = nullptr;
  stack->get_Sink(&got);
  EXPECT_EQ(got, static_cast<IUnknown*>(sink));
  got->Release();
  EXPECT_EQ(stack->put_Sink(nullptr), S_OK);
  EXPECT_EQ(sink->Release(), 0u);
}

TEST_F(UndoStackTest, EnumeratorWalksTheItems) {
  for (int i = 0; i < 3; ++i) Add();
  IUnknown* unknown = nullptr;
  ASSERT_EQ(stack->get__NewEnum(&unknown), S_OK);
  IEnumVARIANT* e = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e)), S_OK);
  unknown->Release();
  VARIANT v[4];
  ULONG fetched = 0;
  EXPECT_EQ(e->Next(2, v, &fetched), S_OK);
  EXPECT_EQ(fetched, 2u);
  EXPECT_EQ(v[0].vt, VT_DISPATCH);
  EXPECT_EQ(v[1].pdispVal, static_cast<IDispatch*>(items[1]));
  EXPECT_EQ(items[1]->RefCount(), 3);
  for (int i = 0; i < 2; ++i) VariantClear(&v[i]);
  EXPECT_EQ(items[1]->RefCount(), 2);
  IEnumVARIANT* copy = nullptr;
  ASSERT_EQ(e->Clone(&copy), S_OK);
  EXPECT_EQ(e->Next(4, v, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  VariantClear(&v[0]);
  EXPECT_EQ(copy->Skip(2), S_FALSE);
  EXPECT_EQ(copy->Reset(), S_OK);
  EXPECT_EQ(copy->Skip(3), S_OK);
  copy->Release();
  EXPECT_EQ(e->Release(), 0u);
}

TEST_F(UndoStackTest, OutOfMemoryLosesNothing) {
  for (AllocationFailures mode : test::kFailureModes) {
    int64_t trials = test::WalkAllocationFailures([&](int64_t n) {
      Harness f;
      f.Start();
      f.Add();
      f.Add();
      f.stack->Undo(1, 0);
      TestItem* extra = f.NewItem();
      TestItem* grouped = f.NewItem();
      BSTR text = AllocBstr(u"T");
      HRESULT add = E_FAIL, begin = E_FAIL, inner = E_FAIL, end = E_FAIL;
      const bool failed = test::RunTrial(
          n, mode,
          [&] {
            add = f.stack->AddUndoItem(extra, 0);
            begin = f.stack->BeginGroup(text, nullptr, nullptr);
            if (SUCCEEDED(begin)) {
              inner = f.stack->AddUndoItem(grouped, 0);
              end = f.stack->EndGroupEx(0);
            }
            return add == S_OK && begin == S_OK && inner == S_OK && end == S_OK;
          },
          [&](bool, bool) {
            // A group that could not end is still open, whole, and ends now.
            VARIANT_BOOL open = 0;
            f.stack->get_IsGroupOpen(&open);
            EXPECT_EQ(open == VARIANT_TRUE, SUCCEEDED(begin) && FAILED(end)) << n;
            if (open) {
              EXPECT_EQ(end, E_OUTOFMEMORY);
              EXPECT_EQ(f.stack->EndGroupEx(0), S_OK);
            }
            // Every addition that succeeded is on the stack; a failed one left the undone item in place.
            const bool added = add == S_OK, grouped = SUCCEEDED(begin) && inner == S_OK;
            const LONG count = 1 + (added ? 1 : 0) + (grouped ? 1 : 0) + (!added && !grouped ? 1 : 0);
            EXPECT_EQ(f.Count(), count) << n;
            EXPECT_EQ(f.Position(), !added && !grouped ? 0 : count - 1) << n;
          });
      SysFreeString(text);
      f.Finish();
      return failed;
    });
    EXPECT_GT(trials, 0);
  }
}

// Group items nest when a group is given an earlier group as an item, which a script can do as often as
// it likes: a line of nested groups and a net of groups sharing earlier ones, 100,000 deep, are undone,
// redone, sized and released on a thread with a small stack.
TEST(UndoGroups, GroupsNestedToAnyDepthAreRunAndReleasedWithoutRecursion) {
  constexpr int kDepth = kManyLinks;
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "groups sharing earlier groups" : "a line of groups");
    std::vector<std::string> log;
    TestItem* leaf = com::QKCreate<TestItem>("leaf", &log, 10);
    ASSERT_TRUE(RunOnSmallStack([&] {
      IUndoStack* stack = nullptr;
      ASSERT_EQ(CreateUndoStack(&stack), S_OK);
      std::vector<IUndoItem*> groups;
      IUndoItem* inner = leaf;  // the last group made, held in groups
      for (int i = 0; i < kDepth; ++i) {
        ASSERT_EQ(stack->BeginGroupById(1, 2, 3), S_OK);
        ASSERT_EQ(stack->AddUndoItem(inner, 0), S_OK);
        // Also one of the groups made before, once it is no longer the inner one.
        if (shared && groups.size() > 2) {
          ASSERT_EQ(stack->AddUndoItem(groups[groups.size() / 2], 0), S_OK);
        }
        ASSERT_EQ(stack->EndGroup(VARIANT_FALSE), S_OK);
        LONG count = 0;
        ASSERT_EQ(stack->get_Count(&count), S_OK);
        ASSERT_EQ(stack->Item(count - 1, &inner), S_OK);
        groups.push_back(inner);
      }
      // The leaf is undone and redone once, whichever group reaches it first.
      ASSERT_EQ(stack->Undo(1, 7), S_OK);
      EXPECT_EQ(log, std::vector<std::string>{"leaf:undo7"});
      ASSERT_EQ(stack->Redo(1, 0), S_OK);
      EXPECT_EQ(log, (std::vector<std::string>{"leaf:undo7", "leaf:redo0"}));
      ULONGLONG size = 0;
      EXPECT_EQ(inner->GetSize(&size), S_OK);
      EXPECT_GT(size, 104u * kDepth);
      // The stack goes first, then the outermost group takes every group with it.
      stack->Release();
      for (size_t i = 0; i + 1 < groups.size(); ++i) groups[i]->Release();
      inner->Release();
    }));
    EXPECT_EQ(leaf->Release(), 0u);
  }
}

}  // namespace
}  // namespace qk::auxsvc
