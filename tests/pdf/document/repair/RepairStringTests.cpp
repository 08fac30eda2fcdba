// Repair of files whose closed strings hold the words of a file's structure: a property over generated
// files, damaged the usual ways and read in every load order, compared with their intact reading and with
// mutool's repair; streams whose Length names an object; values beyond any fixed size; hostile strings
// left open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pdf/document/CountingStream.h"
#include "pdf/document/repair/FileScan.h"
#include "pdf/document/PdfFileBuilder.h"
#include "support/TempFolder.h"

namespace qk::pdf {
namespace repair_strings {

using test::OpenedDocument;
using test::Rng;

// A line end; loneCr: a carriage return alone too.
std::string LineEnd(Rng& r, bool loneCr = true) {
  static const char* const kEnds[] = {"\n", "\r\n", "\r"};
  return kEnds[r.Below(loneCr ? 3 : 2)];
}

// What a string may quote that a line-by-line reader takes for the file's structure.
std::string Structure(Rng& r, bool loneCr) {
  const std::string e = LineEnd(r, loneCr);
  const std::string n = std::to_string(1 + r.Below(12));
  switch (r.Below(14)) {
    case 0: return "endobj";
    case 1: return n + " 0 obj";
    case 2: return n + " 0 obj" + e + "<< /Type /Catalog /Pages 2 0 R >>" + e + "endobj";
    case 3:
      return n + " 0 obj" + e + "<< /Type /Page /Parent 2 0 R >>" + e + "endobj" + e + std::to_string(1 + r.Below(12)) +
             " 0 obj" + e + "[1 2]" + e + "endobj";
    case 4: return n + " 0 obj" + e + "<< /Length 3 >>" + e + "stream" + e + "q Q" + e + "endstream" + e + "endobj";
    case 5: return "stream";
    case 6: return "endstream";
    case 7: return "xref" + e + "0 3" + e + "0000000000 65535 f " + e + "0000000009 00000 n " + e + "0000000074 00000 n ";
    case 8: return "trailer" + e + "<< /Root " + n + " 0 R /Size 3 >>";
    case 9: return "trailer << >>";
    case 10: return "startxref" + e + std::to_string(r.Below(2000));
    case 11: return "%%EOF";
    case 12: return "endobj" + e + "xref";
    default: return "<< /Type /Catalog >>" + e + "endobj" + e + "trailer" + e + "<< /Root 1 0 R >>" + e + "%%EOF";
  }
}

// The text of a literal string between its parentheses: runs of structure, nested strings, escapes,
// continuations and delimiters, on lines ended every way; its unescaped parentheses balance. cr: lines
// may end with a carriage return alone, and escapes may stand for one.
std::string StringText(Rng& r, int depth, bool cr) {
  std::string out;
  const uint32_t pieces = 1 + r.Below(5);
  for (uint32_t i = 0; i < pieces; ++i) {
    if (i > 0 || r.Below(2)) out += r.Below(4) ? LineEnd(r, cr) : std::string(1 + r.Below(2), ' ');
    switch (r.Below(9)) {
      case 0:
      case 1:
      case 2:
      case 3: out += Structure(r, cr); break;
      case 4:
        if (depth < 3) {
          out += "(" + StringText(r, depth + 1, cr) + ")";
          break;
        }
        [[fallthrough]];
      case 5: {
        static const char* const kEscapes[] = {"\\(", "\\)", "\\\\", "\\n", "\\053", "\\)\\)", "\\(", "\\r"};
        out += kEscapes[r.Below(cr ? 8 : 7)];
        break;
      }
      case 6: out += "\\" + LineEnd(r, cr); break;  // the line goes on
      case 7: {
        static const char* const kWords[] = {"<<", ">>", "[", "]", "/Name", "% no comment", "<4142>", "R"};
        out += kWords[r.Below(8)];
        break;
      }
      default: out += "text"; break;
    }
  }
  return out;
}

std::string RandomString(Rng& r, bool cr = true) { return "(" + StringText(r, 0, cr) + ")"; }

constexpr int kObjects = 9;

// A valid file: catalog 1, page tree 2, page 3, content stream 4 (direct Length), string 5, array 6,
// stream 7 whose Length is object 8 (5 to 7 named by the catalog), Info 9; strings in dictionaries, arrays
// and stream dictionaries; the objects in a random order; a right classic table.
struct Generated {
  std::string text;
  std::map<int, long> offsets;
  long xref = 0;
};

// mutoolSample: as mutool's repair can read them: strings only inside dictionaries (5 and 6 become
// dictionaries holding them; mutool lexes a string or array standing as an object's value without
// strings, so that headers quoted there define objects for it), and no carriage return in strings but
// before a line feed (mutool keeps a carriage return that ends a line of a string as it stands; the
// comparison reads its CR LF as one line end).
Generated Generate(uint64_t seed, bool mutoolSample = false) {
  Rng r(seed);
  auto quoted = [&]() { return RandomString(r, !mutoolSample); };
  auto maybe = [&](const char* key) { return r.Below(3) ? std::string(" ") + key + " " + quoted() : ""; };
  auto stream = [&](const std::string& dictionary, const std::string& data) {
    const std::string eol = r.Below(2) ? "\n" : "\r\n";
    return dictionary + LineEnd(r) + "stream" + eol + data + LineEnd(r) + "endstream";
  };
  const std::string data4 = "0 0 m 10 10 l S";
  const std::string data7 = r.Below(2) ? "BT (endobj) Tj ET" : "q 1 0 0 1 0 0 cm Q";
  std::map<int, std::string> bodies;
  bodies[1] = "<< /Type /Catalog /Pages 2 0 R /X [5 0 R 6 0 R 7 0 R]" + maybe("/S") + " >>";
  bodies[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1" + maybe("/S") + " >>";
  bodies[3] = "<< /Type /Page" + maybe("/T") + " /Parent 2 0 R /Contents 4 0 R /A [" + quoted() + " 1]" +
              maybe("/U") + " >>";
  bodies[4] = stream("<< /Length " + std::to_string(data4.size()) + maybe("/S") + " >>", data4);
  bodies[5] = quoted();
  bodies[6] = "[" + quoted() + " 6 " + quoted() + "]";
  if (mutoolSample) {
    bodies[5] = "<< /V " + bodies[5] + " >>";
    bodies[6] = "<< /A " + bodies[6] + " >>";
  }
  bodies[7] = stream("<<" + maybe("/S") + " /Length 8 0 R" + maybe("/T") + " >>", data7);
  bodies[8] = std::to_string(data7.size());
  bodies[9] = "<< /Title " + quoted() + " >>";
  std::vector<int> order;
  for (int n = 1; n <= kObjects; ++n) order.push_back(n);
  for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[r.Below(static_cast<uint32_t>(i))]);
  Generated g;
  g.text = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  for (int n : order) {
    g.offsets[n] = static_cast<long>(g.text.size());
    g.text += std::to_string(n) + " 0 obj" + LineEnd(r) + bodies[n] + LineEnd(r) + "endobj" + LineEnd(r);
  }
  g.xref = static_cast<long>(g.text.size());
  g.text += "xref\n0 10\n0000000000 65535 f \n";
  for (int n = 1; n <= kObjects; ++n) {
    char row[32];
    std::snprintf(row, sizeof row, "%010ld 00000 n \n", g.offsets[n]);
    g.text += row;
  }
  g.text += "trailer\n<< /Size 10 /Root 1 0 R /Info 9 0 R >>\nstartxref\n" + std::to_string(g.xref) + "\n%%EOF\n";
  return g;
}

enum Damage { kWrongStartxref, kNoTable, kPageTreeEntry, kPageEntry, kDamages };
const char* const kDamageNames[] = {"wrong startxref", "no table", "the page tree's entry wrong",
                                    "the page's entry wrong"};

std::string Damaged(const Generated& g, Damage damage) {
  std::string text = g.text;
  switch (damage) {
    case kWrongStartxref: {
      const size_t at = text.rfind("startxref\n") + 10;
      return text.replace(at, text.find('\n', at) - at, "0");
    }
    case kNoTable: return text.substr(0, g.xref) + "trailer\n<< /Size 10 /Root 1 0 R /Info 9 0 R >>\n%%EOF\n";
    default: {
      // The entry moved into its object's header, where no object starts.
      const int n = damage == kPageTreeEntry ? 2 : 3;
      char row[24];
      std::snprintf(row, sizeof row, "%010ld", g.offsets.at(n) + 3);
      return text.replace(g.xref + 11 + 20 * n, 10, row);
    }
  }
}

// How a document reads: every object's value, and the data of the two streams.
struct Reading {
  std::map<int, std::string> values;
  std::string contents;
  std::string measured;

  bool operator==(const Reading& o) const {
    return values == o.values && contents == o.contents && measured == o.measured;
  }
};

// The orders the objects are first touched in: with the open's page-tree check or without it, by
// ascending or descending number.
struct LoadOrder {
  bool pageTreeCheck;
  bool descending;
  const char* name;
};
const LoadOrder kLoadOrders[] = {
    {true, false, "page-tree check, ascending"},
    {false, false, "no page-tree check, ascending"},
    {false, true, "no page-tree check, descending"},
};

Reading Read(OpenedDocument& d, bool descending) {
  Reading out;
  for (int k = 1; k <= kObjects; ++k) {
    const int n = descending ? kObjects + 1 - k : k;
    out.values[n] = d.Value(static_cast<uint32_t>(n));
  }
  out.contents = test::StreamData(d.doc, 4);
  out.measured = test::StreamData(d.doc, 7);
  return out;
}

OpenOptions Options(const LoadOrder& order) {
  OpenOptions options;
  options.skipPageTreeCheck = order.pageTreeCheck ? 0 : 1;
  return options;
}

// Where two readings part: the first object (or stream data) that differs, both ways.
std::string Difference(const Reading& a, const Reading& b) {
  for (int n = 1; n <= kObjects; ++n)
    if (a.values.at(n) != b.values.at(n))
      return "object " + std::to_string(n) + ":\n  " + a.values.at(n) + "\nagainst:\n  " + b.values.at(n);
  if (a.contents != b.contents) return "data of 4: " + a.contents + "\nagainst: " + b.contents;
  if (a.measured != b.measured) return "data of 7: " + a.measured + "\nagainst: " + b.measured;
  return "no difference";
}

// Where QK_REPAIR_CASES names a folder, the generated files and their damaged forms are written there,
// for reading them with other tools.
void Keep(const std::string& name, const std::string& text) {
  const char* folder = std::getenv("QK_REPAIR_CASES");
  if (!folder || !*folder) return;
  std::ofstream(std::filesystem::path(folder) / name, std::ios::binary) << text;
}

// 1200 files read 14,400 ways in the optimised build; a sixth of them in the slower builds (sanitizers,
// debug builds, the Windows build under Wine).
constexpr uint64_t kGeneratedFiles = test::GeneratedCount(1200, 200);

// Every object of a file whose closed strings quote the structure of a file reads as in the intact file,
// whatever the damage of its table and the order its objects are touched in; a save keeps them.
TEST(RepairProperty, ClosedStringsReadAsInTheIntactFile) {
  int failed = 0;
  uint64_t cases = 0;
  for (uint64_t seed = 1; seed <= kGeneratedFiles && failed < 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Generated g = Generate(seed);
    Keep(std::to_string(seed) + ".pdf", g.text);
    OpenedDocument intact(g.text);
    ASSERT_EQ(intact.status, S_OK);
    ASSERT_EQ(intact.doc->DamageFlags() & kDamageMask, 0u) << g.text;
    const Reading expected = Read(intact, false);
    ASSERT_EQ(expected.contents, "0 0 m 10 10 l S");
    ASSERT_NE(expected.measured, "<no stream>");
    for (int damage = 0; damage < kDamages; ++damage) {
      const std::string text = Damaged(g, static_cast<Damage>(damage));
      Keep(std::to_string(seed) + "." + std::to_string(damage) + ".pdf", text);
      for (const LoadOrder& order : kLoadOrders) {
        ++cases;
        OpenedDocument d(text, Options(order));
        ASSERT_EQ(d.status, S_OK) << kDamageNames[damage];
        const Reading got = Read(d, order.descending);
        if (!(got == expected)) {
          ADD_FAILURE() << kDamageNames[damage] << ", " << order.name << ": " << Difference(got, expected)
                        << "\nfile:\n"
                        << text;
          ++failed;
          break;
        }
        // Every eighth file is saved once: the save writes what the document reads (but that it writes
        // a stream's Length directly, and need not keep the Length object).
        if (seed % 8 == 0 && order.pageTreeCheck) {
          OpenedDocument saved(test::SaveToText(d.doc, false, true));
          ASSERT_EQ(saved.status, S_OK);
          Reading again = Read(saved, false);
          again.values[8] = expected.values.at(8);
          const std::string direct = "/Length " + expected.values.at(8) + " ";
          std::string& seven = again.values[7];
          if (seven.find(direct) != std::string::npos) seven.replace(seven.find(direct), direct.size(), "/Length 8 0 R ");
          EXPECT_TRUE(again == expected) << kDamageNames[damage] << ": " << Difference(again, expected);
        }
      }
    }
  }
  EXPECT_EQ(cases, kGeneratedFiles * kDamages * std::size(kLoadOrders));
}

#if defined(QK_MUTOOL)
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A reading as mutool's compares with ours: line ends inside strings as one line feed (mutool keeps a
// carriage return of a string as it stands); object 7's Length as the reference it is in the file, and
// its data without the line end before "endstream" (mutool writes the length it found by searching for
// "endstream", whatever the Length object says).
Reading AsMutoolCompares(Reading reading) {
  for (auto& [n, v] : reading.values) {
    for (size_t at = 0; (at = v.find("\r\n", at)) != std::string::npos;) v.erase(at, 1);
    std::replace(v.begin(), v.end(), '\r', '\n');
  }
  std::string& seven = reading.values[7];
  const size_t length = seven.find("/Length ");
  if (length != std::string::npos && seven.compare(length + 8, 5, "8 0 R") != 0)
    seven.replace(length + 8, seven.find(' ', length + 8) - (length + 8), "8 0 R");
  while (!reading.measured.empty() && (reading.measured.back() == '\n' || reading.measured.back() == '\r'))
    reading.measured.pop_back();
  return reading;
}

// A sample of the generated files (strings inside dictionaries), without a usable table, as mutool
// repairs them: mutool writes the file it rebuilt, whose objects read as ours read from the damaged file,
// and as the intact file.
TEST(RepairProperty, GeneratedFilesReadAsMutoolRepairsThem) {
  qk::test::TempFolder folder;
  const std::filesystem::path in = std::filesystem::path(folder.Text()) / "in.pdf";
  const std::filesystem::path out = std::filesystem::path(folder.Text()) / "out.pdf";
  int compared = 0;
  for (uint64_t seed = 5001; seed <= 5016; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Generated g = Generate(seed, true);
    OpenedDocument intact(g.text);
    ASSERT_EQ(intact.status, S_OK);
    const Reading expected = AsMutoolCompares(Read(intact, false));
    for (Damage damage : {kWrongStartxref, kNoTable}) {
      SCOPED_TRACE(kDamageNames[damage]);
      const std::string text = Damaged(g, damage);
      Keep("mutool." + std::to_string(seed) + "." + std::to_string(damage) + ".pdf", text);
      std::ofstream(in, std::ios::binary) << text;
      std::filesystem::remove(out);
      const std::string command =
          std::string(QK_MUTOOL) + " clean '" + in.string() + "' '" + out.string() + "' > /dev/null 2>&1";
      const int status = std::system(command.c_str());
      ASSERT_TRUE(std::filesystem::exists(out)) << status;
      OpenedDocument theirs(ReadFile(out));
      ASSERT_EQ(theirs.status, S_OK);
      ASSERT_EQ(theirs.doc->DamageFlags() & kDamageMask, 0u);
      OpenedDocument ours(text);
      ASSERT_EQ(ours.status, S_OK);
      const Reading mutool = AsMutoolCompares(Read(theirs, false));
      const Reading got = AsMutoolCompares(Read(ours, false));
      EXPECT_TRUE(got == mutool) << Difference(got, mutool) << "\nfile:\n" << text;
      EXPECT_TRUE(mutool == expected) << Difference(mutool, expected);
      ++compared;
    }
  }
  EXPECT_EQ(compared, 32);
}
#endif

// The text of a scan's object records, as "number@position" (cut ones with a '!', headers without a value
// with a '?' when asked for).
std::string ObjectRecords(const std::string& text, int64_t* read = nullptr, bool headers = false) {
  io::MemoryStream memory;
  memory.Open(const_cast<char*>(text.data()), static_cast<int64_t>(text.size()), io::kAccessRead);
  auto count = std::make_shared<test::ReadCounts>();
  test::CountingStream stream(memory.Clone(nullptr), count);
  PdfDocument* doc = PdfDocument::Create();
  doc->AttachSource(&stream, 0);
  FileScan set;
  const HRESULT hr = set.Scan(doc);
  EXPECT_TRUE(SUCCEEDED(hr)) << hr;
  std::string out;
  for (uint32_t i = 0; i < set.Count(); ++i) {
    const ScanRecord* r = set.At(i);
    if (!r->IsObject() && !(headers && r->type == kScanHeaderOnly)) continue;
    out += (out.empty() ? "" : " ") + std::to_string(r->objectNumber) + "@" + std::to_string(r->position) +
           (r->cut ? "!" : "") + (r->IsObject() ? "" : "?");
  }
  if (read) *read = count->bytes;
  set.Clear();
  doc->Release();
  return out;
}

// A file of the objects' texts in the order given, with a table whose startxref points nowhere.
std::string WithoutTable(const std::vector<std::string>& objects, const std::string& trailer) {
  std::string text = "%PDF-1.4\n";
  for (const std::string& o : objects) text += o;
  return text + "trailer\n<< " + trailer + " >>\nstartxref\n999999\n%%EOF\n";
}

// An embedded PDF stored plain in a stream whose Length names an object: the Length is resolved from
// the scan's own findings, and the objects of the embedded file are data, not the file's objects.
TEST(RepairIndirectLength, EmbeddedFileStaysData) {
  const std::string embedded =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 9 0 R >>\nendobj\n9 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\n"
      "endobj\n5 0 obj\n999\nendobj\nxref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 10 /Root 1 0 R >>\n"
      "startxref\n9\n%%EOF\n";
  const std::string catalog = "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  const std::string pages = "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n";
  const std::string page = "3 0 obj\n<< /Type /Page /Parent 2 0 R /AF 7 0 R >>\nendobj\n";
  const std::string file = "7 0 obj\n<< /Type /EmbeddedFile /Length 5 0 R >>\nstream\n" + embedded + "\nendstream\nendobj\n";
  const std::string length = "5 0 obj\n" + std::to_string(embedded.size() + 1) + "\nendobj\n";
  const std::string withoutEndobj = file.substr(0, file.size() - 7);
  const std::pair<const char*, std::vector<std::string>> files[] = {
      {"the Length after the stream", {catalog, pages, page, file, length}},
      {"the Length after the stream, endobj missing", {catalog, pages, page, withoutEndobj, length}},
      {"the Length before the stream", {catalog, pages, length, page, file}},
      {"the Length first, the catalog last", {length, pages, page, file, catalog}},
  };
  for (const auto& [name, objects] : files) {
    SCOPED_TRACE(name);
    const std::string text = WithoutTable(objects, "/Size 8 /Root 1 0 R");
    OpenedDocument d(text);
    ASSERT_EQ(d.status, S_OK);
    EXPECT_EQ(d.Value(1), "<< /Pages 2 0 R /Type /Catalog >>");
    EXPECT_EQ(d.Value(2), "<< /Count 1 /Kids [3 0 R] /Type /Pages >>");
    EXPECT_EQ(d.Value(5), std::to_string(embedded.size() + 1));
    EXPECT_EQ(d.Value(9), "<none>");
    EXPECT_EQ(test::StreamData(d.doc, 7), embedded + "\n");
    // A save keeps the page.
    OpenedDocument saved(test::SaveToText(d.doc, false, true));
    ASSERT_EQ(saved.status, S_OK);
    EXPECT_EQ(saved.Value(2), "<< /Count 1 /Kids [3 0 R] /Type /Pages >>");
    EXPECT_EQ(test::StreamData(saved.doc, 7), embedded + "\n");
  }
}

// A Length that measures no data up to "endstream" leaves the data to the scan, as a wrong direct one
// does; a string in such a stream's dictionary that ran over later objects is cut where its object
// really ended, once the Length is known to be no sound one, and the objects after it are kept.
TEST(RepairIndirectLength, UnsoundLengthLeavesTheDataToTheScan) {
  const std::string four = "4 0 obj\n<< /Length 9 0 R /T (a\nendobj\n";
  const std::string five = "5 0 obj\n<< /ProcSet [/PDF] >>\nendobj\n";
  const std::string six = "6 0 obj\n(b)) >>\nstream\nq Q\nendstream\nendobj\n";
  const std::string head = "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                           "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
                           "3 0 obj\n<< /Type /Page /Parent 2 0 R /Resources 5 0 R >>\nendobj\n";
  struct Case {
    const char* name;
    std::string nine;
    bool whole;
  };
  // From "(a" to "stream": the data of object 4, were its dictionary whole, are "q Q\n".
  const Case cases[] = {
      {"the Length object missing", "", false},
      {"the Length wrong", "9 0 obj\n40\nendobj\n", false},
      {"the Length a name", "9 0 obj\n/Four\nendobj\n", false},
      {"the Length sound", "9 0 obj\n3\nendobj\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = WithoutTable({head, four, five, six, c.nine}, "/Size 10 /Root 1 0 R");
    const std::string records = ObjectRecords(text);
    const std::string fourAt = std::to_string(text.find("4 0 obj"));
    if (c.whole) {
      EXPECT_EQ(records.find("5@"), std::string::npos) << records;
      EXPECT_NE(records.find("4@" + fourAt + " "), std::string::npos) << records;
    } else {
      EXPECT_NE(records.find("4@" + fourAt + "! 5@"), std::string::npos) << records;
    }
    OpenedDocument d(text);
    ASSERT_EQ(d.status, S_OK);
    EXPECT_EQ(d.Value(5), c.whole ? "<none>" : "<< /ProcSet [/PDF] >>");
    EXPECT_EQ(d.Value(4), c.whole ? "<< /Length 9 0 R /T (a\nendobj\n5 0 obj\n<< /ProcSet [/PDF] >>\nendobj\n6 0 obj\n(b)) >> stream"
                                  : "null");
  }
}

// A string that closes, however far from where it opened, and whose object then ends with endobj is the
// object's value, as mutool reads it: the headers it quotes define nothing.
TEST(RepairStrings, StringClosedFarLaterIsWhole) {
  const std::string text =
      WithoutTable({"1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n",
                    "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n",
                    "3 0 obj\n<< /Type /Page /Parent 2 0 R /Resources 5 0 R >>\nendobj\n", "4 0 obj\n(a(b\nendobj\n",
                    "5 0 obj\n<< /ProcSet [/PDF] >>\nendobj\n", "8 0 obj\n(x)))\nendobj\n"},
                   "/Size 9 /Root 1 0 R");
  OpenedDocument d(text);
  ASSERT_EQ(d.status, S_OK);
  EXPECT_EQ(d.Value(4), "(a(b\nendobj\n5 0 obj\n<< /ProcSet [/PDF] >>\nendobj\n8 0 obj\n(x)))");
  EXPECT_EQ(d.Value(5), "<none>");
  EXPECT_EQ(d.Value(8), "<none>");
  EXPECT_EQ(d.Value(3), "<< /Parent 2 0 R /Resources null /Type /Page >>");
}

// A value larger than any fixed window of the scan (here 17 MB) is read whole, as the loads read it.
TEST(RepairLimits, ValueBeyondSixteenMegabytesIsKept) {
  std::string big = "[";
  for (int i = 0; i < 17; ++i) big += "(" + std::string(size_t{1} << 20, static_cast<char>('a' + i)) + ") ";
  big += "]";
  const std::string text =
      WithoutTable({"1 0 obj\n<< /Type /Catalog /Pages 2 0 R /Big 3 0 R >>\nendobj\n",
                    "2 0 obj\n<< /Type /Pages /Kids [4 0 R] /Count 1 >>\nendobj\n", "3 0 obj\n" + big + "\nendobj\n",
                    "4 0 obj\n<< /Type /Page /Parent 2 0 R >>\nendobj\n"},
                   "/Size 5 /Root 1 0 R");
  std::string records;
  for (int n = 1; n <= 4; ++n)
    records += (n > 1 ? " " : "") + std::to_string(n) + "@" + std::to_string(text.find(std::to_string(n) + " 0 obj"));
  EXPECT_EQ(ObjectRecords(text), records);
  OpenedDocument d(text);
  ASSERT_EQ(d.status, S_OK);
  EXPECT_EQ(d.Value(1), "<< /Pages 2 0 R /Type /Catalog /Big 3 0 R >>");
  PdfObject* array = nullptr;
  ASSERT_EQ(d.doc->LoadObject(3, &array), S_OK);
  ASSERT_EQ(array->RawType(), kPdfArray);
  EXPECT_EQ(array->ArrayCount(), 17u);
  array->Release();
}

// Strings left open in hostile files: each parse would read up to the end of the file, so the bytes
// parses read again are bounded by the scan's budget, after which a value may not reach the next header;
// the object after the hostile part is still found whole.
TEST(RepairLimits, StringsLeftOpenStayBounded) {
  const int kHeaders = 20000;
  std::string lines, oneLine, closedLater;
  for (int n = 1; n <= kHeaders; ++n) {
    lines += std::to_string(n) + " 0 obj\n(\n";
    oneLine += std::to_string(n) + " 0 obj (";
    closedLater += std::to_string(n) + " 0 obj\n(a(b\nendobj\n";
  }
  closedLater += std::string(2 * kHeaders, ')') + "\n";
  const std::string tail = std::to_string(kHeaders + 1) + " 0 obj\n<< /K 1 >>\nendobj\n";
  struct Case {
    const char* name;
    const std::string& body;
    bool everyHeader;  // each header is recorded (the others are lines a string left open ran over)
  };
  for (const Case& c : {Case{"on lines", lines, true}, Case{"on one line", oneLine, false},
                        Case{"closed at the end", closedLater, true}}) {
    SCOPED_TRACE(c.name);
    const std::string text = "%PDF-1.4\n" + c.body + "\n" + tail;
    // What the scan reads of the same file without the strings bounds what it reads with them, beside
    // what the budget pays.
    std::string plain = text;
    std::replace_if(plain.begin(), plain.end(), [](char b) { return b == '(' || b == ')'; }, ' ');
    int64_t read = 0;
    int64_t plainRead = 0;
    const std::string records = ObjectRecords(text, &read, true);
    ObjectRecords(plain, &plainRead);
    const int64_t size = static_cast<int64_t>(text.size());
    EXPECT_LE(read, 2 * plainRead + ScanBudget::For(size));
    const std::string last = std::to_string(kHeaders + 1) + "@" + std::to_string(text.find(tail));
    EXPECT_EQ(records.substr(records.rfind(' ') + 1), last);
    if (c.everyHeader) {
      EXPECT_EQ(std::count(records.begin(), records.end(), '@'), kHeaders + 1);
    }
  }
}

// Tables that name an object the word walk missed (its header glued to a word before it), each a
// section of its own: the object is classified once, however many sections name its offset, and where
// they name offsets inside its value (headers glued there too) what is read again stays within the
// budget. Object 3 holds a large array.
TEST(RepairLimits, OffsetsNamedAgainAreClassifiedOnce) {
  constexpr int kIntegers = 200000;  // 1.2 MB
  struct Case {
    const char* name;
    int sections;
    int inner;  // headers glued inside the array, each named by a section of its own
  };
  auto make = [&](const Case& c, size_t& arrayAt) {
    std::string text = "%PDF-1.4\n";
    const size_t one = text.size();
    text += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /X 3 0 R >>\nendobj\n";
    const size_t two = text.size();
    text += "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\nx";
    const size_t three = text.size();
    text += "3 0 obj\n[";
    arrayAt = text.size() - 1;
    std::vector<size_t> inner;
    for (int i = 0; i < kIntegers; ++i) {
      if (c.inner > 0 && i % (kIntegers / c.inner) == kIntegers / c.inner / 2) {
        inner.push_back(text.size() + 1);
        text += "x" + std::to_string(10 + inner.size()) + " 0 obj ";
      }
      text += "12345 ";
    }
    text += "]\nendobj\n";
    char row[24];
    size_t last = 0;
    auto section = [&](uint32_t first, const std::vector<size_t>& offsets) {
      last = text.size();
      text += "xref\n0 1\n0000000000 65535 f \n" + std::to_string(first) + " " + std::to_string(offsets.size()) + "\n";
      for (size_t offset : offsets) {
        std::snprintf(row, sizeof row, "%010zu 00000 n \n", offset);
        text += row;
      }
      text += "trailer\n<< /Size 4 /Root 1 0 R >>\n";
    };
    for (int i = 0; i < c.sections; ++i) section(1, {one, two, three});
    for (size_t k = 0; k < inner.size(); ++k) section(static_cast<uint32_t>(11 + k), {inner[k]});
    // startxref off by one: the file is repaired.
    return text + "startxref\n" + std::to_string(last + 1) + "\n%%EOF\n";
  };
  const Case once{"one section", 1, 0};
  size_t arrayAt = 0;
  const std::string single = make(once, arrayAt);
  int64_t singleRead = 0;
  ObjectRecords(single, &singleRead);
  const int64_t value = kIntegers * 6;
  for (const Case& c : {Case{"three hundred sections", 300, 0}, Case{"headers inside the value", 1, 300},
                        Case{"both", 300, 300}}) {
    SCOPED_TRACE(c.name);
    const std::string text = make(c, arrayAt);
    int64_t read = 0;
    const std::string records = ObjectRecords(text, &read);
    const std::string three = "3@" + std::to_string(text.find("3 0 obj"));
    EXPECT_EQ(records.find(three), records.rfind(three)) << "object 3 recorded twice";
    EXPECT_NE(records.find(three), std::string::npos) << records.substr(0, 200);
    const int64_t size = static_cast<int64_t>(text.size());
    if (c.inner == 0) {
      // The sections add their own reading (in blocks); the value is not read again for each.
      EXPECT_LT(read - singleRead, value + c.sections * (int64_t{64} << 10));
    } else {
      EXPECT_LE(read, 2 * singleRead + ScanBudget::For(size));
    }
    OpenedDocument d(text);
    ASSERT_EQ(d.status, S_OK);
    PdfObject* array = nullptr;
    ASSERT_EQ(d.doc->LoadObject(3, &array), S_OK);
    ASSERT_EQ(array->RawType(), kPdfArray);
    EXPECT_GE(array->ArrayCount(), static_cast<uint32_t>(kIntegers));
    array->Release();
  }
}

}  // namespace repair_strings
}  // namespace qk::pdf
