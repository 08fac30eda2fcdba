// The bi-level raster of the JBIG2 codec: pages, regions, symbols, patterns and halftone bit-planes.
// Pixel (x, y) is bit 7 - x % 8 of byte y * stride + x / 8; a set bit is black. The bits after a row's
// last pixel carry no meaning. Construction never fails loudly: a bitmap whose pixels could not be
// had has a null `pixels`, and every user tests it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qk::codecs {

enum class ComposeOp : uint32_t { kOr = 0, kAnd = 1, kXor = 2, kXnor = 3, kReplace = 4 };

struct InkBox {
  uint32_t x0, y0, x1, y1;  // half-open
};

class MonoBitmap {
 public:
  static constexpr uint32_t kMaxWidth = 200000;
  static constexpr uint64_t kMaxBytes = 0x7FFFFFFE;
  // Rows are bounded by the bytes alone (a row takes at least 4): a striped page of unknown height
  // may be far taller than any page is wide.
  static constexpr uint32_t kMaxHeight = static_cast<uint32_t>(kMaxBytes / 4);

  uint32_t width = 0;   // 1..kMaxWidth, 0 when empty
  uint32_t height = 0;  // 1..kMaxHeight, 0 when empty
  uint32_t stride = 0;  // bytes per row, a multiple of 4
  uint8_t* pixels = nullptr;

  // On the in-house allocator; a failed allocation gives null.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* block) noexcept;

  MonoBitmap() = default;
  // Zero-filled; empty when a side is 0 or too large or the pixels would pass kMaxBytes.
  MonoBitmap(uint32_t width, uint32_t height);
  ~MonoBitmap();
  MonoBitmap(const MonoBitmap&) = delete;
  MonoBitmap& operator=(const MonoBitmap&) = delete;

  bool GetPixel(uint32_t x, uint32_t y) const { return (pixels[y * stride + x / 8] >> (7 - x % 8)) & 1; }
  void SetPixel(uint32_t x, uint32_t y, bool v) {
    uint8_t& b = pixels[y * stride + x / 8];
    uint8_t m = static_cast<uint8_t>(0x80 >> (x % 8));
    b = v ? (b | m) : (b & ~m);
  }

  // Every byte, padding included.
  void Fill(int value);
  void Invert();
  // `other` must have this bitmap's geometry.
  void XorWith(const MonoBitmap& other);
  // The half-open box of the pixels that differ from `background`; the whole bitmap when none does.
  void GetInkBox(InkBox* box, int background) const;
  // For every black pixel (x, y), sets bit `bit` of sample x in sample row y (rowStep bytes apart).
  void OrPlaneInto8(uint8_t* samples, uint32_t rowStep, uint32_t bit) const;
  void OrPlaneInto16(uint8_t* samples, uint32_t rowStep, uint32_t bit) const;
  void OrPlaneInto32(uint8_t* samples, uint32_t rowStep, uint32_t bit) const;
  // Combines the rectangle (sx, sy, w, h) of `source` into this bitmap at (dx, dy), clipped to both.
  void Compose(const MonoBitmap& source, int32_t dx, int32_t dy, int32_t w, int32_t h, int32_t sx, int32_t sy,
               uint32_t op);
};

struct MonoBitmapDeleter {
  void operator()(MonoBitmap* bitmap) const { delete bitmap; }
};
using MonoBitmapOwner = std::unique_ptr<MonoBitmap, MonoBitmapDeleter>;

}  // namespace qk::codecs
