#include "pdf/filters/FilterParams.h"

#include <algorithm>
#include <cmath>

#include "pdf/filters/FilterInterfaces.h"
#include "pdf/objects/PdfObject.h"

namespace qk::pdf {
namespace {

PdfObject* ParamsDictionary(PdfObject* params) {
  if (!params) return nullptr;
  switch (params->Type()) {
    case kPdfDictionary: return params;
    case kPdfStream: return params->StreamDictionary();
    default: return nullptr;
  }
}

// An integer, 64-bit integer or real (truncated toward zero) entry; false when absent or another type.
bool NumberEntry(PdfObject* dictionary, PdfAtom key, int64_t* out) {
  PdfObject* value = dictionary->FindEntry(key);
  if (!value) return false;
  const int32_t type = value->Type();
  if (type != kPdfInteger && type != kPdfInt64 && type != kPdfReal) return false;
  *out = value->Int64Value();
  return true;
}

// Columns as NumberEntry reads it, except that a real is the number it is and a fraction is rounded
// up, as the image dictionary's Width and Height are: a truncated row length misplaces every row after
// the first while reporting success. Past INT32_MAX it stays past it; NaN reads as 0 (below 1).
bool ColumnsEntry(PdfObject* dictionary, int64_t* out) {
  PdfObject* value = dictionary->FindEntry(PdfAtoms::Columns);
  if (!value || value->Type() != kPdfReal) return NumberEntry(dictionary, PdfAtoms::Columns, out);
  const double v = std::ceil(value->RealValue());
  *out = std::isnan(v) ? 0 : static_cast<int64_t>(std::clamp(v, -1.0, double(INT32_MAX) + 1));
  return true;
}

bool IsPredictor(int64_t v) { return v == 1 || v == 2 || (v >= 10 && v <= 15); }
bool IsBitsPerComponent(int64_t v) { return v == 1 || v == 2 || v == 4 || v == 8 || v == 16; }

// Colors and Columns of 1 or more; beyond INT32_MAX every row passes kMaxPredictorRowBytes.
int32_t Saturated(int64_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v); }

}  // namespace

uint64_t PredictorRowBytes(const PredictorParams& p) {
  if (p.colors < 1 || p.columns < 1 || p.bitsPerComponent < 1) return UINT64_MAX;
  // Both factors are below 2^31, so the sample count fits; past the bound at one bit a sample, its
  // bits are never formed.
  const uint64_t samples = static_cast<uint64_t>(p.colors) * static_cast<uint64_t>(p.columns);
  if (samples > kMaxPredictorRowBytes * 8) return UINT64_MAX;
  return (samples * static_cast<uint64_t>(p.bitsPerComponent) + 7) / 8;
}

void ParseDecodeParams(PdfObject* params, LzDecodeParams* out) {
  *out = LzDecodeParams{};
  PdfObject* d = ParamsDictionary(params);
  if (!d) return;
  int64_t v = 0;
  if (NumberEntry(d, PdfAtoms::Predictor, &v) && IsPredictor(v)) out->predictor = static_cast<int32_t>(v);
  if (out->HasPredictor()) {
    // Values below 1, and entries of other types, are read as the defaults, as mutool reads them. Any
    // Colors and Columns are taken: a row past the bound fails the reading instead of being decoded
    // with other values.
    if (NumberEntry(d, PdfAtoms::Colors, &v) && v >= 1) out->colors = Saturated(v);
    if (NumberEntry(d, PdfAtoms::BitsPerComponent, &v) && v >= 1) {
      if (IsBitsPerComponent(v)) {
        out->bitsPerComponent = static_cast<int32_t>(v);
      } else {
        out->rowStatus = kFilterBadDecodeParms;  // mutool refuses it, and qpdf with PNG rows
      }
    }
    if (ColumnsEntry(d, &v) && v >= 1) out->columns = Saturated(v);
    if (SUCCEEDED(out->rowStatus) && PredictorRowBytes(*out) > kMaxPredictorRowBytes)
      out->rowStatus = kFilterOutOfMemory;
  }
  if (NumberEntry(d, PdfAtoms::EarlyChange, &v)) out->earlyChange = v != 0;
}

HRESULT ParseEncodeParams(PdfObject* params, int32_t maxLevel, LzEncodeParams* out) {
  *out = LzEncodeParams{};
  PdfObject* d = ParamsDictionary(params);
  if (!d) return S_OK;
  int64_t v = 0;
  if (NumberEntry(d, PdfAtoms::Level, &v)) {
    if (v < -1) v = -1;
    if (v > maxLevel) v = maxLevel;
    out->level = static_cast<int32_t>(v);
  }
  if (NumberEntry(d, PdfAtoms::Predictor, &v)) {
    if (v == 1) return S_OK;
    if (!IsPredictor(v)) return kFilterInvalidArgument;
    out->predictor = static_cast<int32_t>(v);
  }
  if (NumberEntry(d, PdfAtoms::Colors, &v)) {
    if (v < 1 || v > kMaxEncodeColors) return kFilterInvalidArgument;
    out->colors = static_cast<int32_t>(v);
  }
  if (NumberEntry(d, PdfAtoms::BitsPerComponent, &v)) {
    if (!IsBitsPerComponent(v)) return kFilterInvalidArgument;
    out->bitsPerComponent = static_cast<int32_t>(v);
  }
  if (ColumnsEntry(d, &v)) {
    if (v < 1) return kFilterInvalidArgument;
    out->columns = Saturated(v);
  }
  // The rows a reader would refuse are refused here, before anything is reserved for them.
  if (out->HasPredictor() && PredictorRowBytes(*out) > kMaxPredictorRowBytes) return kFilterInvalidArgument;
  if (NumberEntry(d, PdfAtoms::EarlyChange, &v)) out->earlyChange = v >= 1 ? 1 : 0;
  return S_OK;
}

}  // namespace qk::pdf
