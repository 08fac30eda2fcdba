// Streams of files written by qpdf and mutool, read with the filter counts -1, 0, 1 and -2: the stored
// bytes are located in the file and the expected bytes come from qpdf (see gen_stream_cases.py).
#include <gtest/gtest.h>

#include <vector>

#include "pdf/filters/FilterFactories.h"
#include "pdf/filters/StreamObjects.h"
#include "pdf/parser/ByteSource.h"
#include "pdf/parser/Tokenizer.h"
#include "stream_cases.inc"
#include "support/FakeStreamDocument.h"

namespace qk::pdf {
namespace {

using Bytes = std::vector<uint8_t>;

// Failing status is a non-fatal expectation, so whatever bytes arrived before the failure still
// reach the caller's comparison.
Bytes ReadStream(PdfObject* stream, int32_t count) {
  io::GrowableMemoryStream out;
  out.Open(0, -2);
  EXPECT_EQ(ReadStreamDataTo(stream, &out, count, 0, nullptr), S_OK) << "count " << count;
  return Bytes(out.GetBuffer(), out.GetBuffer() + out.GetSize());
}

TEST(StreamFixtures, FilterCountsAgreeWithQpdf) {
  ASSERT_EQ(FilterFactories::Instance().RegisterBuiltins(), S_OK);
  int compared = 0;
  for (const StreamFixture& f : kStreamFixtures) {
    SCOPED_TRACE(::testing::Message() << f.maker << " object " << f.object);
    // Declared before doc, which is given its address, so the vector is destroyed after the
    // document.
    const std::vector<uint8_t> file(f.file, f.file + f.fileSize);
    test::FakeStreamDocument doc(&file);
    // The source ends at dictEnd, so the tokenizer cannot run on into the stream's data.
    MemoryByteSource source(f.file + f.dictStart, static_cast<uint64_t>(f.dictEnd - f.dictStart));
    Tokenizer tokenizer;
    tokenizer.SetSource(&source);
    PdfObjectPtr dictionary;
    // MakeObject builds from the token already read, so one NextToken has to come first.
    ASSERT_EQ(tokenizer.NextToken(), 0);
    ASSERT_EQ(tokenizer.MakeObject(dictionary), 0);
    PdfObject* stream = doc.AddStream(f.object, dictionary.Get(), f.dataStart, f.length);
    ASSERT_NE(stream, nullptr);
    const Bytes raw(f.raw, f.raw + f.rawSize);
    EXPECT_EQ(ReadStream(stream, -1), raw);
    EXPECT_EQ(ReadStream(stream, 0), raw);
    // A null once marks a fixture without expected bytes for a single decoding step; the other
    // three counts are still compared.
    if (f.once) {
      EXPECT_EQ(ReadStream(stream, 1), Bytes(f.once, f.once + f.onceSize));
    }
    EXPECT_EQ(ReadStream(stream, -2), Bytes(f.decoded, f.decoded + f.decodedSize));
    ++compared;
  }
  // Guards against a shrunken fixture table, with which the loop would pass having compared little
  // or nothing.
  EXPECT_GE(compared, 30);
}

}  // namespace
}  // namespace qk::pdf
