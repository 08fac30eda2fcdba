// Runs the fax codec for the differential tests. One job from the command line, over stdin:
// "decode <mode> <columns> <chunk>" writes the image rows, "encode <mode> <columns> <rows> <chunk>" the coded
// data, and the last step result goes to stderr. Or "serve": one job per line of stdin,
// "<decode|encode> <mode> <columns> <rows> <chunk> <infile> <outfile>", each answered on stdout by its last step
// result, "refused <status>" or "bad job"; one process then serves thousands of jobs, which keeps the test from
// paying a sanitizer start-up per job. Input is fed and output taken `chunk` bytes at a time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/ccitt/FaxCodec.h"

using qk::codecs::FaxCodec;

namespace {

struct Job {
  bool encode = false;
  uint32_t mode = 0;
  uint32_t columns = 0;
  uint32_t rows = 0;
  uint32_t chunk = 1;
};

// Runs one job; returns 0, or 3 when the size is refused, 4 when the reset is.
int RunJob(const Job& job, const std::vector<uint8_t>& input, std::vector<uint8_t>& result, int& step) {
  FaxCodec codec;
  codec.mode = job.mode;
  uint32_t chunk = job.chunk ? job.chunk : 1;
  if (codec.SetSize(job.columns, job.encode ? job.rows : 0) < 0) return 3;
  if ((job.encode ? codec.ResetEncoder() : codec.ResetDecoder()) < 0) return 4;

  std::vector<uint8_t> outBuf(chunk);
  size_t fed = 0;
  codec.in.SetInput(input.data(), 0);
  codec.out.Set(outBuf.data(), chunk);
  for (;;) {
    step = job.encode ? codec.EncodeStep() : codec.DecodeStep();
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
    if (step == 0 && !job.encode) continue;  // row mode
    break;
  }
  size_t tail = codec.out.bytePos + (codec.out.bitOffset ? 1 : 0);
  result.insert(result.end(), outBuf.begin(), outBuf.begin() + tail);
  return 0;
}

uint32_t Number(const std::string& text) {
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

int Serve() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb, mode, columns, rows, chunk, inPath, outPath;
    if (!(words >> verb >> mode >> columns >> rows >> chunk >> inPath >> outPath) ||
        (verb != "decode" && verb != "encode")) {
      std::cout << "bad job" << std::endl;
      continue;
    }
    Job job{verb == "encode", Number(mode), Number(columns), Number(rows), Number(chunk)};
    std::ifstream in(inPath, std::ios::binary);
    std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> result;
    int step = 0;
    int status = in ? RunJob(job, input, result, step) : 5;
    std::ofstream out(outPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(result.data()), static_cast<std::streamsize>(result.size()));
    out.close();
    if (status == 0 && !out) status = 6;
    if (status != 0)
      std::cout << "refused " << status << std::endl;
    else
      std::cout << step << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "serve") == 0) return Serve();
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: fax_tool decode <mode> <columns> <chunk> | encode <mode> <columns> <rows> <chunk> | serve\n");
    return 2;
  }
  Job job;
  job.encode = std::strcmp(argv[1], "encode") == 0;
  job.mode = Number(argv[2]);
  job.columns = Number(argv[3]);
  job.rows = job.encode ? Number(argv[4]) : 0;
  job.chunk = Number(argv[job.encode ? 5 : 4]);

  std::vector<uint8_t> input;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) input.insert(input.end(), buf, buf + n);

  std::vector<uint8_t> result;
  int step = 0;
  if (int status = RunJob(job, input, result, step)) return status;
  if (!result.empty()) std::fwrite(result.data(), 1, result.size(), stdout);
  std::fprintf(stderr, "%d\n", step);
  return 0;
}
