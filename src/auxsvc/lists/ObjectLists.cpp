/*
 * Implements the range checks shared by the lists and the two lists that hold COM objects. Each
 * stored pointer carries one reference, which is given back once the object has left the array.
 * Removal first takes the pointers out and only then releases them, because a Release can run
 * foreign code that calls back into the same list. Assign and ForEach also work on a separate
 * array of referenced pointers, so the content they rely on cannot vanish midway.
 */
#include <cstring>

#include "auxsvc/lists/ListEnumerator.h"
#include "auxsvc/lists/Lists.h"
#include "com/HeldRelease.h"

namespace qk::auxsvc {

namespace lists {

// A count of 0 is tested first, so it answers S_FALSE even with a bad index. A negative count
// arrives as a huge unsigned number: with count 5 and index 3, an n of -1 is 4294967295 and is cut
// to 2, everything from index on.
HRESULT CheckRemoval(uint32_t count, uint32_t index, uint32_t* n) {
  if (*n == 0) return S_FALSE;
  if (index >= count) return E_INVALIDARG;
  if (*n > count - index) *n = count - index;
  return S_OK;
}

// A count of 0 passes as S_OK with *cut 0 and is left to the caller. An empty source fails for
// every first, and then *cut is not written.
HRESULT SourceRange(uint32_t count, LONG first, LONG n, uint32_t* start, uint32_t* cut) {
  *start = static_cast<uint32_t>(first);
  if (*start >= count) return E_INVALIDARG;
  *cut = static_cast<uint32_t>(n);
  if (*cut > count - *start) *cut = count - *start;
  return S_OK;
}

}  // namespace lists

namespace {

// Takes the elements [index, index + n) out of items into a new block (closing the gap), so that they can
// be released after the list is consistent again. Null when the block cannot be had.
template <class T>
T* TakeRange(QKArray<T>& items, uint32_t index, uint32_t n) {
  // Allocated before anything moves, so a failure leaves the list as it was.
  T* taken = static_cast<T*>(qk_malloc(static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(T))));
  if (!taken) return nullptr;
  std::memcpy(static_cast<void*>(taken), items.items + index, size_t(n) * sizeof(T));
  // The ranges can overlap, hence memmove. Of 5 elements, with index 1 and n 2, elements 3 and 4
  // move to 1 and 2 and the count becomes 3.
  std::memmove(static_cast<void*>(items.items + index), items.items + index + n,
               size_t(items.count - index - n) * sizeof(T));
  items.count -= n;
  return taken;
}

}  // namespace

// ---- ObjectList ----

ObjectList::~ObjectList() { com::ReleaseHeldArray(m_items, com::HeldOrder::kFirstToLast); }

const com::QKInterfaceMapEntry* ObjectList::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(ObjectList, IObjectList, IID_IObjectList),
      QK_INTERFACE_ENTRY(ObjectList, IObjectList, IID_IDispatch),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& ListEnumeratorTypeInfo() {
  static com::TypeInfoHolder holder(&IID_IEnumVARIANT, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}

com::TypeInfoHolder& ObjectList::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IObjectList, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

// The variant gets its own reference. The index is not checked and the old content of v is
// overwritten without being cleared, so the caller must pass an index below Size().
void ObjectList::ItemVariant(uint32_t index, VARIANT* v) {
  IUnknown* item = m_items.items[index];
  if (item) item->AddRef();
  v->vt = VT_UNKNOWN;
  v->punkVal = item;
}

HRESULT ObjectList::get__NewEnum(IUnknown** out) { return NewListEnumerator(this, out); }

HRESULT ObjectList::get_Item(LONG index, IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // A negative index turns into a number above the count, so one test covers both ends.
  if (static_cast<uint32_t>(index) >= m_items.count) return E_INVALIDARG;
  *out = m_items.items[index];
  (*out)->AddRef();
  return S_OK;
}

HRESULT ObjectList::get_Count(LONG* count) {
  if (!count) return E_POINTER;
  *count = static_cast<LONG>(m_items.count);
  return S_OK;
}

HRESULT ObjectList::Clear() {
  // An empty list succeeds even while locked, since nothing would change.
  if (m_items.count == 0) return S_OK;
  if (m_lockCount > 0) return E_FAIL;
  QKArray<IUnknown*> taken;
  // The list is already empty when the first object is released, so a call back from a Release
  // finds a valid state.
  taken.Swap(m_items);
  com::ReleaseHeldArray(taken, com::HeldOrder::kFirstToLast);
  return S_OK;
}

HRESULT ObjectList::RemoveRange(LONG index, LONG count) {
  if (m_lockCount > 0) return E_FAIL;
  uint32_t n = static_cast<uint32_t>(count);
  HRESULT hr = lists::CheckRemoval(m_items.count, static_cast<uint32_t>(index), &n);
  if (hr != S_OK) return hr;
  IUnknown** taken = TakeRange(m_items, static_cast<uint32_t>(index), n);
  if (!taken) return E_OUTOFMEMORY;
  com::ReleaseHeldBlock(taken, n);
  return S_OK;
}

// Takes out the first occurrence only; further entries of the same pointer stay.
HRESULT ObjectList::Remove(IUnknown* object) {
  if (!object) return E_INVALIDARG;
  if (m_lockCount > 0) return E_FAIL;
  LONG index = -1;
  if (IndexOf(object, &index) != S_OK) return S_FALSE;
  return RemoveRange(index, 1);
}

HRESULT ObjectList::Insert(IUnknown* object, LONG position) {
  if (!object) return E_INVALIDARG;
  if (m_lockCount > 0) return E_FAIL;
  // The list's reference is taken first and given back if the insertion fails.
  object->AddRef();
  if (!m_items.InsertAt(lists::Clip(position, m_items.count), object)) {
    object->Release();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Compares the stored pointers themselves, without QueryInterface: an object is found by the
// pointer it was inserted with. index may be null when only the answer matters.
HRESULT ObjectList::IndexOf(IUnknown* object, LONG* index) {
  if (index) *index = -1;
  if (!object || m_items.count == 0) return S_FALSE;
  for (uint32_t i = 0; i < m_items.count; ++i) {
    if (m_items.items[i] == object) {
      if (index) *index = static_cast<LONG>(i);
      return S_OK;
    }
  }
  return S_FALSE;
}

// Both lists share the objects afterwards. The list itself is refused as source, because its
// elements would shift while being read. With 5 source elements, first 2 and count -1 give start 2
// and n 3.
HRESULT ObjectList::InsertFrom(IObjectList* source, LONG first, LONG count, LONG position) {
  auto from = com::QKOwnObject<ObjectList>(source);
  if (!from || from == this) return E_INVALIDARG;
  if (m_lockCount > 0) return E_FAIL;
  uint32_t start = 0, n = 0;
  if (lists::SourceRange(from->m_items.count, first, count, &start, &n) != S_OK) return E_INVALIDARG;
  if (n == 0) return E_INVALIDARG;
  if (!m_items.GrowBy(n)) return E_OUTOFMEMORY;
  // Fixed before the loop; adding i keeps the source order, so for at 1 three objects land at 1, 2
  // and 3.
  uint32_t at = lists::Clip(position, m_items.count);
  for (uint32_t i = 0; i < n; ++i) {
    IUnknown* item = from->m_items.items[start + i];
    item->AddRef();
    m_items.InsertAt(at + i, item);  // room was reserved
  }
  return S_OK;
}

HRESULT ObjectList::Assign(IObjectList* source) {
  auto from = com::QKOwnObject<ObjectList>(source);
  if (!from || from == this) return E_INVALIDARG;
  if (m_lockCount > 0) return E_FAIL;
  if (from->m_items.count == 0) return Clear();
  // The copy is complete before the old content goes, so running out of memory leaves the list
  // unchanged, and an object held by both lists keeps a reference throughout.
  QKArray<IUnknown*> copy;
  // Rounds the capacity up to a multiple of 4: 5 becomes 8, 8 stays 8.
  if (!copy.Reserve((from->m_items.count + 3) & ~3u)) return E_OUTOFMEMORY;
  for (IUnknown* item : from->m_items) {
    item->AddRef();
    copy.Add(item);
  }
  Clear();
  m_items.Swap(copy);
  return S_OK;
}

// ---- ObjectCollection ----

ObjectCollection::~ObjectCollection() { com::ReleaseHeldArray(m_items, com::HeldOrder::kFirstToLast); }

const com::QKInterfaceMapEntry* ObjectCollection::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(ObjectCollection, IObjectCollection, IID_IObjectCollection),
      QK_INTERFACE_ENTRY(ObjectCollection, IObjectCollection, IID_IDispatch),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& ObjectCollection::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IObjectCollection, &com::QKComModule::Instance().LibraryId(), 0xFFFF,
                                    0xFFFF);
  return holder;
}
#endif

void ObjectCollection::ItemVariant(uint32_t index, VARIANT* v) {
  ICollectionElement* item = m_items.items[index];
  item->AddRef();
  v->vt = VT_DISPATCH;
  v->pdispVal = item;
}

HRESULT ObjectCollection::get__NewEnum(IUnknown** out) { return NewListEnumerator(this, out); }

HRESULT ObjectCollection::get_Item(LONG index, IDispatch** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (static_cast<uint32_t>(index) >= m_items.count) return E_INVALIDARG;
  *out = m_items.items[index];
  (*out)->AddRef();
  return S_OK;
}

HRESULT ObjectCollection::get_Count(LONG* count) {
  if (!count) return E_POINTER;
  *count = static_cast<LONG>(m_items.count);
  return S_OK;
}

HRESULT ObjectCollection::Clear() {
  if (m_items.count == 0) return S_OK;
  if (m_lockCount > 0) return E_FAIL;
  QKArray<ICollectionElement*> taken;
  taken.Swap(m_items);
  com::ReleaseHeldArray(taken, com::HeldOrder::kFirstToLast);
  return S_OK;
}

HRESULT ObjectCollection::RemoveRange(LONG index, LONG count) {
  if (m_lockCount > 0) return E_FAIL;
  uint32_t n = static_cast<uint32_t>(count);
  HRESULT hr = lists::CheckRemoval(m_items.count, static_cast<uint32_t>(index), &n);
  if (hr != S_OK) return hr;
  ICollectionElement** taken = TakeRange(m_items, static_cast<uint32_t>(index), n);
  if (!taken) return E_OUTOFMEMORY;
  com::ReleaseHeldBlock(taken, n);
  return S_OK;
}

HRESULT ObjectCollection::Insert(IDispatch* object, LONG position) {
  if (!object) return E_INVALIDARG;
  if (m_lockCount > 0) return E_FAIL;
  // Elements are called by their id and broadcast operations: only objects that say they have them.
  void* element = nullptr;
  if (object->QueryInterface(IID_ICollectionElement, &element) != S_OK || !element) return E_NOINTERFACE;
  auto* item = static_cast<ICollectionElement*>(element);
  // QueryInterface already added the reference the list keeps, so there is no AddRef. The count is
  // read after that call, so the position fits even if the object changed the list meanwhile.
  if (!m_items.InsertAt(lists::Clip(position, m_items.count), item)) {
    item->Release();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Asks the elements for their ids on each call and returns the first match. Both outputs are
// optional, and *object carries a reference for the caller to release.
HRESULT ObjectCollection::FindById(LONG id, LONG* index, IDispatch** object) {
  if (index) *index = -1;
  if (object) *object = nullptr;
  for (uint32_t i = 0; i < m_items.count; ++i) {
    LONG itemId = 0;
    m_items.items[i]->get_Id(&itemId);
    if (itemId == id) {
      if (index) *index = static_cast<LONG>(i);
      if (object) {
        *object = m_items.items[i];
        (*object)->AddRef();
      }
      return S_OK;
    }
  }
  return S_FALSE;
}

HRESULT ObjectCollection::ForEach(LONG value) {
  if (m_items.count == 0) return S_FALSE;
  // A snapshot keeps every element alive and the run fixed while elements change the collection.
  QKArray<ICollectionElement*> snapshot;
  // With the room reserved up front, no Add has to allocate once references have been taken.
  if (!snapshot.Reserve(m_items.count)) return E_OUTOFMEMORY;
  for (ICollectionElement* item : m_items) {
    item->AddRef();
    snapshot.Add(item);
  }
  // The result of each call is ignored, so a failing element does not stop the run. An element
  // removed meanwhile is still called, one inserted meanwhile is not.
  for (ICollectionElement* item : snapshot) item->OnCollectionValue(value);
  com::ReleaseHeldArray(snapshot, com::HeldOrder::kFirstToLast);
  return S_OK;
}

HRESULT CreateObjectList(IObjectList** out) {
  if (!out) return E_POINTER;
  *out = com::QKCreate<ObjectList>();
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CreateObjectCollection(IObjectCollection** out) {
  if (!out) return E_POINTER;
  *out = com::QKCreate<ObjectCollection>();
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace qk::auxsvc
