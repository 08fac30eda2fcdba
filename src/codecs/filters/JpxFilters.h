// JPXDecode: JPEG 2000 data (JP2-family files or raw codestreams) to interleaved rows, and rows to a
// raw codestream. The reader buffers the whole coded stream and decodes it at its first Read.
#pragma once

#include "codecs/filters/ImageFilterBase.h"
#include "io/MemoryStreams.h"

namespace qk::codecs {

class JpxDecodeContext;
class JpxEncodeContext;

class JpxDecodeFilter final : public ImageReaderBase {
 public:
  JpxDecodeFilter() : ImageReaderBase(kJpxReaderName) {}
  ~JpxDecodeFilter() override;

  STDMETHODIMP Init(IFilterReader* source, pdf::PdfObject* params, IUnknown* document, uint32_t flags) override;
  // Rewinds: the decoded image is served again, not decoded again.
  STDMETHODIMP Reset() override;
  // The first call decodes. After a decode that failed outright, later calls deliver nothing.
  STDMETHODIMP Read(void* buffer, uint32_t count, uint32_t* read) override;

 protected:
  HRESULT Describe() override { return Open(); }
  void WriteInfo(ImageInfoWriter& info) override;

 private:
  // Buffers the source (once) and analyses it.
  HRESULT Open();
  void DropContext();

  JpxDecodeContext* context_ = nullptr;
  io::GrowableMemoryStream coded_;
  bool buffered_ = false;
  bool opened_ = false;
  bool decoded_ = false;  // the image is decoded and its channel count fixed
  uint64_t position_ = 0;
};

class JpxEncodeFilter final : public pdf::FilterWriterBase {
 public:
  JpxEncodeFilter() : FilterWriterBase(kJpxWriterName) {}
  ~JpxEncodeFilter() override;

  STDMETHODIMP Init(IFilterWriter* sink, pdf::PdfObject* params, const pdf::ImageFormat* format, uint32_t flags) override;
  STDMETHODIMP GetDecodeParms(pdf::PdfObject** params) override;
  STDMETHODIMP Write(const void* data, uint32_t count) override;
  // With rows missing nothing is coded: kFilterCompressionError.
  STDMETHODIMP Close() override;

 private:
  static HRESULT Output(const uint8_t* bytes, uint32_t count, void* user);
  void DropContext();

  JpxEncodeContext* context_ = nullptr;
  int32_t quality_ = 80;
  bool lossless_ = false;
};

}  // namespace qk::codecs
