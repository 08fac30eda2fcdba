// The numbers new objects take: clear of every number a reference of the file names (a reference to a
// missing object reads as null and has to stay so), never above what readers accept, while text that only
// looks like a reference (in strings, comments, stream data) counts for nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DeflatedBytes.h"
#include "PdfFileBuilder.h"
#include "io/MemoryStreams.h"
#include "pdf/document/PdfWriter.h"

namespace qk::pdf {
namespace {

using test::Deflated;
using test::OpenedDocument;
using test::PdfFileBuilder;
using test::StreamObjectText;

// A file of the objects given (number -> body) and of the members given, packed into one deflated object
// stream, under a classic table or a cross-reference stream that lists them all. The object stream takes
// the number after the highest given, the cross-reference stream the one after that.
// Members numbered in unlisted are packed like the others but left out of the cross-reference stream (and
// out of the numbers the stream's own numbers follow).
std::string NumberedFile(const std::map<uint32_t, std::string>& objects, const std::map<uint32_t, std::string>& members,
                         bool xrefStream, const std::set<uint32_t>& unlisted = {}) {
  PdfFileBuilder b;
  for (const auto& [n, body] : objects) b.Object(static_cast<int>(n), body);
  if (!xrefStream) return b.Table("/Root 1 0 R").text;
  uint32_t highest = objects.rbegin()->first;
  for (const auto& [n, body] : members)
    if (!unlisted.count(n)) highest = std::max(highest, n);
  // Row fields by number: type, field 2, field 3.
  std::map<uint32_t, std::vector<uint64_t>> rows;
  rows[0] = {0, 0, 65535};
  for (const auto& [n, body] : objects) rows[n] = {1, static_cast<uint64_t>(b.Offset(static_cast<int>(n))), 0};
  if (!members.empty()) {
    const uint32_t stream = ++highest;
    std::string pairs, values;
    uint64_t index = 0;
    for (const auto& [n, body] : members) {
      pairs += std::to_string(n) + " " + std::to_string(values.size()) + " ";
      values += body + "\n";
      if (!unlisted.count(n)) rows[n] = {2, stream, index};
      ++index;
    }
    rows[stream] = {1, b.text.size(), 0};
    b.Object(static_cast<int>(stream),
             StreamObjectText("/Type /ObjStm /N " + std::to_string(members.size()) + " /First " +
                                  std::to_string(pairs.size()) + " /Filter /FlateDecode",
                              Deflated(pairs + values)));
  }
  const uint32_t self = ++highest;
  const size_t at = b.text.size();
  rows[self] = {1, at, 0};
  // One subsection per row.
  std::string data, index;
  for (const auto& [n, fields] : rows) {
    index += std::to_string(n) + " 1 ";
    data += static_cast<char>(fields[0]);
    for (int shift = 32; shift >= 0; shift -= 8) data += static_cast<char>((fields[1] >> shift) & 0xFF);
    data += static_cast<char>((fields[2] >> 8) & 0xFF);
    data += static_cast<char>(fields[2] & 0xFF);
  }
  b.text += std::to_string(self) + " 0 obj\n" +
            StreamObjectText("/Type /XRef /Size " + std::to_string(self + 1) + " /Index [" + index +
                                 "] /W [1 5 2] /Root 1 0 R",
                             data) +
            "\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
  return b.text;
}

// The numbers of the object headers in text from position from on.
std::vector<uint32_t> HeaderNumbersFrom(const std::string& text, size_t from) {
  std::vector<uint32_t> numbers;
  for (size_t at = text.find(" 0 obj\n", from); at != std::string::npos; at = text.find(" 0 obj\n", at + 1)) {
    size_t begin = at;
    while (begin > from && text[begin - 1] >= '0' && text[begin - 1] <= '9') --begin;
    if (begin < at) numbers.push_back(static_cast<uint32_t>(std::stoul(text.substr(begin, at - begin))));
  }
  return numbers;
}

// An update of the document in memory, its cross-reference data in the source's style, members in
// object streams when the source has them; "" when it failed (status in *status).
std::string SaveUpdate(PdfDocument* doc, bool xrefStream, HRESULT* status) {
  io::GrowableMemoryStream out;
  EXPECT_EQ(out.Open(), io::kOk);
  io::IoStream* slot = &out;
  PdfWriter writer;
  writer.stampMode = 0;
  writer.version = 0x10007;
  writer.useXrefStream = xrefStream ? 1 : 0;
  writer.useObjectStreams = xrefStream ? 1 : 0;
  SaveOptions options;
  options.incremental = 1;
  *status = writer.Save(&slot, doc, options, nullptr);
  return SUCCEEDED(*status)
             ? std::string(reinterpret_cast<const char*>(out.GetBuffer()), static_cast<size_t>(out.GetSize()))
             : std::string();
}

// Makes an object (/Count 42) that the catalog names as /Info, and saves the update: the new object's
// number (0 when none was given), the update (empty when it failed) and its status.
struct Update {
  uint32_t number = 0;
  std::string text;
  HRESULT status = E_FAIL;
};
Update MakeObjectAndUpdate(OpenedDocument& d, bool xrefStream) {
  Update u;
  PdfObjectPtr catalog(d.doc->GetObject(1));
  if (!catalog) return u;
  PdfObjectPtr made(d.doc->CreateIndirectObject(kPdfDictionary));
  if (made) {
    u.number = static_cast<uint32_t>(made->ObjectNumber());
    EXPECT_TRUE(made->SetIntegerEntry(PdfAtoms::Count, 42));
    EXPECT_TRUE(catalog->SetEntry(made.Get(), PdfAtoms::Info));
  }
  catalog->MarkModified();
  u.text = SaveUpdate(d.doc, xrefStream, &u.status);
  return u;
}

#if defined(QK_QPDF) && defined(QK_MUTOOL)
// Runs a command; its exit status, standard output and standard error.
int RunTool(const std::string& command, const std::filesystem::path& folder, std::string* out, std::string* err) {
  const auto outFile = folder / "out.txt", errFile = folder / "err.txt";
  const int status = std::system((command + " > '" + outFile.string() + "' 2> '" + errFile.string() + "'").c_str());
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  *out = read(outFile);
  *err = read(errFile);
  return status;
}
#endif

// A small document (catalog 1, pages 2, page 3 with its content stream 4) with the catalog's extra
// entries, the content data and object 5, which nothing reaches, as each case gives them. The new
// object takes the lowest number above the table's that no reference names; references to missing
// objects keep reading null after the update, for this reader, qpdf and mutool, which read the update
// without repairing it. When no number up to 2^23 - 1 is left, no object is made, and an update that
// needs a number of its own (for its cross-reference stream) fails.
TEST(NewObjectNumbers, ClearOfEveryReferenceAndWithinWhatReadersAccept) {
  struct Case {
    const char* name;
    std::string catalog;    // entries added to the catalog
    std::string contents;   // the data of the page's content stream
    std::string object5;    // object 5's body ("": none)
    bool member5;           // object 5 lies in an object stream (under a cross-reference stream)
    bool xrefStream;
    uint32_t highObject;    // a null object listed with this number as well (0: none)
    uint32_t expected;      // the new object's number (0: none left)
    std::vector<uint32_t> named;  // numbers real references name, missing from the file
  };
  const Case cases[] = {
      {"reference text in strings", "/T (6 0 R)", "0 0 m", "<< /S (7 0 R) /H <3820302052> >>", false, false, 0, 6, {}},
      {"reference text in a comment", "", "0 0 m", "[1 % 6 0 R\n2]", false, false, 0, 6, {}},
      {"reference text in stream data", "", "5 0 R 6 0 R", "", false, false, 0, 5, {}},
      // Objects 1-4, member 5 in object stream 6, cross-reference stream 7: the member names 8, 9 and 12;
      // the update's object stream takes 11 and its cross-reference stream 13.
      {"references in an object stream", "", "0 0 m", "[8 0 R 9 0 R (10 0 R) % 11 0 R\n 12 0 R]", true, true, 0, 10,
       {8, 9, 12}},
      {"reference to 8388607", "/D 8388607 0 R", "0 0 m", "", false, false, 0, 5, {8388607}},
      {"stray reference to 2147483646", "/Stray 2147483646 0 R /Later 5 0 R", "0 0 m", "", false, false, 0, 6, {5}},
      {"references to missing objects", "", "0 0 m", "[6 0 R 7 0 R 9 0 R]", false, false, 0, 8, {6, 7, 9}},
      {"missing objects under a cross-reference stream", "/Later 7 0 R", "0 0 m", "[8 0 R 10 0 R]", false, true, 0, 9,
       {7, 8, 10}},
      {"no number left", "/D 8388607 0 R", "0 0 m", "", false, false, 8388606, 0, {8388607}},
      {"no number left for the cross-reference stream", "/D 8388607 0 R", "0 0 m", "", false, true, 8388605, 0,
       {8388607}},
  };
#if defined(QK_QPDF) && defined(QK_MUTOOL)
  const auto folder = std::filesystem::temp_directory_path() /
                      ("qk_new_numbers_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(folder);
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<uint32_t, std::string> objects = {
        {1, "<< /Type /Catalog /Pages 2 0 R " + c.catalog + " >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Contents 4 0 R >>"},
        {4, StreamObjectText("", c.contents)},
    };
    std::map<uint32_t, std::string> members;
    if (!c.object5.empty()) (c.member5 ? members : objects)[5] = c.object5;
    if (c.highObject) objects[c.highObject] = "null";
    OpenedDocument d(NumberedFile(objects, members, c.xrefStream));
    ASSERT_EQ(d.status, S_OK);
    ASSERT_EQ(d.doc->DamageFlags() & kDamageMask, 0u);
    const Update u = MakeObjectAndUpdate(d, c.xrefStream);
    EXPECT_EQ(u.number, c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(u.status, c.xrefStream ? kPdfInvalidObjectNumber : S_OK);
      continue;
    }
    ASSERT_EQ(u.status, S_OK);
    ASSERT_EQ(u.text.compare(0, d.text.size(), d.text), 0);
    for (uint32_t n : HeaderNumbersFrom(u.text, d.text.size())) {
      EXPECT_LE(n, 8388607u);
      EXPECT_EQ(std::count(c.named.begin(), c.named.end(), n), 0) << n;
    }
    OpenedDocument back(u.text);
    ASSERT_EQ(back.status, S_OK);
    EXPECT_EQ(back.doc->DamageFlags() & kDamageMask, 0u);
    EXPECT_NE(back.Value(1).find("/Info " + std::to_string(c.expected) + " 0 R"), std::string::npos) << back.Value(1);
    EXPECT_EQ(back.Value(c.expected), "<< /Count 42 >>");
    for (uint32_t n : c.named) EXPECT_EQ(back.Value(n), "<none>") << n;
#if defined(QK_QPDF) && defined(QK_MUTOOL)
    const auto file = folder / "update.pdf";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << u.text;
    std::string out, err;
    EXPECT_EQ(RunTool(std::string(QK_QPDF) + " --check '" + file.string() + "'", folder, &out, &err), 0) << out << err;
    for (uint32_t n : c.named) {
      RunTool(std::string(QK_QPDF) + " --show-object=" + std::to_string(n) + " '" + file.string() + "'", folder,
              &out, &err);
      EXPECT_EQ(out, "null\n") << n;
    }
    RunTool(std::string(QK_QPDF) + " --show-object=" + std::to_string(c.expected) + " '" + file.string() + "'",
            folder, &out, &err);
    EXPECT_EQ(out, "<< /Count 42 >>\n");
    // mutool repairs a file whose numbers it refuses, and says so.
    EXPECT_EQ(RunTool(std::string(QK_MUTOOL) + " show '" + file.string() + "' " + std::to_string(c.expected), folder,
                      &out, &err),
              0);
    EXPECT_NE(out.find("/Count 42"), std::string::npos) << out;
    EXPECT_EQ(err.find("repair"), std::string::npos) << err;
    EXPECT_EQ(err.find("range"), std::string::npos) << err;
    RunTool(std::string(QK_MUTOOL) + " show '" + file.string() + "' 1", folder, &out, &err);
    EXPECT_NE(out.find("/Info " + std::to_string(c.expected) + " 0 R"), std::string::npos) << out;
    EXPECT_EQ(err.find("repair"), std::string::npos) << err;
#endif
  }
#if defined(QK_QPDF) && defined(QK_MUTOOL)
  std::filesystem::remove_all(folder);
#endif
}

// Generated files of the same look by the thousand: objects nothing reaches, content data and members of
// object streams holding real references to missing objects above the table (a few numbers apart, to
// 8388607, stray ones beyond) mixed with reference text in strings, hexadecimal strings, comments and
// stream data. Each new object, and each object the update makes, takes the lowest number above the
// table that no real reference names, and every real reference still reads null after the update.
TEST(NewObjectNumbers, GeneratedFilesNumberClearOfEveryRealReference) {
  const uint64_t count = test::GeneratedCount(1500, 200);
  for (uint64_t seed = 1; seed <= count; ++seed) {
    SCOPED_TRACE(seed);
    test::Rng rng(seed);
    const bool xrefStream = rng.Below(2) == 1;
    const uint32_t extra = 1 + rng.Below(4);  // unreached objects 5 .. 4 + extra
    // Their numbers under a cross-reference stream: an object stream, when members are made, and the stream.
    const bool packed = xrefStream && rng.Below(3) != 0;
    const uint32_t tableHighest = 4 + extra + (xrefStream ? 1 : 0) + (packed ? 1 : 0);
    std::set<uint32_t> real;
    auto number = [&]() -> uint32_t {
      switch (rng.Below(8)) {
        case 0: return 8388607;
        case 1: return 2147483646;
        case 2: return 1 + rng.Below(tableHighest);  // an existing object or a gap below the highest
        default: return tableHighest + 1 + rng.Below(6);
      }
    };
    auto items = [&](bool inStreamData) {
      std::string text;
      for (uint32_t k = 0, n = 2 + rng.Below(6); k < n; ++k) {
        const uint32_t m = number();
        const std::string ref = std::to_string(m) + " 0 R";
        switch (inStreamData ? 0 : 1 + rng.Below(4)) {
          case 0: text += ref + " "; break;
          case 1: text += "(" + ref + ") "; break;
          case 2: text += "% " + ref + "\n"; break;
          case 3: text += test::HexText(ref) + " "; break;
          default:
            text += ref + " ";
            if (m <= kHighestObjectNumber) real.insert(m);
            break;
        }
      }
      return text;
    };
    std::map<uint32_t, std::string> objects = {
        {1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Contents 4 0 R >>"},
        {4, StreamObjectText("", items(true))},
    };
    std::map<uint32_t, std::string> members;
    for (uint32_t n = 5; n < 5 + extra; ++n) {
      const std::string body = "[" + items(false) + "]";
      (packed && (n == 5 || rng.Below(2)) ? members : objects)[n] = body;
    }
    OpenedDocument d(NumberedFile(objects, members, xrefStream));
    ASSERT_EQ(d.status, S_OK);
    ASSERT_EQ(d.doc->DamageFlags() & kDamageMask, 0u);
    ASSERT_EQ(d.doc->GetMaxObjectNumber(), tableHighest);
    // The lowest numbers above the table that no real reference names, in order.
    std::vector<uint32_t> free;
    for (uint32_t n = tableHighest + 1; free.size() < 3; ++n)
      if (!real.count(n)) free.push_back(n);
    const Update u = MakeObjectAndUpdate(d, xrefStream);
    ASSERT_EQ(u.status, S_OK);
    EXPECT_EQ(u.number, free[0]);
    // The update's own numbers (an object stream, the cross-reference stream) come next, in order.
    std::vector<uint32_t> made;
    for (uint32_t n : HeaderNumbersFrom(u.text, d.text.size()))
      if (n > tableHighest && n != u.number) made.push_back(n);
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, std::vector<uint32_t>(free.begin() + 1, free.begin() + 1 + made.size()));
    EXPECT_EQ(made.size(), xrefStream ? 2u : 0u);
    OpenedDocument back(u.text);
    ASSERT_EQ(back.status, S_OK);
    EXPECT_EQ(back.doc->DamageFlags() & kDamageMask, 0u);
    for (uint32_t n : real) {
      if (n > tableHighest) {
        EXPECT_EQ(back.Value(n), "<none>") << n;
      }
    }
  }
}

// Files of one page beside many objects nothing reaches, left by earlier edits: under a table, a
// cross-reference stream, or in object streams, intact, with the table lost (rebuilt by the repair) or with
// every offset shifted. Most objects name only numbers in use; a few name missing numbers above the table
// for real, others only as text (strings, comments, stream data); an object stream may hold a member its
// cross-reference stream does not list. A new object, and every object the update makes, takes the lowest
// number above the table that no real reference names and no object of the file has, and the update reads
// back as the file with the new object: every object as before, every missing number still missing.
TEST(NewObjectNumbers, UnreachableObjectsOfAnyLayoutAndDamage) {
  const uint64_t count = test::GeneratedCount(400, 60);
  for (uint64_t seed = 1; seed <= count; ++seed) {
    SCOPED_TRACE(seed);
    test::Rng rng(seed);
    const uint32_t layout = rng.Below(3);  // table, cross-reference stream, object streams
    const bool xrefStream = layout != 0;
    const bool packed = layout == 2;
    const uint32_t damage = rng.Below(3);  // none, table lost, offsets shifted
    const uint32_t orphans = 20 + rng.Below(200);
    const uint32_t last = 4 + orphans - 1;
    const bool unlistedMember = packed && rng.Below(2) == 0;
    // Under a table, a content stream nothing reaches may follow, its data quoting references.
    const bool dataObject = !xrefStream && rng.Below(3) == 0;
    // The table's highest number: the objects, then the object stream and the cross-reference stream.
    const uint32_t tableHighest = last + (dataObject ? 1 : 0) + (xrefStream ? 1 : 0) + (packed ? 1 : 0);
    std::set<uint32_t> taken;  // missing numbers above the table that a new object must not take
    auto above = [&]() { return tableHighest + 1 + rng.Below(5); };
    std::map<uint32_t, std::string> objects = {
        {1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"},
    };
    std::map<uint32_t, std::string> members;
    std::set<uint32_t> unlisted;
    for (uint32_t n = 4; n <= last; ++n) {
      std::string body = "<< /Type /Annot /Rect [0 0 10 10] /P 3 0 R /Next " + std::to_string(n == last ? 4 : n + 1) +
                         " 0 R";
      switch (rng.Below(12)) {
        case 0: {
          const uint32_t m = above();
          body += " /Lost " + std::to_string(m) + " 0 R";
          taken.insert(m);
          break;
        }
        case 1: body += " /Text (" + std::to_string(above()) + " 0 R)"; break;
        case 2: body += " % " + std::to_string(above()) + " 0 R\n"; break;
        default: break;
      }
      body += " >>";
      (packed && (n == 4 || rng.Below(4) != 0) ? members : objects)[n] = body;
    }
    if (dataObject)
      objects[last + 1] = StreamObjectText("", std::to_string(above()) + " 0 R " + std::to_string(above()) + " 0 R");
    if (unlistedMember) {
      const uint32_t m = tableHighest + 1 + rng.Below(3);
      members[m] = "(kept only in the stream)";
      unlisted.insert(m);
      taken.insert(m);
    }
    std::string text = NumberedFile(objects, members, xrefStream, unlisted);
    if (damage == 1) {
      // The table lost: startxref points nowhere.
      const size_t at = text.rfind("startxref\n");
      text = text.substr(0, at) + "startxref\n9\n%%EOF\n";
    } else if (damage == 2) {
      // Every object moves by a few bytes after the header: every offset of the table is wrong.
      text.insert(text.find('\n') + 1, std::string(1 + rng.Below(7), ' '));
    }
    OpenedDocument d(text);
    ASSERT_EQ(d.status, S_OK);
    // The repair enters every member it finds, a member the table did not list too.
    const uint32_t highest = d.doc->GetMaxObjectNumber();
    if (damage == 0) {
      ASSERT_EQ(highest, tableHighest);
    }
    ASSERT_GE(highest, tableHighest);
    std::map<uint32_t, std::string> before;
    QKArray<uint32_t> numbers;
    {
      OpenedDocument fresh(text);
      ASSERT_TRUE(fresh.doc->ListObjectNumbers(numbers));
      for (uint32_t n : numbers) before[n] = fresh.Value(n);
    }
    std::vector<uint32_t> free;
    for (uint32_t n = highest + 1; free.size() < 3; ++n)
      if (!taken.count(n)) free.push_back(n);
    const Update u = MakeObjectAndUpdate(d, xrefStream);
    EXPECT_EQ(u.number, free[0]);
    // An update of a file whose table was lost may be refused; the new number holds all the same.
    if (damage != 0 && FAILED(u.status)) continue;
    ASSERT_EQ(u.status, S_OK);
    std::vector<uint32_t> made;
    for (uint32_t n : HeaderNumbersFrom(u.text, text.size()))
      if (n > highest && n != u.number) made.push_back(n);
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, std::vector<uint32_t>(free.begin() + 1, free.begin() + 1 + made.size()));
    OpenedDocument back(u.text);
    ASSERT_EQ(back.status, S_OK);
    EXPECT_EQ(back.Value(u.number), "<< /Count 42 >>");
    for (const auto& [n, value] : before) {
      if (n == 1) continue;
      EXPECT_EQ(back.Value(n), value) << n;
    }
    for (uint32_t n : taken) {
      if (!unlisted.count(n)) {
        EXPECT_EQ(back.Value(n), "<none>") << n;
      }
    }
  }
}

}  // namespace
}  // namespace qk::pdf
