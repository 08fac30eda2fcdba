// Symbol extraction for the page encoder: the 8-connected components of a page, merged into unique
// symbols, with the place of each one.
#pragma once

#include <cstdint>

#include "codecs/jbig2/Jbig2Regions.h"

namespace qk::codecs {

class Jbig2SymbolExtractor {
 public:
  // Set when the page is mostly black: the components are then its white areas.
  bool inverted = false;
  // Results: the unique symbols ordered by height, width and pixel count (owned), and the instances
  // with their symbol's position in that order.
  QKArray<MonoBitmap*> symbols;
  QKArray<Jbig2TextInstance> instances;

  Jbig2SymbolExtractor() = default;
  ~Jbig2SymbolExtractor();
  Jbig2SymbolExtractor(const Jbig2SymbolExtractor&) = delete;
  Jbig2SymbolExtractor& operator=(const Jbig2SymbolExtractor&) = delete;

  // 0, kJbig2OutOfMemory or kJbig2TooLarge (nothing is kept then).
  int32_t Extract(const MonoBitmap& page);

 private:
  struct Record {
    uint32_t width, height, rowBytes, pixels;
    uint8_t* bits;
  };

  void Clear();
  int32_t GrowComponent(uint32_t x, uint32_t y);
  int32_t EmitComponent();
  int32_t Finish();

  uint32_t width_ = 0, height_ = 0, row_ = 0;
  uint8_t* cells_ = nullptr;  // (width + 2) x (height + 2), a border of 0 around the page
  InkBox box_{};
  QKArray<uint32_t> stack_;
  QKArray<uint32_t> sorted_;
  // Records are 24 bytes, so they live in a plain growable block of their own.
  struct RecordList {
    Record* items = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
    ~RecordList();
    Record& operator[](uint32_t i) { return items[i]; }
    bool Add(const Record& r);
  } records_;
};

}  // namespace qk::codecs
