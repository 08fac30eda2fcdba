// The output side of the codec's segments: bytes go into the owner's buffer and, when it is full, into
// an owned overflow that the next output buffer receives first; entropy-coded bits are packed with
// 0xFF bytes stuffed. Segments write themselves field by field through it (JpegSegment::Write).
#pragma once

#include <cstdint>

namespace qk::codecs {

class JpegSegment;

class JpegSegmentWriter {
 public:
  JpegSegmentWriter() = default;
  ~JpegSegmentWriter();
  JpegSegmentWriter(const JpegSegmentWriter&) = delete;
  JpegSegmentWriter& operator=(const JpegSegmentWriter&) = delete;

  // A new output buffer: what waits in the overflow goes into it first. Returns the bytes still
  // waiting (0 when all of them fit).
  uint32_t SetOutput(uint8_t* buffer, uint32_t size);
  uint32_t Used() const { return used_; }
  // The last write lost bytes because the overflow could not grow.
  bool Failed() const { return overflowFailed_; }
  uint32_t Waiting() const { return overflowUsed_; }

  // The bytes placed in the output buffer; the rest went to the overflow (all of it when the result is
  // n). 0 with nothing kept when the overflow cannot grow.
  uint32_t WriteBytes(const uint8_t* data, uint32_t n);
  // True when the field went into the output buffer (else it waits in the overflow).
  bool WriteU8(uint8_t value);
  bool WriteU16(uint16_t value);
  // The n (<= 24) low bits of value, after the bits already held; complete bytes leave with a 0x00
  // stuffed after each 0xFF. The count of bits taken, 0 when the overflow could not grow.
  uint32_t WriteBits(uint32_t value, uint32_t n);
  // Pads the last partial byte with 1 bits and writes it.
  bool FlushBits();

  // Direct access for a coder that writes a whole block at once when the output buffer has `n` free
  // bytes and nothing waits in the overflow: it writes from Cursor(), then Commit()s the bytes it
  // wrote and the bits (fewer than 8) it still holds.
  bool HasRoom(uint32_t n) const { return overflowUsed_ == 0 && size_ - used_ >= n; }
  uint8_t* Cursor() const { return data_ + used_; }
  uint32_t HeldBits() const { return bits_ & ((1u << bitCount_) - 1); }
  uint32_t HeldBitCount() const { return bitCount_; }
  void Commit(uint32_t bytes, uint32_t bits, uint32_t bitCount) {
    used_ += bytes;
    bits_ = bits;
    bitCount_ = bitCount;
    overflowFailed_ = false;
  }

  uint32_t step = 0;                   // the field a segment's Write goes on with
  JpegSegment* writing = nullptr;      // the segment being written
  bool full = false;                   // a field went to the overflow since the last SetOutput

 private:
  bool Put(uint8_t byte);

  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t used_ = 0;
  uint8_t* overflow_ = nullptr;
  uint32_t overflowUsed_ = 0;
  uint32_t overflowCapacity_ = 0;
  bool overflowFailed_ = false;
  uint32_t bits_ = 0;
  uint32_t bitCount_ = 0;
};

}  // namespace qk::codecs
