// CCITTFaxDecode: Group 3 and Group 4 coded data to one-bit rows and back, with FaxCodec.
#pragma once

#include "codecs/filters/ImageFilterBase.h"

namespace qk::codecs {

class FaxCodec;

// The parameters, the same record in both directions.
struct CcittParams {
  int32_t k = 0;  // < 0 Group 4, 0 Group 3 one-dimensional, > 0 Group 3 mixed
  bool endOfLine = false;
  bool endOfBlock = true;
  bool blackIs1 = false;
  bool encodedByteAlign = false;
  uint32_t columns = 1728;
  uint32_t rows = 0;
  int32_t damagedRowsBeforeError = 0;

  // kFilterBadDecodeParms for Columns outside 1..0x100000; values of another type keep their default.
  HRESULT Parse(pdf::PdfObject* params);
  uint32_t ReaderMode() const;
  uint32_t WriterMode() const;
};

class CcittFaxDecodeFilter final : public BilevelReaderBase {
 public:
  CcittFaxDecodeFilter() : BilevelReaderBase(kCcittReaderName) {}
  ~CcittFaxDecodeFilter() override;

  STDMETHODIMP Init(IFilterReader* source, pdf::PdfObject* params, IUnknown* document, uint32_t flags) override;
  // A new codec each time, then the source's Reset.
  STDMETHODIMP Reset() override;
  STDMETHODIMP Read(void* buffer, uint32_t count, uint32_t* read) override;

 private:
  void FreeCodec();

  CcittParams params_;
  FaxCodec* codec_ = nullptr;
  uint8_t* input_ = nullptr;
};

class CcittFaxEncodeFilter final : public pdf::FilterWriterBase {
 public:
  CcittFaxEncodeFilter() : FilterWriterBase(kCcittWriterName) {}
  ~CcittFaxEncodeFilter() override;

  // Columns and Rows are the format's width and height, whatever the parameters say.
  STDMETHODIMP Init(IFilterWriter* sink, pdf::PdfObject* params, const pdf::ImageFormat* format, uint32_t flags) override;
  STDMETHODIMP GetDecodeParms(pdf::PdfObject** params) override;
  STDMETHODIMP Write(const void* data, uint32_t count) override;
  // Closed with rows missing, the data lacks its end codes: kFilterCompressionError.
  STDMETHODIMP Close() override;

 private:
  void FreeCodec();
  HRESULT FlushOutput();

  CcittParams params_;
  FaxCodec* codec_ = nullptr;
  uint8_t* output_ = nullptr;
  uint64_t taken_ = 0;  // row bytes given so far
};

}  // namespace qk::codecs
