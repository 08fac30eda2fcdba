// The AC refinement of one block, shared by the portable build and the one for processors with the
// bit-deposit instructions; `Bits` supplies the bit operations. Zigzag positions are held as the bits
// of a word, position k as bit 63 - k: the first positions are the top bits, so a run of correction
// bits taken from the stream deposits onto the non-zero positions it belongs to in one step.
// Internal to the decoder (JpegEntropy.cpp and JpegRefineBmi2.cpp). Everything here has internal
// linkage and calls only functions built apart, so that no copy built for the wider instruction set
// can stand in for the portable one.
#pragma once

#include <cstdint>

#include "codecs/jpeg/JpegEntropy.h"
#include "codecs/jpeg/JpegStatus.h"
#include "codecs/jpeg/JpegTables.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qk::codecs {
namespace {  // each including file has its own copy, built for its own instruction set

inline HRESULT SymbolStatus(int r) {
  if (r == kNeedBits) return kJpegNeedInput;
  if (r == kMarkerMet) return kJpegMarkerInScan;
  return kJpegBadHuffmanCode;
}

// Zigzag positions from k on (k <= 64).
inline uint64_t PositionsFrom(int k) { return k >= 64 ? 0 : ~uint64_t{0} >> k; }

// The block's non-zero coefficients as zigzag positions.
inline uint64_t NonZeroPositions(const int32_t* block, const JpegTables& t) {
  uint64_t mask = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const auto zeroLanes = [&](int i) {
    return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i)), zero);
  };
  for (int i = 0; i < 64; i += 16) {
    const __m128i low = _mm_packs_epi32(zeroLanes(i), zeroLanes(i + 4));
    const __m128i high = _mm_packs_epi32(zeroLanes(i + 8), zeroLanes(i + 12));
    const uint32_t set = ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high))) & 0xFFFF;
    mask |= t.zigzagBits[i / 8][set & 0xFF] | t.zigzagBits[i / 8 + 1][set >> 8];
  }
#else
  for (int row = 0; row < 8; ++row) {
    uint32_t set = 0;
    for (int col = 0; col < 8; ++col) set |= uint32_t{block[row * 8 + col] != 0} << col;
    mask |= t.zigzagBits[row][set];
  }
#endif
  return mask;
}

template <class Bits>
HRESULT RefineBlock(JpegInputBuffer* in, const JpegHuffmanDecodeTable& ac, int ss, int se, int al,
                    uint32_t* eobRun, int32_t* block, uint8_t* touched, int* touchedCount) {
  constexpr int kFast = JpegHuffmanDecodeTable::kFastBits;
  const JpegTables& tables = GetJpegTables();
  const uint8_t* natural = tables.naturalOrder;
  const int32_t p1 = static_cast<int32_t>(1u << al);
  const int32_t m1 = static_cast<int32_t>(~0u << al);
  *touchedCount = 0;
  const uint64_t band = PositionsFrom(ss) & ~PositionsFrom(se + 1);
  uint64_t nonZero = NonZeroPositions(block, tables) & band;
  // Positions whose correction bit was 1, applied when the block ends (or is cut short): corrections
  // go only to coefficients that were non-zero on entry, and applying one twice changes nothing.
  uint64_t corrections = 0;
  const auto applyCorrections = [&] {
    for (; corrections; corrections &= corrections - 1) {
      int32_t& c = block[natural[63 - Bits::Lowest(corrections)]];
      if ((c & p1) == 0) c = static_cast<int32_t>(static_cast<uint32_t>(c) + static_cast<uint32_t>(c >= 0 ? p1 : m1));
    }
  };
  // The bit reader's state in locals between symbols (stores to the block could otherwise alias it).
  uint64_t held = in->bits;
  int count = in->bitCount;
  const auto store = [&] {
    in->bits = held;
    in->bitCount = count;
  };
  const auto reload = [&] {
    held = in->bits;
    count = in->bitCount;
  };
  // One bit when the held ones are used up: the reader is topped up exactly where a bit-by-bit
  // reading would top it up.
  const auto slowBit = [&](int32_t* bit) {
    store();
    const int r = GetBitsSlow(in, 1, bit);
    reload();
    return r;
  };
  // A correction bit for each of `positions`, first positions first; 0, or the short input's result.
  const auto correct = [&](uint64_t positions) {
    while (positions) {
      if (count == 0) {
        int32_t bit;
        if (const int r = slowBit(&bit); r < 0) return r;
        const uint64_t first = uint64_t{1} << Bits::Highest(positions);
        if (bit) corrections |= first;
        positions ^= first;
        continue;
      }
      uint64_t chunk = positions;
      int n = Bits::Count(chunk);
      if (n > count) {
        chunk ^= Bits::Deposit((uint64_t{1} << (n - count)) - 1, chunk);  // the held bits' share
        n = count;
      }
      const uint64_t value = (held >> (count - n)) & (~uint64_t{0} >> (64 - n));
      count -= n;
      corrections |= Bits::Deposit(value, chunk);
      positions ^= chunk;
    }
    return 0;
  };
  const auto fail = [&](int r) {
    applyCorrections();
    return SymbolStatus(r);
  };
  int k = ss;
  if (*eobRun == 0) {
    while (k <= se) {
      int r = -1;
      int32_t value = 0;
      if (count >= kFast) {
        // A code with its sign bit, or a run of sixteen zeros: one lookup.
        const int32_t f = ac.fast[static_cast<uint32_t>(held >> (count - kFast)) & ((1u << kFast) - 1)];
        if (f & JpegHuffmanDecodeTable::kFastZeroRun) {
          count -= f & 0xFF;
          r = 15;
        } else if (f & JpegHuffmanDecodeTable::kFastEndOfBlock) {
          // An end-of-band run with its bits: the rest of the band is refined below.
          if (const int l = f & 0xFF, bits = (f >> 8) & 15; count >= l + bits) {
            const uint32_t extra = static_cast<uint32_t>(held >> (count - l - bits)) & ((1u << bits) - 1);
            count -= l + bits;
            *eobRun = (1u << bits) + extra;
            break;
          }
        } else if (!(f & JpegHuffmanDecodeTable::kFastEndOfBlock) && (f >> 16 == 1 || f >> 16 == -1)) {
          count -= f & 0xFF;
          r = (f >> 8) & 15;
          value = f > 0 ? p1 : m1;
        }
      }
      if (r < 0) {
        int rs = -1;
        if (count >= 8) {
          const uint32_t prefix = static_cast<uint32_t>(held >> (count - 8)) & 0xFF;
          const int l = ac.lookahead[prefix];
          if (l != 0 && l <= 8 && ac.lookSymbol[prefix] >= 0) {
            count -= l;
            rs = ac.lookSymbol[prefix];
          }
        }
        if (rs < 0) {
          store();
          rs = DecodeSymbolSlow(in, ac);
          if (rs < 0) {
            if (rs == kNoSuchCode) in->bitCount -= in->bitCount > 0 ? 1 : 0;
            return fail(rs);
          }
          reload();
        }
        r = rs >> 4;
        if (rs & 15) {
          // A new coefficient of magnitude 1 (any other size is damage; its sign bit is still read).
          int32_t bit;
          if (count > 0) {
            bit = static_cast<int32_t>(held >> --count) & 1;
          } else if (const int g = slowBit(&bit); g < 0) {
            return fail(g);
          }
          value = bit ? p1 : m1;
        } else if (r != 15) {
          uint32_t run = 1u << r;
          if (r) {
            int32_t bits;
            if (count >= r) {
              bits = static_cast<int32_t>(held >> (count - r)) & ((1 << r) - 1);
              count -= r;
            } else {
              store();
              if (const int g = GetBitsSlow(in, r, &bits); g < 0) return fail(g);
              reload();
            }
            run += static_cast<uint32_t>(bits);
          }
          *eobRun = run;
          break;  // the rest of the band is refined below
        }
      }
      // The new coefficient goes to the zero that follows r others (past the band: none); the
      // non-zero coefficients passed over take their corrections first.
      const uint64_t zeros = ~nonZero & band & PositionsFrom(k);
      const int zeroCount = Bits::Count(zeros);
      const int to = r < zeroCount ? 63 - Bits::Lowest(Bits::Deposit(uint64_t{1} << (zeroCount - 1 - r), zeros))
                                   : se + 1;
      if (const int g = correct(nonZero & PositionsFrom(k) & ~PositionsFrom(to)); g < 0) return fail(g);
      if (value && to <= se) {
        block[natural[to]] = value;
        touched[(*touchedCount)++] = natural[to];
        nonZero |= uint64_t{1} << (63 - to);
      }
      k = to + 1;
    }
  }
  if (*eobRun > 0) {
    if (const int g = correct(nonZero & PositionsFrom(k)); g < 0) return fail(g);
    --*eobRun;
  }
  store();
  applyCorrections();
  return kJpegDone;
}

}  // namespace
}  // namespace qk::codecs
