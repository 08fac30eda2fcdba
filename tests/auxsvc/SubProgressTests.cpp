#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "RecordingProgress.h"
#include "auxsvc/objects/SubProgress.h"
#include "support/FailAllocations.h"
#include "support/SmallStack.h"

using namespace qk::auxsvc;

namespace {

TEST(SubProgress, PositionsMapOntoTheParentsSlice) {
  struct Case {
    double parentPos, slice, ownTotal, ownPos, parentAfter;
  } cases[] = {
      {30, 50, 10, 5, 55},  {30, 50, 10, 10, 80}, {80, 50, 10, 10, 100}, {30, 50, 10, 20, 80},  // clamped
      {30, 50, 10, -3, 30},                                                                     // clamped to 0
  };
  for (const Case& c : cases) {
    RecordingParent parent;
    parent.position = c.parentPos;
    IProgress* sub = nullptr;
    ASSERT_EQ(CreateSubProgressSimple(&parent, c.slice, &sub), S_OK);
    ASSERT_EQ(sub->SetTotal(c.ownTotal), S_OK);
    if (c.ownPos <= 0) {
      ASSERT_EQ(sub->SetPosition(1), S_OK);  // so that the clamped 0 is a change
    }
    ASSERT_EQ(sub->SetPosition(c.ownPos), S_OK);
    EXPECT_DOUBLE_EQ(parent.position, c.parentAfter) << c.parentPos << " " << c.ownPos;
    sub->Release();
    EXPECT_EQ(parent.refs, 1);
  }
}

TEST(SubProgress, ParentTotalIsReadAgainEachTime) {
  RecordingParent parent;
  parent.position = 30;
  IProgress* sub = nullptr;
  ASSERT_EQ(CreateSubProgressSimple(&parent, 50, &sub), S_OK);
  parent.total = 200;
  ASSERT_EQ(sub->SetPosition(0.5), S_OK);
  EXPECT_DOUBLE_EQ(parent.position, 110);
  parent.total = 0;
  EXPECT_EQ(sub->SetPosition(1), S_FALSE);
  sub->Release();
}

TEST(SubProgress, InactiveSliceAndSamePosition) {
  RecordingParent parent;
  IProgress* sub = nullptr;
  ASSERT_EQ(CreateSubProgressSimple(&parent, 0, &sub), S_OK);
  EXPECT_EQ(sub->SetPosition(0.5), S_OK);
  EXPECT_TRUE(parent.positions.empty());
  sub->Release();
  ASSERT_EQ(CreateSubProgressSimple(&parent, 10, &sub), S_OK);
  ASSERT_EQ(sub->SetPosition(0.5), S_OK);
  ASSERT_EQ(sub->SetPosition(0.5), S_OK);
  ASSERT_EQ(sub->SetPosition(std::numeric_limits<double>::quiet_NaN()), S_OK);
  double pos = -1;
  sub->GetPosition(&pos);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(parent.positions.size(), 2u);
  EXPECT_EQ(sub->SetTotal(0), E_INVALIDARG);
  EXPECT_EQ(sub->GetTotal(nullptr), E_POINTER);
  sub->Release();
}

TEST(SubProgress, FlagsAreMaskedAndRestored) {
  RecordingParent parent;
  parent.flags = 0x100;
  IProgress* sub = nullptr;
  ASSERT_EQ(CreateSubProgress(&parent, 10, 0x0F, 0, &sub), S_OK);
  ASSERT_EQ(sub->SetFlags(0xFF), S_OK);
  EXPECT_EQ(parent.flags, 0x10Fu);
  ASSERT_EQ(sub->SetFlagsMasked(0, 0x3), S_OK);
  EXPECT_EQ(parent.flags, 0x10Cu);
  ASSERT_EQ(sub->SaveFlags(), S_OK);
  ASSERT_EQ(sub->RestoreFlags(), S_OK);
  EXPECT_EQ(parent.flags, 0x100u);
  ULONG f = 0;
  ASSERT_EQ(sub->GetFlags(&f), S_OK);
  EXPECT_EQ(f, 0x100u);
  sub->Release();
}

TEST(SubProgress, BlockedOperationsAndForwarding) {
  struct Case {
    ULONG blocked;
    std::vector<int> reached;
  } cases[] = {
      {0, {7, 8, 9, 10, 17}}, {3, {9, 10, 17}},   {1, {7, 9, 10, 17}},
      {4, {7, 8, 10, 17}},    {8, {7, 8, 9, 17}}, {15, {17}},
  };
  for (const Case& c : cases) {
    RecordingParent parent;
    IProgress* sub = nullptr;
    ASSERT_EQ(CreateSubProgress(&parent, 10, ~0u, c.blocked, &sub), S_OK);
    sub->Operation7(0, 0);
    sub->Operation8(0, 0);
    sub->Operation9(0, 0);
    sub->Operation10(0, 0);
    sub->Operation17(0, 0);
    EXPECT_EQ(parent.operations, c.reached) << c.blocked;
    EXPECT_EQ(sub->Operation9(42, 0), (c.blocked & 4) ? S_OK : S_FALSE);  // the parent's status comes back
    sub->Release();
  }
  RecordingParent parent;
  IProgress* sub = nullptr;
  ASSERT_EQ(CreateSubProgressSimple(&parent, 10, &sub), S_OK);
  VARIANT_BOOL cancel = 5;
  ASSERT_EQ(sub->QueryCancel(&cancel), S_OK);
  EXPECT_EQ(cancel, VARIANT_FALSE);
  parent.cancel = VARIANT_TRUE;
  ASSERT_EQ(sub->QueryCancel(&cancel), S_OK);
  EXPECT_EQ(cancel, VARIANT_TRUE);
  sub->Release();
}

TEST(SubProgress, AttachmentRefusals) {
  RecordingParent parent;
  IProgress* sub = reinterpret_cast<IProgress*>(1);
  EXPECT_EQ(CreateSubProgressSimple(nullptr, 10, &sub), E_INVALIDARG);
  EXPECT_EQ(sub, nullptr);
  EXPECT_EQ(CreateSubProgressSimple(&parent, -1, &sub), E_INVALIDARG);
  EXPECT_EQ(CreateSubProgressSimple(&parent, 1, nullptr), E_POINTER);
  // An object that is not a progress object is never called by slot.
  parent.answersProgress = false;
  EXPECT_EQ(CreateSubProgressSimple(&parent, 10, &sub), E_NOINTERFACE);
  parent.answersProgress = true;
  struct Bad {
    double total, position;
  } bad[] = {{0, 0}, {-5, 0}, {100, -1}, {100, 101}};
  for (const Bad& b : bad) {
    parent.total = b.total;
    parent.position = b.position;
    EXPECT_EQ(CreateSubProgressSimple(&parent, 10, &sub), E_INVALIDARG);
    EXPECT_EQ(sub, nullptr);
  }
  EXPECT_EQ(parent.refs, 1);
  qk::test::FailAllocations scope(0);
  parent.total = 100;
  parent.position = 0;
  EXPECT_EQ(CreateSubProgressSimple(&parent, 10, &sub), E_OUTOFMEMORY);
  EXPECT_EQ(parent.refs, 1);
}

}  // namespace

// Chains of sub-ranges, each attached to the one made before it: the parent's flags read at each
// attachment, positions, flags, held-back operations and cancellation driven from the last one, and
// the chain released from its last reference, all on a thread with a small stack.
TEST(SubProgress, LongChainsAreBuiltDrivenAndReleasedWithoutRecursion) {
  const int kLengths[] = {1, 2, 700, qk::kManyLinks};
  for (int length : kLengths) {
    SCOPED_TRACE(length);
    RecordingParent root;
    root.flags = 0x100;
    std::mt19937 random(static_cast<uint32_t>(length));
    const int blockedAt = static_cast<int>(random() % length);    // holds back operation 9
    const int narrowAt = static_cast<int>(random() % length);     // may change only the low four flags
    ASSERT_TRUE(qk::RunOnSmallStack([&] {
      std::vector<IProgress*> chain;
      IUnknown* parent = &root;
      for (int i = 0; i < length; ++i) {
        IProgress* sub = nullptr;
        // The first slice spans the root's 100; every later one the whole of its parent's 1.
        ASSERT_EQ(CreateSubProgress(parent, i == 0 ? 100 : 1, i == narrowAt ? 0x0F : ~0u,
                                    i == blockedAt ? 4 : 0, &sub),
                  S_OK);
        chain.push_back(sub);
        parent = sub;
      }
      IProgress* last = chain.back();
      EXPECT_EQ(last->SetPosition(0.5), S_OK);
      EXPECT_EQ(root.positions, std::vector<double>{50});
      double position = 0;
      EXPECT_EQ(chain[random() % length]->GetPosition(&position), S_OK);
      EXPECT_EQ(position, 0.5);
      EXPECT_EQ(last->SetPosition(2), S_OK);  // clamped to every level's total of 1
      EXPECT_EQ(root.position, 100);
      // Flags go up level by level; the narrow level lets only its four bits through.
      ULONG flags = 0;
      EXPECT_EQ(last->SetFlags(0xFF), S_OK);
      EXPECT_EQ(root.flags, 0x10Fu);
      EXPECT_EQ(last->GetFlags(&flags), S_OK);
      EXPECT_EQ(flags, 0x10Fu);
      EXPECT_EQ(last->RestoreFlags(), S_OK);
      EXPECT_EQ(root.flags, 0x100u);
      // Operation 9 reaches the root only from levels above the one that holds it back.
      root.operations.clear();
      EXPECT_EQ(last->Operation9(42, 0), S_OK);
      EXPECT_EQ(chain[blockedAt]->Operation9(42, 0), S_OK);
      if (blockedAt > 0) {
        EXPECT_EQ(chain[blockedAt - 1]->Operation9(42, 0), S_FALSE);
      }
      EXPECT_EQ(last->Operation7(42, 0), S_FALSE);
      EXPECT_EQ(last->Operation17(0, 0), S_OK);
      EXPECT_EQ(root.operations, (blockedAt > 0 ? std::vector<int>{9, 7, 17} : std::vector<int>{7, 17}));
      root.cancel = VARIANT_TRUE;
      VARIANT_BOOL cancel = VARIANT_FALSE;
      EXPECT_EQ(last->QueryCancel(&cancel), S_OK);
      EXPECT_EQ(cancel, VARIANT_TRUE);
      // Every reference but the last one's, then that one: the whole chain goes with it.
      for (int i = 0; i + 1 < length; ++i) chain[i]->Release();
      EXPECT_EQ(root.refs, 2);
      last->Release();
    }));
    EXPECT_EQ(root.refs, 1);
  }
}
