// Runs the fax codec over stdin for the differential tests: "decode <mode> <columns> <chunk>" writes
// the image rows, "encode <mode> <columns> <rows> <chunk>" the coded data. Input is fed and output
// taken `chunk` bytes at a time. The last step result goes to stderr.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/ccitt/FaxCodec.h"

using qk::codecs::FaxCodec;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: fax_tool decode <mode> <columns> <chunk> | encode <mode> <columns> <rows> <chunk>\n");
    return 2;
  }
  bool encode = std::strcmp(argv[1], "encode") == 0;
  FaxCodec codec;
  codec.mode = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
  uint32_t columns = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
  uint32_t rows = encode ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0)) : 0;
  uint32_t chunk = static_cast<uint32_t>(std::strtoul(argv[encode ? 5 : 4], nullptr, 0));
  if (chunk == 0) chunk = 1;
  if (codec.SetSize(columns, rows) < 0) return 3;
  if ((encode ? codec.ResetEncoder() : codec.ResetDecoder()) < 0) return 4;

  std::vector<uint8_t> input;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) input.insert(input.end(), buf, buf + n);

  std::vector<uint8_t> outBuf(chunk);
  std::vector<uint8_t> result;
  size_t fed = 0;
  codec.in.SetInput(input.data(), 0);
  codec.out.Set(outBuf.data(), chunk);
  int step = 0;
  for (;;) {
    step = encode ? codec.EncodeStep() : codec.DecodeStep();
    if (step == qk::codecs::kFaxOutputFull) {
      result.insert(result.end(), outBuf.begin(), outBuf.begin() + codec.out.bytePos);
      codec.out.Set(outBuf.data(), chunk);
      continue;
    }
    if (step == qk::codecs::kFaxNeedInput) {
      if (fed >= input.size()) break;
      uint32_t take = static_cast<uint32_t>(std::min<size_t>(chunk, input.size() - fed));
      codec.in.SetInput(input.data() + fed, take);
      fed += take;
      continue;
    }
    if (step == 0 && !encode) continue;  // row mode
    break;
  }
  size_t tail = codec.out.bytePos + (codec.out.bitOffset ? 1 : 0);
  result.insert(result.end(), outBuf.begin(), outBuf.begin() + tail);
  if (!result.empty()) std::fwrite(result.data(), 1, result.size(), stdout);
  std::fprintf(stderr, "%d\n", step);
  return 0;
}
