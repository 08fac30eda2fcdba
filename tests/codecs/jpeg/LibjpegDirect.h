// libjpeg's own stream of a YCbCr image straight through its API (its defaults: component 0 2 x 2
// sampled), what the encoder over it and the benchmarks are measured against.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace qk::test::jpeg {

// Into `sink`, whose first bytes the stream becomes (libjpeg grows a block of its own only when the
// stream outgrows it; the stream is then copied back); returns the stream's size.
inline size_t LibjpegDirect(const uint8_t* pixels, uint32_t width, uint32_t height, int quality, bool optimise,
                            std::vector<uint8_t>& sink) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = sink.data();
  unsigned long size = static_cast<unsigned long>(sink.size());
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.optimize_coding = optimise ? TRUE : FALSE;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(pixels) + size_t{c.next_scanline} * width * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  if (out != sink.data()) {
    sink.assign(out, out + size);
    std::free(out);
  }
  return size;
}

}  // namespace qk::test::jpeg
