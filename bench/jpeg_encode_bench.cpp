// JPEG encoding speed at quality 75, in one run, on the same large 4:2:0 image: the encoder over
// libjpeg (optimised Huffman tables, as the DCT writer uses it), the codec's own encoding direction,
// libjpeg's API directly with its defaults and with optimised tables, and the cjpeg program (which also converts RGB to YCbCr
// and reads its input file; its time includes starting the process). Each figure is the best of
// several passes in wall-clock time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "JpegEncodeRun.h"

using namespace qk::codecs;
using namespace qk::test::jpeg;

namespace {

constexpr uint32_t kWidth = 4000, kHeight = 3000;

double BestSeconds(const std::function<size_t()>& pass, int passes = 3) {
  double best = 1e30;
  for (int i = 0; i < passes; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const size_t produced = pass();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (produced == 0) {
      std::fprintf(stderr, "a pass produced nothing\n");
      std::exit(1);
    }
    if (s < best) best = s;
  }
  return best;
}

size_t LibjpegDirect(const std::vector<uint8_t>& image, bool optimise) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = kWidth;
  c.image_height = kHeight;
  c.input_components = 3;
  c.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 75, TRUE);
  c.optimize_coding = optimise ? TRUE : FALSE;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(image.data()) + size_t{c.next_scanline} * kWidth * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::free(out);
  return size;
}

}  // namespace

int main() {
  const std::vector<uint8_t> image = MakeSmoothImage(kWidth, kHeight, 3);
  const double megabytes = static_cast<double>(image.size()) / 1e6;
  size_t sizes[5] = {};
  struct Entry {
    const char* name;
    std::function<size_t()> pass;
    double seconds = 0;
  } entries[] = {
      {"JpegEncoder (libjpeg, optimised)",
       [&] {
         LibjpegRun run;
         run.outputChunk = 8192;
         const EncodeResult r = EncodeWithLibjpeg(image.data(), kWidth, kHeight, run);
         return r.status == kJpegEndOfImage ? (sizes[0] = r.bytes.size()) : 0;
       }},
      {"own encoding direction",
       [&] {
         OwnRun run;
         const EncodeResult r = EncodeWithOwn(image.data(), kWidth, kHeight, run);
         return r.status == kJpegDone ? (sizes[1] = r.bytes.size()) : 0;
       }},
      {"libjpeg API, defaults", [&] { return sizes[2] = LibjpegDirect(image, false); }},
      {"libjpeg API, optimised", [&] { return sizes[3] = LibjpegDirect(image, true); }},
#ifndef _WIN32
      {"cjpeg -quality 75 (process)",
       [&] {
         const std::string ppm = "/tmp/qk-jpeg-encode-bench.ppm", jpg = "/tmp/qk-jpeg-encode-bench.jpg";
         static bool written = false;
         if (!written) {
           FILE* f = std::fopen(ppm.c_str(), "wb");
           std::fprintf(f, "P6\n%u %u\n255\n", kWidth, kHeight);
           std::fwrite(image.data(), 1, image.size(), f);
           std::fclose(f);
           written = true;
         }
         if (std::system(("cjpeg -quality 75 -outfile " + jpg + " " + ppm).c_str()) != 0) return size_t{0};
         FILE* f = std::fopen(jpg.c_str(), "rb");
         std::fseek(f, 0, SEEK_END);
         sizes[4] = static_cast<size_t>(std::ftell(f));
         std::fclose(f);
         return sizes[4];
       }},
#endif
  };
  std::printf("JPEG encoding, %ux%u, 3 components 4:2:0, quality 75 (%.1f MB of samples)\n", kWidth, kHeight,
              megabytes);
  for (Entry& e : entries) e.seconds = BestSeconds(e.pass);
  const double reference = entries[std::size(entries) - 1].seconds;
  int i = 0;
  for (const Entry& e : entries) {
    std::printf("  %-36s %8.1f ms %8.1f MB/s  %6.2fx the last  output %zu bytes\n", e.name, e.seconds * 1e3,
                megabytes / e.seconds, reference / e.seconds, sizes[i++]);
  }
  std::remove("/tmp/qk-jpeg-encode-bench.ppm");
  std::remove("/tmp/qk-jpeg-encode-bench.jpg");
  return 0;
}
