#include <gtest/gtest.h>

#include <zlib.h>

#include "MemoryStages.h"
#include "pdf/filters/FilterChain.h"
#include "pdf/filters/FilterFactories.h"
#include "pdf/filters/Predictor.h"
#include "pdf/filters/StreamObjects.h"
#include "support/FailAllocations.h"
#include "support/FakeStreamDocument.h"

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
// Rows too wide to keep: stored rows made from a recipe (WideStoredRows), and qpdf's reading of them.
struct WidePredictorCase {
  int32_t predictor, colors, bpc, columns, rows;
  const char* types;  // PNG: the type of each row, one digit per row
  uint32_t seed;      // of the xorshift32 run that draws each row's block
  uint32_t period;    // bytes of the block each row repeats
  uint32_t size;      // qpdf's reading: its length and CRC-32
  uint32_t crc;
  bool checkedWithQpdf;
};
#include "filter_cases.inc"

PdfObject* PredictorParamsOf(int32_t predictor, int32_t colors, int32_t bpc, int64_t columns) {
  PdfObject* d = IntDict({{PdfAtoms::Predictor, predictor}, {PdfAtoms::Colors, colors}, {PdfAtoms::BitsPerComponent, bpc}});
  d->SetEntryTake(PdfAtoms::Columns, columns > INT32_MAX ? PdfObject::NewInt64(columns)
                                                         : PdfObject::NewInteger(static_cast<int32_t>(columns)));
  return d;
}

Bytes Deflate(const Bytes& data, int level = Z_DEFAULT_COMPRESSION) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level);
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
  // Past the row bound: the reading fails instead of taking other Colors and Columns.
  params.Reset(PredictorParamsOf(15, 33, 16, 0x7FFFFFFF));
  d = Decode(PdfAtoms::FlateDecode, Deflate({1, 2, 3}), params.Get());
  EXPECT_EQ(d.status, kFilterOutOfMemory);
  EXPECT_TRUE(d.bytes.empty());
  // A writer refuses rows that do not fit its 32-bit row counts.
  Ref<IFilterWriter> writer = MakeEncoder(PdfAtoms::FlateDecode);
  Ref<MemorySink> sink(com::QKCreate<MemorySink>());
  params.Reset(PredictorParamsOf(15, 4, 16, 0x7FFFFFFF));
  EXPECT_EQ(writer->Init(sink.get(), params.Get(), nullptr, 0), kFilterInvalidArgument);
}

TEST(Predictors, FractionalColumnsAreRoundedUp) {
  // Six-column rows read with Columns 5.5 give the six columns back, not five-byte rows out of step;
  // a writer given 5.5 writes six and says so.
  const Bytes data = {1, 2, 3, 4, 5, 6, 9, 8, 7, 6, 5, 4, 0, 0, 1, 1, 2, 2};
  PdfObjectPtr six(PredictorParamsOf(12, 1, 8, 6));
  PdfObjectPtr fractional(IntDict({{PdfAtoms::Predictor, 12}}));
  fractional->SetEntryTake(PdfAtoms::Columns, PdfObject::NewReal(5.5));
  for (PdfAtom filter : {PdfAtoms::FlateDecode, PdfAtoms::LZWDecode}) {
    Decoded d = Decode(filter, Encode(filter, data, six.Get()), fractional.Get());
    EXPECT_EQ(d.status, kFilterEndOfData);
    EXPECT_EQ(d.bytes, data);
    d = Decode(filter, Encode(filter, data, fractional.Get()), six.Get());
    EXPECT_EQ(d.bytes, data);
  }
  Ref<IFilterWriter> writer = MakeEncoder(PdfAtoms::FlateDecode);
  Ref<MemorySink> sink(com::QKCreate<MemorySink>());
  ASSERT_EQ(writer->Init(sink.get(), fractional.Get(), nullptr, 0), S_OK);
  PdfObject* out = nullptr;
  ASSERT_EQ(writer->GetDecodeParms(&out), S_OK);
  PdfObjectPtr written(out);
  EXPECT_EQ(written->FindEntry(PdfAtoms::Columns)->Int64Value(), 6);
}

TEST(Predictors, IncompleteLastRowIsNotWritten) {
  PdfObjectPtr params(PredictorParamsOf(12, 1, 8, 4));
  const Bytes encoded = Encode(PdfAtoms::FlateDecode, {1, 2, 3, 4, 5, 6}, params.Get());
  Decoded d = Decode(PdfAtoms::FlateDecode, encoded, params.Get());
  EXPECT_EQ(d.bytes, Bytes({1, 2, 3, 4}));
}

// The rows of a wide case as stored, made as gen_filter_cases.py makes them for qpdf.
Bytes WideStoredRows(const WidePredictorCase& c) {
  const uint64_t size = (uint64_t(c.colors) * uint64_t(c.columns) * uint64_t(c.bpc) + 7) / 8;
  const bool png = c.predictor >= 10;
  Bytes out(c.rows * (size + png)), block(c.period);
  uint8_t* at = out.data();
  uint32_t x = c.seed;
  for (int32_t r = 0; r < c.rows; ++r) {
    for (uint8_t& b : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x >> 24);
    }
    if (png) *at++ = static_cast<uint8_t>(c.types[r] - '0');
    for (uint64_t done = 0; done < size; done += c.period) {
      const uint64_t n = std::min<uint64_t>(c.period, size - done);
      std::memcpy(at, block.data(), n);
      at += n;
    }
  }
  return out;
}

uint32_t Crc32(const Bytes& bytes) {
  return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

TEST(Predictors, WideRowsDecodeLikeQpdf) {
  // Rows past a million columns and more than 32 colours, of every predictor: each decodes exactly as
  // qpdf decodes it, and rows a writer takes come back through it.
  for (const WidePredictorCase& c : kWidePredictorCases) {
    const std::string what = "predictor " + std::to_string(c.predictor) + " colors " + std::to_string(c.colors) +
                             " bpc " + std::to_string(c.bpc) + " columns " + std::to_string(c.columns);
    EXPECT_TRUE(c.checkedWithQpdf) << what;
    PdfObjectPtr params(PredictorParamsOf(c.predictor, c.colors, c.bpc, c.columns));
    const Decoded d = Decode(PdfAtoms::FlateDecode, Deflate(WideStoredRows(c), 1), params.Get(), 0, 1000003);
    EXPECT_EQ(d.status, kFilterEndOfData) << what;
    EXPECT_EQ(d.bytes.size(), c.size) << what;
    EXPECT_EQ(Crc32(d.bytes), c.crc) << what;
    if (c.colors > kMaxEncodeColors || d.bytes.size() > (4u << 20)) continue;
    HRESULT hr = E_FAIL;
    const Bytes encoded = Encode(PdfAtoms::FlateDecode, d.bytes, params.Get(), 999983, &hr);
    ASSERT_EQ(hr, S_OK) << what;
    const Decoded back = Decode(PdfAtoms::FlateDecode, encoded, params.Get(), 0, 1 << 20);
    EXPECT_EQ(back.bytes.size(), c.size) << what;
    EXPECT_EQ(Crc32(back.bytes), c.crc) << what;
  }
}

TEST(Predictors, ReaderAndWriterShareOneRowBound) {
  // Rows of exactly the bound and one byte past it, at several pixel sizes, and the far larger rows of
  // hostile parameters. A writer takes rows up to the bound, as a reader does; one past it is refused
  // before anything is reserved: with every allocation failing, the refusal allocates nothing, while a
  // stage that takes the rows goes on to allocate (and fails).
  constexpr int64_t kBound = static_cast<int64_t>(kMaxPredictorRowBytes);
  struct Case {
    int32_t predictor, colors, bpc;
    int64_t columns;
    bool fits;
  };
  const Case cases[] = {
      {12, 1, 8, kBound, true},
      {12, 1, 8, kBound + 1, false},
      {15, 4, 16, kBound / 8, true},
      {15, 4, 16, kBound / 8 + 1, false},
      {2, 1, 1, kBound * 8, true},
      {2, 1, 1, kBound * 8 + 1, false},
      {11, 3, 2, kBound * 4 / 3, true},  // 6 bits a pixel: the last byte of the row half filled
      {11, 3, 2, kBound * 4 / 3 + 1, false},
      {2, 3, 16, kBound / 6, true},
      {2, 3, 16, kBound / 6 + 1, false},
      {12, 4, 16, 89000000, false},  // 712 MB rows, 4.3 GB for a writer's six
      {12, 1, 8, INT32_MAX, false},
      {13, 2, 8, int64_t{5} << 30, false},
      {15, 4, 16, INT64_MAX, false},
  };
  for (const Case& c : cases) {
    const std::string what = "predictor " + std::to_string(c.predictor) + " colors " + std::to_string(c.colors) +
                             " bpc " + std::to_string(c.bpc) + " columns " + std::to_string(c.columns);
    PdfObjectPtr params(PredictorParamsOf(c.predictor, c.colors, c.bpc, c.columns));
    for (PdfAtom filter : {PdfAtoms::FlateDecode, PdfAtoms::LZWDecode, PdfAtoms::BrotliDecode}) {
      if (!HaveCodec(filter)) continue;
      Ref<IFilterWriter> writer = MakeEncoder(filter);
      Ref<MemorySink> sink(com::QKCreate<MemorySink>());
      Ref<IFilterReader> reader = MakeDecoder(filter);
      Ref<MemorySource> source(com::QKCreate<MemorySource>(Bytes{}));
      ASSERT_EQ(reader->Init(source.get(), params.Get(), nullptr, 0), S_OK) << what;
      uint8_t byte = 0;
      uint32_t got = 0;
      {
        qk::test::FailAllocations none(0, AllocationFailures::kFromThenOn);
        EXPECT_EQ(writer->Init(sink.get(), params.Get(), nullptr, 0), c.fits ? kFilterOutOfMemory : kFilterInvalidArgument)
            << what;
        EXPECT_EQ(reader->Reset(), kFilterOutOfMemory) << what;
        if (!c.fits) {
          EXPECT_EQ(reader->Read(&byte, 1, &got), kFilterOutOfMemory) << what;
        }
        EXPECT_EQ(none.Hit(), c.fits) << what;
      }
    }
  }
}

TEST(Predictors, EncodeChainRefusesRowsNoReaderTakes) {
  ASSERT_EQ(FilterFactories::Instance().RegisterBuiltins(), S_OK);
  struct Case {
    int32_t predictor, columns, colors, bpc;
    HRESULT status;
  };
  const Case cases[] = {
      {12, 89000000, 4, 16, kFilterInvalidArgument},
      {2, INT32_MAX, 1, 8, kFilterInvalidArgument},
      {15, (1 << 25) + 1, 1, 16, kFilterInvalidArgument},  // two bytes past the bound
      {12, 1048577, 1, 8, S_OK},
  };
  for (const Case& c : cases) {
    qk::pdf::test::FakeStreamDocument doc;
    PdfObject* stream = doc.AddNewStream(1);
    Ref<FilterChain> chain(FilterChain::Create());
    ASSERT_EQ(chain->AddFlateWithPredictor(c.predictor, c.columns, c.colors, c.bpc, 9), S_OK);
    IFilterWriter* writer = reinterpret_cast<IFilterWriter*>(1);
    EXPECT_EQ(OpenStreamWriter(stream, chain.get(), &writer, nullptr, 0), c.status) << c.columns;
    if (FAILED(c.status)) {
      EXPECT_EQ(writer, nullptr);
      EXPECT_EQ(StreamBodyOf(stream)->length, 0);
      continue;
    }
    // Two rows written and read back through the stream.
    const uint64_t rowBytes = (uint64_t(c.columns) * uint64_t(c.colors) * uint64_t(c.bpc) + 7) / 8;
    const Bytes data = RandomBytes(2 * rowBytes, 41, 7);
    ASSERT_EQ(writer->Write(data.data(), static_cast<uint32_t>(data.size())), S_OK);
    ASSERT_EQ(writer->Close(), S_OK);
    writer->Release();
    IFilterReader* reader = nullptr;
    ASSERT_EQ(OpenRewoundStreamReader(stream, &reader, 0, -2), S_OK);
    Ref<IFilterReader> held(reader);
    const Decoded d = ReadAll(reader, 1 << 20);
    EXPECT_EQ(d.status, kFilterEndOfData);
    EXPECT_TRUE(d.bytes == data) << c.columns;
  }
}

TEST(Predictors, ParametersNoDataCanBeDecodedWithFailEveryReading) {
  // Init succeeds whatever a file holds; Reset and Read then answer a clear status, having reserved
  // nothing. Values other readers replace by defaults decode with them.
  using Entries = std::initializer_list<std::pair<PdfAtom, int32_t>>;
  struct Case {
    PdfAtom filter;
    Entries entries;
    HRESULT status;
    Entries written;  // what the data are written with when they decode
  };
  const Case cases[] = {
      {PdfAtoms::FlateDecode, {{PdfAtoms::Predictor, 12}, {PdfAtoms::BitsPerComponent, 3}}, kFilterBadDecodeParms, {}},
      {PdfAtoms::FlateDecode, {{PdfAtoms::Predictor, 2}, {PdfAtoms::BitsPerComponent, 5}}, kFilterBadDecodeParms, {}},
      {PdfAtoms::BrotliDecode, {{PdfAtoms::Predictor, 15}, {PdfAtoms::BitsPerComponent, 32}}, kFilterBadDecodeParms, {}},
      {PdfAtoms::LZWDecode, {{PdfAtoms::Predictor, 2}, {PdfAtoms::BitsPerComponent, 12}}, kFilterBadDecodeParms, {}},
      {PdfAtoms::LZWDecode, {{PdfAtoms::Predictor, 12}, {PdfAtoms::Colors, 2}, {PdfAtoms::Columns, 1 << 30}},
       kFilterOutOfMemory, {}},
      // Read with the defaults; any nonzero EarlyChange is on.
      {PdfAtoms::LZWDecode, {{PdfAtoms::EarlyChange, 2}}, S_OK, {}},
      {PdfAtoms::LZWDecode, {{PdfAtoms::EarlyChange, -1}}, S_OK, {}},
      {PdfAtoms::FlateDecode, {{PdfAtoms::EarlyChange, 2}}, S_OK, {}},
      {PdfAtoms::FlateDecode, {{PdfAtoms::Predictor, 12}, {PdfAtoms::BitsPerComponent, 0}, {PdfAtoms::Columns, 4}}, S_OK,
       {{PdfAtoms::Predictor, 12}, {PdfAtoms::Columns, 4}}},
      {PdfAtoms::LZWDecode, {{PdfAtoms::Predictor, 7}, {PdfAtoms::EarlyChange, 0}}, S_OK, {{PdfAtoms::EarlyChange, 0}}},
      {PdfAtoms::FlateDecode, {{PdfAtoms::Predictor, 10}, {PdfAtoms::Colors, 0}, {PdfAtoms::Columns, -2}}, S_OK,
       {{PdfAtoms::Predictor, 10}}},
  };
  const Bytes data = RandomBytes(64, 3, 4);
  for (const Case& c : cases) {
    if (!HaveCodec(c.filter)) continue;
    PdfObjectPtr params(IntDict(c.entries));
    PdfObjectPtr written(IntDict(c.written));
    Ref<IFilterReader> reader = MakeDecoder(c.filter);
    Ref<MemorySource> source(com::QKCreate<MemorySource>(Encode(c.filter, data, written.Get())));
    ASSERT_EQ(reader->Init(source.get(), params.Get(), nullptr, 0), S_OK);
    if (FAILED(c.status)) {
      qk::test::FailAllocations none(0, AllocationFailures::kFromThenOn);
      EXPECT_EQ(reader->Reset(), c.status);
      uint8_t byte = 0;
      uint32_t got = 1;
      EXPECT_EQ(reader->Read(&byte, 1, &got), c.status);
      EXPECT_EQ(got, 0u);
      EXPECT_FALSE(none.Hit());
      continue;
    }
    ASSERT_EQ(reader->Reset(), S_OK);
    const Decoded d = ReadAll(reader.get());
    EXPECT_EQ(d.status, kFilterEndOfData);
    EXPECT_EQ(d.bytes, data);
  }
  // An EarlyChange that is no number leaves it on.
  PdfObjectPtr params(PdfObject::NewDictionary());
  params->SetNameEntry(PdfAtoms::EarlyChange, PdfAtoms::N);
  const Decoded named = Decode(PdfAtoms::LZWDecode, Encode(PdfAtoms::LZWDecode, data), params.Get());
  EXPECT_EQ(named.status, kFilterEndOfData);
  EXPECT_EQ(named.bytes, data);
}

TEST(Predictors, TiffRowsBelowEightBitsWorkInPlace) {
  // Against sums and differences worked out here on unpacked samples; both directions clear the bits
  // that pad a row, as qpdf and mutool decode them.
  for (int32_t bpc : {1, 2, 4}) {
    for (int32_t colors = 1; colors <= 4; ++colors) {
      for (int32_t columns = 1; columns <= 9; ++columns) {
        const PredictorParams p{2, colors, bpc, columns};
        const RowGeometry g = RowGeometry::Of(p);
        const Bytes row = RandomBytes(g.rowSize, uint32_t(bpc * 100 + colors * 10 + columns));
        const uint32_t mask = (1u << bpc) - 1;
        auto unpack = [&](const Bytes& bytes) {
          std::vector<uint32_t> samples(g.samplesPerRow);
          for (uint64_t s = 0; s < g.samplesPerRow; ++s)
            samples[s] = (bytes[s * bpc / 8] >> (8 - bpc - s * bpc % 8)) & mask;
          return samples;
        };
        auto pack = [&](const std::vector<uint32_t>& samples) {
          Bytes bytes(g.rowSize, 0);
          for (uint64_t s = 0; s < g.samplesPerRow; ++s)
            bytes[s * bpc / 8] |= static_cast<uint8_t>(samples[s] << (8 - bpc - s * bpc % 8));
          return bytes;
        };
        const std::vector<uint32_t> samples = unpack(row);
        std::vector<uint32_t> differences = samples, sums = samples;
        for (uint64_t s = colors; s < g.samplesPerRow; ++s) {
          differences[s] = (samples[s] - samples[s - colors]) & mask;
          sums[s] = (samples[s] + sums[s - colors]) & mask;
        }
        const std::string what = std::to_string(bpc) + " " + std::to_string(colors) + " " + std::to_string(columns);
        Bytes encoded = row;
        PredictorCodec::TiffEncodeRow(p, g.samplesPerRow, encoded.data());
        EXPECT_EQ(encoded, pack(differences)) << what;
        PredictorCodec::TiffDecodeRow(p, g.samplesPerRow, encoded.data());
        EXPECT_EQ(encoded, pack(samples)) << what;
        Bytes decoded = row;
        PredictorCodec::TiffDecodeRow(p, g.samplesPerRow, decoded.data());
        EXPECT_EQ(decoded, pack(sums)) << what;
      }
    }
  }
}

}  // namespace
