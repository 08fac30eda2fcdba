// The resumable input of the JPEG codec. The owner's chunks are read in place; bytes that a request
// needs across a chunk boundary, and the entropy-coded bytes of an unfinished unit of work, are
// carried over in an owned buffer so that the owner may drop its chunk whenever the codec answers
// "needs input". The entropy bit reader (FillBits) sits here too, because it reads the same bytes.
#pragma once

#include <cstdint>
#include <cstring>

namespace qk::codecs {

inline uint64_t ByteSwap(uint64_t x) {
#if defined(__GNUC__)
  return __builtin_bswap64(x);
#else
  x = (x & 0x00000000FFFFFFFFu) << 32 | x >> 32;
  x = (x & 0x0000FFFF0000FFFFu) << 16 | (x >> 16 & 0x0000FFFF0000FFFFu);
  return (x & 0x00FF00FF00FF00FFu) << 8 | (x >> 8 & 0x00FF00FF00FF00FFu);
#endif
}

class JpegSegment;

class JpegInputBuffer {
 public:
  JpegInputBuffer() = default;
  ~JpegInputBuffer();
  JpegInputBuffer(const JpegInputBuffer&) = delete;
  JpegInputBuffer& operator=(const JpegInputBuffer&) = delete;

  void Reset();

  // Makes `chunk` the current input (the unread rest of the previous one has been carried over
  // already). position -1: the chunk follows the previous one. Bytes still pending from a skip are
  // dropped from it first. Returns whether a skip still waits for more bytes.
  bool Feed(const uint8_t* chunk, uint32_t length, int64_t position);

  uint32_t Available() const { return (carryLen_ - carryPos_) + (chunkLen_ - chunkPos_); }
  // Whether a chunk with a 0xFF byte (a marker, perhaps) came since the last call.
  bool TakeFfSeen() {
    const bool seen = ffSeen_;
    ffSeen_ = false;
    return seen;
  }
  bool HasPending() const { return pending_ != 0; }
  // Makes n bytes (n <= kMaxGather) contiguous; false when they are not all there yet (what there
  // was has been carried over).
  bool Gather(uint32_t n);
  // Consumes n gathered bytes and points at them (valid until the next call); null when missing.
  const uint8_t* Take(uint32_t n);
  // The byte i places ahead, or -1 when it has not arrived.
  int PeekAt(uint32_t i) const;
  int Peek() const { return PeekAt(0); }
  // Consumes n bytes; what the input does not hold yet is skipped in later chunks (false then).
  bool Skip(uint32_t n);
  // Discards bytes up to the next byte b (not consumed); false when everything was discarded.
  bool FindByte(uint8_t b);
  // Copies up to n bytes (what is there) to `out` and consumes them; returns the count.
  uint32_t Read(uint8_t* out, uint32_t n);

  // ---- entropy-coded data
  // Tops the bit accumulator up: 1 when more than 56 bits are held, -1 when the input ran out, -2
  // when a marker was met (the position stays at its 0xFF).
  int FillBits();
  // FillBits' common case, eight bytes in one step when no 0xFF is among them.
  int Refill() { return RefillWord() ? 1 : FillBits(); }
  // A saved reading position, to go back to when a unit of work cannot be finished with the input
  // at hand.
  struct Mark {
    uint32_t carryPos, chunkPos;
    uint64_t position;
    uint64_t bits;
    int32_t bitCount;
    int32_t markerState;
  };
  Mark Save() const { return {carryPos_, chunkPos_, position, bits, bitCount, markerState}; }
  void Restore(const Mark& mark);
  // Carries the unread rest of the chunk over; false when memory runs out.
  bool Stash();
  void ClearBits() {
    bits = 0;
    bitCount = 0;
    markerState = 0;
  }

  static constexpr uint32_t kMaxGather = 1024;

  // Progress of the segment being read (used by the segment classes).
  uint32_t segmentStep = 0;
  uint32_t segmentLeft = 0;
  JpegSegment* reading = nullptr;
  uint64_t position = 0;  // stream offset of the next unread byte

  // Bit reader: bits are taken from the top of the bitCount low bits of `bits`.
  uint64_t bits = 0;
  int32_t bitCount = 0;
  int32_t markerState = 0;  // 0 none, 2 a marker was met

 private:
  bool RefillWord() {
    if (carryPos_ != carryLen_ || bitCount > 56 || chunkLen_ - chunkPos_ < 8) return false;
    uint64_t word;
    std::memcpy(&word, chunk_ + chunkPos_, 8);
    // A byte is 0xFF exactly when its complement is zero.
    const uint64_t inverted = ~word;
    if ((inverted - 0x0101010101010101u) & ~inverted & 0x8080808080808080u) return false;
    word = ByteSwap(word);  // x86-64 only: the bytes come in little-endian
    const int take = (64 - bitCount) >> 3;
    bits = take == 8 ? word : (bits << (8 * take)) | (word >> (64 - 8 * take));
    bitCount += 8 * take;
    chunkPos_ += static_cast<uint32_t>(take);
    position += static_cast<uint32_t>(take);
    return true;
  }
  void Consume(uint32_t n);
  bool GrowCarry(uint32_t need);
  void CompactCarry();

  const uint8_t* chunk_ = nullptr;
  uint32_t chunkPos_ = 0;
  uint32_t chunkLen_ = 0;
  uint8_t* carry_ = inline_;
  uint32_t carryPos_ = 0;
  uint32_t carryLen_ = 0;
  uint32_t carryCap_ = kMaxGather;
  uint32_t pending_ = 0;  // bytes still to skip
  bool ffSeen_ = false;
  uint8_t inline_[kMaxGather];
};

}  // namespace qk::codecs
