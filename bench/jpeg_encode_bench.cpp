// JPEG encoding speed at quality 75, in one run, on the same large 4:2:0 image: the encoder over
// libjpeg (optimised Huffman tables, as the DCT writer uses it), the codec's own encoding direction,
// libjpeg's API directly with its defaults and with optimised tables, and the cjpeg program (which also converts RGB to YCbCr
// and reads its input file; its time includes starting the process). Each figure is the least
// processor time over several rounds (cjpeg: wall-clock time, it runs in a process of its own); every
// entry runs once untimed first, so that none meets a heap the others find warm, and the entries take
// turns in an order that rotates from round to round.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "JpegEncodeRun.h"
#include "LibjpegDirect.h"

using namespace qk::codecs;
using namespace qk::test::jpeg;

namespace {

constexpr uint32_t kWidth = 4000, kHeight = 3000;

// Seconds of one pass: processor time, or wall-clock time for work done in another process.
double TimedPass(const std::function<size_t()>& pass, bool wallClock) {
  const auto wallStart = std::chrono::steady_clock::now();
  const std::clock_t start = std::clock();
  const size_t produced = pass();
  const double seconds =
      wallClock ? std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count()
                : static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  if (produced == 0) {
    std::fprintf(stderr, "a pass produced nothing\n");
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main() {
#if defined(__GLIBC__)
  // glibc hands freed memory back to the system and moves its threshold for mapping blocks of their
  // own as blocks come and go, so one entry could meet fresh pages because of what another freed:
  // both are fixed for the run (libjpeg's whole-image coefficient arrays stay below the threshold).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
  const std::vector<uint8_t> image = MakeSmoothImage(kWidth, kHeight, 3);
  const double megabytes = static_cast<double>(image.size()) / 1e6;
  size_t sizes[5] = {};
  // Every entry writes its stream to memory of its own that its earlier passes have touched: the
  // figures compare encoding, not the system's first touch of fresh pages.
  std::vector<uint8_t> sinks[4];
  for (std::vector<uint8_t>& sink : sinks) sink.resize(ExpectedStreamSize(kWidth, kHeight, 3));
  struct Entry {
    const char* name;
    std::function<size_t()> pass;
    bool wallClock = false;
    double seconds = 1e30;
  } entries[] = {
      {"JpegEncoder (libjpeg, optimised)",
       [&] {
         LibjpegRun run;
         run.outputChunk = 8192;
         run.collect = &sinks[0];
         const EncodeResult r = EncodeWithLibjpeg(image.data(), kWidth, kHeight, run);
         return r.status == kJpegEndOfImage ? (sizes[0] = sinks[0].size()) : 0;
       }},
      {"own encoding direction",
       [&] {
         OwnRun run;
         run.collect = &sinks[1];
         const EncodeResult r = EncodeWithOwn(image.data(), kWidth, kHeight, run);
         return r.status == kJpegDone ? (sizes[1] = sinks[1].size()) : 0;
       }},
      {"libjpeg API, defaults", [&] { return sizes[2] = LibjpegDirect(image.data(), kWidth, kHeight, 75, false, sinks[2]); }},
      {"libjpeg API, optimised", [&] { return sizes[3] = LibjpegDirect(image.data(), kWidth, kHeight, 75, true, sinks[3]); }},
#ifndef _WIN32
      {"cjpeg -quality 75 (process)",
       [&] {
         const std::string ppm = "/tmp/qk-jpeg-encode-bench.ppm", jpg = "/tmp/qk-jpeg-encode-bench.jpg";
         static bool written = false;
         if (!written) {
           FILE* f = std::fopen(ppm.c_str(), "wb");
           std::fprintf(f, "P6\n%u %u\n255\n", kWidth, kHeight);
           std::fwrite(image.data(), 1, image.size(), f);
           std::fclose(f);
           written = true;
         }
         if (std::system(("cjpeg -quality 75 -outfile " + jpg + " " + ppm).c_str()) != 0) return size_t{0};
         FILE* f = std::fopen(jpg.c_str(), "rb");
         std::fseek(f, 0, SEEK_END);
         sizes[4] = static_cast<size_t>(std::ftell(f));
         std::fclose(f);
         return sizes[4];
       },
       true},
#endif
  };
  std::printf("JPEG encoding, %ux%u, 3 components 4:2:0, quality 75 (%.1f MB of samples)\n", kWidth, kHeight,
              megabytes);
  constexpr size_t kRounds = 5;
  const size_t count = std::size(entries);
  for (Entry& e : entries) TimedPass(e.pass, e.wallClock);
  for (size_t round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < count; ++i) {
      Entry& e = entries[(round + i) % count];
      e.seconds = std::min(e.seconds, TimedPass(e.pass, e.wallClock));
    }
  }
  const double reference = entries[std::size(entries) - 1].seconds;
  int i = 0;
  for (const Entry& e : entries) {
    std::printf("  %-36s %8.1f ms %8.1f MB/s  %6.2fx the last  output %zu bytes\n", e.name, e.seconds * 1e3,
                megabytes / e.seconds, reference / e.seconds, sizes[i++]);
  }
  // The encoder over libjpeg must give libjpeg's own optimised stream, byte for byte.
  const bool same = sizes[0] == sizes[3] && sinks[0].size() == sizes[0] && sinks[3].size() >= sizes[3] &&
                    std::equal(sinks[0].begin(), sinks[0].end(), sinks[3].begin());
  std::printf("  JpegEncoder / libjpeg optimised: %.3f (%s bytes)   own direction / libjpeg defaults: %.3f\n",
              entries[0].seconds / entries[3].seconds, same ? "same" : "DIFFERENT", entries[1].seconds / entries[2].seconds);
  std::remove("/tmp/qk-jpeg-encode-bench.ppm");
  std::remove("/tmp/qk-jpeg-encode-bench.jpg");
  return 0;
}
