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
#include <cstring>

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
// C is 64 bits wide: the 16 bits compared with A are its top ones, and below them lie the ct bits
// taken in but not yet shifted up, so that one byte input brings in up to four bytes.
struct Jbig2ArithRegisters {
  uint32_t a;
  uint32_t ct;
  uint64_t c;
  uint64_t decisions;
  uint32_t renormalizations;  // counts on, wrapping: callers look at differences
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
    return Decide(r, context, context);
  }

  // The same with the context's value read by the caller ahead of time (before the decision that
  // chooses among candidate contexts is known), so that the load is off the decisions' chain.
  [[gnu::always_inline]] int Decide(Jbig2ArithRegisters& r, uint8_t& context, uint32_t state) {
    ++r.decisions;
    const Jbig2QeRow& row = kJbig2Qe.rows[state];
    const uint32_t qe = row.qe;
    const uint32_t chigh = static_cast<uint32_t>(r.c >> 48);
    r.a -= qe;
    // C's high half below A, and A still at least 0x8000: one comparison.
    if (std::max(chigh, 0x7FFFu) < r.a) return static_cast<int>(state >> 7);
    int d;
    if (chigh < r.a) {
      if (r.a < qe) { d = 1 - static_cast<int>(state >> 7); context = static_cast<uint8_t>(state ^ row.lpsXor); }
      else { d = static_cast<int>(state >> 7); context = static_cast<uint8_t>(state ^ row.mpsXor); }
    } else {
      r.c -= uint64_t{r.a} << 48;
      if (r.a < qe) { d = static_cast<int>(state >> 7); context = static_cast<uint8_t>(state ^ row.mpsXor); }
      else { d = 1 - static_cast<int>(state >> 7); context = static_cast<uint8_t>(state ^ row.lpsXor); }
      r.a = qe;
    }
    ++r.renormalizations;
    Renormalize(r);
    return d;
  }

  // The same decision without a branch on its outcome, for data where the outcome is close to a coin
  // toss and a mispredicted branch per decision would cost more than the selects.
  [[gnu::always_inline]] int DecideUnpredictable(Jbig2ArithRegisters& r, uint8_t& context) {
    return DecideUnpredictable(r, context, context);
  }
  [[gnu::always_inline]] int DecideUnpredictable(Jbig2ArithRegisters& r, uint8_t& context, uint32_t state) {
    ++r.decisions;
    const Jbig2QeRow& row = kJbig2Qe.rows[state];
    const uint32_t qe = row.qe;
    const uint32_t a = r.a - qe;
    // Masks rather than conditions, which compilers tend to turn back into branches.
    const uint32_t lpsSide = static_cast<uint32_t>((r.c >> 48) >= a);
    const uint32_t sideMask = 0u - lpsSide;
    r.c -= uint64_t{a & sideMask} << 48;
    r.a = a ^ ((a ^ qe) & sideMask);
    // The conditional exchange: the smaller sub-interval is the LPS.
    const uint32_t lps = lpsSide ^ static_cast<uint32_t>(a < qe);
    // The state moves only with a renormalisation, which the LPS side always makes.
    const uint32_t change = (row.mpsXor | uint32_t{row.lpsXor} << 8) >> (lps << 3);
    const uint32_t renormMask = (r.a >> 15) - 1;
    context = static_cast<uint8_t>(state ^ (change & renormMask));
    r.renormalizations -= renormMask;
    Renormalize(r);
    return static_cast<int>((state >> 7) ^ lps);
  }

  const Jbig2ArithRegisters& registers() const { return r_; }
  void set_registers(const Jbig2ArithRegisters& r) { r_ = r; }

  // The data is used up: past it decisions carry no information, and region, dictionary and
  // instance loops stop, keeping what they decoded.
  bool exhausted() const { return exhausted(r_); }
  bool exhausted(const Jbig2ArithRegisters& r) const { return r.decisions > lastDecision_; }

 private:
  // A is below 0x8000 and above 0: one shift, with bytes taken in first when C lacks the bits.
  [[gnu::always_inline]] void Renormalize(Jbig2ArithRegisters& r) {
    const uint32_t n = static_cast<uint32_t>(std::countl_zero(r.a | 1)) - 16;  // | 1: no test for 0
    r.a <<= n;
    if (n > r.ct) [[unlikely]] {
      // Through a copy: the registers' address is then never taken, so they can stay in registers.
      Jbig2ArithRegisters in = r;
      do ByteIn(in);
      while (n > in.ct);
      r = in;
    }
    r.c <<= n;
    r.ct -= n;
  }

  // Takes in the bytes after position_ below C's ct bits (ct is at most 14 here). Bytes are taken
  // only when bits are wanted, so the end of the data is met at the same decision as byte by byte.
  void ByteIn(Jbig2ArithRegisters& r) {
    const uint32_t p = position_;
    if (p + 4 < length_) {
      uint32_t ahead;
      std::memcpy(&ahead, data_ + p, 4);
      // No 0xFF among bytes p .. p + 3: bytes p + 1 .. p + 4 are plain data.
      const uint32_t inverted = ~ahead;
      if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) == 0) {
        uint32_t next;
        std::memcpy(&next, data_ + p + 1, 4);
        if constexpr (std::endian::native == std::endian::little) next = __builtin_bswap32(next);
        r.c += uint64_t{~next} << (16 - r.ct);
        r.ct += 32;
        position_ = p + 4;
        return;
      }
    }
    if (p + 1 >= length_ || (data_[p] == 0xFF && data_[p + 1] > 0x8F)) {
      r.ct += 32;  // past the data or at a marker: 1-bits, as many as wanted
      if (lastDecision_ == UINT64_MAX) lastDecision_ = r.decisions + kDecisionsPastData;
      return;
    }
    const uint64_t next = data_[p + 1];
    position_ = p + 1;
    if (data_[p] == 0xFF) {
      r.c += (uint64_t{0xFE00} - (next << 9)) << (32 - r.ct);  // a stuffed bit: 7 bits come in
      r.ct += 7;
    } else {
      r.c += (0xFF - next) << (40 - r.ct);
      r.ct += 8;
    }
  }

  const uint8_t* data_;
  uint32_t length_;
  uint32_t position_ = 0;  // index of the byte taken in last
  Jbig2ArithRegisters r_ = {0, 0, 0, 0, 0};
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
