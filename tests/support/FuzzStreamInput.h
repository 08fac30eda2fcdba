// The stream objects of the stream fuzz targets: the input is a dictionary's text, a zero byte, then
// the stored bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "pdf/objects/PdfObject.h"
#include "pdf/parser/ByteSource.h"
#include "pdf/parser/Tokenizer.h"

namespace qk::pdf::test {

// False when the input has no zero byte or its text before it is not a dictionary.
inline bool SplitStreamInput(const uint8_t* data, size_t size, PdfObjectPtr& dictionary, std::vector<uint8_t>& stored) {
  const auto* split = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  if (!split) return false;
  MemoryByteSource source(data, static_cast<uint64_t>(split - data));
  Tokenizer tokenizer;
  tokenizer.SetSource(&source);
  if (tokenizer.NextToken() != 0 || !tokenizer.HasValue() || tokenizer.MakeObject(dictionary) != 0) return false;
  if (dictionary->Type() != kPdfDictionary) return false;
  stored.assign(split + 1, data + size);
  return true;
}

}  // namespace qk::pdf::test
