/*
 * Turns base-85 text into bytes and bytes into lines of base-85 text. Decode writes groups
 * straight to the caller while five plain digits lie together in the buffer; whitespace inside a
 * group, "z", the end mark and short groups go to DecodeGroup, which leaves up to four bytes
 * waiting in group_. The encoder carries an unfinished group and line from one Encode call to the
 * next, so Close must follow the last Encode to write them out with the end mark.
 */
#include "pdf/filters/Ascii85Filter.h"

#include <cstring>

namespace qk::pdf {
namespace {

constexpr uint8_t kFirstDigit = '!';
constexpr uint8_t kLastDigit = 'u';
// A partial group counts its first missing digit as 223 and the others as 0; for every group an
// encoder writes this gives the bytes that padding with "u" gives.
constexpr uint32_t kFirstMissingDigit = 223;

void PutGroup(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

}  // namespace

HRESULT Ascii85DecodeFilter::DecodeGroup() {
  // Fast path: five plain digits in the buffer.
  if (size_ - pos_ >= 5) {
    const uint8_t* p = input_ + pos_;
    bool plain = true;
    uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
      plain &= p[i] >= kFirstDigit && p[i] <= kLastDigit;
      // A byte below "!" wraps in the cast, which does no harm: plain is then false and the value
      // is dropped.
      value = value * 85 + static_cast<uint8_t>(p[i] - kFirstDigit);
    }
    if (plain) {
      pos_ += 5;
      PutGroup(group_, value);
      waitingData_ = group_;
      waiting_ = 4;
      return S_OK;
    }
  }
  uint8_t c = 0;
  HRESULT hr = NextNonWhite(&c);
  if (FAILED(hr)) return hr;
  if (c == 'z') {
    std::memset(group_, 0, 4);
    waitingData_ = group_;
    waiting_ = 4;
    return S_OK;
  }
  if (c == '~') {
    // The result is ignored, so a source that stops right after "~" still ends normally.
    NextNonWhite(&c);  // normally the ">" of "~>"
    ended_ = true;
    return S_OK;
  }
  // "z" stands for four zeros only as the first character of a group; from here on it counts as a
  // digit.
  uint32_t digits[5] = {static_cast<uint8_t>(c - kFirstDigit)};
  uint32_t k = 1;
  for (; k < 5; ++k) {
    hr = NextNonWhite(&c);
    if (FAILED(hr)) {
      if (hr != kFilterEndOfData) return hr;  // the partial group is dropped with the failure
      break;
    }
    if (c == '~') {
      NextNonWhite(&c);
      break;
    }
    digits[k] = static_cast<uint8_t>(c - kFirstDigit);
  }
  if (k < 5) {
    ended_ = true;
    digits[k] = kFirstMissingDigit;
    for (uint32_t i = k + 1; i < 5; ++i) digits[i] = 0;
  }
  uint32_t value = 0;
  for (uint32_t d : digits) value = value * 85 + d;
  PutGroup(group_, value);
  waitingData_ = group_;
  // k digits carry k - 1 bytes, so a lone digit gives none. Digits 24 and 63 are filled up with
  // 223, 0, 0 to 0x4D136292, of which only 0x4D is handed out.
  waiting_ = k < 5 ? k - 1 : 4;
  return S_OK;
}

HRESULT Ascii85DecodeFilter::Decode(uint8_t* out, uint32_t room, uint32_t* produced) {
  // Whole groups straight into the output while the buffer holds plain digits.
  uint32_t n = 0;
  while (room - n >= 4) {
    while (pos_ < size_ && IsWhite(input_[pos_])) ++pos_;
    // Whitespace before a group is skipped first, so line breaks between groups do not force the
    // slow path.
    if (size_ - pos_ < 5) break;
    const uint8_t* p = input_ + pos_;
    uint32_t value = 0;
    bool plain = true;
    for (int i = 0; i < 5; ++i) {
      plain &= p[i] >= kFirstDigit && p[i] <= kLastDigit;
      value = value * 85 + static_cast<uint8_t>(p[i] - kFirstDigit);
    }
    if (!plain) break;
    PutGroup(out + n, value);
    pos_ += 5;
    n += 4;
  }
  *produced = n;
  // With nothing written, even because room is below 4, DecodeGroup moves the input on: S_OK with
  // *produced at 0 then means that bytes may be waiting or the data has ended.
  return n ? S_OK : DecodeGroup();
}

void Ascii85EncodeFilter::AppendGroup(uint32_t digits, bool allowZ) {
  const uint32_t value = (uint32_t{group_[0]} << 24) | (uint32_t{group_[1]} << 16) | (uint32_t{group_[2]} << 8) | group_[3];
  if (allowZ && value == 0) {
    line_[lineLength_++] = 'z';
    return;
  }
  uint8_t text[5];
  uint32_t v = value;
  for (int i = 4; i >= 0; --i) {
    text[i] = static_cast<uint8_t>(v % 85 + kFirstDigit);
    v /= 85;
  }
  std::memcpy(line_ + lineLength_, text, digits);
  lineLength_ += digits;
}

HRESULT Ascii85EncodeFilter::Encode(const uint8_t* data, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    group_[groupCount_++] = data[i];
    if (groupCount_ < 4) continue;
    groupCount_ = 0;
    AppendGroup(5, true);
    // A line holds at most 63 characters before a group, so five digits bring it to 68 and the
    // line feed to 69.
    if (lineLength_ >= kLineBreakAt) {
      line_[lineLength_++] = '\n';
      HRESULT hr = WriteSink(line_, lineLength_);
      lineLength_ = 0;
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

STDMETHODIMP Ascii85EncodeFilter::Close() {
  if (groupCount_) {
    std::memset(group_ + groupCount_, 0, 4 - groupCount_);
    // One to three bytes become two to four digits. "z" is barred here because it would decode to
    // four bytes; a single zero byte is written as "!!".
    AppendGroup(groupCount_ + 1, false);
    groupCount_ = 0;
  }
  std::memcpy(line_ + lineLength_, "~>\n", 3);
  HRESULT hr = WriteSink(line_, lineLength_ + 3);
  lineLength_ = 0;
  return CloseSink(hr);
}

}  // namespace qk::pdf
