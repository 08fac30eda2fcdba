// Every allocation of opening a document and loading its objects fails in turn: the open or the load
// reports a failure, nothing leaks (the leak checker sees it), and the same document opens the file
// cleanly afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdf/document/PdfFileBuilder.h"
#include "pdf/document/ReadUnderFailures.h"

namespace qk::pdf {
namespace {

using pdf::test::PdfFileBuilder;
using pdf::test::StreamObjectText;
using pdf::test::ValueText;

std::string ClassicFile() {
  PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R >>").Object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  b.Object(3, StreamObjectText("/Filter /ASCIIHexDecode", "616263>")).Object(4, "[1 (two) /three 4.5 <</a 1>>]");
  b.Table("/Root 1 0 R");
  b.Object(4, "(updated)").Table("/Root 1 0 R");
  return b.text;
}

// Object stream 5 holds 10 and 11; a cross-reference stream lists everything.
std::string StreamFile() {
  std::string text = "%PDF-1.5\n";
  const size_t one = text.size();
  text += "1 0 obj << /Type /Catalog /Items [10 0 R 11 0 R] >> endobj\n";
  const size_t five = text.size();
  text += "5 0 obj " + StreamObjectText("/Type /ObjStm /N 2 /First 10", "10 0 11 4 (a) [1 2]") + " endobj\n";
  const size_t six = text.size();
  auto row = [](int t, size_t f2, int f3) {
    return std::string{static_cast<char>(t), static_cast<char>(f2 >> 8), static_cast<char>(f2 & 0xFF),
                       static_cast<char>(f3)};
  };
  std::string rows = row(0, 0, 255) + row(1, one, 0) + row(1, five, 0) + row(1, six, 0) + row(2, 5, 0) +
                     row(2, 5, 1);
  text += "6 0 obj " + StreamObjectText("/Type /XRef /Size 12 /W [1 2 1] /Index [0 2 5 2 10 2] /Root 1 0 R", rows) +
          " endobj\nstartxref\n" + std::to_string(six) + "\n%%EOF\n";
  return text;
}

// The same file with its startxref pointing nowhere, so that the open rebuilds the table from a scan.
std::string Damaged(std::string text) {
  const size_t at = text.rfind("startxref\n") + 10;
  text.replace(at, text.find('\n', at) - at, "7");
  return text;
}

// No table and no trailer: the catalog is found inside object stream 5.
std::string CatalogOnlyInObjectStream() {
  return "%PDF-1.5\n5 0 obj " +
         StreamObjectText("/Type /ObjStm /N 2 /First 8",
                          "1 0 2 34 << /Type /Catalog /Pages 2 0 R >> << /Type /Pages /Kids [] /Count 0 >>") +
         " endobj\n%%EOF\n";
}

// No table: stream 7's Length names a later object, and its data hold another file's objects, which the
// scan learns from its first pass and drops in a second.
std::string IndirectLength() {
  const std::string embedded = "1 0 obj << /Type /Catalog /Pages 9 0 R >> endobj\n9 0 obj 5 endobj\n";
  return "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
         "2 0 obj << /Type /Pages /Kids [] /Count 0 /F 7 0 R >> endobj\n7 0 obj << /Length 5 0 R >> stream\n" +
         embedded + "endstream endobj\n5 0 obj " + std::to_string(embedded.size()) +
         " endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
}

// No table, three revisions: the second redefines a page's content as a number, the third mends it; the
// rebuild walks each revision's pages.
std::string Revisions() {
  std::string text = "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                     "2 0 obj << /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >> endobj\n"
                     "9 0 obj << /ProcSet [/PDF] >> endobj\n";
  for (int page : {3, 6})
    text += std::to_string(page) + " 0 obj << /Type /Page /Parent 2 0 R /Contents " + std::to_string(page + 1) +
            " 0 R /Resources " + (page == 3 ? "9" : std::to_string(page + 2)) + " 0 R >> endobj\n" +
            std::to_string(page + 1) + " 0 obj << /Length 3 >> stream\nq Q\nendstream endobj\n" +
            (page == 6 ? "8 0 obj << /Font << /F1 10 0 R >> >> endobj\n10 0 obj << /Type /Font >> endobj\n" : "");
  text += "trailer << /Root 1 0 R >>\n%%EOF\n4 0 obj 5 endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
  return text + "4 0 obj << /Length 3 >> stream\nq Q\nendstream endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
}

// Opens and loads every object: the values as text, and whether everything succeeded.
bool OpenAndLoad(PdfDocument* doc, io::MemoryStream& stream, std::vector<std::string>& values) {
  OpenOptions options;
  if (FAILED(doc->Open(&stream, options))) return false;
  QKArray<uint32_t> numbers;
  if (!doc->ListObjectNumbers(numbers)) return false;
  bool ok = true;
  for (uint32_t n : numbers) {
    PdfObject* o = nullptr;
    ok = SUCCEEDED(doc->LoadObject(n, &o)) && ok;
    if (o) {
      values.push_back(std::to_string(n) + ": " + ValueText(o));
      o->Release();
    }
  }
  return ok;
}

TEST(DocumentOutOfMemory, OpenAndLoadEveryObject) {
  FilterFactories::Instance().RegisterBuiltins();
  for (const std::string& text : {ClassicFile(), StreamFile(), Damaged(ClassicFile()), Damaged(StreamFile()),
                                  CatalogOnlyInObjectStream(), IndirectLength(), Revisions()}) {
    io::MemoryStream stream;
    stream.Open(const_cast<char*>(text.data()), static_cast<int64_t>(text.size()), io::kAccessRead);
    pdf::test::ExpectReadSurvivesAllocationFailures(
        [&](PdfDocument* doc, std::vector<std::string>& values) { return OpenAndLoad(doc, stream, values); });
  }
}

}  // namespace
}  // namespace qk::pdf
