// The byte sources of the document layer (the document's file, a chain of the temporary store, decoded
// stream data), and an object stream that decodes to gigabytes opened and loaded in little memory.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "pdf/document/DocumentByteSources.h"
#include "pdf/document/repair/FileScan.h"
#include "pdf/document/PdfDocument.h"
#include "pdf/document/CountingStream.h"
#include "pdf/document/DeflatedBytes.h"
#include "pdf/document/PdfFileBuilder.h"
#include "pdf/document/TempBlockStore.h"
#include "pdf/filters/FilterFactories.h"
#include "pdf/filters/FilterBase.h"
#include "pdf/filters/FilterRegistry.h"
#include "pdf/filters/StreamObjects.h"
#include "support/PeakResident.h"
#include "support/TempFolder.h"

namespace qk::pdf {
namespace {

using test::OpenedDocument;
using test::PdfFileBuilder;
using test::CountingStream;
using test::Deflated;
using test::ReadCounts;
using test::StreamObjectText;
using qk::test::PeakResidentKb;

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
  // Behind: from the bytes kept of what was read; ahead: decoded on.
  for (const int64_t at : {int64_t{3}, int64_t{100}, int64_t{15000}, int64_t{19999}, int64_t{65536 + 3}}) {
    SCOPED_TRACE(at);
    const int32_t r = source.Seek(at);
    if (at >= static_cast<int64_t>(text.size())) {
      EXPECT_EQ(r, kPdfEndOfData);
      continue;
    }
    ASSERT_EQ(r, 0);
    ASSERT_EQ(source.Read(b, 1), 1);
    EXPECT_EQ(b[0], text[static_cast<size_t>(at)]);
    EXPECT_EQ(source.Tell(1, 1), at + 1);
  }
  EXPECT_EQ(source.Skip(-1), kPdfInternalError);
}

// A raw stage over bytes in memory that counts its resets; the position is how many bytes it handed out.
class CountingMemoryReader final : public FilterReaderBase {
 public:
  explicit CountingMemoryReader(std::vector<uint8_t> data)
      : FilterReaderBase({0, 0, kFilterRawStage}), data_(std::move(data)) {}

  STDMETHODIMP Init(IFilterReader*, PdfObject*, IUnknown*, uint32_t) override { return E_NOTIMPL; }
  STDMETHODIMP Reset() override {
    position = 0;
    ++resets;
    return S_OK;
  }
  STDMETHODIMP Read(void* buffer, uint32_t count, uint32_t* read) override {
    *read = 0;
    if (position >= data_.size()) return kFilterEndOfData;
    const size_t n = std::min<size_t>(count, data_.size() - position);
    std::memcpy(buffer, data_.data() + position, n);
    position += n;
    *read = static_cast<uint32_t>(n);
    return S_OK;
  }

  size_t position = 0;
  int resets = 0;

 private:
  std::vector<uint8_t> data_;
};

// Owns one reference.
template <class I>
struct Held {
  explicit Held(I* p) : p(p) {}
  ~Held() {
    if (p) p->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  I* p;
};

// Decoded data are pulled from the reader once, forward: a position behind is read again from the
// last bytes read (as many as the look-back keeps), a position further back, or one whose bytes were
// skipped, is refused; the reader is never reset.
TEST(DocumentByteSources, DecodedDataReadOnce) {
  std::vector<uint8_t> data(300000);
  uint32_t x = 12345;
  for (uint8_t& byte : data) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(x >> 24);
  }
  struct Step {
    int64_t seek;     // -1: read on
    uint32_t read;    // bytes asked
    bool reachable;   // whether the seek is taken
  };
  struct Case {
    const char* name;
    uint32_t lookBack;
    std::vector<Step> steps;
  };
  const int64_t end = static_cast<int64_t>(data.size());
  const Case cases[] = {
      {"small look-back",
       8192,
       {{0, 4096, true}, {-1, 4096, true}, {-1, 4096, true}, {100, 4096, false}, {4096, 4096, true},
        {4095, 1, false}, {20000, 4096, true}, {19999, 1, false}, {20001, 4096, true}, {20000, 4096, true}}},
      {"look-back over a ring that grew and wrapped",
       100000,
       {{0, 4096, true}, {4096, 250000, true}, {-1, 40000, true}, {-1, 100000, true}, {end - 100000, 70000, true},
        {end - 100001, 1, false}, {end - 54321, 4096, true}, {end - 1, 4096, true}, {end, 1, true}}},
      {"no look-back", 0, {{0, 4096, true}, {4096, 4096, true}, {4095, 1, false}, {8192, 4096, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Held<CountingMemoryReader> held(com::QKCreate<CountingMemoryReader>(data));
    CountingMemoryReader* raw = held.p;
    ASSERT_EQ(raw->Reset(), S_OK);
    FilterReaderByteSource source(raw, c.lookBack);
    std::vector<uint8_t> buffer;
    int64_t at = 0, furthest = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.seek);
      if (step.seek >= 0) {
        const int32_t r = source.Seek(step.seek);
        if (!step.reachable) {
          EXPECT_EQ(r, static_cast<int32_t>(kPdfInvalidObjectStream));
          continue;
        }
        ASSERT_EQ(r, 0);
        at = step.seek;
      }
      // Read as the tokenizer does, window by window.
      buffer.assign(step.read, 0);
      uint32_t got = 0;
      while (got < step.read) {
        const int32_t r = source.Read(buffer.data() + got, std::min<uint32_t>(4096, step.read - got));
        if (r <= 0) break;
        got += static_cast<uint32_t>(r);
      }
      EXPECT_EQ(got, static_cast<uint32_t>(std::min<int64_t>(step.read, end - at)));
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, data.begin() + at));
      at += got;
      furthest = std::max(furthest, at);
      EXPECT_EQ(source.Tell(0, 0), at);
    }
    // Every byte came from the reader once.
    EXPECT_EQ(raw->resets, 1);
    EXPECT_EQ(raw->position, static_cast<size_t>(furthest));
  }
}

// The kept bytes are the bytes decoded, the oldest as well as the newest, however the reads fall and
// however often the ring grows and wraps: after every read the source still reaches exactly lookBack
// bytes back, and what it hands out there is what the reader gave. (In the sanitizer builds the ring's
// bytes that were never written are poisoned, so handing one out is reported there too.)
TEST(DocumentByteSources, DecodedDataKeptAsRead) {
  std::vector<uint8_t> data((1u << 20) + 300000);
  std::mt19937 rng(99);
  for (uint8_t& byte : data) byte = static_cast<uint8_t>(rng() >> 24);
  const int64_t end = static_cast<int64_t>(data.size());
  const uint32_t lookBacks[] = {FilterReaderByteSource::kLookBack, 100000, 65536, 65537, 4096, 1};
  struct Reads {
    const char* name;
    uint32_t fixed;  // 0: random sizes up to 200000
  };
  const Reads reads[] = {{"tokenizer windows", Tokenizer::kWindowSize}, {"1000 bytes", 1000},
                         {"a ring start and more", 65543}, {"random sizes", 0}};
  for (const uint32_t lookBack : lookBacks) {
    for (const Reads& how : reads) {
      SCOPED_TRACE(std::to_string(lookBack) + ", " + how.name);
      Held<CountingMemoryReader> held(com::QKCreate<CountingMemoryReader>(data));
      ASSERT_EQ(held.p->Reset(), S_OK);
      FilterReaderByteSource source(held.p, lookBack);
      std::vector<uint8_t> buffer;
      // Reads count bytes at the source's position, window by window; false when one differs.
      auto readMatches = [&](int64_t at, int64_t count) {
        buffer.assign(static_cast<size_t>(count), 0);
        int64_t got = 0;
        while (got < count) {
          const uint32_t piece = static_cast<uint32_t>(std::min<int64_t>(count - got, 70000));
          const int32_t r = source.Read(buffer.data() + got, piece);
          if (r <= 0) break;
          got += r;
        }
        return got == count && std::equal(buffer.begin(), buffer.end(), data.begin() + at);
      };
      int64_t decoded = 0;
      while (decoded < end) {
        const int64_t count = std::min<int64_t>(end - decoded, how.fixed ? how.fixed : 1 + rng() % 200000);
        ASSERT_TRUE(readMatches(decoded, count)) << decoded;
        decoded += count;
        const int64_t from = std::max<int64_t>(0, decoded - lookBack);
        ASSERT_EQ(source.KeptFrom(), from) << decoded;
        // The oldest bytes kept and some in between, then on from the end.
        const int64_t middle = from + static_cast<int64_t>(rng() % static_cast<uint64_t>(decoded - from));
        for (const int64_t at : {from, middle}) {
          ASSERT_EQ(source.Seek(at), 0);
          ASSERT_TRUE(readMatches(at, std::min<int64_t>(decoded - at, 4096))) << "at " << at << " of " << decoded;
        }
        if (from > 0) {
          EXPECT_EQ(source.Seek(from - 1), static_cast<int32_t>(kPdfInvalidObjectStream));
        }
        ASSERT_EQ(source.Seek(decoded), 0);
      }
      // Every byte still kept at the end, once over.
      const int64_t from = source.KeptFrom();
      ASSERT_EQ(source.Seek(from), 0);
      EXPECT_TRUE(readMatches(from, end - from));
      EXPECT_EQ(held.p->resets, 1);
      EXPECT_EQ(held.p->position, data.size());
    }
  }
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

// A file whose object 1 is an object stream of the stored data (three members, 2 to 4, listed by pairs)
// through filter, under a cross-reference stream; its startxref misses the table when tableLost.
std::string ObjectStreamFile(const std::string& pairs, const std::string& data, const char* filter, bool tableLost) {
  std::string text = "%PDF-1.5\n";
  const size_t streamAt = text.size();
  text += "1 0 obj << /Type /ObjStm /N 3 /First " + std::to_string(pairs.size()) + " /Filter " + filter +
          " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream endobj\n";
  auto row = [](int type, size_t f2, int f3) {
    return std::string{static_cast<char>(type), static_cast<char>(f2 >> 16), static_cast<char>(f2 >> 8),
                       static_cast<char>(f2), static_cast<char>(f3)};
  };
  const size_t xrefAt = text.size();
  const std::string rows =
      row(0, 0, 255) + row(1, streamAt, 0) + row(2, 1, 0) + row(2, 1, 1) + row(2, 1, 2) + row(1, xrefAt, 0);
  text += "5 0 obj " + StreamObjectText("/Type /XRef /Size 6 /W [1 3 1] /Root 2 0 R", rows) + " endobj\n";
  return text + "startxref\n" + std::to_string(tableLost ? xrefAt + 3 : xrefAt) + "\n%%EOF\n";
}

// The object stream through Flate twice, holding members 2 (the catalog), 3 and 4 at the pairs given and
// 2 GB of zeros after them.
std::string GigabyteMembersFile(const std::string& pairs, const std::string& values, bool tableLost) {
  return ObjectStreamFile(pairs, Deflated(PrefixThenZeros(pairs + values, 128)), "[/FlateDecode /FlateDecode]",
                          tableLost);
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
    const std::string text = GigabyteMembersFile(c.pairs, values, c.tableLost);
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

// Flate readers that count their decode passes (each starts with a reset) and the bytes they hand out.
struct DecodeCount {
  int passes = 0;
  uint64_t bytes = 0;
};

class CountingFlateReader final : public FilterReaderBase {
 public:
  CountingFlateReader(IFilterReader* inner, DecodeCount* count)
      : FilterReaderBase({PdfAtoms::FlateDecode, PdfAtoms::Fl, kLzReaderFlags}), inner_(inner), count_(count) {}
  ~CountingFlateReader() override { inner_->Release(); }

  STDMETHODIMP GetSource(IFilterReader** source) override { return inner_->GetSource(source); }
  STDMETHODIMP Init(IFilterReader* source, PdfObject* params, IUnknown* document, uint32_t flags) override {
    return inner_->Init(source, params, document, flags);
  }
  STDMETHODIMP Reset() override {
    ++count_->passes;
    return inner_->Reset();
  }
  STDMETHODIMP Read(void* buffer, uint32_t count, uint32_t* read) override {
    const HRESULT hr = inner_->Read(buffer, count, read);
    count_->bytes += *read;
    return hr;
  }
  STDMETHODIMP Skip(uint64_t count, uint64_t* skipped) override {
    const HRESULT hr = inner_->Skip(count, skipped);
    count_->bytes += *skipped;
    return hr;
  }

 private:
  IFilterReader* inner_;
  DecodeCount* count_;
};

class CountingFlate final : public com::QKComObject<CountingFlate, IFilterRegistry> {
 public:
  static const com::QKInterfaceMapEntry* InterfaceMap() {
    static const com::QKInterfaceMapEntry map[] = {
        QK_INTERFACE_ENTRY(CountingFlate, IFilterRegistry, IID_IFilterRegistry), QK_INTERFACE_MAP_END};
    return map;
  }
  explicit CountingFlate(DecodeCount* count) : count_(count) {}
  STDMETHODIMP CreateDecoder(PdfAtom, IFilterReader** out) override {
    *out = nullptr;
    Held<FilterRegistry> builtins(FilterRegistry::Create());
    IFilterReader* inner = nullptr;
    if (!builtins.p || FAILED(builtins.p->CreateDecoder(PdfAtoms::FlateDecode, &inner)) || !inner) return E_FAIL;
    *out = com::QKCreate<CountingFlateReader>(inner, count_);
    if (*out) return S_OK;
    inner->Release();
    return E_OUTOFMEMORY;
  }
  STDMETHODIMP CreateEncoder(PdfAtom, IFilterWriter** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }

 private:
  DecodeCount* count_;
};

// Counts the Flate decodes of its lifetime.
struct CountedFlate {
  CountedFlate() {
    FilterFactories::Instance().RegisterBuiltins();
    Held<CountingFlate> factory(com::QKCreate<CountingFlate>(&count));
    registered = SUCCEEDED(FilterFactories::Instance().RegisterFilter(PdfAtoms::FlateDecode, factory.p, 0));
  }
  ~CountedFlate() {
    if (registered) FilterFactories::Instance().UnregisterFilter(PdfAtoms::FlateDecode);
  }
  DecodeCount count;
  bool registered = false;
};

// A damaged file whose stream Length names a member of an object stream that decodes to 256 MB, the
// member listed far into the zeros: the scan's search for that Length decodes no more than a budget the
// size of the file allows, whatever the members say, and still finds the Length that comes first.
TEST(DocumentByteSources, ScanLengthSearchDecodesWithinItsBudget) {
  const std::string pairs = "6 0 7 " + std::to_string(int64_t{200} << 20) + " ";
  const std::string once = PrefixThenZeros(pairs + "4 ", 16);
  const std::string twice = Deflated(once);
  for (const char* filters : {"/FlateDecode", "[/FlateDecode /FlateDecode]"}) {
    SCOPED_TRACE(filters);
    const std::string& stored = filters[0] == '[' ? twice : once;
    std::string text = "%PDF-1.5\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                       "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n"
                       "3 0 obj << /Length 6 0 R >>\nstream\nabcd\nendstream\nendobj\n";
    text += "5 0 obj << /Type /ObjStm /N 2 /First " + std::to_string(pairs.size()) + " /Filter " + filters +
            " /Length " + std::to_string(stored.size()) + " >>\nstream\n" + stored + "\nendstream endobj\n";
    text += "trailer << /Root 1 0 R /Size 8 >>\nstartxref\n0\n%%EOF\n";
    io::MemoryStream stream;
    stream.Open(text.data(), static_cast<int64_t>(text.size()), io::kAccessRead);
    PdfDocument* doc = PdfDocument::Create();
    doc->AttachSource(&stream, 0);
    {
      // Both Flate layers are counted (the outer one's output is the stored text of the inner one),
      // and a decoder hands out whole blocks past where the reading stops.
      CountedFlate flate;
      ASSERT_TRUE(flate.registered);
      FileScan set;
      EXPECT_TRUE(SUCCEEDED(set.Scan(doc)));
      EXPECT_GT(flate.count.bytes, 0u);
      EXPECT_LE(flate.count.bytes, 2 * text.size() + ScanBudget::kDecodeAllowance + (64 << 10));
    }
    doc->Release();
    OpenedDocument d(text);
    ASSERT_EQ(d.status, S_OK);
    EXPECT_EQ(test::StreamData(d.doc, 3), "abcd");
  }
}


// Every hostile shape the scan pays for at once: strings left open that run over the rest of the file,
// values read again after them, a Length number defined again and again for many streams, and an object
// stream whose members say the Length lies 200 MB into its zeros. However they mix, the scan reads and
// decodes its pass and no more than its one budget, counted at the file's stream; without the shapes the
// budget is not touched.
TEST(DocumentByteSources, ScanStaysWithinOneBudget) {
  FilterFactories::Instance().RegisterBuiltins();
  const std::string pairs = "6 0 7 " + std::to_string(int64_t{200} << 20) + " ";
  const std::string bomb = PrefixThenZeros(pairs + "4 ", 16);
  auto make = [&](bool hostile) {
    std::string text = "%PDF-1.5\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                       "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n";
    uint32_t number = 10;
    for (int i = 0; i < 1500; ++i) {
      text += std::to_string(number++) + " 0 obj << /Length " + (hostile ? "6 0 R" : "4") +
              " >>\nstream\nabcd\nendstream\nendobj\n";
      text += hostile ? "6 0 obj 77777 endobj\n" : std::to_string(number++) + " 0 obj 77777 endobj\n";
      for (int k = 0; k < 12; ++k) text += std::to_string(number++) + " 0 obj [1 2 3 /Filler] endobj\n";
      if (hostile && i % 25 == 0) text += std::to_string(number++) + " 0 obj [(open /Filler]\nendobj\n";
    }
    if (hostile)
      text += "5 0 obj << /Type /ObjStm /N 2 /First " + std::to_string(pairs.size()) +
              " /Filter /FlateDecode /Length " + std::to_string(bomb.size()) + " >>\nstream\n" + bomb +
              "\nendstream endobj\n";
    return text + "trailer << /Root 1 0 R /Size " + std::to_string(number) + " >>\nstartxref\n0\n%%EOF\n";
  };
  int64_t plainReads = 0;
  for (const bool hostile : {false, true}) {
    SCOPED_TRACE(hostile ? "hostile" : "plain");
    const std::string text = make(hostile);
    const int64_t size = static_cast<int64_t>(text.size());
    io::MemoryStream memory;
    memory.Open(const_cast<char*>(text.data()), size, io::kAccessRead);
    auto count = std::make_shared<ReadCounts>();
    CountingStream counted(memory.Clone(nullptr), count);
    PdfDocument* doc = PdfDocument::Create();
    doc->AttachSource(&counted, 0);
    {
      CountedFlate flate;
      ASSERT_TRUE(flate.registered);
      FileScan scan;
      EXPECT_TRUE(SUCCEEDED(scan.Scan(doc)));
      const int64_t decoded = static_cast<int64_t>(flate.count.bytes);
      if (!hostile) {
        EXPECT_EQ(decoded, 0);
        plainReads = count->bytes;
      } else {
        // The shapes ask for far more than the budget: what was read and decoded beyond a plain file's
        // pass is what it paid for.
        EXPECT_GT(count->bytes + decoded - plainReads, ScanBudget::For(size) / 2);
        EXPECT_LE(count->bytes + decoded, 2 * plainReads + ScanBudget::For(size))
            << "read " << count->bytes << " decoded " << decoded << " size " << size;
      }
    }
    doc->Release();
  }
}

// ------------------------------------------------------------------------------ members read in one pass

// Object stream 5 (Flate) of the given pairs and members' data, holding objects 10 to 10 + count - 1.
std::string MemberStreamFile(const std::string& pairs, const std::string& data, uint32_t count) {
  const std::string packed = Deflated(pairs + data);
  std::string text = "%PDF-1.5\n";
  const size_t catalogAt = text.size();
  text += "1 0 obj << /Type /Catalog >> endobj\n";
  const size_t streamAt = text.size();
  text += "5 0 obj << /Type /ObjStm /N " + std::to_string(count) + " /First " + std::to_string(pairs.size()) +
          " /Filter /FlateDecode /Length " + std::to_string(packed.size()) + " >>\nstream\n" + packed +
          "\nendstream endobj\n";
  auto row = [](int type, size_t f2, uint32_t f3) {
    return std::string{static_cast<char>(type), static_cast<char>(f2 >> 16), static_cast<char>(f2 >> 8),
                       static_cast<char>(f2), static_cast<char>(f3 >> 8), static_cast<char>(f3)};
  };
  const size_t xrefAt = text.size();
  std::string rows = row(0, 0, 0xFFFF) + row(1, catalogAt, 0) + row(0, 0, 0) + row(0, 0, 0) + row(1, xrefAt, 0) +
                     row(1, streamAt, 0);
  for (int n = 6; n < 10; ++n) rows += row(0, 0, 0);
  for (uint32_t i = 0; i < count; ++i) rows += row(2, 5, i);
  text += "4 0 obj " +
          StreamObjectText("/Type /XRef /Size " + std::to_string(10 + count) + " /W [1 3 2] /Root 1 0 R", rows) +
          " endobj\n";
  text += "startxref\n" + std::to_string(xrefAt) + "\n%%EOF\n";
  return text;
}

// The pairs text for members 10, 11, ... at the given offsets, listed in the given order of members.
std::string PairsAt(const std::vector<size_t>& offsets, const std::vector<size_t>& order = {}) {
  std::string pairs;
  for (size_t k = 0; k < offsets.size(); ++k) {
    const size_t i = order.empty() ? k : order[k];
    pairs += std::to_string(10 + i) + " " + std::to_string(offsets[i]) + " ";
  }
  return pairs;
}

std::string Repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

#ifdef QK_QPDF
// Object n of the file as qpdf shows it, with the blanks inside brackets that qpdf writes taken out.
std::string QpdfValue(const std::filesystem::path& file, const std::filesystem::path& out, uint32_t n) {
  const std::string command = std::string(QK_QPDF) + " --show-object=" + std::to_string(n) + " '" + file.string() +
                              "' > '" + out.string() + "' 2>/dev/null";
  (void)std::system(command.c_str());
  std::ifstream read(out, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(read)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string tidy;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' && ((!tidy.empty() && tidy.back() == '[') || (i + 1 < text.size() && text[i + 1] == ']')))
      continue;
    tidy += text[i];
  }
  return tidy;
}
#endif

// Whatever the members of an object stream hold (offsets in any order, past the end, inside other
// members, in padding before, between or after the values, many of them), loading every object
// decodes the stream once and pulls no byte twice; each member is read at its own offset, as qpdf
// reads it. A member inside another one that starts further back than the decoded-data source's
// look-back is lost rather than decoded again.
TEST(DocumentByteSources, ObjectStreamMembersDecodedOnce) {
  struct Shape {
    std::string name;
    std::string pairs;
    std::string data;
    std::vector<std::string> values;  // of 10, 11, ...; "" for one not compared
    bool asQpdf;                      // qpdf reads the same values
  };
  std::vector<Shape> shapes;
  const std::string three = "(a) (bb) [12]";
  shapes.push_back({"in order", PairsAt({0, 4, 9}), three, {"(a)", "(bb)", "[12]"}, true});
  shapes.push_back({"listed backwards", PairsAt({0, 4, 9}, {2, 1, 0}), three, {"(a)", "(bb)", "[12]"}, true});
  shapes.push_back({"an offset past the end", PairsAt({0, 99, 4}), three, {"(a)", "null", "(bb)"}, true});
  shapes.push_back({"members inside another", PairsAt({0, 3, 3, 8}), "[1 2 3] (x)", {"[1 2 3]", "2", "2", "(x)"},
                    true});
  shapes.push_back({"members inside a dictionary", PairsAt({0, 3, 6}), "<< /A [1 2] /B (s) >>",
                    {"<< /A [1 2] /B (s) >>", "/A", "[1 2]"}, true});
  const std::string zeros(60, '\0');
  shapes.push_back({"into padding to the end of the stream", PairsAt({0, 6, 20, 40, 63}), "(a)" + zeros,
                    {"(a)", "null", "null", "null", "null"}, true});
  shapes.push_back({"into padding before a value", PairsAt({0, 6, 20, 62, 63}), "(a)" + zeros + "(tail)",
                    {"(a)", "(tail)", "(tail)", "(tail)", "(tail)"}, true});
  shapes.push_back({"into white space of every kind", PairsAt({0, 5, 40, 63}),
                    "(a)" + Repeated(std::string(" \t\r\n\f\0", 6), 10) + "[7]", {"(a)", "[7]", "[7]", "[7]"}, true});
  const std::string commented = "(a) % x (y)\n(b)";
  shapes.push_back({"before and inside a comment", PairsAt({0, 3, commented.find("(y)")}), commented,
                    {"(a)", "(b)", "(y)"}, true});
  // The first member runs on past the tokenizer's window over the next one.
  const std::string ones = "[" + Repeated("1 ", 3000) + "]";
  shapes.push_back({"inside a member longer than a window", PairsAt({0, 2, 5000, ones.size() + 1}), ones + " (z)",
                    {"", "1", "1", "(z)"}, true});
  // 1.2 MB: the second member starts further back than the bytes kept.
  const std::string longOnes = "[" + Repeated("1 ", 600000) + "]";
  shapes.push_back({"inside a member longer than the look-back", PairsAt({0, 2, longOnes.size() + 1}),
                    longOnes + " (z)", {"", "null", "(z)"}, false});
  // Many members: values of their own, and all in a megabyte of padding after the last value.
  {
    std::string data;
    std::vector<size_t> offsets;
    std::vector<std::string> values;
    for (int i = 0; i < 400; ++i) {
      offsets.push_back(data.size());
      values.push_back("(m" + std::to_string(i) + ")");
      data += values.back() + " ";
    }
    std::vector<size_t> reversed;
    for (size_t i = offsets.size(); i-- > 0;) reversed.push_back(i);
    shapes.push_back({"400 members listed backwards", PairsAt(offsets, reversed), data, values, false});
    const size_t padding = 1u << 20;
    offsets.clear();
    values.assign(400, "null");
    for (int i = 0; i < 400; ++i) offsets.push_back(3 + (padding / 400) * i + static_cast<size_t>(i % 7));
    values[0] = "(a)";
    offsets[0] = 0;
    shapes.push_back({"400 members in a megabyte of padding", PairsAt(offsets), "(a)" + std::string(padding, '\0'),
                      values, false});
  }

#ifdef QK_QPDF
  qk::test::TempFolder folder;
  const std::filesystem::path file = std::filesystem::path(folder.Text()) / "members.pdf";
  const std::filesystem::path shown = std::filesystem::path(folder.Text()) / "shown.txt";
#endif
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const uint32_t count = static_cast<uint32_t>(shape.values.size());
    const std::string text = MemberStreamFile(shape.pairs, shape.data, count);
    std::vector<std::string> ours;
    {
      CountedFlate counted;
      ASSERT_TRUE(counted.registered);
      OpenedDocument d(text);
      ASSERT_EQ(d.status, S_OK);
      for (uint32_t i = 0; i < count; ++i) ours.push_back(d.Value(10 + i));
      EXPECT_EQ(counted.count.passes, 1);
      EXPECT_LE(counted.count.bytes, shape.pairs.size() + shape.data.size());
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (shape.values[i].empty()) continue;
      EXPECT_EQ(ours[i], shape.values[i]) << 10 + i;
    }
#ifdef QK_QPDF
    if (!shape.asQpdf) continue;
    std::ofstream(file, std::ios::binary) << text;
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(ours[i], QpdfValue(file, shown, 10 + i)) << 10 + i;
#endif
  }
}

// A member that starts inside the value of the member before it, a given distance before the end of
// that value, is read again from the kept bytes up to the look-back (a megabyte) as qpdf reads it, and
// beyond it is lost (null, its load failed) where qpdf still reads it, whatever the value is made of
// (many small tokens, one long string, white space, comments); the stream is decoded once.
TEST(DocumentByteSources, ObjectStreamMembersUpToTheLookBack) {
  constexpr int64_t kBack = kObjectStreamLookBack;
  const int64_t distances[] = {1024,   4096,   65535,       65536,    65537, 66000,         131073,
                               200000, 524288, kBack - 4096, kBack - 1, kBack, kBack + 1, kBack + 4096,
                               kBack + 65536};
  // Fills a value's tail of the given length.
  struct Fill {
    const char* name;
    std::string (*text)(size_t length);
  };
  const Fill fills[] = {
      {"small tokens", [](size_t n) { return Repeated("1 ", n / 2) + std::string(n % 2, ' '); }},
      {"one long string", [](size_t n) { return " (" + std::string(n - 3, 'x') + ")"; }},
      {"white space", [](size_t n) { return Repeated(" \r\n\t\f", n / 5) + std::string(n % 5, ' '); }},
      {"comments", [](size_t n) { return Repeated("% comment\n", n / 10) + std::string(n % 10, '\n'); }},
  };
  const std::string marker = "(marker)";
#ifdef QK_QPDF
  qk::test::TempFolder folder;
  const std::filesystem::path file = std::filesystem::path(folder.Text()) / "lookback.pdf";
  const std::filesystem::path shown = std::filesystem::path(folder.Text()) / "shown.txt";
#endif
  size_t rotation = 0;
  for (const int64_t distance : distances) {
    const bool edge = distance == kBack || distance == kBack + 1;
    for (size_t f = 0; f < std::size(fills); ++f) {
      // Each fill at the edge of the look-back; elsewhere one of the quicker ones in turn.
      if (!edge && f != 1 + rotation % (std::size(fills) - 1)) continue;
      SCOPED_TRACE(std::to_string(distance) + ", " + fills[f].name);
      const std::string head = "[ (before) ";
      const std::string array =
          head + marker + fills[f].text(static_cast<size_t>(distance) - marker.size() - 1) + "]";
      ASSERT_EQ(static_cast<int64_t>(array.size() - head.size()), distance);
      const std::string data = array + " (after)";
      // Listed backwards, so that the table does not give the reading order.
      const std::string text =
          MemberStreamFile(PairsAt({0, head.size(), array.size() + 1}, {2, 1, 0}), data, 3);
      const bool kept = distance <= kBack;
      {
        CountedFlate counted;
        ASSERT_TRUE(counted.registered);
        OpenedDocument d(text);
        ASSERT_EQ(d.status, S_OK);
        HRESULT status = S_OK;
        EXPECT_EQ(d.Value(11, &status), kept ? marker : "null");
        EXPECT_EQ(SUCCEEDED(status), kept);
        EXPECT_EQ((d.doc->DamageFlags() & kDamageObjectLoadFailed) != 0, !kept);
        EXPECT_EQ(d.Value(12), "(after)");
        EXPECT_EQ(counted.count.passes, 1);
      }
#ifdef QK_QPDF
      // qpdf holds the whole decoded stream, and reads the member at any distance.
      std::ofstream(file, std::ios::binary) << text;
      EXPECT_EQ(QpdfValue(file, shown, 11), marker);
#endif
    }
    ++rotation;
  }
}

// The object stream of 2 GB of ObjectStreamThatDecodesToGigabytes: making an object and saving an update
// decode only as far as the members, as reading every object does. Member 4 names 6, a missing object
// above the table, which the new object does not take.
TEST(DocumentByteSources, UpdateReadsAnObjectStreamOfGigabytesOnlyToItsMembers) {
  const std::string values = "<< /Type /Catalog /Pages 3 0 R >> << /Type /Pages /Kids [] /Count 0 >> [6 0 R]";
  const std::string pairs =
      "2 0 3 " + std::to_string(values.find("<< /Type /Pages")) + " 4 " + std::to_string(values.find("[6")) + " ";
  const std::string text = GigabyteMembersFile(pairs, values, false);
  CountedFlate counted;
  ASSERT_TRUE(counted.registered);
  OpenedDocument d(text);
  ASSERT_EQ(d.status, S_OK);
  PdfObjectPtr catalog(d.doc->GetObject(2));
  PdfObjectPtr made(d.doc->CreateIndirectObject(kPdfDictionary));
  ASSERT_TRUE(catalog && made);
  EXPECT_EQ(made->ObjectNumber(), 7);
  ASSERT_TRUE(catalog->SetEntry(made.Get(), PdfAtoms::Info));
  catalog->MarkModified();
  std::string saved;
  ASSERT_EQ(test::SaveIntoText(d.doc, true, false, &saved), S_OK);
  EXPECT_LT(counted.count.bytes, 64u << 20);
  OpenedDocument back(saved);
  ASSERT_EQ(back.status, S_OK);
  EXPECT_EQ(back.Value(4), "[null]");
  EXPECT_NE(back.Value(2).find("/Info 7 0 R"), std::string::npos) << back.Value(2);
}

// The object stream of 2 GB again, with a member listed far into its zeros: reading that member (alone,
// or with every object for a new object's number and an update) decodes no more than a budget the size of
// the file allows; the member reads as null and the members before it as they are.
TEST(DocumentByteSources, MemberFarIntoTheDataDecodesWithinABudget) {
  const std::string values = "<< /Type /Catalog /Pages 3 0 R >> << /Type /Pages /Kids [] /Count 0 >> ";
  const std::string pairs = "2 0 3 " + std::to_string(values.find("<< /Type /Pages")) + " 4 " +
                            std::to_string(int64_t{1} << 30) + " ";
  const std::string text = GigabyteMembersFile(pairs, values, false);
  // Both Flate stages count; the budget bounds the inner one's output.
  const uint64_t bound = 2 * static_cast<uint64_t>(ScanBudget::For(static_cast<int64_t>(text.size()))) + (16u << 20);
  for (const bool update : {false, true}) {
    SCOPED_TRACE(update ? "update" : "member alone");
    CountedFlate counted;
    ASSERT_TRUE(counted.registered);
    OpenedDocument d(text);
    ASSERT_EQ(d.status, S_OK);
    if (!update) {
      HRESULT status = S_OK;
      EXPECT_EQ(d.Value(4, &status), "null");
      EXPECT_TRUE(FAILED(status));
    } else {
      PdfObjectPtr catalog(d.doc->GetObject(2));
      PdfObjectPtr made(d.doc->CreateIndirectObject(kPdfDictionary));
      ASSERT_TRUE(catalog && made);
      EXPECT_EQ(made->ObjectNumber(), 6);
      ASSERT_TRUE(catalog->SetEntry(made.Get(), PdfAtoms::Info));
      catalog->MarkModified();
    }
    EXPECT_LT(counted.count.bytes, bound);
    EXPECT_EQ(d.Value(3), "<< /Count 0 /Kids [] /Type /Pages >>");
  }
}

// A valid object stream that compresses well decodes to more than the file's budget: its members are
// read however far in they lie, since one filter cannot have made gigabytes of so few stored bytes.
TEST(DocumentByteSources, WellCompressedMembersBeyondTheFilesBudgetAreRead) {
  const std::string values = "<< /Type /Catalog /Pages 3 0 R >> << /Type /Pages /Kids [] /Count 0 >> ";
  std::string filler;
  // Dictionaries that repeat every thousand, as the pages of a long uniform document do: about 150:1.
  for (uint32_t k = 0; filler.size() < (size_t{40} << 20); ++k)
    filler += "<< /K " + std::to_string(k % 1000) + " >>\n";
  const std::string member = "(far)";
  const std::string pairs = "2 0 3 " + std::to_string(values.find("<< /Type /Pages")) + " 4 " +
                            std::to_string(values.size() + filler.size()) + " ";
  const std::string text = ObjectStreamFile(pairs, Deflated(pairs + values + filler + member), "/FlateDecode", false);
  ASSERT_GT(pairs.size() + values.size() + filler.size(),
            static_cast<size_t>(ScanBudget::For(static_cast<int64_t>(text.size()))));

  OpenedDocument d(text);
  ASSERT_EQ(d.status, S_OK);
  HRESULT status = E_FAIL;
  EXPECT_EQ(d.Value(4, &status), member);
  EXPECT_EQ(status, S_OK);
  EXPECT_EQ(d.Value(3), "<< /Count 0 /Kids [] /Type /Pages >>");
}

}  // namespace
}  // namespace qk::pdf
