// Opens the input with a tail whose startxref points past the end, so that every input goes through
// the whole-file scan and the rebuild; then loads every object of the rebuilt table.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../OpenAndLoadAll.h"

using namespace qk::pdf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kTail[] = "\nstartxref\n999999999\n%%EOF\n";
  std::vector<uint8_t> file(data, data + size);
  file.insert(file.end(), kTail, kTail + std::strlen(kTail));
  qk::io::MemoryStream stream;
  if (qk::io::Failed(stream.Open(file.data(), static_cast<int64_t>(file.size()), qk::io::kAccessRead))) return 0;
  fuzz::OpenAndLoadAll(
      &stream, [](PdfObject*) {},
      [](PdfDocument* doc) {
        if (PdfObject* lin = doc->GetLinearizationDict()) lin->Release();
      });
  return 0;
}
