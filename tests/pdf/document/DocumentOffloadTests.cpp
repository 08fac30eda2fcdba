// Changed objects moved out of memory into the temporary block store read back as they were (values,
// references, stream data), on an encrypted document too without plain text in the store; saving
// afterwards writes the same bytes as without the offload; running out of memory or cancelling leaves
// every object readable; a store under a fixed name is kept and reused when asked. A document that
// continues on its saved output (encrypted, or after a save that changed its encryption, too) reads
// exactly what a fresh open of that output reads, and later updates append to it; objects the save did
// not write are dropped or kept in the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "CanonGraph.h"
#include "PdfFileBuilder.h"
#include "io/MemoryStreams.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/document/TempBlockStore.h"
#include "pdf/filters/StreamObjects.h"
#include "pdf/security/StandardSecurityHandler.h"
#include "support/FailAllocations.h"
#include "support/TempFolder.h"

namespace qk::pdf {
namespace {

using test::GraphLines;
using test::OpenedDocument;
using test::StreamData;
using test::Contents;
using test::PdfFileBuilder;
using test::SaveToText;
using test::SetStreamBytes;
using test::StreamObjectText;

const std::string kId = "FEDCBA9876543210";

std::string SourceFile() {
  PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R >>")
      .Object(2, "<< /Type /Pages /Kids [] /Count 0 >>")
      .Object(3, StreamObjectText("/Kind /Content", "file stream data"))
      .Table("/Root 1 0 R /ID [<46454443424139383736353433323130> <46454443424139383736353433323130>]");
  return b.text;
}


struct Encryption {
  const char* name;
  int version, revision;
  uint32_t keyLength;
};
const Encryption kEncryptions[] = {{"rc4-128", 2, 3, 16}, {"aes-128", 4, 4, 16}, {"aes-256", 5, 6, 32}};

StandardSecurityHandler* NewHandler(const Encryption& config) {
  return test::NewUserPasswordHandler(config.version, config.revision, config.keyLength, true, kId);
}

// New objects chained by references (each to the one before and to the file's page tree), every fifth a
// stream, a string in each; the file's page tree changes too. Nothing keeps a reference to them.
bool AddObjects(PdfDocument* doc, int count) {
  PdfObjectPtr pages(doc->GetObject(2));
  if (!pages || !pages->Loaded() || !pages->SetEntryTake(PdfAtoms::Count, PdfObject::NewInteger(count)))
    return false;
  PdfObjectPtr previous;
  for (int i = 0; i < count; ++i) {
    const std::string text = "secret text " + std::to_string(i);
    const bool stream = i % 5 == 4;
    PdfObjectPtr o(doc->CreateIndirectObject(stream ? kPdfStream : kPdfDictionary));
    PdfObject* dictionary = o ? (stream ? o->StreamDictionary() : o.Get()) : nullptr;
    PdfObjectPtr links(PdfObject::NewArray(2));
    if (!dictionary || !links || !links->AppendItem(pages.Get()) || (previous && !links->AppendItem(previous.Get())) ||
        !dictionary->SetEntry(links.Get(), PdfAtoms::Kids) ||
        !dictionary->SetEntryTake(PdfAtoms::Name, PdfObject::NewString(text.data(), static_cast<uint32_t>(text.size()), 0)) ||
        !dictionary->SetEntryTake(PdfAtoms::Count, PdfObject::NewReal(i + 0.5)))
      return false;
    if (stream && !SetStreamBytes(o.Get(), "secret stream " + std::string(static_cast<size_t>(i * 40), 'x')))
      return false;
    previous = std::move(o);
  }
  return true;
}

// Every object's value and stream data, by number. A stream's Length is left out: stored encrypted, its
// data count as many bytes as the cipher made of them.
std::map<uint32_t, std::string> Reading(OpenedDocument& d) {
  std::map<uint32_t, std::string> out;
  QKArray<uint32_t> numbers;
  EXPECT_TRUE(d.doc->ListObjectNumbers(numbers));
  for (uint32_t n : numbers) {
    std::string value = d.Value(n);
    if (const size_t at = value.find(" /Length "); at != std::string::npos && value.find(" stream", at) != std::string::npos)
      value.erase(at, value.find_first_of(" >", at + 9) - at);
    out[n] = value + " | " + StreamData(d.doc, n);
  }
  return out;
}

bool AllNewObjectsUnloaded(PdfDocument* doc, uint32_t firstNew) {
  for (uint32_t n = firstNew; n <= doc->GetMaxObjectNumber(); ++n) {
    PdfObjectPtr o(doc->GetObject(n));
    if (!o || !o->IsNotLoaded()) return false;
  }
  return true;
}

// The bytes of the store record an object's current entry points at.
std::string RecordBytes(PdfDocument* doc, uint32_t n) {
  XrefRecord* e = FindEntryInChain(doc->Head(), n);
  TempBlockStore* store = nullptr;
  if (!e || e->offset <= 0 || FAILED(doc->GetTempStore(&store))) return "";
  std::string bytes(static_cast<size_t>(store->ChainLength(e->offset)), '\0');
  int64_t read = 0;
  if (FAILED(store->Seek(e->offset)) || FAILED(store->Read(bytes.data(), static_cast<int64_t>(bytes.size()), &read)))
    return "";
  return bytes;
}

TEST(DocumentOffload, ManyChangedObjectsLeaveMemoryAndReadBackEqual) {
  OpenedDocument d(SourceFile());
  ASSERT_EQ(d.status, S_OK);
  const uint32_t firstNew = d.doc->GetMaxObjectNumber() + 1;
  ASSERT_TRUE(AddObjects(d.doc, 600));
  const std::map<uint32_t, std::string> expected = Reading(d);
  ASSERT_EQ(expected.size(), 603u);

  ASSERT_EQ(d.doc->SwapOutObjects(nullptr), S_OK);
  EXPECT_EQ(d.doc->NewObjectCount(), 0u);
  EXPECT_TRUE(AllNewObjectsUnloaded(d.doc, firstNew));
  // The changed file object lives in the store as well, under its old generation.
  XrefRecord* pages = FindEntryInChain(d.doc->Head(), 2);
  ASSERT_TRUE(pages);
  EXPECT_EQ(pages->section->kind, XrefSection::kInMemory);
  EXPECT_GE(pages->offset, kStoreHeader);
  EXPECT_EQ(RecordBytes(d.doc, 2).substr(0, 10), "2 0 obj\n<<");
  EXPECT_EQ(Reading(d), expected);
  // Offloaded text is read only when touched: the reading above loaded everything again.
  EXPECT_FALSE(AllNewObjectsUnloaded(d.doc, firstNew));
}

TEST(DocumentOffload, RepeatedOffloadsReuseTheStoreAndKeepChanges) {
  OpenedDocument d(SourceFile());
  ASSERT_EQ(d.status, S_OK);
  ASSERT_TRUE(AddObjects(d.doc, 100));
  TempBlockStore* store = nullptr;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Change a stream that lives in the store and a plain object, and add one so that the offload runs.
    const uint32_t stream = 3 + 5, plain = 3 + 7;
    PdfObjectPtr s(d.doc->GetObject(stream));
    PdfObjectPtr p(d.doc->GetObject(plain));
    ASSERT_TRUE(s && s->Loaded() && p && p->Loaded());
    ASSERT_TRUE(SetStreamBytes(s.Get(), "round " + std::to_string(round)));
    ASSERT_TRUE(p->SetEntryTake(PdfAtoms::N, PdfObject::NewInteger(round)));
    PdfObjectPtr extra(d.doc->CreateIndirectObject(kPdfInteger));
    ASSERT_TRUE(extra);
    const std::map<uint32_t, std::string> expected = Reading(d);
    ASSERT_EQ(d.doc->SwapOutObjects(nullptr), S_OK);
    EXPECT_EQ(Reading(d), expected);
    EXPECT_EQ(StreamData(d.doc, stream), "round " + std::to_string(round));
  }
  // Replaced records were given back: 40 rounds of ~140 records fit the first chunk.
  ASSERT_EQ(d.doc->GetTempStore(&store), S_OK);
  EXPECT_EQ(store->Size(), kStoreChunk);
}

// A stream above the 16 MB the scratch stream keeps in memory passes through its temporary file whole.
TEST(DocumentOffload, AStreamLargerThanTheScratchMemoryReadsBackEqual) {
  OpenedDocument d(SourceFile());
  ASSERT_EQ(d.status, S_OK);
  std::string data(0x1000000 + 70000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 12));
  {
    PdfObjectPtr stream(d.doc->GetObject(3));
    ASSERT_TRUE(stream && stream->Loaded());
    ASSERT_TRUE(SetStreamBytes(stream.Get(), data));
    PdfObjectPtr extra(d.doc->CreateIndirectObject(kPdfInteger));
    ASSERT_TRUE(extra);
  }
  ASSERT_EQ(d.doc->SwapOutObjects(nullptr), S_OK);
  EXPECT_TRUE(StreamData(d.doc, 3) == data);
  io::IoStream* scratch = nullptr;
  ASSERT_EQ(d.doc->GetScratchStream(&scratch), S_OK);
  EXPECT_EQ(scratch->GetKind(), io::kStreamMappedMemory);
  EXPECT_EQ(scratch->GetSize(), 0);
}

TEST(DocumentOffload, SavingAfterTheOffloadWritesTheSameFile) {
  for (const bool incremental : {false, true}) {
    SCOPED_TRACE(incremental ? "incremental" : "full");
    OpenedDocument kept(SourceFile());
    OpenedDocument offloaded(SourceFile());
    ASSERT_TRUE(AddObjects(kept.doc, 50));
    ASSERT_TRUE(AddObjects(offloaded.doc, 50));
    ASSERT_EQ(offloaded.doc->SwapOutObjects(nullptr), S_OK);
    const std::string expected = SaveToText(kept.doc, incremental);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(SaveToText(offloaded.doc, incremental), expected);
    EXPECT_EQ(SaveToText(offloaded.doc, incremental), expected);
  }
}

TEST(DocumentOffload, EncryptedDocumentKeepsNoPlainTextInTheStore) {
  for (const Encryption& config : kEncryptions) {
    SCOPED_TRACE(config.name);
    std::string encrypted;
    {
      OpenedDocument plain(SourceFile());
      StandardSecurityHandler* handler = NewHandler(config);
      ASSERT_EQ(plain.doc->SetSecurityHandler(handler), S_OK);
      handler->Release();
      encrypted = SaveToText(plain.doc, false);
    }
    OpenOptions options;
    options.password = u"user";
    OpenedDocument d(encrypted, options);
    ASSERT_EQ(d.doc->LoadState(), kLoadStateReady);
    const uint32_t firstNew = d.doc->GetMaxObjectNumber() + 1;
    ASSERT_TRUE(AddObjects(d.doc, 30));
    const std::map<uint32_t, std::string> expected = Reading(d);
    ASSERT_EQ(d.doc->SwapOutObjects(nullptr), S_OK);
    ASSERT_TRUE(AllNewObjectsUnloaded(d.doc, firstNew));
    for (uint32_t n = firstNew; n < firstNew + 30; ++n) {
      const std::string record = RecordBytes(d.doc, n);
      ASSERT_FALSE(record.empty()) << n;
      EXPECT_EQ(record.find("secret"), std::string::npos) << n;
    }
    EXPECT_EQ(Reading(d), expected);
    // The update written from the store reads back with the password.
    OpenedDocument back(SaveToText(d.doc, true), options);
    ASSERT_EQ(back.doc->LoadState(), kLoadStateReady);
    EXPECT_EQ(Reading(back), expected);
  }
}

// With a fixed name the store is "PdfStr5.tmp" in the document's temporary folder: deleted when the
// document closes, or kept and then reused with its records by the next document.
TEST(DocumentOffload, NamedStoreFileIsKeptAndReused) {
  qk::test::TempFolder folder;
  const std::filesystem::path file = std::filesystem::path(folder.Text()) / "PdfStr5.tmp";
  auto offload = [&](bool keep, int64_t* size) {
    OpenedDocument d(SourceFile());
    ASSERT_TRUE(d.doc->SetTempFolder(folder.Text().c_str()));
    d.doc->SetTempStoreOptions(PdfDocument::kTempStoreFixedName | (keep ? PdfDocument::kTempStoreKeepFile : 0));
    ASSERT_TRUE(AddObjects(d.doc, 200));
    const std::map<uint32_t, std::string> expected = Reading(d);
    ASSERT_EQ(d.doc->SwapOutObjects(nullptr), S_OK);
    EXPECT_EQ(Reading(d), expected);
    TempBlockStore* store = nullptr;
    ASSERT_EQ(d.doc->GetTempStore(&store), S_OK);
    ASSERT_TRUE(std::filesystem::exists(file));
    *size = store->Size();
  };
  int64_t size = 0;
  offload(false, &size);
  EXPECT_FALSE(std::filesystem::exists(file));
  offload(true, &size);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(file)), size);
  // The records left behind stay taken: the same offload again needs more room.
  int64_t again = 0;
  offload(true, &again);
  EXPECT_GT(again, size);
}

class CancelAtOnce final : public CancelQuery {
 public:
  bool IsCancelRequested() override { return true; }
};

TEST(DocumentOffload, CancelledOrOutOfMemoryLeavesEveryObjectReadable) {
  {
    OpenedDocument d(SourceFile());
    ASSERT_TRUE(AddObjects(d.doc, 10));
    const std::map<uint32_t, std::string> expected = Reading(d);
    CancelAtOnce cancel;
    EXPECT_EQ(d.doc->SwapOutObjects(&cancel), kPdfCancelled);
    EXPECT_EQ(Reading(d), expected);
    EXPECT_EQ(d.doc->SwapOutObjects(nullptr), S_OK);
    EXPECT_EQ(Reading(d), expected);
  }
  for (AllocationFailures mode : qk::test::kFailureModes) {
    const int64_t trials = qk::test::WalkAllocationFailures([&](int64_t n) {
      OpenedDocument d(SourceFile());
      EXPECT_TRUE(AddObjects(d.doc, 10));
      const std::map<uint32_t, std::string> expected = Reading(d);
      return qk::test::RunTrial(
          n, mode, [&] { return d.doc->SwapOutObjects(nullptr) == S_OK; },
          [&](bool failed, bool ok) {
            EXPECT_TRUE(ok || failed) << n;
            EXPECT_EQ(Reading(d), expected) << n;
          });
    });
    EXPECT_GT(trials, 10);
  }
}

// A file with an object nothing reaches (5), which a full save leaves out.
std::string ContinueSource() {
  PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R /Contents 4 0 R >>")
      .Object(2, "<< /Type /Pages /Kids [] /Count 0 >>")
      .Object(3, StreamObjectText("/Kind /Content", "content of three"))
      .Object(4, "[3 0 R (four)]")
      .Object(5, "(unreachable)")
      .Table("/Root 1 0 R /ID [<46454443424139383736353433323130> <46454443424139383736353433323130>]");
  return b.text;
}

// keep: 1 keepUnwritten, 2 keepNumbers.
HRESULT SaveContinuing(PdfDocument* doc, io::GrowableMemoryStream& out, bool incremental, bool streams,
                       ISecurityHandler* security = nullptr, int keep = 0) {
  EXPECT_EQ(out.Open(), io::kOk);
  io::IoStream* slot = &out;
  PdfWriter writer;
  writer.stampMode = 0;
  writer.version = 0x10005;
  writer.useXrefStream = writer.useObjectStreams = streams ? 1 : 0;
  writer.securityHandler = security;
  SaveOptions options;
  options.incremental = incremental ? 1 : 0;
  options.continueOnOutput = 1;
  options.keepUnwritten = keep == 1;
  options.keepNumbers = keep == 2;
  return writer.Save(&slot, doc, options, nullptr);
}

TEST(DocumentContinue, FullThenIncrementalSavesContinueOnTheirOutput) {
  for (const bool streams : {false, true}) {
    SCOPED_TRACE(streams ? "xref stream and object streams" : "classic table");
    OpenedDocument d(ContinueSource());
    ASSERT_EQ(d.status, S_OK);
    PdfObjectPtr four(d.doc->GetObject(4));
    ASSERT_TRUE(four && four->Loaded());
    ASSERT_TRUE(four->AppendItem(PdfObjectPtr(PdfObject::NewString("added", 5, 0)).Get()));
    io::GrowableMemoryStream first;
    ASSERT_EQ(SaveContinuing(d.doc, first, false, streams), S_OK);
    EXPECT_TRUE(d.doc->SourceStream()->SharesDataWith(&first));
    EXPECT_EQ(d.doc->StructureFlags(), streams ? 0x12u : 0x1u);
    {
      OpenedDocument fresh(Contents(first));
      EXPECT_EQ(Reading(d), Reading(fresh));
      EXPECT_EQ(d.doc->GetMaxObjectNumber(), fresh.doc->GetMaxObjectNumber());
    }
    // The object held across the save is the file's object under its new number.
    ASSERT_NE(four->ObjectNumber(), 0);
    const std::string value = d.Value(static_cast<uint32_t>(four->ObjectNumber()));
    EXPECT_NE(value.find(" 0 R (four) (added)]"), std::string::npos) << value;

    // Updates append to the output; the held object is still the document's.
    std::string previous = Contents(first);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(four->AppendItem(PdfObjectPtr(PdfObject::NewInteger(round)).Get()));
      PdfObjectPtr fresh(d.doc->CreateIndirectObject(kPdfString));
      ASSERT_TRUE(fresh);
      PdfObjectPtr catalog;
      {
        PdfObject* c = nullptr;
        ASSERT_EQ(d.doc->GetCatalog(false, &c), S_OK);
        catalog.Reset(c);
      }
      ASSERT_TRUE(catalog->SetEntry(fresh.Get(), PdfAtoms::Name));
      io::GrowableMemoryStream next;
      ASSERT_EQ(SaveContinuing(d.doc, next, true, streams), S_OK);
      const std::string bytes = Contents(next);
      ASSERT_GT(bytes.size(), previous.size());
      EXPECT_EQ(bytes.compare(0, previous.size(), previous), 0);
      EXPECT_TRUE(d.doc->SourceStream()->SharesDataWith(&next));
      OpenedDocument back(bytes);
      EXPECT_EQ(Reading(d), Reading(back));
      EXPECT_EQ(back.doc->DamageFlags() & kDamageMask, 0u);
      previous = bytes;
    }
  }
}

TEST(DocumentContinue, RefusedWhereTheDocumentCouldNotFollow) {
  OpenedDocument d(ContinueSource());
  io::GrowableMemoryStream out;
  ASSERT_EQ(out.Open(), io::kOk);
  int64_t written = 0;
  ASSERT_EQ(out.Write("x", 1, written), io::kOk);
  io::IoStream* slot = &out;
  PdfWriter writer;
  writer.stampMode = 0;
  SaveOptions options;
  options.continueOnOutput = 1;
  // Not from the output's start: the document could not read the file back.
  EXPECT_EQ(writer.Save(&slot, d.doc, options, nullptr), kPdfInvalidArgument);
  options.keepUnwritten = 1;
  EXPECT_EQ(writer.Save(&slot, d.doc, options, nullptr), kPdfInvalidArgument);
  // The document still reads its own file.
  EXPECT_EQ(d.Value(4), "[3 0 R (four)]");
}

// Appends to the catalog's Extra array (whatever its number) a number and a new dictionary.
void Edit(PdfDocument* doc, int step) {
  PdfObject* catalog = nullptr;
  ASSERT_EQ(doc->GetCatalog(false, &catalog), S_OK);
  PdfObjectPtr hold(catalog);
  PdfObject* four = catalog->FindEntry(PdfAtoms::Contents);
  ASSERT_TRUE(four && four->Loaded() && four->RawType() == kPdfArray);
  ASSERT_TRUE(four->AppendItem(PdfObjectPtr(PdfObject::NewInteger(step)).Get()));
  four->MarkModified();
  PdfObjectPtr fresh(doc->CreateIndirectObject(kPdfDictionary));
  ASSERT_TRUE(fresh && fresh->SetIntegerEntry(PdfAtoms::Count, step));
  ASSERT_TRUE(four->AppendItem(fresh.Get()));
}

// The file's bytes; the file is closed again at once (an open reader would keep a replace from working).
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DocumentContinue, SavingToAFileContinuesOnIt) {
  qk::test::TempFolder folder;
  const std::filesystem::path in = std::filesystem::path(folder.Text()) / "in.pdf";
  const std::filesystem::path out = std::filesystem::path(folder.Text()) / "out.pdf";
  const std::filesystem::path expected = std::filesystem::path(folder.Text()) / "expected.pdf";
  std::ofstream(in, std::ios::binary) << ContinueSource();
  FilterFactories::Instance().RegisterBuiltins();
  PdfDocument* doc = PdfDocument::Create();
  OpenOptions options;
  ASSERT_EQ(OpenPdfFile(doc, in.u16string().c_str(), options), S_OK);
  PdfWriter writer;
  writer.stampMode = 0;
  SaveOptions save;
  save.continueOnOutput = 1;
  Edit(doc, 1);
  ASSERT_EQ(SavePdfFile(doc, out.u16string().c_str(), writer, save), S_OK);
  const std::string full = ReadAll(out);
  save.incremental = 1;
  // Onto the file the document now reads: through a temporary file and a replace.
  Edit(doc, 2);
  ASSERT_EQ(SavePdfFile(doc, out.u16string().c_str(), writer, save), S_OK);
  Edit(doc, 3);
  ASSERT_EQ(SavePdfFile(doc, out.u16string().c_str(), writer, save), S_OK);
  doc->Release();
  const std::string bytes = ReadAll(out);
  EXPECT_EQ(bytes.compare(0, full.size(), full), 0);

  // The same edits on a document that never left its first file, saved fully.
  PdfDocument* plain = PdfDocument::Create();
  ASSERT_EQ(OpenPdfFile(plain, in.u16string().c_str(), options), S_OK);
  for (int step = 1; step <= 3; ++step) Edit(plain, step);
  SaveOptions once;
  ASSERT_EQ(SavePdfFile(plain, expected.u16string().c_str(), writer, once), S_OK);
  plain->Release();
  EXPECT_EQ(GraphLines(out), GraphLines(expected));
#ifdef QK_QPDF
  EXPECT_EQ(std::system((std::string(QK_QPDF) + " --check '" + out.string() + "' > /dev/null 2>&1").c_str()), 0);
#endif
}


OpenOptions WithUserPassword() {
  OpenOptions options;
  options.password = u"user";
  return options;
}

// ContinueSource saved fully under new encryption.
std::string EncryptedContinueSource(const Encryption& config) {
  OpenedDocument plain(ContinueSource());
  StandardSecurityHandler* handler = NewHandler(config);
  EXPECT_EQ(plain.doc->SetSecurityHandler(handler), S_OK);
  handler->Release();
  return SaveToText(plain.doc, false);
}

// The document reads exactly what a fresh open of its output reads; qpdf accepts the output.
void ExpectReadsAsItsOutput(OpenedDocument& d, const std::string& bytes, bool encrypted) {
  OpenedDocument fresh(bytes, encrypted ? WithUserPassword() : OpenOptions{});
  ASSERT_EQ(fresh.doc->LoadState(), kLoadStateReady);
  EXPECT_EQ(fresh.doc->DamageFlags() & kDamageMask, 0u);
  EXPECT_EQ(Reading(d), Reading(fresh));
  EXPECT_EQ(d.doc->GetMaxObjectNumber(), fresh.doc->GetMaxObjectNumber());
  if (encrypted) {
    EXPECT_EQ(bytes.find("(four)"), std::string::npos);
  }
#ifdef QK_QPDF
  qk::test::TempFolder folder;
  const std::filesystem::path file = std::filesystem::path(folder.Text()) / "check.pdf";
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string command = std::string(QK_QPDF) + " --check" + (encrypted ? " --password=user" : "") + " '" +
                              file.string() + "' > /dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
#endif
}

// Edits, then updates continuing on each output: every output reads back as the document does.
void UpdateTwice(OpenedDocument& d, std::string previous, bool streams, bool encrypted) {
  for (int step = 2; step <= 3; ++step) {
    SCOPED_TRACE(step);
    Edit(d.doc, step);
    io::GrowableMemoryStream next;
    ASSERT_EQ(SaveContinuing(d.doc, next, true, streams, d.doc->GetSaveSecurityHandler()), S_OK);
    const std::string bytes = Contents(next);
    ASSERT_GT(bytes.size(), previous.size());
    EXPECT_EQ(bytes.compare(0, previous.size(), previous), 0);
    ExpectReadsAsItsOutput(d, bytes, encrypted);
    previous = bytes;
  }
}

TEST(DocumentContinue, EncryptedDocumentContinuesAfterAFullSave) {
  for (const Encryption& config : kEncryptions) {
    for (const bool streams : {false, true}) {
      SCOPED_TRACE(std::string(config.name) + (streams ? " object streams" : " classic"));
      OpenedDocument d(EncryptedContinueSource(config), WithUserPassword());
      ASSERT_EQ(d.doc->LoadState(), kLoadStateReady);
      ISecurityHandler* handler = d.doc->GetSecurityHandler();
      Edit(d.doc, 1);
      io::GrowableMemoryStream first;
      ASSERT_EQ(SaveContinuing(d.doc, first, false, streams, d.doc->GetSaveSecurityHandler()), S_OK);
      EXPECT_EQ(d.doc->GetSecurityHandler(), handler);
      ExpectReadsAsItsOutput(d, Contents(first), true);
      UpdateTwice(d, Contents(first), streams, true);
    }
  }
}

TEST(DocumentContinue, FullSaveThatChangesTheSecurityContinues) {
  for (const Encryption& config : kEncryptions) {
    SCOPED_TRACE(config.name);
    {
      SCOPED_TRACE("plain to encrypted");
      OpenedDocument d(ContinueSource());
      StandardSecurityHandler* handler = NewHandler(config);
      ASSERT_EQ(d.doc->SetSecurityHandler(handler), S_OK);
      handler->Release();
      Edit(d.doc, 1);
      io::GrowableMemoryStream first;
      ASSERT_EQ(SaveContinuing(d.doc, first, false, true, d.doc->GetSaveSecurityHandler()), S_OK);
      EXPECT_EQ(d.doc->GetSecurityHandler(), static_cast<ISecurityHandler*>(handler));
      EXPECT_TRUE(d.doc->IsEncrypted());
      ExpectReadsAsItsOutput(d, Contents(first), true);
      UpdateTwice(d, Contents(first), true, true);
    }
    {
      SCOPED_TRACE("encrypted to plain");
      OpenedDocument d(EncryptedContinueSource(config), WithUserPassword());
      Edit(d.doc, 1);
      io::GrowableMemoryStream first;
      ASSERT_EQ(SaveContinuing(d.doc, first, false, false, nullptr), S_OK);
      EXPECT_EQ(d.doc->GetSecurityHandler(), nullptr);
      EXPECT_EQ(d.doc->GetSaveSecurityHandler(), nullptr);
      EXPECT_FALSE(d.doc->IsEncrypted());
      EXPECT_EQ(Contents(first).find("/Encrypt"), std::string::npos);
      ExpectReadsAsItsOutput(d, Contents(first), false);
      UpdateTwice(d, Contents(first), false, false);
    }
  }
}

TEST(DocumentContinue, SaveCompletedCallbackRunsInsteadOfTheSecurityChange) {
  OpenedDocument d(ContinueSource());
  StandardSecurityHandler* handler = NewHandler(kEncryptions[1]);
  ASSERT_EQ(d.doc->SetSecurityHandler(handler), S_OK);
  handler->Release();
  static std::vector<std::pair<PdfDocument*, uint64_t>> calls;
  calls.clear();
  d.doc->SetSaveCompletedCallback([](PdfDocument* doc, uint64_t user) { calls.emplace_back(doc, user); }, 42);
  io::GrowableMemoryStream out;
  ASSERT_EQ(SaveContinuing(d.doc, out, false, false, d.doc->GetSaveSecurityHandler()), S_OK);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(d.doc, uint64_t{42}));
  EXPECT_EQ(d.doc->GetSecurityHandler(), nullptr);
  EXPECT_EQ(d.doc->GetSaveSecurityHandler(), static_cast<ISecurityHandler*>(handler));
}

// The objects of the file's structure that the document reads in the clear (its Encrypt dictionary, a
// cross-reference stream), reached from the catalog: a full save writes them as ordinary objects beside its
// own, encrypted, and the document continuing on the output reads them so, loaded again from the file, kept
// in the store or written once more by an update.
TEST(DocumentContinue, StructureObjectsReachedFromTheCatalogReadAsWritten) {
  for (const Encryption& config : kEncryptions) {
    for (const PdfAtom entry : {PdfAtoms::Encrypt, PdfAtoms::Root}) {
      for (const int keep : {0, 1, 2}) {
        const bool xref = entry == PdfAtoms::Root;
        SCOPED_TRACE(std::string(config.name) + (xref ? " xref stream" : " Encrypt") + " keep " +
                     std::to_string(keep));
        OpenedDocument d(EncryptedContinueSource(config), WithUserPassword());
        ASSERT_EQ(d.doc->LoadState(), kLoadStateReady);
        io::GrowableMemoryStream first;
        ASSERT_EQ(SaveContinuing(d.doc, first, false, true, d.doc->GetSaveSecurityHandler()), S_OK);
        {
          // The cross-reference stream is the one object no other names: the one after the trailer's Root.
          PdfObjectPtr trailer(d.doc->GetTrailer());
          PdfObject* named = trailer ? trailer->FindEntry(PdfAtoms::Encrypt) : nullptr;
          ASSERT_TRUE(named && named->ObjectNumber() > 0);
          uint32_t number = static_cast<uint32_t>(named->ObjectNumber());
          if (xref) {
            number = 0;
            for (const auto& [n, reading] : Reading(d))
              if (reading.find("/Type /XRef") != std::string::npos) number = n;
            ASSERT_NE(number, 0u);
          }
          PdfObjectPtr target(d.doc->GetObject(number));
          PdfObject* catalog = nullptr;
          ASSERT_EQ(d.doc->GetCatalog(false, &catalog), S_OK);
          PdfObjectPtr hold(catalog);
          ASSERT_TRUE(target && catalog->SetEntry(target.Get(), PdfAtoms::Name));
        }
        const std::map<uint32_t, std::string> before = Reading(d);
        io::GrowableMemoryStream second;
        ASSERT_EQ(SaveContinuing(d.doc, second, false, false, d.doc->GetSaveSecurityHandler(), keep), S_OK);
        {
          // Every object of the output reads as the document reads it (which may keep more in the store).
          OpenedDocument fresh(Contents(second), WithUserPassword());
          std::map<uint32_t, std::string> reading = Reading(d);
          for (const auto& [n, written] : Reading(fresh)) EXPECT_EQ(reading[n], written) << n;
        }
        // The object reads as it did, under whatever number it has now (and so do those it names).
        PdfObject* catalog = nullptr;
        ASSERT_EQ(d.doc->GetCatalog(false, &catalog), S_OK);
        PdfObjectPtr hold(catalog);
        PdfObject* target = catalog->FindEntry(PdfAtoms::Name);
        ASSERT_TRUE(target && target->ObjectNumber() > 0);
        const uint32_t now = static_cast<uint32_t>(target->ObjectNumber());
        const auto unnumbered = [](const std::string& text) {
          return std::regex_replace(text, std::regex("[0-9]+ 0 R"), "R");
        };
        const std::string reading = unnumbered(Reading(d)[now]);
        EXPECT_NE(reading.find(xref ? "/Type /XRef" : "/Filter /Standard"), std::string::npos) << reading;
        bool same = false;
        for (const auto& [n, old] : before) same |= unnumbered(old) == reading;
        EXPECT_TRUE(same) << ::testing::PrintToString(reading);
        UpdateTwice(d, Contents(second), false, true);
      }
    }
  }
}

// Numbers of the objects whose value (and stream data) is text.
std::vector<uint32_t> NumbersReading(OpenedDocument& d, const std::string& text) {
  std::vector<uint32_t> found;
  for (const auto& [n, reading] : Reading(d))
    if (reading.find(text) != std::string::npos) found.push_back(n);
  return found;
}

// An object that nothing reaches (ContinueSource's object 5; a new one in the encrypted copy, whose
// save left 5 out) and a new stream likewise: a full save continuing on its output drops them, or keeps
// them in the store numbered above the file's objects or under their own numbers.
// The Encrypt dictionary the file was read with is one of them: the output has its own, so the old one is
// an ordinary object from then on, encrypted in the store and by the update like any other.
TEST(DocumentContinue, UnwrittenObjectsStayInTheStoreWhenKept) {
  const Encryption* const configs[] = {nullptr, &kEncryptions[0], &kEncryptions[1], &kEncryptions[2]};
  for (const Encryption* config : configs) {
    const bool encrypted = config != nullptr;
    for (const int keep : {0, 1, 2}) {
      SCOPED_TRACE(std::string(encrypted ? config->name : "plain") + " keep " + std::to_string(keep));
      OpenedDocument d(encrypted ? EncryptedContinueSource(*config) : ContinueSource(),
                       encrypted ? WithUserPassword() : OpenOptions{});
      ASSERT_EQ(d.doc->LoadState(), kLoadStateReady);
      uint32_t streamNumber = 0;
      uint32_t fiveNumber = 5;
      if (encrypted) {
        PdfObjectPtr lost(d.doc->CreateIndirectObject(kPdfDictionary));
        ASSERT_TRUE(lost && lost->SetEntryTake(PdfAtoms::Name, PdfObject::NewString("unreachable", 11, 0)));
        fiveNumber = static_cast<uint32_t>(lost->ObjectNumber());
      }
      {
        PdfObjectPtr stream(d.doc->CreateIndirectObject(kPdfStream));
        ASSERT_TRUE(stream && SetStreamBytes(stream.Get(), "kept stream data"));
        streamNumber = static_cast<uint32_t>(stream->ObjectNumber());
      }
      io::GrowableMemoryStream out;
      ASSERT_EQ(SaveContinuing(d.doc, out, false, keep == 2, d.doc->GetSaveSecurityHandler(), keep), S_OK);
      const std::string bytes = Contents(out);
      OpenedDocument fresh(bytes, encrypted ? WithUserPassword() : OpenOptions{});
      const std::vector<uint32_t> five = NumbersReading(d, "(unreachable)");
      const std::vector<uint32_t> stream = NumbersReading(d, "kept stream data");
      if (keep == 0) {
        EXPECT_TRUE(five.empty());
        EXPECT_TRUE(stream.empty());
        EXPECT_EQ(Reading(d), Reading(fresh));
        continue;
      }
      ASSERT_EQ(five.size(), 1u);
      ASSERT_EQ(stream.size(), 1u);
      if (keep == 2) {
        EXPECT_EQ(five[0], fiveNumber);
        EXPECT_EQ(stream[0], streamNumber);
      } else {
        EXPECT_GT(five[0], fresh.doc->GetMaxObjectNumber());
        EXPECT_GT(stream[0], fresh.doc->GetMaxObjectNumber());
      }
      // The text lies in the store, encrypted as the file is; the file itself does not hold them.
      for (const uint32_t n : {five[0], stream[0]}) {
        const std::string record = RecordBytes(d.doc, n);
        EXPECT_EQ(record.find(std::to_string(n) + " 0 obj\n"), 0u) << record;
        EXPECT_EQ(record.find("unreachable") == std::string::npos, encrypted || n != five[0]) << record;
        EXPECT_EQ(record.find("kept stream data") == std::string::npos, encrypted || n != stream[0]) << record;
      }
      EXPECT_EQ(bytes.find("kept stream data"), std::string::npos);
      EXPECT_EQ(fresh.Value(five[0]).find("unreachable"), std::string::npos);
      EXPECT_EQ(StreamData(d.doc, stream[0]), "kept stream data");
      // Everything else is the output's (but for the Encrypt dictionary the file was read with, which
      // the output replaced); an update then writes the kept objects too.
      std::map<uint32_t, std::string> rest = Reading(d);
      const std::map<uint32_t, std::string> written = Reading(fresh);
      for (auto it = rest.begin(); it != rest.end();) {
        if (written.count(it->first)) {
          ++it;
          continue;
        }
        EXPECT_TRUE(it->first == five[0] || it->first == stream[0] ||
                    (encrypted && it->second.find("/Filter /Standard") != std::string::npos))
            << it->second;
        it = rest.erase(it);
      }
      EXPECT_EQ(rest, written);
      io::GrowableMemoryStream next;
      ASSERT_EQ(SaveContinuing(d.doc, next, true, keep == 2, d.doc->GetSaveSecurityHandler()), S_OK);
      ExpectReadsAsItsOutput(d, Contents(next), encrypted);
    }
  }
}

// Objects imported from another document keep their counterparts across a renumbering full save; a
// counterpart the save dropped is forgotten, so importing its object again makes a new one. Enough
// pairs that forgetting some moves others within the map.
TEST(DocumentContinue, ImportedObjectsFollowTheRenumberingSave) {
  constexpr int kCount = 120;
  for (const int keep : {0, 1}) {
    SCOPED_TRACE(keep ? "keepUnwritten" : "dropped");
    OpenedDocument d(ContinueSource());
    OpenedDocument other(ContinueSource());
    ASSERT_EQ(d.status, S_OK);
    ASSERT_EQ(other.status, S_OK);
    PdfObjectPtr kids(PdfObject::NewArray(kCount));
    std::vector<PdfObjectPtr> foreign, copies;
    std::vector<int64_t> numbers;
    for (int i = 0; i < kCount; ++i) {
      PdfObjectPtr o(other.doc->CreateIndirectObject(kPdfDictionary));
      ASSERT_TRUE(o && o->SetEntryTake(PdfAtoms::Count, PdfObject::NewInteger(i)));
      PdfObject* made = nullptr;
      ASSERT_EQ(d.doc->ImportObject(o.Get(), &made), S_OK);
      copies.emplace_back(made);
      numbers.push_back(made->ObjectNumber());
      foreign.push_back(std::move(o));
      if (i % 3 != 0) {
        ASSERT_TRUE(kids->AppendItem(made));  // every third one is unreachable
      }
    }
    {
      PdfObjectPtr pages(d.doc->GetObject(2));
      ASSERT_TRUE(pages && pages->Loaded() && pages->SetEntry(kids.Get(), PdfAtoms::Kids));
    }
    for (int i = 0; i < kCount; i += 3) copies[static_cast<size_t>(i)].Reset();
    io::GrowableMemoryStream out;
    ASSERT_EQ(SaveContinuing(d.doc, out, false, false, nullptr, keep), S_OK);

    for (int i = 0; i < kCount; ++i) {
      SCOPED_TRACE(i);
      PdfObject* again = nullptr;
      ASSERT_EQ(d.doc->ImportObject(foreign[static_cast<size_t>(i)].Get(), &again), S_OK);
      PdfObjectPtr counterpart(again);
      ASSERT_TRUE(counterpart->Holder());
      if (i % 3 != 0) {
        EXPECT_EQ(counterpart.Get(), copies[static_cast<size_t>(i)].Get());
        EXPECT_NE(counterpart->ObjectNumber(), numbers[static_cast<size_t>(i)]);  // renumbered by the save
      }
      const std::string value = d.Value(static_cast<uint32_t>(counterpart->ObjectNumber()));
      EXPECT_EQ(value, "<< /Count " + std::to_string(i) + " >>");
    }
  }
}

// Streams held loaded across a continuing save read their data from the new file afterwards, with the
// filter entries as written, and hold no copy of them.
TEST(DocumentContinue, HeldStreamsReadTheirDataFromTheNewFile) {
  const std::string data = "stream data held in memory " + std::string(300, 'z');
  for (const bool encrypted : {false, true}) {
    for (const bool incremental : {false, true}) {
      SCOPED_TRACE(std::string(encrypted ? "aes-128" : "plain") + (incremental ? " incremental" : " full"));
      OpenedDocument d(encrypted ? EncryptedContinueSource(kEncryptions[1]) : ContinueSource(),
                       encrypted ? WithUserPassword() : OpenOptions{});
      ASSERT_EQ(d.doc->LoadState(), kLoadStateReady);
      PdfObjectPtr made(d.doc->CreateIndirectObject(kPdfStream));
      ASSERT_TRUE(made && SetStreamBytes(made.Get(), data));
      const std::vector<uint32_t> threeNumber = NumbersReading(d, "content of three");
      ASSERT_EQ(threeNumber.size(), 1u);
      PdfObjectPtr three(d.doc->GetObject(threeNumber[0]));
      ASSERT_TRUE(three && three->Loaded());
      {
        PdfObjectPtr catalog(d.doc->GetObject(1));
        ASSERT_TRUE(catalog && catalog->Loaded() && catalog->SetEntry(made.Get(), PdfAtoms::Name));
      }
      io::GrowableMemoryStream out;
      ASSERT_EQ(SaveContinuing(d.doc, out, incremental, false, d.doc->GetSaveSecurityHandler()), S_OK);
      OpenedDocument fresh(Contents(out), encrypted ? WithUserPassword() : OpenOptions{});
      const struct {
        PdfObject* held;
        std::string data;
      } cases[] = {{made.Get(), data}, {three.Get(), "content of three"}};
      for (const auto& c : cases) {
        const auto n = static_cast<uint32_t>(c.held->ObjectNumber());
        SCOPED_TRACE(n);
        ASSERT_TRUE(c.held->Loaded());
        const StreamBody* body = StreamBodyOf(c.held);
        ASSERT_TRUE(body);
        EXPECT_EQ(body->store, nullptr);
        EXPECT_EQ(StreamData(d.doc, n), c.data);
        EXPECT_EQ(d.Value(n), fresh.Value(n));
        PdfObjectPtr written(fresh.doc->GetObject(n));
        ASSERT_TRUE(written && written->Loaded());
        EXPECT_EQ(body->length, StreamBodyOf(written.Get())->length);
        EXPECT_FALSE(c.held->Holder()->IsModified());
      }
      if (encrypted) {
        EXPECT_EQ(Contents(out).find("stream data held"), std::string::npos);
      }
    }
  }
}

TEST(DocumentContinue, OutOfMemoryWhileKeepingLeavesTheDocumentOnItsFile) {
  const std::string source = EncryptedContinueSource(kEncryptions[1]);
  for (AllocationFailures mode : qk::test::kFailureModes) {
    const int64_t trials = qk::test::WalkAllocationFailures([&](int64_t n) {
      OpenedDocument d(source, WithUserPassword());
      Edit(d.doc, 1);
      {
        PdfObjectPtr lost(d.doc->CreateIndirectObject(kPdfStream));
        EXPECT_TRUE(lost && SetStreamBytes(lost.Get(), "(unreachable)"));
      }
      const std::map<uint32_t, std::string> before = Reading(d);
      io::GrowableMemoryStream out;
      EXPECT_EQ(out.Open(), io::kOk);
      io::IoStream* slot = &out;
      PdfWriter writer;
      writer.stampMode = 0;
      writer.securityHandler = d.doc->GetSaveSecurityHandler();
      SaveOptions options;
      options.continueOnOutput = 1;
      options.keepUnwritten = 1;
      return qk::test::RunTrial(
          n, mode, [&] { return writer.Save(&slot, d.doc, options, nullptr) == S_OK; },
          [&](bool failed, bool ok) {
            EXPECT_TRUE(ok || failed) << n;
            if (!ok) {
              EXPECT_EQ(Reading(d), before) << n;
              return;
            }
            const std::vector<uint32_t> five = NumbersReading(d, "(unreachable)");
            EXPECT_EQ(five.size(), 1u) << n;
          });
    });
    EXPECT_GT(trials, 10);
  }
}

// ---- objects kept for the writer, and the discard hook

// Records, at its call, the mark of every tracked holder.
struct DiscardWatcher final : ISaveDiscardHook {
  PdfDocument* doc = nullptr;
  HRESULT answer = S_OK;
  int calls = 0;
  std::map<PdfObject*, uint16_t> marks;
  HRESULT BeforeDiscard() override {
    ++calls;
    for (ObjectHolder* h : doc->TrackedHolders()) marks[h->object] = h->mark;
    return answer;
  }
};

bool IsTracked(PdfObject* o) { return o->Holder() && (o->Holder()->flags & ObjectHolder::kTracked); }

// A save that continues on its output tells the hook which objects it is about to let go of (mark 2):
// a full save those it did not write; an update writes every changed object and keeps the file's.
// Written objects leave the list; without kept objects every other one does too; a failing hook fails
// the save and leaves the document, its list included, as it was.
TEST(DocumentContinue, DiscardHookSeesTheObjectsAboutToGo) {
  struct Case {
    const char* name;
    bool continuing;
    bool incremental;
    int keep;  // 1 keepUnwritten, 2 keepNumbers
    bool hook;
    HRESULT answer;
  };
  const Case cases[] = {
      {"full", true, false, 0, true, S_OK},
      {"full, the hook fails", true, false, 0, true, E_ABORT},
      {"full, no hook", true, false, 0, false, S_OK},
      {"full, keepUnwritten", true, false, 1, true, S_OK},
      {"full, keepNumbers", true, false, 2, true, S_OK},
      {"incremental", true, true, 0, true, S_OK},
      {"incremental, the hook fails", true, true, 0, true, E_ABORT},
      {"incremental, keepUnwritten", true, true, 1, true, S_OK},
      {"full, not continuing", false, false, 0, true, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedDocument d(ContinueSource());
    ASSERT_EQ(d.status, S_OK);
    PdfObjectPtr catalog(d.doc->GetObject(1));
    PdfObjectPtr four(d.doc->GetObject(4));
    PdfObjectPtr five(d.doc->GetObject(5));
    PdfObjectPtr fresh(d.doc->CreateIndirectObject(kPdfDictionary));
    ASSERT_TRUE(four && four->Loaded() && five && fresh);
    ASSERT_TRUE(four->AppendItem(PdfObjectPtr(PdfObject::NewString("added", 5, 0)).Get()));
    for (PdfObject* o : {catalog.Get(), four.Get(), five.Get(), fresh.Get(), four.Get()})
      ASSERT_EQ(d.doc->TrackObject(o), S_OK);
    ASSERT_EQ(d.doc->TrackedHolders().count, 4u);

    DiscardWatcher watcher;
    watcher.doc = d.doc;
    watcher.answer = c.answer;
    io::GrowableMemoryStream out;
    ASSERT_EQ(out.Open(), io::kOk);
    io::IoStream* slot = &out;
    PdfWriter writer;
    writer.stampMode = 0;
    writer.discardHook = c.hook ? &watcher : nullptr;
    SaveOptions options;
    options.incremental = c.incremental;
    options.continueOnOutput = c.continuing;
    options.keepUnwritten = c.keep == 1;
    options.keepNumbers = c.keep == 2;
    ASSERT_EQ(writer.Save(&slot, d.doc, options, nullptr), c.answer);

    const bool called = c.continuing && c.hook && c.keep == 0;
    ASSERT_EQ(watcher.calls, called ? 1 : 0);
    if (called) {
      const std::map<PdfObject*, uint16_t> expected = {
          {catalog.Get(), 0}, {four.Get(), 0}, {five.Get(), c.incremental ? 0 : 2}, {fresh.Get(), c.incremental ? 0 : 2}};
      EXPECT_EQ(watcher.marks, expected);
    }
    for (PdfObject* o : {catalog.Get(), four.Get(), five.Get(), fresh.Get()})
      if (o->Holder()) {
        EXPECT_EQ(o->Holder()->mark, 0);
      }
    std::vector<PdfObject*> tracked;
    for (ObjectHolder* h : d.doc->TrackedHolders()) {
      EXPECT_TRUE(h->flags & ObjectHolder::kTracked);
      tracked.push_back(h->object);
    }
    std::vector<PdfObject*> expected;
    if (FAILED(c.answer) || !c.continuing) {
      expected = {catalog.Get(), four.Get(), five.Get(), fresh.Get()};
      // Still on the old file: the unreachable object reads as it did.
      EXPECT_EQ(d.Value(5), "(unreachable)");
    } else if (c.keep && !c.incremental) {
      expected = {five.Get(), fresh.Get()};
    } else if (c.keep) {
      expected = {catalog.Get(), five.Get()};  // an update writes every new object
    }
    EXPECT_EQ(tracked, expected);
    for (PdfObject* o : {catalog.Get(), four.Get(), five.Get(), fresh.Get()})
      EXPECT_EQ(IsTracked(o), std::find(expected.begin(), expected.end(), o) != expected.end());
  }
}

TEST(DocumentContinue, TrackedObjectsLeaveTheListWithTheirHolders) {
  OpenedDocument d(ContinueSource());
  ASSERT_EQ(d.status, S_OK);
  OpenedDocument other(ContinueSource());
  PdfObjectPtr foreign(other.doc->GetObject(1));
  EXPECT_EQ(d.doc->TrackObject(foreign.Get()), kPdfInvalidArgument);
  PdfObjectPtr direct(PdfObject::NewDictionary());
  EXPECT_EQ(d.doc->TrackObject(direct.Get()), kPdfInvalidArgument);
  EXPECT_EQ(d.doc->TrackObject(nullptr), kPdfInvalidArgument);

  // Out of memory: the object is not tracked, and the list stays as it was.
  PdfObjectPtr four(d.doc->GetObject(4));
  ASSERT_EQ(d.doc->TrackObject(four.Get()), S_OK);
  std::vector<PdfObjectPtr> more;
  for (uint32_t n : {1u, 2u, 3u, 5u}) more.emplace_back(d.doc->GetObject(n));
  for (int i = 0; i < 60; ++i) more.emplace_back(d.doc->CreateIndirectObject(kPdfNull));
  // (A single failure is absorbed: the list then grows by a fresh block.)
  HRESULT hr = S_OK;
  size_t done = 0;
  {
    qk::test::FailAllocations fail(0, AllocationFailures::kFromThenOn);
    for (; done < more.size(); ++done)
      if (FAILED(hr = d.doc->TrackObject(more[done].Get()))) break;
  }
  ASSERT_EQ(hr, kPdfOutOfMemory);
  uint32_t bits = 1;
  for (PdfObjectPtr& o : more) bits += IsTracked(o.Get());
  EXPECT_EQ(bits, done + 1);
  EXPECT_EQ(d.doc->TrackedHolders().count, bits);
  for (PdfObjectPtr& o : more) ASSERT_EQ(d.doc->TrackObject(o.Get()), S_OK);
  ASSERT_EQ(d.doc->TrackedHolders().count, 1 + more.size());
  // Closing drops every holder; objects held here are orphans and the list is empty.
  d.doc->CloseFile();
  EXPECT_EQ(d.doc->TrackedHolders().count, 0u);
  EXPECT_FALSE(IsTracked(four.Get()));
}

}  // namespace
}  // namespace qk::pdf
