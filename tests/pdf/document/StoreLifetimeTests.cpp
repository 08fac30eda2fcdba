// Stream data kept in the temporary block store belong to their readers: a stream a caller holds reads
// them after its document closed its file or went away; raw data handed to SetData and records an
// offload replaces go back to the store when their last reader lets go, and not before; readers on
// several threads share the store with an offload running beside them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "PdfFileBuilder.h"
#include "io/MemoryStreams.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/document/StoreRecordStream.h"
#include "pdf/document/TempBlockStore.h"
#include "pdf/filters/StreamObjects.h"
#include "support/FailAllocations.h"
#include "support/StringStream.h"

namespace qk::pdf {
namespace {

using test::PdfFileBuilder;
using test::SetStreamBytes;
using test::StreamObjectText;

constexpr uint32_t kRawStore = 0x1000;  // SetData keeps the caller's bytes as they are

std::string TwoStreamFile() {
  PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R >>")
      .Object(2, "<< /Type /Pages /Kids [] /Count 0 >>")
      .Object(3, StreamObjectText("/Kind /Content", "file stream three"))
      .Object(4, StreamObjectText("/Kind /Content", "file stream four"))
      .Table("/Root 1 0 R");
  return b.text;
}

// Bytes that span several blocks of the store, different for each seed.
std::string Pattern(size_t n, int seed) {
  std::string text(n, '\0');
  for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>((i * 7 + i / 251 + seed * 13) & 0xFF);
  return text;
}

bool SetRawData(PdfObject* stream, const std::string& data) {
  qk::test::StringStream in(data);
  return stream->SetData(&in, nullptr, nullptr, kRawStore) == S_OK;
}

// The stream's data, read without asking its document.
std::string HeldData(PdfObject* stream) {
  io::GrowableMemoryStream data;
  if (io::Failed(data.Open()) || FAILED(ReadStreamDataTo(stream, &data, kDecodedBytes, 0, nullptr)))
    return "<failed>";
  return std::string(reinterpret_cast<const char*>(data.GetBuffer()), static_cast<size_t>(data.GetSize()));
}

// The rest of a reader's data; "<failed>" when it reports a failure.
std::string ReadRest(IFilterReader* reader) {
  std::string out;
  char piece[4096];
  for (;;) {
    uint32_t got = 0;
    const HRESULT hr = reader->Read(piece, sizeof piece, &got);
    if (hr == kFilterEndOfData) return out;
    if (FAILED(hr)) return "<failed>";
    out.append(piece, got);
  }
}

std::string ReadWhole(io::IoStream* stream) {
  std::string bytes(static_cast<size_t>(stream->GetSize()), '\0');
  int64_t read = 0;
  if (io::Failed(stream->Seek(io::kSeekSet, 0)) ||
      io::Failed(stream->Read(bytes.data(), static_cast<int64_t>(bytes.size()), read)))
    return "<failed>";
  bytes.resize(static_cast<size_t>(read));
  return bytes;
}

bool ReadsFromTheStore(PdfObject* stream) {
  const StreamBody* body = StreamBodyOf(stream);
  return body && body->store && body->store->GetKind() == StoreRecordStream::kKind;
}

// An object added so that the offload has something new to write.
bool AddObject(PdfDocument* doc) { return static_cast<bool>(PdfObjectPtr(doc->CreateIndirectObject(kPdfInteger))); }

// True when no more than used blocks of the store's first chunk are taken: a chain of all the others
// fits without the file growing. (A false answer grows the file for good.)
bool AtMostUsed(PdfDocument* doc, int64_t used) {
  TempBlockStore* store = nullptr;
  int64_t probe = -1;
  if (FAILED(doc->GetTempStore(&store)) || store->Size() != kStoreChunk ||
      FAILED(store->Allocate((kStoreDataBlocks - used) * kStoreBlock, &probe)))
    return false;
  const bool fits = store->Size() == kStoreChunk;
  store->Free(probe);
  return fits;
}

// How the held stream came to read its data from the store.
enum class Origin { kOffloadedWhileHeld, kLoadedFromTheStore, kSetDataRaw };
enum class End { kCloseFile, kDestroy };

// Object 3 of the document, reading data from the store as origin says; null on failure.
PdfObject* HeldStoreStream(PdfDocument* doc, Origin origin, const std::string& data) {
  PdfObjectPtr stream(doc->GetObject(3));
  if (!stream || !stream->Loaded()) return nullptr;
  switch (origin) {
    case Origin::kOffloadedWhileHeld:
      if (!SetStreamBytes(stream.Get(), data) || !AddObject(doc) || doc->SwapOutObjects(nullptr) != S_OK)
        return nullptr;
      break;
    case Origin::kLoadedFromTheStore:
      if (!SetStreamBytes(stream.Get(), data) || !AddObject(doc)) return nullptr;
      stream.Reset();
      if (doc->SwapOutObjects(nullptr) != S_OK) return nullptr;
      stream.Reset(doc->GetObject(3));
      if (!stream || !stream->Loaded()) return nullptr;
      break;
    case Origin::kSetDataRaw:
      if (!SetRawData(stream.Get(), data)) return nullptr;
      break;
  }
  return stream.Detach();
}

// A reader opened on a held stream and a clone of the stream's data (what readers read through) go on
// reading after the document closed its file; the clone also after the document is gone. The stream
// itself, without its document, answers an error.
TEST(StoreLifetime, HeldStreamsReadTheirDataAfterTheDocumentLetsGo) {
  FilterFactories::Instance().RegisterBuiltins();
  const std::string source = TwoStreamFile();
  const struct {
    const char* name;
    Origin origin;
  } origins[] = {{"offloaded while held", Origin::kOffloadedWhileHeld},
                 {"loaded from the store", Origin::kLoadedFromTheStore},
                 {"raw SetData", Origin::kSetDataRaw}};
  for (const auto& c : origins) {
    for (const End end : {End::kCloseFile, End::kDestroy}) {
      SCOPED_TRACE(std::string(c.name) + (end == End::kCloseFile ? ", file closed" : ", document destroyed"));
      io::MemoryStream file;
      file.Open(const_cast<char*>(source.data()), static_cast<int64_t>(source.size()), io::kAccessRead);
      PdfDocument* doc = PdfDocument::Create();
      OpenOptions options;
      ASSERT_EQ(doc->Open(&file, options), S_OK);
      const std::string data = Pattern(3000, static_cast<int>(c.origin));
      PdfObjectPtr held(HeldStoreStream(doc, c.origin, data));
      ASSERT_TRUE(held);
      ASSERT_TRUE(ReadsFromTheStore(held.Get()));
      io::IoStream* clone = StreamBodyOf(held.Get())->store->Clone();
      ASSERT_NE(clone, nullptr);
      IFilterReader* reader = nullptr;
      if (end == End::kCloseFile) {
        // A reader holds the document's access lock: it is the document's own until released.
        ASSERT_EQ(OpenRewoundStreamReader(held.Get(), &reader, 0, kDecodedBytes), S_OK);
        doc->CloseFile();
      } else {
        doc->Release();
        doc = nullptr;
      }
      if (reader) {
        EXPECT_TRUE(ReadRest(reader) == data);
        reader->Release();
      }
      EXPECT_NE(ReadWhole(clone).find(data), std::string::npos);
      delete clone;
      const std::string direct = HeldData(held.Get());
      EXPECT_TRUE(direct == data || direct == "<failed>") << direct.size();
      held.Reset();
      if (doc) doc->Release();
    }
  }
}

// A named store file is the document's to keep or delete when it lets go: held streams then answer a
// read error rather than read a file the next store of that name may be using.
TEST(StoreLifetime, HeldStreamsOfANamedStoreFailCleanlyAfterClose) {
  FilterFactories::Instance().RegisterBuiltins();
  test::OpenedDocument d(TwoStreamFile());
  ASSERT_EQ(d.status, S_OK);
  d.doc->SetTempStoreOptions(PdfDocument::kTempStoreFixedName);
  PdfObjectPtr held(HeldStoreStream(d.doc, Origin::kSetDataRaw, Pattern(1000, 1)));
  ASSERT_TRUE(held && ReadsFromTheStore(held.Get()));
  io::IoStream* clone = StreamBodyOf(held.Get())->store->Clone();
  ASSERT_NE(clone, nullptr);
  IFilterReader* reader = nullptr;
  ASSERT_EQ(OpenRewoundStreamReader(held.Get(), &reader, 0, kDecodedBytes), S_OK);
  d.doc->CloseFile();
  EXPECT_EQ(ReadRest(reader), "<failed>");
  reader->Release();
  EXPECT_EQ(ReadWhole(clone), "<failed>");
  delete clone;
}

TEST(StoreLifetime, ReplacedRawDataGoBackToTheStore) {
  FilterFactories::Instance().RegisterBuiltins();
  PdfDocument* doc = PdfDocument::Create();
  ASSERT_EQ(doc->InitNew(), S_OK);
  PdfObjectPtr stream(doc->CreateIndirectObject(kPdfStream));
  // 5000 bytes take 20 blocks; 60 such chains would not fit one chunk.
  constexpr int64_t kChain = 20;
  ASSERT_TRUE(stream && SetRawData(stream.Get(), Pattern(5000, 0)));
  const int64_t once = test::NextStoreChain(doc);
  EXPECT_EQ(once, kStoreHeader + kChain * kStoreBlock);
  for (int i = 1; i <= 60; ++i) ASSERT_TRUE(SetRawData(stream.Get(), Pattern(5000, i))) << i;
  EXPECT_TRUE(AtMostUsed(doc, kChain));

  // A clone keeps replaced data readable (the chain is not handed out again); they go back when it
  // closes.
  io::IoStream* clone = StreamBodyOf(stream.Get())->store->Clone();
  ASSERT_NE(clone, nullptr);
  ASSERT_TRUE(SetRawData(stream.Get(), Pattern(5000, 100)));
  ASSERT_TRUE(SetRawData(stream.Get(), Pattern(5000, 101)));
  EXPECT_TRUE(ReadWhole(clone).substr(0, 5000) == Pattern(5000, 60));
  delete clone;
  EXPECT_TRUE(AtMostUsed(doc, kChain));
  EXPECT_TRUE(HeldData(stream.Get()) == Pattern(5000, 101));
  // Empty data give the chain back too.
  ASSERT_TRUE(SetRawData(stream.Get(), ""));
  EXPECT_TRUE(AtMostUsed(doc, 0));
  stream.Reset();
  doc->Release();
}

// An offload that replaces a record frees it only after the readers of the old data let go.
TEST(StoreLifetime, ARecordAnOffloadReplacesStaysReadableForItsReaders) {
  test::OpenedDocument d(TwoStreamFile());
  ASSERT_EQ(d.status, S_OK);
  const std::string first = Pattern(3000, 1);
  PdfObjectPtr held(HeldStoreStream(d.doc, Origin::kOffloadedWhileHeld, first));
  ASSERT_TRUE(held && ReadsFromTheStore(held.Get()));
  io::IoStream* old = StreamBodyOf(held.Get())->store->Clone();
  ASSERT_NE(old, nullptr);
  const std::string before = ReadWhole(old);
  ASSERT_NE(before.find(first), std::string::npos);
  const int64_t size = StreamBodyOf(held.Get())->length;
  // The object changes and leaves memory again, several times: the freed blocks would be reused.
  for (int round = 2; round < 8; ++round) {
    ASSERT_TRUE(SetStreamBytes(held.Get(), Pattern(3000, round)));
    ASSERT_TRUE(AddObject(d.doc));
    ASSERT_EQ(d.doc->SwapOutObjects(nullptr), S_OK);
    EXPECT_TRUE(HeldData(held.Get()) == Pattern(3000, round));
  }
  EXPECT_EQ(size, 3000);
  EXPECT_TRUE(ReadWhole(old) == before);
  delete old;
}

// Memory runs out while a stream loads from the store and is read after the document closed.
TEST(StoreLifetime, LoadingFromTheStoreUnderAllocationFailures) {
  const std::string data = Pattern(3000, 7);
  for (AllocationFailures mode : qk::test::kFailureModes) {
    const int64_t trials = qk::test::WalkAllocationFailures([&](int64_t n) {
      test::OpenedDocument d(TwoStreamFile());
      PdfObjectPtr stream(d.doc->GetObject(3));
      EXPECT_TRUE(stream && stream->Loaded() && SetStreamBytes(stream.Get(), data) && AddObject(d.doc));
      stream.Reset();
      EXPECT_EQ(d.doc->SwapOutObjects(nullptr), S_OK);
      PdfObject* loaded = nullptr;
      std::string read;
      return qk::test::RunTrial(
          n, mode,
          [&] {
            IFilterReader* reader = nullptr;
            if (FAILED(d.doc->LoadObject(3, &loaded)) ||
                FAILED(OpenRewoundStreamReader(loaded, &reader, 0, kDecodedBytes)))
              return false;
            d.doc->CloseFile();
            read = ReadRest(reader);
            reader->Release();
            return read == data;
          },
          [&](bool failed, bool ok) {
            EXPECT_TRUE(ok || failed) << n << " " << read.size();
            if (loaded) loaded->Release();
          });
    });
    EXPECT_GT(trials, 3);
  }
}

// Two threads read two streams' data from the store while a third changes other objects, offloads
// them and saves.
TEST(StoreConcurrency, ReadersShareTheStoreWithAnOffload) {
  test::OpenedDocument d(TwoStreamFile());
  ASSERT_EQ(d.status, S_OK);
  const std::string data[2] = {Pattern(20000, 3), Pattern(30000, 4)};
  for (uint32_t i = 0; i < 2; ++i) {
    PdfObjectPtr s(d.doc->GetObject(3 + i));
    ASSERT_TRUE(s && s->Loaded() && SetStreamBytes(s.Get(), data[i]));
  }
  ASSERT_TRUE(AddObject(d.doc));
  ASSERT_EQ(d.doc->SwapOutObjects(nullptr), S_OK);
  PdfObjectPtr streams[2] = {PdfObjectPtr(d.doc->GetObject(3)), PdfObjectPtr(d.doc->GetObject(4))};
  io::IoStream* readers[2] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(streams[i] && streams[i]->Loaded() && ReadsFromTheStore(streams[i].Get()));
    readers[i] = StreamBodyOf(streams[i].Get())->store->Clone();
    ASSERT_NE(readers[i], nullptr);
  }
  std::vector<PdfObject*> changing;
  for (int i = 0; i < 20; ++i) {
    PdfObject* o = d.doc->CreateIndirectObject(kPdfStream);
    ASSERT_NE(o, nullptr);
    changing.push_back(o);
  }

  std::atomic<int> mismatches{0};
  auto read = [&](int i) {
    for (int round = 0; round < 200; ++round)
      if (ReadWhole(readers[i]).find(data[i]) == std::string::npos) ++mismatches;
  };
  std::thread first(read, 0), second(read, 1);
  std::thread writer([&] {
    for (int round = 0; round < 20; ++round) {
      for (size_t i = 0; i < changing.size(); ++i)
        if (!SetStreamBytes(changing[i], Pattern(1000 + i * 100, round))) ++mismatches;
      if (d.doc->SwapOutObjects(nullptr) != S_OK) ++mismatches;
      if (round % 5 == 4) {
        io::GrowableMemoryStream out;
        io::IoStream* slot = &out;
        PdfWriter save;
        save.stampMode = 0;
        if (out.Open() != io::kOk || save.Save(&slot, d.doc, SaveOptions{}, nullptr) != S_OK) ++mismatches;
      }
    }
  });
  first.join();
  second.join();
  writer.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (size_t i = 0; i < changing.size(); ++i) {
    EXPECT_TRUE(HeldData(changing[i]) == Pattern(1000 + i * 100, 19)) << i;
    changing[i]->Release();
  }
  for (io::IoStream* r : readers) delete r;
}

// A reader of a stream's data holds its document: released by everyone else, the document lives until
// the reader goes, and the reader reads to its end.
TEST(StoreLifetime, AReaderKeepsItsDocumentAlive) {
  std::string text = TwoStreamFile();
  io::MemoryStream file;
  ASSERT_EQ(file.Open(text.data(), static_cast<int64_t>(text.size()), io::kAccessRead), io::kOk);
  FilterFactories::Instance().RegisterBuiltins();
  PdfDocument* doc = PdfDocument::Create();
  OpenOptions options;
  ASSERT_EQ(doc->Open(&file, options), S_OK);
  IFilterReader* reader = nullptr;
  {
    PdfObjectPtr stream(doc->GetObject(3));
    ASSERT_TRUE(stream && stream->Loaded());
    ASSERT_EQ(OpenStreamReader(stream.Get(), &reader, kStreamReading, kDecodedBytes), S_OK);
  }
  doc->Release();
  EXPECT_EQ(ReadRest(reader), "file stream three");
  reader->Release();
}

}  // namespace
}  // namespace qk::pdf
