// The system's own JPEG decoder (T.81 with Huffman coding, sequential and progressive). The owner
// feeds the compressed stream in chunks as they arrive, hands it output buffers and calls ParseNext,
// which does as much as the input and output allow and answers what it needs next (JpegStatus.h).
// No call blocks and none needs the whole stream; chunks are read in place and may be dropped as soon
// as ParseNext answers kJpegNeedInput.
//
// Output rows are whole image rows of width x components bytes, one byte per component (12- and
// 16-bit frames are narrowed to 8 bits), top to bottom.
#pragma once

#include <cstdint>

#include "codecs/jpeg/JpegFrameDecoder.h"
#include "codecs/jpeg/JpegInputBuffer.h"
#include "codecs/jpeg/JpegRowConverters.h"
#include "codecs/jpeg/JpegSegments.h"
#include "platform/ComStatus.h"
#include "qkcrt/QKArray.h"

namespace qk::codecs {

// Frame flags.
inline constexpr uint32_t kJpegProgressive = 0x1;
inline constexpr uint32_t kJpegLossless = 0x2;
inline constexpr uint32_t kJpegDifferential = 0x4;
inline constexpr uint32_t kJpegArithmetic = 0x8;
inline constexpr uint32_t kJpegBaseline = 0x10;
inline constexpr uint32_t kJpegHierarchical = 0x20;  // a DHP marker was met
// Frames the decoder does not decode: readers refuse them once the frame is known.
inline constexpr uint32_t kJpegUnsupportedFrames = kJpegLossless | kJpegDifferential | kJpegArithmetic |
                                                   kJpegHierarchical;
inline constexpr uint32_t kJpegFrameTaken = 0x100;
inline constexpr uint32_t kJpegResolutionFound = 0x200;
inline constexpr uint32_t kJpegEndMet = 0x400;

// Mode mask bits.
inline constexpr uint32_t kJpegParseHeaders = 0x1;
inline constexpr uint32_t kJpegDecodeScans = 0x4;
inline constexpr uint32_t kJpegWaitForOutput = 0x8;
inline constexpr uint32_t kJpegDecodeAll = 0xF;  // what an image reader sets

class JpegCodec {
 public:
  JpegCodec();
  ~JpegCodec();
  JpegCodec(const JpegCodec&) = delete;
  JpegCodec& operator=(const JpegCodec&) = delete;

  // Forgets the stream; the mode mask and the row converter stay.
  void Reset();
  // position -1: the chunk follows the previous one. kJpegNeedInput while a skip still waits for bytes.
  HRESULT Feed(const uint8_t* chunk, uint32_t length, int64_t position = -1);
  // The input has ended: what was decoded is delivered (a progressive image is written out by the
  // following ParseNext calls). kJpegDone when input is still to be decoded: the following ParseNext
  // calls decode it and end the image.
  HRESULT Finish();
  HRESULT SetOutput(uint8_t* buffer, uint64_t size);
  void SetRowConverter(const JpegRowConverter* converter) { frame_.SetRowConverter(converter); }
  HRESULT ParseNext();

  uint32_t modeMask = 0;

  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  uint32_t Components() const { return components_; }
  uint32_t BitsPerComponent() const { return bitsPerComponent_; }
  bool HasAdobe() const { return hasAdobe_; }
  uint8_t AdobeTransform() const { return transform_; }
  uint32_t XResolution() const { return xResolution_; }
  uint32_t YResolution() const { return yResolution_; }
  uint32_t FrameFlags() const { return frameFlags_; }
  uint64_t BytesWritten() const { return output_.position; }
  const QKArray<JpegSegment*>& Segments() const { return segments_; }

 private:
  HRESULT FindMarker();
  HRESULT ReadSegment(bool* stop);
  HRESULT AfterRestartPoint(bool* again);
  HRESULT HandleScanMarker();
  HRESULT EndOfInput();
  HRESULT Run();

  int state_ = 1;
  uint32_t frameFlags_ = 0;
  JpegFrameDecoder frame_;
  JpegInputBuffer in_;
  uint32_t xResolution_ = 0, yResolution_ = 0;
  uint32_t bitsPerComponent_ = 0, width_ = 0, height_ = 0, components_ = 0;
  JpegOutput output_;
  bool hasAdobe_ = false;
  uint8_t transform_ = 0;
  bool restartSeen_ = false;
  bool stop_ = false;
  QKArray<JpegSegment*> segments_;
  JpegSegment* current_ = nullptr;
  uint8_t marker_ = 0;
  bool bare_ = false;
  bool inputEnded_ = false;  // Finish came while input was still to be decoded
};

}  // namespace qk::codecs
