// CCITTFaxDecode and JBIG2Decode: one-bit rows through each writer and back through its reader, the
// parameters the writers ask for, and how each pair ends short data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "ImageFilterTestSupport.h"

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

// Embedded segments of one blank page: its information (a height of 0xFFFFFFFF is given by an end
// of stripe at endRow) and the end of the page.
Bytes BlankPage(uint32_t width, uint32_t height, uint32_t endRow = 0) {
  Bytes out;
  auto u32 = [&out](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  };
  auto header = [&](uint32_t number, uint8_t type, uint32_t length) {
    u32(number);
    out.insert(out.end(), {type, 0x00, 0x01});
    u32(length);
  };
  header(0, 48, 19);
  u32(width);
  u32(height);
  u32(0);
  u32(0);
  out.insert(out.end(), {0x00, static_cast<uint8_t>(height == 0xFFFFFFFF ? 0x80 : 0x00), 0x00});
  if (height == 0xFFFFFFFF) {
    header(1, 50, 4);
    u32(endRow);
  }
  header(2, 49, 0);
  return out;
}

// The page is checked against the size the image's dictionary declares before it is composed: far
// larger is refused; near it, a few megabytes, or not declared, it decodes. A striped page whose height
// is told by its stripes is taken at the height they give.
TEST(Jbig2Filters, APageFarLargerThanTheDeclaredImageIsRefused) {
  struct Case {
    uint32_t width, height, endRow, declaredWidth, declaredHeight;
    bool decodes;
  } cases[] = {
      {100000, 100000, 0, 100, 100, false},
      {20000, 20000, 0, 8000, 8000, false},
      {100000, 0xFFFFFFFF, 65534, 100, 100, false},
      {64, 40, 0, 64, 40, true},
      {64, 40, 0, 0, 0, true},
      {3000, 3000, 0, 100, 100, true},
      {5100, 6600, 0, 5100, 6599, true},
      {64, 0xFFFFFFFF, 39, 64, 40, true},
      {64, 0xFFFFFFFF, 39, 64, 100000, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.width) + "x" + std::to_string(k.height) + " for " +
                 std::to_string(k.declaredWidth) + "x" + std::to_string(k.declaredHeight));
    OpenReader r(PdfAtoms::JBIG2Decode, BlankPage(k.width, k.height, k.endRow));
    ASSERT_EQ(r.status, S_OK);
    if (k.declaredWidth) {
      void* found = nullptr;
      ASSERT_EQ(r.reader->QueryInterface(pdf::DeclaredImageSize::kIid, &found), S_OK);
      static_cast<pdf::DeclaredImageSize*>(found)->SetDeclaredImageSize(k.declaredWidth, k.declaredHeight);
      r.reader->Release();
    }
    const Decoded d = pdf::testing::ReadAll(r.reader.get(), 65536);
    if (!k.decodes) {
      EXPECT_EQ(d.status, pdf::kFilterCompressionError);
      EXPECT_TRUE(d.bytes.empty());
      continue;
    }
    EXPECT_EQ(d.status, pdf::kFilterEndOfData);
    const uint64_t height = k.height == 0xFFFFFFFF ? k.endRow + 1 : k.height;
    ASSERT_EQ(d.bytes.size(), (k.width + 7) / 8 * height);
    EXPECT_EQ(std::count(d.bytes.begin(), d.bytes.end(), uint8_t{0xFF}), static_cast<ptrdiff_t>(d.bytes.size()));
  }
  // Other readers have no use for the size.
  Ref<IFilterReader> flate(MakeImageDecoder(PdfAtoms::DCTDecode));
  void* found = nullptr;
  EXPECT_EQ(flate->QueryInterface(pdf::DeclaredImageSize::kIid, &found), E_NOINTERFACE);
}

#ifndef _WIN32
// The composed page is served from its own buffer: a page of 200 MB decodes where the address space
// may grow by 330 MB, which a second buffer of the page's size would pass.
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
