// Opens the input as a PDF file and loads every object of its table (each stream's data decoded too).
#include <cstdint>
#include <cstdlib>

#include "io/MemoryStreams.h"
#include "pdf/document/PdfDocument.h"
#include "pdf/filters/FilterFactories.h"
#include "pdf/filters/StreamObjects.h"

using namespace qk::pdf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = SUCCEEDED(FilterFactories::Instance().RegisterBuiltins());
  if (!registered) std::abort();
  qk::io::MemoryStream stream;
  if (qk::io::Failed(stream.Open(const_cast<uint8_t*>(data), static_cast<int64_t>(size), qk::io::kAccessRead)))
    return 0;
  PdfDocument* doc = PdfDocument::Create();
  OpenOptions options;
  if (SUCCEEDED(doc->Open(&stream, options))) {
    qk::QKArray<uint32_t> numbers;
    if (doc->ListObjectNumbers(numbers)) {
      for (uint32_t n : numbers) {
        PdfObject* o = nullptr;
        doc->LoadObject(n, &o);
        if (o && o->Type() == kPdfStream) {
          IFilterReader* reader = nullptr;
          if (SUCCEEDED(OpenRewoundStreamReader(o, &reader, 0, kDecodedBytes))) {
            uint8_t buffer[4096];
            uint64_t total = 0;
            uint32_t got = 0;
            // Enough to walk the decoders; decompression bombs are not this target's subject.
            while (total < (1u << 20) && SUCCEEDED(reader->Read(buffer, sizeof buffer, &got))) total += got;
            reader->Release();
          }
        }
        if (o) o->Release();
      }
    }
  }
  doc->Release();
  return 0;
}
