/*
 * Maps filter name atoms to the factories that make their stages, in one process-wide table under
 * one lock. Several registrations may share a name; lookups run from the newest to the oldest, so
 * a later one takes precedence and earlier ones serve as fallback. RegisterBuiltins enters the
 * library's own registry under each built-in name, and ReleaseAll empties the table so that it can
 * be filled again.
 */
#include "pdf/filters/FilterFactories.h"

#include <cstring>

#include "pdf/filters/FilterRegistry.h"
#include "pdf/objects/PdfLibraryNames.h"

namespace qk::pdf {
namespace {
constexpr uint32_t kLockSpinCount = 4000;
}

FilterFactories& FilterFactories::Instance() {
  static FilterFactories table;
  return table;
}

FilterFactories::FilterFactories() : lock_(kLockSpinCount) {}

FilterFactories::~FilterFactories() { ReleaseAll(); }

HRESULT FilterFactories::RegisterFilter(PdfAtom name, IFilterRegistry* factory, uint64_t cookie) {
  if (name == 0 || !factory || !PdfLibrary::Instance().IsValidAtom(name)) return E_FAIL;
  QKCriticalSectionLock hold(lock_);
  Registration* r = static_cast<Registration*>(qk_malloc(sizeof(Registration)));
  if (!r) return E_OUTOFMEMORY;
  *r = Registration{factory, name, cookie};
  if (!registrations_.Add(r)) {
    qk_free(r);
    return E_OUTOFMEMORY;
  }
  factory->AddRef();
  return S_OK;
}

HRESULT FilterFactories::UnregisterFilter(PdfAtom name) {
  QKCriticalSectionLock hold(lock_);
  uint32_t count = 0;
  uint32_t newest = 0;
  for (uint32_t i = 0; i < registrations_.count; ++i) {
    if (registrations_[i]->name != name) continue;
    ++count;
    newest = i;
  }
  if (count == 0) return S_FALSE;
  // The last registration of a name is refused removal, so a registered name keeps a factory until
  // ReleaseAll.
  if (count == 1) return E_ACCESSDENIED;
  Registration* r = registrations_[newest];
  // With four registrations and newest at 2, one pointer moves from slot 3 to slot 2, which keeps
  // the rest in order of age.
  std::memmove(registrations_.items + newest, registrations_.items + newest + 1,
               (registrations_.count - newest - 1) * sizeof(Registration*));
  --registrations_.count;
  r->factory->Release();
  qk_free(r);
  return S_OK;
}

template <typename Stage, typename Create>
HRESULT FilterFactories::CreateStage(PdfAtom name, Stage** out, Create create) {
  if (!out) return kFilterInvalidArgument;
  *out = nullptr;
  QKCriticalSectionLock hold(lock_);
  HRESULT hr = kUnknownStreamFilter;
  for (uint32_t i = registrations_.count; i-- > 0;) {
    if (registrations_[i]->name != name) continue;
    // The stage pointer, not hr, decides whether the search stops. If A and then B were registered
    // under one name, B is asked first; when it leaves out null, A is asked and its result is
    // returned. The factory runs with the lock held.
    hr = create(registrations_[i]->factory, out);
    if (*out) break;
  }
  return hr;
}

HRESULT FilterFactories::CreateDecoder(PdfAtom name, IFilterReader** reader) {
  return CreateStage(name, reader, [name](IFilterRegistry* f, IFilterReader** out) { return f->CreateDecoder(name, out); });
}

HRESULT FilterFactories::CreateEncoder(PdfAtom name, IFilterWriter** writer) {
  return CreateStage(name, writer, [name](IFilterRegistry* f, IFilterWriter** out) { return f->CreateEncoder(name, out); });
}

HRESULT FilterFactories::RegisterBuiltins() {
  // RegisterFilter takes the same lock again below, so lock_ must let the thread that owns it
  // enter again.
  QKCriticalSectionLock hold(lock_);
  if (builtinsRegistered_) return S_OK;
  FilterRegistry* registry = FilterRegistry::Create();
  if (!registry) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  for (PdfAtom name : kBuiltinFilterNames) {
    hr = RegisterFilter(name, registry, 0);
    if (FAILED(hr)) break;
  }
  registry->Release();  // the registrations keep theirs
  builtinsRegistered_ = true;
  return hr;
}

void FilterFactories::ReleaseAll() {
  QKCriticalSectionLock hold(lock_);
  for (Registration* r : registrations_) {
    r->factory->Release();
    qk_free(r);
  }
  registrations_.Clear();
  builtinsRegistered_ = false;
}

}  // namespace qk::pdf
