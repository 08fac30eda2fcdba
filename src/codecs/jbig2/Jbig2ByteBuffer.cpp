/*
 * Grows the byte block by a proportional or fixed step and appends to it, keeping the old contents
 * whenever memory runs out.
 */
#include "codecs/jbig2/Jbig2ByteBuffer.h"

#include <cstring>

#include "qkcrt/QKMemory.h"

namespace qk::codecs {

Jbig2ByteBuffer::~Jbig2ByteBuffer() { qk_free(bytes); }

bool Jbig2ByteBuffer::Reserve(uint32_t n) {
  if (n <= capacity) return true;
  constexpr uint64_t kPage = 4096;
  uint64_t grown;
  if (step < 0) {
    uint64_t divisor = static_cast<uint64_t>(-static_cast<int64_t>(step));
    // With step -2, a small buffer goes to 8192 bytes and one of 8192 to 12288; a larger request
    // is rounded up to whole pages, 20000 to 20480.
    grown = capacity >= 2 * kPage ? capacity + capacity / divisor : divisor * kPage;
    grown = grown > n ? grown : (n + kPage - 1) / kPage * kPage;
  } else {
    uint64_t unit = step > 0 ? static_cast<uint64_t>(step) : 1;
    grown = (n + unit - 1) / unit * unit;
  }
  if (grown > UINT32_MAX) grown = n;
  void* block = qk_realloc_keep(bytes, static_cast<int64_t>(grown));
  if (!block) {
    // The old block is freed only after the copy, so failure leaves the buffer intact.
    block = qk_malloc(static_cast<int64_t>(grown));
    if (!block) return false;
    if (length) std::memcpy(block, bytes, length);
    qk_free(bytes);
  }
  bytes = static_cast<uint8_t*>(block);
  capacity = static_cast<uint32_t>(grown);
  return true;
}

bool Jbig2ByteBuffer::Append(uint8_t byte) {
  if (length == UINT32_MAX || !Reserve(length + 1)) return false;
  bytes[length++] = byte;
  return true;
}

}  // namespace qk::codecs
