// Helpers of the JBIG2 codec tests: stream building, page hashes and whole decodes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "codecs/jbig2/Jbig2Codec.h"

#if QK_HAVE_LIBJBIG2DEC
#include <cstring>
extern "C" {
#include <jbig2.h>
}
#endif

namespace qk::codecs::test {

using Bytes = std::vector<uint8_t>;

// Appends to *out without clearing it, so bytes already there stay in front of the file's. False
// means that the file could not be opened.
inline bool ReadFileBytes(const std::string& path, Bytes* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->insert(out->end(), buffer, buffer + n);
  std::fclose(f);
  return true;
}

// Most significant byte first, the order of JBIG2's multi-byte fields: 0x01020304 gives 01 02 03
// 04.
inline void PutU32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// A segment header (short forms) followed by its data; `length` overrides the data length field.
inline Bytes Segment(uint32_t number, uint8_t type, uint32_t page, const Bytes& data,
                     const std::vector<uint32_t>& referred = {}, int64_t length = -1) {
  Bytes b;
  PutU32(b, number);
  // Bit 0x40 announces a four-byte page number, so this test must agree with the one that writes
  // the page below: page 255 takes one byte, page 256 four.
  b.push_back(static_cast<uint8_t>(type | (page > 255 ? 0x40 : 0)));
  // The count of referred segments sits in the top three bits, so two give 0x40. This short form
  // serves at most four.
  b.push_back(static_cast<uint8_t>(referred.size() << 5));
  for (uint32_t r : referred) b.push_back(static_cast<uint8_t>(r));
  if (page > 255) PutU32(b, page);
  else b.push_back(static_cast<uint8_t>(page));
  // Zero is an override too; only a negative `length` means the real size. The parameter is 64
  // bits wide so that 0xFFFFFFFF, the mark of unknown length, stays positive.
  PutU32(b, length >= 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

inline Bytes FileHeader(uint8_t flags, uint32_t pages) {
  Bytes b = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, flags};
  // Flag bit 1 says that the number of pages is unknown, and the field is then absent rather than
  // zero.
  if (!(flags & 2)) PutU32(b, pages);
  return b;
}

inline Bytes PageInfo(uint32_t width, uint32_t height, uint8_t flags = 0, uint16_t striping = 0) {
  Bytes b;
  PutU32(b, width);
  PutU32(b, height);
  PutU32(b, 0);
  PutU32(b, 0);
  b.push_back(flags);
  // The high bit of `striping` marks a striped page and the low 15 bits give the largest stripe:
  // 0x8100 means stripes of up to 256 rows.
  b.push_back(static_cast<uint8_t>(striping >> 8));
  b.push_back(static_cast<uint8_t>(striping));
  return b;
}

inline Bytes RegionInfo(uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint8_t op = 0) {
  Bytes b;
  PutU32(b, w);
  PutU32(b, h);
  PutU32(b, x);
  PutU32(b, y);
  // The operator comes after four 32-bit fields, at index 16, where a caller can patch it in the
  // finished bytes.
  b.push_back(op);
  return b;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// FNV-1a 64 of the width, the height and the rows with their padding bits cleared.
inline uint64_t PageHash(const MonoBitmap& b) {
  uint64_t v = 0xCBF29CE484222325ull;
  auto mix = [&](uint8_t byte) { v = (v ^ byte) * 0x100000001B3ull; };
  // The size goes in first, so that equal bytes in another shape hash differently: 8x2 and 16x1
  // both have two row bytes.
  for (uint32_t n : {b.width, b.height})
    for (int s = 24; s >= 0; s -= 8) mix(static_cast<uint8_t>(n >> s));
  const uint32_t rowBytes = (b.width + 7) / 8;
  for (uint32_t y = 0; y < b.height; ++y)
    for (uint32_t i = 0; i < rowBytes; ++i) {
      uint8_t byte = b.pixels[size_t{y} * b.stride + i];
      // Width 19 uses three bits of its last byte: 0xFF00 >> 3 is 0x1FE0, whose low byte 0xE0
      // keeps the top three.
      if (i + 1 == rowBytes && b.width % 8) byte &= static_cast<uint8_t>(0xFF00 >> (b.width % 8));
      mix(byte);
    }
  return v;
}

inline std::string HashText(const MonoBitmap& b) {
  char text[64];
  std::snprintf(text, sizeof text, "%ux%u:%016llx", b.width, b.height, static_cast<unsigned long long>(PageHash(b)));
  return text;
}

struct Decoded {
  int32_t addResult = 0;
  int32_t collectResult = 0;
  std::vector<std::string> pages;  // hash texts, or "failed"
};

// Feeds `data` in pieces of `chunk` bytes (0: whole) and composes every page.
inline Decoded DecodeStream(const Bytes& data, uint32_t chunk, uint32_t options = 0, Jbig2Codec* globals = nullptr,
                            const Bytes& prefix = {}) {
  Decoded d;
  Jbig2Codec codec;
  codec.CreateDecoder(options, globals, 0, 0, nullptr);
  auto feed = [&](const Bytes& bytes) {
    size_t step = chunk ? chunk : bytes.size();
    // The result is shared by both feeds, so an error in `prefix` also keeps `data` from being
    // fed. Empty input never enters the loop, which makes its step of 0 harmless.
    for (size_t at = 0; at < bytes.size() && d.addResult == 0; at += step) {
      size_t n = bytes.size() - at < step ? bytes.size() - at : step;
      d.addResult = codec.AddData(bytes.data() + at, static_cast<uint32_t>(n));
    }
  };
  feed(prefix);
  feed(data);
  // Runs even after a failed AddData, so a damaged stream still reports the pages it has.
  d.collectResult = codec.CollectPages();
  int32_t count = codec.GetPageCount();
  for (int32_t i = 0; i < count; ++i) {
    const MonoBitmap* b = codec.ComposePage(static_cast<uint32_t>(i)) == 0 ? codec.GetPageBitmap(static_cast<uint32_t>(i))
                                                                           : nullptr;
    // A page that fails keeps its place in the list, so later indices still match the codec's.
    d.pages.push_back(b && b->pixels ? HashText(*b) : "failed");
  }
  return d;
}

#if QK_HAVE_LIBJBIG2DEC
// The page as libjbig2dec decodes the file.
inline std::string DecodeWithLibjbig2dec(const Bytes& file) {
  Jbig2Ctx* ctx = jbig2_ctx_new(nullptr, static_cast<Jbig2Options>(0), nullptr, nullptr, nullptr);
  if (!ctx) return "no context";
  jbig2_data_in(ctx, file.data(), file.size());
  jbig2_complete_page(ctx);
  Jbig2Image* image = jbig2_page_out(ctx);
  std::string result = "no page";
  if (image) {
    MonoBitmap b(image->width, image->height);
    // Copied row by row because the two strides may differ; the hash then ignores the padding
    // bits.
    for (uint32_t y = 0; y < image->height; ++y)
      std::memcpy(b.pixels + size_t{y} * b.stride, image->data + size_t{y} * image->stride, (image->width + 7) / 8);
    result = HashText(b);
    jbig2_release_page(ctx, image);
  }
  jbig2_ctx_free(ctx);
  return result;
}
#endif

}  // namespace qk::codecs::test
