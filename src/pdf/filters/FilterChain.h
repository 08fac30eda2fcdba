// The ordered list of filters that new stream data is to be encoded with: name atoms with their
// encode parameters. The chain only records; the stream layer builds the writers from it.
#pragma once

#include "com/QKComObject.h"
#include "pdf/filters/FilterInterfaces.h"
#include "pdf/filters/FilterTypeInfo.h"
#include "qkcrt/QKArray.h"

namespace qk::pdf {

class FilterChain final : public com::QKComObject<FilterChain, IFilterChain> {
 public:
  // Answered only by a FilterChain (directly or through its tear-off): the stream layer builds writers
  // from a chain's entries, so it takes no other object as one.
  static constexpr IID kOwnClassId = qk::GuidLiteral("0A3FBF22-237B-4BA0-8197-0F18C6DAF957");

  FilterChain() = default;
  static const com::QKInterfaceMapEntry* InterfaceMap();
  // A new empty chain with one reference; null when memory runs out.
  static FilterChain* Create();
  // The chain behind an interface; null for null and for any other object. Borrowed.
  static com::QKOwnRef<FilterChain> ChainBehind(IUnknown* unknown) { return com::QKOwnObject<FilterChain>(unknown); }
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo() { return FilterChainTypeInfo(); }
#endif

  // Any valid name atom, filter name or not, and null or PDF-object parameters (kFilterInvalidArgument
  // otherwise); a reference to params is taken. kFilterOutOfMemory when the list cannot grow.
  STDMETHODIMP Add(PdfAtom name, PdfObject* params) override;
  STDMETHODIMP GetCount(uint32_t* count) override;
  STDMETHODIMP GetName(uint32_t index, PdfAtom* name) override;
  // The entry's parameters with a reference added, or null.
  STDMETHODIMP GetParams(uint32_t index, PdfObject** params) override;

  // FlateDecode with << /Level level >>, level taken as -1 below 0 and as 9 above 9.
  HRESULT AddFlate(int32_t level);
  // FlateDecode with the predictor entries when predictor > 1 (it counts only with columns > 0 and
  // colors > 0) and Level as given.
  HRESULT AddFlateWithPredictor(int32_t predictor, int32_t columns, int32_t colors, int32_t bitsPerComponent,
                                int32_t level);

 private:
  friend class com::QKComObject<FilterChain, IFilterChain>;
  ~FilterChain();

  struct Entry {
    PdfAtom name;
    PdfObject* params;  // one reference, may be null
  };
  QKArray<Entry*> entries_;
};

}  // namespace qk::pdf
