// Fuzz target for the tokenizer and the object parser: the input is parsed twice, once value by
// value (NextToken, MakeObject) and once as raw tokens and words, until the data ends. Any crash,
// leak or unbounded growth is a finding.
#include <cstddef>
#include <cstdint>

#include "pdf/parser/Tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qk::pdf;
  {
    MemoryByteSource source(data, size);
    Tokenizer tokenizer;
    tokenizer.SetSource(&source);
    for (int i = 0; i < 100000; ++i) {
      const int32_t status = tokenizer.NextToken();
      if (tokenizer.HasValue()) {
        PdfObjectPtr value;
        tokenizer.MakeObject(value);
      }
      if (status == kPdfEndOfData || IsStoppingStatus(status)) break;
    }
  }
  {
    MemoryByteSource source(data, size);
    Tokenizer tokenizer;
    tokenizer.SetSource(&source);
    for (int i = 0; i < 100000; ++i) {
      const int32_t status = i % 3 == 0 ? tokenizer.ScanToken() : i % 3 == 1 ? tokenizer.ReadWord()
                                                                             : tokenizer.ReadScanWord(i & 4);
      if (status == kPdfEndOfData || IsStoppingStatus(status)) break;
    }
  }
  if (size > 2 && size < 64) {
    // The key search over the same bytes, with the first bytes as the key.
    const uint32_t keyLength = data[0] % 8;
    if (keyLength + 1 < size) {
      MemoryByteSource source(data + 1 + keyLength, size - 1 - keyLength);
      Tokenizer tokenizer;
      tokenizer.SetSource(&source);
      PdfObjectPtr value;
      int64_t start = 0, end = 0;
      tokenizer.FindKeyValue(reinterpret_cast<const char*>(data + 1), keyLength, value, start, end, -1);
    }
  }
  return 0;
}
