/*
 * Writes bytes and packed bits into a buffer supplied by the owner, and spills into a heap block
 * what does not fit. SetOutput moves spilled bytes to the front of the next buffer, so the stream
 * order survives the change.
 */
#include "codecs/jpeg/JpegSegmentWriter.h"

#include <cstring>

#include "qkcrt/QKMemory.h"

namespace qk::codecs {

JpegSegmentWriter::~JpegSegmentWriter() { qk_free(overflow_); }

// Returns what is still spilled: 300 bytes into a buffer of 256 leave 44, so yet another buffer is
// needed.
uint32_t JpegSegmentWriter::SetOutput(uint8_t* buffer, uint32_t size) {
  data_ = buffer;
  size_ = buffer ? size : 0;
  used_ = 0;
  full = false;
  const uint32_t n = overflowUsed_ < size_ ? overflowUsed_ : size_;
  if (n) {
    std::memcpy(data_, overflow_, n);
    std::memmove(overflow_, overflow_ + n, overflowUsed_ - n);
    overflowUsed_ -= n;
    used_ = n;
  }
  return overflowUsed_;
}

bool JpegSegmentWriter::Put(uint8_t byte) {
  // Once anything has spilled, later bytes must follow it, even if the buffer has room.
  if (overflowUsed_ == 0 && used_ < size_) {
    data_[used_++] = byte;
    return true;
  }
  if (overflowUsed_ == overflowCapacity_) {
    const uint64_t capacity = uint64_t{overflowUsed_} + 1 + 256;
    auto* block = static_cast<uint8_t*>(qk_realloc_keep(overflow_, static_cast<int64_t>(capacity)));
    if (!block) {
      // Nothing half-kept: the owner learns of the failure and the overflow starts empty.
      qk_free(overflow_);
      overflow_ = nullptr;
      overflowUsed_ = overflowCapacity_ = 0;
      overflowFailed_ = true;
      return false;
    }
    overflow_ = block;
    overflowCapacity_ = static_cast<uint32_t>(capacity);
  }
  overflow_[overflowUsed_++] = byte;
  full = true;
  return false;
}

// Counts only bytes placed in the buffer. Unless memory ran out, the others are kept in the
// overflow, and writing them again would duplicate them.
uint32_t JpegSegmentWriter::WriteBytes(const uint8_t* data, uint32_t n) {
  if (n == 0) return 0;
  overflowFailed_ = false;
  uint32_t placed = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (Put(data[i])) {
      ++placed;
    } else if (overflowFailed_) {
      return 0;
    }
  }
  return placed;
}

bool JpegSegmentWriter::WriteU8(uint8_t value) { return WriteBytes(&value, 1) == 1; }

bool JpegSegmentWriter::WriteU16(uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return WriteBytes(bytes, 2) == 2;
}

// n must stay below 32 for the mask shift. With 5 bits held, adding 6 writes one byte and keeps 3.
uint32_t JpegSegmentWriter::WriteBits(uint32_t value, uint32_t n) {
  overflowFailed_ = false;
  if (n) {
    bits_ = (bits_ << n) | (value & ((1u << n) - 1));
    bitCount_ += n;
  }
  while (bitCount_ >= 8) {
    const uint8_t byte = static_cast<uint8_t>(bits_ >> (bitCount_ - 8));
    bitCount_ -= 8;
    Put(byte);
    // The stuffed zero keeps a 0xFF data byte from reading as a marker.
    if (byte == 0xFF) Put(0);
    if (overflowFailed_) return 0;
  }
  return n;
}

bool JpegSegmentWriter::FlushBits() {
  if (bitCount_ == 0) return true;
  // Pads with ones: 101 becomes 10111111.
  const uint32_t pad = 8 - bitCount_;
  return WriteBits((1u << pad) - 1, pad) == pad;
}

}  // namespace qk::codecs
