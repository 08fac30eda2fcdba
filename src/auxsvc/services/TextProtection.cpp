#include "auxsvc/services/TextProtection.h"

#include "auxsvc/AuxInterfaces.h"
#include "com/AuxStringValue.h"
#include "com/StringValue.h"
#include "crypto/StringProtector.h"
#include "qkcrt/QKString.h"

namespace qk::auxsvc {

namespace {

using TextRoutine = HRESULT (*)(crypto::StringProtector*, const char16_t*, uint32_t, QKString&);

// The key's bytes through the byte buffer's own interface; false for anything that is not one, or empty.
bool ReadKey(IUnknown* key, crypto::StringProtector& protector) {
  if (!key) return false;
  IByteBuffer* buffer = nullptr;
  if (key->QueryInterface(IID_IByteBuffer, reinterpret_cast<void**>(&buffer)) != S_OK || !buffer) return false;
  void* data = nullptr;
  uint64_t size = 0;
  const bool ok = buffer->GetData(&data) == S_OK && buffer->GetSize(&size) == S_OK && data && size > 0;
  if (ok) protector.SetKey(static_cast<const uint8_t*>(data), static_cast<size_t>(size));
  buffer->Release();
  return ok;
}

com::QKOwnRef<com::StringValue> OwnValue(IStringValue* value) {
  // A string value is read by its storage: only ours, whatever class id another object reports.
  return com::QKOwnObject<com::StringValue>(value);
}

HRESULT ProtectValueText(IUnknown* key, IStringValue* value, IStringValue** out, TextRoutine routine) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto source = OwnValue(value);
  if (!source) return E_INVALIDARG;
  crypto::StringProtector protector;
  if (!ReadKey(key, protector)) return E_INVALIDARG;
  QKString result;
  HRESULT hr = routine(&protector, source->Text() ? source->Text() : u"", static_cast<uint32_t>(source->Length()),
                       result);
  if (FAILED(hr)) return hr;
  com::StringValue* made = nullptr;
  hr = AuxServices::CreateStringValue(nullptr, &made);
  if (FAILED(hr)) return hr;
  if (!made->SetText(result.Text(), result.Length())) {
    made->Release();
    return E_OUTOFMEMORY;
  }
  *out = made;
  return S_OK;
}

}  // namespace

HRESULT ProtectStringValue(IUnknown* key, IStringValue* value, IStringValue** out) {
  return ProtectValueText(key, value, out, &crypto::ProtectText);
}

HRESULT UnprotectStringValue(IUnknown* key, IStringValue* value, IStringValue** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // A missing value or key is an error, never "plain text": an empty key must not hand a protected text back
  // as if it were readable.
  auto source = OwnValue(value);
  if (!source) return E_INVALIDARG;
  {
    crypto::StringProtector probe;
    if (!ReadKey(key, probe)) return E_INVALIDARG;
  }
  HRESULT hr = ProtectValueText(key, value, out, &crypto::UnprotectText);
  if (hr == E_INVALIDARG) {
    // Unmarked text that does not unprotect was never protected.
    value->AddRef();
    *out = value;
    return S_OK;
  }
  return hr;
}

HRESULT ProtectBstr(IUnknown* key, BSTR text, BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!key) return E_INVALIDARG;
  com::StringValue* plain = nullptr;
  HRESULT hr = AuxServices::CreateStringValue(nullptr, &plain);
  if (FAILED(hr)) return hr;
  if (!plain->SetText(AsU16(text), -1)) {
    plain->Release();
    return E_OUTOFMEMORY;
  }
  IStringValue* protectedValue = nullptr;
  hr = ProtectStringValue(key, plain, &protectedValue);
  plain->Release();
  if (FAILED(hr)) return hr;
  if (!protectedValue) return E_FAIL;
  hr = protectedValue->get_Text(out);
  protectedValue->Release();
  return hr;
}

HRESULT UnprotectBstr(IUnknown* key, BSTR text, BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!key || !text || SysStringLen(text) == 0) return E_INVALIDARG;
  com::StringValue* sealed = nullptr;
  HRESULT hr = AuxServices::CreateStringValue(nullptr, &sealed);
  if (FAILED(hr)) return hr;
  if (!sealed->SetText(AsU16(text), static_cast<int>(SysStringLen(text)))) {
    sealed->Release();
    return E_OUTOFMEMORY;
  }
  IStringValue* plain = nullptr;
  hr = UnprotectStringValue(key, sealed, &plain);
  sealed->Release();
  if (FAILED(hr)) return hr;
  if (!plain) return E_FAIL;
  hr = plain->get_Text(out);
  plain->Release();
  if (SUCCEEDED(hr) && !*out) *out = AllocBstr(u"", 0);  // the empty text comes back as an empty text
  return *out ? hr : E_OUTOFMEMORY;
}

}  // namespace qk::auxsvc
