/*
 * Implements the parts of the arithmetic coder that are not on the hot path, and the integer and
 * symbol-ID codes on top of it. Each value is sent as a series of binary decisions, and the bits
 * already coded for that value select the context of the next one. Encoder and decoder must
 * therefore walk the same contexts in the same order, starting from the same state, or they drift
 * apart. The encoder appends to a shared byte buffer and looks back at its last byte, so nothing
 * else may write there until Flush has ended the data.
 */
#include "codecs/jbig2/Jbig2Arith.h"

#include <cstring>
#include <initializer_list>

#include "qkcrt/QKMemory.h"

namespace qk::codecs {

// ---------------------------------------------------------------------------------------------------
// Decoder: C holds the complement of T.88's register, as its software conventions (E.3) do.

Jbig2ArithDecoder::Jbig2ArithDecoder(const uint8_t* data, uint32_t length) : data_(data), length_(length) {
  r_.a = 0x8000;
  // The first byte goes in inverted, at the foot of the 16 bits that are compared with A. Empty
  // data leaves zero, which is the complement of 1-bits.
  r_.c = length_ ? uint64_t{data_[0] ^ 0xFFu} << 48 : 0;
  ByteIn(r_);
  r_.c <<= 7;
  r_.ct -= 7;
}

// ---------------------------------------------------------------------------------------------------
// Encoder

Jbig2ArithEncoder::Jbig2ArithEncoder(Jbig2ByteBuffer& target) : target_(target), start_(target.length) {
  // After a byte of 0xFF the next one carries only seven new bits, so one more shift is due before
  // the first output.
  if (LastByte() == 0xFF) ct_ = 13;
}

uint8_t Jbig2ArithEncoder::LastByte() const { return target_.length ? target_.bytes[target_.length - 1] : 0; }

void Jbig2ArithEncoder::Put(uint8_t byte) {
  if (!target_.Append(byte)) outOfMemory_ = true;
}

void Jbig2ArithEncoder::ByteOut() {
  uint8_t b = LastByte();
  if (b != 0xFF && c_ >= 0x8000000) {
    // Carry into B; the byte before our first one is not ours, so the carry is dropped there as T.88
    // drops it into the byte before the data.
    if (target_.length > start_) ++target_.bytes[target_.length - 1];
    // Read again because the carry may have turned 0xFE into 0xFF, in which case the next byte
    // needs the seven-bit form.
    b = LastByte();
    c_ &= 0x7FFFFFF;
  }
  if (b == 0xFF) {
    Put(static_cast<uint8_t>(c_ >> 20));
    c_ &= 0xFFFFF;
    ct_ = 7;
  } else {
    Put(static_cast<uint8_t>(c_ >> 19));
    c_ &= 0x7FFFF;
    ct_ = 8;
  }
}

void Jbig2ArithEncoder::Renormalize() {
  // Shifts at least once: callers come here with A below 0x8000. An A of 0x5601 becomes 0xAC02
  // after one shift.
  do {
    a_ <<= 1;
    c_ <<= 1;
    if (--ct_ == 0) ByteOut();
  } while ((a_ & 0x8000) == 0);
}

void Jbig2ArithEncoder::EncodeBit(int decision, uint8_t& context) {
  const Jbig2QeRow& row = kJbig2Qe.rows[context];
  uint32_t qe = row.qe;
  int mps = context >> 7;
  if (decision == mps) {
    a_ -= qe;
    if ((a_ & 0x8000) == 0) {
      // The more probable symbol keeps the larger part. In state 0 with A at 0x8000, Qe is 0x5601
      // and the rest 0x29FF, so A becomes 0x5601 and C stays.
      if (a_ < qe)
        a_ = qe;
      else
        c_ += qe;
      context ^= row.mpsXor;
      Renormalize();
    } else {
      c_ += qe;
    }
  } else {
    a_ -= qe;
    if (a_ < qe)
      c_ += qe;
    else
      a_ = qe;
    context ^= row.lpsXor;
    Renormalize();
  }
}

void Jbig2ArithEncoder::Flush() {
  // Picks a value inside the final interval with as many trailing 1-bits as fit. With C at 0 and A
  // at 0x8000, 0xFFFF is too large and becomes 0x7FFF.
  uint32_t tempc = c_ + a_;
  c_ |= 0xFFFF;
  if (c_ >= tempc) c_ -= 0x8000;
  c_ <<= ct_;
  ByteOut();
  c_ <<= ct_;
  ByteOut();
  // A last byte of 0xFF already serves as the first half of the marker.
  if (LastByte() != 0xFF) Put(0xFF);
  Put(0xAC);
}

// ---------------------------------------------------------------------------------------------------
// Integer and symbol-ID coders

namespace {

struct IntRange {
  uint32_t prefixBits;  // the prefix, most significant first
  uint32_t prefixLength;
  uint32_t valueBits;
  int64_t offset;
};
// The ranges join without gaps: 0-3, 4-19, 20-83, 84-339, 340-4435 and 4436 up. The number of
// 1-bits in the prefix is the index, which is what Decode counts.
constexpr IntRange kRanges[6] = {{0b0, 1, 2, 0},       {0b10, 2, 4, 4},      {0b110, 3, 6, 20},
                                 {0b1110, 4, 8, 84},   {0b11110, 5, 12, 340}, {0b11111, 5, 32, 4436}};

inline void Advance(uint32_t& prev, int d) {
  // Up to 255 the leading 1 marks how many bits are in; from then on the last eight are kept under
  // bit 8. From 300, a 1-bit gives 345, so the index stays below 512.
  prev = prev < 256 ? (prev << 1) | static_cast<uint32_t>(d) : (((prev << 1) | static_cast<uint32_t>(d)) & 511) | 256;
}

}  // namespace

Jbig2IntegerContext::Jbig2IntegerContext() { Reset(); }

void Jbig2IntegerContext::Reset() { std::memset(contexts_, 0, sizeof(contexts_)); }

int Jbig2IntegerContext::Decode(Jbig2ArithDecoder& decoder, int32_t* value) {
  uint32_t prev = 1;
  auto bit = [&]() {
    int d = decoder.DecodeBit(contexts_[prev]);
    Advance(prev, d);
    return d;
  };
  int s = bit();
  uint32_t range = 0;
  while (range < 5 && bit()) ++range;
  uint64_t v = 0;
  for (uint32_t i = 0; i < kRanges[range].valueBits; ++i) v = (v << 1) | static_cast<uint32_t>(bit());
  int64_t magnitude = kRanges[range].offset + static_cast<int64_t>(v);
  // A negative zero has no use as a number and stands for OOB.
  if (s && magnitude == 0) {
    *value = 0;
    return 1;
  }
  // The widest range reaches 4436 + 2^32 - 1: values are taken modulo 2^32, as 32-bit coders
  // (and the streams written for them) do.
  uint32_t result = static_cast<uint32_t>(static_cast<uint64_t>(magnitude));
  *value = static_cast<int32_t>(s ? 0u - result : result);
  return 0;
}

void Jbig2IntegerContext::Encode(Jbig2ArithEncoder& encoder, int32_t value) {
  uint32_t prev = 1;
  auto bit = [&](int d) {
    encoder.EncodeBit(d, contexts_[prev]);
    Advance(prev, d);
  };
  // Widened first, since the smallest 32-bit value has no positive counterpart. For -5 the bits
  // are sign 1, prefix 10 and value 0001.
  int64_t magnitude = value < 0 ? -static_cast<int64_t>(value) : value;
  uint32_t range = 0;
  while (range < 5 && magnitude >= kRanges[range + 1].offset) ++range;
  bit(value < 0 ? 1 : 0);
  for (uint32_t i = 0; i < kRanges[range].prefixLength; ++i)
    bit((kRanges[range].prefixBits >> (kRanges[range].prefixLength - 1 - i)) & 1);
  uint64_t v = static_cast<uint64_t>(magnitude - kRanges[range].offset);
  for (uint32_t i = kRanges[range].valueBits; i-- > 0;) bit(static_cast<int>((v >> i) & 1));
}

void Jbig2IntegerContext::EncodeOob(Jbig2ArithEncoder& encoder) {
  uint32_t prev = 1;
  // Sign 1, prefix 0 and value 00 spell negative zero, which Encode cannot produce because it
  // gives 0 a clear sign.
  for (int d : {1, 0, 0, 0}) {
    encoder.EncodeBit(d, contexts_[prev]);
    Advance(prev, d);
  }
}

Jbig2SymbolIdContext::~Jbig2SymbolIdContext() { qk_free(contexts_); }

bool Jbig2SymbolIdContext::Init(uint32_t codeLength) {
  if (codeLength > kMaxCodeLength) return false;
  qk_free(contexts_);
  contexts_ = static_cast<uint8_t*>(qk_calloc(int64_t{1} << codeLength));
  // A failed allocation leaves length 0, so that Decode and Encode touch no contexts.
  codeLength_ = contexts_ ? codeLength : 0;
  return contexts_ != nullptr;
}

int Jbig2SymbolIdContext::Decode(Jbig2ArithDecoder& decoder, uint32_t* id) {
  // The leading 1 makes the contexts a binary tree. For length 3 and bits 1, 0, 1, prev goes 1, 3,
  // 6, 13, and taking off 8 gives ID 5.
  uint64_t prev = 1;
  for (uint32_t i = 0; i < codeLength_; ++i) prev = (prev << 1) | static_cast<uint32_t>(decoder.DecodeBit(contexts_[prev]));
  *id = static_cast<uint32_t>(prev - (uint64_t{1} << codeLength_));
  return 0;
}

void Jbig2SymbolIdContext::Encode(Jbig2ArithEncoder& encoder, uint32_t id) {
  uint64_t prev = 1;
  for (uint32_t i = codeLength_; i-- > 0;) {
    int d = static_cast<int>((id >> i) & 1);
    encoder.EncodeBit(d, contexts_[prev]);
    prev = (prev << 1) | static_cast<uint32_t>(d);
  }
}

}  // namespace qk::codecs
