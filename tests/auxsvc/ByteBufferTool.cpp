// Runs byte-buffer operations read from stdin, one per line, and prints "status size capacity hex" after each:
//   reserve n | grow n | setsize n exact | compact | clear | append hex | assign hex | write offset hex |
//   read offset length (prints the bytes read instead of the content)
// for the differential test of bytebuffer_model.py.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "auxsvc/objects/ByteBuffer.h"

using namespace qk::auxsvc;

namespace {

// Decodes the next word two digits at a time. The loop needs both digits of a pair, so an odd last
// digit is dropped ("abc" gives the one byte ab) and "-" gives no bytes. A pair that is not hex
// leaves v at 0.
std::vector<unsigned char> ReadHex() {
  char text[8192];
  std::vector<unsigned char> bytes;
  if (std::scanf("%8191s", text) != 1) return bytes;
  for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
    unsigned v = 0;
    std::sscanf(text + i, "%2x", &v);
    bytes.push_back(static_cast<unsigned char>(v));
  }
  return bytes;
}

// Ends the line its caller began. "-" stands for no bytes, so the field is present even for empty
// content.
void PrintHex(const unsigned char* p, uint64_t n) {
  std::printf(" ");
  for (uint64_t i = 0; i < n; ++i) std::printf("%02x", p[i]);
  if (n == 0) std::printf("-");
  std::printf("\n");
}

}  // namespace

// One buffer lives through the whole run, so each result depends on the operations before it. An
// unknown operation or a malformed number ends the run with exit code 2.
int main() {
  IByteBuffer* b = nullptr;
  if (CreateByteBuffer(0, &b) != S_OK) return 2;
  char op[32];
  while (std::scanf("%31s", op) == 1) {
    HRESULT hr = E_FAIL;
    std::string name = op;
    uint64_t n = 0;
    int64_t off = 0, len = 0;
    std::vector<unsigned char> data;
    if (name == "reserve" && std::scanf("%" SCNu64, &n) == 1) {
      hr = b->Reserve(n);
    } else if (name == "grow" && std::scanf("%" SCNu64, &n) == 1) {
      hr = b->Grow(n);
    } else if (name == "setsize" && std::scanf("%" SCNu64 " %" SCNd64, &n, &len) == 2) {
      // The flag is cut to 16 bits: -1 stays -1, but 65536 would arrive as 0.
      hr = b->SetSize(n, static_cast<int16_t>(len));
    } else if (name == "compact") {
      hr = b->Compact();
    } else if (name == "clear") {
      hr = b->Clear();
    } else if (name == "append") {
      data = ReadHex();
      hr = b->Append(data.data(), data.size());
    } else if (name == "assign") {
      data = ReadHex();
      hr = b->Assign(data.data(), data.size());
    } else if (name == "write" && std::scanf("%" SCNd64, &off) == 1) {
      data = ReadHex();
      hr = b->WriteAt(off, data.data(), static_cast<int64_t>(data.size()));
    } else if (name == "read" && std::scanf("%" SCNd64 " %" SCNd64, &off, &len) == 2) {
      // At least one element, so dst.data() is not null for a length of 0 or less; len itself goes
      // on unchanged for ReadAt to judge.
      std::vector<unsigned char> dst(len > 0 ? static_cast<size_t>(len) : 1);
      int64_t count = -1;
      hr = b->ReadAt(off, dst.data(), len, &count);
      std::printf("%08" PRIx32 " %" PRId64 " -", static_cast<uint32_t>(hr), count);
      PrintHex(dst.data(), static_cast<uint64_t>(count));
      continue;
    } else {
      return 2;
    }
    // Queried after failed operations too, so the output shows what a failure left behind.
    uint64_t size = 0, capacity = 0;
    void* p = nullptr;
    b->GetSize(&size);
    b->GetCapacity(&capacity);
    b->GetData(&p);
    std::printf("%08" PRIx32 " %" PRIu64 " %" PRIu64, static_cast<uint32_t>(hr), size, capacity);
    PrintHex(static_cast<const unsigned char*>(p), size);
  }
  b->Release();
  return 0;
}
