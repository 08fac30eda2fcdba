// Protected texts of the services object: a string value or BSTR encrypted under a key the caller gives as a
// byte buffer (16, 24 or 32 bytes of it are used). The protected form is U+0000 followed by the protected
// bytes read as UTF-16 units. No key is kept.
#pragma once

#include "com/QKInterfaces.h"

namespace qk::auxsvc {

// E_POINTER for a null out; E_INVALIDARG for a missing or empty key, a key that is not a byte buffer, or a
// null value.
HRESULT ProtectStringValue(IUnknown* key, IStringValue* value, IStringValue** out);
// A text without the leading U+0000 that does not unprotect is plain: the value itself comes back (one more
// reference) with S_OK. A marked text that does not decrypt gives SEC_E_DECRYPT_FAILURE.
HRESULT UnprotectStringValue(IUnknown* key, IStringValue* value, IStringValue** out);
// The text up to its first NUL, protected.
HRESULT ProtectBstr(IUnknown* key, BSTR text, BSTR* out);
// The whole BSTR (its leading NUL included); E_INVALIDARG for a null or empty text.
HRESULT UnprotectBstr(IUnknown* key, BSTR text, BSTR* out);

}  // namespace qk::auxsvc
