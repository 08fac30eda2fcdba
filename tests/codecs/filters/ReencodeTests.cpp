// The stream layer re-encoding an image stream with its own filter: the parameters it refits for the
// image writers (CCITT Columns and Rows, JBIG2Globals, JPX EncodeLosslessly) and DCT made Flate.
#include <gtest/gtest.h>

#include "ImageFilterTestSupport.h"
#include "pdf/filters/FilterFactories.h"
#include "pdf/filters/StreamObjects.h"
#include "support/FakeStreamDocument.h"

namespace qk::codecs::testing {
namespace {

namespace PdfAtoms = pdf::PdfAtoms;
using pdf::PdfAtom;
using pdf::PdfObject;

// Decodes an image stream, writes the decoded bytes back into the same stream and checks the
// filter, the DecodeParms and the bytes that result. Each case makes its stored data with
// EncodeImage, puts them in a FakeStreamDocument, reads them with ReadStream, writes through
// OpenStreamWriterKeepFilters and reads again. The last test builds JBIG2 streams whose globals
// lead back to themselves and expects the page rows all the same. Filters are registered by the
// fixture before the tests run.
struct Stored {
  Bytes data;
  PdfObject* dictionary;  // one reference, handed to the stream
};

// Gives the decoded bytes only if reading ran to the proper end of the data. Every failure comes
// back as an empty vector, so a caller that expects an image has to check for empty.
Bytes ReadStream(PdfObject* stream) {
  IFilterReader* reader = nullptr;
  if (FAILED(pdf::OpenRewoundStreamReader(stream, &reader, 0, pdf::kDecodedBytes))) return {};
  const Decoded d = pdf::testing::ReadAll(reader);
  reader->Release();
  return d.status == pdf::kFilterEndOfData ? d.bytes : Bytes{};
}

class Reencode : public ::testing::Test {
 protected:
  // This runs once for each suite on the fixture. Jbig2Globals is an alias of Reencode but a suite
  // of its own, so a full run registers the filters twice.
  static void SetUpTestSuite() {
    pdf::FilterFactories::Instance().RegisterBuiltins();
    RegisterImageFilters();
  }
};

TEST_F(Reencode, ImageParametersAreRefittedForTheWriters) {
  const uint32_t w = 37, h = 13;
  // A row of 37 pixels takes (37 + 7) / 8 = 5 bytes, 65 for the 13 rows.
  Bytes bilevel((w + 7) / 8 * h);
  for (size_t i = 0; i < bilevel.size(); ++i) bilevel[i] = static_cast<uint8_t>(i % 5 == 0 ? 0x0F : 0xFF);
  for (size_t i = 4; i < bilevel.size(); i += 5) bilevel[i] &= 0xE0;  // 37 pixels: the padding bits clear
  Bytes gray(size_t{w} * h);
  for (size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<uint8_t>(i * 13 + i / w * 7);
  // Both formats hold the same values, as the bit depth is not part of them. The filter decides
  // it: CCITT and JBIG2 get the 65 packed bytes, JPX and DCT one byte per pixel, 481 in all.
  const pdf::ImageFormat bits = Format(w, h, 1), samples = Format(w, h, 1);

  // The two parameter objects are owned differently: encodeParams is released at the end of its
  // loop pass, while decodeParms is handed over to the stream's dictionary.
  struct Case {
    const char* what;
    PdfAtom filter;
    const pdf::ImageFormat* format;
    const Bytes* pixels;
    PdfObject* encodeParams;  // how the stored data are made
    PdfObject* decodeParms;   // what the stream says
    bool globals;             // DecodeParms refer to a JBIG2Globals stream
    uint32_t flags;
    const char* filterAfter;
    const char* parmsAfter;
    bool exact;               // the re-read data equal what was written
  } cases[] = {
      {"CCITT takes the width as Columns, and its writer puts the height back as Rows", PdfAtoms::CCITTFaxDecode, &bits,
       &bilevel, Params({{PdfAtoms::K, -1}}), Params({{PdfAtoms::K, -1}, {PdfAtoms::Columns, w}, {PdfAtoms::Rows, 99}}),
       false, 0, "CCITTFaxDecode", "<< /Columns 37 /K -1 /Rows 13 >>", true},
      {"JBIG2 drops its globals", PdfAtoms::JBIG2Decode, &bits, &bilevel, nullptr, Params({}), true, 0, "JBIG2Decode",
       "none", true},
      {"JPX on request codes losslessly", PdfAtoms::JPXDecode, &samples, &gray, Params({{PdfAtoms::Quality, 20}}), nullptr,
       false, pdf::kReencodeDctAsFlate, "JPXDecode", "none", true},
      {"JPX otherwise keeps its lossy coding", PdfAtoms::JPXDecode, &samples, &gray, Params({{PdfAtoms::Quality, 20}}),
       nullptr, false, 0, "JPXDecode", "none", false},
      {"DCT on request becomes Flate", PdfAtoms::DCTDecode, &samples, &gray, nullptr, nullptr, false,
       pdf::kReencodeDctAsFlate, "FlateDecode", "none", true},
      {"DCT otherwise stays", PdfAtoms::DCTDecode, &samples, &gray, nullptr, nullptr, false, 0, "DCTDecode", "none", false},
  };
  for (const Case& c : cases) {
    const Encoded stored = EncodeImage(c.filter, *c.format, *c.pixels, c.encodeParams);
    ASSERT_EQ(stored.status, S_OK) << c.what;
    pdf::test::FakeStreamDocument doc(&stored.bytes);
    PdfObject* dictionary = PdfObject::NewDictionary();
    dictionary->SetEntryTake(PdfAtoms::Filter, PdfObject::NewNameFromAtom(c.filter));
    if (c.decodeParms) {
      if (c.globals) {
        PdfObject* globalsDictionary = PdfObject::NewDictionary();
        // The globals stream has length 0: it gives DecodeParms something to refer to and adds no
        // data to the image.
        PdfObject* globals = doc.AddStream(2, globalsDictionary, 0, 0);
        globalsDictionary->Release();
        c.decodeParms->SetEntry(globals, PdfAtoms::JBIG2Globals);
      }
      dictionary->SetEntryTake(PdfAtoms::DecodeParms, c.decodeParms);
    }
    PdfObject* stream = doc.AddStream(1, dictionary, 0, static_cast<int64_t>(stored.bytes.size()));
    dictionary->Release();
    ASSERT_NE(stream, nullptr);
    // This is the image as decoded from the stored data, not the original pixels. For the lossy
    // filters the comparison below is therefore between the first and the second coding.
    const Bytes before = ReadStream(stream);
    ASSERT_FALSE(before.empty()) << c.what;

    IFilterWriter* writer = nullptr;
    ASSERT_EQ(pdf::OpenStreamWriterKeepFilters(stream, &writer, c.format, c.flags), S_OK) << c.what;
    HRESULT hr = writer->Write(before.data(), static_cast<uint32_t>(before.size()));
    if (SUCCEEDED(hr)) hr = writer->Close();
    // The writer is released before the status is asserted, because a failing ASSERT leaves the
    // test at once.
    writer->Release();
    ASSERT_EQ(hr, S_OK) << c.what;
    PdfObject* after = stream->StreamDictionary();
    PdfObject* filter = after->FindEntry(PdfAtoms::Filter);
    EXPECT_EQ(filter ? std::string(filter->NameValue().Bytes()) : "none", c.filterAfter) << c.what;
    // ParamsText gives "none" for a missing entry and "null" for a PDF null, so "none" here means
    // that DecodeParms is gone from the dictionary.
    EXPECT_EQ(ParamsText(after->FindEntry(PdfAtoms::DecodeParms)), c.parmsAfter) << c.what;
    const Bytes again = ReadStream(stream);
    EXPECT_EQ(again.size(), before.size()) << c.what;
    // Where exact is false the bytes have to differ, which shows that the data really went through
    // lossy coding once more.
    EXPECT_EQ(again == before, c.exact) << c.what;
    if (c.encodeParams) c.encodeParams->Release();
  }
}

using Jbig2Globals = Reencode;

// A JBIG2Globals stream that is JBIG2-coded itself - the image's own stream, or two streams naming each
// other - cannot be read (reading it would recurse without end); the page decodes without globals.
TEST_F(Jbig2Globals, AGlobalsStreamThatNeedsItselfIsLeftOut) {
  const uint32_t w = 40, h = 9;
  // At 40 pixels a row fills five whole bytes, so no padding bits can disturb the comparison with
  // the original rows.
  Bytes rows((w + 7) / 8 * h);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i % 3 ? 0xFF : 0x3C);
  const Encoded page = EncodeImage(PdfAtoms::JBIG2Decode, Format(w, h, 1), rows);
  ASSERT_EQ(page.status, S_OK);
  for (int ring : {1, 2}) {
    pdf::test::FakeStreamDocument doc(&page.bytes);
    std::vector<PdfObject*> streams;
    for (int n = 1; n <= ring; ++n) {
      PdfObject* dictionary = PdfObject::NewDictionary();
      dictionary->SetEntryTake(PdfAtoms::Filter, PdfObject::NewNameFromAtom(PdfAtoms::JBIG2Decode));
      streams.push_back(doc.AddStream(n, dictionary, 0, static_cast<int64_t>(page.bytes.size())));
      dictionary->Release();
      ASSERT_NE(streams.back(), nullptr);
    }
    // The links need a second loop because every stream has to exist before another can name it.
    // With ring 1, (0 + 1) % 1 = 0 makes the stream its own globals; with ring 2, stream 0 names
    // stream 1 and stream 1 names stream 0.
    for (int n = 0; n < ring; ++n) {
      PdfObject* parms = PdfObject::NewDictionary();
      parms->SetEntry(streams[(n + 1) % ring], PdfAtoms::JBIG2Globals);
      streams[n]->StreamDictionary()->SetEntryTake(PdfAtoms::DecodeParms, parms);
    }
    EXPECT_EQ(ReadStream(streams[0]), rows) << ring << " stream(s) in the ring";
  }
}

}  // namespace
}  // namespace qk::codecs::testing
