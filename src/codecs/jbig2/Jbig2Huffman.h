// Prefix-code tables of JBIG2 (T.88 Annex B): table descriptions, their build into a direct lookup
// of up to 18 bits, the bit reader that decodes values with them, the standard tables B.1 to B.15 and
// the code-table segment that carries a user table.
#pragma once

#include <cstdint>

namespace qk::codecs {

struct Jbig2HuffmanLine {
  int32_t prefixLength;  // PREFLEN; 0: the line has no code
  int32_t rangeLength;   // RANGELEN
  int32_t rangeLow;      // RANGELOW
};

// A table description: the ordinary lines, then the lower-range line, the upper-range line and, with
// HTOOB, the OOB line.
struct Jbig2HuffmanLines {
  static constexpr uint32_t kMaxLines = 128;
  uint32_t htoob = 0;
  uint32_t count = 0;
  Jbig2HuffmanLine lines[kMaxLines];
};

class Jbig2HuffmanTable {
 public:
  static constexpr uint32_t kMaxLookupBits = 18;
  // Entry flags.
  static constexpr uint8_t kOob = 0x1;
  static constexpr uint8_t kLowerRange = 0x2;
  static constexpr uint8_t kNoCode = 0x4;

  struct Entry {
    int32_t base;
    uint8_t bits;       // bits the entry takes
    uint8_t rangeLeft;  // range bits still to read after them
    uint8_t flags;
    uint8_t unused;
  };

  Jbig2HuffmanTable() = default;
  ~Jbig2HuffmanTable() { Clear(); }
  Jbig2HuffmanTable(const Jbig2HuffmanTable&) = delete;
  Jbig2HuffmanTable& operator=(const Jbig2HuffmanTable&) = delete;

  // False when the lines do not form a prefix code, a prefix is longer than 18 bits or a range
  // longer than 32 bits, or memory runs out; the table is empty then.
  bool Build(const Jbig2HuffmanLines& lines);
  void Clear();

  uint32_t lookupBits() const { return lookupBits_; }
  const Entry* entries() const { return entries_; }

 private:
  uint32_t lookupBits_ = 0;
  Entry* entries_ = nullptr;
};

// The lines of standard table B.(index + 1); null for an index above 14.
const Jbig2HuffmanLines* Jbig2StandardTableLines(uint32_t index);

class Jbig2BitReader {
 public:
  Jbig2BitReader(const uint8_t* data, uint32_t length) : data_(data), length_(length) {}

  // The value coded next; -1 (with `oob` untouched) where the table has no code or is empty.
  int32_t DecodeValue(const Jbig2HuffmanTable& table, bool* oob);
  // The next n (1..32) bits, most significant first; bits past the data read as 0.
  uint32_t ReadBits(uint32_t n);
  void SkipBytes(uint32_t n) { position_ += uint64_t{n} * 8; }
  void Align() { position_ = (position_ + 7) & ~uint64_t{7}; }
  uint64_t BytePosition() const { return position_ / 8; }
  // Bits of the data not read yet, and whether reading has gone past the data.
  uint64_t BitsLeft() const { return PastEnd() ? 0 : uint64_t{length_} * 8 - position_; }
  bool PastEnd() const { return position_ > uint64_t{length_} * 8; }

 private:
  uint32_t Peek(uint32_t n) const;

  const uint8_t* data_;
  uint32_t length_;
  uint64_t position_ = 0;  // in bits
};

// A code-table segment's data (T.88 7.4.13) read into table lines: false when it is shorter than its
// header, its range is empty, its lines run past the data or pass kMaxLines.
bool ReadCodeTableSegment(const uint8_t* data, uint32_t length, Jbig2HuffmanLines* lines);

}  // namespace qk::codecs
