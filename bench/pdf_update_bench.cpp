// An update of a few objects against a full save of the same large file: an update appends what changed
// and should cost less than writing the file anew. Each save runs as a child process pinned to one core
// (QK_BENCH_CPU, default 1) under /usr/bin/time, which reports its CPU time (user + system); mutool's
// update and full save (`mutool clean`) and qpdf's full save run beside ours on the same files.
//
// The files, generated in the working folder and kept for later runs: many small objects (pages with
// their content streams, QK_BENCH_OBJECTS_MB megabytes, default 76) under a classic table and the same
// packed in object streams under a cross-reference stream, large images (QK_BENCH_IMAGES_MB, default 300)
// of incompressible samples, and one page beside QK_BENCH_ORPHANS (default 1000000) objects nothing
// reaches, left by earlier edits, under a table, a cross-reference stream or in object streams; the last
// of them names the number after the table's highest.
// Usage: pdf_update_bench [FILE...]   (files given are measured after the generated ones, as they are;
// pdf_update_bench --save IN OUT update|full[-touch] is the measured child: it marks the catalog changed,
// adds one new object to it (not with -touch) and saves)
// Needs mutool, qpdf, taskset and /usr/bin/time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "pdf/document/PdfDocument.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/filters/FilterFactories.h"

namespace {

std::u16string Wide(const std::string& path) {
  std::u16string wide;
  for (char c : path) wide += static_cast<char16_t>(static_cast<unsigned char>(c));
  return wide;
}

int Save(const std::string& in, const std::string& out, bool update, bool addObject) {
  using namespace qk::pdf;
  FilterFactories::Instance().RegisterBuiltins();
  PdfDocument* doc = PdfDocument::Create();
  OpenOptions options;
  if (FAILED(OpenPdfFile(doc, Wide(in).c_str(), options))) return 1;
  PdfObject* catalog = nullptr;
  if (FAILED(doc->GetCatalog(false, &catalog)) || !catalog) return 1;
  if (addObject) {
    PdfObject* info = doc->CreateIndirectObject(kPdfDictionary);
    if (!info || !catalog->SetEntry(info, FindPredefinedAtom("PieceInfo", 9))) return 1;
    info->Release();
  }
  catalog->MarkModified();
  catalog->Release();
  PdfWriter writer;
  writer.version = 0x10005;
  SaveOptions save;
  save.incremental = update ? 1 : 0;
  const HRESULT hr = SavePdfFile(doc, Wide(out).c_str(), writer, save);
  doc->Release();
  if (FAILED(hr)) std::fprintf(stderr, "save failed: 0x%08X\n", static_cast<unsigned>(hr));
  return FAILED(hr) ? 1 : 0;
}

// Writes objects in file order with their offsets noted, then the table or the cross-reference stream.
class FileWriter {
 public:
  explicit FileWriter(const std::string& path) : out_(path, std::ios::binary) { Raw("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"); }
  void Raw(const std::string& text) {
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    size_ += text.size();
  }
  void Object(uint32_t number, const std::string& body) {
    Note(number, 1, size_, 0);
    Raw(std::to_string(number) + " 0 obj\n" + body + "\nendobj\n");
  }
  // Type 1: offset; type 2: object stream and index.
  void Note(uint32_t number, int type, uint64_t field2, uint32_t field3) {
    if (rows_.size() <= number) rows_.resize(number + 1);
    rows_[number] = {type, field2, field3};
  }
  uint64_t Size() const { return size_; }
  bool Finish(bool xrefStream) {
    const uint64_t at = size_;
    const auto count = static_cast<uint32_t>(rows_.size() + (xrefStream ? 1 : 0));
    if (!xrefStream) {
      std::string table = "xref\n0 " + std::to_string(count) + "\n0000000000 65535 f \n";
      char row[24];
      for (uint32_t n = 1; n < rows_.size(); ++n) {
        std::snprintf(row, sizeof row, "%010llu 00000 %c \n", static_cast<unsigned long long>(rows_[n].field2),
                      rows_[n].type ? 'n' : 'f');
        table += row;
      }
      Raw(table + "trailer\n<< /Size " + std::to_string(count) + " /Root 1 0 R >>\n");
    } else {
      Note(count - 1, 1, at, 0);
      std::string data;
      for (const Row& r : rows_) {
        data += static_cast<char>(r.type);
        for (int shift = 32; shift >= 0; shift -= 8) data += static_cast<char>((r.field2 >> shift) & 0xFF);
        data += static_cast<char>((r.field3 >> 8) & 0xFF);
        data += static_cast<char>(r.field3 & 0xFF);
      }
      const std::string packed = Deflate(data);
      Raw(std::to_string(count - 1) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(count) +
          " /W [1 5 2] /Root 1 0 R /Filter /FlateDecode /Length " + std::to_string(packed.size()) + " >>\nstream\n" +
          packed + "\nendstream\nendobj\n");
    }
    Raw("startxref\n" + std::to_string(at) + "\n%%EOF\n");
    out_.close();
    return static_cast<bool>(out_);
  }
  static std::string Deflate(const std::string& data) {
    std::string packed(compressBound(data.size()), '\0');
    uLongf size = packed.size();
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(),
              6);
    packed.resize(size);
    return packed;
  }

 private:
  struct Row {
    int type = 0;
    uint64_t field2 = 0;
    uint32_t field3 = 0;
  };
  std::ofstream out_;
  uint64_t size_ = 0;
  std::vector<Row> rows_;
};

// Pages in groups of 100 under one page tree node each; every page has a content stream. With object
// streams the page dictionaries go into streams of 100 members, the content streams stay outside.
bool MakeManyObjects(const std::string& path, double targetMb, bool objectStreams) {
  const std::string content = "q 1 0 0 1 10 10 cm\n0 0 m 100 100 l S\nQ\n";
  const std::string contentBody =
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream";
  // About 230 bytes per page with its content stream.
  const auto groups = static_cast<uint32_t>(targetMb * 1e6 / 230 / 100) + 1;
  const uint32_t pages = groups * 100;
  // 1 catalog, 2 root node, 3.. group nodes, then per page: page, content; then the object streams.
  const uint32_t firstPage = 3 + groups;
  FileWriter w(path);
  w.Object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (uint32_t g = 0; g < groups; ++g) kids += std::to_string(3 + g) + " 0 R ";
  w.Object(2, "<< /Type /Pages /Count " + std::to_string(pages) + " /MediaBox [0 0 200 200] /Kids [" + kids + "] >>");
  uint32_t nextStream = firstPage + 2 * pages;
  for (uint32_t g = 0; g < groups; ++g) {
    kids.clear();
    for (uint32_t i = 0; i < 100; ++i) kids += std::to_string(firstPage + 2 * (g * 100 + i)) + " 0 R ";
    w.Object(3 + g, "<< /Type /Pages /Parent 2 0 R /Count 100 /Kids [" + kids + "] >>");
    std::string header, members;
    for (uint32_t i = 0; i < 100; ++i) {
      const uint32_t page = firstPage + 2 * (g * 100 + i);
      const std::string body = "<< /Type /Page /Parent " + std::to_string(3 + g) + " 0 R /Contents " +
                               std::to_string(page + 1) + " 0 R /Resources << >> >>";
      if (objectStreams) {
        header += std::to_string(page) + " " + std::to_string(members.size()) + " ";
        members += body + "\n";
        w.Note(page, 2, nextStream, i);
      } else {
        w.Object(page, body);
      }
      w.Object(page + 1, contentBody);
    }
    if (objectStreams) {
      const std::string packed = FileWriter::Deflate(header + members);
      w.Object(nextStream++, "<< /Type /ObjStm /N 100 /First " + std::to_string(header.size()) +
                                 " /Filter /FlateDecode /Length " + std::to_string(packed.size()) + " >>\nstream\n" +
                                 packed + "\nendstream");
    }
  }
  return w.Finish(objectStreams);
}

// One page and objects nothing reaches, each naming the next; in object streams of 100 members under a
// cross-reference stream when packed, else under a table or a cross-reference stream.
bool MakeOrphans(const std::string& path, uint32_t orphans, bool xrefStream, bool packed) {
  FileWriter w(path);
  w.Object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.Object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  const uint32_t first = 4;
  uint32_t nextStream = first + orphans;
  std::string header, members;
  for (uint32_t i = 0; i < orphans; ++i) {
    const std::string body = "<< /Type /Annot /Subtype /Text /Rect [0 0 10 10] /Contents (orphan " +
                             std::to_string(i) + ") /P 3 0 R /Next " + std::to_string(first + i + 1) + " 0 R >>";
    if (!packed) {
      w.Object(first + i, body);
      continue;
    }
    header += std::to_string(first + i) + " " + std::to_string(members.size()) + " ";
    members += body + "\n";
    w.Note(first + i, 2, nextStream, i % 100);
    if (i % 100 == 99 || i + 1 == orphans) {
      const std::string packedData = FileWriter::Deflate(header + members);
      w.Object(nextStream++, "<< /Type /ObjStm /N " + std::to_string(i % 100 + 1) + " /First " +
                                 std::to_string(header.size()) + " /Filter /FlateDecode /Length " +
                                 std::to_string(packedData.size()) + " >>\nstream\n" + packedData + "\nendstream");
      header.clear();
      members.clear();
    }
  }
  return w.Finish(xrefStream || packed);
}

// One page per image of 1000 x 1000 grey samples that do not compress.
bool MakeImages(const std::string& path, double targetMb) {
  const auto images = static_cast<uint32_t>(targetMb) + 1;
  FileWriter w(path);
  w.Object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (uint32_t i = 0; i < images; ++i) kids += std::to_string(3 + 3 * i) + " 0 R ";
  w.Object(2, "<< /Type /Pages /Count " + std::to_string(images) + " /MediaBox [0 0 100 100] /Kids [" + kids + "] >>");
  std::string samples(1000 * 1000, '\0');
  uint64_t state = 0x9E3779B97F4A7C15ull;
  const std::string content = "q 100 0 0 100 0 0 cm /Im Do Q";
  for (uint32_t i = 0; i < images; ++i) {
    for (char& c : samples) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      c = static_cast<char>(state >> 56);
    }
    const uint32_t page = 3 + 3 * i;
    w.Object(page, "<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(page + 1) +
                       " 0 R /Resources << /XObject << /Im " + std::to_string(page + 2) + " 0 R >> >> >>");
    w.Object(page + 1, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    w.Object(page + 2, "<< /Type /XObject /Subtype /Image /Width 1000 /Height 1000 /ColorSpace /DeviceGray "
                       "/BitsPerComponent 8 /Length " + std::to_string(samples.size()) + " >>\nstream\n" + samples +
                           "\nendstream");
  }
  return w.Finish(false);
}

double FileMb(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<double>(size) / 1e6;
}

struct Measure {
  double cpu = -1;  // seconds of user and system time; -1 when the command failed
  double peakMb = 0;
};

// Runs a command pinned to one core, output discarded, under /usr/bin/time; okStatus: any exit status is
// success (qpdf exits 3 after warnings).
Measure Run(const std::string& cpu, const std::vector<std::string>& args, bool okStatus = false) {
  const std::string report = "pdf_update_bench.time.txt";
  std::string command = "/usr/bin/time -f '%U %S %M' -o " + report + " taskset -c " + cpu;
  for (const std::string& a : args) command += " '" + a + "'";
  command += " > /dev/null 2>&1";
  const int status = std::system(command.c_str());
  // A failed command's report starts with a line of its own; the figures are on the last line.
  std::ifstream in(report);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  double user = 0, system = 0, kb = 0;
  std::istringstream(last) >> user >> system >> kb;
  Measure m;
  if (status == 0 || okStatus) m.cpu = user + system;
  m.peakMb = kb / 1024.0;
  return m;
}

// mutool's update: a script that changes the catalog, adds one object and saves incrementally in place.
const char kMutoolUpdate[] =
    "var doc = new PDFDocument(scriptArgs[0]);\n"
    "var root = doc.getTrailer().Root;\n"
    "root.PieceInfo = doc.addObject({});\n"
    "doc.save(scriptArgs[0], 'incremental');\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--save") {
    const std::string mode = argv[4];
    return Save(argv[2], argv[3], mode.rfind("update", 0) == 0, mode.find("-touch") == std::string::npos);
  }
  const char* cpuText = std::getenv("QK_BENCH_CPU");
  const std::string cpu = cpuText ? cpuText : "1";
  const char* objectsText = std::getenv("QK_BENCH_OBJECTS_MB");
  const char* imagesText = std::getenv("QK_BENCH_IMAGES_MB");
  const double objectsMb = objectsText ? std::atof(objectsText) : 76;
  const double imagesMb = imagesText ? std::atof(imagesText) : 300;
  const char* orphansText = std::getenv("QK_BENCH_ORPHANS");
  static uint32_t orphans = orphansText ? static_cast<uint32_t>(std::atol(orphansText)) : 1000000;
  struct Shape {
    std::string name;
    std::string file;
    bool (*make)(const std::string&, double);
    double mb;
    bool touchOnly = false;  // also measured without a new object
  };
  std::vector<Shape> shapes = {
      {"objects, table", "pdf_update_bench.objects.pdf",
       [](const std::string& p, double mb) { return MakeManyObjects(p, mb, false); }, objectsMb},
      {"objects, object streams", "pdf_update_bench.objstm.pdf",
       [](const std::string& p, double mb) { return MakeManyObjects(p, mb, true); }, objectsMb},
      {"images", "pdf_update_bench.images.pdf", MakeImages, imagesMb},
      {"orphans, table", "pdf_update_bench.orphans.pdf",
       [](const std::string& p, double) { return MakeOrphans(p, orphans, false, false); }, 0, true},
      {"orphans, xref stream", "pdf_update_bench.orphans-xstm.pdf",
       [](const std::string& p, double) { return MakeOrphans(p, orphans, true, false); }, 0, true},
      {"orphans, object streams", "pdf_update_bench.orphans-objstm.pdf",
       [](const std::string& p, double) { return MakeOrphans(p, orphans, true, true); }, 0, true},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    shapes.push_back({std::filesystem::path(path).filename().string().substr(0, 24), path, nullptr, 0});
  }
  {
    std::ofstream script("pdf_update_bench.update.js");
    script << kMutoolUpdate;
  }
  const std::string out = "pdf_update_bench.saved.pdf";
  std::printf("CPU seconds on core %s (user + system); update = one object changed and one added\n", cpu.c_str());
  std::printf("%-32s %8s %8s %8s %9s %9s %8s %8s\n", "file", "update", "full", "upd/full", "mu update", "mu full",
              "mu u/f", "qpdf");
  int failures = 0;
  for (const Shape& s : shapes) {
    // Orphan files are remade whenever their count may have changed.
    if (s.make && (s.touchOnly || FileMb(s.file) < s.mb * 0.9) && !s.make(s.file, s.mb)) {
      std::fprintf(stderr, "could not write %s\n", s.file.c_str());
      return 1;
    }
    const Measure update = Run(cpu, {argv[0], "--save", s.file, out, "update"});
    const Measure full = Run(cpu, {argv[0], "--save", s.file, out, "full"});
    std::filesystem::copy_file(s.file, out, std::filesystem::copy_options::overwrite_existing);
    const Measure muUpdate = Run(cpu, {"mutool", "run", "pdf_update_bench.update.js", out});
    const Measure muFull = Run(cpu, {"mutool", "clean", s.file, out});
    const Measure qpdf = Run(cpu, {"qpdf", s.file, out}, true);
    std::filesystem::remove(out);
    char name[64];
    if (s.make) std::snprintf(name, sizeof name, "%s %.0f MB", s.name.c_str(), FileMb(s.file));
    else std::snprintf(name, sizeof name, "%s %.2f MB", s.name.c_str(), FileMb(s.file));
    std::printf("%-32s %8.2f %8.2f %8.2f %9.2f %9.2f %8.2f %8.2f\n", name, update.cpu, full.cpu,
                update.cpu / full.cpu, muUpdate.cpu, muFull.cpu, muUpdate.cpu / muFull.cpu, qpdf.cpu);
    std::printf("%-32s update: ours/mutool %.2f; full: ours/mutool %.2f, ours/qpdf %.2f; peak MB update %.0f, full %.0f\n",
                "", update.cpu / muUpdate.cpu, full.cpu / muFull.cpu, full.cpu / qpdf.cpu, update.peakMb, full.peakMb);
    std::fflush(stdout);
    if (s.touchOnly) {
      // Only the catalog changed, no new object: what the update must read to write one object.
      const Measure updateTouch = Run(cpu, {argv[0], "--save", s.file, out, "update-touch"});
      const Measure fullTouch = Run(cpu, {argv[0], "--save", s.file, out, "full-touch"});
      std::filesystem::remove(out);
      std::printf("%-32s catalog only: update %.2f, full %.2f, upd/full %.2f; peak MB update %.0f, full %.0f\n", "",
                  updateTouch.cpu, fullTouch.cpu, updateTouch.cpu / fullTouch.cpu, updateTouch.peakMb,
                  fullTouch.peakMb);
      std::fflush(stdout);
      failures += updateTouch.cpu < 0 || fullTouch.cpu < 0;
    }
    // A given file may be one an update refuses (a damaged source): shown, not counted.
    failures += s.make && (update.cpu < 0 || full.cpu < 0);
  }
  std::filesystem::remove("pdf_update_bench.time.txt");
  if (failures) std::printf("%d of our saves failed\n", failures);
  return failures ? 1 : 0;
}
