// Compose works a destination byte at a time: each row of the source is shifted into the
// destination's bit alignment once, into a row buffer, and the edge bytes are merged through masks.
#include "codecs/jbig2/MonoBitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "qkcrt/QKMemory.h"

namespace qk::codecs {

// Keeps a one-bit-per-pixel raster in a single zeroed block of padded rows and works on it mostly
// in whole bytes. The constructor settles the sizes and `pixels`; the operations test that pointer
// first, so a bitmap without pixels is left alone. The OrPlaneInto methods share one template that
// spreads set pixels into wider samples. Compose clips its rectangle once, then gives ComposeRows
// the row pointers, edge masks and source bit offset, and Run loops over the rows with the
// operator fixed at compile time.
MonoBitmap::MonoBitmap(uint32_t w, uint32_t h) {
  if (w == 0 || h == 0 || w > kMaxWidth || h > kMaxHeight) return;
  // Whole bytes first, then up to a multiple of 4: a width of 33 needs 5 bytes and gets a stride
  // of 8.
  uint32_t s = ((w + 7) / 8 + 3) & ~3u;
  if (uint64_t{s} * h > kMaxBytes) return;
  // Set only after every limit has passed, so a refused bitmap keeps zero sizes. A failed
  // allocation still leaves these sizes set, so test `pixels`, not `width`.
  width = w;
  height = h;
  stride = s;
  pixels = static_cast<uint8_t*>(qk_calloc(int64_t{s} * h));
}

MonoBitmap::~MonoBitmap() { qk_free(pixels); }

// Being noexcept, a null result makes the new expression yield null without running the
// constructor.
void* MonoBitmap::operator new(size_t size) noexcept { return qk_malloc(static_cast<int64_t>(size)); }
void MonoBitmap::operator delete(void* block) noexcept { qk_free(block); }

void MonoBitmap::Fill(int value) {
  if (pixels) std::memset(pixels, value ? 0xFF : 0x00, size_t{stride} * height);
}

void MonoBitmap::Invert() {
  if (!pixels) return;
  size_t n = size_t{stride} * height;
  for (size_t i = 0; i < n; ++i) pixels[i] = static_cast<uint8_t>(~pixels[i]);
}

void MonoBitmap::XorWith(const MonoBitmap& other) {
  // Strides are compared, not widths, because the loop covers whole rows with their padding. On a
  // mismatch nothing changes.
  if (!pixels || !other.pixels || other.stride != stride || other.height != height) return;
  size_t n = size_t{stride} * height;
  for (size_t i = 0; i < n; ++i) pixels[i] ^= other.pixels[i];
}

void MonoBitmap::GetInkBox(InkBox* box, int background) const {
  *box = {0, 0, width, height};
  if (!pixels) return;
  const uint8_t bg = background ? 0xFF : 0x00;
  const uint32_t full = width / 8;
  // Keeps the pixels of a partial last byte and drops the padding: width % 8 == 3 gives 0xE0. Used
  // only when the remainder is not 0.
  const uint8_t tailMask = static_cast<uint8_t>(0xFF << (8 - width % 8));
  // The first differing column of a row, or width when none.
  auto first = [&](const uint8_t* row) -> uint32_t {
    // The XOR turns differing pixels into ones, and bit 7 is the leftmost pixel, so leading zeros
    // count columns. With background 0, byte 2 holding 0x14 gives 16 + 3 = 19 here and 16 + 8 - 2
    // = 22 in `last`.
    for (uint32_t i = 0; i < full; ++i)
      if (row[i] != bg) return i * 8 + static_cast<uint32_t>(std::countl_zero(static_cast<uint8_t>(row[i] ^ bg)));
    if (width % 8) {
      uint8_t d = static_cast<uint8_t>((row[full] ^ bg) & tailMask);
      if (d) return full * 8 + static_cast<uint32_t>(std::countl_zero(d));
    }
    return width;
  };
  auto last = [&](const uint8_t* row) -> uint32_t {  // one past the last differing column, or 0
    if (width % 8) {
      uint8_t d = static_cast<uint8_t>((row[full] ^ bg) & tailMask);
      if (d) return full * 8 + 8 - static_cast<uint32_t>(std::countr_zero(d));
    }
    for (uint32_t i = full; i-- > 0;)
      if (row[i] != bg) return i * 8 + 8 - static_cast<uint32_t>(std::countr_zero(static_cast<uint8_t>(row[i] ^ bg)));
    return 0;
  };
  uint32_t y0 = 0;
  while (y0 < height && first(pixels + size_t{y0} * stride) == width) ++y0;
  if (y0 == height) return;
  // Needs no lower bound: row y0 is known to differ, so the loop stops there at the latest.
  uint32_t y1 = height;
  while (first(pixels + size_t{y1 - 1} * stride) == width) --y1;
  uint32_t x0 = width, x1 = 0;
  for (uint32_t y = y0; y < y1; ++y) {
    const uint8_t* row = pixels + size_t{y} * stride;
    x0 = std::min(x0, first(row));
    x1 = std::max(x1, last(row));
  }
  *box = {x0, y0, x1, y1};
}

namespace {

template <typename Sample>
void OrPlane(const MonoBitmap& bitmap, uint8_t* samples, uint32_t rowStep, uint32_t bit) {
  // The caller must supply room for every row and a `bit` below the sample's width; neither is
  // checked.
  if (!bitmap.pixels) return;
  const Sample flag = static_cast<Sample>(Sample{1} << bit);
  for (uint32_t y = 0; y < bitmap.height; ++y) {
    const uint8_t* row = bitmap.pixels + size_t{y} * bitmap.stride;
    uint8_t* out = samples + size_t{y} * rowStep;
    for (uint32_t x = 0; x < bitmap.width; ++x) {
      if (!((row[x >> 3] >> (7 - (x & 7))) & 1)) continue;
      Sample s;
      // Copied through memcpy because `samples` and `rowStep` need not be aligned for Sample.
      std::memcpy(&s, out + size_t{x} * sizeof(Sample), sizeof(Sample));
      s = static_cast<Sample>(s | flag);
      std::memcpy(out + size_t{x} * sizeof(Sample), &s, sizeof(Sample));
    }
  }
}

// Eight source bits starting at bit `at` of a row of `bits` meaningful bits (outside: 0).
inline uint8_t SourceByte(const uint8_t* row, int64_t at, uint32_t rowBytes) {
  if (at >= 0 && (at & 7) == 0) return static_cast<uint64_t>(at >> 3) < rowBytes ? row[at >> 3] : 0;
  // For at = -3 this is byte -1 with shift 5: `hi` is 0 and the result is row[0] >> 3, three zero
  // bits and then the first five pixels.
  int64_t byte = at >> 3;  // floor for negatives
  uint32_t shift = static_cast<uint32_t>(at & 7);
  uint32_t hi = byte >= 0 && static_cast<uint64_t>(byte) < rowBytes ? row[byte] : 0;
  uint32_t lo = byte + 1 >= 0 && static_cast<uint64_t>(byte + 1) < rowBytes ? row[byte + 1] : 0;
  return static_cast<uint8_t>(((hi << 8 | lo) << shift) >> 8);
}

template <uint32_t kOp>
inline uint8_t CombineAs(uint8_t d, uint8_t s) {
  if constexpr (kOp == 0) return d | s;
  if constexpr (kOp == 1) return d & s;
  if constexpr (kOp == 2) return d ^ s;
  if constexpr (kOp == 3) return static_cast<uint8_t>(~(d ^ s));
  return s;
}

// The rows of a clipped Compose, with the operator fixed: the edge bytes go through the checked
// source read and their masks, the bytes between them (whose source bits all lie in the row) are
// read straight.
struct ComposeRows {
  const uint8_t* src;
  uint32_t srcStride;
  uint8_t* dst;
  uint32_t dstStride;
  int64_t rows;
  uint32_t firstByte, lastByte;
  uint8_t headMask, tailMask;
  // May be as low as -7, when the rectangle starts inside a destination byte but at the source's
  // left edge.
  int64_t srcStart;
  uint32_t srcRowBytes;

  template <uint32_t kOp>
  void Run() const {
    const uint32_t shift = static_cast<uint32_t>(srcStart & 7);
    const int64_t base = (srcStart >> 3) - firstByte;  // source byte of destination byte b: base + b
    const int64_t tailAt = srcStart + int64_t{lastByte - firstByte} * 8;
    for (int64_t row = 0; row < rows; ++row) {
      const uint8_t* s = src + static_cast<size_t>(row) * srcStride;
      uint8_t* d = dst + static_cast<size_t>(row) * dstStride;
      if (firstByte == lastByte) {
        // Both edges fall in one byte, so only bits in both masks change: pixels 2 to 4 give 0x3F
        // & 0xF8 = 0x38.
        const uint8_t mask = headMask & tailMask;
        const uint8_t v = SourceByte(s, srcStart, srcRowBytes);
        d[firstByte] = static_cast<uint8_t>((d[firstByte] & ~mask) | (CombineAs<kOp>(d[firstByte], v) & mask));
        continue;
      }
      uint8_t v = SourceByte(s, srcStart, srcRowBytes);
      d[firstByte] = static_cast<uint8_t>((d[firstByte] & ~headMask) | (CombineAs<kOp>(d[firstByte], v) & headMask));
      // Aligned rows have their own loop because the shifted one also reads the following source
      // byte, which is not needed here and may lie past the row.
      if (shift == 0) {
        for (uint32_t b = firstByte + 1; b < lastByte; ++b) d[b] = CombineAs<kOp>(d[b], s[base + b]);
      } else {
        for (uint32_t b = firstByte + 1; b < lastByte; ++b) {
          const uint32_t pair = uint32_t{s[base + b]} << 8 | s[base + b + 1];
          d[b] = CombineAs<kOp>(d[b], static_cast<uint8_t>((pair << shift) >> 8));
        }
      }
      v = SourceByte(s, tailAt, srcRowBytes);
      d[lastByte] = static_cast<uint8_t>((d[lastByte] & ~tailMask) | (CombineAs<kOp>(d[lastByte], v) & tailMask));
    }
  }
};

}  // namespace

void MonoBitmap::OrPlaneInto8(uint8_t* samples, uint32_t rowStep, uint32_t bit) const {
  OrPlane<uint8_t>(*this, samples, rowStep, bit);
}
void MonoBitmap::OrPlaneInto16(uint8_t* samples, uint32_t rowStep, uint32_t bit) const {
  OrPlane<uint16_t>(*this, samples, rowStep, bit);
}
void MonoBitmap::OrPlaneInto32(uint8_t* samples, uint32_t rowStep, uint32_t bit) const {
  OrPlane<uint32_t>(*this, samples, rowStep, bit);
}

void MonoBitmap::Compose(const MonoBitmap& source, int32_t dx, int32_t dy, int32_t w, int32_t h, int32_t sx,
                         int32_t sy, uint32_t op) {
  if (!pixels || !source.pixels || op > 4) return;
  // Widened so that negating or adding extreme 32-bit arguments cannot overflow.
  int64_t dX = dx, dY = dy, W = w, H = h, sX = sx, sY = sy;
  // Cutting off the left part moves the source along: dx = -3, w = 10, sx = 0 becomes dX = 0, W =
  // 7, sX = 3.
  if (dX < 0) {
    W += dX;
    sX -= dX;
    dX = 0;
  }
  if (dY < 0) {
    H += dY;
    sY -= dY;
    dY = 0;
  }
  if (W < 1 || H < 1) return;
  // A source origin still negative after that shift rejects the whole call instead of being
  // clipped.
  if (dX >= width || dY >= height || sX < 0 || sY < 0 || sX >= source.width || sY >= source.height) return;
  W = std::min({W, int64_t{width} - dX, int64_t{source.width} - sX});
  H = std::min({H, int64_t{height} - dY, int64_t{source.height} - sY});
  if (W <= 0 || H <= 0) return;

  const uint32_t firstByte = static_cast<uint32_t>(dX >> 3);
  const uint32_t lastByte = static_cast<uint32_t>((dX + W - 1) >> 3);
  // For dX = 5 and W = 10 the bytes are 0 and 1, with headMask 0x07 (pixels 5 to 7) and tailMask
  // 0xFE (pixels 8 to 14).
  const uint8_t headMask = static_cast<uint8_t>(0xFF >> (dX & 7));
  const uint8_t tailMask = static_cast<uint8_t>(0xFF << (7 - ((dX + W - 1) & 7)));
  const uint32_t srcRowBytes = (source.width + 7) / 8;
  // Source bit that lands on the first bit of the destination's first byte.
  const int64_t srcStart = sX - (dX & 7);
  const ComposeRows rows{source.pixels + static_cast<size_t>(sY) * source.stride, source.stride,
                         pixels + static_cast<size_t>(dY) * stride, stride, H, firstByte, lastByte,
                         headMask, tailMask, srcStart, srcRowBytes};
  // Choosing the operator here keeps the test out of the byte loops; `default` can only be 4, as
  // larger values returned early.
  switch (op) {
    case 0: rows.Run<0>(); break;
    case 1: rows.Run<1>(); break;
    case 2: rows.Run<2>(); break;
    case 3: rows.Run<3>(); break;
    default: rows.Run<4>(); break;
  }
}

}  // namespace qk::codecs
