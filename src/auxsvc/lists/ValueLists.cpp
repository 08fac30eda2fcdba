/*
 * Implements a growable list of plain numbers behind COM interfaces, written once as a template
 * and instantiated for double and LONG. Single values, arrays and slices of another list go in
 * through InsertRangeAt on m_items, and RemoveRange closes a gap by moving the tail down. While
 * m_lockCount is above zero, calls that would change the number of elements are refused, whereas
 * put_Item still overwrites a value in place. The Create functions at the end hand out new, empty
 * lists.
 */
#include <cstring>

#include "auxsvc/lists/ListEnumerator.h"
#include "auxsvc/lists/Lists.h"

namespace qk::auxsvc {

// Does no range check, unlike get_Item: the caller must pass an index below the count. The element
// size picks the variant type at compile time, so 8-byte elements become VT_R8 and the others
// VT_I4.
template <class T, class I, class D>
void ValueList<T, I, D>::ItemVariant(uint32_t index, VARIANT* v) {
  if constexpr (sizeof(T) == 8) {
    v->vt = VT_R8;
    v->dblVal = m_items.items[index];
  } else {
    v->vt = VT_I4;
    v->lVal = m_items.items[index];
  }
}

template <class T, class I, class D>
HRESULT ValueList<T, I, D>::get__NewEnum(IUnknown** out) {
  return NewListEnumerator(static_cast<D*>(this), out);
}

template <class T, class I, class D>
HRESULT ValueList<T, I, D>::get_Item(LONG index, T* value) {
  if (!value) return E_POINTER;
  // The cast turns a negative index into a huge one, so a single comparison covers both ends: -1
  // becomes 4294967295 and is refused.
  if (static_cast<uint32_t>(index) >= m_items.count) return E_INVALIDARG;
  *value = m_items.items[index];
  return S_OK;
}

template <class T, class I, class D>
HRESULT ValueList<T, I, D>::put_Item(LONG index, T value) {
  if (static_cast<uint32_t>(index) >= m_items.count) return E_INVALIDARG;
  m_items.items[index] = value;
  return S_OK;
}

template <class T, class I, class D>
HRESULT ValueList<T, I, D>::get_Count(LONG* count) {
  if (!count) return E_POINTER;
  *count = static_cast<LONG>(m_items.count);
  return S_OK;
}

template <class T, class I, class D>
HRESULT ValueList<T, I, D>::Clear() {
  // Clearing an empty list succeeds even under a lock, because nothing changes for whoever holds
  // it.
  if (m_items.count != 0 && m_lockCount > 0) return E_FAIL;
  m_items.count = 0;
  return S_OK;
}

template <class T, class I, class D>
HRESULT ValueList<T, I, D>::RemoveRange(LONG index, LONG count) {
  if (m_lockCount > 0) return E_FAIL;
  uint32_t n = static_cast<uint32_t>(count);
  const uint32_t at = static_cast<uint32_t>(index);
  // CheckRemoval gets n by address and may adjust it, so the lines below must use n and not count.
  HRESULT hr = lists::CheckRemoval(m_items.count, at, &n);
  if (hr != S_OK) return hr;
  // With 10 elements, at 2 and n 3, the 5 elements from index 5 on move down to index 2, and the
  // count becomes 7. The ranges may overlap, hence memmove.
  std::memmove(m_items.items + at, m_items.items + at + n, size_t(m_items.count - at - n) * sizeof(T));
  m_items.count -= n;
  return S_OK;
}

template <class T, class I, class D>
HRESULT ValueList<T, I, D>::Insert(T value, LONG position) {
  return InsertArray(&value, 1, position);
}

template <class T, class I, class D>
HRESULT ValueList<T, I, D>::InsertArray(const T* values, LONG count, LONG position) {
  if (!values) return E_INVALIDARG;
  // Tested before the lock, so inserting nothing into a locked list answers S_FALSE and not
  // E_FAIL.
  if (count < 1) return S_FALSE;
  if (m_lockCount > 0) return E_FAIL;
  if (!m_items.InsertRangeAt(lists::Clip(position, m_items.count), values, static_cast<uint32_t>(count)))
    return E_OUTOFMEMORY;
  return S_OK;
}

template <class T, class I, class D>
HRESULT ValueList<T, I, D>::InsertFrom(I* source, LONG first, LONG count, LONG position) {
  auto from = com::QKOwnObject<D>(source);
  if (!from || from == this) return E_INVALIDARG;
  if (m_lockCount > 0) return E_FAIL;
  uint32_t start = 0, n = 0;
  if (lists::SourceRange(from->m_items.count, first, count, &start, &n) != S_OK) return E_INVALIDARG;
  if (!m_items.InsertRangeAt(lists::Clip(position, m_items.count), from->m_items.items + start, n))
    return E_OUTOFMEMORY;
  return S_OK;
}

template <class T, class I, class D>
HRESULT ValueList<T, I, D>::Assign(I* source) {
  auto from = com::QKOwnObject<D>(source);
  // The list itself is refused as source because its count is zeroed below before the source's
  // count is read; it would copy nothing and end up empty.
  if (!from || from == this) return E_INVALIDARG;
  if (m_lockCount > 0) return E_FAIL;
  m_items.count = 0;
  if (!m_items.InsertRangeAt(0, from->m_items.items, from->m_items.count)) return E_OUTOFMEMORY;
  return S_OK;
}

// The member bodies live in this source file, so another element type needs its own instantiation
// line here.
template class ValueList<double, INumberList, NumberList>;
template class ValueList<LONG, IIntegerList, IntegerList>;

const com::QKInterfaceMapEntry* NumberList::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(NumberList, INumberList, IID_INumberList),
      QK_INTERFACE_ENTRY(NumberList, INumberList, IID_IDispatch),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

const com::QKInterfaceMapEntry* IntegerList::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(IntegerList, IIntegerList, IID_IIntegerList),
      QK_INTERFACE_ENTRY(IntegerList, IIntegerList, IID_IDispatch),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& NumberList::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_INumberList, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
com::TypeInfoHolder& IntegerList::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IIntegerList, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

HRESULT CreateNumberList(INumberList** out) {
  if (!out) return E_POINTER;
  *out = com::QKCreate<NumberList>();
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CreateIntegerList(IIntegerList** out) {
  if (!out) return E_POINTER;
  *out = com::QKCreate<IntegerList>();
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace qk::auxsvc
