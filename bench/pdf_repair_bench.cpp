// The whole-file scan on hostile input: files of pseudo-random junk (after a PDF header, with no
// table) of growing size are opened, which scans each whole. Each open runs as a separate process
// under /usr/bin/time; the driver prints the wall time, the throughput and the peak memory per size,
// and the time ratio between consecutive sizes (2.0 for a scan linear in the size).
//
// Usage: pdf_repair_bench [largestMB]   (default 1024; sizes largest/4, largest/2, largest)
//        pdf_repair_bench --open FILE   (the measured child)
// Needs /usr/bin/time; the junk files are written in the working folder and removed afterwards.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pdf/document/PdfDocument.h"

namespace {

int OpenOnly(const char* path) {
  std::u16string wide;
  for (const char* p = path; *p; ++p) wide += static_cast<char16_t>(static_cast<unsigned char>(*p));
  qk::pdf::PdfDocument* doc = qk::pdf::PdfDocument::Create();
  qk::pdf::OpenOptions options;
  const HRESULT hr = qk::pdf::OpenPdfFile(doc, wide.c_str(), options);
  std::fprintf(stderr, "open: 0x%08X, damage 0x%08X\n", static_cast<unsigned>(hr), doc->DamageFlags());
  doc->Release();
  return 0;
}

// Bytes of every value, with the line ends, digits and delimiters that make the scan's words short.
bool WriteJunk(const std::string& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out << "%PDF-1.7\n";
  std::vector<char> block(1 << 20);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (uint64_t written = 0; written < bytes; written += block.size()) {
    for (char& c : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      c = static_cast<char>(state >> 56);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return static_cast<bool>(out);
}

struct Measure {
  double seconds = 0;
  double peakMb = 0;
};

Measure Run(const std::string& self, const std::string& file) {
  const std::string report = "pdf_repair_bench.time.txt";
  const std::string command =
      "/usr/bin/time -f '%e %M' -o " + report + " '" + self + "' --open '" + file + "' > /dev/null 2>&1";
  Measure m;
  if (std::system(command.c_str()) != 0) return m;
  std::ifstream in(report);
  double kb = 0;
  in >> m.seconds >> kb;
  m.peakMb = kb / 1024.0;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--open") == 0) return OpenOnly(argv[2]);
  const uint64_t largest = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  double previous = 0;
  for (uint64_t mb : {largest / 4, largest / 2, largest}) {
    const std::string file = "pdf_repair_bench.junk.pdf";
    if (!WriteJunk(file, mb << 20)) return 1;
    const Measure m = Run(argv[0], file);
    std::filesystem::remove(file);
    std::printf("%5llu MB of junk: %6.2f s, %7.1f MB/s, peak memory %6.1f MB", static_cast<unsigned long long>(mb),
                m.seconds, m.seconds > 0 ? static_cast<double>(mb) / m.seconds : 0.0, m.peakMb);
    if (previous > 0) std::printf(", time ratio to the half size %.2f", m.seconds / previous);
    std::printf("\n");
    previous = m.seconds;
  }
  return 0;
}
