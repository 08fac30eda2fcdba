// "ASCIIHexDecode": two hexadecimal digits per byte, whitespace ignored, ">" (or any other byte that
// is not a digit, or the end of the source) ending the data.
#pragma once

#include "pdf/filters/ByteFilter.h"

namespace qk::pdf {

class AsciiHexDecodeFilter final : public ByteFilterReader {
 public:
  AsciiHexDecodeFilter() : ByteFilterReader(FilterNames::kAsciiHex) {}

 protected:
  void ResetState() override { halfPending_ = false; }
  HRESULT Decode(uint8_t* out, uint32_t room, uint32_t* produced) override;

 private:
  bool halfPending_ = false;
  uint8_t half_ = 0;  // the high half of the byte being read
};

// Uppercase digits, 64 to a line, ">" at the end.
class AsciiHexEncodeFilter final : public ByteFilterWriter {
 public:
  AsciiHexEncodeFilter() : ByteFilterWriter(FilterNames::kAsciiHex) {}
  STDMETHODIMP Close() override;

 protected:
  void ResetState() override { lineBytes_ = 0; }
  HRESULT Encode(const uint8_t* data, uint32_t count) override;

 private:
  static constexpr uint32_t kBytesPerLine = 32;
  uint8_t line_[2 * kBytesPerLine + 1];  // the digits and a line feed
  uint32_t lineBytes_ = 0;               // input bytes in the line, 0-32
};

}  // namespace qk::pdf
