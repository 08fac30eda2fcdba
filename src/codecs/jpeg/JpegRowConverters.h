// Pixel-row converters: colour conversion from YCbCr or YCCK, channel reordering, dropping or
// premultiplying a fourth channel, and narrowing 16-bit samples (low byte first) to 8 bits.
#pragma once

#include <cstdint>

namespace qk::codecs {

using JpegRowConvertFn = void (*)(const uint8_t* source, uint8_t* target, uint32_t pixels);

struct JpegRowConverter {
  JpegRowConvertFn convert;
  uint8_t sourceBytes;  // per pixel; 0 for packed 1-bit pixels
  uint8_t targetBytes;
};

inline constexpr int kJpegRowConverterKinds = 15;

// Kind 0-14; null for any other kind.
const JpegRowConverter* GetJpegRowConverter(int kind);

// YCbCr to RGB (BGR) in AVX2 lanes, only on a processor that has them: the leading multiple of 16
// of the n pixels, returning how many were converted; the same samples as kinds 10 and 11.
uint32_t YccToRgbAvx2(const uint8_t* source, uint8_t* target, uint32_t pixels, bool bgr);

}  // namespace qk::codecs
