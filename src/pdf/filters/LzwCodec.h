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

  // lsbFirst: the codes are read least significant bit first (LzwCodeCheck tells the order).
  HRESULT Start(bool earlyChange, bool lsbFirst = false);
  // kCodecUnsupportedValue for a code above 255 where a string must begin; it stays.
  HRESULT Decode();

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
  bool lsbFirst_ = false;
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

// Follows the codes of a stream in one bit order without decoding them, to tell whether that reading
// holds. A code that no encoder writes (above 255 where a string begins, beyond the next free code
// elsewhere) fails the reading once a whole code follows it; as the last code of the data it may be
// a final code written at another width, and the reading ends there as odd. The end code, or the end
// of the data with fewer bits left than a code takes, ends it as sound; an end code with more than
// two bytes (a line end) after it ends it early: met by chance in a stream written the other way, it
// must not stand against a sound other reading.
class LzwCodeCheck {
 public:
  enum Outcome : uint32_t { kOpen = 0, kFailed = 1, kOddEnd = 2, kEarlyEnd = 3, kSound = 4 };

  void Start(bool earlyChange, bool lsbFirst);
  void Feed(const uint8_t* bytes, uint64_t count);
  void EndData();
  Outcome outcome() const { return outcome_; }
  // How far the reading holds, in bits: to the end of its first impossible code, or of the byte with
  // an early end code; an odd end and a sound reading beyond any position (sound the furthest). While
  // open, as far as it is known to hold.
  uint64_t Reach() const;

  // The order of a stream, once the two readings tell it: the usual one unless it fails and the other
  // holds further, or it ends oddly or early and the other is sound. False while that may change.
  static bool Decide(const LzwCodeCheck& usual, const LzwCodeCheck& other, bool* lsbFirst);

 private:
  void Check(uint32_t code);

  uint32_t bits_ = 0;
  uint32_t pending_ = 0;
  uint64_t read_ = 0;   // bits fed
  uint64_t badAt_ = 0;  // where the first impossible code ends
  uint64_t endAt_ = 0;  // where the byte with the end code ends
  uint32_t badWidth_ = 0;
  bool bad_ = false;
  bool first_ = true;  // a string begins with the next code
  bool lsbFirst_ = false;
  Outcome outcome_ = kOpen;
  uint32_t width_ = 9;
  uint32_t next_ = 258;
  uint32_t limit_ = 511;
  uint32_t earlyChange_ = 1;
};

}  // namespace qk::pdf
