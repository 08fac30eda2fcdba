#include "codecs/jbig2/Jbig2Arith.h"

#include <cstring>
#include <initializer_list>

#include "qkcrt/QKMemory.h"

namespace qk::codecs {
namespace {

struct QeRow {
  uint16_t qe;
  uint8_t mpsXor;  // index ^ NMPS
  uint8_t lpsXor;  // (index ^ NLPS) | SWITCH << 7
};

// T.88 Table E.1 as {Qe, NMPS, NLPS, SWITCH}.
struct QeSource {
  uint16_t qe;
  uint8_t nmps, nlps, sw;
};
constexpr QeSource kQeSource[47] = {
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

struct QeTable {
  QeRow rows[47];
  constexpr QeTable() : rows{} {
    for (uint32_t i = 0; i < 47; ++i)
      rows[i] = {kQeSource[i].qe, static_cast<uint8_t>(i ^ kQeSource[i].nmps),
                 static_cast<uint8_t>((i ^ kQeSource[i].nlps) | (kQeSource[i].sw << 7))};
  }
};
constexpr QeTable kQe;
static_assert(kQe.rows[0].qe == 0x5601 && kQe.rows[0].mpsXor == 0x01 && kQe.rows[0].lpsXor == 0x81);

}  // namespace

const Jbig2QeRow kJbig2QeRows[47] = {
#define QK_ROW(i) {kQe.rows[i].qe, kQe.rows[i].mpsXor, kQe.rows[i].lpsXor}
    QK_ROW(0),  QK_ROW(1),  QK_ROW(2),  QK_ROW(3),  QK_ROW(4),  QK_ROW(5),  QK_ROW(6),  QK_ROW(7),  QK_ROW(8),
    QK_ROW(9),  QK_ROW(10), QK_ROW(11), QK_ROW(12), QK_ROW(13), QK_ROW(14), QK_ROW(15), QK_ROW(16), QK_ROW(17),
    QK_ROW(18), QK_ROW(19), QK_ROW(20), QK_ROW(21), QK_ROW(22), QK_ROW(23), QK_ROW(24), QK_ROW(25), QK_ROW(26),
    QK_ROW(27), QK_ROW(28), QK_ROW(29), QK_ROW(30), QK_ROW(31), QK_ROW(32), QK_ROW(33), QK_ROW(34), QK_ROW(35),
    QK_ROW(36), QK_ROW(37), QK_ROW(38), QK_ROW(39), QK_ROW(40), QK_ROW(41), QK_ROW(42), QK_ROW(43), QK_ROW(44),
    QK_ROW(45), QK_ROW(46)};
#undef QK_ROW

// ---------------------------------------------------------------------------------------------------
// Decoder: C holds the complement of T.88's register, as its software conventions (E.3) do.

Jbig2ArithDecoder::Jbig2ArithDecoder(const uint8_t* data, uint32_t length) : data_(data), length_(length) {
  a_ = 0x8000;
  c_ = length_ ? static_cast<uint32_t>(data_[0] ^ 0xFF) << 16 : 0;
  ByteIn();
  c_ <<= 7;
  ct_ -= 7;
}

// ---------------------------------------------------------------------------------------------------
// Encoder

Jbig2ArithEncoder::Jbig2ArithEncoder(Jbig2ByteBuffer& target) : target_(target), start_(target.length) {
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
  do {
    a_ <<= 1;
    c_ <<= 1;
    if (--ct_ == 0) ByteOut();
  } while ((a_ & 0x8000) == 0);
}

void Jbig2ArithEncoder::EncodeBit(int decision, uint8_t& context) {
  const QeRow& row = kQe.rows[context & 0x7F];
  uint32_t qe = row.qe;
  int mps = context >> 7;
  if (decision == mps) {
    a_ -= qe;
    if ((a_ & 0x8000) == 0) {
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
  uint32_t tempc = c_ + a_;
  c_ |= 0xFFFF;
  if (c_ >= tempc) c_ -= 0x8000;
  c_ <<= ct_;
  ByteOut();
  c_ <<= ct_;
  ByteOut();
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
constexpr IntRange kRanges[6] = {{0b0, 1, 2, 0},       {0b10, 2, 4, 4},      {0b110, 3, 6, 20},
                                 {0b1110, 4, 8, 84},   {0b11110, 5, 12, 340}, {0b11111, 5, 32, 4436}};

inline void Advance(uint32_t& prev, int d) {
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
  codeLength_ = contexts_ ? codeLength : 0;
  return contexts_ != nullptr;
}

int Jbig2SymbolIdContext::Decode(Jbig2ArithDecoder& decoder, uint32_t* id) {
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
