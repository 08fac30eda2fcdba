// Objects and streams carried from one document into another, saved and read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CanonGraph.h"
#include "PdfFileBuilder.h"
#include "io/MemoryStreams.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/document/StoreRecordStream.h"
#include "pdf/document/TempBlockStore.h"
#include "pdf/filters/StreamObjects.h"
#include "pdf/security/StandardSecurityHandler.h"
#include "support/FailAllocations.h"
#include "support/TempFolder.h"

namespace qk::pdf {
namespace {

using test::GraphLines;
using test::OpenedDocument;
using test::PdfFileBuilder;
using test::SaveToText;
using test::StreamObjectText;
using test::ValueText;

// A page tree whose page references its parent (a cycle), shares one font twice and has two streams.
std::string SourceFile() {
  // The six objects are numbered so that tests can fetch them directly: 1 is the catalog, 4 the
  // hex-encoded page contents, 5 the shared font, 6 the thumbnail. The data of object 6 start with
  // a zero byte, so the string is built with an explicit length of 3; without it the data would be
  // empty.
  PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R >>")
      .Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
      .Object(3,
              "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /Font << /F1 5 0 R /F2 5 0 R >> >> "
              "/Thumb 6 0 R /Rotate 90 /Label (p\\(1\\)) /Scale 0.25 >>")
      .Object(4, StreamObjectText("/Filter /ASCIIHexDecode", "42542F463120313220546620285829546A20455420>"))
      .Object(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
      .Object(6, StreamObjectText("/Width 2 /Height 1", std::string("\x00\xff\x10", 3)))
      .Table("/Root 1 0 R");
  return b.text;
}

PdfAtom Atom(const char* name) { return FindPredefinedAtom(name, -1); }

// The caller owns the returned reference and has to release it. The check is an EXPECT because the
// ASSERT macros of GoogleTest return without a value and do not compile in a function that returns
// one.
PdfDocument* NewDocument() {
  PdfDocument* doc = PdfDocument::Create();
  EXPECT_EQ(doc->InitNew(), S_OK);
  return doc;
}

// Collects the whole decoded stream in memory. The text is built from the buffer and its size, not
// as a C string, so zero bytes in the data survive.
std::string DecodedData(PdfObject* stream) {
  io::GrowableMemoryStream out;
  EXPECT_EQ(out.Open(), io::kOk);
  EXPECT_EQ(ReadStreamDataTo(stream, &out, kDecodedBytes, kStreamReading, nullptr), S_OK);
  return std::string(reinterpret_cast<const char*>(out.GetBuffer()), static_cast<size_t>(out.GetSize()));
}

// Binary mode keeps line ends as they are; a translated line end would shift the byte offsets that
// the cross-reference table holds. The stream is a temporary, so the file is flushed and closed
// before the function returns.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Puts a font of the source into a loose array and lets ImportReferences swap the item in place,
// so the array keeps its one element but now points into the target.
TEST(DocumentImport, ReplacesAForeignItemByItsCounterpart) {
  OpenedDocument source(SourceFile());
  ASSERT_EQ(source.status, S_OK);
  PdfDocument* target = NewDocument();
  PdfObjectPtr font(source.doc->GetObject(5));
  PdfObjectPtr array(PdfObject::NewArray(1));
  ASSERT_TRUE(array->AppendItem(font.Get()));
  ASSERT_EQ(ImportReferences(array.Get(), target), S_OK);
  ASSERT_EQ(array->ArrayCount(), 1u);
  // ItemAt lends the pointer and the array keeps the object alive, so there is no release for it
  // here. MapForeignObject below hands out references of its own, which are released.
  PdfObject* counterpart = array->ItemAt(0);
  EXPECT_EQ(counterpart->Document(), static_cast<PdfObjectDocument*>(target));
  // The same foreign object maps to the same counterpart; the document's own objects stay.
  PdfObject* again = nullptr;
  ASSERT_EQ(target->MapForeignObject(font.Get(), &again), S_OK);
  EXPECT_EQ(again, counterpart);
  PdfObject* own = nullptr;
  ASSERT_EQ(target->MapForeignObject(counterpart, &own), S_OK);
  EXPECT_EQ(own, counterpart);
  own->Release();
  again->Release();
  // A value that holds no references has nothing to replace, and that counts as success.
  EXPECT_EQ(ImportReferences(PdfObjectPtr(PdfObject::NewInteger(1)).Get(), target), S_OK);
  // Reset by hand because the destructor would run at the end of the scope, after the target has
  // been released.
  array.Reset();
  target->Release();
}

// Importing the catalog brings along what it reaches: page tree, page, contents, font and
// thumbnail. The result is checked first in memory, then after a save in each of two file layouts.
TEST(DocumentImport, ImportedTreeSavesAndReadsBackAsTheSource) {
  OpenedDocument source(SourceFile());
  ASSERT_EQ(source.status, S_OK);
  PdfDocument* target = NewDocument();
  PdfObjectPtr catalog(source.doc->GetObject(1));
  PdfObject* imported = nullptr;
  ASSERT_EQ(target->ImportObject(catalog.Get(), &imported), S_OK);
  // Takes over the reference ImportObject returned; the plain pointer stays usable until keep is
  // reset.
  PdfObjectPtr keep(imported);
  // Both graphs contain the loop from page to Parent and back through Kids, so these comparisons
  // also have to come to an end on a cycle.
  EXPECT_TRUE(imported->IsEqual(catalog.Get()));
  EXPECT_EQ(imported->Compare(catalog.Get(), true), 0);
  PdfObjectPtr trailer(target->GetTrailer());
  // Makes the imported catalog the root of the target, so that the saved file describes the same
  // graph as the source file.
  ASSERT_TRUE(trailer->SetEntry(imported, PdfAtoms::Root));

  // The streams kept their data; the shared font is one object here as there.
  PdfObject* page = imported->FindEntry(PdfAtoms::Pages)->FindEntry(PdfAtoms::Kids)->ItemAt(0);
  EXPECT_EQ(DecodedData(page->FindEntry(PdfAtoms::Contents)), "BT/F1 12 Tf (X)Tj ET ");
  PdfObject* fonts = page->FindEntry(Atom("Resources"))->FindEntry(Atom("Font"));
  // Compares pointers, not values: F1 and F2 both name object 5 in the source, and two equal
  // copies of the font would fail here.
  EXPECT_EQ(fonts->ValueAt(0), fonts->ValueAt(1));
  // The cycle must close on the imported page tree node itself, not on a second copy of it or on
  // the source's node.
  EXPECT_EQ(page->FindEntry(PdfAtoms::Parent), imported->FindEntry(PdfAtoms::Pages));

  qk::test::TempFolder folder;
  const std::filesystem::path dir(folder.Text());
  WriteFile(dir / "source.pdf", source.text);
  // The first pass writes a classic table, the second a cross-reference stream with object
  // streams. Those came with PDF 1.5, so the version changes along with the flag. The cast in the
  // trace prints a number, where a uint8_t would print as a character.
  for (uint8_t xrefStream : {0, 1}) {
    SCOPED_TRACE(int(xrefStream));
    PdfWriter writer;
    writer.version = xrefStream ? 0x10005 : 0x10004;
    writer.useXrefStream = xrefStream;
    writer.useObjectStreams = xrefStream;
    const auto saved = dir / ("imported" + std::to_string(xrefStream) + ".pdf");
    ASSERT_EQ(SavePdfFile(target, saved.u16string().c_str(), writer, SaveOptions()), S_OK);
    // The graphs are compared instead of the bytes, since the writer may lay out and number the
    // objects differently. The size check expects one line for each of the six source objects and
    // keeps two empty results from passing as equal.
    const auto expected = GraphLines(dir / "source.pdf");
    EXPECT_EQ(GraphLines(saved), expected);
    EXPECT_EQ(expected.size(), 6u);
  }
  keep.Reset();
  trailer.Reset();
  target->Release();
}

// All cases carry the same five bytes, 4142>. They decode to AB while the hex filter is still in
// the dictionary and come back unchanged when no filter is left, so the decoded text shows which
// filters survived. Length stays 5 because the import keeps the data hex-encoded.
TEST(DocumentImport, CryptFilterEntriesOfImportedStreams) {
  // The imported data are decrypted: a Crypt step no longer applies and goes, with its parameters.
  struct Case {
    const char* entries;
    const char* expected;
    const char* decoded;
  };
  // A Crypt step goes when it stands alone or first; in [/ASCIIHexDecode /Crypt] it is second and
  // stays. Filters and parameters shrink together: [/Crypt /ASCIIHexDecode] with [<< /Name
  // /Identity >> null] loses index 0 of both arrays and leaves [/ASCIIHexDecode] with [null].
  // Parameters given as a single dictionary or an empty array are dropped, as are an empty filter
  // array and a Filter that is a number.
  const Case cases[] = {
      {"/Filter /ASCIIHexDecode", "<< /Filter /ASCIIHexDecode /Length 5 >>", "AB"},
      {"/Filter /Crypt", "<< /Length 5 >>", "4142>"},
      {"/Filter [/Crypt]", "<< /Length 5 >>", "4142>"},
      {"/Filter []", "<< /Length 5 >>", "4142>"},
      {"/Filter 5 /DecodeParms 6", "<< /Length 5 >>", "4142>"},
      {"/Filter [/ASCIIHexDecode /Crypt]", "<< /Filter [/ASCIIHexDecode /Crypt] /Length 5 >>", "AB"},
      {"/Filter [/Crypt /ASCIIHexDecode] /DecodeParms [<< /Name /Identity >> null]",
       "<< /DecodeParms [null] /Filter [/ASCIIHexDecode] /Length 5 >>", "AB"},
      {"/Filter [/Crypt /ASCIIHexDecode] /DecodeParms << /Name /Identity >>",
       "<< /Filter [/ASCIIHexDecode] /Length 5 >>", "AB"},
      {"/Filter [/Crypt /ASCIIHexDecode]", "<< /Filter [/ASCIIHexDecode] /Length 5 >>", "AB"},
      {"/Filter [/Crypt /ASCIIHexDecode] /DecodeParms []", "<< /Filter [/ASCIIHexDecode] /Length 5 >>", "AB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    PdfFileBuilder b;
    b.Object(1, StreamObjectText(c.entries, "4142>")).Object(2, "<< /Type /Catalog >>").Table("/Root 2 0 R");
    OpenedDocument source(b.text);
    ASSERT_EQ(source.status, S_OK);
    PdfDocument* target = NewDocument();
    PdfObjectPtr stream(source.doc->GetObject(1));
    PdfObject* imported = nullptr;
    ASSERT_EQ(target->ImportObject(stream.Get(), &imported), S_OK);
    EXPECT_EQ(ValueText(imported->StreamDictionary()), c.expected);
    EXPECT_EQ(DecodedData(imported), c.decoded);
    imported->Release();
    target->Release();
  }
}

// A walk that called itself for each reference would nest 100000 calls deep here and could exhaust
// the stack.
TEST(DocumentImport, LongChainsAndCyclesImportWithoutRecursion) {
  constexpr int kChain = 100000;
  PdfFileBuilder b;
  // Object 1 is [2 0 R], object 2 is [3 0 R], and so on; object 100000 is [1 0 R], which closes
  // the ring.
  for (int k = 1; k <= kChain; ++k) b.Object(k, "[" + std::to_string(k == kChain ? 1 : k + 1) + " 0 R]");
  b.Object(kChain + 1, "<< /Type /Catalog >>").Table("/Root " + std::to_string(kChain + 1) + " 0 R");
  OpenedDocument source(b.text);
  ASSERT_EQ(source.status, S_OK);
  PdfDocument* target = NewDocument();
  PdfObjectPtr first(source.doc->GetObject(1));
  PdfObject* imported = nullptr;
  ASSERT_EQ(target->ImportObject(first.Get(), &imported), S_OK);
  // One number for each array: nothing was imported twice, and the source's catalog, number
  // 100001, stayed behind because the ring does not refer to it.
  EXPECT_EQ(target->GetMaxObjectNumber(), static_cast<uint32_t>(kChain));
  EXPECT_TRUE(imported->IsEqual(first.Get()));
  // Around the cycle and back to the start.
  PdfObject* o = imported;
  for (int k = 0; k < kChain; ++k) o = o->ItemAt(0);
  EXPECT_EQ(o, imported);
  imported->Release();
  target->Release();
}

// Unlike ImportObject, CopyValueFrom fills an object that already exists. The test covers copies
// within one document, then comparison by content, then the two refusals.
TEST(DocumentImport, CopyValueFromCopiesAStreamWithinItsDocument) {
  OpenedDocument d(SourceFile());
  ASSERT_EQ(d.status, S_OK);
  PdfObjectPtr contents(d.doc->GetObject(4));
  // The receiver has to be an indirect object: the last check shows that a direct one is refused a
  // stream value.
  PdfObjectPtr copy(d.doc->CreateIndirectObject(kPdfNull));
  ASSERT_EQ(copy->CopyValueFrom(contents.Get()), S_OK);
  EXPECT_EQ(DecodedData(copy.Get()), "BT/F1 12 Tf (X)Tj ET ");
  // The copy owns a separate dictionary, so a later change to one stream's entries does not show
  // in the other.
  EXPECT_NE(copy->StreamDictionary(), contents->StreamDictionary());
  EXPECT_TRUE(copy->IsEqual(contents.Get()));
  // Streams whose data differ are not equal; their order follows the bytes.
  PdfObjectPtr other(d.doc->GetObject(6));
  PdfObjectPtr copy6(d.doc->CreateIndirectObject(kPdfNull));
  ASSERT_EQ(copy6->CopyValueFrom(other.Get()), S_OK);
  // Width is already 2, so this write changes no value, and the streams must still compare equal.
  ASSERT_TRUE(copy6->StreamDictionary()->SetIntegerEntry(Atom("Width"), 2));
  EXPECT_TRUE(copy6->IsEqual(other.Get()));
  // Same dictionaries, other bytes.
  PdfObjectPtr third(d.doc->CreateIndirectObject(kPdfNull));
  // Only the last data byte differs from object 6, 0x11 against 0x10. Dictionaries and lengths
  // agree, so the comparison has to reach the data.
  PdfFileBuilder b;
  b.Object(1, StreamObjectText("/Width 2 /Height 1", std::string("\x00\xff\x11", 3)))
      .Object(2, "<< /Type /Catalog >>")
      .Table("/Root 2 0 R");
  OpenedDocument e(b.text);
  ASSERT_EQ(e.status, S_OK);
  PdfObjectPtr foreign(e.doc->GetObject(1));
  EXPECT_FALSE(foreign->IsEqual(other.Get()));
  // 0x10 sorts before 0x11, which gives -1 this way round and 1 with the operands swapped.
  EXPECT_EQ(other->Compare(foreign.Get(), true), -1);
  EXPECT_EQ(foreign->Compare(other.Get(), true), 1);
  // Between documents and onto direct objects, stream values are refused.
  EXPECT_EQ(third->CopyValueFrom(foreign.Get()), static_cast<HRESULT>(0x82140001u));
  PdfObjectPtr direct(PdfObject::NewNull());
  EXPECT_EQ(direct->CopyValueFrom(other.Get()), static_cast<HRESULT>(0x82140009u));
}

// Each trial imports the tree with allocation failures switched on for the import alone: source,
// catalog and target are set up before RunTrial, so the setup itself cannot be what fails.
TEST(DocumentImport, FailedAllocationsLeaveNoLeaksAndReportFailure) {
  const std::string text = SourceFile();
  for (auto mode : qk::test::kFailureModes) {
    EXPECT_GT(qk::test::WalkAllocationFailures([&](int64_t n) {
                // Opened anew for each n because objects load on first touch. With a shared
                // source, later trials would find the objects loaded and no longer cover those
                // loads inside the import.
                OpenedDocument source(text);
                PdfObjectPtr catalog(source.doc->GetObject(1));
                EXPECT_TRUE(catalog->Loaded());
                PdfDocument* target = NewDocument();
                PdfObject* imported = nullptr;
                HRESULT hr = S_OK;
                const bool hit = qk::test::RunTrial(
                    n, mode,
                    [&] {
                      hr = target->ImportObject(catalog.Get(), &imported);
                      return SUCCEEDED(hr);
                    },
                    [&](bool failed, bool ok) {
                      // The rule runs one way: without a failure the import must succeed, but with
                      // one it may still succeed if it can cope. A success must then be a complete
                      // copy, and a failure must leave the out pointer null.
                      if (!failed) { EXPECT_TRUE(ok); }
                      if (ok) { EXPECT_TRUE(imported->IsEqual(catalog.Get())); }
                      if (!ok) { EXPECT_EQ(imported, nullptr); }
                    });
                if (imported) imported->Release();
                target->Release();
                return hit;
              }),
              0);
  }
}

// ---- imported stream data in the temporary block store

// Within a block, a block and one byte either side, several 16 KB pieces, and more than the 1 MB step
// the source is read in.
const size_t kStreamSizes[] = {0, 1, 255, 256, 257, 70001, 0x100000 + 4097};
// Objects 1 and 2 are the catalog and the page tree, so in the unsaved file size k belongs to
// object 3 + k: object 5 holds 255 bytes and object 8 holds 70001.
constexpr uint32_t kFirstSizedStream = 3;
// The same 16 bytes stand in hex as the ID in the trailer of SizedStreamsFile. The two must agree,
// because the standard handler mixes the first ID string into the key for revisions 3 and 4.
const std::string kId = "FEDCBA9876543210";

// Bytes that differ from block to block, so that a misplaced piece shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The i / 251 term breaks the period: i * 7 alone repeats every 256 bytes. Byte 0 is 0, while
  // byte 256 is 1792 + 1, which masks to 1, so two swapped 256-byte blocks do not look alike.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// One unfiltered stream of each size, listed in the catalog's Data (a save may renumber them).
std::string SizedStreamsFile() {
  PdfFileBuilder b;
  std::string list;
  for (uint32_t k = 0; k < std::size(kStreamSizes); ++k) list += std::to_string(kFirstSizedStream + k) + " 0 R ";
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R /Data [" + list + "] >>")
      .Object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  // Objects are added in the order in which the list names them, so item k of Data has
  // kStreamSizes[k] bytes.
  uint32_t n = kFirstSizedStream;
  for (size_t size : kStreamSizes) b.Object(static_cast<int>(n++), StreamObjectText("/Kind /Data", Pattern(size)));
  b.Table("/Root 1 0 R /ID [<46454443424139383736353433323130> <46454443424139383736353433323130>]");
  return b.text;
}

// The key length is in bytes, so the 128-bit kinds have 16 and the 256-bit kind 32.
struct SourceKind {
  const char* name;
  int version, revision;  // 0: plain
  uint32_t keyLength;
};
// Later tests pick the aes-128 entry by its index, 2; a changed order would silently give them
// another kind.
const SourceKind kSourceKinds[] = {{"plain", 0, 0, 0}, {"rc4-128", 2, 3, 16}, {"aes-128", 4, 4, 16}, {"aes-256", 5, 6, 32}};

// The sized streams file, encrypted for the user password "user" unless plain.
std::string SizedStreamsSource(const SourceKind& kind) {
  if (kind.version == 0) return SizedStreamsFile();
  // The plain file is opened, given a handler and then saved in full, so its existing streams are
  // written again, this time encrypted. An incremental save would keep the plain bytes at the
  // front of the file.
  OpenedDocument plain(SizedStreamsFile());
  EXPECT_EQ(plain.status, S_OK);
  StandardSecurityHandler* handler =
      test::NewUserPasswordHandler(kind.version, kind.revision, kind.keyLength, true, kId);
  EXPECT_EQ(plain.doc->SetSecurityHandler(handler), S_OK);
  handler->Release();
  return SaveToText(plain.doc, false);
}

// The source's stream of kStreamSizes[k], with a reference.
PdfObject* SizedStream(PdfDocument* source, uint32_t k) {
  // Finds the stream by its position in Data, since its number may have changed in the save; the
  // catalog itself is expected to be object 1 still. A missing catalog, a missing list or an index
  // past the end gives null.
  PdfObjectPtr catalog(source->GetObject(1));
  PdfObject* list = catalog ? catalog->FindEntry(Atom("Data")) : nullptr;
  PdfObject* stream = list && list->ArrayCount() > k ? list->ItemAt(k) : nullptr;
  // The list only lends its item, and the catalog handle is dropped on return, so the caller gets
  // a reference of its own.
  if (stream) stream->AddRef();
  return stream;
}

// Also passed for the plain source, which opens with a password set as well.
OpenOptions UserPassword() {
  OpenOptions options;
  options.password = u"user";
  return options;
}

TEST(DocumentImportStore, ImportedStreamsAreStoreRecordsThatReadAsTheSource) {
  for (const SourceKind& kind : kSourceKinds) {
    SCOPED_TRACE(kind.name);
    OpenedDocument source(SizedStreamsSource(kind), UserPassword());
    ASSERT_EQ(source.status, S_OK);
    PdfDocument* target = NewDocument();
    for (uint32_t k = 0; k < std::size(kStreamSizes); ++k) {
      const size_t size = kStreamSizes[k];
      SCOPED_TRACE(size);
      PdfObjectPtr stream(SizedStream(source.doc, k));
      ASSERT_TRUE(stream);
      // Checks the source by itself first, so that a mismatch after the import points at the
      // import and not at the decryption of the source.
      ASSERT_EQ(DecodedData(stream.Get()), Pattern(size));
      PdfObject* imported = nullptr;
      ASSERT_EQ(target->ImportObject(stream.Get(), &imported), S_OK);
      PdfObjectPtr keep(imported);
      EXPECT_EQ(DecodedData(imported), Pattern(size));
      // The bytes live in a record of this document's store, not in a memory stream of their own.
      StreamBody* body = StreamBodyOf(imported);
      ASSERT_NE(body, nullptr);
      ASSERT_NE(body->store, nullptr);
      // The length is that of the plain data. AES adds an initialization vector and padding, so a
      // body still holding encrypted bytes would be longer.
      EXPECT_EQ(body->length, static_cast<int64_t>(size));
      EXPECT_EQ(body->offset, 0);
      // Empty data still get a body with a non-null store, but of another kind: no record is made
      // for zero bytes.
      EXPECT_EQ(body->store->GetKind() == StoreRecordStream::kKind, size > 0);
    }
    target->Release();
  }
}

TEST(DocumentImportStore, CopyValueFromPutsTheCopyInTheStore) {
  OpenedDocument d(SizedStreamsFile());
  ASSERT_EQ(d.status, S_OK);
  // This file was not saved again, so the numbers still follow the sizes: object 8 has 70001
  // bytes.
  PdfObjectPtr source(d.doc->GetObject(kFirstSizedStream + 5));
  PdfObjectPtr copy(d.doc->CreateIndirectObject(kPdfNull));
  ASSERT_EQ(copy->CopyValueFrom(source.Get()), S_OK);
  EXPECT_EQ(DecodedData(copy.Get()), Pattern(70001));
  EXPECT_EQ(StreamBodyOf(copy.Get())->store->GetKind(), StoreRecordStream::kKind);
  // Copied again over a stream value: the new record replaces the old in place.
  PdfObjectPtr small(d.doc->GetObject(kFirstSizedStream + 2));
  // Goes from 70001 bytes down to 255, so anything left over from the longer value would show in
  // the next check.
  ASSERT_EQ(copy->CopyValueFrom(small.Get()), S_OK);
  EXPECT_EQ(DecodedData(copy.Get()), Pattern(255));
}

// Streams from an encrypted source go into a target without encryption, which is then saved once
// in full and once as an update appended to its original bytes.
TEST(DocumentImportStore, SavesAfterAnImportPassQpdfAndReadBack) {
  qk::test::TempFolder folder;
  const std::filesystem::path dir(folder.Text());
  OpenedDocument source(SizedStreamsSource(kSourceKinds[2]), UserPassword());
  ASSERT_EQ(source.status, S_OK);
  for (const bool incremental : {false, true}) {
    SCOPED_TRACE(incremental ? "incremental" : "full");
    PdfFileBuilder b;
    b.Object(1, "<< /Type /Catalog /Pages 2 0 R >>")
        .Object(2, "<< /Type /Pages /Kids [] /Count 0 >>")
        .Table("/Root 1 0 R /ID [<0A0B> <0A0B>]");
    OpenedDocument target(b.text);
    ASSERT_EQ(target.status, S_OK);
    PdfObjectPtr list(PdfObject::NewArray(0));
    for (uint32_t k = 0; k < std::size(kStreamSizes); ++k) {
      PdfObjectPtr stream(SizedStream(source.doc, k));
      PdfObject* imported = nullptr;
      ASSERT_EQ(target.doc->ImportObject(stream.Get(), &imported), S_OK);
      ASSERT_TRUE(list->AppendItem(imported));
      // The array holds its own reference after AppendItem, so the one from ImportObject can go.
      imported->Release();
    }
    PdfObjectPtr catalog(target.doc->GetObject(1));
    // Ties the streams to the catalog, which is also how they are found again after reopening.
    ASSERT_TRUE(catalog->SetEntry(list.Get(), Atom("Data")));
    const std::string saved = SaveToText(target.doc, incremental);
    ASSERT_FALSE(saved.empty());
    if (incremental) {
      // An incremental save may only append, so the original file must be an exact prefix of the
      // result.
      EXPECT_EQ(saved.compare(0, b.text.size(), b.text), 0);
    }
    const auto file = dir / (incremental ? "incremental.pdf" : "full.pdf");
    WriteFile(file, saved);
#ifdef QK_QPDF
    // Runs only in builds that define QK_QPDF. qpdf exits with 0 only when it finds neither errors
    // nor warnings, so a file it merely warns about fails as well.
    EXPECT_EQ(std::system((std::string(QK_QPDF) + " --check '" + file.string() + "' > /dev/null 2>&1").c_str()), 0);
#endif
    OpenedDocument back(saved);
    ASSERT_EQ(back.status, S_OK);
    PdfObjectPtr root(back.doc->GetObject(1));
    PdfObject* items = root->FindEntry(Atom("Data"));
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(items->ArrayCount(), std::size(kStreamSizes));
    for (uint32_t k = 0; k < std::size(kStreamSizes); ++k) {
      EXPECT_EQ(DecodedData(items->ItemAt(k)), Pattern(kStreamSizes[k])) << kStreamSizes[k];
    }
  }
}

// The counterpart an import made: it must still be the null object it was made as.
void ExpectCounterpartUntouched(PdfDocument* target, uint32_t before) {
  // An unchanged maximum means the import failed before it made a counterpart. Otherwise looking
  // at the highest number is enough: the streams used here refer to no other objects, so an import
  // adds one at most.
  if (target->GetMaxObjectNumber() == before) return;
  PdfObjectPtr counterpart(target->GetObject(target->GetMaxObjectNumber()));
  ASSERT_TRUE(counterpart);
  EXPECT_EQ(counterpart->RawType(), kPdfNull);
}

TEST(DocumentImportStore, ImportUnderAllocationFailures) {
  const std::string text = SizedStreamsSource(kSourceKinds[2]);
  // One source serves all trials, unlike in the tree test above; what is under test is the writing
  // into the target's store.
  OpenedDocument source(text, UserPassword());
  ASSERT_EQ(source.status, S_OK);
  // Index 5 is the 70001-byte stream, large enough that failures can also strike with part of the
  // data already stored.
  PdfObjectPtr stream(SizedStream(source.doc, 5));
  ASSERT_TRUE(stream);
  for (auto mode : qk::test::kFailureModes) {
    EXPECT_GT(qk::test::WalkAllocationFailures([&](int64_t n) {
                PdfDocument* target = NewDocument();
                // Read before the trial and compared after a failed import, which must leave the
                // store's next chain where it was.
                const int64_t next = test::NextStoreChain(target);
                const uint32_t before = target->GetMaxObjectNumber();
                PdfObject* imported = nullptr;
                HRESULT hr = S_OK;
                const bool hit = qk::test::RunTrial(
                    n, mode,
                    [&] {
                      hr = target->ImportObject(stream.Get(), &imported);
                      return SUCCEEDED(hr);
                    },
                    [&](bool failed, bool ok) {
                      if (!failed) { EXPECT_TRUE(ok); }
                      if (ok) { EXPECT_EQ(DecodedData(imported), Pattern(70001)); }
                      if (!ok) {
                        EXPECT_EQ(imported, nullptr);
                        ExpectCounterpartUntouched(target, before);
                        EXPECT_EQ(test::NextStoreChain(target), next) << n << " " << hr;
                      }
                    });
                if (imported) imported->Release();
                target->Release();
                return hit;
              }),
              0);
  }
}

TEST(DocumentImportStore, AStoreThatCannotOpenLeavesTheTargetUnchanged) {
  qk::test::TempFolder folder;
  // Neither folder level exists below the fresh temporary folder, so the store cannot create its
  // file there.
  const std::u16string missing = (std::filesystem::path(folder.Text()) / "missing" / "deeper").u16string();
  OpenedDocument source(SizedStreamsFile());
  ASSERT_EQ(source.status, S_OK);
  PdfObjectPtr big(source.doc->GetObject(kFirstSizedStream + 5));
  PdfObjectPtr empty(source.doc->GetObject(kFirstSizedStream));

  PdfDocument* target = NewDocument();
  // Setting the folder succeeds even though it does not exist; the error comes when the store is
  // first asked for.
  ASSERT_TRUE(target->SetTempFolder(missing.c_str()));
  TempBlockStore* store = nullptr;
  // Asks for the store directly to learn its error code. The import must return exactly this code,
  // so the test need not name a particular one.
  const HRESULT refused = target->GetTempStore(&store);
  ASSERT_TRUE(FAILED(refused));
  const uint32_t before = target->GetMaxObjectNumber();
  PdfObject* imported = nullptr;
  EXPECT_EQ(target->ImportObject(big.Get(), &imported), refused);
  EXPECT_EQ(imported, nullptr);
  ExpectCounterpartUntouched(target, before);
  // Empty data need no store.
  ASSERT_EQ(target->ImportObject(empty.Get(), &imported), S_OK);
  EXPECT_EQ(DecodedData(imported), "");
  imported->Release();
  target->Release();

  // A copy within one document answers the store's failure too.
  ASSERT_TRUE(source.doc->SetTempFolder(missing.c_str()));
  // The copy is written to the source document's own store, which is why that document had to get
  // the missing folder too.
  PdfObjectPtr copy(source.doc->CreateIndirectObject(kPdfNull));
  EXPECT_EQ(copy->CopyValueFrom(big.Get()), refused);
}

}  // namespace
}  // namespace qk::pdf
