// A resumable, buffer-to-buffer JPEG encoder over libjpeg (API 62): the caller hands it rows of 8-bit
// samples, already in the colour space they are to be stored in (grey, YCbCr or YCCK; it never
// converts), and output buffers of any size, and steps it until it says what it needs next.
//
// Huffman tables are optimised, which makes libjpeg keep the whole image's coefficients and write
// nothing while rows are handed over: the headers leave after the start, everything else at the
// finish, through destination pieces that are added as the output grows.
#pragma once

#include <cstdint>

#include "codecs/jpeg/JpegStatus.h"

namespace qk::codecs {

class JpegEncoder {
 public:
  // Null when memory runs out.
  static JpegEncoder* Create();
  static void Destroy(JpegEncoder* encoder);

  // Both 1..65500, else nothing changes.
  void SetSize(uint32_t width, uint32_t height);
  // Quality 1..100; 1, 3 or 4 components; densities in dots per inch (0 and 0: none); sampling
  // code high nibble vertical, low nibble horizontal factor of component 0 (both 1..4), otherwise
  // chosen by the quality. kJpegInvalidArgument for a quality or component count out of range.
  HRESULT SetParameters(int quality, int components, uint16_t xDensity, uint16_t yDensity, uint8_t sampling);
  // Writes an APP14 marker with this transform byte (255: none, the initial state).
  HRESULT SetAdobeTransform(uint32_t value);
  // The next bytes of rows (width x components bytes each); rows may be split anywhere.
  HRESULT SetInput(const uint8_t* bytes, uint64_t count);
  // Output goes to buffer + offset, `capacity` bytes.
  HRESULT SetOutputBuffer(uint8_t* buffer, uint64_t capacity, uint64_t offset);
  uint64_t GetOutputUsed() const;

  // kJpegNeedInput for the next row bytes, kJpegNeedOutput when the output buffer is full,
  // kJpegEndOfImage when the whole stream has been delivered; kJpegEncoderFailed when it cannot
  // start or has failed before, kJpegLibraryError when libjpeg reported an error.
  HRESULT EncodeStep();

  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

 protected:
  // The record itself, with libjpeg's structures, is defined where it is made.
  JpegEncoder() = default;
  ~JpegEncoder() = default;
};

}  // namespace qk::codecs
