// DCTDecode: the reader against libjpeg on libjpeg's files, its colour-transform rules and refused
// frame kinds; the writer's checks, parameters, Adobe marker and row transform.
#include <gtest/gtest.h>

#include "ImageFilterTestSupport.h"
#include "codecs/filters/DctFilters.h"
#include "jpeg/JpegEncodeRun.h"
#include "jpeg/JpegOracle.h"

namespace qk::codecs::testing {
namespace {

namespace PdfAtoms = pdf::PdfAtoms;
namespace oracle = qk::test::jpeg;
using oracle::Space;

// The default 37 x 21 is a multiple of 8 in neither direction, so the files have partly used
// blocks at the right and bottom edges.
Bytes Jpeg(Space space, int adobe = -1, bool progressive = false, int restart = 0, bool arithmetic = false,
           int height = 21) {
  oracle::Spec spec;
  spec.width = 37;
  spec.height = height;
  spec.space = space;
  spec.adobe = adobe;
  spec.progressive = progressive;
  spec.restartMcus = restart;
  spec.arithmetic = arithmetic;
  return oracle::Encode(spec);
}

// Asks for the image info before any Read, so the values have to come from the headers alone.
std::string InfoAfterReset(const Bytes& jpeg, pdf::PdfObject* params = nullptr) {
  OpenReader r(PdfAtoms::DCTDecode, jpeg, params);
  InfoStore store;
  EXPECT_EQ(r.reader->GetImageInfo(store.get(), 0), S_OK);
  return store.Text();
}

TEST(DctDecodeFilter, ReadsLikeLibjpegWholeAndByteByByte) {
  struct Case {
    const char* label;
    Bytes jpeg;
  } cases[] = {
      {"gray", Jpeg(Space::kGray)},
      {"ycbcr 2x2", Jpeg(Space::kYCbCr)},
      {"progressive", Jpeg(Space::kYCbCr, -1, true)},
      {"restarts", Jpeg(Space::kYCbCr, -1, false, 2)},
      {"cmyk", Jpeg(Space::kCmyk, 1)},
      {"ycck", Jpeg(Space::kYcck, 1)},
  };
  for (const Case& c : cases) {
    // The last combination serves the source one byte at a time, so the decoder has to suspend and
    // resume anywhere in the file.
    for (uint32_t flags : {0u, kConvertColour, kConvertColour | pdf::kReadByteAtATime}) {
      const bool convert = (flags & kConvertColour) != 0;
      // The reference uses the same conversion setting, so converted output is compared with
      // converted output and raw components with raw ones.
      const oracle::Decoded want = oracle::Reference(c.jpeg, convert);
      ASSERT_TRUE(want.ok) << c.label;
      const Decoded got = DecodeImage(PdfAtoms::DCTDecode, c.jpeg, nullptr, flags, 1000);
      EXPECT_EQ(got.status, pdf::kFilterEndOfData) << c.label;
      // Has to stop the test on a mismatch, because Compare reads want.pixels.size() bytes from
      // both buffers.
      ASSERT_EQ(got.bytes.size(), want.pixels.size()) << c.label << " flags " << flags;
      const oracle::Difference d = oracle::Compare(got.bytes.data(), want.pixels.data(), want.pixels.size());
      // Two decoders may round the inverse transform differently, so small differences are
      // accepted. Colour conversion mixes several components and adds their errors, hence the
      // wider limits of 4 and 1.0.
      EXPECT_LE(d.max, convert ? 4 : 2) << c.label << " flags " << flags;
      EXPECT_LT(d.mean, convert ? 1.0 : 0.6) << c.label << " flags " << flags;
    }
  }
}

TEST(DctDecodeFilter, ColourTransformComesFromTheAdobeMarkerThenTheParametersThenTheComponents) {
  using pdf::PdfObject;
  // Each row lets one source decide. Without marker or parameter, three components mean 1 and one
  // or four mean 0. A parameter overrides that, and any nonzero value counts as 1, so 5 gives 1
  // even for gray. An Adobe marker overrides the parameter: the RGB file stays at 0 although 1 is
  // passed. The YCCK marker value 2 is also reported as 1.
  struct Case {
    const char* label;
    Bytes jpeg;
    PdfObject* params;
    const char* info;
  } cases[] = {
      {"three components", Jpeg(Space::kYCbCr, 0), nullptr, "ColorTransform=1 Width=37 Height=21 ChannelsCount=3 BPC=8"},
      {"gray", Jpeg(Space::kGray), nullptr, "ColorTransform=0 Width=37 Height=21 ChannelsCount=1 BPC=8"},
      {"four components", Jpeg(Space::kCmyk, 0), nullptr, "ColorTransform=0 Width=37 Height=21 ChannelsCount=4 BPC=8"},
      {"parameter 5", Jpeg(Space::kGray), Params({{PdfAtoms::ColorTransform, 5}}),
       "ColorTransform=1 Width=37 Height=21 ChannelsCount=1 BPC=8"},
      {"parameter 0", Jpeg(Space::kYCbCr, 0), Params({{PdfAtoms::ColorTransform, 0}}),
       "ColorTransform=0 Width=37 Height=21 ChannelsCount=3 BPC=8"},
      {"adobe over parameter", Jpeg(Space::kRgb, 1), Params({{PdfAtoms::ColorTransform, 1}}),
       "ColorTransform=0 Width=37 Height=21 ChannelsCount=3 BPC=8"},
      {"adobe 2", Jpeg(Space::kYcck, 1), nullptr, "ColorTransform=1 Width=37 Height=21 ChannelsCount=4 BPC=8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InfoAfterReset(c.jpeg, c.params), c.info) << c.label;
    // The table holds a reference to each dictionary, given up only after the reader that used it
    // is gone.
    if (c.params) c.params->Release();
  }
}

TEST(DctDecodeFilter, ImageInfoRightAfterResetLeavesEveryRowToRead) {
  const Bytes jpeg = Jpeg(Space::kYCbCr);
  const Decoded plain = DecodeImage(PdfAtoms::DCTDecode, jpeg, nullptr, kConvertColour);
  OpenReader r(PdfAtoms::DCTDecode, jpeg, nullptr, kConvertColour);
  InfoStore store;
  // Getting the info means reading into the source, so the rows read afterwards must still start
  // at the first one.
  ASSERT_EQ(r.reader->GetImageInfo(store.get(), 0), S_OK);
  const Decoded after = pdf::testing::ReadAll(r.reader.get());
  EXPECT_EQ(after.bytes, plain.bytes);
  // A second Reset starts again from the source's beginning.
  ASSERT_EQ(r.reader->Reset(), S_OK);
  EXPECT_EQ(pdf::testing::ReadAll(r.reader.get()).bytes, plain.bytes);
}

TEST(DctDecodeFilter, ACutStreamGivesItsRowsThenTheEnd) {
  const Bytes jpeg = Jpeg(Space::kGray, -1, false, 0, false, 200);
  const Decoded whole = DecodeImage(PdfAtoms::DCTDecode, jpeg);
  const Decoded cut = DecodeImage(PdfAtoms::DCTDecode, Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() * 2 / 3));
  EXPECT_EQ(cut.status, pdf::kFilterEndOfData);
  // A gray row is 37 bytes. Only the first half of the delivered rows is compared, since those
  // near the cut may be damaged: 4810 bytes would be 130 rows, of which 65 are checked. The
  // minimum of 20 below keeps the comparison from passing on next to nothing.
  const size_t rowBytes = 37, goodRows = cut.bytes.size() / rowBytes / 2;
  ASSERT_GT(goodRows, 20u) << cut.bytes.size();
  EXPECT_TRUE(std::equal(cut.bytes.begin(), cut.bytes.begin() + goodRows * rowBytes, whole.bytes.begin()));
}

// The stream with its first frame header's marker replaced, or a DHP segment put before it.
Bytes WithFrame(Bytes jpeg, uint8_t sof, bool hierarchical) {
  // Starts after the two-byte SOI and moves from segment to segment. The big-endian length counts
  // its own two bytes but not the marker, so a length of 17 moves on by 19.
  for (size_t i = 2; i + 4 < jpeg.size();) {
    const uint8_t m = jpeg[i + 1];
    const size_t length = size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
    if (m == 0xC0) {
      jpeg[i + 1] = sof;
      if (hierarchical) {
        // A DHP segment has the layout of a frame header, so a copy with its marker byte changed
        // to 0xDE is enough. The copy is made before the insert, which moves the bytes it is taken
        // from.
        Bytes dhp(jpeg.begin() + static_cast<ptrdiff_t>(i), jpeg.begin() + static_cast<ptrdiff_t>(i + 2 + length));
        dhp[1] = 0xDE;
        jpeg.insert(jpeg.begin() + static_cast<ptrdiff_t>(i), dhp.begin(), dhp.end());
      }
      return jpeg;
    }
    i += 2 + length;
  }
  // Reached when there is no baseline frame (0xC0), for instance in a progressive file. The caller
  // asserts that the result is not empty.
  return {};
}

TEST(DctDecodeFilter, FramesItCannotDecodeNeverLeaveAsAnImage) {
  const Bytes baseline = Jpeg(Space::kGray);
  struct Case {
    const char* label;
    Bytes jpeg;
  } cases[] = {
      {"arithmetic", Jpeg(Space::kGray, -1, false, 0, true)},
      {"lossless", WithFrame(baseline, 0xC3, false)},
      {"hierarchical", WithFrame(baseline, 0xC0, true)},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.jpeg.empty()) << c.label;
    OpenReader r(PdfAtoms::DCTDecode, c.jpeg);
    InfoStore store;
    EXPECT_EQ(r.reader->GetImageInfo(store.get(), 0), kDctUnsupportedFrame) << c.label;
    uint8_t buffer[4096];
    // Starts at 1 so that the zero expected below must have been written by the failing Read.
    uint32_t got = 1;
    EXPECT_EQ(r.reader->Read(buffer, sizeof buffer, &got), kDctUnsupportedFrame) << c.label;
    EXPECT_EQ(got, 0u);
    // The error has to last: a second Read must not go on as if the frame had been accepted.
    EXPECT_EQ(r.reader->Read(buffer, sizeof buffer, &got), kDctUnsupportedFrame) << c.label;
    // Reads without asking for the info first, so the refusal must also come from the reading path
    // itself.
    const Decoded fresh = DecodeImage(PdfAtoms::DCTDecode, c.jpeg);
    EXPECT_EQ(fresh.status, kDctUnsupportedFrame) << c.label;
    EXPECT_TRUE(fresh.bytes.empty()) << c.label;
  }
}

TEST(DctEncodeFilter, InitTakesOnlyWhatTheEncoderCanCode) {
  // The sides are tested on both edges of 65500. 70000 would become 4464 if cut to 16 bits, a size
  // that looks valid, so the check has to use the full value.
  struct Case {
    pdf::ImageFormat format;
    HRESULT status;
  } cases[] = {
      {Format(16, 16, 3), S_OK},
      {Format(16, 16, 3, 3), S_OK},
      {Format(65500, 1, 1), S_OK},
      {Format(16, 16, 3, 1), pdf::kFilterInvalidArgument},
      {Format(70000, 16, 3), pdf::kFilterInvalidArgument},
      {Format(65501, 16, 1), pdf::kFilterInvalidArgument},  // beyond libjpeg's largest side
      {Format(16, 0, 1), pdf::kFilterInvalidArgument},
      {Format(16, 16, 2), pdf::kFilterInvalidArgument},
      {Format(16, 16, 5), pdf::kFilterInvalidArgument},
  };
  for (const Case& c : cases) {
    // Each case gets a new writer and sink, so a refused Init cannot influence the next one.
    Ref<IFilterWriter> writer = MakeImageEncoder(PdfAtoms::DCTDecode);
    Ref<MemorySink> sink(com::QKCreate<MemorySink>());
    EXPECT_EQ(writer->Init(sink.get(), nullptr, &c.format, 0), c.status)
        << c.format.kind << " " << c.format.width << "x" << c.format.height << "x" << c.format.channels;
  }
  Ref<IFilterWriter> writer = MakeImageEncoder(PdfAtoms::DCTDecode);
  Ref<MemorySink> sink(com::QKCreate<MemorySink>());
  EXPECT_EQ(writer->Init(sink.get(), nullptr, nullptr, 0), pdf::kFilterInvalidArgument);
}

TEST(DctEncodeFilter, QualityOutOfRangeOrNotAnIntegerFallsBack) {
  const Bytes pixels = oracle::MakeSmoothImage(64, 48, 3);
  const pdf::ImageFormat format = Format(64, 48, 3);
  // Takes over the caller's reference and releases it after encoding, so a dictionary can be
  // passed only once.
  const auto encode = [&](pdf::PdfObject* params) {
    Encoded e = EncodeImage(PdfAtoms::DCTDecode, format, pixels, params);
    EXPECT_EQ(e.status, S_OK);
    if (params) params->Release();
    return e.bytes;
  };
  const Bytes byDefault = encode(nullptr);
  pdf::PdfObject* real = pdf::PdfObject::NewDictionary();
  real->SetEntryTake(PdfAtoms::Quality, pdf::PdfObject::NewReal(30.0));
  // Equal bytes stand for equal quality. 0 and the real number 30.0 both fall back to the default,
  // which matches 75, while 150 is lowered to 100 instead. The final check with 30 shows that the
  // parameter has an effect at all.
  EXPECT_EQ(encode(Params({{PdfAtoms::Quality, 0}})), byDefault);
  EXPECT_EQ(encode(Params({{PdfAtoms::Quality, 75}})), byDefault);
  EXPECT_EQ(encode(real), byDefault);
  EXPECT_EQ(encode(Params({{PdfAtoms::Quality, 150}})), encode(Params({{PdfAtoms::Quality, 100}})));
  EXPECT_NE(encode(Params({{PdfAtoms::Quality, 30}})), byDefault);
}

TEST(DctEncodeFilter, TheTransformDecidesTheAdobeMarkerTheRowsAndTheDecodeParms) {
  // Three channels without a parameter are stored transformed, which is what a reader assumes for
  // them, so neither marker nor entry is written. Four channels default to untransformed and still
  // get both. An explicit 0 or 1 for three or four channels is recorded in both places.
  struct Case {
    const char* label;
    uint32_t channels;
    int64_t transform;  // -1: not given
    int adobe;          // the marker's transform byte, -1 for none
    const char* decodeParms;
  } cases[] = {
      {"rgb", 3, -1, -1, "null"},
      {"rgb untransformed", 3, 0, 0, "<< /ColorTransform 0 >>"},
      {"rgb transformed", 3, 1, 1, "<< /ColorTransform 1 >>"},
      {"cmyk", 4, -1, 0, "<< /ColorTransform 0 >>"},
      {"cmyk transformed", 4, 1, 1, "<< /ColorTransform 1 >>"},
      {"gray", 1, -1, -1, "null"},
  };
  for (const Case& c : cases) {
    const Bytes pixels = oracle::MakeSmoothImage(64, 48, static_cast<int>(c.channels));
    pdf::PdfObject* params = c.transform >= 0 ? Params({{PdfAtoms::ColorTransform, c.transform}}) : nullptr;
    const Encoded e = EncodeImage(PdfAtoms::DCTDecode, Format(64, 48, c.channels), pixels, params, 100);
    if (params) params->Release();
    ASSERT_EQ(e.status, S_OK) << c.label;
    EXPECT_EQ(e.closes, 1);
    EXPECT_EQ(e.decodeParms, c.decodeParms) << c.label;
    int adobe = -1;
    for (const oracle::MarkerSegment& s : oracle::HeaderSegments(e.bytes))
      if (s.marker == 0xEE && s.payload.size() == 12) adobe = s.payload[11];
    EXPECT_EQ(adobe, c.adobe) << c.label;
    // Read back as a viewer reads it, the colours come back.
    pdf::PdfObject* dp = e.decodeParms == "null" ? nullptr : Params({{PdfAtoms::ColorTransform, c.transform < 0 ? 0 : c.transform}});
    const Decoded back = DecodeImage(PdfAtoms::DCTDecode, e.bytes, dp, kConvertColour);
    if (dp) dp->Release();
    ASSERT_EQ(back.bytes.size(), pixels.size()) << c.label;
    // A transform applied on one side only would shift the colours and push the ratio well below
    // 30 dB.
    EXPECT_GT(oracle::Psnr(back.bytes.data(), pixels.data(), pixels.size()), 30.0) << c.label;
  }
}

TEST(DctEncodeFilter, RowTransformPinsTheIntegerFormulas) {
  // For red, Y is 0.299 * 255, about 76, and Cr would be 255.5 and is held at 255. For blue, the
  // exact Cr is about 107.3 but the integer formula gives 108, so a rounded floating-point version
  // would fail here. In the four-channel case the first three values are inverted first: 0, 255,
  // 255 becomes 255, 0, 0 and gives the same result as red.
  struct Case {
    uint8_t in[4];
    uint32_t channels;
    uint8_t out[4];
  } cases[] = {
      {{255, 255, 255}, 3, {255, 128, 128}},
      {{0, 0, 0}, 3, {0, 128, 128}},
      {{255, 0, 0}, 3, {76, 85, 255}},
      {{0, 0, 255}, 3, {29, 255, 108}},
      {{0, 255, 255, 9}, 4, {76, 85, 255, 9}},  // cyan-less red: C 0, M 255, Y 255, K kept
  };
  for (const Case& c : cases) {
    // TransformRow works in place, so it gets a copy and the table keeps the input for the failure
    // message.
    uint8_t row[4] = {c.in[0], c.in[1], c.in[2], c.in[3]};
    DctEncodeFilter::TransformRow(row, 1, c.channels);
    for (uint32_t i = 0; i < c.channels; ++i) EXPECT_EQ(row[i], c.out[i]) << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]) << " #" << i;
  }
}

TEST(DctEncodeFilter, ClosingWithRowsMissingFailsAndStoresNothing) {
  // Supplies 24 of the 48 rows, 4608 of 9216 bytes.
  const Bytes half(64 * 24 * 3, 100);
  const Encoded e = EncodeImage(PdfAtoms::DCTDecode, Format(64, 48, 3), half);
  EXPECT_EQ(e.status, pdf::kFilterCompressionError);
  // A sink that is never closed marks the output as incomplete, in contrast to the single close
  // after a successful encode.
  EXPECT_EQ(e.closes, 0);
}

}  // namespace
}  // namespace qk::codecs::testing
