// The string value's creator of the auxiliary services.
#pragma once

#include "com/StringValue.h"

namespace qk::AuxServices {

// A new StringValue with one reference, holding text up to its terminator (or empty for null).
// E_POINTER for a null out; E_OUTOFMEMORY when the object or the text cannot be had.
HRESULT CreateStringValue(const char16_t* text, com::StringValue** out);

}  // namespace qk::AuxServices
