// The raw stored-data reader, the decrypting reader and the stream-data writer.
#include <gtest/gtest.h>

#include "MemoryStages.h"
#include "io/FileStreams.h"
#include "pdf/filters/StreamDataIo.h"
#include "support/FakeStreamDocument.h"
#include "support/TempFolder.h"
#include "support/XorStreamCipher.h"

namespace qk::pdf {
namespace {

// A temporary file deleted on close is named while it is open on Windows; on Linux it never has a name.
#ifdef _WIN32
constexpr int kNamedWhileOpen = 1;
#else
constexpr int kNamedWhileOpen = 0;
#endif

using testing::Bytes;
using testing::Decoded;
using testing::MemorySource;
using testing::RandomBytes;
using testing::ReadAll;
using testing::Ref;
using test::FakeStreamDocument;
using qk::test::TempFolder;
using test::XorStreamCipher;

// An IoStream whose reads fail with the given status after failAfter bytes.
class FailingStream final : public io::ReadOnlyStream {
 public:
  // Holds a stream that claims `size` bytes but delivers `failAfter` of them, so a reader bounds
  // its range by the full size and meets the failure in the middle of it.
  FailingStream(int64_t size, int64_t failAfter, io::Status failure) : size_(size), failAfter_(failAfter), failure_(failure) {}
  uint32_t GetAccessMode() const override { return io::kAccessRead; }
  int64_t GetSize() const override { return size_; }
  // Treats every origin other than the current position as absolute, and checks no bounds: a seek
  // past `failAfter_` succeeds, and the next Read reports the failure.
  io::Status Seek(int32_t origin, int64_t offset) override {
    position_ = origin == io::kSeekCurrent ? position_ + offset : offset;
    return io::kOk;
  }
  // A read that reaches `failAfter_` is cut short and still succeeds; the failure comes on the
  // next call, with `read` at 0. With `failAfter_` 30 and reads of 16, the calls give 16 bytes, 14
  // bytes, then the failure.
  io::Status Read(void* buffer, int64_t count, int64_t& read) override {
    read = 0;
    if (position_ >= failAfter_) return failure_;
    read = std::min(count, failAfter_ - position_);
    std::memset(buffer, 'x', static_cast<size_t>(read));
    position_ += read;
    return io::kOk;
  }
  int32_t GetKind() const override { return 99; }
  io::IoStream* Clone(io::Status* status) override { return nullptr; }

 private:
  int64_t size_;
  int64_t failAfter_;
  io::Status failure_;
};

// Builds a reader over `length` bytes at `offset`, taken from `source`, or from the document's
// file when `source` is null. The returned Ref takes over the creation reference. Callers pass a
// fresh clone as `source` and do not release it themselves.
Ref<IFilterReader> StoredReader(PdfStreamDocument* document, io::IoStream* source, int64_t offset, int64_t length) {
  StoredDataReader* reader = com::QKCreate<StoredDataReader>();
  // Attach succeeds even with a null document; that error shows up only at Reset.
  EXPECT_EQ(reader->Attach(document, source, offset, length), S_OK);
  return Ref<IFilterReader>(reader);
}

// The caller keeps from + n within b.size(); nothing is checked here.
Bytes Slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

// ---------------------------------------------------------------------------------- StoredDataReader

TEST(StoredDataReader, ReadsTheClampedRangeOfTheFileOrOfAStore) {
  const Bytes file = RandomBytes(1000, 1);
  // The start is clamped first and the length is then counted from the clamped start: offset -5
  // with length 10 gives bytes 0 to 9, not 0 to 4. Offset 990 with length 50 gives the 10 bytes
  // left before the end of the file at 1000. Negative lengths and starts at or past the end give
  // an empty range.
  struct Case {
    int64_t offset, length;
    size_t from, count;  // the expected slice
  } cases[] = {
      {0, 1000, 0, 1000},   {10, 20, 10, 20},  {990, 50, 990, 10},  // cut at the end
      {-5, 10, 0, 10},      // a negative offset starts at 0
      {0, 0, 0, 0},         {100, -7, 0, 0},   {1000, 5, 0, 0},     {5000, 5, 0, 0},
  };
  for (bool overStore : {false, true}) {
    for (const Case& c : cases) {
      FakeStreamDocument doc(&file);
      io::IoStream* store = overStore ? doc.SourceStream()->Clone() : nullptr;
      Ref<IFilterReader> reader = StoredReader(&doc, store, c.offset, c.length);
      ASSERT_EQ(reader->Reset(), S_OK);
      // Pieces of 7 do not divide the longer ranges evenly, so the last read has to stop at the
      // end of the range: 1000 bytes are 142 pieces and 6 bytes more.
      const Decoded d = ReadAll(reader.get(), 7);
      SCOPED_TRACE(::testing::Message() << "store " << overStore << " offset " << c.offset << " length " << c.length);
      EXPECT_EQ(d.status, kFilterEndOfData);
      EXPECT_EQ(d.bytes, Slice(file, c.from, c.count));
      // Cutting a range to the file is not an error, so it must leave the document unmarked.
      EXPECT_EQ(doc.damage, 0u);
    }
  }
}

TEST(StoredDataReader, HoldsTheAccessLockForItsLifeAndReadsUnderTheCriticalSection) {
  const Bytes file = RandomBytes(100, 2);
  FakeStreamDocument doc(&file);
  {
    // The inner block releases the reader before the lock count is checked again below.
    Ref<IFilterReader> reader = StoredReader(&doc, nullptr, 0, 100);
    EXPECT_EQ(doc.accessLocks, 1);
    ASSERT_EQ(reader->Reset(), S_OK);
    // Taken after Reset, so the rise checked below can come only from Read itself.
    const int before = doc.criticalEntries;
    uint8_t b[10];
    uint32_t got = 0;
    EXPECT_EQ(reader->Read(b, 10, &got), S_OK);
    EXPECT_GT(doc.criticalEntries, before);
    EXPECT_EQ(doc.criticalDepth, 0);
  }
  EXPECT_EQ(doc.accessLocks, 0);
}

TEST(StoredDataReader, SkipsWithinTheRange) {
  const Bytes file = RandomBytes(100, 3);
  for (bool overStore : {false, true}) {
    FakeStreamDocument doc(&file);
    // The range covers file bytes 10 to 59. Skipping 20 leads to file offset 30, with 30 bytes
    // left to read.
    Ref<IFilterReader> reader = StoredReader(&doc, overStore ? doc.SourceStream()->Clone() : nullptr, 10, 50);
    ASSERT_EQ(reader->Reset(), S_OK);
    uint64_t skipped = 0;
    EXPECT_EQ(reader->Skip(20, &skipped), S_OK);
    EXPECT_EQ(skipped, 20u);
    EXPECT_EQ(ReadAll(reader.get()).bytes, Slice(file, 30, 30));
    EXPECT_EQ(reader->Skip(1, &skipped), kFilterEndOfData);
    ASSERT_EQ(reader->Reset(), S_OK);
    // A skip that runs past the end succeeds and reports the shorter count, here 50 of 1000. End
    // of data is returned only when nothing was left to skip, as in the call before the Reset.
    EXPECT_EQ(reader->Skip(1000, &skipped), S_OK);
    EXPECT_EQ(skipped, 50u);
  }
}

TEST(StoredDataReader, WithoutDocumentOrFileReportsAnInternalError) {
  Ref<IFilterReader> lone = StoredReader(nullptr, nullptr, 0, 10);
  EXPECT_EQ(lone->Reset(), kPdfInternalError);
  FakeStreamDocument noFile;  // a new document has no file
  Ref<IFilterReader> reader = StoredReader(&noFile, nullptr, 0, 10);
  uint8_t b[4];
  uint32_t got = 0;
  EXPECT_EQ(reader->Read(b, 4, &got), kFilterEndOfData);  // the range of a missing file is empty
}

// A read failure or a system failure marks the document as damaged, while a general E_FAIL is only
// passed on. In each case the reader returns the stream's own status unchanged.
TEST(StoredDataReader, ReadFailuresOfTheFileMarkTheDocumentDamaged) {
  const Bytes file(100, 0);
  struct Case {
    io::Status failure;
    bool damages;
  } cases[] = {
      {io::kReadFailed, true},
      {static_cast<io::Status>(0x83FF0015u), true},  // a system failure (device not ready)
      {E_FAIL, false},
  };
  for (const Case& c : cases) {
    FakeStreamDocument doc(&file);
    // Declared before the reader, so the reader is released while the stream it reads from still
    // exists.
    FailingStream failing(100, 30, c.failure);
    doc.replacedFile = &failing;
    Ref<IFilterReader> reader = StoredReader(&doc, nullptr, 0, 100);
    ASSERT_EQ(reader->Reset(), S_OK);
    const Decoded d = ReadAll(reader.get(), 16);
    EXPECT_EQ(d.bytes.size(), 30u);  // what came before the failure counts
    EXPECT_EQ(d.status, c.failure);
    EXPECT_EQ(doc.damage, c.damages ? kIoErrorDamageFlag : 0u);
    // The damage flag has to be set while the document's critical section is held.
    EXPECT_FALSE(doc.damageOutsideCritical);
  }
}

// ---------------------------------------------------------------------------------- DecryptingReader

Ref<IFilterReader> Decrypting(IFilterReader* source, IStreamCipher* cipher) {
  IFilterReader* reader = nullptr;
  EXPECT_EQ(DecryptingReader::Create(source, cipher, &reader), S_OK);
  return Ref<IFilterReader>(reader);
}

// The source gives 3000 of its 5000 bytes and then E_ABORT. Without a cipher both the bytes and
// that status come through as they are, and the reader still reports the name Crypt.
TEST(DecryptingReader, WithoutACipherPassesItsSourceThrough) {
  const Bytes data = RandomBytes(5000, 4);
  Ref<MemorySource> source(com::QKCreate<MemorySource>(data, 3000, E_ABORT));
  Ref<IFilterReader> reader = Decrypting(source.get(), nullptr);
  ASSERT_EQ(reader->Reset(), S_OK);
  const Decoded d = ReadAll(reader.get(), 1000);
  EXPECT_EQ(d.bytes, Slice(data, 0, 3000));
  EXPECT_EQ(d.status, E_ABORT);
  PdfAtom name = 0;
  uint32_t flags = 0;
  reader->GetName(0, &name);
  reader->GetFlags(&flags);
  EXPECT_EQ(name, PdfAtoms::Crypt);
  EXPECT_EQ(flags, 0x02u);
}

TEST(DecryptingReader, DecryptsAnyLengthInAnyReadSize) {
  // The sizes cover empty data, both sides of 16 and of 4096, and one longer than the largest
  // read, so that partial pieces at the end are met with every read size.
  for (size_t size : {0, 1, 15, 16, 4095, 4096, 4097, 70001}) {
    for (uint32_t chunk : {1u, 7u, 4096u, 65536u}) {
      const Bytes plain = RandomBytes(size, static_cast<uint32_t>(size));
      Ref<MemorySource> source(com::QKCreate<MemorySource>(XorStreamCipher::Apply(plain)));
      Ref<XorStreamCipher> cipher(com::QKCreate<XorStreamCipher>());
      Ref<IFilterReader> reader = Decrypting(source.get(), cipher.get());
      for (int pass = 0; pass < 2; ++pass) {  // Reset starts over
        ASSERT_EQ(reader->Reset(), S_OK);
        const Decoded d = ReadAll(reader.get(), chunk);
        SCOPED_TRACE(::testing::Message() << "size " << size << " chunk " << chunk);
        EXPECT_EQ(d.status, kFilterEndOfData);
        EXPECT_EQ(d.bytes, plain);
        // Starts at 1 to show that a read at the end sets the count to 0 itself.
        uint32_t got = 1;
        uint8_t b;
        EXPECT_EQ(reader->Read(&b, 1, &got), kFilterEndOfData);  // and stays at the end
        EXPECT_EQ(got, 0u);
      }
      // One start for each Reset: the cipher begins anew with the source, and reading never
      // restarts it.
      EXPECT_EQ(cipher->starts, 2);
    }
  }
}

TEST(DecryptingReader, SkipsByDecryptingAndAFailingCipherOrSourceIsReported) {
  const Bytes plain = RandomBytes(10000, 5);
  {
    Ref<MemorySource> source(com::QKCreate<MemorySource>(XorStreamCipher::Apply(plain)));
    Ref<XorStreamCipher> cipher(com::QKCreate<XorStreamCipher>());
    Ref<IFilterReader> reader = Decrypting(source.get(), cipher.get());
    ASSERT_EQ(reader->Reset(), S_OK);
    uint64_t skipped = 0;
    EXPECT_EQ(reader->Skip(6000, &skipped), S_OK);
    EXPECT_EQ(skipped, 6000u);
    EXPECT_EQ(ReadAll(reader.get()).bytes, Slice(plain, 6000, 4000));
    ASSERT_EQ(reader->Reset(), S_OK);
    EXPECT_EQ(reader->Skip(20000, &skipped), S_OK);
    EXPECT_EQ(skipped, 10000u);
  }
  {
    // The source fails after 5000 bytes. The test leaves open how many of them arrive: at least
    // 4096, and all of them correctly decrypted from the beginning.
    Ref<MemorySource> source(com::QKCreate<MemorySource>(XorStreamCipher::Apply(plain), 5000, E_ABORT));
    Ref<XorStreamCipher> cipher(com::QKCreate<XorStreamCipher>());
    Ref<IFilterReader> reader = Decrypting(source.get(), cipher.get());
    ASSERT_EQ(reader->Reset(), S_OK);
    const Decoded d = ReadAll(reader.get(), 3000);
    EXPECT_EQ(d.status, E_ABORT);
    EXPECT_EQ(d.bytes, Slice(plain, 0, d.bytes.size()));
    EXPECT_GE(d.bytes.size(), 4096u);
  }
  {
    Ref<MemorySource> source(com::QKCreate<MemorySource>(plain));
    Ref<XorStreamCipher> cipher(com::QKCreate<XorStreamCipher>());
    // A cipher that cannot start does not stop Create; its status comes out of Reset.
    cipher->failStart = E_ACCESSDENIED;
    Ref<IFilterReader> reader = Decrypting(source.get(), cipher.get());
    EXPECT_EQ(reader->Reset(), E_ACCESSDENIED);
  }
}

// ---------------------------------------------------------------------------------- StreamDataWriter

struct WriterFixture {
  // Declared first, so it is destroyed last: the writer is dropped in the destructor body and the
  // document goes next, which lets them give up their temporary files while the folder still
  // exists.
  TempFolder folder;
  FakeStreamDocument doc;
  PdfObject* stream = nullptr;
  PdfObjectPtr dictionary;
  StreamDataWriter* writer = nullptr;

  ~WriterFixture() { DropWriter(); }
  // Clears the pointer so that the destructor does not release the writer a second time after a
  // test has dropped it.
  void DropWriter() {
    if (writer) writer->Release();
    writer = nullptr;
  }
  WriterFixture() {
    doc.tempFolder = folder.Text();
    stream = doc.AddNewStream(1);
    // A separate dictionary, which becomes the stream's own only when Close succeeds.
    dictionary.Reset(PdfObject::NewDictionary());
    writer = com::QKCreate<StreamDataWriter>();
    auto* memory = new io::GrowableMemoryStream;
    memory->Open(0, -2);
    EXPECT_EQ(writer->Attach(stream, dictionary.Get(), memory, 0), S_OK);
  }
  // Reads back what the stream holds now. The result is cut to the bytes really read, so a short
  // read shows up as a difference in size.
  Bytes StreamBytes() {
    StreamBody* body = StreamBodyOf(stream);
    Bytes out(static_cast<size_t>(body->length));
    int64_t got = 0;
    if (!out.empty()) body->store->ReadAt(out.data(), body->length, io::kSeekSet, body->offset, got);
    out.resize(static_cast<size_t>(got));
    return out;
  }
};

// The store is in memory at 100000 and 200000 bytes and becomes a file at 300000. The whole
// content is compared after Close, so the bytes written before the move must have been carried
// over.
TEST(StreamDataWriter, KeepsSmallDataInMemoryAndMovesLargeDataToATemporaryFile) {
  WriterFixture f;
  const Bytes data = RandomBytes(300000, 6);
  for (int piece = 0; piece < 3; ++piece) {
    ASSERT_EQ(f.writer->Write(data.data() + piece * 100000, 100000), S_OK);
    // The first two pieces stay in memory; the third moves everything into the file.
    EXPECT_EQ(f.writer->Store()->GetKind(), piece < 2 ? io::kStreamGrowableMemory : io::kStreamFile);
    EXPECT_EQ(f.folder.Count("s5s"), piece < 2 ? 0 : kNamedWhileOpen);
  }
  ASSERT_EQ(f.writer->Close(), S_OK);
  EXPECT_EQ(f.dictionary->FindEntry(PdfAtoms::Length)->Int64Value(), 300000);
  EXPECT_EQ(f.dictionary->FindEntry(PdfAtoms::Length)->Type(), kPdfInt64);
  EXPECT_EQ(f.stream->StreamDictionary(), f.dictionary.Get());
  EXPECT_TRUE(f.stream->Holder()->IsModified());
  EXPECT_EQ(f.StreamBytes(), data);
  // The file belongs to the stream's data now and goes with it.
  EXPECT_EQ(f.folder.Count("s5s"), kNamedWhileOpen);
  f.doc.DropObject(1);
  EXPECT_EQ(f.folder.Count("s5s"), 0);
}

// The limit is inclusive: exactly kStreamDataMemoryLimit bytes stay in memory, and one byte more
// moves them to a file.
TEST(StreamDataWriter, DataAtTheLimitStayInMemory) {
  WriterFixture f;
  const Bytes data = RandomBytes(kStreamDataMemoryLimit, 7);
  ASSERT_EQ(f.writer->Write(data.data(), static_cast<uint32_t>(data.size())), S_OK);
  EXPECT_EQ(f.writer->Store()->GetKind(), io::kStreamGrowableMemory);
  ASSERT_EQ(f.writer->Write(data.data(), 1), S_OK);
  EXPECT_EQ(f.writer->Store()->GetKind(), io::kStreamFile);
}

TEST(StreamDataWriter, AWriterGivenUpHalfWayRemovesItsFileAndLeavesTheStreamAsItWas) {
  WriterFixture f;
  PdfObject* before = f.stream->StreamDictionary();
  const Bytes data = RandomBytes(400000, 8);
  ASSERT_EQ(f.writer->Write(data.data(), 400000), S_OK);
  EXPECT_EQ(f.folder.Count("s5s"), kNamedWhileOpen);
  // Released without Close, so neither the dictionary nor the data reaches the stream.
  f.DropWriter();
  EXPECT_EQ(f.folder.Count("s5s"), 0);
  EXPECT_EQ(f.stream->StreamDictionary(), before);
  EXPECT_EQ(StreamBodyOf(f.stream)->length, 0);
}

TEST(StreamDataWriter, AFolderThatCannotTakeTheFileFailsTheWriteAndKeepsTheMemoryData) {
  WriterFixture f;
  f.doc.tempFolder = f.folder.Text() + u"/missing/deeper";
  const Bytes data = RandomBytes(200000, 9);
  ASSERT_EQ(f.writer->Write(data.data(), 200000), S_OK);
  // This write would bring the total to 300000 and needs the file, which cannot be created. It
  // fails as a whole: the store stays in memory with the 200000 bytes of the first write.
  EXPECT_TRUE(FAILED(f.writer->Write(data.data(), 100000)));
  EXPECT_EQ(f.writer->Store()->GetKind(), io::kStreamGrowableMemory);
  EXPECT_EQ(f.writer->Store()->GetSize(), 200000);
  EXPECT_EQ(f.folder.Count(""), 0);
}

TEST(StreamDataWriter, CloseOnAnObjectThatIsNoStreamLeavesItAlone) {
  WriterFixture f;
  // The object changes its type after Attach, so the writer finds out only at Close; the write
  // before it still succeeds.
  ASSERT_TRUE(f.stream->SetType(kPdfInteger, &f.doc));
  ASSERT_EQ(f.writer->Write("abc", 3), S_OK);
  EXPECT_EQ(f.writer->Close(), kPdfInternalError);
  EXPECT_EQ(f.stream->Type(), kPdfInteger);
  PdfObject* params = nullptr;
  ASSERT_EQ(f.writer->GetDecodeParms(&params), S_OK);
  // Having no parameters is reported as a null object, not a null pointer, and the caller releases
  // it.
  EXPECT_EQ(params->Type(), kPdfNull);
  params->Release();
}

}  // namespace
}  // namespace qk::pdf
