/*
 * Moves one cursor, bytePos plus bitOffset, through the buffer for both reading and writing. Each
 * operation carries bitOffset into bytePos when it reaches 8, so the next call of any kind resumes
 * at the exact bit.
 */
#include "codecs/ccitt/FaxBitStream.h"

#include <algorithm>
#include <bit>

namespace qk::codecs {

int FaxBitStream::ReadBit() {
  if (bytePos >= size) return -1;
  int bit = (buffer[bytePos] >> (7 - bitOffset)) & 1;
  if (++bitOffset == 8) {
    bitOffset = 0;
    ++bytePos;
  }
  return bit;
}

uint32_t FaxBitStream::SkipBits(uint32_t n) {
  uint64_t take = std::min<uint64_t>(n, BitsLeft());
  // Bit positions need 64 bits: a 32-bit byte count times 8 can overflow 32.
  uint64_t to = BitsUsed() + take;
  bytePos = static_cast<uint32_t>(to >> 3);
  bitOffset = static_cast<uint32_t>(to & 7);
  return static_cast<uint32_t>(take);
}

uint32_t FaxBitStream::CountRun(int bit, uint32_t limit) {
  uint32_t count = 0;
  const uint8_t flip = bit ? 0xFF : 0x00;
  while (count < limit && bytePos < size) {
    // Bits equal to `bit` become zeros; a whole byte of them is counted in one go.
    uint8_t b = static_cast<uint8_t>((buffer[bytePos] ^ flip) << bitOffset);
    uint32_t avail = 8 - bitOffset;
    // The left shift brings in zeros from below, so the count is capped at avail. With bit 1, byte
    // 0xF8 and offset 2, b is 0x1C and the run is 3.
    uint32_t same = b == 0 ? avail : std::min<uint32_t>(avail, std::countl_zero(b));
    same = std::min(same, limit - count);
    count += same;
    bitOffset += same;
    if (bitOffset == 8) {
      bitOffset = 0;
      ++bytePos;
    } else {
      break;  // the run ended inside this byte, or the limit was reached
    }
  }
  return count;
}

uint32_t FaxBitStream::WriteBits(uint32_t value, uint32_t n) {
  uint32_t written = 0;
  while (written < n && bytePos < size) {
    uint32_t room = 8 - bitOffset;
    uint32_t take = std::min(room, n - written);
    // Takes the highest bits not yet written: value 5 with n 3 at offset 6 puts 10 in this byte
    // and 1 at the top of the next.
    uint32_t bits = (value >> (n - written - take)) & ((1u << take) - 1);
    uint8_t shifted = static_cast<uint8_t>(bits << (room - take));
    // Assigning clears stale bits, so later writes can OR into the rest of the byte.
    if (bitOffset == 0)
      buffer[bytePos] = shifted;
    else
      buffer[bytePos] |= shifted;
    written += take;
    bitOffset += take;
    if (bitOffset == 8) {
      bitOffset = 0;
      ++bytePos;
    }
  }
  return written;
}

uint32_t FaxBitStream::WriteRun(int bit, uint32_t n) {
  if (n <= 30) return WriteBits(bit ? (1u << n) - 1 : 0, n);
  uint32_t written = 0;
  const uint8_t fill = bit ? 0xFF : 0x00;
  while (written < n) {
    // From offset 3, a run of 40 goes out as 5 bits, 4 whole bytes and 3 bits.
    if (bitOffset == 0 && n - written >= 8 && bytePos < size) {
      buffer[bytePos++] = fill;
      written += 8;
      continue;
    }
    uint32_t take = std::min<uint32_t>(n - written, 8 - bitOffset);
    uint32_t done = WriteBits(bit ? (1u << take) - 1 : 0, take);
    written += done;
    // A short write means the buffer is full; without this exit the loop would never end.
    if (done < take) break;
  }
  return written;
}

}  // namespace qk::codecs
