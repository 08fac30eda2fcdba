/*
 * Reads the stream from two places in order: the unread bytes of the carry, then the unread part
 * of the current chunk. Feed installs a chunk, Gather and Stash move chunk bytes into the carry
 * without changing `position`, and the consuming methods drain the carry first and advance
 * `position` by what they take. Feed overwrites the chunk pointers, so any unread rest must have
 * been stashed before it is called. FillBits draws on the same bytes, which lets Save and Restore
 * rewind input and bit accumulator together.
 */
#include "codecs/jpeg/JpegInputBuffer.h"

#include <cstring>

#include "qkcrt/QKMemory.h"

namespace qk::codecs {

JpegInputBuffer::~JpegInputBuffer() {
  if (carry_ != inline_) qk_free(carry_);
}

void JpegInputBuffer::Reset() {
  if (carry_ != inline_) qk_free(carry_);
  carry_ = inline_;
  carryCap_ = kMaxGather;
  carryPos_ = carryLen_ = 0;
  chunk_ = nullptr;
  chunkPos_ = chunkLen_ = 0;
  pending_ = 0;
  ffSeen_ = false;
  segmentStep = segmentLeft = 0;
  reading = nullptr;
  position = 0;
  ClearBits();
}

bool JpegInputBuffer::Feed(const uint8_t* chunk, uint32_t length, int64_t pos) {
  if (!chunk) return pending_ != 0;
  if (pos >= 0) {
    // The first byte not held yet. With nothing held or pending the new offset is simply adopted;
    // otherwise the chunk must cover `next`. With next = 100, a chunk of 20 bytes at 90 loses its
    // first 10, and one at 80 ends too early and is refused.
    const uint64_t next = position + (carryLen_ - carryPos_);
    if (pending_ == 0 && carryLen_ == carryPos_) {
      position = static_cast<uint64_t>(pos);
    } else if (static_cast<uint64_t>(pos) > next || static_cast<uint64_t>(pos) + length <= next) {
      return pending_ != 0;  // does not cover the next byte to read
    } else {
      const uint64_t skip = next - static_cast<uint64_t>(pos);
      chunk += skip;
      length -= static_cast<uint32_t>(skip);
    }
  }
  if (length == 0) return pending_ != 0;
  chunk_ = chunk;
  chunkPos_ = 0;
  chunkLen_ = length;
  if (length && std::memchr(chunk, 0xFF, length)) ffSeen_ = true;
  // An unfinished skip eats the front of the new chunk: with 30 pending and 20 bytes fed, all 20
  // are dropped and 10 stay pending.
  if (pending_) {
    const uint32_t n = pending_ < length ? pending_ : length;
    chunkPos_ = n;
    position += n;
    pending_ -= n;
  }
  return pending_ != 0;
}

// Does not check n, so callers must keep it within Available(). With 3 bytes in the carry, n = 5
// takes those 3 and then 2 from the chunk.
void JpegInputBuffer::Consume(uint32_t n) {
  const uint32_t fromCarry = carryLen_ - carryPos_ < n ? carryLen_ - carryPos_ : n;
  carryPos_ += fromCarry;
  chunkPos_ += n - fromCarry;
  position += n;
}

void JpegInputBuffer::CompactCarry() {
  if (carryPos_ == 0) return;
  std::memmove(carry_, carry_ + carryPos_, carryLen_ - carryPos_);
  carryLen_ -= carryPos_;
  carryPos_ = 0;
}

bool JpegInputBuffer::GrowCarry(uint32_t need) {
  if (need <= carryCap_) return true;
  uint64_t cap = static_cast<uint64_t>(carryCap_) * 2;
  if (cap < need) cap = need;
  if (cap > UINT32_MAX) return false;
  auto* block = static_cast<uint8_t*>(qk_malloc(static_cast<int64_t>(cap)));
  if (!block) return false;
  // Only unread bytes move to the new block, and before the old one is freed. On either failure
  // above, the old carry is left as it was.
  std::memcpy(block, carry_ + carryPos_, carryLen_ - carryPos_);
  carryLen_ -= carryPos_;
  carryPos_ = 0;
  if (carry_ != inline_) qk_free(carry_);
  carry_ = block;
  carryCap_ = static_cast<uint32_t>(cap);
  return true;
}

bool JpegInputBuffer::Gather(uint32_t n) {
  const uint32_t held = carryLen_ - carryPos_;
  if (held >= n) return true;
  if (held == 0 && chunkLen_ - chunkPos_ >= n) return true;  // used in place
  if (n > kMaxGather && !GrowCarry(n)) return false;
  // Compacting makes room for n bytes from the start of the carry, whose capacity is never below
  // kMaxGather. After a short gather the chunk is used up and the same request can be repeated
  // once more input is fed.
  CompactCarry();
  const uint32_t want = n - held;
  const uint32_t have = chunkLen_ - chunkPos_;
  const uint32_t take = want < have ? want : have;
  std::memcpy(carry_ + carryLen_, chunk_ + chunkPos_, take);
  carryLen_ += take;
  chunkPos_ += take;
  return take == want;
}

const uint8_t* JpegInputBuffer::Take(uint32_t n) {
  // A zero-length request consumes nothing and gives the address of the next unread byte, or null
  // if there is none.
  if (n == 0) {
    if (carryLen_ > carryPos_) return carry_ + carryPos_;
    return chunkPos_ < chunkLen_ ? chunk_ + chunkPos_ : nullptr;
  }
  if (!Gather(n)) return nullptr;
  const uint8_t* p;
  if (carryLen_ > carryPos_) {
    p = carry_ + carryPos_;
    carryPos_ += n;  // the bytes stay in place until the next gather
  } else {
    p = chunk_ + chunkPos_;
    chunkPos_ += n;
  }
  position += n;
  return p;
}

int JpegInputBuffer::PeekAt(uint32_t i) const {
  const uint32_t held = carryLen_ - carryPos_;
  if (i < held) return carry_[carryPos_ + i];
  i -= held;
  return chunkPos_ + i < chunkLen_ ? chunk_[chunkPos_ + i] : -1;
}

bool JpegInputBuffer::Skip(uint32_t n) {
  const uint32_t avail = Available();
  if (n <= avail) {
    Consume(n);
    return true;
  }
  Consume(avail);
  // Skip(50) with 20 bytes available consumes 20 and leaves 30 for Feed to drop.
  pending_ += n - avail;
  return false;
}

bool JpegInputBuffer::FindByte(uint8_t b) {
  while (carryPos_ < carryLen_) {
    if (carry_[carryPos_] == b) return true;
    ++carryPos_;
    ++position;
  }
  // The carry is used up here, so the chunk can be searched directly; `position` moves only over
  // the discarded bytes.
  carryPos_ = carryLen_ = 0;
  if (chunkPos_ < chunkLen_) {
    const void* hit = std::memchr(chunk_ + chunkPos_, b, chunkLen_ - chunkPos_);
    const uint32_t end = hit ? static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - chunk_) : chunkLen_;
    position += end - chunkPos_;
    chunkPos_ = end;
    return hit != nullptr;
  }
  return false;
}

uint32_t JpegInputBuffer::Read(uint8_t* out, uint32_t n) {
  uint32_t done = 0;
  while (done < n && carryPos_ < carryLen_) out[done++] = carry_[carryPos_++];
  uint32_t have = chunkLen_ - chunkPos_;
  uint32_t take = n - done < have ? n - done : have;
  std::memcpy(out + done, chunk_ + chunkPos_, take);
  chunkPos_ += take;
  done += take;
  position += done;
  return done;
}

int JpegInputBuffer::FillBits() {
  // Straight from the chunk while no 0xFF is near: the common case.
  if (carryPos_ == carryLen_) {
    // On success RefillWord leaves 57 to 64 bits held, so nothing is left to top up.
    if (RefillWord()) return 1;
    while (bitCount <= 56 && chunkPos_ < chunkLen_ && chunk_[chunkPos_] != 0xFF) {
      bits = (bits << 8) | chunk_[chunkPos_++];
      ++position;
      bitCount += 8;
    }
    if (bitCount > 56) return 1;
  }
  // Slow path: handles bytes from the carry and 0xFF bytes. At 56 bits or fewer another 8 still
  // fit in the 64-bit accumulator.
  while (bitCount <= 56) {
    const uint8_t* p;
    uint32_t avail;
    if (carryPos_ < carryLen_) {
      p = carry_ + carryPos_;
      avail = carryLen_ - carryPos_;
    } else {
      p = chunk_ + chunkPos_;
      avail = chunkLen_ - chunkPos_;
    }
    if (avail == 0) return -1;
    const uint8_t b = p[0];
    if (b != 0xFF) {
      Consume(1);
      bits = (bits << 8) | b;
      bitCount += 8;
      continue;
    }
    const int next = PeekAt(1);
    // The 0xFF stays unread, so the next call sees it again together with its successor, even if
    // the two arrive in different chunks.
    if (next < 0) return -1;  // decided when the next byte arrives
    // 0xFF 0x00 is a stuffed data byte: both bytes are consumed but only 0xFF enters the
    // accumulator.
    if (next == 0) {
      Consume(2);
      bits = (bits << 8) | 0xFF;
      bitCount += 8;
      markerState = 0;
      continue;
    }
    markerState = 2;
    return -2;
  }
  return 1;
}

void JpegInputBuffer::Restore(const Mark& mark) {
  // Only positions of the same carry and chunk are restored: callers stash after restoring.
  carryPos_ = mark.carryPos;
  chunkPos_ = mark.chunkPos;
  position = mark.position;
  bits = mark.bits;
  bitCount = mark.bitCount;
  markerState = mark.markerState;
}

bool JpegInputBuffer::Stash() {
  const uint32_t rest = chunkLen_ - chunkPos_;
  if (rest == 0) return true;
  // Compacting first means the capacity asked for is just unread carry plus rest. It also shifts
  // the carry, so a Mark taken earlier no longer fits.
  CompactCarry();
  if (!GrowCarry(carryLen_ + rest)) return false;
  std::memcpy(carry_ + carryLen_, chunk_ + chunkPos_, rest);
  carryLen_ += rest;
  chunkPos_ = chunkLen_;
  return true;
}

}  // namespace qk::codecs
