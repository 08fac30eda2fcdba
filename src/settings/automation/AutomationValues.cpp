/*
 * Turns VARIANTs into typed items and back, and VARIANT keys into paths or indexes.
 * ItemFromVariant strips the by-reference flag, converts when that changed the type, and hands the
 * value to FromWork, whose switch picks the setter and answers the type set. VariantFromItem goes
 * the other way by the item's type and leaves the caller a VARIANT to clear. The key functions
 * first take the forms they can read directly and leave the rest to VariantChangeType. The
 * functions share no state and take no lock of their own.
 */
#include "settings/automation/AutomationValues.h"

#include <string>

#include "qkcrt/QKMemory.h"
#include "settings/automation/ItemAutomation.h"

namespace qk::settings {

uint32_t TextLength(const OLECHAR* text) {
  return text ? static_cast<uint32_t>(std::char_traits<char16_t>::length(AsU16(text))) : 0;
}

namespace {

// A setter's answer as the type it set (0 when it refused).
int32_t SetResult(bool set, int32_t type) { return set ? type : 0; }

int32_t SetInt32(DataItemT* item, int32_t value) {
  return item ? SetResult(item->SetInt(&value) != nullptr, kTypeInt) : kTypeInt;
}

// A null text is set as an empty string, so the setter is given a valid pointer in either case.
int32_t SetText(DataItemT* item, const OLECHAR* text, uint32_t length) {
  if (item == nullptr) return kTypeString;
  return SetResult(item->SetValueName(TextView{text ? AsU16(text) : u"", static_cast<int32_t>(length)}) != nullptr,
                   kTypeString);
}

int32_t FromWork(DataItemT* item, const VARIANT& v) {
  // EMPTY and NULL are values too: they set an object item that holds null and do not leave the
  // item as it was.
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL: return item ? SetResult(item->SetObjectValue(nullptr), kTypeObject) : kTypeObject;
    // Each small integer type keeps its own signedness.
    case VT_I1: return SetInt32(item, static_cast<int8_t>(v.cVal));
    case VT_UI1: return SetInt32(item, v.bVal);
    case VT_I2: return SetInt32(item, v.iVal);
    case VT_UI2: return SetInt32(item, v.uiVal);
    // The four 32-bit types share their bits, so an unsigned value above 0x7FFFFFFF turns
    // negative: 0xFFFFFFFF is stored as -1.
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT: return SetInt32(item, v.lVal);
    case VT_R4:
    case VT_R8: {
      const double value = v.vt == VT_R4 ? static_cast<double>(v.fltVal) : v.dblVal;
      return item ? SetResult(item->SetDouble(&value) != nullptr, kTypeDouble) : kTypeDouble;
    }
    case VT_BSTR: {
      // The length prefix comes first because it also counts characters after an embedded
      // terminator. Only a prefix of 0 leads to the search for the terminator.
      uint32_t length = v.bstrVal ? SysStringLen(v.bstrVal) : 0;
      if (length == 0) length = TextLength(v.bstrVal);
      return SetText(item, v.bstrVal, length);
    }
    case VT_LPWSTR: {
      auto* text = static_cast<const OLECHAR*>(v.byref);
      return SetText(item, text, TextLength(text));
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: return item ? SetResult(item->SetObjectValue(v.punkVal), kTypeObject) : kTypeObject;
    case VT_BOOL: {
      const bool value = v.boolVal != 0;
      return item ? SetResult(item->SetBool(&value) != nullptr, kTypeBool) : kTypeBool;
    }
    // Unsigned 64-bit values keep their bits as well, so one above the signed range reads back
    // negative.
    case VT_I8:
    case VT_UI8: {
      const int64_t value = v.llVal;
      return item ? SetResult(item->SetInt64(&value) != nullptr, kTypeInt64) : kTypeInt64;
    }
    default: return 0;
  }
}

}  // namespace

int32_t ItemFromVariant(DataItemT* item, const VARIANT* value) {
  if (value == nullptr) return 0;
  VARIANT work;
  VariantInit(&work);
  // VT_BYREF is a flag on top of the type: 0x4003, a reference to a VT_I4, becomes 3. That differs
  // from the original type, so VariantChangeType fetches the value behind the pointer into work.
  VARTYPE vt = static_cast<VARTYPE>(value->vt & ~VT_BYREF);
  // FromWork has no case for a decimal, so it is converted to a double, at the price of digits a
  // double cannot hold.
  if (vt == VT_DECIMAL) vt = VT_R8;
  int32_t result = 0;
  // A value of the wanted type is read as it is (a copy would lose the text of a BSTR whose length
  // prefix says 0).
  if (vt == value->vt)
    result = FromWork(item, *value);
  else if (SUCCEEDED(VariantChangeType(&work, const_cast<VARIANT*>(value), 0, vt)))
    result = FromWork(item, work);
  VariantClear(&work);
  return result;
}

bool VariantFromItem(DataItemT* item, VARIANT* out) {
  VariantInit(out);
  if (item == nullptr) return false;
  // The numeric and boolean cases fall back to zero or false when the getter answers null, and
  // still succeed.
  switch (item->GetType()) {
    case kTypeBool: {
      bool value = false;
      out->vt = VT_BOOL;
      const bool* got = item->GetBool(&value);
      out->boolVal = got && *got ? VARIANT_TRUE : VARIANT_FALSE;
      return true;
    }
    case kTypeInt: {
      int32_t value = 0;
      out->vt = VT_I4;
      const int32_t* got = item->GetInt(&value);
      out->lVal = got ? *got : 0;
      return true;
    }
    case kTypeInt64: {
      int64_t value = 0;
      out->vt = VT_I8;
      const int64_t* got = item->GetInt64(&value);
      out->llVal = got ? *got : 0;
      return true;
    }
    case kTypeDouble: {
      double value = 0;
      out->vt = VT_R8;
      const double* got = item->GetDouble(&value);
      out->dblVal = got ? *got : 0;
      return true;
    }
    case kTypeString: {
      const QKString* text = item->GetString();
      BSTR copy = text ? AllocBstr(text->Text(), static_cast<uint32_t>(text->Length())) : AllocBstr(u"", 0);
      // The type is set only after the allocation, so a failure leaves out as a valid empty
      // VARIANT.
      if (copy == nullptr) return false;
      out->vt = VT_BSTR;
      out->bstrVal = copy;
      return true;
    }
    case kTypeObject: {
      // A null object leaves out EMPTY and still succeeds. FromWork maps EMPTY back to a null
      // object, so the value survives a round trip.
      if (IUnknown* object = item->GetObjectValue()) {
        object->AddRef();
        out->vt = VT_UNKNOWN;
        out->punkVal = object;
      }
      return true;
    }
    case kTypeArray:
    case kTypeDictionary: {
      // The container's own peer, also when it is reached through an accessor (a deferred child): a peer
      // made over the accessor would own it and destroy it under the accessor's own peer.
      IItemAutomation* peer = nullptr;
      if (FAILED(GetItemPeer(item->GetTarget(), &peer))) return false;
      out->vt = VT_DISPATCH;
      // The reference GetItemPeer gave passes to out, which releases it when cleared.
      out->pdispVal = peer;
      return true;
    }
    default: return false;
  }
}

bool KeyToPath(const VARIANT* key, QKString* path) {
  path->Clear();
  if (key == nullptr) return true;
  switch (key->vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_ERROR: return true;
    case VT_LPWSTR: {
      auto* text = static_cast<const OLECHAR*>(key->byref);
      return text == nullptr || path->Assign(AsU16(text), static_cast<int>(TextLength(text)));
    }
    case VT_BSTR:
      return key->bstrVal == nullptr ||
             path->Assign(AsU16(key->bstrVal), static_cast<int>(SysStringLen(key->bstrVal)));
    case VT_I4: return path->Format(u"[%d]", static_cast<int>(key->lVal));
    default: break;
  }
  VARIANT work;
  VariantInit(&work);
  bool ok = true;
  // The integer is tried before the text, so a double 2.0 gives "[2]". Text that arrives as
  // VT_BSTR or VT_LPWSTR never gets here: "2" stays the name "2".
  if (SUCCEEDED(VariantChangeType(&work, const_cast<VARIANT*>(key), 0, VT_I4))) {
    ok = path->Format(u"[%d]", static_cast<int>(work.lVal));
  } else if (SUCCEEDED(VariantChangeType(&work, const_cast<VARIANT*>(key), 0, VT_BSTR)) && work.bstrVal) {
    ok = path->Assign(AsU16(work.bstrVal), static_cast<int>(SysStringLen(work.bstrVal)));
  }
  VariantClear(&work);
  return ok;
}

bool KeyToIndex(const VARIANT* key, uint32_t* index) {
  // NULL is answered before the conversion, which would refuse it.
  if (key != nullptr && key->vt == VT_NULL) {
    *index = 0xFFFFFFFFu;
    return true;
  }
  VARIANT work;
  VariantInit(&work);
  const bool ok = key != nullptr && SUCCEEDED(VariantChangeType(&work, const_cast<VARIANT*>(key), 0, VT_UI4));
  if (ok) *index = work.ulVal;
  VariantClear(&work);
  return ok;
}

}  // namespace qk::settings
