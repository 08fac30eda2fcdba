/*
 * Predicts samples from their neighbours and stores the differences, or adds the predictions back,
 * for the PNG row filters and TIFF differencing. PNG encoding works from raw neighbours: EncodeRow
 * lets Filter write candidates into separate slots, compares them with Score and leaves the winner
 * in slot 0. Decoding rebuilds a row in place, so it runs left to right and reads neighbours that
 * are already restored. The TIFF pair works in place in both directions, which makes the loop
 * direction part of the algorithm. The functions hold no state; the previous PNG row comes from
 * the caller's buffers.
 */
#include "pdf/filters/Predictor.h"

#include <cstdlib>
#include <cstring>

namespace qk::pdf {
namespace {

// Picks the neighbour closest to a + b - c, with ties going to a, then b, then c. For a = 10, b =
// 20, c = 15 the estimate is 15, the distances are 5, 5 and 0, and c is returned. Encoder and
// decoder share this function, as a different tie order on one side would corrupt rows.
inline uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// The sum of the bytes taken as signed sizes; stops once it exceeds limit.
uint64_t Score(const uint8_t* row, uint64_t n, uint64_t limit) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t b = row[i];
    // 255 counts as 1 and 128 as 128, so small differences of either sign score low.
    sum += b < 128 ? b : 256u - b;
    // A partial sum above the limit already loses in EncodeRow, so the rest of the row need not be
    // read.
    if (sum > limit) break;
  }
  return sum;
}

// Reads raw bytes from cur and prev and writes elsewhere, so the left neighbour is still raw when
// it is used. Neighbours before the first pixel count as 0. The difference wraps modulo 256, which
// the decoder's addition undoes.
void Filter(uint32_t type, uint64_t n, uint32_t bpp, const uint8_t* cur, const uint8_t* prev, uint8_t* out) {
  for (uint64_t i = 0; i < n; ++i) {
    const int left = i >= bpp ? cur[i - bpp] : 0;
    const int up = prev[i];
    const int upLeft = i >= bpp ? prev[i - bpp] : 0;
    int predicted = 0;
    switch (type) {
      case kPngSub: predicted = left; break;
      case kPngUp: predicted = up; break;
      case kPngAverage: predicted = (left + up) >> 1; break;
      case kPngPaeth: predicted = Paeth(left, up, upLeft); break;
      default: break;
    }
    out[i] = static_cast<uint8_t>(cur[i] - predicted);
  }
}

// The sample must lie within one byte, as it does for 1, 2 and 4 bits. For bits = 2 and s = 5 the
// bit offset is 10, so the value is taken from byte 1 with a shift of 4.
uint32_t SampleAt(const uint8_t* row, uint64_t s, uint32_t bits) {
  const uint64_t bit = s * bits;
  const uint32_t shift = 8 - bits - static_cast<uint32_t>(bit & 7);
  return (row[bit >> 3] >> shift) & ((1u << bits) - 1);
}

void PutSample(uint8_t* row, uint64_t s, uint32_t bits, uint32_t value) {
  const uint64_t bit = s * bits;
  const uint32_t shift = 8 - bits - static_cast<uint32_t>(bit & 7);
  const uint32_t mask = ((1u << bits) - 1) << shift;
  uint8_t& b = row[bit >> 3];
  // Masking the value makes sums and differences wrap at the sample width: at 2 bits, 3 + 2 is
  // stored as 1. Neighbouring samples in the byte are kept.
  b = static_cast<uint8_t>((b & ~mask) | ((value << shift) & mask));
}

// Clears the bits after the last sample of a row of samples below 8 bits.
void ClearPadding(uint8_t* row, uint64_t samples, uint32_t bits) {
  const uint32_t padBits = static_cast<uint32_t>((8 - samples * bits % 8) % 8);
  // Three 2-bit samples leave 2 padding bits, so the mask is 0xFC. Without padding the index would
  // point just past the row, hence the test.
  if (padBits) row[samples * bits / 8] &= static_cast<uint8_t>(0xFF << padBits);
}

}  // namespace

RowGeometry RowGeometry::Of(const PredictorParams& p) {
  RowGeometry g;
  // Both factors are widened first, so the product is not cut to 32 bits.
  g.samplesPerRow = static_cast<uint64_t>(p.colors) * static_cast<uint64_t>(p.columns);
  g.rowSize = PredictorRowBytes(p);
  g.bitsPerPixel = static_cast<uint32_t>(static_cast<uint64_t>(p.colors) * static_cast<uint64_t>(p.bitsPerComponent));
  // Rounds up: 12 bits per pixel gives a distance of 2 bytes, and 1 bit gives 1.
  g.bytesPerPixel = (g.bitsPerPixel + 7) / 8;
  return g;
}

uint32_t PngModeOf(int32_t predictor) {
  // Predictor 12 gives 8 << 2 = 32, the bit of type 2 (Up). Values outside 10-15 give 0, which
  // means no PNG filter.
  if (predictor >= 10 && predictor <= 14) return 8u << (predictor - 10);
  return predictor == 15 ? kPngModeOptimum : 0;
}

// previous must hold the row above in decoded form; Up, Average and Paeth read all rowSize bytes
// of it, so the first row needs one too.
void PredictorCodec::DecodeRow(uint64_t rowSize, uint32_t bitsPerPixel, uint8_t* row, const uint8_t* previous,
                               uint32_t type) {
  const uint64_t bpp = (bitsPerPixel + 7) / 8;
  switch (type) {
    case kPngSub:
      // Starts at the second pixel, as the first has no left neighbour and is stored unchanged.
      for (uint64_t i = bpp; i < rowSize; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      break;
    case kPngUp:
      for (uint64_t i = 0; i < rowSize; ++i) row[i] = static_cast<uint8_t>(row[i] + previous[i]);
      break;
    case kPngAverage:
      for (uint64_t i = 0; i < rowSize; ++i) {
        const int left = i >= bpp ? row[i - bpp] : 0;
        // The sum is formed as an int, so 255 + 255 halves to 255 rather than wrapping first.
        row[i] = static_cast<uint8_t>(row[i] + ((left + previous[i]) >> 1));
      }
      break;
    case kPngPaeth:
      for (uint64_t i = 0; i < rowSize; ++i) {
        const int left = i >= bpp ? row[i - bpp] : 0;
        const int upLeft = i >= bpp ? previous[i - bpp] : 0;
        row[i] = static_cast<uint8_t>(row[i] + Paeth(left, previous[i], upLeft));
      }
      break;
    default: break;
  }
}

void PredictorCodec::EncodeRow(uint64_t rowSize, uint32_t bitsPerPixel, uint8_t* slots, uint32_t mode) {
  const uint64_t slot = rowSize + 1;
  const uint32_t bpp = (bitsPerPixel + 7) / 8;
  uint8_t* current = slots;
  uint8_t* previous = slots + slot;
  current[0] = kPngNone;
  uint32_t best = kPngNone;
  uint64_t bestScore = UINT64_MAX;
  const bool scored = (mode & (mode - 1)) != 0;  // more than one candidate
  for (uint32_t type = kPngNone; type <= kPngPaeth; ++type) {
    // A mode of 0 matches no type, so the row goes out as type None.
    if (!(mode & (8u << type))) continue;
    uint8_t* candidate = current;
    if (type != kPngNone) {
      // Types 1-4 use slots 2-5; None needs no copy because slot 0 already is that candidate.
      candidate = slots + (1 + type) * slot;
      candidate[0] = static_cast<uint8_t>(type);
      Filter(type, rowSize, bpp, current + 1, previous + 1, candidate + 1);
    }
    if (!scored) {
      best = type;
      break;
    }
    const uint64_t score = Score(candidate + 1, rowSize, bestScore);
    // The strict comparison keeps the lower type on a tie.
    if (score < bestScore) {
      bestScore = score;
      best = type;
    }
  }
  // The raw row has to be saved before slot 0 is overwritten, since the next row is predicted from
  // it.
  std::memcpy(previous, current, slot);
  if (best != kPngNone) std::memcpy(current, slots + (1 + best) * slot, slot);
}

void PredictorCodec::TiffDecodeRow(const PredictorParams& p, uint64_t samplesPerRow, uint8_t* row) {
  const uint64_t colors = static_cast<uint64_t>(p.colors);
  switch (p.bitsPerComponent) {
    case 8:
      for (uint64_t i = colors; i < samplesPerRow; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - colors]);
      break;
    case 16:
      for (uint64_t s = colors; s < samplesPerRow; ++s) {
        uint8_t* v = row + 2 * s;
        const uint8_t* left = row + 2 * (s - colors);
        // Samples are big-endian. Storing the low 16 bits drops the carry: 0xFFFF + 2 becomes
        // 0x0001.
        const uint32_t sum = ((v[0] << 8) | v[1]) + ((left[0] << 8) | left[1]);
        v[0] = static_cast<uint8_t>(sum >> 8);
        v[1] = static_cast<uint8_t>(sum);
      }
      break;
    default: {
      // Left to right, so the sample Colors before is already decoded.
      const uint32_t bits = static_cast<uint32_t>(p.bitsPerComponent);
      for (uint64_t s = colors; s < samplesPerRow; ++s)
        PutSample(row, s, bits, SampleAt(row, s, bits) + SampleAt(row, s - colors, bits));
      ClearPadding(row, samplesPerRow, bits);
      break;
    }
  }
}

void PredictorCodec::TiffEncodeRow(const PredictorParams& p, uint64_t samplesPerRow, uint8_t* row) {
  const uint64_t colors = static_cast<uint64_t>(p.colors);
  switch (p.bitsPerComponent) {
    case 8:
      // Right to left, so row[i - colors] is still raw. The test comes before the decrement, so i
      // runs from samplesPerRow - 1 down to colors, and a row of one pixel is left as it is.
      for (uint64_t i = samplesPerRow; i-- > colors;) row[i] = static_cast<uint8_t>(row[i] - row[i - colors]);
      break;
    case 16:
      for (uint64_t s = samplesPerRow; s-- > colors;) {
        uint8_t* v = row + 2 * s;
        const uint8_t* left = row + 2 * (s - colors);
        const uint32_t diff = ((v[0] << 8) | v[1]) - ((left[0] << 8) | left[1]);
        v[0] = static_cast<uint8_t>(diff >> 8);
        v[1] = static_cast<uint8_t>(diff);
      }
      break;
    default: {
      // Right to left, so the sample Colors before is still raw.
      const uint32_t bits = static_cast<uint32_t>(p.bitsPerComponent);
      for (uint64_t s = samplesPerRow; s-- > colors;)
        PutSample(row, s, bits, SampleAt(row, s, bits) - SampleAt(row, s - colors, bits));
      ClearPadding(row, samplesPerRow, bits);
      break;
    }
  }
}

}  // namespace qk::pdf
