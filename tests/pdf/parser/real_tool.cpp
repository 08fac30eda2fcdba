// Reads each line of a file as one PDF number and prints what the tokenizer made of it: the token kind
// and, for a real, the 64 bits of the double in hexadecimal (check_reals_with_python.py compares them).
// Usage: real_tool <file>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "pdf/parser/Tokenizer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: real_tool <file>\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "rb");
  if (!f) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  std::string all;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
  std::fclose(f);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    // A blank after the number, so that the end of the data does not end it.
    const std::string line = all.substr(pos, end - pos) + " ";
    pos = end + 1;
    qk::pdf::MemoryByteSource source(line.data(), line.size());
    qk::pdf::Tokenizer t;
    t.SetSource(&source);
    const int32_t status = t.NextToken();
    uint64_t bits = 0;
    if (t.Kind() == qk::pdf::kTokenReal) {
      const double v = t.RealValue();
      std::memcpy(&bits, &v, sizeof bits);
    } else if (t.Kind() == qk::pdf::kTokenInteger) {
      bits = static_cast<uint64_t>(static_cast<int64_t>(t.IntValue()));
    } else if (t.Kind() == qk::pdf::kTokenInt64) {
      bits = static_cast<uint64_t>(t.Int64Value());
    }
    char hex[17];
    for (int i = 0; i < 16; ++i) hex[i] = "0123456789abcdef"[(bits >> (60 - 4 * i)) & 15];
    hex[16] = 0;
    std::printf("%d %08x %s\n", static_cast<int>(t.Kind()), static_cast<unsigned>(status), hex);
  }
  return 0;
}
