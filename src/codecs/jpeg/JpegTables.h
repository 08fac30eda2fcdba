// The constant tables of the JPEG codec, shared read-only by every codec instance: coefficient
// orders, the inverse DCT's scale factors and range limit, the standard Huffman and quantisation
// tables of T.81 Annex K, and the YCbCr colour-conversion tables of T.871. They are computed once,
// at process start-up (PrepareJpegTables) or at the first use, whichever comes first.
#pragma once

#include <cstdint>

namespace qk::codecs {

// A DHT table as it is kept: {Tc << 4 | Th; counts L1..L16; up to 256 symbols}.
inline constexpr uint32_t kHuffmanRecordSize = 273;

struct JpegTables {
  uint8_t naturalOrder[64 + 16];  // zigzag index -> natural position (16 spare entries of 63)
  uint8_t zigzagIndex[64];        // natural position -> zigzag index
  // Natural row r's eight positions as the bits of a byte -> the same positions as zigzag positions,
  // position k as bit 63 - k.
  uint64_t zigzagBits[8][256];
  int32_t aanFactor[8];           // sqrt(2) cos(k pi / 16), 16 fractional bits (1 for k = 0 and 4)
  uint8_t rangeLimit[1024];       // entry v mod 1024 = clamp(v + 128, 0, 255) for -512 <= v <= 511
  // Standard Huffman records in the order DC luminance, DC chrominance, AC luminance, AC chrominance.
  uint8_t standardHuffman[4][kHuffmanRecordSize];
  // Default quantisation tables {Pq/Tq byte, 64 entries in zigzag order}: luminance, chrominance.
  uint8_t defaultQuant[2][65];
  // YCbCr -> RGB with 16 fractional bits.
  int32_t crToRed[256];
  int32_t cbToBlue[256];
  int32_t crToGreen[256];  // not shifted
  int32_t cbToGreen[256];  // not shifted, with the rounding half
  uint8_t clamp[768];      // index x + 256 for -256 <= x <= 511
};

const JpegTables& GetJpegTables();

// The start-up step that builds the tables before any codec runs.
void PrepareJpegTables();

inline uint8_t ClampSample(int32_t x) { return GetJpegTables().clamp[x + 256]; }

}  // namespace qk::codecs
