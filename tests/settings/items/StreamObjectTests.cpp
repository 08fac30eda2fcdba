// Stream items (storage choice, loading, SetStream, byte equality) and object items (the persisted form
// {"$ClassID", "$Object"} through a registered class handler).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/MemoryStreams.h"
#include "platform/ComBase.h"
#include "settings/items/Containers.h"
#include "settings/items/NullDataItem.h"
#include "settings/items/ObjectClassRegistry.h"
#include "settings/items/StreamStorage.h"
#include "TreeText.h"
#include "support/OutsideObject.h"
#include "support/SmallStack.h"

namespace qk::settings {
namespace {

using tree::ItemPtr;
using tree::TextOf;

std::string Bytes(io::IoStream* stream) {
  std::string out(static_cast<size_t>(stream->GetSize()), '\0');
  int64_t read = 0;
  stream->ReadAt(out.data(), stream->GetSize(), io::kSeekSet, 0, read);
  out.resize(static_cast<size_t>(read));
  return out;
}

io::GrowableMemoryStream* StreamOf(const std::string& bytes) {
  auto* stream = new io::GrowableMemoryStream();
  stream->Open();
  int64_t written = 0;
  stream->Write(bytes.data(), static_cast<int64_t>(bytes.size()), written);
  stream->Rewind();
  return stream;
}

TEST(StreamItems, StorageKindFollowsTheSizeHint) {
  struct Case {
    int64_t hint;
    StreamStorageKind kind;
  } cases[] = {{0, StreamStorageKind::kMemory},      {4096, StreamStorageKind::kMemory},
               {4097, StreamStorageKind::kTempFile}, {-1, StreamStorageKind::kMemory},
               {1 << 20, StreamStorageKind::kTempFile}};
  for (const Case& c : cases) EXPECT_EQ(StorageKindForHint(c.hint), c.kind) << c.hint;
  for (int64_t hint : {int64_t(-1), int64_t(0), int64_t(4096), int64_t(4097)}) {
    io::IoStream* storage = NewStreamStorage(hint);
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(storage->GetSize(), 0);
    EXPECT_EQ(storage->GetKind(), hint > 4096 ? io::kStreamFile : io::kStreamGrowableMemory) << hint;
    delete storage;
  }
}

TEST(StreamItems, LoadedWithTheContainerAndKeptWhateverTheSize) {
  for (int64_t size : {int64_t(4096), int64_t(4097)}) {
    auto source = tree::ParseTree("{s:x\"00\"}");
    tree::Node* node = source->members[0].second.get();
    node->bytes.assign(static_cast<size_t>(size), 'z');
    node->lengthHint = size;
    ItemPtr dict(CreateItem(nullptr, nullptr, nullptr, source.get(), kTypeNone));
    EXPECT_EQ(node->reads, 1);  // read at creation
    DataItemT* stream = FindPath(dict.get(), WideTextBuffer{u"s", 1});
    ASSERT_NE(stream->GetStream(), nullptr);
    EXPECT_EQ(Bytes(stream->GetStream()), node->bytes);
    EXPECT_EQ(stream->GetStream()->GetPosition(), 0);
    EXPECT_EQ(stream->GetStream()->GetKind(), size > 4096 ? io::kStreamFile : io::kStreamGrowableMemory);
  }
  // Written through its stream, an item without source stays in growing memory.
  ItemPtr item(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeStream));
  io::IoStream* storage = item->GetStream();
  std::string big(100 * 1024, 'q');
  int64_t written = 0;
  ASSERT_FALSE(io::Failed(storage->Write(big.data(), static_cast<int64_t>(big.size()), written)));
  EXPECT_EQ(item->GetStream(), storage);
  EXPECT_EQ(storage->GetKind(), io::kStreamGrowableMemory);
}

TEST(StreamItems, SetStreamMovesOrCopiesAndEqualityComparesBytes) {
  ItemPtr a(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeStream));
  ItemPtr b(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeStream));
  a->SetFlags(0, kFlagsChanged);
  std::unique_ptr<io::IoStream> given(StreamOf("hello"));
  io::IoStream* moved = a->SetStream(given.get(), true);
  ASSERT_NE(moved, nullptr);
  EXPECT_TRUE(moved->SharesDataWith(given.get()));  // the clone shares the caller's data
  EXPECT_EQ(a->GetFlags(), kFlagsChanged);
  io::IoStream* copied = b->SetStream(given.get(), false);
  ASSERT_NE(copied, nullptr);
  EXPECT_FALSE(copied->SharesDataWith(given.get()));
  EXPECT_EQ(Bytes(copied), "hello");
  EXPECT_TRUE(a->Equals(b.get(), 0));
  std::unique_ptr<io::IoStream> other(StreamOf("hellO"));
  b->SetStream(other.get(), false);
  EXPECT_FALSE(a->Equals(b.get(), 0));
  ItemPtr number(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeInt));
  EXPECT_TRUE(a->Equals(number.get(), kCompareStreamsEqual));
  EXPECT_FALSE(a->Equals(number.get(), 0));
  EXPECT_EQ(TextOf(a.get()), "x\"68656c6c6f\"");
  // A stream that cannot be cloned changes nothing.
  io::GrowableMemoryStream closed;
  a->SetFlags(0, kFlagsChanged);
  EXPECT_EQ(a->SetStream(&closed, true), moved);
  EXPECT_EQ(a->GetFlags(), 0u);
  EXPECT_TRUE(a->ResetToDefault());
  EXPECT_EQ(a->GetStream()->GetSize(), 0);
  // CopyFrom reads the source's stream.
  ItemPtr c(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeStream));
  EXPECT_TRUE(c->CopyFrom(b.get(), false, false));
  EXPECT_EQ(Bytes(c->GetStream()), "hellO");
}

// A persistable test object: its state is one Int.
constexpr GUID kTestClass = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};

struct Counter final : ItemPersist {
  ULONG refs = 1;
  int32_t value = 0;
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, kIidItemPersist)) {
      *out = static_cast<ItemPersist*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --refs;
    if (left == 0) delete this;
    return left;
  }
  STDMETHODIMP GetClassId(GUID* classId) override {
    *classId = kTestClass;
    return S_OK;
  }
};

struct CounterHandler final : ObjectClassHandler {
  void Release() override { delete this; }
  HRESULT LoadObject(const GUID&, DataItemT* data, IUnknown** object) override {
    const int32_t* value = FindPath(data, WideTextBuffer{u"value", 5}) ? FindPath(data, WideTextBuffer{u"value", 5})->GetInt(nullptr) : nullptr;
    if (value == nullptr) return E_FAIL;
    auto* counter = new Counter();
    counter->value = *value;
    *object = counter;
    return S_OK;
  }
  HRESULT SaveObject(const GUID&, IUnknown* object, DataItemT* data) override {
    const int32_t value = static_cast<Counter*>(static_cast<ItemPersist*>(object))->value;
    DataItemT* member = data->GetDictionary()->GetOrCreate(u"value", 5, kTypeInt);
    return member && member->SetInt(&value) ? S_OK : E_FAIL;
  }
};

TEST(ObjectItems, PersistedFormRoundTripsThroughAClassHandler) {
  ASSERT_TRUE(ObjectClassRegistry::Register(kTestClass, new CounterHandler()));
  Counter* counter = new Counter();
  counter->value = 42;
  ItemPtr dict(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeDictionary));
  DataItemT* item = dict->GetDictionary()->GetOrCreate(u"obj", 3, kTypeObject);
  ASSERT_TRUE(item->SetObjectValue(counter));
  counter->Release();
  EXPECT_EQ(item->GetStorageType(), kTypeDictionary);
  const std::string saved = TextOf(dict.get());
  EXPECT_EQ(saved, "{obj:{$Object:{value:i42},$ClassID:s\"{11223344-5566-7788-99AA-BBCCDDEEFF00}\"}}");

  // Loaded into a slot of type 0 it becomes an object item again; into a Dictionary slot it stays one.
  ItemPtr back = tree::Load(saved);
  DataItemT* object = FindPath(back.get(), WideTextBuffer{u"obj", 3});
  ASSERT_EQ(object->GetType(), kTypeObject);
  ASSERT_NE(object->GetObjectValue(), nullptr);
  EXPECT_EQ(static_cast<Counter*>(static_cast<ItemPersist*>(object->GetObjectValue()))->value, 42);
  EXPECT_EQ(object->GetFlags(), kFlagsChanged);
  const ItemTemplate members[] = {{u"obj", kTypeDictionary, 0, 0, nullptr}, {}};
  const ItemTemplate fixed{nullptr, kTypeDictionary, 0, 1, members};
  ItemPtr asDictionary = tree::Load(saved, &fixed);
  EXPECT_EQ(FindPath(asDictionary.get(), WideTextBuffer{u"obj", 3})->GetType(), kTypeDictionary);

  // An unknown class loads as an empty object item, marked changed.
  ItemPtr unknown = tree::Load("{o:{$Object:{},$ClassID:s\"{00000000-0000-0000-0000-000000000001}\"}}");
  DataItemT* empty = FindPath(unknown.get(), WideTextBuffer{u"o", 1});
  EXPECT_EQ(empty->GetType(), kTypeObject);
  EXPECT_EQ(empty->GetObjectValue(), nullptr);
  EXPECT_EQ(empty->GetFlags(), kFlagsChanged);
  EXPECT_EQ(empty->GetStorageType(), kTypeObject);
  EXPECT_EQ(TextOf(unknown.get()), "{}");  // an object that cannot persist itself is left out

  // Equality: the same pointer, or anything with the flag.
  EXPECT_TRUE(object->Equals(object, 0));
  EXPECT_FALSE(object->Equals(empty, 0));
  EXPECT_TRUE(object->Equals(NullItem(), kCompareObjectsEqual));
  EXPECT_TRUE(object->ResetToDefault());
  EXPECT_EQ(object->GetObjectValue(), nullptr);
  TearDownObjectClasses();
}

// An object that owns a settings tree, as an item's automation peer owns an item it made.
class TreeOwner final : public qk::test::OutsideObject<IUnknown> {
 public:
  explicit TreeOwner(DataItemT* tree) : tree_(tree) { ++alive; }
  ~TreeOwner() override { --alive; }
  // The object item of the tree that the next owner goes into.
  DataItemT* Slot() { return tree_->GetDictionary()->GetOrCreate(u"next", 4, kTypeObject); }

  static inline int alive = 0;

 private:
  ItemPtr tree_;
};

// Trees whose object items hold objects that own further trees, 100,000 deep, made from the outside in
// and from the inside out, cut in the middle and then freed, on a thread with a small stack.
TEST(ObjectItems, TreesHoldingTreesToAnyDepthAreFreedWithoutRecursion) {
  constexpr int kDepth = kManyLinks;
  auto newTree = [] { return CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeDictionary); };
  for (const bool outsideIn : {true, false}) {
    SCOPED_TRACE(outsideIn ? "from the outside in" : "from the inside out");
    ASSERT_TRUE(RunOnSmallStack([&] {
      ItemPtr top(newTree());
      std::vector<DataItemT*> slots{top->GetDictionary()->GetOrCreate(u"next", 4, kTypeObject)};
      if (outsideIn) {
        for (int i = 0; i < kDepth; ++i) {
          auto* owner = new TreeOwner(newTree());
          ASSERT_TRUE(slots.back()->SetObjectValue(owner));
          slots.push_back(owner->Slot());
          owner->Release();
        }
      } else {
        TreeOwner* inner = nullptr;
        for (int i = 0; i < kDepth; ++i) {
          auto* owner = new TreeOwner(newTree());
          if (inner) {
            ASSERT_TRUE(owner->Slot()->SetObjectValue(inner));
            inner->Release();
          }
          inner = owner;
        }
        ASSERT_TRUE(slots.back()->SetObjectValue(inner));
        inner->Release();
      }
      EXPECT_EQ(TreeOwner::alive, kDepth);
      // Cut in the middle (from the outside in), then the rest goes with the top.
      if (outsideIn) {
        ASSERT_TRUE(slots[kDepth / 2]->SetObjectValue(nullptr));
        EXPECT_EQ(TreeOwner::alive, kDepth / 2);
      }
      top.reset();
      EXPECT_EQ(TreeOwner::alive, 0);
    }));
  }
}

}  // namespace
}  // namespace qk::settings
