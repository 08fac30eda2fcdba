// Damaged files of generated shapes whose reading leans on the lookups that keep the repair's time near
// linear: the search for a stream's end up to the next object header, objects that only a table lists
// joining the scan's records in file order, and the data of nested streams dropped. Each generated file
// reads as the file was written, in any load order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pdf/document/repair/FileScan.h"
#include "pdf/document/PdfFileBuilder.h"

namespace qk::pdf {
namespace {

using test::OpenedDocument;

// Fewer generated files under the sanitizers, whose runs are many times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint32_t kShapeFiles = 150;
#else
constexpr uint32_t kShapeFiles = 1500;
#endif

// Offsets of the objects written, and a classic table of them (numbers not written are free).
struct ShapeFile {
  std::string text = "%PDF-1.7\n";
  std::map<uint32_t, size_t> offsets;

  void Put(uint32_t number, const std::string& body, bool glued = false) {
    if (!glued && text.back() != '\n') text += '\n';
    offsets[number] = text.size();
    text += std::to_string(number) + " 0 obj\n" + body + "\nendobj";
    if (!glued) text += '\n';
  }
  // extra: entries of numbers whose offsets hold no header of theirs.
  void Table(const std::map<uint32_t, size_t>& extra, bool rightStartxref) {
    std::map<uint32_t, size_t> rows = offsets;
    rows.insert(extra.begin(), extra.end());
    const uint32_t size = rows.rbegin()->first + 1;
    text += "\n";
    const size_t at = text.size();
    text += "xref\n0 " + std::to_string(size) + "\n";
    for (uint32_t n = 0; n < size; ++n) {
      char row[24];
      if (rows.count(n)) std::snprintf(row, sizeof row, "%010zu 00000 n \n", rows[n]);
      else std::snprintf(row, sizeof row, "0000000000 %05u f \n", n == 0 ? 65535u : 1u);
      text += row;
    }
    text += "trailer\n<< /Root 1 0 R /Size " + std::to_string(size) + " >>\nstartxref\n" +
            std::to_string(rightStartxref ? at : 7) + "\n%%EOF\n";
  }
};

// Content-stream lines; some hold "endstream" that no "endobj" follows.
std::string StreamLines(std::mt19937& random) {
  static const char* const kLines[] = {"0 0 m 10 10 l S", "q 1 0 0 1 5 5 cm Q", "BT /F1 9 Tf (x) Tj ET",
                                       "(endstream) Tj", "endstream q", "%endstream", "1 g 0 0 9 9 re f"};
  std::string data;
  const uint32_t lines = 1 + random() % 6;
  for (uint32_t i = 0; i < lines; ++i) data += std::string(i ? "\n" : "") + kLines[random() % 7];
  return data;
}

// Streams whose direct Length is right, short, long or missing, in files with a right table (whose
// entries may also place numbers inside the stream data, where no header of theirs stands), or with
// startxref wrong, or with no table at all: each stream reads its data (with the line end before
// "endstream" when its Length is wrong), whatever order the objects are loaded in.
TEST(RepairShapes, StreamEndsFoundUpToTheNextHeaderInAnyLoadOrder) {
  for (uint32_t seed = 1; seed <= kShapeFiles; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const int form = static_cast<int>(seed % 3);  // 0 right table, 1 wrong startxref, 2 no table
    ShapeFile f;
    const uint32_t streams = 1 + random() % 12;
    f.Put(1, "<< /Type /Catalog /Pages 2 0 R /Streams [" + [&] {
      std::string refs;
      for (uint32_t i = 0; i < streams; ++i) refs += std::to_string(10 + i) + " 0 R ";
      return refs;
    }() + "] >>");
    f.Put(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    std::map<uint32_t, std::string> expected;
    std::map<uint32_t, size_t> inside;
    for (uint32_t i = 0; i < streams; ++i) {
      const std::string data = StreamLines(random);
      // Right, short, long into the "endstream" after it (by one: the data and the line end), long
      // past the file's end, missing. A Length is not long by more, which would land on words of the
      // later objects (the reader takes a Length that "endstream" follows).
      const uint32_t kind = random() % 5;
      const int64_t size = static_cast<int64_t>(data.size());
      const int64_t length = kind == 0   ? size
                             : kind == 1 ? size - 1 - random() % 4
                             : kind == 2 ? size + 1 + random() % 9
                                         : size + 100000;
      const std::string dict = kind == 4 ? "<< >>" : "<< /Length " + std::to_string(std::max<int64_t>(length, 0)) + " >>";
      f.Put(10 + i, dict + "\nstream\n" + data + "\nendstream");
      expected[10 + i] = kind == 0 ? data : data + "\n";
      // An entry of another number that points into the data.
      if (form == 0 && random() % 2) inside[100 + i] = f.offsets[10 + i] + f.text.size() % 7 + 20;
    }
    if (form < 2) {
      f.Table(inside, form == 0);
    } else {
      f.text += "trailer\n<< /Root 1 0 R /Size 99 >>\n%%EOF\n";
    }
    std::vector<uint32_t> order;
    for (const auto& [n, data] : expected) order.push_back(n);
    std::shuffle(order.begin(), order.end(), random);
    OpenedDocument d(f.text);
    ASSERT_EQ(d.status, S_OK);
    for (uint32_t n : order) EXPECT_EQ(test::StreamData(d.doc, n), expected[n]) << n;
    for (const auto& [n, offset] : inside) EXPECT_EQ(d.Value(n), "null") << n;
  }
}

// The scan's records of text after a scan: in position order, each object's header at its position.
void ExpectRecordsInFileOrder(const std::string& text) {
  io::MemoryStream stream;
  stream.Open(const_cast<char*>(text.data()), static_cast<int64_t>(text.size()), io::kAccessRead);
  PdfDocument* doc = PdfDocument::Create();
  doc->AttachSource(&stream, 0);
  FileScan set;
  ASSERT_TRUE(SUCCEEDED(set.Scan(doc)));
  for (uint32_t i = 0; i < set.Count(); ++i) {
    const ScanRecord* r = set.At(i);
    if (i > 0) {
      EXPECT_LE(set.At(i - 1)->position, r->position) << i;
    }
    if (!r->IsObject()) continue;
    const std::string header = std::to_string(r->objectNumber) + " 0 obj";
    EXPECT_EQ(text.compare(static_cast<size_t>(r->position), header.size(), header), 0) << r->position;
  }
  set.Clear();
  doc->Release();
}

// Objects glued to the "endobj" before them (the word scan does not see their headers) in any order of
// numbers, some also plain, listed by a right table behind a wrong startxref: they join the scan's
// records in file order, and every object reads its value.
TEST(RepairShapes, ObjectsOnlyTheTableListsJoinInFileOrder) {
  for (uint32_t seed = 1; seed <= kShapeFiles; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const uint32_t count = 2 + random() % 40;
    std::vector<uint32_t> numbers;
    for (uint32_t i = 0; i < count; ++i) numbers.push_back(10 + i);
    switch (seed % 3) {
      case 0: std::reverse(numbers.begin(), numbers.end()); break;
      case 1: std::shuffle(numbers.begin(), numbers.end(), random); break;
      default: break;
    }
    ShapeFile f;
    std::string refs;
    for (uint32_t i = 0; i < count; ++i) refs += std::to_string(10 + i) + " 0 R ";
    f.Put(1, "<< /Type /Catalog /Pages 2 0 R /Extra [" + refs + "] >>");
    f.Put(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    for (uint32_t n : numbers) f.Put(n, "<< /K " + std::to_string(n * 7) + " >>", random() % 4 != 0);
    f.Table({}, false);
    ExpectRecordsInFileOrder(f.text);
    OpenedDocument d(f.text);
    ASSERT_EQ(d.status, S_OK);
    std::shuffle(numbers.begin(), numbers.end(), random);
    for (uint32_t n : numbers) EXPECT_EQ(d.Value(n), "<< /K " + std::to_string(n * 7) + " >>") << n;
  }
}

// Streams nested as deep as the table says, each one's data the whole next object, with indirect
// Lengths defined after all of them and no table: only the outermost is an object, its data all the
// others, and the numbers quoted inside it define nothing.
TEST(RepairShapes, NestedStreamsReadAsTheOutermost) {
  for (uint32_t depth : {1u, 2u, 3u, 4u, 7u, 64u, 1000u}) {
    SCOPED_TRACE(depth);
    std::string text = "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R /Outer 10 0 R >>\nendobj\n"
                       "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";
    std::vector<std::string> heads(depth);
    for (uint32_t k = 0; k < depth; ++k)
      heads[k] = std::to_string(10 + k) + " 0 obj\n<< /Length " + std::to_string(10 + depth + k) + " 0 R >>\nstream\n";
    const std::string tail = "\nendstream\nendobj\n";
    std::vector<size_t> sizes(depth + 1, 0);
    for (uint32_t k = depth; k-- > 0;) sizes[k] = heads[k].size() + sizes[k + 1] + tail.size();
    const size_t outerData = text.size() + heads[0].size();
    for (const std::string& h : heads) text += h;
    for (uint32_t k = 0; k < depth; ++k) text += tail;
    for (uint32_t k = 0; k < depth; ++k)
      text += std::to_string(10 + depth + k) + " 0 obj\n" + std::to_string(sizes[k + 1]) + "\nendobj\n";
    text += "trailer\n<< /Root 1 0 R /Size " + std::to_string(10 + 2 * depth) + " >>\n%%EOF\n";
    OpenedDocument d(text);
    ASSERT_EQ(d.status, S_OK);
    EXPECT_EQ(test::StreamData(d.doc, 10), text.substr(outerData, sizes[1]));
    for (uint32_t k = 1; k < std::min(depth, 20u); ++k) EXPECT_EQ(d.Value(10 + k), "<none>") << k;
    EXPECT_EQ(d.Value(10 + depth), std::to_string(sizes[1]));
  }
}

// Long tables whose rows are broken here and there the ways damaged files break them (an object in the
// middle of the rows, rows of other line ends or lengths, a comment, a glued word): the scan passes over
// runs of exact rows at once, yet finds every object among them, and stands after the last row's keyword
// when it meets the trailer, as a walk over every word does.
TEST(RepairShapes, ObjectsAmongATablesRowsAreFound) {
  static const char* const kBreaks[] = {
      "",                                     // none
      "77 0 obj\n<< /K 5 >>\nendobj\n",        // an object between rows
      "0000000009 00000 n\n",                  // a row one byte short
      "0000000009 00000 n\r\n\r\n",            // a row one byte long
      "% a comment 78 0 obj\n",                // a comment that holds a header
      "0000000009 00000 n 79 0 obj << >> endobj\n",  // an object glued to a row
      "000000009 000000 n \n",                 // digits in other places
      "0000000009 00000 x \n",                 // another keyword
  };
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    ShapeFile f;
    f.Put(1, "<< /Type /Catalog /Pages 2 0 R >>");
    f.Put(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    const uint32_t count = 20 + random() % 900;
    f.Table({{count, 9}}, random() % 2 == 0);
    // Breaks among the rows, after the first: from the last up, so that the offsets found stay right.
    const size_t firstRow = f.text.find(" 65535 f \n") + 10;
    const size_t rowsEnd = f.text.find("trailer");
    std::vector<size_t> places;
    for (uint32_t k = random() % 4; k-- > 0;) places.push_back(firstRow + 20 * (1 + random() % ((rowsEnd - firstRow) / 20 - 1)));
    std::sort(places.rbegin(), places.rend());
    std::set<std::pair<uint32_t, int64_t>> objects;  // number, position
    for (size_t place : places) {
      const std::string broken = kBreaks[random() % (sizeof kBreaks / sizeof kBreaks[0])];
      std::set<std::pair<uint32_t, int64_t>> moved;
      for (const auto& [n, at] : objects) moved.insert({n, at + static_cast<int64_t>(broken.size())});
      objects.swap(moved);
      f.text.insert(place, broken);
      const size_t header = broken.find(" 0 obj");
      if (header != std::string::npos && broken[0] != '%') {
        const size_t space = broken.rfind(' ', header - 1);
        const size_t number = space == std::string::npos ? 0 : space + 1;
        objects.insert({static_cast<uint32_t>(std::stoul(broken.substr(number, header - number))),
                        static_cast<int64_t>(place + number)});
      }
    }
    io::MemoryStream stream;
    stream.Open(const_cast<char*>(f.text.data()), static_cast<int64_t>(f.text.size()), io::kAccessRead);
    PdfDocument* doc = PdfDocument::Create();
    doc->AttachSource(&stream, 0);
    FileScan scan;
    ASSERT_TRUE(SUCCEEDED(scan.Scan(doc)));
    std::set<std::pair<uint32_t, int64_t>> found;
    int64_t trailerStart = -1;
    for (uint32_t i = 0; i < scan.Count(); ++i) {
      const ScanRecord* r = scan.At(i);
      if (r->IsObject()) found.insert({r->objectNumber, r->position});
      if (r->type == kScanTrailer) trailerStart = r->start;
    }
    for (const auto& [n, at] : objects) EXPECT_TRUE(found.count({n, at})) << n << " at " << at;
    // The last row ends in " \n" before "trailer".
    EXPECT_EQ(trailerStart, static_cast<int64_t>(f.text.find("trailer") - 2));
    scan.Clear();
    doc->Release();
  }
}

}  // namespace
}  // namespace qk::pdf
