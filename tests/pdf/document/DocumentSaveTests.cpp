#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <zlib.h>

#include "CountingStream.h"
#include "PdfFileBuilder.h"
#include "io/FileStreams.h"
#include "io/MemoryStreams.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/document/ProducerStamp.h"
#include "support/FailAllocations.h"

namespace qk::pdf {
namespace {

using test::OpenedDocument;
using test::PdfFileBuilder;
using test::StreamObjectText;

// 2021-03-04 05:06:07 UTC in 100-nanosecond units since 1601.
uint64_t FixedClock() { return 132593079670000000ull; }

std::string Bytes(io::GrowableMemoryStream& out) {
  return std::string(reinterpret_cast<const char*>(out.GetBuffer()), static_cast<size_t>(out.GetSize()));
}

// Saves into memory; the file's bytes, or "" when the save failed (status in *status).
std::string SaveToMemory(PdfDocument* doc, PdfWriter& writer, const SaveOptions& options, HRESULT* status = nullptr) {
  io::GrowableMemoryStream out;
  EXPECT_EQ(out.Open(), io::kOk);
  io::IoStream* slot = &out;
  bool touched = false;
  const HRESULT hr = writer.Save(&slot, doc, options, &touched);
  if (status) *status = hr;
  return SUCCEEDED(hr) ? Bytes(out) : std::string();
}

// An update of a document that may be damaged, without a stamp; "" (and a failure) when the save fails.
std::string RelaxedUpdate(PdfDocument* doc) {
  PdfWriter writer;
  writer.stampMode = 0;
  SaveOptions options;
  options.incremental = 1;
  options.relaxedIncremental = 1;
  HRESULT hr = E_FAIL;
  std::string saved = SaveToMemory(doc, writer, options, &hr);
  EXPECT_EQ(hr, S_OK);
  return saved;
}

std::string SmallFile() {
  PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R >>")
      .Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
      .Object(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>")
      .Object(4, StreamObjectText("", "BT ET"))
      .Object(5, "(unreachable)")
      .Table("/Root 1 0 R /ID [<0A0B> <0A0B>]");
  return b.text;
}

TEST(DocumentSave, FullSaveGoldenBytes) {
  OpenedDocument d(SmallFile());
  ASSERT_EQ(d.status, S_OK);
  PdfWriter writer;
  writer.version = 0x10005;
  writer.stampMode = 0;
  const std::string saved = SaveToMemory(d.doc, writer, SaveOptions());
  const std::string expected =
      "%PDF-1.5\n%\xD0\xD5\xD1\x99\n"
      "1 0 obj\n<<\n/Pages 2 0 R\n/Type /Catalog\n>>\nendobj\n"
      "2 0 obj\n<<\n/Count 1\n/Kids [3 0 R]\n/Type /Pages\n>>\nendobj\n"
      "3 0 obj\n<<\n/Contents 4 0 R\n/Parent 2 0 R\n/Type /Page\n>>\nendobj\n"
      "4 0 obj\n<<\n/Length 5\n>>\nstream\nBT ET\nendstream\nendobj\n";
  ASSERT_EQ(saved.substr(0, expected.size()), expected);
  const size_t xref = expected.size();
  EXPECT_EQ(saved.substr(xref),
            "xref\n0 5\n0000000000 65535 f\r\n0000000015 00000 n\r\n0000000064 00000 n\r\n"
            "0000000121 00000 n\r\n0000000184 00000 n\r\n"
            "trailer\n<<\n/ID [<0A0B> <0A0B>]\n/Root 1 0 R\n/Size 5\n>>\nstartxref\n" +
                std::to_string(xref) + "\n%%EOF\n");
  // The offsets in the table are where the objects start.
  EXPECT_EQ(saved.compare(64, 7, "2 0 obj"), 0);
  EXPECT_EQ(saved.compare(184, 7, "4 0 obj"), 0);
}

// Stream 4's Length is short and, with lostEndobj, page 3 lost its "endobj": each reads with a
// correction each time.
std::string FileOfCorrectedObjects(bool lostEndobj) {
  std::string text = SmallFile();
  if (lostEndobj)
    text.replace(text.find("/Type /Page /Parent 2 0 R /Contents 4 0 R >>\nendobj"), 52,
                 "/Type /Page /Parent 2 0 R /Contents 4 0 R >>\n      ");
  text.replace(text.find("/Length 5 >>"), 12, "/Length 2 >>");
  return text;
}

TEST(DocumentSave, ObjectsReadWithACorrectionOnlyToBeWrittenDoNotStayLoaded) {
  OpenedDocument d(FileOfCorrectedObjects(true));
  ASSERT_EQ(d.status, S_OK);
  auto holderOf = [&](uint32_t number) {
    XrefRecord* e = d.doc->LoadedHead()->FindEntry(number);
    return e ? e->holder : nullptr;
  };
  PdfWriter writer;
  writer.version = 0x10005;
  writer.stampMode = 0;
  const std::string first = SaveToMemory(d.doc, writer, SaveOptions());
  ASSERT_NE(first.find("3 0 obj\n<<\n/Contents 4 0 R\n/Parent 2 0 R\n/Type /Page\n>>\nendobj\n"), std::string::npos);
  ASSERT_NE(first.find("4 0 obj\n<<\n/Length 6\n>>\nstream\nBT ET\n\nendstream\nendobj\n"), std::string::npos);
  for (uint32_t number : {3u, 4u}) {
    ObjectHolder* holder = holderOf(number);
    ASSERT_NE(holder, nullptr) << number;
    EXPECT_TRUE(holder->object->IsNotLoaded()) << number;
    EXPECT_EQ(static_cast<XrefRecord*>(holder->entry)->flags & 0x30, kEntryCorrected) << number;
  }
  // Read again they carry the same correction: a second save writes the same file.
  EXPECT_EQ(SaveToMemory(d.doc, writer, SaveOptions()), first);
  EXPECT_EQ(d.Value(3), "<< /Contents 4 0 R /Parent 2 0 R /Type /Page >>");
  // An object the caller holds loaded stays loaded through a save.
  PdfObjectPtr page(d.doc->GetObject(3));
  ASSERT_TRUE(page && page->Loaded());
  EXPECT_EQ(SaveToMemory(d.doc, writer, SaveOptions()), first);
  EXPECT_TRUE(page->Loaded());
  EXPECT_FALSE(holderOf(3)->object->IsNotLoaded());

  // An update after a full save still writes the corrected stream, so that its damaged text stays
  // behind the update.
  OpenedDocument u(FileOfCorrectedObjects(false));
  ASSERT_EQ(u.status, S_OK);
  EXPECT_EQ(SaveToMemory(u.doc, writer, SaveOptions()).find("4 0 obj\n<<\n/Length 6\n"), first.find("4 0 obj"));
  XrefRecord* four = u.doc->LoadedHead()->FindEntry(4);
  ASSERT_TRUE(four && four->holder);
  EXPECT_TRUE(four->holder->object->IsNotLoaded());
  SaveOptions update;
  update.incremental = 1;
  update.relaxedIncremental = 1;  // the file is damaged
  HRESULT updateStatus = E_FAIL;
  const std::string updated = SaveToMemory(u.doc, writer, update, &updateStatus);
  EXPECT_EQ(updateStatus, S_OK);
  ASSERT_GT(updated.size(), u.text.size());
  EXPECT_NE(updated.find("4 0 obj\n<<\n/Length 6\n>>\nstream\nBT ET\n\nendstream", u.text.size()), std::string::npos);
  EXPECT_EQ(updated.find("3 0 obj", u.text.size()), std::string::npos);
}

// An object that cannot be read loads as null, and nobody changed it: an update leaves its bytes (which
// another reader may still read) as they are instead of writing the null over them.
TEST(DocumentSave, ObjectsThatFailToLoadStayOutOfAnUpdate) {
  for (const char* body : {"<< /A 1 /B >>", "<< /A /B /C >>", "<< /A 1 /B 2 /C >>", "<< /Kids [1 0 R] /D >>"}) {
    SCOPED_TRACE(body);
    PdfFileBuilder b;
    b.Object(1, "<< /Type /Catalog /Pages 2 0 R /X 5 0 R >>")
        .Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
        .Object(3, "<< /Type /Page /Parent 2 0 R >>")
        .Object(5, body)
        .Table("/Root 1 0 R");
    const std::string text = b.text;
    OpenedDocument d(text);
    ASSERT_TRUE(SUCCEEDED(d.status));
    HRESULT loaded = S_OK;
    EXPECT_EQ(d.Value(5, &loaded), "null");
    PdfObject* pages = nullptr;
    ASSERT_EQ(d.doc->LoadObject(2, &pages), S_OK);
    PdfObjectPtr held(pages);
    ASSERT_TRUE(pages->SetEntryTake(PdfAtoms::Count, PdfObject::NewInteger(1)));
    const std::string updated = RelaxedUpdate(d.doc);
    ASSERT_GT(updated.size(), text.size());
    EXPECT_EQ(updated.compare(0, text.size(), text), 0);
    EXPECT_NE(updated.find("2 0 obj", text.size()), std::string::npos);
    EXPECT_EQ(updated.find("5 0 obj", text.size()), std::string::npos) << updated.substr(text.size());
  }
}

TEST(DocumentSave, KeepNumbersLeavesUnusedNumbersFree) {
  OpenedDocument d(SmallFile());
  PdfWriter writer;
  writer.stampMode = 0;
  SaveOptions options;
  options.keepNumbers = 1;
  const std::string saved = SaveToMemory(d.doc, writer, options);
  // Objects 1-4 keep their numbers; the unreachable 5 becomes a free entry.
  EXPECT_NE(saved.find("4 0 obj\n<<\n/Length 5"), std::string::npos);
  EXPECT_NE(saved.find("xref\n0 6\n0000000000 65535 f\r\n"), std::string::npos);
  EXPECT_NE(saved.find("0000000000 65535 f\r\ntrailer"), std::string::npos);
  OpenedDocument back(saved);
  ASSERT_EQ(back.status, S_OK);
  EXPECT_EQ(back.Value(3), "<< /Contents 4 0 R /Parent 2 0 R /Type /Page >>");
}

TEST(DocumentSave, VersionAndTableStyle) {
  OpenedDocument d(SmallFile());
  ASSERT_EQ(d.status, S_OK);
  const struct {
    uint32_t version;
    uint8_t xrefStream;
    const char* header;
    bool stream;
  } cases[] = {{4, 0, "%PDF-1.4\n", false}, {0x10004, 1, "%PDF-1.4\n", false}, {0x10005, 1, "%PDF-1.5\n", true},
               {0x20000, 1, "%PDF-2.0\n", true}};
  for (const auto& c : cases) {
    PdfWriter writer;
    writer.version = c.version;
    writer.useXrefStream = c.xrefStream;
    writer.stampMode = 0;
    const std::string saved = SaveToMemory(d.doc, writer, SaveOptions());
    EXPECT_EQ(saved.substr(0, 9), c.header);
    EXPECT_EQ(saved.find("\nxref\n") == std::string::npos, c.stream) << c.version;
  }
}

TEST(DocumentSave, XrefStreamOfObjectsZeroToFive) {
  OpenedDocument d(SmallFile());
  PdfWriter writer;
  writer.version = 0x10005;
  writer.useXrefStream = 1;
  writer.stampMode = 0;
  const std::string saved = SaveToMemory(d.doc, writer, SaveOptions());
  // Objects 1-4 and the stream itself as 5: one run from 0, so no Index.
  EXPECT_NE(saved.find("5 0 obj\n<<\n"), std::string::npos);
  EXPECT_EQ(saved.find("/Index"), std::string::npos);
  EXPECT_NE(saved.find("/Size 6\n"), std::string::npos);
  EXPECT_NE(saved.find("/W [1 1 1]"), std::string::npos);
  OpenedDocument back(saved);
  ASSERT_EQ(back.status, S_OK);
  EXPECT_EQ(back.Value(3), "<< /Contents 4 0 R /Parent 2 0 R /Type /Page >>");
  EXPECT_TRUE(back.doc->StructureFlags() & kStructureXrefStream);
}

// A catalog whose Items are objects 10, 11, ... with the values item(0), item(1), ...; then object 200
// when given.
template <class Item>
std::string FileWithItems(int count, Item item, const std::string& object200 = "") {
  PdfFileBuilder b;
  std::string kids;
  for (int i = 0; i < count; ++i) kids += std::to_string(10 + i) + " 0 R ";
  b.Object(1, "<< /Type /Catalog /Items [" + kids + "] >>");
  for (int i = 0; i < count; ++i) b.Object(10 + i, item(i));
  if (!object200.empty()) b.Object(200, object200);
  b.Table("/Root 1 0 R");
  return b.text;
}

// The file saved in full with a cross-reference stream and object streams (keeping its object numbers).
std::string SaveWithObjectStreams(const std::string& file, bool keepNumbers = false) {
  OpenedDocument d(file);
  EXPECT_EQ(d.status, S_OK);
  PdfWriter writer;
  writer.version = 0x10005;
  writer.useXrefStream = 1;
  writer.useObjectStreams = 1;
  writer.stampMode = 0;
  SaveOptions options;
  options.keepNumbers = keepNumbers ? 1 : 0;
  return SaveToMemory(d.doc, writer, options);
}

TEST(DocumentSave, ObjectStreamsHoldNinetySixMembers) {
  auto item = [](int i) { return "[" + std::to_string(i) + " (item)]"; };
  OpenedDocument back(SaveWithObjectStreams(FileWithItems(100, item, StreamObjectText("", "data"))));
  ASSERT_EQ(back.status, S_OK);
  // The catalog has a role of its own and stays outside; the 100 items are eligible. The catalog is 1 and
  // the items 2-101 in order; the first object stream, opened once they are numbered, is 102 and holds
  // 96 of them; the 97th item (number 98) opens a second one.
  XrefEntryInfo catalog, first, last;
  ASSERT_TRUE(back.doc->GetEntryInfo(1, catalog));
  EXPECT_EQ(catalog.type, kXrefInUse);
  ASSERT_TRUE(back.doc->GetEntryInfo(2, first));
  EXPECT_EQ(first.type, kXrefCompressed);
  EXPECT_EQ(first.offset, 102);
  EXPECT_EQ(first.generation, 0);
  uint32_t members = 0;
  for (uint32_t n = 1; n <= 110; ++n) {
    XrefEntryInfo info;
    if (back.doc->GetEntryInfo(n, info) && info.type == kXrefCompressed && info.offset == first.offset) ++members;
  }
  EXPECT_EQ(members, 96u);
  ASSERT_TRUE(back.doc->GetEntryInfo(98, last));
  EXPECT_EQ(last.type, kXrefCompressed);
  EXPECT_EQ(last.offset, 103);
  EXPECT_EQ(last.generation, 0);
  EXPECT_EQ(back.Value(98), "[96 (item)]");
}

// A file's indirect reals stay reals through every kind of save, a whole one in whatever form the file gave
// it, and so do those read back from an object stream.
TEST(DocumentSave, IndirectRealsStayReals) {
  const std::pair<const char*, double> reals[] = {{"2.0", 2.0},   {".", 0.0},   {"7.", 7.0},
                                                  {"-0.0", -0.0}, {"1.50", 1.5}, {"-.5", -0.5},
                                                  {"2147483648.0", 2147483648.0}};
  PdfFileBuilder b("%PDF-1.5\n");
  std::string refs;
  for (uint32_t i = 0; i < std::size(reals); ++i) refs += " " + std::to_string(3 + i) + " 0 R";
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R /Reals [" + refs + " ] >>")
      .Object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  for (uint32_t i = 0; i < std::size(reals); ++i) b.Object(3 + i, reals[i].first);
  b.Table("/Root 1 0 R");
  const auto expectReals = [&](const std::string& file, const char* kind) {
    OpenedDocument d(file);
    ASSERT_EQ(d.status, S_OK) << kind;
    for (uint32_t i = 0; i < std::size(reals); ++i) {
      PdfObject* o = nullptr;
      ASSERT_EQ(d.doc->LoadObject(3 + i, &o), S_OK) << kind << " " << reals[i].first;
      PdfObjectPtr hold(o);
      EXPECT_EQ(o->Type(), kPdfReal) << kind << " " << reals[i].first;
      EXPECT_EQ(o->RealValue(), reals[i].second) << kind << " " << reals[i].first;
    }
  };
  expectReals(b.text, "source");
  const std::string withObjectStreams = SaveWithObjectStreams(b.text);
  expectReals(withObjectStreams, "object streams");
  for (const std::string& source : {b.text, withObjectStreams}) {
    OpenedDocument d(source);
    ASSERT_EQ(d.status, S_OK);
    PdfWriter writer;
    writer.stampMode = 0;
    expectReals(SaveToMemory(d.doc, writer, SaveOptions()), "full");
    for (uint32_t i = 0; i < std::size(reals); ++i) PdfObjectPtr(d.doc->GetObject(3 + i))->MarkModified();
    SaveOptions update;
    update.incremental = 1;
    expectReals(SaveToMemory(d.doc, writer, update), "update");
  }
}

// Seeded indirect reals of every look (sign, digits on either side of the point or none, trailing zeros)
// read back from a full save as the same reals, bit for bit.
TEST(DocumentSave, IndirectRealsOfEveryLookSurviveAFullSave) {
  std::mt19937 rng(20261217);
  const auto digits = [&](int most) {
    std::string d(std::uniform_int_distribution<int>(0, most)(rng), '0');
    for (char& c : d) c = static_cast<char>('0' + std::uniform_int_distribution<int>(0, 9)(rng));
    return d;
  };
  constexpr uint32_t kCount = 2000;
  std::string refs;
  for (uint32_t i = 0; i < kCount; ++i) refs += " " + std::to_string(3 + i) + " 0 R";
  PdfFileBuilder b("%PDF-1.4\n");
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R /Reals [" + refs + " ] >>")
      .Object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  for (uint32_t i = 0; i < kCount; ++i) {
    const char* sign = rng() % 4 == 0 ? "-" : rng() % 8 == 0 ? "+" : "";
    b.Object(3 + i, sign + digits(rng() % 3 == 0 ? 20 : 6) + "." + digits(rng() % 3 == 0 ? 20 : 4));
  }
  b.Table("/Root 1 0 R");
  OpenedDocument d(b.text);
  ASSERT_EQ(d.status, S_OK);
  PdfWriter writer;
  writer.stampMode = 0;
  OpenedDocument back(SaveToMemory(d.doc, writer, SaveOptions()));
  ASSERT_EQ(back.status, S_OK);
  for (uint32_t n = 3; n < 3 + kCount; ++n) {
    PdfObject* was = nullptr;
    PdfObject* now = nullptr;
    ASSERT_EQ(d.doc->LoadObject(n, &was), S_OK);
    PdfObjectPtr holdWas(was);
    ASSERT_EQ(back.doc->LoadObject(n, &now), S_OK) << n;
    PdfObjectPtr holdNow(now);
    ASSERT_EQ(was->Type(), kPdfReal) << n;
    EXPECT_EQ(now->Type(), kPdfReal) << n;
    const double a = was->RealValue(), c = now->RealValue();
    EXPECT_EQ(std::memcmp(&a, &c, sizeof a), 0) << n << ": " << a << " " << c;
  }
}

// Member text above the 1 MB kept in memory moves to a temporary file during the save; the members read
// back whole from either side of that point.
TEST(DocumentSave, ObjectStreamTextPastItsMemoryLimit) {
  auto text = [](int i) { return "(" + std::string(16000, static_cast<char>('a' + i % 26)) + std::to_string(i) + ")"; };
  OpenedDocument back(SaveWithObjectStreams(FileWithItems(90, text)));
  ASSERT_EQ(back.status, S_OK);
  for (uint32_t n : {2u, 50u, 66u, 67u, 91u}) {
    XrefEntryInfo info;
    ASSERT_TRUE(back.doc->GetEntryInfo(n, info));
    EXPECT_EQ(info.type, kXrefCompressed) << n;
    EXPECT_EQ(back.Value(n), text(static_cast<int>(n) - 2)) << n;
  }
}

// Object 4 with generation 2, the rest generation 0.
std::string FileWithGeneration() {
  PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R /Extra 4 0 R >>").Object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  for (int n = 3; n <= 11; ++n) b.Object(n, "(object " + std::to_string(n) + ")");
  const long at = b.Offset(4);
  b.Table("/Root 1 0 R");
  std::string text = b.text;
  char row[32];
  std::snprintf(row, sizeof row, "%010ld 00000 n", at);
  text.replace(text.find(row), std::strlen(row), std::string(row).replace(11, 5, "00002"));
  text.replace(text.find("4 0 obj"), 7, "4 2 obj");
  text.replace(text.find("/Extra 4 0 R"), 12, "/Extra 4 2 R");
  return text;
}

TEST(DocumentSave, IncrementalUpdateAppendsRunsAndKeepsGenerations) {
  OpenedDocument d(FileWithGeneration());
  ASSERT_EQ(d.status, S_OK);
  PdfObjectPtr four(d.doc->GetObject(4));
  ASSERT_TRUE(four && four->Loaded());
  ASSERT_TRUE(four->Holder());
  four->MarkModified();
  PdfObjectPtr twelve(d.doc->CreateIndirectObject(kPdfInteger));
  PdfObjectPtr thirteen(d.doc->CreateIndirectObject(kPdfArray));
  ASSERT_TRUE(twelve && thirteen);
  ASSERT_TRUE(thirteen->AppendItem(twelve.Get()));
  ASSERT_EQ(twelve->ObjectNumber(), 12);
  PdfWriter writer;
  writer.stampMode = 0;
  SaveOptions options;
  options.incremental = 1;
  const std::string saved = SaveToMemory(d.doc, writer, options);
  ASSERT_EQ(saved.compare(0, d.text.size(), d.text), 0);
  const std::string update = saved.substr(d.text.size());
  EXPECT_EQ(update.substr(0, 6), "%\xD0\xD5\xD1\x99\n");
  EXPECT_NE(update.find("4 2 obj\n(object 4)\nendobj\n"), std::string::npos);
  EXPECT_NE(update.find("13 0 obj\n[12 0 R]\nendobj\n"), std::string::npos);
  const size_t xref = update.find("xref\n");
  ASSERT_NE(xref, std::string::npos);
  EXPECT_EQ(update.substr(xref, 13), "xref\n4 1\n0000");
  EXPECT_NE(update.find("00002 n\r\n12 2\n"), std::string::npos);
  EXPECT_NE(update.find("/Prev " + std::to_string(d.text.rfind("\nxref\n") + 1)), std::string::npos);
  EXPECT_NE(update.find("/Size 14\n"), std::string::npos);
  OpenedDocument back(saved);
  ASSERT_EQ(back.status, S_OK);
  EXPECT_EQ(back.Value(1), "<< /Pages 2 0 R /Type /Catalog /Extra 4 2 R >>");
  EXPECT_EQ(back.Value(13), "[12 0 R]");
  XrefEntryInfo info;
  ASSERT_TRUE(back.doc->GetEntryInfo(4, info));
  EXPECT_EQ(info.generation, 2);
}

TEST(DocumentSave, IncrementalEdgeCases) {
  // No changes: nothing is appended.
  {
    OpenedDocument d(SmallFile());
    PdfWriter writer;
    SaveOptions options;
    options.incremental = 1;
    EXPECT_EQ(SaveToMemory(d.doc, writer, options), d.text);
  }
  // A source that does not end in LF: the update starts with one.
  {
    std::string text = SmallFile();
    text.pop_back();
    OpenedDocument d(text);
    ASSERT_EQ(d.status, S_OK);
    PdfObjectPtr(d.doc->GetObject(5))->MarkModified();
    PdfObjectPtr five(d.doc->GetObject(5));
    ASSERT_TRUE(five->Loaded());
    five->MarkModified();
    PdfWriter writer;
    writer.stampMode = 0;
    SaveOptions options;
    options.incremental = 1;
    const std::string saved = SaveToMemory(d.doc, writer, options);
    EXPECT_EQ(saved.substr(text.size(), 8), "\n%\xD0\xD5\xD1\x99\n5");
  }
  // A document without file: refused.
  {
    PdfDocument* doc = PdfDocument::Create();
    ASSERT_EQ(doc->InitNew(), S_OK);
    PdfWriter writer;
    SaveOptions options;
    options.incremental = 1;
    HRESULT hr = S_OK;
    SaveToMemory(doc, writer, options, &hr);
    EXPECT_EQ(hr, kSaveNoFileSection);
    doc->Release();
  }
}

TEST(DocumentSave, NewDocumentSavesFully) {
  PdfDocument* doc = PdfDocument::Create();
  ASSERT_EQ(doc->InitNew(), S_OK);
  PdfObject* catalog = nullptr;
  ASSERT_EQ(doc->GetCatalog(true, &catalog), S_OK);
  ASSERT_TRUE(catalog->SetEntryTake(PdfAtoms::Count, PdfObject::NewRealWithPrecision(0.5, 0, false)));
  catalog->Release();
  PdfWriter writer;
  writer.stampMode = 0;
  const std::string saved = SaveToMemory(doc, writer, SaveOptions());
  doc->Release();
  OpenedDocument back(saved);
  ASSERT_EQ(back.status, S_OK);
  EXPECT_EQ(back.Value(1), "<< /Count 0.5 /Type /Catalog >>");
}

int32_t CancelAtThirdStep(int64_t* phase) {
  static int steps = 0;
  if (*phase == 1) steps = 0;
  return *phase == 2 && ++steps == 3 ? 0 : 1;
}

TEST(DocumentSave, CancelledThroughTemporaryFileLeavesTargetUntouched) {
  OpenedDocument d(SmallFile());
  WriterProgress progress;
  progress.callback = &CancelAtThirdStep;
  PdfWriter writer;
  writer.progress = &progress;
  io::GrowableMemoryStream out;
  ASSERT_EQ(out.Open(), io::kOk);
  int64_t written = 0;
  ASSERT_EQ(out.Write("keep", 4, written), io::kOk);
  io::IoStream* slot = &out;
  bool touched = true;
  SaveOptions options;
  options.viaTempFile = 1;
  EXPECT_EQ(writer.Save(&slot, d.doc, options, &touched), kSaveCancelled);
  EXPECT_FALSE(touched);
  EXPECT_EQ(Bytes(out), "keep");
  EXPECT_EQ(progress.phase, 3);
}

TEST(DocumentSave, OutOfMemoryFailsCleanly) {
  const std::string source = FileWithGeneration();
  for (int style = 0; style < 4; ++style) {
    PdfWriter writer;
    writer.version = 0x10005;
    writer.useXrefStream = style == 1 || style == 2;
    writer.useObjectStreams = style == 2;
    writer.stampMode = 1;
    writer.clock = &FixedClock;
    SaveOptions options;
    options.incremental = style == 3;
    std::string expected;
    {
      OpenedDocument d(source);
      PdfObjectPtr(d.doc->GetObject(3))->MarkModified();
      expected = SaveToMemory(d.doc, writer, options);
    }
    ASSERT_FALSE(expected.empty());
    for (auto mode : qk::test::kFailureModes) {
      const int64_t trials = qk::test::WalkAllocationFailures([&](int64_t n) {
        // A fresh document each time: a load that ran out of memory leaves its object unreadable.
        OpenedDocument d(source);
        PdfObjectPtr(d.doc->GetObject(3))->MarkModified();
        io::GrowableMemoryStream out;
        EXPECT_EQ(out.Open(), io::kOk);
        io::IoStream* slot = &out;
        HRESULT hr = S_OK;
        return qk::test::RunTrial(
            n, mode, [&] { return SUCCEEDED(hr = writer.Save(&slot, d.doc, options, nullptr)); },
            [&](bool, bool ok) {
              if (ok) {
                EXPECT_EQ(Bytes(out), expected);
              } else {
                EXPECT_TRUE(FAILED(hr));
              }
            });
      });
      EXPECT_GT(trials, 0) << style;
    }
  }
}

// A stream in front of another that fails its Nth write (and every later one).
class FaultyStream final : public io::IoStream {
 public:
  FaultyStream(io::IoStream* inner, int failAt) : inner_(inner), failAt_(failAt) {}
  int64_t GetPosition() const override { return inner_->GetPosition(); }
  int64_t GetSize() const override { return inner_->GetSize(); }
  uint32_t GetAccessMode() const override { return inner_->GetAccessMode(); }
  io::Status Seek(int32_t origin, int64_t offset) override { return inner_->Seek(origin, offset); }
  io::Status Read(void* b, int64_t n, int64_t& r) override { return inner_->Read(b, n, r); }
  io::Status ReadAt(void* b, int64_t n, int32_t o, int64_t at, int64_t& r) override {
    return inner_->ReadAt(b, n, o, at, r);
  }
  io::Status Write(const void* b, int64_t n, int64_t& w) override {
    w = 0;
    if (++writes_ >= failAt_) return io::kWriteFailed;
    return inner_->Write(b, n, w);
  }
  io::Status CopyFrom(io::IoStream* s, int32_t o, int64_t at, int64_t n, int64_t& c) override {
    c = 0;
    if (++writes_ >= failAt_) return io::kWriteFailed;
    return inner_->CopyFrom(s, o, at, n, c);
  }
  io::Status SetSize(int64_t size) override { return inner_->SetSize(size); }
  io::Status Commit() override { return inner_->Commit(); }
  int32_t GetKind() const override { return inner_->GetKind(); }
  io::IoStream* Clone(io::Status* status) override { return inner_->Clone(status); }
  int writes() const { return writes_; }

 private:
  io::IoStream* inner_;
  int failAt_;
  int writes_ = 0;
};

struct FaultPlan {
  int failAt;
  int writes = 0;
};

io::IoStream* WrapFaulty(io::IoStream* file, void* user) {
  return new FaultyStream(file, static_cast<FaultPlan*>(user)->failAt);
}

// Temporary files of saves left in the folder.
int TemporaryFiles(const std::filesystem::path& folder) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    n += entry.path().filename().string().rfind("wo", 0) == 0 ? 1 : 0;
  return n;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::u16string Wide(const std::filesystem::path& path) { return path.u16string(); }

std::string ObjectText(PdfDocument* doc, uint32_t n) {
  PdfObject* o = nullptr;
  doc->LoadObject(n, &o);
  const std::string text = test::ValueText(o);
  if (o) o->Release();
  return text;
}

TEST(DocumentSave, FailedFileSaveLeavesTheFileAndNoTemporaryFile) {
  const auto folder = std::filesystem::temp_directory_path() / ("qk_save_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto file = folder / "doc.pdf";
  const std::string original = FileWithGeneration();
  for (uint8_t incremental = 0; incremental < 2; ++incremental) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << original;
    PdfDocument* doc = PdfDocument::Create();
    OpenOptions open;
    ASSERT_EQ(OpenPdfFile(doc, Wide(file).c_str(), open), S_OK);
    PdfObjectPtr four(doc->GetObject(4));
    ASSERT_TRUE(four->Loaded());
    four->MarkModified();
    PdfWriter writer;
    writer.stampMode = 1;
    SaveOptions options;
    options.incremental = incremental;
    int failures = 0;
    HRESULT hr = E_FAIL;
    for (int failAt = 1; failAt < 200 && FAILED(hr); ++failAt) {
      FaultPlan plan{failAt};
      hr = SavePdfFile(doc, Wide(file).c_str(), writer, options, &WrapFaulty, &plan);
      if (SUCCEEDED(hr)) break;
      ++failures;
      ASSERT_EQ(ReadFile(file), original) << failAt;
      ASSERT_EQ(TemporaryFiles(folder), 0) << failAt;
    }
    ASSERT_EQ(hr, S_OK);
    EXPECT_GT(failures, 2);
    // The save that went through replaced the file being read; the document goes on reading its old bytes.
    const std::string saved = ReadFile(file);
    EXPECT_NE(saved, original);
    EXPECT_EQ(TemporaryFiles(folder), 0);
    OpenedDocument back(saved);
    ASSERT_EQ(back.status, S_OK);
    EXPECT_EQ(back.Value(incremental ? 4 : 3), "(object 4)");
    EXPECT_EQ(ObjectText(doc, 4), "(object 4)");
    if (incremental) {
      EXPECT_EQ(saved.compare(0, original.size(), original), 0);
    }
    doc->Release();
  }
  std::filesystem::remove_all(folder);
}

TEST(DocumentSave, StampsOfAFullThenAnIncrementalSave) {
  OpenedDocument d(SmallFile());
  PdfWriter writer;
  writer.stampMode = 1;
  writer.clock = &FixedClock;
  const std::string full = SaveToMemory(d.doc, writer, SaveOptions());
  const size_t line = full.find("%MRK");
  ASSERT_NE(line, std::string::npos);
  EXPECT_EQ(full.substr(line, 46), "%MRK-Ver:10.7.2.400-Date:20210304050607-SHA:00");
  char length[16];
  std::snprintf(length, sizeof length, "%08zX:", full.size());
  EXPECT_EQ(full.substr(line + 44, 9), length);

  OpenedDocument second(full);
  ASSERT_EQ(second.status, S_OK);
  PdfObjectPtr one(second.doc->GetObject(1));
  ASSERT_TRUE(one->Loaded());
  one->MarkModified();
  SaveOptions options;
  options.incremental = 1;
  writer.producerVersion = "a-b:c%d\x01";
  const std::string both = SaveToMemory(second.doc, writer, options);
  OpenedDocument third(both);
  ASSERT_EQ(third.status, S_OK);
  SaveStampList stamps;
  ASSERT_EQ(ReadSaveStamps(third.doc, false, stamps), S_OK);
  ASSERT_EQ(stamps.Count(), 2u);
  EXPECT_EQ(stamps[0].offset, static_cast<int64_t>(line));
  EXPECT_EQ(stamps[0].recordedLength, static_cast<int64_t>(full.size()));
  EXPECT_EQ(stamps[1].recordedLength, static_cast<int64_t>(both.size()));
  EXPECT_STREQ(stamps[1].producerVersion, "a.b.c.d");
  EXPECT_EQ(stamps[1].time.year, 2021);
  EXPECT_EQ(stamps[1].time.second, 7);
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(stamps[i].parsed, 1);
    EXPECT_EQ(stamps[i].digestValid, 1);
  }
  EXPECT_EQ(stamps[0].linkBefore, 0);
  EXPECT_EQ(stamps[0].linkAfter, 1);
  EXPECT_EQ(stamps[1].linkBefore, 1);
  EXPECT_EQ(stamps[1].linkAfter, 0);
  ASSERT_EQ(ReadSaveStamps(third.doc, true, stamps), S_OK);
  ASSERT_EQ(stamps.Count(), 1u);
  EXPECT_STREQ(stamps[0].producerVersion, "a.b.c.d");

  // Any changed byte outside the digits breaks the digest; a CR before the LF rejects the line.
  std::string changed = both;
  changed[20] ^= 1;
  OpenedDocument fourth(changed);
  ASSERT_EQ(ReadSaveStamps(fourth.doc, false, stamps), S_OK);
  EXPECT_EQ(stamps[1].digestValid, 0);
  std::string crlf = full;
  crlf.insert(full.find('\n', line), "\r");
  OpenedDocument fifth(crlf);
  ASSERT_EQ(ReadSaveStamps(fifth.doc, false, stamps), S_OK);
  ASSERT_EQ(stamps.Count(), 1u);
  EXPECT_EQ(stamps[0].parsed, 0);
}

// The file saved incrementally over source, with object 1 changed.
std::string SaveUpdate(const std::string& source, PdfWriter& writer) {
  OpenedDocument d(source);
  EXPECT_EQ(d.status, S_OK);
  PdfObjectPtr one(d.doc->GetObject(1));
  EXPECT_TRUE(one && one->Loaded());
  if (one) one->MarkModified();
  SaveOptions options;
  options.incremental = 1;
  return SaveToMemory(d.doc, writer, options);
}

// v in width upper-case hexadecimal digits.
std::string Hex(int width, uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%0*llX", width, static_cast<unsigned long long>(v));
  return std::string(text);
}

// An update's stamp covers the copy of its source whichever way the copy was hashed: from the source as it
// was copied (into an empty output; a source longer than one piece of the copy), or read back from an
// output that held bytes before the copy. The digest is recomputed here from the output's bytes.
TEST(DocumentSave, UpdateStampCoversTheCopiedSource) {
  const struct {
    const char* name;
    size_t before;  // bytes in the output ahead of the copy
    size_t data;    // stream data in the source
  } cases[] = {{"empty output", 0, 100}, {"bytes ahead", 137, 100}, {"source of many pieces", 0, 9u << 20},
               {"many pieces, bytes ahead", 5, 9u << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.data, 'x');
    for (size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>('a' + i % 23);
    PdfFileBuilder b;
    b.Object(1, "<< /Type /Catalog /Pages 2 0 R /Data 3 0 R >>")
        .Object(2, "<< /Type /Pages /Kids [] /Count 0 >>")
        .Object(3, StreamObjectText("", data))
        .Table("/Root 1 0 R");
    OpenedDocument d(b.text);
    ASSERT_EQ(d.status, S_OK);
    PdfObjectPtr(d.doc->GetObject(1))->MarkModified();
    io::GrowableMemoryStream out;
    ASSERT_EQ(out.Open(), io::kOk);
    const std::string ahead(c.before, '#');
    int64_t written = 0;
    ASSERT_EQ(out.Write(ahead.data(), static_cast<int64_t>(ahead.size()), written), io::kOk);
    PdfWriter writer;
    writer.stampMode = 1;
    SaveOptions options;
    options.incremental = 1;
    io::IoStream* slot = &out;
    ASSERT_EQ(writer.Save(&slot, d.doc, options, nullptr), S_OK);
    const std::string saved = Bytes(out);
    ASSERT_EQ(saved.compare(0, ahead.size(), ahead), 0);
    ASSERT_EQ(saved.compare(ahead.size(), b.text.size(), b.text), 0);
    const size_t line = saved.rfind("%MRK");
    ASSERT_NE(line, std::string::npos);
    ASSERT_GT(line, ahead.size() + b.text.size());
    const size_t digits = saved.find(':', saved.find("-SHA:", line) + 5) + 1;
    const size_t tail = saved.find('\n', digits) + 1;
    crypto::Sha256Hash hash;
    hash.Init();
    hash.Update(saved.data(), digits);
    hash.Update("\n", 1);
    hash.Update(saved.data() + tail, saved.size() - tail);
    uint8_t digest[32];
    hash.Final(digest);
    std::string hex;
    for (uint8_t v : digest) hex += Hex(2, v);
    EXPECT_EQ(saved.substr(digits, 64), hex);
  }
}


// One damaged stamp line, as the last of a file or between good ones, spoils neither the list nor the others:
// numbers out of order leave it unparsed, ranges past the end of the file leave it not valid.
TEST(DocumentSave, DamagedStampLineAmongGoodOnes) {
  OpenedDocument d(SmallFile());
  PdfWriter writer;
  writer.stampMode = 1;
  writer.clock = &FixedClock;
  const std::string first = SaveToMemory(d.doc, writer, SaveOptions());
  const std::string second = SaveUpdate(first, writer);
  ASSERT_FALSE(second.empty());
  const size_t line = second.rfind("%MRK");
  const size_t sha = second.find("-SHA:", line);
  const size_t lineEnd = second.find('\n', line);
  ASSERT_NE(sha, std::string::npos);
  ASSERT_GT(line, first.size());
  const std::string tail = second.substr(lineEnd + 1);
  // The new "-SHA:" value given the line end and the file end it will have (for the fields' width).
  using Fields = std::string (*)(int64_t lineEnd, int64_t fileEnd);
  const struct {
    const char* name;
    int digits;
    Fields fields;
    uint8_t parsed;
    uint8_t valid;
  } cases[] = {
      {"as written", 8, [](int64_t, int64_t e) { return Hex(8, e); }, 1, 1},
      {"one past the end", 8, [](int64_t, int64_t e) { return Hex(8, e + 1); }, 1, 0},
      {"a tail's room past the line", 8, [](int64_t l, int64_t) { return Hex(8, l + 1024); }, 1, 0},
      {"far past the end", 16, [](int64_t, int64_t) { return Hex(16, INT64_MAX); }, 1, 0},
      {"sixteen digits", 16, [](int64_t, int64_t e) { return Hex(16, e); }, 1, 0},  // the digest covered eight
      {"length 0", 8, [](int64_t, int64_t) { return Hex(8, 0); }, 0, 0},
      {"length inside the line", 8, [](int64_t l, int64_t) { return Hex(8, l - 10); }, 0, 0},
      {"length at the line end", 8, [](int64_t l, int64_t) { return Hex(8, l); }, 0, 0},
      {"negative length", 16, [](int64_t, int64_t) { return Hex(16, ~0ull); }, 0, 0},
      {"hole past the end", 24, [](int64_t, int64_t e) { return Hex(8, 10) + Hex(8, e + 100) + Hex(8, e); }, 0, 0},
      {"hole reversed", 24, [](int64_t, int64_t e) { return Hex(8, 20) + Hex(8, 10) + Hex(8, e); }, 0, 0},
      {"hole from 0", 24, [](int64_t, int64_t e) { return Hex(8, 0) + Hex(8, 10) + Hex(8, e); }, 0, 0},
      {"negative hole", 48, [](int64_t, int64_t e) { return Hex(16, 10) + Hex(16, ~0ull) + Hex(16, e); }, 0, 0},
      {"hole at the top of the range", 48,
       [](int64_t, int64_t) { return Hex(16, INT64_MAX - 1) + Hex(16, INT64_MAX) + Hex(16, INT64_MAX); }, 0, 0},
      {"hole, length past the end", 24, [](int64_t, int64_t e) { return Hex(8, 10) + Hex(8, 20) + Hex(8, e + 1); }, 1, 0},
      {"hole, length far past the end", 48,
       [](int64_t, int64_t) { return Hex(16, 10) + Hex(16, 20) + Hex(16, INT64_MAX); }, 1, 0},
      {"not a digit", 8, [](int64_t, int64_t e) { return Hex(8, e).substr(0, 7) + "G"; }, 0, 0},
      {"twelve digits", 12, [](int64_t, int64_t e) { return Hex(12, e); }, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The line keeps its digest; a damaged line is no longer one the digest was made for, except as written.
    const int64_t newLineEnd = static_cast<int64_t>(sha + 5) + c.digits + 65;
    const int64_t fileEnd = newLineEnd + 1 + static_cast<int64_t>(tail.size());
    const std::string fields = c.fields(newLineEnd, fileEnd);
    ASSERT_EQ(fields.size(), static_cast<size_t>(c.digits));
    const std::string damaged = second.substr(0, sha + 5) + fields + second.substr(lineEnd - 65);
    ASSERT_EQ(static_cast<int64_t>(damaged.size()), fileEnd);
    const std::string third = SaveUpdate(damaged, writer);
    ASSERT_FALSE(third.empty());
    for (const std::string* file : {&damaged, &third}) {
      const bool last = file == &damaged;
      SCOPED_TRACE(last ? "last" : "between");
      OpenedDocument back(*file);
      ASSERT_EQ(back.status, S_OK);
      SaveStampList stamps;
      ASSERT_EQ(ReadSaveStamps(back.doc, false, stamps), S_OK);
      ASSERT_EQ(stamps.Count(), last ? 2u : 3u);
      EXPECT_EQ(stamps[0].parsed, 1);
      EXPECT_EQ(stamps[0].digestValid, 1);
      EXPECT_EQ(stamps[1].offset, static_cast<int64_t>(line));
      EXPECT_EQ(stamps[1].parsed, c.parsed);
      EXPECT_EQ(stamps[1].digestValid, c.valid);
      if (!last) {
        EXPECT_EQ(stamps[2].parsed, 1);
        EXPECT_EQ(stamps[2].digestValid, 1);
        EXPECT_EQ(stamps[2].recordedLength, static_cast<int64_t>(third.size()));
      }
      ASSERT_EQ(ReadSaveStamps(back.doc, true, stamps), S_OK);
      ASSERT_EQ(stamps.Count(), 1u);
      EXPECT_EQ(stamps[0].digestValid, last ? c.valid : 1);
    }
  }
}

// A file cut short within the tail its last stamp covers keeps the earlier stamps valid; its last stamp is
// listed, not valid, and becomes valid again with the bytes put back.
TEST(DocumentSave, StampOfACutFileIsNotValid) {
  OpenedDocument d(SmallFile());
  PdfWriter writer;
  writer.stampMode = 1;
  writer.clock = &FixedClock;
  const std::string first = SaveToMemory(d.doc, writer, SaveOptions());
  const std::string second = SaveUpdate(first, writer);
  const size_t line = second.rfind("%MRK");
  const size_t tail = second.size() - second.find('\n', line) - 1;
  for (size_t cut : {size_t{0}, size_t{1}, size_t{3}, size_t{6}, tail}) {
    SCOPED_TRACE(cut);
    OpenedDocument back(second.substr(0, second.size() - cut));
    ASSERT_EQ(back.status, S_OK);
    SaveStampList stamps;
    ASSERT_EQ(ReadSaveStamps(back.doc, false, stamps), S_OK);
    ASSERT_EQ(stamps.Count(), 2u);
    EXPECT_EQ(stamps[0].digestValid, 1);
    EXPECT_EQ(stamps[1].parsed, 1);
    EXPECT_EQ(stamps[1].recordedLength, static_cast<int64_t>(second.size()));
    EXPECT_EQ(stamps[1].digestValid, cut == 0 ? 1 : 0);
  }
}

// The hook runs once the caller's stream holds the whole file (after the copy from a temporary file) and
// before the document moves on to it; its failure is the save's, and the document then stays on its file.
TEST(DocumentSave, AfterCopyHookSeesTheFinishedOutput) {
  struct Hook final : ISaveOutputHook {
    HRESULT answer = S_OK;
    int calls = 0;
    io::IoStream* stream = nullptr;
    std::string seen;
    HRESULT OnOutputComplete(io::IoStream** output) override {
      ++calls;
      stream = *output;
      seen.assign(static_cast<size_t>(stream->GetSize()), '\0');
      int64_t read = 0;
      EXPECT_EQ(stream->ReadAt(seen.data(), static_cast<int64_t>(seen.size()), io::kSeekSet, 0, read), io::kOk);
      return answer;
    }
  };
  for (const bool viaTemp : {false, true}) {
    for (const HRESULT answer : {S_OK, E_ABORT}) {
      SCOPED_TRACE(std::string(viaTemp ? "through a temporary file" : "direct") + (FAILED(answer) ? ", failing" : ""));
      OpenedDocument d(SmallFile());
      ASSERT_EQ(d.status, S_OK);
      Hook hook;
      hook.answer = answer;
      PdfWriter writer;
      writer.afterCopyHook = &hook;
      SaveOptions options;
      options.viaTempFile = viaTemp;
      options.continueOnOutput = 1;
      io::GrowableMemoryStream out;
      ASSERT_EQ(out.Open(), io::kOk);
      io::IoStream* slot = &out;
      EXPECT_EQ(writer.Save(&slot, d.doc, options, nullptr), answer);
      ASSERT_EQ(hook.calls, 1);
      EXPECT_EQ(hook.stream, &out);
      EXPECT_EQ(hook.seen, Bytes(out));
      EXPECT_EQ(hook.seen.substr(hook.seen.size() - 6), "%%EOF\n");
      // A save the document continued on drops the unreachable object.
      EXPECT_EQ(ObjectText(d.doc, 5) == "(unreachable)", FAILED(answer));
    }
  }
}

TEST(DocumentSave, LongProducerVersionIsCut) {
  OpenedDocument d(SmallFile());
  const std::string version(300, 'v');
  PdfWriter writer;
  writer.stampMode = 1;
  writer.producerVersion = version.c_str();
  const std::string saved = SaveToMemory(d.doc, writer, SaveOptions());
  EXPECT_NE(saved.find("-Ver:" + std::string(255, 'v') + "-Date:"), std::string::npos);
}

// An update written after bytes the output held already names the source's cross-reference section by its
// offset from the copied header: the file read from the copy's start is intact.
TEST(DocumentSave, UpdateAfterBytesTheOutputHeldNamesTheSourceSection) {
  const std::string source = SmallFile();
  const std::string startxref = source.substr(source.rfind("startxref\n") + 10);
  const std::string sourceXref = startxref.substr(0, startxref.find('\n'));
  for (const size_t lead : {size_t{0}, size_t{100}, size_t{4096}}) {
    OpenedDocument d(source);
    PdfObjectPtr(d.doc->GetObject(1))->MarkModified();
    io::GrowableMemoryStream out;
    ASSERT_EQ(out.Open(), io::kOk);
    int64_t written = 0;
    const std::string pad(lead, 'X');
    ASSERT_EQ(out.Write(pad.data(), static_cast<int64_t>(lead), written), io::kOk);
    io::IoStream* slot = &out;
    PdfWriter writer;
    writer.stampMode = 0;
    SaveOptions options;
    options.incremental = 1;
    ASSERT_EQ(writer.Save(&slot, d.doc, options, nullptr), S_OK) << lead;
    const std::string saved = Bytes(out).substr(lead);
    const size_t prev = saved.rfind("/Prev ");
    ASSERT_NE(prev, std::string::npos);
    EXPECT_EQ(saved.substr(prev + 6, sourceXref.size()), sourceXref) << lead;
    EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(saved[prev + 6 + sourceXref.size()]))) << lead;
    OpenedDocument back(saved);
    ASSERT_EQ(back.status, S_OK) << lead;
    EXPECT_EQ(back.doc->DamageFlags() & kDamageMask, 0u) << lead;
    EXPECT_EQ(back.Value(2), "<< /Count 1 /Kids [3 0 R] /Type /Pages >>") << lead;
  }
}

// A direct save that fails (cancelled, or its stream refusing a write) leaves the caller's stream open
// with what it held: the save never closes a stream it was lent.
TEST(DocumentSave, FailedDirectSaveLeavesTheCallersStreamOpen) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("qk_lent_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(folder);
  for (const bool cancel : {true, false}) {
    OpenedDocument d(SmallFile());
    io::TempFileStream file;
    ASSERT_EQ(file.Create(u"lnt", Wide(folder).c_str(), true), io::kOk);
    int64_t written = 0;
    ASSERT_EQ(file.Write("keep", 4, written), io::kOk);
    WriterProgress progress;
    progress.callback = &CancelAtThirdStep;
    FaultyStream faulty(&file, 3);
    io::IoStream* slot = cancel ? static_cast<io::IoStream*>(&file) : &faulty;
    PdfWriter writer;
    if (cancel) writer.progress = &progress;
    EXPECT_TRUE(FAILED(writer.Save(&slot, d.doc, SaveOptions(), nullptr))) << cancel;
    EXPECT_TRUE(file.IsOpen()) << cancel;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(std::u16string(file.Path())))) << cancel;
    char head[4] = {};
    int64_t read = 0;
    ASSERT_EQ(file.ReadAt(head, 4, io::kSeekSet, 0, read), io::kOk);
    EXPECT_EQ(std::string(head, 4), "keep") << cancel;
    EXPECT_EQ(file.Write("more", 4, written), io::kOk) << cancel;
  }
  std::filesystem::remove_all(folder);
}

// A file whose references name numbers its table does not list: the catalog names 3 (below /Size, listed
// nowhere) and 7 (beyond /Size), object 4, which nothing reaches, names 6 and 60. With a cross-reference
// stream, 4 is a member of object stream 6 and the stream (object 13) does not list itself.
std::string FileWithReferencesOutsideItsTable(bool xrefStream) {
  std::string text = "%PDF-1.7\n";
  std::map<int, size_t> at;
  auto object = [&](int n, const std::string& body) {
    at[n] = text.size();
    text += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  };
  object(1, "<< /Type /Catalog /Pages 2 0 R /Gap 3 0 R /Beyond 7 0 R >>");
  object(2, "<< /Type /Pages /Kids [5 0 R] /Count 1 >>");
  object(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] >>");
  const std::string member = "[6 0 R 60 0 R]";
  if (!xrefStream) {
    object(4, member);
    const size_t xref = text.size();
    char row[24];
    text += "xref\n0 3\n0000000000 65535 f \n";
    for (int n : {1, 2}) text += (std::snprintf(row, sizeof row, "%010zu 00000 n \n", at[n]), row);
    text += "4 2\n";
    for (int n : {4, 5}) text += (std::snprintf(row, sizeof row, "%010zu 00000 n \n", at[n]), row);
    return text + "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  }
  object(6, "<< /Type /ObjStm /N 1 /First 4 /Length " + std::to_string(4 + member.size()) + " >>\nstream\n4 0 " +
                member + "\nendstream");
  std::string rows;  // W [1 4 2]
  auto row = [&](int type, size_t field2, int field3) {
    rows += static_cast<char>(type);
    for (int shift = 24; shift >= 0; shift -= 8) rows += static_cast<char>((field2 >> shift) & 0xFF);
    rows += static_cast<char>(field3 >> 8);
    rows += static_cast<char>(field3 & 0xFF);
  };
  row(0, 0, 65535);
  row(1, at[1], 0);
  row(1, at[2], 0);
  row(2, 6, 0);
  row(1, at[5], 0);
  row(1, at[6], 0);
  const size_t xref = text.size();
  text += "13 0 obj\n<< /Type /XRef /Size 7 /Index [0 3 4 3] /W [1 4 2] /Root 1 0 R /Length " +
          std::to_string(rows.size()) + " >>\nstream\n" + rows + "\nendstream\nendobj\n";
  return text + "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// The numbers of the object headers in text from position from on.
std::vector<uint32_t> HeaderNumbers(const std::string& text, size_t from) {
  std::vector<uint32_t> numbers;
  for (size_t at = text.find(" 0 obj\n", from); at != std::string::npos; at = text.find(" 0 obj\n", at + 1)) {
    size_t begin = at;
    while (begin > from && std::isdigit(static_cast<unsigned char>(text[begin - 1]))) --begin;
    if (begin < at) numbers.push_back(static_cast<uint32_t>(std::stoul(text.substr(begin, at - begin))));
  }
  return numbers;
}

// An update numbers the objects it makes (a cross-reference stream, object streams) and the objects made
// since the file was read clear of every number a reference in the document names, whether the table
// lists it or not, so that no reference the file keeps reaches them: 3, 6 (without the stream), 7 and 60
// still read null. The numbers stay low: the first ones above the table that nothing names.
TEST(DocumentSave, UpdateNumbersNewObjectsClearOfEveryReference) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("qk_refnumbers_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(folder);
  for (const bool xrefStream : {false, true}) {
    OpenedDocument d(FileWithReferencesOutsideItsTable(xrefStream));
    ASSERT_EQ(d.status, S_OK) << xrefStream;
    PdfObjectPtr catalog(d.doc->GetObject(1));
    ASSERT_TRUE(catalog && catalog->Loaded());
    PdfObjectPtr made(d.doc->CreateIndirectObject(kPdfDictionary));
    ASSERT_TRUE(made);
    // The catalog names 7; 6 is named only by an object not read yet, and still counts.
    EXPECT_EQ(made->ObjectNumber(), 8) << xrefStream;
    ASSERT_TRUE(catalog->SetEntry(made.Get(), PdfAtoms::Info));
    catalog->MarkModified();
    PdfObjectPtr(d.doc->GetObject(2))->MarkModified();
    PdfWriter writer;
    writer.stampMode = 0;
    writer.version = 0x10007;
    writer.useXrefStream = 1;
    writer.useObjectStreams = 1;
    SaveOptions options;
    options.incremental = 1;
    HRESULT hr = E_FAIL;
    const std::string saved = SaveToMemory(d.doc, writer, options, &hr);
    ASSERT_EQ(hr, S_OK) << xrefStream;
    ASSERT_EQ(saved.compare(0, d.text.size(), d.text), 0);
    // Classic: 1, 2 and 8 as they are. Stream: the catalog, object stream 9 of 2 and 8, the stream 10.
    const std::vector<uint32_t> written = HeaderNumbers(saved, d.text.size());
    const std::vector<uint32_t> expected = xrefStream ? std::vector<uint32_t>{1, 9, 10} : std::vector<uint32_t>{1, 2, 8};
    EXPECT_EQ(written, expected) << xrefStream;
    EXPECT_NE(saved.find(xrefStream ? "/Size 11" : "/Size 9", d.text.size()), std::string::npos) << xrefStream;
    OpenedDocument back(saved);
    ASSERT_EQ(back.status, S_OK) << xrefStream;
    const std::vector<uint32_t> missing = xrefStream ? std::vector<uint32_t>{3, 7, 60} : std::vector<uint32_t>{3, 6, 7, 60};
    for (uint32_t n : missing) EXPECT_EQ(back.Value(n), "<none>") << n << " " << xrefStream;
    EXPECT_EQ(back.Value(4), xrefStream ? "[6 0 R null]" : "[null null]") << xrefStream;
    EXPECT_NE(back.Value(1).find("/Info 8 "), std::string::npos) << back.Value(1);
#ifdef QK_QPDF
    const auto file = folder / (xrefStream ? "stream.pdf" : "classic.pdf");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << saved;
    const auto shown = folder / "shown.txt";
    const std::string check = std::string(QK_QPDF) + " --check '" + file.string() + "' > '" + shown.string() + "' 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << xrefStream;
    for (uint32_t n : missing) {
      const std::string show = std::string(QK_QPDF) + " --show-object=" + std::to_string(n) + " '" + file.string() +
                               "' > '" + shown.string() + "' 2>/dev/null";
      (void)std::system(show.c_str());
      std::ifstream read(shown, std::ios::binary);
      std::string value((std::istreambuf_iterator<char>(read)), std::istreambuf_iterator<char>());
      EXPECT_EQ(value, "null\n") << n << " " << xrefStream;
    }
#endif
  }
  std::filesystem::remove_all(folder);
}

// Objects 1-3 (catalog, pages, page), member 4 of object stream 5 (deflated) holding value, and a
// cross-reference stream numbered xref, the highest number; the numbers between 5 and it are free.
std::string FileWithMemberInObjectStream(const std::string& value, int xref) {
  std::string text = "%PDF-1.7\n";
  std::map<int, size_t> at;
  auto object = [&](int n, const std::string& body) {
    at[n] = text.size();
    text += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  };
  object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] >>");
  const std::string data = "4 0 " + value;
  std::string packed(compressBound(data.size()), '\0');
  uLongf size = packed.size();
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
  packed.resize(size);
  object(5, "<< /Type /ObjStm /N 1 /First 4 /Filter /FlateDecode /Length " + std::to_string(size) + " >>\nstream\n" +
                packed + "\nendstream");
  std::string rows;  // W [1 4 2]
  auto row = [&](int type, size_t field2, int field3) {
    rows += static_cast<char>(type);
    for (int shift = 24; shift >= 0; shift -= 8) rows += static_cast<char>((field2 >> shift) & 0xFF);
    rows += static_cast<char>(field3 >> 8);
    rows += static_cast<char>(field3 & 0xFF);
  };
  row(0, 0, 65535);
  for (int n : {1, 2, 3}) row(1, at[n], 0);
  row(2, 5, 0);
  row(1, at[5], 0);
  for (int n = 6; n < xref; ++n) row(0, 0, 0);
  const size_t start = text.size();
  row(1, start, 0);
  text += std::to_string(xref) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(xref + 1) +
          " /W [1 4 2] /Root 1 0 R /Length " + std::to_string(rows.size()) + " >>\nstream\n" + rows +
          "\nendstream\nendobj\n";
  return text + "startxref\n" + std::to_string(start) + "\n%%EOF\n";
}

// A file whose object 4, which nothing reaches, names the number after its table's: in a classic table
// (plainly, or with a comment between the reference's words), as a member of a compressed object stream
// under a cross-reference stream (numbered 6), or in a file without a table (read by the repair).
std::string FileNamingPastItsTable(int shape) {
  if (shape == 2) return FileWithMemberInObjectStream("[7 0 R]", 6);
  std::string text = "%PDF-1.7\n";
  std::map<int, size_t> at;
  auto object = [&](int n, const std::string& body) {
    at[n] = text.size();
    text += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  };
  object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] >>");
  object(4, shape == 1 ? "[5 % between the words\n0 R]" : "[5 0 R]");
  if (shape == 3) return text + "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n999999\n%%EOF\n";
  const size_t xref = text.size();
  text += "xref\n0 5\n0000000000 65535 f \n";
  char row[24];
  for (int n : {1, 2, 3, 4}) text += (std::snprintf(row, sizeof row, "%010zu 00000 n \n", at[n]), row);
  return text + "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// An object made before anything reads the object that names a number past the table takes a number
// above it: once saved as an update, that reference still reaches nothing, for this reader and for qpdf.
TEST(DocumentSave, NewObjectsStayAboveReferencesNotReadYet) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("qk_unread_refs_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(folder);
  struct Case {
    int shape;
    uint32_t named;   // the number object 4 names
    bool repaired;
  };
  for (const Case c : {Case{0, 5, false}, Case{1, 5, false}, Case{2, 7, false}, Case{3, 5, true}}) {
    OpenedDocument d(FileNamingPastItsTable(c.shape));
    ASSERT_EQ(d.status, S_OK) << c.shape;
    EXPECT_EQ((d.doc->DamageFlags() & kDamageMask) != 0, c.repaired) << c.shape;
    PdfObjectPtr made(d.doc->CreateIndirectObject(kPdfDictionary));
    ASSERT_TRUE(made);
    const uint32_t number = static_cast<uint32_t>(made->ObjectNumber());
    EXPECT_GT(number, c.named) << c.shape;
    ASSERT_TRUE(made->SetNameEntry(PdfAtoms::Type, PdfAtoms::Catalog));
    PdfObjectPtr catalog(d.doc->GetObject(1));
    ASSERT_TRUE(catalog && catalog->SetEntry(made.Get(), PdfAtoms::Info));
    catalog->MarkModified();
    // Read now, the reference reaches nothing in the document either.
    EXPECT_EQ(d.Value(4), "[null]") << c.shape;
    // A repaired file is saved whole, renumbered: no update keeps its references.
    if (c.repaired) continue;
    PdfWriter writer;
    writer.stampMode = 0;
    writer.version = 0x10007;
    writer.useXrefStream = c.shape == 2 ? 1 : 0;
    SaveOptions options;
    options.incremental = 1;
    HRESULT hr = E_FAIL;
    const std::string saved = SaveToMemory(d.doc, writer, options, &hr);
    ASSERT_EQ(hr, S_OK) << c.shape;
    OpenedDocument back(saved);
    ASSERT_EQ(back.status, S_OK) << c.shape;
    EXPECT_EQ(back.Value(4), "[null]") << c.shape;
    EXPECT_NE(back.Value(1).find("/Info " + std::to_string(number) + " 0 R"), std::string::npos) << back.Value(1);
#ifdef QK_QPDF
    const auto file = folder / ("shape" + std::to_string(c.shape) + ".pdf");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << saved;
    const auto shown = folder / "shown.txt";
    const std::string show = std::string(QK_QPDF) + " --show-object=" + std::to_string(c.named) + " '" +
                             file.string() + "' > '" + shown.string() + "' 2>/dev/null";
    (void)std::system(show.c_str());
    std::ifstream read(shown, std::ios::binary);
    std::string value((std::istreambuf_iterator<char>(read)), std::istreambuf_iterator<char>());
    EXPECT_EQ(value, "null\n") << c.shape;
#endif
  }
  std::filesystem::remove_all(folder);
}

// A file whose member 4 of object stream 5 names 1000, the number after the highest (its cross-reference
// stream, 999), somewhere in its decoded data: after pad bytes of filler (spaces and short numbers, which
// no reference above 999 can be), and written as digits (leading zeros or not).
std::string FileNamingPastItsTableInStream(const std::string& filler, const std::string& named) {
  return FileWithMemberInObjectStream("[" + filler + named + " 0 R]", 999);
}

// The number a member of an object stream names is found wherever it stands in the decoded data, across
// the pieces the data are read in too: an object made afterwards takes a number above it. Its place is
// swept over the first pieces' ends; the filler, seeded, holds numbers too short to matter.
TEST(DocumentSave, NewObjectsStayAboveNumbersAnywhereInObjectStreams) {
  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  std::vector<size_t> lengths;
  for (size_t piece : {size_t{0}, size_t{16384}, size_t{32768}})
    for (size_t d = 0; d < 12; ++d) lengths.push_back(piece + d >= 13 ? piece + d - 13 : d);
  for (int i = 0; i < 40; ++i) lengths.push_back(random() % 50000);
  // 1000 however written: the first number an object made would take if the reference went unseen.
  for (const std::string named : {"1000", "0001000", "000000001000"}) {
    for (const size_t length : lengths) {
      std::string filler;
      while (filler.size() < length) {
        const uint32_t kind = random() % 4;
        filler += kind == 0 ? std::to_string(random() % 1000) + " " : kind == 1 ? "\n" : " ";
      }
      filler.resize(length);
      // The filler ends in no digit, so that the number stands apart.
      if (!filler.empty()) filler.back() = ' ';
      OpenedDocument d(FileNamingPastItsTableInStream(filler, named));
      ASSERT_EQ(d.status, S_OK) << length;
      PdfObjectPtr made(d.doc->CreateIndirectObject(kPdfDictionary));
      ASSERT_TRUE(made) << length;
      EXPECT_GT(made->ObjectNumber(), 1000) << named << " after " << length << " bytes";
    }
  }
}

// A trailer that names no catalog (none, or one that is missing) would give a file nobody can open as a
// document: a full save fails and writes nothing.
TEST(DocumentSave, TrailerWithoutCatalogFailsTheSave) {
  struct Case {
    const char* text;
    HRESULT expected;
  };
  const Case cases[] = {
      {"%FDF-1.2\n1 0 obj << /FDF << /F (a.pdf) >> >> endobj\ntrailer << /Rooo 1 0 R >>\n%%EOF\n", kSaveDamagedSource},
      {"%FDF-1.2\n1 0 obj << /FDF << /F (a.pdf) >> >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n", S_OK},
      {"%FDF-1.2\n1 0 obj << /FDF << /F (a.pdf) >> >> endobj\ntrailer << /Root 9 0 R >>\n%%EOF\n", kSaveDamagedSource},
  };
  for (const Case& c : cases) {
    OpenedDocument d(c.text);
    ASSERT_EQ(d.status, S_OK) << c.text;
    PdfWriter writer;
    writer.stampMode = 0;
    HRESULT hr = E_FAIL;
    const std::string saved = SaveToMemory(d.doc, writer, SaveOptions(), &hr);
    EXPECT_EQ(hr, c.expected) << c.text;
    if (SUCCEEDED(hr)) {
      OpenedDocument back(saved);
      EXPECT_EQ(back.status, S_OK) << c.text;
    }
  }
}

// A trailer entry that names an object the file does not hold is a dangling reference, null: the file is
// valid, and an update of it goes through and reads back.
TEST(DocumentSave, UpdateOfAFileWhoseInfoNamesNoObject) {
  auto base = [] {
    PdfFileBuilder b("%PDF-1.4\n");
    b.Object(1, "<< /Type /Catalog /Pages 2 0 R >>")
        .Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
        .Object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] >>");
    return b;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  PdfFileBuilder beyond = base();
  beyond.Table("/Root 1 0 R /Info 7 0 R");  // past /Size: no entry at all
  PdfFileBuilder listedFree = base();
  listedFree.Table("/Root 1 0 R /Info 0 0 R");
  PdfFileBuilder update = base();
  update.Table("/Root 1 0 R");
  update.Object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 8 8] >>").Table("/Root 1 0 R /Info 5 0 R");
  const Case cases[] = {
      {"beyond the table", beyond.text},
      {"the free head", listedFree.text},
      {"in an update", update.text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedDocument d(c.text);
    ASSERT_EQ(d.status, S_OK);
    EXPECT_EQ(d.doc->DamageFlags() & kDamageMask, 0u);
    const std::string page = d.Value(3);
    PdfObjectPtr(d.doc->GetObject(2))->MarkModified();
    std::string saved;
    ASSERT_EQ(test::SaveIntoText(d.doc, true, false, &saved), S_OK);
    EXPECT_EQ(saved.compare(0, c.text.size(), c.text), 0);
    OpenedDocument back(saved);
    ASSERT_EQ(back.status, S_OK);
    EXPECT_EQ(back.doc->DamageFlags() & kDamageMask, 0u);
    EXPECT_EQ(back.Value(3), page);
  }
}

// Objects read with a correction (no endobj after the value) are written by an update, so that the next
// reading finds them as the document held them and not grown over the update; a value refused (nesting past
// the depth limit) is not, since nobody changed it.
TEST(DocumentSave, UpdateWritesObjectsReadWithACorrection) {
  const std::string deep = std::string(1100, '[') + std::string(1100, ']');
  for (const std::string& odd : {std::string("[1 2"), deep}) {
    PdfFileBuilder b("%PDF-1.4\n");
    b.Object(1, "<< /Type /Catalog /Pages 2 0 R /Odd 3 0 R >>")
        .Object(2, "<< /Type /Pages /Kids [] /Count 0 >>")
        .Object(3, odd)
        .Table("/Root 1 0 R");
    OpenedDocument d(b.text);
    ASSERT_EQ(d.status, S_OK);
    const std::string loaded = d.Value(3);
    PdfObjectPtr(d.doc->GetObject(2))->MarkModified();
    const std::string saved = RelaxedUpdate(d.doc);
    ASSERT_FALSE(saved.empty());
    // A value refused (nested past the limit) reads as null, but nobody changed it: its bytes stay, for
    // readers that read it, and the update leaves it out.
    const bool refused = loaded == "null";
    EXPECT_EQ(saved.find("\n3 0 obj\n", b.text.size()) != std::string::npos, !refused) << odd.size();
    OpenedDocument back(saved);
    ASSERT_EQ(back.status, S_OK);
    EXPECT_EQ(back.Value(3), loaded) << odd.size();
  }
}

// The same when the corrected object was never read before the update: the update reads every object of the
// file it has not read yet that may need a correction and writes those that do, touched or not, reached
// from the catalog or not (an unclosed array nothing reaches runs on to the end of the file, into what the
// update appends); an object that reads as it stands stays out of the update.
TEST(DocumentSave, UpdateWritesUnreadObjectsThatNeedACorrection) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"unclosed array in a dictionary", "<< /Kind /Test /List [7 8 9 >>"},
      {"stream without Length", "<< /Foo 1 >>\nstream\nhello world\nendstream"},
      {"stream with a Length too long", "<< /Length 400 >>\nstream\nhello world\nendstream"},
      {"stream with a Length too short", "<< /Length 3 >>\nstream\nhello world\nendstream"},
      {"value without endobj", "<< /Kind /Test >> trailing words"},
      {"unclosed array of names", "<< /Kind /Test /List [/a /b >>"},
      {"stream without Length or numbers", "<< /Foo /Bar >>\nstream\nhello world\nendstream"},
      {"string left open", "<< /Kind (open >>"},
  };
  for (int k = 0; k < 2 * static_cast<int>(std::size(cases)); ++k) {
    const auto& c = cases[k / 2];
    const bool reached = k % 2 == 0;
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(reached ? "reached" : "nothing reaches it");
    PdfFileBuilder b("%PDF-1.4\n");
    b.Object(1, reached ? "<< /Type /Catalog /Pages 2 0 R /Odd 3 0 R /Clean 4 0 R >>"
                        : "<< /Type /Catalog /Pages 2 0 R /Clean 4 0 R >>")
        .Object(2, "<< /Type /Pages /Kids [] /Count 0 >>")
        .Object(3, c.body)
        .Object(4, "<< /Kind /Clean >>")
        .Table("/Root 1 0 R");
    std::string expected;
    {
      OpenedDocument fresh(b.text);
      ASSERT_EQ(fresh.status, S_OK);
      expected = fresh.Value(3);
    }
    OpenedDocument d(b.text);
    ASSERT_EQ(d.status, S_OK);
    PdfObjectPtr pages(d.doc->GetObject(2));
    ASSERT_TRUE(pages && pages->SetIntegerEntry(PdfAtoms::Level, 1));
    std::string saved;
    ASSERT_EQ(test::SaveIntoText(d.doc, true, false, &saved), S_OK);
    EXPECT_NE(saved.find("\n3 0 obj\n", b.text.size()), std::string::npos);
    EXPECT_EQ(saved.find("\n4 0 obj\n", b.text.size()), std::string::npos);
    OpenedDocument back(saved);
    ASSERT_EQ(back.status, S_OK);
    EXPECT_EQ(back.Value(3), expected);
    EXPECT_EQ(back.Value(4), "<< /Kind /Clean >>");
    EXPECT_NE(back.Value(2).find("/Level 1"), std::string::npos);
  }
}

using test::CountingStream;
using test::ReadCounts;

// Stamp lines are found, and their digests checked, reading the file a bounded number of times however many
// lines it holds (once per line made reading a file of lines quadratic), in reads of many lines each, whether
// the lines leave out no hole, all one hole, each its own overlapping the others', or each the hole of a
// signature in its own update.
TEST(DocumentSave, StampLinesAreCheckedInOnePass) {
  enum class Holes { None, Shared, Overlapping, Signed };
  const std::pair<Holes, const char*> cases[] = {{Holes::None, "no hole"},
                                                 {Holes::Shared, "one shared hole"},
                                                 {Holes::Overlapping, "overlapping holes"},
                                                 {Holes::Signed, "signatures' holes"}};
  const std::string start = SmallFile();
  const std::string startxref = start.substr(start.rfind("startxref\n"));
  for (const auto& [holes, name] : cases) {
    SCOPED_TRACE(name);
    io::GrowableMemoryStream file;
    ASSERT_EQ(file.Open(), io::kOk);
    auto append = [&](const std::string& bytes) {
      int64_t written = 0;
      ASSERT_EQ(file.Write(bytes.data(), static_cast<int64_t>(bytes.size()), written), io::kOk);
    };
    append(start);
    const int lines = holes == Holes::Signed ? 200 : 3000;
    for (int i = 0; i < lines; ++i) {
      const int64_t at = file.GetSize();
      if (holes == Holes::Signed) {
        // An update whose signature value is filled in after its stamp.
        const std::string update = "% update " + std::to_string(i) + " /Contents <" + std::string(32, '0') + ">\n";
        append(update);
        const int64_t holeStart = at + static_cast<int64_t>(update.find('<')), holeEnd = holeStart + 34;
        ASSERT_EQ(WriteSaveStamp(&file, "1.0", FixedClock(), startxref.data(), startxref.size(), holeStart, holeEnd),
                  S_OK);
        append(startxref);
        const int64_t end = file.GetSize();
        ASSERT_EQ(file.Seek(io::kSeekSet, holeStart), io::kOk);
        append("<" + std::string(32, static_cast<char>('A' + i % 6)) + ">");
        ASSERT_EQ(file.Seek(io::kSeekSet, end), io::kOk);
        continue;
      }
      // Each line covers the byte after it, as a save's stamp covers its tail.
      char line[160];
      if (holes == Holes::None)
        std::snprintf(line, sizeof line, "%%MRK-Date:20210304050607-SHA:%08llX:%064d\n",
                      static_cast<unsigned long long>(at + 103), i);
      else
        std::snprintf(line, sizeof line, "%%MRK-Date:20210304050607-SHA:%08X%08X%08llX:%064d\n",
                      holes == Holes::Shared ? 1 : i + 1, holes == Holes::Shared ? 2 : i + 2,
                      static_cast<unsigned long long>(at + 119), i);
      append(line);
    }
    ASSERT_EQ(WriteSaveStamp(&file, "1.0", FixedClock(), startxref.data(), startxref.size()), S_OK);
    append(startxref);
    const int64_t size = file.GetSize();

    auto count = std::make_shared<ReadCounts>();
    CountingStream counted(file.Clone(nullptr), count);
    PdfDocument* doc = PdfDocument::Create();
    OpenOptions open;
    ASSERT_EQ(doc->Open(&counted, open), S_OK);
    *count = ReadCounts();
    SaveStampList stamps;
    ASSERT_EQ(ReadSaveStamps(doc, false, stamps), S_OK);
    EXPECT_LE(count->bytes, 4 * size);
    EXPECT_LE(count->calls, 16 + size / 4096);
    ASSERT_EQ(stamps.Count(), static_cast<uint32_t>(lines + 1));
    for (int i = 0; i < lines; ++i) {
      ASSERT_EQ(stamps[i].parsed, 1) << i;
      ASSERT_EQ(stamps[i].digestValid, holes == Holes::Signed ? 1 : 0) << i;
    }
    EXPECT_EQ(stamps[lines].digestValid, 1);
    EXPECT_EQ(stamps[lines].recordedLength, size);
    doc->Release();
  }
}

// Long stream data are counted by skipping them and read once, by the copy: a full save reads little more
// than the file. A Length past the file's end counts what is there, as reading it would.
TEST(DocumentSave, LongStreamDataAreReadOnce) {
  constexpr size_t kData = 6 * 1024 * 1024 + 123;
  std::string data(kData, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut" : "whole");
    PdfFileBuilder b;
    b.Object(1, "<< /Type /Catalog /Pages 2 0 R /Data 3 0 R >>")
        .Object(2, "<< /Type /Pages /Kids [] /Count 0 >>")
        .Object(3, StreamObjectText("/Type /Blob", data))
        .Table("/Root 1 0 R");
    std::string text = b.text;
    size_t kept = kData;
    if (cut) {
      // The file ends inside the data.
      kept = kData / 2;
      text.resize(text.find("stream\n") + 7 + kept);
    }
    io::GrowableMemoryStream file;
    ASSERT_EQ(file.Open(), io::kOk);
    int64_t wrote = 0;
    ASSERT_EQ(file.Write(text.data(), static_cast<int64_t>(text.size()), wrote), io::kOk);
    auto count = std::make_shared<ReadCounts>();
    CountingStream counted(file.Clone(nullptr), count);
    PdfDocument* doc = PdfDocument::Create();
    OpenOptions open;
    ASSERT_TRUE(SUCCEEDED(doc->Open(&counted, open)));
    *count = ReadCounts();
    PdfWriter writer;
    writer.version = 0x10005;
    writer.stampMode = 0;
    const std::string saved = SaveToMemory(doc, writer, SaveOptions());
    ASSERT_FALSE(saved.empty());
    // (A cut stream's load looks for its end through the rest of the file first.)
    if (!cut) EXPECT_LT(count->bytes, static_cast<int64_t>(kept + kept / 4));
    const std::string length = "/Length " + std::to_string(kept) + "\n";
    EXPECT_NE(saved.find(length), std::string::npos);
    EXPECT_NE(saved.find("stream\n" + data.substr(0, kept) + "\nendstream"), std::string::npos);
    doc->Release();
  }
}

// An output over the very data the document reads is written through a temporary file when the document
// continues on it, full or as an update; without continuing it stays refused.
TEST(DocumentSave, OutputSharingTheSourceIsWrittenThroughATemporaryFile) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("qk_shared_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string source = FileWithGeneration();
  for (uint8_t incremental = 0; incremental < 2; ++incremental) {
    for (uint8_t continueOn = 0; continueOn < 2; ++continueOn) {
      io::GrowableMemoryStream file;
      ASSERT_EQ(file.Open(), io::kOk);
      int64_t written = 0;
      ASSERT_EQ(file.Write(source.data(), static_cast<int64_t>(source.size()), written), io::kOk);
      ASSERT_EQ(file.Seek(io::kSeekSet, 0), io::kOk);
      PdfDocument* doc = PdfDocument::Create();
      ASSERT_TRUE(doc->SetTempFolder(Wide(folder).c_str()));
      OpenOptions open;
      ASSERT_EQ(doc->Open(&file, open), S_OK);
      PdfObjectPtr four(doc->GetObject(4));
      ASSERT_TRUE(four->Loaded());
      four->MarkModified();
      PdfWriter writer;
      writer.stampMode = 0;
      SaveOptions options;
      options.incremental = incremental;
      options.continueOnOutput = continueOn;
      io::IoStream* slot = &file;
      const HRESULT hr = writer.Save(&slot, doc, options, nullptr);
      const std::string bytes = Bytes(file);
      if (!continueOn) {
        EXPECT_EQ(hr, kPdfInvalidArgument);
        EXPECT_EQ(bytes, source);
      } else {
        ASSERT_EQ(hr, S_OK) << int(incremental);
        EXPECT_NE(bytes, source);
        if (incremental) {
          EXPECT_EQ(bytes.compare(0, source.size(), source), 0);
        }
        OpenedDocument back(bytes);
        ASSERT_EQ(back.status, S_OK);
        EXPECT_EQ(back.doc->DamageFlags() & kDamageMask, 0u);
        EXPECT_EQ(back.Value(incremental ? 4 : 3), "(object 4)");
        // The document goes on reading the new file.
        EXPECT_EQ(ObjectText(doc, incremental ? 4 : 3), "(object 4)");
      }
      doc->Release();
      EXPECT_EQ(TemporaryFiles(folder), 0);
    }
  }
  std::filesystem::remove_all(folder);
}

// A save to a path replaces the file a link names (the link stays) and gives the new file the mode and
// owner of the one it replaces, or a new file's mode under the umask; nothing of the save stays behind.
TEST(DocumentSave, SaveToAPathKeepsTheTargetsModeAndOwnerAndFollowsLinks) {
#ifdef _WIN32
  GTEST_SKIP() << "modes, owners and links of this kind are the Linux side's";
#else
  const auto folder = std::filesystem::temp_directory_path() /
                      ("qk_target_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "sub");
  const std::string original = FileWithGeneration();
  const auto file = folder / "sub" / "doc.pdf";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << original;
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
  }
  std::filesystem::create_symlink("sub/doc.pdf", folder / "link.pdf");
  std::filesystem::create_symlink("link.pdf", folder / "link2.pdf");
  const mode_t mask = ::umask(0);
  ::umask(mask);

  OpenedDocument d(original);
  ASSERT_EQ(d.status, S_OK);
  PdfWriter writer;
  writer.stampMode = 0;
  const std::string expected = SaveToMemory(d.doc, writer, SaveOptions());
  struct Case {
    std::filesystem::path path;
    std::filesystem::path written;
    mode_t mode;
  };
  const Case cases[] = {
      {file, file, 0640},
      {folder / "link.pdf", file, 0640},
      {folder / "link2.pdf", file, 0640},
      {folder / "new.pdf", folder / "new.pdf", static_cast<mode_t>(0666 & ~mask)},
  };
  for (const Case& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << original;
    ASSERT_EQ(SavePdfFile(d.doc, Wide(c.path).c_str(), writer, SaveOptions()), S_OK) << c.path;
    EXPECT_EQ(ReadFile(c.written), expected) << c.path;
    struct stat st {};
    ASSERT_EQ(::lstat(c.written.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
    if (root && c.written == file) {
      EXPECT_EQ(st.st_uid, 4321u) << c.path;
      EXPECT_EQ(st.st_gid, 4322u) << c.path;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.pdf"));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "link2.pdf"));
    EXPECT_EQ(TemporaryFiles(folder), 0) << c.path;
    EXPECT_EQ(TemporaryFiles(folder / "sub"), 0) << c.path;
  }
  // A target that cannot be replaced fails the save and leaves no temporary file.
  std::filesystem::create_directories(folder / "sub" / "dir.pdf");
  EXPECT_TRUE(FAILED(SavePdfFile(d.doc, Wide(folder / "sub" / "dir.pdf").c_str(), writer, SaveOptions())));
  EXPECT_EQ(TemporaryFiles(folder / "sub"), 0);
  std::filesystem::remove_all(folder);
#endif
}

// Windows: a save to a path keeps what replacing the file keeps, the attributes above all; the new file
// is no temporary one.
TEST(DocumentSave, SaveToAPathKeepsTheTargetsAttributes) {
#ifndef _WIN32
  GTEST_SKIP() << "file attributes are the Windows side's";
#else
  const auto folder = std::filesystem::temp_directory_path() /
                      ("qk_attributes_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string original = FileWithGeneration();
  const auto file = folder / "doc.pdf";
  OpenedDocument d(original);
  PdfWriter writer;
  writer.stampMode = 0;
  const std::string expected = SaveToMemory(d.doc, writer, SaveOptions());
  for (const DWORD attributes : {DWORD{FILE_ATTRIBUTE_HIDDEN}, DWORD{FILE_ATTRIBUTE_ARCHIVE}}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << original;
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), attributes));
    ASSERT_EQ(SavePdfFile(d.doc, Wide(file).c_str(), writer, SaveOptions()), S_OK);
    EXPECT_EQ(ReadFile(file), expected);
    const DWORD now = GetFileAttributesW(file.c_str());
    EXPECT_EQ(now & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY), attributes & FILE_ATTRIBUTE_HIDDEN) << attributes;
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(TemporaryFiles(folder), 0);
  }
  // A new file is a plain one.
  const auto fresh = folder / "new.pdf";
  ASSERT_EQ(SavePdfFile(d.doc, Wide(fresh).c_str(), writer, SaveOptions()), S_OK);
  EXPECT_EQ(GetFileAttributesW(fresh.c_str()) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY), 0u);
  std::filesystem::remove_all(folder);
#endif
}

// A save into a folder as deep as the system takes writes its temporary file there and puts it in place,
// the document going on with it when asked; a path or a name too long for the system fails with the
// system's own reason and leaves nothing behind.
TEST(DocumentSave, SaveToAPathInAFolderAsLongAsTheSystemTakes) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("qk_long_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string original = FileWithGeneration();
  OpenedDocument d(original);
  ASSERT_EQ(d.status, S_OK);
  PdfWriter writer;
  writer.stampMode = 0;
  const std::string expected = SaveToMemory(d.doc, writer, SaveOptions());
  [[maybe_unused]] constexpr HRESULT kNameTooLong = static_cast<HRESULT>(0x83FF0024u);
  struct Case {
    size_t units;      // of the folder's path, about
    size_t nameUnits;  // per folder name
    size_t fileUnits;  // of the file's name
    HRESULT expected;
  } cases[] = {
      {300, 200, 7, S_OK},
      {1000, 240, 7, S_OK},
      {3000, 240, 7, S_OK},
#ifndef _WIN32
      {5000, 250, 7, kNameTooLong},
      {300, 200, 300, kNameTooLong},  // the file's own name longer than one name may be
#endif
  };
  for (const Case& c : cases) {
    std::u16string where = Wide(folder);
    for (char16_t letter = u'a'; where.size() < c.units; ++letter)
      where += static_cast<char16_t>(std::filesystem::path::preferred_separator) + std::u16string(c.nameUnits, letter);
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(where), ignored);
    const std::u16string file = where + static_cast<char16_t>(std::filesystem::path::preferred_separator) +
                                std::u16string(c.fileUnits - 4, u'd') + u".pdf";
    for (const uint8_t continueOn : {0, 1}) {
      SaveOptions options;
      options.continueOnOutput = continueOn;
      EXPECT_EQ(SavePdfFile(d.doc, file.c_str(), writer, options), c.expected) << c.units << " " << c.fileUnits;
      if (c.expected == S_OK) {
        EXPECT_EQ(ReadFile(std::filesystem::path(file)), expected) << c.units;
        EXPECT_EQ(TemporaryFiles(std::filesystem::path(where)), 0) << c.units;
      } else if (std::filesystem::exists(std::filesystem::path(where), ignored)) {
        EXPECT_EQ(TemporaryFiles(std::filesystem::path(where)), 0) << c.units << " " << c.fileUnits;
      }
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// The save takes the access lock before the critical section, as readers do; readers on another thread
// run alongside without a deadlock.
TEST(DocumentConcurrency, SaveWhileReading) {
  OpenedDocument d(FileWithGeneration());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      d.doc->LockAccess();
      PdfObject* o = nullptr;
      d.doc->LoadObject(3, &o);
      if (o) o->Release();
      d.doc->UnlockAccess();
    }
  });
  for (int i = 0; i < 20; ++i) {
    PdfWriter writer;
    writer.stampMode = 0;
    HRESULT hr = E_FAIL;
    SaveToMemory(d.doc, writer, SaveOptions(), &hr);
    EXPECT_EQ(hr, S_OK);
  }
  stop = true;
  reader.join();
}

// Entries whose holder is their own (a holder shared down a chain counts once), and those of them that
// nobody else holds while not loaded, unchanged and unmarked (idle).
struct Holders {
  uint32_t all = 0;
  uint32_t idle = 0;
};
Holders CountHolders(PdfDocument* doc) {
  Holders count;
  XrefWalk walk(doc->Head());
  for (XrefSection* s = walk.Next(); s; s = walk.Next()) {
    for (XrefRun* run : s->runs) {
      for (XrefRecord* e : run->entries) {
        if (!e || !e->holder || e->holder->entry != e) continue;
        ++count.all;
        const ObjectHolder* h = e->holder;
        count.idle += h->object->IsNotLoaded() && h->object->RefCount() == 1 && h->flags == 0 && h->mark == 0;
      }
    }
  }
  return count;
}

// The same document saved fully as written, or with a cross-reference stream and object streams.
std::string Resaved(const std::string& text, bool objectStreams) {
  return objectStreams ? SaveWithObjectStreams(text, true) : text;
}

// A page tree of pages with content streams (whose Length is an object of its own for every third), all
// naming one resources dictionary; a page listed twice among the kids.
std::string PagesFile(uint32_t pages) {
  PdfFileBuilder b;
  const uint32_t first = 10;
  std::string kids;
  for (uint32_t i = 0; i < pages; ++i) kids += std::to_string(first + 3 * i) + " 0 R ";
  kids += std::to_string(first) + " 0 R";
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.Object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages + 1) + " >>");
  b.Object(3, "<< /Font << >> >>");
  for (uint32_t i = 0; i < pages; ++i) {
    const uint32_t page = first + 3 * i;
    b.Object(static_cast<int>(page), "<< /Type /Page /Parent 2 0 R /Resources 3 0 R /Contents " +
                                         std::to_string(page + 1) + " 0 R >>");
    const std::string content = "0 0 m " + std::to_string(i) + " 1 l S";
    if (i % 3 == 0) {
      b.Object(static_cast<int>(page + 1), "<< /Length " + std::to_string(page + 2) + " 0 R >>\nstream\n" +
                                               content + "\nendstream");
      b.Object(static_cast<int>(page + 2), std::to_string(content.size()));
    } else {
      b.Object(static_cast<int>(page + 1), StreamObjectText("", content));
    }
  }
  b.Table("/Root 1 0 R");
  return b.text;
}

// The open walks every page and a save writes every object, but neither keeps a holder for an object
// nobody holds: a file of a million pages would keep a million. What a caller holds keeps its holder.
TEST(DocumentHolders, ObjectsNobodyHoldsKeepNoHolderThroughAnOpenOrASave) {
  constexpr uint32_t kPages = 60;
  for (const bool objectStreams : {false, true}) {
    SCOPED_TRACE(objectStreams ? "object streams" : "table");
    OpenedDocument d(Resaved(PagesFile(kPages), objectStreams));
    ASSERT_EQ(d.status, S_OK);
    EXPECT_EQ(d.doc->DamageFlags(), 0u);
    // The catalog, which the trailer holds, and its page tree, which the loaded catalog holds; from an
    // object stream, the members read with the last page.
    Holders h = CountHolders(d.doc);
    EXPECT_EQ(h.idle, 0u);
    EXPECT_LE(h.all, objectStreams ? 3u + kPages : 3u);
    PdfWriter writer;
    writer.version = 0x10005;
    writer.stampMode = 0;
    const std::string first = SaveToMemory(d.doc, writer, SaveOptions());
    ASSERT_FALSE(first.empty());
    // The Lengths that are objects of their own stay loaded: the streams read them and the save writes
    // them directly.
    h = CountHolders(d.doc);
    EXPECT_EQ(h.idle, 0u);
    EXPECT_LE(h.all, 3u + kPages / 3);
    EXPECT_EQ(SaveToMemory(d.doc, writer, SaveOptions()), first);
    // Objects read again after their holders went read as they did.
    const std::string page = d.Value(10);
    EXPECT_EQ(page, OpenedDocument(d.text).Value(10));
    EXPECT_NE(page.find("/Contents 11 0 R /Parent 2 0 R"), std::string::npos);
    // What the caller holds keeps its holder and object through a save.
    PdfObjectPtr held(d.doc->GetObject(11));
    ASSERT_TRUE(held && held->Loaded());
    EXPECT_EQ(SaveToMemory(d.doc, writer, SaveOptions()), first);
    PdfObjectPtr again(d.doc->GetObject(11));
    EXPECT_EQ(again.Get(), held.Get());
    EXPECT_EQ(d.Value(10), page);
  }
}

// Random documents: pages, shared and repeated references, cycles, streams whose Length is an object of its
// own. Holding every object (so that no holder can go) changes no byte of a full save or of an update, in
// either table style, and a second save writes what the first did.
TEST(DocumentHolders, HoldingEveryObjectChangesNoSavedByte) {
  const uint64_t count = test::GeneratedCount(300, 30);
  uint64_t updates = 0;
  for (uint64_t seed = 1; seed <= count; ++seed) {
    SCOPED_TRACE(seed);
    test::Rng rng(seed);
    const uint32_t n = 4 + rng.Below(30);
    auto ref = [&] { return std::to_string(2 + rng.Below(n - 1)) + " 0 R "; };
    PdfFileBuilder b;
    b.Object(1, "<< /Type /Catalog /Pages 2 0 R /Extra " + ref() + ">>");
    std::string kids;
    for (uint32_t k = rng.Below(6); k-- > 0;) kids += ref();
    b.Object(2, "<< /Type /Pages /Kids [" + kids + "] /Count 1 >>");
    for (uint32_t i = 3; i <= n; ++i) {
      switch (rng.Below(5)) {
        case 0:
          b.Object(static_cast<int>(i), "<< /Type /Page /Parent 2 0 R /Contents " + ref() + "/Resources " + ref() +
                                            ">>");
          break;
        case 1: {
          std::string items;
          for (uint32_t k = rng.Below(5); k-- > 0;) items += rng.Below(3) ? ref() : "<< /A " + ref() + ">> ";
          b.Object(static_cast<int>(i), "[" + items + "]");
          break;
        }
        case 2:
          b.Object(static_cast<int>(i), StreamObjectText("/Next " + ref(), "q " + std::to_string(i) + " Q"));
          break;
        case 3:
          b.Object(static_cast<int>(i), "<< /Length " + std::to_string(i + 1) + " 0 R >>\nstream\nabcde\nendstream");
          if (i < n) b.Object(static_cast<int>(++i), "5");
          break;
        default:
          b.Object(static_cast<int>(i), "<< /Type /Pages /Kids [" + ref() + ref() + "] /Parent " + ref() + ">>");
          break;
      }
    }
    b.Table("/Root 1 0 R");
    for (const bool objectStreams : {false, true}) {
      SCOPED_TRACE(objectStreams ? "object streams" : "table");
      PdfWriter writer;
      writer.version = 0x10005;
      writer.stampMode = 0;
      writer.useXrefStream = objectStreams ? 1 : 0;
      writer.useObjectStreams = objectStreams ? 1 : 0;
      SaveOptions update;
      update.incremental = 1;
      update.relaxedIncremental = 1;  // references to objects that are no streams may read as damage
      OpenedDocument a(b.text), held(b.text);
      ASSERT_EQ(a.status, S_OK);
      ASSERT_EQ(held.status, S_OK);
      std::vector<PdfObjectPtr> all;
      for (uint32_t k = 1; k <= held.doc->GetMaxObjectNumber(); ++k) all.emplace_back(held.doc->GetObject(k));
      const std::string full = SaveToMemory(a.doc, writer, SaveOptions());
      ASSERT_FALSE(full.empty());
      EXPECT_EQ(SaveToMemory(held.doc, writer, SaveOptions()), full);
      EXPECT_EQ(SaveToMemory(a.doc, writer, SaveOptions()), full);
      for (OpenedDocument* d : {&a, &held}) {
        PdfObjectPtr catalog(d->doc->GetObject(1));
        ASSERT_TRUE(catalog && catalog->Loaded());
        catalog->MarkModified();
      }
      HRESULT status = E_FAIL, heldStatus = E_FAIL;
      const std::string updated = SaveToMemory(a.doc, writer, update, &status);
      EXPECT_EQ(SaveToMemory(held.doc, writer, update, &heldStatus), updated);
      EXPECT_EQ(heldStatus, status);
      updates += SUCCEEDED(status);
    }
  }
  // Most files read without damage, and their updates are written.
  EXPECT_GT(updates, count);
}

#ifndef _WIN32
// Another process cuts the source while the document is open (Windows refuses that for a mapped file): a
// read past the cut finds the file changed and the source stream closes. An update copied from it would
// stand alone without the file it updates, so the save fails, with or without the relaxed rule.
TEST(DocumentSave, AnUpdateOfASourceCutBehindTheDocumentFails) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("qk_cut_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto file = folder / "doc.pdf";
  PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R >>")
      .Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
      .Object(3, "<< /Type /Page /Parent 2 0 R >>")
      .Object(4, "(" + std::string(20000, 'x') + ")")
      .Object(5, "(beyond the cut)")
      .Table("/Root 1 0 R");
  for (uint8_t relaxed = 0; relaxed < 2; ++relaxed) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << b.text;
    PdfDocument* doc = PdfDocument::Create();
    OpenOptions open;
    ASSERT_EQ(OpenPdfFile(doc, Wide(file).c_str(), open), S_OK);
    PdfObjectPtr catalog(doc->GetObject(1));
    ASSERT_TRUE(catalog && catalog->Loaded());
    catalog->MarkModified();
    ASSERT_EQ(::truncate(file.c_str(), 1000), 0);
    PdfObject* beyond = nullptr;
    doc->LoadObject(5, &beyond);
    if (beyond) beyond->Release();
    PdfWriter writer;
    writer.stampMode = 0;
    SaveOptions options;
    options.incremental = 1;
    options.relaxedIncremental = relaxed;
    HRESULT hr = S_OK;
    EXPECT_EQ(SaveToMemory(doc, writer, options, &hr), "") << int(relaxed);
    EXPECT_TRUE(FAILED(hr)) << int(relaxed);
    doc->Release();
  }
  std::filesystem::remove_all(folder);
}
#endif

}  // namespace
}  // namespace qk::pdf
