// The buffering that every Merkle-Damgard hash here shares: complete the buffered partial block, compress whole
// blocks straight from the caller's data, keep the tail (internal to the crypto library).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qk::crypto {

// used: bytes already in buffer (below kBlock). compress(blocks, count) takes whole blocks.
template <size_t kBlock, typename Compress>
void FeedBlocks(uint8_t* buffer, size_t used, const uint8_t* data, size_t count, Compress&& compress) {
  if (used) {
    const size_t take = count < kBlock - used ? count : kBlock - used;
    std::memcpy(buffer + used, data, take);
    data += take;
    count -= take;
    if (used + take < kBlock) return;
    compress(buffer, 1);
  }
  if (count >= kBlock) {
    compress(data, count / kBlock);
    data += count - count % kBlock;
    count %= kBlock;
  }
  if (count) std::memcpy(buffer, data, count);
}

}  // namespace qk::crypto
