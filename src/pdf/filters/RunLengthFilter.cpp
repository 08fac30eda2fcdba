/*
 * Converts between plain bytes and length-prefixed runs. The decoder expands one run per call into
 * run_ and leaves it there through waitingData_ and waiting_. The encoder gathers bytes in
 * pending_ as a literal, switches to a repeat on three equal bytes, and sends finished runs
 * through Put, which batches them for the sink. Its state lasts across Encode calls, so a run may
 * span them, and Close must be called to flush the rest and write the end byte.
 */
#include "pdf/filters/RunLengthFilter.h"

#include <cstring>

namespace qk::pdf {
namespace {

constexpr uint8_t kEndOfData = 128;
constexpr uint32_t kMaxRun = 128;

}  // namespace

// The output arguments go unused and *produced stays 0, as the bytes are handed over in run_.
// waiting_ must be 0 on entry, because a literal is appended at that offset.
HRESULT RunLengthDecodeFilter::Decode(uint8_t*, uint32_t, uint32_t* produced) {
  *produced = 0;
  uint8_t length = 0;
  HRESULT hr = NextByte(&length);
  if (FAILED(hr)) return hr;
  if (length == kEndOfData) {
    ended_ = true;
    return S_OK;
  }
  waitingData_ = run_;
  if (length > kEndOfData) {
    uint8_t b = 0;
    hr = NextByte(&b);
    if (FAILED(hr)) return hr;
    // 129 gives 128 copies and 255 gives 2, so a repeat fits run_.
    waiting_ = 257u - length;
    std::memset(run_, b, waiting_);
    return S_OK;
  }
  // A literal cut off by the end of the source hands out what it has.
  uint32_t need = length + 1u;
  // A literal may span several fills of the input buffer, so it is copied piece by piece.
  while (need) {
    hr = Fill();
    if (FAILED(hr)) {
      if (hr == kFilterEndOfData) ended_ = true;
      return waiting_ ? S_OK : hr;
    }
    const uint32_t n = size_ - pos_ < need ? size_ - pos_ : need;
    std::memcpy(run_ + waiting_, input_ + pos_, n);
    pos_ += n;
    waiting_ += n;
    need -= n;
  }
  return S_OK;
}

HRESULT RunLengthEncodeFilter::Put(const uint8_t* bytes, uint32_t count) {
  while (count) {
    const uint32_t n = sizeof out_ - outCount_ < count ? sizeof out_ - outCount_ : count;
    std::memcpy(out_ + outCount_, bytes, n);
    outCount_ += n;
    bytes += n;
    count -= n;
    // A full block leaves at once, so each call starts with room in out_.
    if (outCount_ == sizeof out_) {
      outCount_ = 0;
      HRESULT hr = WriteSink(out_, sizeof out_);
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

// n must be 2 to 128, giving length bytes 255 down to 129; 1 would wrap to 0 and read as a
// literal.
HRESULT RunLengthEncodeFilter::EmitRepeat(uint8_t b, uint32_t n) {
  const uint8_t run[2] = {static_cast<uint8_t>(257 - n), b};
  return Put(run, 2);
}

HRESULT RunLengthEncodeFilter::EmitLiteral(const uint8_t* bytes, uint32_t n) {
  // Two equal bytes take two bytes as a repeat but three as a literal.
  if (n == 2 && bytes[0] == bytes[1]) return EmitRepeat(bytes[0], 2);
  const uint8_t length = static_cast<uint8_t>(n - 1);
  HRESULT hr = Put(&length, 1);
  return FAILED(hr) ? hr : Put(bytes, n);
}

HRESULT RunLengthEncodeFilter::EmitPending() {
  HRESULT hr = S_OK;
  if (mode_ == kRepeat) {
    hr = EmitRepeat(pending_[0], pendingCount_);
  } else if (mode_ == kLiteral) {
    // A literal may have grown to 129 bytes, one more than a run can hold; it then leaves as 128
    // and 1.
    if (pendingCount_ > kMaxRun) {
      hr = EmitLiteral(pending_, kMaxRun);
      if (SUCCEEDED(hr)) hr = EmitLiteral(pending_ + kMaxRun, pendingCount_ - kMaxRun);
    } else {
      hr = EmitLiteral(pending_, pendingCount_);
    }
  }
  mode_ = kNothing;
  pendingCount_ = 0;
  return hr;
}

HRESULT RunLengthEncodeFilter::Encode(const uint8_t* data, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t b = data[i];
    HRESULT hr = S_OK;
    switch (mode_) {
      case kNothing:
        pending_[0] = b;
        pendingCount_ = 1;
        mode_ = kLiteral;
        break;
      case kLiteral:
        pending_[pendingCount_++] = b;
        if (pendingCount_ >= 3 && pending_[pendingCount_ - 2] == b && pending_[pendingCount_ - 3] == b) {
          // For A B B B the count is 4: the literal A is written and the three Bs start a repeat.
          if (pendingCount_ > 3) hr = EmitLiteral(pending_, pendingCount_ - 3);
          pending_[0] = pending_[1] = pending_[2] = b;
          pendingCount_ = 3;
          mode_ = kRepeat;
        } else if (pendingCount_ == kMaxRun + 2) {
          // pending_ is full at 130 bytes. The last two are kept back, since they may be the start
          // of a repeat.
          hr = EmitLiteral(pending_, kMaxRun);
          pending_[0] = pending_[kMaxRun];
          pending_[1] = pending_[kMaxRun + 1];
          pendingCount_ = 2;
        }
        break;
      case kRepeat:
        // A repeat that has reached 128 is closed even if the same byte follows; that byte starts
        // a new literal.
        if (b != pending_[0] || pendingCount_ == kMaxRun) {
          hr = EmitRepeat(pending_[0], pendingCount_);
          pending_[0] = b;
          pendingCount_ = 1;
          mode_ = kLiteral;
        } else {
          ++pendingCount_;
        }
        break;
    }
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

STDMETHODIMP RunLengthEncodeFilter::Close() {
  HRESULT hr = EmitPending();
  const uint8_t end = kEndOfData;
  if (SUCCEEDED(hr)) hr = Put(&end, 1);
  if (SUCCEEDED(hr)) hr = WriteSink(out_, outCount_);
  // The state is cleared on failure too, and hr goes on to CloseSink.
  ResetState();
  return CloseSink(hr);
}

}  // namespace qk::pdf
