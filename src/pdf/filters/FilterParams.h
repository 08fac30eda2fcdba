// The parameters shared by the Flate, LZW and Brotli stages. Decode parameters come from files and
// never fail Init: values other readers replace fall back to the same defaults, and values no reader
// can decode with are remembered as a status that the reading then answers. Encode parameters come
// from the program and are checked: a value out of range fails Init. One row bound serves both
// directions, so a writer never takes parameters its own reader refuses.
#pragma once

#include <cstdint>

#include "platform/ComBase.h"

namespace qk::pdf {

class PdfObject;

struct PredictorParams {
  int32_t predictor = 1;         // 1 none, 2 TIFF, 10-15 PNG
  int32_t colors = 1;            // samples per pixel: 1 or more reading, 1-4 writing
  int32_t bitsPerComponent = 8;  // 1, 2, 4, 8 or 16
  int32_t columns = 1;           // pixels per row: 1 or more

  bool HasPredictor() const { return predictor > 1; }
};

struct LzDecodeParams : PredictorParams {
  bool earlyChange = true;  // LZW: code widths grow one code early
  // Why the rows cannot be decoded as the parameters say, S_OK when they can: kFilterBadDecodeParms
  // for a BitsPerComponent outside 1, 2, 4, 8 and 16, kFilterOutOfMemory for rows past
  // kMaxPredictorRowBytes. Set only with a predictor.
  HRESULT rowStatus = S_OK;
};

struct LzEncodeParams : PredictorParams {
  int32_t level = -1;       // -1 the codec's default; at most 9 (Flate) or 11 (Brotli)
  int32_t earlyChange = 1;  // 0 or 1
};

inline constexpr int32_t kMaxEncodeColors = 4;
inline constexpr int32_t kMaxFlateLevel = 9;
inline constexpr int32_t kMaxBrotliLevel = 11;
inline constexpr int32_t kNoLevelCap = INT32_MAX;
// The most bytes of one predictor row (without the PNG type byte). A reader keeps two rows and a
// writer six, so a stage never holds more than 384 MiB; 64 MiB is a million pixels of 32 colours at
// 16 bits, or 64 million grey bytes, far beyond any image written.
inline constexpr uint64_t kMaxPredictorRowBytes = uint64_t{64} << 20;
// Colors and Columns above INT32_MAX are kept as INT32_MAX: every such row passes the bound anyway.
static_assert(kMaxPredictorRowBytes < INT32_MAX / 8);

// ceil(Colors x Columns x BitsPerComponent / 8) in 64 bits; UINT64_MAX when that passes
// kMaxPredictorRowBytes by far (the product is then never formed).
uint64_t PredictorRowBytes(const PredictorParams& p);

// params may be null, a dictionary, a stream (its dictionary counts) or anything else (defaults).
void ParseDecodeParams(PdfObject* params, LzDecodeParams* out);
// kFilterInvalidArgument for an unusable Predictor, Colors, BitsPerComponent or Columns, or rows past
// kMaxPredictorRowBytes.
HRESULT ParseEncodeParams(PdfObject* params, int32_t maxLevel, LzEncodeParams* out);

}  // namespace qk::pdf
