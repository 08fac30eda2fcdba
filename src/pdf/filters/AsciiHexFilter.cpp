/*
 * Converts between bytes and hexadecimal text, keeping unfinished work between calls: the decoder
 * a single high digit, the encoder a partly filled line. Close must follow the last Encode, as it
 * writes that line and the end mark.
 */
#include "pdf/filters/AsciiHexFilter.h"

namespace qk::pdf {
namespace {

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

HRESULT AsciiHexDecodeFilter::Decode(uint8_t* out, uint32_t room, uint32_t* produced) {
  uint32_t n = 0;
  while (n < room) {
    uint8_t c = 0;
    const HRESULT hr = NextByte(&c);
    int digit = -1;
    if (FAILED(hr)) {
      // Bytes decoded before a real failure are still reported through *produced.
      if (hr != kFilterEndOfData) {
        *produced = n;
        return hr;
      }
      // A source that ends without ">" ends the data as ">" would.
    } else if (IsWhite(c)) {
      continue;
    } else {
      digit = HexValue(c);
    }
    if (digit < 0) {
      ended_ = true;
      // An odd last digit counts as the high half, so "4>" gives 0x40. The loop condition
      // guarantees room for this byte.
      if (halfPending_) out[n++] = static_cast<uint8_t>(half_ << 4);
      halfPending_ = false;
      break;
    }
    if (halfPending_) {
      out[n++] = static_cast<uint8_t>((half_ << 4) | digit);
      halfPending_ = false;
    } else {
      half_ = static_cast<uint8_t>(digit);
      halfPending_ = true;
    }
  }
  *produced = n;
  return S_OK;
}

HRESULT AsciiHexEncodeFilter::Encode(const uint8_t* data, uint32_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < count; ++i) {
    line_[2 * lineBytes_] = static_cast<uint8_t>(kDigits[data[i] >> 4]);
    line_[2 * lineBytes_ + 1] = static_cast<uint8_t>(kDigits[data[i] & 15]);
    if (++lineBytes_ == kBytesPerLine) {
      line_[2 * kBytesPerLine] = '\n';
      // Cleared before the write, so the next byte starts a fresh line even if the sink fails.
      lineBytes_ = 0;
      HRESULT hr = WriteSink(line_, sizeof line_);
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

STDMETHODIMP AsciiHexEncodeFilter::Close() {
  // A full line has already been written, so at most 31 bytes are left and the mark fits; empty
  // input gives just ">".
  line_[2 * lineBytes_] = '>';
  HRESULT hr = WriteSink(line_, 2 * lineBytes_ + 1);
  lineBytes_ = 0;
  return CloseSink(hr);
}

}  // namespace qk::pdf
