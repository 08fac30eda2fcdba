/*
 * Holds one UTF-16 text in a heap block and offers it to COM callers both through the vtable and,
 * where native dispatch is built, through IDispatch. The property setter and the counted setter
 * both end in SetText, which owns the allocation rules; readers get a fresh BSTR or the stored
 * length. An empty text has no block at all, so a null pointer and a zero length go together.
 * Script calls to the counted setter pass through Invoke first, which limits the count before the
 * same path is taken.
 */
#include "com/StringValue.h"

#include <cstring>

#include "qkcrt/QKMemory.h"

namespace qk::com {

StringValue::~StringValue() { qk_free(m_text); }

const QKInterfaceMapEntry* StringValue::InterfaceMap() {
  static const QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(StringValue, IStringValue, IID_IStringValue),
      QK_INTERFACE_ENTRY(StringValue, IStringValueClass, IID_IStringValueClass),
      QK_INTERFACE_ENTRY(StringValue, IStringValue, IID_IDispatch),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
TypeInfoHolder& StringValue::TypeInfo() {
  // The module's own library id with both versions 0xFFFF makes the holder load the type library
  // from the module's file instead of the registry.
  static TypeInfoHolder holder(&IID_IStringValue, &QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

bool StringValue::SetText(const char16_t* text, int length) {
  if (text && text == m_text) return true;
  int64_t n = 0;
  if (text) {
    if (length < 0) {
      while (text[n]) ++n;
    } else {
      n = length;
    }
  }
  if (n == 0) {
    qk_free(m_text);
    m_text = nullptr;
    m_length = 0;
    return true;
  }
  if (n > INT32_MAX - 1) return false;
  // Counted in 64 bits, terminator included: 3 characters need (3 + 1) * 2 = 8 bytes.
  const int64_t bytes = (n + 1) * 2;
  // A source inside our own text would move or vanish with the resize: copy into a fresh block then.
  bool overlaps = m_text && text >= m_text && text <= m_text + m_length;
  char16_t* block = nullptr;
  // A null return must leave m_text valid, because the fallback below frees it only after the new
  // block is filled.
  if (!overlaps) block = static_cast<char16_t*>(qk_realloc_keep(m_text, bytes));
  if (block) {
    m_text = block;
  } else {
    block = static_cast<char16_t*>(qk_malloc(bytes));
    if (!block) return false;
    // Copied before the old block is freed, since text may point into it.
    std::memcpy(block, text, static_cast<size_t>(n) * 2);
    qk_free(m_text);
    m_text = block;
    m_text[n] = 0;
    m_length = static_cast<int32_t>(n);
    return true;
  }
  std::memmove(m_text, text, static_cast<size_t>(n) * 2);
  m_text[n] = 0;
  m_length = static_cast<int32_t>(n);
  return true;
}

STDMETHODIMP StringValue::get_Text(BSTR* text) {
  if (!text) return E_POINTER;
  *text = nullptr;
  if (!m_text) return S_OK;
  *text = qk::AllocBstr(m_text, static_cast<uint32_t>(m_length));
  // A text that cannot be handed out is a failure, not an empty value.
  return *text ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP StringValue::put_Text(BSTR text) {
  // Measured to the first NUL: "ab", NUL, "cd" is stored as 2 characters, while SetTextLen with 5
  // keeps them all.
  return SetText(qk::AsU16(text), -1) ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP StringValue::get_IsEmpty(VARIANT_BOOL* empty) {
  if (!empty) return E_POINTER;
  *empty = m_length == 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP StringValue::Clear() {
  qk_free(m_text);
  m_text = nullptr;
  m_length = 0;
  return S_OK;
}

STDMETHODIMP StringValue::get_Length(int* length) {
  if (!length) return E_POINTER;
  *length = m_length;
  return S_OK;
}

STDMETHODIMP StringValue::SetTextLen(LPCOLESTR text, int length) {
  return SetText(qk::AsU16(text), length) ? S_OK : E_OUTOFMEMORY;
}

#if QK_COM_NATIVE_DISPATCH
STDMETHODIMP StringValue::Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                 EXCEPINFO* excepInfo, UINT* argError) {
  constexpr DISPID kSetTextLen = 5;
  if (id != kSetTextLen || !(flags & DISPATCH_METHOD) || !params || params->cArgs != 2 || !params->rgvarg)
    return QKDualComObject::Invoke(id, iid, lcid, flags, params, result, excepInfo, argError);
  // The count is taken as given only up to the length of the text it comes with, which a script's BSTR
  // carries: the text is never read past its own end. Named arguments could reorder the two: refused.
  if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
  // Arguments arrive in reverse order, so the text is at index 1 and the count at index 0.
  const VARIANT* text = &params->rgvarg[1];
  while (text->vt == (VT_BYREF | VT_VARIANT) && text->pvarVal) text = text->pvarVal;
  BSTR bstr = nullptr;
  if (text->vt == VT_BSTR) bstr = text->bstrVal;
  else if (text->vt == (VT_BYREF | VT_BSTR) && text->pbstrVal) bstr = *text->pbstrVal;
  else return QKDualComObject::Invoke(id, iid, lcid, flags, params, result, excepInfo, argError);
  VARIANT count;
  VariantInit(&count);
  if (FAILED(VariantChangeType(&count, &params->rgvarg[0], 0, VT_I4))) {
    if (argError) *argError = 0;
    return DISP_E_TYPEMISMATCH;
  }
  // A null BSTR has length 0, and SetText then clears.
  const uint32_t available = SysStringLen(bstr);
  int length = count.lVal;
  // "abc" with a count of 10 is stored as 3 characters; a negative count passes through and
  // measures to the terminator.
  if (length >= 0 && static_cast<uint32_t>(length) > available) length = static_cast<int>(available);
  if (result) VariantInit(result);
  return SetTextLen(reinterpret_cast<LPCOLESTR>(bstr), length);
}
#endif

STDMETHODIMP StringValue::GetClassId(GUID* classId) {
  if (!classId) return E_POINTER;
  *classId = CLSID_StringValue;
  return S_OK;
}

}  // namespace qk::com
