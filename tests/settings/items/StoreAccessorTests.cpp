// The settings store (creation, reset, lock), the named-item accessor and the shared null item.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "settings/items/CabItemRef.h"
#include "settings/items/Containers.h"
#include "settings/items/NullDataItem.h"
#include "settings/items/ObjectClassRegistry.h"
#include "settings/items/SettingsStore.h"
#include "support/FailAllocations.h"
#include "TreeText.h"

namespace qk::settings {
namespace {

using tree::TextOf;

// Builds settings trees from a template or empty, changes them through CabItemRef paths and
// compares the tree's text, the change count and counters kept by small stub classes. A template
// reference passed to CreateFromTemplate is used up whether or not a store results. Some tests
// repeat a build or a reset with failing allocations and expect the whole result or, for a reset,
// the old tree. The last ones cover the null item and the exit routines that empty held slots and
// tables.
const ItemTemplate kRootMembers[] = {{u"width", kTypeInt, 0, 640, nullptr},
                                     {u"name", kTypeString, 0, reinterpret_cast<uintptr_t>(u"none"), nullptr},
                                     {}};
// For a dictionary the default field holds the number of members, 2, without the empty record that
// closes the array. The text of the tree lists name before width, so members do not come out in
// the order written here.
const ItemTemplate kRoot{nullptr, kTypeDictionary, 0, 2, kRootMembers};

// A template source over a fixed root; counts what is done to it.
struct CountingSource final : TemplateSource {
  const ItemTemplate* root;
  int* releases;
  int* deletes;
  CountingSource(const ItemTemplate* r, int* rel, int* del) : root(r), releases(rel), deletes(del) {}
  void AddRef(void*) override {}
  void Release(void*) override { ++*releases; }
  const ItemTemplate* GetRoot(void*) override { return root; }
  // Counted apart from Release, which concerns the data pointer given to TemplateRef::Make. The
  // source frees itself here, so it must come from new.
  void Delete() override {
    ++*deletes;
    delete this;
  }
};

struct Document final : BackingDocument {
  bool* destroyed;
  explicit Document(bool* d) : destroyed(d) {}
  void Destroy() override {
    *destroyed = true;
    delete this;
  }
};

TEST(SettingsStore, FromTemplateResetAndRelease) {
  int releases = 0, deletes = 0;
  // Just its address matters: it gives the template reference a data pointer that is not null.
  static int data;
  SettingsStore* store =
      SettingsStore::CreateFromTemplate(TemplateRef::Make(&data, new CountingSource(&kRoot, &releases, &deletes)));
  ASSERT_NE(store, nullptr);
  DataItemT* root = store->LockRoot();
  EXPECT_EQ(TextOf(root), "{name:s\"none\",width:i640}");
  CabItemRef width(root, u"width");
  const int32_t w = 800;
  ASSERT_NE(width.SetInt(&w), nullptr);
  EXPECT_EQ(store->ChangeCount(), 1);
  EXPECT_EQ(root->GetDictionary()->GetOrCreate(u"other", 5, kTypeInt), nullptr);  // fixed members
  bool dropped = false;
  store->SetBackingDocument(new Document(&dropped));
  EXPECT_TRUE(store->Reset());  // a nested lock
  EXPECT_TRUE(dropped);
  // Reset rebuilds the tree, so the root is fetched again and neither the old pointer nor the
  // accessor made over it is used any more. The outer lock is still held, so Root needs no second
  // one.
  root = store->Root();
  EXPECT_EQ(TextOf(root), "{name:s\"none\",width:i640}");
  EXPECT_EQ(store->ChangeCount(), 1);  // never reset
  store->UnlockRoot();
  store->Release();
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(deletes, 1);
}

TEST(SettingsStore, CreationFailuresReleaseTheTemplate) {
  int releases = 0, deletes = 0;
  static int data;
  // A source without a root gives no store, but the reference is consumed all the same: its data
  // is released once and the source deleted once.
  EXPECT_EQ(SettingsStore::CreateFromTemplate(TemplateRef::Make(&data, new CountingSource(nullptr, &releases, &deletes))),
            nullptr);
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(deletes, 1);
  // Here the root exists and the data pointer is null, which is refused too. The source must still
  // be deleted.
  EXPECT_EQ(SettingsStore::CreateFromTemplate(TemplateRef::Make(nullptr, new CountingSource(&kRoot, &releases, &deletes))),
            nullptr);
  EXPECT_EQ(deletes, 2);
  test::WalkAllocationFailures([&](int64_t n) {
    test::FailAllocations scope(n);
    SettingsStore* store = SettingsStore::CreateEmpty();
    const bool hit = scope.Hit();
    // Failing ends before the store is released, so that the cleanup runs with working
    // allocations. The hit is read first and returned, which keeps the walk going until a run
    // meets no failure.
    qk::StopFailingAllocations();
    if (store != nullptr) store->Release();
    EXPECT_TRUE(store != nullptr || hit);
    return hit;
  });
}

// A root {view: {mode, zoom}, width}: the template's members come at every level.
const ItemTemplate kViewMembers[] = {{u"zoom", kTypeDouble, 0, 0, nullptr}, {u"mode", kTypeInt, 0, 3, nullptr}, {}};
const ItemTemplate kNestedMembers[] = {{u"width", kTypeInt, 0, 640, nullptr},
                                       {u"view", kTypeDictionary, 0, 2, kViewMembers},
                                       {}};
const ItemTemplate kNestedRoot{nullptr, kTypeDictionary, 0, 2, kNestedMembers};

TEST(SettingsStore, TemplateBuildsAndResetsAreWholeOrFail) {
  const std::string built = "{view:{mode:i3,zoom:d0},width:i640}";
  static int data;
  int releases = 0, deletes = 0;
  for (AllocationFailures mode : test::kFailureModes) {
    const int64_t builds = test::WalkAllocationFailures([&](int64_t n) {
      // Each trial needs a new reference, because CreateFromTemplate consumes it on failure as
      // well as on success.
      TemplateRef* ref = TemplateRef::Make(&data, new CountingSource(&kNestedRoot, &releases, &deletes));
      SettingsStore* store = nullptr;
      return test::RunTrial(
          n, mode, [&] { return (store = SettingsStore::CreateFromTemplate(ref)) != nullptr; },
          [&](bool failed, bool ok) {
            // A failed allocation may be absorbed, so success is allowed alongside it, but a
            // refusal without one is not. If a store does come back, its tree must be complete at
            // both levels.
            EXPECT_TRUE(ok || failed);
            if (ok) {
              EXPECT_EQ(TextOf(store->LockRoot()), built) << "trial " << n;
              store->UnlockRoot();
              store->Release();
            }
          });
    });
    EXPECT_GT(builds, 0);
    EXPECT_EQ(releases, deletes);
    SettingsStore* store =
        SettingsStore::CreateFromTemplate(TemplateRef::Make(&data, new CountingSource(&kNestedRoot, &releases, &deletes)));
    ASSERT_NE(store, nullptr);
    const int64_t resets = test::WalkAllocationFailures([&](int64_t n) {
      const int32_t width = 800;
      // Width is moved off its default before failures begin, so the two outcomes can be told
      // apart: a reset that worked shows 640, and one that failed must leave 800 with the rest of
      // the tree intact.
      EXPECT_NE(CabItemRef(store->Root(), u"width").SetInt(&width), nullptr);
      return test::RunTrial(n, mode, [&] { return store->Reset(); }, [&](bool failed, bool ok) {
        EXPECT_TRUE(ok || failed);
        EXPECT_EQ(TextOf(store->Root()), ok ? built : "{view:{mode:i3,zoom:d0},width:i800}") << "trial " << n;
      });
    });
    EXPECT_GT(resets, 0);
    store->Release();
  }
}

TEST(SettingsStore, EmptyStoreTakesAnyMember) {
  SettingsStore* store = SettingsStore::CreateEmpty();
  DataItemT* root = store->LockRoot();
  CabItemRef a(root, u"a.b[0]");
  const double d = 1.5;
  EXPECT_NE(a.SetDouble(&d), nullptr);
  CabItemRef s(root, u"s");
  EXPECT_TRUE(s.SetText(TextView{u"t", -1}));
  EXPECT_EQ(TextOf(root), "{a:{b:[d1.5]},s:s\"t\"}");
  // a, b and the element created, the value set, s created and its text set.
  EXPECT_EQ(store->ChangeCount(), 6);
  store->UnlockRoot();
  store->Release();
}

// Several threads read and write one tree, each under the store's lock.
TEST(SettingsStore, ThreadsShareOneTreeUnderTheLock) {
  SettingsStore* store = SettingsStore::CreateEmpty();
  // Tied to the paths below: thread t uses paths[2 + t], so 6 threads reach own5, the last entry.
  // More threads need more paths.
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const char16_t* paths[] = {u"shared.count", u"shared.list[0]", u"own0", u"own1", u"own2", u"own3", u"own4", u"own5"};
      for (int r = 0; r < kRounds; ++r) {
        DataItemT* root = store->LockRoot();
        CabItemRef counter(root, paths[0]);
        int32_t value = 0;
        if (const int32_t* held = counter.GetInt(nullptr)) value = *held;
        const int32_t next = value + 1;
        counter.SetInt(&next);
        CabItemRef list(root, paths[1]);
        const int64_t v = r;
        list.SetInt64(&v);
        CabItemRef own(root, paths[2 + t]);
        const int32_t mine = r;
        own.SetInt(&mine);
        // No other thread writes this member, but one of them could reset the tree. The lock held
        // since the start of the round keeps the value in place until it is read back.
        if (*own.GetInt(nullptr) != r) ++mismatches;
        if (r % 50 == 0) store->Reset();
        store->UnlockRoot();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  DataItemT* root = store->LockRoot();
  // Only presence is checked, because resets discard the count. A thread resets for the last time
  // in round 250 and writes the counter again in rounds 251 to 299, so the member exists after the
  // final reset, whichever thread made it.
  EXPECT_NE(FindPath(root, WideTextBuffer{u"shared.count", 12}), nullptr);
  store->UnlockRoot();
  store->Release();
}

TEST(CabItemRef, ReadsCreateNothingAndWritesCreateWithTheOperationsType) {
  tree::ItemPtr dict = tree::Load("{s:s\"text\",list:[i1,i2]}");
  CabItemRef missing(dict.get(), u"missing");
  EXPECT_EQ(missing.GetType(), kTypeNone);
  EXPECT_EQ(missing.GetInt(nullptr), nullptr);
  EXPECT_EQ(missing.GetFlags(), 0u);
  EXPECT_TRUE(NullItem()->Equals(&missing, 0));
  EXPECT_EQ(dict->GetDictionary()->GetCount(), 2u);
  CabItemRef made(dict.get(), u"made");
  // Asking for a container type counts as a use that creates: the missing member becomes an empty
  // dictionary, and the count rises from 2 to 3.
  EXPECT_TRUE(made.IsType(kTypeDictionary));
  EXPECT_EQ(dict->GetDictionary()->GetCount(), 3u);
  EXPECT_TRUE(made.IsTransient());
  CabItemRef text(dict.get(), u"s");
  const int32_t one = 1;
  EXPECT_EQ(text.SetInt(&one), nullptr);  // forwarded to the String, which refuses
  EXPECT_FALSE(text.IsDefault());
  // An index past the end appends instead of filling the gap: the list has two elements, so
  // list[7] becomes its third, at index 2. The path [9] over the array itself adds the fourth in
  // the same way.
  CabItemRef element(dict.get(), u"list[7]");
  EXPECT_NE(element.SetInt(&one), nullptr);
  EXPECT_EQ(TextOf(dict.get()), "{s:s\"text\",list:[i1,i2,i1],made:{}}");
  CabItemRef overArray(FindPath(dict.get(), WideTextBuffer{u"list", 4}), u"[9]");
  EXPECT_NE(overArray.SetInt(&one), nullptr);
  EXPECT_EQ(FindPath(dict.get(), WideTextBuffer{u"list", 4})->GetArray()->GetCount(), 4u);
  // A parent that is no container makes nothing.
  CabItemRef belowString(dict.get(), u"s.x");
  EXPECT_EQ(belowString.SetInt(&one), nullptr);
}

TEST(CabItemRef, ChainedAccessorsAndPersistentCopies) {
  tree::ItemPtr dict = tree::Load("{}");
  CabItemRef outer(dict.get(), u"Compression");
  CabItemRef level(&outer, u"Level");  // keeps a heap copy of the outer accessor
  const int32_t nine = 9;
  ASSERT_NE(level.SetInt(&nine), nullptr);
  EXPECT_EQ(TextOf(dict.get()), "{Compression:{Level:i9}}");
  // The persistent copy lives on the heap and belongs to the caller, who frees it with Destroy and
  // kDestroyFree. It reads the same member as the accessor it was taken from.
  DataItemT* copy = level.GetPersistent();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*copy->GetInt(nullptr), 9);
  copy->Destroy(kDestroyFree);
  test::FailAllocations scope(0);
  EXPECT_EQ(level.GetPersistent(), nullptr);
}

TEST(NullDataItem, AnswersEmptyResults) {
  DataItemT* null = NullItem();
  EXPECT_TRUE(null->IsType(kTypeNone));
  EXPECT_FALSE(null->IsType(kTypeInt));
  EXPECT_EQ(null->Resolve(kTypeNone), null);
  EXPECT_EQ(null->Resolve(kTypeInt), nullptr);
  EXPECT_EQ(null->Release(), -1);
  EXPECT_FALSE(null->CopyFrom(null, false, false));
  EXPECT_TRUE(null->LoadAll());
  EXPECT_EQ(null->GetPersistent(), null);
}

// An item whose Release reports the last reference.
struct CountedItem final : NullDataItem {
  // Starts with one reference, so the first Release answers 0, the value that makes
  // ReleaseHeldItem destroy the item.
  int32_t refs = 1;
  bool* destroyed;
  explicit CountedItem(bool* d) : destroyed(d) {}
  int32_t Release() override { return --refs; }
  void Destroy(uint32_t flags) override {
    *destroyed = true;
    DestroySelf(flags);
  }
};

TEST(ExitRoutines, ReleaseHeldItemDestroysOnlyTheLastReference) {
  bool destroyed = false;
  std::atomic<DataItemT*> slot{new CountedItem(&destroyed)};
  ReleaseHeldItem(&slot);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(slot.load(), nullptr);
  ReleaseHeldItem(&slot);  // an empty slot does nothing
  ReleaseHeldItem(nullptr);
  std::atomic<DataItemT*> nullSlot{NullItem()};
  ReleaseHeldItem(&nullSlot);  // items answer -1: never destroyed
  EXPECT_EQ(nullSlot.load(), nullptr);
  EXPECT_EQ(NullItem()->GetType(), kTypeNone);
  ReleaseItemInterface(nullptr);
}

struct CountingHandler final : ObjectClassHandler {
  int* released;
  explicit CountingHandler(int* r) : released(r) {}
  void Release() override {
    ++*released;
    delete this;
  }
  HRESULT LoadObject(const GUID&, DataItemT*, IUnknown**) override { return E_FAIL; }
  HRESULT SaveObject(const GUID&, IUnknown*, DataItemT*) override { return E_FAIL; }
};

TEST(ExitRoutines, ObjectClassTableReleasesHandlersThenFreesNames) {
  int released = 0;
  const GUID a = {1, 2, 3, {4}};
  const GUID b = {0, 2, 3, {4}};
  ASSERT_TRUE(ObjectClassRegistry::Register(a, new CountingHandler(&released)));
  ASSERT_TRUE(ObjectClassRegistry::Register(b, new CountingHandler(&released)));
  // The table is shared by the whole process, so this count holds only if no earlier test left
  // handlers registered. Registered handlers belong to the table, and the teardown below releases
  // both.
  EXPECT_EQ(ObjectClassEntries().count, 2u);
  EXPECT_GE(ObjectClassRegistry::Find(a), 0);
  TearDownObjectClasses();
  EXPECT_EQ(released, 2);
  EXPECT_EQ(ObjectClassEntries().count, 0u);
  EXPECT_EQ(ObjectClassEntries().entries, nullptr);
  EXPECT_EQ(ObjectClassRegistry::Find(a), -1);
}

}  // namespace
}  // namespace qk::settings
