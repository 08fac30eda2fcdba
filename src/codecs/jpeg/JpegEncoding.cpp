/*
 * Carries 8 x 8 blocks from samples to entropy-coded bits: samples are gathered from rows or
 * planes, transformed and quantised in one multiplication per coefficient, then written as Huffman
 * codes and value bits. The quantiser entries fold in the transform's own scale, so the two belong
 * together. Coding a block first tries a fast pass over its non-zero coefficients and falls back
 * to a resumable step machine, both sharing the writer and the previous DC. Where AVX2 is present,
 * wide forms do part of the work and the portable loops cover the rest.
 */
#include "codecs/jpeg/JpegEncoding.h"

#include <bit>
#include <cstring>

#include "codecs/jpeg/JpegEntropy.h"
#include "codecs/jpeg/JpegFdctButterfly.h"
#include "codecs/jpeg/JpegStatus.h"
#include "codecs/jpeg/JpegTables.h"

namespace qk::codecs {

// Assigns canonical codes: within a length they count up, and the counter doubles on moving to the
// next length. With one code of length 2 and five of length 3, the first is 00 and the others run
// from 010 to 110. A null record leaves every size 0, which marks a symbol as having no code.
void JpegHuffmanEncodeTable::Build(const uint8_t* record) {
  std::memset(code, 0, sizeof code);
  std::memset(size, 0, sizeof size);
  if (!record) return;
  uint32_t next = 0;
  const uint8_t* symbol = record + 17;
  const uint8_t* const end = record + kHuffmanRecordSize;
  for (uint32_t l = 1; l <= 16; ++l) {
    // Byte l of the record counts the codes of length l; the bound on symbol stops counts that add
    // up to more than the record holds.
    for (uint32_t i = 0; i < record[l] && symbol < end; ++i, ++symbol) {
      size[*symbol] = static_cast<uint8_t>(l);
      code[*symbol] = next++;
    }
    next <<= 1;
  }
}

namespace {

// The code of `symbol`, then the writer's verdict.
HRESULT PutCode(const JpegHuffmanEncodeTable& table, uint32_t symbol) {
  if (table.size[symbol] == 0) return kJpegInvalidStructure;
  table.writer->WriteBits(table.code[symbol], table.size[symbol]);
  return table.writer->Failed() ? kJpegOutOfMemory : kJpegDone;
}

HRESULT PutValue(JpegSegmentWriter* w, int32_t v, uint32_t bits) {
  if (bits == 0) return kJpegDone;
  // A negative value is sent as the low bits of v - 1: -5 in 3 bits is -6, whose low bits are 010.
  // The leading 0 tells it from a positive value.
  w->WriteBits(static_cast<uint32_t>(v < 0 ? v - 1 : v), bits);
  return w->Failed() ? kJpegOutOfMemory : kJpegDone;
}

}  // namespace

namespace {

// The most bytes one block can take: a DC code and value (32 bits), 63 AC codes and values (31 bits
// each), three runs of 16 zeros and the end of block (16 bits each), 7 bits held before, every byte
// stuffed.
constexpr uint32_t kWholeBlockRoom = 2 * ((32 + 63 * 31 + 4 * 16 + 7 + 7) / 8);

// Bits leave four bytes at a time; a 0xFF byte among them is followed by a stuffed 0x00.
struct BitPacker {
  uint64_t bits;
  uint32_t count;
  uint8_t* out;

  // The value must have no bits above n, since it is merged by OR. With fewer than 32 bits held
  // and n at most 32, the sum stays within 63 bits, and one word leaving brings the count below 32
  // again.
  void Put(uint64_t value, uint32_t n) {
    bits = (bits << n) | value;
    count += n;
    if (count < 32) return;
    count -= 32;
    const uint32_t word = static_cast<uint32_t>(bits >> count);
    const uint32_t inverse = ~word;
    // Tests the inverted word for a zero byte, which is a 0xFF in the word itself. For 0x12FF3456
    // the inverse is 0xED00CBA9 and the test yields 0x00800000, so the bytes go out singly with
    // stuffing.
    if (((inverse - 0x01010101u) & ~inverse & 0x80808080u) == 0) {
      out[0] = static_cast<uint8_t>(word >> 24);
      out[1] = static_cast<uint8_t>(word >> 16);
      out[2] = static_cast<uint8_t>(word >> 8);
      out[3] = static_cast<uint8_t>(word);
      out += 4;
      return;
    }
    for (int shift = 24; shift >= 0; shift -= 8) Byte(static_cast<uint8_t>(word >> shift));
  }
  void Byte(uint8_t b) {
    *out++ = b;
    if (b == 0xFF) *out++ = 0;
  }
  // Whole bytes leave; fewer than 8 bits stay.
  void Drain() {
    while (count >= 8) {
      count -= 8;
      Byte(static_cast<uint8_t>(bits >> count));
    }
  }
};

// The zigzag positions of the non-zero coefficients (bit z for zigzag position z, the DC's bit clear):
// the natural-order mask's bytes looked up one row at a time.
struct ZigzagMasks {
  uint64_t row[8][256];
  ZigzagMasks() {
    const JpegTables& t = GetJpegTables();
    for (int r = 0; r < 8; ++r) {
      for (int bits = 0; bits < 256; ++bits) {
        uint64_t m = 0;
        for (int c = 0; c < 8; ++c)
          if ((bits >> c) & 1 && r * 8 + c != 0) m |= uint64_t{1} << t.zigzagIndex[r * 8 + c];
        row[r][bits] = m;
      }
    }
  }
};

uint64_t ZigzagNonzero(const int32_t* block) {
  static const bool wide = JpegHasAvx2();
  if (wide) {
    static const ZigzagMasks masks;
    const uint64_t natural = NonzeroMaskAvx2(block);
    uint64_t mask = 0;
    for (int r = 0; r < 8; ++r) mask |= masks.row[r][(natural >> (8 * r)) & 0xFF];
    return mask;
  }
  const uint8_t* natural = GetJpegTables().naturalOrder;
  uint64_t mask = 0;
  for (uint32_t z = 1; z < 64; ++z) mask |= uint64_t{block[natural[z]] != 0} << z;
  return mask;
}

// Same value form as PutValue, but masked, because BitPacker::Put would let the sign bits spill
// into the code before it.
inline uint32_t ValueBits(int32_t v, uint32_t size) {
  return static_cast<uint32_t>(v < 0 ? v - 1 : v) & ((1u << size) - 1);
}

}  // namespace

// Returns false before the writer's state or previousDc has changed, so EncodeBlock can start the
// same block again step by step. True means *result is set, be it success or failure. The caller
// has checked that an end-of-block code exists.
bool JpegComponentEncoder::EncodeWhole(HRESULT* result) {
  const uint8_t* natural = GetJpegTables().naturalOrder;
  uint64_t nonzero = ZigzagNonzero(block);
  const int32_t diff = block[0] - previousDc;
  const uint32_t diffSize = MagnitudeBits(diff);
  if (diffSize > 16 || dc.size[diffSize] == 0) return false;

  uint8_t scratch[kWholeBlockRoom];
  // With worst-case room the bytes are built in the writer's own buffer and only committed at the
  // end; otherwise they go through scratch.
  const bool direct = writer->HasRoom(kWholeBlockRoom);
  uint8_t* const start = direct ? writer->Cursor() : scratch;
  BitPacker p{writer->HeldBits(), writer->HeldBitCount(), start};
  p.Put(uint64_t{dc.code[diffSize]} << diffSize | ValueBits(diff, diffSize), dc.size[diffSize] + diffSize);
  uint32_t k = 0;
  while (nonzero) {
    const uint32_t z = static_cast<uint32_t>(std::countr_zero(nonzero));
    nonzero &= nonzero - 1;
    // Zeros between the last coded position and this one. From k = 0 to z = 20 the run is 19: one
    // 0xF0 code takes 16, and the symbol carries the remaining 3.
    uint32_t run = z - k - 1;
    k = z;
    for (; run > 15; run -= 16) {
      if (ac.size[0xF0] == 0) return false;
      p.Put(ac.code[0xF0], ac.size[0xF0]);
    }
    const int32_t v = block[natural[z]];
    const uint32_t size = MagnitudeBits(v);
    const uint32_t symbol = run << 4 | size;
    if (size > 15 || ac.size[symbol] == 0) return false;
    p.Put(uint64_t{ac.code[symbol]} << size | ValueBits(v, size), ac.size[symbol] + size);
  }
  // A non-zero coefficient at position 63 already ends the block, so no end-of-block code follows.
  if (k != 63) p.Put(ac.code[0], ac.size[0]);
  p.Drain();
  const uint32_t bytes = static_cast<uint32_t>(p.out - start);
  // Bits that have already left still sit above the count in p.bits and must be masked off.
  const uint32_t held = static_cast<uint32_t>(p.bits) & ((1u << p.count) - 1);
  if (direct) {
    writer->Commit(bytes, held, p.count);
  } else {
    // Whatever does not fit waits in the writer's overflow, as with the fields one by one.
    if (bytes && writer->WriteBytes(scratch, bytes) == 0 && writer->Failed()) {
      *result = kJpegOutOfMemory;
      // True despite the failure, or EncodeBlock would code the block a second time.
      return true;
    }
    writer->Commit(0, held, p.count);
  }
  previousDc = block[0];
  *result = kJpegDone;
  return true;
}

// Progress lives in members, so after kJpegNeedOutput the next call resumes where this one
// stopped; the block must stay unchanged until kJpegDone. Each step is advanced before the full
// test, so that no code is written twice.
HRESULT JpegComponentEncoder::EncodeBlock() {
  const uint8_t* natural = GetJpegTables().naturalOrder;
  HRESULT hr;
  // Only at step 0: a block already partly written cannot be restarted.
  if (step == 0 && ac.size[0]) {
    if (EncodeWhole(&hr)) return hr;
  }
  for (;;) {
    switch (step) {
      case 0:
        dcDiff = block[0] - previousDc;
        previousDc = block[0];
        dcSize = MagnitudeBits(dcDiff);
        step = 1;
        break;
      case 1:
        if ((hr = PutCode(dc, dcSize)) != kJpegDone) return hr;
        step = 2;
        if (writer->full) return kJpegNeedOutput;
        break;
      case 2:
        if ((hr = PutValue(writer, dcDiff, dcSize)) != kJpegDone) return hr;
        // Without an end-of-block code there is no AC table: the block is its DC alone.
        k = ac.size[0] ? 1 : 64;
        run = 0;
        step = 3;
        if (writer->full) return kJpegNeedOutput;
        break;
      case 3:
        while (k < 64 && block[natural[k]] == 0) {
          ++run;
          ++k;
        }
        if (k == 64) {
          if (ac.size[0] && (hr = PutCode(ac, 0)) != kJpegDone) return hr;
          step = 0;
          return kJpegDone;
        }
        step = 5;
        break;
      case 5:
        while (run > 15) {
          if ((hr = PutCode(ac, 0xF0)) != kJpegDone) return hr;
          // Reduced before the full test, so a resumed call does not repeat this run of 16.
          run -= 16;
          if (writer->full) return kJpegNeedOutput;
        }
        acSize = MagnitudeBits(block[natural[k]]);
        // A larger size would spill into the run's half of the symbol.
        if (acSize > 15) return kJpegInvalidStructure;
        if ((hr = PutCode(ac, (run << 4) | acSize)) != kJpegDone) return hr;
        run = 0;
        step = 4;
        if (writer->full) return kJpegNeedOutput;
        break;
      case 4:
        if ((hr = PutValue(writer, block[natural[k]], acSize)) != kJpegDone) return hr;
        ++k;
        if (k > 63) {
          step = 0;
          return kJpegDone;
        }
        step = 3;
        if (writer->full) return kJpegNeedOutput;
        break;
      default:
        step = 0;
        return kJpegInvalidArgument;
    }
  }
}

// Each entry is the AAN scale divided by the quantiser, rounded, with 16 fractional bits. The
// record is in zigzag order, the entries in natural order; a non-zero high nibble in byte 0 means
// 16-bit big-endian values. For p = 0 and q = 16 the entry is 65544 / 16 = 4096.
void BuildQuantEncodeTable(const uint8_t* record, int32_t* entries) {
  // 1 / (sqrt(2) cos(k pi / 16)), 16 fractional bits (1 for k = 0 and 4).
  static constexpr int64_t kReciprocal[8] = {65536, 47249, 50159, 55734, 65536, 83412, 121095, 237536};
  const JpegTables& t = GetJpegTables();
  const bool wide = record && (record[0] >> 4) != 0;
  for (int p = 0; p < 64; ++p) {
    int64_t q = 1;
    if (record) {
      const int z = t.zigzagIndex[p];
      q = wide ? (record[1 + 2 * z] << 8 | record[2 + 2 * z]) : record[1 + z];
      if (q == 0) q = 1;  // a zero divisor is meaningless; treat it as no quantisation
    }
    const int64_t scale = (kReciprocal[p >> 3] * kReciprocal[p & 7]) >> 16;
    entries[p] = static_cast<int32_t>((scale + q / 2) / q);
  }
}

namespace {

struct FdctScalarOps {
  static int64_t Add(int64_t a, int64_t b) { return a + b; }
  static int64_t Sub(int64_t a, int64_t b) { return a - b; }
  static int64_t Mul(int64_t x, int64_t c) { return (x * c) >> 16; }
};

// One pass of the butterfly over 8 values `stride` apart.
inline void Pass(int64_t* d, int stride) {
  int64_t in[8], out[8];
  for (int i = 0; i < 8; ++i) in[i] = d[i * stride];
  AanForwardButterfly<FdctScalarOps>(in, out);
  for (int i = 0; i < 8; ++i) d[i * stride] = out[i];
}

}  // namespace

void ForwardDctPortable(const uint8_t* samples, const int32_t* entries, int32_t* coefficients) {
  int64_t w[64];
  // Centres the samples on zero and gives them 16 fractional bits.
  for (int i = 0; i < 64; ++i) w[i] = static_cast<int64_t>(samples[i] - 128) * 65536;
  for (int row = 0; row < 8; ++row) Pass(w + row * 8, 1);
  for (int col = 0; col < 8; ++col) Pass(w + col, 8);
  for (int i = 0; i < 64; ++i) {
    // The output carries a factor 8 besides the AAN scale the entry removes.
    const int64_t scaled = ((w[i] * entries[i]) >> 16) / 8;
    // Adding a half before the shift rounds to nearest. A flat block of 136 gives a DC of 512
    // here; entry 4096 and the division by 8 make it 4.
    coefficients[i] = static_cast<int32_t>((scaled + 32768) >> 16);
  }
}

void ForwardDct(const uint8_t* samples, const int32_t* entries, int32_t* coefficients) {
  static const bool wide = JpegHasAvx2();
  if (!wide || !ForwardDctAvx2(samples, entries, coefficients)) ForwardDctPortable(samples, entries, coefficients);
}

// Reads 8 * hf by 8 * vf samples from origin, step bytes apart, all of which must exist; each
// output is the average of one hf by vf box.
void FetchBlock(const uint8_t* origin, uint32_t stride, uint32_t step, int hf, int vf, uint8_t* samples) {
  static const bool wide = JpegHasAvx2();
  if (step == 1 && hf == 1 && vf == 1) {
    for (int y = 0; y < 8; ++y) std::memcpy(samples + 8 * y, origin + static_cast<size_t>(y) * stride, 8);
    return;
  }
  if (step == 1 && hf == 2 && vf == 2 && wide && FetchBlock22Avx2(origin, stride, samples)) return;
  if (hf == 1 && vf == 1) {
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) samples[y * 8 + x] = origin[y * stride + x * step];
    return;
  }
  // Stands in for division by hf * vf, which holds for powers of two. The average is cut, not
  // rounded: 10, 11, 12 and 14 sum to 47 and give 11, as in the AVX2 form.
  const int shift = std::countr_zero(static_cast<unsigned>(hf * vf));
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const uint8_t* p = origin + static_cast<size_t>(y * vf) * stride + static_cast<size_t>(x * hf) * step;
      uint32_t sum = 0;
      for (int b = 0; b < vf; ++b)
        for (int a = 0; a < hf; ++a) sum += p[b * stride + a * step];
      samples[y * 8 + x] = static_cast<uint8_t>(sum >> shift);
    }
  }
}

void SplitRow3(const uint8_t* row, uint32_t pixels, uint8_t* p0, uint8_t* p1, uint8_t* p2) {
  static const bool wide = JpegHasAvx2();
  // The wide form returns how many pixels it did, a multiple of 16, and the loop finishes the
  // tail: of 50 pixels it does the last 2.
  for (uint32_t i = wide ? SplitRow3Avx2(row, pixels, p0, p1, p2) : 0; i < pixels; ++i) {
    p0[i] = row[3 * i];
    p1[i] = row[3 * i + 1];
    p2[i] = row[3 * i + 2];
  }
}

}  // namespace qk::codecs
