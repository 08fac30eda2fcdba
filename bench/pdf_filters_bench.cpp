// Filter decoding speed, in one run: Flate through our reading chain against zlib's inflate on the
// same data, and the LZW, ASCII85 and RunLength readers' output rate. Each figure is the best of
// several passes, in processor time of this (single-threaded) process so that a busy machine skews
// the figures less.
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <functional>

#include "MemoryStages.h"

using namespace qk;
using namespace qk::pdf;
using namespace qk::pdf::testing;

namespace {

constexpr uint32_t kReadSize = 1 << 16;

double BestSeconds(const std::function<uint64_t()>& pass, uint64_t expected, int passes = 5) {
  double best = 1e30;
  for (int i = 0; i < passes; ++i) {
    const std::clock_t start = std::clock();
    const uint64_t produced = pass();
    const double s = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    if (produced != expected) {
      std::fprintf(stderr, "pass produced %llu bytes, expected %llu\n", static_cast<unsigned long long>(produced),
                   static_cast<unsigned long long>(expected));
      std::exit(1);
    }
    if (s < best) best = s;
  }
  return best;
}

// Content-stream-like text: operators, numbers and names, compressible about 4:1.
Bytes Content(size_t n) {
  Bytes out;
  out.reserve(n + 64);
  uint32_t x = 12345;
  char line[96];
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    const int len = std::snprintf(line, sizeof line, "%u.%02u %u.%u Td /F%u %u Tf (Item %u) Tj\n", (x >> 8) % 600,
                                  (x >> 4) % 100, (x >> 12) % 800, (x >> 3) % 10, (x >> 20) % 9, 8 + (x >> 5) % 6,
                                  (x >> 7) % 5000);
    out.insert(out.end(), line, line + len);
  }
  out.resize(n);
  return out;
}

// A reading chain over the encoded bytes, made once; each pass resets it and reads it to the end.
class Chain {
 public:
  Chain(PdfAtom filter, const Bytes& encoded) : reader_(MakeDecoder(filter)), source_(com::QKCreate<MemorySource>(encoded)) {
    reader_->Init(source_.get(), nullptr, nullptr, 0);
  }
  uint64_t Pass() {
    static Bytes buffer(kReadSize);
    reader_->Reset();
    uint64_t total = 0;
    uint32_t got = 0;
    while (SUCCEEDED(reader_->Read(buffer.data(), kReadSize, &got))) total += got;
    return total;
  }

 private:
  Ref<IFilterReader> reader_;
  Ref<MemorySource> source_;
};

uint64_t ZlibPass(const Bytes& compressed) {
  static Bytes buffer(kReadSize);
  z_stream z{};
  inflateInit(&z);
  z.next_in = const_cast<Bytef*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  uint64_t total = 0;
  int r = Z_OK;
  while (r == Z_OK) {
    z.next_out = buffer.data();
    z.avail_out = kReadSize;
    r = inflate(&z, Z_NO_FLUSH);
    total += kReadSize - z.avail_out;
  }
  inflateEnd(&z);
  return total;
}

double MBps(uint64_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

}  // namespace

// Usage: pdf_filters_bench [name...] runs only the named measurements (Flate, LZW, ASCII85, RunLength).
int main(int argc, char** argv) {
  auto wanted = [&](const char* name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], name) == 0) return true;
    return false;
  };
  const Bytes content = Content(64 << 20);
  const uint64_t n = content.size();

  if (wanted("Flate")) {
    const Bytes flate = Encode(PdfAtoms::FlateDecode, content);
    // Passes alternate so that both see the same machine load.
    double zlibSeconds = 1e30, chainSeconds = 1e30;
    Chain chain(PdfAtoms::FlateDecode, flate);
    for (int i = 0; i < 5; ++i) {
      zlibSeconds = std::min(zlibSeconds, BestSeconds([&] { return ZlibPass(flate); }, n, 1));
      chainSeconds = std::min(chainSeconds, BestSeconds([&] { return chain.Pass(); }, n, 1));
    }
    std::printf("Flate  %zu -> %llu bytes\n", flate.size(), static_cast<unsigned long long>(n));
    std::printf("  zlib inflate      %8.1f MB/s\n", MBps(n, zlibSeconds));
    std::printf("  our chain         %8.1f MB/s   overhead %+.1f%% (target <= 5%%)\n", MBps(n, chainSeconds),
                (chainSeconds / zlibSeconds - 1.0) * 100.0);
  }

  struct Byte {
    const char* name;
    PdfAtom atom;
    Bytes input;
  };
  // RunLength over rows of runs and literals, as scanned line art gives.
  Bytes runs;
  {
    const Bytes noise = RandomBytes(n / 16, 77);
    for (size_t i = 0; runs.size() < n; ++i) {
      const uint8_t r = noise[i % noise.size()];
      if (r & 1)
        runs.insert(runs.end(), 4 + r % 120, static_cast<uint8_t>(r));
      else
        runs.insert(runs.end(), noise.begin() + (i * 13) % (noise.size() - 128), noise.begin() + (i * 13) % (noise.size() - 128) + 8 + r % 100);
    }
    runs.resize(n);
  }
  const Byte byteFilters[] = {
      {"LZW", PdfAtoms::LZWDecode, content},
      {"ASCII85", PdfAtoms::ASCII85Decode, RandomBytes(n, 5)},
      {"RunLength", PdfAtoms::RunLengthDecode, runs},
  };
  for (const Byte& f : byteFilters) {
    if (!wanted(f.name)) continue;
    const Bytes encoded = Encode(f.atom, f.input);
    Chain chain(f.atom, encoded);
    const double s = BestSeconds([&] { return chain.Pass(); }, f.input.size());
    std::printf("%-10s decode %8.1f MB/s of output   (target >= 300 MB/s)\n", f.name, MBps(f.input.size(), s));
  }
  return 0;
}
