// "BrotliDecode" over the brotli library. Without brotli in the build, Init answers
// kCodecNotImplemented.
#pragma once

#include "pdf/filters/LzFilter.h"

namespace qk::pdf {

struct BrotliReaderState;
struct BrotliWriterState;

class BrotliDecodeFilter final : public LzFilterReader {
 public:
  BrotliDecodeFilter() : LzFilterReader(FilterNames::kBrotliReader) {}
  ~BrotliDecodeFilter() override;

  STDMETHODIMP Init(IFilterReader* source, PdfObject* params, IUnknown* document, uint32_t flags) override;
  // Damaged data gives E_FAIL once nothing more decodes.
  HRESULT DecodeStep(uint8_t* buffer, uint32_t count, uint32_t* produced) override;

 protected:
  HRESULT ResetCodec() override;

 private:
  BrotliReaderState* state_ = nullptr;
};

// Level is the brotli quality; no Level means quality 11.
class BrotliEncodeFilter final : public LzFilterWriter {
 public:
  BrotliEncodeFilter() : LzFilterWriter(FilterNames::kBrotliWriter, kMaxBrotliLevel, false) {}
  ~BrotliEncodeFilter() override;

  STDMETHODIMP Init(IFilterWriter* sink, PdfObject* params, const ImageFormat* format, uint32_t flags) override;

 protected:
  HRESULT StartCodec() override;
  HRESULT EncodeStep(const uint8_t* data, uint32_t count) override;
  HRESULT FinishCodec() override;
  bool HasCodec() const override { return state_ != nullptr; }

 private:
  BrotliWriterState* state_ = nullptr;
};

}  // namespace qk::pdf
