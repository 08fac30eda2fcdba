// com::ReleaseHeld, the one way holders drop what they hold: a chain of any length goes on a small stack,
// holder before held, and a queue that cannot grow still drops every reference.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "com/HeldRelease.h"
#include "com/QKComObject.h"
#include "support/FailAllocations.h"
#include "support/OutsideObject.h"
#include "support/SmallStack.h"

using namespace qk;
using namespace qk::com;

namespace {

constexpr IID IID_IHeldReleaseLink = qk::GuidLiteral("0E6C2B41-93D7-4A58-8F1E-5B27C4D9A630");

// Holds one object and records its own end.
class Link : public QKComObject<Link, IUnknown> {
 public:
  Link(int id, std::vector<int>* ended) : id_(id), ended_(ended) {}
  ~Link() {
    ended_->push_back(id_);
    ReleaseHeld(held_);
  }
  void Hold(IUnknown* object) {
    object->AddRef();
    held_ = object;
  }
  static const QKInterfaceMapEntry* InterfaceMap() {
    static const QKInterfaceMapEntry map[] = {QK_INTERFACE_ENTRY(Link, IUnknown, IID_IHeldReleaseLink),
                                              QK_INTERFACE_MAP_END};
    return map;
  }

 private:
  int id_;
  std::vector<int>* ended_;
  IUnknown* held_ = nullptr;
};

// links[i] holds links[i + 1]; only the head keeps a reference from outside.
Link* MakeChain(int n, std::vector<int>* ended) {
  std::vector<Link*> links;
  for (int i = 0; i < n; ++i) links.push_back(QKCreate<Link>(i, ended));
  for (int i = 0; i + 1 < n; ++i) {
    links[i]->Hold(links[i + 1]);
    links[i + 1]->Release();
  }
  return links[0];
}

TEST(ReleaseHeld, ChainsOfAnyLengthGoHolderFirstOnASmallStack) {
  constexpr int kLinks = 200000;
  std::vector<int> ended;
  ended.reserve(kLinks);
  ASSERT_TRUE(RunOnSmallStack(
      [&] {
        Link* head = MakeChain(kLinks, &ended);
        ReleaseHeld(static_cast<IUnknown*>(nullptr));  // nothing to drop
        head->Release();
      },
      256 * 1024));
  ASSERT_EQ(ended.size(), size_t(kLinks));
  for (int i = 0; i < kLinks; ++i) ASSERT_EQ(ended[i], i);
}

// Another maker's object whose Release throws once it is let go; it holds the rest of a chain.
class ThrowingHolder final : public test::OutsideObject<IUnknown> {
 public:
  explicit ThrowingHolder(IUnknown* held) : held_(held) {}
  ~ThrowingHolder() override { held_->Release(); }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = OutsideObject::Release();
    if (n == 0) throw std::runtime_error("release failed");
    return n;
  }

 private:
  IUnknown* held_;
};

TEST(ReleaseHeld, AThrowingReleaseStopsNothing) {
  std::vector<int> ended;
  Link* head = QKCreate<Link>(-1, &ended);
  auto* thrower = new ThrowingHolder(MakeChain(50, &ended));  // takes the chain's reference
  head->Hold(thrower);
  thrower->Release();
  head->Release();
  EXPECT_EQ(ended.size(), 51u);
}

// The queue lives on the allocator: when it cannot grow, the reference is dropped at once, one level
// deeper, and nothing is lost.
TEST(ReleaseHeld, AQueueThatCannotGrowStillDropsEveryReference) {
  constexpr int kLinks = 300;
  for (AllocationFailures mode : test::kFailureModes) {
    const int64_t trials = test::WalkAllocationFailures([&](int64_t n) {
      std::vector<int> ended;
      ended.reserve(kLinks);
      Link* head = MakeChain(kLinks, &ended);
      bool hit;
      {
        test::FailAllocations scope(n, mode);
        head->Release();
        hit = scope.Hit();
      }
      EXPECT_EQ(ended.size(), size_t(kLinks));
      return hit;
    });
    EXPECT_GT(trials, 0);
  }
}

}  // namespace
