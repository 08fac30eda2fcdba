// "RunLengthDecode": a length byte L then L + 1 literal bytes (L < 128), or one byte repeated
// 257 - L times (L > 128); 128 ends the data. Data without the end byte ends with its source.
#pragma once

#include "pdf/filters/ByteFilter.h"

namespace qk::pdf {

class RunLengthDecodeFilter final : public ByteFilterReader {
 public:
  RunLengthDecodeFilter() : ByteFilterReader(FilterNames::kRunLength) {}

 protected:
  void ResetState() override {}
  // Decodes the next run into run_, where it waits to be handed out.
  HRESULT Decode(uint8_t* out, uint32_t room, uint32_t* produced) override;

 private:
  uint8_t run_[128];
};

// Runs of three or more equal bytes become repeat runs; the output leaves in 384-byte blocks.
class RunLengthEncodeFilter final : public ByteFilterWriter {
 public:
  RunLengthEncodeFilter() : ByteFilterWriter(FilterNames::kRunLength) {}
  STDMETHODIMP Close() override;

 protected:
  void ResetState() override {
    mode_ = kNothing;
    outCount_ = pendingCount_ = 0;
  }
  HRESULT Encode(const uint8_t* data, uint32_t count) override;

 private:
  enum Mode : int32_t { kNothing = -1, kLiteral = 0, kRepeat = 1 };
  HRESULT Put(const uint8_t* bytes, uint32_t count);
  HRESULT EmitLiteral(const uint8_t* bytes, uint32_t n);
  HRESULT EmitRepeat(uint8_t b, uint32_t n);
  HRESULT EmitPending();

  Mode mode_ = kNothing;
  uint8_t out_[384];
  uint32_t outCount_ = 0;
  uint8_t pending_[130];
  uint32_t pendingCount_ = 0;
};

}  // namespace qk::pdf
