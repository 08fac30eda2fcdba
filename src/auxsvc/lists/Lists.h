// The scriptable lists of the auxiliary services: objects (ObjectList, ObjectCollection), numbers
// (NumberList, IntegerList) and texts (StringList, SortableStringList). They share one frame: a QKArray
// of elements, a lock count that makes every change answer E_FAIL while it is above 0, unsigned indexes
// (E_INVALIDARG at or above the count), insertion positions clipped to the count (so -1 appends), and
// removal ranges (index, n) where n 0 answers S_FALSE and n is cut to what is left. A source list must be
// an object of the same class (checked with QKOwnObject): its storage is read directly.
#pragma once

#include <cstdint>

#include "auxsvc/AuxInterfaces.h"
#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"
#include "qkcrt/QKArray.h"

namespace qk::auxsvc {

namespace lists {

inline uint32_t Clip(LONG position, uint32_t count) {
  return static_cast<uint32_t>(position) < count ? static_cast<uint32_t>(position) : count;
}
// The removal conventions: S_FALSE for n 0, E_INVALIDARG for an index at or past the end, else S_OK with
// n cut to the elements left.
HRESULT CheckRemoval(uint32_t count, uint32_t index, uint32_t* n);
// A source range (first, n) of a list of count elements: E_INVALIDARG for first at or past the end, else S_OK
// with *start and *cut (n cut to the elements left).
HRESULT SourceRange(uint32_t count, LONG first, LONG n, uint32_t* start, uint32_t* cut);

}  // namespace lists

// The dual frame of every list and of the undo stack: the enumerator is also handed out to callers that ask for it as a method
// (some script engines invoke DISPID_NEWENUM with DISPATCH_METHOD only).
template <class Derived, class Interface>
class ListDispatch : public com::QKDualComObject<Derived, Interface> {
 public:
#if QK_COM_NATIVE_DISPATCH
  STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* excepInfo, UINT* argError) override {
    if (id == DISPID_NEWENUM && (flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) && params &&
        params->cArgs == 0) {
      if (!result) return S_OK;
      IUnknown* e = nullptr;
      HRESULT hr = static_cast<Derived*>(this)->get__NewEnum(&e);
      if (FAILED(hr)) return hr;
      VariantInit(result);
      result->vt = VT_UNKNOWN;
      result->punkVal = e;
      return S_OK;
    }
    return com::QKDualComObject<Derived, Interface>::Invoke(id, iid, lcid, flags, params, result, excepInfo,
                                                            argError);
  }
#endif
};

#if QK_COM_NATIVE_DISPATCH
#define QK_LIST_TYPEINFO static com::TypeInfoHolder& TypeInfo();
#else
#define QK_LIST_TYPEINFO
#endif

class ObjectList : public ListDispatch<ObjectList, IObjectList> {
 public:
  static constexpr IID kOwnClassId = qk::GuidLiteral("FC82BBF2-2AF3-4DC6-8C14-8E6E84FD27A8");
  ~ObjectList();

  STDMETHODIMP get__NewEnum(IUnknown** out) override;
  STDMETHODIMP get_Item(LONG index, IUnknown** out) override;
  STDMETHODIMP get_Count(LONG* count) override;
  STDMETHODIMP Clear() override;
  STDMETHODIMP RemoveRange(LONG index, LONG count) override;
  STDMETHODIMP Remove(IUnknown* object) override;
  STDMETHODIMP Insert(IUnknown* object, LONG position) override;
  STDMETHODIMP IndexOf(IUnknown* object, LONG* index) override;
  STDMETHODIMP InsertFrom(IObjectList* source, LONG first, LONG count, LONG position) override;
  STDMETHODIMP Assign(IObjectList* source) override;

  uint32_t Size() const { return m_items.count; }
  void ItemVariant(uint32_t index, VARIANT* v);

  static const com::QKInterfaceMapEntry* InterfaceMap();
  QK_LIST_TYPEINFO

 private:
  QKArray<IUnknown*> m_items;
  uint32_t m_lockCount = 0;
};

// Elements answer ICollectionElement (anything else is refused with E_NOINTERFACE); they are enumerated as
// VT_DISPATCH.
class ObjectCollection : public ListDispatch<ObjectCollection, IObjectCollection> {
 public:
  static constexpr IID kOwnClassId = qk::GuidLiteral("BE133A88-77CF-46A2-988E-A2885ACFD10C");
  ~ObjectCollection();

  STDMETHODIMP get__NewEnum(IUnknown** out) override;
  STDMETHODIMP get_Item(LONG index, IDispatch** out) override;
  STDMETHODIMP get_Count(LONG* count) override;
  STDMETHODIMP Clear() override;
  STDMETHODIMP RemoveRange(LONG index, LONG count) override;
  STDMETHODIMP Insert(IDispatch* object, LONG position) override;
  STDMETHODIMP FindById(LONG id, LONG* index, IDispatch** object) override;
  STDMETHODIMP ForEach(LONG value) override;

  uint32_t Size() const { return m_items.count; }
  void ItemVariant(uint32_t index, VARIANT* v);

  static const com::QKInterfaceMapEntry* InterfaceMap();
  QK_LIST_TYPEINFO

 private:
  QKArray<ICollectionElement*> m_items;
  uint32_t m_lockCount = 0;
};

// NumberList (doubles) and IntegerList (32-bit integers): one design over two element types.
template <class T, class Interface, class Derived>
class ValueList : public ListDispatch<Derived, Interface> {
 public:
  STDMETHODIMP get__NewEnum(IUnknown** out) override;
  STDMETHODIMP get_Item(LONG index, T* value) override;
  STDMETHODIMP put_Item(LONG index, T value) override;
  STDMETHODIMP get_Count(LONG* count) override;
  STDMETHODIMP Clear() override;
  STDMETHODIMP RemoveRange(LONG index, LONG count) override;
  STDMETHODIMP Insert(T value, LONG position) override;
  STDMETHODIMP InsertArray(const T* values, LONG count, LONG position) override;
  STDMETHODIMP InsertFrom(Interface* source, LONG first, LONG count, LONG position) override;
  STDMETHODIMP Assign(Interface* source) override;

  uint32_t Size() const { return m_items.count; }
  const T* Items() const { return m_items.items; }
  void ItemVariant(uint32_t index, VARIANT* v);

 protected:
  QKArray<T> m_items;
  uint32_t m_lockCount = 0;
};

class NumberList : public ValueList<double, INumberList, NumberList> {
 public:
  static constexpr IID kOwnClassId = qk::GuidLiteral("C477F298-D205-4984-8E81-235E5176AE72");
  static const com::QKInterfaceMapEntry* InterfaceMap();
  QK_LIST_TYPEINFO
};

class IntegerList : public ValueList<LONG, IIntegerList, IntegerList> {
 public:
  static constexpr IID kOwnClassId = qk::GuidLiteral("B7DD4A5B-04D8-4A9C-B04E-651A6268BB61");
  static const com::QKInterfaceMapEntry* InterfaceMap();
  QK_LIST_TYPEINFO
};

// Texts in insertion order; every element is a BSTR the list owns, never null.
class StringList : public ListDispatch<StringList, IStringList> {
 public:
  static constexpr IID kOwnClassId = qk::GuidLiteral("915FB5AB-83F7-468C-900E-869BDCEF0C7B");
  ~StringList();

  STDMETHODIMP get__NewEnum(IUnknown** out) override;
  STDMETHODIMP get_Item(LONG index, BSTR* text) override;
  STDMETHODIMP put_Item(LONG index, BSTR text) override;
  STDMETHODIMP get_Count(LONG* count) override;
  STDMETHODIMP Clear() override;
  STDMETHODIMP RemoveRange(LONG index, LONG count) override;
  STDMETHODIMP Insert(BSTR text, LONG position) override;
  STDMETHODIMP InsertFrom(IStringList* source, LONG first, LONG count, LONG position) override;
  STDMETHODIMP Assign(IStringList* source) override;

  // count texts (each up to its terminator; null gives an empty element) in order at position; the ones
  // placed before a failure stay. E_INVALIDARG for a null array, S_FALSE for count < 1.
  HRESULT InsertTexts(const char16_t* const* texts, LONG count, LONG position);
  // One text of length characters (NULs kept) at the end.
  HRESULT Append(const char16_t* text, uint32_t length);

  uint32_t Size() const { return m_items.count; }
  BSTR At(uint32_t index) const { return m_items.items[index]; }
  void ItemVariant(uint32_t index, VARIANT* v);

  static const com::QKInterfaceMapEntry* InterfaceMap();
  QK_LIST_TYPEINFO

 private:
  QKArray<BSTR> m_items;
  uint32_t m_lockCount = 0;
};

// Texts in ascending order of their UTF-16LE bytes (shorter first on a common prefix), no duplicates.
class SortableStringList : public ListDispatch<SortableStringList, ISortableStringList> {
 public:
  static constexpr IID kOwnClassId = qk::GuidLiteral("D9F3F01C-8A45-43AA-BD20-06B2C2A96035");
  explicit SortableStringList(bool caseSensitive = true) : m_caseSensitive(caseSensitive) {}
  ~SortableStringList();

  STDMETHODIMP get__NewEnum(IUnknown** out) override;
  STDMETHODIMP get_Item(LONG index, BSTR* text) override;
  STDMETHODIMP get_Count(LONG* count) override;
  STDMETHODIMP Clear() override;
  STDMETHODIMP RemoveRange(LONG index, LONG count) override;
  STDMETHODIMP Add(BSTR text) override;
  STDMETHODIMP Find(BSTR text, LONG* index) override;
  STDMETHODIMP AddFrom(ISortableStringList* source, LONG first, LONG count) override;
  STDMETHODIMP Assign(ISortableStringList* source) override;

  // The index of an equal element, or the complement of the insertion position.
  int32_t FindText(const char16_t* text, uint32_t length) const;
  // <0, 0, >0 by the list's order.
  static int Compare(const char16_t* a, uint32_t la, const char16_t* b, uint32_t lb);

  uint32_t Size() const { return m_items.count; }
  BSTR At(uint32_t index) const { return m_items.items[index]; }
  void ItemVariant(uint32_t index, VARIANT* v);

  static const com::QKInterfaceMapEntry* InterfaceMap();
  QK_LIST_TYPEINFO

 private:
  HRESULT AddText(const char16_t* text, uint32_t length);

  QKArray<BSTR> m_items;
  uint32_t m_lockCount = 0;
  bool m_caseSensitive;  // kept as given; the order is the same either way
};

#undef QK_LIST_TYPEINFO

// Words of text[0..length): separated by blanks (U+0000-U+0020, U+00A0, U+2000-U+200F), a word in double
// quotes may hold blanks. emit(start, length) receives each word in order and may stop the split by
// returning a failure, which is returned. A text of blanks only is one word, whole.
template <class Emit>
HRESULT SplitWords(const char16_t* text, uint32_t length, Emit&& emit);

bool IsSplitBlank(char16_t c);

// The words of text as a new StringList (Part of the services object). S_FALSE with out null for a null or
// empty text.
HRESULT SplitText(const char16_t* text, IStringList** out);

// Creators: a new empty list with one reference. E_POINTER for a null out, E_OUTOFMEMORY.
HRESULT CreateObjectList(IObjectList** out);
HRESULT CreateObjectCollection(IObjectCollection** out);
HRESULT CreateNumberList(INumberList** out);
HRESULT CreateIntegerList(IIntegerList** out);
HRESULT CreateStringList(IStringList** out);
HRESULT CreateSortableStringList(ISortableStringList** out);

// ---- splitting ----

inline bool IsSplitBlank(char16_t c) { return c <= 0x20 || c == 0xA0 || (c >= 0x2000 && c <= 0x200F); }

template <class Emit>
HRESULT SplitWords(const char16_t* text, uint32_t length, Emit&& emit) {
  const uint32_t n = length;
  bool found = false;
  uint32_t i = 0;
  auto unquoted = [&](uint32_t start, uint32_t* next) {
    uint32_t end = start;
    while (end < n && !IsSplitBlank(text[end])) ++end;
    *next = end;
    return emit(start, end - start);
  };
  while (true) {
    while (i < n && IsSplitBlank(text[i])) ++i;
    if (i >= n) break;
    HRESULT hr = S_OK;
    if (text[i] != u'"' || i + 1 == n) {
      hr = unquoted(i, &i);
      found = true;
    } else {
      uint32_t j = i + 1;
      int64_t lastQuote = -1;
      bool other = false;
      for (; j < n; ++j) {
        if (text[j] == u'"') {
          lastQuote = j;
        } else {
          if (j > i + 1 && text[j - 1] == u'"') break;
          other = true;
        }
      }
      if ((j >= n && lastQuote < 0) || (j < n && !IsSplitBlank(text[j]))) {
        hr = unquoted(i, &i);
        found = true;
      } else {
        uint32_t start = other ? i + 1 : i;
        uint32_t end = other ? static_cast<uint32_t>(lastQuote) : static_cast<uint32_t>(lastQuote) + 1;
        if (end > start) {
          hr = emit(start, end - start);
          found = true;
        }
        i = j;
      }
    }
    if (FAILED(hr)) return hr;
  }
  if (!found && n > 0) return emit(0u, n);
  return S_OK;
}

}  // namespace qk::auxsvc
