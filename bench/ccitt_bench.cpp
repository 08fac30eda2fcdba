// Group 4 decoding of a scanned-size page (2480 x 3508, A4 at 300 dpi, text-like content): our
// decoder against libtiff's on the same coded data, in one run. Each figure is the best of several
// passes in processor time.
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "codecs/ccitt/FaxCodec.h"

using namespace qk::codecs;

namespace {

constexpr uint32_t kWidth = 2480;
constexpr uint32_t kHeight = 3508;
// The width is a multiple of 8, so a row is exactly 310 bytes without padding bits, and the
// byte-wise page comparison in main covers pixels only.
constexpr uint32_t kStride = kWidth / 8;

// Lines of "words": dark runs of glyph-like widths on a white page, rows 1 = black.
std::vector<uint8_t> Page() {
  std::vector<uint8_t> page(size_t{kStride} * kHeight, 0);
  uint32_t x = 7;
  // Unsigned arithmetic wraps modulo 2^32 and the seed is fixed, so each run codes the same page.
  auto next = [&]() { return x = x * 1103515245u + 12345u; };
  for (uint32_t line = 150; line + 40 < kHeight - 150; line += 50) {
    for (uint32_t col = 150; col < kWidth - 200;) {
      // Words are 40 to 199 pixels wide and start at column 2279 at the latest, so the last pixel
      // falls at 2477 at most, inside the row.
      uint32_t word = 40 + next() % 160;
      // The noise is the generator's top four bits, because the low bits of such a generator
      // repeat quickly. Pixels count from a byte's high end: column 10 is mask 0x20 of byte 1.
      for (uint32_t y = line; y < line + 32; ++y)
        for (uint32_t c = col; c < col + word; ++c)
          if (((c * 7 + y * 3 + (next() >> 28)) % 11) < 4) page[y * kStride + c / 8] |= static_cast<uint8_t>(0x80 >> (c % 8));
      col += word + 25;
    }
  }
  return page;
}

std::vector<uint8_t> EncodeG4(const std::vector<uint8_t>& page) {
  FaxCodec codec;
  codec.mode = kFaxRowPad8 | kFaxTwoD | kFaxBlackIs1 | kFaxEndOfBlock;
  codec.SetSize(kWidth, kHeight);
  codec.ResetEncoder();
  std::vector<uint8_t> out(page.size());
  codec.in.SetInput(page.data(), static_cast<uint32_t>(page.size()));
  codec.out.Set(out.data(), static_cast<uint32_t>(out.size()));
  // The output buffer is as large as the raw page and a single step must finish the coding; with
  // any other status there is no complete stream to time, so the program ends.
  if (codec.EncodeStep() != kFaxEncodeFinished) std::exit(1);
  // A partly filled last byte counts as a whole one: bytePos 1000 with bitOffset 3 gives 1001
  // bytes.
  out.resize(codec.out.bytePos + (codec.out.bitOffset ? 1 : 0));
  return out;
}

uint64_t DecodeOurs(const std::vector<uint8_t>& coded, std::vector<uint8_t>& out) {
  FaxCodec codec;
  codec.mode = kFaxRowPad8 | kFaxTwoD | kFaxNoEolYet | kFaxBlackIs1;
  codec.SetSize(kWidth, 0);
  codec.ResetDecoder();
  codec.in.SetInput(coded.data(), static_cast<uint32_t>(coded.size()));
  codec.out.Set(out.data(), static_cast<uint32_t>(out.size()));
  int step;
  // Decoding goes on only while the step reports a full output and the buffer still has room. Any
  // other status ends the loop unreported; a page cut short shows up in main's comparison.
  while ((step = codec.DecodeStep()) == kFaxOutputFull && codec.out.bytePos < codec.out.size) {
  }
  return codec.out.bytePos;
}

// A one-strip TIFF around the coded data, for libtiff to open.
void WriteTiff(const std::string& path, const std::vector<uint8_t>& coded) {
  struct Tag {
    uint16_t tag, type;
    uint32_t count, value;
  };
  const uint32_t ifd = 8;
  // TIFF wants the entries in ascending tag order. The zeros of 273 and 279 are placeholders for
  // the strip's offset and byte count, filled in by the loop below.
  const Tag tags[] = {{256, 4, 1, kWidth}, {257, 4, 1, kHeight}, {258, 3, 1, 1}, {259, 3, 1, 4}, {262, 3, 1, 0},
                      {273, 4, 1, 0},      {277, 3, 1, 1},       {278, 4, 1, kHeight}, {279, 4, 1, 0}};
  const uint16_t n = sizeof tags / sizeof tags[0];
  // The coded data follows the 8-byte header, the entry count, nine 12-byte entries and the
  // closing offset: 8 + 2 + 108 + 4 = 122.
  const uint32_t dataAt = ifd + 2 + 12 * n + 4;
  std::vector<uint8_t> file = {'I', 'I', 42, 0, ifd, 0, 0, 0, static_cast<uint8_t>(n), 0};
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (Tag t : tags) {
    if (t.tag == 273) t.value = dataAt;
    if (t.tag == 279) t.value = static_cast<uint32_t>(coded.size());
    file.push_back(static_cast<uint8_t>(t.tag));
    file.push_back(static_cast<uint8_t>(t.tag >> 8));
    file.push_back(static_cast<uint8_t>(t.type));
    file.push_back(0);
    put32(t.count);
    put32(t.value);
  }
  // A next-directory offset of zero marks this directory as the last; without these four bytes the
  // strip would not start at dataAt.
  put32(0);
  file.insert(file.end(), coded.begin(), coded.end());
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);
}

double Best(const std::function<void()>& pass, int passes = 7) {
  double best = 1e30;
  for (int i = 0; i < passes; ++i) {
    std::clock_t start = std::clock();
    pass();
    double s = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main() {
  std::vector<uint8_t> page = Page();
  std::vector<uint8_t> coded = EncodeG4(page);
  std::string path = "/tmp/qk_ccitt_bench.tif";
  WriteTiff(path, coded);
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return 1;

  std::vector<uint8_t> ours(page.size()), theirs(page.size());
  double oursS = Best([&] { DecodeOurs(coded, ours); });
  double theirsS = Best([&] { TIFFReadEncodedStrip(tif, 0, theirs.data(), static_cast<tmsize_t>(theirs.size())); });
  TIFFClose(tif);
  std::remove(path.c_str());
  // Neither decoder's return value is looked at above, so this comparison decides whether the
  // timings count, before any is printed.
  if (ours != page || theirs != page) {
    std::fprintf(stderr, "decoded pages differ from the original (ours %d, libtiff %d)\n", ours == page, theirs == page);
    return 1;
  }
  double mpix = double{kWidth} * kHeight / 1e6;
  std::printf("G4 page %ux%u, %zu coded bytes\n", kWidth, kHeight, coded.size());
  std::printf("ours    %8.2f ms  %8.1f Mpixel/s\n", oursS * 1e3, mpix / oursS);
  std::printf("libtiff %8.2f ms  %8.1f Mpixel/s\n", theirsS * 1e3, mpix / theirsS);
  std::printf("ratio (libtiff time / ours) %.2f\n", theirsS / oursS);
  return 0;
}
