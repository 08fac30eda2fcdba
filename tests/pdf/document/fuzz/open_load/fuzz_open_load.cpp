// Opens the input as a PDF file and loads every object of its table (each stream's data decoded too).
#include <cstdint>

#include "../OpenAndLoadAll.h"
#include "pdf/filters/StreamObjects.h"

using namespace qk::pdf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qk::io::MemoryStream stream;
  if (qk::io::Failed(stream.Open(const_cast<uint8_t*>(data), static_cast<int64_t>(size), qk::io::kAccessRead)))
    return 0;
  fuzz::OpenAndLoadAll(
      &stream,
      [](PdfObject* o) {
        if (o->Type() != kPdfStream) return;
        IFilterReader* reader = nullptr;
        if (FAILED(OpenRewoundStreamReader(o, &reader, 0, kDecodedBytes))) return;
        uint8_t buffer[4096];
        uint64_t total = 0;
        uint32_t got = 0;
        // Enough to walk the decoders; decompression bombs are not this target's subject.
        while (total < (1u << 20) && SUCCEEDED(reader->Read(buffer, sizeof buffer, &got))) total += got;
        reader->Release();
      },
      [](PdfDocument*) {});
  return 0;
}
