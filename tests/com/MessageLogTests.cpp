/*
 * Drives a message log through its public calls and compares what recording sinks receive with
 * what was posted. The usual path is to create a log and sinks, subscribe each sink with a level,
 * post, and then read the recorded messages, the highest level, the pool size or the reference
 * counts. Delivery runs inside the posting call, so single-threaded tests check the results
 * straight after it. A hook called from within OnMessage lets a sink unsubscribe, post again or
 * query objects in the middle of a delivery. The last test posts and subscribes from several
 * threads at once and counts with atomics instead of recording.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "com/ErrorFacility.h"
#include "com/MessageLog.h"

using namespace qk;
using namespace qk::com;

namespace {

constexpr IID IID_ITestSink = qk::GuidLiteral("0B9E5D1C-2A44-4B7E-8F36-6D2C1E0A9B71");

struct Received {
  ULONG level;
  std::u16string text;
  LONG code;
  LONG param1;
};

class Sink : public QKComObject<Sink, ILogSink> {
 public:
  // Stores the message before calling the hook, so when a hook posts again the outer message is
  // already recorded and the nested one follows it.
  STDMETHODIMP OnMessage(ULONG level, ILogMessage* message) override {
    Received r{level, u"", 0, 0};
    BSTR text = nullptr;
    EXPECT_EQ(message->GetText(&text), S_OK);
    // The length comes from the BSTR itself, so embedded nulls would survive; the copy must be
    // made before the string is freed.
    r.text.assign(qk::AsU16(text), SysStringLen(text));
    SysFreeString(text);
    message->GetCode(&r.code);
    message->GetParam1(&r.param1);
    received.push_back(r);
    count.fetch_add(1, std::memory_order_relaxed);
    if (onMessage) onMessage(message);
    return S_OK;
  }
  static const QKInterfaceMapEntry* InterfaceMap() {
    static const QKInterfaceMapEntry map[] = {QK_INTERFACE_ENTRY(Sink, ILogSink, IID_ITestSink),
                                              QK_INTERFACE_MAP_END};
    return map;
  }

  // A plain vector without a lock, so this sink suits only tests that post from one thread.
  std::vector<Received> received;
  std::atomic<int> count{0};
  std::function<void(ILogMessage*)> onMessage;
};

// Owns the reference that creation hands out and releases it at scope end. A test therefore
// expects RefCount() == 1 once the log has dropped its own references.
template <class T>
struct Ref {
  T* p = QKCreate<T>();
  ~Ref() {
    if (p) p->Release();
  }
  T* operator->() { return p; }
};

TEST(MessageLog, PostsNothingWhenNoSubscriberWouldTakeIt) {
  Ref<MessageLog> log;
  Ref<Sink> sink;
  EXPECT_EQ(log->PostText(1, qk::AsOle(u"nobody"), 0, 0), S_OK);
  ASSERT_EQ(log->Subscribe(sink.p, 1), S_OK);
  // Level 3 is above the subscription's 1, so the post succeeds without delivering.
  EXPECT_EQ(log->PostText(3, qk::AsOle(u"too detailed"), 0, 0), S_OK);
  EXPECT_EQ(log->PoolSize(), 0u);  // no message was taken
  EXPECT_EQ(log->PostText(1, qk::AsOle(u"an error"), 4, 5), S_OK);
  // The message stays in the pool after its delivery, so the size is 1 although nothing is in use
  // now.
  EXPECT_EQ(log->PoolSize(), 1u);
  ASSERT_EQ(sink->received.size(), 1u);
  EXPECT_EQ(sink->received[0].text, u"an error");
  // PostText takes param1 before the code: of the arguments 4, 5 the first is param1 and the
  // second the code.
  EXPECT_EQ(sink->received[0].param1, 4);
  EXPECT_EQ(sink->received[0].code, 5);
}

TEST(MessageLog, SubscribingTwiceIsRefused) {
  Ref<MessageLog> log;
  Ref<Sink> sink;
  ASSERT_EQ(log->Subscribe(sink.p, 2), S_OK);
  // HRESULT is signed, so the cast lets it be compared with a constant whose top bit is set. The
  // repeated call is a failure, not a quiet S_FALSE.
  EXPECT_EQ(static_cast<uint32_t>(log->Subscribe(sink.p, 2)), 0x800700B7u);
  EXPECT_EQ(log->Unsubscribe(sink.p), S_OK);
  // S_FALSE is a success code: removing a sink that is not there is told apart from S_OK but is no
  // error.
  EXPECT_EQ(log->Unsubscribe(sink.p), S_FALSE);
  EXPECT_EQ(log->Subscribe(sink.p, 2), S_OK);
  EXPECT_EQ(log->SetLevel(sink.p, 3), S_OK);
  // The level was raised from 2 to 3, so this post is now admitted; a null text is accepted too.
  EXPECT_EQ(log->PostText(3, nullptr, 0, 0), S_OK);
  EXPECT_EQ(sink->received.size(), 1u);
  Ref<Sink> stranger;
  EXPECT_EQ(log->SetLevel(stranger.p, 3), E_INVALIDARG);
}

TEST(MessageLog, LevelsAdmitUpToTheirValue) {
  Ref<MessageLog> log;
  Ref<Sink> errors, all;
  ASSERT_EQ(log->Subscribe(errors.p, 1), S_OK);
  ASSERT_EQ(log->Subscribe(all.p, -5), S_OK);  // negative: all levels
  // Negative levels are stored as -1: -5 taken as it stands would read 0xFFFFFFFB here.
  EXPECT_EQ(log->HighestLevel(), 0xFFFFFFFFu);
  // The sink at level 1 admits only the first of these four; the other admits them all.
  for (ULONG level : {1u, 2u, 3u, 1000u}) log->PostText(level, qk::AsOle(u"m"), 0, 0);
  EXPECT_EQ(errors->received.size(), 1u);
  EXPECT_EQ(all->received.size(), 4u);
  // After the only -1 subscription goes, the highest level is the others' largest; with none, 0.
  ASSERT_EQ(log->Unsubscribe(all.p), S_OK);
  EXPECT_EQ(log->HighestLevel(), 1u);
  ASSERT_EQ(log->Unsubscribe(errors.p), S_OK);
  EXPECT_EQ(log->HighestLevel(), 0u);
}

TEST(MessageLog, SinkThatUnsubscribesItselfFinishesTheMessage) {
  Ref<MessageLog> log;
  Ref<Sink> quitter, stayer;
  ASSERT_EQ(log->Subscribe(quitter.p, -1), S_OK);
  ASSERT_EQ(log->Subscribe(stayer.p, -1), S_OK);
  MessageLog* raw = log.p;
  quitter->onMessage = [&](ILogMessage* m) {
    // The call comes from inside the sink's own callback, so the log must cope with its list
    // changing while it is delivering.
    EXPECT_EQ(raw->Unsubscribe(quitter.p), S_OK);
    BSTR t = nullptr;
    EXPECT_EQ(m->GetText(&t), S_OK);  // the message is still whole
    EXPECT_EQ(std::u16string(qk::AsU16(t), SysStringLen(t)), u"first");
    SysFreeString(t);
  };
  log->PostText(2, qk::AsOle(u"first"), 0, 0);
  log->PostText(2, qk::AsOle(u"second"), 0, 0);
  EXPECT_EQ(quitter->received.size(), 1u);
  EXPECT_EQ(stayer->received.size(), 2u);
  EXPECT_EQ(quitter->RefCount(), 1);  // the log let go of it
}

TEST(MessageLog, UnsubscribingALaterSinkDuringDeliverySkipsIt) {
  Ref<MessageLog> log;
  Ref<Sink> first, second;
  ASSERT_EQ(log->Subscribe(first.p, -1), S_OK);
  ASSERT_EQ(log->Subscribe(second.p, -1), S_OK);
  MessageLog* raw = log.p;
  // Relies on delivery in the order of subscription: were the second sink called first, it would
  // already have its message when this hook removes it.
  first->onMessage = [&](ILogMessage*) { raw->Unsubscribe(second.p); };
  log->PostText(1, qk::AsOle(u"x"), 0, 0);
  EXPECT_EQ(second->received.size(), 0u);
}

TEST(MessageLog, NestedPostsTakeTheirOwnMessages) {
  Ref<MessageLog> log;
  Ref<Sink> sink;
  ASSERT_EQ(log->Subscribe(sink.p, -1), S_OK);
  MessageLog* raw = log.p;
  ILogMessage* outer = nullptr;
  sink->onMessage = [&](ILogMessage* m) {
    // The first call stores its message and posts again; the nested call finds outer set and takes
    // the other branch, so the recursion stops after one step.
    if (!outer) {
      outer = m;
      raw->PostText(2, qk::AsOle(u"inner"), 0, 0);
      // The outer message is untouched by the nested post.
      BSTR t = nullptr;
      m->GetText(&t);
      EXPECT_EQ(std::u16string(qk::AsU16(t), SysStringLen(t)), u"outer");
      SysFreeString(t);
    } else {
      EXPECT_NE(m, outer);
    }
  };
  log->PostText(1, qk::AsOle(u"outer"), 0, 0);
  // The outer message is still in use when the nested post needs one, so the pool has to hold two.
  EXPECT_EQ(log->PoolSize(), 2u);
  ASSERT_EQ(sink->received.size(), 2u);
  EXPECT_EQ(sink->received[0].text, u"outer");
  EXPECT_EQ(sink->received[1].text, u"inner");
}

TEST(MessageLog, ObjectsAreHeldOnlyDuringTheDelivery) {
  Ref<MessageLog> log;
  Ref<Sink> sink, payload;
  ASSERT_EQ(log->Subscribe(sink.p, -1), S_OK);
  sink->onMessage = [&](ILogMessage* m) {
    IUnknown* o = nullptr;
    EXPECT_EQ(m->GetObject1(&o), S_OK);
    EXPECT_EQ(o, static_cast<IUnknown*>(payload.p));
    // The getter hands out a reference of its own, which must be released or the final count would
    // be 2.
    if (o) o->Release();
    EXPECT_EQ(m->GetObject2(&o), S_OK);
    // A null object comes back as null with S_OK, and it overwrites the pointer left from the
    // first getter.
    EXPECT_EQ(o, nullptr);
  };
  EXPECT_EQ(log->Post(2, qk::AsOle(u"with object"), 1, 2, 3, payload.p, 4, nullptr), S_OK);
  // The pooled message outlives the call, so it must have dropped its reference to the payload by
  // the time Post returns.
  EXPECT_EQ(payload->RefCount(), 1);
}

TEST(MessageLog, PostErrorUsesTheCodesText) {
  qk::err::RegisterStartupFacilities();
  Ref<MessageLog> log;
  Ref<Sink> sink;
  ASSERT_EQ(log->Subscribe(sink.p, -1), S_OK);
  // The expected level follows the code's leading hex digit: 8 gives level 1, 4 gives 2 and 0
  // gives 3. The texts are looked up, hence the registration beforehand.
  EXPECT_EQ(log->PostError(static_cast<LONG>(0x82141008u), 9), S_OK);
  EXPECT_EQ(log->PostError(0, 0), S_OK);
  EXPECT_EQ(log->PostError(static_cast<LONG>(0x4214100Bu), 0), S_OK);
  ASSERT_EQ(sink->received.size(), 3u);
  EXPECT_EQ(sink->received[0].level, 1u);
  EXPECT_EQ(sink->received[0].text, u"Wrong password.");
  EXPECT_EQ(sink->received[0].param1, 9);
  EXPECT_EQ(sink->received[0].code, static_cast<LONG>(0x82141008u));
  EXPECT_EQ(sink->received[1].level, 3u);
  EXPECT_EQ(sink->received[1].text, u"Success");
  EXPECT_EQ(sink->received[2].level, 2u);
  qk::err::UnregisterStartupFacilities();
}

// Posting from many threads while others subscribe and unsubscribe: every message that a permanent
// subscriber admits reaches it, nothing is lost or delivered twice, and the lists stay whole.
TEST(MessageLog, ConcurrentPostingAndSubscribing) {
  Ref<MessageLog> log;
  // OnMessage runs on several posting threads at once, so this sink keeps an atomic count and no
  // list.
  struct CountingSink : QKComObject<CountingSink, ILogSink> {
    std::atomic<int> n{0};
    STDMETHODIMP OnMessage(ULONG, ILogMessage* m) override {
      LONG code = 0;
      m->GetCode(&code);
      EXPECT_EQ(code, 42);
      n.fetch_add(1);
      return S_OK;
    }
    static const QKInterfaceMapEntry* InterfaceMap() {
      static const QKInterfaceMapEntry map[] = {QK_INTERFACE_ENTRY(CountingSink, ILogSink, IID_ITestSink),
                                                QK_INTERFACE_MAP_END};
      return map;
    }
  };
  CountingSink* permanent = QKCreate<CountingSink>();
  ASSERT_EQ(log->Subscribe(permanent, -1), S_OK);
  constexpr int kPosters = 4, kPosts = 2000, kChurners = 3, kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kPosters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i) EXPECT_EQ(log->PostText(2, qk::AsOle(u"concurrent"), i, 42), S_OK);
    });
  }
  for (int t = 0; t < kChurners; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        CountingSink* s = QKCreate<CountingSink>();
        // The levels cycle through 0 to 3 while the posts have level 2, so rounds with 0 or 1
        // admit nothing and rounds with 2 or 3 join the deliveries.
        EXPECT_EQ(log->Subscribe(s, i % 4), S_OK);
        EXPECT_EQ(log->Unsubscribe(s), S_OK);
        s->Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 posters times 2000 posts make 8000 deliveries; a lost or repeated one changes the sum.
  EXPECT_EQ(permanent->n.load(), kPosters * kPosts);
  EXPECT_EQ(log->HighestLevel(), 0xFFFFFFFFu);
  // A poster has one message in use at a time and these sinks never post back, so no more than 4
  // are needed together.
  EXPECT_LE(log->PoolSize(), static_cast<uint32_t>(kPosters));
  EXPECT_EQ(log->Unsubscribe(permanent), S_OK);
  EXPECT_EQ(permanent->RefCount(), 1);
  permanent->Release();
}

}  // namespace
