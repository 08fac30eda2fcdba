/*
 * Puts a settings store behind a COM object that hands out the root item, moves the content to and
 * from files, the registry and JSON, and lets a caller hold the store's lock across calls. One
 * store reference lives in store_ until Detach or the destructor takes it out; methods that then
 * find it null answer E_FAIL. Item, registry and JSON work goes through a StoreRootRef, while the
 * file methods hand over the store itself. The lock state is guarded by section_, which Create
 * sets up before anyone gets the object, and each successful Lock needs one Unlock on the same
 * thread.
 */
#include "settings/automation/StoreAutomation.h"

#include <memory>
#include <new>
#include <string_view>

#include "com/QKComModule.h"
#include "io/ComStreams.h"
#include "io/MemoryStreams.h"
#include "platform/ThreadInfo.h"
#include "settings/automation/AutomationValues.h"
#include "settings/automation/ItemAutomation.h"
#include "settings/json/JsonForm.h"
#include "settings/json/JsonText.h"
#include "settings/pdffile/SettingsFile.h"

namespace qk::settings {

namespace {

// As every lock of the system.
constexpr uint32_t kLockSpinCount = 4000;

}  // namespace

IStoreAutomation* StoreAutomation::Create(SettingsStore* store) {
  if (store == nullptr) return nullptr;
  StoreAutomation* object = com::QKCreate<StoreAutomation>(store);
  // The section can fail to initialise, which a constructor could not report. Releasing the new
  // object then runs its destructor, which also gives back the store reference, so the caller sees
  // just null.
  if (object != nullptr && object->section_.Create(kLockSpinCount) != 0) {
    object->Release();
    return nullptr;
  }
  return object;
}

StoreAutomation::StoreAutomation(SettingsStore* store) : store_(store) { store->AddRef(); }

StoreAutomation::~StoreAutomation() { Detach(); }

void StoreAutomation::Detach() {
  // The exchange lets one caller alone receive the pointer, so the reference is given back once
  // even when Detach runs first and the destructor calls it again.
  if (SettingsStore* store = store_.exchange(nullptr, std::memory_order_acq_rel)) store->Release();
}

const com::QKInterfaceMapEntry* StoreAutomation::InterfaceMap() {
  // IDispatch is answered by the store interface itself, whereas a query for the item interface is
  // passed on to the root item's peer.
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(StoreAutomation, IStoreAutomation, IID_IStoreAutomation),
      QK_INTERFACE_ENTRY(StoreAutomation, IStoreAutomation, IID_IDispatch),
      QK_INTERFACE_DELEGATE(IID_IItemAutomation, 0, &StoreAutomation::QueryRootItem),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& StoreAutomation::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IStoreAutomation, &com::QKComModule::Instance().LibraryId(), 0xFFFF,
                                    0xFFFF);
  return holder;
}
#endif

HRESULT StoreAutomation::QueryRootItem(void* object, REFIID iid, void** ppv, uintptr_t) {
  *ppv = nullptr;
  IItemAutomation* root = nullptr;
  HRESULT hr = static_cast<StoreAutomation*>(object)->get_RootItem(&root);
  if (FAILED(hr)) return E_FAIL;
  hr = root->QueryInterface(iid, ppv);
  // Drops the reference from get_RootItem; a successful query has taken its own for the caller,
  // and a failed one leaves nothing to keep.
  root->Release();
  return hr;
}

STDMETHODIMP StoreAutomation::get_RootItem(IItemAutomation** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  SettingsStore* store = store_.load(std::memory_order_acquire);
  if (store == nullptr) return E_FAIL;
  StoreRootRef root(store);
  if (root.Root() == nullptr) return E_FAIL;
  // The peer is asked for the item that GetTarget answers, while root is still in scope. Any
  // failure is reported as plain E_FAIL.
  return SUCCEEDED(GetItemPeer(root.Root()->GetTarget(), out)) ? S_OK : E_FAIL;
}

SettingsStore* StoreAutomation::AddRefStore() {
  SettingsStore* store = store_.load(std::memory_order_acquire);
  if (store != nullptr) store->AddRef();
  return store;
}

STDMETHODIMP StoreAutomation::Reset() {
  SettingsStore* store = store_.load(std::memory_order_acquire);
  if (store == nullptr) return E_FAIL;
  return store->Reset() ? S_OK : E_FAIL;
}

// ---- the store lock ----

HRESULT StoreAutomation::Lock() {
  const uint32_t me = platform::CurrentThreadId();
  {
    // Just the re-entry check runs under section_. Keeping it through the wait below would
    // deadlock, since the owning thread needs section_ in Unlock to let the store go.
    QKCriticalSectionLock hold(section_);
    if (holds_ != 0 && owner_ == me) {
      ++holds_;
      return S_OK;
    }
  }
  SettingsStore* store = AddRefStore();
  if (store == nullptr) return E_FAIL;
  // Waits while another thread holds the store; the lock's own store reference keeps it from here on.
  store->LockRoot();
  store->Release();
  // The held lock keeps this object alive even if the caller drops its last reference; Unlock
  // gives this one back.
  AddRef();
  QKCriticalSectionLock hold(section_);
  holds_ = 1;
  owner_ = me;
  // Remembered apart from store_, so that Unlock frees the store that was locked even when Detach
  // has emptied store_ meanwhile.
  locked_ = store;
  return S_OK;
}

HRESULT StoreAutomation::Unlock() {
  SettingsStore* store;
  {
    QKCriticalSectionLock hold(section_);
    if (holds_ == 0 || owner_ != platform::CurrentThreadId()) return E_FAIL;
    // After two Locks on one thread holds_ is 2: the first Unlock leaves 1 and returns here, the
    // second reaches 0 and frees the store.
    if (--holds_ != 0) return S_OK;
    owner_ = 0;
    store = locked_;
    locked_ = nullptr;
  }
  store->UnlockRoot();
  // Comes last and outside the block above, because it may destroy this object and section_ with
  // it.
  Release();
  return S_OK;
}

// ---- the settings file ----

namespace {
// The IStream an object answers, with a reference; null when it answers none.
IStream* ComStreamOf(IUnknown* object) {
  IStream* stream = nullptr;
  if (FAILED(object->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream)))) return nullptr;
  return stream;
}
}  // namespace

STDMETHODIMP StoreAutomation::LoadFromFile(IUnknown* unknown, VARIANT_BOOL copyAll) {
  SettingsStore* store = store_.load(std::memory_order_acquire);
  if (store == nullptr || unknown == nullptr) return E_FAIL;
  IStream* stream = ComStreamOf(unknown);
  if (stream == nullptr) return E_INVALIDARG;
  io::BufferedComStream file;
  HRESULT hr = file.Attach(stream, io::kAccessRead);
  stream->Release();
  if (FAILED(hr)) return hr;
  // The document reads from a clone of what it is given (and, without copyAll, stays behind the store
  // reading the file as it is needed); a COM stream that offers no clone is read whole instead.
  io::Status status = io::kOk;
  std::unique_ptr<io::IoStream> clone(file.Clone(&status));
  io::GrowableMemoryStream whole;
  io::IoStream* source = clone.get();
  if (source == nullptr) {
    // Just the two "not supported" answers lead to the copy in memory; a clone that failed for
    // another reason ends the load.
    if (status != E_NOTIMPL && status != io::kUnsupportedOperation) return E_FAIL;
    int64_t copied = 0;
    status = whole.Open();
    if (!io::Failed(status)) status = whole.CopyFrom(&file, io::kSeekSet, 0, file.GetSize(), copied);
    if (io::Failed(status)) return E_FAIL;
    source = &whole;
  }
  return FAILED(LoadSettingsFile(store, source, copyAll != 0, nullptr, 0)) ? E_FAIL : S_OK;
}

STDMETHODIMP StoreAutomation::SaveToFile(IUnknown* unknown) {
  SettingsStore* store = store_.load(std::memory_order_acquire);
  if (store == nullptr || unknown == nullptr) return E_FAIL;
  IStream* stream = ComStreamOf(unknown);
  if (stream == nullptr) return E_INVALIDARG;
  io::BufferedComStream file;
  const HRESULT hr = file.Attach(stream, io::kAccessWrite);
  stream->Release();
  // Unlike the load, which folds its late failures into E_FAIL, the result of the save goes back
  // unchanged.
  return FAILED(hr) ? hr : SaveSettingsFile(store, &file, nullptr, 0, true);
}

// ---- registry ----

STDMETHODIMP StoreAutomation::LoadFromRegistry(BSTR path, LONGLONG rootKey) {
  SettingsStore* store = store_.load(std::memory_order_acquire);
  if (store == nullptr) return E_FAIL;
  StoreRootRef root(store);
  if (root.Root() == nullptr) return E_FAIL;
  return LoadItemFromRegistry(root.Root(), path ? AsU16(path) : nullptr, reinterpret_cast<void*>(rootKey));
}

STDMETHODIMP StoreAutomation::SaveToRegistry(BSTR path, LONGLONG rootKey) { return SaveToRegistryEx(path, rootKey, 0); }

STDMETHODIMP StoreAutomation::SaveToRegistryEx(BSTR path, LONGLONG rootKey, LONG flags) {
  SettingsStore* store = store_.load(std::memory_order_acquire);
  if (store == nullptr) return E_FAIL;
  StoreRootRef root(store);
  if (root.Root() == nullptr) return E_FAIL;
  // The mask passes on bits 0 and 1 alone, the ones the item save defines, so flags of 7 arrive as
  // 3.
  return SaveItemToRegistry(root.Root(), path ? AsU16(path) : nullptr, reinterpret_cast<void*>(rootKey),
                            static_cast<uint32_t>(flags) & 3);
}

STDMETHODIMP StoreAutomation::get_ChangeCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  SettingsStore* store = store_.load(std::memory_order_acquire);
  if (store == nullptr) return E_FAIL;
  *count = store->ChangeCount();
  return S_OK;
}

// ---- JSON ----

STDMETHODIMP StoreAutomation::LoadFromJson(BSTR text) {
  SettingsStore* store = store_.load(std::memory_order_acquire);
  if (store == nullptr) return E_FAIL;
  if (text == nullptr) return E_INVALIDARG;
  try {
    // Parsing comes before the root is touched, so malformed text leaves the settings as they
    // were. The view is measured up to the first null character, so anything after one embedded in
    // the BSTR is ignored.
    json::JsonValue value = json::JsonParse(std::u16string_view(AsU16(text)));
    StoreRootRef root(store);
    return root.Root() != nullptr && JsonToRootItem(root.Root(), value) ? S_OK : E_FAIL;
  } catch (const std::bad_alloc&) {
    // No exception may cross the COM boundary. Lack of memory keeps its own code, and whatever
    // else is thrown counts as bad input.
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_INVALIDARG;
  }
}

STDMETHODIMP StoreAutomation::SaveToJson(LONG flags, BSTR* text) {
  if (text == nullptr) return E_POINTER;
  *text = nullptr;
  SettingsStore* store = store_.load(std::memory_order_acquire);
  if (store == nullptr) return E_FAIL;
  try {
    json::JsonValue value = json::JsonValue::Make(json::JsonType::kObject);
    bool written;
    {
      StoreRootRef root(store);
      // Types are written whatever the flags. Bit 0 skips defaults and bit 1 names values: flags
      // of 2 give named values with defaults kept, 3 gives both.
      written = root.Root() != nullptr &&
                ItemToJsonWithOptions(root.Root(), value,
                                      {{kJsonTyped, true},
                                       {kJsonNamedValues, (flags & 2) != 0},
                                       {kJsonSkipDefaults, (flags & 1) != 0}});
    }
    json::JsonString out;
    if (written && (value.Type() == json::JsonType::kObject || value.Type() == json::JsonType::kArray))
      json::JsonWrite(value, true, out);
    // Nothing written, or a value that is neither object nor array, is a success with null text,
    // which by BSTR convention reads as an empty string.
    if (out.empty()) return S_OK;
    *text = AllocBstr(out.data(), static_cast<uint32_t>(out.size()));
    return *text != nullptr ? S_OK : E_OUTOFMEMORY;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const JsonNotFinite&) {
    // A number JSON cannot express gets a status of its own, so this handler has to stand before
    // the catch-all.
    return static_cast<HRESULT>(kStatusNotFinite);
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace qk::settings
