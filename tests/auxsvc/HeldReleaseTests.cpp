// Objects that hold objects, of every kind and mixed: object lists, list enumerators, undo stacks with their
// groups, sub-ranges of a progress, settings stores whose Object items hold objects, PDF containers with
// their enumerators, chains of filter stages (ours and pass-throughs of another component), and objects of
// another component that drop what they hold with a plain Release. Chains of them, linked in any order and
// released in any order, must go without a recursion per link: the releases run on a thread with a 256 KB
// stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "RecordingProgress.h"
#include "auxsvc/lists/Lists.h"
#include "auxsvc/objects/SubProgress.h"
#include "auxsvc/services/AuxServicesObject.h"
#include "auxsvc/undo/UndoStack.h"
#include "com/QKComModule.h"
#include "pdf/objects/PdfObject.h"
#include "settings/automation/AutomationInterfaces.h"
#include "settings/items/ItemTypes.h"
#include "support/OutsideObject.h"
#include "support/OutsideStages.h"
#include "support/FailAllocations.h"
#include "support/SmallStack.h"

namespace qk::auxsvc {
namespace {

constexpr size_t kStack = 256 * 1024;
constexpr int kLinks = 100000;

std::atomic<int> g_outsideLive{0};

// What the other component's objects share: one held object, dropped in the destructor with a plain
// Release, as code outside this system does.
class OutsideHold {
 public:
  void Hold(IUnknown* object) {
    object->AddRef();
    if (held_) held_->Release();
    held_ = object;
  }

 protected:
  OutsideHold() { ++g_outsideLive; }
  ~OutsideHold() {
    if (held_) held_->Release();
    --g_outsideLive;
  }

 private:
  IUnknown* held_ = nullptr;
};

class OutsideHolder final : public test::OutsideObject<IUnknown>, public OutsideHold {};

// The root of a line of sub-ranges.
class OutsideProgress final : public RecordingParent, public OutsideHold {
 public:
  STDMETHODIMP_(ULONG) Release() override {
    const LONG n = --refs;
    if (n == 0) delete this;
    return n;
  }
};

class OutsideUndoItem final : public test::OutsideObject<test::WithoutTypeInfo<IUndoItem>>, public OutsideHold {
 public:
  OutsideUndoItem() : OutsideObject(&IID_IUndoItem) {}
  STDMETHODIMP GetText(BSTR* text) override { return (*text = AllocBstr(u"t")) ? S_OK : E_OUTOFMEMORY; }
  STDMETHODIMP GetText2(BSTR* text) override { return GetText(text); }
  STDMETHODIMP GetText3(BSTR* text) override { return GetText(text); }
  STDMETHODIMP GetSize(ULONGLONG* size) override {
    *size = 1;
    return S_OK;
  }
  STDMETHODIMP InvalidateTexts() override { return S_OK; }
  STDMETHODIMP Merge(IUndoItem*) override { return S_FALSE; }
  STDMETHODIMP Redo(LONG) override { return S_OK; }
  STDMETHODIMP Undo(LONG) override { return S_OK; }
};

// A pass-through stage of another component that also holds the next link.
template <class Stage>
class HoldingStage final : public Stage, public OutsideHold {};

enum class Kind {
  kList,
  kEnumerator,
  kOutside,
  kUndoGroup,
  kOpenUndoGroup,
  kProgress,
  kSettingsItem,
  kPdfBranch,
  kReaderChain,
  kWriterChain,
  kCount
};

// One link of a chain: the object the link above holds, and how this link takes hold of the next one.
struct Link {
  IUnknown* object = nullptr;
  std::function<void(IUnknown*)> hold;
};

// Makes links and keeps a reference to every object it makes, so a test can drop them in any order.
class ChainBuilder {
 public:
  explicit ChainBuilder(std::mt19937& random) : random_(random) {}

  std::vector<IUnknown*> references;

  Link Make(Kind kind) {
    switch (kind) {
      case Kind::kList: {
        IObjectList* list = NewList();
        return {list, [list](IUnknown* next) { EXPECT_EQ(list->Insert(next, -1), S_OK); }};
      }
      case Kind::kEnumerator: {
        IObjectList* list = NewList();
        IUnknown* e = nullptr;
        EXPECT_EQ(list->get__NewEnum(&e), S_OK);
        references.push_back(e);
        return {e, [list](IUnknown* next) { EXPECT_EQ(list->Insert(next, -1), S_OK); }};
      }
      case Kind::kOutside: {
        auto* holder = new OutsideHolder;
        references.push_back(holder);
        return {holder, [holder](IUnknown* next) { holder->Hold(next); }};
      }
      case Kind::kUndoGroup:
      case Kind::kOpenUndoGroup: {
        IUndoStack* stack = nullptr;
        EXPECT_EQ(CreateUndoStack(&stack), S_OK);
        references.push_back(stack);
        auto* item = new OutsideUndoItem;
        references.push_back(static_cast<IUndoItem*>(item));
        EXPECT_EQ(stack->BeginGroupById(1, 2, 3), S_OK);
        EXPECT_EQ(stack->AddUndoItem(item, 0), S_OK);
        if (kind == Kind::kUndoGroup) {
          EXPECT_EQ(stack->EndGroup(VARIANT_FALSE), S_OK);
          IUndoItem* group = nullptr;
          EXPECT_EQ(stack->Item(0, &group), S_OK);
          references.push_back(group);
        }
        return {stack, [item](IUnknown* next) { item->Hold(next); }};
      }
      case Kind::kProgress: {
        auto* root = new OutsideProgress;
        references.push_back(root);
        IUnknown* top = root;
        for (int i = std::uniform_int_distribution<int>(1, 3)(random_); i > 0; --i) {
          IProgress* sub = nullptr;
          EXPECT_EQ(CreateSubProgressSimple(top, 0.5, &sub), S_OK);
          references.push_back(sub);
          top = sub;
        }
        return {top, [root](IUnknown* next) { root->Hold(next); }};
      }
      case Kind::kSettingsItem: {
        // A store whose root holds an Object item.
        IDispatch* settings = nullptr;
        EXPECT_EQ(GetAuxServices()->CreateSettings(&settings), S_OK);
        references.push_back(settings);
        IStoreAutomation* store = nullptr;
        EXPECT_EQ(settings->QueryInterface(IID_IStoreAutomation, reinterpret_cast<void**>(&store)), S_OK);
        references.push_back(store);
        IItemAutomation* root = nullptr;
        EXPECT_EQ(store->get_RootItem(&root), S_OK);
        references.push_back(root);
        VARIANT key;
        key.vt = VT_BSTR;
        key.bstrVal = AllocBstr(u"next", 4);
        IItemAutomation* item = nullptr;
        EXPECT_EQ(root->Add(key, settings::kTypeObject, &item), S_OK);
        VariantClear(&key);
        references.push_back(item);
        return {settings, [item](IUnknown* next) {
                  VARIANT v;
                  v.vt = VT_UNKNOWN;
                  v.punkVal = next;
                  EXPECT_EQ(item->put_Value(v), S_OK);
                }};
      }
      case Kind::kPdfBranch: {
        // A list holding the enumerator of nested PDF containers beside the next link.
        IObjectList* list = NewList();
        pdf::PdfObject* inner = pdf::PdfObject::NewArray(0);
        references.push_back(inner);
        for (int i = std::uniform_int_distribution<int>(0, 3)(random_); i > 0; --i) {
          pdf::PdfObject* outer = (i & 1) ? pdf::PdfObject::NewDictionary() : pdf::PdfObject::NewArray(1);
          EXPECT_TRUE((i & 1) ? outer->SetEntry(inner, pdf::PdfAtoms::Kids) : outer->AppendItem(inner));
          references.push_back(outer);
          inner = outer;
        }
        IUnknown* e = nullptr;
        EXPECT_EQ(inner->_NewEnum(&e), S_OK);
        references.push_back(e);
        EXPECT_EQ(list->Insert(e, -1), S_OK);
        return {list, [list](IUnknown* next) { EXPECT_EQ(list->Insert(next, -1), S_OK); }};
      }
      case Kind::kReaderChain:
        return StageChain<IFilterReader, test::PassReader, test::OutsideReader>([](IFilterReader* top) {
          uint8_t byte;
          uint32_t got = 1;
          EXPECT_EQ(top->Read(&byte, 1, &got), E_FAIL);  // the chain ends in a stage with no source
          EXPECT_EQ(got, 0u);
        });
      case Kind::kWriterChain:
        return StageChain<IFilterWriter, test::PassWriter, test::OutsideWriter>(
            [](IFilterWriter* top) { EXPECT_EQ(top->Write("x", 1), E_FAIL); });
      case Kind::kCount:
        break;
    }
    return {};
  }

 private:
  // Our stages and outside pass-throughs in turn, bound from the bottom up and driven once; the link
  // above holds the top stage, one of ours, and the bottom one, of the other component, holds the next link.
  template <class Stage, class Ours, class Outside, class Drive>
  Link StageChain(Drive drive) {
    auto* bottom = new HoldingStage<Outside>;
    references.push_back(static_cast<Stage*>(bottom));
    Stage* below = bottom;
    Stage* top = nullptr;
    for (int i = std::uniform_int_distribution<int>(1, 3)(random_); i > 0; --i) {
      top = com::QKCreate<Ours>();
      references.push_back(top);
      EXPECT_EQ(top->Init(below, nullptr, nullptr, 0), S_OK);
      if (i > 1) {
        below = new Outside;
        references.push_back(below);
        EXPECT_EQ(below->Init(top, nullptr, nullptr, 0), S_OK);
      }
    }
    drive(top);
    return {top, [bottom](IUnknown* next) { bottom->Hold(next); }};
  }

  IObjectList* NewList() {
    IObjectList* list = nullptr;
    EXPECT_EQ(CreateObjectList(&list), S_OK);
    references.push_back(list);
    return list;
  }

  std::mt19937& random_;
};

enum class LinkOrder { kInnermostFirst, kOutermostFirst, kRandom };
enum class ReleaseOrder { kRandom, kHeadLast };

struct ChainCase {
  LinkOrder links;
  ReleaseOrder releases;
  uint32_t seed;
};

// Mixed chains of kLinks links, each link of a random kind holding the next: built in every order, then
// every reference the test holds dropped in random order (or with the head's last, so that one release
// takes the whole chain). Every object goes, ours and the outside ones.
TEST(HeldRelease, MixedChainsOfEveryHolderGoWithoutRecursionInAnyOrder) {
  const ChainCase cases[] = {
      {LinkOrder::kInnermostFirst, ReleaseOrder::kHeadLast, 1},
      {LinkOrder::kOutermostFirst, ReleaseOrder::kHeadLast, 2},
      {LinkOrder::kRandom, ReleaseOrder::kHeadLast, 3},
      {LinkOrder::kRandom, ReleaseOrder::kRandom, 4},
      {LinkOrder::kOutermostFirst, ReleaseOrder::kRandom, 5},
  };
  GetAuxServices();  // made once, before the count
  const LONG live = com::QKComModule::Instance().GetLockCount();
  for (const ChainCase& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    ASSERT_TRUE(RunOnSmallStack(
        [&] {
          std::mt19937 random(c.seed);
          ChainBuilder builder(random);
          std::vector<Link> chain;
          chain.reserve(kLinks);
          std::uniform_int_distribution<int> kinds(0, static_cast<int>(Kind::kCount) - 1);
          for (int i = 0; i < kLinks; ++i) chain.push_back(builder.Make(static_cast<Kind>(kinds(random))));
          std::vector<int> order(kLinks - 1);
          for (int i = 0; i + 1 < kLinks; ++i) order[i] = i;
          if (c.links == LinkOrder::kInnermostFirst) std::reverse(order.begin(), order.end());
          if (c.links == LinkOrder::kRandom) std::shuffle(order.begin(), order.end(), random);
          for (int i : order) chain[i].hold(chain[i + 1].object);
          std::vector<IUnknown*>& refs = builder.references;
          const LONG made = com::QKComModule::Instance().GetLockCount();
          std::shuffle(refs.begin(), refs.end(), random);
          if (c.releases == ReleaseOrder::kHeadLast) {
            auto head = std::find(refs.begin(), refs.end(), chain[0].object);
            ASSERT_NE(head, refs.end());
            std::iter_swap(head, refs.end() - 1);
            for (size_t i = 0; i + 1 < refs.size(); ++i) refs[i]->Release();
            // The head still reaches every object.
            EXPECT_EQ(com::QKComModule::Instance().GetLockCount(), made);
            EXPECT_GT(g_outsideLive.load(), 0);
            refs.back()->Release();
          } else {
            for (IUnknown* r : refs) r->Release();
          }
        },
        kStack));
    EXPECT_EQ(g_outsideLive.load(), 0);
    EXPECT_EQ(test::g_outsideStagesLive, 0);
    EXPECT_EQ(com::QKComModule::Instance().GetLockCount(), live);
  }
}

// The enumerator chain of the field report: each list holds the enumerator of the one before it, and the
// last list is the only reference left.
TEST(HeldRelease, ListsHoldingEachOthersEnumeratorsGoWithoutRecursion) {
  const LONG live = com::QKComModule::Instance().GetLockCount();
  ASSERT_TRUE(RunOnSmallStack(
      [&] {
        IObjectList* top = nullptr;
        ASSERT_EQ(CreateObjectList(&top), S_OK);
        for (int i = 0; i < kLinks; ++i) {
          IObjectList* list = nullptr;
          ASSERT_EQ(CreateObjectList(&list), S_OK);
          IUnknown* e = nullptr;
          ASSERT_EQ(top->get__NewEnum(&e), S_OK);
          ASSERT_EQ(list->Insert(e, -1), S_OK);
          e->Release();
          top->Release();
          top = list;
        }
        top->Release();
      },
      kStack));
  EXPECT_EQ(com::QKComModule::Instance().GetLockCount(), live);
}

// Chains whose links each hold several objects beside the next link (other lists or containers, ahead of
// the next link or behind it), of each kind of holder of many, released from the head while every
// allocation fails: the release keeps to the small stack for 1 to 8 objects per link, and far more.
TEST(HeldRelease, ChainsOfHoldersOfSeveralObjectsGoOnASmallStackWhileAllocationsFail) {
  enum class Holder { kObjectList, kPdfArray, kPdfDictionary };
  struct ChainShape {
    Holder holder;
    int links;
    int perLink;     // objects each link holds, the next link among them
    bool nextFirst;  // the next link ahead of the others
  };
  std::vector<ChainShape> shapes;
  for (Holder holder : {Holder::kObjectList, Holder::kPdfArray, Holder::kPdfDictionary})
    for (int perLink = 1; perLink <= 8; ++perLink)
      for (bool nextFirst : {false, true}) shapes.push_back({holder, 10000, perLink, nextFirst});
  for (Holder holder : {Holder::kObjectList, Holder::kPdfArray, Holder::kPdfDictionary})
    shapes.push_back({holder, 1000, 100, false});
  GetAuxServices();  // made once, before the count
  const LONG live = com::QKComModule::Instance().GetLockCount();
  for (const ChainShape& shape : shapes) {
    SCOPED_TRACE("holder " + std::to_string(static_cast<int>(shape.holder)) + ", " + std::to_string(shape.perLink) +
                 " per link" + (shape.nextFirst ? ", next first" : ""));
    ASSERT_TRUE(RunOnSmallStack(
        [&] {
          // A fresh holder of the chain's kind, and how it takes hold of an object (the key tells entries apart).
          auto make = [&]() -> IUnknown* {
            if (shape.holder == Holder::kObjectList) {
              IObjectList* list = nullptr;
              EXPECT_EQ(CreateObjectList(&list), S_OK);
              return list;
            }
            return shape.holder == Holder::kPdfArray ? pdf::PdfObject::NewArray(0) : pdf::PdfObject::NewDictionary();
          };
          auto hold = [&](IUnknown* holder, IUnknown* object, int key) {
            if (shape.holder == Holder::kObjectList) {
              EXPECT_EQ(static_cast<IObjectList*>(holder)->Insert(object, -1), S_OK);
            } else if (shape.holder == Holder::kPdfArray) {
              EXPECT_TRUE(static_cast<pdf::PdfObject*>(holder)->AppendItem(static_cast<pdf::PdfObject*>(object)));
            } else {
              const std::u16string name = u"k" + std::u16string(1, static_cast<char16_t>(u'a' + key % 26)) +
                                          std::u16string(1, static_cast<char16_t>(u'a' + key / 26));
              EXPECT_TRUE(static_cast<pdf::PdfObject*>(holder)->SetEntryByWideKey(
                  static_cast<pdf::PdfObject*>(object), name.c_str(), static_cast<int64_t>(name.size())));
            }
          };
          IUnknown* head = make();
          IUnknown* link = head;
          for (int i = 0; i + 1 < shape.links; ++i) {
            IUnknown* next = make();
            if (shape.nextFirst) hold(link, next, 0);
            for (int k = 1; k < shape.perLink; ++k) {
              IUnknown* other = make();
              hold(link, other, k);
              other->Release();
            }
            if (!shape.nextFirst) hold(link, next, 0);
            next->Release();
            link = next;
          }
          test::FailAllocations failing(0, AllocationFailures::kFromThenOn);
          head->Release();
        },
        kStack));
    EXPECT_EQ(com::QKComModule::Instance().GetLockCount(), live);
  }
}

}  // namespace
}  // namespace qk::auxsvc
