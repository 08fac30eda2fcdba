// The runtime's dynamic bit set: a size in bits and 64-bit words on the in-house allocator. Bit i is bit
// i mod 64 of word i / 64; the bits of the last word at and above the size are always 0.
#pragma once

#include <cstdint>

namespace qk {

class QKBitSet {
 public:
  // The largest size: every bit index then fits the int32_t that NextSetBit answers with.
  static constexpr uint32_t kMaxBits = 0x80000000u;

  uint32_t bitCount = 0;
  uint64_t* words = nullptr;

  QKBitSet() = default;
  ~QKBitSet();
  QKBitSet(const QKBitSet&) = delete;
  QKBitSet& operator=(const QKBitSet&) = delete;

  uint32_t Size() const { return bitCount; }
  uint32_t WordCount() const { return WordsFor(bitCount); }
  static uint32_t WordsFor(uint32_t bits) { return bits / 64 + (bits % 64 != 0); }
  bool Test(uint32_t i) const { return i < bitCount && (words[i / 64] >> (i % 64) & 1); }

  // n clear bits (the old words dropped); false and size 0 when memory runs out or n > kMaxBits.
  bool Create(uint32_t n);
  // Keeps the bits below min(old, n); new bits are clear; 0 frees. False and no change on failure (also
  // for n > kMaxBits).
  bool Resize(uint32_t n);
  // Same size and bits as other; false when resizing fails.
  bool Assign(const QKBitSet& other);
  // Sets or clears bit i, growing to i + 1 bits first when needed (false for i >= kMaxBits or when
  // growing fails).
  bool Set(uint32_t i, bool value);
  // As Set, returning the bit's previous value (false for a bit the call created, and on failure).
  bool TestAndSet(uint32_t i, bool value);
  void SetAll(bool value);
  // Bits first .. first + count - 1, clipped to the size.
  void SetRange(bool value, uint32_t first, uint32_t count);
  // The lowest set bit above i (0xFFFFFFFF starts at bit 0), or -1.
  int32_t NextSetBit(uint32_t i) const;
  // Set bits in [first, min(end, size)).
  uint32_t CountSetBits(uint32_t first, uint32_t end) const;
  bool Any() const;
  bool None() const { return !Any(); }
  bool Equals(const QKBitSet& other) const;
  // Some bit set in both, over the shorter set's words.
  bool Intersects(const QKBitSet& other) const;
  // Keeps only the bits set in both; the size stays.
  void And(const QKBitSet& other);
  // Over the shorter set's words: this AND NOT other.
  void AndNot(const QKBitSet& other);
  // Grows to the larger size (false when that fails), then ORs the other's words in.
  bool Or(const QKBitSet& other);
};

namespace bitset {

// Set bits in n whole words.
using PopCountFn = uint64_t (*)(const uint64_t* words, uint32_t n);
uint64_t PopCountPortable(const uint64_t* words, uint32_t n);
uint64_t PopCountHardware(const uint64_t* words, uint32_t n);  // needs the POPCNT instruction
// Set bits of one word, by the portable method.
uint32_t PopCountWord(uint64_t word);
// The routine chosen from the processor feature word (bit 0x800: POPCNT).
PopCountFn SelectPopCount(uint32_t features);
// The routine in use (chosen once, at first use).
PopCountFn ActivePopCount();

}  // namespace bitset

}  // namespace qk
