// com::ReleaseHeld, the one way holders drop what they hold: a chain of any length goes on a small stack,
// holder before held, without allocating, and a queue that cannot grow still drops every reference
// without a recursion per link.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "com/HeldRelease.h"
#include "com/QKComObject.h"
#include "qkcrt/QKMemory.h"
#include "support/FailAllocations.h"
#include "support/OutsideObject.h"
#include "support/SmallStack.h"

using namespace qk;
using namespace qk::com;

namespace {

constexpr IID IID_IHeldReleaseLink = qk::GuidLiteral("0E6C2B41-93D7-4A58-8F1E-5B27C4D9A630");

// Holds objects and records its own end.
class Link : public QKComObject<Link, IUnknown> {
 public:
  Link(int id, std::vector<int>* ended) : id_(id), ended_(ended) {}
  ~Link() {
    ended_->push_back(id_);
    for (IUnknown* object : held_) ReleaseHeld(object);
  }
  void Hold(IUnknown* object) {
    object->AddRef();
    held_.push_back(object);
  }
  static const QKInterfaceMapEntry* InterfaceMap() {
    static const QKInterfaceMapEntry map[] = {QK_INTERFACE_ENTRY(Link, IUnknown, IID_IHeldReleaseLink),
                                              QK_INTERFACE_MAP_END};
    return map;
  }

 private:
  int id_;
  std::vector<int>* ended_;
  std::vector<IUnknown*> held_;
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

// A chain needs only the queue's first places, which take no memory: it goes without allocating, so
// also while allocations fail.
TEST(ReleaseHeld, ChainsOfAnyLengthGoHolderFirstOnASmallStack) {
  constexpr int kLinks = 200000;
  std::vector<int> ended;
  ended.reserve(kLinks);
  ASSERT_TRUE(RunOnSmallStack(
      [&] {
        Link* head = MakeChain(kLinks, &ended);
        test::FailAllocations failing(0, AllocationFailures::kFromThenOn);
        ReleaseHeld(static_cast<IUnknown*>(nullptr));  // nothing to drop
        head->Release();
        EXPECT_FALSE(failing.Hit());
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

// Holders of many objects make the queue grow on the allocator: when it cannot, the reference is dropped
// at once, one level deeper, and nothing is lost.
TEST(ReleaseHeld, AQueueThatCannotGrowStillDropsEveryReference) {
  constexpr int kLinks = 300;
  constexpr int kFan = 10;
  for (AllocationFailures mode : test::kFailureModes) {
    const int64_t trials = test::WalkAllocationFailures([&](int64_t n) {
      std::vector<int> ended;
      ended.reserve(kLinks);
      // links[i] holds links[kFan * i + 1 ...  kFan * i + kFan].
      std::vector<Link*> links;
      for (int i = 0; i < kLinks; ++i) links.push_back(QKCreate<Link>(i, &ended));
      for (int i = 1; i < kLinks; ++i) {
        links[(i - 1) / kFan]->Hold(links[i]);
        links[i]->Release();
      }
      bool hit;
      {
        test::FailAllocations scope(n, mode);
        links[0]->Release();
        hit = scope.Hit();
      }
      EXPECT_EQ(ended.size(), size_t(kLinks));
      return hit;
    });
    EXPECT_GT(trials, 0);
  }
}

// Long chains behind a holder of many, dropped while the queue cannot grow: each chain then goes in a
// queue of its own, still without a recursion per link.
TEST(ReleaseHeld, LongChainsGoOnASmallStackWhileTheQueueCannotGrow) {
  constexpr int kChains = 40;
  constexpr int kLinks = 20000;
  std::vector<int> ended;
  ended.reserve(kChains * kLinks + 1);
  ASSERT_TRUE(RunOnSmallStack(
      [&] {
        Link* fan = QKCreate<Link>(-1, &ended);
        for (int i = 0; i < kChains; ++i) {
          Link* chain = MakeChain(kLinks, &ended);
          fan->Hold(chain);
          chain->Release();
        }
        test::FailAllocations failing(0, AllocationFailures::kFromThenOn);
        ReleaseHeld(static_cast<IUnknown*>(fan));  // so the fan's releases are queued
        EXPECT_TRUE(failing.Hit());
      },
      256 * 1024));
  EXPECT_EQ(ended.size(), size_t(kChains * kLinks + 1));
}

// Each thread has its queue: chains released on several threads at once, every link also holding one
// object shared by all, each go whole and the shared object goes once, after the last of them.
TEST(ReleaseHeld, ThreadsReleasingAtOnceKeepTheirOwnQueues) {
  constexpr int kThreads = 4;
  constexpr int kLinks = 20000;
  std::vector<int> sharedEnded;
  Link* shared = QKCreate<Link>(-1, &sharedEnded);
  std::vector<std::vector<int>> ended(kThreads);
  std::vector<Link*> heads;
  for (std::vector<int>& e : ended) {
    e.reserve(kLinks);
    heads.push_back(MakeChain(kLinks, &e));
  }
  for (Link* head : heads) head->Hold(shared);
  shared->Release();
  std::vector<std::thread> threads;
  for (Link* head : heads) threads.emplace_back([head] { ReleaseHeld(static_cast<IUnknown*>(head)); });
  for (std::thread& t : threads) t.join();
  for (const std::vector<int>& e : ended) EXPECT_EQ(e.size(), size_t(kLinks));
  EXPECT_EQ(sharedEnded.size(), 1u);
}

// Holds objects in a block of the allocator and hands the block over whole when it goes.
class BlockLink : public QKComObject<BlockLink, IUnknown> {
 public:
  explicit BlockLink(int* ended) : ended_(ended) {}
  ~BlockLink() {
    ++*ended_;
    ReleaseHeldBlock(held_, count_);
  }
  bool Hold(IUnknown* object) {
    auto* grown = static_cast<IUnknown**>(qk_realloc(held_, int64_t{count_ + 1} * int64_t{sizeof(IUnknown*)}));
    if (!grown) return false;
    held_ = grown;
    object->AddRef();
    held_[count_++] = object;
    return true;
  }
  static const QKInterfaceMapEntry* InterfaceMap() {
    static const QKInterfaceMapEntry map[] = {QK_INTERFACE_ENTRY(BlockLink, IUnknown, IID_IHeldReleaseLink),
                                              QK_INTERFACE_MAP_END};
    return map;
  }

 private:
  int* ended_;
  IUnknown** held_ = nullptr;
  uint32_t count_ = 0;
};

// Chains whose links each hold several objects, the next link ahead of the others or behind them, and
// drop them one by one (Link) or as one block (BlockLink), released from the head while every allocation
// fails, on a small stack: what one link drops is dropped before what those drop, so the queue's first
// places hold two links' worth and no link goes a level deeper.
TEST(ReleaseHeld, ChainsOfHoldersOfSeveralObjectsKeepToASmallStackWhileAllocationsFail) {
  struct Shape {
    bool block;
    int links;
    int perLink;
    bool nextFirst;
  };
  std::vector<Shape> shapes;
  for (bool block : {false, true})
    for (int perLink = 1; perLink <= 8; ++perLink)
      for (bool nextFirst : {false, true}) shapes.push_back({block, 10000, perLink, nextFirst});
  shapes.push_back({true, 2000, 200, false});
  shapes.push_back({true, 2000, 200, true});
  for (const Shape& shape : shapes) {
    const int kLinks = shape.links;
    SCOPED_TRACE(std::to_string(shape.perLink) + (shape.block ? " in a block" : " one by one") +
                 (shape.nextFirst ? ", next first" : ", next last"));
    std::vector<int> ended;
    ended.reserve(size_t(kLinks) * shape.perLink);
    int blocksEnded = 0;
    ASSERT_TRUE(RunOnSmallStack(
        [&] {
          auto make = [&]() -> IUnknown* {
            if (shape.block) return QKCreate<BlockLink>(&blocksEnded);
            return QKCreate<Link>(0, &ended);
          };
          auto hold = [&](IUnknown* holder, IUnknown* object) {
            if (shape.block) {
              ASSERT_TRUE(static_cast<BlockLink*>(holder)->Hold(object));
            } else {
              static_cast<Link*>(holder)->Hold(object);
            }
          };
          IUnknown* head = make();
          IUnknown* link = head;
          for (int i = 0; i + 1 < kLinks; ++i) {
            IUnknown* next = make();
            if (shape.nextFirst) hold(link, next);
            for (int k = 1; k < shape.perLink; ++k) {
              IUnknown* other = make();
              hold(link, other);
              other->Release();
            }
            if (!shape.nextFirst) hold(link, next);
            next->Release();
            link = next;
          }
          test::FailAllocations failing(0, AllocationFailures::kFromThenOn);
          head->Release();
        },
        256 * 1024));
    const size_t made = size_t(kLinks) + size_t(kLinks - 1) * (shape.perLink - 1);
    EXPECT_EQ(shape.block ? size_t(blocksEnded) : ended.size(), made);
  }
}

// A tree is not a chain: a full binary tree of links, released while allocations fail, keeps to the small
// stack too, its queue holding what the path to the link being dropped left behind.
TEST(ReleaseHeld, TreesKeepToASmallStackWhileAllocationsFail) {
  constexpr int kDepth = 17;
  std::vector<int> ended;
  ended.reserve(size_t{1} << kDepth);
  ASSERT_TRUE(RunOnSmallStack(
      [&] {
        std::vector<Link*> level{QKCreate<Link>(0, &ended)};
        Link* root = level[0];
        for (int d = 1; d < kDepth; ++d) {
          std::vector<Link*> below;
          for (Link* parent : level) {
            for (int c = 0; c < 2; ++c) {
              Link* child = QKCreate<Link>(d, &ended);
              parent->Hold(child);
              child->Release();
              below.push_back(child);
            }
          }
          level.swap(below);
        }
        test::FailAllocations failing(0, AllocationFailures::kFromThenOn);
        root->Release();
      },
      256 * 1024));
  EXPECT_EQ(ended.size(), (size_t{1} << kDepth) - 1);
}

}  // namespace
