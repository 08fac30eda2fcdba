/*
 * Checks a waitable event object through its COM interface: reading and setting its state, waiting
 * on the handle it hands out, and reporting failed creation. Tests that need a live object hold it
 * in a small wrapper that creates it and releases it on destruction. State written with
 * put_Signaled is observed both through get_Signaled and by waiting on the handle, so the two
 * views have to agree.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auxsvc/objects/WaitableEvent.h"
#include "platform/ComStatus.h"
#include "support/FailAllocations.h"

using namespace qk::auxsvc;

namespace {

struct Ev {
  IWaitableEvent* e = nullptr;
  explicit Ev(LONG initial = 0) { EXPECT_EQ(CreateWaitableEvent(initial, &e), S_OK); }
  ~Ev() {
    if (e) e->Release();
  }
  VARIANT_BOOL Signaled() {
    // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a getter that returns S_OK without
    // writing fails the comparisons.
    VARIANT_BOOL b = 7;
    EXPECT_EQ(e->get_Signaled(&b), S_OK);
    return b;
  }
  qk::platform::EventHandle Handle() {
    LONGLONG h = 0;
    EXPECT_EQ(e->get_Handle(&h), S_OK);
    return reinterpret_cast<qk::platform::EventHandle>(static_cast<intptr_t>(h));
  }
};

TEST(WaitableEvent, ManualResetStates) {
  Ev ev;
  EXPECT_EQ(ev.Signaled(), VARIANT_FALSE);
  EXPECT_EQ(ev.e->put_Signaled(VARIANT_TRUE), S_OK);
  EXPECT_EQ(ev.Signaled(), VARIANT_TRUE);
  EXPECT_EQ(ev.Signaled(), VARIANT_TRUE);  // testing does not consume the signal
  EXPECT_EQ(ev.e->put_Signaled(1), S_OK);
  EXPECT_EQ(ev.e->put_Signaled(VARIANT_FALSE), S_OK);
  EXPECT_EQ(ev.Signaled(), VARIANT_FALSE);
  // A nonzero start value such as 5 must read back as VARIANT_TRUE, not as 5.
  Ev on(5);
  EXPECT_EQ(on.Signaled(), VARIANT_TRUE);
  EXPECT_NE(on.Handle(), nullptr);
  EXPECT_EQ(ev.e->get_Signaled(nullptr), E_POINTER);
  EXPECT_EQ(ev.e->get_Handle(nullptr), E_POINTER);
}

TEST(WaitableEvent, AThreadWaitingOnTheHandleWakes) {
  Ev ev;
  qk::platform::EventHandle h = ev.Handle();
  std::atomic<int> woke{0};
  std::thread waiter([&] {
    if (qk::platform::WaitEvent(h, 10000)) woke = 1;
  });
  // Gives the waiter time to block. If it starts late, the zero check still holds, so a slow
  // machine cannot fail it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(woke.load(), 0);
  ASSERT_EQ(ev.e->put_Signaled(VARIANT_TRUE), S_OK);
  waiter.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(ev.Signaled(), VARIANT_TRUE);  // still set for the next waiter
  ASSERT_EQ(ev.e->put_Signaled(VARIANT_FALSE), S_OK);
  EXPECT_FALSE(qk::platform::WaitEvent(h, 10));
}

TEST(WaitableEvent, CreationFailureIsReported) {
  SetEventCreatorForTesting([](bool, HRESULT* status) -> qk::platform::EventHandle {
    *status = HRESULT_FROM_WIN32(8);  // not enough memory
    return nullptr;
  });
  // A non-null start value shows that failure itself writes null to the output.
  IWaitableEvent* e = reinterpret_cast<IWaitableEvent*>(1);
  EXPECT_EQ(CreateWaitableEvent(0, &e), HRESULT_FROM_WIN32(8));
  EXPECT_EQ(e, nullptr);
  // Removes the failing creator, so the allocation failures below are what produces E_OUTOFMEMORY.
  SetEventCreatorForTesting(nullptr);
  EXPECT_EQ(CreateWaitableEvent(0, nullptr), E_POINTER);
  for (qk::AllocationFailures mode : qk::test::kFailureModes) {
    qk::test::FailAllocations scope(0, mode);
    e = reinterpret_cast<IWaitableEvent*>(1);
    EXPECT_EQ(CreateWaitableEvent(0, &e), E_OUTOFMEMORY);
    EXPECT_EQ(e, nullptr);
  }
}

}  // namespace
