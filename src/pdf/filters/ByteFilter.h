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
  // Hands out waiting bytes, then decodes more until count bytes are out or the data ends.
  STDMETHODIMP Read(void* buffer, uint32_t count, uint32_t* read) override;

  ~ByteFilterReader() override;

 protected:
  explicit ByteFilterReader(const FilterName& name) : FilterReaderBase(name) {}

  // Clears the class's own decoding state.
  virtual void ResetState() = 0;
  // Decodes into out (up to room bytes, *produced of them), or leaves decoded bytes waiting in
  // waitingData_/waiting_; sets ended_ at the data's end marker. kFilterEndOfData when the source
  // has ended, or the source's failure.
  virtual HRESULT Decode(uint8_t* out, uint32_t room, uint32_t* produced) = 0;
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
  const uint8_t* waitingData_ = nullptr;  // decoded bytes not yet handed out
  uint32_t waiting_ = 0;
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
