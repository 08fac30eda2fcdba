// Objects and streams carried from one document into another, saved and read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CanonGraph.h"
#include "PdfFileBuilder.h"
#include "io/MemoryStreams.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/filters/StreamObjects.h"
#include "support/FailAllocations.h"
#include "support/TempFolder.h"

namespace qk::pdf {
namespace {

using test::GraphLines;
using test::OpenedDocument;
using test::PdfFileBuilder;
using test::StreamObjectText;
using test::ValueText;

// A page tree whose page references its parent (a cycle), shares one font twice and has two streams.
std::string SourceFile() {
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

PdfDocument* NewDocument() {
  PdfDocument* doc = PdfDocument::Create();
  EXPECT_EQ(doc->InitNew(), S_OK);
  return doc;
}

std::string DecodedData(PdfObject* stream) {
  io::GrowableMemoryStream out;
  EXPECT_EQ(out.Open(), io::kOk);
  EXPECT_EQ(ReadStreamDataTo(stream, &out, kDecodedBytes, kStreamReading, nullptr), S_OK);
  return std::string(reinterpret_cast<const char*>(out.GetBuffer()), static_cast<size_t>(out.GetSize()));
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

TEST(DocumentImport, ReplacesAForeignItemByItsCounterpart) {
  OpenedDocument source(SourceFile());
  ASSERT_EQ(source.status, S_OK);
  PdfDocument* target = NewDocument();
  PdfObjectPtr font(source.doc->GetObject(5));
  PdfObjectPtr array(PdfObject::NewArray(1));
  ASSERT_TRUE(array->AppendItem(font.Get()));
  ASSERT_EQ(ImportReferences(array.Get(), target), S_OK);
  ASSERT_EQ(array->ArrayCount(), 1u);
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
  EXPECT_EQ(ImportReferences(PdfObjectPtr(PdfObject::NewInteger(1)).Get(), target), S_OK);
  array.Reset();
  target->Release();
}

TEST(DocumentImport, ImportedTreeSavesAndReadsBackAsTheSource) {
  OpenedDocument source(SourceFile());
  ASSERT_EQ(source.status, S_OK);
  PdfDocument* target = NewDocument();
  PdfObjectPtr catalog(source.doc->GetObject(1));
  PdfObject* imported = nullptr;
  ASSERT_EQ(target->ImportObject(catalog.Get(), &imported), S_OK);
  PdfObjectPtr keep(imported);
  EXPECT_TRUE(imported->IsEqual(catalog.Get()));
  EXPECT_EQ(imported->Compare(catalog.Get(), true), 0);
  PdfObjectPtr trailer(target->GetTrailer());
  ASSERT_TRUE(trailer->SetEntry(imported, PdfAtoms::Root));

  // The streams kept their data; the shared font is one object here as there.
  PdfObject* page = imported->FindEntry(PdfAtoms::Pages)->FindEntry(PdfAtoms::Kids)->ItemAt(0);
  EXPECT_EQ(DecodedData(page->FindEntry(PdfAtoms::Contents)), "BT/F1 12 Tf (X)Tj ET ");
  PdfObject* fonts = page->FindEntry(Atom("Resources"))->FindEntry(Atom("Font"));
  EXPECT_EQ(fonts->ValueAt(0), fonts->ValueAt(1));
  EXPECT_EQ(page->FindEntry(PdfAtoms::Parent), imported->FindEntry(PdfAtoms::Pages));

  qk::test::TempFolder folder;
  const std::filesystem::path dir(folder.Text());
  WriteFile(dir / "source.pdf", source.text);
  for (uint8_t xrefStream : {0, 1}) {
    SCOPED_TRACE(int(xrefStream));
    PdfWriter writer;
    writer.version = xrefStream ? 0x10005 : 0x10004;
    writer.useXrefStream = xrefStream;
    writer.useObjectStreams = xrefStream;
    const auto saved = dir / ("imported" + std::to_string(xrefStream) + ".pdf");
    ASSERT_EQ(SavePdfFile(target, saved.u16string().c_str(), writer, SaveOptions()), S_OK);
    const auto expected = GraphLines(dir / "source.pdf");
    EXPECT_EQ(GraphLines(saved), expected);
    EXPECT_EQ(expected.size(), 6u);
  }
  keep.Reset();
  trailer.Reset();
  target->Release();
}

TEST(DocumentImport, CryptFilterEntriesOfImportedStreams) {
  // The imported data are decrypted: a Crypt step no longer applies and goes, with its parameters.
  struct Case {
    const char* entries;
    const char* expected;
    const char* decoded;
  };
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

TEST(DocumentImport, LongChainsAndCyclesImportWithoutRecursion) {
  constexpr int kChain = 100000;
  PdfFileBuilder b;
  for (int k = 1; k <= kChain; ++k) b.Object(k, "[" + std::to_string(k == kChain ? 1 : k + 1) + " 0 R]");
  b.Object(kChain + 1, "<< /Type /Catalog >>").Table("/Root " + std::to_string(kChain + 1) + " 0 R");
  OpenedDocument source(b.text);
  ASSERT_EQ(source.status, S_OK);
  PdfDocument* target = NewDocument();
  PdfObjectPtr first(source.doc->GetObject(1));
  PdfObject* imported = nullptr;
  ASSERT_EQ(target->ImportObject(first.Get(), &imported), S_OK);
  EXPECT_EQ(target->GetMaxObjectNumber(), static_cast<uint32_t>(kChain));
  EXPECT_TRUE(imported->IsEqual(first.Get()));
  // Around the cycle and back to the start.
  PdfObject* o = imported;
  for (int k = 0; k < kChain; ++k) o = o->ItemAt(0);
  EXPECT_EQ(o, imported);
  imported->Release();
  target->Release();
}

TEST(DocumentImport, CopyValueFromCopiesAStreamWithinItsDocument) {
  OpenedDocument d(SourceFile());
  ASSERT_EQ(d.status, S_OK);
  PdfObjectPtr contents(d.doc->GetObject(4));
  PdfObjectPtr copy(d.doc->CreateIndirectObject(kPdfNull));
  ASSERT_EQ(copy->CopyValueFrom(contents.Get()), S_OK);
  EXPECT_EQ(DecodedData(copy.Get()), "BT/F1 12 Tf (X)Tj ET ");
  EXPECT_NE(copy->StreamDictionary(), contents->StreamDictionary());
  EXPECT_TRUE(copy->IsEqual(contents.Get()));
  // Streams whose data differ are not equal; their order follows the bytes.
  PdfObjectPtr other(d.doc->GetObject(6));
  PdfObjectPtr copy6(d.doc->CreateIndirectObject(kPdfNull));
  ASSERT_EQ(copy6->CopyValueFrom(other.Get()), S_OK);
  ASSERT_TRUE(copy6->StreamDictionary()->SetIntegerEntry(Atom("Width"), 2));
  EXPECT_TRUE(copy6->IsEqual(other.Get()));
  // Same dictionaries, other bytes.
  PdfObjectPtr third(d.doc->CreateIndirectObject(kPdfNull));
  PdfFileBuilder b;
  b.Object(1, StreamObjectText("/Width 2 /Height 1", std::string("\x00\xff\x11", 3)))
      .Object(2, "<< /Type /Catalog >>")
      .Table("/Root 2 0 R");
  OpenedDocument e(b.text);
  ASSERT_EQ(e.status, S_OK);
  PdfObjectPtr foreign(e.doc->GetObject(1));
  EXPECT_FALSE(foreign->IsEqual(other.Get()));
  EXPECT_EQ(other->Compare(foreign.Get(), true), -1);
  EXPECT_EQ(foreign->Compare(other.Get(), true), 1);
  // Between documents and onto direct objects, stream values are refused.
  EXPECT_EQ(third->CopyValueFrom(foreign.Get()), static_cast<HRESULT>(0x82140001u));
  PdfObjectPtr direct(PdfObject::NewNull());
  EXPECT_EQ(direct->CopyValueFrom(other.Get()), static_cast<HRESULT>(0x82140009u));
}

TEST(DocumentImport, FailedAllocationsLeaveNoLeaksAndReportFailure) {
  const std::string text = SourceFile();
  for (auto mode : qk::test::kFailureModes) {
    EXPECT_GT(qk::test::WalkAllocationFailures([&](int64_t n) {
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

}  // namespace
}  // namespace qk::pdf
