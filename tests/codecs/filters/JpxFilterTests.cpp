// JPXDecode: rows through the writer and back through the reader, the image information of what the
// writer makes, the writer's checks and parameters, and failures that must not read as images.
#include <gtest/gtest.h>

#include "ImageFilterTestSupport.h"
#include "codecs/jpx/JpxStatus.h"
#include "jpx/JpxTestFiles.h"

namespace qk::codecs::testing {
namespace {

namespace PdfAtoms = pdf::PdfAtoms;
using qk::test::Colr;
using qk::test::EmptyCodestream;
using qk::test::Jp2File;
using qk::test::MakeCodestream;
using qk::test::TestComponent;
using qk::test::TestSample;

// Sends images through the JPX encoder and decoder in memory and compares rows, status codes and
// image information with fixed expectations. Pixels makes repeatable input for the writer, and
// OpenReader then decodes what the writer made. Images with ten components or of extreme size come
// from the codestream builders instead. The order of calls matters in several tests: asking for
// the image information before the first Read can change the rows that follow.
Bytes Pixels(uint32_t width, uint32_t height, uint32_t channels) {
  Bytes out(size_t{width} * height * channels);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((i * 7 + i / (width * channels) * 13) & 0xFF);
  return out;
}

TEST(JpxFilters, LosslessRowsReadBackExactlyWithTheirImageInformation) {
  struct Case {
    uint32_t channels;
    const char* info;
  } cases[] = {
      {1, "Width=23 Height=11 ChannelsCount=1 BPC=8 hasAlpha=false JPXAnalyze=0 ColorSpace=Gray"},
      {3, "Width=23 Height=11 ChannelsCount=3 BPC=8 hasAlpha=false JPXAnalyze=0 ColorSpace=RGB"},
      {4, "Width=23 Height=11 ChannelsCount=4 BPC=8 hasAlpha=false JPXAnalyze=0 ColorSpace=RGB"},
  };
  for (const Case& c : cases) {
    const Bytes pixels = Pixels(23, 11, c.channels);
    // Quality 10 goes in beside the lossless switch on purpose: the rows come back exact only if
    // the quality is ignored.
    pdf::PdfObject* params = Params({{PdfAtoms::Quality, 10}}, {{PdfAtoms::EncodeLosslessly, true}});
    // Rows are 23, 69 or 92 bytes long, so pieces of 50 bytes end in the middle of rows and the
    // writer has to join them.
    const Encoded e = EncodeImage(PdfAtoms::JPXDecode, Format(23, 11, c.channels), pixels, params, 50);
    params->Release();
    ASSERT_EQ(e.status, S_OK) << c.channels;
    EXPECT_EQ(e.decodeParms, "null");
    EXPECT_EQ(e.closes, 1);
    OpenReader r(PdfAtoms::JPXDecode, e.bytes);
    InfoStore store;
    EXPECT_EQ(r.reader->GetImageInfo(store.get(), 0), S_OK);
    EXPECT_EQ(store.Text(), c.info);
    const Decoded back = pdf::testing::ReadAll(r.reader.get(), 100);
    EXPECT_EQ(back.status, pdf::kFilterEndOfData);
    EXPECT_EQ(back.bytes, pixels) << c.channels;
    // Reset serves the same rows; information asked afterwards describes them.
    ASSERT_EQ(r.reader->Reset(), S_OK);
    EXPECT_EQ(pdf::testing::ReadAll(r.reader.get()).bytes, pixels);
    InfoStore later;
    EXPECT_EQ(r.reader->GetImageInfo(later.get(), 0), S_OK);
    EXPECT_EQ(later.Text(), c.info);
  }
}

// Every component of an image reaches the reader: ten of a DeviceN image in a raw codestream, which names
// no colour space; ten under an RGB specification, of which the information asks for the three colours.
TEST(JpxFilters, EveryComponentReachesTheReader) {
  const uint32_t n = 10, w = 9, h = 5;
  const Bytes codestream = MakeCodestream(w, h, std::vector<TestComponent>(n));
  const Bytes jp2 = Jp2File(w, h, n, Colr(16), codestream);
  Bytes all, colours;
  for (uint32_t i = 0; i < w * h; ++i)
    for (uint32_t c = 0; c < n; ++c) {
      // Samples are interleaved, so i walks the pixels row by row and c the components inside one.
      // With w = 9, pixel 10 is x = 1, y = 1.
      all.push_back(uint8_t(TestSample(c, i % w, i / w, TestComponent{})));
      if (c < 3) colours.push_back(all.back());
    }
  struct Case {
    const char* what;
    const Bytes& data;
    bool infoFirst;
    const char* info;
    const Bytes& rows;
  };
  const char* const ten = "Width=9 Height=5 ChannelsCount=10 BPC=8 hasAlpha=false JPXAnalyze=0 ColorSpace=NChannel";
  const char* const tenRgb = "Width=9 Height=5 ChannelsCount=10 BPC=8 hasAlpha=false JPXAnalyze=0 ColorSpace=RGB";
  const char* const threeRgb = "Width=9 Height=5 ChannelsCount=3 BPC=8 hasAlpha=false JPXAnalyze=0 ColorSpace=RGB";
  // The same JP2 data gives different rows depending on the order of calls. Information first
  // narrows the image to 9 * 5 * 3 = 135 bytes; reading first delivers all ten components, 450
  // bytes, and the information asked afterwards reports ten. The raw codestream gives ten either
  // way.
  const Case cases[] = {
      {"codestream", codestream, true, ten, all},
      {"codestream read first", codestream, false, ten, all},
      {"RGB", jp2, true, threeRgb, colours},
      {"RGB read first", jp2, false, tenRgb, all},
  };
  for (const Case& c : cases) {
    OpenReader r(PdfAtoms::JPXDecode, c.data);
    InfoStore store;
    if (c.infoFirst) {
      EXPECT_EQ(r.reader->GetImageInfo(store.get(), 0), S_OK) << c.what;
    }
    // Seven bytes is less than one ten-component pixel, so reads stop inside pixels and have to
    // resume there.
    const Decoded back = pdf::testing::ReadAll(r.reader.get(), 7);
    EXPECT_EQ(back.status, pdf::kFilterEndOfData) << c.what;
    EXPECT_EQ(back.bytes, c.rows) << c.what;
    if (!c.infoFirst) {
      EXPECT_EQ(r.reader->GetImageInfo(store.get(), 0), S_OK) << c.what;
    }
    EXPECT_EQ(store.Text(), c.info) << c.what;
  }
}

// An image too large for memory is reported so, at the first question that finds it out; a broken one
// as invalid structure.
TEST(JpxFilters, ImagesTooLargeForMemoryAreToldFromBrokenOnes) {
  // 16384 x 16385 is 2^28 + 16384 pixels, one row of 16384 beyond 2^28. Cut to 200 bytes, the same
  // image has to be reported as invalid structure and not as too large.
  Bytes broken = EmptyCodestream(16384, 16385, 1024, 1);
  broken.resize(200);  // the tile-parts of the grid are missing
  struct Case {
    const char* what;
    Bytes data;
    HRESULT info;
    const char* text;
    HRESULT read;
  } cases[] = {
      {"16500 x 16500", EmptyCodestream(16500, 16500, 16500, 1), S_OK,
       "Width=16500 Height=16500 ChannelsCount=1 BPC=8 hasAlpha=false JPXAnalyze=0 ColorSpace=Gray", kJpxOutOfMemory},
      {"2^28 pixels and a row in tiles", EmptyCodestream(16384, 16385, 1024, 1), kJpxOutOfMemory, "", kJpxOutOfMemory},
      {"tile-parts missing", broken, kJpxInvalidStructure, "", kJpxInvalidStructure},
  };
  for (const Case& c : cases) {
    OpenReader r(PdfAtoms::JPXDecode, c.data);
    InfoStore store;
    // The 16500 x 16500 case still answers with its information and fails only at Read, while the
    // tiled one fails at this call already and leaves the store empty.
    EXPECT_EQ(r.reader->GetImageInfo(store.get(), 0), c.info) << c.what;
    EXPECT_EQ(store.Text(), c.text) << c.what;
    uint8_t buffer[64];
    // Starting at 1 shows that a failing Read itself sets the count to 0.
    uint32_t got = 1;
    EXPECT_EQ(r.reader->Read(buffer, sizeof buffer, &got), c.read) << c.what;
    EXPECT_EQ(got, 0u) << c.what;
  }
}

TEST(JpxFilters, WriterQualityFallsBackAndLosslessIgnoresIt) {
  const Bytes pixels = Pixels(32, 32, 3);
  // The lambda takes over the caller's reference to params and releases it after encoding, so the
  // calls below can pass fresh dictionaries inline.
  const auto encode = [&](pdf::PdfObject* params) {
    const Encoded e = EncodeImage(PdfAtoms::JPXDecode, Format(32, 32, 3), pixels, params);
    if (params) params->Release();
    EXPECT_EQ(e.status, S_OK);
    return e.bytes;
  };
  const Bytes byDefault = encode(nullptr);
  // Quality 0 counts as not given, and 80 has to match the default byte for byte. A value above
  // the range, 500, is coded as 100.
  EXPECT_EQ(encode(Params({{PdfAtoms::Quality, 0}})), byDefault);
  EXPECT_EQ(encode(Params({{PdfAtoms::Quality, 80}})), byDefault);
  EXPECT_EQ(encode(Params({{PdfAtoms::Quality, 500}})), encode(Params({{PdfAtoms::Quality, 100}})));
  EXPECT_LT(encode(Params({{PdfAtoms::Quality, 20}})).size(), byDefault.size());
  // With lossless coding on, qualities 20 and 90 have to give identical bytes.
  EXPECT_EQ(encode(Params({{PdfAtoms::Quality, 20}}, {{PdfAtoms::EncodeLosslessly, true}})),
            encode(Params({{PdfAtoms::Quality, 90}}, {{PdfAtoms::EncodeLosslessly, true}})));
}

TEST(JpxFilters, WriterRefusesFormatsAndShortImages) {
  struct Case {
    pdf::ImageFormat format;
    HRESULT status;
  } cases[] = {
      {Format(8, 8, 4), S_OK},
      {Format(8, 8, 1, 3), S_OK},
      {Format(8, 8, 5), pdf::kFilterInvalidArgument},
      {Format(8, 8, 0), pdf::kFilterInvalidArgument},
      {Format(8, 8, 3, 1), pdf::kFilterInvalidArgument},
      {Format(65536, 8, 1), pdf::kFilterInvalidArgument},
      {Format(8, 0, 1), pdf::kFilterInvalidArgument},
  };
  for (const Case& c : cases) {
    Ref<IFilterWriter> writer = MakeImageEncoder(PdfAtoms::JPXDecode);
    Ref<MemorySink> sink(com::QKCreate<MemorySink>());
    EXPECT_EQ(writer->Init(sink.get(), nullptr, &c.format, 0), c.status) << c.format.channels << " " << c.format.kind;
  }
  // An 8 x 8 image of one channel needs 64 bytes, and 40 are only five rows. The sink has to stay
  // empty and unclosed, so a short image leaves no partial output behind.
  const Encoded shortImage = EncodeImage(PdfAtoms::JPXDecode, Format(8, 8, 1), Bytes(40, 1));
  EXPECT_EQ(shortImage.status, pdf::kFilterCompressionError);
  EXPECT_TRUE(shortImage.bytes.empty());
  EXPECT_EQ(shortImage.closes, 0);
}

TEST(JpxFilters, DataThatDoesNotDecodeGivesNoImage) {
  const Encoded good = EncodeImage(PdfAtoms::JPXDecode, Format(16, 16, 1), Pixels(16, 16, 1));
  // Three kinds of bad input: nothing at all, random noise, and a valid image cut after 60 bytes.
  for (const Bytes& data : {Bytes{}, pdf::testing::RandomBytes(500, 2), Bytes(good.bytes.begin(), good.bytes.begin() + 60)}) {
    OpenReader r(PdfAtoms::JPXDecode, data);
    uint8_t buffer[256];
    uint32_t got = 1;
    const HRESULT first = r.reader->Read(buffer, sizeof buffer, &got);
    // End of data is a failure code too, so this check leaves open which failure comes first. The
    // next Read is fixed: it has to report end of data, again with no bytes.
    EXPECT_TRUE(FAILED(first));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(r.reader->Read(buffer, sizeof buffer, &got), pdf::kFilterEndOfData);
    EXPECT_EQ(got, 0u);
  }
}

}  // namespace
}  // namespace qk::codecs::testing
