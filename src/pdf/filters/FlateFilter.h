// "FlateDecode" over zlib (zlib-ng in its compatible form where the build has it). Without zlib in
// the build, Init answers kCodecNotImplemented.
#pragma once

#include "pdf/filters/LzFilter.h"

namespace qk::pdf {

struct FlateStream;

class FlateDecodeFilter final : public LzFilterReader {
 public:
  FlateDecodeFilter() : LzFilterReader(FilterNames::kFlateReader) {}
  ~FlateDecodeFilter() override;

  STDMETHODIMP Init(IFilterReader* source, PdfObject* params, IUnknown* document, uint32_t flags) override;
  // Damaged data ends the stream after the bytes that decoded well.
  HRESULT DecodeStep(uint8_t* buffer, uint32_t count, uint32_t* produced) override;

 protected:
  HRESULT ResetCodec() override;

 private:
  FlateStream* stream_ = nullptr;
};

class FlateEncodeFilter final : public LzFilterWriter {
 public:
  FlateEncodeFilter() : LzFilterWriter(FilterNames::kFlateWriter, kMaxFlateLevel, false) {}
  ~FlateEncodeFilter() override;

  STDMETHODIMP Init(IFilterWriter* sink, PdfObject* params, const ImageFormat* format, uint32_t flags) override;

 protected:
  HRESULT StartCodec() override;
  HRESULT EncodeStep(const uint8_t* data, uint32_t count) override;
  HRESULT FinishCodec() override;
  bool HasCodec() const override { return stream_ != nullptr; }

 private:
  FlateStream* stream_ = nullptr;
};

}  // namespace qk::pdf
