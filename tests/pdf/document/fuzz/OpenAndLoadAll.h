// The document fuzz targets' common walk: open a stream as a PDF file and load every object of its
// table, handing each loaded object to visit before it is released.
#pragma once

#include <cstdlib>

#include "io/MemoryStreams.h"
#include "pdf/document/PdfDocument.h"
#include "pdf/filters/FilterFactories.h"

namespace qk::pdf::fuzz {

template <class Visit, class AfterLoad>
void OpenAndLoadAll(io::IoStream* stream, Visit visit, AfterLoad afterLoad) {
  static const bool registered = SUCCEEDED(FilterFactories::Instance().RegisterBuiltins());
  if (!registered) std::abort();
  PdfDocument* doc = PdfDocument::Create();
  OpenOptions options;
  if (SUCCEEDED(doc->Open(stream, options))) {
    QKArray<uint32_t> numbers;
    if (doc->ListObjectNumbers(numbers)) {
      for (uint32_t n : numbers) {
        PdfObject* o = nullptr;
        doc->LoadObject(n, &o);
        if (o) {
          visit(o);
          o->Release();
        }
      }
    }
    afterLoad(doc);
  }
  doc->Release();
}

}  // namespace qk::pdf::fuzz
