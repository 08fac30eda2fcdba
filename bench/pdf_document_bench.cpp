// Opening a large PDF and loading every object, beside the quickest qpdf and mutool commands that load
// every object, in one run: wall time and peak memory of each as a separate process, and their ratios.
// Then opening it and saving it fully with object streams, beside `qpdf --object-streams=generate` and
// `mutool clean` on the same file.
//
// The files: qpdf joins copies of the real PDFs given (default: the R manuals of Debian's r-doc-pdf)
// until the result passes QK_BENCH_MB megabytes (default 300), once with object streams and once
// without; both are kept in the working folder for later runs.
// Usage: pdf_document_bench [source.pdf ...]     (pdf_document_bench --load FILE and --save FILE OUT are
// the measured children)
// Needs qpdf, mutool and /usr/bin/time.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pdf/document/PdfDocument.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/filters/FilterFactories.h"

namespace {

std::u16string Wide(const char* path) {
  std::u16string wide;
  for (const char* p = path; *p; ++p) wide += static_cast<char16_t>(static_cast<unsigned char>(*p));
  return wide;
}

int SaveWithObjectStreams(const char* path, const char* out) {
  qk::pdf::FilterFactories::Instance().RegisterBuiltins();
  qk::pdf::PdfDocument* doc = qk::pdf::PdfDocument::Create();
  qk::pdf::OpenOptions options;
  if (FAILED(qk::pdf::OpenPdfFile(doc, Wide(path).c_str(), options))) return 1;
  qk::pdf::PdfWriter writer;
  writer.version = 0x10005;
  writer.useXrefStream = 1;
  writer.useObjectStreams = 1;
  const HRESULT hr = qk::pdf::SavePdfFile(doc, Wide(out).c_str(), writer, qk::pdf::SaveOptions());
  doc->Release();
  return FAILED(hr) ? 1 : 0;
}

int LoadAll(const char* path) {
  qk::pdf::FilterFactories::Instance().RegisterBuiltins();
  qk::pdf::PdfDocument* doc = qk::pdf::PdfDocument::Create();
  qk::pdf::OpenOptions options;
  if (FAILED(qk::pdf::OpenPdfFile(doc, Wide(path).c_str(), options))) return 1;
  qk::QKArray<uint32_t> numbers;
  doc->ListObjectNumbers(numbers);
  int failed = 0;
  for (uint32_t n : numbers) {
    qk::pdf::PdfObject* o = nullptr;
    if (FAILED(doc->LoadObject(n, &o))) ++failed;
    if (o) o->Release();
  }
  std::fprintf(stderr, "%u objects, %d failed\n", numbers.count, failed);
  doc->Release();
  return 0;
}

struct Measure {
  double seconds = 0;
  double peakMb = 0;
  int status = -1;
};

// Runs a command (output discarded) under /usr/bin/time, which reports its wall time and peak memory.
Measure Run(const std::vector<std::string>& args) {
  const std::string report = "pdf_document_bench.time.txt";
  std::string command = "/usr/bin/time -f '%e %M' -o " + report;
  for (const std::string& a : args) command += " '" + a + "'";
  command += " > /dev/null 2>&1";
  Measure m;
  const int status = std::system(command.c_str());
  m.status = status == 0 ? 0 : 1;
  std::ifstream in(report);
  double kb = 0;
  in >> m.seconds >> kb;
  m.peakMb = kb / 1024.0;
  return m;
}

double FileMb(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<double>(in.tellg()) / 1e6 : 0;
}

// Joins copies of the sources with qpdf until the file passes targetMb. Each copy is a file of its own:
// qpdf shares the objects of pages that come from one file.
bool MakeLarge(const std::vector<std::string>& sources, const std::string& out, bool objectStreams, double targetMb) {
  if (FileMb(out) >= targetMb) return true;
  double sourceMb = 0;
  for (const std::string& s : sources) sourceMb += FileMb(s);
  if (sourceMb <= 0) return false;
  const int copies = static_cast<int>(targetMb / sourceMb) + 1;
  std::vector<std::string> args = {"qpdf", "--empty", objectStreams ? "--object-streams=generate"
                                                                    : "--object-streams=disable",
                                   "--pages"};
  std::vector<std::string> made;
  for (int i = 0; i < copies; ++i) {
    for (size_t k = 0; k < sources.size(); ++k) {
      const std::string copy = "pdf_document_bench.copy" + std::to_string(i) + "_" + std::to_string(k) + ".pdf";
      std::error_code error;
      std::filesystem::copy_file(sources[k], copy, std::filesystem::copy_options::overwrite_existing, error);
      if (error) return false;
      made.push_back(copy);
      args.push_back(copy);
    }
  }
  args.push_back("--");
  args.push_back(out);
  Run(args);  // qpdf exits 3 on warnings
  for (const std::string& copy : made) std::filesystem::remove(copy);
  return FileMb(out) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--load") return LoadAll(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--save") return SaveWithObjectStreams(argv[2], argv[3]);
  std::vector<std::string> sources(argv + 1, argv + argc);
  if (sources.empty()) {
    for (const char* name : {"fullrefman", "R-exts", "R-intro", "R-lang", "R-admin", "R-data", "R-ints"})
      sources.push_back(std::string("/usr/share/R/doc/manual/") + name + ".pdf");
  }
  const char* mbText = std::getenv("QK_BENCH_MB");
  const double targetMb = mbText ? std::atof(mbText) : 300;
  std::printf("%-28s %9s %9s %9s %9s %9s %9s\n", "file", "ours s", "qpdf s", "mutool s", "ours MB", "qpdf MB",
              "mutool MB");
  for (bool objectStreams : {false, true}) {
    const std::string file = objectStreams ? "pdf_document_bench.objstm.pdf" : "pdf_document_bench.plain.pdf";
    if (!MakeLarge(sources, file, objectStreams, targetMb)) {
      std::fprintf(stderr, "could not make %s (qpdf and r-doc-pdf installed?)\n", file.c_str());
      return 1;
    }
    const Measure ours = Run({argv[0], "--load", file});
    // qpdf: every object as JSON without stream data; mutool: every object printed.
    const Measure qpdf = Run({"qpdf", "--json=2", "--json-key=qpdf", "--json-stream-data=none", file});
    const Measure mutool = Run({"mutool", "show", file, "grep"});
    char name[64];
    std::snprintf(name, sizeof name, "%s %.0f MB", objectStreams ? "objstm" : "plain", FileMb(file));
    std::printf("%-28s %9.2f %9.2f %9.2f %9.0f %9.0f %9.0f\n", name, ours.seconds, qpdf.seconds, mutool.seconds,
                ours.peakMb, qpdf.peakMb, mutool.peakMb);
    std::printf("%-28s time: qpdf/ours %.2f, mutool/ours %.2f; memory: qpdf/ours %.2f, mutool/ours %.2f%s\n", "",
                qpdf.seconds / ours.seconds, mutool.seconds / ours.seconds, qpdf.peakMb / ours.peakMb,
                mutool.peakMb / ours.peakMb, ours.status == 0 ? "" : "  (our load failed)");
  }
  // Open and full save with object streams.
  const std::string file = "pdf_document_bench.plain.pdf";
  const std::string out = "pdf_document_bench.saved.pdf";
  const Measure ours = Run({argv[0], "--save", file, out});
  const Measure qpdf = Run({"qpdf", "--object-streams=generate", file, out});
  const Measure mutool = Run({"mutool", "clean", file, out});
  std::filesystem::remove(out);
  char name[64];
  std::snprintf(name, sizeof name, "save objstm %.0f MB", FileMb(file));
  std::printf("%-28s %9.2f %9.2f %9.2f %9.0f %9.0f %9.0f\n", name, ours.seconds, qpdf.seconds, mutool.seconds,
              ours.peakMb, qpdf.peakMb, mutool.peakMb);
  std::printf("%-28s time: qpdf/ours %.2f, mutool/ours %.2f; memory: qpdf/ours %.2f, mutool/ours %.2f%s\n", "",
              qpdf.seconds / ours.seconds, mutool.seconds / ours.seconds, qpdf.peakMb / ours.peakMb,
              mutool.peakMb / ours.peakMb, ours.status == 0 ? "" : "  (our save failed)");
  return 0;
}
