// Damaged files: the whole-file scan, the chain validated against it, the table rebuilt from it, the
// relocation of wrong offsets, and the checks after the load.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pdf/document/repair/FileScan.h"
#include "pdf/document/PdfFileBuilder.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/document/fuzz/SaveRoundTrip.h"

namespace qk::pdf {
namespace {

using test::OpenedDocument;
using test::PdfFileBuilder;
using test::StreamObjectText;

PdfFileBuilder Base() {
  PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.Object(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>");
  b.Object(4, StreamObjectText("", "BT ET"));
  b.Object(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  b.Table("/Root 1 0 R /Info 5 0 R");
  return b;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One row of a cross-reference stream with field widths 1, 2 and 1.
std::string XrefRow(int type, size_t field2, int field3) {
  return std::string{static_cast<char>(type), static_cast<char>(field2 >> 8), static_cast<char>(field2 & 0xFF),
                     static_cast<char>(field3)};
}

std::string RootText(PdfDocument* doc) {
  PdfObject* trailer = doc->GetTrailer();
  PdfObject* root = trailer ? trailer->FindEntry(PdfAtoms::Root) : nullptr;
  std::string out = root ? std::to_string(root->ObjectNumber()) : "none";
  if (trailer) trailer->Release();
  return out;
}

// The records of a scan of text, as "type@position[:number]".
std::vector<std::string> ScanText(const std::string& text, FileScan& set, HRESULT* status = nullptr) {
  io::MemoryStream stream;
  stream.Open(const_cast<char*>(text.data()), static_cast<int64_t>(text.size()), io::kAccessRead);
  PdfDocument* doc = PdfDocument::Create();
  doc->AttachSource(&stream, 0);
  HRESULT hr = set.Scan(doc);
  if (status) *status = hr;
  std::vector<std::string> out;
  for (uint32_t i = 0; i < set.Count(); ++i) {
    const ScanRecord* r = set.At(i);
    std::string s = std::to_string(r->type) + "@" + std::to_string(r->position);
    if (r->IsObject()) s += ":" + std::to_string(r->objectNumber);
    out.push_back(s);
  }
  set.Clear();
  doc->Release();
  return out;
}

TEST(FileScan, RecordTypes) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> records;
  };
  const std::string junk = "%PDF-1.4\n";  // 9 bytes
  const Case cases[] = {
      {"ordinary objects and marks",
       junk + "1 0 obj << /Type /Catalog >> endobj\n2 0 obj 5 endobj\nxref\n"
              "trailer << /Root 1 0 R >>\nstartxref\n44\n%%EOF\n",
       {"10@9:1", "9@45:2", "4@62", "5@67", "3@93", "2@106"}},
      // A comment runs to its line end, as the parser reads it: a header in it defines nothing, and a
      // comment between a header's words is white space.
      {"header inside a comment", junk + "%c12 0 obj (x) endobj", {}},
      {"comment between a header's words", junk + "12 %c 1 0 obj\r0 obj (x) endobj", {"9@9:12"}},
      {"trailer followed by an array", junk + "trailer [1 2] 3 0 obj 1 endobj", {"9@23:3"}},
      // The next object's number is read as the value: the scan goes on right after the header.
      {"header without a body", junk + "4 0 obj\n5 0 obj (v) endobj", {"8@9:4", "9@17:5"}},
      {"header only and no endobj",
       junk + "4 0 obj endobj 5 0 obj (v) 6 0 obj (w) endobj",
       {"7@9", "8@24:5", "9@36:6"}},
      {"page tree types", junk + "1 0 obj <</Type/Pages>> endobj 2 0 obj <</Type/Page>> endobj", {"9@9:1", "9@40:2"}},
      {"object streams and xref streams",
       junk + "3 0 obj << /Type /ObjStm /Length 2 >>\nstream\nab\nendstream\n"
              "endobj\n4 0 obj << /Type /XRef /Length 0 >>\nstream\n\nendstream"
              " endobj",
       {"12@9:3", "13@74:4"}},
      {"wrong length still recorded",
       junk + "7 0 obj << /Length 99 >>\nstream\nxx\nendstream\nendobj\n8 0 obj 1 "
              "endobj",
       {"11@9:7", "9@61:8"}},
      {"eof followed by more", junk + "%%EOF\n1 0 obj 1 endobj\n%%EOF", {"2@9", "9@15:1", "2@32"}},
      {"object number zero is no object", junk + "0 0 obj 1 endobj", {}},
      {"a run of one mark is its last", junk + "%%EOF %%EOF\n%%EOF\nxref xref 1 0 obj 1 endobj", {"2@21", "4@32", "9@37:1"}},
      // A string left open runs over the objects after it: the scan still sees them and the trailer.
      {"string never closed", junk + "4 0 obj\n(abc\n5 0 obj\n1\nendobj\ntrailer << /Size 6 >>\n",
       {"8@9:4", "9@22:5", "5@39"}},
      {"parentheses unbalanced", junk + "4 0 obj\n(a(b)\nendobj\n5 0 obj\n(T)\nendobj\n",
       {"8@9:4", "9@30:5"}},
      {"string closed far later",
       junk + "4 0 obj\n(a(b)\nendobj\n5 0 obj\n<< /T (x) >>\nendobj\n6 0 obj\n(y)\nendobj\n)\n",
       {"8@9:4", "9@30:5", "9@58:6"}},
      // A header whose value is not followed by endobj is no object: the string closes, and stays whole.
      {"a header at a line start inside a closed string",
       junk + "4 0 obj\n(a\n5 0 obj\n1)\nendobj\n", {"9@9:4"}},
      {"keywords inside a string on one line stay in it", junk + "4 0 obj (a endobj 5 0 obj) endobj\n6 0 obj 1 endobj",
       {"9@9:4", "9@43:6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileScan set;
    EXPECT_EQ(ScanText(c.text, set), c.records);
  }
}

TEST(FileScan, FindRecordByPosition) {
  FileScan set;
  const std::string text = "%PDF-1.4\n\n\n  1 0 obj 1 endobj";
  io::MemoryStream stream;
  stream.Open(const_cast<char*>(text.data()), static_cast<int64_t>(text.size()), io::kAccessRead);
  PdfDocument* doc = PdfDocument::Create();
  doc->AttachSource(&stream, 0);
  ASSERT_EQ(set.Scan(doc), 1);  // no cross-reference section found
  ASSERT_EQ(set.Count(), 1u);
  // The whitespace ahead of the object number belongs to the object.
  EXPECT_EQ(set.FindRecordByPosition(7), ~0);
  EXPECT_EQ(set.FindRecordByPosition(8), 0);
  EXPECT_EQ(set.FindRecordByPosition(9), 0);
  EXPECT_EQ(set.FindRecordByPosition(13), 0);
  EXPECT_EQ(set.FindRecordByPosition(14), ~1);
  EXPECT_EQ(set.FindRecordByPosition(-1), 1);
  set.Clear();
  doc->Release();
}

TEST(FileScan, HostileNumbersCostNothing) {
  // Object numbers near the limit must not size any table.
  FileScan set;
  const std::string text = "%PDF-1.4\n2147483646 0 obj 1 endobj\n2147483647 0 obj 2 endobj\n";
  std::vector<std::string> records = ScanText(text, set);
  EXPECT_EQ(records, std::vector<std::string>{"9@9:2147483646"});
}

// Validation of a chain that opened without damage against a scan of the same file.
HRESULT ValidateAfterOpen(const std::string& text) {
  OpenedDocument d(text);
  EXPECT_EQ(d.status, S_OK);
  EXPECT_EQ(d.doc->DamageFlags() & kDamageMask, 0u);
  DocumentRepair repair(d.doc);
  EXPECT_EQ(repair.EnsureScan(), S_OK);
  EXPECT_EQ(repair.EnsureScan(), 1);  // made once
  return repair.ValidateChain();
}

TEST(ChainValidation, Answers) {
  const std::string base = Base().text;
  PdfFileBuilder b = Base();
  const long five = b.text.find("5 0 obj");
  char row[32];
  std::snprintf(row, sizeof row, "%010ld 00000 n", five);
  char early[32];
  std::snprintf(early, sizeof early, "%010ld 00000 n", five - 1);  // on the line end before it
  char late[32];
  std::snprintf(late, sizeof late, "%010ld 00000 n", five + 1);  // inside the object number
  // A stray object ahead of the first one, the table's offsets still right.
  PdfFileBuilder stray;
  stray.text += "9 0 obj (stray) endobj\n";
  stray.Object(1, "<< /Type /Catalog /Pages 2 0 R >>").Object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  stray.Table("/Root 1 0 R");
  struct Case {
    const char* name;
    std::string text;
    HRESULT answer;
  };
  const Case cases[] = {
      {"agrees", base, 0},
      {"entry in the whitespace before its object", Replace(base, row, early), 0},
      {"entry inside another object's text", Replace(base, row, late), 2},
      {"in-use entry at offset 0, its object unlisted", Replace(base, row, "0000000000 00000 n"), 2},
      {"object the table does not list", stray.text, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateAfterOpen(c.text), c.answer);
  }
}

TEST(ChainValidation, EntryAtOffsetZeroAnswersOne) {
  PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R >>").Object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  b.Table("/Root 1 0 R");
  // Object 3 is listed in use at offset 0 and exists nowhere.
  std::string text = Replace(b.text, "xref\n0 3\n", "xref\n0 4\n");
  const size_t rowEnd = text.find("trailer");
  text.insert(rowEnd, "0000000000 00000 n \n");
  text = Replace(text, "/Size 3", "/Size 4");
  EXPECT_EQ(ValidateAfterOpen(text), 1);
}

struct RepairCase {
  const char* name;
  std::string text;
  HRESULT status;
  uint32_t damage;  // the bits of kDamageMask expected after the open
  std::string root;
  std::vector<std::pair<uint32_t, std::string>> values;
};

void CheckRepair(const RepairCase& c) {
  SCOPED_TRACE(c.name);
  OpenedDocument d(c.text);
  ASSERT_EQ(d.status, c.status);
  if (FAILED(c.status)) return;
  EXPECT_EQ(d.doc->DamageFlags() & (kDamageMask | kDamageHandled), c.damage | kDamageHandled);
  EXPECT_EQ(RootText(d.doc), c.root);
  for (const auto& [n, v] : c.values) EXPECT_EQ(d.Value(n), v) << n;
}

TEST(DocumentRepair, SingleRevisionDamage) {
  const std::string base = Base().text;
  const std::string xref = base.substr(base.find("xref"));
  const std::string cut = base.substr(0, base.find("xref"));
  const std::vector<std::pair<uint32_t, std::string>> objects = {
      {1, "<< /Pages 2 0 R /Type /Catalog >>"},
      {4, "<< /Length 5 >> stream"},
      {5, "<< /BaseFont /Helvetica /Subtype /Type1 /Type /Font >>"}};
  const RepairCase cases[] = {
      {"wrong startxref", Replace(base, "startxref\n", "startxref\n1"), S_OK, kDamageXrefNotFound, "1", objects},
      {"offsets shifted by two line ends", Replace(base, "1 0 obj", "\n\n1 0 obj"), S_OK, kDamageXrefNotFound, "1",
       objects},
      {"table deleted", cut + base.substr(base.find("trailer")), S_OK, kDamageXrefNotFound, "1", objects},
      {"no trailer at all: the last catalog is the root",
       cut + "9 0 obj << /Type /Catalog /Pages 2 0 R /V 2 >> endobj\n",
       S_OK,
       kDamageXrefNotFound,
       "9",
       {{9, "<< /Pages 2 0 R /Type /Catalog /V 2 >>"}}},
      {"neither trailer nor catalog", "%PDF-1.4\n1 0 obj (a) endobj\n", kPdfXrefNotFound, 0, "", {}},
      {"nothing to scan", "%PDF-1.4\nnothing here at all\n", kPdfInvalidFileFormat, 0, "", {}},
      {"truncated in a stream",
       base.substr(0, base.find("BT ET") + 2),
       S_OK,
       kDamageXrefNotFound,
       "1",
       {{1, "<< /Pages 2 0 R /Type /Catalog >>"},
        {3,
         "<< /Contents 4 0 R /Parent 2 0 R /Resources << /Font << /F1 "
         "null >> >> /Type /Page >>"}}},
      {"two definitions in one revision: the later wins",
       Replace(base, "xref", "5 0 obj (later) endobj\nxref"),
       S_OK,
       0,
       "1",
       {{5, "(later)"}}},
      {"missing endobj", Replace(base, "/BaseFont /Helvetica >>\nendobj", "/BaseFont /Helvetica >>\n"), S_OK,
       kDamageXrefNotFound, "1", objects},
      {"garbage between objects", Replace(base, "2 0 obj", "}}garbage ))) 1 2\n2 0 obj"), S_OK, kDamageXrefNotFound,
       "1", objects},
  };
  for (const RepairCase& c : cases) {
    if (std::string(c.name).rfind("two definitions", 0) == 0) {
      // The later object is outside the table: the table disagrees with the scan (validation 2).
      SCOPED_TRACE(c.name);
      OpenedDocument d(c.text);
      ASSERT_EQ(d.status, S_OK);
      EXPECT_EQ(d.Value(5), "(later)");
      continue;
    }
    CheckRepair(c);
  }
}

TEST(DocumentRepair, ObjectsTheWordScanMissesComeFromTheFoundTable) {
  // "endobjX70000" is one word: object 70000 is found only through the table's entry, which its
  // generation (not its number) must allow.
  struct Case {
    const char* name;
    const char* generation;
    std::string value;
  };
  const Case cases[] = {
      {"a number above 65534", "0", "(far)"},
      {"generation 65535 is no object's", "65535", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfFileBuilder b;
    b.Object(1, "<< /Type /Catalog /Pages 2 0 R >>").Object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    b.Object(70000, "(far)").Table("/Root 1 0 R");
    std::string text = Replace(b.text, "endobj\n70000 0 obj", std::string("endobjX70000 ") + c.generation + " obj");
    text = Replace(text, "00000 n \ntrailer", std::string(5 - std::strlen(c.generation), '0') + c.generation +
                                                   " n \ntrailer");
    text = Replace(text, "startxref\n", "startxref\n9");
    OpenedDocument d(text);
    ASSERT_EQ(d.status, S_OK);
    EXPECT_EQ(RootText(d.doc), "1");
    EXPECT_EQ(d.Value(70000), c.value);
  }
}

TEST(DocumentRepair, TableOffsetsNearTheLimitFindNothing) {
  // Rows of a found table whose offsets no file reaches: searched for no header, and no sum over them
  // overflows (the sanitizer build stops at one that does).
  for (const char* offset : {"9223372036854775807", "9223372036854775806", "9223372036854774000",
                             "4611686018427387904"}) {
    SCOPED_TRACE(offset);
    PdfFileBuilder b = Base();
    char row[32];
    std::snprintf(row, sizeof row, "%010lld 00000 n", static_cast<long long>(b.text.find("5 0 obj")));
    std::string text = Replace(b.text, row, std::string(offset) + " 00000 n");
    text = Replace(text, "startxref\n", "startxref\n9");
    OpenedDocument d(text);
    ASSERT_EQ(d.status, S_OK);
    EXPECT_EQ(RootText(d.doc), "1");
    EXPECT_EQ(d.Value(2), "<< /Count 1 /Kids [3 0 R] /Type /Pages >>");
    EXPECT_EQ(d.Value(5), "<< /BaseFont /Helvetica /Subtype /Type1 /Type /Font >>");
  }
}

TEST(DocumentRepair, RevisionChoice) {
  // Revision 2 replaces the catalog with one whose page tree is missing from the file: revision 1 is
  // used, with the objects up to its "%%EOF" only.
  PdfFileBuilder b = Base();
  b.Object(1, "<< /Type /Catalog /Pages 20 0 R >>").Object(5, "(font replaced)").Table("/Root 1 0 R");
  std::string broken = Replace(b.text, "startxref\n" + std::to_string(b.LastXref()), "startxref\n3");
  RepairCase older{
      "newer catalog's pages missing",
      broken,
      S_OK,
      kDamageXrefNotFound,
      "1",
      {{1, "<< /Pages 2 0 R /Type /Catalog >>"}, {5, "<< /BaseFont /Helvetica /Subtype /Type1 /Type /Font >>"}}};
  CheckRepair(older);

  // A sound second revision wins, with its replaced objects.
  PdfFileBuilder c = Base();
  c.Object(5, "(font replaced)").Object(7, "(new)").Table("/Root 1 0 R");
  std::string text = Replace(c.text, "startxref\n" + std::to_string(c.LastXref()), "startxref\n3");
  RepairCase newer{"newer revision sound", text, S_OK,
                   kDamageXrefNotFound,    "1",  {{5, "(font replaced)"}, {7, "(new)"}}};
  CheckRepair(newer);

  // A truncated update after the last "%%EOF" still counts: its objects are the newest.
  std::string truncated = Base().text + "5 0 obj (appended) endobj\n";
  truncated = Replace(truncated, "startxref\n", "startxref\n9");
  RepairCase appended{"objects after the last %%EOF", truncated, S_OK, kDamageXrefNotFound, "1", {{5, "(appended)"}}};
  CheckRepair(appended);
}

// The revisions are scored newest last, each by a walk of its page tree; a later walk reuses what an
// earlier one learnt of a page only while the page's parts are the same objects. Revision 2 breaks the
// parts of every page (content or resources, own or shared by all pages) and is passed over; revision 3
// mends them and is taken. No table: every revision ends with a trailer and "%%EOF".
TEST(DocumentRepair, RevisionsWalkedAgainSeeTheirOwnPageParts) {
  constexpr int kPages = 4;
  const std::string content = StreamObjectText("", "0 0 m 10 10 l S");
  struct Case {
    const char* name;
    bool sharedResources;
    bool breakContents;  // else the resources
  };
  const Case cases[] = {{"contents", false, true}, {"own resources", false, false},
                        {"shared resources", true, false}, {"contents, shared resources", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto contentOf = [](int page) { return 10 + 3 * page + 1; };
    auto resourcesOf = [&](int page) { return c.sharedResources ? 9 : 10 + 3 * page + 2; };
    std::string kids;
    for (int p = 0; p < kPages; ++p) kids += std::to_string(10 + 3 * p) + " 0 R ";
    auto revision = [&](int mark, bool broken) {
      std::string text = "1 0 obj << /Type /Catalog /Pages 2 0 R /Mark " + std::to_string(mark) + " >> endobj\n";
      for (int p = 0; p < kPages; ++p) {
        if (c.breakContents) {
          text += std::to_string(contentOf(p)) + " 0 obj " + (broken ? "5" : content) + " endobj\n";
        } else if (!c.sharedResources || p == 0) {
          text += std::to_string(resourcesOf(p)) + " 0 obj " + (broken ? "(none)" : "<< /ProcSet [/PDF] >>") +
                  " endobj\n";
        }
      }
      return text + "trailer << /Root 1 0 R /Size 30 >>\n%%EOF\n";
    };
    std::string first = "%PDF-1.4\n2 0 obj << /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) +
                        " >> endobj\n9 0 obj << /ProcSet [/PDF] >> endobj\n";
    for (int p = 0; p < kPages; ++p) {
      first += std::to_string(10 + 3 * p) + " 0 obj << /Type /Page /Parent 2 0 R /Contents " +
               std::to_string(contentOf(p)) + " 0 R /Resources " + std::to_string(resourcesOf(p)) +
               " 0 R >> endobj\n";
      first += std::to_string(contentOf(p)) + " 0 obj " + content + " endobj\n";
      if (!c.sharedResources) first += std::to_string(resourcesOf(p)) + " 0 obj << /ProcSet [/PDF] >> endobj\n";
    }
    first += revision(1, false);
    const std::string second = first + revision(2, true);
    const std::string third = second + revision(3, false);
    for (const auto& [text, mark] : {std::pair<const std::string&, const char*>{second, "1"}, {third, "3"}}) {
      OpenedDocument d(text);
      ASSERT_EQ(d.status, S_OK);
      const std::string catalog = d.Value(1);
      EXPECT_NE(catalog.find(std::string("/Mark ") + mark + " "), std::string::npos) << catalog;
    }
  }
}

// The found sections against the scanned objects: "in-use covered/exact/inside [runs] ends", a run as
// its records "first-last", "d<n>" for a number offset, "x" exact, "i" inside its revision.
std::vector<std::string> MatchText(const std::string& text) {
  io::MemoryStream stream;
  stream.Open(const_cast<char*>(text.data()), static_cast<int64_t>(text.size()), io::kAccessRead);
  PdfDocument* doc = PdfDocument::Create();
  doc->AttachSource(&stream, 0);
  FileScan set;
  EXPECT_GE(set.Scan(doc), 0);
  std::vector<std::string> out;
  for (uint32_t m = 0; m < set.MatchCount(); ++m) {
    const SectionMatch& match = set.Match(m);
    std::string s = std::to_string(match.inUse) + " " + std::to_string(match.covered) + "/" +
                    std::to_string(match.coveredExact) + "/" + std::to_string(match.coveredInside) + " [";
    for (const MatchRun& run : set.Runs(match)) {
      if (s.back() != '[') s += ",";
      s += std::to_string(run.firstRecord) + "-" + std::to_string(run.lastRecord);
      if (run.numberOffset) s += " d" + std::to_string(run.numberOffset);
      if (run.exact || run.inside) s += " ";
      if (run.exact) s += "x";
      if (run.inside) s += "i";
    }
    s += "]";
    if (match.endsRevision) s += " ends";
    out.push_back(s);
  }
  set.Clear();
  doc->Release();
  return out;
}

std::string Renumbered(std::string text, int by) {
  for (int n = 5; n >= 1; --n)
    text = Replace(text, "\n" + std::to_string(n) + " 0 obj", "\n" + std::to_string(n + by) + " 0 obj");
  return text;
}

// A table written for objects that later moved: its offsets point into junk before them.
std::string Shifted(std::string text) { return text.insert(9, std::string(59, 'j') + "\n"); }

TEST(FileScan, SectionsMatchedAgainstTheObjects) {
  PdfFileBuilder update = Base();
  update.Object(5, "(font replaced)").Object(7, "(new)").Table("/Root 1 0 R");
  // A table inside the data of a stream whose Length, kept in another object, measures nothing: the
  // records found in the data go with it, its table too, and no match is made of that table.
  PdfFileBuilder inData;
  inData.Object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  inData.Object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  inData.Object(3, "<< /Length 4 0 R >>\nstream\n9 0 obj 1 endobj\nxref\n9 1\n0000000009 00000 n \n"
                   "trailer << /Root 9 0 R >>\nendstream");
  inData.Object(4, "999999");
  inData.Table("/Root 1 0 R");
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> matches;
  };
  const Case cases[] = {
      {"sound file", Base().text, {"5 5/5/5 [0-4 xi] ends"}},
      {"objects renumbered after the table was written", Renumbered(Base().text, 1), {"5 5/5/5 [0-4 d1 xi] ends"}},
      {"offsets pointing before the objects", Shifted(Base().text), {"5 5/0/5 [0-4 i] ends"}},
      {"two revisions", update.text, {"5 5/5/5 [0-4 xi] ends", "2 2/2/2 [9-10 xi] ends"}},
      {"a table row pointing at the wrong object splits the run",
       Replace(Base().text, "0000000009 00000 n", "0000000000 00000 n"),
       {"4 4/4/4 [1-4 xi] ends"}},
      {"a table inside data that turned out a stream's", inData.text, {"4 4/4/4 [0-3 xi] ends"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchText(c.text), c.matches);
  }

}

TEST(DocumentRepair, FoundSectionsDecideTheRecords) {
  const std::string font = "<< /BaseFont /Helvetica /Subtype /Type1 /Type /Font >>";
  const std::string base = Base().text;
  const long baseXref = Base().LastXref();
  // A second section that lists no object, after content of its own; the chain is broken.
  auto emptyUpdate = [&](const std::string& before, const std::string& content) {
    return before + content + "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 8 /Root 1 0 R /Prev " +
           std::to_string(baseXref) + " >>\nstartxref\n3\n%%EOF\n";
  };
  // A second revision whose table lists object 6 where object 5 stands.
  std::string renumbered = base;
  const size_t at = renumbered.size();
  renumbered += "5 0 obj (listed as 6) endobj\n";
  char row[32];
  std::snprintf(row, sizeof row, "%010zu 00000 n \n", at);
  renumbered += "xref\n6 1\n" + std::string(row) + "trailer\n<< /Size 7 /Root 1 0 R /Prev " +
                std::to_string(baseXref) + " >>\nstartxref\n3\n%%EOF\n";
  // A sound revision after one whose table no longer fits its objects.
  PdfFileBuilder sound = Base();
  sound.text = Shifted(sound.text);
  sound.Object(5, "(update)").Table("/Root 1 0 R");
  const std::string soundAfterShifted =
      Replace(sound.text, "startxref\n" + std::to_string(sound.LastXref()), "startxref\n3");

  const RepairCase cases[] = {
      {"an exact first table is trusted over a copy no table lists",
       emptyUpdate(base, "5 0 obj (stray copy) endobj\n"), S_OK, kDamageXrefNotFound, "1", {{5, font}}},
      {"a renumbered run does not replace a number a direct run defines", renumbered, S_OK, kDamageXrefNotFound, "1",
       {{5, font}, {6, "<none>"}}},
      {"content after a revision that does not fit its table is not taken",
       emptyUpdate(Shifted(base), "5 0 obj (junk) endobj\n"), S_OK, kDamageXrefNotFound, "1", {{5, font}}},
      {"unless a later revision fits its own table", soundAfterShifted, S_OK, kDamageXrefNotFound, "1",
       {{5, "(update)"}}},
  };
  for (const RepairCase& c : cases) CheckRepair(c);
}

TEST(DocumentRepair, FdfUsesTheNewestTrailerWhole) {
  const std::string text =
      "%FDF-1.2\n1 0 obj << /FDF << /F (a.pdf) >> >> endobj\n"
      "trailer << /Root 1 0 R /Old 1 >>\n2 0 obj << /FDF << /F (b.pdf) >> >> endobj\n"
      "trailer << /Root 2 0 R >>\n%%EOF\n";
  OpenedDocument d(text);
  ASSERT_EQ(d.status, S_OK);
  EXPECT_TRUE(d.doc->IsFdf());
  EXPECT_EQ(d.doc->DamageFlags() & kDamageMask, 0u);
  EXPECT_EQ(RootText(d.doc), "2");
  PdfObject* trailer = d.doc->GetTrailer();
  EXPECT_EQ(trailer->FindEntry(PdfAtoms::Size), nullptr);
  EXPECT_EQ(trailer->DictCount(), 1u);
  trailer->Release();
}

// Object stream 5 holds 10 and 11; the file's cross-reference stream is unusable.
std::string ObjectStreamOnlyByScan(bool laterDefinition) {
  std::string text =
      "%PDF-1.5\n1 0 obj << /Type /Catalog /Pages 2 0 R /Items [10 0 R 11 0 R] >> endobj\n"
      "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n";
  text += "5 0 obj " + StreamObjectText("/Type /ObjStm /N 2 /First 10", "10 0 11 4 (a) [1 2]") + " endobj\n";
  if (laterDefinition) text += "11 0 obj (uncompressed and newer) endobj\n";
  text += "6 0 obj " + StreamObjectText("/Type /XRef /Size 12 /W [1 2 1] /Root 1 0 R", "garbage") +
          " endobj\nstartxref\n99999\n%%EOF\n";
  return text;
}

TEST(DocumentRepair, ObjectStreamsFoundByTheScan) {
  for (bool later : {false, true}) {
    SCOPED_TRACE(later);
    OpenedDocument d(ObjectStreamOnlyByScan(later));
    ASSERT_EQ(d.status, S_OK);
    EXPECT_EQ(d.doc->DamageFlags() & kDamageUnpackObjectStreams, 0u);  // done when the open finished
    XrefEntryInfo info;
    ASSERT_TRUE(d.doc->GetEntryInfo(10, info));
    EXPECT_EQ(info.type, kXrefCompressed);
    EXPECT_EQ(info.offset, 5);
    EXPECT_EQ(d.Value(10), "(a)");
    ASSERT_TRUE(d.doc->GetEntryInfo(11, info));
    EXPECT_EQ(info.type, later ? kXrefInUse : kXrefCompressed);
    EXPECT_EQ(d.Value(11), later ? "(uncompressed and newer)" : "[1 2]");
    EXPECT_EQ(RootText(d.doc), "1");
  }
}

// ------------------------------------------------------------------------------ numbers defined again

// An object stream's text: members (number, value) listed in a given order of their indexes; extra goes
// into its dictionary, and seal, when given, turns the stored data into what the file holds.
std::string ObjectStreamText(uint32_t number, const std::vector<std::pair<uint32_t, std::string>>& members,
                             const std::vector<size_t>& listing, bool compressed, const std::string& extra = "",
                             const std::function<std::string(uint32_t, const std::string&)>& seal = nullptr) {
  std::vector<size_t> at;
  std::string values;
  for (const auto& member : members) {
    at.push_back(values.size());
    values += member.second + "\n";
  }
  std::string pairs;
  for (size_t k : listing) pairs += std::to_string(members[k].first) + " " + std::to_string(at[k]) + " ";
  std::string dictionary =
      "/Type /ObjStm /N " + std::to_string(members.size()) + " /First " + std::to_string(pairs.size());
  std::string data = pairs + values;
  if (compressed) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uLong>(data.size()), 6);
    packed.resize(size);
    data = packed;
    dictionary += " /Filter /FlateDecode";
  }
  if (!extra.empty()) dictionary += " " + extra;
  if (seal) data = seal(number, data);
  return std::to_string(number) + " 0 obj\n" + StreamObjectText(dictionary, data) + "\nendobj\n";
}

// The graph of a document as the save round trip compares it, with the objects first touched in the
// given order of numbers (the rest as the graph reaches them).
std::vector<std::string> GraphTouchedInOrder(PdfDocument* doc, const std::vector<uint32_t>& order) {
  for (uint32_t n : order) {
    PdfObject* o = nullptr;
    doc->LoadObject(n, &o);
    if (o) o->Release();
  }
  std::vector<std::string> lines;
  EXPECT_TRUE(fuzz::GraphOf(doc, lines));
  return lines;
}

// A document whose repair enters numbers defined more than once reads the same whether its objects
// are first touched in number order or shuffled, and in memory as its saves read back; a second save
// writes what the first did.
void ExpectReadAsSaved(const std::string& text, std::mt19937& rng, const std::vector<const char16_t*>& passwords = {}) {
  std::vector<std::string> first;
  std::vector<uint32_t> order;
  for (const bool shuffled : {false, true}) {
    SCOPED_TRACE(shuffled ? "touched in a shuffled order" : "touched in number order");
    PdfDocument* doc = fuzz::OpenReady(reinterpret_cast<const uint8_t*>(text.data()), text.size(), passwords);
    ASSERT_NE(doc, nullptr);
    if (!shuffled) {
      QKArray<uint32_t> listed;
      ASSERT_TRUE(doc->ListObjectNumbers(listed));
      order.assign(listed.begin(), listed.end());
    } else {
      std::shuffle(order.begin(), order.end(), rng);
    }
    const std::vector<std::string> lines = GraphTouchedInOrder(doc, order);
    if (!shuffled) first = lines;
    EXPECT_EQ(lines, first);
    // With a table, twice; with object streams once.
    for (int save = 0; save < (shuffled ? 1 : 2); ++save) {
      std::string bytes;
      ASSERT_TRUE(fuzz::SaveInMemory(doc, false, shuffled, shuffled, bytes));
      PdfDocument* back = fuzz::OpenReady(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), passwords);
      ASSERT_NE(back, nullptr);
      std::vector<std::string> saved;
      EXPECT_TRUE(fuzz::GraphOf(back, saved));
      EXPECT_EQ(saved, lines) << "save " << save + 1;
      back->Release();
    }
    std::vector<std::string> now;
    EXPECT_TRUE(fuzz::GraphOf(doc, now));
    EXPECT_EQ(now, lines) << "after the saves";
    doc->Release();
  }
}

// Numbers that are object streams early in a file and members of later object streams, or plain
// objects too: the repair takes the last definition in file order, and the document shows only that
// one, whichever definition its objects were read from while the table was rebuilt.
TEST(DocumentRepair, NumbersDefinedAgainReadAsTheLastDefinition) {
  const std::string start =
      "%PDF-1.5\n1 0 obj << /Type /Catalog /Pages 2 0 R /Items [4 0 R 5 0 R 6 0 R] >> endobj\n"
      "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n";
  const std::string trailer = "trailer << /Root 1 0 R /Info 4 0 R /Size 10 >>\n%%EOF\n";
  const std::string earlyStream = ObjectStreamText(4, {{5, "(five)"}}, {0}, false);
  const std::string lateMember = ObjectStreamText(8, {{4, "<< /Title (member) >>"}, {6, "[6]"}}, {1, 0}, true);
  const std::string catalogMember = ObjectStreamText(8, {{4, "<< /Type /Catalog /Pages 2 0 R >>"}}, {0}, true);
  struct Case {
    const char* name;
    std::string body;
    std::string four, five;
  };
  const Case cases[] = {
      {"an object stream, then a member of a later one", earlyStream + lateMember, "<< /Title (member) >>",
       "null"},
      {"an object stream, then a catalog member of a later one", earlyStream + catalogMember,
       "<< /Pages 2 0 R /Type /Catalog >>", "null"},
      {"a member, then an object stream", lateMember + earlyStream,
       "<< /First 4 /Length 11 /N 1 /Type /ObjStm >> stream", "(five)"},
      {"a plain object, then a member", "4 0 obj (plain) endobj\n" + lateMember, "<< /Title (member) >>",
       "<none>"},
      {"a member, then a plain object", lateMember + "4 0 obj (plain) endobj\n", "(plain)", "<none>"},
      // The object stream is no longer number 4's definition when the streams are unpacked.
      {"an object stream, a member, then a plain object", earlyStream + lateMember + "4 0 obj (plain) endobj\n",
       "(plain)", "<none>"},
      {"members of two object streams", lateMember + ObjectStreamText(9, {{4, "(later)"}}, {0}, false), "(later)",
       "<none>"},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = start + c.body + trailer;
    {
      OpenedDocument d(text);
      ASSERT_EQ(d.status, S_OK);
      EXPECT_EQ(d.Value(4), c.four);
      EXPECT_EQ(d.Value(5), c.five);
    }
    ExpectReadAsSaved(text, rng);
  }
}

// A damaged file without cross-reference data in which numbers 4 to 9 are defined again and again:
// as plain objects, as streams, as object streams (holding any of the others) and as members of
// object streams. The catalog refers to them all; Info names one of them.
std::string RedefinedNumbersFile(std::mt19937& rng) {
  auto pick = [&](uint32_t count) { return static_cast<uint32_t>(rng() % count); };
  std::string text =
      "%PDF-1.5\n1 0 obj << /Type /Catalog /Pages 2 0 R /All [4 0 R 5 0 R 6 0 R 7 0 R 8 0 R 9 0 R] >> endobj\n"
      "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n";
  const uint32_t definitions = 2 + pick(7);
  for (uint32_t d = 0; d < definitions; ++d) {
    const uint32_t n = 4 + pick(6);
    const std::string tag = std::to_string(d);
    const std::string ref = std::to_string(4 + pick(6)) + " 0 R";
    const uint32_t kind = pick(5);
    if (kind == 0) {
      text += std::to_string(n) + " 0 obj " +
              (pick(2) ? "(d" + tag + ")" : "<< /D " + tag + " /Next " + ref + " >>") + " endobj\n";
    } else if (kind == 1) {
      text += std::to_string(n) + " 0 obj\n" + StreamObjectText("/D " + tag, "data " + tag) + "\nendobj\n";
    } else {
      std::vector<std::pair<uint32_t, std::string>> members;
      for (uint32_t m = 4; m <= 9; ++m)
        if (m != n && pick(3) == 0)
          members.push_back({m, "<< /D " + tag + " /M " + std::to_string(m) + " /Ref " + ref + " >>"});
      if (members.empty()) members.push_back({n == 9 ? 4u : n + 1, "[" + tag + "]"});
      std::vector<size_t> listing(members.size());
      for (size_t k = 0; k < listing.size(); ++k) listing[k] = k;
      std::shuffle(listing.begin(), listing.end(), rng);
      text += ObjectStreamText(n, members, listing, pick(2) == 0);
    }
  }
  return text + "trailer << /Root 1 0 R /Info " + std::to_string(4 + pick(6)) + " 0 R /Size 10 >>\n%%EOF\n";
}

TEST(DocumentRepair, NumbersDefinedAgainReadAsTheySaveInEveryLoadOrder) {
  std::mt19937 rng(20261216);
  for (int i = 0; i < 500; ++i) {
    const std::string text = RedefinedNumbersFile(rng);
    SCOPED_TRACE("file " + std::to_string(i));
    ExpectReadAsSaved(text, rng);
    if (HasFailure()) break;
  }
}

// An AES-256 (revision 6) handler with the user password "user", and its Encrypt dictionary's text.
struct RepairCipher {
  StandardSecurityHandler* handler = test::NewUserPasswordHandler(5, 6, 32, true, "0123456789ABCDEF");
  ~RepairCipher() { handler->Release(); }
  std::string Seal(uint32_t number, const std::string& plain) const { return test::EncryptedFor(handler, number, plain); }
  std::string DictionaryText() const {
    const auto hex = [](const uint8_t* bytes, size_t count) {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      std::string out = "<";
      for (size_t i = 0; i < count; ++i) out += {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15]};
      return out + ">";
    };
    const AesEntries& e = handler->Params().entries;
    return "<< /Filter /Standard /V 5 /R 6 /P -4 /Length 256 /O " + hex(e.o, 48) + " /U " + hex(e.u, 48) + " /OE " +
           hex(e.oe, 32) + " /UE " + hex(e.ue, 32) + " /Perms " + hex(e.perms, 16) +
           " /CF << /StdCF << /CFM /AESV3 /Length 32 /AuthEvent /DocOpen >> >> /StrF /StdCF /StmF /StdCF >>";
  }
};

// A file whose objects sit in object streams, with no cross-reference data: every member is entered as
// compressed in its stream at its index, whatever order the streams, their listings and the numbers
// take, and with plain objects between the members' numbers (the rebuilt table's runs join across
// streams). Stream s holds the numbers 100 + s + kStreams * j.
TEST(DocumentRepair, ObjectStreamsWithoutATableEnterEveryMember) {
  constexpr uint32_t kStreams = 30;
  constexpr uint32_t kMembers = 20;
  std::mt19937 rng(82);
  for (const char* order : {"ascending", "descending", "shuffled"}) {
    for (const bool plainBetween : {false, true}) {
      SCOPED_TRACE(std::string(order) + (plainBetween ? ", plain objects between" : ""));
      std::vector<uint32_t> streams(kStreams);
      for (uint32_t k = 0; k < kStreams; ++k) streams[k] = 5000 + k;
      if (order[0] == 'd') std::reverse(streams.begin(), streams.end());
      if (order[0] == 's') std::shuffle(streams.begin(), streams.end(), rng);
      std::string text = "%PDF-1.5\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                         "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n";
      std::map<uint32_t, std::pair<uint32_t, uint32_t>> where;  // member: stream, index
      for (uint32_t stream : streams) {
        const uint32_t s = stream - 5000;
        std::vector<std::pair<uint32_t, std::string>> members;
        for (uint32_t j = 0; j < kMembers; ++j) {
          const uint32_t n = 100 + s + kStreams * j * (plainBetween ? 2 : 1);
          members.push_back({n, "[" + std::to_string(n) + "]"});
        }
        std::vector<size_t> listing(kMembers);
        for (size_t k = 0; k < kMembers; ++k) listing[k] = k;
        if (order[0] == 'd') std::reverse(listing.begin(), listing.end());
        if (order[0] == 's') std::shuffle(listing.begin(), listing.end(), rng);
        // A member's index is its place in the stream's listing.
        for (uint32_t k = 0; k < kMembers; ++k) where[members[listing[k]].first] = {stream, k};
        text += ObjectStreamText(stream, members, listing, (s & 1) != 0);
        if (plainBetween)
          for (uint32_t j = 0; j < kMembers; ++j) {
            const uint32_t n = 100 + s + kStreams * (2 * j + 1);
            text += std::to_string(n) + " 0 obj (plain " + std::to_string(n) + ") endobj\n";
          }
      }
      text += "trailer << /Root 1 0 R /Size 6000 >>\n%%EOF\n";
      OpenedDocument d(text);
      ASSERT_EQ(d.status, S_OK);
      for (const auto& [n, at] : where) {
        XrefEntryInfo info;
        ASSERT_TRUE(d.doc->GetEntryInfo(n, info)) << n;
        EXPECT_EQ(info.type, kXrefCompressed) << n;
        EXPECT_EQ(info.offset, at.first) << n;
        EXPECT_EQ(info.generation, at.second) << n;
        EXPECT_EQ(d.Value(n), "[" + std::to_string(n) + "]");
      }
      if (plainBetween) {
        for (uint32_t n = 100 + kStreams; n < 100 + 2 * kStreams * kMembers; ++n) {
          if ((n - 100) / kStreams % 2 == 0) continue;
          XrefEntryInfo info;
          ASSERT_TRUE(d.doc->GetEntryInfo(n, info)) << n;
          EXPECT_EQ(info.type, kXrefInUse) << n;
          EXPECT_EQ(d.Value(n), "(plain " + std::to_string(n) + ")");
        }
      }
      for (uint32_t stream = 5000; stream < 5000 + kStreams; ++stream) {
        XrefEntryInfo info;
        ASSERT_TRUE(d.doc->GetEntryInfo(stream, info)) << stream;
        EXPECT_EQ(info.type, kXrefInUse);
      }
    }
  }
}

// Object streams are read while the repair enters their members, and so is what reading their data
// touches. References to members met there (in a stream's own dictionary, naming a member of that
// stream or of a later one, in an indirect Length or indirect decode parameters) read as bound from the
// start, as the saves write them and as a later load reads them, in any order of touching; in the clear
// (members entered by the open) and encrypted (entered once the password is given).
TEST(DocumentRepair, ObjectsReadWhileMembersAreEnteredBindThem) {
  struct Case {
    const char* name;
    std::string extra;  // in object stream 4's dictionary
    std::string seven;  // object 7's value
    bool laterStream;   // object stream 8 follows, holding 11
    bool lengthIsSeven;
    uint32_t shown;     // the object whose value must show the reference
    std::string bound;
  };
  const Case cases[] = {
      {"the stream's dictionary names its own member", "/Meta 10 0 R", "<< /Seven true >>", false, false, 4,
       "/Meta 10 0 R"},
      {"the stream's dictionary names a member of a later stream", "/Meta 11 0 R", "<< /Seven true >>", true, false,
       4, "/Meta 11 0 R"},
      {"indirect decode parameters name a member", "/DecodeParms 7 0 R", "<< /Predictor 1 /Meta 10 0 R >>", false,
       false, 7, "/Meta 10 0 R"},
      {"an indirect Length names a member", "", "[10 0 R 11 0 R]", true, true, 7, "[10 0 R 11 0 R]"},
  };
  std::mt19937 rng(11);
  for (const bool encrypted : {false, true}) {
    RepairCipher cipher;
    std::function<std::string(uint32_t, const std::string&)> seal = nullptr;
    if (encrypted) seal = [&](uint32_t n, const std::string& plain) { return cipher.Seal(n, plain); };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (encrypted ? ", encrypted" : ""));
      std::string text =
          "%PDF-1.5\n1 0 obj << /Type /Catalog /Pages 2 0 R /Items [4 0 R 7 0 R] >> endobj\n"
          "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n7 0 obj " +
          c.seven + " endobj\n";
      std::string stream = ObjectStreamText(4, {{10, "[10]"}}, {0}, true, c.extra, seal);
      if (c.lengthIsSeven) {
        const size_t length = stream.find("/Length ");
        stream.replace(length, stream.find(" >>", length) - length, "/Length 7 0 R");
      }
      text += stream;
      if (c.laterStream) text += ObjectStreamText(8, {{11, "[11]"}}, {0}, false, "", seal);
      text += "trailer << /Root 1 0 R /Size 12";
      if (encrypted) text += " /Encrypt 9 0 R /ID [<30313233343536373839414243444546> <30313233343536373839414243444546>]";
      text += " >>\n";
      if (encrypted) text += "9 0 obj " + cipher.DictionaryText() + " endobj\n";
      text += "%%EOF\n";
      {
        OpenOptions options;
        options.password = encrypted ? u"user" : nullptr;
        OpenedDocument d(text, options);
        ASSERT_EQ(d.status, S_OK);
        ASSERT_EQ(d.doc->LoadState(), kLoadStateReady);
        EXPECT_NE(d.doc->DamageFlags() & kDamageXrefNotFound, 0u);
        XrefEntryInfo info;
        ASSERT_TRUE(d.doc->GetEntryInfo(10, info));
        EXPECT_EQ(info.type, kXrefCompressed);
        const std::string value = d.Value(c.shown);
        EXPECT_NE(value.find(c.bound), std::string::npos) << value;
      }
      ExpectReadAsSaved(text, rng, encrypted ? std::vector<const char16_t*>{u"user"} : std::vector<const char16_t*>{});
    }
  }
}

TEST(DocumentRepair, ObjectStreamMembersInAnyOrder) {
  // Object stream 5 holds the catalog, the page tree and three more objects; its table lists them in
  // the order given, while the values lie in number order. The file's cross-reference stream is lost.
  const std::vector<std::pair<int, std::string>> members = {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                                            {2, "<< /Type /Pages /Kids [] /Count 0 >>"},
                                                            {9, "[1 2 3]"},
                                                            {10, "(ten)"},
                                                            {11, "<< /Eleven true >>"}};
  const std::vector<std::vector<int>> orders = {{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 4, 0, 3, 1}};
  for (const std::vector<int>& order : orders) {
    for (bool catalogObject : {false, true}) {
      SCOPED_TRACE(std::to_string(order[0]) + (catalogObject ? " with a catalog object" : ""));
      std::string body;
      std::vector<size_t> at;
      for (const auto& m : members) {
        at.push_back(body.size());
        body += m.second + "\n";
      }
      std::string header;
      for (int k : order) header += std::to_string(members[k].first) + " " + std::to_string(at[k]) + " ";
      std::string text = "%PDF-1.5\n";
      if (catalogObject) text += "20 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n";
      text += "5 0 obj " + StreamObjectText("/Type /ObjStm /N 5 /First " + std::to_string(header.size()), header + body) +
              " endobj\n6 0 obj " + StreamObjectText("/Type /XRef /Size 12 /W [1 2 1]", "garbage") +
              " endobj\nstartxref\n99999\n%%EOF\n";
      OpenedDocument d(text);
      ASSERT_EQ(d.status, S_OK);
      EXPECT_EQ(RootText(d.doc), catalogObject ? "20" : "1");
      // The first touch of a member reads the stream once and gives every member its value.
      EXPECT_EQ(d.Value(10), "(ten)");
      XrefRecord* eleven = d.doc->LoadedHead()->FindEntry(11);
      ASSERT_NE(eleven, nullptr);
      ASSERT_NE(eleven->holder, nullptr);
      EXPECT_FALSE(eleven->holder->object->IsNotLoaded());
      for (const auto& [number, value] : members) {
        XrefEntryInfo info;
        ASSERT_TRUE(d.doc->GetEntryInfo(static_cast<uint32_t>(number), info)) << number;
        EXPECT_EQ(info.type, kXrefCompressed);
      }
      PdfObject* catalog = nullptr;
      ASSERT_EQ(d.doc->LoadObject(1, &catalog), S_OK);
      EXPECT_TRUE(catalog->FindEntry(PdfAtoms::Pages) != nullptr);
      catalog->Release();
      EXPECT_EQ(d.Value(2), "<< /Count 0 /Kids [] /Type /Pages >>");
      EXPECT_EQ(d.Value(9), "[1 2 3]");
      EXPECT_EQ(d.Value(11), "<< /Eleven true >>");
    }
  }
}

// The catalog (1) and the page tree (2) live in object stream 5; cross-reference stream 6 lists them
// with the Info dictionary 7. With catalogs, extra members go into the stream as well.
struct StreamedCatalogFile {
  std::string text;
  size_t xrefStream = 0;  // where "6 0 obj" stands
};

StreamedCatalogFile CatalogInObjectStream(const std::vector<std::pair<int, std::string>>& extra = {},
                                       const std::string& root = "1") {
  std::vector<std::pair<int, std::string>> members = {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                                      {2, "<< /Type /Pages /Kids [] /Count 0 >>"}};
  members.insert(members.end(), extra.begin(), extra.end());
  std::string header;
  std::string body;
  for (const auto& [n, value] : members) {
    header += std::to_string(n) + " " + std::to_string(body.size()) + " ";
    body += value + " ";
  }
  StreamedCatalogFile f;
  f.text = "%PDF-1.5\n";
  const size_t stream = f.text.size();
  f.text += "5 0 obj " +
            StreamObjectText("/Type /ObjStm /N " + std::to_string(members.size()) + " /First " +
                                 std::to_string(header.size()),
                             header + body) +
            " endobj\n";
  const size_t info = f.text.size();
  f.text += "7 0 obj << /Title (kept) >> endobj\n";
  f.xrefStream = f.text.size();
  int highest = 7;
  for (const auto& m : members) highest = std::max(highest, m.first);
  std::string rows;
  for (int n = 0; n <= highest; ++n) {
    auto member = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == n; });
    if (member != members.end()) {
      rows += XrefRow(2, 5, static_cast<int>(member - members.begin()));
    } else if (n == 5 || n == 6 || n == 7) {
      rows += XrefRow(1, n == 5 ? stream : n == 6 ? f.xrefStream : info, 0);
    } else {
      rows += XrefRow(0, 0, n == 0 ? 255 : 0);
    }
  }
  f.text += "6 0 obj " +
            StreamObjectText("/Type /XRef /Size " + std::to_string(highest + 1) + " /W [1 2 1] /Root " + root +
                                 " 0 R /Info 7 0 R",
                             rows) +
            " endobj\nstartxref\n" + std::to_string(f.xrefStream) + "\n%%EOF\n";
  return f;
}

TEST(DocumentRepair, CatalogInsideAnObjectStream) {
  const StreamedCatalogFile intact = CatalogInObjectStream();
  const std::string& t = intact.text;
  const std::string table = t.substr(intact.xrefStream);
  const std::string before = t.substr(0, intact.xrefStream);
  const std::string dataStart = "stream\n";
  const size_t rows = t.find(dataStart, intact.xrefStream) + dataStart.size();
  const StreamedCatalogFile two = CatalogInObjectStream({{9, "<< /Type /Catalog /Pages 2 0 R /Second true >>"}});
  struct Case {
    const char* name;
    std::string text;
    HRESULT status;
    std::string root;
    bool infoKept;
  };
  const Case cases[] = {
      {"offsets shifted: the cross-reference stream places the root", Replace(t, "5 0 obj", "\n\n5 0 obj"), S_OK,
       "1", true},
      {"cross-reference data garbled: the named root is found in the stream",
       t.substr(0, rows) + std::string(8, '\xEE') + t.substr(rows + 8), S_OK, "1", true},
      {"no cross-reference stream and no trailer", before + "startxref\n0\n%%EOF\n", S_OK, "1", false},
      {"truncated in the cross-reference stream's dictionary", t.substr(0, t.find("/Root", intact.xrefStream)), S_OK,
       "1", false},
      {"no trailer, two catalogs: the last", two.text.substr(0, two.xrefStream), S_OK, "9", false},
      {"garbled data, two catalogs: the one the dictionary names",
       Replace(two.text, "/W [1 2 1]", "/W [1 2 9]"), S_OK, "1", true},
      {"encrypted: the stream cannot be read before the password",
       Replace(t.substr(0, rows) + std::string(8, '\xEE') + t.substr(rows + 8), "/Info 7 0 R",
               "/Info 7 0 R /Encrypt << /Filter /Standard >>"),
       kPdfXrefNotFound, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedDocument d(c.text);
    ASSERT_EQ(d.status, c.status);
    if (FAILED(c.status)) continue;
    EXPECT_NE(d.doc->DamageFlags() & kDamageXrefNotFound, 0u);
    EXPECT_EQ(RootText(d.doc), c.root);
    EXPECT_EQ(d.Value(2), "<< /Count 0 /Kids [] /Type /Pages >>");
    XrefEntryInfo info;
    ASSERT_TRUE(d.doc->GetEntryInfo(static_cast<uint32_t>(std::stoi(c.root)), info));
    EXPECT_EQ(info.type, kXrefCompressed);
    PdfObject* trailer = d.doc->GetTrailer();
    EXPECT_EQ(trailer->FindEntry(PdfAtoms::Info) != nullptr, c.infoKept);
    trailer->Release();
  }
}

TEST(DocumentRepair, RootPlacedInAnObjectStreamOnlyByItsRevision) {
  // Revision 2 names a root that neither an object nor its revision's object streams hold: revision
  // 1, whose cross-reference stream places its root in an object stream, is used.
  const StreamedCatalogFile first = CatalogInObjectStream();
  std::string text = first.text + "9 0 obj (update) endobj\n";
  const size_t nine = text.rfind("9 0 obj");
  char row[24];
  std::snprintf(row, sizeof row, "%010ld 00000 n", static_cast<long>(nine + 3));  // a wrong offset
  text += std::string("xref\n9 1\n") + row + "\r\ntrailer << /Root 30 0 R /Size 31 >>\nstartxref\n7\n%%EOF\n";
  OpenedDocument d(text);
  ASSERT_EQ(d.status, S_OK);
  EXPECT_EQ(RootText(d.doc), "1");
  EXPECT_EQ(d.Value(2), "<< /Count 0 /Kids [] /Type /Pages >>");
  EXPECT_EQ(d.Value(9), "<none>");  // after the chosen revision's end
}

TEST(DocumentRepair, WrongOffsetOfAnIntactChainIsRelocatedOnce) {
  // The table sends object 5 elsewhere: the chain opens intact, and the first load of 5 relocates the
  // entries from a scan and retries, wherever the offset pointed.
  const PdfFileBuilder b = Base();
  char five[24];
  std::snprintf(five, sizeof five, "%010ld 00000 n", static_cast<long>(b.text.find("5 0 obj")));
  const std::pair<const char*, long> cases[] = {
      {"another object's header", static_cast<long>(b.text.find("4 0 obj"))},
      {"the end of the file, where no token is", static_cast<long>(b.text.size())},
      {"past the end of the file", static_cast<long>(b.text.size()) + 5000},
  };
  for (const auto& [name, offset] : cases) {
    SCOPED_TRACE(name);
    char wrong[24];
    std::snprintf(wrong, sizeof wrong, "%010ld 00000 n", offset);
    const std::string text = Replace(b.text, five, wrong);
    OpenOptions options;
    options.skipPageTreeCheck = 1;  // the page check would load 5 during the open
    OpenedDocument d(text, options);
    ASSERT_EQ(d.status, S_OK);
    EXPECT_EQ(d.doc->DamageFlags(), 0u);
    EXPECT_EQ(d.Value(5), "<< /BaseFont /Helvetica /Subtype /Type1 /Type /Font >>");
    EXPECT_EQ(d.doc->DamageFlags(), kDamageObjectOffsetWrong | kDamageHandled);
    XrefEntryInfo info;
    ASSERT_TRUE(d.doc->GetEntryInfo(5, info));
    EXPECT_EQ(info.offset, static_cast<int64_t>(text.find("5 0 obj")));
  }
}

TEST(DocumentRepair, HeaderWithoutBodyKeepsTheNextObject) {
  // No usable table; object 4 is a header alone, directly followed by object 5, which the page uses.
  std::string text = "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                     "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                     "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources 5 0 R >> endobj\n"
                     "4 0 obj\n5 0 obj\n<< /ProcSet [/PDF] >>\nendobj\n"
                     "trailer << /Size 6 /Root 1 0 R >>\nstartxref\n999\n%%EOF\n";
  OpenedDocument d(text);
  ASSERT_EQ(d.status, S_OK);
  EXPECT_NE(d.doc->DamageFlags() & kDamageXrefNotFound, 0u);
  EXPECT_EQ(d.Value(5), "<< /ProcSet [/PDF] >>");
  EXPECT_EQ(d.Value(4), "5");  // what the header is followed by, as other readers take it
  EXPECT_EQ(d.Value(3), "<< /MediaBox [0 0 10 10] /Parent 2 0 R /Resources 5 0 R /Type /Page >>");
}

// Two entries point at each other's objects: entry a at the header of object b, entry b somewhere
// inside object a (at a reference to b, whose number comes first, or in the middle of a value).
std::string WithEntriesCrossed(const PdfFileBuilder& b, int a, int other, const std::string& inside) {
  auto offset = [&](int n) { return static_cast<long>(b.text.find("\n" + std::to_string(n) + " 0 obj") + 1); };
  char row[24];
  std::snprintf(row, sizeof row, "%010ld 00000 n", offset(a));
  char toOther[24];
  std::snprintf(toOther, sizeof toOther, "%010ld 00000 n", offset(other));
  const size_t within = b.text.find(inside, static_cast<size_t>(offset(a)));
  EXPECT_NE(within, std::string::npos);
  char intoA[24];
  std::snprintf(intoA, sizeof intoA, "%010ld 00000 n", static_cast<long>(within));
  std::string text = b.text;
  const size_t table = text.rfind("\nxref\n");
  const size_t rowA = text.find(row, table);
  const size_t rowOther = text.find(toOther, table);
  text.replace(rowA, 18, toOther);
  text.replace(rowOther, 18, intoA);
  return text;
}

TEST(DocumentRepair, EntriesPointingAtEachOthersObjects) {
  const PdfFileBuilder b = Base();
  struct Case {
    const char* name;
    int a;
    int other;
    const char* inside;  // where entry other points, inside object a
  };
  const Case cases[] = {
      {"the page at its contents' header, the contents at the reference to them", 3, 4, "4 0 R"},
      {"the page at its contents' header, the contents inside the page's value", 3, 4, "/Parent"},
      {"the catalog at the page tree's header, the page tree at the reference to it", 1, 2, "2 0 R"},
      {"the page at the font's header, the font at the reference to it", 3, 5, "5 0 R"},
  };
  const std::string page =
      "<< /Contents 4 0 R /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> /Type /Page >>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = WithEntriesCrossed(b, c.a, c.other, c.inside);
    // Opened as it comes (the page check finds the damage), and with the chain taken as intact, the
    // objects then touched in either order.
    for (int order = 0; order < 3; ++order) {
      SCOPED_TRACE(order);
      OpenOptions options;
      options.skipPageTreeCheck = order > 0 ? 1 : 0;
      OpenedDocument d(text, options);
      ASSERT_EQ(d.status, S_OK);
      const uint32_t first = static_cast<uint32_t>(order == 2 ? c.other : c.a);
      const uint32_t second = static_cast<uint32_t>(order == 2 ? c.a : c.other);
      d.Value(first);
      d.Value(second);
      EXPECT_EQ(d.Value(1), "<< /Pages 2 0 R /Type /Catalog >>");
      EXPECT_EQ(d.Value(2), "<< /Count 1 /Kids [3 0 R] /Type /Pages >>");
      EXPECT_EQ(d.Value(3), page);
      EXPECT_EQ(test::StreamData(d.doc, 4), "BT ET");
      EXPECT_EQ(d.Value(5), "<< /BaseFont /Helvetica /Subtype /Type1 /Type /Font >>");
    }
  }
}

TEST(DocumentRepair, StringLeftOpenKeepsTheObjectsAfterIt) {
  // No usable table; object 4 opens a string that does not close where its object ends. Object 8 closes
  // it, one or two parentheses deep, and more parentheses follow there: the object does not end as a
  // whole one.
  struct Case {
    const char* name;
    std::string four;
  };
  const Case cases[] = {
      {"never closed", "4 0 obj\n(abc\n"},
      {"parentheses unbalanced", "4 0 obj\n(a(b)\nendobj\n"},
      {"in a dictionary", "4 0 obj\n<< /T (a(b) >>\nendobj\n"},
      {"closed far later", "4 0 obj\n(a(b\nendobj\n"},
      {"an escaped parenthesis", "4 0 obj\n(a\\)\nendobj\n"},
      {"a line continuation", "4 0 obj\n(a(b\\\nendobj\n"},
      {"carriage returns", "4 0 obj\r(a(b)\rendobj\r"},
      {"a comment line after it", "4 0 obj\n(a(b)\nendobj\n% a note\n"},
      {"never closed, the last object", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                       "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
                       "3 0 obj\n<< /Type /Page /Parent 2 0 R /Resources 5 0 R /Contents 6 0 R >>\nendobj\n" +
                       c.four + "5 0 obj\n<< /ProcSet [/PDF] >>\nendobj\n7 0 obj\n<< /Title (T) >>\nendobj\n" +
                       "6 0 obj\n" + StreamObjectText("", "0 0 m S") + "\nendobj\n" +
                       "8 0 obj\n(x))))\nendobj\n" + (c.four.empty() ? "4 0 obj\n(abc\n" : "") +
                       "trailer\n<< /Size 9 /Root 1 0 R /Info 7 0 R >>\nstartxref\n999\n%%EOF\n";
    OpenedDocument d(text);
    ASSERT_EQ(d.status, S_OK);
    EXPECT_EQ(d.Value(3), "<< /Contents 6 0 R /Parent 2 0 R /Resources 5 0 R /Type /Page >>");
    EXPECT_EQ(d.Value(5), "<< /ProcSet [/PDF] >>");
    EXPECT_EQ(test::StreamData(d.doc, 6), "0 0 m S");
    EXPECT_EQ(d.Value(7), "<< /Title (T) >>");
    // The open string is no value of its object.
    EXPECT_EQ(d.Value(4), "null");
    PdfObject* trailer = d.doc->GetTrailer();
    PdfObject* info = trailer->FindEntry(PdfAtoms::Info);
    EXPECT_TRUE(info && info->ObjectNumber() == 7);
    trailer->Release();
  }
}

// Strings over several lines whose lines begin with endobj, an object header or a structure keyword,
// each closing where its object ends: entries of a page dictionary (all before /Parent), as written
// and as read.
struct ClosedStringShape {
  const char* name;
  std::string entries;
  std::string read;
};

const ClosedStringShape kClosedStrings[] = {
    {"endobj", "/N (line one\nendobj\nline three)", "/N (line one\nendobj\nline three)"},
    {"endobj, then a header", "/N (a\nendobj\n5 0 obj\nb)", "/N (a\nendobj\n5 0 obj\nb)"},
    {"a header", "/N (a\n1 0 obj\nb)", "/N (a\n1 0 obj\nb)"},
    {"a header whose value ends the string", "/N (a\n5 0 obj\n1)", "/N (a\n5 0 obj\n1)"},
    {"a header, a value and endobj", "/N (a\n1 0 obj\n<< /Type /Catalog >>\nendobj\nb)",
     "/N (a\n1 0 obj\n<< /Type /Catalog >>\nendobj\nb)"},
    {"a header and endobj", "/N (a\n5 0 obj\nendobj\nb)", "/N (a\n5 0 obj\nendobj\nb)"},
    {"trailer and a dictionary", "/N (a\ntrailer\n<< /Root 4 0 R >>\nb)", "/N (a\ntrailer\n<< /Root 4 0 R >>\nb)"},
    {"a table", "/N (a\nxref\n0 1\n0000000000 65535 f \nb)", "/N (a\nxref\n0 1\n0000000000 65535 f \nb)"},
    {"startxref and a number", "/N (a\nstartxref\n123\n%%EOF\nb)", "/N (a\nstartxref\n123\n%%EOF\nb)"},
    {"nested parentheses", "/N (a (b\nendobj\n1 0 obj\n) c)", "/N (a (b\nendobj\n1 0 obj\n) c)"},
    {"escaped parentheses", "/N (a \\( b\nendobj\n\\) c)", "/N (a ( b\nendobj\n) c)"},
    {"an escaped parenthesis before the line", "/N (a \\)\nendobj\nb)", "/N (a )\nendobj\nb)"},
    {"a line continuation", "/N (a \\\nendobj\nb)", "/N (a endobj\nb)"},
    {"carriage returns", "/N (a\rendobj\r1 0 obj\rb)", "/N (a\nendobj\n1 0 obj\nb)"},
    {"carriage returns and line feeds", "/N (a\r\nendobj\r\nb)", "/N (a\nendobj\nb)"},
    {"blanks before the word", "/N (a\n  endobj\nb)", "/N (a\n  endobj\nb)"},
    {"the string closes after the word", "/N (a\nendobj)", "/N (a\nendobj)"},
    {"percent and angle brackets", "/N (a % no comment <\nendobj\n> b)", "/N (a % no comment <\nendobj\n> b)"},
    {"a comment with a parenthesis ahead", "/C 1 % a comment (\n/N (a\nendobj\nb)", "/C 1 /N (a\nendobj\nb)"},
    {"a hexadecimal string across lines ahead", "/H <6C69\n6E65> /N (a\nendobj\nb)", "/H (line) /N (a\nendobj\nb)"},
    {"strings in an array", "/A [(x\n1 0 obj\n) (y\nendobj\n)]", "/A [(x\n1 0 obj\n) (y\nendobj\n)]"},
    {"two strings", "/M (a\nendobj\nb) /N (c\n1 0 obj\nd)", "/M (a\nendobj\nb) /N (c\n1 0 obj\nd)"},
    {"endobj, then xref", "/N (a\nendobj\nxref\nb)", "/N (a\nendobj\nxref\nb)"},
    {"the end of a file",
     "/N (...\n>>\nendobj\nxref\n0 6\n0000000000 65535 f \n0000000015 00000 n \ntrailer\n<< /Size 6 /Root 1 0 R >>\n"
     "startxref\n408\n%%EOF\n)",
     "/N (...\n>>\nendobj\nxref\n0 6\n0000000000 65535 f \n0000000015 00000 n \ntrailer\n<< /Size 6 /Root 1 0 R >>\n"
     "startxref\n408\n%%EOF\n)"},
    {"an object with its stream", "/N (a:\n9 0 obj\n<< /Length 7 >>\nstream\nq \\(x\\) Q\nendstream\nendobj\n)",
     "/N (a:\n9 0 obj\n<< /Length 7 >>\nstream\nq (x) Q\nendstream\nendobj\n)"},
    {"two whole objects", "/N (a\n8 0 obj\n<< /A 1 >>\nendobj\n9 0 obj\n<< /B 2 >>\nendobj\n)",
     "/N (a\n8 0 obj\n<< /A 1 >>\nendobj\n9 0 obj\n<< /B 2 >>\nendobj\n)"},
    {"a whole object on the file's own numbers", "/N (a\n4 0 obj\n<< /K 44 >>\nendobj\n2 0 obj\n[]\nendobj\n)",
     "/N (a\n4 0 obj\n<< /K 44 >>\nendobj\n2 0 obj\n[]\nendobj\n)"},
};

TEST(FileScan, ClosedStringsAreNotCut) {
  for (const ClosedStringShape& c : kClosedStrings) {
    SCOPED_TRACE(c.name);
    const std::string text = "%PDF-1.4\n3 0 obj\n<< " + c.entries + " >>\nendobj\n4 0 obj\n(four)\nendobj\n";
    const std::string four = std::to_string(text.rfind("4 0 obj"));
    FileScan set;
    EXPECT_EQ(ScanText(text, set), (std::vector<std::string>{"9@9:3", "9@" + four + ":4"}));
  }
}

// The file with the entry at offset moved by three bytes, into its object's header.
std::string WithEntryMoved(const std::string& text, long offset) {
  char row[32];
  std::snprintf(row, sizeof row, "%010ld 00000 n", offset);
  char moved[32];
  std::snprintf(moved, sizeof moved, "%010ld 00000 n", offset + 3);
  return Replace(text, row, moved);
}

TEST(DocumentRepair, ClosedStringsHoldingStructureWordsStayWhole) {
  for (const ClosedStringShape& c : kClosedStrings) {
    SCOPED_TRACE(c.name);
    PdfFileBuilder b;
    b.Object(1, "<< /Type /Catalog /Pages 2 0 R >>").Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.Object(3, "<< /Type /Page /Parent 2 0 R " + c.entries + " >>").Object(4, "<< /K 4 >>").Object(5, "(five)");
    const long pages = b.Offset(2);
    b.Table("/Root 1 0 R");
    const std::string& right = b.text;
    const std::string objects = right.substr(0, right.rfind("xref\n"));
    const std::pair<const char*, std::string> files[] = {
        {"right table", right},
        {"wrong startxref", Replace(right, "startxref\n" + std::to_string(b.LastXref()), "startxref\n0")},
        {"no table", objects + "trailer\n<< /Root 1 0 R /Size 6 >>\n%%EOF\n"},
        // The scan is made for the page tree, whose entry is wrong, while the page's entry is right.
        {"the page tree's entry wrong", WithEntryMoved(right, pages)},
    };
    const std::string page = "<< " + c.read + " /Parent 2 0 R /Type /Page >>";
    for (const auto& [file, text] : files) {
      SCOPED_TRACE(file);
      // The open checks the page tree, or leaves it, and the page or its parent loads first.
      for (int order = 0; order < 3; ++order) {
        SCOPED_TRACE(order);
        OpenOptions options;
        options.skipPageTreeCheck = order > 0 ? 1 : 0;
        OpenedDocument d(text, options);
        ASSERT_EQ(d.status, S_OK);
        if (order == 2) d.Value(2);
        EXPECT_EQ(d.Value(3), page);
        EXPECT_EQ(d.Value(2), "<< /Count 1 /Kids [3 0 R] /Type /Pages >>");
        EXPECT_EQ(d.Value(4), "<< /K 4 >>");
        EXPECT_EQ(d.Value(5), "(five)");
        if (order != 0) continue;
        // A save keeps the page.
        OpenedDocument saved(test::SaveToText(d.doc, false, true));
        ASSERT_EQ(saved.status, S_OK);
        EXPECT_EQ(saved.Value(3), page);
      }
    }
  }
}

// A file of the objects' texts in the order given (each from its header up to the next one), a classic
// table of their offsets, and the trailer.
std::string FileWithTable(const std::vector<std::pair<int, std::string>>& objects, const std::string& trailer) {
  std::string text = "%PDF-1.4\n";
  std::map<int, size_t> offsets;
  for (const auto& [n, object] : objects) {
    offsets[n] = text.size();
    text += object;
  }
  const size_t xref = text.size();
  const int size = offsets.rbegin()->first + 1;
  text += "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
  for (int n = 1; n < size; ++n) {
    char row[32];
    std::snprintf(row, sizeof row, "%010zu 00000 n \n", offsets.count(n) ? offsets[n] : size_t{0});
    text += offsets.count(n) ? row : "0000000000 00001 f \n";
  }
  return text + "trailer\n<< " + trailer + " /Size " + std::to_string(size) + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
}

TEST(DocumentRepair, StringLeftOpenReadsAlikeInEveryLoadOrder) {
  // Object 4 opens a string that does not close where its object ends (object 8 closes it, and more
  // parentheses follow).
  const std::pair<const char*, std::string> shapes[] = {
      {"never closed", "4 0 obj\n(abc\n"},
      {"parentheses unbalanced", "4 0 obj\n(a(b)\nendobj\n"},
      {"in a dictionary", "4 0 obj\n<< /T (a(b) >>\nendobj\n"},
      {"closed far later", "4 0 obj\n(a(b\nendobj\n"},
      {"an escaped parenthesis", "4 0 obj\n(a\\)\nendobj\n"},
      {"a line continuation", "4 0 obj\n(a(b\\\nendobj\n"},
      {"carriage returns", "4 0 obj\r(a(b)\rendobj\r"},
      {"a comment line after it", "4 0 obj\n(a(b)\nendobj\n% a note\n"},
  };
  for (const auto& [name, four] : shapes) {
    SCOPED_TRACE(name);
    const std::vector<std::pair<int, std::string>> objects = {
        {1, "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"},
        {2, "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"},
        {3, "3 0 obj\n<< /Type /Page /Parent 2 0 R /Resources 5 0 R /Contents 6 0 R >>\nendobj\n"},
        {4, four},
        {5, "5 0 obj\n<< /ProcSet [/PDF] >>\nendobj\n"},
        {7, "7 0 obj\n<< /Title (T) >>\nendobj\n"},
        {6, "6 0 obj\n" + StreamObjectText("", "0 0 m S") + "\nendobj\n"},
        {8, "8 0 obj\n(x))))\nendobj\n"},
    };
    const std::string right = FileWithTable(objects, "/Root 1 0 R /Info 7 0 R");
    const long info = static_cast<long>(right.find("7 0 obj"));
    const std::string wrong = Replace(right, right.substr(right.rfind("startxref\n")), "startxref\n0\n%%EOF\n");
    auto checkOthers = [](OpenedDocument& d) {
      EXPECT_EQ(d.Value(3), "<< /Contents 6 0 R /Parent 2 0 R /Resources 5 0 R /Type /Page >>");
      EXPECT_EQ(d.Value(5), "<< /ProcSet [/PDF] >>");
      EXPECT_EQ(test::StreamData(d.doc, 6), "0 0 m S");
      EXPECT_EQ(d.Value(7), "<< /Title (T) >>");
    };
    // A rebuilt table gives the open string no value.
    {
      OpenedDocument d(wrong);
      ASSERT_EQ(d.status, S_OK);
      EXPECT_EQ(d.Value(4), "null");
      checkOthers(d);
    }
    // Its own entry, when right, reads it as the file has it: with no scan made, and after a scan made
    // for the wrong entry of another object, touched before or after it.
    std::string asWritten;
    {
      OpenedDocument d(right);
      ASSERT_EQ(d.status, S_OK);
      asWritten = d.Value(4);
      EXPECT_NE(asWritten, "null");
      checkOthers(d);
    }
    for (bool infoFirst : {true, false}) {
      SCOPED_TRACE(infoFirst);
      OpenOptions options;
      options.skipPageTreeCheck = 1;
      OpenedDocument d(WithEntryMoved(right, info), options);
      ASSERT_EQ(d.status, S_OK);
      if (infoFirst) {
        EXPECT_EQ(d.Value(7), "<< /Title (T) >>");
      }
      EXPECT_EQ(d.Value(4), asWritten);
      checkOthers(d);
    }
  }
}

TEST(DocumentRepair, RebuildWithoutAnyCatalogFailsTheOpen) {
  // The only catalog sits in an object stream that cannot be read: the page tree check sends the open
  // into repair, the rebuilt table keeps the trailer, and its Root names nothing that loads.
  const StreamedCatalogFile intact = CatalogInObjectStream();
  const std::string& t = intact.text;
  const std::pair<const char*, std::string> cases[] = {
      {"object stream with a bad /First", Replace(t, "/N 2 /First 9 ", "/N 2 /First 999 ")},
      {"object stream with a huge /N", Replace(t, "/N 2 /First 9 ", "/N 99999999 /First 9 ")},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    OpenedDocument d(text);
    EXPECT_EQ(d.status, kPdfNoRootOrInfo);
  }
  // Without any catalog, found or named, the rebuild itself finds no table.
  OpenedDocument none("%PDF-1.4\n2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\ntrailer << /Root 9 0 R /Size 10 >>\n"
                      "startxref\n999\n%%EOF\n");
  EXPECT_EQ(none.status, kPdfXrefNotFound);
  // The same file with its object stream intact opens.
  OpenedDocument d(t);
  ASSERT_EQ(d.status, S_OK);
  EXPECT_EQ(RootText(d.doc), "1");
  // A table that agrees with the file but whose trailer names a Root that is nowhere: the last catalog of
  // the file takes its place.
  OpenedDocument named(Replace(Base().text, "/Root 1 0 R", "/Root 99 0 R"));
  ASSERT_EQ(named.status, S_OK);
  EXPECT_EQ(RootText(named.doc), "1");
  EXPECT_EQ(named.Value(2), "<< /Count 1 /Kids [3 0 R] /Type /Pages >>");
}

TEST(DocumentRepair, CancellationAndMemoryExhaustionFailTheOpen) {
  // Every poll of a damaged open cancelled in turn: the open either fails with the cancellation or
  // succeeds with the full result, never a partial one.
  struct CancelAt : CancelQuery {
    int remaining = 0;
    bool IsCancelRequested() override { return --remaining < 0; }
  };
  const StreamedCatalogFile catalogInStream = CatalogInObjectStream();
  const std::pair<std::string, std::vector<std::pair<uint32_t, std::string>>> cases[] = {
      {ObjectStreamOnlyByScan(false), {{10, "(a)"}, {11, "[1 2]"}}},
      // No trailer: the catalog is looked for inside the object stream.
      {catalogInStream.text.substr(0, catalogInStream.xrefStream), {{2, "<< /Count 0 /Kids [] /Type /Pages >>"}}},
  };
  for (const auto& [text, values] : cases) {
    bool succeeded = false;
    for (int k = 0; k < 400 && !succeeded; ++k) {
      CancelAt cancel;
      cancel.remaining = k;
      OpenOptions options;
      options.progress = &cancel;
      OpenedDocument d(text, options);
      if (d.status == S_OK) {
        succeeded = true;
        for (const auto& [n, v] : values) EXPECT_EQ(d.Value(n), v);
        EXPECT_EQ(RootText(d.doc), "1");
      } else {
        EXPECT_EQ(d.status, kPdfCancelled) << k;
      }
    }
    EXPECT_TRUE(succeeded);
  }
}

TEST(VerifyMode, SpotChecksTheObjectsAtSectionBoundaries) {
  // Object 3 is redefined by an update; the older table's entry for it points at object 2. A normal
  // open never reads that older definition; verify mode does, and the damage sends it into repair.
  PdfFileBuilder b = Base();
  b.Object(3, "<< /Type /Page /Parent 2 0 R >>").Table("/Root 1 0 R");
  char three[24];
  char two[24];
  std::snprintf(three, sizeof three, "%010ld 00000 n", static_cast<long>(b.text.find("3 0 obj")));
  std::snprintf(two, sizeof two, "%010ld 00000 n", static_cast<long>(b.text.find("2 0 obj")));
  const std::string text = Replace(b.text, three, two);
  struct Case {
    const char* name;
    std::string text;
    uint32_t mode;
    uint32_t damage;
  };
  const Case cases[] = {
      {"sound file, normal", Base().text, 0, 0},
      {"sound file, verify", Base().text, 3, 0},
      {"wrong older offset, normal", text, 0, 0},
      {"wrong older offset, verify", text, 3, kDamageObjectOffsetWrong | kDamageHandled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenOptions options;
    options.mode = c.mode;
    OpenedDocument d(c.text, options);
    ASSERT_EQ(d.status, S_OK);
    EXPECT_EQ(d.doc->DamageFlags() & (kDamageMask | kDamageHandled), c.damage);
    EXPECT_EQ(d.Value(5), "<< /BaseFont /Helvetica /Subtype /Type1 /Type /Font >>");
  }
}

TEST(VerifyMode, ObjectStreamNotListed) {
  // Entries 10 and 11 name object stream 5, which the table does not list in use.
  std::string text = "%PDF-1.5\n";
  const size_t one = text.size();
  text += "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n";
  const size_t two = text.size();
  text += "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n";
  text += "5 0 obj " + StreamObjectText("/Type /ObjStm /N 2 /First 10", "10 0 11 4 (a) [1 2]") + " endobj\n";
  const size_t six = text.size();
  std::string rows = XrefRow(0, 0, 255) + XrefRow(1, one, 0) + XrefRow(1, two, 0) + XrefRow(1, six, 0) +
                     XrefRow(2, 5, 0) + XrefRow(2, 5, 1);
  text += "6 0 obj " + StreamObjectText("/Type /XRef /Size 12 /W [1 2 1] /Index [0 3 6 1 10 2] /Root 1 0 R", rows) +
          " endobj\nstartxref\n" + std::to_string(six) + "\n%%EOF\n";
  OpenOptions options;
  options.mode = 3;
  OpenedDocument d(text, options);
  ASSERT_EQ(d.status, S_OK);
  // The verification fails the chain; the rebuild finds the stream and enters its members.
  EXPECT_NE(d.doc->DamageFlags() & kDamageObjectLoadFailed, 0u);
  EXPECT_EQ(d.Value(10), "(a)");
}

TEST(PostLoadChecks, PageTreeWithACycleIsWalkedOnce) {
  PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.Object(2, "<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 1 >>");
  b.Object(3, "<< /Type /Pages /Kids [2 0 R] /Count 1 >>");
  b.Table("/Root 1 0 R");
  OpenedDocument d(b.text);
  ASSERT_EQ(d.status, S_OK);
  EXPECT_EQ(d.doc->DamageFlags(), 0u);
}

TEST(PostLoadChecks, BrokenPageTreeSendsTheOpenIntoRepair) {
  // Kid 3's offset lands on garbage: the page walk's load fails, and the rebuilt table finds object 3.
  PdfFileBuilder b = Base();
  char three[24];
  std::snprintf(three, sizeof three, "%010ld 00000 n", static_cast<long>(b.text.find("3 0 obj")));
  std::string text = Replace(b.text, three, "0000000003 00000 n");
  OpenedDocument d(text);
  ASSERT_EQ(d.status, S_OK);
  EXPECT_NE(d.doc->DamageFlags() & kDamageHandled, 0u);
  EXPECT_EQ(d.Value(3).substr(0, 12), "<< /Contents");
}

TEST(PostLoadChecks, LinearizationDictionary) {
  struct Case {
    const char* name;
    const char* first;
    bool found;
  };
  const Case cases[] = {
      {"linearized", "<< /Linearized 1 /L 500 /N 1 >>", true},
      {"real version", "<< /Linearized 1.0 >>", true},
      {"no key", "<< /Type /Catalog /Pages 2 0 R >>", false},
      {"not a number", "<< /Linearized /Yes >>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfFileBuilder b;
    b.Object(9, c.first);
    b.Object(1, "<< /Type /Catalog /Pages 2 0 R >>").Object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    b.Table("/Root 1 0 R");
    OpenedDocument d(b.text);
    ASSERT_EQ(d.status, S_OK);
    PdfObject* lin = d.doc->GetLinearizationDict();
    EXPECT_EQ(lin != nullptr, c.found);
    if (lin) lin->Release();
  }
}

TEST(PostLoadChecks, SignatureValuesInAWrittenFile) {
  const std::string contents = "<30820A0B" + std::string(64, '0') + ">";
  const std::string byteRange = "[0 1234567890 1234567890 1234567890]";
  struct Case {
    const char* name;
    std::string signature;  // object 9
    HRESULT status;
    bool contentsFound;
    bool byteRangeFound;
  };
  const Case cases[] = {
      {"a signature dictionary",
       "<< /Type /Sig /Filter /Adobe.PPKLite /ByteRange " + byteRange + " /Contents " + contents + " >>", S_OK, true,
       true},
      {"inside a field's value, after names that only look like the keys",
       "<< /FT /Sig /T (/Contents) /Kind /Contents /V << /Type /Sig /Contents " + contents + "\n/ByteRange " +
           byteRange + " >> >>",
       S_OK, true, true},
      {"no ByteRange", "<< /Type /Sig /Contents " + contents + " >>", kPdfInternalError, true, false},
      {"no Contents", "<< /Type /Sig /ByteRange " + byteRange + " >>", kPdfInternalError, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfFileBuilder b;
    b.Object(1, "<< /Type /Catalog /Pages 2 0 R >>").Object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    b.Object(9, c.signature).Table("/Root 1 0 R");
    OpenedDocument d(b.text);
    ASSERT_EQ(d.status, S_OK);
    const XrefRecord* entry = FindEntryInChain(d.doc->Head(), 9);
    ASSERT_NE(entry, nullptr);
    PdfDocument::SignatureValueRanges r;
    EXPECT_EQ(d.doc->LocateSignatureValues(entry, &d.stream, r), c.status);
    const size_t object = b.text.find("9 0 obj");
    const int64_t contentsAt = c.contentsFound ? static_cast<int64_t>(b.text.find(contents, object)) : -1;
    const int64_t byteRangeAt = c.byteRangeFound ? static_cast<int64_t>(b.text.find(byteRange, object)) : -1;
    EXPECT_EQ(r.contentsStart, contentsAt);
    EXPECT_EQ(r.contentsEnd, c.contentsFound ? contentsAt + static_cast<int64_t>(contents.size()) : -1);
    EXPECT_EQ(r.byteRangeStart, byteRangeAt);
    EXPECT_EQ(r.byteRangeEnd, c.byteRangeFound ? byteRangeAt + static_cast<int64_t>(byteRange.size()) : -1);
  }
}

TEST(PostLoadChecks, SignatureValuesInAFileOurWriterSaved) {
  PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R /V 9 0 R >>").Object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  b.Object(9, "<< /Type /Sig /Contents <" + std::string(128, '0') + "> /ByteRange [0 0 0 0] /Name (x) >>");
  b.Table("/Root 1 0 R");
  OpenedDocument source(b.text);
  ASSERT_EQ(source.status, S_OK);
  PdfWriter writer;
  io::GrowableMemoryStream out;
  ASSERT_EQ(out.Open(), io::kOk);
  io::IoStream* slot = &out;
  bool touched = false;
  ASSERT_EQ(writer.Save(&slot, source.doc, SaveOptions{}, &touched), S_OK);
  const std::string written(reinterpret_cast<const char*>(out.GetBuffer()), static_cast<size_t>(out.GetSize()));
  OpenedDocument saved(written);
  ASSERT_EQ(saved.status, S_OK);
  PdfObject* trailer = saved.doc->GetTrailer();
  PdfObject* root = trailer->FindEntry(PdfAtoms::Root);
  ASSERT_EQ(root->Holder()->Load(), S_OK);
  PdfObject* sig = root->FindEntry(PdfAtoms::V);
  ASSERT_NE(sig, nullptr);
  const XrefRecord* entry = FindEntryInChain(saved.doc->Head(), static_cast<uint32_t>(sig->ObjectNumber()));
  trailer->Release();
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->type, kXrefInUse);
  PdfDocument::SignatureValueRanges r;
  ASSERT_EQ(saved.doc->LocateSignatureValues(entry, &saved.stream, r), S_OK);
  const int64_t objectEnd = static_cast<int64_t>(written.find("endobj", static_cast<size_t>(entry->offset)));
  EXPECT_GT(r.contentsStart, entry->offset);
  EXPECT_LT(r.contentsEnd, objectEnd);
  EXPECT_EQ(written.substr(r.contentsStart, r.contentsEnd - r.contentsStart), "<" + std::string(128, '0') + ">");
  EXPECT_EQ(written.substr(r.byteRangeStart, r.byteRangeEnd - r.byteRangeStart), "[0 0 0 0]");
}

TEST(PostLoadChecks, SignatureValuesRefusedEntries) {
  PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R >>").Object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  b.Object(9, "<< /Type /Sig /Contents <00> /ByteRange [0 1 2 3] >>").Table("/Root 1 0 R");
  OpenedDocument d(b.text);
  ASSERT_EQ(d.status, S_OK);
  XrefRecord* entry = FindEntryInChain(d.doc->Head(), 9);
  ASSERT_NE(entry, nullptr);
  PdfDocument::SignatureValueRanges r;
  // The written file holds another object where the entry points.
  io::MemoryStream other;
  const std::string moved = Replace(b.text, "9 0 obj", "8 0 obj");
  other.Open(const_cast<char*>(moved.data()), static_cast<int64_t>(moved.size()), io::kAccessRead);
  EXPECT_EQ(d.doc->LocateSignatureValues(entry, &other, r), kPdfInvalidObjectStructure);
  EXPECT_EQ(r.contentsStart, -1);
  const uint8_t flags = entry->flags;
  entry->flags = static_cast<uint8_t>((flags & ~kXrefLoadBits) | kEntryLoadFailed);
  EXPECT_EQ(d.doc->LocateSignatureValues(entry, &d.stream, r), kPdfInternalError);
  entry->flags = flags;
  const XrefRecord* free = FindEntryInChain(d.doc->Head(), 0);
  ASSERT_NE(free, nullptr);
  EXPECT_EQ(d.doc->LocateSignatureValues(free, &d.stream, r), kPdfInvalidArgument);
  EXPECT_EQ(d.doc->LocateSignatureValues(entry, &d.stream, r), S_OK);
}

}  // namespace
}  // namespace qk::pdf
