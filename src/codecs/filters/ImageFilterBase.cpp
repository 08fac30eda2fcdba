/*
 * Looks up typed entries in a filter's parameters and runs the image readers' information query.
 * The entry readers go through EntryType, which turns a null dictionary or a missing key into
 * kPdfNoValue, so the result of ParamsDictionary can be passed on unchecked. GetImageInfo calls
 * the subclass twice, Describe before the store is locked and WriteInfo under the lock.
 */
#include "codecs/filters/ImageFilterBase.h"

namespace qk::codecs {

using pdf::PdfObject;

PdfObject* ParamsDictionary(PdfObject* params) {
  if (!params) return nullptr;
  switch (params->Type()) {
    case pdf::kPdfDictionary: return params;
    case pdf::kPdfStream: return params->StreamDictionary();
    default: return nullptr;
  }
}

namespace {
int32_t EntryType(PdfObject* dictionary, pdf::PdfAtom key, PdfObject** value) {
  *value = dictionary ? dictionary->FindEntry(key) : nullptr;
  // Callers compare this type before they touch the value, so a null value is not dereferenced,
  // and their out argument keeps its old content on a mismatch.
  return *value ? (*value)->Type() : pdf::kPdfNoValue;
}
}  // namespace

bool IntegerEntry(PdfObject* dictionary, pdf::PdfAtom key, int64_t* out) {
  PdfObject* value = nullptr;
  const int32_t type = EntryType(dictionary, key, &value);
  if (type != pdf::kPdfInteger && type != pdf::kPdfInt64) return false;
  *out = value->Int64Value();
  return true;
}

bool NumberEntry(PdfObject* dictionary, pdf::PdfAtom key, int64_t* out) {
  PdfObject* value = nullptr;
  const int32_t type = EntryType(dictionary, key, &value);
  if (type == pdf::kPdfReal) {
    // The cast drops the fraction: 2.9 gives 2 and -2.9 gives -2. NaN fails both comparisons and
    // is refused too.
    const double v = value->RealValue();
    // Out-of-range reals count as not given rather than as an undefined conversion.
    if (!(v > -9.2e18 && v < 9.2e18)) return false;
    *out = static_cast<int64_t>(v);
    return true;
  }
  return IntegerEntry(dictionary, key, out);
}

bool BoolEntry(PdfObject* dictionary, pdf::PdfAtom key, bool* out) {
  PdfObject* value = nullptr;
  if (EntryType(dictionary, key, &value) != pdf::kPdfBool) return false;
  *out = value->BoolValue();
  return true;
}

STDMETHODIMP ImageReaderBase::GetImageInfo(IUnknown* info, uint32_t forward) {
  settings::SettingsStore* store = StoreOf(info);
  if (!store) return pdf::kFilterInvalidArgument;
  const HRESULT hr = Describe();
  {
    // The writer's destructor unlocks the root through the store, so this scope has to close
    // before the Release below.
    ImageInfoWriter writer(store);
    WriteInfo(writer);
  }
  store->Release();
  // Only the low 16 bits count: 0x10000 does not forward, 0x10001 does. The source's answer then
  // replaces a failure of Describe.
  if ((forward & 0xFFFFu) && source_) return SourceImageInfo(info, forward);
  return hr;
}

void BilevelReaderBase::WriteInfo(ImageInfoWriter& info) {
  info.SetInt(ImageInfoKeys::kBpc, 1);
  info.SetInt(ImageInfoKeys::kChannelsCount, 1);
}

}  // namespace qk::codecs
