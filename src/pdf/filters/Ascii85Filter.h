// "ASCII85Decode": groups of five digits ("!" to "u") for four bytes, "z" for four zero bytes, "~>"
// ending the data. The reader takes any byte as a digit; a source that ends in the middle of a group
// ends it as "~>" would.
#pragma once

#include "pdf/filters/ByteFilter.h"

namespace qk::pdf {

class Ascii85DecodeFilter final : public ByteFilterReader {
 public:
  Ascii85DecodeFilter() : ByteFilterReader(FilterNames::kAscii85) {}

 protected:
  void ResetState() override {}
  HRESULT Decode(uint8_t* out, uint32_t room, uint32_t* produced) override;

 private:
  // Reads the next group and leaves its bytes waiting; the source's failure or end when it has none.
  HRESULT DecodeGroup();

  uint8_t group_[4] = {};
};

// Lines of 64 to 68 characters; every encoding ends with "~>" and a line feed.
class Ascii85EncodeFilter final : public ByteFilterWriter {
 public:
  Ascii85EncodeFilter() : ByteFilterWriter(FilterNames::kAscii85) {}
  STDMETHODIMP Close() override;

 protected:
  void ResetState() override { groupCount_ = lineLength_ = 0; }
  HRESULT Encode(const uint8_t* data, uint32_t count) override;

 private:
  static constexpr uint32_t kLineBreakAt = 64;
  void AppendGroup(uint32_t digits, bool allowZ);

  uint8_t group_[4] = {};
  uint32_t groupCount_ = 0;  // 0-4
  uint8_t line_[80];         // up to 68 characters, "~>" and a line feed
  uint32_t lineLength_ = 0;
};

}  // namespace qk::pdf
