// The MQ arithmetic coder of JBIG2 (T.88 Annex E) and the integer and symbol-ID coders built on it
// (Annex A.2, A.3). Every arithmetic-coded region, dictionary and value goes through DecodeBit, so it
// is kept to one table look-up, one subtraction and one XOR of the context byte on the usual path.
//
// A context is one byte: bit 7 the MPS, bits 0-6 the probability state (0..46). Context arrays start
// all zero.
#pragma once

#include <cstdint>

#include "codecs/jbig2/Jbig2ByteBuffer.h"

namespace qk::codecs {

// T.88 Table E.1 per probability state: Qe, index ^ NMPS, and (index ^ NLPS) | SWITCH << 7.
struct Jbig2QeRow {
  uint16_t qe;
  uint8_t mpsXor;
  uint8_t lpsXor;
};
extern const Jbig2QeRow kJbig2QeRows[47];

class Jbig2ArithDecoder {
 public:
  // INITDEC over [data, data + length). The data ends as if in a marker: 1-bits from there on, as
  // T.88 reads after 0xFF 0xAC.
  Jbig2ArithDecoder(const uint8_t* data, uint32_t length);

  // Decisions made once the data (or a marker in it) has been reached, before the procedures stop.
  // A properly ended coder needs a few; an encoder that dropped its trailing 0xFF 0x7F pairs leaves
  // its last rows to the 1-bits, which can be a whole region.
  static constexpr uint64_t kDecisionsPastData = uint64_t{1} << 20;

  // The decision, 0 or 1. Inline, with its byte input: region loops keep a copy of the decoder in
  // registers.
  int DecodeBit(uint8_t& context) {
    ++decisions_;
    const Jbig2QeRow& row = kJbig2QeRows[context & 0x7F];
    const uint32_t qe = row.qe;
    const int mps = context >> 7;
    int d;
    a_ -= qe;
    if ((c_ >> 16) < a_) {
      if (a_ & 0x8000) return mps;
      // MPS exchange
      if (a_ < qe) {
        d = 1 - mps;
        context ^= row.lpsXor;
      } else {
        d = mps;
        context ^= row.mpsXor;
      }
    } else {
      c_ -= a_ << 16;
      // LPS exchange
      if (a_ < qe) {
        d = mps;
        context ^= row.mpsXor;
      } else {
        d = 1 - mps;
        context ^= row.lpsXor;
      }
      a_ = qe;
    }
    Renormalize();
    return d;
  }

  // The data is used up: past it decisions carry no information, and region, dictionary and
  // instance loops stop, keeping what they decoded.
  bool exhausted() const { return decisions_ > lastDecision_; }

 private:
  void ByteIn() {
    if (position_ + 1 >= length_ || (data_[position_] == 0xFF && data_[position_ + 1] > 0x8F)) {
      ct_ = 8;  // past the data or at a marker: 1-bits
      if (lastDecision_ == UINT64_MAX) lastDecision_ = decisions_ + kDecisionsPastData;
      return;
    }
    uint8_t next = data_[position_ + 1];
    if (data_[position_] == 0xFF) {
      ++position_;
      c_ += 0xFE00 - (static_cast<uint32_t>(next) << 9);
      ct_ = 7;
    } else {
      ++position_;
      c_ += 0xFF00 - (static_cast<uint32_t>(next) << 8);
      ct_ = 8;
    }
  }
  void Renormalize() {
    do {
      if (ct_ == 0) ByteIn();
      a_ <<= 1;
      c_ <<= 1;
      --ct_;
    } while ((a_ & 0x8000) == 0);
  }

  const uint8_t* data_;
  uint32_t length_;
  uint32_t position_ = 0;  // index of the byte taken in last
  uint32_t a_ = 0;
  uint32_t c_ = 0;
  uint32_t ct_ = 0;
  uint64_t decisions_ = 0;
  uint64_t lastDecision_ = UINT64_MAX;  // set when the data runs out
};

class Jbig2ArithEncoder {
 public:
  // INITENC; coded bytes are appended to `target`, whose last byte is the B of T.88.
  explicit Jbig2ArithEncoder(Jbig2ByteBuffer& target);

  void EncodeBit(int decision, uint8_t& context);
  // Codes out the register and ends the data with the marker 0xFF 0xAC.
  void Flush();
  // A byte the target could not take: the data is unusable and the caller must fail.
  bool outOfMemory() const { return outOfMemory_; }

 private:
  void ByteOut();
  void Renormalize();
  void Put(uint8_t byte);
  uint8_t LastByte() const;

  Jbig2ByteBuffer& target_;
  uint32_t start_;  // target length at INITENC: bytes before it are not ours to carry into
  uint32_t a_ = 0x8000;
  uint32_t c_ = 0;
  uint32_t ct_ = 12;
  bool outOfMemory_ = false;
};

// Integer values (IADH, IADW, IAEX, IAAI, IADT, IAFS, IADS, IAIT, IARI, IARDW, IARDH, IARDX, IARDY).
class Jbig2IntegerContext {
 public:
  Jbig2IntegerContext();
  void Reset();
  // 1 for OOB, else 0 with the value.
  int Decode(Jbig2ArithDecoder& decoder, int32_t* value);
  void Encode(Jbig2ArithEncoder& encoder, int32_t value);
  void EncodeOob(Jbig2ArithEncoder& encoder);

 private:
  uint8_t contexts_[512];
};

// Symbol IDs of n bits (IAID); 2^n contexts.
class Jbig2SymbolIdContext {
 public:
  Jbig2SymbolIdContext() = default;
  ~Jbig2SymbolIdContext();
  Jbig2SymbolIdContext(const Jbig2SymbolIdContext&) = delete;
  Jbig2SymbolIdContext& operator=(const Jbig2SymbolIdContext&) = delete;

  // Code length 0..kMaxCodeLength; false when too long or out of memory.
  static constexpr uint32_t kMaxCodeLength = 30;
  bool Init(uint32_t codeLength);
  int Decode(Jbig2ArithDecoder& decoder, uint32_t* id);
  void Encode(Jbig2ArithEncoder& encoder, uint32_t id);

 private:
  uint32_t codeLength_ = 0;
  uint8_t* contexts_ = nullptr;
};

}  // namespace qk::codecs
