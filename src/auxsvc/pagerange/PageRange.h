// PageRange: the scriptable face of a PageRangeSet. Lists, bit arrays and other page ranges handed to it
// must be objects of this system (checked with QKOwnObject), since their storage is used directly. Its
// parameters load from and save to a node of a settings tree under fixed keys.
#pragma once

#include "auxsvc/AuxInterfaces.h"
#include "auxsvc/pagerange/PageRangeSet.h"
#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"

namespace qk::settings {
class DataItemT;
}

namespace qk::auxsvc {

// Flags of LoadPageRange.
inline constexpr uint32_t kLoadReversed = 0x1;
inline constexpr uint32_t kLoadCurrent = 0x2;
inline constexpr uint32_t kLoadCurrentRect = 0x4;  // with kLoadCurrent
inline constexpr uint32_t kLoadCustom = 0x8;
inline constexpr uint32_t kLoadArray = 0x10;
inline constexpr uint32_t kLoadFilter = 0x20;
inline constexpr uint32_t kLoadAllowAll = 0x40;
inline constexpr uint32_t kLoadNotEmpty = 0x80000000u;  // also refuses the first and last page kinds

// Reads the set from the members of node ("Type", "Filter", "Reversed", "Text", "Custom", "CustomRect",
// "Array", "Current", "CurrentRect"), keeping the set's page count; members are never created. S_OK when
// the stored kind was kept, S_FALSE when another took its place; E_INVALIDARG for the null item.
HRESULT LoadPageRange(PageRangeSet& set, settings::DataItemT* node, uint32_t flags);
// Writes "Type", "Filter", "Reversed" and "Text" (created when missing) and the custom page, page list
// and current page only into members that already exist. E_INVALIDARG for the null item; E_FAIL when a
// value could not be written.
HRESULT SavePageRange(const PageRangeSet& set, settings::DataItemT* node);

class PageRange : public com::QKDualComObject<PageRange, IPageRange> {
 public:
  static constexpr IID kOwnClassId = qk::GuidLiteral("0B8A3F0E-5E57-4F8B-9D43-2C7A1E6B5D21");

  STDMETHODIMP get_Kind(LONG* kind) override;
  STDMETHODIMP put_Kind(LONG kind) override;
  STDMETHODIMP get_Parity(LONG* filter) override;
  STDMETHODIMP put_Parity(LONG filter) override;
  STDMETHODIMP get_HasRanges(VARIANT_BOOL* has) override;
  STDMETHODIMP get_RangeText(BSTR* text) override;
  STDMETHODIMP put_RangeText(BSTR text) override;
  STDMETHODIMP get_SourceText(BSTR* text) override;
  STDMETHODIMP get_HasPageList(VARIANT_BOOL* has) override;
  STDMETHODIMP GetPageList(IIntegerList* list) override;
  STDMETHODIMP SetPageList(IIntegerList* list) override;
  STDMETHODIMP get_CurrentPage(LONG* page) override;
  STDMETHODIMP put_CurrentPage(LONG page) override;
  STDMETHODIMP GetCurrentPageRect(double* rect) override;
  STDMETHODIMP SetCurrentPageRect(const double* rect) override;
  STDMETHODIMP get_HasCurrentPage(VARIANT_BOOL* has) override;
  STDMETHODIMP get_HasCurrentPageRect(VARIANT_BOOL* has) override;
  STDMETHODIMP SetCustom(LONG page, const double* rect) override;
  STDMETHODIMP GetCustom(LONG* page, double* rect) override;
  STDMETHODIMP get_HasCustomRect(VARIANT_BOOL* has) override;
  STDMETHODIMP put_IsReversed(VARIANT_BOOL reversed) override;
  STDMETHODIMP get_IsReversed(VARIANT_BOOL* reversed) override;
  STDMETHODIMP get_PageCount(LONG* count) override;
  STDMETHODIMP put_PageCount(LONG count) override;
  STDMETHODIMP get_Count(LONG* count) override;
  STDMETHODIMP get_IsEmpty(VARIANT_BOOL* empty) override;
  STDMETHODIMP Clear() override;
  STDMETHODIMP Validate(LONG fallback) override;
  STDMETHODIMP SetRange(LONG first, LONG last) override;
  STDMETHODIMP GetPageBits(IBitArray* bits) override;
  STDMETHODIMP GetPages(IIntegerList* list, VARIANT_BOOL sorted) override;
  STDMETHODIMP NextPage(VARIANT_BOOL restart, LONG* page, VARIANT_BOOL* newRun, VARIANT_BOOL* valid) override;
  STDMETHODIMP Load(IDispatch* node, LONG flags) override;
  STDMETHODIMP Save(IDispatch* node) override;
  STDMETHODIMP CopyFrom(IPageRange* other) override;

  PageRangeSet& Set() { return m_set; }

  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo();
#endif

 private:
  PageRangeSet m_set;
};

// A new page range: kind 0, filter 1, no pages. E_POINTER; E_OUTOFMEMORY.
HRESULT CreatePageRange(IPageRange** out);

}  // namespace qk::auxsvc
