// Helpers shared by the security tests, tool and fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdf/objects/PdfObject.h"
#include "pdf/parser/Tokenizer.h"

namespace qk::pdf::test {

// The first PDF value of the text, or null.
inline PdfObject* ParsePdfValue(const void* text, size_t size) {
  MemoryByteSource source(text, size);
  Tokenizer tokenizer;
  tokenizer.SetSource(&source);
  tokenizer.NextToken();
  PdfObjectPtr value;
  if (tokenizer.HasValue()) tokenizer.MakeObject(value);
  return value.Detach();
}

}  // namespace qk::pdf::test
