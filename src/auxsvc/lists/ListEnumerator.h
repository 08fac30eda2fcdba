// The enumerator every list hands out from get__NewEnum: IEnumVARIANT over the list's current contents,
// read live through the list's own size and item operations (List::Size(), List::ItemVariant()). A query
// for IDispatch gets a tear-off described by IEnumVARIANT's type information.
#pragma once

#include "com/HeldRelease.h"
#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"
#include "platform/ComBase.h"

namespace qk::auxsvc {

#if QK_COM_NATIVE_DISPATCH
// IEnumVARIANT in the module's type library, shared by the enumerators of every list class.
com::TypeInfoHolder& ListEnumeratorTypeInfo();
#endif

template <class List>
class ListEnumerator : public com::QKComObject<ListEnumerator<List>, IEnumVARIANT> {
 public:
  ListEnumerator(List* list, uint32_t position) : m_list(list), m_position(position) {
    if (m_list) m_list->AddRef();
  }
  ~ListEnumerator() { com::ReleaseHeld(m_list); }

  STDMETHODIMP Next(ULONG wanted, VARIANT* items, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!m_list) return E_FAIL;
    const uint32_t size = m_list->Size();
    const uint32_t available = size > m_position ? size - m_position : 0;
    const uint32_t n = wanted < available ? wanted : available;
    if (n > 0 && !items) return E_POINTER;
    if (fetched) *fetched = n;
    for (uint32_t i = 0; i < n; ++i) {
      VariantInit(&items[i]);
      m_list->ItemVariant(m_position + i, &items[i]);
    }
    m_position += n;
    return n < wanted ? S_FALSE : S_OK;
  }

  STDMETHODIMP Skip(ULONG count) override {
    if (!m_list) return E_FAIL;
    const uint32_t size = m_list->Size();
    const uint32_t available = size > m_position ? size - m_position : 0;
    const uint32_t n = count < available ? count : available;
    m_position += n;
    return n < count ? S_FALSE : S_OK;
  }

  STDMETHODIMP Reset() override {
    m_position = 0;
    return S_OK;
  }

  STDMETHODIMP Clone(IEnumVARIANT** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!m_list) return E_FAIL;
    ListEnumerator* copy = com::QKCreate<ListEnumerator>(m_list, m_position);
    if (!copy) return E_OUTOFMEMORY;
    *out = copy;
    return S_OK;
  }

  static const com::QKInterfaceMapEntry* InterfaceMap() {
    static const com::QKInterfaceMapEntry map[] = {
        QK_INTERFACE_ENTRY(ListEnumerator, IEnumVARIANT, IID_IEnumVARIANT),
        QK_INTERFACE_MAP_END,
    };
    return map;
  }
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo() { return ListEnumeratorTypeInfo(); }
#endif

 private:
  List* m_list;
  uint32_t m_position;
};

// get__NewEnum of every list.
template <class List>
HRESULT NewListEnumerator(List* list, IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* e = com::QKCreate<ListEnumerator<List>>(list, 0u);
  if (!e) return E_OUTOFMEMORY;
  *out = e;
  return S_OK;
}

}  // namespace qk::auxsvc
