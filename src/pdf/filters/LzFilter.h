// The common part of the Flate, LZW and Brotli stages: their parameters, their 8192-byte buffers and
// the predictor rows that sit between the codec and the caller. Each codec supplies its steps:
// ResetCodec and DecodeStep for reading, StartCodec, EncodeStep and FinishCodec for writing.
#pragma once

#include "pdf/filters/FilterBase.h"
#include "pdf/filters/FilterParams.h"
#include "pdf/filters/Predictor.h"

namespace qk::pdf {

class LzFilterReader : public FilterReaderBase {
 public:
  // A second Init keeps the codec; callers Reset before reading again. Parameters that no data can be
  // decoded with (LzDecodeParams) do not fail Init: Reset and Read answer their status.
  STDMETHODIMP Init(IFilterReader* source, PdfObject* params, IUnknown* document, uint32_t flags) override;
  // Resets the source, then starts a fresh codec; nothing decodes before the first Reset.
  STDMETHODIMP Reset() override;
  STDMETHODIMP Read(void* buffer, uint32_t count, uint32_t* read) override;

  // Runs the codec until count bytes are produced or the data ends. Success with nothing produced
  // means the end of the data; E_FAIL without a codec.
  virtual HRESULT DecodeStep(uint8_t* buffer, uint32_t count, uint32_t* produced) = 0;

  ~LzFilterReader() override;

 protected:
  explicit LzFilterReader(const FilterName& name) : FilterReaderBase(name) {}

  virtual HRESULT ResetCodec() = 0;
  // Reads the source into the input buffer from offset keep on (Init flag bit 0: one byte).
  HRESULT Refill(uint32_t keep, uint32_t* got) { return ReadSource(input_ + keep, kLzInputSize - keep, got); }

  LzDecodeParams params_;
  // Larger than the other stages' buffers: zlib copies up to 32 KB of output into its window at the
  // end of every inflate call, so fewer, larger refills keep decoding close to zlib's own speed.
  static constexpr uint32_t kLzInputSize = 64 * 1024;
  uint8_t* input_ = nullptr;  // kLzInputSize bytes, from the first Reset on

 private:
  HRESULT ReadRows(uint8_t* out, uint32_t count, uint32_t* read);
  // The status of parameters the data cannot be decoded with, else S_OK.
  HRESULT ParamsStatus() const;

  RowGeometry geometry_;
  uint8_t* rows_ = nullptr;  // type byte, the row, then the previous row (PNG)
  uint64_t rowLeft_ = 0;     // bytes of the current decoded row still to hand out
};

class LzFilterWriter : public FilterWriterBase {
 public:
  STDMETHODIMP Init(IFilterWriter* sink, PdfObject* params, const ImageFormat* format, uint32_t flags) override;
  STDMETHODIMP GetDecodeParms(PdfObject** params) override;
  // With a predictor, bytes are collected into whole rows; an incomplete last row is not encoded.
  STDMETHODIMP Write(const void* data, uint32_t count) override;
  STDMETHODIMP Close() override;

  ~LzFilterWriter() override;

 protected:
  // maxLevel: the highest Level the codec takes; earlyChangeMatters: the codec is LZW.
  LzFilterWriter(const FilterName& name, int32_t maxLevel, bool earlyChangeMatters)
      : FilterWriterBase(name), maxLevel_(maxLevel), earlyChangeMatters_(earlyChangeMatters) {}

  virtual HRESULT StartCodec() = 0;
  virtual HRESULT EncodeStep(const uint8_t* data, uint32_t count) = 0;
  // Encodes what the codec still holds and writes everything out (the sink is closed by Close).
  virtual HRESULT FinishCodec() = 0;
  // Whether a codec state exists.
  virtual bool HasCodec() const = 0;

  LzEncodeParams params_;
  uint8_t* output_ = nullptr;  // kFilterBufferSize bytes

 private:
  HRESULT WriteRows(const uint8_t* data, uint32_t count);

  int32_t maxLevel_;
  bool earlyChangeMatters_;
  bool codecStarted_ = false;
  RowGeometry geometry_;
  uint8_t* rows_ = nullptr;  // PNG: six slots of rowSize + 1; TIFF: a lead byte and the row
  uint64_t rowMissing_ = 0;  // bytes still missing from the current row
};

}  // namespace qk::pdf
