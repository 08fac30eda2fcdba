// The growable byte block that JBIG2 segment data is collected in and coded data is written to.
#pragma once

#include <cstdint>

namespace qk::codecs {

struct Jbig2ByteBuffer {
  uint8_t* bytes = nullptr;  // owned, from the in-house allocator
  uint32_t length = 0;
  uint32_t capacity = 0;
  int32_t step = -2;  // negative: grow by capacity / -step once past 8 KB; positive: round to it

  Jbig2ByteBuffer() = default;
  ~Jbig2ByteBuffer();
  Jbig2ByteBuffer(const Jbig2ByteBuffer&) = delete;
  Jbig2ByteBuffer& operator=(const Jbig2ByteBuffer&) = delete;

  // Capacity for n bytes; false (the buffer as it was) when memory runs out.
  bool Reserve(uint32_t n);
  bool Append(uint8_t byte);
  void Clear() { length = 0; }
};

}  // namespace qk::codecs
