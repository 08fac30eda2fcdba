/*
 * Packs bytes into LZW codes, unpacks them, and tells from the codes alone in which bit order a
 * stream was written. The encoder is a state machine: codes go through PutCode into a 64-bit
 * accumulator, which the flush state drains before the next step. The decoder runs DecodeFast
 * while room and input are ample and leaves the edges, clear codes and end codes to DecodeCodes.
 * All three classes must widen codes at the same point of the stream, so their limits have to
 * change together.
 */
#include "pdf/filters/LzwCodec.h"

#include <cstring>

#include "pdf/filters/FilterInterfaces.h"
#include "qkcrt/QKMemory.h"

namespace qk::pdf {
namespace {

constexpr uint32_t kClearCode = 256;
constexpr uint32_t kEndCode = 257;
constexpr uint32_t kFirstFreeCode = 258;
constexpr uint32_t kTableSize = 4096;
constexpr uint32_t kMaxWidth = 12;
constexpr uint16_t kNoEntry = 0xFFFF;

}  // namespace

// ---- encoder

LzwEncoder::~LzwEncoder() { qk_free(table_); }

// The table takes 4096 * 256 * 2 bytes (2 MiB) and is kept for later runs. Its contents are wiped
// in the clear state, which also makes the first Encode write a clear code.
HRESULT LzwEncoder::Start(int32_t earlyChange) {
  if (!table_) {
    table_ = static_cast<uint16_t*>(qk_malloc(int64_t{kTableSize} * 256 * sizeof(uint16_t)));
    if (!table_) return kCodecOutOfMemory;
  }
  state_ = kClear;
  afterFlush_ = kEncode;
  finishing_ = false;
  width_ = 9;
  current_ = kClearCode;
  bits_ = 0;
  pending_ = 0;
  earlyChange_ = earlyChange == 0 ? 0 : 1;
  return S_OK;
}

// Places the code right below the pending bits: a 9-bit code with 3 bits pending is shifted left
// by 52. pending_ + width_ must not exceed 64.
void LzwEncoder::PutCode(uint32_t code) {
  bits_ |= static_cast<uint64_t>(code) << (64 - pending_ - width_);
  pending_ += width_;
}

HRESULT LzwEncoder::Encode() {
  for (;;) {
    switch (state_) {
      case kNotStarted: return kCodecNotInitialized;
      case kFinished: return kCodecEndMarker;
      case kClear:
        // Written at the old width, 12 bits after a full table, because the decoder drops to 9
        // only once it has read this code.
        PutCode(kClearCode);
        width_ = 9;
        next_ = kFirstFreeCode;
        // One above the decoder's limit, since the decoder enters each string one code later. With
        // early change the encoder widens after assigning 511 (next_ is 512), and the decoder, on
        // the same code, after entering 510 (next_ is 511).
        limit_ = 513 - earlyChange_;
        current_ = kClearCode;
        std::memset(table_, 0xFF, size_t{kTableSize} * 256 * sizeof(uint16_t));
        state_ = kFlush;
        afterFlush_ = kEncode;
        break;
      case kFlush:
        // When the output is full the state stays kFlush, so the next call goes on with the same
        // byte. Up to 7 bits remain and join the next code.
        while (pending_ >= 8) {
          if (outputCount == outputCapacity) return kCodecNeedOutput;
          output[outputCount++] = static_cast<uint8_t>(bits_ >> 56);
          bits_ <<= 8;
          pending_ -= 8;
        }
        state_ = afterFlush_;
        break;
      // Input 65 66 65 66 65 gives 65 (258 becomes 65 66), 66 (259 becomes 66 65) and 258 (260
      // becomes 65 66 65); Finish writes the last 65.
      case kEncode: {
        while (inputPos < inputSize) {
          const uint8_t b = input[inputPos++];
          if (current_ == kClearCode) {
            current_ = b;
            continue;
          }
          uint16_t& entry = table_[current_ * 256 + b];
          if (entry != kNoEntry) {
            current_ = entry;
            continue;
          }
          PutCode(current_);
          entry = static_cast<uint16_t>(next_);
          const uint32_t assigned = next_++;
          if (assigned == kTableSize - 1) {
            // The table is full: the byte goes out as a code of its own and a new table begins.
            PutCode(b);
            afterFlush_ = kClear;
          } else {
            current_ = b;
            if (next_ == limit_ && width_ < kMaxWidth) {
              ++width_;
              limit_ = (1u << width_) - earlyChange_ + 1;
            }
            afterFlush_ = kEncode;
          }
          state_ = kFlush;
          break;
        }
        if (state_ == kEncode) return kCodecNeedInput;
        break;
      }
    }
  }
}

// Call it once Encode has asked for input, so that the clear code and earlier codes are already
// out. If the output fills up, repeat the call: finishing_ keeps the last codes from being added
// twice.
HRESULT LzwEncoder::Finish() {
  if (state_ == kNotStarted) return kCodecNotInitialized;
  if (!finishing_) {
    finishing_ = true;
    if (current_ != kClearCode) {
      PutCode(current_);
      // The decoder adds a table entry for this code before it reads the end code, so the width
      // may grow here as it would after an assigned code.
      if (next_ + 1 == limit_ && width_ < kMaxWidth) ++width_;
    }
    PutCode(kEndCode);
    // Rounds up to whole bytes, 21 bits to 24; the unused low bits of the accumulator are zero and
    // pad the last byte.
    pending_ = (pending_ + 7) & ~7u;
    state_ = kFlush;
    afterFlush_ = kFinished;
  }
  return Encode();
}

// ---- decoder

LzwDecoder::~LzwDecoder() { qk_free(prefix_); }

// The block and its 256 single-byte entries are made once and outlive clears, since new entries
// begin at 258. total_ runs on over a restart: positions left in where_ then stay older than the
// new output and are not mistaken for it.
HRESULT LzwDecoder::Start(bool earlyChange, bool lsbFirst) {
  if (!prefix_) {
    // prefix, length, position, last byte and scratch in one block (73728 bytes)
    uint8_t* block = static_cast<uint8_t*>(qk_malloc(kTableSize * (4 + 4 + 8 + 1 + 1)));
    if (!block) return kCodecOutOfMemory;
    prefix_ = reinterpret_cast<uint32_t*>(block);
    length_ = prefix_ + kTableSize;
    where_ = reinterpret_cast<uint64_t*>(block + kTableSize * 8);
    last_ = block + kTableSize * 16;
    scratch_ = last_ + kTableSize;
    std::memset(where_, 0xFF, kTableSize * sizeof(uint64_t));  // nowhere
    for (uint32_t c = 0; c < 256; ++c) {
      prefix_[c] = 0;
      length_[c] = 1;
      last_[c] = static_cast<uint8_t>(c);
    }
    length_[kClearCode] = length_[kEndCode] = 0;
  }
  earlyChange_ = earlyChange ? 1 : 0;
  ClearTable();
  bits_ = 0;
  pending_ = 0;
  lsbFirst_ = lsbFirst;
  stringLeft_ = 0;
  stringPos_ = 0;
  state_ = kFirstCode;
  return S_OK;
}

// Old entries are not wiped; with next_ back at 258, codes from there on count as unknown until
// they are entered again.
void LzwDecoder::ClearTable() {
  next_ = kFirstFreeCode;
  width_ = 9;
  limit_ = 512 - earlyChange_;
}

// Output positions count every byte handed out; position p is at output[p - startTotal + startCount]
// while the running call (which keeps one output buffer) has written it.
HRESULT LzwDecoder::Decode() {
  const uint64_t startCount = outputCount;
  const uint64_t startTotal = total_;
  const HRESULT hr = DecodeCodes(startCount, startTotal);
  total_ = startTotal + (outputCount - startCount);
  return hr;
}

namespace {

// Copies the string of code c (length bytes, assembled back to front through the prefixes).
inline void WalkString(uint8_t* target, uint32_t length, uint32_t c, const uint32_t* prefix, const uint8_t* last) {
  while (length > 0) {
    target[--length] = last[c];
    c = prefix[c];
  }
}

// Enters the previous string and the first byte of the current one as the next code while the
// table has room; the codes widen when they reach the limit.
inline void AddCode(uint32_t* prefix, uint8_t* last, uint32_t* lengths, uint64_t* where, uint32_t previous,
                    uint64_t previousAt, uint8_t first, uint32_t& next, uint32_t& width, uint32_t& limit,
                    uint32_t earlyChange) {
  if (next >= kTableSize) return;
  // The new string also stands in the output at the previous string's place, as the current
  // string's first byte comes right behind it.
  prefix[next] = previous;
  last[next] = first;
  lengths[next] = lengths[previous] + 1;
  where[next] = previousAt;
  ++next;
  if (next == limit && width < kMaxWidth) {
    ++width;
    limit = (1u << width) - earlyChange;
  }
}

// Copies a string that the output holds earlier on. Short ones move as two 8-byte words, loaded
// before they are stored: the bytes past the string are rewritten by the strings that follow, and
// the caller leaves at least kTableSize bytes of room.
inline void CopyEarlier(uint8_t* target, const uint8_t* source, uint32_t length) {
  // Source and target may be less than 16 bytes apart, hence both loads come first. A longer
  // string ends at or before the target, so memcpy sees no overlap.
  if (length <= 16) {
    uint64_t a, b;
    std::memcpy(&a, source, 8);
    std::memcpy(&b, source + 8, 8);
    std::memcpy(target, &a, 8);
    std::memcpy(target + 8, &b, 8);
  } else {
    std::memcpy(target, source, length);
  }
}

}  // namespace

template <bool kLsbFirst>
void LzwDecoder::DecodeFast(uint64_t startCount, uint64_t startTotal) {
  // Locals: stores through the output bytes could alias the members.
  uint8_t* const out = output;
  const uint64_t capacity = outputCapacity;
  uint64_t count = outputCount;
  const uint8_t* const in = input;
  const uint64_t inSize = inputSize;
  uint64_t inPos = inputPos;
  uint32_t bits = bits_, pending = pending_, width = width_, next = next_, limit = limit_;
  uint32_t previous = previous_;
  uint64_t previousAt = previousAt_;
  uint8_t firstByte = firstByte_;
  uint32_t* const prefix = prefix_;
  uint32_t* const lengths = length_;
  uint64_t* const where = where_;
  uint8_t* const last = last_;
  // This may wrap below zero; the unsigned sums made with it still come out right.
  const uint64_t base = startTotal - startCount;  // position = index + base
  // Two input bytes complete any code; the longest string is below kTableSize bytes.
  while (capacity - count >= kTableSize && inSize - inPos >= 2) {
    while (pending < width) {
      if (kLsbFirst)
        bits |= static_cast<uint32_t>(in[inPos++]) << pending;
      else
        bits = (bits << 8) | in[inPos++];
      pending += 8;
    }
    const uint32_t mask = (1u << width) - 1;
    const uint32_t code = kLsbFirst ? bits & mask : (bits >> (pending - width)) & mask;
    if (code == kClearCode || code == kEndCode) break;  // left unread for the general loop
    if (kLsbFirst) bits >>= width;
    pending -= width;
    uint8_t* const target = out + count;
    const uint64_t at = count + base;
    uint32_t length;
    uint32_t stringCode = code;
    if (code < 256) {
      *target = static_cast<uint8_t>(code);
      length = 1;
    } else {
      // A code beyond the table is taken as the next code: the previous string and its first byte.
      const bool known = code < next;
      const uint32_t source = known ? code : previous;
      const uint32_t copied = lengths[source];
      const uint64_t from = where[source];
      // One unsigned comparison tests both ends: a place before this call, or the nowhere value,
      // gives a huge difference and fails.
      if (from - startTotal < count - startCount)
        CopyEarlier(target, out + (from - base), copied);
      else
        WalkString(target, copied, source, prefix, last);
      length = copied;
      // After 65, code 258 is not entered yet: it yields 65 and firstByte 65, and AddCode then
      // enters exactly that string as 258.
      if (!known) {
        target[length++] = firstByte;
        stringCode = next;
      }
      where[source] = at;
    }
    const uint8_t first = *target;
    AddCode(prefix, last, lengths, where, previous, previousAt, first, next, width, limit, earlyChange_);
    if (stringCode < next) where[stringCode] = at;
    previous = stringCode;
    previousAt = at;
    firstByte = first;
    count += length;
  }
  outputCount = count;
  inputPos = inPos;
  bits_ = bits;
  pending_ = pending;
  width_ = width;
  next_ = next;
  limit_ = limit;
  previous_ = previous;
  previousAt_ = previousAt;
  firstByte_ = firstByte;
}

HRESULT LzwDecoder::DecodeCodes(uint64_t startCount, uint64_t startTotal) {
  for (;;) {
    if (stringLeft_) {
      const uint64_t room = outputCapacity - outputCount;
      const uint32_t n = room < stringLeft_ ? static_cast<uint32_t>(room) : stringLeft_;
      std::memcpy(output + outputCount, scratch_ + stringPos_, n);
      outputCount += n;
      stringPos_ += n;
      stringLeft_ -= n;
      if (stringLeft_) return kCodecNeedOutput;
    }
    switch (state_) {
      case kNotStarted: return kCodecNotInitialized;
      case kEnded: return kCodecEndMarker;
      case kFailed: return kCodecUnsupportedValue;
      default: break;
    }
    // Takes codes in bulk; the code below handles a single one where DecodeFast had to stop, then
    // the loop tries it again.
    if (state_ == kNextCode) {
      if (lsbFirst_)
        DecodeFast<true>(startCount, startTotal);
      else
        DecodeFast<false>(startCount, startTotal);
    }
    if (outputCount == outputCapacity) return kCodecNeedOutput;
    while (pending_ < width_) {
      if (inputPos == inputSize) return kCodecNeedInput;
      if (lsbFirst_)
        bits_ |= static_cast<uint32_t>(input[inputPos++]) << pending_;
      else
        bits_ = (bits_ << 8) | input[inputPos++];
      pending_ += 8;
    }
    const uint32_t mask = (1u << width_) - 1;
    pending_ -= width_;
    uint32_t code;
    if (lsbFirst_) {
      code = bits_ & mask;
      bits_ >>= width_;
    } else {
      code = (bits_ >> pending_) & mask;
    }
    const uint64_t at = startTotal + (outputCount - startCount);

    if (code == kClearCode) {
      ClearTable();
      state_ = kFirstCode;
      continue;
    }
    if (code == kEndCode) {
      state_ = kEnded;
      continue;
    }
    if (state_ == kFirstCode) {
      if (code > 255) {
        state_ = kFailed;
        return kCodecUnsupportedValue;
      }
      output[outputCount++] = static_cast<uint8_t>(code);
      previous_ = code;
      previousAt_ = at;
      where_[code] = at;
      firstByte_ = static_cast<uint8_t>(code);
      state_ = kNextCode;
      continue;
    }

    const bool known = code < next_;
    const uint32_t stringCode = known ? code : next_;
    const uint32_t length = known ? length_[code] : length_[previous_] + 1;
    const uint64_t room = outputCapacity - outputCount;
    // A string that does not fit is built in scratch_, whose 4096 bytes suffice: 258 has 2 bytes
    // and each further code at most one more, so 4095 has at most 3839.
    uint8_t* target = length <= room ? output + outputCount : scratch_;
    if (!known) target[length - 1] = firstByte_;
    WalkString(target, known ? length : length - 1, known ? code : previous_, prefix_, last_);
    const uint8_t first = target[0];
    AddCode(prefix_, last_, length_, where_, previous_, previousAt_, first, next_, width_, limit_, earlyChange_);
    if (stringCode < next_) where_[stringCode] = at;
    previous_ = stringCode;
    previousAt_ = at;
    firstByte_ = first;
    if (target == scratch_) {
      stringPos_ = 0;
      stringLeft_ = length;
    } else {
      outputCount += length;
    }
  }
}

// ---- bit order

void LzwCodeCheck::Start(bool earlyChange, bool lsbFirst) {
  *this = LzwCodeCheck();
  earlyChange_ = earlyChange ? 1 : 0;
  limit_ = 512 - earlyChange_;
  lsbFirst_ = lsbFirst;
}

void LzwCodeCheck::Feed(const uint8_t* bytes, uint64_t count) {
  for (uint64_t i = 0; i < count && outcome_ == kOpen; ++i) {
    read_ += 8;
    if (endAt_) {
      // endAt_ is a byte boundary: two further bytes give 16 and are allowed, a third gives 24 and
      // makes the end early.
      if (read_ - endAt_ > 16) outcome_ = kEarlyEnd;
      continue;
    }
    if (bad_) {
      // A bad third 9-bit code ends at bit 27: after 4 bytes only 5 bits follow it, after 5 bytes
      // 13, and the reading fails.
      if (read_ - badAt_ >= badWidth_) outcome_ = kFailed;
      continue;
    }
    if (lsbFirst_)
      bits_ |= uint32_t{bytes[i]} << pending_;
    else
      bits_ = (bits_ << 8) | bytes[i];
    pending_ += 8;
    while (pending_ >= width_ && !bad_ && !endAt_) {
      const uint32_t mask = (1u << width_) - 1;
      pending_ -= width_;
      uint32_t code;
      if (lsbFirst_) {
        code = bits_ & mask;
        bits_ >>= width_;
      } else {
        code = (bits_ >> pending_) & mask;
      }
      Check(code);
    }
  }
}

void LzwCodeCheck::Check(uint32_t code) {
  if (code == kEndCode) {
    endAt_ = read_;
    return;
  }
  if (code == kClearCode) {
    first_ = true;
    width_ = 9;
    next_ = kFirstFreeCode;
    limit_ = 512 - earlyChange_;
    return;
  }
  // next_ itself is allowed, as the decoder can build that string from the previous one.
  if (code > (first_ ? 255 : next_)) {
    bad_ = true;
    badAt_ = read_ - pending_;
    badWidth_ = width_;
    if (pending_ >= width_) outcome_ = kFailed;
    return;
  }
  // Counts entries as AddCode does: none for the first code after a clear, none in a full table.
  // The increment sits inside the condition, so the order of the tests matters.
  if (!first_ && next_ < kTableSize && ++next_ == limit_ && width_ < kMaxWidth) {
    ++width_;
    limit_ = (1u << width_) - earlyChange_;
  }
  first_ = false;
}

// Call it after the last Feed. Data that stops without an end code is sound as well; a bad code
// with no whole code after it makes the end odd.
void LzwCodeCheck::EndData() {
  if (outcome_ == kOpen) outcome_ = bad_ && !endAt_ ? kOddEnd : kSound;
}

uint64_t LzwCodeCheck::Reach() const {
  if (outcome_ == kSound) return UINT64_MAX;
  if (outcome_ == kOddEnd) return UINT64_MAX - 1;
  if (outcome_ == kEarlyEnd || endAt_) return endAt_;
  return bad_ ? badAt_ : read_ - pending_;
}

bool LzwCodeCheck::Decide(const LzwCodeCheck& usual, const LzwCodeCheck& other, bool* lsbFirst) {
  *lsbFirst = false;
  switch (usual.outcome_) {
    case kOpen: return false;
    case kSound: return true;
    case kOddEnd:
    case kEarlyEnd:
      // The usual reading holds to the end but for its last code, or ends early: only a sound other
      // one beats it.
      if (other.outcome_ == kOpen) return false;
      *lsbFirst = other.outcome_ == kSound;
      return true;
    case kFailed:
      // The other reading may still be open: its reach can only grow, so being ahead is enough. If
      // the usual one failed at bit 27 and 36 bits of the other hold, the order is settled.
      if (other.Reach() > usual.Reach()) {
        *lsbFirst = true;
        return true;
      }
      return other.outcome_ != kOpen;
  }
  return false;
}

}  // namespace qk::pdf
