// Opens the input with a tail whose startxref points past the end, so that every input goes through
// the whole-file scan and the rebuild; then loads every object of the rebuilt table.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/MemoryStreams.h"
#include "pdf/document/PdfDocument.h"
#include "pdf/filters/FilterFactories.h"

using namespace qk::pdf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = SUCCEEDED(FilterFactories::Instance().RegisterBuiltins());
  if (!registered) std::abort();
  static const char kTail[] = "\nstartxref\n999999999\n%%EOF\n";
  std::vector<uint8_t> file(data, data + size);
  file.insert(file.end(), kTail, kTail + std::strlen(kTail));
  qk::io::MemoryStream stream;
  if (qk::io::Failed(stream.Open(file.data(), static_cast<int64_t>(file.size()), qk::io::kAccessRead))) return 0;
  PdfDocument* doc = PdfDocument::Create();
  OpenOptions options;
  if (SUCCEEDED(doc->Open(&stream, options))) {
    qk::QKArray<uint32_t> numbers;
    if (doc->ListObjectNumbers(numbers)) {
      for (uint32_t n : numbers) {
        PdfObject* o = nullptr;
        doc->LoadObject(n, &o);
        if (o) o->Release();
      }
    }
    if (PdfObject* lin = doc->GetLinearizationDict()) lin->Release();
  }
  doc->Release();
  return 0;
}
