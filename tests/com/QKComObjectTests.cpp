// The object shape: slots of the method tables, the interface-map query, atomic reference counts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "com/MessageLog.h"
#include "com/QKComObject.h"
#include "com/StringValue.h"

using namespace qk;
using namespace qk::com;

namespace {

using Slot = void*;
// The first pointer-sized word of an object with virtual methods is the address of its method
// table.
Slot* VtableOf(const void* itf) { return *static_cast<Slot* const*>(itf); }
// Reads a method straight from the table so that its position is tested and not just its name. The
// caller passes the object again as the first argument, since it stands in for this: At<RefFn>(t,
// 1)(t) does what t->AddRef() does. This relies on a calling convention where this is passed like
// an ordinary first argument.
template <class Fn>
Fn At(const void* itf, int slot) {
  return reinterpret_cast<Fn>(VtableOf(itf)[slot]);
}
using QiFn = HRESULT (*)(void*, REFIID, void**);
using RefFn = ULONG (*)(void*);

// A plain test class: counts its destructions and answers a delegate row.
constexpr IID IID_ITestThing = qk::GuidLiteral("6A1E2F43-3C3B-4F51-9F0D-1C2B3A4D5E6F");
// Differs from the id above only in its last byte, so a query that compared less than the whole
// GUID would pick the wrong row.
constexpr IID IID_ITestDelegated = qk::GuidLiteral("6A1E2F43-3C3B-4F51-9F0D-1C2B3A4D5E70");

// Value takes slot 3, right after the three IUnknown methods, which puts the class operations at
// slot 4 and up.
struct ITestThing : IUnknown {
  STDMETHOD(Value)(LONG* out) PURE;
};

// Shared by the tests of this file and never reset, so they compare against a value read
// beforehand.
std::atomic<int> g_destroyed{0};
int g_delegateCalls = 0;

// Answers a query in place of the map. It receives the number given in its row, here 77, and must
// add the reference itself, because the caller of QueryInterface will release one.
HRESULT Delegate(void* object, REFIID, void** ppv, uintptr_t argument) {
  ++g_delegateCalls;
  EXPECT_EQ(argument, 77u);
  *ppv = object;
  static_cast<IUnknown*>(object)->AddRef();
  return S_OK;
}

class TestThing : public QKComObject<TestThing, ITestThing> {
 public:
  ~TestThing() { ++g_destroyed; }
  STDMETHODIMP Value(LONG* out) override {
    *out = 5;
    return S_OK;
  }
  static const QKInterfaceMapEntry* InterfaceMap() {
    static const QKInterfaceMapEntry map[] = {
        QK_INTERFACE_ENTRY(TestThing, ITestThing, IID_ITestThing),
        QK_INTERFACE_DELEGATE(IID_ITestDelegated, 77, &Delegate),
        QK_INTERFACE_MAP_END,
    };
    return map;
  }
};

TEST(QKComObject, ReferenceCountFollowsTheMethodTable) {
  TestThing* t = QKCreate<TestThing>();
  ASSERT_NE(t, nullptr);
  // Method table pointer, then the 32-bit count.
  EXPECT_EQ(*reinterpret_cast<int32_t*>(reinterpret_cast<char*>(t) + sizeof(void*)), 1);
  // AddRef returns the new count: creation gave 1, so this gives 2.
  EXPECT_EQ(At<RefFn>(t, 1)(t), 2u);
  EXPECT_EQ(*reinterpret_cast<int32_t*>(reinterpret_cast<char*>(t) + sizeof(void*)), 2);
  // Slot 5: GetInterfaceMap, slot 6: SetRefCount, slot 4: the deleting destructor.
  using MapFn = const QKInterfaceMapEntry* (*)(void*);
  EXPECT_EQ(At<MapFn>(t, 5)(t), TestThing::InterfaceMap());
  using SetFn = void (*)(void*, LONG);
  // Puts the count back to 1 without a Release, so that the next Release is the last one.
  At<SetFn>(t, 6)(t, 1);
  int before = g_destroyed;
  EXPECT_EQ(At<RefFn>(t, 2)(t), 0u);  // the last Release destroys
  EXPECT_EQ(g_destroyed, before + 1);
}

TEST(QKComObject, DeletingDestructorFreesOnlyWithBitZero) {
  // Aligned raw storage for placement new; the object is ended through its table slot and not by
  // Release, which would try to free the stack.
  alignas(16) unsigned char storage[sizeof(TestThing)];
  TestThing* t = new (storage) TestThing;
  int before = g_destroyed;
  using DelFn = void (*)(void*, uint32_t);
  At<DelFn>(t, 4)(t, 0);  // destroys in place, frees nothing (the storage is on the stack)
  EXPECT_EQ(g_destroyed, before + 1);
}

TEST(QKComObject, QueryInterfaceFollowsTheMap) {
  TestThing* t = QKCreate<TestThing>();
  // Starts as a non-null junk value, so the null expected after a failed query must have been
  // written by the call.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(t->QueryInterface(IID_ITestThing, nullptr), E_POINTER);
  EXPECT_EQ(t->QueryInterface(IID_IStream, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(At<QiFn>(t, 0)(t, IID_IUnknown, &p), S_OK);
  EXPECT_EQ(p, static_cast<ITestThing*>(t));
  ASSERT_EQ(t->QueryInterface(IID_ITestThing, &p), S_OK);
  // One reference from creation and one from each of the two successful queries.
  EXPECT_EQ(t->RefCount(), 3);
  int calls = g_delegateCalls;
  ASSERT_EQ(t->QueryInterface(IID_ITestDelegated, &p), S_OK);
  EXPECT_EQ(g_delegateCalls, calls + 1);
  // The count rises by exactly one more, so the map adds no reference on top of the delegate's
  // own.
  EXPECT_EQ(t->RefCount(), 4);
  // No type information is named: no IDispatch either.
  EXPECT_EQ(t->QueryInterface(IID_IDispatch, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  // Four references are outstanding; setting the count to 1 lets a single Release end the object.
  t->SetRefCount(1);
  t->Release();
}

TEST(QKComObject, LiveObjectsHoldTheModule) {
  // Measured as a difference, since other live objects may already hold locks.
  LONG base = QKComModule::Instance().GetLockCount();
  TestThing* t = QKCreate<TestThing>();
  EXPECT_EQ(QKComModule::Instance().GetLockCount(), base + 1);
  t->Release();
  EXPECT_EQ(QKComModule::Instance().GetLockCount(), base);
}

// Records the module's lock count while its destructor runs, and takes and drops a reference to
// itself there as cleanup code may.
class DyingThing : public QKComObject<DyingThing, ITestThing> {
 public:
  // Runs when the count has already reached zero. If it still stood at zero, this AddRef and
  // Release would go 0, 1, 0 and start a second destruction; the test expects g_destroyed to rise
  // by just one.
  ~DyingThing() {
    *locksWhileDying = QKComModule::Instance().GetLockCount();
    AddRef();
    Release();
    ++g_destroyed;
  }
  STDMETHODIMP Value(LONG* out) override {
    *out = 6;
    return S_OK;
  }
  static const QKInterfaceMapEntry* InterfaceMap() {
    static const QKInterfaceMapEntry map[] = {
        QK_INTERFACE_ENTRY(DyingThing, ITestThing, IID_ITestThing),
        QK_INTERFACE_MAP_END,
    };
    return map;
  }
  // Must be set before the last Release, because the destructor writes through it.
  LONG* locksWhileDying = nullptr;
};

TEST(QKComObject, ModuleStaysLockedWhileTheLastReleaseDestroys) {
  const LONG base = QKComModule::Instance().GetLockCount();
  const int destroyed = g_destroyed;
  // Below any real lock count, so the comparison fails if the destructor never wrote to it.
  LONG whileDying = -1;
  DyingThing* t = QKCreate<DyingThing>();
  ASSERT_NE(t, nullptr);
  t->locksWhileDying = &whileDying;
  EXPECT_EQ(t->Release(), 0u);
  // The lock is given back only after the destructor has finished; otherwise the module could
  // count as unused while its code is still running.
  EXPECT_GT(whileDying, base);
  EXPECT_EQ(g_destroyed, destroyed + 1);
  EXPECT_EQ(QKComModule::Instance().GetLockCount(), base);
}

TEST(QKComObject, ReferenceCountsAreAtomic) {
  TestThing* t = QKCreate<TestThing>();
  std::vector<std::thread> threads;
  // 8 threads make 20000 balanced pairs each. The creating reference keeps the count above zero
  // throughout, and an update lost to a race would leave it at something other than 1.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([t] {
      for (int n = 0; n < 20000; ++n) {
        t->AddRef();
        t->Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(t->RefCount(), 1);
  int before = g_destroyed;
  t->Release();
  EXPECT_EQ(g_destroyed, before + 1);
}

TEST(QKComObject, TermFunctionsRunLastFirstOnce) {
  // Static, because a lambda without captures is needed to convert to a plain function pointer,
  // and it can reach only statics and its context argument.
  static std::vector<int> order;
  static int one = 1, two = 2;
  order.clear();
  QKComModule& m = QKComModule::Instance();
  ASSERT_TRUE(m.AddTermFunc([](void* c) { order.push_back(*static_cast<int*>(c)); }, &one));
  ASSERT_TRUE(m.AddTermFunc([](void* c) { order.push_back(*static_cast<int*>(c)); }, &two));
  // A null function is refused at registration, so Term has nothing to skip later.
  EXPECT_FALSE(m.AddTermFunc(nullptr, nullptr));
  m.Term();
  // The second call must find the list empty: order keeps its two entries, 2 and then 1.
  m.Term();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

// QKRefObject: {DeletingDestructor, AddRef, Release, ResetRefCount}.
TEST(QKRefObject, SlotsAndLastRelease) {
  struct Sink : QKComObject<Sink, IUnknown> {
    static const QKInterfaceMapEntry* InterfaceMap() {
      static const QKInterfaceMapEntry map[] = {QK_INTERFACE_ENTRY(Sink, IUnknown, IID_IUnknown),
                                                QK_INTERFACE_MAP_END};
      return map;
    }
  };
  Sink* sink = QKCreate<Sink>();
  // The subscription adds its own reference to the sink, taking its count from 1 to 2.
  LogSubscription* sub = QKCreate<LogSubscription>(3u, sink);
  EXPECT_EQ(sink->RefCount(), 2);
  EXPECT_EQ(At<RefFn>(sub, 1)(sub), 2u);
  EXPECT_EQ(At<RefFn>(sub, 2)(sub), 1u);
  using ResetFn = void (*)(void*);
  // Sets the count to zero without destroying the object. The following AddRef makes it 1, so the
  // Release after that is the last one.
  At<ResetFn>(sub, 3)(sub);
  EXPECT_EQ(sub->RefCount(), 0);
  sub->AddRef();
  EXPECT_EQ(At<RefFn>(sub, 2)(sub), 0u);  // destroyed: the sink's reference is gone
  EXPECT_EQ(sink->RefCount(), 1);
  sink->Release();
}

// StringValue: IStringValue slots 0-12, class operations 13-15, second interface slot 3.
TEST(StringValueSlots, AnswerAtTheirNumbers) {
  StringValue* v = QKCreate<StringValue>();
  // Slot calls go through this pointer, which is also the identity that the IUnknown query is
  // compared with further down.
  IStringValue* itf = v;
  using PutFn = HRESULT (*)(void*, BSTR);
  using GetTextFn = HRESULT (*)(void*, BSTR*);
  using GetBoolFn = HRESULT (*)(void*, VARIANT_BOOL*);
  using ClearFn = HRESULT (*)(void*);
  using GetIntFn = HRESULT (*)(void*, int*);
  using SetLenFn = HRESULT (*)(void*, LPCOLESTR, int);
  using CountFn = HRESULT (*)(void*, UINT*);
  BSTR in = qk::AllocBstr(u"hello");
  EXPECT_EQ(At<PutFn>(itf, 8)(itf, in), S_OK);
  // Freed before the text is read back, so the value must have copied it.
  SysFreeString(in);
  BSTR out = nullptr;
  EXPECT_EQ(At<GetTextFn>(itf, 7)(itf, &out), S_OK);
  EXPECT_EQ(std::u16string(qk::AsU16(out), SysStringLen(out)), u"hello");
  SysFreeString(out);
  // Starts as the opposite of the expected answer, so a method that writes nothing is noticed.
  VARIANT_BOOL empty = VARIANT_TRUE;
  EXPECT_EQ(At<GetBoolFn>(itf, 9)(itf, &empty), S_OK);
  EXPECT_EQ(empty, VARIANT_FALSE);
  int len = 0;
  EXPECT_EQ(At<GetIntFn>(itf, 11)(itf, &len), S_OK);
  EXPECT_EQ(len, 5);
  // Only the first 3 of the 6 characters are taken.
  EXPECT_EQ(At<SetLenFn>(itf, 12)(itf, qk::AsOle(u"abcdef"), 3), S_OK);
  EXPECT_EQ(v->Length(), 3);
  EXPECT_EQ(At<ClearFn>(itf, 10)(itf), S_OK);
  EXPECT_EQ(v->Length(), 0);
  // 7 is neither of the possible answers, so the slot must have written the count.
  UINT count = 7;
  EXPECT_EQ(At<CountFn>(itf, 3)(itf, &count), S_OK);
  EXPECT_EQ(count, QK_COM_NATIVE_DISPATCH ? 1u : 0u);
  using MapFn = const QKInterfaceMapEntry* (*)(void*);
  EXPECT_EQ(At<MapFn>(itf, 14)(itf), StringValue::InterfaceMap());

  // The second interface lies after the count, in front of the text.
  void* second = nullptr;
  ASSERT_EQ(v->QueryInterface(IID_IStringValueClass, &second), S_OK);
  // One pointer for the method table, then the 32-bit count padded to pointer size: 16 bytes where
  // pointers have 8.
  EXPECT_EQ(static_cast<char*>(second) - reinterpret_cast<char*>(v), 2 * static_cast<ptrdiff_t>(sizeof(void*)));
  GUID id{};
  using ClassIdFn = HRESULT (*)(void*, GUID*);
  EXPECT_EQ(At<ClassIdFn>(second, 3)(second, &id), S_OK);
  EXPECT_TRUE(IsEqualGUID(id, CLSID_StringValue));
  void* back = nullptr;
  ASSERT_EQ(At<QiFn>(second, 0)(second, IID_IUnknown, &back), S_OK);
  // COM identity: asking for IUnknown through the second interface must give the same pointer as
  // the first.
  EXPECT_EQ(back, itf);
  // Gives back the references of the two queries, each through the interface pointer it came with.
  At<RefFn>(second, 2)(second);
  At<RefFn>(back, 2)(back);

  void* disp = nullptr;
  HRESULT hr = v->QueryInterface(IID_IDispatch, &disp);
#if QK_COM_NATIVE_DISPATCH
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(disp, itf);  // dual: IDispatch is the object's start
  static_cast<IUnknown*>(disp)->Release();
#else
  EXPECT_EQ(hr, E_NOINTERFACE);
  EXPECT_EQ(disp, nullptr);
#endif
  using SetFn = void (*)(void*, LONG);
  // Forces the count to 1 through the slot, so the Release below must report zero.
  At<SetFn>(itf, 15)(itf, 1);
  EXPECT_EQ(v->Release(), 0u);
}

TEST(MessageLogSlots, AnswerAtTheirNumbers) {
  MessageLog* log = QKCreate<MessageLog>();
  IMessageLog* itf = log;
  using SubFn = HRESULT (*)(void*, IUnknown*, LONG);
  using UnsubFn = HRESULT (*)(void*, IUnknown*);
  using PostTextFn = HRESULT (*)(void*, ULONG, LPCOLESTR, LONG, LONG);
  using PostErrFn = HRESULT (*)(void*, LONG, LONG);
  EXPECT_EQ(At<SubFn>(itf, 3)(itf, nullptr, 1), E_INVALIDARG);
  EXPECT_EQ(At<UnsubFn>(itf, 4)(itf, nullptr), E_INVALIDARG);
  EXPECT_EQ(At<SubFn>(itf, 5)(itf, nullptr, 1), E_INVALIDARG);  // SetLevel
  // Nobody is subscribed, and posting still succeeds.
  EXPECT_EQ(At<PostTextFn>(itf, 7)(itf, 1, qk::AsOle(u"x"), 0, 0), S_OK);
  EXPECT_EQ(At<PostErrFn>(itf, 8)(itf, 0, 0), S_OK);
  using MapFn = const QKInterfaceMapEntry* (*)(void*);
  EXPECT_EQ(At<MapFn>(itf, 10)(itf), MessageLog::InterfaceMap());

  void* disp = nullptr;
  HRESULT hr = log->QueryInterface(IID_IDispatch, &disp);
#if QK_COM_NATIVE_DISPATCH
  // A tear-off: its own identity, answering IUnknown with itself.
  ASSERT_EQ(hr, S_OK);
  // Unlike the string value, where IDispatch is the object itself, the log answers with a separate
  // object.
  EXPECT_NE(disp, static_cast<void*>(itf));
  void* unk = nullptr;
  ASSERT_EQ(static_cast<IUnknown*>(disp)->QueryInterface(IID_IUnknown, &unk), S_OK);
  EXPECT_EQ(unk, disp);
  static_cast<IUnknown*>(unk)->Release();
  UINT n = 0;
  EXPECT_EQ(static_cast<IDispatch*>(disp)->GetTypeInfoCount(&n), S_OK);
  EXPECT_EQ(n, 1u);
  ITypeInfo* ti = reinterpret_cast<ITypeInfo*>(1);
  // The type information count is 1, so index 0 is the only valid one.
  EXPECT_EQ(static_cast<IDispatch*>(disp)->GetTypeInfo(1, 0, &ti), DISP_E_BADINDEX);
  EXPECT_EQ(static_cast<IDispatch*>(disp)->GetTypeInfo(0, 0, nullptr), E_POINTER);
  // The tear-off keeps its owner alive.
  EXPECT_EQ(log->Release(), 1u);
  // The log lived only on the tear-off's reference, so neither pointer may be used after this.
  EXPECT_EQ(static_cast<IUnknown*>(disp)->Release(), 0u);
#else
  EXPECT_EQ(hr, E_NOINTERFACE);
  EXPECT_EQ(disp, nullptr);
  EXPECT_EQ(log->Release(), 0u);
#endif
}

TEST(LogMessageSlots, AnswerAtTheirNumbers) {
  LogMessage* m = QKCreate<LogMessage>();
  ILogMessage* itf = m;
  using GetFn = HRESULT (*)(void*, LONG*);
  // Slots 3 to 7 share one signature and can be checked in a loop; the slot number is printed with
  // a failure to tell them apart.
  for (int slot = 3; slot <= 7; ++slot) {
    LONG value = -7;
    EXPECT_EQ(At<GetFn>(itf, slot)(itf, &value), S_OK) << slot;
    // A fresh message reads zero throughout; the -7 put in beforehand shows that the getter really
    // wrote it.
    EXPECT_EQ(value, 0) << slot;
    EXPECT_EQ(At<GetFn>(itf, slot)(itf, nullptr), E_POINTER) << slot;
  }
  using TextFn = HRESULT (*)(void*, BSTR*);
  BSTR text = nullptr;
  EXPECT_EQ(At<TextFn>(itf, 8)(itf, &text), S_OK);
  ASSERT_NE(text, nullptr);  // an empty text is an allocated empty BSTR
  EXPECT_EQ(SysStringLen(text), 0u);
  SysFreeString(text);
  using ObjFn = HRESULT (*)(void*, IUnknown**);
  // Junk again, so the null below must come from the getter and not from the initial value.
  IUnknown* o = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(At<ObjFn>(itf, 9)(itf, &o), S_OK);
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(At<ObjFn>(itf, 10)(itf, nullptr), E_POINTER);
  using MapFn = const QKInterfaceMapEntry* (*)(void*);
  EXPECT_EQ(At<MapFn>(itf, 12)(itf), LogMessage::InterfaceMap());
  m->Release();
}

}  // namespace
