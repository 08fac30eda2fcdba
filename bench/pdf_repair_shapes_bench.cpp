// Repair and load time on files whose only damage is their cross-reference data or their stream
// Lengths, at growing object counts, beside `mutool clean` on the same files: each file is opened, every
// object reached is loaded and the document is saved whole, as mutool clean does. Each run is a separate
// process under /usr/bin/time; the driver prints the CPU time (user + system) of ours and of mutool, their
// ratio, and the peak resident memory of each, per shape and size. Time that grows near-linearly with the object count keeps the ratio
// about flat from size to size.
//
// Usage: pdf_repair_shapes_bench [--sizes 10000,100000,1000000] [--shapes a,b,...] [--timeout seconds]
//                                [--ours program]   (another build's program as the measured child)
//        pdf_repair_shapes_bench --clean IN OUT        (the measured child)
//        pdf_repair_shapes_bench --write SHAPE N OUT   (writes one file)
// Run it pinned to one core (taskset -c N). Needs /usr/bin/time, timeout and mutool; the files are written
// in the working folder and removed afterwards.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fnmatch.h>
#include <sys/resource.h>
#include <zlib.h>

#include "pdf/document/PdfDocument.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/filters/FilterFactories.h"

namespace {

std::u16string Wide(const char* path) {
  std::u16string wide;
  for (const char* p = path; *p; ++p) wide += static_cast<char16_t>(static_cast<unsigned char>(*p));
  return wide;
}

// CPU seconds of the process so far, and its peak resident megabytes.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double PeakMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

// Prints the open's and the save's share to stderr (seen when the child is run by hand).
int Clean(const char* in, const char* out) {
  qk::pdf::FilterFactories::Instance().RegisterBuiltins();
  qk::pdf::PdfDocument* doc = qk::pdf::PdfDocument::Create();
  qk::pdf::OpenOptions options;
  const double start = CpuSeconds();
  HRESULT hr = qk::pdf::OpenPdfFile(doc, Wide(in).c_str(), options);
  const double opened = CpuSeconds();
  const double openPeak = PeakMb();
  if (SUCCEEDED(hr)) {
    qk::pdf::PdfWriter writer;
    writer.version = 0x10007;
    hr = qk::pdf::SavePdfFile(doc, Wide(out).c_str(), writer, qk::pdf::SaveOptions());
  }
  std::fprintf(stderr, "0x%08X, damage 0x%08X; open %.2f s (peak %.0f MB), save %.2f s (peak %.0f MB)\n",
               static_cast<unsigned>(hr), doc->DamageFlags(), opened - start, openPeak, CpuSeconds() - opened,
               PeakMb());
  doc->Release();
  return FAILED(hr) ? 1 : 0;
}

// ---- the files

// A file being written: objects with their offsets, and the tails the shapes need.
class PdfText {
 public:
  std::string text = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::map<uint32_t, size_t> offsets;

  void Object(uint32_t number, const std::string& body, bool glued = false) {
    if (!glued && text.back() != '\n') text += '\n';
    offsets[number] = text.size();
    text += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    if (glued) text.pop_back();
  }
  void Raw(const std::string& bytes) { text += bytes; }
  // A classic table of every object written so far (and free entries up to size), its trailer and the
  // startxref (a wrong one when startxref >= 0 is given).
  void Table(uint32_t size, const std::string& trailerExtra, int64_t startxref = -1) {
    if (text.back() != '\n') text += '\n';
    const size_t at = text.size();
    text += "xref\n0 " + std::to_string(size) + "\n";
    char row[24];
    for (uint32_t n = 0; n < size; ++n) {
      auto it = offsets.find(n);
      if (it != offsets.end()) std::snprintf(row, sizeof row, "%010zu 00000 n \n", it->second);
      else std::snprintf(row, sizeof row, "0000000000 %05u f \n", n == 0 ? 65535u : 0u);
      text += row;
    }
    text += "trailer\n<< /Size " + std::to_string(size) + " " + trailerExtra + " >>\n";
    text += "startxref\n" + std::to_string(startxref >= 0 ? static_cast<size_t>(startxref) : at) + "\n%%EOF\n";
  }
  void NoTable(uint32_t size) {
    text += "trailer\n<< /Root 1 0 R /Size " + std::to_string(size) + " >>\nstartxref\n999999999\n%%EOF\n";
  }
};

std::string Refs(uint32_t first, uint32_t count, uint32_t step = 1) {
  std::string s = "[";
  for (uint32_t i = 0; i < count; ++i) s += std::to_string(first + i * step) + " 0 R ";
  return s + "]";
}

constexpr uint32_t kFirst = 10;
const std::string kContent = "q 1 0 0 1 10 10 cm\n0 0 m 100 100 l S\nQ\n";

// Pages, each with one content stream whose direct Length is short by the bytes given; with shuffled, the
// pages and their streams stand in a random order (seeded), as editors that append leave them.
PdfText Pages(uint32_t objects, uint32_t lengthShortBy, bool shuffled = false) {
  PdfText f;
  const uint32_t pages = objects / 2;
  f.Object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  f.Object(2, "<< /Type /Pages /Count " + std::to_string(pages) + " /Kids " + Refs(kFirst, pages, 2) + " >>");
  std::vector<uint32_t> order(pages);
  for (uint32_t i = 0; i < pages; ++i) order[i] = i;
  if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (const uint32_t i : order) {
    const uint32_t page = kFirst + 2 * i;
    f.Object(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents " + std::to_string(page + 1) +
                       " 0 R >>");
    f.Object(page + 1, "<< /Length " + std::to_string(kContent.size() - lengthShortBy) + " >>\nstream\n" + kContent +
                           "endstream");
  }
  return f;
}

// Content streams whose direct Length is some bytes short; the table is right or gone.
std::string LengthShort(uint32_t objects, bool table) {
  PdfText f = Pages(objects, 5);
  const uint32_t size = kFirst + 2 * (objects / 2);
  if (table) f.Table(size, "/Root 1 0 R");
  else f.NoTable(size);
  return f.text;
}

// A valid file of pages and content streams in random order, with a right table or none.
std::string RandomOrder(uint32_t objects, bool table) {
  PdfText f = Pages(objects, 0, true);
  const uint32_t size = kFirst + 2 * (objects / 2);
  if (table) f.Table(size, "/Root 1 0 R");
  else f.NoTable(size);
  return f.text;
}

// The text after a transfer in text mode: every line feed became CR LF, so every offset and every stream
// Length is wrong.
std::string TextMode(const std::string& text) {
  std::string crlf;
  crlf.reserve(text.size() * 5 / 4);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

// A valid file of pages after a transfer in text mode.
std::string TextModeTransfer(uint32_t objects) {
  PdfText f = Pages(objects, 0);
  f.Table(kFirst + 2 * (objects / 2), "/Root 1 0 R");
  return TextMode(f.text);
}

// Streams nested as deep as there are objects: each one's data is the next whole object, its Length an
// indirect one defined after all of them. No table.
std::string Nested(uint32_t objects) {
  const uint32_t depth = objects / 2;
  PdfText f;
  f.Object(1, "<< /Type /Catalog /Pages 2 0 R /Extra [" + std::to_string(kFirst) + " 0 R] >>");
  f.Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  f.Object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
  std::vector<std::string> heads(depth);
  for (uint32_t k = 0; k < depth; ++k)
    heads[k] = std::to_string(kFirst + k) + " 0 obj\n<< /Length " + std::to_string(kFirst + depth + k) +
               " 0 R >>\nstream\n";
  const std::string tail = "\nendstream\nendobj\n";
  std::vector<uint64_t> sizes(depth + 1, 0);  // of object k's whole text
  for (uint32_t k = depth; k-- > 0;) sizes[k] = heads[k].size() + sizes[k + 1] + tail.size();
  for (const std::string& h : heads) f.Raw(h);
  for (uint32_t k = 0; k < depth; ++k) f.Raw(tail);
  for (uint32_t k = 0; k < depth; ++k) f.Object(kFirst + depth + k, std::to_string(sizes[k + 1]));
  f.NoTable(kFirst + 2 * depth);
  return f.text;
}

// Objects glued to the "endobj" before them (a word scan does not see their headers), written in
// descending number order (or a random one, seeded) and listed by a right table; startxref is wrong.
std::string Glued(uint32_t objects, bool shuffled) {
  PdfText f;
  f.Object(1, "<< /Type /Catalog /Pages 2 0 R /Extra " + Refs(kFirst, objects) + " >>");
  f.Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  f.Object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
  f.Raw("\n");
  std::vector<uint32_t> order(objects);
  for (uint32_t i = 0; i < objects; ++i) order[i] = objects - 1 - i;
  if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (const uint32_t i : order) f.Object(kFirst + i, "<< /K " + std::to_string(i) + " >>", true);
  f.Table(kFirst + objects, "/Root 1 0 R", 999999999);
  return f.text;
}

// A file of pages and then updates of ten objects each, every update with its own table; with repair,
// the last startxref is wrong.
std::string Updates(uint32_t objects, bool repair) {
  PdfText f;
  const uint32_t pages = std::max<uint32_t>(objects / 10, 10);
  f.Object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  f.Object(2, "<< /Type /Pages /Count " + std::to_string(pages) + " /Kids " + Refs(kFirst, pages) + " >>");
  for (uint32_t i = 0; i < pages; ++i)
    f.Object(kFirst + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
  const uint32_t size = kFirst + pages;
  f.Table(size, "/Root 1 0 R");
  size_t previous = f.text.rfind("\nxref\n") + 1;  // the table, not the "xref" of "startxref"
  uint32_t written = pages;
  for (uint32_t u = 0; written < objects; ++u) {
    const uint32_t from = kFirst + (u * 10) % (pages - 9);
    for (uint32_t k = 0; k < 10; ++k)
      f.Object(from + k, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Rotate " +
                             std::to_string(90 * ((u + 1) % 4)) + " >>");
    written += 10;
    // A section of the ten numbers only.
    const size_t at = f.text.size();
    f.Raw("xref\n" + std::to_string(from) + " 10\n");
    char row[24];
    for (uint32_t k = 0; k < 10; ++k) {
      std::snprintf(row, sizeof row, "%010zu 00000 n \n", f.offsets[from + k]);
      f.Raw(row);
    }
    const bool last = written >= objects;
    f.Raw("trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R /Prev " + std::to_string(previous) +
          " >>\nstartxref\n" + std::to_string(last && repair ? 999999999 : at) + "\n%%EOF\n");
    previous = at;
  }
  return f.text;
}

// Objects kept in object streams of a hundred each, with a cross-reference stream (unfiltered); with
// repair, startxref is wrong.
std::string ObjectStreams(uint32_t objects, bool repair) {
  PdfText f;
  const uint32_t per = 100;
  const uint32_t streams = (objects + per - 1) / per;
  const uint32_t members = streams * per;
  const uint32_t firstStream = kFirst + members;
  f.Object(1, "<< /Type /Catalog /Pages 2 0 R /Extra " + Refs(kFirst, members) + " >>");
  f.Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  f.Object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
  for (uint32_t s = 0; s < streams; ++s) {
    std::string pairs, bodies;
    for (uint32_t m = 0; m < per; ++m) {
      pairs += std::to_string(kFirst + s * per + m) + " " + std::to_string(bodies.size()) + " ";
      bodies += "<< /K " + std::to_string(s * per + m) + " /A [1 2 3] >>\n";
    }
    pairs += "\n";
    f.Object(firstStream + s, "<< /Type /ObjStm /N " + std::to_string(per) + " /First " +
                                  std::to_string(pairs.size()) + " /Length " +
                                  std::to_string(pairs.size() + bodies.size()) + " >>\nstream\n" + pairs + bodies +
                                  "\nendstream");
  }
  const uint32_t xrefNumber = firstStream + streams;
  const uint32_t size = xrefNumber + 1;
  if (f.text.back() != '\n') f.text += '\n';
  const size_t at = f.text.size();
  f.offsets[xrefNumber] = at;
  // Rows of W [1 4 2].
  std::string rows;
  auto row = [&](uint8_t type, uint32_t field2, uint16_t field3) {
    rows += static_cast<char>(type);
    for (int shift = 24; shift >= 0; shift -= 8) rows += static_cast<char>((field2 >> shift) & 0xFF);
    rows += static_cast<char>(field3 >> 8);
    rows += static_cast<char>(field3 & 0xFF);
  };
  for (uint32_t n = 0; n < size; ++n) {
    if (n >= kFirst && n < firstStream) {
      row(2, firstStream + (n - kFirst) / per, static_cast<uint16_t>((n - kFirst) % per));
    } else if (f.offsets.count(n)) {
      row(1, static_cast<uint32_t>(f.offsets[n]), 0);
    } else {
      row(0, 0, n == 0 ? 65535 : 0);
    }
  }
  f.Raw(std::to_string(xrefNumber) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(size) +
        " /W [1 4 2] /Root 1 0 R /Length " + std::to_string(rows.size()) + " >>\nstream\n" + rows +
        "\nendstream\nendobj\nstartxref\n" + std::to_string(repair ? 999999999 : at) + "\n%%EOF\n");
  return f.text;
}

// An update of a classic file: the objects written since the last table, in the order given, get a
// table of their own (one section per run of consecutive numbers) whose trailer links to previous.
size_t UpdateTable(PdfText& f, const std::vector<uint32_t>& numbers, uint32_t size, size_t previous,
                   bool wrongStartxref) {
  std::vector<uint32_t> sorted = numbers;
  std::sort(sorted.begin(), sorted.end());
  if (f.text.back() != '\n') f.text += '\n';
  const size_t at = f.text.size();
  f.Raw("xref\n");
  char row[24];
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i + 1;
    while (j < sorted.size() && sorted[j] == sorted[j - 1] + 1) ++j;
    f.Raw(std::to_string(sorted[i]) + " " + std::to_string(j - i) + "\n");
    for (; i < j; ++i) {
      std::snprintf(row, sizeof row, "%010zu 00000 n \n", f.offsets[sorted[i]]);
      f.Raw(row);
    }
  }
  f.Raw("trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R /Prev " + std::to_string(previous) +
        " >>\nstartxref\n" + std::to_string(wrongStartxref ? 999999999 : at) + "\n%%EOF\n");
  return at;
}

// About as many updates as each redefines pages (the square root of the object count each), every
// update a right table; the pages an update redefines follow the last one's upwards, or (descending)
// downwards so that the numbers fall from update to update. With repair, the last startxref is wrong.
std::string ManyUpdates(uint32_t objects, bool repair, bool descending) {
  PdfText f;
  uint32_t per = 10;
  while (per * per < objects) ++per;
  const uint32_t pages = std::max<uint32_t>(objects / 4, per);
  f.Object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  f.Object(2, "<< /Type /Pages /Count " + std::to_string(pages) + " /Kids " + Refs(kFirst, pages) + " >>");
  for (uint32_t i = 0; i < pages; ++i) f.Object(kFirst + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
  const uint32_t size = kFirst + pages;
  f.Table(size, "/Root 1 0 R");
  size_t previous = f.text.rfind("\nxref\n") + 1;
  uint32_t written = pages;
  for (uint32_t u = 0; written < objects; ++u) {
    std::vector<uint32_t> numbers;
    for (uint32_t k = 0; k < per; ++k) {
      const uint32_t slot = (u * per + k) % pages;
      const uint32_t n = kFirst + (descending ? pages - 1 - slot : slot);
      if (std::find(numbers.begin(), numbers.end(), n) != numbers.end()) continue;
      f.Object(n, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Rotate " + std::to_string(90 * ((u + 1) % 4)) +
                      " >>");
      numbers.push_back(n);
    }
    written += per;
    previous = UpdateTable(f, numbers, size, previous, repair && written >= objects);
  }
  return f.text;
}

// Pages whose content streams are rewritten by updates of ten each, every rewritten Length some bytes
// short; the updates' tables are right and the last startxref is wrong.
std::string LengthShortUpdates(uint32_t objects) {
  const uint32_t base = objects / 2;
  PdfText f = Pages(base, 0);
  const uint32_t pages = base / 2;
  const uint32_t size = kFirst + 2 * pages;
  f.Table(size, "/Root 1 0 R");
  size_t previous = f.text.rfind("\nxref\n") + 1;
  uint32_t written = base;
  for (uint32_t u = 0; written < objects; ++u) {
    std::vector<uint32_t> numbers;
    for (uint32_t k = 0; k < 10; ++k) {
      const uint32_t n = kFirst + 2 * ((u * 10 + k) % pages) + 1;
      if (std::find(numbers.begin(), numbers.end(), n) != numbers.end()) continue;
      f.Object(n, "<< /Length " + std::to_string(kContent.size() - 5) + " >>\nstream\n" + kContent + "endstream");
      numbers.push_back(n);
    }
    written += 10;
    previous = UpdateTable(f, numbers, size, previous, written >= objects);
  }
  return f.text;
}

// A page tree as deep as there are pages: each Pages node holds a page and the next node; the pages
// inherit their MediaBox from the root. No table.
std::string DeepTree(uint32_t objects) {
  PdfText f;
  const uint32_t depth = std::max<uint32_t>(objects / 2, 1);
  f.Object(1, "<< /Type /Catalog /Pages " + std::to_string(kFirst) + " 0 R >>");
  for (uint32_t d = 0; d < depth; ++d) {
    const uint32_t node = kFirst + 2 * d;
    std::string kids = "[" + std::to_string(node + 1) + " 0 R";
    if (d + 1 < depth) kids += " " + std::to_string(node + 2) + " 0 R";
    f.Object(node, "<< /Type /Pages /Count " + std::to_string(depth - d) + " /Kids " + kids + "]" +
                       (d == 0 ? " /MediaBox [0 0 200 200]" : "") +
                       (d > 0 ? " /Parent " + std::to_string(node - 2) + " 0 R" : "") + " >>");
    f.Object(node + 1, "<< /Type /Page /Parent " + std::to_string(node) + " 0 R >>");
  }
  f.NoTable(kFirst + 2 * depth);
  return f.text;
}

// Updates of a hundred objects each kept in an object stream of their own, under a cross-reference
// stream per update linked by Prev (unfiltered); with repair, the last startxref is wrong.
std::string ObjectStreamUpdates(uint32_t objects, bool repair) {
  PdfText f;
  const uint32_t per = 100;
  const uint32_t members = std::max<uint32_t>(objects / 10 / per * per, per);
  f.Object(1, "<< /Type /Catalog /Pages 2 0 R /Extra " + Refs(kFirst, members) + " >>");
  f.Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  f.Object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
  // Stream numbers above the members; each update takes the next stream and cross-reference numbers.
  uint32_t next = kFirst + members;
  int64_t previous = -1;
  uint32_t written = 0;
  for (uint32_t u = 0; written < objects || u == 0; ++u) {
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // number, stream (0: in the file)
    const uint32_t stream = next++;
    std::string pairs, bodies;
    for (uint32_t m = 0; m < per; ++m) {
      const uint32_t n = kFirst + (u * per + m) % members;
      pairs += std::to_string(n) + " " + std::to_string(bodies.size()) + " ";
      bodies += "<< /K " + std::to_string(n) + " /U " + std::to_string(u) + " >>\n";
      entries.push_back({n, stream});
    }
    pairs += "\n";
    f.Object(stream, "<< /Type /ObjStm /N " + std::to_string(per) + " /First " + std::to_string(pairs.size()) +
                         " /Length " + std::to_string(pairs.size() + bodies.size()) + " >>\nstream\n" + pairs +
                         bodies + "\nendstream");
    written += per + 1;
    if (u == 0)
      for (uint32_t n : {1u, 2u, 3u}) entries.push_back({n, 0});
    entries.push_back({stream, 0});
    const uint32_t xref = next++;
    if (f.text.back() != '\n') f.text += '\n';
    const size_t at = f.text.size();
    f.offsets[xref] = at;
    entries.push_back({xref, 0});
    std::sort(entries.begin(), entries.end());
    std::string rows, index;
    auto row = [&](uint8_t type, uint32_t field2, uint16_t field3) {
      rows += static_cast<char>(type);
      for (int shift = 24; shift >= 0; shift -= 8) rows += static_cast<char>((field2 >> shift) & 0xFF);
      rows += static_cast<char>(field3 >> 8);
      rows += static_cast<char>(field3 & 0xFF);
    };
    for (size_t i = 0; i < entries.size();) {
      size_t j = i + 1;
      while (j < entries.size() && entries[j].first == entries[j - 1].first + 1) ++j;
      index += std::to_string(entries[i].first) + " " + std::to_string(j - i) + " ";
      for (; i < j; ++i) {
        const auto& e = entries[i];
        if (e.second) row(2, e.second, static_cast<uint16_t>((e.first - kFirst) % members % per));
        else row(1, static_cast<uint32_t>(f.offsets[e.first]), 0);
      }
    }
    const bool last = written >= objects;
    f.Raw(std::to_string(xref) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(next) + " /Index [" + index +
          "] /W [1 4 2] /Root 1 0 R" + (previous >= 0 ? " /Prev " + std::to_string(previous) : std::string()) +
          " /Length " + std::to_string(rows.size()) + " >>\nstream\n" + rows + "\nendstream\nendobj\nstartxref\n" +
          std::to_string(last && repair ? 999999999 : at) + "\n%%EOF\n");
    previous = static_cast<int64_t>(at);
  }
  return f.text;
}

// ---- growth shapes: one document of pages in every order, layout and damage

// Object n's text in a growth document: the catalog, the page tree's root, nodes of up to a thousand
// pages, and per page its dictionary, its content stream and its resources.
struct GrowthDocument {
  uint32_t pages = 1;
  uint32_t nodes = 1;
  uint32_t FirstPage() const { return 3 + nodes; }
  uint32_t Size() const { return FirstPage() + 3 * pages; }
  explicit GrowthDocument(uint32_t objects) {
    pages = std::max<uint32_t>((objects > 3 ? objects - 3 : 1) / 3, 1);
    nodes = (pages + 999) / 1000;
    pages = std::max<uint32_t>((objects > 2 + nodes ? objects - 2 - nodes : 1) / 3, 1);
    nodes = (pages + 999) / 1000;
  }
  bool IsStream(uint32_t n) const { return n >= FirstPage() && (n - FirstPage()) % 3 == 1; }
  // The dictionary of an object, or the data of a stream.
  std::string Body(uint32_t n) const {
    if (n == 1) return "<< /Type /Catalog /Pages 2 0 R >>";
    if (n == 2) return "<< /Type /Pages /Kids " + Refs(3, nodes) + " /Count " + std::to_string(pages) + " >>";
    if (n < FirstPage()) {
      const uint32_t k = n - 3;
      const uint32_t count = std::min(pages, (k + 1) * 1000) - k * 1000;
      return "<< /Type /Pages /Parent 2 0 R /Kids " + Refs(FirstPage() + 3 * k * 1000, count, 3) + " /Count " +
             std::to_string(count) + " >>";
    }
    const uint32_t page = (n - FirstPage()) / 3;
    const uint32_t first = FirstPage() + 3 * page;
    switch ((n - FirstPage()) % 3) {
      case 0:
        return "<< /Type /Page /Parent " + std::to_string(3 + page / 1000) + " 0 R /MediaBox [0 0 612 792] /Contents " +
               std::to_string(first + 1) + " 0 R /Resources " + std::to_string(first + 2) + " 0 R >>";
      case 1:
        return "BT /F1 12 Tf 72 720 Td (Page " + std::to_string(page) + ") Tj ET\n0 0 1 rg 10 10 50 50 re f";
      default:
        return "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> /ProcSet [/PDF /Text] >>";
    }
  }
};

// The numbers in the order written: asc, desc, rand (seeded) or inter (the two halves interleaved).
std::vector<uint32_t> Ordered(std::vector<uint32_t> numbers, const std::string& order, uint32_t seed) {
  if (order == "desc") std::reverse(numbers.begin(), numbers.end());
  if (order == "rand") std::shuffle(numbers.begin(), numbers.end(), std::mt19937(seed));
  if (order == "inter") {
    const size_t half = (numbers.size() + 1) / 2;
    std::vector<uint32_t> mixed;
    mixed.reserve(numbers.size());
    for (size_t i = 0; i < half; ++i) {
      mixed.push_back(numbers[i]);
      if (half + i < numbers.size()) mixed.push_back(numbers[half + i]);
    }
    numbers.swap(mixed);
  }
  return numbers;
}

std::string Deflate(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 6);
  packed.resize(size);
  return packed;
}

// A cross-reference stream (W [1 4 2], unfiltered) of the rows given by number, with its own row.
std::string XrefStreamText(std::map<uint32_t, std::pair<uint8_t, uint64_t>> rows, uint32_t number, size_t at,
                           uint32_t size) {
  rows[number] = {1, at};
  std::string data;
  for (uint32_t n = 0; n < size; ++n) {
    auto it = rows.find(n);
    const uint8_t type = it == rows.end() ? 0 : it->second.first;
    const uint64_t field = it == rows.end() ? 0 : it->second.second;
    const uint32_t index = type == 2 ? static_cast<uint32_t>(field >> 32) : 0;
    const uint32_t second = static_cast<uint32_t>(field);
    data += static_cast<char>(type);
    for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>((second >> shift) & 0xFF);
    const uint16_t third = type == 2 ? static_cast<uint16_t>(index) : n == 0 ? 0xFFFF : 0;
    data += static_cast<char>(third >> 8);
    data += static_cast<char>(third & 0xFF);
  }
  return std::to_string(number) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(size) +
         " /W [1 4 2] /Root 1 0 R /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream\nendobj\n";
}

// layout: table (classic table), xstm (cross-reference stream), objstm (objects other than streams in
// Flate object streams of a hundred, with a cross-reference stream), none (no table: a trailer only),
// objstmnone (object streams and a trailer only). damage: none; glued (every content stream's
// "endstream" glued to its data and its Length past the keyword); crlf (every line feed made CR LF);
// updates (20 updates each rewriting a twentieth of the objects other than streams, with a table of
// their own for the table layout, a trailer only for none).
std::string Growth(uint32_t objects, const std::string& order, const std::string& layout, const std::string& damage) {
  const GrowthDocument doc(objects);
  PdfText f;
  std::map<uint32_t, std::pair<uint8_t, uint64_t>> rows;  // for cross-reference streams: type, field
  const bool glued = damage == "glued";
  auto write = [&](uint32_t n) {
    const std::string body = doc.Body(n);
    if (!doc.IsStream(n)) {
      f.Object(n, body);
    } else if (glued) {
      f.Object(n, "<< /Length " + std::to_string(body.size() + 23) + " >>\nstream\n" + body + "endstream");
    } else {
      f.Object(n, "<< /Length " + std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream");
    }
    rows[n] = {1, f.offsets[n]};
  };
  std::vector<uint32_t> all;
  for (uint32_t n = 1; n < doc.Size(); ++n) all.push_back(n);
  uint32_t size = doc.Size();
  size_t tableAt = 0;
  if (layout == "objstm" || layout == "objstmnone") {
    std::vector<uint32_t> plain, streams;
    for (uint32_t n : all) (doc.IsStream(n) ? streams : plain).push_back(n);
    plain = Ordered(plain, order, objects);
    // Units written: an object stream of a hundred plain objects (numbered from size up), or a stream.
    std::vector<uint32_t> units;
    std::map<uint32_t, std::vector<uint32_t>> members;
    for (size_t i = 0; i < plain.size(); i += 100) {
      members[size] = std::vector<uint32_t>(plain.begin() + static_cast<std::ptrdiff_t>(i),
                                            plain.begin() + static_cast<std::ptrdiff_t>(std::min(plain.size(), i + 100)));
      units.push_back(size++);
    }
    units.insert(units.end(), streams.begin(), streams.end());
    for (uint32_t unit : Ordered(units, order, objects + 1)) {
      auto group = members.find(unit);
      if (group == members.end()) {
        write(unit);
        continue;
      }
      std::string pairs, bodies;
      for (size_t k = 0; k < group->second.size(); ++k) {
        const uint32_t m = group->second[k];
        pairs += (k ? " " : "") + std::to_string(m) + " " + std::to_string(bodies.size());
        bodies += doc.Body(m) + "\n";
        rows[m] = {2, uint64_t{k} << 32 | unit};
      }
      pairs += "\n";
      const std::string data = Deflate(pairs + bodies);
      f.Object(unit, "<< /Type /ObjStm /N " + std::to_string(group->second.size()) + " /First " +
                         std::to_string(pairs.size()) + " /Filter /FlateDecode /Length " + std::to_string(data.size()) +
                         " >>\nstream\n" + data + "\nendstream");
      rows[unit] = {1, f.offsets[unit]};
    }
    if (f.text.back() != '\n') f.text += '\n';
    if (layout == "objstmnone") {
      f.Raw("trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R >>\n%%EOF\n");
    } else {
      const size_t at = f.text.size();
      f.Raw(XrefStreamText(rows, size, at, size + 1) + "startxref\n" + std::to_string(at) + "\n%%EOF\n");
    }
  } else {
    for (uint32_t n : Ordered(all, order, objects)) write(n);
    if (f.text.back() != '\n') f.text += '\n';
    if (layout == "table") {
      f.Table(size, "/Root 1 0 R");
      tableAt = f.text.rfind("\nxref\n") + 1;
    } else if (layout == "xstm") {
      const size_t at = f.text.size();
      f.Raw(XrefStreamText(rows, size, at, size + 1) + "startxref\n" + std::to_string(at) + "\n%%EOF\n");
    } else {
      f.Raw("trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R >>\n%%EOF\n");
    }
  }
  if (damage == "updates" && (layout == "table" || layout == "none")) {
    std::vector<uint32_t> candidates;
    for (uint32_t n = 3; n < doc.Size(); ++n)
      if (!doc.IsStream(n)) candidates.push_back(n);
    std::mt19937 rng(objects);
    size_t previous = tableAt;
    for (uint32_t u = 0; u < 20; ++u) {
      std::vector<uint32_t> picked;
      std::sample(candidates.begin(), candidates.end(), std::back_inserter(picked),
                  std::max<size_t>(candidates.size() / 20, 1), rng);
      for (uint32_t n : picked) {
        std::string body = doc.Body(n);
        body.replace(body.size() - 2, 2, "/Rev " + std::to_string(u + 1) + " >>");
        f.Object(n, body);
      }
      if (layout == "table") {
        previous = UpdateTable(f, picked, size, previous, false);
      } else {
        if (f.text.back() != '\n') f.text += '\n';
        f.Raw("trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R >>\n%%EOF\n");
      }
    }
  }
  return damage == "crlf" ? TextMode(f.text) : f.text;
}

struct Shape {
  std::string name;
  std::function<std::string(uint32_t objects)> make;
};

const Shape kFixedShapes[] = {
    {"lenshort-table", [](uint32_t n) { return LengthShort(n, true); }},
    {"lenshort-repair", [](uint32_t n) { return LengthShort(n, false); }},
    {"crlf-pages", TextModeTransfer},
    {"nested", Nested},
    {"glued-desc", [](uint32_t n) { return Glued(n, false); }},
    {"glued-random", [](uint32_t n) { return Glued(n, true); }},
    {"random-table", [](uint32_t n) { return RandomOrder(n, true); }},
    {"random-repair", [](uint32_t n) { return RandomOrder(n, false); }},
    {"updates", [](uint32_t n) { return Updates(n, false); }},
    {"updates-repair", [](uint32_t n) { return Updates(n, true); }},
    {"objstm", [](uint32_t n) { return ObjectStreams(n, false); }},
    {"objstm-repair", [](uint32_t n) { return ObjectStreams(n, true); }},
    {"many-updates", [](uint32_t n) { return ManyUpdates(n, false, false); }},
    {"many-updates-repair", [](uint32_t n) { return ManyUpdates(n, true, false); }},
    {"desc-updates-repair", [](uint32_t n) { return ManyUpdates(n, true, true); }},
    {"lenshort-updates", LengthShortUpdates},
    {"deep-tree", DeepTree},
    {"objstm-updates", [](uint32_t n) { return ObjectStreamUpdates(n, false); }},
    {"objstm-updates-repair", [](uint32_t n) { return ObjectStreamUpdates(n, true); }},
};

// The fixed shapes, then grow-ORDER-LAYOUT-DAMAGE for every order, layout and damage (updates only of the
// layouts with tables or none).
const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = [] {
    std::vector<Shape> all(std::begin(kFixedShapes), std::end(kFixedShapes));
    for (const char* layout : {"table", "xstm", "objstm", "none", "objstmnone"})
      for (const char* damage : {"none", "glued", "crlf", "updates"}) {
        if (std::strcmp(damage, "updates") == 0 && std::strcmp(layout, "table") != 0 && std::strcmp(layout, "none") != 0)
          continue;
        for (const char* order : {"asc", "desc", "rand", "inter"})
          all.push_back({std::string("grow-") + order + "-" + layout + "-" + damage,
                         [order = std::string(order), layout = std::string(layout), damage = std::string(damage)](
                             uint32_t n) { return Growth(n, order, layout, damage); }});
      }
    return all;
  }();
  return shapes;
}

// ---- measuring

struct Measure {
  double cpu = 0;  // user + system seconds
  double peakMb = 0;  // maximum resident set
  bool ok = false;
  bool timedOut = false;
};

Measure Run(const std::vector<std::string>& args, int timeoutSeconds) {
  const std::string report = "pdf_repair_shapes_bench.time.txt";
  std::filesystem::remove(report);
  std::string command = "/usr/bin/time -f '%U %S %M %x' -o " + report + " timeout -s KILL " +
                        std::to_string(timeoutSeconds);
  for (const std::string& a : args) command += " '" + a + "'";
  command += " > /dev/null 2>&1";
  std::system(command.c_str());
  Measure m;
  std::ifstream in(report);
  std::string line, last;
  // With a signal, time writes a "Command terminated" line first.
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  std::istringstream fields(last);
  double user = 0, system = 0, kilobytes = 0;
  int status = -1;
  fields >> user >> system >> kilobytes >> status;
  m.cpu = user + system;
  m.peakMb = kilobytes / 1024;
  // timeout answers 124 when it ended the command.
  m.timedOut = status == 124 || status == 137 || status == -1 || last.empty();
  // mutool exits 0 after a repair; ours exits 0 on success.
  m.ok = status == 0;
  return m;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream s(text);
  for (std::string part; std::getline(s, part, ',');)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

std::string Seconds(const Measure& m, int timeout) {
  char text[32];
  if (m.timedOut) std::snprintf(text, sizeof text, ">%d", timeout);
  else std::snprintf(text, sizeof text, "%.2f%s", m.cpu, m.ok ? "" : "!");
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--clean") == 0) return Clean(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "--write") == 0) {
    for (const Shape& shape : Shapes()) {
      if (shape.name != argv[2]) continue;
      const std::string text = shape.make(static_cast<uint32_t>(std::stoul(argv[3])));
      std::ofstream f(argv[4], std::ios::binary);
      f.write(text.data(), static_cast<std::streamsize>(text.size()));
      return f ? 0 : 1;
    }
    return 2;
  }
  std::vector<uint32_t> sizes = {10000, 100000, 1000000};
  std::vector<std::string> shapes;
  std::string ours = argv[0];
  int timeout = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--sizes") {
      sizes.clear();
      for (const std::string& s : Split(argv[i + 1])) sizes.push_back(static_cast<uint32_t>(std::stoul(s)));
    } else if (option == "--shapes") {
      shapes = Split(argv[i + 1]);
    } else if (option == "--timeout") {
      timeout = std::atoi(argv[i + 1]);
    } else if (option == "--ours") {
      ours = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  std::printf("%-28s %9s %8s %10s %10s %8s %10s %10s %8s\n", "shape", "objects", "MB", "ours s", "mutool s", "ratio",
              "ours MB", "mutool MB", "ratio");
  const std::string file = "pdf_repair_shapes_bench.in.pdf";
  const std::string out = "pdf_repair_shapes_bench.out.pdf";
  for (const Shape& shape : Shapes()) {
    // A pattern may hold wildcards (grow-*-objstmnone-*).
    if (!shapes.empty() && std::none_of(shapes.begin(), shapes.end(), [&](const std::string& pattern) {
          return fnmatch(pattern.c_str(), shape.name.c_str(), 0) == 0;
        }))
      continue;
    for (uint32_t n : sizes) {
      {
        const std::string text = shape.make(n);
        std::ofstream f(file, std::ios::binary);
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!f) return 1;
      }
      const double mb = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
      const Measure us = Run({ours, "--clean", file, out}, timeout);
      std::filesystem::remove(out);
      const Measure mutool = Run({"mutool", "clean", file, out}, timeout);
      std::filesystem::remove(out);
      char ratio[32] = "-";
      if (!us.timedOut && !mutool.timedOut && mutool.cpu > 0) std::snprintf(ratio, sizeof ratio, "%.2f", us.cpu / mutool.cpu);
      char peakRatio[32] = "-";
      if (mutool.peakMb > 0) std::snprintf(peakRatio, sizeof peakRatio, "%.2f", us.peakMb / mutool.peakMb);
      std::printf("%-28s %9u %8.1f %10s %10s %8s %10.0f %10.0f %8s\n", shape.name.c_str(), n, mb,
                  Seconds(us, timeout).c_str(), Seconds(mutool, timeout).c_str(), ratio, us.peakMb, mutool.peakMb,
                  peakRatio);
      std::fflush(stdout);
    }
  }
  std::filesystem::remove(file);
  std::filesystem::remove("pdf_repair_shapes_bench.time.txt");
  return 0;
}
