/*
 * Checks the reference-counted string holder and the exceptions that carry a COM status. Strings
 * are built from a pointer and a length, then copied, moved and assigned, and comparing text
 * pointers shows that the holders share one text. The error tests raise a status, catch it as
 * ComError and read back the status and the error information, which is null in both cases.
 */
#include "qkcrt/QKComSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

using namespace qk;

namespace {

TEST(MakeBstrT, TakesTheTextAndTheLow31BitsOfTheLength) {
  const char16_t text[] = u"abc\0def";
  struct Case {
    int32_t length;
    uint32_t expected;
  };
  // 7 reaches past the embedded null, so the length decides, not the terminator. 0x80000002 loses
  // its top bit and gives 2, and 0 still gives a non-null, empty string.
  for (const Case& c : {Case{3, 3}, Case{7, 7}, Case{0, 0}, Case{int32_t(0x80000002u), 2}}) {
    SCOPED_TRACE(c.length);
    BstrT holder = MakeBstrT(text, c.length);
    ASSERT_NE(holder.Get(), nullptr);
    EXPECT_EQ(holder.Length(), c.expected);
    EXPECT_EQ(std::memcmp(holder.Get(), text, c.expected * sizeof(char16_t)), 0);
    EXPECT_EQ(holder.Get()[c.expected], u'\0');
  }
}

TEST(MakeBstrT, CopiesShareOneTextAcrossThreads) {
  BstrT original = MakeBstrT(u"shared", 6);
  const BSTR text = original.Get();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // All threads copy and drop holders of one text at once, so a count that was not updated
      // atomically could free it early.
      for (int i = 0; i < 2000; ++i) {
        BstrT copy = original;
        BstrT moved = std::move(copy);
        EXPECT_EQ(moved.Get(), text);
        EXPECT_EQ(copy.Get(), nullptr);
      }
    });
  for (auto& th : threads) th.join();
  BstrT other = MakeBstrT(u"x", 1);
  other = original;
  EXPECT_EQ(other.Get(), text);
}

TEST(ComError, CarriesTheStatus) {
  try {
    RaiseComError(E_OUTOFMEMORY);
    FAIL() << "RaiseComError returned";
  } catch (const ComError& e) {
    EXPECT_EQ(e.Status(), E_OUTOFMEMORY);
    EXPECT_EQ(e.ErrorInfo(), nullptr);
  }
}

// An object with no error information support gives an exception without information.
struct PlainObject : IUnknown {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  // The count never reaches 0, which suits an object that lives on the stack.
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

TEST(ComError, WithInfoFromAnObjectWithoutSupportHasNoInfo) {
  PlainObject object;
  try {
    RaiseComErrorWithInfo(E_FAIL, &object, IID_IUnknown);
    FAIL() << "RaiseComErrorWithInfo returned";
  } catch (const ComError& e) {
    EXPECT_EQ(e.Status(), E_FAIL);
    EXPECT_EQ(e.ErrorInfo(), nullptr);
  }
}

}  // namespace
