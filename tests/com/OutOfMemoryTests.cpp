// Every allocation of the string values, the message log and the object factory fails in turn: the
// call answers E_OUTOFMEMORY (or null) and leaves every object as it was; the leak checker sees the
// rest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/AuxStringValue.h"
#include "com/MessageLog.h"
#include "com/StringValue.h"
#include "support/FailAllocations.h"

using namespace qk;
using namespace qk::com;

namespace {

using namespace qk::test;

constexpr IID IID_IOomTestSink = qk::GuidLiteral("5C1E7A90-3B2D-4F61-9E08-7A4D2B6C1F35");

// Keeps only the texts, which is enough to tell whether a post arrived and how often.
class TextSink : public QKComObject<TextSink, ILogSink> {
 public:
  STDMETHODIMP OnMessage(ULONG, ILogMessage* message) override {
    BSTR text = nullptr;
    message->GetText(&text);
    received.emplace_back(qk::AsU16(text), SysStringLen(text));
    SysFreeString(text);
    return S_OK;
  }
  static const QKInterfaceMapEntry* InterfaceMap() {
    static const QKInterfaceMapEntry map[] = {QK_INTERFACE_ENTRY(TextSink, ILogSink, IID_IOomTestSink),
                                              QK_INTERFACE_MAP_END};
    return map;
  }
  std::vector<std::u16string> received;
};

// Can start empty so that a creating function may fill p through its address; the null check
// covers a creation that left it null.
template <class T>
struct Held {
  T* p = nullptr;
  Held() = default;
  explicit Held(T* object) : p(object) {}
  ~Held() {
    if (p) p->Release();
  }
  T* operator->() { return p; }
};

// Takes the length from the value instead of searching for a terminator, and reads a null text
// pointer as empty.
std::u16string TextOf(StringValue* v) { return std::u16string(v->Text() ? v->Text() : u"", size_t(v->Length())); }

TEST(OutOfMemory, StringValueCreationFailsWithoutAnObject) {
  for (AllocationFailures mode : kFailureModes) {
    // The walk repeats the trial with a different n, which picks the allocation to fail. The value
    // is declared inside the lambda so that each trial starts afresh.
    const int64_t allocations = WalkAllocationFailures([&](int64_t n) {
      StringValue* value = nullptr;
      return RunTrial(n, mode, [&] { return AuxServices::CreateStringValue(u"text", &value) == S_OK; },
                      [&](bool failed, bool ok) {
                        // A text that cannot grow in place goes to a fresh block.
                        if (mode == AllocationFailures::kFromThenOn) {
                          // When allocations keep failing no fallback can help, so an injected
                          // failure must show in the result. After a single failure the call may
                          // still succeed through its second try.
                          EXPECT_EQ(ok, !failed);
                        }
                        // The out pointer is set exactly when the call succeeds; a failed creation
                        // must not hand back a half-built object.
                        ASSERT_EQ(value != nullptr, ok);
                        if (value) {
                          EXPECT_EQ(TextOf(value), u"text");
                          value->Release();
                        }
                      });
    });
    EXPECT_EQ(allocations, 2);  // the object, its text (a fallback after the failed first try)
  }
}

// Growing in place, moving to a fresh block, and a source inside the old text.
TEST(OutOfMemory, StringValueKeepsItsTextWhenSettingFails) {
  struct Case {
    const char* name;
    std::function<HRESULT(StringValue*)> op;
    std::u16string expected;
  };
  // Far longer than the five characters the value starts with, so the old text's size cannot be
  // enough.
  const std::u16string longText(600, u'x');
  // A length of -1 takes the whole source up to its terminator. The \"own tail\" case reads from
  // inside the text being replaced: from \"abc d\", offset 2 and length 3 give \"c d\", which
  // comes out wrong if the old text is freed or overwritten before it is copied.
  const std::vector<Case> cases = {
      {"longer", [&](StringValue* v) { return v->SetTextLen(qk::AsOle(longText.c_str()), -1); }, longText},
      {"own tail", [](StringValue* v) { return v->SetTextLen(qk::AsOle(v->Text() + 2), 3); }, u"c d"},
      {"through the script property",
       [](StringValue* v) {
         BSTR b = SysAllocString(qk::AsOle(u"from a script"));
         const HRESULT hr = v->put_Text(b);
         SysFreeString(b);
         return hr;
       },
       u"from a script"},
  };
  for (const Case& c : cases) {
    for (AllocationFailures mode : kFailureModes) {
      SCOPED_TRACE(c.name);
      WalkAllocationFailures([&](int64_t n) {
        Held<StringValue> v;
        // The starting value is made before RunTrial, because its creation has to succeed for the
        // trial to mean anything.
        EXPECT_EQ(AuxServices::CreateStringValue(u"abc d", &v.p), S_OK);
        HRESULT hr = S_OK;
        // The trial itself reports only true or false, so hr is kept outside the lambdas for the
        // check to read the exact code.
        return RunTrial(n, mode, [&] { return (hr = c.op(v.p)) == S_OK; }, [&](bool failed, bool ok) {
          if (!ok) {
            EXPECT_TRUE(failed);
            EXPECT_EQ(hr, E_OUTOFMEMORY);
            // The old text must still be there in full: a setter may not give up its block before
            // the new one is filled.
            EXPECT_EQ(TextOf(v.p), u"abc d");
          } else {
            EXPECT_EQ(TextOf(v.p), c.expected);
          }
          if (mode == AllocationFailures::kFromThenOn) {
            EXPECT_EQ(ok, !failed);
          }
        });
      });
    }
  }
}

// A subscription that fails is not there; a post that fails reaches nobody, keeps no references to
// its objects and leaves the pool usable.
TEST(OutOfMemory, MessageLogFailsWholly) {
  struct Case {
    const char* name;
    int pooled;  // messages the pool holds (busy ones) before the call
    std::function<HRESULT(MessageLog*, TextSink*, IUnknown*)> op;
  };
  // The object handed to these calls is a sink that is not subscribed, so its reference count
  // shows anything a failed call left behind. The post into an empty pool passes it twice, which
  // means two references to undo.
  const std::vector<Case> cases = {
      {"subscribe", 0, [](MessageLog* log, TextSink*, IUnknown* other) { return log->Subscribe(other, -1); }},
      {"post into an empty pool", 0,
       [](MessageLog* log, TextSink*, IUnknown* object) {
         return log->Post(1, qk::AsOle(u"message"), 1, 2, 3, object, 4, object);
       }},
      {"post into a pooled message", 1,
       [](MessageLog* log, TextSink*, IUnknown* object) {
         return log->Post(1, qk::AsOle(u"message"), 1, 2, 3, object, 4, nullptr);
       }},
      {"post the text of an error", 0, [](MessageLog* log, TextSink*, IUnknown*) { return log->PostError(5, 0); }},
  };
  for (const Case& c : cases) {
    for (AllocationFailures mode : kFailureModes) {
      SCOPED_TRACE(c.name);
      const int64_t allocations = WalkAllocationFailures([&](int64_t n) {
        Held<MessageLog> log(QKCreate<MessageLog>());
        Held<TextSink> sink(QKCreate<TextSink>()), other(QKCreate<TextSink>());
        EXPECT_EQ(log->Subscribe(sink.p, -1), S_OK);
        // An earlier post leaves its message in the pool, so the call under trial can reuse it
        // instead of creating one.
        for (int i = 0; i < c.pooled; ++i) EXPECT_EQ(log->PostText(1, qk::AsOle(u"earlier"), 0, 0), S_OK);
        // Drops the earlier texts, so whatever is recorded from here on comes from the call under
        // trial.
        sink->received.clear();
        // Both baselines are taken after the setup and before the trial, since the checks compare
        // against them.
        const LONG otherRefs = other->RefCount();
        const uint32_t pool = log->PoolSize();
        HRESULT hr = S_OK;
        return RunTrial(n, mode, [&] { return (hr = c.op(log.p, sink.p, other.p)) == S_OK; },
                        [&](bool failed, bool ok) {
                          // The pool's growth has a fallback; the rest has none.
                          if (mode == AllocationFailures::kFromThenOn) {
                            EXPECT_EQ(ok, !failed);
                          }
                          if (ok) return;
                          EXPECT_EQ(hr, E_OUTOFMEMORY);
                          EXPECT_TRUE(sink->received.empty());
                          EXPECT_EQ(other->RefCount(), otherRefs);
                          // A message created before a later step failed may stay in the pool, but
                          // not more than that one.
                          EXPECT_LE(log->PoolSize(), pool + 1);
                          // Still subscribed once, and only the one sink.
                          EXPECT_EQ(log->Unsubscribe(other.p), S_FALSE);
                          EXPECT_EQ(log->PostText(1, qk::AsOle(u"after"), 0, 0), S_OK);
                          // Exactly one text proves that the log still works, that the sink is
                          // listed once and that nothing of the failed post is delivered late.
                          EXPECT_EQ(sink->received, std::vector<std::u16string>{u"after"});
                        });
      });
      // Guards against a walk that never met an allocation. A pooled message saves creating one,
      // so one allocation is enough there and two are expected otherwise.
      EXPECT_GE(allocations, c.pooled ? 1 : 2);
    }
  }
}

#if QK_COM_NATIVE_DISPATCH
// The IDispatch tear-off of an object with type information.
TEST(OutOfMemory, DispatchTearOffFailsToNoInterface) {
  // A single failed allocation is enough here, because this path has no second try.
  WalkAllocationFailures([&](int64_t n) {
    Held<MessageLog> log(QKCreate<MessageLog>());
    IDispatch* dispatch = nullptr;
    HRESULT hr = S_OK;
    return RunTrial(n, AllocationFailures::kOnce,
                    [&] { return (hr = log->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))) == S_OK; },
                    [&](bool failed, bool ok) {
                      EXPECT_EQ(ok, !failed);
                      if (ok) {
                        dispatch->Release();
                      } else {
                        // Running out of memory is reported as a missing interface on this path,
                        // unlike the E_OUTOFMEMORY of the other calls, and the out pointer is
                        // null.
                        EXPECT_EQ(hr, E_NOINTERFACE);
                        EXPECT_EQ(dispatch, nullptr);
                      }
                      // Holds for both outcomes: the released tear-off gave back its reference to
                      // the log, and the failed one kept none.
                      EXPECT_EQ(log->RefCount(), 1);
                    });
  });
}
#endif

}  // namespace
