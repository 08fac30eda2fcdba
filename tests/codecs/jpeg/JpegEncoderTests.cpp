// The encoder over libjpeg: its streams decode in libjpeg to the image given, whatever the sizes of
// the input and output pieces; the tables, sampling factors and APP14 marker it writes; what it
// refuses; libjpeg's errors and memory failures reported, never a damaged stream passed as whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/FailAllocations.h"
#include "JpegEncodeRun.h"
#include "JpegOracle.h"
#include "LibjpegDirect.h"
#include "codecs/jpeg/JpegEncoder.h"

namespace qk::test::jpeg {
namespace {

using namespace qk::codecs;
using Bytes = std::vector<uint8_t>;

// Gives the first segment with the marker, or null when there is none. The pointer leads into
// `segments`, so callers keep the result of HeaderSegments in a named local for as long as they
// use it.
const MarkerSegment* Find(const std::vector<MarkerSegment>& segments, uint8_t marker) {
  for (const MarkerSegment& s : segments)
    if (s.marker == marker) return &s;
  return nullptr;
}

// One image and encoder setting with what its stream must show. A `sampling` of 0 leaves the
// factors to the quality, so `h` and `v` are expected results and not inputs: quality 85 with code
// 0 must give 2 x 1.
struct RoundTrip {
  uint32_t width, height;
  int components, quality;
  uint8_t sampling;
  int h, v;           // component 0's factors in the stream
  double minPsnr;     // over every component as stored
  int maxError;       // 0: not checked
};

// Each case is encoded once with whole rows and 8192-byte output buffers and judged by decoding
// it. That stream then serves as the expected bytes for every other way of cutting the input and
// output.
TEST(JpegEncoder, StreamsDecodeToTheImageWhateverThePieces) {
  const RoundTrip cases[] = {
      {64, 48, 3, 75, 0, 2, 2, 30, 0},   {17, 9, 3, 75, 0, 2, 2, 30, 0},    {61, 43, 1, 75, 0, 2, 2, 30, 0},
      {40, 30, 4, 85, 0, 2, 1, 30, 0},   {33, 20, 3, 95, 0x22, 2, 2, 30, 0}, {1, 1, 3, 100, 0, 1, 1, 40, 3},
      {1, 1, 1, 100, 0, 1, 1, 40, 3},    {200, 3, 3, 90, 0, 1, 1, 35, 0},   {9, 70, 3, 75, 0x12, 2, 1, 30, 0},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " n" << c.components << " q" << c.quality);
    const Bytes image = MakeSmoothImage(static_cast<int>(c.width), static_cast<int>(c.height), c.components);
    LibjpegRun run;
    run.quality = c.quality;
    run.components = c.components;
    run.sampling = c.sampling;
    const EncodeResult whole = EncodeWithLibjpeg(image.data(), c.width, c.height, run);
    ASSERT_EQ(whole.status, kJpegEndOfImage);
    const Decoded d = Reference(whole.bytes);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, static_cast<int>(c.width));
    EXPECT_EQ(d.height, static_cast<int>(c.height));
    EXPECT_EQ(d.components, c.components);
    EXPECT_EQ(d.rowsRead, static_cast<int>(c.height));  // no row lost
    // A one-component case is not checked for factors here, so the 2, 2 in its row has no effect.
    // SamplingFollowsTheCodeElseTheQuality covers one component by reading the frame header.
    if (c.components > 1) {
      EXPECT_EQ(d.hSampling[0], c.h);
      EXPECT_EQ(d.vSampling[0], c.v);
    }
    // Psnr and Compare read image.size() bytes from both buffers, so a short decode has to end the
    // test before them.
    ASSERT_EQ(d.pixels.size(), image.size());
    EXPECT_GE(Psnr(d.pixels.data(), image.data(), image.size()), c.minPsnr);
    if (c.maxError) {
      EXPECT_LE(Compare(d.pixels.data(), image.data(), image.size()).max, c.maxError);
    }
    // The same bytes through 1-byte output buffers and rows cut at odd places.
    for (const auto& [in, out] : std::vector<std::pair<size_t, size_t>>{{1, 1}, {7, 3}, {0, 1}, {1000, 100000}}) {
      run.inputChunk = in;
      run.outputChunk = out;
      const EncodeResult piecewise = EncodeWithLibjpeg(image.data(), c.width, c.height, run);
      EXPECT_EQ(piecewise.status, kJpegEndOfImage) << in << "/" << out;
      EXPECT_EQ(piecewise.bytes, whole.bytes) << in << "/" << out;
    }
  }
}

// A stream many times longer than a destination piece is libjpeg's own optimised stream byte for
// byte, whatever the output buffers' sizes against the pieces' bounds.
TEST(JpegEncoder, LongStreamsAreLibjpegsOwnBytes) {
  // At quality 95 a sampling code of 0 would choose 1 x 1, so the run below asks for 2 x 2 with
  // 0x22 to match the stream it is compared with.
  constexpr uint32_t kWidth = 2000, kHeight = 1600;
  const Bytes image = MakeSmoothImage(kWidth, kHeight, 3);
  Bytes expected(size_t{4} << 20);
  expected.resize(LibjpegDirect(image.data(), kWidth, kHeight, 95, true, expected));
  // 3 << 18 is 786432 bytes, three times the 1 << 18 output buffer used below, so that size and
  // the smaller ones must be emptied several times. The 4 << 20 buffer is as large as the room
  // given to `expected` and takes the stream in one piece.
  ASSERT_GT(expected.size(), size_t{3} << 18);
  for (const size_t out : {size_t{8192}, size_t{100003}, size_t{1} << 18, size_t{4} << 20}) {
    LibjpegRun run;
    run.quality = 95;
    run.sampling = 0x22;
    run.outputChunk = out;
    const EncodeResult r = EncodeWithLibjpeg(image.data(), kWidth, kHeight, run);
    EXPECT_EQ(r.status, kJpegEndOfImage) << out;
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the contents of
    // the vectors.
    EXPECT_TRUE(r.bytes == expected) << out << ": " << r.bytes.size() << " bytes, libjpeg " << expected.size();
  }
}

// The qualities reach both limits of the scaling. For the first luminance value, 16, quality 75
// scales by 50 and gives (16 * 50 + 50) / 100 = 8; quality 1 scales by 5000 and gives 800, held to
// 255; quality 100 scales by 0 and gives 0, raised to 1.
TEST(JpegEncoder, QuantisationTablesAreAnnexKAtTheQuality) {
  const Bytes image = MakeSmoothImage(16, 16, 3);
  for (int quality : {1, 10, 25, 50, 75, 90, 100}) {
    LibjpegRun run;
    run.quality = quality;
    const EncodeResult r = EncodeWithLibjpeg(image.data(), 16, 16, run);
    ASSERT_EQ(r.status, kJpegEndOfImage);
    // Payloads are joined before comparing, so it does not matter whether the two tables share one
    // DQT segment or have one each.
    Bytes tables;
    for (const MarkerSegment& s : HeaderSegments(r.bytes))
      if (s.marker == kDqt) tables.insert(tables.end(), s.payload.begin(), s.payload.end());
    // Each table starts with a byte holding its precision (high four bits, 0 for 8-bit values) and
    // its number (low four bits), then 64 values, which makes 130 bytes for the two.
    Bytes expected = {0x00};
    for (uint8_t v : ScaledAnnexK(0, quality)) expected.push_back(v);
    expected.push_back(0x01);
    for (uint8_t v : ScaledAnnexK(1, quality)) expected.push_back(v);
    EXPECT_EQ(tables, expected) << quality;
  }
  // Literal values: quality 50 is Annex K itself, in zigzag order.
  const Bytes annexK50 = ScaledAnnexK(0, 50);
  // ScaledAnnexK takes its base values from the codec's own tables, so these literals check them
  // independently. At quality 50 the scale is 100 and (16 * 100 + 50) / 100 leaves 16 as it was.
  EXPECT_EQ(Bytes(annexK50.begin(), annexK50.begin() + 8), (Bytes{16, 11, 12, 14, 12, 10, 16, 14}));
}

// The code holds the horizontal factor in its low four bits and the vertical one in its high four,
// the reverse of the frame header: code 0x12 means 2 x 1, stored as 0x21. When either half is
// outside 1 to 4, as in 0x15, 0x10 or 0x0F, the quality decides: 1 x 1 from 90, 2 x 1 from 80 to
// 89, 2 x 2 below.
TEST(JpegEncoder, SamplingFollowsTheCodeElseTheQuality) {
  struct Case {
    int quality;
    uint8_t code;
    int h, v;
  } cases[] = {
      {100, 0, 1, 1}, {90, 0, 1, 1},    {89, 0, 2, 1},    {85, 0, 2, 1},    {80, 0, 2, 1},    {79, 0, 2, 2},
      {1, 0, 2, 2},   {95, 0x22, 2, 2}, {20, 0x11, 1, 1}, {75, 0x12, 2, 1}, {75, 0x21, 1, 2}, {95, 0x44, 4, 4},
      {95, 0x15, 1, 1}, {85, 0x15, 2, 1}, {75, 0x10, 2, 2}, {85, 0x50, 2, 1}, {95, 0x0F, 1, 1},
  };
  // With a single component even 4 x 4 can be encoded, because its scan is not interleaved and an
  // MCU is one block. With three components the same code exceeds libjpeg's limit, as
  // LibraryErrorsAreReportedThenTheEncoderStaysFailed shows.
  const Bytes image = MakeSmoothImage(24, 24, 1);
  for (const Case& c : cases) {
    LibjpegRun run;
    run.quality = c.quality;
    run.components = 1;
    run.sampling = c.code;
    const EncodeResult r = EncodeWithLibjpeg(image.data(), 24, 24, run);
    ASSERT_EQ(r.status, kJpegEndOfImage) << c.quality << " " << int{c.code};
    const std::vector<MarkerSegment> segments = HeaderSegments(r.bytes);
    const MarkerSegment* sof = Find(segments, 0xC0) ? Find(segments, 0xC0) : Find(segments, 0xC1);
    ASSERT_NE(sof, nullptr);
    // Six bytes of precision, height, width and component count, then three for the component: its
    // id, its factors and its quantisation table. Index 7 is therefore the factor byte.
    ASSERT_EQ(sof->payload.size(), 9u);
    EXPECT_EQ(sof->payload[7], c.h << 4 | c.v) << c.quality << " " << int{c.code};
  }
  // The other components are 1 x 1 whatever component 0 has.
  const Bytes cmyk = MakeSmoothImage(24, 24, 4);
  LibjpegRun run;
  run.components = 4;
  run.sampling = 0x21;
  const EncodeResult r = EncodeWithLibjpeg(cmyk.data(), 24, 24, run);
  ASSERT_EQ(r.status, kJpegEndOfImage);
  const std::vector<MarkerSegment> segments = HeaderSegments(r.bytes);
  const MarkerSegment* sof = Find(segments, 0xC0) ? Find(segments, 0xC0) : Find(segments, 0xC1);
  ASSERT_NE(sof, nullptr);
  // From index 6 on there are three bytes for each of the four components. Code 0x21 appears as
  // 0x12 for the first, and the fourth uses table 0 like the first, while the two between use
  // table 1.
  EXPECT_EQ(Bytes(sof->payload.begin() + 6, sof->payload.end()),
            (Bytes{1, 0x12, 0, 2, 0x11, 1, 3, 0x11, 1, 4, 0x11, 0}));
}

TEST(JpegEncoder, AdobeMarkerBytesOnlyWhenAsked) {
  const Bytes image = MakeSmoothImage(8, 8, 4);
  for (int transform : {-1, 0, 1, 2}) {
    LibjpegRun run;
    run.components = 4;
    run.adobe = transform;
    const EncodeResult r = EncodeWithLibjpeg(image.data(), 8, 8, run);
    ASSERT_EQ(r.status, kJpegEndOfImage);
    int count = 0;
    // Counting over the whole stream works because entropy-coded data puts a zero byte after every
    // 0xFF, so scan data cannot look like an APP14 marker.
    for (size_t i = 0; i + 1 < r.bytes.size(); ++i) count += r.bytes[i] == 0xFF && r.bytes[i + 1] == 0xEE;
    if (transform < 0) {
      EXPECT_EQ(count, 0);  // libjpeg's own marker stays off, even for four components
      continue;
    }
    EXPECT_EQ(count, 1);
    // The length 0x000E counts itself: 2 bytes of length, 5 of name, 2 of version (100), 2 + 2 of
    // flags and 1 of transform make 14.
    const Bytes expected = {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0x00, 0x64, 0, 0, 0, 0,
                            static_cast<uint8_t>(transform)};
    auto at = std::search(r.bytes.begin(), r.bytes.end(), expected.begin(), expected.end());
    EXPECT_NE(at, r.bytes.end()) << transform;
    const Decoded d = Reference(r.bytes, false, true);
    EXPECT_TRUE(d.adobe);
    EXPECT_EQ(d.transform, transform);
  }
}

TEST(JpegEncoder, RefusesWhatItCannotEncode) {
  JpegEncoder* e = JpegEncoder::Create();
  ASSERT_NE(e, nullptr);
  const struct {
    int quality, components;
  } refused[] = {{0, 3}, {101, 3}, {-5, 1}, {75, 2}, {75, 0}, {75, 5}};
  for (const auto& c : refused) EXPECT_EQ(e->SetParameters(c.quality, c.components, 0, 0, 0), kJpegInvalidArgument);
  // The lowest quality with one component is taken, and by the same encoder that has just refused
  // six settings, so a refusal does not spoil it.
  EXPECT_EQ(e->SetParameters(1, 1, 0, 0, 0), 0);
  EXPECT_EQ(e->SetInput(nullptr, 4), kJpegNeedInput);
  EXPECT_EQ(e->SetInput(reinterpret_cast<const uint8_t*>("x"), 0), kJpegNeedInput);
  EXPECT_EQ(e->SetOutputBuffer(nullptr, 8, 0), kJpegNeedOutput);
  uint8_t out[16];
  EXPECT_EQ(e->SetOutputBuffer(out, 0, 0), kJpegNeedOutput);
  EXPECT_EQ(e->SetOutputBuffer(out, sizeof out, 4), kJpegDone);
  // A width or height above 65500 sets nothing, so the encoder never had a size.
  e->SetSize(65501, 10);
  e->SetSize(10, 65501);
  e->SetSize(0, 10);
  // Parameters and an output buffer are already set, which leaves the size as what is lacking. The
  // second step shows that the failure lasts.
  EXPECT_EQ(e->EncodeStep(), kJpegEncoderFailed);
  EXPECT_EQ(e->EncodeStep(), kJpegEncoderFailed);
  JpegEncoder::Destroy(e);

  // 65500 itself is taken.
  e = JpegEncoder::Create();
  ASSERT_NE(e, nullptr);
  e->SetSize(65500, 1);
  ASSERT_EQ(e->SetParameters(75, 1, 0, 0, 0), 0);
  e->SetOutputBuffer(out, sizeof out, 0);
  // The headers do not fit in 16 bytes (one quantisation table segment alone takes 69), so the
  // encoder asks for output before it asks for any pixels.
  EXPECT_EQ(e->EncodeStep(), kJpegNeedOutput);
  JpegEncoder::Destroy(e);
}

TEST(JpegEncoder, LibraryErrorsAreReportedThenTheEncoderStaysFailed) {
  // Sampling 4 x 4 beside two more components makes 18 blocks per MCU, more than libjpeg allows.
  const Bytes image = MakeSmoothImage(32, 32, 3);
  JpegEncoder* e = JpegEncoder::Create();
  ASSERT_NE(e, nullptr);
  uint8_t out[64];
  e->SetOutputBuffer(out, sizeof out, 0);
  e->SetSize(32, 32);
  // SetParameters takes 0x44 because each factor is within 1 to 4. The sum of blocks is only found
  // to be too large when the first step starts libjpeg.
  ASSERT_EQ(e->SetParameters(75, 3, 0, 0, 0x44), 0);
  EXPECT_EQ(e->EncodeStep(), kJpegLibraryError);
  // Input is still accepted after the error, but the later steps report kJpegEncoderFailed: the
  // library error itself is given once.
  EXPECT_EQ(e->SetInput(image.data(), image.size()), kJpegDone);
  EXPECT_EQ(e->EncodeStep(), kJpegEncoderFailed);
  EXPECT_EQ(e->EncodeStep(), kJpegEncoderFailed);
  JpegEncoder::Destroy(e);
}

TEST(JpegEncoder, OneByOneAtQuality100EndsAndStaysEnded) {
  const uint8_t pixel[3] = {200, 90, 30};
  JpegEncoder* e = JpegEncoder::Create();
  ASSERT_NE(e, nullptr);
  uint8_t out[1];
  e->SetOutputBuffer(out, 1, 0);
  e->SetSize(1, 1);
  ASSERT_EQ(e->SetParameters(100, 3, 300, 150, 0), 0);
  // 0x101 keeps only its low byte, so the marker must carry transform 1, which the decode below
  // confirms.
  e->SetAdobeTransform(0x101);  // the low 8 bits
  Bytes stream;
  HRESULT hr;
  int inputs = 0;
  while ((hr = e->EncodeStep()) == kJpegNeedOutput || hr == kJpegNeedInput) {
    if (hr == kJpegNeedInput) {
      // Three bytes are the whole image, so a second request for input would mean that the encoder
      // lost some of them.
      ASSERT_EQ(inputs++, 0);
      e->SetInput(pixel, 3);
      continue;
    }
    ASSERT_EQ(e->GetOutputUsed(), 1u);
    stream.push_back(out[0]);
    e->SetOutputBuffer(out, 1, 0);
  }
  ASSERT_EQ(hr, kJpegEndOfImage);
  // The end is reported without a request to empty the buffer, so whatever it still holds is
  // collected here. Without this the closing marker could be cut short.
  stream.insert(stream.end(), out, out + e->GetOutputUsed());
  EXPECT_EQ(e->EncodeStep(), kJpegEndOfImage);
  EXPECT_EQ(e->EncodeStep(), kJpegEndOfImage);
  JpegEncoder::Destroy(e);

  ASSERT_GE(stream.size(), 4u);
  EXPECT_EQ(stream[0], 0xFF);
  EXPECT_EQ(stream[1], 0xD8);
  EXPECT_EQ(stream[stream.size() - 2], 0xFF);
  EXPECT_EQ(stream.back(), 0xD9);
  const Decoded d = Reference(stream);
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(d.adobe);
  EXPECT_EQ(d.transform, 1);
  // Unit 1 is dots per inch in the JFIF header, which gives the 300 and 150 passed to
  // SetParameters their meaning.
  EXPECT_EQ(d.densityUnit, 1);
  EXPECT_EQ(d.xDensity, 300);
  EXPECT_EQ(d.yDensity, 150);
  ASSERT_EQ(d.pixels.size(), 3u);
  EXPECT_LE(Compare(d.pixels.data(), pixel, 3).max, 3);
}

TEST(JpegEncoder, OutOfMemoryIsReportedNeverPassedAsAWholeStream) {
  const Bytes image = MakeSmoothImage(96, 80, 3);
  LibjpegRun run;
  // A small output buffer makes the run stop for output many times, so failures also fall among
  // steps that resume a partly written stream.
  run.outputChunk = 100;
  const EncodeResult expected = EncodeWithLibjpeg(image.data(), 96, 80, run);
  ASSERT_EQ(expected.status, kJpegEndOfImage);
  for (AllocationFailures mode : kFailureModes) {
    const int64_t allocations = WalkAllocationFailures([&](int64_t n) {
      return RunTrial(
          n, mode,
          [&] {
            // A trial succeeds only when the end is reported and the bytes equal those of the
            // undisturbed run; a trial without a failed allocation must succeed.
            const EncodeResult r = EncodeWithLibjpeg(image.data(), 96, 80, run);
            if (r.status == kJpegEndOfImage) return r.bytes == expected.bytes;
            return false;
          },
          [&](bool failed, bool ok) { EXPECT_TRUE(failed || ok) << n; });
    });
    // The record, the row, and the destination block with each of its growth steps.
    EXPECT_GT(allocations, 4);
  }
}

// Failure statuses stay as they were given: made, failed to start, or libjpeg's error.
TEST(JpegEncoder, OutOfMemoryStatuses) {
  const Bytes image = MakeSmoothImage(48, 40, 3);
  LibjpegRun run;
  for (int64_t n = 0; n < 64; ++n) {
    EncodeResult r;
    {
      // The scope covers the encoding alone. `r` is declared outside the block so that the status
      // is checked, and any message built, after the scope has ended.
      FailAllocations scope(n, AllocationFailures::kFromThenOn);
      r = EncodeWithLibjpeg(image.data(), 48, 40, run);
    }
    EXPECT_TRUE(r.status == kJpegEndOfImage || r.status == static_cast<HRESULT>(0x8000FFFF) ||
                r.status == kJpegEncoderFailed || r.status == kJpegLibraryError)
        << n << " " << std::hex << r.status;
  }
}

}  // namespace
}  // namespace qk::test::jpeg
