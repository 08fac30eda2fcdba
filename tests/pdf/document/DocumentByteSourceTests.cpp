// The byte sources of the document layer (the document's file, a chain of the temporary store, decoded
// stream data), and an object stream that decodes to gigabytes opened and loaded in little memory.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "pdf/document/DocumentByteSources.h"
#include "pdf/document/PdfFileBuilder.h"
#include "pdf/document/TempBlockStore.h"
#include "pdf/filters/StreamObjects.h"

namespace qk::pdf {
namespace {

using test::OpenedDocument;
using test::PdfFileBuilder;
using test::StreamObjectText;

std::string ReadAll(ByteSource& source, uint32_t piece) {
  std::string out;
  std::string buffer(piece, '\0');
  for (;;) {
    const int32_t got = source.Read(buffer.data(), piece);
    if (got <= 0) break;
    out.append(buffer.data(), static_cast<size_t>(got));
  }
  return out;
}

TEST(DocumentByteSources, DocumentFile) {
  PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog >>");
  b.Table("/Root 1 0 R");
  OpenedDocument d(b.text);
  ASSERT_EQ(d.status, S_OK);
  DocumentFileByteSource source(d.doc);
  ASSERT_TRUE(source.IsValid());
  EXPECT_EQ(source.GetSize(), static_cast<int64_t>(b.text.size()));
  EXPECT_EQ(ReadAll(source, 7), b.text);
  // At the end: 0 bytes, not a failure.
  EXPECT_EQ(source.Seek(static_cast<int64_t>(b.text.size())), 0);
  char c[4];
  EXPECT_EQ(source.Read(c, 4), 0);
  const int64_t at = static_cast<int64_t>(b.text.find("1 0 obj"));
  source.Seek(0);
  EXPECT_GE(source.Skip(at), 0);
  ASSERT_EQ(source.Read(c, 4), 4);
  EXPECT_EQ(std::string(c, 4), "1 0 ");
  EXPECT_EQ(source.Tell(4, 1), at + 1);
  // The file is looked up at each access: other users of the file's position do not disturb it.
  d.doc->SourceStream()->Seek(io::kSeekSet, 0);
  ASSERT_EQ(source.Read(c, 3), 3);
  EXPECT_EQ(std::string(c, 3), "obj");
}

TEST(DocumentByteSources, TemporaryStoreChain) {
  OpenedDocument d(PdfFileBuilder().Object(1, "<< >>").Table("/Root 1 0 R").text);
  TempBlockStore* store = nullptr;
  ASSERT_EQ(d.doc->GetTempStore(&store), S_OK);
  // A record whose chain is not contiguous: a block in between belongs to another record.
  int64_t first = -1, between = -1, record = -1;
  ASSERT_EQ(store->Allocate(1, &first), S_OK);
  ASSERT_EQ(store->Allocate(1, &between), S_OK);
  ASSERT_EQ(store->Free(first), S_OK);
  std::string data;
  for (int i = 0; i < 700; ++i) data += static_cast<char>('a' + i % 26);
  ASSERT_EQ(store->Allocate(static_cast<int64_t>(data.size()), &record), S_OK);
  int64_t written = 0;
  ASSERT_EQ(store->Seek(record), S_OK);
  ASSERT_EQ(store->Write(data.data(), static_cast<int64_t>(data.size()), &written), S_OK);

  TempStoreByteSource source(store);
  ASSERT_EQ(source.Seek(record), S_OK);
  std::string back = ReadAll(source, 100);
  ASSERT_GE(back.size(), data.size());
  EXPECT_EQ(back.substr(0, data.size()), data);
  // Positions are store positions along the chain: the byte after the first block is in the second.
  ASSERT_EQ(source.Seek(record), S_OK);
  char window[300];
  ASSERT_EQ(source.Read(window, 300), 300);
  const int64_t firstBlockBytes = kStoreBlock - record % kStoreBlock;
  EXPECT_EQ(source.Tell(300, static_cast<uint32_t>(firstBlockBytes)), store->Offset(record, firstBlockBytes));
  EXPECT_EQ(source.Tell(300, 10), record + 10);
  // Skipping moves along the chain as reading does.
  ASSERT_EQ(source.Seek(record), S_OK);
  EXPECT_GE(source.Skip(600), 0);
  char c = 0;
  ASSERT_EQ(source.Read(&c, 1), 1);
  EXPECT_EQ(c, data[600]);
  EXPECT_EQ(source.Tell(1, 0), store->Offset(record, 600));
  store->Free(record);
  store->Free(between);
}

// A stream whose stored bytes are a chain of the document's temporary store, with no data store of its
// own, reads them.
TEST(DocumentByteSources, StreamDataInTheTemporaryStore) {
  OpenedDocument d(PdfFileBuilder().Object(1, "<< >>").Table("/Root 1 0 R").text);
  TempBlockStore* store = nullptr;
  ASSERT_EQ(d.doc->GetTempStore(&store), S_OK);
  std::string data;
  for (int i = 0; i < 1000; ++i) data += "0123456789ABCDEF"[i * 7 % 16];
  const std::string stored = data + ">";
  int64_t record = -1, written = 0;
  ASSERT_EQ(store->Allocate(static_cast<int64_t>(stored.size()), &record), S_OK);
  ASSERT_EQ(store->Seek(record), S_OK);
  ASSERT_EQ(store->Write(stored.data(), static_cast<int64_t>(stored.size()), &written), S_OK);
  PdfObject* stream = d.doc->CreateIndirectObject(kPdfNull);
  ASSERT_NE(stream, nullptr);
  stream->ClearValue();
  PdfObjectPtr dictionary(PdfObject::NewDictionary());
  dictionary->SetEntryTake(PdfAtoms::Filter, PdfObject::NewNameFromAtom(PdfAtoms::ASCIIHexDecode));
  ASSERT_TRUE(SetStreamData(stream, dictionary.Get(), -record, static_cast<int64_t>(stored.size()), nullptr));
  stream->MarkLoaded();
  ASSERT_NE(StreamBodyOf(stream), nullptr);
  io::GrowableMemoryStream out;
  ASSERT_EQ(out.Open(0, -2), io::kOk);
  ASSERT_EQ(ReadStreamDataTo(stream, &out, kStoredBytes, 0, nullptr), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.GetBuffer()), static_cast<size_t>(out.GetSize())), stored);
  out.SetSize(0);
  out.Seek(io::kSeekSet, 0);
  ASSERT_EQ(ReadStreamDataTo(stream, &out, kDecodedBytes, 0, nullptr), S_OK);
  EXPECT_EQ(out.GetSize(), 500);
  stream->Release();
}

// A stream of the given decoded text through ASCIIHex; its decoding reader, reset.
struct DecodedStream {
  explicit DecodedStream(const std::string& text) {
    std::string hex;
    char b[3];
    for (unsigned char ch : text) {
      std::snprintf(b, sizeof b, "%02X", ch);
      hex += b;
    }
    PdfFileBuilder builder;
    builder.Object(1, "<< /Type /Catalog >>").Object(2, StreamObjectText("/Filter /ASCIIHexDecode", hex + ">"));
    builder.Table("/Root 1 0 R");
    d = new OpenedDocument(builder.text);
    d->doc->LoadObject(2, &stream);
    OpenRewoundStreamReader(stream, &reader, 0, kDecodedBytes);
  }
  ~DecodedStream() {
    if (reader) reader->Release();
    if (stream) stream->Release();
    delete d;
  }
  OpenedDocument* d = nullptr;
  PdfObject* stream = nullptr;
  IFilterReader* reader = nullptr;
};

TEST(DocumentByteSources, DecodedData) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += static_cast<char>('0' + i % 10);
  DecodedStream s(text);
  ASSERT_NE(s.reader, nullptr);
  FilterReaderByteSource source(s.reader);
  char b[8];
  ASSERT_EQ(source.Read(b, 4), 4);
  EXPECT_EQ(source.Tell(4, 1), 1);
  // Ahead: decoded on; behind: decoded again from the start.
  struct Case {
    int64_t at;
  };
  for (const Case c : {Case{100}, Case{15000}, Case{3}, Case{19999}, Case{0}, Case{65536 + 3}}) {
    SCOPED_TRACE(c.at);
    const int32_t s = source.Seek(c.at);
    if (c.at >= static_cast<int64_t>(text.size())) {
      EXPECT_EQ(s, kPdfEndOfData);
      continue;
    }
    ASSERT_EQ(s, 0);
    ASSERT_EQ(source.Read(b, 1), 1);
    EXPECT_EQ(b[0], text[static_cast<size_t>(c.at)]);
    EXPECT_EQ(source.Tell(1, 1), c.at + 1);
  }
  EXPECT_EQ(source.Skip(-1), kPdfInternalError);
  ASSERT_EQ(source.Seek(0), 0);
  EXPECT_EQ(ReadAll(source, 4096), text);
  EXPECT_EQ(source.Read(b, 1), kPdfEndOfData);
}

// ------------------------------------------------------------------------------ the decoding bomb

// Appends what deflate gives for the input with the given flush.
void DeflateInto(z_stream& z, const void* data, size_t size, int flush, std::string& out) {
  z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  z.avail_in = static_cast<uInt>(size);
  char buffer[65536];
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    deflate(&z, flush);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (z.avail_out == 0);
}

// A zlib stream of prefix followed by zeroPieces * 16 MB of zeros. After a full flush the compressed
// piece of zeros refers to nothing before it, so the same piece repeated decodes to that many zeros.
std::string PrefixThenZeros(const std::string& prefix, uint32_t zeroPieces) {
  constexpr size_t kPiece = size_t{1} << 24;
  z_stream z{};
  deflateInit(&z, 9);
  std::string out;
  DeflateInto(z, prefix.data(), prefix.size(), Z_FULL_FLUSH, out);
  const std::string zeros(kPiece, '\0');
  const size_t pieceStart = out.size();
  DeflateInto(z, zeros.data(), zeros.size(), Z_FULL_FLUSH, out);
  const std::string piece = out.substr(pieceStart);
  for (uint32_t k = 1; k < zeroPieces; ++k) out += piece;
  DeflateInto(z, nullptr, 0, Z_FINISH, out);
  deflateEnd(&z);
  // The trailer's checksum covers everything the stream decodes to.
  uLong adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(prefix.data()),
                        static_cast<uInt>(prefix.size()));
  const uLong zeroAdler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(zeros.data()),
                                  static_cast<uInt>(kPiece));
  for (uint32_t k = 0; k < zeroPieces; ++k) adler = adler32_combine(adler, zeroAdler, static_cast<z_off_t>(kPiece));
  for (int i = 0; i < 4; ++i) out[out.size() - 4 + i] = static_cast<char>(adler >> (24 - 8 * i));
  return out;
}

std::string Compressed(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 9);
  out.resize(size);
  return out;
}

// The peak resident memory of this process since the last reset, in kB (Linux; -1 elsewhere).
long PeakResidentKb(bool reset) {
#ifdef __linux__
  if (reset) {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
#endif
  (void)reset;
  return -1;
}

// An object stream whose data go through Flate twice and decode to 2 GB: its members come first, then
// zeros. Opening and loading every object reads only as far as the members, also when the table is
// lost and the members are found by the repair, listed in any order.
TEST(DocumentByteSources, ObjectStreamThatDecodesToGigabytes) {
  const std::string values = "<< /Type /Catalog /Pages 3 0 R >> << /Type /Pages /Kids [] /Count 0 >> (kept)";
  const std::string forward =
      "2 0 3 " + std::to_string(values.find("<< /Type /Pages")) + " 4 " + std::to_string(values.find("(kept)")) + " ";
  const std::string backward =
      "4 " + std::to_string(values.find("(kept)")) + " 3 " + std::to_string(values.find("<< /Type /Pages")) + " 2 0 ";
  struct Case {
    const char* name;
    const std::string& pairs;
    bool tableLost;
  };
  const Case cases[] = {
      {"intact", forward, false},
      {"startxref wrong", forward, true},
      {"startxref wrong, members listed backwards", backward, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Compressed(PrefixThenZeros(c.pairs + values, 128));
    std::string text = "%PDF-1.5\n";
    const size_t streamAt = text.size();
    text += "1 0 obj << /Type /ObjStm /N 3 /First " + std::to_string(c.pairs.size()) +
            " /Filter [/FlateDecode /FlateDecode] /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
            "\nendstream endobj\n";
    auto row = [](int type, size_t f2, int f3) {
      return std::string{static_cast<char>(type), static_cast<char>(f2 >> 16), static_cast<char>(f2 >> 8),
                         static_cast<char>(f2), static_cast<char>(f3)};
    };
    const size_t xrefAt = text.size();
    const std::string rows =
        row(0, 0, 255) + row(1, streamAt, 0) + row(2, 1, 0) + row(2, 1, 1) + row(2, 1, 2) + row(1, xrefAt, 0);
    text += "5 0 obj " + StreamObjectText("/Type /XRef /Size 6 /W [1 3 1] /Root 2 0 R", rows) + " endobj\n";
    text += "startxref\n" + std::to_string(c.tableLost ? xrefAt + 3 : xrefAt) + "\n%%EOF\n";
    ASSERT_LT(text.size(), 64u * 1024);

    const long before = PeakResidentKb(true);
    {
      OpenedDocument d(text);
      ASSERT_EQ(d.status, S_OK);
      EXPECT_EQ(d.doc->DamageFlags() & kDamageXrefNotFound, c.tableLost ? kDamageXrefNotFound : 0u);
      QKArray<uint32_t> numbers;
      ASSERT_TRUE(d.doc->ListObjectNumbers(numbers));
      EXPECT_EQ(numbers.count, 5u);
      for (uint32_t n : numbers) {
        PdfObject* o = nullptr;
        EXPECT_EQ(d.doc->LoadObject(n, &o), S_OK) << n;
        if (o) o->Release();
      }
      EXPECT_EQ(d.Value(4), "(kept)");
      EXPECT_EQ(d.Value(3), "<< /Count 0 /Kids [] /Type /Pages >>");
    }
    const long after = PeakResidentKb(false);
    if (before > 0) {
      EXPECT_LT(after - before, 64 * 1024) << "peak resident memory grew by " << after - before << " kB";
    }
  }
}

}  // namespace
}  // namespace qk::pdf
