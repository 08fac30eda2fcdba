// "LZWDecode": the LZW codec of this library behind the common LZ stage.
#pragma once

#include "pdf/filters/LzFilter.h"

namespace qk::pdf {

class LzwDecoder;
class LzwEncoder;

class LzwDecodeFilter final : public LzFilterReader {
 public:
  LzwDecodeFilter() : LzFilterReader(FilterNames::kLzwReader) {}
  ~LzwDecodeFilter() override;

  // Bytes decoded before a bad code are handed out first; the failure comes with the next call.
  HRESULT DecodeStep(uint8_t* buffer, uint32_t count, uint32_t* produced) override;

 protected:
  HRESULT ResetCodec() override;

 private:
  // Reads ahead to tell the bit order and starts the codec on it; the bytes read stay in the input
  // buffer for the codec, or the source is reset when they did not fit.
  HRESULT StartInBitOrder();

  LzwDecoder* decoder_ = nullptr;
  bool started_ = false;
};

class LzwEncodeFilter final : public LzFilterWriter {
 public:
  LzwEncodeFilter() : LzFilterWriter(FilterNames::kLzwWriter, kNoLevelCap, true) {}
  ~LzwEncodeFilter() override;

 protected:
  HRESULT StartCodec() override;
  HRESULT EncodeStep(const uint8_t* data, uint32_t count) override;
  HRESULT FinishCodec() override;
  bool HasCodec() const override { return encoder_ != nullptr; }

 private:
  // Runs the encoder step (Encode or Finish), writing every full output buffer to the sink.
  template <typename Step>
  HRESULT Drive(Step step);

  LzwEncoder* encoder_ = nullptr;
};

}  // namespace qk::pdf
