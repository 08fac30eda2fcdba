/*
 * Turns lists of prefix and range lengths into flat lookup tables and decodes values from a bit
 * stream with them. The lists come from the built-in standard tables or from a parsed code-table
 * segment. `Build` assigns the codes and fills one entry for each bit window a code covers;
 * `DecodeValue` peeks a window, uses it as the index and then advances only by the bits the entry
 * took. The order of lines matters throughout: the lower-range, upper-range and optional OOB lines
 * must come last, because they are recognised by position alone.
 */
#include "codecs/jbig2/Jbig2Huffman.h"

#include <cstring>

#include "qkcrt/QKMemory.h"

namespace qk::codecs {
namespace {

constexpr int32_t kPlaceholder = 0;  // PREFLEN of a range line that a table does not have

// A compact form of the line list: 22 slots are enough for the longest table here, B.9.
struct StandardTable {
  uint32_t htoob;
  uint32_t count;
  Jbig2HuffmanLine lines[22];
};

// T.88 Tables B.1 to B.15: ordinary lines, lower-range line, upper-range line, OOB line.
constexpr StandardTable kStandard[15] = {
    {0, 5, {{1, 4, 0}, {2, 8, 16}, {3, 16, 272}, {kPlaceholder, 32, -1}, {3, 32, 65808}}},
    {1, 8, {{1, 0, 0}, {2, 0, 1}, {3, 0, 2}, {4, 3, 3}, {5, 6, 11}, {kPlaceholder, 32, -1}, {6, 32, 75}, {6, 0, 0}}},
    {1, 9, {{8, 8, -256}, {1, 0, 0}, {2, 0, 1}, {3, 0, 2}, {4, 3, 3}, {5, 6, 11}, {8, 32, -257}, {7, 32, 75}, {6, 0, 0}}},
    {0, 7, {{1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 3, 4}, {5, 6, 12}, {kPlaceholder, 32, -1}, {5, 32, 76}}},
    {0, 8, {{7, 8, -255}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 3, 4}, {5, 6, 12}, {7, 32, -256}, {6, 32, 76}}},
    {0, 14, {{5, 10, -2048}, {4, 9, -1024}, {4, 8, -512}, {4, 7, -256}, {5, 6, -128}, {5, 5, -64}, {4, 5, -32},
             {2, 7, 0}, {3, 7, 128}, {3, 8, 256}, {4, 9, 512}, {4, 10, 1024}, {6, 32, -2049}, {6, 32, 2048}}},
    {0, 15, {{4, 9, -1024}, {3, 8, -512}, {4, 7, -256}, {5, 6, -128}, {5, 5, -64}, {4, 5, -32}, {4, 5, 0},
             {5, 5, 32}, {5, 6, 64}, {4, 7, 128}, {3, 8, 256}, {3, 9, 512}, {3, 10, 1024}, {5, 32, -1025},
             {5, 32, 2048}}},
    {1, 21, {{8, 3, -15}, {9, 1, -7}, {8, 1, -5}, {9, 0, -3}, {7, 0, -2}, {4, 0, -1}, {2, 1, 0}, {5, 0, 2},
             {6, 0, 3}, {3, 4, 4}, {6, 1, 20}, {4, 4, 22}, {4, 5, 38}, {5, 6, 70}, {5, 7, 134}, {6, 7, 262},
             {7, 8, 390}, {6, 10, 646}, {9, 32, -16}, {9, 32, 1670}, {2, 0, 0}}},
    {1, 22, {{8, 4, -31}, {9, 2, -15}, {8, 2, -11}, {9, 1, -7}, {7, 1, -5}, {4, 1, -3}, {3, 1, -1}, {3, 1, 1},
             {5, 1, 3}, {6, 1, 5}, {3, 5, 7}, {6, 2, 39}, {4, 5, 43}, {4, 6, 75}, {5, 7, 139}, {5, 8, 267},
             {6, 8, 523}, {7, 9, 779}, {6, 11, 1291}, {9, 32, -32}, {9, 32, 3339}, {2, 0, 0}}},
    {1, 21, {{7, 4, -21}, {8, 0, -5}, {7, 0, -4}, {5, 0, -3}, {2, 2, -2}, {5, 0, 2}, {6, 0, 3}, {7, 0, 4},
             {8, 0, 5}, {2, 6, 6}, {5, 5, 70}, {6, 5, 102}, {6, 6, 134}, {6, 7, 198}, {6, 8, 326}, {6, 9, 582},
             {6, 10, 1094}, {7, 11, 2118}, {8, 32, -22}, {8, 32, 4166}, {2, 0, 0}}},
    {0, 14, {{1, 0, 1}, {2, 1, 2}, {4, 0, 4}, {4, 1, 5}, {5, 1, 7}, {5, 2, 9}, {6, 2, 13}, {7, 2, 17},
             {7, 3, 21}, {7, 4, 29}, {7, 5, 45}, {7, 6, 77}, {kPlaceholder, 32, 0}, {7, 32, 141}}},
    {0, 14, {{1, 0, 1}, {2, 0, 2}, {3, 1, 3}, {5, 0, 5}, {5, 1, 6}, {6, 1, 8}, {7, 0, 10}, {7, 1, 11},
             {7, 2, 13}, {7, 3, 17}, {7, 4, 25}, {8, 5, 41}, {kPlaceholder, 32, 0}, {8, 32, 73}}},
    {0, 14, {{1, 0, 1}, {3, 0, 2}, {4, 0, 3}, {5, 0, 4}, {4, 1, 5}, {3, 3, 7}, {6, 1, 15}, {6, 2, 17},
             {6, 3, 21}, {6, 4, 29}, {6, 5, 45}, {7, 6, 77}, {kPlaceholder, 32, 0}, {7, 32, 141}}},
    {0, 7, {{3, 0, -2}, {3, 0, -1}, {1, 0, 0}, {3, 0, 1}, {3, 0, 2}, {kPlaceholder, 32, 0}, {kPlaceholder, 32, 0}}},
    {0, 13, {{7, 4, -24}, {6, 2, -8}, {5, 1, -4}, {4, 0, -2}, {3, 0, -1}, {1, 0, 0}, {3, 0, 1}, {4, 0, 2},
             {5, 1, 3}, {6, 2, 5}, {7, 4, 9}, {7, 32, -25}, {7, 32, 25}}},
};

// Copies the compact tables into the list type that `Build` takes. Only the first `count` lines of
// each are filled in.
struct StandardLines {
  Jbig2HuffmanLines tables[15];
  StandardLines() {
    for (uint32_t t = 0; t < 15; ++t) {
      tables[t].htoob = kStandard[t].htoob;
      tables[t].count = kStandard[t].count;
      std::memcpy(tables[t].lines, kStandard[t].lines, sizeof(Jbig2HuffmanLine) * kStandard[t].count);
    }
  }
};

}  // namespace

// The tables are set up on the first call and live until the program ends, so callers may keep the
// pointer and must not free it.
const Jbig2HuffmanLines* Jbig2StandardTableLines(uint32_t index) {
  static const StandardLines standard;
  return index < 15 ? &standard.tables[index] : nullptr;
}

void Jbig2HuffmanTable::Clear() {
  qk_free(entries_);
  entries_ = nullptr;
  lookupBits_ = 0;
}

// Works in two passes: the first checks the lines, counts the codes of each length and picks the
// window size; the second hands out the codes and fills the entries.
bool Jbig2HuffmanTable::Build(const Jbig2HuffmanLines& lines) {
  Clear();
  if (lines.count == 0 || lines.count > Jbig2HuffmanLines::kMaxLines) return false;
  uint32_t lenCount[kMaxLookupBits + 1] = {};
  uint32_t maxPrefix = 0;
  uint32_t k = 0;
  for (uint32_t i = 0; i < lines.count; ++i) {
    const Jbig2HuffmanLine& line = lines.lines[i];
    // Must come before the casts below, which would turn a negative length into a huge unsigned
    // one.
    if (line.prefixLength < 0 || line.rangeLength < 0) return false;
    uint32_t l = static_cast<uint32_t>(line.prefixLength);
    uint32_t r = static_cast<uint32_t>(line.rangeLength);
    // Outside the lookup design: an 18-bit window and range values read in one 32-bit go.
    if (l > kMaxLookupBits || r > 32) return false;
    if (l == 0) continue;
    ++lenCount[l];
    if (l > maxPrefix) maxPrefix = l;
    // Range bits join the window only if prefix and range fit in 18 bits together. For B.1 the
    // widths are 5, 10, 3 and 3, so the window is 10 bits and the table has 1024 entries.
    uint32_t width = l + r <= kMaxLookupBits ? l + r : l;
    if (width > k) k = width;
  }
  // No line has a code, so there is nothing to look up.
  if (k == 0) return false;
  uint32_t size = 1u << k;
  entries_ = static_cast<Entry*>(qk_malloc(int64_t{size} * sizeof(Entry)));
  if (!entries_) return false;
  // Filling with 0xFF sets `kNoCode` in every entry. Windows that no code covers keep it, and
  // `DecodeValue` rejects them.
  std::memset(entries_, 0xFF, size_t{size} * sizeof(Entry));
  lookupBits_ = k;

  uint32_t firstCode = 0;
  for (uint32_t curLen = 1; curLen <= maxPrefix; ++curLen) {
    // Codes of one length follow on from the shorter ones. B.1 has lengths 1, 2, 3, 3: the first
    // codes are 0, then (0 + 1) << 1 = 2, then (2 + 1) << 1 = 6, giving 0, 10, 110 and 111.
    firstCode = (firstCode + lenCount[curLen - 1]) << 1;  // FIRSTCODE[0] and LENCOUNT[0] are 0
    uint32_t code = firstCode;
    // Lines of equal prefix length take consecutive codes in list order, so reordering them
    // changes the code.
    for (uint32_t i = 0; i < lines.count; ++i) {
      const Jbig2HuffmanLine& line = lines.lines[i];
      if (static_cast<uint32_t>(line.prefixLength) != curLen) continue;
      uint32_t l = curLen;
      uint32_t r = static_cast<uint32_t>(line.rangeLength);
      // A code owns every window that begins with it: in B.1, code 10 with a 10-bit window owns
      // entries 512 to 767.
      uint64_t from = uint64_t{code} << (k - l);
      uint64_t to = uint64_t{code + 1} << (k - l);
      ++code;
      // Too many short codes run past the table: with three codes of length 1, the third would be
      // 2, which does not fit in one bit.
      if (to > size) {
        Clear();
        return false;
      }
      // The lower-range line is second from last, or third from last when an OOB line follows:
      // index 3 of 5 in B.1, index 5 of 8 in B.2.
      bool lower = i + 2 + lines.htoob == lines.count;
      bool oobLine = lines.htoob && i + 1 == lines.count;
      uint8_t flags = static_cast<uint8_t>((oobLine ? kOob : 0) | (lower ? kLowerRange : 0));
      for (uint64_t e = from; e < to; ++e) {
        Entry& entry = entries_[e];
        entry.flags = flags;
        entry.unused = 0;
        if (l + r <= kMaxLookupBits) {
          // The range bits follow the prefix in the index, and lower bits are ignored. In B.1,
          // entry 517 is prefix 10 with range bits 5, so its base is 16 + 5 = 21 and it takes all
          // 10 bits.
          uint32_t bits = r ? static_cast<uint32_t>((e >> (k - l - r)) & ((uint64_t{1} << r) - 1)) : 0;
          entry.base = lower ? static_cast<int32_t>(static_cast<uint32_t>(line.rangeLow) - bits)
                             : static_cast<int32_t>(static_cast<uint32_t>(line.rangeLow) + bits);
          entry.bits = static_cast<uint8_t>(l + r);
          entry.rangeLeft = 0;
        } else {
          // The range does not fit, so the entry settles only the prefix and `DecodeValue` reads
          // the remaining `r` bits itself.
          entry.base = line.rangeLow;
          entry.bits = static_cast<uint8_t>(l);
          entry.rangeLeft = static_cast<uint8_t>(r);
        }
      }
    }
  }
  return true;
}

// Loads 8 bytes and shifts out the bits already used in the first, at most 7, which leaves at
// least 57. `n` must be 1 or more, since a shift by 64 is undefined; a built table has at least
// one lookup bit.
uint32_t Jbig2BitReader::Peek(uint32_t n) const {
  uint64_t byte = position_ >> 3;
  uint64_t window = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    uint64_t at = byte + i;
    window = (window << 8) | (at < length_ ? data_[at] : 0);
  }
  window <<= position_ & 7;
  return static_cast<uint32_t>(window >> (64 - n));
}

uint32_t Jbig2BitReader::ReadBits(uint32_t n) {
  // Counts outside 1 to 32 give 0 and leave the position alone.
  if (n == 0 || n > 32) return 0;
  uint32_t v = Peek(n);
  position_ += n;
  return v;
}

int32_t Jbig2BitReader::DecodeValue(const Jbig2HuffmanTable& table, bool* oob) {
  if (!table.entries()) return -1;
  const Jbig2HuffmanTable::Entry& e = table.entries()[Peek(table.lookupBits())];
  if (e.flags & Jbig2HuffmanTable::kNoCode) return -1;
  position_ += e.bits;
  uint32_t value = static_cast<uint32_t>(e.base);
  // Lower-range lines count downwards: in B.3, base -257 with range bits 3 gives -260. Unsigned
  // arithmetic lets large ranges wrap without signed overflow.
  if (e.rangeLeft) {
    uint32_t bits = ReadBits(e.rangeLeft);
    value = (e.flags & Jbig2HuffmanTable::kLowerRange) ? value - bits : value + bits;
  }
  *oob = (e.flags & Jbig2HuffmanTable::kOob) != 0;
  return static_cast<int32_t>(value);
}

bool ReadCodeTableSegment(const uint8_t* data, uint32_t length, Jbig2HuffmanLines* lines) {
  lines->count = 0;
  constexpr uint32_t kHeader = 9;
  if (length < kHeader) return false;
  uint8_t flags = data[0];
  auto be32 = [&](uint32_t at) {
    return static_cast<int32_t>((uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) |
                                (uint32_t{data[at + 2]} << 8) | data[at + 3]);
  };
  int32_t low = be32(1);
  int32_t high = be32(5);
  if (high < low) return false;
  // Both field widths are stored less one, so they run from 1 to 8 bits: flags 0x42 mean 2 prefix
  // bits, 5 range bits and no OOB line.
  uint32_t prefixBits = ((flags >> 1) & 7) + 1;
  uint32_t rangeBits = ((flags >> 4) & 7) + 1;
  uint32_t htoob = flags & 1;
  Jbig2BitReader reader(data + kHeader, length - kHeader);
  const uint64_t dataBits = uint64_t{length - kHeader} * 8;
  uint64_t used = 0;
  auto read = [&](uint32_t n, uint32_t* out) {
    // The reader itself returns zeros past the end, so running out of data has to be caught here.
    if (used + n > dataBits) return false;
    used += n;
    *out = reader.ReadBits(n);
    return true;
  };
  // The lines stop at the line limit and at the end of the data, whichever comes first.
  const uint32_t room = Jbig2HuffmanLines::kMaxLines - 2 - htoob;
  int64_t current = low;
  // Each line starts where the last one ended: from 0 to a `high` of 20, ranges of 4 and 3 bits
  // cover 0 to 15 and 16 to 23, then the loop stops.
  while (current < high) {
    uint32_t pref, range;
    if (lines->count >= room || !read(prefixBits, &pref) || !read(rangeBits, &range)) return false;
    lines->lines[lines->count++] = {static_cast<int32_t>(pref), static_cast<int32_t>(range), static_cast<int32_t>(current)};
    // `range` can be as large as 255, too much for a shift, so big values take a fixed step that
    // ends the loop. `Build` later refuses coded lines with ranges above 32.
    current += range >= 63 ? INT64_MAX / 2 : int64_t{1} << range;
  }
  uint32_t pref;
  if (!read(prefixBits, &pref)) return false;
  // The lower-range line counts down from `low` - 1, worked out in 64 bits because `low` may be
  // the smallest 32-bit value.
  lines->lines[lines->count++] = {static_cast<int32_t>(pref), 32, static_cast<int32_t>(int64_t{low} - 1)};
  if (!read(prefixBits, &pref)) return false;
  lines->lines[lines->count++] = {static_cast<int32_t>(pref), 32, high};
  if (htoob) {
    if (!read(prefixBits, &pref)) return false;
    lines->lines[lines->count++] = {static_cast<int32_t>(pref), 0, 0};
  }
  lines->htoob = htoob;
  return true;
}

}  // namespace qk::codecs
