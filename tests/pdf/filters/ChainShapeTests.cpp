// Chains of stages built in every order a caller can: from the bottom up, from the top down, in random
// order, as pieces joined at the end, as trees of stages sharing a source or sink, then with stages
// rebound to other stages (cycles, self links, replacements). After every bind the chain must hold no
// more stages than a stage follows, every refused bind must be one that would have passed that bound or
// closed a loop, and the chain is then driven through every member and released, all on a thread
// with a small stack. Stages of another maker (pass-throughs that link to their source or sink unseen,
// as a registered factory's do) are mixed in too: then a chain may pass the bound through their links,
// and driving it must be refused at the bound instead of recursing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "MemoryStages.h"
#include "com/QKComModule.h"
#include "support/FailAllocations.h"
#include "support/OutsideStages.h"
#include "support/SmallStack.h"

using namespace qk;
using namespace qk::pdf;
using namespace qk::pdf::testing;

namespace {

constexpr int kManyStages = qk::kManyLinks;
constexpr int kRebinds = kManyStages > 10000 ? 96 : 24;

using qk::test::PassReader;
using qk::test::PassWriter;
using ForeignReader = qk::test::OutsideReader;
using ForeignWriter = qk::test::OutsideWriter;
using qk::test::g_outsideStagesLive;

// The calls that differ between readers and writers.
struct ReaderSide {
  using Stage = IFilterReader;
  static constexpr uint32_t kLimit = kMaxSourceDepth;
  static Stage* Make(PdfAtom name) {
    Ref<IFilterReader> made = MakeDecoder(name);
    Stage* stage = made.get();
    stage->AddRef();
    return stage;
  }
  static Stage* MakeBottom() { return com::QKCreate<MemorySource>(Bytes{}); }
  static Stage* MakePass() { return com::QKCreate<PassReader>(); }
  static Stage* MakeOutside() { return new ForeignReader; }
  static HRESULT Bind(Stage* stage, Stage* below) { return stage->Init(below, nullptr, nullptr, 0); }
  static Stage* Below(Stage* stage) {
    Stage* below = nullptr;
    EXPECT_EQ(stage->GetSource(&below), S_OK);
    if (below) below->Release();
    return below;
  }
  static int BottomVisits(Stage* bottom) { return static_cast<MemorySource*>(bottom)->resets; }
  // Every member of a reader; reaches is whether the chain ends at the memory bottom, over whether it
  // holds more stages than the bound lets a call go down.
  static void Drive(Stage* top, bool reaches, bool over = false) {
    EXPECT_EQ(top->Reset(), over ? kFilterInvalidArgument : S_OK);
    uint8_t buffer[64];
    uint32_t got = 7;
    const HRESULT read = top->Read(buffer, sizeof buffer, &got);
    EXPECT_EQ(read, over ? kFilterInvalidArgument : reaches ? kFilterEndOfData : E_FAIL);
    EXPECT_EQ(got, 0u);
    uint64_t skipped = 9;
    EXPECT_EQ(top->Skip(100, &skipped), read);
    EXPECT_EQ(skipped, 0u);
    EXPECT_EQ(top->GetImageInfo(nullptr, 1), over ? kFilterInvalidArgument : S_OK);
    PdfAtom name = 0;
    uint32_t flags = 0;
    EXPECT_EQ(top->GetName(1, &name), S_OK);
    EXPECT_EQ(top->GetFlags(&flags), S_OK);
  }
};

struct WriterSide {
  using Stage = IFilterWriter;
  static constexpr uint32_t kLimit = kMaxSinkDepth;
  static Stage* Make(PdfAtom name) {
    Ref<IFilterWriter> made = MakeEncoder(name);
    Stage* stage = made.get();
    stage->AddRef();
    return stage;
  }
  static Stage* MakeBottom() { return com::QKCreate<MemorySink>(); }
  static Stage* MakePass() { return com::QKCreate<PassWriter>(); }
  static Stage* MakeOutside() { return new ForeignWriter; }
  static HRESULT Bind(Stage* stage, Stage* below) { return stage->Init(below, nullptr, nullptr, 0); }
  static Stage* Below(Stage* stage) {
    Stage* below = nullptr;
    EXPECT_EQ(stage->GetSink(&below), S_OK);
    if (below) below->Release();
    return below;
  }
  static int BottomVisits(Stage* bottom) { return static_cast<MemorySink*>(bottom)->closes; }
  static void Drive(Stage* top, bool reaches, bool over = false) {
    const HRESULT wrote = top->Write("chain", 5);
    if (reaches && !over) {
      EXPECT_EQ(wrote, S_OK);
    }
    const HRESULT closed = top->Close();
    EXPECT_EQ(closed, over ? kFilterInvalidArgument : reaches ? S_OK : E_FAIL);
    PdfObject* params = nullptr;
    EXPECT_EQ(top->GetDecodeParms(&params), S_OK);
    if (params) params->Release();
    PdfAtom name = 0;
    uint32_t flags = 0;
    EXPECT_EQ(top->GetName(1, &name), S_OK);
    EXPECT_EQ(top->GetFlags(&flags), S_OK);
  }
};

enum class Shape { kLine, kTree, kComb };
enum class Order { kBottomUp, kTopDown, kRandom, kPieces };

struct ShapeCase {
  const char* what;
  Shape shape;
  Order order;
  int stages;
  bool outside = false;  // stages of another maker among them
};

// The model of the links: node 0 is the bottom stage, below[i] the node that node i is linked to
// (-1: none). A stage links only to one below it, so no bind of the build closes a loop. ours[i]:
// whether node i is a stage of this library.
struct Model {
  std::vector<int> below;
  std::vector<bool> ours;

  int Size() const { return static_cast<int>(below.size()); }
  // Stages from node down to its chain's end, itself included; -1 when the walk comes back to stop.
  int DepthFrom(int node, int stop = -1) const {
    int depth = 0;
    for (int at = node; at >= 0; at = below[at]) {
      if (at == stop) return -1;
      ++depth;
    }
    return depth;
  }
  // For every node, the stages from it down to its chain's end, itself included.
  std::vector<int> Depths() const {
    const int n = Size();
    std::vector<int> depth(n, 0), path;
    for (int i = 0; i < n; ++i) {
      int at = i;
      for (; at >= 0 && depth[at] == 0; at = below[at]) path.push_back(at);
      int d = at >= 0 ? depth[at] : 0;
      for (auto it = path.rbegin(); it != path.rend(); ++it) depth[*it] = ++d;
      path.clear();
    }
    return depth;
  }
  // For every node, the most stages standing above it on one line; seen: only through links of our
  // stages to our stages, the lines a stage of ours can know of.
  std::vector<int> Heights(const std::vector<int>& depth, bool seen = false) const {
    const int n = Size();
    std::vector<std::vector<int>> byDepth(*std::max_element(depth.begin(), depth.end()) + 1);
    for (int i = 0; i < n; ++i) byDepth[depth[i]].push_back(i);
    std::vector<int> height(n, 0);
    for (auto level = byDepth.rbegin(); level != byDepth.rend(); ++level) {
      for (int node : *level) {
        if (below[node] < 0 || (seen && (!ours[node] || !ours[below[node]]))) continue;
        height[below[node]] = std::max(height[below[node]], height[node] + 1);
      }
    }
    return height;
  }
};

// Where each node is to be linked, by shape: a line, a line with side branches, many stages on a few.
std::vector<int> TargetsOf(Shape shape, int n, std::mt19937& random) {
  std::vector<int> target(n, -1);
  for (int i = 1; i < n; ++i) {
    switch (shape) {
      case Shape::kLine:
        target[i] = i - 1;
        break;
      case Shape::kTree:
        target[i] = random() % 8 ? i - 1 : std::max(0, i - 1 - static_cast<int>(random() % 700));
        break;
      case Shape::kComb:
        target[i] = random() % 4 ? static_cast<int>(random() % std::min(i, 5)) : i - 1;
        break;
    }
  }
  return target;
}

// The order of the binds, as nodes to link to their targets.
std::vector<int> OrderOf(Order order, int n, std::mt19937& random) {
  std::vector<int> nodes;
  for (int i = 1; i < n; ++i) nodes.push_back(i);
  switch (order) {
    case Order::kBottomUp:
      break;
    case Order::kTopDown:
      std::reverse(nodes.begin(), nodes.end());
      break;
    case Order::kRandom:
      std::shuffle(nodes.begin(), nodes.end(), random);
      break;
    case Order::kPieces: {
      // Each piece is built in random order, then the pieces are joined in random order.
      std::vector<int> joins, inside;
      int start = 1;
      while (start < n) {
        const int end = std::min(n, start + 1 + static_cast<int>(random() % 900));
        std::vector<int> piece;
        for (int i = start + 1; i < end; ++i) piece.push_back(i);
        std::shuffle(piece.begin(), piece.end(), random);
        inside.insert(inside.end(), piece.begin(), piece.end());
        joins.push_back(start);
        start = end;
      }
      std::shuffle(joins.begin(), joins.end(), random);
      nodes = inside;
      nodes.insert(nodes.end(), joins.begin(), joins.end());
      break;
    }
  }
  return nodes;
}

const PdfAtom kByteStages[] = {PdfAtoms::RunLengthDecode, PdfAtoms::ASCIIHexDecode, PdfAtoms::ASCII85Decode};

template <class Side>
void CheckShape(const ShapeCase& c, uint32_t seed) {
  using Stage = typename Side::Stage;
  SCOPED_TRACE(::testing::Message() << c.what << ", seed " << seed);
  std::mt19937 random(seed);
  const int n = c.stages;
  const int limit = static_cast<int>(Side::kLimit);
  std::vector<Stage*> stages(n);
  Model model{std::vector<int>(n, -1), std::vector<bool>(n, true)};
  stages[0] = Side::MakeBottom();
  for (int i = 1; i < n; ++i) {
    // Writers encode into what is below: only RunLength keeps the data of a deep chain small.
    const PdfAtom name = std::is_same_v<Side, WriterSide> ? PdfAtoms::RunLengthDecode : kByteStages[i % 3];
    model.ours[i] = !(c.outside && i % 16 && random() % 6 == 0);
    stages[i] = !model.ours[i] ? Side::MakeOutside() : i % 16 ? Side::MakePass() : Side::Make(name);
    ASSERT_NE(stages[i], nullptr);
  }
  const std::vector<int> target = TargetsOf(c.shape, n, random);

  // The build only adds links, so heights and depths only grow: a bind refused then is still one
  // that would pass the bound at the end, and one accepted must still be within it. A stage of
  // ours sees the heights of the lines of our stages above it, and every stage below it: a bind
  // refused is one past the bound there. Stages of other makers take every link; through them a
  // chain may pass the bound.
  std::vector<bool> refused(n, false);
  for (int node : OrderOf(c.order, n, random)) {
    const HRESULT hr = Side::Bind(stages[node], stages[target[node]]);
    ASSERT_TRUE(hr == S_OK || hr == kFilterInvalidArgument) << hr;
    ASSERT_TRUE(hr == S_OK || model.ours[node]) << node;
    if (hr == S_OK) model.below[node] = target[node];
    refused[node] = hr != S_OK;
  }
  std::vector<int> depth = model.Depths();
  std::vector<int> height = model.Heights(depth, true);
  int linked = 0;
  for (int i = 1; i < n; ++i) {
    ASSERT_EQ(Side::Below(stages[i]), refused[i] ? nullptr : stages[target[i]]) << i;
    if (!c.outside) {
      ASSERT_LE(depth[i] - 1, limit) << i;
    }
    if (refused[i]) {
      ASSERT_GT(height[i] + depth[target[i]], limit) << "refused without need: " << i;
    } else {
      ++linked;
    }
  }
  EXPECT_GT(linked, std::min(n - 1, limit) / 2);

  // Rebinds anywhere: to the stage below, to any stage, to itself, to a stage above it.
  for (int k = 0; k < kRebinds; ++k) {
    const int node = 1 + static_cast<int>(random() % (n - 1));
    int to = static_cast<int>(random() % n);
    if (k % 4 == 1) to = node;
    if (k % 4 == 2) {
      // A stage that stands on this one, when there is one near: a loop.
      for (int i = node + 1; i < std::min(n, node + 2000); ++i) {
        if (model.DepthFrom(i, node) < 0) {
          to = i;
          break;
        }
      }
    }
    height = model.Heights(model.Depths(), true);
    const int below = model.DepthFrom(to, node);
    // A stage of another maker would take a link that closes a loop, and nothing could free it.
    if (!model.ours[node] && below < 0) continue;
    const bool fits = model.below[node] == to || (below > 0 && (!model.ours[node] || height[node] + below <= limit));
    const HRESULT hr = Side::Bind(stages[node], stages[to]);
    ASSERT_EQ(hr, fits ? S_OK : kFilterInvalidArgument) << node << " to " << to;
    if (fits) model.below[node] = to;
    ASSERT_EQ(Side::Below(stages[node]), model.below[node] < 0 ? nullptr : stages[model.below[node]]);
  }

  // Stages of ours on which nothing stands are driven through every member: the one of the longest
  // chain, and others spread over the nodes. A chain longer than the bound is refused where the calls
  // down it would pass the bound.
  depth = model.Depths();
  height = model.Heights(depth);
  std::vector<int> tops;
  for (int i = 1; i < n; ++i) {
    if (height[i] == 0 && model.ours[i]) tops.push_back(i);
  }
  std::vector<int> driven;
  for (size_t k = 0; k < tops.size(); k += std::max<size_t>(1, tops.size() / 48)) driven.push_back(tops[k]);
  driven.push_back(*std::max_element(tops.begin(), tops.end(), [&](int a, int b) { return depth[a] < depth[b]; }));
  int reaching = 0, overs = 0;
  for (int i : driven) {
    int bottom = i;
    while (model.below[bottom] >= 0) bottom = model.below[bottom];
    const bool over = depth[i] - 1 > limit;
    const int before = Side::BottomVisits(stages[0]);
    Side::Drive(stages[i], bottom == 0, over);
    if (bottom == 0 && !over) ++reaching;
    if (over) ++overs;
    ASSERT_EQ(Side::BottomVisits(stages[0]) - before, bottom == 0 && !over ? 1 : 0) << i;
    if (::testing::Test::HasFailure()) break;
  }
  if (!c.outside) {
    EXPECT_GT(reaching, 0);
  } else {
    // Through stages of another maker a line built from the top down passes the bound.
    EXPECT_GT(reaching + overs, 0);
    if (c.shape == Shape::kLine && c.order == Order::kTopDown && n > 4 * limit) {
      EXPECT_GT(overs, 0);
    }
  }

  // Released in random order; every stage goes.
  std::shuffle(stages.begin(), stages.end(), random);
  for (Stage* stage : stages) stage->Release();
}

const ShapeCase kShapes[] = {
    {"line from the bottom up", Shape::kLine, Order::kBottomUp, kManyStages},
    {"line from the top down", Shape::kLine, Order::kTopDown, kManyStages},
    {"line in random order", Shape::kLine, Order::kRandom, kManyStages},
    {"line in pieces joined", Shape::kLine, Order::kPieces, kManyStages},
    {"short line from the top down", Shape::kLine, Order::kTopDown, 300},
    {"tree from the top down", Shape::kTree, Order::kTopDown, kManyStages},
    {"tree in random order", Shape::kTree, Order::kRandom, kManyStages},
    {"tree in pieces joined", Shape::kTree, Order::kPieces, kManyStages},
    {"comb from the bottom up", Shape::kComb, Order::kBottomUp, kManyStages},
    {"comb in random order", Shape::kComb, Order::kRandom, kManyStages},
};

// The same with stages of another maker among ours.
const ShapeCase kMixedShapes[] = {
    {"line from the bottom up, outside stages among them", Shape::kLine, Order::kBottomUp, kManyStages, true},
    {"line from the top down, outside stages among them", Shape::kLine, Order::kTopDown, kManyStages, true},
    {"line in random order, outside stages among them", Shape::kLine, Order::kRandom, kManyStages, true},
    {"line in pieces joined, outside stages among them", Shape::kLine, Order::kPieces, kManyStages, true},
    {"short line from the top down, outside stages among them", Shape::kLine, Order::kTopDown, 300, true},
    {"tree from the top down, outside stages among them", Shape::kTree, Order::kTopDown, kManyStages, true},
    {"tree in pieces joined, outside stages among them", Shape::kTree, Order::kPieces, kManyStages, true},
    {"comb in random order, outside stages among them", Shape::kComb, Order::kRandom, kManyStages, true},
};

template <class Side, size_t N>
void CheckEveryShape(const ShapeCase (&shapes)[N], uint32_t seed) {
  const LONG live = com::QKComModule::Instance().GetLockCount();
  for (const ShapeCase& c : shapes) {
    ASSERT_TRUE(qk::RunOnSmallStack([&] { CheckShape<Side>(c, seed++); }));
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_EQ(com::QKComModule::Instance().GetLockCount(), live);
  EXPECT_EQ(g_outsideStagesLive, 0);
}

}  // namespace

TEST(ChainShapes, ReaderChainsStayBoundedHoweverBuilt) { CheckEveryShape<ReaderSide>(kShapes, 1000); }

TEST(ChainShapes, WriterChainsStayBoundedHoweverBuilt) { CheckEveryShape<WriterSide>(kShapes, 2000); }

TEST(ChainShapes, ReaderChainsThroughOutsideStagesAreDrivenWithinTheBound) {
  for (uint32_t seed : {3000u, 3100u}) CheckEveryShape<ReaderSide>(kMixedShapes, seed);
}

TEST(ChainShapes, WriterChainsThroughOutsideStagesAreDrivenWithinTheBound) {
  for (uint32_t seed : {4000u, 4100u}) CheckEveryShape<WriterSide>(kMixedShapes, seed);
}

// A chain as long as the bound allows, built from the top down, is read and reset through every
// stage kind, the LZ readers among them, with a small stack.
TEST(ChainShapes, LongestReaderChainOfEveryKindIsReadWithASmallStack) {
  const PdfAtom kinds[] = {PdfAtoms::RunLengthDecode, PdfAtoms::ASCIIHexDecode, PdfAtoms::ASCII85Decode,
                           PdfAtoms::FlateDecode,     PdfAtoms::LZWDecode,      PdfAtoms::BrotliDecode};
  std::vector<IFilterReader*> stages;
  for (uint32_t i = 0; i <= kMaxSourceDepth; ++i) {
    const PdfAtom kind = kinds[i % std::size(kinds)];
    stages.push_back(ReaderSide::Make(HaveCodec(kind) ? kind : PdfAtoms::FlateDecode));
  }
  IFilterReader* bottom = ReaderSide::MakeBottom();
  for (size_t i = 0; i + 1 < stages.size(); ++i) EXPECT_EQ(stages[i]->Init(stages[i + 1], nullptr, nullptr, 0), S_OK) << i;
  // The top stage has kMaxSourceDepth stages below it: neither the bottom nor another top fits.
  EXPECT_EQ(stages.back()->Init(bottom, nullptr, nullptr, 0), kFilterInvalidArgument);
  IFilterReader* extra = ReaderSide::Make(PdfAtoms::RunLengthDecode);
  EXPECT_EQ(extra->Init(stages[0], nullptr, nullptr, 0), kFilterInvalidArgument);
  extra->Release();
  // Once the top stage is gone, the bottom fits.
  stages[0]->Release();
  stages.erase(stages.begin());
  EXPECT_EQ(stages.back()->Init(bottom, nullptr, nullptr, 0), S_OK);
  ASSERT_TRUE(qk::RunOnSmallStack([&] {
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(stages[0]->Reset(), S_OK);
      uint8_t buffer[16];
      uint32_t got = 0;
      EXPECT_TRUE(FAILED(stages[0]->Read(buffer, sizeof buffer, &got)));
      EXPECT_EQ(got, 0u);
    }
    for (IFilterReader* stage : stages) stage->Release();
  }));
  EXPECT_EQ(static_cast<MemorySource*>(bottom)->resets, 2);
  bottom->Release();
}

// A writer never takes itself or a stage that writes into it as its sink; before, Close never returned.
TEST(ChainShapes, WritersRefuseLoopsOfSinks) {
  for (PdfAtom kind : kByteStages) {
    SCOPED_TRACE(kind);
    IFilterWriter* a = WriterSide::Make(kind);
    IFilterWriter* b = WriterSide::Make(kind);
    EXPECT_EQ(a->Init(a, nullptr, nullptr, 0), kFilterInvalidArgument);
    EXPECT_EQ(a->Init(b, nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(b->Init(a, nullptr, nullptr, 0), kFilterInvalidArgument);
    EXPECT_EQ(WriterSide::Below(b), nullptr);
    EXPECT_EQ(b->Write("ab", 2), E_FAIL);
    EXPECT_EQ(a->Close(), E_FAIL);  // b has no sink
    b->AddRef();
    EXPECT_EQ(b->Release(), 2u);  // a's and ours
    a->Release();
    b->AddRef();
    EXPECT_EQ(b->Release(), 1u);
    b->Release();
  }
}

namespace {

// Pieces of our stages, each bound from the top down and each within the bound, joined through
// stages of another maker that take the next piece as their source or sink unseen. The chain passes
// the bound many times over: the calls down it are refused at the bound, a piece near the end is
// driven as usual, and the chain goes on a small stack.
template <class Side>
void CheckPiecesJoinedThroughOutsideStages() {
  using Stage = typename Side::Stage;
  constexpr int kPieces = 40;
  constexpr int kPerPiece = 500;
  const LONG live = com::QKComModule::Instance().GetLockCount();
  ASSERT_TRUE(qk::RunOnSmallStack([&] {
    std::vector<Stage*> all;
    std::vector<Stage*> pieceTops;
    Stage* waiting = nullptr;  // the outside stage that takes the next piece
    for (int p = 0; p < kPieces; ++p) {
      std::vector<Stage*> piece;
      for (int i = 0; i < kPerPiece; ++i) piece.push_back(i % 50 ? Side::MakePass() : Side::Make(PdfAtoms::RunLengthDecode));
      if (waiting) {
        ASSERT_EQ(Side::Bind(waiting, piece[0]), S_OK);
      }
      for (int i = 0; i + 1 < kPerPiece; ++i) ASSERT_EQ(Side::Bind(piece[i], piece[i + 1]), S_OK);
      waiting = Side::MakeOutside();
      ASSERT_EQ(Side::Bind(piece.back(), waiting), S_OK);
      pieceTops.push_back(piece[0]);
      all.insert(all.end(), piece.begin(), piece.end());
      all.push_back(waiting);
    }
    Stage* bottom = Side::MakeBottom();
    ASSERT_EQ(Side::Bind(waiting, bottom), S_OK);
    all.push_back(bottom);
    // 501 stages from the last piece's top to the bottom: within the bound; two pieces: past it.
    Side::Drive(pieceTops.back(), true);
    Side::Drive(pieceTops[kPieces - 2], true, true);
    Side::Drive(pieceTops.front(), true, true);
    EXPECT_EQ(Side::BottomVisits(bottom), 1);
    // Only the top is kept: it goes last, with the whole chain below it.
    for (Stage* stage : all) {
      if (stage != pieceTops.front()) stage->Release();
    }
    pieceTops.front()->Release();
  }));
  EXPECT_EQ(com::QKComModule::Instance().GetLockCount(), live);
  EXPECT_EQ(g_outsideStagesLive, 0);
}

// Our stages and stages of another maker in turn, bound from the top down, released from the top:
// each outside stage releases the stage of ours below it as it goes, which must not recurse through
// the next outside stage. The release needs no memory: it goes the same while allocations fail.
template <class Side>
void CheckAlternatingChainIsReleasedWithoutRecursion() {
  using Stage = typename Side::Stage;
  const LONG live = com::QKComModule::Instance().GetLockCount();
  ASSERT_TRUE(qk::RunOnSmallStack([&] {
    std::vector<Stage*> chain;
    for (int i = 0; i < kManyStages; ++i) chain.push_back(i % 2 ? Side::MakeOutside() : Side::MakePass());
    chain.push_back(Side::MakeBottom());
    for (size_t i = 0; i + 1 < chain.size(); ++i) ASSERT_EQ(Side::Bind(chain[i], chain[i + 1]), S_OK) << i;
    for (size_t i = 1; i < chain.size(); ++i) chain[i]->Release();
    Side::Drive(chain[0], true, kManyStages > static_cast<int>(Side::kLimit));
    qk::test::FailAllocations failing(0, AllocationFailures::kFromThenOn);
    chain[0]->Release();
    EXPECT_FALSE(failing.Hit());
  }));
  EXPECT_EQ(com::QKComModule::Instance().GetLockCount(), live);
  EXPECT_EQ(g_outsideStagesLive, 0);
}

}  // namespace

TEST(ChainShapes, ReaderPiecesJoinedThroughOutsideStagesAreRefusedPastTheBound) {
  CheckPiecesJoinedThroughOutsideStages<ReaderSide>();
}

TEST(ChainShapes, WriterPiecesJoinedThroughOutsideStagesAreRefusedPastTheBound) {
  CheckPiecesJoinedThroughOutsideStages<WriterSide>();
}

TEST(ChainShapes, ReaderChainsThroughOutsideStagesAreReleasedWithoutRecursion) {
  CheckAlternatingChainIsReleasedWithoutRecursion<ReaderSide>();
}

TEST(ChainShapes, WriterChainsThroughOutsideStagesAreReleasedWithoutRecursion) {
  CheckAlternatingChainIsReleasedWithoutRecursion<WriterSide>();
}

namespace {

// Outside stages that throw from every call down the chain, as a component may whose caller catches.
class ThrowingReader final : public ForeignReader {
 public:
  STDMETHODIMP Reset() override { throw std::runtime_error("reset failed"); }
  STDMETHODIMP Read(void*, uint32_t, uint32_t*) override { throw std::runtime_error("read failed"); }
  STDMETHODIMP GetImageInfo(IUnknown*, uint32_t) override { throw std::runtime_error("info failed"); }
};
class ThrowingWriter final : public ForeignWriter {
 public:
  STDMETHODIMP Write(const void*, uint32_t) override { throw std::runtime_error("write failed"); }
  STDMETHODIMP Close() override { throw std::runtime_error("close failed"); }
};

// Outside pass-throughs that do not say what they read from or write into.
class HiddenReader final : public ForeignReader {
 public:
  STDMETHODIMP GetSource(IFilterReader** source) override {
    *source = nullptr;
    return E_NOTIMPL;
  }
};
class HiddenWriter final : public ForeignWriter {
 public:
  STDMETHODIMP GetSink(IFilterWriter** sink) override {
    *sink = nullptr;
    return E_NOTIMPL;
  }
};

struct ThrowingReaderSide : ReaderSide {
  static Stage* MakeThrowing() { return new ThrowingReader; }
  static Stage* MakeHidden() { return new HiddenReader; }
  // Every call that goes down the chain, each thrown through and caught.
  static int ThrowThrough(Stage* top) {
    int caught = 0;
    uint8_t buffer[8];
    uint32_t got = 0;
    uint64_t skipped = 0;
    try { top->Reset(); } catch (const std::runtime_error&) { ++caught; }
    try { top->Read(buffer, sizeof buffer, &got); } catch (const std::runtime_error&) { ++caught; }
    try { top->Skip(4, &skipped); } catch (const std::runtime_error&) { ++caught; }
    try { top->GetImageInfo(nullptr, 1); } catch (const std::runtime_error&) { ++caught; }
    return caught;
  }
  static constexpr int kThrowingCalls = 4;
};
struct ThrowingWriterSide : WriterSide {
  static Stage* MakeThrowing() { return new ThrowingWriter; }
  static Stage* MakeHidden() { return new HiddenWriter; }
  static int ThrowThrough(Stage* top) {
    int caught = 0;
    try { top->Write("x", 1); } catch (const std::runtime_error&) { ++caught; }
    try { top->Close(); } catch (const std::runtime_error&) { ++caught; }
    return caught;
  }
  static constexpr int kThrowingCalls = 2;
};

// A line of `ours` of our stages over the bottom, bound from the bottom up; null when a bind is refused.
template <class Side>
typename Side::Stage* OurLine(int ours, std::vector<typename Side::Stage*>& all) {
  typename Side::Stage* below = Side::MakeBottom();
  all.push_back(below);
  for (int i = 0; i < ours; ++i) {
    typename Side::Stage* stage = Side::MakePass();
    all.push_back(stage);
    if (Side::Bind(stage, below) != S_OK) return nullptr;
    below = stage;
  }
  return below;
}

// Calls thrown through our stages by an outside stage below them, and caught, leave the thread's count
// of the chain depth as it was: the longest chain the bound lets through and a two-stage chain are driven
// as before, however many throws came first, and from however deep.
template <class Side>
void CheckThrowsLeaveTheDepthAsItWas() {
  const LONG live = com::QKComModule::Instance().GetLockCount();
  ASSERT_TRUE(qk::RunOnSmallStack(
      [&] {
        std::vector<typename Side::Stage*> all;
        typename Side::Stage* longest = OurLine<Side>(static_cast<int>(Side::kLimit), all);
        typename Side::Stage* two = OurLine<Side>(2, all);
        ASSERT_NE(longest, nullptr);
        ASSERT_NE(two, nullptr);
        Side::Drive(longest, true);
        for (int over : {1, 10, 300}) {
          // over stages of ours above the thrower
          typename Side::Stage* below = Side::MakeThrowing();
          all.push_back(below);
          for (int i = 0; i < over; ++i) {
            typename Side::Stage* stage = Side::MakePass();
            all.push_back(stage);
            ASSERT_EQ(Side::Bind(stage, below), S_OK);
            below = stage;
          }
          int caught = 0;
          for (int round = 0; round < 200; ++round) caught += Side::ThrowThrough(below);
          EXPECT_EQ(caught, 200 * Side::kThrowingCalls);
          Side::Drive(longest, true);
          Side::Drive(two, true);
        }
        for (typename Side::Stage* stage : all) stage->Release();
      },
      16u << 20));
  EXPECT_EQ(com::QKComModule::Instance().GetLockCount(), live);
  EXPECT_EQ(g_outsideStagesLive, 0);
}

// Our stages and outside pass-throughs that hide what they stand on, in turn: the walk of a call cannot
// see past them, so the call counts each as it comes out of one into a stage of ours. A chain whose
// stages fit the bound is driven; one stage past it, and far past it, the calls are refused at the bound.
template <class Side>
void CheckHiddenStagesAreCounted() {
  const LONG live = com::QKComModule::Instance().GetLockCount();
  const int half = static_cast<int>(Side::kLimit) / 2;
  struct Case {
    int ours;
    bool over;
  };
  for (const Case& c : {Case{half, false}, Case{half + 1, true}, Case{501, true}, Case{2000, true}}) {
    SCOPED_TRACE(c.ours);
    ASSERT_TRUE(qk::RunOnSmallStack(
        [&] {
          std::vector<typename Side::Stage*> all;
          typename Side::Stage* below = Side::MakeBottom();
          all.push_back(below);
          for (int i = 0; i < c.ours; ++i) {
            typename Side::Stage* hidden = Side::MakeHidden();
            all.push_back(hidden);
            ASSERT_EQ(Side::Bind(hidden, below), S_OK);
            typename Side::Stage* stage = Side::MakePass();
            all.push_back(stage);
            ASSERT_EQ(Side::Bind(stage, hidden), S_OK);
            below = stage;
          }
          // 2 * ours stages stand above the bottom.
          Side::Drive(below, true, c.over);
          for (typename Side::Stage* stage : all) stage->Release();
        },
        16u << 20));
  }
  EXPECT_EQ(com::QKComModule::Instance().GetLockCount(), live);
  EXPECT_EQ(g_outsideStagesLive, 0);
}

}  // namespace

TEST(ChainShapes, ReaderThrowsCaughtAboveLeaveTheDepthAsItWas) { CheckThrowsLeaveTheDepthAsItWas<ThrowingReaderSide>(); }

TEST(ChainShapes, WriterThrowsCaughtAboveLeaveTheDepthAsItWas) { CheckThrowsLeaveTheDepthAsItWas<ThrowingWriterSide>(); }

TEST(ChainShapes, ReaderStagesThatHideTheirSourceAreCounted) { CheckHiddenStagesAreCounted<ThrowingReaderSide>(); }

TEST(ChainShapes, WriterStagesThatHideTheirSinkAreCounted) { CheckHiddenStagesAreCounted<ThrowingWriterSide>(); }
