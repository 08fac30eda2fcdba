// A bit cursor over a caller's buffer, most significant bit first: the input and the output of the
// fax codec. The caller sets the buffer and its size; every operation stops at the end of the buffer.
#pragma once

#include <cstdint>

namespace qk::codecs {

struct FaxBitStream {
  uint32_t bitOffset = 0;  // 0..7 within the byte at bytePos
  uint32_t bytePos = 0;
  uint8_t* buffer = nullptr;
  uint32_t size = 0;  // bytes

  // A new buffer, from its first bit. Input buffers are only read.
  void Set(uint8_t* data, uint32_t bytes) {
    buffer = data;
    size = bytes;
    bytePos = 0;
    bitOffset = 0;
  }
  void SetInput(const uint8_t* data, uint32_t bytes) { Set(const_cast<uint8_t*>(data), bytes); }

  uint64_t BitsUsed() const { return uint64_t{bytePos} * 8 + bitOffset; }
  uint64_t BitsLeft() const { return bytePos >= size ? 0 : uint64_t{size - bytePos} * 8 - bitOffset; }

  // The next bit, or -1 at the end.
  int ReadBit();
  // Advances by up to n bits; answers how many.
  uint32_t SkipBits(uint32_t n);
  // Counts and consumes bits equal to `bit`, at most `limit` of them.
  uint32_t CountRun(int bit, uint32_t limit);
  // Writes the low n (at most 32) bits of value; at the end of the buffer the lowest ones are dropped.
  // A partly written byte is OR-ed into, so it must start as zero bits. Answers the bits written.
  uint32_t WriteBits(uint32_t value, uint32_t n);
  // Writes n copies of `bit`; answers how many fitted.
  uint32_t WriteRun(int bit, uint32_t n);
};

}  // namespace qk::codecs
