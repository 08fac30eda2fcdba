// Item peers used on some threads while another removes, replaces and re-adds their items, or lets their
// store go: every member reads the item only under the lock that guards its life, and a peer whose item
// has gone answers as one.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "settings/automation/AutomationFixture.h"
#include "settings/items/ItemTypes.h"

namespace qk::settings::test {
namespace {

// One store of its own: its wrapper and root peer.
struct OwnStore {
  OwnStore() {
    SettingsStore* made = SettingsStore::CreateEmpty();
    EXPECT_NE(made, nullptr);
    wrapper = StoreAutomation::Create(made);
    made->Release();  // the wrapper keeps the store
    EXPECT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->get_RootItem(&root), S_OK);
  }
  ~OwnStore() { Drop(); }
  // The root peer and the wrapper go: the store with them.
  void Drop() {
    if (root) root->Release();
    if (wrapper) wrapper->Release();
    root = nullptr;
    wrapper = nullptr;
  }
  IStoreAutomation* wrapper = nullptr;
  IItemAutomation* root = nullptr;
};

IItemAutomation* AddItem(IItemAutomation* parent, const char16_t* name, LONG type) {
  Bstr key(name);
  IItemAutomation* item = nullptr;
  parent->Add(VStr(key), type, &item);
  return item;
}

// The member's peer: the item's, or a deferred child's while the item is missing.
IItemAutomation* MemberOf(IItemAutomation* parent, const char16_t* name) {
  Bstr key(name);
  IItemAutomation* item = nullptr;
  parent->get_Member(VStr(key), &item);
  return item;
}

// Every member of the peer, called with arguments it accepts on some item, and what a peer whose item
// has gone answers: E_FAIL wherever the item is needed (the getters with a default give the default; a
// peer taking a gone peer as its argument answers as for an argument that is no item of ours). `other` is
// a peer of another store's item.
struct MemberCall {
  const char* name;
  HRESULT gone;
  std::function<HRESULT(IItemAutomation* peer, IItemAutomation* other)> call;
};

template <class T>
HRESULT Get(IItemAutomation* peer, HRESULT (IItemAutomation::*get)(T*)) {
  T value{};
  return (peer->*get)(&value);
}

const std::vector<MemberCall>& Members() {
  static const Bstr kText(u"text");
  static const Bstr kPath(u"sub");
  static const Bstr kDeep(u"sub.deeper");
  static const std::vector<MemberCall> members = {
      {"ItemType", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return Get(p, &IItemAutomation::get_ItemType); }},
      {"EnsureType", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->EnsureType(kTypeInt); }},
      {"Exists", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return Get(p, &IItemAutomation::get_Exists); }},
      {"get_Bool", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return Get(p, &IItemAutomation::get_Bool); }},
      {"put_Bool", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->put_Bool(VARIANT_TRUE); }},
      {"get_Int", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return Get(p, &IItemAutomation::get_Int); }},
      {"put_Int", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->put_Int(5); }},
      {"get_Int64", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return Get(p, &IItemAutomation::get_Int64); }},
      {"put_Int64", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->put_Int64(1LL << 40); }},
      {"get_Double", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return Get(p, &IItemAutomation::get_Double); }},
      {"put_Double", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->put_Double(0.25); }},
      {"get_String", E_FAIL,
       [](IItemAutomation* p, IItemAutomation*) {
         BSTR text = nullptr;
         const HRESULT hr = p->get_String(&text);
         SysFreeString(text);
         return hr;
       }},
      {"put_String", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->put_String(kText.b); }},
      {"get_Stream", E_FAIL,
       [](IItemAutomation* p, IItemAutomation*) {
         IUnknown* stream = nullptr;
         const HRESULT hr = p->get_Stream(&stream);
         if (stream) stream->Release();
         return hr;
       }},
      {"put_Stream", E_FAIL,
       [](IItemAutomation* p, IItemAutomation*) {
         IStream* stream = MemoryComStream("bytes");
         const HRESULT hr = p->put_Stream(stream);
         stream->Release();
         return hr;
       }},
      {"get_Object", E_FAIL,
       [](IItemAutomation* p, IItemAutomation*) {
         IUnknown* object = nullptr;
         const HRESULT hr = p->get_Object(&object);
         if (object) object->Release();
         return hr;
       }},
      {"put_Object", E_FAIL, [](IItemAutomation* p, IItemAutomation* o) { return p->put_Object(o); }},
      {"get_Value", E_FAIL,
       [](IItemAutomation* p, IItemAutomation*) {
         VARIANT v = VEmpty();
         const HRESULT hr = p->get_Value(&v);
         VariantClear(&v);
         return hr;
       }},
      {"put_Value", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->put_Value(VI4(9)); }},
      {"GetBoolAt", S_OK,
       [](IItemAutomation* p, IItemAutomation*) {
         VARIANT_BOOL v = 0;
         return p->GetBoolAt(kPath.b, VARIANT_FALSE, &v);
       }},
      {"GetIntAt", S_OK,
       [](IItemAutomation* p, IItemAutomation*) {
         LONG v = 0;
         return p->GetIntAt(kPath.b, 1, &v);
       }},
      {"GetInt64At", S_OK,
       [](IItemAutomation* p, IItemAutomation*) {
         LONGLONG v = 0;
         return p->GetInt64At(kPath.b, 1, &v);
       }},
      {"GetDoubleAt", S_OK,
       [](IItemAutomation* p, IItemAutomation*) {
         double v = 0;
         return p->GetDoubleAt(kPath.b, 1, &v);
       }},
      {"GetStringAt", S_OK,
       [](IItemAutomation* p, IItemAutomation*) {
         BSTR v = nullptr;
         const HRESULT hr = p->GetStringAt(kPath.b, kText.b, &v);
         SysFreeString(v);
         return hr;
       }},
      {"GetStreamAt", S_OK,
       [](IItemAutomation* p, IItemAutomation*) {
         IUnknown* v = nullptr;
         const HRESULT hr = p->GetStreamAt(kPath.b, nullptr, &v);
         if (v) v->Release();
         return hr;
       }},
      {"GetObjectAt", S_OK,
       [](IItemAutomation* p, IItemAutomation*) {
         IUnknown* v = nullptr;
         const HRESULT hr = p->GetObjectAt(kPath.b, nullptr, &v);
         if (v) v->Release();
         return hr;
       }},
      {"SetBoolAt", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->SetBoolAt(kPath.b, VARIANT_TRUE); }},
      {"SetIntAt", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->SetIntAt(kDeep.b, 3); }},
      {"SetInt64At", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->SetInt64At(kPath.b, 3); }},
      {"SetDoubleAt", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->SetDoubleAt(kPath.b, 3); }},
      {"SetStringAt", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->SetStringAt(kPath.b, kText.b); }},
      {"SetStreamAt", E_FAIL,
       [](IItemAutomation* p, IItemAutomation*) {
         IStream* stream = MemoryComStream("at");
         const HRESULT hr = p->SetStreamAt(kPath.b, stream);
         stream->Release();
         return hr;
       }},
      {"SetObjectAt", E_FAIL, [](IItemAutomation* p, IItemAutomation* o) { return p->SetObjectAt(kPath.b, o); }},
      {"Reserved", E_NOTIMPL, [](IItemAutomation* p, IItemAutomation*) { return p->Reserved(); }},
      {"get_Member", E_FAIL,
       [](IItemAutomation* p, IItemAutomation*) {
         IItemAutomation* member = nullptr;
         const HRESULT hr = p->get_Member(VStr(kPath), &member);
         if (member) member->Release();
         return hr;
       }},
      {"get_Count", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return Get(p, &IItemAutomation::get_Count); }},
      {"Remove", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->Remove(VStr(kPath)); }},
      {"ResetToDefault", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->ResetToDefault(); }},
      {"Add", E_FAIL,
       [](IItemAutomation* p, IItemAutomation*) {
         IItemAutomation* added = nullptr;
         const HRESULT hr = p->Add(VStr(kPath), kTypeInt, &added);
         if (added) added->Release();
         return hr;
       }},
      {"Append", E_FAIL,
       [](IItemAutomation* p, IItemAutomation*) {
         IItemAutomation* added = nullptr;
         const HRESULT hr = p->Append(kTypeString, &added);
         if (added) added->Release();
         return hr;
       }},
      {"CopyFrom", E_FAIL, [](IItemAutomation* p, IItemAutomation* o) { return p->CopyFrom(o); }},
      {"CopyFrom (into the other)", E_INVALIDARG, [](IItemAutomation* p, IItemAutomation* o) { return o->CopyFrom(p); }},
      {"MoveElements", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->MoveElements(0, 1, 1); }},
      {"RemoveElements", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->RemoveElements(0, 1); }},
      {"LastStatus", S_OK, [](IItemAutomation* p, IItemAutomation*) { return Get(p, &IItemAutomation::get_LastStatus); }},
      {"get_Temporary", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return Get(p, &IItemAutomation::get_Temporary); }},
      {"put_Temporary", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->put_Temporary(0); }},
      {"CopyTemplateFrom", E_FAIL, [](IItemAutomation* p, IItemAutomation* o) { return p->CopyTemplateFrom(o); }},
      {"CopyTemplateFrom (into the other)", E_FAIL,
       [](IItemAutomation* p, IItemAutomation* o) { return o->CopyTemplateFrom(p); }},
      {"ApplyTemplateText", E_FAIL,
       [](IItemAutomation* p, IItemAutomation*) {
         static const char16_t kText[] = u"<CabTemplate><ItemSet id=\"s\"><Item id=\"i\" type=\"Int\"/></ItemSet></CabTemplate>";
         return p->ApplyTemplateText(AsOle(kText), static_cast<LONG>(sizeof kText - 2), nullptr);
       }},
      {"KeyAt", E_FAIL,
       [](IItemAutomation* p, IItemAutomation*) {
         BSTR name = nullptr;
         const HRESULT hr = p->get_KeyAt(0, &name);
         SysFreeString(name);
         return hr;
       }},
      {"AddValue", E_FAIL,
       [](IItemAutomation* p, IItemAutomation*) {
         IItemAutomation* added = nullptr;
         const HRESULT hr = p->AddValue(VStr(kPath), VR8(1.5), kTypeDouble, 0, &added);
         if (added) added->Release();
         return hr;
       }},
      {"ItemOfType", E_FAIL,
       [](IItemAutomation* p, IItemAutomation*) {
         IItemAutomation* item = nullptr;
         const HRESULT hr = p->ItemOfType(VStr(kPath), kTypeInt, &item);
         if (item) item->Release();
         return hr;
       }},
      {"TextPointer", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return Get(p, &IItemAutomation::get_TextPointer); }},
      {"Lookup", E_FAIL,
       [](IItemAutomation* p, IItemAutomation*) {
         VARIANT_BOOL found = 0;
         return p->Lookup(kPath.b, kTypeNone, &found);
       }},
      {"Equals", E_FAIL,
       [](IItemAutomation* p, IItemAutomation* o) {
         VARIANT_BOOL equal = 0;
         return p->Equals(o, 0, &equal);
       }},
      {"Equals (from the other)", E_INVALIDARG,
       [](IItemAutomation* p, IItemAutomation* o) {
         VARIANT_BOOL equal = 0;
         return o->Equals(p, 0, &equal);
       }},
      {"ApplyTemplate", E_FAIL,
       [](IItemAutomation* p, IItemAutomation*) {
         static const std::string kText = "<CabTemplate><ItemSet id=\"s\"><Item id=\"i\" type=\"Int\"/></ItemSet></CabTemplate>";
         IStream* stream = MemoryComStream(kText);
         const HRESULT hr = p->ApplyTemplate(stream, nullptr);
         stream->Release();
         return hr;
       }},
      {"LoadFromRegistry", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->LoadFromRegistry(nullptr, 0); }},
      {"SaveToRegistry", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->SaveToRegistry(nullptr, 0); }},
      {"SaveToRegistryEx", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->SaveToRegistryEx(nullptr, 0, 1); }},
      {"IsDefault", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return Get(p, &IItemAutomation::get_IsDefault); }},
      {"HasTemplate", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return Get(p, &IItemAutomation::get_HasTemplate); }},
      {"GetValue", E_FAIL,
       [](IItemAutomation* p, IItemAutomation*) {
         VARIANT v = VEmpty();
         const HRESULT hr = p->GetValue(&v);
         VariantClear(&v);
         return hr;
       }},
      {"SetValue", E_FAIL, [](IItemAutomation* p, IItemAutomation*) { return p->SetValue(VI4(4)); }},
      {"PeerItem (other libraries)", E_FAIL,
       [](IItemAutomation* p, IItemAutomation*) { return HeldPeerItem(p).Item() ? S_OK : E_FAIL; }},
  };
  return members;
}

constexpr LONG kTypes[] = {kTypeBool, kTypeInt, kTypeInt64, kTypeDouble, kTypeString,
                           kTypeStream, kTypeObject, kTypeArray, kTypeDictionary};

// One store's "k" removed, replaced by items of every type, re-added, copied over and reset on one thread,
// while others call every member of its peers (old ones, new ones, deferred ones) against an item of
// another store, in both directions. Whatever the interleaving, nothing is read after it has gone; the
// peers of items that went answer as such afterwards.
TEST(ItemPeerRaces, ItemsRemovedReplacedAndReaddedWhileOtherThreadsUseEveryMember) {
  SetUpLastStatusSlot();  // the process's, as the host's start-up makes it
  constexpr int kUsers = 3;
  constexpr int kChanges = 3000;
  constexpr long kMinCalls = 3000;
  OwnStore mine;
  OwnStore theirs;
  IItemAutomation* other = AddItem(theirs.root, u"t", kTypeDictionary);
  ASSERT_NE(other, nullptr);
  IItemAutomation* first = AddItem(mine.root, u"k", kTypeInt);
  ASSERT_NE(first, nullptr);
  const std::vector<MemberCall>& members = Members();

  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kUsers; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(9100 + t);
      while (!stop.load()) {
        IItemAutomation* peer = MemberOf(mine.root, u"k");
        if (peer == nullptr) continue;
        for (int i = 0; i < 6; ++i) {
          members[random() % members.size()].call(peer, other);
          calls.fetch_add(1, std::memory_order_relaxed);
        }
        peer->Release();
      }
    });
  }
  std::mt19937 random(9000);
  std::vector<IItemAutomation*> gone;  // peers of items removed or replaced
  Bstr key(u"k");
  // The changes go on until the users have made calls among them too: on a busy machine the threads may
  // start only after a fixed number of changes is over.
  while (calls.load() == 0) std::this_thread::yield();
  for (int i = 0; i < kChanges || calls.load() < kMinCalls; ++i) {
    IItemAutomation* now = MemberOf(mine.root, u"k");
    switch (random() % 5) {
      case 0:  // removed, then added again with any type
        mine.root->Remove(VStr(key));
        if (IItemAutomation* added = AddItem(mine.root, u"k", kTypes[random() % std::size(kTypes)])) added->Release();
        break;
      case 1: {  // replaced in place by an item of another type
        IItemAutomation* replaced = nullptr;
        mine.root->ItemOfType(VStr(key), kTypes[random() % std::size(kTypes)], &replaced);
        if (replaced) replaced->Release();
        break;
      }
      case 2:  // left missing for a while: users reach it through deferred peers
        mine.root->Remove(VStr(key));
        break;
      case 3:  // the other store's item copied over it
        if (now) now->CopyFrom(other);
        break;
      default:  // a value put through the root's path
        mine.root->SetIntAt(key.b, i);
        break;
    }
    VARIANT_BOOL there = 0;
    if (now && now->get_Exists(&there) == E_FAIL && gone.size() < 64) {
      gone.push_back(now);  // kept for the check below
      now = nullptr;
    }
    if (now) now->Release();
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(calls.load(), 0);
  ASSERT_FALSE(gone.empty());
  // Each peer whose item went answers every member as a peer without item does.
  for (IItemAutomation* peer : gone) {
    for (const MemberCall& member : members) EXPECT_EQ(member.call(peer, other), member.gone) << member.name;
    peer->Release();
  }
  other->Release();
  first->Release();
}

// The store goes (its last reference dropped) while other threads use peers of its items: the peers keep
// nothing of it alive and answer as peers without item from then on.
TEST(ItemPeerRaces, AStoreThatGoesWhileItsPeersAreUsed) {
  SetUpLastStatusSlot();
  constexpr int kRounds = 60;
  const std::vector<MemberCall>& members = Members();
  OwnStore theirs;
  IItemAutomation* other = AddItem(theirs.root, u"t", kTypeInt);
  ASSERT_NE(other, nullptr);
  for (int round = 0; round < kRounds; ++round) {
    OwnStore mine;
    IItemAutomation* item = AddItem(mine.root, u"k", kTypes[round % std::size(kTypes)]);
    IItemAutomation* deferred = MemberOf(mine.root, u"missing.deeper");
    ASSERT_NE(item, nullptr);
    ASSERT_NE(deferred, nullptr);
    std::atomic<bool> stop{false};
    std::thread user([&] {
      std::mt19937 random(500 + round);
      while (!stop.load()) {
        members[random() % members.size()].call(item, other);
        members[random() % members.size()].call(deferred, other);
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 50 * (round % 7)));
    mine.Drop();
    stop = true;
    user.join();
    LONG v = 0;
    EXPECT_EQ(item->get_Int(&v), E_FAIL);
    EXPECT_EQ(item->SetIntAt(W(u"x"), 1), E_FAIL);
    item->Release();
    deferred->Release();
  }
  other->Release();
}

}  // namespace
}  // namespace qk::settings::test
