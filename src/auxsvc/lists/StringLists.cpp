/*
 * Implements the two text lists and the function that splits a text into a list of words. Both
 * lists pass their arrays to the same small helpers, and a text is copied on the way in and on the
 * way out, so a BSTR belongs either to one list or to the caller. StringList keeps the order of
 * insertion; SortableStringList finds places by binary search, and FindText serves both its
 * lookups and its insertions.
 */
#include <cstring>

#include "auxsvc/lists/ListEnumerator.h"
#include "auxsvc/lists/Lists.h"

namespace qk::auxsvc {

namespace {

uint32_t LengthToNul(const char16_t* text) {
  uint32_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

// An element: a BSTR of length characters (an empty BSTR for null text).
BSTR MakeElement(const char16_t* text, uint32_t length) {
  // Null text still becomes an allocated empty BSTR, so a null result can stand for a failed
  // allocation.
  return text ? AllocBstr(text, length) : AllocBstr(u"", 0);
}

BSTR CopyOut(BSTR element) {
  // The stored length is used, not a search for the terminator, so NULs inside a text survive the
  // copy.
  return element ? SysAllocStringLen(element, SysStringLen(element)) : AllocBstr(u"", 0);
}

void FreeAll(BSTR* items, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) SysFreeString(items[i]);
}

HRESULT ItemCopy(const QKArray<BSTR>& items, LONG index, BSTR* text) {
  if (!text) return E_POINTER;
  *text = nullptr;
  if (static_cast<uint32_t>(index) >= items.count) return E_INVALIDARG;
  *text = CopyOut(items.items[index]);
  return *text ? S_OK : E_OUTOFMEMORY;
}

// Frees the texts in place and then closes the gap; no separate block is needed as for objects,
// because SysFreeString does not call back into the list. With 6 texts, index 4 and count 5, n is
// cut to 2 and nothing has to move.
HRESULT RemoveTexts(QKArray<BSTR>& items, LONG index, LONG count) {
  uint32_t n = static_cast<uint32_t>(count);
  const uint32_t at = static_cast<uint32_t>(index);
  HRESULT hr = lists::CheckRemoval(items.count, at, &n);
  if (hr != S_OK) return hr;
  FreeAll(items.items + at, n);
  std::memmove(static_cast<void*>(items.items + at), items.items + at + n, size_t(items.count - at - n) * sizeof(BSTR));
  items.count -= n;
  return S_OK;
}

// Copies of every source text appended in order; the copies made before a failure stay.
HRESULT AppendCopies(QKArray<BSTR>& items, const QKArray<BSTR>& source) {
  // Reserve is given the new total, not the increase, so each Add below finds its room.
  if (!items.Reserve(items.count + source.count)) return E_OUTOFMEMORY;
  for (BSTR item : source) {
    BSTR element = CopyOut(item);
    if (!element) return E_OUTOFMEMORY;
    items.Add(element);
  }
  return S_OK;
}

HRESULT CountOf(const QKArray<BSTR>& items, LONG* count) {
  if (!count) return E_POINTER;
  *count = static_cast<LONG>(items.count);
  return S_OK;
}

// An empty list may be cleared while locked. Only the count is reset, so the array block stays for
// reuse.
HRESULT ClearTexts(QKArray<BSTR>& items, uint32_t lockCount) {
  if (items.count != 0 && lockCount > 0) return E_FAIL;
  FreeAll(items.items, items.count);
  items.count = 0;
  return S_OK;
}

void SetBstrVariant(BSTR element, VARIANT* v) {
  v->vt = VT_BSTR;
  v->bstrVal = CopyOut(element);
  if (!v->bstrVal) v->vt = VT_EMPTY;  // no memory: an empty item rather than a null text
}

}  // namespace

// ---- StringList ----

StringList::~StringList() { FreeAll(m_items.items, m_items.count); }

const com::QKInterfaceMapEntry* StringList::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(StringList, IStringList, IID_IStringList),
      QK_INTERFACE_ENTRY(StringList, IStringList, IID_IDispatch),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& StringList::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IStringList, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

void StringList::ItemVariant(uint32_t index, VARIANT* v) { SetBstrVariant(m_items.items[index], v); }

HRESULT StringList::get__NewEnum(IUnknown** out) { return NewListEnumerator(this, out); }
HRESULT StringList::get_Item(LONG index, BSTR* text) { return ItemCopy(m_items, index, text); }

HRESULT StringList::put_Item(LONG index, BSTR text) {
  if (static_cast<uint32_t>(index) >= m_items.count) return E_INVALIDARG;
  // Only the text up to its first NUL is stored. The copy is made before the old text is freed, so
  // a failed allocation keeps the old one.
  BSTR element = MakeElement(AsU16(text), LengthToNul(AsU16(text)));
  if (!element) return E_OUTOFMEMORY;
  SysFreeString(m_items.items[index]);
  m_items.items[index] = element;
  return S_OK;
}

HRESULT StringList::get_Count(LONG* count) { return CountOf(m_items, count); }

HRESULT StringList::Clear() { return ClearTexts(m_items, m_lockCount); }

HRESULT StringList::RemoveRange(LONG index, LONG count) {
  if (m_lockCount > 0) return E_FAIL;
  return RemoveTexts(m_items, index, count);
}

HRESULT StringList::Insert(BSTR text, LONG position) {
  // A one-element array lets InsertTexts do the work: null becomes an empty element, and the text
  // ends at its first NUL.
  const char16_t* one = AsU16(text);
  return InsertTexts(&one, 1, position);
}

HRESULT StringList::InsertTexts(const char16_t* const* texts, LONG count, LONG position) {
  if (!texts) return E_INVALIDARG;
  if (count < 1) return S_FALSE;
  if (m_lockCount > 0) return E_FAIL;
  if (!m_items.GrowBy(static_cast<uint32_t>(count))) return E_OUTOFMEMORY;
  // Fixed before the count grows: for 3 texts and position -1 this is 3, and two new texts land at
  // 3 and 4.
  const uint32_t at = lists::Clip(position, m_items.count);
  for (LONG i = 0; i < count; ++i) {
    BSTR element = MakeElement(texts[i], LengthToNul(texts[i]));
    if (!element) return E_OUTOFMEMORY;
    m_items.InsertAt(at + static_cast<uint32_t>(i), element);
  }
  return S_OK;
}

HRESULT StringList::Append(const char16_t* text, uint32_t length) {
  if (m_lockCount > 0) return E_FAIL;
  BSTR element = MakeElement(text, length);
  if (!element) return E_OUTOFMEMORY;
  if (!m_items.Add(element)) {
    // The list does not own the element until Add succeeds.
    SysFreeString(element);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// A count of -1 takes the rest of the source, and copies placed before a failure stay. The list
// itself is refused, because inserting would shift the texts being read.
HRESULT StringList::InsertFrom(IStringList* source, LONG first, LONG count, LONG position) {
  auto from = com::QKOwnObject<StringList>(source);
  if (!from || from == this) return E_INVALIDARG;
  if (m_lockCount > 0) return E_FAIL;
  uint32_t start = 0, n = 0;
  if (lists::SourceRange(from->m_items.count, first, count, &start, &n) != S_OK) return E_INVALIDARG;
  if (!m_items.GrowBy(n)) return E_OUTOFMEMORY;
  const uint32_t at = lists::Clip(position, m_items.count);
  for (uint32_t i = 0; i < n; ++i) {
    BSTR element = CopyOut(from->m_items.items[start + i]);
    if (!element) return E_OUTOFMEMORY;
    m_items.InsertAt(at + i, element);
  }
  return S_OK;
}

HRESULT StringList::Assign(IStringList* source) {
  auto from = com::QKOwnObject<StringList>(source);
  if (!from || from == this) return E_INVALIDARG;
  if (m_lockCount > 0) return E_FAIL;
  // The old texts go first, so a failed copy leaves the leading part of the source, not the old
  // content. Clearing would also empty a source that is this list, hence the test above.
  Clear();
  return AppendCopies(m_items, from->m_items);
}

// ---- SortableStringList ----

SortableStringList::~SortableStringList() { FreeAll(m_items.items, m_items.count); }

const com::QKInterfaceMapEntry* SortableStringList::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(SortableStringList, ISortableStringList, IID_ISortableStringList),
      QK_INTERFACE_ENTRY(SortableStringList, ISortableStringList, IID_IDispatch),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& SortableStringList::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_ISortableStringList, &com::QKComModule::Instance().LibraryId(), 0xFFFF,
                                    0xFFFF);
  return holder;
}
#endif

int SortableStringList::Compare(const char16_t* a, uint32_t la, const char16_t* b, uint32_t lb) {
  const uint32_t n = la < lb ? la : lb;
  // The bytes of the little-endian code units, as stored: not code-unit order (0x0100 sorts before 0x00FF).
  if (n > 0) {
    int c = std::memcmp(a, b, size_t(n) * 2);
    if (c != 0) return c;
  }
  // Equal over the common length: "ab" against "abc" matches in 4 bytes, then 2 < 3 gives -1.
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

int32_t SortableStringList::FindText(const char16_t* text, uint32_t length) const {
  const uint32_t n = m_items.count;
  // -1 is the complement of 0, the insertion position in an empty list.
  if (n == 0) return -1;
  auto cmp = [&](uint32_t i) {
    BSTR e = m_items.items[i];
    return Compare(AsU16(e), SysStringLen(e), text, length);
  };
  // lo moves only onto smaller texts and hi only onto greater ones, with mid strictly between
  // them, so the range shrinks until hi is lo + 1. For "e" in "b", "d", "f": mid 1 is smaller, mid
  // 2 is greater, lo ends at 1 and the result is ~2, that is -3.
  uint32_t lo = 0, hi = n;
  while (hi - lo > 1) {
    uint32_t mid = lo + (hi - lo) / 2;
    int c = cmp(mid);
    if (c == 0) return static_cast<int32_t>(mid);
    if (c < 0)
      lo = mid;
    else
      hi = mid;
  }
  // lo may still be 0 and not yet compared. A greater text here is therefore the first one, and
  // the answer is ~0: "a" goes in front of "b".
  int c = cmp(lo);
  if (c == 0) return static_cast<int32_t>(lo);
  if (c > 0) return ~static_cast<int32_t>(lo);
  if (lo + 1 >= n) return ~static_cast<int32_t>(lo + 1);
  c = cmp(lo + 1);
  if (c == 0) return static_cast<int32_t>(lo + 1);
  return c > 0 ? ~static_cast<int32_t>(lo + 1) : ~static_cast<int32_t>(lo + 2);
}

void SortableStringList::ItemVariant(uint32_t index, VARIANT* v) { SetBstrVariant(m_items.items[index], v); }

HRESULT SortableStringList::get__NewEnum(IUnknown** out) { return NewListEnumerator(this, out); }
HRESULT SortableStringList::get_Item(LONG index, BSTR* text) { return ItemCopy(m_items, index, text); }

HRESULT SortableStringList::get_Count(LONG* count) { return CountOf(m_items, count); }

HRESULT SortableStringList::Clear() { return ClearTexts(m_items, m_lockCount); }

HRESULT SortableStringList::RemoveRange(LONG index, LONG count) {
  if (m_lockCount > 0) return E_FAIL;
  return RemoveTexts(m_items, index, count);
}

// Answers S_OK whether or not the text is there; the caller looks at the sign. A result of -3
// means absent, with insertion position 2. A null BSTR has length 0 and is searched as the empty
// text.
HRESULT SortableStringList::Find(BSTR text, LONG* index) {
  if (!index) return E_POINTER;
  *index = FindText(AsU16(text), SysStringLen(text));
  return S_OK;
}

// Does not test the lock; Add and AddFrom do so first. Room is made before the element exists, so
// InsertAt needs no memory, and a duplicate leaves with S_FALSE before a copy is made.
HRESULT SortableStringList::AddText(const char16_t* text, uint32_t length) {
  if (!m_items.GrowBy(1)) return E_OUTOFMEMORY;
  const int32_t at = FindText(text, length);
  if (at >= 0) return S_FALSE;
  BSTR element = MakeElement(text, length);
  if (!element) return E_OUTOFMEMORY;
  m_items.InsertAt(static_cast<uint32_t>(~at), element);
  return S_OK;
}

HRESULT SortableStringList::Add(BSTR text) {
  if (m_lockCount > 0) return E_FAIL;
  return AddText(AsU16(text), SysStringLen(text));
}

// Each text is searched for on its own, since it may fall anywhere among those already here.
// Adding "b" and "c" to "a" and "c" stores "b", skips "c" and answers S_OK; S_FALSE means nothing
// was new. Texts added before a failure stay.
HRESULT SortableStringList::AddFrom(ISortableStringList* source, LONG first, LONG count) {
  auto from = com::QKOwnObject<SortableStringList>(source);
  if (!from || from == this) return E_INVALIDARG;
  if (m_lockCount > 0) return E_FAIL;
  uint32_t start = 0, n = 0;
  if (lists::SourceRange(from->m_items.count, first, count, &start, &n) != S_OK) return E_INVALIDARG;
  if (!m_items.GrowBy(n)) return E_OUTOFMEMORY;
  if (n == 0) return S_FALSE;
  bool added = false;
  for (uint32_t i = 0; i < n; ++i) {
    BSTR e = from->m_items.items[start + i];
    HRESULT hr = AddText(AsU16(e), SysStringLen(e));
    if (FAILED(hr)) return hr;
    added |= hr == S_OK;
  }
  return added ? S_OK : S_FALSE;
}

HRESULT SortableStringList::Assign(ISortableStringList* source) {
  // Only a list of this class is taken, so the copied order is already ours.
  auto from = com::QKOwnObject<SortableStringList>(source);
  if (!from || from == this) return E_INVALIDARG;
  if (m_lockCount > 0) return E_FAIL;
  // AppendCopies does not search, so the list must be empty first for the order to hold. If memory
  // runs out, the leading part of the source stays, still sorted and without duplicates.
  Clear();
  return AppendCopies(m_items, from->m_items);
}

// ---- creators and splitting ----

HRESULT CreateStringList(IStringList** out) {
  if (!out) return E_POINTER;
  *out = com::QKCreate<StringList>();
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CreateSortableStringList(ISortableStringList** out) {
  if (!out) return E_POINTER;
  *out = com::QKCreate<SortableStringList>(true);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT SplitText(const char16_t* text, IStringList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const uint32_t length = LengthToNul(text);
  if (length == 0) return S_FALSE;
  StringList* list = com::QKCreate<StringList>();
  if (!list) return E_OUTOFMEMORY;
  // Words are not terminated inside text, so Append gets their length. For a "b c" the calls are
  // (0, 1) and (3, 3), which store the second word without its quotes.
  HRESULT hr = SplitWords(text, length, [&](uint32_t start, uint32_t n) { return list->Append(text + start, n); });
  if (FAILED(hr)) {
    // *out is still null here, so the caller gets no partly filled list.
    list->Release();
    return hr;
  }
  *out = list;
  return S_OK;
}

}  // namespace qk::auxsvc
