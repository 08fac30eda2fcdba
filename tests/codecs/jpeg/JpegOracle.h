// Test fixtures and the reference decoder: JPEG files made with libjpeg from generated images, and
// libjpeg's own reading of them (float IDCT, no fancy upsampling, components as stored unless RGB is
// asked for), to compare the codec with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qk::test::jpeg {

enum class Space { kGray, kYCbCr, kRgb, kCmyk, kYcck };

struct Sampling {
  int h = 1, v = 1;
};

struct ScanSpec {
  int components[4];
  int count;
  int ss, se, ah, al;
};

struct Spec {
  int width = 64;
  int height = 48;
  Space space = Space::kYCbCr;
  Sampling sampling[4] = {{2, 2}, {1, 1}, {1, 1}, {1, 1}};
  int quality = 75;
  bool progressive = false;        // libjpeg's standard progression
  std::vector<ScanSpec> scans;     // a scan script of our own (sequential or progressive)
  int restartMcus = 0;
  int restartRows = 0;
  bool arithmetic = false;
  int adobe = -1;                  // -1 libjpeg's choice, 0 no Adobe marker, 1 with it
  bool jfif = true;
  int density = 0;                 // JFIF dots per inch when not 0
  bool optimize = false;
  int seed = 1;

  std::string Name() const;
};

// The pixels of the image that `spec` makes (width x height x input components).
std::vector<uint8_t> MakeImage(const Spec& spec);
std::vector<uint8_t> Encode(const Spec& spec);

struct Decoded {
  bool ok = false;  // libjpeg read the header (and the data, when asked)
  int width = 0, height = 0, components = 0, precision = 0;
  bool progressive = false, arithmetic = false;
  bool adobe = false;
  int transform = 0;
  int restartInterval = 0;
  int hSampling[4] = {}, vSampling[4] = {};
  int densityUnit = 0, xDensity = 0, yDensity = 0;
  int rowsRead = 0;  // rows libjpeg delivered before it gave up
  std::vector<uint8_t> pixels;
};

// rgb: YCbCr (and YCCK) converted by libjpeg; otherwise the components as they are coded.
Decoded Reference(const std::vector<uint8_t>& jpeg, bool rgb = false, bool headerOnly = false);

// Differences between two sample runs of equal length.
struct Difference {
  int max = 0;
  double mean = 0;
};
Difference Compare(const uint8_t* a, const uint8_t* b, size_t n);

// Standard scan scripts: components' own sequential scans, and a successive-approximation
// progression for three components.
std::vector<ScanSpec> SequentialPerComponent(int components);
std::vector<ScanSpec> SuccessiveApproximation3();

}  // namespace qk::test::jpeg
