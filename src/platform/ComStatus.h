// Status codes and GUIDs: what a header needs to declare functions that answer HRESULT, without
// the whole COM layer (which brings in the system's headers on Windows).
#pragma once

#include <cstdint>

#ifdef _WIN32

#include <guiddef.h>
#include <winerror.h>
#ifndef _HRESULT_DEFINED
#define _HRESULT_DEFINED
typedef long HRESULT;  // as the system's own headers define it
#endif

#else  // Linux: the same names and values as the system's headers

using HRESULT = int32_t;

// The fields add up to 16 bytes without padding (4 + 2 + 2 + 8), the layout of the Windows type.
// Data1 to Data3 are integers, so their bytes in memory follow the machine's byte order, while
// Data4 is plain bytes.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
  // The integer fields come first: they settle most unequal pairs before the byte loop runs.
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
// IID and CLSID are aliases of GUID, so this one operator serves all three, and the compiler does
// not catch an IID passed where a CLSID is meant.
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_NULL = GUID_NULL;

// Status codes (the values every COM platform uses).
inline constexpr HRESULT S_OK = 0;
// Positive, so SUCCEEDED holds for it as for S_OK; a caller that must tell the two apart compares
// with S_OK itself.
inline constexpr HRESULT S_FALSE = 1;
// Failures have the top bit set, which the cast to the signed 32-bit type turns into a negative
// number: 0x80004001 becomes -2147467263. FAILED tests just that sign.
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
// The 0x8007 values are system error codes in facility 7: HRESULT_FROM_WIN32(5) gives exactly this
// one, and 87 (0x57) gives E_INVALIDARG. E_OUTOFMEMORY matches ERROR_OUTOFMEMORY (14), whereas
// ERROR_NOT_ENOUGH_MEMORY (8) converts to 0x80070008, so a test for E_OUTOFMEMORY misses it.
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_BOUNDS = static_cast<HRESULT>(0x8000000Bu);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = static_cast<HRESULT>(0x80020001u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
inline constexpr HRESULT DISP_E_NONAMEDARGS = static_cast<HRESULT>(0x80020007u);
inline constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u);
inline constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009u);
inline constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au);
inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = static_cast<HRESULT>(0x8002000Fu);
// These carry facility 3, so STG_E_ACCESSDENIED (0x80030005) and E_ACCESSDENIED (0x80070005) share
// the code 5 but do not compare equal.
inline constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001u);
inline constexpr HRESULT STG_E_FILENOTFOUND = static_cast<HRESULT>(0x80030002u);
inline constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005u);
inline constexpr HRESULT STG_E_INSUFFICIENTMEMORY = static_cast<HRESULT>(0x80030008u);
inline constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009u);
inline constexpr HRESULT STG_E_WRITEFAULT = static_cast<HRESULT>(0x8003001Du);
inline constexpr HRESULT STG_E_READFAULT = static_cast<HRESULT>(0x8003001Eu);
inline constexpr HRESULT STG_E_INVALIDPARAMETER = static_cast<HRESULT>(0x80030057u);
inline constexpr HRESULT STG_E_MEDIUMFULL = static_cast<HRESULT>(0x80030070u);

// Raw system error codes, unsigned and not statuses: FAILED(ERROR_ACCESS_DENIED) is false, because
// 5 is not negative. They go through HRESULT_FROM_WIN32 before they are returned as an HRESULT.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_OUTOFMEMORY = 14;
inline constexpr uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_MORE_DATA = 234;

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// Example: ERROR_MORE_DATA, 234 or 0xEA, becomes 0x800700EA.
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t e) {
  // Zero stays S_OK, and a value with the top bit set is taken for a status already and passes
  // unchanged, so converting twice does no harm. Any other code keeps only its low 16 bits.
  return static_cast<int32_t>(e) <= 0 ? static_cast<HRESULT>(e)
                                      : static_cast<HRESULT>((e & 0x0000FFFFu) | (7u << 16) | 0x80000000u);
}
// Nothing is masked: a code above 0xFFFF would spill into the facility bits. MAKE_HRESULT(1, 7, 5)
// gives 0x80070005.
constexpr HRESULT MAKE_HRESULT(uint32_t sev, uint32_t fac, uint32_t code) {
  return static_cast<HRESULT>((sev << 31) | (fac << 16) | code);
}
constexpr uint32_t HRESULT_CODE(HRESULT hr) { return static_cast<uint32_t>(hr) & 0xFFFFu; }
// The cast to unsigned comes before the shift so that the sign bit is not copied downwards. For
// 0x80070005 the shift leaves 0x8007, and the mask drops the severity bit to give 7.
constexpr uint32_t HRESULT_FACILITY(HRESULT hr) { return (static_cast<uint32_t>(hr) >> 16) & 0x1FFFu; }
constexpr uint32_t HRESULT_SEVERITY(HRESULT hr) { return (static_cast<uint32_t>(hr) >> 31) & 1u; }

#endif  // _WIN32

namespace qk::platform {

// System errors that portable code names, as statuses (the system's own values on every platform).
inline constexpr HRESULT kStatusNotFound = static_cast<HRESULT>(0x80070490u);     // element not found
inline constexpr HRESULT kStatusFileCorrupt = static_cast<HRESULT>(0x80070570u);  // file corrupt or unreadable

// The status of a system error code as the seams answer them (0: S_OK).
inline HRESULT StatusFromSystemError(uint32_t error) { return HRESULT_FROM_WIN32(error); }

}  // namespace qk::platform
