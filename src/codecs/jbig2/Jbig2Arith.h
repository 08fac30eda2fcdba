// The MQ arithmetic coder of JBIG2 (T.88 Annex E) and the integer and symbol-ID coders built on it
// (Annex A.2, A.3). Every arithmetic-coded region, dictionary and value goes through Decide, so it is
// kept to one table look-up, one subtraction and one predictable branch on the usual path.
//
// A context is one byte: bit 7 the MPS, bits 0-6 the probability state (0..46). Context arrays start
// all zero.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#include "codecs/jbig2/Jbig2ByteBuffer.h"

namespace qk::codecs {

// T.88 Table E.1 per probability state: Qe, index ^ NMPS, and (index ^ NLPS) | SWITCH << 7. Indexed
// by the whole context byte (both MPS values), which spares a mask per decision.
struct Jbig2QeRow {
  uint16_t qe;
  uint8_t mpsXor;
  uint8_t lpsXor;
};

struct Jbig2QeTable {
  Jbig2QeRow rows[256];
  constexpr Jbig2QeTable() : rows{} {
    // {Qe, NMPS, NLPS, SWITCH}
    constexpr uint16_t source[47][4] = {
        {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},  {0x0521, 5, 29, 0},
        {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},  {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0},
        {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0}, {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1},
        {0x5401, 16, 14, 0}, {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
        {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0}, {0x1C01, 25, 22, 0},
        {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0}, {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0},
        {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0}, {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0},
        {0x02A1, 36, 33, 0}, {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
        {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0}, {0x0005, 45, 42, 0},
        {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0}};
    // States past 46 never occur (they come only from this table); their rows stay zero.
    for (uint32_t i = 0; i < 47; ++i)
      for (uint32_t mps = 0; mps < 2; ++mps)
        rows[i | mps << 7] = {source[i][0], static_cast<uint8_t>(i ^ source[i][1]),
                              static_cast<uint8_t>((i ^ source[i][2]) | (source[i][3] << 7))};
  }
};
inline constexpr Jbig2QeTable kJbig2Qe;
static_assert(kJbig2Qe.rows[0].qe == 0x5601 && kJbig2Qe.rows[0].mpsXor == 0x01 && kJbig2Qe.rows[0].lpsXor == 0x81);

// The decoder's registers. Region loops hold them in locals (Jbig2ArithDecoder::Decide) so that
// pixel and context stores cannot force them back to memory; only a byte input leaves the loop.
struct Jbig2ArithRegisters {
  uint32_t a;
  uint32_t c;
  uint32_t ct;
  uint64_t decisions;
};

class Jbig2ArithDecoder {
 public:
  // INITDEC over [data, data + length). The data ends as if in a marker: 1-bits from there on, as
  // T.88 reads after 0xFF 0xAC.
  Jbig2ArithDecoder(const uint8_t* data, uint32_t length);

  // Decisions made once the data (or a marker in it) has been reached, before the procedures stop.
  // A properly ended coder needs a few; an encoder that dropped its trailing 0xFF 0x7F pairs leaves
  // its last rows to the 1-bits, which can be a whole region.
  static constexpr uint64_t kDecisionsPastData = uint64_t{1} << 20;

  // The decision, 0 or 1.
  int DecodeBit(uint8_t& context) { return Decide(r_, context); }

  // The same over registers taken with registers() and given back with set_registers(). The usual
  // decision (the MPS with A still normalised) takes one predictable branch; the exchanges choose
  // by masks and renormalise with one shift.
  [[gnu::always_inline]] int Decide(Jbig2ArithRegisters& r, uint8_t& context) {
    ++r.decisions;
    const uint32_t state = context;
    const Jbig2QeRow& row = kJbig2Qe.rows[state];
    const uint32_t qe = row.qe;
    r.a -= qe;
    // C's high half below A, and A still at least 0x8000: one comparison.
    if (std::max(r.c >> 16, 0x7FFFu) < r.a) return static_cast<int>(state >> 7);
    int d;
    if ((r.c >> 16) < r.a) {
      if (r.a < qe) { d = 1 - static_cast<int>(state >> 7); context = static_cast<uint8_t>(state ^ row.lpsXor); }
      else { d = static_cast<int>(state >> 7); context = static_cast<uint8_t>(state ^ row.mpsXor); }
    } else {
      r.c -= r.a << 16;
      if (r.a < qe) { d = static_cast<int>(state >> 7); context = static_cast<uint8_t>(state ^ row.mpsXor); }
      else { d = 1 - static_cast<int>(state >> 7); context = static_cast<uint8_t>(state ^ row.lpsXor); }
      r.a = qe;
    }
    // A is now below 0x8000 and above 0: one shift, unless bytes must come in on the way.
    uint32_t n = static_cast<uint32_t>(std::countl_zero(r.a)) - 16;
    r.a <<= n;
    while (n > r.ct) {
      r.c <<= r.ct;
      n -= r.ct;
      ByteIn(r);
    }
    r.c <<= n;
    r.ct -= n;
    return d;
  }

  const Jbig2ArithRegisters& registers() const { return r_; }
  void set_registers(const Jbig2ArithRegisters& r) { r_ = r; }

  // The data is used up: past it decisions carry no information, and region, dictionary and
  // instance loops stop, keeping what they decoded.
  bool exhausted() const { return exhausted(r_); }
  bool exhausted(const Jbig2ArithRegisters& r) const { return r.decisions > lastDecision_; }

 private:
  void ByteIn(Jbig2ArithRegisters& r) {
    if (position_ + 1 >= length_ || (data_[position_] == 0xFF && data_[position_ + 1] > 0x8F)) {
      r.ct = 8;  // past the data or at a marker: 1-bits
      if (lastDecision_ == UINT64_MAX) lastDecision_ = r.decisions + kDecisionsPastData;
      return;
    }
    const uint32_t next = data_[position_ + 1];
    if (data_[position_++] == 0xFF) {
      r.c += 0xFE00 - (next << 9);  // a stuffed bit: 7 bits come in
      r.ct = 7;
    } else {
      r.c += 0xFF00 - (next << 8);
      r.ct = 8;
    }
  }

  const uint8_t* data_;
  uint32_t length_;
  uint32_t position_ = 0;  // index of the byte taken in last
  Jbig2ArithRegisters r_ = {0, 0, 0, 0};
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
