// The JPEG decoder against libjpeg on files libjpeg makes: header facts, pixels within the
// tolerances of a fast integer IDCT against a float one, independence from how input and output are
// cut, truncated and damaged data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "JpegOracle.h"
#include "JpegRun.h"
#include "codecs/jpeg/JpegCodec.h"
#include "codecs/jpeg/JpegSegments.h"

namespace qk::test::jpeg {
namespace {

using namespace qk::codecs;

Spec Make(int w, int h, Space space, std::vector<Sampling> sampling, int quality = 75) {
  Spec s;
  s.width = w;
  s.height = h;
  s.space = space;
  for (size_t i = 0; i < sampling.size() && i < 4; ++i) s.sampling[i] = sampling[i];
  s.quality = quality;
  return s;
}

// The matrix: every sampling the decoder places (factors 1, 2 and 4 with at most 10 blocks per MCU,
// libjpeg's limit), odd sizes, every colour space, restart intervals, progressive and scan scripts.
std::vector<Spec> Matrix() {
  std::vector<Spec> specs;
  const std::vector<std::vector<Sampling>> samplings = {
      {{1, 1}, {1, 1}, {1, 1}}, {{2, 1}, {1, 1}, {1, 1}}, {{1, 2}, {1, 1}, {1, 1}}, {{2, 2}, {1, 1}, {1, 1}},
      {{4, 1}, {1, 1}, {1, 1}}, {{1, 4}, {1, 1}, {1, 1}}, {{4, 2}, {1, 1}, {1, 1}}, {{2, 4}, {1, 1}, {1, 1}},
      {{2, 2}, {2, 1}, {1, 2}}, {{2, 2}, {1, 2}, {2, 1}}, {{1, 1}, {1, 2}, {2, 1}}, {{4, 1}, {2, 1}, {1, 1}},
  };
  for (const auto& s : samplings) specs.push_back(Make(61, 43, Space::kYCbCr, s));
  for (const auto& size : std::vector<std::pair<int, int>>{{1, 1}, {7, 7}, {8, 8}, {17, 9}, {4097, 3}, {3, 70}})
    specs.push_back(Make(size.first, size.second, Space::kYCbCr, {{2, 2}, {1, 1}, {1, 1}}));
  specs.push_back(Make(33, 21, Space::kGray, {{1, 1}}));
  specs.push_back(Make(33, 21, Space::kGray, {{2, 2}}));
  specs.push_back(Make(40, 24, Space::kRgb, {{1, 1}, {1, 1}, {1, 1}}));
  for (int adobe : {0, 1}) {
    Spec cmyk = Make(37, 19, Space::kCmyk, {{1, 1}, {1, 1}, {1, 1}, {1, 1}});
    cmyk.adobe = adobe;
    specs.push_back(cmyk);
    Spec ycck = Make(37, 19, Space::kYcck, {{2, 2}, {1, 1}, {1, 1}, {2, 2}});
    ycck.adobe = adobe;
    specs.push_back(ycck);
  }
  for (int quality : {10, 50, 95, 100}) specs.push_back(Make(50, 30, Space::kYCbCr, {{2, 1}, {1, 1}, {1, 1}}, quality));
  for (int rst : {1, 3}) {
    Spec s = Make(45, 37, Space::kYCbCr, {{2, 2}, {1, 1}, {1, 1}});
    s.restartMcus = rst;
    specs.push_back(s);
  }
  Spec perRow = Make(45, 37, Space::kYCbCr, {{2, 2}, {1, 1}, {1, 1}});
  perRow.restartRows = 1;
  specs.push_back(perRow);
  Spec optimized = Make(45, 37, Space::kYCbCr, {{2, 2}, {1, 1}, {1, 1}});
  optimized.optimize = true;
  specs.push_back(optimized);
  for (const auto& s : std::vector<std::vector<Sampling>>{{{2, 2}, {1, 1}, {1, 1}}, {{1, 1}, {1, 1}, {1, 1}},
                                                          {{2, 1}, {1, 2}, {1, 1}}}) {
    Spec p = Make(53, 29, Space::kYCbCr, s);
    p.progressive = true;
    specs.push_back(p);
    Spec seq = Make(53, 29, Space::kYCbCr, s);
    seq.scans = SequentialPerComponent(3);
    specs.push_back(seq);
    Spec sa = Make(53, 29, Space::kYCbCr, s);
    sa.scans = SuccessiveApproximation3();
    specs.push_back(sa);
  }
  Spec grayProgressive = Make(30, 30, Space::kGray, {{2, 2}});
  grayProgressive.progressive = true;
  specs.push_back(grayProgressive);
  Spec progressiveRestart = Make(53, 29, Space::kYCbCr, {{2, 2}, {1, 1}, {1, 1}});
  progressiveRestart.progressive = true;
  progressiveRestart.restartMcus = 2;
  specs.push_back(progressiveRestart);
  Spec cmykProgressive = Make(37, 19, Space::kCmyk, {{1, 1}, {1, 1}, {1, 1}, {1, 1}});
  cmykProgressive.progressive = true;
  specs.push_back(cmykProgressive);
  return specs;
}

const JpegFrameHeader* FrameOf(const JpegCodec& codec) {
  for (const JpegSegment* s : codec.Segments())
    if (IsFrameMarker(s->marker) && s->length) return static_cast<const JpegFrameHeader*>(s);
  return nullptr;
}

int RestartOf(const JpegCodec& codec) {
  for (const JpegSegment* s : codec.Segments())
    if (s->marker == kDri && s->length) return static_cast<const JpegRestartIntervalSegment*>(s)->interval;
  return 0;
}

void ExpectWithin(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& reference, int maxDiff,
                  double meanDiff, const std::string& name) {
  ASSERT_EQ(ours.size(), reference.size()) << name;
  const Difference d = Compare(ours.data(), reference.data(), ours.size());
  EXPECT_LE(d.max, maxDiff) << name;
  EXPECT_LT(d.mean, meanDiff) << name;
}

TEST(JpegDecoder, HeaderFactsEqualLibjpeg) {
  std::vector<Spec> specs = Matrix();
  Spec arithmetic = Make(31, 17, Space::kYCbCr, {{2, 2}, {1, 1}, {1, 1}});
  arithmetic.arithmetic = true;
  specs.push_back(arithmetic);
  Spec dpi = Make(16, 16, Space::kGray, {{1, 1}});
  dpi.density = 300;
  specs.push_back(dpi);
  for (const Spec& spec : specs) {
    const std::vector<uint8_t> file = Encode(spec);
    ASSERT_FALSE(file.empty()) << spec.Name();
    const Decoded ref = Reference(file, false, true);
    ASSERT_TRUE(ref.ok) << spec.Name();
    JpegCodec codec;
    RunOptions options;
    options.codec = &codec;
    const RunResult r = RunCodec(file.data(), file.size(), options);
    EXPECT_EQ(static_cast<int>(r.width), ref.width) << spec.Name();
    EXPECT_EQ(static_cast<int>(r.height), ref.height) << spec.Name();
    EXPECT_EQ(static_cast<int>(r.components), ref.components) << spec.Name();
    EXPECT_EQ(static_cast<int>(r.bits), ref.precision) << spec.Name();
    EXPECT_EQ((r.flags & kJpegProgressive) != 0, ref.progressive) << spec.Name();
    EXPECT_EQ((r.flags & kJpegArithmetic) != 0, ref.arithmetic) << spec.Name();
    EXPECT_EQ(r.adobe, ref.adobe) << spec.Name();
    if (ref.adobe) {
      EXPECT_EQ(r.transform, ref.transform) << spec.Name();
    }
    EXPECT_EQ(RestartOf(codec), ref.restartInterval) << spec.Name();
    const JpegFrameHeader* frame = FrameOf(codec);
    ASSERT_NE(frame, nullptr) << spec.Name();
    for (int i = 0; i < ref.components; ++i) {
      EXPECT_EQ(frame->components[i].sampling >> 4, ref.hSampling[i]) << spec.Name();
      EXPECT_EQ(frame->components[i].sampling & 15, ref.vSampling[i]) << spec.Name();
    }
    if (ref.densityUnit == 1) {
      EXPECT_EQ(static_cast<int>(r.xResolution), ref.xDensity) << spec.Name();
      EXPECT_EQ(static_cast<int>(r.yResolution), ref.yDensity) << spec.Name();
    }
  }
}

TEST(JpegDecoder, PixelsEqualLibjpegWithinTolerance) {
  for (const Spec& spec : Matrix()) {
    const std::vector<uint8_t> file = Encode(spec);
    ASSERT_FALSE(file.empty()) << spec.Name();
    const Decoded ref = Reference(file);
    ASSERT_TRUE(ref.ok) << spec.Name();
    const RunResult r = RunCodec(file);
    EXPECT_EQ(r.status, kJpegEndOfImage) << spec.Name();
    EXPECT_EQ(r.pixels.size(), static_cast<size_t>(ref.width) * ref.height * ref.components) << spec.Name();
    ExpectWithin(r.pixels, ref.pixels, 2, 0.6, spec.Name() + " raw");
    if (spec.space == Space::kYCbCr || (spec.space == Space::kYcck && spec.adobe != 0)) {
      // Colour converted: libjpeg's RGB (and CMYK from YCCK) against the converters' rows.
      const Decoded refRgb = Reference(file, true);
      const RunResult rgb = RunCodec(file, 0, 1 << 16, spec.space == Space::kYCbCr ? 10 : 14);
      ExpectWithin(rgb.pixels, refRgb.pixels, 4, 1.0, spec.Name() + " converted");
    }
  }
}

size_t ScanDataStart(const std::vector<uint8_t>& file) {
  for (size_t i = 0; i + 3 < file.size(); ++i)
    if (file[i] == 0xFF && file[i + 1] == kSos) return i + 2 + (file[i + 2] << 8 | file[i + 3]);
  return file.size();
}

struct CutCase {
  std::string name;
  std::vector<uint8_t> file;
  bool complete;  // an intact file: it must reach its end
};

// The fuzz target's seeds, without the byte that chooses its run.
void AddFuzzSeeds(std::vector<CutCase>* cases) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(QK_JPEG_FUZZ_SEEDS)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (seed.size() > 1) cases->push_back({"seed " + path.filename().string(), {seed.begin() + 1, seed.end()}, false});
  }
}

// `file` cut short at points all through it, and with single bytes damaged in its scan data (bits
// flipped, or a 0xFF that makes a marker of what follows).
void AddDamaged(const std::string& name, const std::vector<uint8_t>& file, std::vector<CutCase>* cases) {
  for (size_t cut = 0; cut < file.size(); cut += 1 + file.size() / 29)
    cases->push_back({name + " cut " + std::to_string(cut), {file.begin(), file.begin() + static_cast<ptrdiff_t>(cut)}, false});
  int i = 0;
  for (size_t at = ScanDataStart(file); at + 2 < file.size(); at += 1 + file.size() / 23, ++i) {
    std::vector<uint8_t> damaged = file;
    damaged[at] = i % 3 == 2 ? 0xFF : damaged[at] ^ (1 << (i % 8));
    cases->push_back({name + " damaged " + std::to_string(at), damaged, false});
  }
}

// Progressive frames whose rows are whole MCUs wide: bands that go straight to a caller's buffer with
// room for them give the rows that leave through the row buffer into a small one, with the colours
// converted or not, whether the last band is whole or cut by the image's bottom.
TEST(JpegDecoder, WholeBandsStraightToTheOutputEqualRowsCopiedOut) {
  for (const auto& sampling : std::vector<Sampling>{{2, 2}, {1, 1}, {2, 1}, {1, 2}}) {
    for (const int height : {48, 37}) {
      Spec spec = Make(64, height, Space::kYCbCr, {sampling, {1, 1}, {1, 1}});
      spec.progressive = true;
      const std::vector<uint8_t> file = Encode(spec);
      for (const int kind : {-1, 5, 10, 11}) {  // none, a reordering, RGB, BGR
        const std::string at = spec.Name() + " kind " + std::to_string(kind);
        const RunResult straight = RunCodec(file, 0, 1 << 16, kind);
        const RunResult copied = RunCodec(file, 0, 13, kind);
        EXPECT_EQ(straight.status, kJpegEndOfImage) << at;
        ASSERT_EQ(straight.pixels.size(), size_t{64} * height * 3) << at;
        EXPECT_EQ(straight.pixels, copied.pixels) << at;
      }
    }
  }
}

// Whole, byte by byte or in any other pieces, into output buffers of any size: the same pixels, end
// status, warnings and frame flags, for intact, truncated and damaged streams alike.
TEST(JpegDecoder, OutputDoesNotDependOnHowInputAndOutputAreCut) {
  std::vector<Spec> specs;
  specs.push_back(Make(45, 37, Space::kYCbCr, {{2, 2}, {1, 1}, {1, 1}}));
  Spec rst = specs.back();
  rst.restartMcus = 1;
  specs.push_back(rst);
  Spec progressive = specs.front();
  progressive.scans = SuccessiveApproximation3();
  specs.push_back(progressive);
  Spec perComponent = specs.front();
  perComponent.scans = SequentialPerComponent(3);
  specs.push_back(perComponent);
  Spec simple = specs.front();
  simple.progressive = true;
  std::vector<CutCase> cases;
  for (const Spec& spec : specs) cases.push_back({spec.Name(), Encode(spec), true});
  AddFuzzSeeds(&cases);
  Spec sparseRestarts = rst;
  sparseRestarts.restartMcus = 3;
  for (const Spec& spec : {sparseRestarts, progressive, simple}) AddDamaged(spec.Name(), Encode(spec), &cases);
  for (const CutCase& c : cases) {
    const RunResult whole = RunCodec(c.file);
    if (c.complete) {
      ASSERT_EQ(whole.status, kJpegEndOfImage) << c.name;
    }
    for (size_t chunk : {1, 2, 7, 13, 100, 8192}) {
      for (size_t output : {1, 13, 4096}) {
        const RunResult cut = RunCodec(c.file, chunk, output);
        const std::string at = c.name + " " + std::to_string(chunk) + "/" + std::to_string(output);
        EXPECT_EQ(cut.status, whole.status) << at;
        EXPECT_EQ(cut.pixels, whole.pixels) << at;
        EXPECT_EQ(cut.warnings, whole.warnings) << at;
        EXPECT_EQ(cut.flags, whole.flags) << at;
      }
    }
  }
}

// A restart interval announced by DRI but no RST markers in the data: decoded in full, whatever the
// chunks (the decision waits for the byte after the restart point).
TEST(JpegDecoder, RestartIntervalWithoutMarkersDecodesWhole) {
  Spec spec = Make(45, 37, Space::kYCbCr, {{2, 2}, {1, 1}, {1, 1}});
  const std::vector<uint8_t> plain = Encode(spec);
  // DRI inserted after SOI: FF DD 00 04 00 02.
  std::vector<uint8_t> file(plain.begin(), plain.begin() + 2);
  for (uint8_t b : {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x02}) file.push_back(b);
  file.insert(file.end(), plain.begin() + 2, plain.end());
  const RunResult expected = RunCodec(plain);
  for (size_t chunk : {0, 1, 3}) {
    const RunResult r = RunCodec(file, chunk);
    EXPECT_EQ(r.status, kJpegEndOfImage);
    EXPECT_EQ(r.pixels, expected.pixels) << chunk;
  }
}

// Truncated files: whatever rows leave are the rows of the whole file; nothing crashes or spins.
TEST(JpegDecoder, TruncatedFilesDeliverTheRowsBeforeTheCut) {
  for (bool progressive : {false, true}) {
    Spec spec = Make(61, 45, Space::kYCbCr, {{2, 2}, {1, 1}, {1, 1}});
    spec.progressive = progressive;
    const std::vector<uint8_t> file = Encode(spec);
    const RunResult whole = RunCodec(file);
    const size_t rowBytes = 61 * 3;
    for (size_t cut = 0; cut < file.size(); cut += 1 + file.size() / 41) {
      const RunResult r = RunCodec(file.data(), cut, 5);
      ASSERT_LE(r.pixels.size(), whole.pixels.size()) << cut;
      if (progressive) {
        // The whole image, from the coefficients that arrived, once the frame header was there.
        if (r.width) {
          EXPECT_EQ(r.pixels.size(), whole.pixels.size()) << cut;
        }
        continue;
      }
      const size_t rows = r.pixels.size() / rowBytes;
      EXPECT_TRUE(std::equal(r.pixels.begin(), r.pixels.begin() + static_cast<ptrdiff_t>(rows * rowBytes),
                             whole.pixels.begin()))
          << cut;
    }
  }
}

// Flipped bytes in the scan: bounded work, no crash, and the rows before the damage are unchanged.
TEST(JpegDecoder, DamagedScanDataKeepsTheRowsBeforeIt) {
  Spec spec = Make(64, 64, Space::kYCbCr, {{2, 2}, {1, 1}, {1, 1}});
  spec.restartRows = 1;
  const std::vector<uint8_t> file = Encode(spec);
  const RunResult whole = RunCodec(file);
  const size_t start = ScanDataStart(file);
  const size_t rowBytes = 64 * 3;
  for (size_t at = start; at + 2 < file.size(); at += 37) {
    std::vector<uint8_t> damaged = file;
    damaged[at] ^= 0x5A;
    const RunResult before = RunCodec(file.data(), at, 3);
    const RunResult r = RunCodec(damaged, 11);
    ASSERT_NE(r.status, static_cast<HRESULT>(0x8000FFFF)) << at;
    const size_t rows = std::min(before.pixels.size(), r.pixels.size()) / rowBytes;
    EXPECT_TRUE(std::equal(r.pixels.begin(), r.pixels.begin() + static_cast<ptrdiff_t>(rows * rowBytes),
                           whole.pixels.begin()))
        << at;
  }
}

std::vector<size_t> RestartMarkers(const std::vector<uint8_t>& file) {
  std::vector<size_t> at;
  for (size_t i = ScanDataStart(file); i + 1 < file.size(); ++i)
    if (file[i] == 0xFF && file[i + 1] >= kRst0 && file[i + 1] <= kRst7) at.push_back(i);
  return at;
}

// A restart marker removed or repeated: decoding resynchronises at the next marker; the rows outside
// the damaged interval equal libjpeg's reading of the same damaged file.
TEST(JpegDecoder, ResynchronisesAtRestartMarkers) {
  Spec spec = Make(48, 80, Space::kYCbCr, {{2, 2}, {1, 1}, {1, 1}});
  spec.restartRows = 1;  // one interval per 16-row band
  const std::vector<uint8_t> file = Encode(spec);
  const std::vector<size_t> markers = RestartMarkers(file);
  ASSERT_EQ(markers.size(), 4u);
  const size_t rowBytes = 48 * 3;
  for (bool remove : {true, false}) {
    std::vector<uint8_t> damaged = file;
    const size_t at = markers[1];  // ends band 1
    if (remove) {
      damaged.erase(damaged.begin() + at, damaged.begin() + at + 2);
    } else {
      damaged.insert(damaged.begin() + at, file.begin() + at, file.begin() + at + 2);
    }
    const Decoded ref = Reference(damaged);
    ASSERT_TRUE(ref.ok);
    const RunResult r = RunCodec(damaged, 5);
    ASSERT_EQ(r.pixels.size(), ref.pixels.size()) << remove;
    // Band 2 follows the damage: libjpeg and we may differ there; bands 0, 1, 3 and 4 agree.
    for (int band : {0, 1, 3, 4}) {
      const size_t from = band * 16 * rowBytes, n = 16 * rowBytes;
      const Difference d = Compare(r.pixels.data() + from, ref.pixels.data() + from, n);
      EXPECT_LE(d.max, 2) << remove << " band " << band;
    }
  }
}

}  // namespace
}  // namespace qk::test::jpeg
