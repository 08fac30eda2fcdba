// Stream objects: filter entries, readers through decryption and decode chains, writers through encode
// chains, and the Filter/DecodeParms entries they write.
#include <gtest/gtest.h>

#include "MemoryStages.h"
#include "pdf/filters/FilterChain.h"
#include "pdf/filters/FilterFactories.h"
#include "pdf/filters/StreamDataIo.h"
#include "pdf/filters/StreamObjects.h"
#include "pdf/objects/PdfLibraryNames.h"
#include "support/FailAllocations.h"
#include "support/FakeStreamDocument.h"
#include "support/PdfValueText.h"
#include "support/XorStreamCipher.h"

namespace qk::pdf {
namespace {

using testing::Bytes;
using testing::Encode;
using testing::RandomBytes;
using testing::Ref;
using test::Describe;
using test::FakeStreamDocument;
using test::XorStreamCipher;

class StreamObjects : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(FilterFactories::Instance().RegisterBuiltins(), S_OK); }
};

// ---- values
PdfObject* Name(PdfAtom atom) { return PdfObject::NewNameFromAtom(atom); }
PdfObject* Int(int32_t v) { return PdfObject::NewInteger(v); }
// The items are handed over to the array and not released here, so pass freshly made objects and
// do not use one in two containers.
PdfObject* Array(std::initializer_list<PdfObject*> items) {
  PdfObject* a = PdfObject::NewArray(0);
  for (PdfObject* item : items) a->AppendItemTake(item);
  return a;
}
// Values are handed over in the same way as in Array. The test tables therefore build their
// dictionaries inside lambdas, which gives each run objects of its own.
PdfObject* Dict(std::initializer_list<std::pair<PdfAtom, PdfObject*>> entries) {
  PdfObject* d = PdfObject::NewDictionary();
  for (const auto& [key, value] : entries) d->SetEntryTake(key, value);
  return d;
}
PdfObject* Text(const char* s) { return PdfObject::NewString(s, static_cast<int64_t>(strlen(s)), 0); }

// Returns a bare pointer from new and keeps no reference; the caller passes it straight on to
// AddStream.
io::IoStream* StoreOf(const Bytes& data) {
  auto* store = new io::GrowableMemoryStream;
  store->Open(0, -2);
  int64_t n = 0;
  store->Write(data.data(), static_cast<int64_t>(data.size()), n);
  return store;
}

struct ReadResult {
  HRESULT status;
  Bytes bytes;
};
// The status is returned rather than checked, so tests can expect failures. The bytes are whatever
// reached the output, also when the copy ended early.
ReadResult ReadStream(PdfObject* stream, int32_t count, uint32_t flags = 0) {
  io::GrowableMemoryStream out;
  out.Open(0, -2);
  ReadResult r;
  r.status = ReadStreamDataTo(stream, &out, count, flags, nullptr);
  r.bytes.assign(out.GetBuffer(), out.GetBuffer() + out.GetSize());
  return r;
}

Bytes Flate(const Bytes& data, PdfObject* params = nullptr) { return Encode(PdfAtoms::FlateDecode, data, params); }
Bytes A85(const Bytes& data) { return Encode(PdfAtoms::ASCII85Decode, data); }

// A stream of the document whose stored bytes lie in its file at offset 0: stored, encrypted with the
// stand-in cipher when the document has one for the object.
struct FileStream {
  // Declared before doc, which is given this vector's address, so it is destroyed after the
  // document. Copying or moving a FileStream would leave doc pointing at the other object's
  // vector.
  std::vector<uint8_t> file;
  std::unique_ptr<FakeStreamDocument> doc;
  PdfObject* stream;
  Ref<XorStreamCipher> cipher{com::QKCreate<XorStreamCipher>()};

  // Takes over the caller's reference to the dictionary: it is released here once AddStream has
  // used it, so the caller passes a fresh one and does not release it.
  FileStream(PdfObject* dictionary, const Bytes& stored, bool encrypted) {
    file = encrypted ? XorStreamCipher::Apply(stored) : stored;
    doc = std::make_unique<FakeStreamDocument>(&file);
    if (encrypted) {
      doc->cipher = cipher.get();
      // The number has to match the object number given to AddStream below, or the stream would
      // count as unencrypted.
      doc->encrypted.insert(1);
    }
    // The length is that of the unencrypted bytes, which fits the file in both cases because the
    // cipher keeps the length.
    stream = doc->AddStream(1, dictionary, 0, static_cast<int64_t>(stored.size()));
    dictionary->Release();
  }
};

// ---------------------------------------------------------------------------------- filter entries

TEST_F(StreamObjects, FilterEntriesAndTheInlineAbbreviations) {
  struct Case {
    const char* what;
    std::function<PdfObject*()> dictionary;
    uint32_t flags;
    const char* filter;
    const char* parms;
  } cases[] = {
      {"plain", [] { return Dict({{PdfAtoms::Filter, Name(PdfAtoms::FlateDecode)}, {PdfAtoms::DecodeParms, Dict({})}}); }, 0,
       "/FlateDecode", "<<>>"},
      {"F and DP stand in for absent entries",
       [] { return Dict({{PdfAtoms::F, Name(PdfAtoms::AHx)}, {PdfAtoms::DP, Int(1)}}); }, 0, "/AHx", "1"},
      {"Filter and DecodeParms win over F and DP",
       [] {
         // All four entries are present with different values, so the result shows which pair was
         // taken: /FlateDecode with 2 here, the abbreviated pair with 1 in the case after it.
         return Dict({{PdfAtoms::F, Name(PdfAtoms::AHx)}, {PdfAtoms::DP, Int(1)},
                      {PdfAtoms::Filter, Name(PdfAtoms::FlateDecode)}, {PdfAtoms::DecodeParms, Int(2)}});
       },
       0, "/FlateDecode", "2"},
      {"flag 0x40 lets F and DP win",
       [] {
         // F is an array here, so the case also shows that an array of names counts as a filter
         // and is returned whole, as [/AHx].
         return Dict({{PdfAtoms::F, Array({Name(PdfAtoms::AHx)})}, {PdfAtoms::DP, Int(1)},
                      {PdfAtoms::Filter, Name(PdfAtoms::FlateDecode)}, {PdfAtoms::DecodeParms, Int(2)}});
       },
       kInlineAbbreviationsWin, "[/AHx]", "1"},
      {"an F that is a file specification is no filter",
       [] { return Dict({{PdfAtoms::F, Text("data.bin")}}); }, kInlineAbbreviationsWin, "<none>", "<none>"},
  };
  for (const Case& c : cases) {
    PdfObjectPtr d(c.dictionary());
    // Left uninitialized on purpose of the check: GetFilterEntries has to set both, also to null
    // when there is no entry, or Describe would follow a wild pointer. Neither is released, as
    // both belong to the dictionary.
    PdfObject* filter;
    PdfObject* parms;
    GetFilterEntries(d.Get(), &filter, &parms, c.flags);
    EXPECT_EQ(Describe(filter), c.filter) << c.what;
    EXPECT_EQ(Describe(parms), c.parms) << c.what;
  }
}

// The start index tells the shapes apart: -2 for a single name, -1 for an array, 0 for a Filter
// that is neither. The step count follows the filters and not the parameters, so two names with
// one parameter dictionary still give 2 steps beside kInvalidDecodeParms. Reading such a stream
// works all the same, as DecodeChainEdgeCases shows.
TEST_F(StreamObjects, PairingReportsMalformedEntries) {
  struct Case {
    std::function<PdfObject*()> filter, parms;
    int32_t start;
    uint32_t steps;
    HRESULT status;
  } cases[] = {
      {[] { return Name(PdfAtoms::FlateDecode); }, [] { return Array({Dict({})}); }, -2, 1, S_OK},
      {[] { return Array({Name(PdfAtoms::AHx), Name(PdfAtoms::Fl)}); }, [] { return Array({Dict({}), PdfObject::NewNull()}); },
       -1, 2, S_OK},
      {[] { return Array({Name(PdfAtoms::AHx), Name(PdfAtoms::Fl)}); }, [] { return Array({Dict({})}); }, -1, 2,
       kInvalidDecodeParms},
      {[] { return Array({Name(PdfAtoms::AHx)}); }, [] { return Dict({}); }, -1, 1, kInvalidDecodeParms},
      {[] { return Int(7); }, [] { return nullptr; }, 0, 0, kInvalidStreamFilter},
  };
  for (const Case& c : cases) {
    // parms is null in the last case, so pairing has to cope with an absent DecodeParms.
    PdfObjectPtr filter(c.filter()), parms(c.parms());
    FilterPairing p;
    PairFilterEntries(&p, filter.Get(), parms.Get());
    EXPECT_EQ(p.startIndex, c.start);
    EXPECT_EQ(p.Steps(), c.steps);
    EXPECT_EQ(p.status, c.status);
  }
}

TEST_F(StreamObjects, NormalizingKeepsAFileSpecificationOnly) {
  // F holds a name here, so it is an abbreviated Filter and goes together with DP and Filter;
  // Length has nothing to do with filters and stays.
  PdfObjectPtr inline_(Dict({{PdfAtoms::Filter, Name(PdfAtoms::Fl)}, {PdfAtoms::F, Name(PdfAtoms::AHx)},
                              {PdfAtoms::DP, Int(1)}, {PdfAtoms::Length, Int(4)}}));
  NormalizeStreamFilterEntries(inline_.Get());
  EXPECT_EQ(Describe(inline_.Get()), "<</Length 4>>");
  // F holds a string here, so it names a file and has to survive. DP then stays as well, while
  // DecodeParms is still removed.
  PdfObjectPtr external(Dict({{PdfAtoms::DecodeParms, Int(1)}, {PdfAtoms::F, Text("x")}, {PdfAtoms::DP, Int(1)}}));
  NormalizeStreamFilterEntries(external.Get());
  EXPECT_EQ(Describe(external.Get()), "<</DP 1 /F (x)>>");
}

// ---------------------------------------------------------------------------------- reading

TEST_F(StreamObjects, FilterCountsPickStoredDecryptedPartlyOrFullyDecodedBytes) {
  const Bytes plain = RandomBytes(20000, 11, 16);
  const Bytes flated = Flate(plain);
  const Bytes stored = A85(flated);
  // Filter lists the decoding order, the reverse of the encoding above: the data were deflated
  // first and put into ASCII85 last, so ASCII85Decode comes first.
  FileStream s(Dict({{PdfAtoms::Filter, Array({Name(PdfAtoms::ASCII85Decode), Name(PdfAtoms::FlateDecode)})}}), stored,
               true);
  // Each count gives another layer: -1 the file's bytes, still encrypted; 0 the decrypted ASCII85
  // text; 1 the Flate data; 2 the plain bytes. A count beyond the chain, such as 7, stops at its
  // end, and -9 decodes fully just as -2 does.
  struct Case {
    int32_t count;
    Bytes expected;
  } cases[] = {
      {-1, s.file}, {0, stored}, {1, flated}, {2, plain}, {7, plain}, {-2, plain}, {-9, plain},
  };
  for (const Case& c : cases) {
    const ReadResult r = ReadStream(s.stream, c.count);
    EXPECT_EQ(r.status, S_OK) << c.count;
    EXPECT_EQ(r.bytes, c.expected) << c.count;
  }
  // Both counters have to be back at zero after the seven reads; a lock left behind by one of them
  // would show here.
  EXPECT_EQ(s.doc->accessLocks, 0);
  EXPECT_EQ(s.doc->criticalDepth, 0);
}

TEST_F(StreamObjects, DecodeChainEdgeCases) {
  const Bytes plain = RandomBytes(5000, 12, 40);
  // Used to encode the stored bytes of the second case. The dictionaries in the table need equal
  // parameters of their own, since those are handed over to the stream.
  PdfObjectPtr predictor(Dict({{PdfAtoms::Predictor, Int(12)}, {PdfAtoms::Columns, Int(5)}}));
  struct Case {
    const char* what;
    std::function<PdfObject*()> dictionary;
    Bytes stored;
  } cases[] = {
      {"Crypt in a Filter array is skipped: decryption happens below the chain",
       [] { return Dict({{PdfAtoms::Filter, Array({Name(PdfAtoms::Crypt), Name(PdfAtoms::FlateDecode)})}}); },
       Flate(plain)},
      {"a DecodeParms array shorter than Filter leaves the later filters without parameters",
       [] {
         // The first filter undoes the outer layer, which was encoded with the predictor, and the
         // single parameter dictionary pairs with it. The second filter then has to run without a
         // predictor, because the inner layer was encoded without one.
         return Dict({{PdfAtoms::Filter, Array({Name(PdfAtoms::FlateDecode), Name(PdfAtoms::FlateDecode)})},
                      {PdfAtoms::DecodeParms, Array({Dict({{PdfAtoms::Predictor, Int(12)}, {PdfAtoms::Columns, Int(5)}})})}});
       },
       Flate(Flate(plain), predictor.Get())},
      {"a single name with a DecodeParms array decodes with the filter's defaults",
       [] {
         // The stored bytes were encoded without a predictor, so the result equals plain only if
         // the dictionary inside the array is left unused. Applying it would treat the data as
         // rows with a tag byte in front.
         return Dict({{PdfAtoms::Filter, Name(PdfAtoms::FlateDecode)},
                      {PdfAtoms::DecodeParms, Array({Dict({{PdfAtoms::Predictor, Int(12)}, {PdfAtoms::Columns, Int(5)}})})}});
       },
       Flate(plain)},
      {"array items that are no names are passed over",
       [] { return Dict({{PdfAtoms::Filter, Array({Int(3), Name(PdfAtoms::FlateDecode), PdfObject::NewNull()})}}); },
       Flate(plain)},
      {"a Filter that is no name or array decodes nothing", [] { return Dict({{PdfAtoms::Filter, Int(3)}}); }, plain},
      {"no Filter", [] { return Dict({}); }, plain},
  };
  for (const Case& c : cases) {
    // Running each case with and without encryption shows that the filter entries, Crypt among
    // them, do not decide whether the bytes are decrypted.
    for (bool encrypted : {false, true}) {
      FileStream s(c.dictionary(), c.stored, encrypted);
      const ReadResult r = ReadStream(s.stream, kDecodedBytes);
      EXPECT_EQ(r.status, S_OK) << c.what;
      EXPECT_EQ(r.bytes, plain) << c.what;
    }
  }
}

TEST_F(StreamObjects, ReadingFailuresAreReportedAndLeaveNothingHeld) {
  const Bytes data = testing::ToBytes("abc");
  struct Case {
    const char* what;
    // Runs after the stream is built and before it is opened, so it can change the document but
    // not the dictionary.
    std::function<void(FileStream&)> setUp;
    // 0 stands for a dictionary without a Filter entry, so the failure has to come from below the
    // decode chain.
    PdfAtom filter;
    HRESULT status;
  } cases[] = {
      {"unknown filter", [](FileStream&) {}, PdfAtoms::Catalog, kUnknownStreamFilter},
      {"failing decryptor", [](FileStream& s) { s.doc->decryptorFailure = E_ACCESSDENIED; }, 0, E_ACCESSDENIED},
      {"bytes in a temporary block store that the document lacks", [](FileStream& s) { s.doc->storedInFile = false; },
       0, kPdfInternalError},
      {"bytes at a position of the temporary block store that holds none",
       [](FileStream& s) {
         // The empty chain at 8192 gives the document a block store, unlike in the case before.
         // The stream's offset is 0, where the store holds nothing, so the failure moves from the
         // missing store to the seek.
         s.doc->storedInFile = false;
         s.doc->storeChains[8192] = {};
       },
       0, io::kInvalidSeekPos},
  };
  for (const Case& c : cases) {
    PdfObject* d = c.filter ? Dict({{PdfAtoms::Filter, Name(c.filter)}}) : Dict({});
    FileStream s(d, data, false);
    c.setUp(s);
    // A non-null junk value, so that the null check below proves that a failed open clears the
    // caller's pointer. Otherwise a caller could release a reader that was never made.
    IFilterReader* reader = reinterpret_cast<IFilterReader*>(1);
    EXPECT_EQ(OpenStreamReader(s.stream, &reader, 0, kDecodedBytes), c.status) << c.what;
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(s.doc->accessLocks, 0) << c.what;
    EXPECT_EQ(s.doc->criticalDepth, 0) << c.what;
  }
  FileStream s(Dict({}), data, false);
  // A null output is refused with the filter layer's argument error, although the stream itself is
  // readable.
  EXPECT_EQ(ReadStreamDataTo(s.stream, nullptr, 0, 0, nullptr), kFilterInvalidArgument);
  // A dictionary that belongs to no stream object has no data to open, which gives an error and
  // not an empty result.
  PdfObjectPtr direct(PdfObject::NewDictionary());
  io::GrowableMemoryStream out;
  out.Open(0, -2);
  EXPECT_EQ(ReadStreamDataTo(direct.Get(), &out, 0, 0, nullptr), kPdfInternalError);
}

TEST_F(StreamObjects, WithheldDataReadsAsEmpty) {
  // The stored bytes would decode to "secret" if they were read, so an empty result can only come
  // from the object being withheld.
  FileStream s(Dict({{PdfAtoms::Filter, Name(PdfAtoms::FlateDecode)}}), Flate(testing::ToBytes("secret")), true);
  s.doc->withheld.insert(1);
  // Includes -2, where the Flate stage gets no input at all: that has to end as an empty success
  // and not as a damaged stream.
  for (int32_t count : {-1, 0, -2}) {
    const ReadResult r = ReadStream(s.stream, count);
    EXPECT_EQ(r.status, S_OK);
    EXPECT_TRUE(r.bytes.empty()) << count;
  }
}

TEST_F(StreamObjects, DataInAStoreAreNeverDecrypted) {
  const Bytes data = RandomBytes(3000, 13);
  // The document's file is empty, so the expected bytes cannot have come from it.
  std::vector<uint8_t> noFile;
  FakeStreamDocument doc(&noFile);
  Ref<XorStreamCipher> cipher(com::QKCreate<XorStreamCipher>());
  doc.cipher = cipher.get();
  // The object is marked as encrypted and a cipher is present, so a reader that decrypted store
  // data would return scrambled bytes.
  doc.encrypted.insert(1);
  // 100 filler bytes come first and the stream is added at offset 100, so a reader that ignored
  // the offset within the store would return '#' characters.
  Bytes padded(100, '#');
  padded.insert(padded.end(), data.begin(), data.end());
  PdfObjectPtr d(Dict({}));
  PdfObject* stream = doc.AddStream(1, d.Get(), 100, 3000, StoreOf(padded));
  EXPECT_EQ(ReadStream(stream, 0).bytes, data);
  // With no decryption to leave out, the stored bytes and the decrypted bytes are the same.
  EXPECT_EQ(ReadStream(stream, -1).bytes, data);
}

// Stored bytes in the temporary block store without a data store of their own: at minus the offset (the
// document's own plain copy, never decrypted), or at the offset for an entry of a section made in
// memory (decrypted as the file's bytes would be).
TEST_F(StreamObjects, DataInTheTemporaryStoreAreRead) {
  const Bytes plain = RandomBytes(5000, 21);
  const Bytes stored = Flate(plain);
  struct Case {
    const char* what;
    bool negativeOffset;
    // Whether the object is marked as encrypted, which is separate from whether the chain holds
    // encrypted bytes. In the second case the two differ: a reader that went by the mark alone
    // would scramble the plain chain.
    bool encrypted;
    bool storedEncrypted;
  } cases[] = {
      {"a chain at minus the offset", true, false, false},
      {"a chain at minus the offset of an encrypted object: never decrypted", true, true, false},
      {"a section made in memory", false, false, false},
      {"a section made in memory, encrypted", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empty, so data found in any of the cases must come from the block store.
    std::vector<uint8_t> noFile;
    FakeStreamDocument doc(&noFile);
    Ref<XorStreamCipher> cipher(com::QKCreate<XorStreamCipher>());
    doc.cipher = cipher.get();
    if (c.encrypted) doc.encrypted.insert(1);
    // With a negative offset the sign alone has to lead to the block store, even though the
    // document says that its data lie in the file. A positive offset needs the document to say
    // otherwise.
    doc.storedInFile = c.negativeOffset;
    doc.storeChains[8448] = c.storedEncrypted ? XorStreamCipher::Apply(stored) : stored;
    // The chain is longer than the stream: only Length bytes are the stream's.
    doc.storeChains[8448].resize(doc.storeChains[8448].size() + 200, 0);
    PdfObjectPtr d(Dict({{PdfAtoms::Filter, Name(PdfAtoms::FlateDecode)}}));
    PdfObject* stream =
        doc.AddStream(1, d.Get(), c.negativeOffset ? -8448 : 8448, static_cast<int64_t>(stored.size()));
    ASSERT_NE(stream, nullptr);
    ReadResult r = ReadStream(stream, kDecodedBytes);
    EXPECT_EQ(r.status, S_OK);
    EXPECT_EQ(r.bytes, plain);
    // Returns the chain as it lies there: still encrypted in the last case, the Flate data in the
    // others.
    r = ReadStream(stream, kStoredBytes);
    EXPECT_EQ(r.bytes, c.storedEncrypted ? XorStreamCipher::Apply(stored) : stored);
    // Reading again after a reset, and skipping, as object-stream parsing does.
    IFilterReader* reader = nullptr;
    // Decrypted but not decoded, so the positions below count bytes of stored and not of plain.
    ASSERT_EQ(OpenRewoundStreamReader(stream, &reader, 0, kDecryptedBytes), S_OK);
    uint64_t skipped = 0;
    // Skipping 100 bytes and reading 4 has to give bytes 100 to 103, which leaves the reader at
    // position 104.
    EXPECT_EQ(reader->Skip(100, &skipped), S_OK);
    EXPECT_EQ(skipped, 100u);
    uint8_t b[4];
    uint32_t got = 0;
    EXPECT_EQ(reader->Read(b, 4, &got), S_OK);
    EXPECT_EQ(Bytes(b, b + got), Bytes(stored.begin() + 100, stored.begin() + 104));
    // Asking for far more than is left is no error: the reader moves to the end and reports the
    // distance covered, stored.size() - 104. The 200 extra bytes of the chain must not be counted.
    EXPECT_EQ(reader->Skip(uint64_t{1} << 40, &skipped), S_OK);
    EXPECT_EQ(skipped, stored.size() - 104);
    // The end is reported by a status of its own, not by a success with zero bytes.
    EXPECT_EQ(reader->Read(b, 4, &got), kFilterEndOfData);
    // Reset has to work after the end was reached too, and go back to the stream's first byte.
    EXPECT_EQ(reader->Reset(), S_OK);
    EXPECT_EQ(reader->Read(b, 4, &got), S_OK);
    EXPECT_EQ(Bytes(b, b + got), Bytes(stored.begin(), stored.begin() + 4));
    // Released before the lock count is checked, since an open reader may still hold the
    // document's access lock.
    reader->Release();
    EXPECT_EQ(doc.accessLocks, 0);
  }
}

// Records the positions it is told and lets a given number of checks pass before it asks to
// cancel.
class CancelAfter final : public StreamCopyProgress {
 public:
  explicit CancelAfter(int steps) : steps_(steps) {}
  void SetPosition(double bytes) override { positions.push_back(bytes); }
  // The counter drops before the comparison: started with 2, it gives 1 and 0, which let the copy
  // go on, and then -1, which cancels it at the third check.
  bool IsCancelRequested() override { return --steps_ < 0; }
  std::vector<double> positions;

 private:
  int steps_;
};

TEST_F(StreamObjects, CopyingReportsProgressStopsWhenCancelledAndHonoursTheOutputsRoom) {
  const Bytes data = RandomBytes(3 * kStreamCopyBuffer + 5, 14);
  FileStream s(Dict({}), data, false);
  {
    // 100 checks are more than this copy makes, so it runs to its end and shows the full list of
    // positions.
    CancelAfter progress(100);
    io::GrowableMemoryStream out;
    out.Open(0, -2);
    EXPECT_EQ(ReadStreamDataTo(s.stream, &out, -2, 0, &progress), S_OK);
    EXPECT_EQ(out.GetSize(), static_cast<int64_t>(data.size()));
    // Comparing the whole list checks the number of reports as well as their values, which rise in
    // steps of 0x100000.
    EXPECT_EQ(progress.positions, (std::vector<double>{0x100000, 0x200000, 0x300000, 0x400000, 0x500000}));
  }
  {
    // Two checks pass, so two full buffers are written before the third check stops the copy. What
    // was already written stays in the output.
    CancelAfter progress(2);
    io::GrowableMemoryStream out;
    out.Open(0, -2);
    EXPECT_EQ(ReadStreamDataTo(s.stream, &out, -2, 0, &progress), kStreamCancelled);
    EXPECT_EQ(out.GetSize(), 2 * static_cast<int64_t>(kStreamCopyBuffer));
  }
  {
    // Room for 1000 bytes, less than the first piece: the part that fits is written and the rest
    // is reported as a short write.
    Bytes room(1000);
    io::MemoryStream out;
    out.Open(room.data(), static_cast<int64_t>(room.size()), io::kAccessReadWrite);
    EXPECT_EQ(ReadStreamDataTo(s.stream, &out, -2, 0, nullptr), kStreamShortWrite);
    EXPECT_EQ(room, Bytes(data.begin(), data.begin() + 1000));
  }
  {
    // An output that is full when the next piece comes: its end is no success.
    Bytes room(kStreamCopyBuffer);
    io::MemoryStream out;
    out.Open(room.data(), static_cast<int64_t>(room.size()), io::kAccessReadWrite);
    // The first piece fills the room exactly, so the second finds none at all and the output's own
    // end-of-data status comes back. A piece that fits in part gives kStreamShortWrite instead, as
    // above.
    EXPECT_EQ(ReadStreamDataTo(s.stream, &out, -2, 0, nullptr), io::kEndOfData);
  }
}

TEST_F(StreamObjects, ABombIsReadOnlyAsFarAsTheCallerAsksWithoutAllocating) {
  // Three Flate stages: a hundred bytes stored, 1 GiB decoded.
  const Bytes stored = Flate(Flate(testing::DeflateZeros(uint64_t{1} << 30)));
  // Three names for the three layers: the deflated zeros and the two Flate calls around them.
  FileStream s(Dict({{PdfAtoms::Filter, Array({Name(PdfAtoms::Fl), Name(PdfAtoms::Fl), Name(PdfAtoms::Fl)})}}), stored,
               false);
  // Makes sure that the input really is a bomb: less than 1 KiB stored for 2^30 bytes decoded.
  EXPECT_LT(stored.size(), 1024u);
  // The caller's room ends the copy.
  Bytes room((3 << 20) + 1000);
  io::MemoryStream out;
  out.Open(room.data(), static_cast<int64_t>(room.size()), io::kAccessReadWrite);
  // The extra 1000 bytes of room make the last piece fit in part, hence a short write. Room that
  // ended exactly with a piece would give io::kEndOfData, as in the copying test.
  EXPECT_EQ(ReadStreamDataTo(s.stream, &out, -2, 0, nullptr), kStreamShortWrite);
  // Reading on after the first bytes needs no more memory, however far the caller reads.
  IFilterReader* reader = nullptr;
  ASSERT_EQ(OpenRewoundStreamReader(s.stream, &reader, 0, -2), S_OK);
  Bytes buffer(1 << 16);
  uint32_t got = 0;
  // One byte is read before allocations start to fail, so that the decoders can set up their
  // buffers first.
  ASSERT_EQ(reader->Read(buffer.data(), 1, &got), S_OK);
  {
    // From here on, starting with the very next one, allocations fail, and Hit tells whether one
    // was attempted.
    qk::test::FailAllocations none(0, AllocationFailures::kFromThenOn);
    // 1024 reads of 64 KiB make 64 MiB, far from the end of the 1 GiB, so each read has to succeed
    // with a full supply of data behind it.
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(reader->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), &got), S_OK);
    EXPECT_FALSE(none.Hit());
  }
  reader->Release();
}

// Which status comes back is left open, since the parameters may be refused or the decoding may
// fail. What has to hold is that the read returns, that its output stays small and that no lock is
// left.
TEST_F(StreamObjects, HostileParametersGiveAStatusNotACrash) {
  const Bytes data = Flate(RandomBytes(4000, 15));
  struct Case {
    PdfAtom filter;
    // The values aim at the row size: 2^30 colors of 16 bits make 2^34 bits for one column, and
    // 0x7FFFFFFF columns of 8 bits come close to that, both too large for 32-bit arithmetic. The
    // others are negative where a positive number or a flag is expected.
    std::function<PdfObject*()> parms;
  } cases[] = {
      {PdfAtoms::FlateDecode, [] { return Dict({{PdfAtoms::Predictor, Int(15)}, {PdfAtoms::Columns, Int(0x7FFFFFFF)}}); }},
      {PdfAtoms::FlateDecode,
       [] { return Dict({{PdfAtoms::Predictor, Int(2)}, {PdfAtoms::Colors, Int(1 << 30)}, {PdfAtoms::BitsPerComponent, Int(16)}}); }},
      {PdfAtoms::FlateDecode, [] { return Dict({{PdfAtoms::Predictor, Int(12)}, {PdfAtoms::BitsPerComponent, Int(-8)}}); }},
      {PdfAtoms::LZWDecode, [] { return Dict({{PdfAtoms::EarlyChange, Int(-1)}}); }},
  };
  for (const Case& c : cases) {
    FileStream s(Dict({{PdfAtoms::Filter, Name(c.filter)}, {PdfAtoms::DecodeParms, c.parms()}}), data, false);
    const ReadResult r = ReadStream(s.stream, -2);
    // The data decode to about 4000 bytes, so 1 MiB is a generous limit that still catches output
    // running away because of the parameters.
    EXPECT_LE(r.bytes.size(), 1u << 20);
    EXPECT_EQ(s.doc->accessLocks, 0);
  }
  // A Filter array longer than any real chain is refused instead of stacking decoders without end.
  PdfObject* many = PdfObject::NewArray(0);
  for (int i = 0; i < 1000; ++i) many->AppendItemTake(Name(PdfAtoms::AHx));
  // A lone ">" is the end mark of ASCIIHex data and thus valid, empty input. The error below
  // therefore comes from the 1000 filters and not from the bytes.
  FileStream s(Dict({{PdfAtoms::Filter, many}}), testing::ToBytes(">"), false);
  EXPECT_EQ(ReadStream(s.stream, -2).status, kInvalidStreamFilter);
}

// ---------------------------------------------------------------------------------- writing

HRESULT WriteAll(IFilterWriter* writer, const Bytes& data, size_t piece = 7777) {
  // The last piece is what is left: 50000 bytes in pieces of 7777 make six full pieces and one of
  // 3338. Empty data skip the loop and go straight to Close.
  for (size_t at = 0; at < data.size(); at += piece) {
    const HRESULT hr = writer->Write(data.data() + at, static_cast<uint32_t>(std::min(piece, data.size() - at)));
    // Returns without closing, so the stream keeps its old contents once the caller releases the
    // writer.
    if (FAILED(hr)) return hr;
  }
  // The result of Close counts as the result of the whole write, because it is Close that puts the
  // new data into the stream.
  return writer->Close();
}

TEST_F(StreamObjects, WritersThroughEncodeChainsWriteFilterEntriesInDecodingOrder) {
  const Bytes data = RandomBytes(50000, 16, 20);
  struct Case {
    const char* what;
    // Adds the stages in encoding order, the first one added being the first to see the plain
    // data.
    std::function<void(FilterChain*)> build;
    const char* filter;
    const char* parms;
  } cases[] = {
      {"no filters", [](FilterChain*) {}, "<none>", "<none>"},
      {"one filter gives a single name", [](FilterChain* c) { c->AddFlate(6); }, "/FlateDecode", "<none>"},
      {"a chain is listed in decoding order",
       [](FilterChain* c) {
         // Flate is applied first and ASCII85 last, so a reader has to undo ASCII85 first and the
         // written array has the opposite order.
         c->AddFlate(9);
         c->Add(PdfAtoms::ASCII85Decode, nullptr);
       },
       "[/ASCII85Decode /FlateDecode]", "<none>"},
      {"parameters are paired, nulls standing for stages without any",
       [](FilterChain* c) {
         // Only Predictor and Columns are expected in the dictionary; Colors and BitsPerComponent
         // are left to their PDF defaults of 1 and 8. AHx has no parameters and gets a null, and
         // its abbreviation is written as the full name.
         c->AddFlateWithPredictor(12, 10, 1, 8, 9);
         c->Add(PdfAtoms::AHx, nullptr);
       },
       "[/ASCIIHexDecode /FlateDecode]", "[null <</Columns 10 /Predictor 12>>]"},
      {"a deep chain",
       [](FilterChain* c) {
         // 24 stages, well below the 1000 that reading refuses. The names are not compared, as
         // filter is null for this case; reading the data back is the check.
         for (int i = 0; i < 8; ++i) {
           c->Add(PdfAtoms::RunLengthDecode, nullptr);
           c->Add(PdfAtoms::A85, nullptr);
           c->AddFlate(1);
         }
       },
       nullptr, "<none>"},
  };
  for (const Case& c : cases) {
    FakeStreamDocument doc;
    PdfObject* stream = doc.AddNewStream(1);
    PdfObject* old = stream->StreamDictionary();
    // Type has to survive the write. The LZW entries after it have to go: if they stayed, the case
    // without filters would be read back through an LZW decoder.
    old->SetEntryTake(PdfAtoms::Type, Name(PdfAtoms::Metadata));
    old->SetEntryTake(PdfAtoms::Filter, Name(PdfAtoms::LZWDecode));
    old->SetEntryTake(PdfAtoms::DecodeParms, Dict({{PdfAtoms::EarlyChange, Int(0)}}));
    Ref<FilterChain> chain(FilterChain::Create());
    c.build(chain.get());
    IFilterWriter* writer = nullptr;
    ASSERT_EQ(OpenStreamWriter(stream, chain.get(), &writer, nullptr, 0), S_OK) << c.what;
    EXPECT_EQ(stream->StreamDictionary(), old);  // nothing changes before Close
    ASSERT_EQ(WriteAll(writer, data), S_OK) << c.what;
    writer->Release();
    // Fetched again, since the stream need not have the same dictionary after Close as before it.
    PdfObject* d = stream->StreamDictionary();
    if (c.filter) {
      EXPECT_EQ(Describe(d->FindEntry(PdfAtoms::Filter)), c.filter) << c.what;
    }
    EXPECT_EQ(Describe(d->FindEntry(PdfAtoms::DecodeParms)), c.parms) << c.what;
    EXPECT_EQ(Describe(d->FindEntry(PdfAtoms::Type)), "/Metadata");
    // Length counts the encoded bytes that were stored, so it is compared with the stream's body
    // and not with the size of data.
    EXPECT_EQ(d->FindEntry(PdfAtoms::Length)->Int64Value(), StreamBodyOf(stream)->length);
    const ReadResult r = ReadStream(stream, -2);
    EXPECT_EQ(r.status, S_OK) << c.what;
    EXPECT_EQ(r.bytes, data) << c.what;
  }
}

TEST_F(StreamObjects, AWriterReleasedWithoutCloseOrFailingToBuildLeavesTheStreamAlone) {
  FakeStreamDocument doc;
  PdfObject* stream = doc.AddNewStream(1);
  PdfObject* old = stream->StreamDictionary();
  {
    // A writer that has taken data but was not closed: releasing it has to drop the three bytes.
    // The checks for this come at the end, together with those for the failed open.
    IFilterWriter* writer = nullptr;
    ASSERT_EQ(OpenStreamWriter(stream, nullptr, &writer, nullptr, 0), S_OK);
    ASSERT_EQ(writer->Write("abc", 3), S_OK);
    writer->Release();
  }
  Ref<FilterChain> chain(FilterChain::Create());
  chain->AddFlate(5);
  // Catalog is a valid atom but no filter. The good Flate stage beside it must not be left behind
  // when the writer cannot be built.
  chain->Add(PdfAtoms::Catalog, nullptr);
  // Junk again, to show that a failed open sets the caller's pointer to null.
  IFilterWriter* writer = reinterpret_cast<IFilterWriter*>(1);
  EXPECT_EQ(OpenStreamWriter(stream, chain.get(), &writer, nullptr, 0), kUnknownStreamFilter);
  EXPECT_EQ(writer, nullptr);
  // Covers both attempts above: the dictionary is the same object and the body still has length 0.
  EXPECT_EQ(stream->StreamDictionary(), old);
  EXPECT_EQ(StreamBodyOf(stream)->length, 0);
  EXPECT_EQ(OpenStreamWriter(stream, nullptr, nullptr, nullptr, 0), kFilterInvalidArgument);
  PdfObjectPtr direct(PdfObject::NewDictionary());
  EXPECT_EQ(OpenStreamWriter(direct.Get(), nullptr, &writer, nullptr, 0), kPdfInternalError);
}

TEST_F(StreamObjects, ReencodingKeepsThePresentFilters) {
  const Bytes plain = RandomBytes(30000, 17, 30);
  PdfObjectPtr predictor(Dict({{PdfAtoms::Predictor, Int(12)}, {PdfAtoms::Columns, Int(6)}}));
  // EarlyChange 0 shifts the point at which the code width grows, so the encoder and the
  // dictionary of the LZW cases have to agree on it.
  PdfObjectPtr early0(Dict({{PdfAtoms::EarlyChange, Int(0)}}));
  struct Case {
    const char* what;
    std::function<PdfObject*()> dictionary;
    Bytes stored;
    // Passed to the writer alone; the reads in this test do not use it.
    uint32_t flags;
    const char* filter;
    const char* parms;
  } cases[] = {
      {"Crypt is neither re-applied nor written",
       [] { return Dict({{PdfAtoms::Filter, Array({Name(PdfAtoms::Crypt), Name(PdfAtoms::FlateDecode)})}}); }, Flate(plain),
       0, "/FlateDecode", "<none>"},
      {"predictor parameters do not survive a Flate re-encoding",
       [] {
         // The old predictor settings do not apply to the new data, which are deflated without a
         // predictor. Had they stayed in the dictionary, the final read would undo a predictor
         // that was not used.
         return Dict({{PdfAtoms::Filter, Name(PdfAtoms::FlateDecode)},
                      {PdfAtoms::DecodeParms, Dict({{PdfAtoms::Predictor, Int(12)}, {PdfAtoms::Columns, Int(6)}})}});
       },
       Flate(plain, predictor.Get()), 0, "/FlateDecode", "<none>"},
      {"LZW becomes Flate on request",
       [] { return Dict({{PdfAtoms::Filter, Name(PdfAtoms::LZWDecode)}, {PdfAtoms::DecodeParms, Dict({{PdfAtoms::EarlyChange, Int(0)}})}}); },
       Encode(PdfAtoms::LZWDecode, plain, early0.Get()), kReencodeLzwAsFlate, "/FlateDecode", "<none>"},
      {"LZW stays LZW otherwise, with its parameters",
       [] { return Dict({{PdfAtoms::Filter, Name(PdfAtoms::LZW)}, {PdfAtoms::DecodeParms, Dict({{PdfAtoms::EarlyChange, Int(0)}})}}); },
       Encode(PdfAtoms::LZWDecode, plain, early0.Get()), 0, "/LZWDecode", "<</EarlyChange 0>>"},
      {"a chain of two",
       [] { return Dict({{PdfAtoms::Filter, Array({Name(PdfAtoms::A85), Name(PdfAtoms::Fl)})}}); }, A85(Flate(plain)), 0,
       "[/ASCII85Decode /FlateDecode]", "<none>"},
      {"abbreviations that a malformed Filter outranked do not take over once it is gone",
       [] { return Dict({{PdfAtoms::Filter, Text("x")}, {PdfAtoms::F, Name(PdfAtoms::A85)}}); }, plain, 0, "<none>",
       "<none>"},
  };
  for (const Case& c : cases) {
    // Encrypted in all cases, so the read before the rewrite has to decrypt while the one after it
    // must not.
    FileStream s(c.dictionary(), c.stored, true);
    const ReadResult before = ReadStream(s.stream, -2);
    // Stops the test here if the stored bytes do not decode to plain, since before.bytes is what
    // gets written back.
    ASSERT_EQ(before.bytes, plain) << c.what;
    IFilterWriter* writer = nullptr;
    // Opened after the old data were read completely into memory, so the writer cannot disturb its
    // own source.
    ASSERT_EQ(OpenStreamWriterKeepFilters(s.stream, &writer, nullptr, c.flags), S_OK) << c.what;
    ASSERT_EQ(WriteAll(writer, before.bytes), S_OK) << c.what;
    writer->Release();
    PdfObject* d = s.stream->StreamDictionary();
    EXPECT_EQ(Describe(d->FindEntry(PdfAtoms::Filter)), c.filter) << c.what;
    EXPECT_EQ(Describe(d->FindEntry(PdfAtoms::DecodeParms)), c.parms) << c.what;
    // The new data sit in a store of their own and are never decrypted.
    EXPECT_EQ(ReadStream(s.stream, -2).bytes, plain) << c.what;
  }
}

TEST_F(StreamObjects, EmbeddingWithoutAnExternalFileHandler) {
  FakeStreamDocument doc;
  PdfObject* stream = doc.AddNewStream(1);
  // Without an F entry there is nothing to embed, which is a success of its own kind, S_FALSE, and
  // no error.
  EXPECT_EQ(EmbedExternalStreamData(stream, true), S_FALSE);
  PdfObject* d = stream->StreamDictionary();
  // A file specification in F makes the stream external; the FFilter and FDecodeParms entries
  // describe the data in that file.
  d->SetEntryTake(PdfAtoms::F, Text("data.bin"));
  d->SetEntryTake(PdfAtoms::FFilter, Name(PdfAtoms::FlateDecode));
  d->SetEntryTake(PdfAtoms::FDecodeParms, Dict({}));
  d->SetEntryTake(PdfAtoms::Length, Int(0));
  EXPECT_TRUE(IsExternalStream(stream));
  // With false, the missing handler is an error and the dictionary has to stay as it was, which
  // the next check compares entry by entry.
  EXPECT_EQ(EmbedExternalStreamData(stream, false), E_NOTIMPL);
  EXPECT_EQ(Describe(d), "<</F (data.bin) /FDecodeParms <<>> /FFilter /FlateDecode /Length 0>>");
  // With true, the same lack is accepted: the three external entries are dropped and an empty
  // stream with Length 0 remains.
  EXPECT_EQ(EmbedExternalStreamData(stream, true), S_OK);
  EXPECT_EQ(Describe(d), "<</Length 0>>");
  EXPECT_FALSE(IsExternalStream(stream));
}

// ---------------------------------------------------------------------------------- memory

TEST_F(StreamObjects, RunningOutOfMemoryWhileWritingOrReadingLeavesTheStreamAsItWas) {
  const Bytes data = RandomBytes(40000, 18, 50);
  FakeStreamDocument doc;
  PdfObject* stream = doc.AddNewStream(1);
  Ref<FilterChain> chain(FilterChain::Create());
  chain->AddFlateWithPredictor(12, 8, 1, 8, 6);
  chain->Add(PdfAtoms::A85, nullptr);
  for (AllocationFailures mode : qk::test::kFailureModes) {
    const int64_t trials = qk::test::WalkAllocationFailures([&](int64_t n) {
      // Taken anew in each trial, because a trial that succeeds replaces the stream's contents,
      // and the next one has to be compared with those.
      PdfObject* before = stream->StreamDictionary();
      const int64_t lengthBefore = StreamBodyOf(stream)->length;
      HRESULT hr;
      return qk::test::RunTrial(
          n, mode,
          [&] {
            // Opening and writing both run under the failing allocations. The writer is released
            // after a failed write too, and before the check looks at the stream.
            IFilterWriter* writer = nullptr;
            hr = OpenStreamWriter(stream, chain.get(), &writer, nullptr, 0);
            if (SUCCEEDED(hr)) {
              // 40000 bytes in pieces of 10000 make four writes, so failures can strike between
              // them as well as in Close.
              hr = WriteAll(writer, data, 10000);
              writer->Release();
            }
            return SUCCEEDED(hr);
          },
          [&](bool failed, bool ok) {
            if (ok) {
              // A trial may succeed although an allocation failed, if the code got by without it.
              // The data then have to be complete all the same.
              EXPECT_EQ(ReadStream(stream, -2).bytes, data);
            } else {
              // A failure without a failed allocation would be an error of another kind, which the
              // memory test must not hide.
              EXPECT_TRUE(failed);
              EXPECT_EQ(stream->StreamDictionary(), before);
              EXPECT_EQ(StreamBodyOf(stream)->length, lengthBefore);
            }
          });
    });
    // Shows that the walk passed through several allocation points; a very small number would mean
    // that the failures did not reach the writer.
    EXPECT_GT(trials, 5);
  }
  // Reads what the walks above left in the stream, so it depends on a write there having
  // succeeded.
  for (AllocationFailures mode : qk::test::kFailureModes) {
    const int64_t trials = qk::test::WalkAllocationFailures([&](int64_t n) {
      ReadResult r;
      return qk::test::RunTrial(
          n, mode,
          [&] {
            r = ReadStream(stream, -2);
            return SUCCEEDED(r.status);
          },
          [&](bool failed, bool ok) {
            // The bytes of a failed read are not judged, as part of them may have arrived. The
            // lock counters below have to be zero in either case.
            if (ok) {
              EXPECT_EQ(r.bytes, data);
            }
            EXPECT_EQ(doc.accessLocks, 0);
            EXPECT_EQ(doc.criticalDepth, 0);
          });
    });
    EXPECT_GT(trials, 3);
  }
}

TEST_F(StreamObjects, MakingStreamsUnderMemoryFailureLeavesNoValue) {
  for (AllocationFailures mode : qk::test::kFailureModes) {
    FakeStreamDocument doc;
    qk::test::WalkAllocationFailures([&](int64_t n) {
      // Made outside the trial, so that the injected failures strike SetType and not the making of
      // the object.
      PdfObject* object = doc.NewIndirect(1);
      PdfObjectPtr d(PdfObject::NewDictionary());
      return qk::test::RunTrial(
          n, mode, [&] { return object->SetType(kPdfStream, &doc); },
          [&](bool failed, bool ok) {
            if (ok) {
              EXPECT_NE(StreamBodyOf(object), nullptr);
              EXPECT_NE(object->StreamDictionary(), nullptr);
            } else {
              // A failed SetType must not leave a half-made stream behind: either both the body
              // and the dictionary are there, or the object has no stream at all.
              EXPECT_EQ(object->Stream(), nullptr);
            }
          });
    });
  }
}

}  // namespace
}  // namespace qk::pdf
