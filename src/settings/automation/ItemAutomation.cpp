/*
 * Gives settings items COM peers and runs the work on an item under the lock of its store, if it
 * has one. A call goes from ReachStore, which references the store, through StoreLocks to a fresh
 * reading of the item, and only then to the body that reads or writes. GetItemPeer shares one peer
 * for an item that keeps it and otherwise makes a peer that owns its item. A missing member gets a
 * deferred item that looks itself up through the parent peer. The last functions split registry
 * paths and load or save items there.
 */
#include "settings/automation/ItemAutomation.h"

#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "com/QKComModule.h"
#include "io/ComStreams.h"
#include "platform/Registry.h"
#include "qkcrt/QKMemory.h"
#include "settings/automation/AutomationValues.h"
#include "settings/automation/ItemForwarder.h"
#include "settings/items/Containers.h"
#include "settings/items/NullDataItem.h"
#include "settings/items/SettingsStore.h"
#include "settings/registry/RegistryForm.h"
#include "settings/templates/TemplateLibrary.h"

namespace qk::settings {

// ---- ItemForwarder ----

DataItemT* ItemForwarder::Resolve(int32_t) { return Find(); }

// Unlike Resolve, this can create: the type goes to Make, which needs it for a member that does
// not exist yet.
DataItemT* ItemForwarder::ResolveOrCreate(int32_t type) { return Make(type); }

// While nothing is found the forwarder is its own target, so the answer is never null because a
// member is missing.
DataItemT* ItemForwarder::GetTarget() {
  DataItemT* item = Find();
  return item ? item->GetTarget() : this;
}

// Reads go to NullItem when nothing is found, so callers can use the result without a null check.
DataItemT* ItemForwarder::Look() {
  DataItemT* item = Find();
  return item ? item : NullItem();
}

// The counterpart of Look for writes: the member is made if need be, and NullItem takes the write
// when it cannot be made.
DataItemT* ItemForwarder::Write(int32_t type) {
  DataItemT* item = Make(type);
  return item ? item : NullItem();
}

namespace {

WideTextBuffer PathOf(const OLECHAR* path) { return WideTextBuffer{path ? AsU16(path) : u"", TextLength(path)}; }

// A member below a peer's item that may not exist yet: found anew through the parent peer on every use,
// created on the first write. Owned by its own peer.
class OwnedCabItemRef final : public ItemForwarder {
 public:
  // Null when memory runs out. Keeps a reference to the parent peer and a copy of the path.
  static OwnedCabItemRef* Make(ItemAutomation* parent, const char16_t* path, uint32_t length) {
    // Widening the length to 64 bits before adding the terminator keeps the size from wrapping: 3
    // characters need (3 + 1) * 2 = 8 bytes, and 0xFFFFFFFF does not become 0.
    auto* copy = static_cast<char16_t*>(qk_malloc((int64_t{length} + 1) * 2));
    if (copy == nullptr) return nullptr;
    std::char_traits<char16_t>::copy(copy, path, length);
    copy[length] = 0;
    auto* item = new OwnedCabItemRef(parent, copy, length);
    if (item == nullptr) qk_free(copy);
    return item;
  }

  // Dropping the parent peer can destroy it, and when that peer is itself deferred the release
  // goes on up the chain.
  ~OwnedCabItemRef() override {
    parent_->Release();
    qk_free(path_);
  }

  // The refusal makes GetItemPeer treat this item as one that keeps no peer, so the new peer owns
  // it and destroys it. The count is therefore unused and Release answers 0.
  bool Retain() override { return false; }
  int32_t Release() override { return 0; }
  // A second accessor with its own copy of the path and its own reference to the parent, so either
  // can go first.
  DataItemT* GetPersistent() override { return Make(parent_, path_, length_); }
  // The peer whose item this child is found below, in that item's store.
  ItemAutomation* Parent() const { return parent_; }

 protected:
  // Nothing found is cached, because the member may be removed or replaced between two uses. A
  // result of type None counts as missing, just as a null one does.
  DataItemT* Find() override {
    DataItemT* parent = parent_->Item();
    if (parent == nullptr) return nullptr;
    DataItemT* found = ResolvePath(parent, WideTextBuffer{path_, length_}, kTypeNone, true);
    return found != nullptr && found->GetType() != kTypeNone ? found : nullptr;
  }
  DataItemT* Make(int32_t type) override {
    // An existing member is used as it is, so the type matters only for one that has to be made.
    if (DataItemT* found = Find()) return found;
    DataItemT* parent = parent_->Item();
    if (type == kTypeNone || parent == nullptr) return nullptr;
    // Members are made only below a dictionary or an array. For another parent the null answer
    // sends Write to NullItem.
    if (!parent->IsType(kTypeDictionary) && !parent->IsType(kTypeArray)) return nullptr;
    return ResolvePath(parent, WideTextBuffer{path_, length_}, type, true);
  }

 private:
  OwnedCabItemRef(ItemAutomation* parent, char16_t* path, uint32_t length)
      : parent_(parent), path_(path), length_(length) {
    parent_->AddRef();
  }

  ItemAutomation* parent_;
  char16_t* path_;
  uint32_t length_;
};

// Held around a peer's reading its item and referencing its store, and around the item's detaching: a
// few instructions each, so a waiter spins.
class Reaching {
 public:
  explicit Reaching(std::atomic<bool>& busy) : busy_(busy) {
    // The exchange answers the old value: false means the flag was free and is now held. The inner
    // loop only reads, so waiters do not keep writing to the shared flag, and it yields so that
    // the holder can run.
    while (busy_.exchange(true, std::memory_order_acquire))
      while (busy_.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
  ~Reaching() { busy_.store(false, std::memory_order_release); }
  Reaching(const Reaching&) = delete;
  Reaching& operator=(const Reaching&) = delete;

 private:
  std::atomic<bool>& busy_;
};

// Locks up to two stores reached by peers (each with the reference ReachStore took) for a scope, then
// unlocks and releases them. Stores are locked in the order of their addresses wherever two are held at
// once, so two threads working on items of the same two stores never wait for each other in a ring.
class StoreLocks {
 public:
  StoreLocks(SettingsStore* a, SettingsStore* b) {
    // Two items of one store arrive with two references to it. The second is given back and b
    // cleared, so the store is locked and unlocked once.
    if (b != nullptr && b == a) {
      b->Release();  // one reference and one lock do
      b = nullptr;
    }
    // A null a moves to the second place, so a single store is always first_. With a at 0x2000 and
    // b at 0x1000 they are swapped and 0x1000 is locked first, whichever item the call was made
    // on.
    if (a == nullptr || (b != nullptr && std::less<>()(b, a))) std::swap(a, b);
    first_ = a;
    second_ = b;
    if (first_ != nullptr) first_->LockRoot();
    if (second_ != nullptr) second_->LockRoot();
  }
  ~StoreLocks() {
    // Both unlocked before either reference goes: a store whose last reference this is goes with no
    // store lock held.
    if (second_ != nullptr) second_->UnlockRoot();
    if (first_ != nullptr) first_->UnlockRoot();
    if (second_ != nullptr) second_->Release();
    if (first_ != nullptr) first_->Release();
  }
  StoreLocks(const StoreLocks&) = delete;
  StoreLocks& operator=(const StoreLocks&) = delete;

 private:
  SettingsStore* first_;
  SettingsStore* second_;
};

HRESULT Status() { return static_cast<HRESULT>(GetLastStatus()); }

// The typed puts shared by the properties and the Set...At methods: the thread's status on success.
HRESULT PutBool(DataItemT* item, VARIANT_BOOL value) {
  // The thread's status outlives a call, so it is cleared first. Without that, an earlier failure
  // would be answered as the result of this put. The same step opens the other puts.
  SetLastStatus(S_OK);
  // Any nonzero value counts as true, so a caller's 1 works like VARIANT_TRUE, which is -1.
  const bool v = value != 0;
  return item->SetBool(&v) ? Status() : E_INVALIDARG;
}
HRESULT PutInt(DataItemT* item, LONG value) {
  SetLastStatus(S_OK);
  const int32_t v = value;
  return item->SetInt(&v) ? Status() : E_INVALIDARG;
}
HRESULT PutInt64(DataItemT* item, LONGLONG value) {
  SetLastStatus(S_OK);
  const int64_t v = value;
  return item->SetInt64(&v) ? Status() : E_INVALIDARG;
}
HRESULT PutDouble(DataItemT* item, double value) {
  SetLastStatus(S_OK);
  return item->SetDouble(&value) ? Status() : E_INVALIDARG;
}
HRESULT PutString(DataItemT* item, const OLECHAR* value) {
  SetLastStatus(S_OK);
  const TextView text{value ? AsU16(value) : u"", static_cast<int32_t>(TextLength(value))};
  return item->SetValueName(text) ? Status() : E_INVALIDARG;
}
HRESULT PutStream(DataItemT* item, IUnknown* value) {
  SetLastStatus(S_OK);
  // An item that gives no stream and a value that is no IStream are both refused before anything
  // is copied.
  io::IoStream* stream = item->GetStream();
  IStream* com = nullptr;
  if (stream == nullptr || value == nullptr ||
      FAILED(value->QueryInterface(IID_IStream, reinterpret_cast<void**>(&com))) || com == nullptr)
    return E_INVALIDARG;
  // The caller's stream, from its start to its end, goes in at the item stream's position.
  io::BufferedComStream source;
  io::Status status = source.Attach(com, io::kAccessRead);
  com->Release();
  int64_t copied = 0;
  if (!io::Failed(status)) status = stream->CopyFrom(&source, io::kSeekSet, 0, source.GetSize(), copied);
  return io::Failed(status) ? E_INVALIDARG : Status();
}
HRESULT PutObject(DataItemT* item, IUnknown* value) {
  SetLastStatus(S_OK);
  return item->SetObjectValue(value) ? Status() : E_INVALIDARG;
}

// The typed gets: false when the item has no value of the type.
bool GetBool(DataItemT* item, VARIANT_BOOL* out) {
  bool v = false;
  // The value is read through the returned pointer and not from v, since null is how the item says
  // it has none. The numeric getters below work the same way.
  const bool* got = item->GetBool(&v);
  if (got == nullptr) return false;
  *out = *got ? VARIANT_TRUE : VARIANT_FALSE;
  return true;
}
bool GetInt(DataItemT* item, LONG* out) {
  int32_t v = 0;
  const int32_t* got = item->GetInt(&v);
  if (got == nullptr) return false;
  *out = *got;
  return true;
}
bool GetInt64(DataItemT* item, LONGLONG* out) {
  int64_t v = 0;
  const int64_t* got = item->GetInt64(&v);
  if (got == nullptr) return false;
  *out = *got;
  return true;
}
bool GetDouble(DataItemT* item, double* out) {
  double v = 0;
  const double* got = item->GetDouble(&v);
  if (got == nullptr) return false;
  *out = *got;
  return true;
}
// A null BSTR when it cannot be allocated.
bool GetString(DataItemT* item, BSTR* out) {
  const QKString* text = item->GetString();
  // Null means the item has no text and the get is refused. An empty string is a value and gives
  // an empty BSTR.
  if (text == nullptr) return false;
  *out = AllocBstr(text->Text(), static_cast<uint32_t>(text->Length()));
  return true;
}
bool GetStream(DataItemT* item, IUnknown** out) {
  io::IoStream* stream = item->GetStream();
  // An item without a stream is refused. With one, out receives an adapter over the item's own
  // stream and not a copy of its content.
  if (stream == nullptr) return false;
  *out = io::ComStreamAdapter::Create(stream);
  return *out != nullptr;
}
bool GetObject(DataItemT* item, IUnknown** out) {
  IUnknown* object = item->GetObjectValue();
  // A null object is a valid value of an object item, so the get succeeds with null. For an item
  // of another type the same null is a refusal.
  if (object == nullptr && item->GetType() != kTypeObject) return false;
  if (object != nullptr) object->AddRef();
  *out = object;
  return true;
}

// Read resolution of a path below the item: what exists or what the templates give at its default, never
// a member of the path's end made anew; null when missing.
DataItemT* FindAt(DataItemT* item, WideTextBuffer path) {
  // Type None asks for reading only. The answer may also be an item of type None, which is turned
  // into null here so that callers have one test for missing.
  DataItemT* found = ResolvePath(item, path, kTypeNone, true);
  return found != nullptr && found->GetType() != kTypeNone ? found : nullptr;
}

// Read resolution with the item itself for an empty path.
DataItemT* ReadAt(DataItemT* item, const OLECHAR* path) {
  if (item == nullptr) return nullptr;
  const WideTextBuffer p = PathOf(path);
  return p.length == 0 ? item : FindAt(item, p);
}

// Write resolution: a missing member is made with the type; an existing one is used whatever its type.
DataItemT* WriteAt(DataItemT* item, const OLECHAR* path, int32_t type) {
  const WideTextBuffer p = PathOf(path);
  if (p.length == 0) return item;
  // Looking first keeps an existing member's type: SetIntAt on a member that holds text reaches
  // PutInt with that member, and the item decides whether it takes the number.
  if (DataItemT* found = FindAt(item, p)) return found;
  return ResolvePath(item, p, type, false);
}

// A peer handed out through an out pointer.
HRESULT PeerOut(DataItemT* item, IItemAutomation** out, HRESULT failure) {
  // The caller picks the code for a missing item, and the same code stands for a peer that could
  // not be made.
  if (item == nullptr) return failure;
  return SUCCEEDED(GetItemPeer(item, out)) ? S_OK : failure;
}

// Whether the objects held by object items, from the object `start` holds (next, referenced by the
// caller) on, lead back to one of those items: a script turning such a value into text asks each for
// its value in turn, without end. Brent's search, by item identity; the walk ends at anything that is
// not an object item of ours. Runs with no store lock held: each step holds the lock of the item it
// reads and no other.
bool ObjectItemsLoop(const DataItemT* start, IUnknown* next) {
  // The tortoise starts at the item itself, so an item holding its own peer is found in the first
  // step. For A holding B and B holding A: B is met and becomes the tortoise, then A is met, then
  // B again, which is the tortoise, and the answer is true.
  const DataItemT* tortoise = start;
  // The walk holds a reference of its own to next and gives it back after each step; the caller's
  // stays untouched.
  next->AddRef();
  for (uint64_t power = 1, steps = 0; next != nullptr;) {
    DataItemT* hare = nullptr;
    IUnknown* after = nullptr;
    {
      // The item the peer has now, read under its lock: not one it had before another thread removed it.
      HeldPeerItem other(next);
      if (other.Item() != nullptr && other.Item()->GetType() == kTypeObject) {
        hare = other.Item();
        after = hare->GetObjectValue();
        // The reference is taken while the item is still locked. Once the lock is gone another
        // thread may replace the object and drop the item's own reference.
        if (after != nullptr) after->AddRef();
      }
    }
    // Released outside the block, after the lock has gone, because the last reference may run a
    // destructor. From here on hare is only compared and never read through.
    next->Release();
    next = after;
    if (hare == nullptr) break;
    if (hare == tortoise) {
      if (next != nullptr) next->Release();
      return true;
    }
    // The tortoise jumps to the hare after 1, 2, 4, 8 and so on steps. Once the stretch is as long
    // as the loop and the tortoise lies on it, the hare meets it, with no list of visited items
    // needed.
    if (++steps == power) {
      tortoise = hare;
      power *= 2;
      steps = 0;
    }
  }
  return false;
}

}  // namespace

// ---- the peer ----

ItemAutomation::ItemAutomation(DataItemT* item, bool owning)
    : item_(item), owning_(owning), store_(owning || item == nullptr ? nullptr : item->GetRoot()) {}

// Only an owning peer destroys its item. A peer kept by an item gets here after DetachItem has
// dropped the item's reference, so its item pointer is already null.
ItemAutomation::~ItemAutomation() {
  DataItemT* item = item_.exchange(nullptr, std::memory_order_acq_rel);
  if (item != nullptr && owning_) item->Destroy(kDestroyFree);
}

void ItemAutomation::DetachItem() {
  {
    // The item's store does this before it can go: a peer that saw the item has its reference by now.
    Reaching hold(reaching_);
    item_.store(nullptr, std::memory_order_release);
  }
  // Outside the block above, because this may be the last reference: the flag that hold clears on
  // leaving its scope is part of the peer and must still exist then.
  Release();  // the reference the item held
}

// True means the item may be used, with store set to a referenced store or to null when the item
// has none to lock. The caller must release that reference, which StoreLocks and HeldPeerItem do.
// The item can still be detached afterwards, so it has to be read again under the lock.
bool ItemAutomation::ReachStore(SettingsStore** store) {
  *store = nullptr;
  if (owning_) {
    // A deferred child lies in its parent's store, and has gone with its parent.
    auto* accessor = dynamic_cast<OwnedCabItemRef*>(Item());
    // The parent may be deferred as well, so this climbs until it meets a peer that does not own
    // its item.
    return accessor != nullptr && accessor->Parent()->ReachStore(store);
  }
  Reaching hold(reaching_);
  if (item_.load(std::memory_order_relaxed) == nullptr) return false;
  if (store_ == nullptr) return true;
  // A plain AddRef would not do: the store may have reached its last release while the item is not
  // yet detached, and such a store must not be revived.
  if (!store_->TryAddRef()) return false;  // the store is going, and the item with it
  *store = store_;
  return true;
}

// A foreign object, or a peer whose item has gone, leaves item_ without an item, so users must
// test Item() before use. The item is read only after the lock is taken, and it stays usable for
// the life of this object.
HeldPeerItem::HeldPeerItem(IUnknown* peer) : peer_(com::QKOwnObject<ItemAutomation>(peer)) {
  if (!peer_ || !peer_->ReachStore(&store_)) return;
  if (store_ != nullptr) store_->LockRoot();
  item_ = peer_->Item();
}

// Unlocked before the release, since the release may destroy the store together with its lock. The
// peer's reference is a member and goes after both.
HeldPeerItem::~HeldPeerItem() {
  if (store_ != nullptr) {
    store_->UnlockRoot();
    store_->Release();
  }
}

const com::QKInterfaceMapEntry* ItemAutomation::InterfaceMap() {
  // Both ids lead to the same base, so a script asking for IDispatch and a caller asking for
  // IItemAutomation get the same pointer.
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(ItemAutomation, IItemAutomation, IID_IItemAutomation),
      QK_INTERFACE_ENTRY(ItemAutomation, IItemAutomation, IID_IDispatch),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& ItemAutomation::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IItemAutomation, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

// On success out carries a reference for the caller. On failure the item has not been taken over,
// so a caller that made it for this peer must destroy it, as Resolve does.
HRESULT GetItemPeer(DataItemT* item, IItemAutomation** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (item == nullptr) return E_FAIL;
  auto* base = dynamic_cast<DataItemBase*>(item);
  // An item that does not keep a peer gets a new owning one on each call, so two calls give two
  // peers. One that keeps its peer gives the same peer each time, and with it a stable COM
  // identity.
  const bool keeps = base != nullptr && item->Retain();
  for (;;) {
    if (keeps) {
      if (ItemPeer* kept = base->Peer()) {
        auto* peer = static_cast<ItemAutomation*>(kept);
        peer->AddRef();
        *out = peer;
        return S_OK;
      }
    }
    ItemAutomation* peer = com::QKCreate<ItemAutomation>(item, !keeps);
    if (peer == nullptr) return E_FAIL;
    if (!keeps) {
      *out = peer;
      return S_OK;
    }
    // The peer now has two references: the one from its creation, which goes to the caller, and
    // this one, which DetachItem gives back.
    peer->AddRef();  // the item's reference
    if (base->InstallPeer(peer)) {
      *out = peer;
      return S_OK;
    }
    // Another thread installed one first: this one goes and the installed one is used.
    peer->DetachItem();
    // DetachItem dropped the reference meant for the item and cleared the item pointer, so this
    // release ends the peer without touching the item. The loop then picks up the installed peer.
    peer->Release();
  }
}

template <class Body>
HRESULT ItemAutomation::WithItem(Body body) {
  SettingsStore* store = nullptr;
  // On failure no reference was taken, so there is nothing to release.
  if (!ReachStore(&store)) return E_FAIL;
  StoreLocks lock(store, nullptr);
  // Read again under the lock, because another thread may have removed the item between ReachStore
  // and the locking. The body can then rely on the item until it returns.
  DataItemT* item = Item();
  if (item == nullptr) return E_FAIL;
  return body(item);
}

template <class Body>
HRESULT ItemAutomation::WithItemAndOther(IUnknown* peer, HRESULT noOther, Body body) {
  SettingsStore* store = nullptr;
  if (!ReachStore(&store)) return E_FAIL;
  // Null for an object that is not one of our peers, which ends in noOther. Declared before the
  // lock, so this reference is dropped only after the stores are unlocked.
  com::QKOwnRef<ItemAutomation> held = com::QKOwnObject<ItemAutomation>(peer);
  SettingsStore* otherStore = nullptr;
  const bool reached = held && held->ReachStore(&otherStore);
  // Both stores are reached before either is locked, because StoreLocks has to know both to choose
  // their order. Locking this item's store first would break that order.
  StoreLocks lock(store, otherStore);
  DataItemT* item = Item();
  if (item == nullptr) return E_FAIL;
  DataItemT* other = reached ? held->Item() : nullptr;
  // A missing item on this side has already answered E_FAIL, so noOther speaks only of the other
  // peer.
  if (other == nullptr) return noOther;
  return body(item, other);
}

STDMETHODIMP ItemAutomation::get_ItemType(LONG* type) {
  if (type == nullptr) return E_POINTER;
  return WithItem([&](DataItemT* item) {
    *type = item->GetType();
    return S_OK;
  });
}

STDMETHODIMP ItemAutomation::EnsureType(LONG type) {
  return WithItem([&](DataItemT* item) { return item->IsType(type) ? S_OK : E_INVALIDARG; });
}

STDMETHODIMP ItemAutomation::get_Exists(VARIANT_BOOL* exists) {
  if (exists == nullptr) return E_POINTER;
  // A deferred child answers false until its first write creates the member, and true from then on
  // through the same peer.
  return WithItem([&](DataItemT* item) {
    *exists = item->GetType() != kTypeNone ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

// A typed get of the item itself: the thread's status, E_INVALIDARG when the item refuses.
#define QK_TYPED_GET(getter, out)                                            \
  if ((out) == nullptr) return E_POINTER;                                    \
  return WithItem([&](DataItemT* item) {                                     \
    SetLastStatus(S_OK);                                                     \
    return getter(item, out) ? Status() : E_INVALIDARG;                      \
  })

STDMETHODIMP ItemAutomation::get_Bool(VARIANT_BOOL* value) { QK_TYPED_GET(GetBool, value); }
STDMETHODIMP ItemAutomation::put_Bool(VARIANT_BOOL value) {
  return WithItem([&](DataItemT* item) { return PutBool(item, value); });
}
STDMETHODIMP ItemAutomation::get_Int(LONG* value) { QK_TYPED_GET(GetInt, value); }
STDMETHODIMP ItemAutomation::put_Int(LONG value) {
  return WithItem([&](DataItemT* item) { return PutInt(item, value); });
}
STDMETHODIMP ItemAutomation::get_Int64(LONGLONG* value) { QK_TYPED_GET(GetInt64, value); }
STDMETHODIMP ItemAutomation::put_Int64(LONGLONG value) {
  return WithItem([&](DataItemT* item) { return PutInt64(item, value); });
}
STDMETHODIMP ItemAutomation::get_Double(double* value) { QK_TYPED_GET(GetDouble, value); }
STDMETHODIMP ItemAutomation::put_Double(double value) {
  return WithItem([&](DataItemT* item) { return PutDouble(item, value); });
}
STDMETHODIMP ItemAutomation::get_String(BSTR* value) { QK_TYPED_GET(GetString, value); }
STDMETHODIMP ItemAutomation::put_String(BSTR value) {
  return WithItem([&](DataItemT* item) { return PutString(item, value); });
}
STDMETHODIMP ItemAutomation::get_Stream(IUnknown** stream) { QK_TYPED_GET(GetStream, stream); }
STDMETHODIMP ItemAutomation::put_Stream(IUnknown* stream) {
  return WithItem([&](DataItemT* item) { return PutStream(item, stream); });
}
STDMETHODIMP ItemAutomation::get_Object(IUnknown** object) { QK_TYPED_GET(GetObject, object); }
STDMETHODIMP ItemAutomation::put_Object(IUnknown* object) {
  return WithItem([&](DataItemT* item) { return PutObject(item, object); });
}

#undef QK_TYPED_GET

// The getters with a default: the value at the path, or the default when anything fails; always S_OK.
#define QK_GET_AT(getter, path, out, fallbackCopy)                    \
  if ((out) == nullptr) return E_POINTER;                             \
  SettingsStore* store = nullptr;                                     \
  const bool reached = ReachStore(&store);                            \
  StoreLocks lock(store, nullptr);                                    \
  DataItemT* item = reached ? Item() : nullptr;                       \
  if (DataItemT* found = ReadAt(item, path); found && getter(found, out)) return S_OK; \
  fallbackCopy;                                                       \
  return S_OK

// The fallback covers a missing member, a value the getter cannot give and an item that has gone
// alike, so a caller cannot tell these apart. An empty path reads the item itself.
STDMETHODIMP ItemAutomation::GetBoolAt(BSTR path, VARIANT_BOOL fallback, VARIANT_BOOL* value) {
  QK_GET_AT(GetBool, path, value, *value = fallback);
}
STDMETHODIMP ItemAutomation::GetIntAt(BSTR path, LONG fallback, LONG* value) {
  QK_GET_AT(GetInt, path, value, *value = fallback);
}
STDMETHODIMP ItemAutomation::GetInt64At(BSTR path, LONGLONG fallback, LONGLONG* value) {
  QK_GET_AT(GetInt64, path, value, *value = fallback);
}
STDMETHODIMP ItemAutomation::GetDoubleAt(BSTR path, double fallback, double* value) {
  QK_GET_AT(GetDouble, path, value, *value = fallback);
}
// The fallback is copied, since the caller frees the result. The copy ends at the first
// terminator, and a null fallback gives an empty string.
STDMETHODIMP ItemAutomation::GetStringAt(BSTR path, BSTR fallback, BSTR* value) {
  QK_GET_AT(GetString, path, value, *value = AllocBstr(fallback ? AsU16(fallback) : u"", TextLength(fallback));
            if (*value == nullptr) return E_OUTOFMEMORY);
}
// The fallback gets a reference of its own, because the caller releases the result whether it came
// from the item or from the fallback.
STDMETHODIMP ItemAutomation::GetStreamAt(BSTR path, IUnknown* fallback, IUnknown** value) {
  QK_GET_AT(GetStream, path, value, if (fallback) fallback->AddRef(); *value = fallback);
}
STDMETHODIMP ItemAutomation::GetObjectAt(BSTR path, IUnknown* fallback, IUnknown** value) {
  QK_GET_AT(GetObject, path, value, if (fallback) fallback->AddRef(); *value = fallback);
}

#undef QK_GET_AT

// The setters at a path: write resolution with the type, then the typed put.
#define QK_SET_AT(type, put)                                            \
  return WithItem([&](DataItemT* item) {                                \
    DataItemT* target = WriteAt(item, path, type);                      \
    return target ? put(target, value) : E_INVALIDARG;                  \
  })

// An empty path sets the item itself. Otherwise the type passed here matters only when the member
// has to be made.
STDMETHODIMP ItemAutomation::SetBoolAt(BSTR path, VARIANT_BOOL value) { QK_SET_AT(kTypeBool, PutBool); }
STDMETHODIMP ItemAutomation::SetIntAt(BSTR path, LONG value) { QK_SET_AT(kTypeInt, PutInt); }
STDMETHODIMP ItemAutomation::SetInt64At(BSTR path, LONGLONG value) { QK_SET_AT(kTypeInt64, PutInt64); }
STDMETHODIMP ItemAutomation::SetDoubleAt(BSTR path, double value) { QK_SET_AT(kTypeDouble, PutDouble); }
STDMETHODIMP ItemAutomation::SetStringAt(BSTR path, BSTR value) { QK_SET_AT(kTypeString, PutString); }
STDMETHODIMP ItemAutomation::SetStreamAt(BSTR path, IUnknown* value) { QK_SET_AT(kTypeStream, PutStream); }
STDMETHODIMP ItemAutomation::SetObjectAt(BSTR path, IUnknown* value) { QK_SET_AT(kTypeObject, PutObject); }

#undef QK_SET_AT

HRESULT ItemAutomation::Resolve(VARIANT key, IItemAutomation** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // An empty key names this item, so the peer hands itself out without reaching the store; this
  // works even after the item has gone.
  if (key.vt == VT_EMPTY || key.vt == VT_NULL) {
    AddRef();
    *out = this;
    return S_OK;
  }
  QKString path;
  if (!KeyToPath(&key, &path)) return E_OUTOFMEMORY;
  // A key that is neither EMPTY nor NULL but gives no path, such as an empty text, is refused and
  // not taken for the item itself.
  if (path.IsEmpty()) return E_INVALIDARG;
  return WithItem([&](DataItemT* item) -> HRESULT {
    DataItemT* found = FindAt(item, WideTextBuffer{path.Text(), static_cast<uint32_t>(path.Length())});
    if (found != nullptr) return PeerOut(found, out, E_FAIL);
    // Nothing is created in the store yet: the deferred item keeps this peer alive and remembers
    // the path. S_FALSE tells the caller that the member does not exist so far.
    OwnedCabItemRef* deferred =
        OwnedCabItemRef::Make(this, path.Text(), static_cast<uint32_t>(path.Length()));
    if (deferred == nullptr) return E_FAIL;
    if (FAILED(GetItemPeer(deferred, out))) {
      // No peer took the item over, so it is destroyed here; its destructor gives back the
      // reference to this peer.
      deferred->Destroy(kDestroyFree);
      return E_FAIL;
    }
    return deferred->GetType() == kTypeNone ? S_FALSE : S_OK;
  });
}

STDMETHODIMP ItemAutomation::get_Member(VARIANT key, IItemAutomation** item) { return Resolve(key, item); }

STDMETHODIMP ItemAutomation::get_Count(LONG* count) {
  if (count == nullptr) return E_POINTER;
  return WithItem([&](DataItemT* item) {
    ItemContainer* container = item->GetContainer();
    *count = container ? static_cast<LONG>(container->GetCount()) : 0;
    return S_OK;
  });
}

STDMETHODIMP ItemAutomation::Remove(VARIANT key) {
  return WithItem([&](DataItemT* item) -> HRESULT {
    const int32_t type = item->GetType();
    uint32_t index = 0;
    if (type == kTypeArray) {
      // An array takes any key that converts to an index, so the text "2" removes element 2, and
      // NULL stands for the last one.
      if (!KeyToIndex(&key, &index)) return E_FAIL;
      return item->GetArray()->RemoveAt(index) ? S_OK : E_FAIL;
    }
    if (type != kTypeDictionary) return E_FAIL;
    MemberMap* members = item->GetDictionary();
    // In a dictionary a text is always a name: "2" removes the member called 2, while the integer
    // 2 removes the member at position 2.
    if (key.vt == VT_BSTR || key.vt == VT_LPWSTR) {
      const OLECHAR* name = key.vt == VT_BSTR ? key.bstrVal : static_cast<const OLECHAR*>(key.byref);
      // A BSTR brings its own length, so a name with an embedded terminator is matched whole. The
      // other text form ends at its terminator.
      const uint32_t length = key.vt == VT_BSTR && name ? SysStringLen(key.bstrVal) : TextLength(name);
      return members->Owner()->RemoveByName(name ? AsU16(name) : u"", length) ? S_OK : E_FAIL;
    }
    if (!KeyToIndex(&key, &index)) return E_FAIL;
    return members->RemoveAt(index) ? S_OK : E_FAIL;
  });
}

STDMETHODIMP ItemAutomation::ResetToDefault() {
  return WithItem([&](DataItemT* item) { return item->ResetToDefault() ? S_OK : E_FAIL; });
}

STDMETHODIMP ItemAutomation::Add(VARIANT key, LONG type, IItemAutomation** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return WithItem([&](DataItemT* item) -> HRESULT {
    if (item->GetType() == kTypeArray) {
      VARIANT index;
      VariantInit(&index);
      // The index goes through a signed integer, so -1 becomes 0xFFFFFFFF, the value Append
      // passes. EMPTY converts to 0 and inserts at the front. The converted integer owns nothing,
      // so it needs no clearing.
      if (FAILED(VariantChangeType(&index, &key, 0, VT_I4))) return E_INVALIDARG;
      return PeerOut(item->GetArray()->InsertNew(static_cast<uint32_t>(index.lVal), type), out, E_INVALIDARG);
    }
    // Handled apart because VariantChangeType does not convert this type.
    if (key.vt == VT_LPWSTR) {
      const auto* path = static_cast<const OLECHAR*>(key.byref);
      if (TextLength(path) == 0) return E_INVALIDARG;
      return PeerOut(ResolvePath(item, PathOf(path), type, true), out, E_INVALIDARG);
    }
    VARIANT text;
    VariantInit(&text);
    // An integer key becomes plain text here, so 5 gives the path "5", where KeyToPath would give
    // "[5]".
    if (FAILED(VariantChangeType(&text, &key, 0, VT_BSTR))) return E_INVALIDARG;
    const WideTextBuffer path{text.bstrVal ? AsU16(text.bstrVal) : u"", text.bstrVal ? SysStringLen(text.bstrVal) : 0};
    const HRESULT hr = PeerOut(ResolvePath(item, path, type, true), out, E_INVALIDARG);
    // Cleared only after the path has been resolved, since path points into this text.
    VariantClear(&text);
    return hr;
  });
}

STDMETHODIMP ItemAutomation::Append(LONG type, IItemAutomation** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return WithItem([&](DataItemT* item) -> HRESULT {
    if (item->GetType() != kTypeArray) return E_INVALIDARG;
    return PeerOut(item->GetArray()->InsertNew(0xFFFFFFFFu, type), out, E_INVALIDARG);
  });
}

STDMETHODIMP ItemAutomation::CopyFrom(IItemAutomation* source) {
  return WithItemAndOther(source, E_INVALIDARG, [&](DataItemT* item, DataItemT* other) -> HRESULT {
    // Cleared so that the test below sees the status of this copy. Nesting that is too deep keeps
    // its own code, and other failures become E_INVALIDARG.
    SetLastStatus(S_OK);
    if (item->CopyFrom(other, false, false)) return S_OK;
    return Status() == static_cast<HRESULT>(kStatusNestedTooDeep) ? Status() : E_INVALIDARG;
  });
}

STDMETHODIMP ItemAutomation::MoveElements(LONG from, LONG to, LONG count) {
  return WithItem([&](DataItemT* item) -> HRESULT {
    if (item->GetType() != kTypeArray) return E_INVALIDARG;
    // Negative values stand for positions past any array and fail.
    return item->GetArray()->Owner()->MoveElements(static_cast<uint32_t>(from), static_cast<uint32_t>(to),
                                                   static_cast<uint32_t>(count))
               ? S_OK
               : E_INVALIDARG;
  });
}

STDMETHODIMP ItemAutomation::RemoveElements(LONG start, LONG count) {
  return WithItem([&](DataItemT* item) -> HRESULT {
    if (item->GetType() != kTypeArray) return E_INVALIDARG;
    // Negative values become large unsigned ones, as in MoveElements: -1 is passed as 0xFFFFFFFF.
    return item->GetArray()->Owner()->RemoveRange(static_cast<uint32_t>(start), static_cast<uint32_t>(count))
               ? S_OK
               : E_INVALIDARG;
  });
}

// Needs no item and no lock, so it answers even after the item has gone. The status belongs to the
// thread, so it has to be asked for on the thread that made the call.
STDMETHODIMP ItemAutomation::get_LastStatus(LONG* status) {
  if (status == nullptr) return E_POINTER;
  *status = static_cast<LONG>(GetLastStatus());
  return S_OK;
}

STDMETHODIMP ItemAutomation::get_Temporary(LONG* temporary) {
  if (temporary == nullptr) return E_POINTER;
  return WithItem([&](DataItemT* item) {
    *temporary = (item->GetFlags() & kFlagTemporary) ? 1 : 0;
    return S_OK;
  });
}

STDMETHODIMP ItemAutomation::put_Temporary(LONG temporary) {
  return WithItem([&](DataItemT* item) {
    // Only the lowest bit counts: 1 and 3 pass the flag on, 0 and 2 pass nothing. The second
    // argument names the flag concerned.
    item->SetFlags((temporary & 1) ? kFlagTemporary : 0, kFlagTemporary);
    return S_OK;
  });
}

STDMETHODIMP ItemAutomation::CopyTemplateFrom(IItemAutomation* source) {
  return WithItemAndOther(source, E_FAIL, [&](DataItemT* item, DataItemT* other) -> HRESULT {
    return item->SetTemplateCopy(other->GetTemplate()) ? S_OK : E_FAIL;
  });
}

namespace {

// Selects the item set in the loaded library and makes it the item's template; the library is released.
HRESULT SetTemplateFrom(DataItemT* item, TemplateLibrary* library, HRESULT loaded, const OLECHAR* itemSetId) {
  HRESULT hr = E_FAIL;
  // The load has already run as an argument of the call, and its result is tested here, so that
  // the library is released in one place on success and failure alike. A null id is passed on as
  // null.
  if (SUCCEEDED(loaded) && SUCCEEDED(library->SelectRootItemSet(itemSetId ? AsU16(itemSetId) : nullptr))) {
    TemplateRef* ref = library->NewTemplateRef();
    // Once SetTemplate succeeds the reference belongs to the item. In the other case it is dropped
    // here.
    if (ref != nullptr && item->SetTemplate(ref))
      hr = S_OK;
    else
      TemplateRef::Drop(ref);
  }
  library->Release();
  return hr;
}

}  // namespace

STDMETHODIMP ItemAutomation::ApplyTemplateText(LPCOLESTR text, LONG byteSize, BSTR itemSetId) {
  // The size counts bytes and not characters, so ten 16-bit characters are passed as 20.
  if (text == nullptr || byteSize < 0) return E_FAIL;
  return WithItem([&](DataItemT* item) -> HRESULT {
    TemplateLibrary* library = TemplateLibrary::Create();
    if (library == nullptr) return E_FAIL;
    return SetTemplateFrom(item, library, library->LoadFromBuffer(text, static_cast<uint64_t>(byteSize)), itemSetId);
  });
}

STDMETHODIMP ItemAutomation::ApplyTemplate(IUnknown* source, BSTR itemSetId) {
  if (source == nullptr) return E_FAIL;
  return WithItem([&](DataItemT* item) -> HRESULT {
    IStream* stream = nullptr;
    // A stream is tried first, and its content is loaded into a new library. Any other source must
    // be a template library itself.
    if (SUCCEEDED(source->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream))) && stream != nullptr) {
      // The query was only a test. The caller's reference keeps source alive, and the load below
      // is given source.
      stream->Release();
      TemplateLibrary* library = TemplateLibrary::Create();
      if (library == nullptr) return E_FAIL;
      return SetTemplateFrom(item, library, library->LoadFromComStream(source), itemSetId);
    }
    // A library's item set of this id, compiled when the item first asks for its template.
    auto library = TemplateLibrary::FromUnknown(source);
    if (!library) return E_FAIL;
    TemplateRef* ref = library->NewItemSetRef(itemSetId ? AsU16(itemSetId) : nullptr);
    if (ref != nullptr && item->SetTemplate(ref)) return S_OK;
    TemplateRef::Drop(ref);
    return E_FAIL;
  });
}

STDMETHODIMP ItemAutomation::get_KeyAt(LONG index, BSTR* name) {
  if (name == nullptr) return E_POINTER;
  *name = nullptr;
  return WithItem([&](DataItemT* item) -> HRESULT {
    if (item->GetType() != kTypeDictionary) return E_INVALIDARG;
    const MemberEntry* entry = item->GetDictionary()->Owner()->EntryAt(static_cast<uint32_t>(index));
    // A member with an empty name is refused like an index past the end, so a successful call
    // gives a name of at least one character.
    if (entry == nullptr || entry->length == 0) return E_INVALIDARG;
    *name = AllocBstr(entry->name, entry->length);
    return *name ? S_OK : E_OUTOFMEMORY;
  });
}

STDMETHODIMP ItemAutomation::AddValue(VARIANT key, VARIANT value, LONG type, LONG, IItemAutomation** out) {
  const HRESULT hr = Add(key, type, out);
  // With an EMPTY or NULL value the new member stays as Add made it, and put_Value is not called,
  // since for such a value it would have to set something.
  if (FAILED(hr) || value.vt == VT_EMPTY || value.vt == VT_NULL) return hr;
  return (*out)->put_Value(value);
}

STDMETHODIMP ItemAutomation::ItemOfType(VARIANT key, LONG type, IItemAutomation** out) {
  HRESULT hr = Resolve(key, out);
  // S_FALSE marks a deferred child, and only that one is asked to take the type. A member that
  // already exists is handed out whatever its type is.
  if (hr == S_FALSE) hr = type == kTypeNone ? E_INVALIDARG : (*out)->EnsureType(type);
  // Resolve may have handed out a peer before EnsureType failed. It is taken back so that a failed
  // call leaves null; out itself is null when Resolve refused it.
  if (FAILED(hr) && out != nullptr && *out != nullptr) {
    (*out)->Release();
    *out = nullptr;
  }
  return hr;
}

STDMETHODIMP ItemAutomation::get_TextPointer(LONGLONG* address) {
  if (address == nullptr) return E_POINTER;
  return WithItem([&](DataItemT* item) -> HRESULT {
    // The address is that of the item's own text and not of a copy, so it holds only as long as
    // the item keeps that text, and the caller must not free it.
    if (item->GetType() != kTypeString) return E_FAIL;
    const QKString* text = item->GetString();
    *address = reinterpret_cast<LONGLONG>(text ? text->Text() : u"");
    return S_OK;
  });
}

STDMETHODIMP ItemAutomation::Lookup(BSTR path, LONG type, VARIANT_BOOL* found) {
  if (found == nullptr) return E_POINTER;
  return WithItem([&](DataItemT* item) {
    const WideTextBuffer p = PathOf(path);
    // For an empty path the item itself is tested: type None accepts it as it is, any other type
    // must be the item's own.
    const bool hit = p.length == 0 ? (type == kTypeNone || item->GetType() == type)
                                   : ResolvePath(item, p, type, true) != nullptr;
    *found = hit ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

STDMETHODIMP ItemAutomation::Equals(IItemAutomation* other, LONG flags, VARIANT_BOOL* equal) {
  if (equal == nullptr) return E_POINTER;
  return WithItemAndOther(other, E_INVALIDARG, [&](DataItemT* item, DataItemT* that) -> HRESULT {
    *equal = item->Equals(that, static_cast<uint32_t>(flags)) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

STDMETHODIMP ItemAutomation::LoadFromRegistry(BSTR path, LONGLONG rootKey) {
  return WithItem([&](DataItemT* item) {
    return LoadItemFromRegistry(item, path ? AsU16(path) : nullptr, reinterpret_cast<void*>(rootKey));
  });
}

// Flags of 0 mean a save that is neither incremental nor relies on stamps.
STDMETHODIMP ItemAutomation::SaveToRegistry(BSTR path, LONGLONG rootKey) { return SaveToRegistryEx(path, rootKey, 0); }

STDMETHODIMP ItemAutomation::SaveToRegistryEx(BSTR path, LONGLONG rootKey, LONG flags) {
  return WithItem([&](DataItemT* item) {
    return SaveItemToRegistry(item, path ? AsU16(path) : nullptr, reinterpret_cast<void*>(rootKey),
                              static_cast<uint32_t>(flags));
  });
}

STDMETHODIMP ItemAutomation::get_IsDefault(VARIANT_BOOL* isDefault) {
  if (isDefault == nullptr) return E_POINTER;
  return WithItem([&](DataItemT* item) {
    *isDefault = item->IsDefault() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

STDMETHODIMP ItemAutomation::get_HasTemplate(VARIANT_BOOL* hasTemplate) {
  if (hasTemplate == nullptr) return E_POINTER;
  return WithItem([&](DataItemT* item) {
    *hasTemplate = item->GetTemplate() != nullptr ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

// Unlike get_Value, this also answers for containers, giving their peer as a dispatch object, and
// it makes no search for loops.
STDMETHODIMP ItemAutomation::GetValue(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  VariantInit(value);
  return WithItem([&](DataItemT* item) { return VariantFromItem(item, value) ? S_OK : E_FAIL; });
}

STDMETHODIMP ItemAutomation::get_Value(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  VariantInit(value);
  // The default member is what scripts turn into text or numbers. A container's value is its own peer,
  // whose default value would be the peer again without end: the default member has none for it, nor
  // has an object item whose held objects lead back to it. Those are searched with this item's store
  // unlocked (their items may be in other stores), and the value is given when the item still holds
  // the object searched from.
  for (;;) {
    const DataItemT* start = nullptr;
    IUnknown* held = nullptr;
    HRESULT hr = WithItem([&](DataItemT* item) -> HRESULT {
      const int32_t type = item->GetType();
      if (type == kTypeArray || type == kTypeDictionary) return DISP_E_TYPEMISMATCH;
      // S_FALSE is only a signal between this body and the loop around it: a held object has to be
      // searched first. An object item holding null skips that and gives an EMPTY value.
      if (type == kTypeObject && (held = item->GetObjectValue()) != nullptr) {
        held->AddRef();
        start = item;
        return S_FALSE;
      }
      return VariantFromItem(item, value) ? S_OK : E_FAIL;
    });
    if (hr != S_FALSE) return hr;
    const bool loop = ObjectItemsLoop(start, held);
    hr = WithItem([&](DataItemT* item) -> HRESULT {
      // The reference in held keeps the object from being freed during the search, so an equal
      // address means the same object. If the item or its object changed meanwhile, the search
      // result is stale and the loop starts over.
      if (item != start || item->GetType() != kTypeObject || item->GetObjectValue() != held) return S_FALSE;
      if (loop) return DISP_E_TYPEMISMATCH;
      return VariantFromItem(item, value) ? S_OK : E_FAIL;
    });
    // Given back on each pass, before the next pass stores a new object in held, and with no store
    // locked.
    held->Release();
    if (hr != S_FALSE) return hr;
  }
}

STDMETHODIMP ItemAutomation::SetValue(VARIANT value) {
  // An answer of 0 covers both a VARIANT without an item form and a setter that refused.
  return WithItem([&](DataItemT* item) { return ItemFromVariant(item, &value) != 0 ? S_OK : E_INVALIDARG; });
}

// ---- registry paths ----

HRESULT SplitRegistryPath(const char16_t* path, void** root, const char16_t** subKey) {
  *root = nullptr;
  *subKey = nullptr;
  if (path == nullptr) return E_INVALIDARG;
  // The part before the first backslash is the root's name. For a root named R, R\Software\App
  // gives R as the root and Software\App as the subkey.
  const char16_t* slash = path;
  while (*slash != 0 && *slash != u'\\') ++slash;
  // Without a backslash no root is looked up: App alone leaves root null and becomes the subkey as
  // a whole.
  if (*slash == 0) {
    *subKey = path;
    return S_OK;
  }
  platform::RegRoot named;
  // An unknown root name fails here with both outputs still null. When nothing follows the
  // backslash, as in R\, the subkey stays null and means the root key itself.
  if (!platform::RegRootFromName(path, static_cast<size_t>(slash - path), &named)) return E_INVALIDARG;
  *root = platform::RegRootKey(named);
  *subKey = slash[1] != 0 ? slash + 1 : nullptr;
  return S_OK;
}

namespace {

HRESULT RegistryTarget(const char16_t* path, void* rootKey, void** root, const char16_t** subKey) {
  // A given root key wins, and the whole path is then taken as lying below it, even if its first
  // part looks like a root's name. An empty path means that key itself.
  if (rootKey != nullptr) {
    *root = rootKey;
    *subKey = path != nullptr && *path != 0 ? path : nullptr;
    return S_OK;
  }
  return SplitRegistryPath(path, root, subKey);
}

}  // namespace

HRESULT LoadItemFromRegistry(DataItemT* item, const char16_t* path, void* rootKey) {
  void* root = nullptr;
  const char16_t* subKey = nullptr;
  if (HRESULT hr = RegistryTarget(path, rootKey, &root, &subKey); FAILED(hr)) return hr;
  // The root key was not opened here, so it is not closed either.
  if (subKey == nullptr) return qk::settings::LoadFromRegistry(item, root);
  platform::RegHandle key = nullptr;
  if (uint32_t error = platform::KeyOpen(root, subKey, platform::kRegRead, &key); error != 0)
    return platform::StatusFromSystemError(error);
  // The result is kept until the key is closed, so that a failed load does not leave it open.
  const HRESULT hr = qk::settings::LoadFromRegistry(item, key);
  platform::KeyClose(key);
  return hr;
}

HRESULT SaveItemToRegistry(DataItemT* item, const char16_t* path, void* rootKey, uint32_t flags) {
  void* root = nullptr;
  const char16_t* subKey = nullptr;
  if (HRESULT hr = RegistryTarget(path, rootKey, &root, &subKey); FAILED(hr)) return hr;
  // Bit 0 asks for an incremental save and bit 1 for relying on stamps, so 3 asks for both. Other
  // bits are ignored.
  const bool incremental = (flags & 1) != 0;
  const bool trustStamps = (flags & 2) != 0;
  if (subKey == nullptr) return SaveToRegistryKey(item, root, incremental, trustStamps);
  return SaveToRegistryPath(item, root, subKey, incremental, trustStamps);
}

}  // namespace qk::settings
