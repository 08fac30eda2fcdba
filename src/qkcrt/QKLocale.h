// Locale texts and the conversion of user date patterns into strftime tokens.
#pragma once

#include <cstdint>

#include "qkcrt/QKString.h"

namespace qk {

// The locale's text of the given kind (a Windows LCTYPE) in out (empty when there is none). Returns the
// text.
const char16_t* GetLocaleString(const char16_t* localeName, uint32_t kind, QKString& out);
// Kind 0 decimal separator, 1 thousands separator, 2 monetary decimal separator, 3 monetary thousands
// separator, 4 negative sign, 5 positive sign, 6 currency symbol, 7 international currency symbol,
// 8 native currency name, 9 English currency name, 10 native digits; any other kind gives an empty text.
const char16_t* GetLocaleNumberString(const char16_t* localeName, QKString& out, int kind);
// Converts a user date pattern ("dd.mm.yyyy HH:MM") into strftime tokens ("%d.%m.%Y %H:%M"). The pattern
// has length characters (negative: up to the terminator); a literal '%' becomes "%%". False when memory
// runs out.
bool ConvertDateFormat(const char16_t* pattern, int length, QKString& out);

}  // namespace qk
