// Repair of files whose only damage is their cross-reference data: a damaged file reads as its intact form,
// the latest revision's objects under the same numbers. Comments that quote the file's structure,
// incremental updates, and stream extents that only the other objects tell.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pdf/document/PdfFileBuilder.h"
#include "pdf/document/PdfWriter.h"
#include "support/TempFolder.h"

namespace qk::pdf {
namespace repair_reading {

using test::OpenedDocument;
using test::Rng;

// One revision: objects by number with their bodies (what stands between "n 0 obj" and "endobj").
using Revision = std::vector<std::pair<int, std::string>>;

// A stream object's body: its dictionary (Length given, or the data's size) and its data.
std::string StreamBody(const std::string& dictionary, const std::string& data, const std::string& eol = "\n") {
  std::string d = dictionary;
  if (d.find("/Length") == std::string::npos) d = d.substr(0, d.size() - 2) + "/Length " + std::to_string(data.size()) + " >>";
  return d + eol + "stream\n" + data + "\nendstream";
}

// How a revision's cross-reference section is written: a classic table, a cross-reference stream, or
// both (a classic table whose trailer names a stream of the entries packed in an object stream by /XRefStm).
enum SectionKind { kClassicTable, kXrefStream, kHybrid };

struct Form {
  SectionKind kind = kClassicTable;
  std::vector<int> packed;  // the revision's objects written in its object stream (not with a classic table alone)
};

// A file of revisions, each closed by a section of its own objects and a trailer naming the one before;
// line ends eol inside the objects.
struct Built {
  std::string text;
  std::vector<size_t> tables;  // where each revision's section stands (its "xref", or its stream's header)
  // What "tables removed" takes out, in file order: the rows of classic tables (their trailers stay) and
  // whole cross-reference streams.
  std::vector<std::pair<size_t, size_t>> cutouts;
  // The last revision's extent: where it starts, its objects (whole, with their "endobj"), its sections
  // (up to its "startxref"), and its "%%EOF".
  size_t lastStart = 0;
  std::vector<std::pair<size_t, size_t>> lastObjects;
  std::vector<std::pair<size_t, size_t>> lastSections;
  size_t lastEof = 0;
  size_t cut = std::string::npos;  // where "an update cut short" ends the file
};

// A cross-reference stream row of widths 1 4 2.
std::string XrefRow(int type, uint64_t field, uint32_t index) {
  std::string row(7, '\0');
  row[0] = static_cast<char>(type);
  for (int k = 0; k < 4; ++k) row[1 + k] = static_cast<char>(field >> (8 * (3 - k)));
  row[5] = static_cast<char>(index >> 8);
  row[6] = static_cast<char>(index);
  return row;
}

// headers and afters replace an object's "n 0 obj" and add text after its "endobj"; forms give each
// revision's section (classic tables where they give none). Revision v's object stream is 500 + 2v, its
// cross-reference stream 501 + 2v.
Built Build(const std::vector<Revision>& revisions, const std::string& eol = "\n",
            const std::map<int, std::string>& headers = {}, const std::map<int, std::string>& afters = {},
            const std::vector<Form>& forms = {}) {
  Built b;
  b.text = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  int size = 1;
  for (size_t v = 0; v < revisions.size(); ++v) {
    const Form form = v < forms.size() ? forms[v] : Form{};
    const Revision& r = revisions[v];
    b.lastStart = b.text.size();
    b.lastObjects.clear();
    b.lastSections.clear();
    std::map<int, size_t> offsets;
    std::map<int, uint32_t> members;
    std::string pairs, bodies;
    auto write = [&](int n, const std::string& header, const std::string& body, const std::string& after) {
      offsets[n] = b.text.size();
      b.text += header + eol + body + eol + "endobj" + after;
      b.lastObjects.push_back({offsets[n], b.text.size()});
      b.text += eol;
      size = std::max(size, n + 1);
    };
    for (const auto& [n, body] : r) {
      if (form.kind != kClassicTable && std::count(form.packed.begin(), form.packed.end(), n)) {
        members[n] = static_cast<uint32_t>(members.size());
        pairs += std::to_string(n) + " " + std::to_string(bodies.size()) + " ";
        bodies += body + " ";
        size = std::max(size, n + 1);
        continue;
      }
      const auto header = headers.find(n);
      const auto after = afters.find(n);
      write(n, header != headers.end() ? header->second : std::to_string(n) + " 0 obj", body,
            after != afters.end() ? after->second : "");
    }
    const int objStm = 500 + 2 * static_cast<int>(v);
    const int xrefNumber = objStm + 1;
    if (!members.empty())
      write(objStm, std::to_string(objStm) + " 0 obj",
            StreamBody("<< /Type /ObjStm /N " + std::to_string(members.size()) + " /First " +
                           std::to_string(pairs.size()) + " >>",
                       pairs + bodies, eol),
            "");
    if (form.kind != kClassicTable) size = std::max(size, xrefNumber + 1);
    std::string keys = "/Size " + std::to_string(size) + " /Root 1 0 R";
    if (!b.tables.empty()) keys += " /Prev " + std::to_string(b.tables.back());
    size_t section = 0;
    size_t stream = 0;
    if (form.kind != kClassicTable) {
      // The stream lists the packed objects; alone, every object of the revision and itself too.
      stream = b.text.size();
      std::map<int, std::string> rows;
      for (const auto& [n, index] : members) rows[n] = XrefRow(2, static_cast<uint64_t>(objStm), index);
      if (form.kind == kXrefStream) {
        for (const auto& [n, at] : offsets) rows[n] = XrefRow(1, at, 0);
        rows[xrefNumber] = XrefRow(1, stream, 0);
        if (b.tables.empty()) rows[0] = XrefRow(0, 0, 0xFFFF);
      }
      std::string index, data;
      for (auto it = rows.begin(); it != rows.end();) {
        auto end = it;
        int count = 0;
        while (end != rows.end() && end->first == it->first + count) ++end, ++count;
        index += std::to_string(it->first) + " " + std::to_string(count) + " ";
        for (; it != end; ++it) data += it->second;
      }
      const std::string dictionary = "<< /Type /XRef /W [1 4 2] /Index [" + index + "] " +
                                     (form.kind == kXrefStream ? keys : "/Size " + std::to_string(size)) + " >>";
      b.text += std::to_string(xrefNumber) + " 0 obj" + eol + StreamBody(dictionary, data, eol) + eol + "endobj" + eol;
      b.cutouts.push_back({stream, b.text.size()});
      b.lastSections.push_back({stream, b.text.size()});
      section = stream;
      if (form.kind == kHybrid) offsets[xrefNumber] = stream;
    }
    if (form.kind != kXrefStream) {
      section = b.text.size();
      b.text += "xref\n";
      if (b.tables.empty()) b.text += "0 1\n0000000000 65535 f \n";
      for (auto it = offsets.begin(); it != offsets.end();) {
        auto end = it;
        int count = 0;
        while (end != offsets.end() && end->first == it->first + count) ++end, ++count;
        b.text += std::to_string(it->first) + " " + std::to_string(count) + "\n";
        for (; it != end; ++it) {
          char row[24];
          std::snprintf(row, sizeof row, "%010zu 00000 n \n", it->second);
          b.text += row;
        }
      }
      b.cutouts.push_back({section, b.text.size()});
      b.text += "trailer\n<< " + keys + (form.kind == kHybrid ? " /XRefStm " + std::to_string(stream) : "") + " >>\n";
      b.lastSections.push_back({section, b.text.size()});
    }
    b.text += "startxref\n" + std::to_string(section) + "\n";
    b.lastEof = b.text.size();
    b.text += "%%EOF\n";
    b.tables.push_back(section);
  }
  return b;
}

enum Damage { kWrongStartxref, kTablesRemoved, kLfToCrLf, kLfToCr, kBytesBeforeHeader, kCutShort, kDamageCount };
const char* const kDamageNames[] = {"wrong startxref", "tables removed", "LF to CRLF", "LF to CR",
                                    "bytes before the header", "update cut short"};

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

std::string Damaged(const Built& b, Damage damage) {
  std::string text = b.text;
  switch (damage) {
    case kWrongStartxref: {
      const size_t at = text.rfind("startxref\n") + 10;
      return text.replace(at, text.find('\n', at) - at, "0");
    }
    case kTablesRemoved: {
      // Each table goes, its trailer stays; a cross-reference stream goes whole.
      for (size_t i = b.cutouts.size(); i-- > 0;)
        text.erase(b.cutouts[i].first, b.cutouts[i].second - b.cutouts[i].first);
      for (size_t i = b.cutouts.empty() ? b.tables.size() : 0; i-- > 0;) {
        const size_t at = b.tables[i];
        text.erase(at, text.find("trailer", at) - at);
      }
      return text;
    }
    case kLfToCrLf: return Replaced(text, "\n", "\r\n");
    case kLfToCr: return Replaced(text, "\n", "\r");
    case kCutShort: return text.substr(0, b.cut);
    default: return "garbage before the header\n" + text;
  }
}

// Every object's value from 1 to count, and the data of the streams.
std::string Reading(OpenedDocument& d, int count) {
  std::string out;
  for (int n = 1; n <= count; ++n) {
    const std::string v = d.Value(static_cast<uint32_t>(n));
    out += std::to_string(n) + ": " + v + "\n";
    if (v.size() > 7 && v.compare(v.size() - 7, 7, " stream") == 0)
      out += "  data: " + test::StreamData(d.doc, static_cast<uint32_t>(n)) + "\n";
  }
  return out;
}

// The damaged forms given read as the intact file: the count of those that do not.
int ExpectReadsAsIntact(const Built& b, int count, std::initializer_list<Damage> damages, const std::string& name) {
  OpenedDocument intact(b.text);
  EXPECT_EQ(intact.status, S_OK) << name;
  const std::string expected = Reading(intact, count);
  int failed = 0;
  for (Damage damage : damages) {
    OpenedDocument d(Damaged(b, damage));
    const std::string got = SUCCEEDED(d.status) ? Reading(d, count) : "does not open";
    EXPECT_EQ(got, expected) << name << ", " << kDamageNames[damage] << "\n" << d.text;
    failed += got != expected;
  }
  return failed;
}

// The page's objects: catalog 1, page tree 2, page 3, contents 4.
Revision PageObjects(const std::string& mediaBox = "200") {
  return {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
          {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
          {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + mediaBox + " " + mediaBox + "] /Contents 4 0 R >>"},
          {4, StreamBody("<< >>", "0 0 m 10 10 l S")}};
}

// A comment runs to its line end wherever it stands, and nothing in it is structure: headers, keywords
// and whole objects quoted in comments at every place the syntax allows one define nothing.
TEST(RepairComments, CommentsHoldNoStructure) {
  const char* const comments[] = {
      "% 2 0 obj",
      "% page tree follows; the catalog was 1 0 obj",
      "%1 0 obj << /Type /Catalog /Pages 9 0 R >> endobj",
      "% endobj 3 0 obj 7",
      "%trailer << /Root 3 0 R >>",
      "% xref 0 1 0000000000 65535 f",
      "% startxref 0",
      "% stream",
      "% endstream endobj 4 0 obj (x)",
      "%%EOF 2 0 obj 5 endobj",
  };
  // Where the comment stands; {} marks it.
  const char* const places[] = {
      "between objects",  "after obj", "inside a dictionary", "inside an array", "before endobj",
      "after endobj",     "before stream", "between a header's words",
  };
  const char* const eols[] = {"\n", "\r\n", "\r"};
  int files = 0;
  for (const char* comment : comments) {
    for (size_t place = 0; place < std::size(places); ++place) {
      for (const char* eol : eols) {
        const std::string e = eol;
        const std::string c = comment + e;
        Revision objects = PageObjects();
        std::string& pages = objects[1].second;
        std::string& page = objects[2].second;
        std::string& contents = objects[3].second;
        std::map<int, std::string> headers, afters;
        switch (place) {
          case 0: afters[1] = e + comment; break;
          case 1: pages = c + pages; break;
          case 2: pages = "<< /Type /Pages " + c + "/Kids [3 0 R] /Count 1 >>"; break;
          case 3: pages = "<< /Type /Pages /Kids [3 " + c + "0 R] /Count 1 >>"; break;
          case 4: page += " " + std::string(comment); break;
          case 5: afters[2] = " " + std::string(comment); break;
          case 6: contents = "<< /Length 15 >> " + c + "stream\n0 0 m 10 10 l S\nendstream"; break;
          default: headers[3] = "3 " + c + "0 obj"; break;
        }
        const Built b = Build({objects}, e, headers, afters);
        ++files;
        ExpectReadsAsIntact(b, 4, {kWrongStartxref, kTablesRemoved}, std::string(places[place]) + ": " + comment);
      }
    }
  }
  EXPECT_EQ(files, 240);
}

constexpr uint64_t kUpdateFiles = test::GeneratedCount(600, 60);

// A file of one to four updates, each redefining some of the page's objects and adding others, reads
// as its last revision whatever became of its tables.
TEST(RepairUpdates, LastRevisionWins) {
  int failed = 0;
  for (uint64_t seed = 1; seed <= kUpdateFiles && failed < 4; ++seed) {
    Rng r(seed);
    std::vector<Revision> revisions{PageObjects(std::to_string(100 + r.Below(100)))};
    int highest = 4;
    const uint32_t updates = 1 + r.Below(4);
    for (uint32_t u = 0; u < updates; ++u) {
      Revision update;
      const std::string box = std::to_string(200 + 100 * u + r.Below(50));
      switch (r.Below(4)) {
        case 0:
          update.push_back({3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + box + " " + box +
                                   "] /Rotate 90 /Contents 4 0 R >>"});
          break;
        case 1: update.push_back({4, StreamBody("<< >>", "q " + box + " w Q")}); break;
        case 2:
          ++highest;
          update.push_back({highest, "(added in update " + std::to_string(u) + ")"});
          update.push_back({1, "<< /Type /Catalog /Pages 2 0 R /Extra " + std::to_string(highest) + " 0 R >>"});
          break;
        default:
          update.push_back({2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /Rotate " + std::to_string(90 * (u % 4)) + " >>"});
          update.push_back({3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + box + " " + box + "] >>"});
          break;
      }
      if (r.Below(2)) std::swap(update.front(), update.back());
      revisions.push_back(update);
    }
    const Built b = Build(revisions);
    failed += ExpectReadsAsIntact(b, highest, {kWrongStartxref, kTablesRemoved, kLfToCrLf, kLfToCr, kBytesBeforeHeader},
                                  "seed " + std::to_string(seed)) > 0;
  }
}

// An update that leaves the page tree without pages (its Kids empty, or pages removed) is still the
// document's last revision: a document of no pages, not a broken candidate.
TEST(RepairUpdates, LastRevisionWithoutPagesWins) {
  for (const char* pages : {"<< /Type /Pages /Kids [] /Count 0 >>", "<< /Type /Pages /Kids [ ] /Count 0 /U 1 >>"}) {
    for (bool more : {false, true}) {
      Revision update{{2, pages}};
      if (more) update.push_back({4, StreamBody("<< >>", "q 300 w Q")});
      const Built b = Build({PageObjects(), update});
      ExpectReadsAsIntact(b, 4, {kWrongStartxref, kTablesRemoved, kLfToCrLf, kBytesBeforeHeader}, pages);
    }
  }
}

// A later definition that is really broken (its string ran over the objects after it, or it holds no
// value) does not replace a whole earlier one; the rest of its update is still read.
TEST(RepairUpdates, BrokenLaterDefinitionFallsBack) {
  const std::string page = "<< /Contents 4 0 R /MediaBox [0 0 200 200] /Parent 2 0 R /Type /Page >>";
  const std::pair<const char*, std::string> broken[] = {
      {"a string left open", "<< /Type /Page /Parent 2 0 R /T (open"},
      {"no value", ">> ]"},
  };
  for (const auto& [name, body] : broken) {
    SCOPED_TRACE(name);
    const Built b = Build({PageObjects(), {{3, body}, {5, "(five)"}}});
    for (Damage damage : {kWrongStartxref, kTablesRemoved}) {
      OpenedDocument d(Damaged(b, damage));
      ASSERT_TRUE(SUCCEEDED(d.status)) << kDamageNames[damage];
      EXPECT_EQ(d.Value(3), page) << kDamageNames[damage];
      EXPECT_EQ(d.Value(5), "(five)") << kDamageNames[damage];
    }
  }
}

constexpr uint64_t kTrailerFiles = test::GeneratedCount(300, 40);

// A trailer entry as the tests compare it: references by number, other values as they read.
std::string EntryText(PdfObject* v) {
  if (!v) return "-";
  if (v->IsIndirectObject() || v->RawType() == kPdfReference) return std::to_string(v->ObjectNumber()) + " R";
  return ValueText(v, false);
}

// The repaired trailer takes each key from the newest trailer that names it, whatever revision that is,
// Size as the largest, and none of what describes only its own section. Files of up to 120 updates whose
// trailers repeat the one before, vary, or name a key once; the last startxref is wrong.
TEST(RepairUpdates, RepairedTrailerTakesEachKeyFromTheNewestTrailerNamingIt) {
  struct Key {
    const char* name;
    std::vector<std::string> values;
    bool merged;
  };
  const Key keys[] = {{"Info", {"5 0 R", "6 0 R"}, true},
                      {"ID", {"[(a1) (b1)]", "[(a2) (b2)]"}, true},
                      {"Extra", {"/A", "/B", "7", "[/A 7]"}, true},
                      {"W", {"[1 2 1]"}, false},
                      {"Index", {"[0 7]"}, false},
                      {"Type", {"/XRef"}, false},
                      {"Length", {"12"}, false}};
  for (uint64_t seed = 1; seed <= kTrailerFiles; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng r(seed);
    std::string text = "%PDF-1.7\n";
    std::map<std::string, std::string> newest;
    int64_t size = -1;
    size_t previous = 0;
    std::string extra;
    const uint32_t revisions = 1 + r.Below(r.Below(2) ? 120 : 5);
    for (uint32_t v = 0; v < revisions; ++v) {
      std::map<int, size_t> offsets;
      auto object = [&](int n, const std::string& body) {
        offsets[n] = text.size();
        text += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
      };
      if (v == 0) {
        object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        object(5, "<< /Title (five) >>");
        object(6, "<< /Title (six) >>");
      }
      object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Rotate " + std::to_string(90 * (v % 4)) + " >>");
      const size_t at = text.size();
      text += "xref\n";
      if (v == 0) text += "0 1\n0000000000 65535 f \n";
      for (const auto& [n, offset] : offsets) {
        char row[48];
        std::snprintf(row, sizeof row, "%d 1\n%010zu 00000 n \n", n, offset);
        text += row;
      }
      // Mostly the keys of the trailer before, else a new choice of them.
      if (v == 0 || r.Below(3) == 0) {
        extra.clear();
        for (const Key& k : keys)
          if (r.Below(3) == 0) extra += " /" + std::string(k.name) + " " + k.values[r.Below(static_cast<uint32_t>(k.values.size()))];
      }
      std::string trailer = "/Root 1 0 R" + extra;
      if (r.Below(4) != 0) {
        const int64_t own = 7 + r.Below(4);
        size = std::max(size, own);
        trailer = "/Size " + std::to_string(own) + " " + trailer;
      }
      if (v > 0) trailer += " /Prev " + std::to_string(previous);
      for (const Key& k : keys) {
        const size_t named = extra.find(" /" + std::string(k.name) + " ");
        if (named == std::string::npos || !k.merged) continue;
        const size_t from = named + 2 + std::strlen(k.name) + 1;
        const size_t to = extra.find(" /", from + 1);
        std::string value = extra.substr(from, to == std::string::npos ? std::string::npos : to - from);
        if (value.size() > 2 && value.compare(value.size() - 2, 2, " R") == 0) value = value.substr(0, value.find(' ')) + " R";
        newest[k.name] = value;
      }
      const bool last = v + 1 == revisions;
      text += "trailer\n<< " + trailer + " >>\nstartxref\n" + std::to_string(last ? 3 : at) + "\n%%EOF\n";
      previous = at;
    }
    OpenedDocument d(text);
    ASSERT_TRUE(SUCCEEDED(d.status));
    EXPECT_EQ(d.Value(3).find("/Rotate " + std::to_string(90 * ((revisions - 1) % 4))) != std::string::npos, true);
    PdfObject* trailer = d.doc->GetTrailer();
    ASSERT_NE(trailer, nullptr);
    for (const Key& k : keys) {
      PdfObject* value = nullptr;
      for (uint32_t i = 0; i < trailer->DictCount(); ++i)
        if (std::string(trailer->KeyAt(i).Bytes()) == k.name) value = trailer->ValueAt(i);
      const auto want = newest.find(k.name);
      EXPECT_EQ(EntryText(value), want == newest.end() ? "-" : want->second) << k.name;
    }
    EXPECT_EQ(EntryText(trailer->FindEntry(PdfAtoms::Size)), size < 0 ? "-" : std::to_string(size));
    EXPECT_EQ(EntryText(trailer->FindEntry(PdfAtoms::Root)), "1 R");
    EXPECT_EQ(trailer->FindEntry(PdfAtoms::Prev), nullptr);
    trailer->Release();
  }
}

// Sets the Length written as "/Length 99999" at the first mark after from to the distance from the data
// after its "stream" line to the "endstream" at or after to; the text keeps its size.
void PatchLength(std::string& text, size_t from, size_t to) {
  const size_t mark = text.find("/Length 99999", from);
  const size_t data = text.find("stream\n", mark) + 7;
  const size_t end = text.find("\nendstream", to);
  char digits[8];
  std::snprintf(digits, sizeof digits, "%05zu", end - data);
  text.replace(mark + 8, 5, digits);
}

// The catalog names the attachments given (file specifications 100 + i, their files 200 + i).
Revision AttachmentCatalog(int count) {
  std::string names, specs;
  Revision r{{1, ""}, {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"}};
  for (int i = 0; i < count; ++i) {
    names += "(a" + std::to_string(i) + ") " + std::to_string(100 + i) + " 0 R ";
    r.push_back({100 + i, "<< /Type /Filespec /F (a" + std::to_string(i) + ") /EF << /F " + std::to_string(200 + i) +
                              " 0 R >> >>"});
  }
  r[0].second = "<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles << /Names [" + names + "] >> >> >>";
  return r;
}

// Stream extents that only the other objects tell: attachments whose Length names an object, holding
// text that looks like the file's structure.
TEST(RepairStreamExtents, AttachmentsReadAsIntact) {
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>";
  const std::string contents = StreamBody("<< >>", "0 0 m 100 100 l S");
  int files = 0;
  // An attachment whose text ends with a string opened, the objects after it on its "endstream" line.
  for (const char* tail : {"9 0 obj (\n", "9 0 obj (", "x 9 0 obj (a\n(b\n"}) {
    Revision r = AttachmentCatalog(1);
    const std::string data = std::string("notes\n") + tail;
    r.push_back({200, StreamBody("<< /Type /EmbeddedFile /Length 6 0 R >>", data)});
    r.push_back({6, std::to_string(data.size())});
    r.push_back({3, page});
    r.push_back({4, StreamBody("<< /Length 21 >>", "0 0 m 100 100 l S % )")});
    ++files;
    ExpectReadsAsIntact(Build({r}, " "), 300, {kWrongStartxref, kTablesRemoved}, std::string("open string: ") + tail);
  }
  // Text that looks like a stream whose direct Length reaches a later "endstream", over the attachment's
  // own Length after it and the objects between.
  for (const char* header : {"3 0 obj << /Length 99999 >> stream\n", "77 0 obj << /Length 99999 >>\nstream\n"}) {
    Revision r = AttachmentCatalog(1);
    const std::string data = header;
    r.push_back({200, StreamBody("<< /Type /EmbeddedFile /Length 6 0 R >>", data)});
    r.push_back({6, std::to_string(data.size())});
    r.push_back({3, page});
    r.push_back({4, contents});
    Built b = Build({r});
    PatchLength(b.text, b.text.find("200 0 obj"), b.text.find("\n4 0 obj"));
    ++files;
    ExpectReadsAsIntact(b, 300, {kWrongStartxref, kTablesRemoved}, std::string("fake stream: ") + header);
  }
  // An attached file that defines the Length's number in each of its revisions, the Length before it.
  for (int updates = 1; updates <= 6; ++updates) {
    std::vector<Revision> inner{{{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, "<< /Type /Pages /Kids [] /Count 0 >>"},
                                 {6, "1"}}};
    for (int u = 0; u < updates; ++u) inner.push_back({{6, std::to_string(10 + u)}});
    const std::string attached = Build(inner).text;
    Revision r = AttachmentCatalog(1);
    r.push_back({6, std::to_string(attached.size())});
    r.push_back({200, StreamBody("<< /Type /EmbeddedFile /Length 6 0 R >>", attached)});
    r.push_back({3, page});
    r.push_back({4, contents});
    ++files;
    ExpectReadsAsIntact(Build({r}), 300, {kWrongStartxref, kTablesRemoved},
                        "attached file of " + std::to_string(updates) + " updates");
  }
  // A chain of attachments: the text of each holds a stream header whose Length reaches the "endstream"
  // of the form after it, over the next attachment's Length, so each is known whole only once the one
  // before is.
  for (int links = 1; links <= 6; ++links) {
    Revision r = AttachmentCatalog(links);
    // Each Length but the first stands right after the attachment before its own, inside what the
    // fake stream there takes in.
    auto text = [](int i) { return "text of attachment " + std::to_string(i) + "\n77 0 obj << /Length 99999 >> stream\n"; };
    r.push_back({300, std::to_string(text(0).size())});
    for (int i = 0; i < links; ++i) {
      r.push_back({200 + i, StreamBody("<< /Type /EmbeddedFile /Length " + std::to_string(300 + i) + " 0 R >>", text(i))});
      if (i + 1 < links) r.push_back({301 + i, std::to_string(text(i + 1).size())});
      r.push_back({400 + i, StreamBody("<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] >>", "0 g")});
    }
    r.push_back({3, page});
    r.push_back({4, contents});
    Built b = Build({r});
    for (int i = 0; i < links; ++i) {
      const size_t at = b.text.find(std::to_string(200 + i) + " 0 obj");
      const size_t next = i + 1 < links ? b.text.find(std::to_string(400 + i) + " 0 obj") : b.text.find("\n4 0 obj");
      PatchLength(b.text, at, b.text.find("\nendstream", next) - 1);
    }
    ++files;
    ExpectReadsAsIntact(b, 500, {kWrongStartxref, kTablesRemoved}, "chain of " + std::to_string(links));
  }
  EXPECT_EQ(files, 17);
}

std::string ReadingOf(OpenedDocument& d, const std::vector<int>& numbers);

// A file whose objects after the first plain ones are packed in an object stream, with a cross-reference
// stream (no filters); tables holds where that stream's object stands. cipher, when given, turns the object
// stream's data into what is stored (encrypted for its number); trailer adds to the trailer's entries.
Built BuildPacked(const Revision& plain, const Revision& packed,
                  const std::function<std::string(int, const std::string&)>& cipher = nullptr,
                  const std::string& trailer = "") {
  Built b;
  b.text = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
  std::map<int, size_t> offsets;
  int highest = 0;
  for (const auto& [n, body] : plain) {
    offsets[n] = b.text.size();
    b.text += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    highest = std::max(highest, n);
  }
  for (const auto& [n, body] : packed) highest = std::max(highest, n);
  const int objStm = highest + 1;
  const int xref = highest + 2;
  std::string pairs, bodies;
  std::map<int, int> members;
  for (const auto& [n, body] : packed) {
    members[n] = static_cast<int>(members.size());
    pairs += std::to_string(n) + " " + std::to_string(bodies.size()) + " ";
    bodies += body + " ";
  }
  offsets[objStm] = b.text.size();
  b.text += std::to_string(objStm) + " 0 obj\n" +
            StreamBody("<< /Type /ObjStm /N " + std::to_string(packed.size()) + " /First " +
                           std::to_string(pairs.size()) + " >>",
                       cipher ? cipher(objStm, pairs + bodies) : pairs + bodies) +
            "\nendobj\n";
  offsets[xref] = b.text.size();
  std::string rows;
  for (int n = 0; n <= xref; ++n) {
    uint8_t row[7] = {0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (offsets.count(n)) {
      row[0] = 1;
      for (int k = 0; k < 4; ++k) row[1 + k] = static_cast<uint8_t>(offsets[n] >> (8 * (3 - k)));
      row[5] = row[6] = 0;
    } else if (members.count(n)) {
      row[0] = 2;
      for (int k = 0; k < 4; ++k) row[1 + k] = static_cast<uint8_t>(objStm >> (8 * (3 - k)));
      row[5] = 0;
      row[6] = static_cast<uint8_t>(members[n]);
    }
    rows.append(reinterpret_cast<const char*>(row), 7);
  }
  b.tables.push_back(offsets[xref]);
  b.text += std::to_string(xref) + " 0 obj\n" +
            StreamBody("<< /Type /XRef /Size " + std::to_string(xref + 1) + " /W [1 4 2] /Root 1 0 R" +
                           (trailer.empty() ? "" : " " + trailer) + " >>",
                       rows) +
            "\nendobj\nstartxref\n" + std::to_string(offsets[xref]) + "\n%%EOF\n";
  return b;
}

// An attachment whose Length is kept in an object stream: what its data quote (a whole attached file,
// headers of the document's own numbers) defines nothing.
TEST(RepairStreamExtents, LengthInObjectStream) {
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>";
  const std::string attachedFile =
      Build({{{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
              {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] >>"}}})
          .text;
  const std::string datas[] = {
      attachedFile,
      "quoted\n1 0 obj << /Type /Catalog /Pages 9 0 R >> endobj\n2 0 obj\n",
      "3 0 obj << /Type /Page >> endobj 4 0 obj (x) endobj",
  };
  int files = 0;
  for (const std::string& data : datas) {
    for (bool attachmentFirst : {true, false}) {
      Revision plain = AttachmentCatalog(1);
      plain.push_back({3, page});
      plain.push_back({4, StreamBody("<< >>", "0 0 m 100 100 l S")});
      const std::pair<int, std::string> attachment{
          200, StreamBody("<< /Type /EmbeddedFile /Length 6 0 R >>", data)};
      plain.insert(attachmentFirst ? plain.begin() + 2 : plain.end(), attachment);
      const Built b = BuildPacked(plain, {{6, std::to_string(data.size())}, {7, "(packed)"}});
      ++files;
      OpenedDocument intact(b.text);
      ASSERT_EQ(intact.status, S_OK);
      const std::vector<int> numbers{1, 2, 3, 4, 6, 7, 100, 200};
      const std::string expected = ReadingOf(intact, numbers);
      for (Damage damage : {kWrongStartxref, kBytesBeforeHeader, kTablesRemoved}) {
        OpenedDocument d(Damaged(b, damage));
        EXPECT_EQ(SUCCEEDED(d.status) ? ReadingOf(d, numbers) : "does not open", expected)
            << "data " << files << ", " << kDamageNames[damage] << "\n" << d.text;
      }
    }
  }
  EXPECT_EQ(files, 6);
}

std::string QuotedStructure(Rng& r);

constexpr uint64_t kPackedLengthFiles = test::GeneratedCount(600, 60);

// Attachments whose Lengths are kept in an object stream, their data quoting "endstream" (an attached PDF
// file with streams, text with "endstream" on a line of its own or inside one) and headers of the
// document's numbers: the Length is read from the object stream before the data's extent is fixed, so
// that the data run to their own "endstream" and what they quote defines nothing.
TEST(RepairStreamExtents, LengthInObjectStreamWithDataQuotingEndstream) {
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>";
  int failed = 0;
  for (uint64_t seed = 1; seed <= kPackedLengthFiles && failed < 4; ++seed) {
    Rng r(seed);
    const int attachments = 1 + static_cast<int>(r.Below(3));
    Revision plain = AttachmentCatalog(attachments);
    plain.push_back({3, page});
    plain.push_back({4, StreamBody("<< >>", "0 0 m 100 100 l S")});
    Revision packed{{7, "(packed)"}};
    std::vector<int> numbers{1, 2, 3, 4, 7};
    for (int i = 0; i < attachments; ++i) {
      std::string data;
      switch (r.Below(4)) {
        case 0: {
          Revision inner{{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                         {3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>"},
                         {4, StreamBody("<< >>", "q " + std::to_string(seed) + " w Q")}};
          std::vector<Revision> revisions{inner};
          for (uint32_t u = r.Below(3); u > 0; --u) revisions.push_back({{4, StreamBody("<< >>", "0 g")}});
          data = Build(revisions).text;
          break;
        }
        case 1: data = "notes\nendstream\nendobj\n3 0 obj\n<< /Type /Page >>\nendobj\nmore notes"; break;
        case 2: data = "a line that says endstream endobj and 1 0 obj << >> endobj\n"; break;
        default: data = "endstream\n" + QuotedStructure(r) + "\nendstream"; break;
      }
      const int length = 20 + i;
      plain.push_back({200 + i, StreamBody("<< /Type /EmbeddedFile /Length " + std::to_string(length) + " 0 R >>", data)});
      packed.push_back({length, std::to_string(data.size())});
      numbers.push_back(100 + i);
      numbers.push_back(200 + i);
      numbers.push_back(length);
    }
    // The attachments before or after the page's objects, the object stream after them all.
    for (size_t k = plain.size(); k > 3; --k) std::swap(plain[k - 1], plain[2 + r.Below(static_cast<uint32_t>(k - 2))]);
    const Built b = BuildPacked(plain, packed);
    OpenedDocument intact(b.text);
    ASSERT_EQ(intact.status, S_OK);
    const std::string expected = ReadingOf(intact, numbers);
    for (Damage damage : {kWrongStartxref, kTablesRemoved, kBytesBeforeHeader}) {
      OpenedDocument d(Damaged(b, damage));
      const std::string got = SUCCEEDED(d.status) ? ReadingOf(d, numbers) : "does not open";
      if (got != expected) {
        ADD_FAILURE() << "seed " << seed << ", " << kDamageNames[damage] << "\n" << got << "against\n" << expected
                      << "\nfile:\n" << d.text;
        ++failed;
        break;
      }
    }
  }
}

// Encrypted files: the object streams are encrypted, and the scan reads them with the handler the open's
// password authenticates.
struct Encryption {
  const char* name;
  int version;
  int revision;
  uint32_t keyLength;
};
const Encryption kEncryptions[] = {
    {"rc4-40", 1, 2, 5}, {"rc4-128", 2, 3, 16}, {"aes-128", 4, 4, 16}, {"aes-256", 5, 6, 32}};
const std::string kEncryptedId = "0123456789ABCDEF";

std::string EncryptedTrailerKeys() {
  return "/Encrypt 9 0 R /ID [" + test::HexText(kEncryptedId) + " " + test::HexText(kEncryptedId) + "]";
}

// An encrypted file (user password user, owner password "owner") of a page and an attachment 200 whose
// stored data begin with quote; the attachment's Length (20) and a string (7) are packed in the object
// stream.
Built EncryptedAttachmentFile(const Encryption& e, const std::string& user, const std::string& quote) {
  StandardSecurityHandler* handler = StandardSecurityHandler::Create();
  const std::string owner = "owner";
  EXPECT_EQ(handler->SetupEncryption(e.version, e.revision, -4, true, e.keyLength,
                                     reinterpret_cast<const uint8_t*>(owner.data()), owner.size(),
                                     reinterpret_cast<const uint8_t*>(user.data()), user.size(),
                                     reinterpret_cast<const uint8_t*>(kEncryptedId.data()), kEncryptedId.size()),
            S_OK);
  auto encrypted = [&](int n, const std::string& plain) {
    return test::EncryptedFor(handler, static_cast<uint32_t>(n), plain);
  };
  // Stored bytes that begin with the quote: RC4 deciphers any bytes, AES any whole blocks (the first is
  // the IV) closed by a block of padding ciphered after them.
  std::string stored = quote;
  if (e.version >= 4) stored += std::string((16 - stored.size() % 16) % 16, '\n') + encrypted(200, "");
  const std::string name = test::HexText(encrypted(1, "a0"));
  const Revision plain{
      {1, "<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles << /Names [" + name + " 100 0 R] >> >> >>"},
      {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
      {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>"},
      {4, StreamBody("<< >>", encrypted(4, "0 0 m 100 100 l S"))},
      {9, test::EncryptDictionaryText(handler->Params())},
      {100, "<< /Type /Filespec /F " + test::HexText(encrypted(100, "a0")) + " /EF << /F 200 0 R >> >>"},
      {200, StreamBody("<< /Type /EmbeddedFile /Length 20 0 R >>", stored)}};
  const Built b = BuildPacked(plain, {{20, std::to_string(stored.size())}, {7, "(packed)"}}, encrypted,
                              EncryptedTrailerKeys());
  handler->Release();
  return b;
}

// The damage done to an encrypted file: a wrong startxref, bytes before the header, or its cross-reference
// stream removed while its trailer keys stay (as a classic trailer), for without its ID it could not be
// decrypted.
std::string EncryptedDamaged(const Built& b, Damage damage) {
  if (damage != kTablesRemoved) return Damaged(b, damage);
  std::string text = b.text;
  const size_t at = b.tables.back();
  const std::string trailer = "trailer\n<< /Root 1 0 R " + EncryptedTrailerKeys() + " >>\n";
  return text.replace(at, text.find("startxref", at) - at, trailer);
}

const Damage kEncryptedDamages[] = {kWrongStartxref, kTablesRemoved, kBytesBeforeHeader};
const std::vector<int> kEncryptedNumbers{1, 2, 3, 4, 7, 20, 100, 200};

// The attachment's stored data quote "endstream", whole objects (the Length's too) and a whole file:
// under every cipher, with the empty user password or the user password given to the open, the damaged
// file reads as its intact form.
TEST(RepairEncrypted, LengthInEncryptedObjectStreamWithDataQuotingEndstream) {
  const std::string quotes[] = {
      "endstream\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] >>\nendobj\n20 0 obj 3 endobj\n",
      "endstream endobj 1 0 obj << /Type /Catalog /Pages 9 0 R >> endobj 7 0 obj (quoted) endobj\n",
      "endstream\n" + Build({PageObjects("300")}).text,
  };
  int files = 0;
  for (const Encryption& e : kEncryptions) {
    for (const std::string& quote : quotes) {
      for (const std::string user : {"", "user"}) {
        SCOPED_TRACE(std::string(e.name) + ", quote " + std::to_string(&quote - quotes) + ", user password '" + user +
                     "'");
        const Built b = EncryptedAttachmentFile(e, user, quote);
        const std::u16string password(user.begin(), user.end());
        OpenOptions options;
        options.password = password.c_str();
        OpenedDocument intact(b.text, options);
        ASSERT_EQ(intact.status, S_OK);
        ASSERT_EQ(intact.doc->LoadState(), kLoadStateReady);
        const std::string expected = ReadingOf(intact, kEncryptedNumbers);
        ASSERT_NE(expected.find("/MediaBox [0 0 200 200]"), std::string::npos) << expected;
        ++files;
        for (Damage damage : kEncryptedDamages) {
          OpenedDocument d(EncryptedDamaged(b, damage), options);
          ASSERT_EQ(d.status, S_OK) << kDamageNames[damage];
          EXPECT_EQ(d.doc->LoadState(), kLoadStateReady) << kDamageNames[damage];
          EXPECT_EQ(ReadingOf(d, kEncryptedNumbers), expected) << kDamageNames[damage];
        }
      }
    }
  }
  EXPECT_EQ(files, 24);
}

// Without the user password (none given, or a wrong one) the damaged file opens waiting for its password
// and hands out nothing; the password given later opens it, and it reads as its intact form then too.
TEST(RepairEncrypted, PasswordNotGivenLeavesTheDocumentWaiting) {
  for (const Encryption& e : kEncryptions) {
    const Built b = EncryptedAttachmentFile(e, "user", "endstream\n3 0 obj << /Type /Page >> endobj\n");
    OpenOptions right;
    right.password = u"user";
    OpenedDocument intact(b.text, right);
    ASSERT_EQ(intact.doc->LoadState(), kLoadStateReady);
    const std::string expected = ReadingOf(intact, kEncryptedNumbers);
    for (const char16_t* given : {static_cast<const char16_t*>(nullptr), u"wrong"}) {
      for (Damage damage : kEncryptedDamages) {
        SCOPED_TRACE(std::string(e.name) + ", " + kDamageNames[damage] + (given ? ", wrong password" : ""));
        OpenOptions options;
        options.password = given;
        OpenedDocument d(EncryptedDamaged(b, damage), options);
        ASSERT_EQ(d.status, S_OK);
        EXPECT_EQ(d.doc->LoadState(), kLoadStatePassword);
        PdfObject* o = nullptr;
        EXPECT_TRUE(FAILED(d.doc->LoadObject(3, &o)));
        if (o) o->Release();
        EXPECT_EQ(d.doc->CheckPassword(u"not it"), kWrongPassword);
        EXPECT_EQ(d.doc->LoadState(), kLoadStatePassword);
        EXPECT_TRUE(SUCCEEDED(d.doc->CheckPassword(u"user")));
        EXPECT_EQ(d.doc->LoadState(), kLoadStateReady);
        EXPECT_EQ(test::StreamData(d.doc, 4), "0 0 m 100 100 l S");
        EXPECT_EQ(ReadingOf(d, kEncryptedNumbers), expected);
      }
    }
  }
}

// An encrypted file of a hundred updates (classic tables after its cross-reference stream) whose trailers
// name Encrypt and ID each, or leave them to the first revision's: with the last startxref wrong it opens
// encrypted all the same, and reads as its intact form under the password.
TEST(RepairEncrypted, ManyUpdatesKeepTheEncryptionOfTheFirstRevision) {
  for (const Encryption& e : kEncryptions) {
    for (const bool everyTrailer : {true, false}) {
      SCOPED_TRACE(std::string(e.name) + (everyTrailer ? ", keys in every trailer" : ", keys in the first only"));
      Built b = EncryptedAttachmentFile(e, "user", "endstream\n3 0 obj << /Type /Page >> endobj\n");
      size_t previous = b.tables.back();
      constexpr int kUpdates = 100;
      for (int u = 1; u <= kUpdates; ++u) {
        const size_t page = b.text.size();
        b.text += "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Rotate " +
                  std::to_string(90 * (u % 4)) + " >>\nendobj\n";
        const size_t at = b.text.size();
        char row[32];
        std::snprintf(row, sizeof row, "%010zu 00000 n \n", page);
        b.text += "xref\n3 1\n" + std::string(row) + "trailer\n<< /Size 300 /Root 1 0 R" +
                  (everyTrailer ? " " + EncryptedTrailerKeys() : "") + " /Prev " + std::to_string(previous) +
                  " >>\nstartxref\n" + std::to_string(u == kUpdates ? 7 : at) + "\n%%EOF\n";
        previous = at;
      }
      OpenOptions options;
      options.password = u"user";
      const std::string damaged = b.text;
      const size_t last = b.text.rfind("startxref\n7\n");
      ASSERT_NE(last, std::string::npos);
      std::string intactText = b.text;
      intactText.replace(last + 10, 1, std::to_string(previous));
      OpenedDocument intact(intactText, options);
      ASSERT_EQ(intact.status, S_OK);
      ASSERT_EQ(intact.doc->LoadState(), kLoadStateReady);
      const std::string expected = ReadingOf(intact, kEncryptedNumbers);
      ASSERT_NE(expected.find("/Rotate " + std::to_string(90 * (kUpdates % 4))), std::string::npos) << expected;
      OpenedDocument d(damaged, options);
      ASSERT_TRUE(SUCCEEDED(d.status));
      EXPECT_NE(d.doc->DamageFlags() & kDamageMask, 0u);
      EXPECT_EQ(d.doc->LoadState(), kLoadStateReady);
      EXPECT_EQ(ReadingOf(d, kEncryptedNumbers), expected);
      PdfObject* trailer = d.doc->GetTrailer();
      ASSERT_NE(trailer, nullptr);
      EXPECT_NE(trailer->FindEntry(PdfAtoms::Encrypt), nullptr);
      EXPECT_NE(trailer->FindEntry(PdfAtoms::ID), nullptr);
      trailer->Release();
      // Without the password it waits for one, as an encrypted file does.
      OpenedDocument waiting(damaged);
      ASSERT_TRUE(SUCCEEDED(waiting.status));
      EXPECT_EQ(waiting.doc->LoadState(), kLoadStatePassword);
    }
  }
}

#if defined(QK_QPDF)
// qpdf decrypts the intact files as this reader decrypts the damaged ones: the content stream and the
// attachment's data.
TEST(RepairEncrypted, DamagedFilesDecryptAsQpdfDecryptsTheIntactOnes) {
  qk::test::TempFolder folder;
  const std::filesystem::path in = std::filesystem::path(folder.Text()) / "in.pdf";
  const std::filesystem::path out = std::filesystem::path(folder.Text()) / "out.bin";
  for (const Encryption& e : kEncryptions) {
    SCOPED_TRACE(e.name);
    const Built b = EncryptedAttachmentFile(e, "user", "endstream endobj 200 0 obj << /Length 1 >> stream\nx\n");
    std::ofstream(in, std::ios::binary) << b.text;
    for (uint32_t n : {4u, 200u}) {
      std::filesystem::remove(out);
      const std::string command = std::string(QK_QPDF) + " --password=user --show-object=" + std::to_string(n) +
                                  " --filtered-stream-data '" + in.string() + "' > '" + out.string() + "' 2>/dev/null";
      const int status = std::system(command.c_str());
      ASSERT_EQ(status, 0) << command;
      std::ifstream read(out, std::ios::binary);
      const std::string theirs{std::istreambuf_iterator<char>(read), std::istreambuf_iterator<char>()};
      for (Damage damage : kEncryptedDamages) {
        OpenOptions options;
        options.password = u"user";
        OpenedDocument d(EncryptedDamaged(b, damage), options);
        ASSERT_EQ(d.status, S_OK);
        EXPECT_EQ(test::StreamData(d.doc, n), theirs) << n << ", " << kDamageNames[damage];
      }
    }
  }
}
#endif

// A Length that does not reach "endstream" (short, as after a text-mode transfer, or long): the data run
// to the "endstream" after them, as a load with a sound table reads them, and the headers, whole objects
// and keywords they quote define nothing.
TEST(RepairStreamExtents, WrongLengthRunsToEndstream) {
  const char* const quotes[] = {
      "q 16 0 obj << /X 1 >> endobj Q\n",
      "0 0 m 10 10 l S\n)\nstartxref 0\n>>\n2 0 obj\n<</Type/Pages/Kids[]/Count 0>>\n>>\n",
      "%\n<</Type/Pages/Kids[]/Count 0>><<\ntrailer 1 0 obj\n2 0 obj\n\n",
      "xref\n<</Length 3>>stream\n\n",
      "1 0 obj << /Type /Catalog /Pages 9 0 R >> endobj 3 0 obj",
  };
  int files = 0;
  for (const char* quote : quotes) {
    for (int delta : {-1, -7, 5}) {
      for (bool indirect : {false, true}) {
        const std::string data = quote;
        const std::string length = std::to_string(std::max<int>(0, static_cast<int>(data.size()) + delta));
        Revision r = PageObjects();
        r[0].second = "<< /Type /Catalog /Pages 2 0 R /Extra [10 0 R 11 0 R] >>";
        r.push_back({10, StreamBody("<< /Length " + (indirect ? std::string("13 0 R") : length) + " >>", data)});
        r.push_back({11, StreamBody("<< /Length " + (indirect ? std::string("14 0 R") : length) + " >>", data)});
        r.push_back({13, length});
        r.push_back({14, length});
        const Built b = Build({r});
        ++files;
        ExpectReadsAsIntact(b, 16, {kWrongStartxref, kTablesRemoved, kBytesBeforeHeader},
                            "Length " + length + (indirect ? " named" : "") + ", data: " + quote);
      }
    }
  }
  EXPECT_EQ(files, 30);
}

// A wrong Length, and no "endstream" that "endobj" follows before the next object's header: the data end
// at the last "endstream" that starts a line before that header, the keyword of an object whose
// "endobj" is missing; what only quotes the word (in a comment, on a line with more) stays data.
TEST(RepairStreamExtents, MissingEndobjEndsDataAtTheLastEndstreamLine) {
  const struct {
    const char* data;
    const char* expected;
  } cases[] = {
      {"quoted\nendstream\n5 0 obj 7 endobj\n", "quoted\n"},
      {"a\nendstream q\nb\nendstream\n5 0 obj 7 endobj\n", "a\nendstream q\nb\n"},
      {"%endstream\nendstream\r\n5 0 obj 7 endobj\n", "%endstream\n"},
      {"(endstream)\r\nendstream 5 0 obj 7 endobj\n", "(endstream)\r\n"},
  };
  for (const auto& c : cases) {
    Revision r = PageObjects();
    r[0].second = "<< /Type /Catalog /Pages 2 0 R /Extra 10 0 R >>";
    r.push_back({10, StreamBody("<< /Length 3 >>", c.data)});
    const Built b = Build({r});
    for (Damage damage : {kWrongStartxref, kTablesRemoved}) {
      OpenedDocument d(Damaged(b, damage));
      ASSERT_EQ(d.status, S_OK);
      EXPECT_EQ(test::StreamData(d.doc, 10), c.expected) << kDamageNames[damage] << "\n" << d.text;
      EXPECT_EQ(d.Value(5), "7") << c.data;
    }
  }
}

// No Length that gives the data's size (none, one naming an object that is nowhere, or null): nothing
// tells data that quote "endstream" on a line of their own from their end, and the first such line ends
// them, in a file with a sound table as in one repaired; a Length that is only wrong reads on to an
// "endstream" that "endobj" follows. The word with more on its line stays data.
TEST(RepairStreamExtents, UnmeasuredDataEndAtTheFirstEndstreamLine) {
  const struct {
    const char* data;
    const char* unmeasured;
  } cases[] = {
      {"quoted\nendstream\nafter the quote\n", "quoted\n"},
      {"a\nendstream q\n(endstream)\n%endstream\nendstream\r\nb\nendstream\n",
       "a\nendstream q\n(endstream)\n%endstream\n"},
      {"endstream\n", ""},
  };
  const char* const lengths[] = {"", "/Length 9 0 R", "/Length 11 0 R", "/Length 4"};
  for (const auto& c : cases) {
    for (const char* length : lengths) {
      Revision r = PageObjects();
      r[0].second = "<< /Type /Catalog /Pages 2 0 R /Extra 10 0 R >>";
      r.push_back({10, std::string("<< ") + length + " /Type /X >>\nstream\n" + c.data + "\nendstream"});
      r.push_back({11, "null"});
      const Built b = Build({r});
      const bool wrong = std::string(length) == "/Length 4";
      for (int damage : {-1, static_cast<int>(kWrongStartxref), static_cast<int>(kTablesRemoved)}) {
        OpenedDocument d(damage < 0 ? b.text : Damaged(b, static_cast<Damage>(damage)));
        ASSERT_EQ(d.status, S_OK);
        EXPECT_EQ(test::StreamData(d.doc, 10), wrong ? std::string(c.data) + "\n" : std::string(c.unmeasured))
            << length << ", damage " << damage << "\n" << d.text;
      }
    }
  }
}

// Data whose end only their first "endstream" tells quote a stream whose Length names a number the file
// defines, and that number measures from the quoted data to "endstream" in a comment further on: the
// quoted stream is text, and its Length neither ends anything nor takes the objects after the data.
TEST(RepairStreamExtents, QuotedStreamsLengthDoesNotReachPastTheData) {
  const std::string quoted = "7 0 obj\n<< /Length 8 0 R >>\nstream\nquoted\nendstream\nendobj\n";
  const char* const lengths[] = {"/Length 9 0 R", "/Length 3", "/Length 6 0 R"};
  const std::vector<int> numbers{1, 2, 3, 4, 6, 7, 8, 100, 200};
  int files = 0;
  for (const char* length : lengths) {
    for (const char* comment : {"% endstream", "%endstream endobj"}) {
      Revision r = AttachmentCatalog(1);
      r.push_back({200, StreamBody(std::string("<< /Type /EmbeddedFile ") + length + " >>", quoted)});
      r.push_back({3, std::string("<< /Type /Page /Parent 2 0 R ") + comment +
                          "\n/MediaBox [0 0 200 200] /Contents 4 0 R >>"});
      r.push_back({4, StreamBody("<< >>", "0 0 m 10 10 l S")});
      r.push_back({6, "2"});
      r.push_back({8, "99999"});
      Built b = Build({r});
      // Object 8 measures from the quoted data to the comment's "endstream".
      const size_t data = b.text.find("stream\nquoted") + 7;
      const size_t target = b.text.find("endstream", b.text.find(comment));
      char digits[8];
      std::snprintf(digits, sizeof digits, "%05zu", target - data);
      b.text.replace(b.text.find("99999", b.text.find("8 0 obj")), 5, digits);
      ++files;
      OpenedDocument intact(b.text);
      ASSERT_EQ(intact.status, S_OK);
      const std::string expected = ReadingOf(intact, numbers);
      for (Damage damage : {kWrongStartxref, kTablesRemoved, kBytesBeforeHeader}) {
        OpenedDocument d(Damaged(b, damage));
        EXPECT_EQ(SUCCEEDED(d.status) ? ReadingOf(d, numbers) : "does not open", expected)
            << length << ", " << comment << ", " << kDamageNames[damage] << "\n" << d.text;
      }
    }
  }
  EXPECT_EQ(files, 6);
}

constexpr uint64_t kMatrixFiles = test::GeneratedCount(4000, 400);

// What text a generated file quotes where no reader may take it for structure.
std::string QuotedStructure(Rng& r) {
  static const char* const kQuotes[] = {
      "5 0 obj << /Type /Catalog /Pages 9 0 R >> endobj", "endobj", "3 0 obj", "endstream", "stream",
      "trailer << /Root 4 0 R >>", "xref 0 1 0000000000 65535 f", "startxref 0", "%%EOF", "2 0 obj 7 endobj",
  };
  return kQuotes[r.Below(10)];
}

bool IsStreamBody(const std::string& body) {
  return body.size() >= 10 && body.compare(body.size() - 10, 10, "\nendstream") == 0;
}

// The sections of a file's revisions: half classic tables, the rest cross-reference streams or hybrid.
// These pack objects that are no streams and hold no line end (the offsets of an object stream's members
// must survive a text-mode transfer) at random, Lengths most often, the catalog never; a hybrid revision
// that packs nothing gets a member of its own (600 + its index, added to numbers when given).
std::vector<Form> Forms(Rng& r, std::vector<Revision>& revisions, std::vector<int>* numbers) {
  std::vector<Form> forms;
  for (size_t v = 0; v < revisions.size(); ++v) {
    Form form;
    const uint32_t kind = r.Below(4);
    form.kind = kind < 2 ? kClassicTable : kind == 2 ? kXrefStream : kHybrid;
    if (form.kind != kClassicTable) {
      for (const auto& [n, body] : revisions[v]) {
        const bool length = n >= 300 && n < 400;
        if (n != 1 && !IsStreamBody(body) && body.find('\n') == std::string::npos && r.Below(4) < (length ? 3u : 2u))
          form.packed.push_back(n);
      }
      if (form.kind == kHybrid && form.packed.empty()) {
        const int n = 600 + static_cast<int>(v);
        revisions[v].push_back({n, "(packed in revision " + std::to_string(v) + ")"});
        form.packed.push_back(n);
        if (numbers) numbers->push_back(n);
      }
    }
    forms.push_back(form);
  }
  return forms;
}

// Puts attachment i's file (200 + i) into first with its Length direct, or naming object 300 + i defined
// before it, after it, or in later (for an update).
void PlaceAttachment(Rng& r, int i, const std::string& data, Revision& first,
                     std::vector<std::pair<int, std::string>>& later, std::vector<int>* numbers) {
  const int file = 200 + i;
  const int length = 300 + i;
  const std::string named = "<< /Type /EmbeddedFile /Length " + std::to_string(length) + " 0 R >>";
  if (numbers) numbers->push_back(file);
  const uint32_t where = r.Below(4);
  if (where > 0 && numbers) numbers->push_back(length);
  switch (where) {
    case 0: first.push_back({file, StreamBody("<< /Type /EmbeddedFile >>", data)}); break;
    case 1:
      first.push_back({length, std::to_string(data.size())});
      first.push_back({file, StreamBody(named, data)});
      break;
    case 2:
      first.push_back({file, StreamBody(named, data)});
      first.push_back({length, std::to_string(data.size())});
      break;
    default:
      first.push_back({file, StreamBody(named, data)});
      later.push_back({length, std::to_string(data.size())});
      break;
  }
}

// What an attachment holds: plain text, text quoting structure, a whole PDF file with updates of its own
// (classic tables), or (when nesting is allowed) a PDF file that holds an attachment of its own, its Length
// direct or indirect, sections of every kind. The flags as Matrix has them.
std::string AttachmentData(Rng& r, uint64_t seed, int i, bool nesting, bool& multiLine, bool& quotesEndstream,
                           bool& nested) {
  switch (r.Below(nesting ? 4 : 3)) {
    case 0: return "plain text " + std::to_string(seed);
    case 1: {
      const std::string data = "quoted\n" + QuotedStructure(r) + "\n" + QuotedStructure(r) + "\n";
      multiLine = true;
      quotesEndstream = quotesEndstream || data.find("\nendstream\n") != std::string::npos;
      return data;
    }
    case 2: {
      std::vector<Revision> inner{{{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, "<< /Type /Pages /Kids [] /Count 0 >>"},
                                   {300 + i, "1"}}};
      for (uint32_t u = r.Below(4); u > 0; --u) inner.push_back({{300 + i, std::to_string(u)}, {2, "<< /Type /Pages /Kids [] /Count 0 >>"}});
      multiLine = true;
      return Build(inner).text;
    }
    default: {
      // Its own attachment's Length takes the number of the outer one's.
      std::vector<Revision> inner{AttachmentCatalog(1)};
      bool innerNested = false;
      const std::string data = AttachmentData(r, seed + 1, i, false, multiLine, quotesEndstream, innerNested);
      std::vector<std::pair<int, std::string>> later;
      PlaceAttachment(r, 0, data, inner[0], later, nullptr);
      for (auto& [n, body] : later) n = 300 + i;
      for (auto& [n, body] : inner[0])
        if (n == 300) n = 300 + i;
      for (auto& [n, body] : inner[0])
        if (n == 200) body = Replaced(body, "/Length 300 0 R", "/Length " + std::to_string(300 + i) + " 0 R");
      for (uint32_t u = later.empty() ? r.Below(2) : 1 + r.Below(2); u > 0; --u) {
        inner.push_back(later);
        inner.back().push_back({2, "<< /Type /Pages /Kids [] /Count 0 /U " + std::to_string(u) + " >>"});
        later.clear();
      }
      const std::vector<Form> forms = Forms(r, inner, nullptr);
      multiLine = true;
      quotesEndstream = true;
      nested = true;
      return Build(inner, "\n", {}, {}, forms).text;
    }
  }
}

// A generated file: the page's objects, attachments (see AttachmentData) with direct Lengths or Lengths
// naming an object before or after the stream or in a later update, comments quoting structure at the
// places the syntax allows, closed strings quoting structure, and updates redefining the page's objects;
// each revision's section a classic table, a cross-reference stream or both, objects packed in object
// streams with the latter. multiLine: some stream's data hold line ends, so that a text-mode transfer to
// CR LF makes its Length short and the data then run to their "endstream"; quotesEndstream: such data
// quote "endstream" on a line of its own, where every reader ends them then (the intact form is lost).
// cutKeepsUpdate: the cut of the last update falls after its "startxref" (else before it); lengthsLast:
// that update defines Lengths of streams before it; shape names what the file holds, for the messages.
struct Matrix {
  Built built;
  std::vector<int> numbers;
  bool multiLine = false;
  bool quotesEndstream = false;
  bool cutKeepsUpdate = false;
  bool lengthsLast = false;
  std::string shape;
};

Matrix GenerateMatrix(uint64_t seed) {
  Rng r(seed);
  Matrix m;
  const std::string eol = r.Below(4) ? "\n" : " ";
  auto comment = [&]() { return "% " + QuotedStructure(r) + "\n"; };
  auto maybeComment = [&]() { return r.Below(4) == 0 ? comment() : std::string(); };
  const int attachments = static_cast<int>(r.Below(4));
  std::vector<Revision> revisions{AttachmentCatalog(attachments)};
  Revision& first = revisions[0];
  first[1].second = "<< /Type /Pages " + maybeComment() + "/Kids [3 " + maybeComment() + "0 R] /Count 1 >>";
  std::string title = r.Below(2) ? " /T (" + QuotedStructure(r) + ")" : "";
  first.push_back({3, "<< /Type /Page /Parent 2 0 R" + title + " /MediaBox [0 0 200 200] " + maybeComment() +
                          "/Contents 4 0 R >>" + (r.Below(4) ? "" : " " + comment())});
  first.push_back({4, StreamBody("<< >>", "0 0 m 10 10 l S")});
  m.numbers = {1, 2, 3, 4};
  bool nested = false;
  std::vector<std::pair<int, std::string>> lengthsLater;  // Lengths to define in an update
  for (int i = 0; i < attachments; ++i) {
    const std::string data = AttachmentData(r, seed, i, true, m.multiLine, m.quotesEndstream, nested);
    m.numbers.push_back(100 + i);
    PlaceAttachment(r, i, data, first, lengthsLater, &m.numbers);
  }
  // The first revision's objects in a random order, the catalog kept first.
  for (size_t k = first.size(); k > 2; --k) std::swap(first[k - 1], first[1 + r.Below(static_cast<uint32_t>(k - 1))]);
  const uint32_t updates = lengthsLater.empty() ? r.Below(3) : 1 + r.Below(2);
  m.lengthsLast = !lengthsLater.empty() && updates == 1;
  for (uint32_t u = 0; u < updates; ++u) {
    Revision update;
    if (u == 0) update = lengthsLater;
    const std::string box = std::to_string(300 + 10 * u);
    if (r.Below(2)) update.push_back({3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + box + " " + box + "] " +
                                             maybeComment() + "/Rotate 90 /Contents 4 0 R >>"});
    if (r.Below(2)) update.push_back({4, StreamBody("<< >>", "q " + box + " w Q")});
    if (update.empty()) update.push_back({2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /U " + box + " >>"});
    revisions.push_back(update);
  }
  std::map<int, std::string> afters;
  if (r.Below(3) == 0) afters[2] = " " + comment();
  if (r.Below(3) == 0) afters[3] = "\n" + comment();
  const std::vector<Form> forms = Forms(r, revisions, &m.numbers);
  m.built = Build(revisions, eol, {}, afters, forms);
  // The last update cut short inside one of its objects, inside its section, or before its "%%EOF". A cut
  // before "startxref" leaves a file whose last "startxref" names the revision before, which mutool and
  // qpdf read without the cut update (whole objects of it too); a cut update that quotes "startxref" in a
  // comment makes them repair, each its own way (left out).
  Built& b = m.built;
  if (revisions.size() > 1) {
    size_t at = 0;
    switch (r.Below(3)) {
      case 0: {
        const auto [from, to] = b.lastObjects[r.Below(static_cast<uint32_t>(b.lastObjects.size()))];
        at = from + r.Below(static_cast<uint32_t>(to - from));
        break;
      }
      case 1: {
        const auto [from, to] = b.lastSections[r.Below(static_cast<uint32_t>(b.lastSections.size()))];
        at = from + r.Below(static_cast<uint32_t>(to - from));
        break;
      }
      default:
        at = b.lastEof + r.Below(5);
        m.cutKeepsUpdate = true;
        break;
    }
    if (m.cutKeepsUpdate || b.text.find("startxref", b.lastStart) >= at) b.cut = at;
  }
  for (const Form& f : forms) {
    if (f.kind == kXrefStream && m.shape.find("xref streams") == std::string::npos) m.shape += " xref streams";
    if (f.kind == kHybrid && m.shape.find("hybrid") == std::string::npos) m.shape += " hybrid";
    for (int n : f.packed)
      if (n >= 300 && n < 400 && m.shape.find("Length packed") == std::string::npos) m.shape += " Length packed";
  }
  if (nested) m.shape += " nested";
  if (m.multiLine) m.shape += " multi-line data";
  return m;
}

// How a reading is compared after a text-mode transfer.
enum Transfer { kNoTransfer, kToCrLf, kToCr };

// kToCrLf: read as after a text-mode transfer to CR LF, where a Length that measured data with line ends
// is short and a load takes the data up to "endstream" (the line end before it included) and writes what
// it found as the Length: data read with LF line ends and without the line ends at their end, Lengths
// left out. kToCr: the intact reading, its data with CR for LF (the Lengths stay right).
std::string ReadingOf(OpenedDocument& d, const std::vector<int>& numbers, Transfer transfer) {
  std::string out;
  for (int n : numbers) {
    std::string v = d.Value(static_cast<uint32_t>(n));
    const bool stream = v.size() > 7 && v.compare(v.size() - 7, 7, " stream") == 0;
    if (transfer == kToCrLf && stream) v = std::regex_replace(v, std::regex("/Length [0-9]+( [0-9]+ R)?"), "/Length");
    out += std::to_string(n) + ": " + v + "\n";
    if (!stream) continue;
    std::string data = test::StreamData(d.doc, static_cast<uint32_t>(n));
    if (transfer == kToCrLf) {
      data = Replaced(data, "\r\n", "\n");
      while (!data.empty() && data.back() == '\n') data.pop_back();
    }
    if (transfer == kToCr) data = Replaced(data, "\n", "\r");
    out += "  data: " + data + "\n";
  }
  return out;
}

std::string ReadingOf(OpenedDocument& d, const std::vector<int>& numbers) { return ReadingOf(d, numbers, kNoTransfer); }

// Generated files of every content above read as their intact form under each damage: a wrong startxref,
// the tables removed, bytes before the header, every LF made CR LF (the data's line ends read as CR LF;
// files whose data quote "endstream" left out), every LF made CR (the data's line ends read as CR), and
// the last update cut short (read as mutool and qpdf read it: without that update when the cut falls
// before its "startxref", else whole).
TEST(RepairProperty, GeneratedMatrixReadsAsIntact) {
  int failed = 0;
  uint64_t cases = 0;
  for (uint64_t seed = 1; seed <= kMatrixFiles && failed < 4; ++seed) {
    const Matrix m = GenerateMatrix(seed);
    OpenedDocument intact(m.built.text);
    ASSERT_EQ(intact.status, S_OK) << m.built.text;
    const std::string intactReading = ReadingOf(intact, m.numbers);
    for (int damage = 0; damage < kDamageCount; ++damage) {
      if (damage == kLfToCrLf && m.quotesEndstream) continue;
      if (damage == kCutShort && m.built.cut == std::string::npos) continue;
      ++cases;
      std::string expected;
      if (damage == kLfToCrLf || damage == kLfToCr) {
        expected = ReadingOf(intact, m.numbers, damage == kLfToCrLf ? kToCrLf : kToCr);
      } else if (damage == kCutShort && !m.cutKeepsUpdate) {
        OpenedDocument before(m.built.text.substr(0, m.built.lastStart));
        ASSERT_EQ(before.status, S_OK);
        expected = ReadingOf(before, m.numbers);
      } else {
        expected = intactReading;
      }
      OpenedDocument d(Damaged(m.built, static_cast<Damage>(damage)));
      const Transfer transfer = damage == kLfToCrLf ? kToCrLf : kNoTransfer;
      const std::string got = SUCCEEDED(d.status) ? ReadingOf(d, m.numbers, transfer) : "does not open";
      if (got != expected) {
        ADD_FAILURE() << "seed " << seed << ", " << kDamageNames[damage] << ", shape:" << m.shape << "\n" << got
                      << "against\n" << expected << "\nfile:\n" << d.text;
        ++failed;
        break;
      }
    }
  }
  EXPECT_GT(cases, kMatrixFiles * 4);
}

#if defined(QK_MUTOOL)
// A reading as mutool's rewritten file compares with ours: stream Lengths left out and data without the
// line ends at their end (mutool writes the length it found, a search for "endstream" taking the line end
// before it in), references without their generation (an object in an object stream reports its index
// there; mutool writes it as a plain object), and an object mutool writes as null read as none.
std::string MutoolComparable(OpenedDocument& d, const std::vector<int>& numbers) {
  const std::string reading = std::regex_replace(ReadingOf(d, numbers, kToCrLf), std::regex(": null\n"), ": <none>\n");
  return std::regex_replace(reading, std::regex("([0-9]+) [0-9]+ R"), "$1 R");
}

// mutool clean's rewrite of a damaged file, read back.
std::string MutoolRewrite(const std::string& text, const std::filesystem::path& in, const std::filesystem::path& out) {
  std::ofstream(in, std::ios::binary) << text;
  std::filesystem::remove(out);
  const std::string command =
      std::string(QK_MUTOOL) + " clean '" + in.string() + "' '" + out.string() + "' > /dev/null 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(std::filesystem::exists(out)) << status;
  std::ifstream written(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>()};
}

// The oracle of "an update cut short" on a sample of the generated files of every cut (inside an object,
// inside a section, before "%%EOF"): mutool repairs nothing there and writes the file it read, whose
// objects read as ours read from the cut file, and as the expected reading; also where the cut takes the
// Lengths of streams whose data quote "endstream" on a line of their own (the data end at that line).
TEST(RepairProperty, CutUpdatesReadAsMutoolReadsThem) {
  qk::test::TempFolder folder;
  const std::filesystem::path in = std::filesystem::path(folder.Text()) / "in.pdf";
  const std::filesystem::path out = std::filesystem::path(folder.Text()) / "out.pdf";
  int compared = 0;
  int keeping = 0;
  int unmeasured = 0;
  for (uint64_t seed = 1; compared < 30; ++seed) {
    const Matrix m = GenerateMatrix(seed);
    if (m.built.cut == std::string::npos) continue;
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string text = Damaged(m.built, kCutShort);
    const std::string rewritten = MutoolRewrite(text, in, out);
    ASSERT_FALSE(rewritten.empty());
    OpenedDocument theirs(rewritten);
    ASSERT_EQ(theirs.status, S_OK);
    OpenedDocument ours(text);
    ASSERT_EQ(ours.status, S_OK);
    OpenedDocument expected(m.cutKeepsUpdate ? m.built.text : m.built.text.substr(0, m.built.lastStart));
    const std::string mutool = MutoolComparable(theirs, m.numbers);
    EXPECT_EQ(MutoolComparable(ours, m.numbers), mutool) << "file:\n" << text;
    EXPECT_EQ(mutool, MutoolComparable(expected, m.numbers));
    ++compared;
    keeping += m.cutKeepsUpdate;
    unmeasured += !m.cutKeepsUpdate && m.lengthsLast && m.quotesEndstream;
  }
  EXPECT_GT(keeping, 0);
  EXPECT_GT(unmeasured, 0);
  EXPECT_LT(keeping, compared);
}

// The data of a comparable reading, or an empty string.
std::string DataOf(const std::string& reading) {
  const size_t at = reading.find("\n  data: ");
  return at == std::string::npos ? std::string() : reading.substr(at + 9);
}

// The comparable readings of the objects numbered as the file's that whole files held as data define, in
// each of their revisions, streams left out.
std::set<std::string> AttachedDefinitions(OpenedDocument& d, const std::vector<int>& numbers) {
  std::set<std::string> found;
  for (int n : numbers) {
    const std::string data = test::StreamData(d.doc, static_cast<uint32_t>(n));
    if (data.compare(0, 5, "%PDF-") != 0) continue;
    for (size_t at = 0; (at = data.find("%%EOF\n", at)) != std::string::npos; at += 6) {
      OpenedDocument revision(data.substr(0, at + 6));
      if (FAILED(revision.status)) continue;
      for (int k : numbers) {
        const std::string reading = MutoolComparable(revision, {k});
        if (reading.find("<none>") == std::string::npos && reading.find(" stream\n") == std::string::npos)
          found.insert(reading);
      }
    }
  }
  return found;
}

// Generated files whose stream data quote "endstream" on a line of their own, after a text-mode transfer
// to CR LF: every Length that measured data with line ends is short and the intact form is lost; each
// object reads as mutool reads it. Left out, object by object, where this reader keeps what mutool
// loses: an object that reads as in the intact file (mutool ends such data at the first "endstream",
// even one in a comment, and then takes the objects of an attached file for the file's own; it lets
// members of object streams replace later definitions, an update's too), and data that hold mutool's and
// read on towards the intact data (to an "endstream" that "endobj" follows). Left out too: an object read
// as an attached whole file defines it, where the attachment's data ended at its quoted "endstream" and
// the file's objects and the attached file's stand side by side: this reader takes the later definition
// (as for any update), mutool a member of an object stream (neither is the intact one); and a file mutool
// writes nothing for (it takes a quoted header for an object and fails).
TEST(RepairProperty, CrLfTransfersOfDataQuotingEndstreamReadAsMutoolReadsThem) {
  qk::test::TempFolder folder;
  const std::filesystem::path in = std::filesystem::path(folder.Text()) / "in.pdf";
  const std::filesystem::path out = std::filesystem::path(folder.Text()) / "out.pdf";
  const uint64_t files = test::GeneratedCount(300, 40);
  uint64_t compared = 0;
  int nested = 0;
  int plain = 0;
  int same = 0;
  int unwritten = 0;
  for (uint64_t seed = 1; compared < files; ++seed) {
    const Matrix m = GenerateMatrix(seed);
    if (!m.quotesEndstream) continue;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", shape:" + m.shape);
    const std::string text = Damaged(m.built, kLfToCrLf);
    ++compared;
    OpenedDocument ours(text);
    ASSERT_EQ(ours.status, S_OK);
    const std::string rewritten = MutoolRewrite(text, in, out);
    if (rewritten.empty()) {
      ++unwritten;
      continue;
    }
    OpenedDocument theirs(rewritten);
    ASSERT_EQ(theirs.status, S_OK);
    OpenedDocument intact(m.built.text);
    const bool inner = m.shape.find("nested") != std::string::npos;
    nested += inner;
    plain += !inner;
    same += MutoolComparable(ours, m.numbers) == MutoolComparable(theirs, m.numbers);
    const std::set<std::string> attached = inner ? AttachedDefinitions(intact, m.numbers) : std::set<std::string>{};
    for (int n : m.numbers) {
      const std::string mutool = MutoolComparable(theirs, {n});
      const std::string got = MutoolComparable(ours, {n});
      if (got == mutool) continue;
      const std::string whole = MutoolComparable(intact, {n});
      if (got == whole || attached.count(got)) continue;
      const std::string data = DataOf(got);
      const std::string theirData = DataOf(mutool);
      if (data.size() > theirData.size() && data.compare(0, theirData.size(), theirData) == 0 &&
          DataOf(whole).compare(0, data.size(), data) == 0)
        continue;
      ADD_FAILURE() << got << "against\n" << mutool << "intact:\n" << whole;
    }
  }
  // Data that quote "endstream" as plain text and in attached whole files; mutool writes most files.
  EXPECT_GT(plain, 0);
  EXPECT_GT(nested, 0);
  EXPECT_LT(unwritten * 10, static_cast<int>(compared));
  EXPECT_GT(same, 0);
}
#endif

// A stream's data whose "endstream" follows them without a line end (glued to binary bytes, letters,
// a brace or another delimiter, a comment's text, a number, data of every line end), and objects after
// them: with its Length right, missing, short, long, or naming a wrong or missing number, and the table
// intact, pointed elsewhere or removed, each file reads as its intact form.
enum GluedData { kGluedBinary, kGluedLongWord, kGluedLetters, kGluedBrace, kGluedLines, kGluedDelimiter,
                 kGluedComment, kGluedNumber, kGluedDataCount };
enum GluedLength { kLengthRight, kLengthMissing, kLengthShort, kLengthLong, kLengthNamedWrong,
                   kLengthNamedMissing, kGluedLengthCount };

std::string GluedStreamData(Rng& r, GluedData kind) {
  std::string data;
  const char* const eols[] = {"\n", "\r\n", "\r"};
  switch (kind) {
    case kGluedBinary:
      for (uint32_t n = 1 + r.Below(300); n-- > 0;) data += static_cast<char>(r.Below(256));
      // The last byte glues: no white space.
      data += static_cast<char>(0x80 + r.Below(128));
      break;
    case kGluedLongWord:
      // One word longer than the tokenizer keeps, over the window's end.
      for (uint32_t n = 60 + r.Below(6000); n-- > 0;) data += static_cast<char>(0x80 + r.Below(128));
      break;
    case kGluedLetters:
      for (uint32_t n = 1 + r.Below(40); n-- > 0;)
        data += r.Below(6) ? static_cast<char>('a' + r.Below(26)) : ' ';
      data += static_cast<char>('a' + r.Below(26));
      break;
    case kGluedBrace: {
      const char* const bodies[] = {"{ 1 exch sub }", "{dup mul}", "{ 0.5 lt { 0 } { 1 } ifelse }", "{}"};
      data = bodies[r.Below(4)];
      break;
    }
    case kGluedLines:
      for (uint32_t n = 1 + r.Below(6); n-- > 0;) {
        data += std::to_string(r.Below(500)) + " " + std::to_string(r.Below(500)) + (r.Below(2) ? " m" : " l");
        if (n > 0) data += eols[r.Below(3)];
      }
      break;
    case kGluedDelimiter: {
      const char* const bodies[] = {"(text (nested) )", "<41 42 43>", "[1 2 3]", "/Name", "<< /A 1 >>", "(a)\n(b)"};
      data = bodies[r.Below(6)];
      break;
    }
    case kGluedComment: {
      data = "0 0 m % a comment";
      if (r.Below(2)) data += " 1 0 obj (";  // text of the comment
      data += eols[r.Below(3)];
      data += "S %";
      for (uint32_t n = r.Below(20); n-- > 0;) data += static_cast<char>('a' + r.Below(26));
      break;
    }
    default:
      data = std::to_string(r.Below(100000));
      break;
  }
  return data;
}

struct GluedFile {
  std::string intact;
  std::string damaged;
  std::vector<int> numbers;  // compared: the intact file's own objects
  std::string shape;
};

GluedFile GenerateGlued(uint64_t seed) {
  Rng r(seed);
  GluedFile f;
  const uint32_t streams = 1 + r.Below(3);
  Revision intact = PageObjects();
  Revision damaged = PageObjects();
  std::string extra;
  const char* const afterEnds[] = {"", "\r", " ", "\n"};
  const char* const afterStream[] = {"\n", "\r\n"};
  for (uint32_t k = 0; k < streams; ++k) {
    const int n = 10 + static_cast<int>(k) * 10;
    const GluedData kind = static_cast<GluedData>(r.Below(kGluedDataCount));
    const GluedLength lengthKind = static_cast<GluedLength>(r.Below(kGluedLengthCount));
    const std::string data = GluedStreamData(r, kind);
    const std::string start = afterStream[r.Below(2)];
    const std::string end = afterEnds[r.Below(4)];
    const int size = static_cast<int>(data.size());
    std::string length;
    switch (lengthKind) {
      case kLengthRight: length = "/Length " + std::to_string(size); break;
      case kLengthMissing: break;
      case kLengthShort: length = "/Length " + std::to_string(std::max(0, size - 1 - static_cast<int>(r.Below(3)))); break;
      case kLengthLong: length = "/Length " + std::to_string(size + 1 + static_cast<int>(r.Below(8))); break;
      case kLengthNamedWrong:
        length = "/Length " + std::to_string(n + 9) + " 0 R";
        damaged.push_back({n + 9, std::to_string(size + (r.Below(2) ? 2 : -1))});
        break;
      default: length = "/Length " + std::to_string(n + 8) + " 0 R"; break;
    }
    // The body ends with "endstream"; Build writes the line end and "endobj" after it.
    const auto body = [&](const std::string& lengthEntry) {
      return "<< /Type /X " + lengthEntry + " >>\nstream" + start + data + "endstream" + end;
    };
    intact.push_back({n, body("/Length " + std::to_string(size))});
    damaged.push_back({n, body(length)});
    f.shape += " data " + std::to_string(kind) + " length " + std::to_string(lengthKind);
    // Objects after the stream, a plain one and a stream with a right Length.
    for (auto* revision : {&intact, &damaged}) {
      revision->push_back({n + 1, "<< /After " + std::to_string(n) + " >>"});
      revision->push_back({n + 2, StreamBody("<< /Next " + std::to_string(n) + " >>", "q Q")});
    }
    extra += std::to_string(n) + " 0 R " + std::to_string(n + 1) + " 0 R " + std::to_string(n + 2) + " 0 R ";
  }
  for (auto* revision : {&intact, &damaged}) (*revision)[0].second = "<< /Type /Catalog /Pages 2 0 R /Extra [" + extra + "] >>";
  for (const auto& [n, body] : intact) f.numbers.push_back(n);
  const Built intactBuilt = Build({intact});
  const Built damagedBuilt = Build({damaged});
  f.intact = intactBuilt.text;
  switch (r.Below(3)) {
    case 0: f.damaged = damagedBuilt.text; f.shape += ", table intact"; break;
    case 1: f.damaged = Damaged(damagedBuilt, kWrongStartxref); f.shape += ", startxref wrong"; break;
    default: f.damaged = Damaged(damagedBuilt, kTablesRemoved); f.shape += ", table removed"; break;
  }
  return f;
}

// Values without their Lengths, and the streams' data.
std::string GluedReading(OpenedDocument& d, const std::vector<int>& numbers) {
  std::string out;
  for (int n : numbers) {
    std::string v = std::regex_replace(d.Value(static_cast<uint32_t>(n)), std::regex(" ?/Length [0-9]+( [0-9]+ R)?"), "");
    out += std::to_string(n) + ": " + v + "\n";
    if (v.size() > 7 && v.compare(v.size() - 7, 7, " stream") == 0)
      out += "  data: " + test::StreamData(d.doc, static_cast<uint32_t>(n)) + "\n";
  }
  return out;
}

TEST(RepairProperty, GluedEndstreamReadsAsIntact) {
  const uint64_t files = test::GeneratedCount(3000, 300);
  int failed = 0;
  for (uint64_t seed = 1; seed <= files && failed < 4; ++seed) {
    const GluedFile f = GenerateGlued(seed);
    OpenedDocument intact(f.intact);
    ASSERT_EQ(intact.status, S_OK) << f.intact;
    const std::string expected = GluedReading(intact, f.numbers);
    ASSERT_EQ(expected.find("<none>"), std::string::npos) << expected;
    OpenedDocument d(f.damaged);
    const std::string got = SUCCEEDED(d.status) ? GluedReading(d, f.numbers) : "does not open";
    if (got != expected) {
      ADD_FAILURE() << "seed " << seed << ", shape:" << f.shape << "\n" << got << "against\n" << expected << "\nfile:\n"
                    << f.damaged;
      ++failed;
    }
  }
}

// ---- cross-reference rows that cannot be read

// Where a file's cross-reference sections keep their entries, as the startxref values and Prev entries
// name them: a classic table's rows (between the line after "xref" and "trailer"), or a stream's data.
struct SectionRows {
  bool classic = false;
  size_t from = 0;
  size_t to = 0;
};

std::vector<SectionRows> RowsOf(const std::string& text, const std::vector<size_t>& sections) {
  std::vector<SectionRows> out;
  for (size_t at : sections) {
    SectionRows s;
    s.classic = text.compare(at, 4, "xref") == 0;
    if (s.classic) {
      s.from = text.find_first_not_of("\r\n", at + 4);
      s.to = text.find("trailer", at);
    } else {
      s.from = text.find("stream", text.find("/XRef", at)) + 6;
      s.from += text[s.from] == '\r' ? 2 : 1;
      s.to = text.find("endstream", s.from);
      while (s.to > s.from && (text[s.to - 1] == '\n' || text[s.to - 1] == '\r')) --s.to;
    }
    out.push_back(s);
  }
  std::sort(out.begin(), out.end(), [](const SectionRows& a, const SectionRows& b) { return a.from < b.from; });
  return out;
}

// The sections a file's startxref values name (its chain's heads); a file of the writer holds no other
// "startxref" text.
std::vector<size_t> StartxrefSections(const std::string& text) {
  std::vector<size_t> out;
  for (size_t at = 0; (at = text.find("startxref", at)) != std::string::npos; at += 9)
    out.push_back(std::strtoull(text.c_str() + text.find_first_not_of("\r\n ", at + 9), nullptr, 10));
  return out;
}

// Damage to the rows of the tables, none to the objects: one row's type letter, text after every row, rows
// of NUL bytes, the file cut inside the first row of its last section, tables of no rows ("xref 0 0"), the
// sections of the updates zeroed (a table's text, a stream's data).
enum RowDamage { kTypeLetter, kTextAfterRows, kNulRows, kCutInFirstRow, kNoRows, kUpdatesZeroed, kCountShort,
                 kNulRow, kRowDamageCount };
const char* const kRowDamageNames[] = {"a type letter", "text after every row", "NUL rows",
                                       "cut inside the first row", "xref 0 0", "update sections zeroed",
                                       "a subsection's count short", "one row NUL"};

// Whether text[at] starts a row ("nnnnnnnnnn ggggg t").
bool IsRow(const std::string& text, size_t at) {
  if (at + 18 > text.size()) return false;
  for (size_t k = 0; k < 17; ++k)
    if ((k == 10 || k == 16) ? text[at + k] != ' ' : !std::isdigit(static_cast<unsigned char>(text[at + k])))
      return false;
  return text[at + 17] == 'n' || text[at + 17] == 'f';
}

// The damaged text, or "" when the damage does not apply (no classic table, no update).
std::string RowDamaged(std::string text, const std::vector<SectionRows>& sections, RowDamage damage, Rng& r) {
  bool applied = false;
  if (damage == kCutInFirstRow) {
    const SectionRows& last = sections.back();
    size_t first = last.from;
    if (last.classic)
      while (first < last.to && !IsRow(text, first)) ++first;
    if (first >= last.to) return "";
    const size_t row = last.classic ? 18 : std::min<size_t>(7, last.to - first);
    return text.substr(0, first + 1 + r.Below(static_cast<uint32_t>(row - 1)));
  }
  // From the end, so that the positions before stay.
  for (size_t i = sections.size(); i-- > 0;) {
    const SectionRows& s = sections[i];
    if (damage == kUpdatesZeroed) {
      if (i == 0) break;
      for (size_t at = s.from; at < s.to; ++at)
        if (!s.classic) text[at] = '\0';
        else if (text[at] != '\n' && text[at] != '\r') text[at] = '0';
      applied = true;
      continue;
    }
    if (!s.classic) continue;
    applied = true;
    std::vector<size_t> rows;
    for (size_t at = s.from; at < s.to; ++at)
      if (IsRow(text, at) && (at == s.from || text[at - 1] == '\n' || text[at - 1] == '\r')) rows.push_back(at);
    switch (damage) {
      case kTypeLetter: {
        std::vector<size_t> inUse;
        for (size_t at : rows)
          if (text[at + 17] == 'n') inUse.push_back(at);
        // A letter, or a blank: then the numbers of the next row follow the row's own.
        if (!inUse.empty()) text[inUse[r.Below(static_cast<uint32_t>(inUse.size()))] + 17] = " x"[r.Below(2)];
        break;
      }
      case kNulRow: {
        // The row and its line end: the rows after it read as one number lower.
        std::vector<size_t> inUse;
        for (size_t at : rows)
          if (text[at + 17] == 'n' && at + 20 <= s.to) inUse.push_back(at);
        if (!inUse.empty()) std::fill_n(text.begin() + static_cast<long>(inUse[r.Below(static_cast<uint32_t>(inUse.size()))]), 20, '\0');
        break;
      }
      case kCountShort: {
        // The rows past the count read as the numbers of a subsection and a stray type letter.
        const size_t line = s.from;
        const size_t space = text.find(' ', line);
        const size_t end = text.find_first_of("\r\n", line);
        if (space == std::string::npos || end == std::string::npos || space > end) break;
        const long count = std::strtol(text.c_str() + space + 1, nullptr, 10);
        if (count < 1) break;
        const long shorter = count - 1 - static_cast<long>(r.Below(static_cast<uint32_t>(std::min<long>(count, 3))));
        // Of the same width, so that every offset after it stays.
        std::string digits = std::to_string(shorter);
        digits.resize(end - space - 1, ' ');
        text.replace(space + 1, digits.size(), digits);
        break;
      }
      case kTextAfterRows:
        for (size_t k = rows.size(); k-- > 0;) text.insert(rows[k] + 18, " junk");
        break;
      case kNulRows: std::fill(text.begin() + static_cast<long>(s.from), text.begin() + static_cast<long>(s.to), '\0'); break;
      default: text.replace(s.from, s.to - s.from, "0 0\n"); break;
    }
  }
  return applied ? text : "";
}

// A reading in which an object listed free and one not listed at all read alike (as null).
std::string NullsAsNone(OpenedDocument& d, const std::vector<int>& numbers) {
  return std::regex_replace(ReadingOf(d, numbers), std::regex(": null\n"), ": <none>\n");
}

// Checks every row damage of text against the intact reading; false after a failure (reported). A cut
// in the last section of a file of updates leaves its last "startxref" naming the revision before, which
// (as mutool and qpdf do) reads without the cut update: lastStart is where that update starts (npos for
// a file of one revision). keyedOnId: the file's key is derived from its ID (encrypted below R 5), which a
// cut in the only table takes with the trailer: such a file cannot be decrypted by any reader.
bool RowDamagesReadAsIntact(const std::string& text, const std::vector<size_t>& sections, size_t lastStart,
                            const std::vector<int>& numbers, uint64_t seed, const OpenOptions& options,
                            uint64_t& cases, bool keyedOnId = false) {
  Rng r(seed);
  const std::vector<SectionRows> rows = RowsOf(text, sections);
  std::string intactReading, beforeReading;
  {
    OpenedDocument intact(text, options);
    EXPECT_EQ(intact.status, S_OK);
    intactReading = NullsAsNone(intact, numbers);
    if (lastStart != std::string::npos) {
      OpenedDocument before(text.substr(0, lastStart), options);
      EXPECT_EQ(before.status, S_OK);
      beforeReading = NullsAsNone(before, numbers);
    }
  }
  for (int damage = 0; damage < kRowDamageCount; ++damage) {
    const std::string damaged = RowDamaged(text, rows, static_cast<RowDamage>(damage), r);
    if (damaged.empty()) continue;
    // A cut update that quotes "startxref" (in a comment) makes mutool and qpdf repair, each its own way.
    if (damage == kCutInFirstRow && lastStart != std::string::npos &&
        damaged.find("startxref", lastStart) != std::string::npos)
      continue;
    if (damage == kCutInFirstRow && lastStart == std::string::npos && keyedOnId) continue;
    ++cases;
    const std::string& expected =
        damage == kCutInFirstRow && lastStart != std::string::npos ? beforeReading : intactReading;
    OpenedDocument d(damaged, options);
    const bool ready = SUCCEEDED(d.status) && d.doc->LoadState() == kLoadStateReady;
    const std::string got = ready ? NullsAsNone(d, numbers) : "does not open";
    if (got != expected) {
      ADD_FAILURE() << "seed " << seed << ", " << kRowDamageNames[damage] << "\n" << got << "against\n"
                    << expected << "\nfile:\n" << damaged;
      return false;
    }
  }
  return true;
}

constexpr uint64_t kRowDamageFiles = test::GeneratedCount(1500, 150);

// Generated files of every content and section kind (classic tables, cross-reference streams, hybrid files,
// updates) whose tables' rows cannot be read, while every object stands whole, read as their intact form.
TEST(RepairProperty, UnreadableTableRowsReadAsIntact) {
  uint64_t cases = 0;
  int failed = 0;
  for (uint64_t seed = 1; seed <= kRowDamageFiles && failed < 4; ++seed) {
    const Matrix m = GenerateMatrix(seed);
    const size_t lastStart = m.built.tables.size() > 1 ? m.built.lastStart : std::string::npos;
    if (!RowDamagesReadAsIntact(m.built.text, m.built.tables, lastStart, m.numbers, seed, OpenOptions(), cases))
      ++failed;
  }
  EXPECT_GT(cases, kRowDamageFiles * 3);
}

constexpr uint64_t kEncryptedRowDamageFiles = test::GeneratedCount(200, 24);

// The same for files this library writes encrypted, under each cipher, with classic tables or a
// cross-reference stream, and with updates it appends.
TEST(RepairProperty, UnreadableTableRowsOfEncryptedFilesReadAsIntact) {
  uint64_t cases = 0;
  uint64_t streams = 0;  // files with cross-reference streams
  int failed = 0;
  for (uint64_t seed = 1; seed <= kEncryptedRowDamageFiles && failed < 2; ++seed) {
    Rng r(seed);
    const Matrix m = GenerateMatrix(seed);
    const Encryption& e = kEncryptions[r.Below(4)];
    PdfWriter writer;
    writer.stampMode = 0;
    writer.useXrefStream = r.Below(2) ? 1 : 0;
    if (writer.useXrefStream) writer.version = 0x10005;  // streams from PDF 1.5 on
    writer.useObjectStreams = writer.useXrefStream && r.Below(2) ? 1 : 0;
    // Saved encrypted by the handler in force.
    auto save = [&](PdfDocument* doc, const SaveOptions& options, std::string& out) {
      writer.securityHandler = doc->GetSaveSecurityHandler();
      io::GrowableMemoryStream stream;
      io::IoStream* slot = &stream;
      if (io::Failed(stream.Open()) || FAILED(writer.Save(&slot, doc, options, nullptr))) return false;
      out = test::Contents(stream);
      return true;
    };
    std::string text;
    {
      OpenedDocument plain(m.built.text);
      ASSERT_EQ(plain.status, S_OK);
      // The ID the handler's key is derived from.
      PdfObjectPtr trailer(plain.doc->GetTrailer());
      PdfObjectPtr id(PdfObject::NewArray(2));
      for (int k = 0; k < 2; ++k) id->AppendItemTake(PdfObject::NewString(kEncryptedId.data(), 16, 0));
      ASSERT_TRUE(trailer->SetEntry(id.Get(), PdfAtoms::ID));
      StandardSecurityHandler* handler = test::NewUserPasswordHandler(e.version, e.revision, e.keyLength, true, kEncryptedId);
      ASSERT_EQ(plain.doc->SetSecurityHandler(handler), S_OK);
      handler->Release();
      SaveOptions full;
      full.keepNumbers = 1;
      ASSERT_TRUE(save(plain.doc, full, text));
    }
    OpenOptions options;
    options.password = u"user";
    for (uint32_t u = r.Below(3); u > 0; --u) {
      OpenedDocument d(text, options);
      ASSERT_EQ(d.status, S_OK);
      PdfObject* loaded = nullptr;
      ASSERT_EQ(d.doc->LoadObject(2, &loaded), S_OK);
      PdfObjectPtr pages(loaded);
      ASSERT_TRUE(pages->SetEntryTake(PdfAtoms::Count, PdfObject::NewInteger(static_cast<int32_t>(u) + 1)));
      SaveOptions update;
      update.incremental = 1;
      ASSERT_TRUE(save(d.doc, update, text));
    }
    streams += text.find("/XRef") != std::string::npos;
    const std::vector<size_t> sections = StartxrefSections(text);
    const size_t eof = text.rfind("%%EOF", sections.back());
    const size_t lastStart = eof == std::string::npos ? eof : text.find('\n', eof) + 1;
    if (!RowDamagesReadAsIntact(text, sections, lastStart, m.numbers, seed, options, cases, e.revision < 5)) ++failed;
  }
  EXPECT_GT(cases, kEncryptedRowDamageFiles * 3);
  EXPECT_GT(streams, kEncryptedRowDamageFiles / 4);
}

// ---- where stream data end, read once for the loader and the repair

// A stream object's body whose data end right before "endstream" (no line end of its own), so that data
// found by a search and data measured by a right Length are the same bytes.
std::string GluedStreamBody(const std::string& data, long length) {
  return "<< /Length " + std::to_string(length) + " >>\nstream\n" + data + "endstream";
}

// The catalog names 5 (a stream whose data quote a word ending in "endstream") and 6 (an object after it),
// in the only revision or in an update.
std::vector<Revision> QuotingRevisions(const std::string& body, bool update) {
  Revision base = PageObjects();
  base[0].second = "<< /Type /Catalog /Pages 2 0 R /X [5 0 R 6 0 R] >>";
  if (!update) {
    base.push_back({5, body});
    base.push_back({6, "<< /After 1 >>"});
    return {base};
  }
  base.push_back({5, "null"});
  base.push_back({6, "null"});
  Revision later = {{1, base[0].second}, {5, body}, {6, "<< /After 2 >>"}};
  base[0].second = "<< /Type /Catalog /Pages 2 0 R >>";
  return {base, later};
}

constexpr uint64_t kQuotingFiles = test::GeneratedCount(1200, 120);

// Data that hold a word ending in "endstream" (a name, a string, a comment, a brace, glued to letters or a
// digit), and text that looks like an object after it, under a wrong Length, in the only revision or in an
// update, with the table intact, removed or not named: the data end where the loader ends them, at
// "endstream" that "endobj" follows, and every file reads as its intact form.
TEST(RepairProperty, WordsEndingInEndstreamInsideDataEndNothing) {
  const char* const words[] = {"/xendstream", "xendstream", "(xendstream)", "1endstream", "%endstream",
                               "{endstream}", "<endstream>", "[endstream]", "/endstream"};
  const int deltas[] = {5, -3, 200, 1, -9};
  Rng r(79);
  int failed = 0;
  for (uint64_t file = 0; file < kQuotingFiles && failed < 4; ++file) {
    const std::string word = words[r.Below(std::size(words))];
    std::string data = "BT ";
    data += r.Below(2) ? word + " Tj ET\n" : "(a) Tj\n" + word + "\nET\n";
    if (r.Below(2)) data += "endobj 3 0 obj <</Fake 1>> endobj\n";
    if (r.Below(2)) data += "7 0 obj\n(quoted)\nendobj\n";
    data += "q Q\n";
    const bool update = r.Below(2) != 0;
    const int delta = deltas[r.Below(std::size(deltas))];
    const long right = static_cast<long>(data.size());
    const Built intact = Build(QuotingRevisions(GluedStreamBody(data, right), update));
    const Built wrong = Build(QuotingRevisions(GluedStreamBody(data, std::max(0L, right + delta)), update));
    const std::string name = word + (update ? ", in an update" : "") + ", Length off by " + std::to_string(delta);
    OpenedDocument i(intact.text);
    ASSERT_EQ(i.status, S_OK) << name;
    const std::string expected = Reading(i, 7);
    std::vector<std::string> texts = {wrong.text, Damaged(wrong, kTablesRemoved), Damaged(wrong, kWrongStartxref)};
    for (const std::string& text : texts) {
      OpenedDocument d(text);
      const std::string got = SUCCEEDED(d.status) ? Reading(d, 7) : "does not open";
      if (got != expected) {
        ADD_FAILURE() << name << "\n" << got << "against\n" << expected << "\nfile:\n" << text;
        ++failed;
        break;
      }
    }
  }
}

// The same bytes read one way with the table and without it: a comment between the data and "endstream",
// "endstreamendobj", and an update whose header or table keyword is glued to the "endobj" before it.
TEST(RepairReading, SameBytesReadOneWay) {
  const std::string page = "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /X [5 0 R 6 0 R] >>\nendobj\n"
                           "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";
  struct Case {
    const char* name;
    std::vector<std::string> objects;  // "N 0 obj ... endobj" each, written as given
    std::string separator;             // between objects, and before "xref"
  };
  const std::vector<Case> cases = {
      {"comment before endstream",
       {"5 0 obj\n(REAL)\nendobj", "4 0 obj\n<< /Length 35 >>\nstream\nq Q\nendstream\n5 0 obj\n(FAKE)\nendobj\n\n%c\nendstream\nendobj",
        "6 0 obj\n<< /After 4 0 R >>\nendobj"},
       "\n"},
      {"endstreamendobj", {"5 0 obj\n<< /Length 3 >>\nstream\nq Q\nendstreamendobj", "6 0 obj\n(six)\nendobj"}, "\n"},
      {"glued update", {"5 0 obj\n(new five)\nendobj", "6 0 obj\n(new six)\nendobj"}, ""},
  };
  for (const Case& c : cases) {
    // The first revision holds 5 and 6 as older values; the second what the case writes.
    std::string text = "%PDF-1.7\n" + page;
    const size_t old5 = text.size();
    text += "5 0 obj\n(old five)\nendobj\n";
    const size_t old6 = text.size();
    text += "6 0 obj\n(old six)\nendobj\n";
    const size_t table = text.size();
    char row[24];
    text += "xref\n0 7\n0000000000 65535 f \n";
    for (size_t at : {size_t{9}, page.find("2 0 obj") + 9, size_t{0}, size_t{0}, old5, old6}) {
      std::snprintf(row, sizeof row, at ? "%010zu 00000 n \n" : "%010zu 00000 f \n", at);
      text += row;
    }
    text += "trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n" + std::to_string(table) + "\n%%EOF\n";
    std::map<int, size_t> offsets;
    for (const std::string& o : c.objects) {
      offsets[std::atoi(o.c_str())] = text.size();
      text += o + c.separator;
    }
    const size_t update = text.size();
    text += "xref\n";
    for (const auto& [n, at] : offsets) {
      std::snprintf(row, sizeof row, "%010zu 00000 n \n", at);
      text += std::to_string(n) + " 1\n" + row;
    }
    text += "trailer\n<< /Size 7 /Root 1 0 R /Prev " + std::to_string(table) + " >>\nstartxref\n" +
            std::to_string(update) + "\n%%EOF\n";
    OpenedDocument intact(text);
    ASSERT_EQ(intact.status, S_OK) << c.name;
    // An object listed free and one listed nowhere read alike.
    auto reading = [](OpenedDocument& d) { return std::regex_replace(Reading(d, 6), std::regex(": null\n"), ": <none>\n"); };
    const std::string expected = reading(intact);
    EXPECT_EQ(expected.find("5: (FAKE)"), std::string::npos) << c.name << "\n" << expected;
    EXPECT_EQ(expected.find("old"), std::string::npos) << c.name << "\n" << expected;
    // Both tables gone, and the last one not named.
    std::string noTable = text.substr(0, table) + text.substr(text.find("%%EOF\n", table) + 6, update - text.find("%%EOF\n", table) - 6) +
                          "trailer\n<< /Size 7 /Root 1 0 R >>\n%%EOF\n";
    std::string wrongStart = text;
    wrongStart.replace(wrongStart.rfind("startxref\n") + 10, std::to_string(update).size(),
                       std::string(std::to_string(update).size(), '9'));
    for (const std::string& damaged : {noTable, wrongStart}) {
      OpenedDocument d(damaged);
      EXPECT_EQ(SUCCEEDED(d.status) ? reading(d) : "does not open", expected) << c.name << "\n" << damaged;
    }
  }
}

// ---- which sections say what a revision holds

// A classic section of no rows is legal: a hybrid update whose objects stand in the stream its XRefStm
// names, and an update of the trailer alone, open intact and take an update; a table whose rows were lost
// while its revision holds objects is damaged, and the repair reads those objects.
TEST(RepairUpdates, EmptyClassicSectionsAreLegal) {
  const std::string base = "%PDF-1.5\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                           "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";
  auto table = [](const std::vector<size_t>& offsets) {
    std::string t = "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    char row[24];
    for (size_t at : offsets) {
      std::snprintf(row, sizeof row, "%010zu 00000 n \n", at);
      t += row;
    }
    return t;
  };
  std::string first = base;
  const size_t firstTable = first.size();
  first += table({9, base.find("2 0 obj")}) + "trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n" +
           std::to_string(firstTable) + "\n%%EOF\n";
  // A hybrid update: objects 3 and 4 and the stream 5 that lists all three; its classic table has no rows.
  std::string hybrid = first;
  const size_t at3 = hybrid.size();
  hybrid += "3 0 obj\n(three)\nendobj\n";
  const size_t at4 = hybrid.size();
  hybrid += "4 0 obj\n(four)\nendobj\n";
  const size_t at5 = hybrid.size();
  std::string rows;
  for (size_t at : {at3, at4, at5}) {
    rows += '\x01';
    for (int k = 3; k >= 0; --k) rows += static_cast<char>((at >> (8 * k)) & 0xFF);
    rows += '\0';
  }
  hybrid += "5 0 obj\n<< /Type /XRef /Size 6 /Index [3 3] /W [1 4 1] /Length 18 >>\nstream\n" + rows +
            "\nendstream\nendobj\n";
  const size_t hybridTable = hybrid.size();
  hybrid += "xref\n0 0\ntrailer\n<< /Size 6 /Root 1 0 R /Prev " + std::to_string(firstTable) + " /XRefStm " +
            std::to_string(at5) + " >>\nstartxref\n" + std::to_string(hybridTable) + "\n%%EOF\n";
  // An update of the trailer alone.
  std::string trailerOnly = first;
  const size_t onlyTable = trailerOnly.size();
  trailerOnly += "xref\ntrailer\n<< /Size 3 /Root 1 0 R /Prev " + std::to_string(firstTable) +
                 " /ID [<01> <02>] >>\nstartxref\n" + std::to_string(onlyTable) + "\n%%EOF\n";
  // Rows lost: an update of object 3 whose table says nothing, and a first table of no rows.
  std::string lost = first;
  lost += "3 0 obj\n(three)\nendobj\n";
  const size_t lostTable = lost.size();
  lost += "xref\n0 0\ntrailer\n<< /Size 4 /Root 1 0 R /Prev " + std::to_string(firstTable) + " >>\nstartxref\n" +
          std::to_string(lostTable) + "\n%%EOF\n";
  std::string lostFirst = base;
  lostFirst += "xref\n0 0\ntrailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n" + std::to_string(base.size()) + "\n%%EOF\n";
  const struct {
    const char* name;
    const std::string& text;
    bool damaged;
    const char* three;  // object 3 as read
  } cases[] = {
      {"hybrid update", hybrid, false, "(three)"},
      {"trailer-only update", trailerOnly, false, "<none>"},
      {"update rows lost", lost, true, "(three)"},
      {"first table rows lost", lostFirst, true, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedDocument d(c.text);
    ASSERT_EQ(d.status, S_OK);
    EXPECT_EQ((d.doc->DamageFlags() & kDamageMask) != 0, c.damaged) << std::hex << d.doc->DamageFlags();
    EXPECT_EQ(d.Value(1), "<< /Pages 2 0 R /Type /Catalog >>");
    EXPECT_EQ(d.Value(3), c.three);
    if (c.damaged) continue;
    std::string saved;
    EXPECT_EQ(test::SaveIntoText(d.doc, true, false, &saved), S_OK);
    OpenedDocument again(saved);
    EXPECT_EQ(again.status, S_OK);
    EXPECT_EQ(again.Value(3), c.three);
  }
}

// Sections that list some objects only leave nothing out that no other revision defines: two tables that
// each list one object (no Prev, startxref off by one), and a linearizer's first pass (the table startxref
// names lists every object at offset 0 with /Prev 0; a later table outside the chain lists one object
// and names no Root) read the catalog and the page the file holds.
TEST(RepairUpdates, SectionsListingSomeObjectsLeaveOutOnlyCopies) {
  const std::string objects = "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /X 3 0 R >>\nendobj\n"
                              "2 0 obj\n<< /Type /Pages /Kids [4 0 R] /Count 1 >>\nendobj\n";
  const std::string three = "3 0 obj\n[1 2 3]\nendobj\n";
  const std::string four = "4 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] >>\nendobj\n";
  char row[24];
  // Two tables each listing object 3.
  std::string some = "%PDF-1.4\n" + objects;
  const size_t at3 = some.size();
  some += three + four;
  std::snprintf(row, sizeof row, "%010zu 00000 n \n", at3);
  const std::string section = std::string("xref\n3 1\n") + row + "trailer\n<< /Size 5 /Root 1 0 R >>\n";
  const size_t second = some.size() + section.size();
  some += section + section + "startxref\n" + std::to_string(second + 1) + "\n%%EOF\n";
  // A linearizer's first pass.
  std::string first = "%PDF-1.4\n9 0 obj\n<< /Linearized 1 >>\nendobj\n";
  const size_t firstTable = first.size();
  first += "xref\n1 4\n";
  for (int k = 0; k < 4; ++k) first += "0000000000 00000 n \n";
  first += "trailer << /Root 1 0 R /Size 10 /Prev 0 >>\nstartxref\n0\n%%EOF\n";
  const size_t at1 = first.size();
  first += objects + three + four;
  const size_t later = first.size();
  std::snprintf(row, sizeof row, "%010zu 00000 n \n", at1);
  first += std::string("xref\n0 2\n0000000000 65535 f \n") + row + "trailer << /Size 2 >>\nstartxref\n" +
           std::to_string(firstTable) + "\n%%EOF\n";
  (void)later;
  for (const std::string* text : {&some, &first}) {
    OpenedDocument d(*text);
    ASSERT_EQ(d.status, S_OK) << *text;
    EXPECT_EQ(d.Value(1), "<< /Pages 2 0 R /Type /Catalog /X 3 0 R >>") << *text;
    EXPECT_EQ(d.Value(3), "[1 2 3]") << *text;
    EXPECT_EQ(d.Value(4), "<< /MediaBox [0 0 9 9] /Parent 2 0 R /Type /Page >>") << *text;
  }
}

}  // namespace repair_reading
}  // namespace qk::pdf
