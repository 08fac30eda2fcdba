// Repair of files with stray tokens between their objects (strings, names, hexadecimal strings, lone
// parentheses): the scan reads the bytes between objects by the tokens' rules, so that what a stray string
// or name holds defines nothing, a string left open does not take in the objects after it, and a file
// whose only other damage is its cross-reference data reads as its intact form. Streams without an
// "endstream" of their own, as mutool reads them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pdf/document/PdfFileBuilder.h"
#include "support/TempFolder.h"

namespace qk::pdf {
namespace repair_stray {

using test::OpenedDocument;
using test::Rng;

constexpr int kObjects = 7;

// A valid file: catalog 1, page tree 2, page 3, content stream 4 (direct Length), value 5, stream 6 whose
// Length is object 7; stray text after the "endobj" of the objects strays names (sep: what stands between
// "endobj" and it), in the order given; a right classic table.
struct File {
  std::string text;
  size_t xref = 0;
};

struct Stray {
  std::string sep;
  std::string text;
};

File BuildFile(const std::vector<int>& order, const std::map<int, Stray>& strays, const std::string& title = "(t)") {
  std::map<int, std::string> bodies;
  bodies[1] = "<< /Type /Catalog /Pages 2 0 R /X [5 0 R 6 0 R] >>";
  bodies[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  bodies[3] = "<< /Type /Page /Parent 2 0 R /T " + title + " /MediaBox [0 0 200 200] /Contents 4 0 R >>";
  bodies[4] = "<< /Length 15 >>\nstream\n0 0 m 10 10 l S\nendstream";
  bodies[5] = "[(five) /F 5 <4142>]";
  bodies[6] = "<< /Length 7 0 R >>\nstream\nBT (x) Tj ET\nendstream";
  bodies[7] = "12";
  File f;
  f.text = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::map<int, size_t> offsets;
  for (int n : order) {
    offsets[n] = f.text.size();
    f.text += std::to_string(n) + " 0 obj\n" + bodies[n] + "\nendobj";
    const auto stray = strays.find(n);
    if (stray != strays.end()) f.text += stray->second.sep + stray->second.text;
    f.text += "\n";
  }
  f.xref = f.text.size();
  f.text += "xref\n0 8\n0000000000 65535 f \n";
  for (int n = 1; n <= kObjects; ++n) {
    char row[24];
    std::snprintf(row, sizeof row, "%010zu 00000 n \n", offsets[n]);
    f.text += row;
  }
  f.text += "trailer\n<< /Size 8 /Root 1 0 R >>\nstartxref\n" + std::to_string(f.xref) + "\n%%EOF\n";
  return f;
}

std::vector<int> InOrder() { return {1, 2, 3, 4, 5, 6, 7}; }

enum Damage { kWrongStartxref, kTablesRemoved, kLfToCrLf, kDamageCount };
const char* const kDamageNames[] = {"wrong startxref", "table removed", "LF to CRLF"};

std::string Damaged(const File& f, Damage damage) {
  std::string text = f.text;
  switch (damage) {
    case kWrongStartxref: {
      const size_t at = text.rfind("startxref\n") + 10;
      return text.replace(at, text.find('\n', at) - at, "0");
    }
    case kTablesRemoved: return text.erase(f.xref, text.find("trailer", f.xref) - f.xref);
    default: {
      std::string out;
      for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
      return out;
    }
  }
}

// Every object's value and the data of the streams; line ends inside strings as line feeds.
std::string Reading(OpenedDocument& d) {
  std::string out;
  for (int n = 1; n <= kObjects + 2; ++n) {
    std::string v = d.Value(static_cast<uint32_t>(n));
    for (size_t at = 0; (at = v.find("\r\n", at)) != std::string::npos;) v.erase(at, 1);
    out += std::to_string(n) + ": " + v + "\n";
  }
  out += "4 data: " + test::StreamData(d.doc, 4) + "\n6 data: " + test::StreamData(d.doc, 6) + "\n";
  return out;
}

std::string ReadingOf(const std::string& text) {
  OpenedDocument d(text);
  return SUCCEEDED(d.status) ? Reading(d) : "does not open";
}

// Stray tokens of every kind between objects, in a file otherwise whole: each damage of its table reads
// as the intact file, whichever object the token follows.
TEST(RepairStrayTokens, FileReadsAsIntact) {
  const char* const strays[] = {
      "(plain string)", "(a (nested) string)", "(unclosed", "(unclosed\nover lines", ")", ")))", "(a(b)",
      "<414243>", "<4G 7 0>", "<", ">", "<>", "/Name", "/7", "/12#200", "/endstream", "/xref", "/trailer",
      "/startxref", "/obj", "{ }", "(50% off)", "(% not a comment)", "[(x) /y]", "<< /K (v) >>",
      "(7 0 obj (seven) endobj)", "(\n8 0 obj\n(eight)\n)", "(endstream)", "(xref)",
      "(trailer << /Root 5 0 R >>)", "(%%EOF)", "(startxref 0)", "(\\) 7 0 obj (seven) endobj)",
      "(5 0 obj << /Type /Catalog >> endobj)", "<< /T (a\n7 0 obj\n(seven)\n) >>",
  };
  int files = 0;
  for (const char* stray : strays) {
    for (int after : {1, 3, 6, 7}) {
      for (const char* sep : {"", " ", "\n"}) {
        const File f = BuildFile(InOrder(), {{after, {sep, stray}}});
        const std::string expected = ReadingOf(f.text);
        ASSERT_NE(expected, "does not open");
        ++files;
        for (int damage = 0; damage < kDamageCount; ++damage) {
          const std::string text = Damaged(f, static_cast<Damage>(damage));
          EXPECT_EQ(ReadingOf(text), expected) << kDamageNames[damage] << ", after " << after << ": " << stray
                                               << "\n" << text;
        }
      }
    }
  }
  EXPECT_EQ(files, 35 * 12);
}

// What a generated file puts between two objects.
std::string StructureWords(Rng& r) {
  static const char* const kWords[] = {
      "5 0 obj << /Type /Catalog /Pages 9 0 R >> endobj", "endobj", "3 0 obj", "endstream", "stream",
      "trailer << /Root 4 0 R >>", "xref 0 1 0000000000 65535 f", "startxref 0", "%%EOF", "2 0 obj 7 endobj",
  };
  return kWords[r.Below(10)];
}

// Words that quote no structure; dictionaries: "<<" among them (mutool parses a dictionary from a stray
// "<<", over the header after it).
std::string PlainWords(Rng& r, bool dictionaries) {
  static const char* const kWords[] = {"text", "1 2", "R", "]", "% x", "\\(", "\\)", "\\\\", "/N", "12.5", "<4142>", "<<"};
  std::string out;
  for (uint32_t i = 1 + r.Below(4); i > 0; --i)
    out += std::string(out.empty() ? "" : r.Below(3) ? " " : "\n") + kWords[r.Below(dictionaries ? 12 : 11)];
  return out;
}

// A stray token: a string with or without structure words (one quote of structure at most, so that it
// never holds a whole object followed by more structure), a name, a hexadecimal string, or parentheses that
// do not balance. structure: the token may quote structure and hold "<<".
std::string StrayToken(Rng& r, bool structure) {
  const std::string e = r.Below(2) ? " " : "\n";
  switch (r.Below(8)) {
    case 0: return "(" + PlainWords(r, structure) + ")";
    case 1: {
      if (!structure) return "(" + PlainWords(r, structure) + e + PlainWords(r, structure) + ")";
      // A whole object quoted at a line's start is an object to every reader (below).
      const std::string quote = StructureWords(r);
      const bool whole = quote.find(" obj") != std::string::npos && quote.find("endobj") != std::string::npos;
      return "(" + (whole ? " " : e) + quote + e + ")";
    }
    case 2: {
      static const char* const kNames[] = {"/Name", "/7", "/0", "/obj", "/endobj", "/endstream", "/Root", "/a#20b", "/"};
      return kNames[r.Below(9)];
    }
    case 3: {
      static const char* const kHex[] = {"<41 42>", "<>", "<7 0>", "<4G>", "<", "<0a\n0d>", "<xref>"};
      return kHex[r.Below(7)];
    }
    case 4: return "(" + PlainWords(r, structure);  // never closed
    case 5: return std::string(1 + r.Below(3), ')');
    case 6: return "(" + PlainWords(r, structure) + "(" + PlainWords(r, structure) + ")";  // closes one level only
    default: return "[(" + PlainWords(r, structure) + ") /K <41>]";
  }
}

constexpr uint64_t kGeneratedFiles = test::GeneratedCount(3000, 300);

// Seeded files with one to three stray tokens after random objects (the objects in a random order, the
// page's title a string that may quote structure), under every damage: each reads as its intact form.
TEST(RepairStrayTokens, GeneratedFilesReadAsIntact) {
  int failed = 0;
  uint64_t cases = 0;
  for (uint64_t seed = 1; seed <= kGeneratedFiles && failed < 4; ++seed) {
    Rng r(seed);
    std::vector<int> order = InOrder();
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[r.Below(static_cast<uint32_t>(i))]);
    std::map<int, Stray> strays;
    for (uint32_t k = 1 + r.Below(3); k > 0; --k) {
      static const char* const kSeps[] = {"", " ", "\n", "\n\n"};
      strays[order[r.Below(kObjects)]] = {kSeps[r.Below(4)], StrayToken(r, true)};
    }
    const std::string title = r.Below(2) ? "(" + StructureWords(r) + ")" : "(t)";
    const File f = BuildFile(order, strays, title);
    const std::string expected = ReadingOf(f.text);
    ASSERT_NE(expected, "does not open") << f.text;
    for (int damage = 0; damage < kDamageCount; ++damage) {
      ++cases;
      const std::string text = Damaged(f, static_cast<Damage>(damage));
      const std::string got = ReadingOf(text);
      if (got != expected) {
        ADD_FAILURE() << "seed " << seed << ", " << kDamageNames[damage] << "\n" << got << "against\n" << expected
                      << "\nfile:\n" << text;
        ++failed;
        break;
      }
    }
  }
  EXPECT_EQ(cases, kGeneratedFiles * kDamageCount);
}

#if defined(QK_MUTOOL)
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// mutool's repair of the file: the file it writes, read; "" when it writes none.
std::string MutoolReading(const std::string& text, const std::filesystem::path& folder) {
  const std::filesystem::path in = folder / "in.pdf", out = folder / "out.pdf";
  std::ofstream(in, std::ios::binary) << text;
  std::filesystem::remove(out);
  const std::string command = std::string(QK_MUTOOL) + " clean '" + in.string() + "' '" + out.string() + "' > /dev/null 2>&1";
  (void)std::system(command.c_str());
  if (!std::filesystem::exists(out)) return "";
  std::string reading = ReadingOf(ReadFile(out));
  // mutool writes the Length it found for the stream whose Length is an object.
  const size_t six = reading.find("\n6: ");
  const size_t length = reading.find("/Length ", six);
  if (six != std::string::npos && length != std::string::npos)
    reading.replace(length + 8, reading.find(' ', length + 8) - (length + 8), "7 0 R");
  // ... and takes the line end before "endstream" into the data it found, those of 6 (the last line).
  if (reading.size() > 1 && reading.compare(reading.size() - 2, 2, "\n\n") == 0) reading.pop_back();
  return reading;
}

// A sample of the generated files whose stray tokens quote no structure, damaged, as mutool repairs them:
// mutool's reading, ours and the intact file's agree.
TEST(RepairStrayTokens, GeneratedFilesReadAsMutoolRepairsThem) {
  qk::test::TempFolder folder;
  int compared = 0;
  for (uint64_t seed = 9001; seed <= 9040; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng r(seed);
    std::map<int, Stray> strays;
    // Not after a stream: mutool reads the token after a stream's "endobj" with strings, so that a
    // string left open there takes in the rest of the file for it.
    static const int kPlain[] = {1, 2, 3, 5, 7};
    for (uint32_t k = 1 + r.Below(3); k > 0; --k) strays[kPlain[r.Below(5)]] = {r.Below(2) ? " " : "\n", StrayToken(r, false)};
    const File f = BuildFile(InOrder(), strays);
    const std::string expected = ReadingOf(f.text);
    for (Damage damage : {kWrongStartxref, kTablesRemoved}) {
      const std::string text = Damaged(f, damage);
      const std::string mutool = MutoolReading(text, folder.Text());
      ASSERT_NE(mutool, "") << text;
      EXPECT_EQ(ReadingOf(text), mutool) << kDamageNames[damage] << "\n" << text;
      EXPECT_EQ(mutool, expected) << kDamageNames[damage] << "\n" << text;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 80);
}

// Stray text in which whole objects stand at the start of lines, between a stray "(" and a ")" or in a
// string left open: what a string's rules would take in are objects, as mutool (and qpdf, which looks at
// the starts of lines) reads them.
TEST(RepairStrayTokens, WholeObjectsInsideStrayParenthesesReadAsMutoolReadsThem) {
  const std::pair<int, std::string> shapes[] = {
      {1, " (\n8 0 obj\n(eight)\nendobj\n)"},
      {1, " (stray\n8 0 obj\n<< /K 8 >>\nendobj\n9 0 obj\n[9]\nendobj\n"},
      {2, " (\n"},
      {3, " (a (b\n8 0 obj\n(eight)\nendobj"},
  };
  qk::test::TempFolder folder;
  for (const auto& [after, stray] : shapes) {
    SCOPED_TRACE(stray);
    // The stray ")" after object 5 closes what the stray "(" opened.
    std::map<int, Stray> strays{{after, {"", stray}}};
    if (stray.back() != ')') strays[5] = {"\n", ")"};
    const File f = BuildFile(InOrder(), strays);
    for (Damage damage : {kWrongStartxref, kTablesRemoved}) {
      const std::string text = Damaged(f, damage);
      const std::string ours = ReadingOf(text);
      EXPECT_EQ(ours, MutoolReading(text, folder.Text())) << kDamageNames[damage] << "\n" << text;
      EXPECT_EQ(ours.find("\n8: <none>") == std::string::npos, stray.find("8 0 obj") != std::string::npos) << ours;
    }
  }
}

// A file whose objects 10 to 12 are given, without a usable table.
std::string StreamShapeFile(const std::string& objects) {
  return "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R /X [10 0 R 11 0 R 12 0 R] >>\nendobj\n"
         "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n" +
         objects + "trailer\n<< /Size 13 /Root 1 0 R >>\nstartxref\n0\n%%EOF\n";
}

// Objects 10 to 12 as the comparison with mutool reads them: a stream's dictionary without its Length (mutool
// writes the one it found) and its data.
std::string ShapeReading(const std::string& text) {
  OpenedDocument d(text);
  if (FAILED(d.status)) return "does not open";
  std::string out;
  for (uint32_t n = 10; n <= 12; ++n) {
    std::string v = d.Value(n);
    // mutool writes a null for a number it lost that the catalog names.
    if (v == "null") v = "<none>";
    const size_t length = v.find("/Length ");
    if (length != std::string::npos) v.erase(length, v.find_first_of(" >", length + 8) + 1 - length);
    out += std::to_string(n) + ": " + v + "\n";
    if (v.size() > 7 && v.compare(v.size() - 7, 7, " stream") == 0) out += "  data: " + test::StreamData(d.doc, n) + "\n";
  }
  return out;
}

// A stream whose wrong Length (short, long or missing) has no "endstream" of its own: its data run to the
// next "endstream" in the file, wherever it stands, and take in the objects on the way, as mutool reads
// them; with no "endstream" after them they run to the end of the file.
TEST(RepairStreamEnds, WithoutOwnEndstreamRunToTheNextOne) {
  const std::string eleven = "11 0 obj\n<< /Length 3 >>\nstream\nxyz\nendstream\nendobj\n";
  const std::string twelve = "12 0 obj\n(twelve)\nendobj\n";
  const std::pair<const char*, std::string> shapes[] = {
      {"short, a stream next", "10 0 obj\n<< /Length 3 >>\nstream\nabcdefghij\nendobj\n" + eleven + twelve},
      {"long, a stream next", "10 0 obj\n<< /Length 50 >>\nstream\nabcdefghij\nendobj\n" + eleven + twelve},
      {"missing, a stream next", "10 0 obj\n<< >>\nstream\nabcdefghij\nendobj\n" + eleven + twelve},
      {"named, a stream next", "10 0 obj\n<< /Length 9 0 R >>\nstream\nabcdefghij\nendobj\n" + eleven + twelve +
                                    "9 0 obj\n4\nendobj\n"},
      {"short, a plain object, then a stream", "10 0 obj\n<< /Length 3 >>\nstream\nabcdefghij\nendobj\n" + twelve + eleven},
      {"short, on one line", "10 0 obj << /Length 3 >> stream\nabcdefghij endobj " + eleven + twelve},
      {"short, two streams next", "10 0 obj\n<< /Length 3 >>\nstream\nabcdefghij\nendobj\n" + eleven +
                                      "12 0 obj\n<< /Length 3 >>\nstream\nuvw\nendstream\nendobj\n"},
  };
  qk::test::TempFolder folder;
  for (const auto& [name, objects] : shapes) {
    SCOPED_TRACE(name);
    const std::string text = StreamShapeFile(objects);
    const std::filesystem::path in = std::filesystem::path(folder.Text()) / "in.pdf";
    const std::filesystem::path out = std::filesystem::path(folder.Text()) / "out.pdf";
    std::ofstream(in, std::ios::binary) << text;
    std::filesystem::remove(out);
    const std::string command = std::string(QK_MUTOOL) + " clean '" + in.string() + "' '" + out.string() + "' > /dev/null 2>&1";
    (void)std::system(command.c_str());
    ASSERT_TRUE(std::filesystem::exists(out));
    EXPECT_EQ(ShapeReading(text), ShapeReading(ReadFile(out))) << text;
  }
  // With no "endstream" after them, mutool's data run to the end of the file and take in every object
  // there; they end at the next object instead, which is kept.
  const std::string text = StreamShapeFile("10 0 obj\n<< /Length 3 >>\nstream\nabcdefghij\nendobj\n" + twelve +
                                           "11 0 obj\n(eleven)\nendobj\n");
  EXPECT_EQ(ShapeReading(text), "10: << >> stream\n  data: abcdefghij\nendobj\n\n11: (eleven)\n12: (twelve)\n");
}
#endif

}  // namespace repair_stray
}  // namespace qk::pdf
