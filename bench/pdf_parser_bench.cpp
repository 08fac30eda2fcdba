// Throughput of the tokenizer and the object parser over the object text of a large real PDF, printed
// beside the time `qpdf --check` takes on the same file in the same run.
//
// The file: qpdf --qdf --object-streams=disable of a large PDF (by default the R reference manual of
// Debian's r-doc-pdf package); stream data are cut out, so what remains is the object text that the
// loader parses. Usage: pdf_parser_bench [source.pdf]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pdf/parser/Tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;
using qk::pdf::kPdfEndOfData;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything but the bytes between "stream" and "endstream".
std::string ObjectText(const std::string& file) {
  std::string out;
  out.reserve(file.size());
  size_t pos = 0;
  while (pos < file.size()) {
    const size_t s = file.find("stream", pos);
    if (s == std::string::npos) break;
    const bool keyword = (s == 0 || file[s - 1] != 'd') && s + 6 < file.size() &&
                         (file[s + 6] == '\n' || file[s + 6] == '\r');
    const size_t e = keyword ? file.find("endstream", s + 6) : std::string::npos;
    if (e == std::string::npos) {
      out.append(file, pos, s + 6 - pos);
      pos = s + 6;
      continue;
    }
    out.append(file, pos, s + 7 - pos);
    pos = e;
  }
  out.append(file, pos, std::string::npos);
  return out;
}

// Best of several runs in processor time of this (single-threaded) process, so that a busy machine
// skews the figures less.
template <typename F>
double BestOf(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const std::clock_t a = std::clock();
    f();
    best = std::min(best, static_cast<double>(std::clock() - a) / CLOCKS_PER_SEC);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string source = argc > 1 ? argv[1] : "/usr/share/R/doc/manual/fullrefman.pdf";
  const std::string qdf = "pdf_parser_bench.qdf.pdf";
  const std::string make = "qpdf --qdf --object-streams=disable '" + source + "' " + qdf + " 2>/dev/null";
  if (std::system(make.c_str()) != 0 && ReadFile(qdf).empty()) {
    std::fprintf(stderr, "could not make %s from %s (qpdf and r-doc-pdf installed?)\n", qdf.c_str(), source.c_str());
    return 1;
  }
  const std::string file = ReadFile(qdf);
  const std::string text = ObjectText(file);
  const double mb = static_cast<double>(text.size()) / 1e6;

  // QK_BENCH_RUNS=n repeats each measurement n times (for profiling); QK_BENCH_NO_QPDF skips qpdf.
  const char* runsText = std::getenv("QK_BENCH_RUNS");
  const int runs = runsText ? std::max(1, std::atoi(runsText)) : 5;
  const std::string check = "qpdf --check " + qdf + " > /dev/null 2>&1";
  const auto a = Clock::now();
  const int checkStatus = std::getenv("QK_BENCH_NO_QPDF") ? -1 : std::system(check.c_str());
  const double qpdfSeconds = Seconds(a, Clock::now());

  size_t tokens = 0;
  const double scan = BestOf(runs, [&] {
    qk::pdf::MemoryByteSource src(text.data(), text.size());
    qk::pdf::Tokenizer t;
    t.SetSource(&src);
    tokens = 0;
    while (t.ScanToken() != kPdfEndOfData) ++tokens;
  });
  size_t values = 0;
  const double parse = BestOf(runs, [&] {
    qk::pdf::MemoryByteSource src(text.data(), text.size());
    qk::pdf::Tokenizer t;
    t.SetSource(&src);
    values = 0;
    for (;;) {
      const int32_t s = t.NextToken();
      if (t.HasValue()) {
        qk::pdf::PdfObjectPtr o;
        t.MakeObject(o);
        ++values;
      }
      if (s == kPdfEndOfData || qk::pdf::IsStoppingStatus(s)) break;
    }
  });
  std::printf("file: %s (%.1f MB as qdf, %.1f MB object text)\n", source.c_str(), file.size() / 1e6, mb);
  std::printf("tokenizer: %8.1f MB/s  (%zu tokens, %.3f s)\n", mb / scan, tokens, scan);
  std::printf("parser:    %8.1f MB/s  (%zu values, %.3f s)\n", mb / parse, values, parse);
  std::printf("qpdf --check: %.3f s on the whole file (exit %d)\n", qpdfSeconds, checkStatus);
  return 0;
}
