// The parameters shared by the Flate, LZW and Brotli stages. Decode parameters come from files and
// never fail: values out of range fall back to their defaults. Encode parameters come from the
// program and are checked: a value out of range fails Init.
#pragma once

#include <cstdint>

#include "platform/ComBase.h"

namespace qk::pdf {

class PdfObject;

struct PredictorParams {
  int32_t predictor = 1;         // 1 none, 2 TIFF, 10-15 PNG
  int32_t colors = 1;            // samples per pixel: 1-32 reading, 1-4 writing
  int32_t bitsPerComponent = 8;  // 1, 2, 4, 8 or 16
  int32_t columns = 1;           // pixels per row: 1-1048576 reading, 1 or more writing

  bool HasPredictor() const { return predictor > 1; }
};

struct LzDecodeParams : PredictorParams {
  bool earlyChange = true;  // LZW: code widths grow one code early
};

struct LzEncodeParams : PredictorParams {
  int32_t level = -1;       // -1 the codec's default; at most 9 (Flate) or 11 (Brotli)
  int32_t earlyChange = 1;  // 0 or 1
};

inline constexpr int32_t kMaxDecodeColors = 32;
inline constexpr int32_t kMaxEncodeColors = 4;
inline constexpr int32_t kMaxDecodeColumns = 0x100000;
inline constexpr int32_t kMaxFlateLevel = 9;
inline constexpr int32_t kMaxBrotliLevel = 11;
inline constexpr int32_t kNoLevelCap = INT32_MAX;

// params may be null, a dictionary, a stream (its dictionary counts) or anything else (defaults).
void ParseDecodeParams(PdfObject* params, LzDecodeParams* out);
// kFilterInvalidArgument for an unusable Predictor, Colors, BitsPerComponent or Columns.
HRESULT ParseEncodeParams(PdfObject* params, int32_t maxLevel, LzEncodeParams* out);

}  // namespace qk::pdf
