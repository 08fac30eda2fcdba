// CCITTFaxDecode and JBIG2Decode: one-bit rows through each writer and back through its reader, the
// parameters the writers ask for, and how each pair ends short data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <limits>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "ImageFilterTestSupport.h"
#include "jbig2/Jbig2TestSupport.h"
#include "pdf/filters/FilterFactories.h"
#include "pdf/filters/StreamObjects.h"
#include "support/FakeStreamDocument.h"

namespace qk::codecs::testing {
namespace {

namespace PdfAtoms = pdf::PdfAtoms;

Bytes Page(uint32_t width, uint32_t height, uint32_t seed) {
  Bytes rows = pdf::testing::RandomBytes(size_t{(width + 7) / 8} * height, seed);
  // Runs rather than noise, and the padding bits clear as a reader delivers them.
  const uint32_t rowBytes = (width + 7) / 8;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t i = 0; i < rowBytes; ++i) rows[y * rowBytes + i] = (i + y / 3) % 4 < 2 ? 0xFF : rows[y * rowBytes + i] | 0xF0;
    if (width % 8) rows[y * rowBytes + rowBytes - 1] &= static_cast<uint8_t>(0xFF << (8 - width % 8));
  }
  return rows;
}

// The rows with the bits past each row's last pixel cleared: a reader may fill them as it likes.
Bytes Pixels(Bytes rows, uint32_t width) {
  const uint32_t rowBytes = (width + 7) / 8;
  if (width % 8)
    for (size_t i = rowBytes - 1; i < rows.size(); i += rowBytes) rows[i] &= static_cast<uint8_t>(0xFF << (8 - width % 8));
  return rows;
}

TEST(CcittFaxFilters, EveryCodingReadsBackAsWritten) {
  const uint32_t width = 37, height = 13;
  const Bytes rows = Page(width, height, 3);
  int cases = 0;
  for (int64_t k : {-1, 0, 2}) {
    for (bool eol : {false, true}) {
      for (bool eba : {false, true}) {
        for (bool blackIs1 : {false, true}) {
          pdf::PdfObject* params =
              Params({{PdfAtoms::K, k}}, {{PdfAtoms::EndOfLine, eol}, {PdfAtoms::EncodedByteAlign, eba}, {PdfAtoms::BlackIs1, blackIs1}});
          const Encoded e = EncodeImage(PdfAtoms::CCITTFaxDecode, Format(width, height, 1), rows, params, 3);
          params->Release();
          ASSERT_EQ(e.status, S_OK);
          // The reader is given what GetDecodeParms asked for.
          pdf::PdfObject* dp = Params({{PdfAtoms::K, k}, {PdfAtoms::Columns, width}, {PdfAtoms::Rows, height}},
                                      {{PdfAtoms::EndOfLine, eol}, {PdfAtoms::EncodedByteAlign, eba}, {PdfAtoms::BlackIs1, blackIs1}});
          const std::string label = "K " + std::to_string(k) + " EOL " + std::to_string(eol) + " EBA " +
                                    std::to_string(eba) + " BlackIs1 " + std::to_string(blackIs1);
          for (uint32_t flags : {0u, pdf::kReadByteAtATime}) {
            const Decoded back = DecodeImage(PdfAtoms::CCITTFaxDecode, e.bytes, dp, flags, 7);
            EXPECT_EQ(back.status, pdf::kFilterEndOfData) << label;
            EXPECT_EQ(Pixels(back.bytes, width), rows) << label << " flags " << flags;
          }
          dp->Release();
          ++cases;
        }
      }
    }
  }
  EXPECT_EQ(cases, 24);
}

TEST(CcittFaxFilters, WriterAsksForTheParametersThatDifferFromTheDefaults) {
  struct Case {
    pdf::PdfObject* params;
    const char* decodeParms;
  } cases[] = {
      {nullptr, "<< /Columns 10 /Rows 3 >>"},
      {Params({{PdfAtoms::K, -1}, {PdfAtoms::Columns, 99}, {PdfAtoms::Rows, 50}}, {{PdfAtoms::BlackIs1, true}}),
       "<< /BlackIs1 true /Columns 10 /K -1 /Rows 3 >>"},
      {Params({{PdfAtoms::K, 4}, {PdfAtoms::DamagedRowsBeforeError, 2}},
              {{PdfAtoms::EndOfLine, true}, {PdfAtoms::EncodedByteAlign, true}, {PdfAtoms::EndOfBlock, false}}),
       "<< /Columns 10 /DamagedRowsBeforeError 2 /EncodedByteAlign true /EndOfBlock false /EndOfLine true /K 4 /Rows 3 >>"},
  };
  for (const Case& c : cases) {
    const Encoded e = EncodeImage(PdfAtoms::CCITTFaxDecode, Format(10, 3, 1), Bytes(6, 0xFF), c.params);
    EXPECT_EQ(e.status, S_OK);
    EXPECT_EQ(e.decodeParms, c.decodeParms);
    if (c.params) c.params->Release();
  }
  // 1728 columns and no rows known: nothing to ask for.
  const Encoded plain = EncodeImage(PdfAtoms::CCITTFaxDecode, Format(1728, 0, 1), Bytes(216, 0xFF));
  EXPECT_EQ(plain.decodeParms, "null");
}

TEST(CcittFaxFilters, WriterRefusesWhatAReaderCouldNotTakeAndShortData) {
  struct Case {
    pdf::ImageFormat format;
    HRESULT status;
  } cases[] = {
      {Format(10, 3, 3), pdf::kFilterInvalidArgument},
      {Format(0, 3, 1), pdf::kFilterInvalidArgument},
      {Format(0x100001, 1, 1), pdf::kFilterInvalidArgument},
      {Format(0x100000, 1, 1), S_OK},
  };
  for (const Case& c : cases) {
    Ref<IFilterWriter> writer = MakeImageEncoder(PdfAtoms::CCF);
    Ref<MemorySink> sink(com::QKCreate<MemorySink>());
    EXPECT_EQ(writer->Init(sink.get(), nullptr, &c.format, 0), c.status) << c.format.width;
  }
  const Encoded shortData = EncodeImage(PdfAtoms::CCF, Format(10, 3, 1), Bytes(4, 0xFF));
  EXPECT_EQ(shortData.status, pdf::kFilterCompressionError);
  EXPECT_EQ(shortData.closes, 0);
}

TEST(CcittFaxFilters, DataWithoutEndCodesGivesItsRowsThenTheEnd) {
  const Bytes rows = Page(40, 9, 8);
  pdf::PdfObject* params = Params({{PdfAtoms::K, -1}, {PdfAtoms::Columns, 40}}, {{PdfAtoms::EndOfBlock, false}});
  const Encoded e = EncodeImage(PdfAtoms::CCF, Format(40, 9, 1), rows, params);
  ASSERT_EQ(e.status, S_OK);
  const Decoded back = DecodeImage(PdfAtoms::CCF, e.bytes, params);
  params->Release();
  EXPECT_EQ(back.status, pdf::kFilterEndOfData);
  ASSERT_GE(back.bytes.size(), rows.size());
  EXPECT_EQ(Pixels(Bytes(back.bytes.begin(), back.bytes.begin() + rows.size()), 40), rows);
}

TEST(Jbig2Filters, APageReadsBackAsWrittenWhiteBeingOne) {
  for (uint32_t width : {10u, 77u, 800u}) {
    const uint32_t height = 31;
    const Bytes rows = Page(width, height, width);
    const Encoded e = EncodeImage(PdfAtoms::JBIG2Decode, Format(width, height, 1), rows, nullptr, 5);
    ASSERT_EQ(e.status, S_OK) << width;
    EXPECT_EQ(e.decodeParms, "null");
    ASSERT_GT(e.bytes.size(), 4u);
    EXPECT_NE(e.bytes[0], 0x97);  // embedded segments, no file header
    const Decoded back = DecodeImage(PdfAtoms::JBIG2Decode, e.bytes, nullptr, 0, 3);
    EXPECT_EQ(back.status, pdf::kFilterEndOfData);
    EXPECT_EQ(Pixels(back.bytes, width), rows) << width;
  }
  // A white page: every bit 1.
  const Encoded white = EncodeImage(PdfAtoms::JBIG2Decode, Format(10, 2, 1), Bytes{0xFF, 0xC0, 0xFF, 0xC0});
  EXPECT_EQ(Pixels(DecodeImage(PdfAtoms::JBIG2Decode, white.bytes).bytes, 10), (Bytes{0xFF, 0xC0, 0xFF, 0xC0}));
}

TEST(Jbig2Filters, ResetServesTheDecodedPageAgainWithoutReadingTheSource) {
  const Bytes rows = Page(64, 20, 4);
  const Encoded e = EncodeImage(PdfAtoms::JBIG2Decode, Format(64, 20, 1), rows);
  OpenReader r(PdfAtoms::JBIG2Decode, e.bytes);
  EXPECT_EQ(pdf::testing::ReadAll(r.reader.get()).bytes, rows);
  const uint64_t readBefore = r.source->Position();
  ASSERT_EQ(r.reader->Reset(), S_OK);
  EXPECT_EQ(pdf::testing::ReadAll(r.reader.get()).bytes, rows);
  EXPECT_EQ(r.source->Position(), 0u);  // rewound by Reset and not read since
  EXPECT_GT(readBefore, 0u);
}

TEST(Jbig2Filters, DataWithoutAPageFailsOnceThenEnds) {
  for (const Bytes& data : {Bytes{}, pdf::testing::RandomBytes(300, 9)}) {
    OpenReader r(PdfAtoms::JBIG2Decode, data);
    uint8_t buffer[64];
    uint32_t got = 1;
    EXPECT_EQ(r.reader->Read(buffer, sizeof buffer, &got), pdf::kFilterCompressionError);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(r.reader->Read(buffer, sizeof buffer, &got), pdf::kFilterEndOfData);
    InfoStore store;
    EXPECT_EQ(r.reader->GetImageInfo(store.get(), 0), S_OK);
    EXPECT_EQ(store.Text(), "ChannelsCount=1 BPC=1");
  }
}

TEST(Jbig2Filters, WriterEncodesAtTheLastRowAndRefusesShortPages) {
  Ref<IFilterWriter> writer = MakeImageEncoder(PdfAtoms::JBIG2Decode);
  Ref<MemorySink> sink(com::QKCreate<MemorySink>());
  const pdf::ImageFormat three = Format(10, 2, 3), zero = Format(10, 0, 1), page = Format(16, 2, 1);
  EXPECT_EQ(writer->Init(sink.get(), nullptr, &three, 0), pdf::kFilterInvalidArgument);
  EXPECT_EQ(writer->Init(sink.get(), nullptr, &zero, 0), pdf::kFilterInvalidArgument);
  ASSERT_EQ(writer->Init(sink.get(), nullptr, &page, 0), S_OK);
  const uint8_t rows[4] = {0xFF, 0x00, 0x0F, 0xF0};
  EXPECT_EQ(writer->Write(rows, 3), S_OK);
  EXPECT_TRUE(sink->bytes.empty());
  EXPECT_EQ(writer->Write(rows + 3, 1), S_OK);
  EXPECT_FALSE(sink->bytes.empty());  // coded at the last row
  EXPECT_EQ(writer->Write(rows, 1), E_FAIL);  // nothing left to fill
  EXPECT_EQ(writer->Close(), S_OK);
  EXPECT_EQ(sink->closes, 1);
  const Encoded shortPage = EncodeImage(PdfAtoms::JBIG2Decode, Format(16, 2, 1), Bytes(3, 0));
  EXPECT_EQ(shortPage.status, pdf::kFilterCompressionError);
  EXPECT_TRUE(shortPage.bytes.empty());
  EXPECT_EQ(shortPage.closes, 0);
}

constexpr uint32_t kUnknownHeight = 0xFFFFFFFF;

// Embedded segments of one blank page: its information, for a height of kUnknownHeight an end of stripe
// at each of endRows, and the end of the page. A broken page 2 first (no width) stops the codec's
// collecting of page information before it reaches page 1.
Bytes BlankPage(uint32_t width, uint32_t height, std::vector<uint32_t> endRows = {}, bool brokenPageFirst = false) {
  using test::Segment;
  Bytes out;
  uint32_t number = 0;
  if (brokenPageFirst) out = Segment(number++, 48, 2, test::PageInfo(0, 10));
  out = test::Concat({out, Segment(number++, 48, 1, test::PageInfo(width, height, 0, height == kUnknownHeight ? 0x8000 : 0))});
  for (uint32_t row : endRows) {
    Bytes end;
    test::PutU32(end, row);
    out = test::Concat({out, Segment(number++, 50, 1, end)});
  }
  return test::Concat({out, Segment(number, 49, 1, {})});
}

// What reading a blank page gives: 'D' the white page of expectedBytes, 'R' a refusal with no bytes (and,
// when watched, no large buffer made on the way), 'r' a watched refusal after one was made, '?' anything
// else. On Linux a watched read runs in a child process whose address space may grow by 256 MB, and a
// buffer made counts when the child's peak resident size grew by 32 MB or more.
char ReadBlankPage(const std::function<IFilterReader*()>& open, uint64_t expectedBytes, bool watched) {
  auto read = [&]() -> char {
    Ref<IFilterReader> reader(open());
    if (!reader) return '?';
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t total = 0;
    bool white = true;
    HRESULT hr = S_OK;
    while (SUCCEEDED(hr)) {
      uint32_t got = 0;
      hr = reader->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), &got);
      white = white && std::all_of(buffer.begin(), buffer.begin() + got, [](uint8_t b) { return b == 0xFF; });
      total += got;
    }
    if (hr == pdf::kFilterEndOfData && white && total == expectedBytes) return 'D';
    return hr == pdf::kFilterCompressionError && total == 0 ? 'R' : '?';
  };
#ifdef _WIN32
  return read();
#else
  if (!watched) return read();
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return '?';
  if (child == 0) {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
    const rlimit bound{limit, limit};
    if (pages <= 0 || setrlimit(RLIMIT_AS, &bound) != 0) _exit('?');
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const char got = read();
    getrusage(RUSAGE_SELF, &after);
    _exit(got == 'R' && after.ru_maxrss - before.ru_maxrss >= 32 * 1024 ? 'r' : got);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return '?';
  return static_cast<char>(WEXITSTATUS(status));
#endif
}

uint64_t PageBytes(uint32_t width, uint32_t height, const std::vector<uint32_t>& endRows) {
  const uint64_t rows = height == kUnknownHeight ? *std::max_element(endRows.begin(), endRows.end()) + uint64_t{1} : height;
  return (width + uint64_t{7}) / 8 * rows;
}

// The page is weighed against the size the image's dictionary declares before its bitmap is made: far
// larger is refused; near it, or a few megabytes, it decodes, and no declaration lets it pass 2^32
// pixels. A declaration with a side past any bitmap's counts as none. A striped page of unknown height
// is weighed at the height its stripes give, however many rows that is.
TEST(Jbig2Filters, APageFarLargerThanTheDeclaredImageIsRefused) {
  struct Case {
    uint32_t width, height;
    std::vector<uint32_t> endRows;
    uint32_t declaredWidth, declaredHeight;
    char outcome;
    bool brokenPageFirst = false;
  } cases[] = {
      {100000, 100000, {}, 100, 100, 'R'},
      {20000, 20000, {}, 8000, 8000, 'R'},
      {100000, kUnknownHeight, {65534}, 100, 100, 'R'},
      {64, 40, {}, 64, 40, 'D'},
      {64, 40, {}, 0, 0, 'D'},
      {3000, 3000, {}, 100, 100, 'D'},
      {5100, 6600, {}, 5100, 6599, 'D'},
      {64, kUnknownHeight, {39}, 64, 40, 'D'},
      {64, kUnknownHeight, {39}, 64, 100000, 'D'},
      // Stripes that grow: the last, tallest one counts.
      {20000, kUnknownHeight, {99, 999, 19999}, 20000, 1000, 'R'},
      {2000, kUnknownHeight, {99, 999, 2999}, 2000, 1000, 'D'},
      // Stripes past 2^16 rows, and pages taller than any is wide.
      {1000, kUnknownHeight, {255, 65535, 65536}, 1000, 65537, 'D'},
      {1000, kUnknownHeight, {255, 65535, 65536}, 0, 0, 'D'},
      {8, kUnknownHeight, {32766, 65533, 131066, 299999}, 8, 300000, 'D'},
      {1000, kUnknownHeight, {99, 65536, 299999}, 1000, 1000, 'R'},
      {8, 300000, {}, 8, 300000, 'D'},
      // Past 2^32 pixels whatever is declared; the codec's largest side declares nothing.
      {70000, 70000, {}, 70000, 70000, 'R'},
      {40000, 30000, {}, 200001, 200001, 'R'},
      {40000, 30000, {}, 0xFFFFFFFF, 0xFFFFFFFF, 'R'},
      {40000, 30000, {}, 100, MonoBitmap::kMaxHeight + 1, 'R'},
      // Page information that collecting never read is weighed too.
      {100000, 100000, {}, 100, 100, 'R', true},
      {40000, 30000, {}, 0, 0, 'R', true},
      {64, 40, {}, 64, 40, 'D', true},
  };
  for (const Case& k : cases) {
    const std::string label = std::to_string(k.width) + "x" + std::to_string(k.height) + " for " +
                              std::to_string(k.declaredWidth) + "x" + std::to_string(k.declaredHeight) +
                              (k.brokenPageFirst ? " after a broken page" : "");
    const Bytes data = BlankPage(k.width, k.height, k.endRows, k.brokenPageFirst);
    auto open = [&]() -> IFilterReader* {
      OpenReader r(PdfAtoms::JBIG2Decode, data);
      if (FAILED(r.status)) return nullptr;
      if (k.declaredWidth) {
        void* found = nullptr;
        if (r.reader->QueryInterface(pdf::DeclaredImageSize::kIid, &found) != S_OK) return nullptr;
        static_cast<pdf::DeclaredImageSize*>(found)->SetDeclaredImageSize(k.declaredWidth, k.declaredHeight);
        r.reader->Release();
      }
      r.reader->AddRef();
      return r.reader.get();
    };
    EXPECT_EQ(ReadBlankPage(open, PageBytes(k.width, k.height, k.endRows), k.outcome == 'R'), k.outcome) << label;
  }
  // Other readers have no use for the size.
  Ref<IFilterReader> flate(MakeImageDecoder(PdfAtoms::DCTDecode));
  void* found = nullptr;
  EXPECT_EQ(flate->QueryInterface(pdf::DeclaredImageSize::kIid, &found), E_NOINTERFACE);
}

// Image streams read through the stream layer, each declared size as the dictionary may give it against
// pages of each size. Without a usable size (missing, not a positive integer, a side no bitmap can have)
// a page of up to 2^30 pixels decodes: A0 at 600 dpi (558M pixels) does, 40000x30000 does not. '-': a
// page decoded elsewhere, too large to decode here.
TEST(Jbig2Filters, DeclaredSizesOfEveryShapeAgainstPagesOfEverySize) {
  pdf::FilterFactories::Instance().RegisterBuiltins();
  RegisterImageFilters();
  struct Page {
    uint32_t width, height;
    std::vector<uint32_t> endRows;
  } pages[] = {
      {64, 40, {}},
      {5100, 6600, {}},                                // Letter at 600 dpi: past the 32M pixels of any page
      {19866, 28087, {}},                              // A0 at 600 dpi
      {40000, 30000, {}},                              // past 2^30 pixels
      {100000, 100000, {}},                            // 1.25 GB
      {5000, kUnknownHeight, {99, 2999, 5999}},        // striped, 30M pixels
      {40000, kUnknownHeight, {99, 29999, 65535}},     // striped, 2.6G pixels
  };
  enum Kind { kNone, kInt, kReal, kName };
  struct Entry {
    Kind kind;
    double value;
  };
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN(), kInfinity = std::numeric_limits<double>::infinity();
  struct Shape {
    const char* what;
    Entry width, height;
    const char* outcomes;  // one a page
  } shapes[] = {
      {"missing", {kNone, 0}, {kNone, 0}, "DDDRRDR"},
      {"no Height", {kInt, 19866}, {kNone, 0}, "DD-RRDR"},
      {"zero", {kInt, 0}, {kInt, 0}, "DD-RRDR"},
      {"negative", {kInt, -19866}, {kInt, -28087}, "DD-RRDR"},
      // A real is the number it is; a fraction counts as the next whole pixel (9934 x 14044, whose
      // four times passes A0 by 76k pixels, when 9933 x 14043 falls short of it by 20k).
      {"whole reals", {kReal, 5100}, {kReal, 6600}, "DDRRRDR"},
      {"an integer and a whole real", {kInt, 5100}, {kReal, 6600}, "DDRRRDR"},
      {"reals with a half", {kReal, 2480.5}, {kReal, 3507.5}, "DDRRRDR"},
      {"reals with a fraction", {kReal, 9933.2}, {kReal, 14043.2}, "DDDRRDR"},
      {"reals under one pixel", {kReal, 0.4}, {kReal, 0.4}, "DRRRRDR"},
      {"negative reals", {kReal, -5100}, {kReal, -6600}, "DD-RRDR"},
      {"zero reals", {kReal, 0}, {kReal, 0}, "DD-RRDR"},
      {"reals past 32 bits", {kReal, 4294967295.5}, {kReal, 4294967295.5}, "DD-RRDR"},
      {"huge reals", {kReal, 1e300}, {kReal, 1e300}, "DD-RRDR"},
      {"infinite reals", {kReal, kInfinity}, {kReal, kInfinity}, "DD-RRDR"},
      {"reals that are not numbers", {kReal, kNaN}, {kReal, kNaN}, "DD-RRDR"},
      {"names", {kName, 0}, {kName, 0}, "DD-RRDR"},
      {"past 32 bits", {kInt, int64_t{1} << 40}, {kInt, int64_t{1} << 40}, "DD-RRDR"},
      {"32 bits whose product overflows", {kInt, 0xFFFFFFFF}, {kInt, 0xFFFFFFFF}, "DD-RRDR"},
      {"2^31 square: four times its area wraps to 0", {kInt, int64_t{1} << 31}, {kInt, int64_t{1} << 31}, "DD-RRDR"},
      {"1x1", {kInt, 1}, {kInt, 1}, "DRRRRDR"},
      {"Letter at 600 dpi", {kInt, 5100}, {kInt, 6600}, "DDRRRDR"},
      {"A0 at 600 dpi", {kInt, 19866}, {kInt, 28087}, "DDD-RDR"},
      {"the largest side square", {kInt, 200000}, {kInt, 200000}, "DD--RD-"},
  };
  static const pdf::PdfAtom widthKey = pdf::FindPredefinedAtom("Width", 5), heightKey = pdf::FindPredefinedAtom("Height", 6);
  auto entry = [](const Entry& e) -> pdf::PdfObject* {
    switch (e.kind) {
      case kInt: return pdf::PdfObject::NewInt64(static_cast<int64_t>(e.value));
      case kReal: return pdf::PdfObject::NewReal(e.value);
      case kName: return pdf::PdfObject::NewNameFromAtom(PdfAtoms::JBIG2Decode);
      default: return nullptr;
    }
  };
  for (size_t p = 0; p < std::size(pages); ++p) {
    const Page& page = pages[p];
    const Bytes data = BlankPage(page.width, page.height, page.endRows);
    pdf::test::FakeStreamDocument doc(&data);
    for (const Shape& shape : shapes) {
      const std::string label = std::string(shape.what) + " against " + std::to_string(page.width) + "x" +
                                std::to_string(page.height);
      if (shape.outcomes[p] == '-') continue;
      pdf::PdfObject* dictionary = pdf::PdfObject::NewDictionary();
      dictionary->SetEntryTake(PdfAtoms::Filter, pdf::PdfObject::NewNameFromAtom(PdfAtoms::JBIG2Decode));
      if (pdf::PdfObject* w = entry(shape.width)) dictionary->SetEntryTake(widthKey, w);
      if (pdf::PdfObject* h = entry(shape.height)) dictionary->SetEntryTake(heightKey, h);
      pdf::PdfObject* stream = doc.AddStream(1, dictionary, 0, static_cast<int64_t>(data.size()));
      dictionary->Release();
      ASSERT_NE(stream, nullptr) << label;
      auto open = [stream]() -> IFilterReader* {
        IFilterReader* reader = nullptr;
        return SUCCEEDED(pdf::OpenRewoundStreamReader(stream, &reader, 0, pdf::kDecodedBytes)) ? reader : nullptr;
      };
      const char outcome = shape.outcomes[p];
      EXPECT_EQ(ReadBlankPage(open, PageBytes(page.width, page.height, page.endRows), outcome == 'R'), outcome) << label;
    }
  }
}

// A region bitmap far larger than its small page is refused before it is made, with the reader's
// error; a region that hangs off the page a little decodes.
TEST(Jbig2Filters, ARegionFarLargerThanItsPageIsRefused) {
  using test::Segment;
  auto withRegion = [](uint8_t type, uint32_t w, uint32_t h) {
    // Combined by AND into the white page, which stays white.
    Bytes generic = test::RegionInfo(w, h, 0, 0, 1);
    generic.insert(generic.end(), {0x00, 3, 0xFF, 0xFD, 0xFF, 2, 0xFE, 0xFE, 0xFE, 0x00, 0x00, 0xFF, 0xAC});
    return test::Concat({Segment(0, 48, 1, test::PageInfo(64, 40)), Segment(1, type, 1, generic),
                         Segment(2, 49, 1, {})});
  };
  struct Case {
    uint8_t type;
    uint32_t w, h;
    char outcome;
  } cases[] = {
      {36, 65536, 65536, 'R'}, {38, 200000, 40, 'D'}, {38, 200000, 200000, 'D'}, {36, 200000, 200, 'R'},
      {39, 0x7FFFFFFF, 1, 'R'}, {38, 70, 45, 'D'},
  };
  for (const Case& c : cases) {
    const Bytes data = withRegion(c.type, c.w, c.h);
    auto open = [&]() -> IFilterReader* {
      OpenReader r(PdfAtoms::JBIG2Decode, data);
      if (FAILED(r.status)) return nullptr;
      r.reader->AddRef();
      return r.reader.get();
    };
    EXPECT_EQ(ReadBlankPage(open, PageBytes(64, 40, {}), true), c.outcome)
        << int{c.type} << ": " << c.w << "x" << c.h;
  }
}

#ifndef _WIN32
// The composed page is served from its own buffer: a page of 200 MB (declared: past the ceiling of
// undeclared pages) decodes where the address space may grow by 330 MB, which a second buffer of the
// page's size would pass.
TEST(Jbig2Filters, ThePageIsHeldOnce) {
  const Bytes data = BlankPage(40000, 40000);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(330) << 20);
    const rlimit bound{limit, limit};
    if (pages <= 0 || setrlimit(RLIMIT_AS, &bound) != 0) _exit(3);
    OpenReader r(PdfAtoms::JBIG2Decode, data);
    void* found = nullptr;
    if (r.reader->QueryInterface(pdf::DeclaredImageSize::kIid, &found) != S_OK) _exit(2);
    static_cast<pdf::DeclaredImageSize*>(found)->SetDeclaredImageSize(40000, 40000);
    r.reader->Release();
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t total = 0;
    bool white = true;
    for (;;) {
      uint32_t got = 0;
      const HRESULT hr = r.reader->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), &got);
      for (uint32_t i = 0; i < got; ++i) white = white && buffer[i] == 0xFF;
      total += got;
      if (FAILED(hr)) _exit(hr == pdf::kFilterEndOfData && white && total == uint64_t{5000} * 40000 ? 0 : 1);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace qk::codecs::testing
