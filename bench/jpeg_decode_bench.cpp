// JPEG decoding speed, in one run: our decoder against libjpeg-turbo (the system's build, with its
// vector code) on large baseline 4:2:0 and 4:4:4 and progressive images, to RGB. libjpeg-turbo runs
// twice: with its defaults, and with the work ours does (fast integer IDCT, replicated chroma). Each
// figure is the best of several passes in processor time.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

#include <jpeglib.h>

#include "JpegOracle.h"
#include "codecs/jpeg/JpegCodec.h"
#include "codecs/jpeg/JpegRowConverters.h"
#include "codecs/jpeg/JpegStatus.h"

using namespace qk::codecs;
using namespace qk::test::jpeg;

namespace {

// Returns the least time of the passes. The byte count is checked after the clock is read, so the
// check costs no measured time, and a decoder that stops early ends the program instead of looking
// fast.
double BestSeconds(const std::function<size_t()>& pass, size_t expected, int passes = 5) {
  double best = 1e30;
  for (int i = 0; i < passes; ++i) {
    const std::clock_t start = std::clock();
    const size_t produced = pass();
    const double s = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    if (produced != expected) {
      std::fprintf(stderr, "pass produced %zu bytes, expected %zu\n", produced, expected);
      std::exit(1);
    }
    if (s < best) best = s;
  }
  return best;
}

size_t Ours(const std::vector<uint8_t>& file, std::vector<uint8_t>& out) {
  JpegCodec codec;
  codec.modeMask = kJpegDecodeAll;
  codec.SetRowConverter(GetJpegRowConverter(10));
  codec.SetOutput(out.data(), out.size());
  codec.Feed(file.data(), static_cast<uint32_t>(file.size()));
  // The whole file is fed at once, so a request for more input means it is used up: only then is
  // Finish called, and parsing goes on unless that reports the end of the image. Other statuses
  // leave the loop, and an error shows as a short byte count in BestSeconds.
  for (;;) {
    const HRESULT hr = codec.ParseNext();
    if (hr == kJpegDone || hr == kJpegHeaderReady) continue;
    if (hr == kJpegNeedInput && codec.Finish() != kJpegEndOfImage) continue;
    break;
  }
  return codec.BytesWritten();
}

size_t Libjpeg(const std::vector<uint8_t>& file, std::vector<uint8_t>& out, bool sameWork) {
  jpeg_decompress_struct c{};
  jpeg_error_mgr err{};
  // The error manager has to be in place before the decompressor is created, since creation can
  // already report errors through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&c, TRUE);
  // These settings must come after jpeg_read_header, which sets the defaults, and before
  // jpeg_start_decompress, which acts on them.
  c.out_color_space = JCS_RGB;
  if (sameWork) {
    c.dct_method = JDCT_IFAST;
    c.do_fancy_upsampling = FALSE;
  }
  jpeg_start_decompress(&c);
  const size_t stride = static_cast<size_t>(c.output_width) * 3;
  while (c.output_scanline < c.output_height) {
    // jpeg_read_scanlines advances output_scanline, so the row's address is worked out anew for
    // each call.
    JSAMPROW row = out.data() + stride * c.output_scanline;
    jpeg_read_scanlines(&c, &row, 1);
  }
  const size_t n = stride * c.output_height;
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return n;
}

}  // namespace

int main() {
  struct Case {
    const char* name;
    Sampling luma;
    bool progressive;
  } cases[] = {{"baseline 4:2:0", {2, 2}, false}, {"baseline 4:4:4", {1, 1}, false}, {"progressive 4:2:0", {2, 2}, true}};
  std::printf("%-20s %10s %12s %12s %8s %8s\n", "image (2048x2048)", "ours ms", "turbo ms", "turbo-same", "ratio",
              "ratio-same");
  for (const Case& k : cases) {
    Spec spec;
    // 2048 is a multiple of 16, so the image divides into whole 16x16 units even at 4:2:0 and no
    // decoder has partial ones to crop.
    spec.width = spec.height = 2048;
    spec.sampling[0] = k.luma;
    spec.quality = 85;
    spec.progressive = k.progressive;
    const std::vector<uint8_t> file = Encode(spec);
    // One buffer of 12,582,912 bytes, three per pixel, serves all three decoders, and its size is
    // the count each pass must produce.
    std::vector<uint8_t> out(size_t{2048} * 2048 * 3);
    const size_t expected = out.size();
    const double ours = BestSeconds([&] { return Ours(file, out); }, expected);
    const double turbo = BestSeconds([&] { return Libjpeg(file, out, false); }, expected);
    const double same = BestSeconds([&] { return Libjpeg(file, out, true); }, expected);
    // The ratios are our time over libjpeg-turbo's, so below 1 ours is faster: 30 ms against 40 ms
    // prints 0.75.
    std::printf("%-20s %10.1f %12.1f %12.1f %8.2f %8.2f\n", k.name, ours * 1e3, turbo * 1e3, same * 1e3, ours / turbo,
                ours / same);
  }
  return 0;
}
