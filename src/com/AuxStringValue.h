// The string value's creator of the auxiliary services, and the seam for protected texts.
#pragma once

#include "com/StringValue.h"

namespace qk::AuxServices {

// A new StringValue with one reference, holding text up to its terminator (or empty for null).
// E_POINTER for a null out; E_OUTOFMEMORY when the object or the text cannot be had.
HRESULT CreateStringValue(const char16_t* text, com::StringValue** out);

// The status of every protect/unprotect request until protected texts are supported:
// an own "Not implemented" code.
inline constexpr HRESULT kProtectedTextUnsupported = static_cast<HRESULT>(0x820004B0u);
HRESULT ProtectStringValue(const void* key, com::StringValue* value, com::StringValue** out);
HRESULT UnprotectStringValue(const void* key, com::StringValue* value, com::StringValue** out);

}  // namespace qk::AuxServices
