// The common part of the ASCIIHex, ASCII85 and RunLength stages. They take no parameters: readers
// ignore theirs and writers hand out null DecodeParms. A reader's Init allocates a fresh input
// buffer; its Reset clears the input and any decoded bytes waiting, then resets the source.
#pragma once

#include "pdf/filters/FilterBase.h"

namespace qk::pdf {

class ByteFilterReader : public FilterReaderBase {
 public:
  STDMETHODIMP Init(IFilterReader* source, PdfObject* params, IUnknown* document, uint32_t flags) override;
  STDMETHODIMP Reset() override;

  ~ByteFilterReader() override;

 protected:
  explicit ByteFilterReader(const FilterName& name) : FilterReaderBase(name) {}

  // Clears the class's own decoding state.
  virtual void ResetState() = 0;
  // Checks common to every Read: E_FAIL without a source, E_POINTER without a buffer.
  HRESULT CheckRead(const void* buffer) const;
  // Makes input available; kFilterEndOfData when the source has ended, or its failure.
  HRESULT Fill() {
    if (pos_ < size_) return S_OK;
    uint32_t got = 0;
    HRESULT hr = ReadSource(input_, kFilterBufferSize, &got);
    if (FAILED(hr)) return hr;
    if (got == 0) return kFilterEndOfData;
    pos_ = 0;
    size_ = got;
    return S_OK;
  }
  HRESULT NextByte(uint8_t* b) {
    HRESULT hr = Fill();
    if (SUCCEEDED(hr)) *b = input_[pos_++];
    return hr;
  }
  // The next byte that is not whitespace (NUL, HT, LF, FF, CR, SP).
  HRESULT NextNonWhite(uint8_t* b);
  static bool IsWhite(uint8_t c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

  uint8_t* input_ = nullptr;  // kFilterBufferSize bytes
  uint32_t pos_ = 0;
  uint32_t size_ = 0;
  bool ended_ = false;  // the data's end marker was met
};

class ByteFilterWriter : public FilterWriterBase {
 public:
  STDMETHODIMP Init(IFilterWriter* sink, PdfObject* params, const ImageFormat* format, uint32_t flags) override;
  STDMETHODIMP GetDecodeParms(PdfObject** params) override;
  STDMETHODIMP Write(const void* data, uint32_t count) override;

 protected:
  explicit ByteFilterWriter(const FilterName& name) : FilterWriterBase(name) {}

  // Empties the class's pending state.
  virtual void ResetState() = 0;
  virtual HRESULT Encode(const uint8_t* data, uint32_t count) = 0;
};

}  // namespace qk::pdf
