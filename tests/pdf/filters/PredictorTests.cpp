#include <gtest/gtest.h>

#include <zlib.h>

#include "MemoryStages.h"
#include "pdf/filters/Predictor.h"

using namespace qk;
using namespace qk::pdf;
using namespace qk::pdf::testing;

namespace {

struct PredictorFixture {
  int32_t predictor, colors, bpc, columns;
  const uint8_t* encoded;
  size_t encodedSize;
  const uint8_t* raw;
  size_t rawSize;
  bool checkedWithQpdf;
};
#include "filter_cases.inc"

PdfObject* PredictorParamsOf(int32_t predictor, int32_t colors, int32_t bpc, int32_t columns) {
  return IntDict({{PdfAtoms::Predictor, predictor},
                  {PdfAtoms::Colors, colors},
                  {PdfAtoms::BitsPerComponent, bpc},
                  {PdfAtoms::Columns, columns}});
}

Bytes Deflate(const Bytes& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  compress(out.data(), &size, data.data(), static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}

TEST(Predictors, DecodeLikeQpdfOnEveryDepthAndColourCount) {
  for (const PredictorFixture& f : kPredictorFixtures) {
    EXPECT_TRUE(f.checkedWithQpdf);
    PdfObjectPtr params(PredictorParamsOf(f.predictor, f.colors, f.bpc, f.columns));
    const Bytes encoded(f.encoded, f.encoded + f.encodedSize);
    const Bytes raw(f.raw, f.raw + f.rawSize);
    for (uint32_t chunk : {1u, 7u, 4096u}) {
      Decoded d = Decode(PdfAtoms::FlateDecode, encoded, params.Get(), 0, chunk);
      EXPECT_EQ(d.status, kFilterEndOfData);
      EXPECT_EQ(d.bytes, raw) << "predictor " << f.predictor << " colors " << f.colors << " bpc " << f.bpc
                              << " columns " << f.columns << " chunk " << chunk;
    }
  }
}

TEST(Predictors, EncodeRoundTripsThroughEveryCodec) {
  const int32_t predictors[] = {2, 10, 11, 12, 13, 14, 15};
  size_t n = 0;
  for (PdfAtom filter : {PdfAtoms::FlateDecode, PdfAtoms::LZWDecode, PdfAtoms::BrotliDecode}) {
    if (!HaveCodec(filter)) continue;
    for (const PredictorFixture& f : kPredictorFixtures) {
      if (f.colors > 4) continue;  // writers take 1 to 4 colours
      // Each geometry meets every predictor over the fixtures, without running all of them.
      for (int32_t predictor : {predictors[n++ % 7], predictors[(n + 3) % 7]}) {
        PdfObjectPtr params(PredictorParamsOf(predictor, f.colors, f.bpc, f.columns));
        const Bytes raw(f.raw, f.raw + f.rawSize);
        HRESULT hr = E_FAIL;
        const Bytes encoded = Encode(filter, raw, params.Get(), 5, &hr);
        ASSERT_EQ(hr, S_OK);
        Decoded d = Decode(filter, encoded, params.Get());
        EXPECT_EQ(d.bytes, raw) << "filter " << filter << " predictor " << predictor << " bpc " << f.bpc;
      }
    }
  }
}

TEST(Predictors, RowExamples) {
  struct Case {
    int32_t predictor, colors, bpc, columns;
    Bytes rows;      // as stored, before compression
    Bytes expected;  // decoded
  };
  const Case cases[] = {
      {12, 1, 8, 4, {2, 1, 1, 1, 1, 2, 1, 1, 1, 1}, {1, 1, 1, 1, 2, 2, 2, 2}},
      // A row typed 12 decodes like Up, one typed 7 passes unchanged.
      {15, 1, 8, 2, {12, 5, 6, 12, 1, 1, 7, 9, 9}, {5, 6, 6, 7, 9, 9}},
      // The first row un-filters against zeros.
      {15, 1, 8, 3, {4, 10, 20, 30}, {10, 30, 60}},
      {2, 1, 16, 2, {0x00, 0x01, 0xFF, 0xFF}, {0x00, 0x01, 0x00, 0x00}},
      {2, 1, 1, 8, {0xFF}, {0xAA}},
      // A row cut short by the end of the data is completed with zeros before it is un-filtered.
      {12, 1, 8, 4, {2, 1, 1, 1, 1, 2, 1, 1, 1}, {1, 1, 1, 1, 2, 2, 2, 1}},
      {2, 2, 8, 3, {1, 2, 3}, {1, 2, 4, 2, 4, 2}},
  };
  for (const Case& c : cases) {
    PdfObjectPtr params(PredictorParamsOf(c.predictor, c.colors, c.bpc, c.columns));
    Decoded d = Decode(PdfAtoms::FlateDecode, Deflate(c.rows), params.Get());
    EXPECT_EQ(d.status, kFilterEndOfData);
    EXPECT_EQ(d.bytes, c.expected) << "predictor " << c.predictor;
  }
}

TEST(Predictors, EncoderChoosesTheSmallestRow) {
  const uint64_t rowSize = 6;
  struct Case {
    Bytes previous, current;
    uint8_t type;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0}, {7, 7, 7, 7, 7, 7}, kPngSub},  // equal bytes: Sub
      {{7, 7, 7, 7, 7, 7}, {7, 7, 7, 7, 7, 7}, kPngUp},   // equal to the previous row: Up (0 against Sub's 7)
      {{0, 0, 0, 0, 0, 0}, {3, 0, 0, 0, 0, 0}, kPngNone},  // None, Sub and Up tie at 3: the earliest wins
      {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, kPngNone},
  };
  for (const Case& c : cases) {
    Bytes slots(6 * (rowSize + 1));
    std::copy(c.current.begin(), c.current.end(), slots.begin() + 1);
    std::copy(c.previous.begin(), c.previous.end(), slots.begin() + rowSize + 2);
    PredictorCodec::EncodeRow(rowSize, 8, slots.data(), kPngModeOptimum);
    EXPECT_EQ(slots[0], c.type);
    EXPECT_EQ(Bytes(slots.begin() + rowSize + 2, slots.begin() + 2 * rowSize + 2), c.current);
    Bytes row(slots.begin() + 1, slots.begin() + rowSize + 1);
    PredictorCodec::DecodeRow(rowSize, 8, row.data(), c.previous.data(), slots[0]);
    EXPECT_EQ(row, c.current);
  }
  // Colors 32 at 16 bits: 64 bytes per pixel.
  EXPECT_EQ(RowGeometry::Of(PredictorParams{15, 32, 16, 3}).bytesPerPixel, 64u);
  EXPECT_EQ(RowGeometry::Of(PredictorParams{15, 3, 1, 3}).rowSize, 2u);
  EXPECT_EQ(PngModeOf(10), 8u);
  EXPECT_EQ(PngModeOf(14), 128u);
  EXPECT_EQ(PngModeOf(15), 248u);
}

TEST(Predictors, HostileParametersStayBounded) {
  // The largest row a reader accepts (1048576 columns of 32 colours at 16 bits: 64 MiB) over a tiny
  // stream: one zero-completed row, then the end.
  PdfObjectPtr params(PredictorParamsOf(15, 32, 16, 0x100000));
  Decoded d = Decode(PdfAtoms::FlateDecode, Deflate({1, 2, 3}), params.Get(), 0, 1 << 20);
  EXPECT_EQ(d.status, kFilterEndOfData);
  EXPECT_EQ(d.bytes.size(), 64u << 20);
  // Out of range: Colors and Columns fall back to 1, the predictor stays (rows of 2 bytes).
  params.Reset(PredictorParamsOf(15, 33, 16, 0x7FFFFFFF));
  d = Decode(PdfAtoms::FlateDecode, Deflate({1, 2, 3}), params.Get());
  EXPECT_EQ(d.bytes, Bytes({2, 3}));
  // A writer refuses rows that do not fit its 32-bit row counts.
  Ref<IFilterWriter> writer = MakeEncoder(PdfAtoms::FlateDecode);
  Ref<MemorySink> sink(com::QKCreate<MemorySink>());
  params.Reset(PredictorParamsOf(15, 4, 16, 0x7FFFFFFF));
  EXPECT_EQ(writer->Init(sink.get(), params.Get(), nullptr, 0), kFilterInvalidArgument);
}

TEST(Predictors, IncompleteLastRowIsNotWritten) {
  PdfObjectPtr params(PredictorParamsOf(12, 1, 8, 4));
  const Bytes encoded = Encode(PdfAtoms::FlateDecode, {1, 2, 3, 4, 5, 6}, params.Get());
  Decoded d = Decode(PdfAtoms::FlateDecode, encoded, params.Get());
  EXPECT_EQ(d.bytes, Bytes({1, 2, 3, 4}));
}

}  // namespace
