// JBIG2Decode: PDF's embedded JBIG2 segments (and those of JBIG2Globals) to the rows of page 1, and
// one page of rows to embedded segments. Both hold the whole page, once: the reader decodes at its
// first Read and serves the composed page itself, the writer encodes when the last row arrives.
#pragma once

#include "codecs/filters/ImageFilterBase.h"

namespace qk::codecs {

class MonoBitmap;

class Jbig2DecodeFilter final : public BilevelReaderBase, public pdf::DeclaredImageSize {
 public:
  Jbig2DecodeFilter() : BilevelReaderBase(kJbig2Name) {}
  ~Jbig2DecodeFilter() override;

  const com::QKInterfaceMapEntry* GetInterfaceMap() override;
  // A page far larger than the image it is for, or without a usable size past a fixed ceiling, is
  // refused before its bitmap is made.
  void SetDeclaredImageSize(uint32_t width, uint32_t height) override;

  // Keeps a JBIG2Globals stream of the parameters until the page is decoded.
  STDMETHODIMP Init(IFilterReader* source, pdf::PdfObject* params, IUnknown* document, uint32_t flags) override;
  // Rewinds: a decoded page is served again, not decoded again.
  STDMETHODIMP Reset() override;
  // The first call decodes; a page that cannot be decoded gives kFilterCompressionError once.
  STDMETHODIMP Read(void* buffer, uint32_t count, uint32_t* read) override;

 private:
  HRESULT DecodePage();
  void DropGlobals();

  pdf::PdfObject* globals_ = nullptr;
  uint32_t declaredWidth_ = 0, declaredHeight_ = 0;  // 0: not known
  bool decoded_ = false;
  uint8_t* page_ = nullptr;
  uint64_t pageSize_ = 0;
  uint64_t position_ = 0;
};

class Jbig2EncodeFilter final : public pdf::FilterWriterBase {
 public:
  Jbig2EncodeFilter() : FilterWriterBase(kJbig2Name) {}
  ~Jbig2EncodeFilter() override;

  STDMETHODIMP Init(IFilterWriter* sink, pdf::PdfObject* params, const pdf::ImageFormat* format, uint32_t flags) override;
  STDMETHODIMP GetDecodeParms(pdf::PdfObject** params) override;
  STDMETHODIMP Write(const void* data, uint32_t count) override;
  // With rows missing nothing is encoded: kFilterCompressionError.
  STDMETHODIMP Close() override;

 private:
  HRESULT Encode();
  static int32_t Output(const uint8_t* bytes, uint64_t length, uint64_t* written, void* user);

  MonoBitmap* bitmap_ = nullptr;
  uint32_t width_ = 0, height_ = 0;
  uint64_t position_ = 0;
  bool encoded_ = false;
};

}  // namespace qk::codecs
