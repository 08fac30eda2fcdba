// DCTDecode: JPEG data to image rows with the own decoder (JpegCodec), and rows to JPEG data with the
// libjpeg-based JpegEncoder. Only sequential and progressive Huffman-coded frames are decoded:
// lossless, arithmetic-coded and hierarchical frames are refused at their header.
#pragma once

#include "codecs/filters/ImageFilterBase.h"

namespace qk::codecs {

class JpegCodec;
class JpegEncoder;

// Refused frame kinds.
inline constexpr HRESULT kDctUnsupportedFrame = pdf::kCodecNotImplemented;

class DctDecodeFilter final : public ImageReaderBase {
 public:
  DctDecodeFilter() : ImageReaderBase(kDctReaderName) {}
  ~DctDecodeFilter() override;

  STDMETHODIMP Init(IFilterReader* source, pdf::PdfObject* params, IUnknown* document, uint32_t flags) override;
  // Makes the codec and the input buffer on first use (kFilterOutOfMemory), then resets the source.
  STDMETHODIMP Reset() override;
  STDMETHODIMP Read(void* buffer, uint32_t count, uint32_t* read) override;

 protected:
  // Right after Reset, parses up to the frame header without consuming rows.
  HRESULT Describe() override;
  void WriteInfo(ImageInfoWriter& info) override;

 private:
  HRESULT Decode(uint8_t* buffer, uint32_t size, uint32_t* produced);
  HRESULT OnHeader();

  JpegCodec* codec_ = nullptr;
  uint8_t* input_ = nullptr;
  int32_t givenTransform_ = -1;  // DecodeParms' ColorTransform, 0 or 1; -1 not given
  int32_t transform_ = -1;       // in force: -1 until decided
  int32_t readState_ = -1;       // -1 after Reset, 0 while a header probe runs, 1 reading
  bool sourceEnded_ = false;
  HRESULT failure_ = S_OK;       // a refused frame fails every later read until Reset
};

class DctEncodeFilter final : public pdf::FilterWriterBase {
 public:
  DctEncodeFilter() : FilterWriterBase(kDctWriterName) {}
  ~DctEncodeFilter() override;

  // Widths and heights above JpegEncoder's 65500 are refused here, not at the first row.
  STDMETHODIMP Init(IFilterWriter* sink, pdf::PdfObject* params, const pdf::ImageFormat* format, uint32_t flags) override;
  STDMETHODIMP GetDecodeParms(pdf::PdfObject** params) override;
  STDMETHODIMP Write(const void* data, uint32_t count) override;
  STDMETHODIMP Close() override;

  // The row transform (RGB to YCbCr, or CMYK to YCbCr and K) applied in place.
  static void TransformRow(uint8_t* row, uint32_t width, uint32_t channels);

 private:
  void Free();
  HRESULT Drain(HRESULT step);
  bool TransformsRows() const;

  JpegEncoder* encoder_ = nullptr;
  uint8_t* row_ = nullptr;
  uint8_t* output_ = nullptr;
  uint32_t rowBytes_ = 0, fill_ = 0;
  uint32_t width_ = 0, height_ = 0, channels_ = 0;
  int32_t quality_ = 75;
  int32_t transform_ = -1;
  uint8_t sampling_ = 0;
};

}  // namespace qk::codecs
