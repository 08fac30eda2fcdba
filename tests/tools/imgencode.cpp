// imgencode: encodes a Netpbm image (PGM, PPM, or PAM of 1 to 4 channels, 8 bits) with the system's
// own encoder, for the tests and for anyone checking it on their own files.
//
//   imgencode jpx [--lossless] [--quality Q] IN OUT
//
// Writes a raw JPEG 2000 codestream; prints the byte budget of the quality on standard output.
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/jpx/JpxEncodeContext.h"
#include "codecs/jpx/JpxStatus.h"

namespace {

using namespace qk::codecs;

int Usage() {
  std::fprintf(stderr, "usage: imgencode jpx [--lossless] [--quality Q] IN OUT\n");
  return 2;
}

// The header's fields up to the samples: width, height, channels; false for anything but 8 bits.
bool ReadNetpbm(const std::vector<uint8_t>& data, uint32_t* w, uint32_t* h, uint32_t* n, size_t* start) {
  if (data.size() < 3 || data[0] != 'P') return false;
  size_t pos = 2;
  auto token = [&]() {
    std::string t;
    while (pos < data.size()) {
      if (data[pos] == '#') {
        while (pos < data.size() && data[pos] != '\n') ++pos;
      } else if (std::isspace(data[pos])) {
        if (!t.empty()) break;
        ++pos;
      } else {
        t += char(data[pos++]);
      }
    }
    return t;
  };
  uint32_t maxval = 0;
  if (data[1] == '5' || data[1] == '6') {
    *n = data[1] == '5' ? 1 : 3;
    *w = uint32_t(std::atoi(token().c_str()));
    *h = uint32_t(std::atoi(token().c_str()));
    maxval = uint32_t(std::atoi(token().c_str()));
  } else if (data[1] == '7') {
    for (std::string t = token(); !t.empty() && t != "ENDHDR"; t = token()) {
      if (t == "WIDTH") *w = uint32_t(std::atoi(token().c_str()));
      if (t == "HEIGHT") *h = uint32_t(std::atoi(token().c_str()));
      if (t == "DEPTH") *n = uint32_t(std::atoi(token().c_str()));
      if (t == "MAXVAL") maxval = uint32_t(std::atoi(token().c_str()));
      if (t == "TUPLTYPE") token();
    }
  } else {
    return false;
  }
  *start = pos + 1;
  return maxval == 255 && *n >= 1 && *n <= 4 && data.size() >= *start + size_t(*w) * *h * *n;
}

HRESULT WriteOut(const uint8_t* bytes, uint32_t count, void* file) {
  return std::fwrite(bytes, 1, count, static_cast<std::FILE*>(file)) == count ? S_OK : E_FAIL;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "jpx") != 0) return Usage();
  bool lossless = false;
  uint32_t quality = 80;
  int arg = 2;
  for (; arg < argc - 2; ++arg) {
    if (std::strcmp(argv[arg], "--lossless") == 0) {
      lossless = true;
    } else if (std::strcmp(argv[arg], "--quality") == 0 && arg + 1 < argc - 2) {
      quality = uint32_t(std::atoi(argv[++arg]));
    } else {
      return Usage();
    }
  }
  std::vector<uint8_t> data;
  if (std::FILE* in = std::fopen(argv[arg], "rb")) {
    uint8_t buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) data.insert(data.end(), buffer, buffer + got);
    std::fclose(in);
  }
  uint32_t w = 0, h = 0, n = 0;
  size_t start = 0;
  if (!ReadNetpbm(data, &w, &h, &n, &start)) {
    std::fprintf(stderr, "imgencode: %s is not an 8-bit PGM, PPM or PAM\n", argv[arg]);
    return 1;
  }
  std::FILE* out = std::fopen(argv[arg + 1], "wb");
  if (!out) return 1;
  JpxEncodeContext encoder;
  encoder.SetCallback(WriteOut, out);
  encoder.SetDimensions(w, h, uint16_t(n));
  HRESULT hr = encoder.Start(quality, lossless);
  if (SUCCEEDED(hr)) hr = encoder.Push(data.data() + start, uint32_t(size_t(w) * h * n));
  if (SUCCEEDED(hr)) hr = encoder.Finish();
  const bool closed = std::fclose(out) == 0;
  if (FAILED(hr) || !closed) {
    std::fprintf(stderr, "imgencode: encoding failed (0x%08X)\n", static_cast<unsigned>(hr));
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(encoder.Budget()));
  return 0;
}
