/*
 * Runs the JPEG 2000 encoder adapter from raw interleaved rows to a codestream and checks its
 * status codes, byte budgets and output. The usual course is to set a callback and the dimensions,
 * call Start with a quality and a lossless flag, push bytes and call Finish, while a Sink gathers
 * what the callback gets. DecodeBack runs that output through the decoder adapter, and the result
 * is compared with the pixels exactly or by Psnr.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "JpxTestFiles.h"
#include "codecs/jpx/JpxDecodeContext.h"
#include "codecs/jpx/JpxEncodeContext.h"
#include "codecs/jpx/JpxStatus.h"
#include "support/FailAllocations.h"

namespace qk::codecs {
namespace {

using test::Bytes;

struct Sink {
  Bytes bytes;
  HRESULT answer = S_OK;
  static HRESULT Write(const uint8_t* data, uint32_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    sink->bytes.insert(sink->bytes.end(), data, data + count);
    return sink->answer;
  }
};

// The wave stays within 28 to 228 and the added pattern within 0 to 7, so no sample passes 235 and
// none wraps in a byte. The factor c + 1 gives each component its own wave.
Bytes Picture(uint32_t width, uint32_t height, uint32_t components) {
  Bytes pixels(size_t(width) * height * components);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t c = 0; c < components; ++c)
        pixels[(size_t(y) * width + x) * components + c] =
            uint8_t(128 + 100 * std::sin(x * 0.13 * (c + 1)) * std::cos(y * 0.07) + ((x ^ y) & 7));
  return pixels;
}

// Encodes the rows in pieces of `piece` bytes; the status of the last push.
HRESULT Encode(JpxEncodeContext& encoder, const Bytes& pixels, size_t piece, HRESULT* last) {
  for (size_t at = 0; at < pixels.size(); at += piece)
    *last = encoder.Push(pixels.data() + at, uint32_t(std::min(piece, pixels.size() - at)));
  return encoder.Finish();
}

Bytes DecodeBack(const Bytes& codestream) {
  JpxDecodeContext context;
  context.SetInput(codestream.data(), codestream.size());
  if (FAILED(context.Decode())) return {};
  return Bytes(context.DecodedData(), context.DecodedData() + context.DecodedSize());
}

// Both must have the same size, as b is read at every index of a. Equal pictures have no error to
// divide by and get 99; a mean squared error of 1 gives about 48.1.
double Psnr(const Bytes& a, const Bytes& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

TEST(JpxEncode, QualityGivesTheByteBudget) {
  // The pixels take 100 x 100 x 3 = 30000 bytes, and each budget here is 30000 x factor / 1000 +
  // 250: for quality 80, 4530 + 250 = 4780. A quality of 150 gets what 100 gets.
  struct Case {
    uint32_t quality, factor;
    uint64_t budget;  // of a 100 x 100 RGB image
  } cases[] = {{80, 151, 4780}, {95, 180, 5650}, {96, 344, 10570}, {100, 1000, 30250}, {1, 1, 280}, {150, 1000, 30250}};
  for (const Case& k : cases) {
    EXPECT_EQ(JpxEncodeContext::QualityFactor(k.quality), k.factor) << k.quality;
    Sink sink;
    JpxEncodeContext encoder;
    encoder.SetCallback(Sink::Write, &sink);
    encoder.SetDimensions(100, 100, 3);
    ASSERT_EQ(encoder.Start(k.quality, false), kJpxDone);
    EXPECT_EQ(encoder.Budget(), k.budget) << k.quality;
    EXPECT_FALSE(encoder.Reversible());
  }
}

TEST(JpxEncode, ComponentCountsAreKeptInRange) {
  for (auto [given, used] : {std::pair{0, 3}, {1, 1}, {4, 4}, {5, 4}, {6, 4}}) {
    JpxEncodeContext encoder;
    encoder.SetDimensions(10, 20, uint16_t(given));
    // Without a Start the budget is width x height x components, which shows the count in use: 0
    // becomes 3, and 5 or 6 becomes 4.
    EXPECT_EQ(encoder.Budget(), 200u * uint64_t(used)) << given;
  }
}

TEST(JpxEncode, LosslessRoundTripIsExactWhateverThePieces) {
  for (uint32_t components : {1u, 2u, 3u, 4u}) {
    const Bytes pixels = Picture(37, 41, components);
    // Single bytes, then pieces 5 bytes longer than a row, so that all but the last end inside a
    // row, then everything in one push.
    for (size_t piece : {size_t(1), size_t(37 * components + 5), pixels.size()}) {
      Sink sink;
      JpxEncodeContext encoder;
      encoder.SetCallback(Sink::Write, &sink);
      encoder.SetDimensions(37, 41, uint16_t(components));
      ASSERT_EQ(encoder.Start(30, true), kJpxDone);
      // In lossless mode the quality of 30 sets no limit, and the budget reads 0.
      EXPECT_EQ(encoder.Budget(), 0u);
      EXPECT_TRUE(encoder.Reversible());
      HRESULT last = S_OK;
      ASSERT_EQ(Encode(encoder, pixels, piece, &last), kJpxDone);
      EXPECT_EQ(last, kJpxEndOfImage);
      EXPECT_EQ(DecodeBack(sink.bytes), pixels) << components << " in pieces of " << piece;
    }
  }
}

TEST(JpxEncode, LossyOutputKeepsToItsBudgetAndImprovesWithQuality) {
  const Bytes pixels = Picture(128, 96, 3);
  double previous = 0, first = 0;
  for (uint32_t quality : {10u, 30u, 60u, 80u, 95u, 98u}) {
    Sink sink;
    JpxEncodeContext encoder;
    encoder.SetCallback(Sink::Write, &sink);
    encoder.SetDimensions(128, 96, 3);
    ASSERT_EQ(encoder.Start(quality, false), kJpxDone);
    HRESULT last;
    ASSERT_EQ(Encode(encoder, pixels, 1000, &last), kJpxDone);
    // The library's rate control aims at the layer's bytes; the headers come on top.
    EXPECT_LE(sink.bytes.size(), encoder.Budget() + 64) << quality;
    const Bytes back = DecodeBack(sink.bytes);
    ASSERT_EQ(back.size(), pixels.size());
    const double psnr = Psnr(pixels, back);
    if (quality == 10) first = psnr;
    EXPECT_GE(psnr, previous) << quality;
    previous = psnr;
  }
  EXPECT_GT(previous, 40);
  EXPECT_GT(previous, first + 10);
}

TEST(JpxEncode, MissingRowsFailAndWriteNothing) {
  const Bytes pixels = Picture(20, 30, 3);
  Sink sink;
  JpxEncodeContext encoder;
  encoder.SetCallback(Sink::Write, &sink);
  encoder.SetDimensions(20, 30, 3);
  ASSERT_EQ(encoder.Start(80, false), kJpxDone);
  // A row is 60 bytes, so 1800 - 61 = 1739 bytes make 28 whole rows and 59 bytes of the next.
  EXPECT_EQ(encoder.Push(pixels.data(), uint32_t(pixels.size() - 61)), kJpxNeedInput);
  EXPECT_GT(encoder.RowsRemaining(), 0u);
  EXPECT_EQ(encoder.Finish(), kJpxInvalidArgument);
  EXPECT_TRUE(sink.bytes.empty());
}

TEST(JpxEncode, RowsPastTheLastAreIgnoredAndASinkFailureFailsTheFinish) {
  const Bytes pixels = Picture(16, 16, 1);
  Bytes more = pixels;
  more.resize(pixels.size() + 100, 7);
  for (HRESULT answer : {S_OK, E_FAIL}) {
    Sink sink;
    sink.answer = answer;
    JpxEncodeContext encoder;
    encoder.SetCallback(Sink::Write, &sink);
    encoder.SetDimensions(16, 16, 1);
    ASSERT_EQ(encoder.Start(80, true), kJpxDone);
    EXPECT_EQ(encoder.Push(more.data(), uint32_t(more.size())), kJpxEndOfImage);
    EXPECT_EQ(encoder.Finish(), answer == S_OK ? kJpxDone : kJpxKitError);
    if (answer == S_OK) {
      EXPECT_EQ(DecodeBack(sink.bytes), pixels);
    }
  }
}

TEST(JpxEncode, StartNeedsACallbackAndItsStripeBuffer) {
  JpxEncodeContext bare;
  bare.SetDimensions(8, 8, 1);
  EXPECT_EQ(bare.Start(80, false), kJpxInvalidArgument);
  Sink sink;
  JpxEncodeContext encoder;
  encoder.SetCallback(Sink::Write, &sink);
  encoder.SetDimensions(64, 64, 3);
  {
    // The inner scope ends the forced failure before the second Start, which has to be able to
    // allocate.
    test::FailAllocations failing(0);
    EXPECT_EQ(encoder.Start(80, false), kJpxOutOfMemory);
  }
  // A failed Start leaves the encoder not started, so even an empty push is refused; a new Start
  // works with the callback and dimensions set before.
  EXPECT_EQ(encoder.Push(nullptr, 0), kJpxInvalidArgument);
  EXPECT_EQ(encoder.Start(80, false), kJpxDone);
}

}  // namespace
}  // namespace qk::codecs
