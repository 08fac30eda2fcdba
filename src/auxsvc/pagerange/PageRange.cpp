/*
 * Exposes a PageRangeSet through COM and moves it to and from a tree of settings nodes.
 * LoadPageRange reads the parts its flags ask for, drops values that do not fit the page count,
 * and only then decides which kind of range can stand; SavePageRange writes the parts back. The
 * PageRange methods mostly forward to m_set, converting rectangles, strings and lists on the way.
 * Rectangles change their member order at the interface, and a rectangle counts only while its
 * page number passes Below.
 */
#include "auxsvc/pagerange/PageRange.h"

#include "auxsvc/lists/BitArray.h"
#include "auxsvc/lists/Lists.h"
#include "auxsvc/services/SettingsAutomation.h"
#include "settings/automation/ItemAutomation.h"
#include "settings/items/CabItemRef.h"
#include "settings/items/ItemTypes.h"

namespace qk::auxsvc {

using settings::CabItemRef;
using settings::DataItemT;

namespace {

// Interface order {left, bottom, right, top}; the set keeps {left, top, right, bottom}.
PageRect FromInterface(const double* r) { return r ? PageRect{r[0], r[3], r[2], r[1]} : PageRect{}; }
// Inverse of FromInterface, writing four doubles. The interface's {10, 20, 110, 220} is left 10,
// top 220, right 110 and bottom 20 in the set, and comes back in the first order.
void ToInterface(const PageRect& r, double* out) {
  out[0] = r.left;
  out[1] = r.bottom;
  out[2] = r.right;
  out[3] = r.top;
}

// Answers null when the allocation fails, which the callers turn into E_OUTOFMEMORY.
BSTR TextBstr(const QKString& text) { return AllocBstr(text.Text(), static_cast<uint32_t>(text.Length())); }

// Replaces the list's values; the list's own status.
HRESULT FillList(IntegerList* list, const int32_t* values, uint32_t count) {
  HRESULT hr = list->Clear();
  // Stops at count 0 because InsertArray would answer S_FALSE, or E_INVALIDARG for null values,
  // although an emptied list is the right result.
  if (FAILED(hr) || count == 0) return hr;
  return list->InsertArray(reinterpret_cast<const LONG*>(values), static_cast<LONG>(count), -1);
}

// ---- settings nodes ----

bool Exists(DataItemT& item) { return item.GetType() != settings::kTypeNone; }

// The getters answer a pointer to the value (which may be their own), null when it cannot be read.
int32_t ReadInt(DataItemT& item, int32_t missing) {
  // Two different defaults: an absent node gives missing, but a node that exists and cannot be
  // read as an integer gives 0.
  if (!Exists(item)) return missing;
  int32_t value = 0;
  const int32_t* read = item.GetInt(&value);
  return read ? *read : 0;
}

double ReadDouble(DataItemT& parent, const char16_t* name) {
  CabItemRef item(&parent, name);
  double value = 0;
  const double* read = item.GetDouble(&value);
  return read ? *read : 0;
}

// An absent or unreadable side reads as 0, so callers check Valid() before they use the rectangle.
PageRect ReadRect(DataItemT& node) {
  return PageRect{ReadDouble(node, u"left"), ReadDouble(node, u"top"), ReadDouble(node, u"right"),
                  ReadDouble(node, u"bottom")};
}

// Stops at the first member that cannot be written; those before it keep their new values.
bool WriteRect(DataItemT& node, const PageRect& r) {
  const struct {
    const char16_t* name;
    double value;
  } members[] = {{u"top", r.top}, {u"bottom", r.bottom}, {u"left", r.left}, {u"right", r.right}};
  for (const auto& m : members) {
    CabItemRef item(&node, m.name);
    if (!item.SetDouble(&m.value)) return false;
  }
  return true;
}

bool WriteInt(DataItemT& item, int32_t value) { return item.SetInt(&value) != nullptr; }

// The stored kind when the flags and what was read allow it; -1 when it must be replaced.
int32_t KeptKind(int32_t kind, uint32_t flags, bool listRead, const PageRangeSet& set, int32_t current,
                 const PageRect& currentRect, int32_t custom, const PageRect& customRect) {
  // Judges the stored kind by what was really loaded, so that a kind whose data is absent or unfit
  // does not survive.
  switch (kind) {
    case PageRangeSet::kNothing:
    case PageRangeSet::kRanges:
      return kind;
    case PageRangeSet::kAll:
      return (flags & kLoadAllowAll) ? kind : -1;
    case PageRangeSet::kFirst:
    case PageRangeSet::kLast:
      // The first and last kinds are turned down whenever the caller insists on a non-empty
      // result.
      return (flags & kLoadNotEmpty) ? -1 : kind;
    case PageRangeSet::kList:
      return listRead ? kind : -1;
    case PageRangeSet::kCurrent:
      // Without kLoadCurrent the current page was not read, so there is nothing to hold against
      // the kind.
      return !(flags & kLoadCurrent) || set.Below(current) ? kind : -1;
    case PageRangeSet::kCurrentRect: {
      // The page and its rectangle are checked only if both were asked for; with either flag
      // absent the kind stays.
      const bool both = (flags & kLoadCurrent) && (flags & kLoadCurrentRect);
      return !both || (set.Below(current) && currentRect.Valid()) ? kind : -1;
    }
    case PageRangeSet::kCustomRect:
      return set.Below(custom) && customRect.Valid() ? kind : -1;
    default:  // odd and even pages, and anything unknown
      return -1;
  }
}

}  // namespace

HRESULT LoadPageRange(PageRangeSet& set, DataItemT* node, uint32_t flags) {
  if (!node || node->GetType() == settings::kTypeNone) return E_INVALIDARG;
  // The page count does not come from the node. It is carried across Clear and put back before
  // Below is used on the numbers read.
  const int32_t pages = set.PageCount();
  set.Clear();
  set.SetPageCount(pages);

  int32_t custom = -1;
  PageRect customRect{};
  if (flags & kLoadCustom) {
    CabItemRef page(node, u"Custom"), rect(node, u"CustomRect");
    // Page and rectangle count only as a pair: if either node is absent, or either value is unfit,
    // both fall back to the unset state.
    if (Exists(page) && Exists(rect)) {
      custom = ReadInt(page, 0);
      customRect = ReadRect(rect);
      if (!set.Below(custom) || !customRect.Valid()) {
        custom = -1;
        customRect = PageRect{};
      }
    }
  }

  int32_t current = -1;
  PageRect currentRect{};
  if (flags & kLoadCurrent) {
    CabItemRef page(node, u"Current");
    current = ReadInt(page, -1);
    if (!set.Below(current)) {
      current = -1;
    } else if (flags & kLoadCurrentRect) {
      CabItemRef rect(node, u"CurrentRect");
      currentRect = ReadRect(rect);
      // Unlike the custom pair, a bad rectangle here is dropped alone and the current page stays.
      if (!currentRect.Valid()) currentRect = PageRect{};
    }
  }

  bool listRead = false;
  if (flags & kLoadArray) {
    CabItemRef array(node, u"Array");
    if (settings::ElementList* elements = Exists(array) ? array.GetArray() : nullptr) {
      QKArray<int32_t> pagesRead;
      const uint32_t n = elements->GetCount();
      for (uint32_t i = 0; i < n; ++i) {
        DataItemT* element = elements->GetAt(i);
        // A null or unreadable element counts as page 0 and goes through the same Below test as
        // the rest.
        const int32_t value = element ? ReadInt(*element, 0) : 0;
        // Numbers that do not fit the document are skipped without failing the load.
        if (set.Below(value) && !pagesRead.Add(value)) return E_OUTOFMEMORY;
      }
      if (!set.SetPageList(pagesRead.items, static_cast<int32_t>(pagesRead.count))) return E_OUTOFMEMORY;
      // An array with no usable page does not count as read, so the list kind is then replaced
      // further down.
      listRead = pagesRead.count > 0;
    }
  }

  {
    CabItemRef text(node, u"Text");
    const QKString* stored = Exists(text) ? text.GetString() : nullptr;
    // Runs even without stored text, with an empty string. The result is ignored, so text that
    // does not parse does not fail the load.
    set.ParseText(stored ? stored->Text() : u"");
  }
  set.SetCurrentPage(current, currentRect);
  set.SetCustomPage(custom, customRect);

  if (flags & kLoadReversed) {
    CabItemRef reversed(node, u"Reversed");
    bool value = false;
    const bool* read = Exists(reversed) ? reversed.GetBool(&value) : nullptr;
    set.SetReversed(read && *read);
  }

  CabItemRef type(node, u"Type");
  // An absent Type reads as -1, which KeptKind rejects; the replacement then leaves the answer at
  // S_OK.
  const int32_t stored = ReadInt(type, -1);
  int32_t kind = KeptKind(stored, flags, listRead, set, current, currentRect, custom, customRect);
  HRESULT answer = S_OK;
  // Picks a replacement in a fixed order: all pages if allowed, then the list that was read, then
  // a usable current page, and the text ranges as the last resort. For example, a list kind whose
  // array held no usable page becomes kCurrent when all pages are not allowed but a fitting
  // current page was loaded.
  if (kind < 0) {
    if (flags & kLoadAllowAll)
      kind = PageRangeSet::kAll;
    else if (listRead)
      kind = PageRangeSet::kList;
    else
      kind = (flags & kLoadCurrent) && set.Below(current) ? PageRangeSet::kCurrent : PageRangeSet::kRanges;
    // A kind this system never stores is not counted as replaced.
    if (stored >= 0 && stored <= PageRangeSet::kCustomRect) answer = S_FALSE;
  }

  int32_t filter = PageRangeSet::kAllPages;
  if (flags & kLoadFilter) {
    CabItemRef stored(node, u"Filter");
    filter = ReadInt(stored, PageRangeSet::kAllPages);
    // An unknown filter turns into kAllPages without changing the answer to S_FALSE.
    if (filter != PageRangeSet::kAllPages && filter != PageRangeSet::kOddNumbers &&
        filter != PageRangeSet::kEvenNumbers)
      filter = PageRangeSet::kAllPages;
  }
  // Set after the list, text, current and custom data, so that none of those calls has the last
  // word on the kind.
  set.SetKind(kind);
  set.SetFilter(filter);

  // Works on the finished state, filter included: a kind can be valid in itself and still select
  // no page. All pages are tried before the current page, and a switch that yields a page is
  // reported as S_FALSE. With no pages in the document there is nothing to look for.
  if ((flags & kLoadNotEmpty) && pages > 0 && set.FirstPage() < 0) {
    bool found = false;
    if (flags & kLoadAllowAll) {
      set.SetKind(PageRangeSet::kAll);
      found = set.FirstPage() >= 0;
    }
    if (!found && (flags & kLoadCurrent) && set.Below(current)) {
      set.SetKind(PageRangeSet::kCurrent);
      found = set.FirstPage() >= 0;
    }
    if (found) answer = S_FALSE;
  }
  return answer;
}

// Type, Filter, Reversed and Text must be writable or the save fails. The custom, array and
// current nodes are optional and are filled only where the tree already has them. After a failure
// the later steps are skipped, but values already written stay.
HRESULT SavePageRange(const PageRangeSet& set, DataItemT* node) {
  if (!node || node->GetType() == settings::kTypeNone) return E_INVALIDARG;
  bool written = true;
  {
    CabItemRef type(node, u"Type"), filter(node, u"Filter"), reversed(node, u"Reversed"), text(node, u"Text");
    const bool isReversed = set.Reversed();
    written = WriteInt(type, set.Kind()) && WriteInt(filter, set.Filter()) && reversed.SetBool(&isReversed) &&
              text.SetText(settings::TextView{set.Text().Text(), set.Text().Length()});
  }
  CabItemRef custom(node, u"Custom"), customRect(node, u"CustomRect");
  if (written && Exists(custom) && Exists(customRect)) {
    // When the page number does not fit the document, an empty rectangle is written in place of
    // the one in the set.
    const bool below = set.Below(set.CustomPage());
    written = WriteInt(custom, set.CustomPage()) && WriteRect(customRect, below ? set.CustomRect() : PageRect{});
  }
  CabItemRef array(node, u"Array");
  if (written && Exists(array)) {
    settings::ElementList* elements = array.GetArray();
    // An Array node that exists but gives no element list fails the save, unlike an absent node.
    written = elements != nullptr;
    if (written) {
      // Old elements go first; otherwise the pages saved earlier would mix with the new list.
      elements->Clear();
      const QKArray<int32_t>& list = set.PageList();
      for (uint32_t i = 0; written && i < list.count; ++i) {
        DataItemT* element = elements->InsertNew(0xFFFFFFFFu, settings::kTypeInt);
        written = element && WriteInt(*element, list.items[i]);
      }
    }
  }
  CabItemRef current(node, u"Current"), currentRect(node, u"CurrentRect");
  if (written && Exists(current)) written = WriteInt(current, set.CurrentPage());
  if (written && Exists(currentRect))
    written = WriteRect(currentRect, set.Below(set.CurrentPage()) ? set.CurrentRect() : PageRect{});
  return written ? S_OK : E_FAIL;
}

// ---- the COM object ----

const com::QKInterfaceMapEntry* PageRange::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(PageRange, IPageRange, IID_IPageRange),
      QK_INTERFACE_ENTRY(PageRange, IPageRange, IID_IDispatch),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& PageRange::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IPageRange, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

HRESULT PageRange::get_Kind(LONG* kind) {
  if (!kind) return E_POINTER;
  *kind = m_set.Kind();
  return S_OK;
}

HRESULT PageRange::put_Kind(LONG kind) {
  m_set.SetKind(kind);
  return S_OK;
}

HRESULT PageRange::get_Parity(LONG* filter) {
  if (!filter) return E_POINTER;
  *filter = m_set.Filter();
  return S_OK;
}

HRESULT PageRange::put_Parity(LONG filter) {
  m_set.SetFilter(filter);
  return S_OK;
}

HRESULT PageRange::get_HasRanges(VARIANT_BOOL* has) {
  if (!has) return E_POINTER;
  *has = AsVariantBool(m_set.Ranges().count > 0);
  return S_OK;
}

// Builds the text from the set through FormatText, while get_SourceText returns the text the set
// has stored. The caller owns the string.
HRESULT PageRange::get_RangeText(BSTR* text) {
  if (!text) return E_POINTER;
  *text = nullptr;
  QKString formatted;
  if (!m_set.FormatText(&formatted)) return E_OUTOFMEMORY;
  *text = TextBstr(formatted);
  return *text ? S_OK : E_OUTOFMEMORY;
}

// A null BSTR means an empty string. Text that does not parse gives S_FALSE, which FAILED does not
// catch, so callers must compare with S_OK.
HRESULT PageRange::put_RangeText(BSTR text) { return m_set.ParseText(text ? AsU16(text) : u"") ? S_OK : S_FALSE; }

HRESULT PageRange::get_SourceText(BSTR* text) {
  if (!text) return E_POINTER;
  *text = TextBstr(m_set.Text());
  return *text ? S_OK : E_OUTOFMEMORY;
}

HRESULT PageRange::get_HasPageList(VARIANT_BOOL* has) {
  if (!has) return E_POINTER;
  *has = AsVariantBool(m_set.PageList().count > 0);
  return S_OK;
}

HRESULT PageRange::GetPageList(IIntegerList* list) {
  if (!list) return E_POINTER;
  auto own = com::QKOwnObject<IntegerList>(list);
  // The list is filled through the concrete class, so another implementation of the interface is
  // refused.
  if (!own) return E_INVALIDARG;
  // Passes on the list's own status, so a locked list can make this fail with E_FAIL.
  return FillList(own.get(), m_set.PageList().items, m_set.PageList().count);
}

HRESULT PageRange::SetPageList(IIntegerList* list) {
  auto own = com::QKOwnObject<IntegerList>(list);
  // A null list is allowed and empties the page list; only a foreign object is an error.
  if (list && !own) return E_INVALIDARG;
  const bool set = own ? m_set.SetPageList(reinterpret_cast<const int32_t*>(own->Items()),
                                           static_cast<int32_t>(own->Size()))
                       : m_set.SetPageList(nullptr, 0);
  return set ? S_OK : E_OUTOFMEMORY;
}

HRESULT PageRange::get_CurrentPage(LONG* page) {
  if (!page) return E_POINTER;
  *page = m_set.CurrentPage();
  return S_OK;
}

HRESULT PageRange::put_CurrentPage(LONG page) {
  // Tested before the page changes: the rectangle moves on to the new page only if the old page
  // was a fitting one, otherwise it is reset.
  const bool keep = m_set.Below(m_set.CurrentPage());
  m_set.SetCurrentPage(page, keep ? m_set.CurrentRect() : PageRect{});
  return S_OK;
}

HRESULT PageRange::GetCurrentPageRect(double* rect) {
  if (!rect) return E_POINTER;
  // While the current page does not fit, the caller gets an empty rectangle even if the set still
  // holds one.
  ToInterface(m_set.Below(m_set.CurrentPage()) ? m_set.CurrentRect() : PageRect{}, rect);
  return S_OK;
}

// A null rect resets the rectangle and leaves the page number alone.
HRESULT PageRange::SetCurrentPageRect(const double* rect) {
  m_set.SetCurrentPage(m_set.CurrentPage(), FromInterface(rect));
  return S_OK;
}

HRESULT PageRange::get_HasCurrentPage(VARIANT_BOOL* has) {
  if (!has) return E_POINTER;
  *has = AsVariantBool(m_set.Below(m_set.CurrentPage()));
  return S_OK;
}

HRESULT PageRange::get_HasCurrentPageRect(VARIANT_BOOL* has) {
  if (!has) return E_POINTER;
  *has = AsVariantBool(m_set.Below(m_set.CurrentPage()) && m_set.CurrentRect().Valid());
  return S_OK;
}

HRESULT PageRange::SetCustom(LONG page, const double* rect) {
  m_set.SetCustomPage(page, FromInterface(rect));
  return S_OK;
}

HRESULT PageRange::GetCustom(LONG* page, double* rect) {
  // Either output may be null, so a caller can ask for just the page or just the rectangle.
  if (page) *page = m_set.CustomPage();
  if (rect) ToInterface(m_set.Below(m_set.CustomPage()) ? m_set.CustomRect() : PageRect{}, rect);
  return S_OK;
}

HRESULT PageRange::get_HasCustomRect(VARIANT_BOOL* has) {
  if (!has) return E_POINTER;
  *has = AsVariantBool(m_set.Below(m_set.CustomPage()) && m_set.CustomRect().Valid());
  return S_OK;
}

HRESULT PageRange::put_IsReversed(VARIANT_BOOL reversed) {
  m_set.SetReversed(reversed != 0);
  return S_OK;
}

HRESULT PageRange::get_IsReversed(VARIANT_BOOL* reversed) {
  if (!reversed) return E_POINTER;
  *reversed = AsVariantBool(m_set.Reversed());
  return S_OK;
}

HRESULT PageRange::get_PageCount(LONG* count) {
  if (!count) return E_POINTER;
  *count = m_set.PageCount();
  return S_OK;
}

HRESULT PageRange::put_PageCount(LONG count) {
  m_set.SetPageCount(count);
  return S_OK;
}

HRESULT PageRange::get_Count(LONG* count) {
  if (!count) return E_POINTER;
  *count = m_set.GetCount();
  return S_OK;
}

HRESULT PageRange::get_IsEmpty(VARIANT_BOOL* empty) {
  if (!empty) return E_POINTER;
  *empty = AsVariantBool(m_set.IsEmpty());
  return S_OK;
}

HRESULT PageRange::Clear() {
  m_set.Clear();
  return S_OK;
}

HRESULT PageRange::Validate(LONG fallback) {
  m_set.Validate(fallback);
  return S_OK;
}

HRESULT PageRange::SetRange(LONG first, LONG last) {
  m_set.SetRange(first, last);
  return S_OK;
}

HRESULT PageRange::GetPageBits(IBitArray* bits) {
  if (!bits) return E_POINTER;
  auto own = com::QKOwnObject<BitArray>(bits);
  if (!own) return E_INVALIDARG;
  // Writes straight into the caller's bit array, without a copy in between.
  return m_set.ToBitSet(&own->Bits(), nullptr) ? S_OK : E_OUTOFMEMORY;
}

HRESULT PageRange::GetPages(IIntegerList* list, VARIANT_BOOL sorted) {
  if (!list) return E_POINTER;
  auto own = com::QKOwnObject<IntegerList>(list);
  if (!own) return E_INVALIDARG;
  // The pages are collected in a temporary first, so a failing ToList leaves the caller's list
  // untouched.
  QKArray<int32_t> pages;
  if (!m_set.ToList(&pages, sorted != 0)) return E_OUTOFMEMORY;
  return FillList(own.get(), pages.items, pages.count);
}

// Steps through the pages one call at a time. The position is kept in m_set, so two walks over the
// same object disturb each other; a true restart begins again.
HRESULT PageRange::NextPage(VARIANT_BOOL restart, LONG* page, VARIANT_BOOL* newRun, VARIANT_BOOL* valid) {
  int32_t run = 0;
  const int32_t next = m_set.NextPage(&run, restart != 0);
  // Page is 0 at the end as well, so callers must tell the end by valid or by S_FALSE, not by the
  // number.
  if (page) *page = next < 0 ? 0 : next;
  if (newRun) *newRun = AsVariantBool(next >= 0 && run != 0);
  if (valid) *valid = AsVariantBool(next >= 0);
  return next < 0 ? S_FALSE : S_OK;
}

HRESULT PageRange::Load(IDispatch* node, LONG flags) {
  if (!node) return E_POINTER;
  // The lambda runs on the settings item behind the dispatch object and loads straight into m_set,
  // replacing what it held.
  return WithItemOfPeer(node, [&](DataItemT* item) { return LoadPageRange(m_set, item, static_cast<uint32_t>(flags)); });
}

HRESULT PageRange::Save(IDispatch* node) {
  if (!node) return E_POINTER;
  return WithItemOfPeer(node, [&](DataItemT* item) { return SavePageRange(m_set, item); });
}

HRESULT PageRange::CopyFrom(IPageRange* other) {
  auto from = com::QKOwnObject<PageRange>(other);
  if (!from) return E_INVALIDARG;
  // Copying from itself is skipped and still counts as success.
  if (from != this) m_set.CopyFrom(from->m_set);
  return S_OK;
}

HRESULT CreatePageRange(IPageRange** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  PageRange* range = com::QKCreate<PageRange>();
  if (!range) return E_OUTOFMEMORY;
  *out = range;
  return S_OK;
}

}  // namespace qk::auxsvc
