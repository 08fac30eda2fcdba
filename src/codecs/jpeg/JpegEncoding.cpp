#include "codecs/jpeg/JpegEncoding.h"

#include <bit>
#include <cstring>

#include "codecs/jpeg/JpegStatus.h"
#include "codecs/jpeg/JpegTables.h"

namespace qk::codecs {

void JpegHuffmanEncodeTable::Build(const uint8_t* record) {
  std::memset(code, 0, sizeof code);
  std::memset(size, 0, sizeof size);
  if (!record) return;
  uint32_t next = 0;
  const uint8_t* symbol = record + 17;
  const uint8_t* const end = record + kHuffmanRecordSize;
  for (uint32_t l = 1; l <= 16; ++l) {
    for (uint32_t i = 0; i < record[l] && symbol < end; ++i, ++symbol) {
      size[*symbol] = static_cast<uint8_t>(l);
      code[*symbol] = next++;
    }
    next <<= 1;
  }
}

uint32_t MagnitudeBits(int32_t v) {
  const uint32_t m = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  return static_cast<uint32_t>(std::bit_width(m));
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
  w->WriteBits(static_cast<uint32_t>(v < 0 ? v - 1 : v), bits);
  return w->Failed() ? kJpegOutOfMemory : kJpegDone;
}

}  // namespace

HRESULT JpegComponentEncoder::EncodeBlock() {
  const uint8_t* natural = GetJpegTables().naturalOrder;
  HRESULT hr;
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
          run -= 16;
          if (writer->full) return kJpegNeedOutput;
        }
        acSize = MagnitudeBits(block[natural[k]]);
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

constexpr int64_t kC0707 = 46341;  // 0.707106781
constexpr int64_t kC0382 = 25080;  // 0.382683433
constexpr int64_t kC0541 = 35468;  // 0.541196100
constexpr int64_t kC1306 = 85627;  // 1.306562965

inline int64_t Mul(int64_t x, int64_t c) { return (x * c) >> 16; }

// One pass of the AAN butterfly over 8 values `stride` apart.
inline void Pass(int64_t* d, int stride) {
  const int64_t t0 = d[0] + d[7 * stride], t7 = d[0] - d[7 * stride];
  const int64_t t1 = d[stride] + d[6 * stride], t6 = d[stride] - d[6 * stride];
  const int64_t t2 = d[2 * stride] + d[5 * stride], t5 = d[2 * stride] - d[5 * stride];
  const int64_t t3 = d[3 * stride] + d[4 * stride], t4 = d[3 * stride] - d[4 * stride];

  int64_t t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
  d[0] = t10 + t11;
  d[4 * stride] = t10 - t11;
  const int64_t z1 = Mul(t12 + t13, kC0707);
  d[2 * stride] = t13 + z1;
  d[6 * stride] = t13 - z1;

  t10 = t4 + t5;
  t11 = t5 + t6;
  t12 = t6 + t7;
  const int64_t z5 = Mul(t10 - t12, kC0382);
  const int64_t z2 = Mul(t10, kC0541) + z5;
  const int64_t z4 = Mul(t12, kC1306) + z5;
  const int64_t z3 = Mul(t11, kC0707);
  const int64_t z11 = t7 + z3, z13 = t7 - z3;
  d[5 * stride] = z13 + z2;
  d[3 * stride] = z13 - z2;
  d[stride] = z11 + z4;
  d[7 * stride] = z11 - z4;
}

}  // namespace

void ForwardDct(const uint8_t* samples, const int32_t* entries, int32_t* coefficients) {
  int64_t w[64];
  for (int i = 0; i < 64; ++i) w[i] = static_cast<int64_t>(samples[i] - 128) * 65536;
  for (int row = 0; row < 8; ++row) Pass(w + row * 8, 1);
  for (int col = 0; col < 8; ++col) Pass(w + col, 8);
  for (int i = 0; i < 64; ++i) {
    // The output carries a factor 8 besides the AAN scale the entry removes.
    const int64_t scaled = ((w[i] * entries[i]) >> 16) / 8;
    coefficients[i] = static_cast<int32_t>((scaled + 32768) >> 16);
  }
}

void FetchBlock(const uint8_t* origin, uint32_t stride, uint32_t step, int hf, int vf, uint8_t* samples) {
  if (hf == 1 && vf == 1) {
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) samples[y * 8 + x] = origin[y * stride + x * step];
    return;
  }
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

}  // namespace qk::codecs
