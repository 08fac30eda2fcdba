// Row predictors of the Flate, LZW and Brotli stages: the PNG row filters (Predictor 10-15) and the
// TIFF horizontal differencing (Predictor 2). Rows are worked in place in buffers their stage
// allocates once; no row passes kMaxPredictorRowBytes.
#pragma once

#include <cstdint>

#include "pdf/filters/FilterParams.h"

namespace qk::pdf {

struct RowGeometry {
  uint64_t samplesPerRow = 0;  // Colors x Columns
  uint64_t rowSize = 0;        // bytes of one row, padded to a byte boundary
  uint32_t bitsPerPixel = 0;   // Colors x BitsPerComponent
  uint32_t bytesPerPixel = 0;  // PNG: at least 1

  // For parameters whose rows are within kMaxPredictorRowBytes (a pixel's bits are then below 2^30).
  static RowGeometry Of(const PredictorParams& p);
};

// PNG filter types and the mode bits that select the candidates of the encoder.
enum PngFilterType : uint8_t { kPngNone = 0, kPngSub = 1, kPngUp = 2, kPngAverage = 3, kPngPaeth = 4 };
inline constexpr uint32_t kPngModeOptimum = 0xF8;  // Predictor 15: all five types scored
// Predictor 10-14 select one type (mode bit 3 + type), 15 all of them.
uint32_t PngModeOf(int32_t predictor);

class PredictorCodec {
 public:
  // Un-filters one PNG row in place; types other than 1-4 leave it unchanged.
  static void DecodeRow(uint64_t rowSize, uint32_t bitsPerPixel, uint8_t* row, const uint8_t* previous,
                        uint32_t type);
  // slots: six rows of rowSize + 1 bytes, each a type byte and the row. Slot 0 holds the current raw
  // row, slot 1 the previous raw row, 2-5 the candidates. On return slot 0 holds the row to write and
  // slot 1 the raw current row.
  static void EncodeRow(uint64_t rowSize, uint32_t bitsPerPixel, uint8_t* slots, uint32_t mode);

  // TIFF predictor 2 on one row, in place. Below 8 bits both clear the bits that pad the row to whole
  // bytes, which hold no sample (qpdf and mutool decode them as zeros).
  static void TiffDecodeRow(const PredictorParams& p, uint64_t samplesPerRow, uint8_t* row);
  static void TiffEncodeRow(const PredictorParams& p, uint64_t samplesPerRow, uint8_t* row);
};

}  // namespace qk::pdf
