/*
 * Makes the object first and then its text, releasing the object if the text fails, so out never
 * gets a half-made value.
 */
#include "com/AuxStringValue.h"

namespace qk::AuxServices {

using namespace com;

HRESULT CreateStringValue(const char16_t* text, StringValue** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  StringValue* value = QKCreate<StringValue>();
  if (!value) return E_OUTOFMEMORY;
  if (text && !value->SetText(text, -1)) {
    value->Release();
    return E_OUTOFMEMORY;
  }
  *out = value;
  return S_OK;
}

}  // namespace qk::AuxServices
