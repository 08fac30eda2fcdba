// Decodes the JBIG2 corpus's largest generic, text and halftone streams with our codec and with
// libjbig2dec in one run, and prints the time of each and their ratio.
//
//   jbig2_decode_bench [CORPUS_DIR]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "codecs/jbig2/Jbig2Codec.h"

extern "C" {
#include <jbig2.h>
}

namespace {

using Clock = std::chrono::steady_clock;

// Returns an empty vector when the file can't be opened, the same as for an empty file; main
// reports both as missing.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::vector<uint8_t> data;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return data;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.insert(data.end(), buffer, buffer + n);
  std::fclose(f);
  return data;
}

// Builds a new codec each time, so its set-up is part of the measured time, as the new context is
// in DecodeTheirs. The first byte of the page is returned to give the caller a value that depends
// on the decoding.
uint32_t DecodeOurs(const std::vector<uint8_t>& data) {
  qk::codecs::Jbig2Codec codec;
  codec.CreateDecoder(0, nullptr, 0, 0, nullptr);
  codec.AddData(data.data(), static_cast<uint32_t>(data.size()));
  codec.CollectPages();
  codec.ComposePage(0);
  const uint8_t* bits = codec.GetPageBits(0);
  return bits ? bits[0] : 0;
}

uint32_t DecodeTheirs(const std::vector<uint8_t>& data) {
  Jbig2Ctx* ctx = jbig2_ctx_new(nullptr, static_cast<Jbig2Options>(0), nullptr, nullptr, nullptr);
  jbig2_data_in(ctx, data.data(), data.size());
  // Marks the page complete even if the stream has no end-of-page segment, so that jbig2_page_out
  // can hand it over.
  jbig2_complete_page(ctx);
  Jbig2Image* image = jbig2_page_out(ctx);
  uint32_t first = image ? image->data[0] : 0;
  // The image belongs to the context, so it goes back before the context is freed, and after its
  // first byte has been read.
  if (image) jbig2_release_page(ctx, image);
  jbig2_ctx_free(ctx);
  return first;
}

template <class F>
double BestMicroseconds(F decode, const std::vector<uint8_t>& data, uint32_t* sink) {
  double best = 1e30;
  for (int round = 0; round < 7; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < 50; ++i) *sink += decode(data);
    // The divisor must match the inner loop's count: each round yields the mean of 50 decodes, and
    // the least of the seven means is kept.
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 50;
    if (us < best) best = us;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : QK_JBIG2_CORPUS;
  const char* streams[][2] = {{"generic", "bitmap-trailing-7fff-stripped-harder"},
                              {"generic TPGDON", "bitmap-tpgdon"},
                              {"text (Huffman)", "bitmap-symbol-texthuff-runcodes32-34"},
                              {"text (arithmetic)", "bitmap-symbol"},
                              {"halftone", "bitmap-composite-or-xor-replace-halftone"},
                              {"halftone MMR", "bitmap-halftone-10bpp-mmr"}};
  uint32_t sink = 0;
  std::printf("%-20s %12s %14s %8s\n", "stream", "ours (us)", "libjbig2dec", "speed-up");
  for (const auto& s : streams) {
    std::vector<uint8_t> data = ReadAll(dir + "/" + s[1] + ".jbig2");
    if (data.empty()) {
      std::printf("%-20s missing\n", s[0]);
      continue;
    }
    double ours = BestMicroseconds(DecodeOurs, data, &sink);
    double theirs = BestMicroseconds(DecodeTheirs, data, &sink);
    // The last column is libjbig2dec's time over ours: 300 us against 200 us prints 1.50x, so
    // above 1 ours is faster.
    std::printf("%-20s %12.1f %14.1f %7.2fx\n", s[0], ours, theirs, theirs / ours);
  }
  // Using the sum keeps the decoders' results observable. It can't reach this value: 6 streams x 2
  // decoders x 350 calls x 255 is 1,071,000 at most, so the exit status is 0.
  return sink == 0xFFFFFFFF;
}
