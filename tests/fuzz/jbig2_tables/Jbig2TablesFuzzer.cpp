// Code-table segments and the values read with them, and the arithmetic integer and symbol-ID
// decoders, over any data. The first byte picks a standard table or a user table made from the data.
#include <cstddef>
#include <cstdint>

#include "../FuzzInput.h"
#include "codecs/jbig2/Jbig2Arith.h"
#include "codecs/jbig2/Jbig2Huffman.h"

using namespace qk::codecs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t pick = data[0];
  ++data;
  --size;
  uint32_t length = static_cast<uint32_t>(size);

  Jbig2HuffmanTable table;
  Jbig2HuffmanLines lines;
  const uint8_t* values = data;
  uint32_t valuesLength = length;
  if (pick < 15) {
    QK_FUZZ_CHECK(table.Build(*Jbig2StandardTableLines(pick)));
  } else if (ReadCodeTableSegment(data, length, &lines)) {
    QK_FUZZ_CHECK(lines.count <= Jbig2HuffmanLines::kMaxLines);
    table.Build(lines);
  }
  Jbig2BitReader reader(values, valuesLength);
  bool oob = false;
  for (int i = 0; i < 256 && reader.BytePosition() <= valuesLength; ++i) reader.DecodeValue(table, &oob);

  Jbig2ArithDecoder decoder(data, length);
  Jbig2IntegerContext integers;
  Jbig2SymbolIdContext ids;
  QK_FUZZ_CHECK(ids.Init(pick % 17));
  for (int i = 0; i < 512 && !decoder.exhausted(); ++i) {
    int32_t v;
    uint32_t id;
    integers.Decode(decoder, &v);
    ids.Decode(decoder, &id);
    QK_FUZZ_CHECK(id < (1u << (pick % 17)));
  }
  return 0;
}
