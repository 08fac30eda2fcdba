/*
 * Generates a repeatable image from a Spec, has libjpeg compress it, and has libjpeg read streams
 * back as a yardstick. Encode takes its samples from MakeImage, so calling MakeImage with the same
 * Spec yields the exact input of that stream. Encode and Reference share one error scheme: a fatal
 * libjpeg error jumps back to their setjmp, where the libjpeg object is destroyed before
 * returning. The scan script functions supply lists for Spec::scans.
 */
#include "JpegOracle.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace qk::test::jpeg {
namespace {

// pub has to stay the first member: libjpeg passes back only the jpeg_error_mgr pointer, and
// OnError casts that address to the whole trap.
struct ErrorTrap {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// error_exit must not return to libjpeg, so control jumps to the setjmp of the function that set
// the trap.
void OnError(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorTrap*>(info->err)->jump, 1); }
void OnMessage(j_common_ptr, int) {}

// Counts the samples handed in, not the stored ones: kYcck is fed as four CMYK samples, kYCbCr as
// three RGB ones.
int InputComponents(Space s) { return s == Space::kGray ? 1 : (s == Space::kCmyk || s == Space::kYcck) ? 4 : 3; }

// The low eight bits are dropped because the low bits of a generator modulo 2^32 repeat after
// short periods.
uint32_t Next(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

}  // namespace

std::string Spec::Name() const {
  // Indexed by the enum value, so the order must follow Space. A default Spec gives
  // "64x48-ycc-2x2,1x1,1x1-q75"; jfif, density and seed are left out, so specs differing only
  // there share a name.
  static const char* const kSpaces[] = {"gray", "ycc", "rgb", "cmyk", "ycck"};
  std::string name = std::to_string(width) + "x" + std::to_string(height) + "-" + kSpaces[static_cast<int>(space)];
  for (int i = 0; i < InputComponents(space); ++i)
    name += (i ? "," : "-") + std::to_string(sampling[i].h) + "x" + std::to_string(sampling[i].v);
  name += "-q" + std::to_string(quality);
  if (progressive) name += "-prog";
  if (!scans.empty()) name += "-script" + std::to_string(scans.size());
  if (restartMcus) name += "-rst" + std::to_string(restartMcus);
  if (restartRows) name += "-rstrow" + std::to_string(restartRows);
  if (arithmetic) name += "-arith";
  if (adobe >= 0) name += adobe ? "-adobe" : "-noadobe";
  if (optimize) name += "-opt";
  return name;
}

std::vector<uint8_t> MakeImage(const Spec& spec) {
  const int n = InputComponents(spec.space);
  std::vector<uint8_t> image(static_cast<size_t>(spec.width) * spec.height * n);
  uint32_t state = static_cast<uint32_t>(spec.seed) * 2654435761u;
  for (int y = 0; y < spec.height; ++y) {
    for (int x = 0; x < spec.width; ++x) {
      for (int c = 0; c < n; ++c) {
        // Gradients, a few hard edges and some noise: every coefficient band gets used.
        int v = (x * (3 + c) + y * (5 - c)) % 256;
        if (((x / 7) + (y / 5) + c) % 3 == 0) v = 255 - v;
        // Noise runs from -16 to 16, so v can reach -16 or 271 and would wrap in a byte without
        // the clamp below.
        v += static_cast<int>(Next(&state) % 33) - 16;
        image[(static_cast<size_t>(y) * spec.width + x) * n + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return image;
}

std::vector<uint8_t> Encode(const Spec& spec) {
  const std::vector<uint8_t> image = MakeImage(spec);
  jpeg_compress_struct c{};
  ErrorTrap trap{};
  c.err = jpeg_std_error(&trap.pub);
  trap.pub.error_exit = OnError;
  trap.pub.emit_message = OnMessage;
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  // Declared ahead of setjmp so that the jump does not skip its destructor; it must also outlive
  // the compression, which reads it through scan_info.
  std::vector<jpeg_scan_info> script;
  if (setjmp(trap.jump)) {
    jpeg_destroy_compress(&c);
    std::free(out);
    return {};
  }
  jpeg_create_compress(&c);
  // With out null, libjpeg allocates and grows the buffer itself; it is released with free once
  // the bytes are copied.
  jpeg_mem_dest(&c, &out, &outSize);
  c.image_width = static_cast<JDIMENSION>(spec.width);
  c.image_height = static_cast<JDIMENSION>(spec.height);
  c.input_components = InputComponents(spec.space);
  c.in_color_space = spec.space == Space::kGray ? JCS_GRAYSCALE
                     : (spec.space == Space::kCmyk || spec.space == Space::kYcck) ? JCS_CMYK
                                                                                   : JCS_RGB;
  // The order matters: the defaults depend on in_color_space, and jpeg_set_colorspace then resets
  // sampling factors and marker flags, so the spec's own values have to come after both.
  jpeg_set_defaults(&c);
  switch (spec.space) {
    case Space::kGray: jpeg_set_colorspace(&c, JCS_GRAYSCALE); break;
    case Space::kYCbCr: jpeg_set_colorspace(&c, JCS_YCbCr); break;
    case Space::kRgb: jpeg_set_colorspace(&c, JCS_RGB); break;
    case Space::kCmyk: jpeg_set_colorspace(&c, JCS_CMYK); break;
    case Space::kYcck: jpeg_set_colorspace(&c, JCS_YCCK); break;
  }
  jpeg_set_quality(&c, spec.quality, TRUE);
  for (int i = 0; i < c.num_components; ++i) {
    c.comp_info[i].h_samp_factor = spec.sampling[i].h;
    c.comp_info[i].v_samp_factor = spec.sampling[i].v;
  }
  if (spec.adobe >= 0) c.write_Adobe_marker = spec.adobe ? TRUE : FALSE;
  c.write_JFIF_header = spec.jfif ? TRUE : FALSE;
  if (spec.density) {
    c.density_unit = 1;
    c.X_density = c.Y_density = static_cast<UINT16>(spec.density);
  }
  c.dct_method = JDCT_ISLOW;
  c.optimize_coding = spec.optimize ? TRUE : FALSE;
  c.arith_code = spec.arithmetic ? TRUE : FALSE;
  c.restart_interval = static_cast<unsigned>(spec.restartMcus);
  // When not 0, libjpeg derives the interval from this row count at each scan, replacing
  // restart_interval.
  c.restart_in_rows = spec.restartRows;
  if (spec.progressive) jpeg_simple_progression(&c);
  if (!spec.scans.empty()) {
    for (const ScanSpec& s : spec.scans) {
      jpeg_scan_info info{};
      info.comps_in_scan = s.count;
      for (int i = 0; i < s.count; ++i) info.component_index[i] = s.components[i];
      info.Ss = s.ss;
      info.Se = s.se;
      info.Ah = s.ah;
      info.Al = s.al;
      script.push_back(info);
    }
    // Taken only after the last push_back, since growth would move the array; it also replaces the
    // script jpeg_simple_progression may have set.
    c.scan_info = script.data();
    c.num_scans = static_cast<int>(script.size());
  }
  jpeg_start_compress(&c, TRUE);
  const int stride = spec.width * c.input_components;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.data() + static_cast<size_t>(c.next_scanline) * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> bytes(out, out + outSize);
  std::free(out);
  return bytes;
}

Decoded Reference(const std::vector<uint8_t>& jpeg, bool rgb, bool headerOnly) {
  Decoded d;
  jpeg_decompress_struct c{};
  ErrorTrap trap{};
  c.err = jpeg_std_error(&trap.pub);
  trap.pub.error_exit = OnError;
  trap.pub.emit_message = OnMessage;
  if (setjmp(trap.jump)) {
    jpeg_destroy_decompress(&c);
    return d;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&c, TRUE);
  d.width = static_cast<int>(c.image_width);
  d.height = static_cast<int>(c.image_height);
  d.components = c.num_components;
  d.precision = c.data_precision;
  d.progressive = c.progressive_mode;
  d.arithmetic = c.arith_code;
  d.adobe = c.saw_Adobe_marker;
  d.transform = c.Adobe_transform;
  d.restartInterval = static_cast<int>(c.restart_interval);
  // libjpeg accepts more than four components, but the arrays in Decoded hold four.
  for (int i = 0; i < c.num_components && i < 4; ++i) {
    d.hSampling[i] = c.comp_info[i].h_samp_factor;
    d.vSampling[i] = c.comp_info[i].v_samp_factor;
  }
  d.densityUnit = c.density_unit;
  d.xDensity = c.X_density;
  d.yDensity = c.Y_density;
  d.ok = true;
  if (headerOnly) {
    jpeg_destroy_decompress(&c);
    return d;
  }
  // From here ok has to be earned by the pixel data too, and turns true again only after
  // jpeg_finish_decompress returns.
  d.ok = false;
  // jpeg_read_header sets defaults for these fields, so they are changed after it and before
  // jpeg_start_decompress, which fixes them.
  c.dct_method = JDCT_FLOAT;
  c.do_fancy_upsampling = FALSE;
  c.do_block_smoothing = FALSE;
  // YCCK goes to CMYK even when rgb is set, as libjpeg has no conversion from it to RGB.
  if (rgb && (c.jpeg_color_space == JCS_YCbCr)) c.out_color_space = JCS_RGB;
  else if (rgb && c.jpeg_color_space == JCS_YCCK) c.out_color_space = JCS_CMYK;
  else c.out_color_space = c.jpeg_color_space;
  jpeg_start_decompress(&c);
  const size_t stride = static_cast<size_t>(c.output_width) * c.output_components;
  d.pixels.assign(stride * c.output_height, 0);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = d.pixels.data() + stride * c.output_scanline;
    jpeg_read_scanlines(&c, &row, 1);
    d.rowsRead = static_cast<int>(c.output_scanline);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  d.ok = true;
  return d;
}

Difference Compare(const uint8_t* a, const uint8_t* b, size_t n) {
  Difference d;
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const int diff = std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
    sum += static_cast<uint64_t>(diff);
    if (diff > d.max) d.max = diff;
  }
  d.mean = n ? static_cast<double>(sum) / static_cast<double>(n) : 0;
  return d;
}

std::vector<ScanSpec> SequentialPerComponent(int components) {
  std::vector<ScanSpec> scans;
  for (int i = 0; i < components; ++i) scans.push_back({{i, 0, 0, 0}, 1, 0, 63, 0, 0});
  return scans;
}

std::vector<ScanSpec> SuccessiveApproximation3() {
  // Each refinement's ah equals the al of the pass before: component 0's AC bits go from al 2 to 1
  // to 0, the rest from 1 to 0.
  return {
      {{0, 1, 2, 0}, 3, 0, 0, 0, 1},  // DC of all, first pass
      {{0, 0, 0, 0}, 1, 1, 5, 0, 2},  {{2, 0, 0, 0}, 1, 1, 63, 0, 1}, {{1, 0, 0, 0}, 1, 1, 63, 0, 1},
      {{0, 0, 0, 0}, 1, 6, 63, 0, 2}, {{0, 0, 0, 0}, 1, 1, 63, 2, 1}, {{0, 1, 2, 0}, 3, 0, 0, 1, 0},
      {{2, 0, 0, 0}, 1, 1, 63, 1, 0}, {{1, 0, 0, 0}, 1, 1, 63, 1, 0}, {{0, 0, 0, 0}, 1, 1, 63, 1, 0},
  };
}

}  // namespace qk::test::jpeg
