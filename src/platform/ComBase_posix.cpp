// The Linux COM layer: BSTR, VARIANT and their conversions, task memory.
#include "platform/ComBase.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

// ---------------------------------------------------------------- BSTR

namespace {

// The byte count is limited so that prefix + text + terminator stays inside 32 bits.
constexpr uint64_t kMaxBstrBytes = 0x7FFFFFF0u;

BSTR AllocBytes(const void* src, uint64_t byteLength) {
  if (byteLength > kMaxBstrBytes) return nullptr;
  // Prefix, text, a 16-bit terminator, and one spare byte when the length is odd.
  auto* block = static_cast<uint8_t*>(std::malloc(4 + byteLength + 3));
  if (!block) return nullptr;
  uint32_t n = static_cast<uint32_t>(byteLength);
  std::memcpy(block, &n, 4);
  if (src) std::memcpy(block + 4, src, byteLength);
  else std::memset(block + 4, 0, byteLength);
  block[4 + byteLength] = 0;
  block[4 + byteLength + 1] = 0;
  block[4 + byteLength + 2] = 0;
  return reinterpret_cast<BSTR>(block + 4);
}

uint8_t* BlockOf(BSTR b) { return reinterpret_cast<uint8_t*>(b) - 4; }

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  uint64_t n = 0;
  while (text[n]) ++n;
  return AllocBytes(text, n * 2);
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) { return AllocBytes(text, uint64_t{length} * 2); }

BSTR SysAllocStringByteLen(const char* bytes, UINT byteLength) { return AllocBytes(bytes, byteLength); }

int SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length) {
  if (!bstr) return FALSE;
  BSTR fresh = SysAllocStringLen(text, length);  // the source may lie inside the old string
  if (!fresh) return FALSE;
  SysFreeString(*bstr);
  *bstr = fresh;
  return TRUE;
}

int SysReAllocString(BSTR* bstr, const OLECHAR* text) {
  if (!bstr) return FALSE;
  BSTR fresh = SysAllocString(text);
  if (!fresh && text) return FALSE;
  SysFreeString(*bstr);
  *bstr = fresh;
  return TRUE;
}

void SysFreeString(BSTR bstr) {
  if (bstr) std::free(BlockOf(bstr));
}

UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  uint32_t n;
  std::memcpy(&n, BlockOf(bstr), 4);
  return n;
}

UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / 2; }

void* CoTaskMemAlloc(size_t size) { return std::malloc(size ? size : 1); }
void* CoTaskMemRealloc(void* block, size_t size) { return std::realloc(block, size ? size : 1); }
void CoTaskMemFree(void* block) { std::free(block); }

// ---------------------------------------------------------------- VARIANT

namespace {

bool IsPlainType(VARTYPE t) {
  switch (t) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY:
    case VT_DATE: case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN:
    case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

// Types a VT_BYREF variant may point at in this layer.
bool IsByrefTarget(VARTYPE t) { return (IsPlainType(t) && t != VT_EMPTY && t != VT_NULL) || t == VT_VARIANT; }

bool IsValidType(VARTYPE vt) {
  if (vt & VT_ARRAY) return false;  // no array variants here
  if (vt & VT_BYREF) return IsByrefTarget(vt & ~VT_BYREF);
  return IsPlainType(vt);
}

}  // namespace

void VariantInit(VARIANT* v) {
  if (!v) return;
  v->vt = VT_EMPTY;
  v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
  v->llVal = 0;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!IsValidType(v->vt)) return DISP_E_BADVARTYPE;
  switch (v->vt) {
    case VT_BSTR:
      SysFreeString(v->bstrVal);
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (v->punkVal) v->punkVal->Release();
      break;
    default:
      break;
  }
  v->vt = VT_EMPTY;
  v->llVal = 0;
  return S_OK;
}

namespace {

// Copies src into dest, which holds nothing that needs clearing.
HRESULT CopyInto(VARIANT* dest, const VARIANT* src) {
  if (!IsValidType(src->vt)) return DISP_E_BADVARTYPE;
  VARIANT out = *src;
  if (src->vt == VT_BSTR && src->bstrVal) {
    out.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal), SysStringByteLen(src->bstrVal));
    if (!out.bstrVal) return E_OUTOFMEMORY;
  } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
    src->punkVal->AddRef();
  }
  *dest = out;
  return S_OK;
}

// The value a VT_BYREF variant points at, as a plain variant that borrows its contents.
HRESULT Dereference(const VARIANT* src, VARIANT* out) {
  VARTYPE t = src->vt & ~VT_BYREF;
  if (!src->byref) return E_INVALIDARG;
  if (t == VT_VARIANT) {
    const VARIANT* inner = src->pvarVal;
    if (!(inner->vt & VT_BYREF)) {
      if (!IsValidType(inner->vt)) return DISP_E_BADVARTYPE;  // else it would read as a zero
      *out = *inner;
      return S_OK;
    }
    // A variable that itself refers to a value (never to another VARIANT: no chains).
    if (!IsValidType(inner->vt) || (inner->vt & ~VT_BYREF) == VT_VARIANT) return DISP_E_BADVARTYPE;
    src = inner;
    t = src->vt & ~VT_BYREF;
    if (!src->byref) return E_INVALIDARG;
  }
  VariantInit(out);
  out->vt = t;
  switch (t) {
    case VT_I1: case VT_UI1: out->bVal = *src->pbVal; break;
    case VT_I2: case VT_UI2: case VT_BOOL: out->iVal = *src->piVal; break;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: case VT_R4: out->lVal = *src->plVal; break;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: out->llVal = *src->pllVal; break;
    case VT_BSTR: out->bstrVal = *src->pbstrVal; break;
    case VT_UNKNOWN: case VT_DISPATCH: out->punkVal = *src->ppunkVal; break;
    default: return DISP_E_BADVARTYPE;
  }
  return S_OK;
}

}  // namespace

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return IsValidType(src->vt) ? S_OK : DISP_E_BADVARTYPE;
  if (!IsValidType(src->vt)) return DISP_E_BADVARTYPE;
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) return hr;
  return CopyInto(dest, src);
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (!(src->vt & VT_BYREF)) return VariantCopy(dest, src);
  if (!IsValidType(src->vt)) return DISP_E_BADVARTYPE;
  VARIANT borrowed;
  HRESULT hr = Dereference(src, &borrowed);
  if (FAILED(hr)) return hr;
  VARIANT copy;
  hr = CopyInto(&copy, &borrowed);
  if (FAILED(hr)) return hr;
  if (dest == src) {
    *dest = copy;  // a by-reference variant owns nothing
    return S_OK;
  }
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

namespace {

// An intermediate value: every numeric type fits in one of these without loss.
struct Number {
  enum Kind { kInt, kUInt, kReal } kind;
  int64_t i;
  uint64_t u;
  double r;
};

bool IsNumericType(VARTYPE t) {
  switch (t) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT: case VT_UI1: case VT_UI2:
    case VT_UI4: case VT_UI8: case VT_UINT: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
    case VT_BOOL: case VT_ERROR:
      return true;
    default:
      return false;
  }
}

Number ReadNumber(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1: return {Number::kInt, v.cVal, 0, 0};
    case VT_I2: return {Number::kInt, v.iVal, 0, 0};
    case VT_BOOL: return {Number::kInt, v.boolVal, 0, 0};  // the stored value, as automation reads it
    case VT_I4: case VT_INT: case VT_ERROR: return {Number::kInt, v.lVal, 0, 0};
    case VT_I8: return {Number::kInt, v.llVal, 0, 0};
    case VT_UI1: return {Number::kUInt, 0, v.bVal, 0};
    case VT_UI2: return {Number::kUInt, 0, v.uiVal, 0};
    case VT_UI4: case VT_UINT: return {Number::kUInt, 0, v.ulVal, 0};
    case VT_UI8: return {Number::kUInt, 0, v.ullVal, 0};
    case VT_R4: return {Number::kReal, 0, 0, v.fltVal};
    case VT_R8: case VT_DATE: return {Number::kReal, 0, 0, v.dblVal};
    case VT_CY: return {Number::kReal, 0, 0, static_cast<double>(v.cyVal.int64) / 10000.0};
    default: return {Number::kInt, 0, 0, 0};
  }
}

// Reals go to integers rounded half to even, as automation conversions do.
HRESULT ToInteger(const Number& n, int64_t lo, uint64_t hi, bool* negative, uint64_t* magnitude) {
  if (n.kind == Number::kInt) {
    *negative = n.i < 0;
    *magnitude = n.i < 0 ? static_cast<uint64_t>(-(n.i + 1)) + 1 : static_cast<uint64_t>(n.i);
  } else if (n.kind == Number::kUInt) {
    *negative = false;
    *magnitude = n.u;
  } else {
    if (std::isnan(n.r)) return DISP_E_OVERFLOW;
    double r = std::nearbyint(n.r);  // default rounding mode: to nearest, ties to even
    // -2^63 itself is refused, as the system's conversion refuses it.
    if (r >= 18446744073709551616.0 || r <= -9223372036854775808.0) return DISP_E_OVERFLOW;
    *negative = r < 0;
    // Beyond 2^53 a real has no room for r + 1: take the magnitude of the whole number directly.
    *magnitude = static_cast<uint64_t>(r < 0 ? -r : r);
  }
  if (*negative) {
    uint64_t limit = lo < 0 ? static_cast<uint64_t>(-(lo + 1)) + 1 : 0;
    if (*magnitude > limit) return DISP_E_OVERFLOW;
  } else if (*magnitude > hi) {
    return DISP_E_OVERFLOW;
  }
  return S_OK;
}

double ToDouble(const Number& n) {
  switch (n.kind) {
    case Number::kInt: return static_cast<double>(n.i);
    case Number::kUInt: return static_cast<double>(n.u);
    default: return n.r;
  }
}

// keepBits: a negative integer (a boolean's true) goes to an unsigned type as its two's complement.
HRESULT WriteNumber(const Number& n, VARTYPE vt, VARIANT* out, bool keepBits = false) {
  VariantInit(out);
  if (vt == VT_R8 || vt == VT_DATE) {
    out->vt = vt;
    out->dblVal = ToDouble(n);
    return S_OK;
  }
  if (vt == VT_R4) {
    double d = ToDouble(n);
    if (std::isinf(d) || std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
    out->vt = vt;
    out->fltVal = static_cast<float>(d);
    return S_OK;
  }
  if (vt == VT_CY) {
    double d = ToDouble(n) * 10000.0;
    if (!(d < 9223372036854775807.0 && d > -9223372036854775808.0)) return DISP_E_OVERFLOW;
    out->vt = vt;
    out->cyVal.int64 = static_cast<int64_t>(std::nearbyint(d));
    return S_OK;
  }
  if (vt == VT_BOOL) {
    bool nonzero = n.kind == Number::kInt ? n.i != 0 : n.kind == Number::kUInt ? n.u != 0 : n.r != 0;
    out->vt = vt;
    out->boolVal = nonzero ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  int64_t lo;
  uint64_t hi;
  switch (vt) {
    case VT_I1: lo = INT8_MIN; hi = INT8_MAX; break;
    case VT_I2: lo = INT16_MIN; hi = INT16_MAX; break;
    case VT_I4: case VT_INT: case VT_ERROR: lo = INT32_MIN; hi = INT32_MAX; break;
    case VT_I8: lo = INT64_MIN; hi = INT64_MAX; break;
    case VT_UI1: lo = 0; hi = UINT8_MAX; break;
    case VT_UI2: lo = 0; hi = UINT16_MAX; break;
    case VT_UI4: case VT_UINT: lo = 0; hi = UINT32_MAX; break;
    case VT_UI8: lo = 0; hi = UINT64_MAX; break;
    default: return DISP_E_TYPEMISMATCH;
  }
  if (keepBits && lo == 0 && n.kind == Number::kInt && n.i < 0) lo = INT64_MIN;
  bool negative;
  uint64_t magnitude;
  HRESULT hr = ToInteger(n, lo, hi, &negative, &magnitude);
  if (FAILED(hr)) return hr;
  uint64_t bits = negative ? ~magnitude + 1 : magnitude;
  out->vt = vt;
  switch (vt) {
    case VT_I1: case VT_UI1: out->bVal = static_cast<BYTE>(bits); break;
    case VT_I2: case VT_UI2: out->uiVal = static_cast<USHORT>(bits); break;
    case VT_I4: case VT_INT: case VT_ERROR: case VT_UI4: case VT_UINT: out->ulVal = static_cast<ULONG>(bits); break;
    default: out->ullVal = bits; break;
  }
  return S_OK;
}

BSTR AsciiBstr(const char* s) {
  size_t n = std::strlen(s);
  BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(n));
  if (!b) return nullptr;
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<OLECHAR>(static_cast<unsigned char>(s[i]));
  return b;
}

// Numbers as text in the invariant form: integers in decimal, reals with up to 15 significant digits.
HRESULT NumberToText(const VARIANT& v, USHORT flags, BSTR* out) {
  char buf[64];
  if (v.vt == VT_BOOL) {
    if (flags & VARIANT_ALPHABOOL) std::snprintf(buf, sizeof buf, "%s", v.boolVal ? "True" : "False");
    else std::snprintf(buf, sizeof buf, "%d", v.boolVal);
  } else if (v.vt == VT_DATE) {
    return DISP_E_TYPEMISMATCH;  // calendar texts are not part of this layer
  } else if (v.vt == VT_CY) {
    // Exact: up to four decimals, without trailing zeros (a double would lose the last digits).
    int64_t c = v.cyVal.int64;
    uint64_t m = c < 0 ? static_cast<uint64_t>(-(c + 1)) + 1 : static_cast<uint64_t>(c);
    int at = std::snprintf(buf, sizeof buf, "%s%llu", c < 0 ? "-" : "", static_cast<unsigned long long>(m / 10000));
    unsigned frac = static_cast<unsigned>(m % 10000);
    if (frac) {
      std::snprintf(buf + at, sizeof buf - static_cast<size_t>(at), ".%04u", frac);
      size_t end = std::strlen(buf);
      while (buf[end - 1] == '0') buf[--end] = 0;
    }
  } else {
    Number n = ReadNumber(v);
    if (n.kind == Number::kInt) std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n.i));
    else if (n.kind == Number::kUInt) std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(n.u));
    else std::snprintf(buf, sizeof buf, v.vt == VT_R4 ? "%.7G" : "%.15G", n.r == 0 ? 0.0 : n.r);  // no "-0"
  }
  *out = AsciiBstr(buf);
  return *out ? S_OK : E_OUTOFMEMORY;
}

bool EqualsNoCase(const OLECHAR* s, uint32_t n, const char* ascii) {
  size_t m = std::strlen(ascii);
  if (n != m) return false;
  for (size_t i = 0; i < m; ++i) {
    char16_t c = s[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != static_cast<unsigned char>(ascii[i])) return false;
  }
  return true;
}

// Text to a number: optional blanks, sign, digits with an optional '.' fraction and exponent.
HRESULT TextToNumber(BSTR text, VARTYPE vt, Number* out) {
  uint32_t n = SysStringLen(text);
  if (vt == VT_BOOL) {  // the names only as they stand, without blanks
    if (EqualsNoCase(text, n, "true")) { *out = {Number::kInt, -1, 0, 0}; return S_OK; }
    if (EqualsNoCase(text, n, "false")) { *out = {Number::kInt, 0, 0, 0}; return S_OK; }
  }
  auto blank = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r') || c == u'\u00A0'; };
  uint32_t b = 0, e = n;
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  char buf[64];
  uint32_t used = 0;
  if (b < e && (text[b] == u'+' || text[b] == u'-')) buf[used++] = static_cast<char>(text[b++]);
  // Leading zeros carry nothing and do not count against the length limit.
  while (e - b > 1 && text[b] == u'0' && text[b + 1] >= u'0' && text[b + 1] <= u'9') ++b;
  if (e == b || e - b > 60) return DISP_E_TYPEMISMATCH;
  bool real = false;
  for (uint32_t i = b; i < e; ++i) {
    char16_t c = text[i];
    if (!((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.' || c == u'e' || c == u'E'))
      return DISP_E_TYPEMISMATCH;
    if (c == u'.' || c == u'e' || c == u'E') real = true;
    buf[used++] = static_cast<char>(c);
  }
  buf[used] = 0;
  char* end = nullptr;
  errno = 0;
  if (!real) {
    if (buf[0] == '-') {
      long long v = std::strtoll(buf, &end, 10);
      if (*end == 0 && errno == 0) { *out = {Number::kInt, v, 0, 0}; return S_OK; }
    } else {
      unsigned long long v = std::strtoull(buf, &end, 10);
      if (*end == 0 && errno == 0) { *out = {Number::kUInt, 0, v, 0}; return S_OK; }
    }
    if (*end != 0) return DISP_E_TYPEMISMATCH;
    errno = 0;
  }
  double d = std::strtod(buf, &end);
  if (*end != 0) return DISP_E_TYPEMISMATCH;
  if (errno == ERANGE && std::isinf(d)) return DISP_E_OVERFLOW;
  *out = {Number::kReal, 0, 0, d};
  return S_OK;
}

int IntegerWidth(VARTYPE t) {
  switch (t) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: return 4;
    case VT_I8: case VT_UI8: return 8;
    default: return 0;
  }
}

HRESULT Convert(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* out) {
  VariantInit(out);
  if (src.vt == vt) return CopyInto(out, &src);
  // An error code is no value: it converts to nothing else, and nothing converts to it.
  if (src.vt == VT_ERROR || vt == VT_ERROR) return DISP_E_TYPEMISMATCH;
  if (vt == VT_EMPTY) return src.vt == VT_NULL ? DISP_E_TYPEMISMATCH : S_OK;
  if (vt == VT_NULL) {
    out->vt = VT_NULL;  // any value may become null
    return S_OK;
  }
  if (src.vt == VT_NULL) return DISP_E_TYPEMISMATCH;
  // Integers of one width change signedness by keeping their bits, as automation does.
  int fromWidth = IntegerWidth(src.vt);
  if (fromWidth && fromWidth == IntegerWidth(vt)) {
    out->vt = vt;
    out->llVal = 0;
    std::memcpy(&out->llVal, &src.llVal, static_cast<size_t>(fromWidth));
    return S_OK;
  }
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    if (src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    if (vt == VT_UNKNOWN) {
      if (src.punkVal) src.punkVal->AddRef();
      out->vt = VT_UNKNOWN;
      out->punkVal = src.punkVal;
      return S_OK;
    }
    IDispatch* disp = nullptr;
    if (src.punkVal) {
      HRESULT hr = src.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp));
      if (FAILED(hr)) return hr;
    }
    out->vt = VT_DISPATCH;
    out->pdispVal = disp;
    return S_OK;
  }
  if (src.vt == VT_UNKNOWN || src.vt == VT_DISPATCH) return DISP_E_TYPEMISMATCH;  // no default members here
  if (vt == VT_BSTR) {
    if (src.vt == VT_EMPTY) {
      out->bstrVal = SysAllocStringLen(nullptr, 0);
      if (!out->bstrVal) return E_OUTOFMEMORY;
      out->vt = VT_BSTR;
      return S_OK;
    }
    BSTR text = nullptr;
    HRESULT hr = NumberToText(src, flags, &text);
    if (FAILED(hr)) return hr;
    out->vt = VT_BSTR;
    out->bstrVal = text;
    return S_OK;
  }
  if (!IsNumericType(vt)) return DISP_E_TYPEMISMATCH;
  Number n{Number::kInt, 0, 0, 0};
  if (src.vt == VT_BSTR) {
    if (vt == VT_DATE) return DISP_E_TYPEMISMATCH;
    HRESULT hr = TextToNumber(src.bstrVal, vt, &n);
    if (FAILED(hr)) return hr;
  } else if (src.vt == VT_CY && IntegerWidth(vt)) {
    // Exactly, in integers: a double holds only 53 bits of the 64-bit amount.
    int64_t c = src.cyVal.int64, whole = c / 10000, part = c % 10000;
    if (part > 5000 || (part == 5000 && (whole & 1))) ++whole;
    else if (part < -5000 || (part == -5000 && (whole & 1))) --whole;
    n = {Number::kInt, whole, 0, 0};
  } else if (src.vt != VT_EMPTY) {
    n = ReadNumber(src);
  }
  if (vt == VT_CY && (n.kind == Number::kInt || n.kind == Number::kUInt)) {
    // Integers become currency exactly.
    constexpr int64_t kMaxWhole = INT64_MAX / 10000;
    if (n.kind == Number::kUInt ? n.u > static_cast<uint64_t>(kMaxWhole) : (n.i > kMaxWhole || n.i < -kMaxWhole))
      return DISP_E_OVERFLOW;
    out->vt = VT_CY;
    out->cyVal.int64 = (n.kind == Number::kUInt ? static_cast<int64_t>(n.u) : n.i) * 10000;
    return S_OK;
  }
  return WriteNumber(n, vt, out, src.vt == VT_BOOL);
}

}  // namespace

HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID, USHORT flags, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  if (!IsValidType(src->vt)) return DISP_E_BADVARTYPE;
  // A by-reference or VARIANT target is a known type that no value converts to.
  if (vt == VT_VARIANT || ((vt & VT_BYREF) && IsValidType(vt))) return DISP_E_TYPEMISMATCH;
  if ((vt & (VT_BYREF | VT_ARRAY)) || !IsPlainType(vt)) return DISP_E_BADVARTYPE;
  VARIANT value;
  if (src->vt & VT_BYREF) {
    HRESULT hr = Dereference(src, &value);
    if (FAILED(hr)) return hr;
  } else {
    value = *src;
  }
  VARIANT result;
  HRESULT hr = Convert(value, flags, vt, &result);
  if (FAILED(hr)) return hr;
  // Clearing dest after converting lets dest and src be one variant.
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *dest = result;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) {
  return VariantChangeTypeEx(dest, src, 0, flags, vt);
}

namespace qk::platform {

// No error information objects in this layer.
IUnknown* TakeErrorInfo(IUnknown*, const IID&) { return nullptr; }

}  // namespace qk::platform
