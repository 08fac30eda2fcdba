// The LZW codec of "LZWDecode": codes written most significant bit first, clear code 256, end code
// 257, widths 9 to 12 bits that grow one code early when EarlyChange is 1. The encoder looks codes up
// in a direct 4096 x 256 table (one probe per byte); the decoder keeps prefix, length and last byte
// per code so that a string is assembled back to front in one pass. It also keeps where each code's
// string last appeared whole in the output: while that is inside the output of the running call the
// string is copied from there instead.
//
// Both are driven by their caller: it sets the input and output fields, calls Encode/Decode and acts
// on the report: kCodecNeedInput (supply input), kCodecNeedOutput (take the output, reset the count),
// kCodecEndMarker (done).
#pragma once

#include <cstdint>

#include "platform/ComBase.h"

namespace qk::pdf {

class LzwEncoder {
 public:
  LzwEncoder() = default;
  ~LzwEncoder();
  LzwEncoder(const LzwEncoder&) = delete;
  LzwEncoder& operator=(const LzwEncoder&) = delete;

  // earlyChange: 0, or 1 for anything else. kCodecOutOfMemory when the table cannot be had.
  HRESULT Start(int32_t earlyChange);
  HRESULT Encode();
  // Writes the last string and the end code; later calls only flush.
  HRESULT Finish();

  const uint8_t* input = nullptr;
  uint64_t inputSize = 0;
  uint64_t inputPos = 0;
  uint8_t* output = nullptr;
  uint64_t outputCapacity = 0;
  uint64_t outputCount = 0;

 private:
  enum State : int32_t { kNotStarted = 0, kClear = 1, kEncode = 2, kFlush = 3, kFinished = 4 };

  void PutCode(uint32_t code);

  uint16_t* table_ = nullptr;  // [string code][byte] -> code, 0xFFFF none
  uint64_t bits_ = 0;          // pending bits, filled from the most significant bit
  uint32_t pending_ = 0;       // number of pending bits
  uint32_t width_ = 9;
  State state_ = kNotStarted;
  State afterFlush_ = kEncode;
  bool finishing_ = false;
  uint32_t current_ = 256;  // code of the current string, 256 none
  uint32_t next_ = 258;
  uint32_t earlyChange_ = 1;
  uint32_t limit_ = 512;  // the next code at which the width grows
};

class LzwDecoder {
 public:
  LzwDecoder() = default;
  ~LzwDecoder();
  LzwDecoder(const LzwDecoder&) = delete;
  LzwDecoder& operator=(const LzwDecoder&) = delete;

  HRESULT Start(bool earlyChange);
  // kCodecUnsupportedValue for a code above 255 where a string must begin; it stays.
  HRESULT Decode();
  // Tells the decoder that no input follows what it was given: the bit order is then decided on the
  // bytes it has, and the next Decode hands out what they hold.
  void EndInput() { inputEnded_ = true; }
  bool InputEnded() const { return inputEnded_; }

  uint8_t* output = nullptr;
  uint64_t outputCapacity = 0;
  uint64_t outputCount = 0;
  const uint8_t* input = nullptr;
  uint64_t inputSize = 0;
  uint64_t inputPos = 0;

 private:
  enum State : int32_t { kNotStarted = 0, kFirstCode = 1, kNextCode = 2, kEnded = 3, kFailed = 4 };

  void ClearTable();
  HRESULT DecodeCodes(uint64_t startCount, uint64_t startTotal);
  // The run of codes while input, output room and state need no checks; stops before a clear or
  // end code.
  template <bool kLsbFirst>
  void DecodeFast(uint64_t startCount, uint64_t startTotal);
  // Decides the bit order from the first bytes of the stream, which it keeps to be decoded after:
  // false until enough of them have come.
  bool DetectBitOrder();
  // Decodes the kept first bytes, then the input.
  HRESULT DecodeKeptThenInput(uint64_t startCount, uint64_t startTotal);

  uint32_t* prefix_ = nullptr;  // per code: the code of the string without its last byte
  uint32_t* length_ = nullptr;  // per code: string length
  uint64_t* where_ = nullptr;   // per code: output position (counted over all calls) of its string
  uint8_t* last_ = nullptr;     // per code: last byte
  uint8_t* scratch_ = nullptr;  // the string of the current code when the output cannot take it whole
  uint32_t stringLeft_ = 0;     // bytes of scratch_ still to hand out
  uint32_t stringPos_ = 0;
  // Bit accumulator: most significant bit first, the newest byte at the bottom; least significant bit
  // first, the newest byte above the pending bits.
  uint32_t bits_ = 0;
  bool orderKnown_ = false;
  bool lsbFirst_ = false;
  bool inputEnded_ = false;
  static constexpr uint32_t kLookAhead = 32;  // bytes read both ways to tell the bit order
  uint8_t firstBytes_[kLookAhead] = {};
  uint32_t firstCount_ = 0;  // first bytes kept
  uint32_t firstUsed_ = 0;   // of them, decoded
  uint32_t pending_ = 0;
  uint32_t width_ = 9;
  State state_ = kNotStarted;
  uint32_t previous_ = 0;
  uint64_t previousAt_ = 0;  // output position of the previous code's string
  uint64_t total_ = 0;       // bytes handed out before the running call
  uint32_t next_ = 258;
  uint32_t earlyChange_ = 1;
  uint32_t limit_ = 511;
  uint8_t firstByte_ = 0;  // first byte of the last string
};

}  // namespace qk::pdf
