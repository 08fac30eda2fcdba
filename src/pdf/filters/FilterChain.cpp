/*
 * Keeps a growing list of heap-allocated entries, each a name atom with an optional parameter
 * object on which the entry holds one reference. The Flate helpers build a parameter dictionary
 * and pass it through Add, so their entries meet the same checks as a caller's. Entries are read
 * back by index, from 0 to one below the count.
 */
#include "pdf/filters/FilterChain.h"

#include "pdf/filters/FilterBase.h"
#include "pdf/objects/PdfLibraryNames.h"
#include "pdf/objects/PdfObject.h"

namespace qk::pdf {

const com::QKInterfaceMapEntry* FilterChain::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(FilterChain, IFilterChain, IID_IFilterChain),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

FilterChain* FilterChain::Create() { return com::QKCreate<FilterChain>(); }

FilterChain::~FilterChain() {
  // The array holds bare pointers, so each entry's reference and memory are given back here.
  for (Entry* e : entries_) {
    if (e->params) e->params->Release();
    qk_free(e);
  }
}

STDMETHODIMP FilterChain::Add(PdfAtom name, PdfObject* params) {
  if (name == 0 || !PdfLibrary::Instance().IsValidAtom(name)) return kFilterInvalidArgument;
  if (FAILED(CheckStageParams(params))) return kFilterInvalidArgument;
  Entry* e = static_cast<Entry*>(qk_malloc(sizeof(Entry)));
  if (!e) return kFilterOutOfMemory;
  e->name = name;
  e->params = params;
  if (!entries_.Add(e)) {
    qk_free(e);
    return kFilterOutOfMemory;
  }
  // The reference is taken only once the entry is in the list, so the failure path above has just
  // the entry to free.
  if (params) params->AddRef();
  return S_OK;
}

STDMETHODIMP FilterChain::GetCount(uint32_t* count) {
  if (count) *count = entries_.count;
  return S_OK;
}

STDMETHODIMP FilterChain::GetName(uint32_t index, PdfAtom* name) {
  if (!name) return E_POINTER;
  if (index >= entries_.count) return kFilterInvalidArgument;
  *name = entries_[index]->name;
  return S_OK;
}

STDMETHODIMP FilterChain::GetParams(uint32_t index, PdfObject** params) {
  if (!params) return E_POINTER;
  if (index >= entries_.count) return kFilterInvalidArgument;
  *params = entries_[index]->params;
  if (*params) (*params)->AddRef();
  return S_OK;
}

HRESULT FilterChain::AddFlate(int32_t level) {
  PdfObjectPtr d(PdfObject::NewDictionary());
  if (!d) return E_OUTOFMEMORY;
  // A level of 12 is stored as 9 and -5 as -1.
  if (!d->SetIntegerEntry(PdfAtoms::Level, level < 0 ? -1 : level > 9 ? 9 : level)) return E_OUTOFMEMORY;
  return Add(PdfAtoms::FlateDecode, d.Get());
}

HRESULT FilterChain::AddFlateWithPredictor(int32_t predictor, int32_t columns, int32_t colors,
                                           int32_t bitsPerComponent, int32_t level) {
  PdfObjectPtr d(PdfObject::NewDictionary());
  if (!d) return E_OUTOFMEMORY;
  // Predictor 12 with columns 0 becomes 0 here, and the dictionary then carries just Level.
  if (columns <= 0 || colors <= 0) predictor = 0;
  if (predictor > 1) {
    const bool stored = d->SetIntegerEntry(PdfAtoms::Predictor, predictor) &&
                        d->SetIntegerEntry(PdfAtoms::Columns, columns) &&
                        d->SetIntegerEntry(PdfAtoms::Colors, colors) &&
                        d->SetIntegerEntry(PdfAtoms::BitsPerComponent, bitsPerComponent);
    // When one entry cannot be stored, all four are taken out, so the filter is added without a
    // predictor rather than with half of its description.
    if (!stored) {
      for (PdfAtom key : {PdfAtoms::Predictor, PdfAtoms::Columns, PdfAtoms::Colors, PdfAtoms::BitsPerComponent})
        d->RemoveKey(key);
    }
  }
  if (!d->SetIntegerEntry(PdfAtoms::Level, level)) return E_OUTOFMEMORY;
  return Add(PdfAtoms::FlateDecode, d.Get());
}

}  // namespace qk::pdf
