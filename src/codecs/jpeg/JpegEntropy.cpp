/*
 * Turns entropy-coded bits into coefficients and coefficients into pixels, one block at a time.
 * The Huffman tables, built first, drive the block decoders, which store coefficients in natural
 * order; the inverse DCT scales these with a table from BuildDequantTable, and PlaceBlock spreads
 * the 64 resulting samples over the picture. The decoders share the reader's `bits` and
 * `bitCount`: the unread bits are the low bitCount bits, oldest highest, and consuming means
 * lowering bitCount. The longer decoding loops keep that pair in locals, which must be written
 * back before a call that works on the reader and loaded again after it.
 */
#include "codecs/jpeg/JpegEntropy.h"

#include <bit>
#include <cstring>

#include "codecs/jpeg/JpegIdctButterfly.h"
#include "codecs/jpeg/JpegRefine.h"
#include "codecs/jpeg/JpegStatus.h"
#include "codecs/jpeg/JpegTables.h"
#include "crypto/CpuFeatures.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qk::codecs {

// Walks the code lengths 1 to 16, where record[l] is the count of codes of length l, and hands out
// consecutive codes. `symbols` points into the record instead of copying it, so the record must
// outlive the table. For null the mincode, maxcode and valptr arrays stay unset; the null
// `symbols` is what the decoders test before they could reach them.
void JpegHuffmanDecodeTable::Build(const uint8_t* record) {
  std::memset(lookahead, 0, sizeof lookahead);
  std::memset(fast, 0, sizeof fast);
  for (auto& s : lookSymbol) s = -1;
  symbolCount = 0;
  codeCount = 0;
  if (!record) {
    symbols = nullptr;
    return;
  }
  symbols = record + 17;
  mincode[0] = maxcode[0] = -1;
  valptr[0] = 0;
  int32_t code = 0;
  int32_t index = 0;
  for (int l = 1; l <= 16; ++l) {
    const int32_t n = record[l];
    valptr[l] = index;
    if (n > 0) {
      mincode[l] = code;
      maxcode[l] = code + n - 1;
      if (l <= 8) {
        // A code of l bits owns every 8-bit prefix that begins with it. With l = 3, code = 2 and n
        // = 1 the range is 64 to 95, the prefixes 010xxxxx.
        const int32_t first = code << (8 - l);
        int32_t last = ((code + n) << (8 - l)) - 1;
        // Counts that promise more codes than l bits can hold would run past the 256 entries.
        if (last > 255) last = 255;
        for (int32_t i = first; i <= last; ++i) {
          lookahead[i] = static_cast<uint8_t>(l);
          const int32_t c = i >> (8 - l);
          const int32_t at = index + c - code;
          // The counts may add up to more than the 256 symbols a record has room for; a code
          // beyond them gets -1 and decodes as kNoSuchCode.
          lookSymbol[i] = static_cast<int16_t>(at < 256 ? symbols[at] : -1);
        }
      } else {
        const int32_t first = code >> (l - 8);
        // The bound takes in the prefix of the first code left unused: l = 9, code = 508, n = 2
        // marks 254 and 255. The stored length is only where a decoder starts to lengthen the
        // code, so starting early still leads to the right length.
        int32_t last = (code + n) >> (l - 8);
        if (last > 255) last = 255;
        // Lengths come in ascending order, so an entry already set belongs to a shorter code and
        // has to stay.
        for (int32_t i = first; i <= last; ++i)
          if (lookahead[i] == 0) lookahead[i] = static_cast<uint8_t>(l);
      }
      // One past the last code of the longest length in use, the upper bound that Lookup checks.
      codeCount = code + n;
    } else {
      mincode[l] = maxcode[l] = -1;
    }
    index += n;
    // The first unused code, extended by a zero bit, starts the next length; this keeps a shorter
    // code from being the beginning of a longer one.
    code = 2 * (code + n);
  }
  // Larger than any 16-bit code, so the search for a length cannot go past 16. Whether such a code
  // exists is then left to Lookup.
  maxcode[16] = 65536;
  symbolCount = index > 256 ? 256 : index;
  BuildFast(record[0] & 0x10);
}

// Tries every 10-bit prefix and stores the decoded value where code and value bits both fit. If
// code 00 means symbol 0x01, prefix 0010000000 has l = 2, s = 1 and value bit 1, and the entry
// becomes 1 << 16 | 3.
void JpegHuffmanDecodeTable::BuildFast(bool acTable) {
  // Taken from the 8-bit lookahead, so that a damaged table decodes as it does one symbol at a time.
  for (int32_t prefix = 0; prefix < (1 << kFastBits); ++prefix) {
    fast[prefix] = 0;
    const int32_t head = prefix >> (kFastBits - 8);
    const int l = lookahead[head];
    // The entry stays 0, which sends the decoder to its general path. No real entry is 0, since
    // the bits used are at least 1.
    if (l == 0 || l > 8 || lookSymbol[head] < 0) continue;
    const int rs = lookSymbol[head];
    const int s = rs & 15;
    if (l + s > kFastBits) continue;
    if (acTable && s == 0) {
      // An end-of-band code keeps its run's bit count in the run field.
      fast[prefix] = ((rs >> 4) == 15 ? kFastZeroRun : kFastEndOfBlock | (rs >> 4) << 8) | l;
      continue;
    }
    const int32_t bits = (prefix >> (kFastBits - l - s)) & ((1 << s) - 1);
    const int run = acTable ? rs >> 4 : 0;
    // The run takes bits 8 to 11, just below the two flags, so a plain value never looks like an
    // end-of-block or zero-run entry. The value sits on top so that an arithmetic shift by 16
    // restores its sign.
    fast[prefix] = static_cast<int32_t>(static_cast<uint32_t>(Extend(bits, s)) << 16) | run << 8 | (l + s);
  }
}

namespace {

// Needs at least n bits held and consumes nothing.
inline uint32_t PeekBits(const JpegInputBuffer* in, int n) {
  return static_cast<uint32_t>(in->bits >> (in->bitCount - n)) & ((1u << n) - 1);
}

// Finds the symbol by the code's distance from the first code of its length. Length 16 passes the
// maxcode test because of its sentinel, so an empty length 16 is caught by mincode and a code past
// the end by codeCount.
int Lookup(const JpegHuffmanDecodeTable& t, int l, int32_t code) {
  if (t.maxcode[l] < 0 && l != 16) return kNoSuchCode;
  if (t.mincode[l] < 0 || code < t.mincode[l] || code >= t.codeCount) return kNoSuchCode;
  const int32_t at = t.valptr[l] + code - t.mincode[l];
  return at < t.symbolCount ? t.symbols[at] : kNoSuchCode;
}

}  // namespace

// Copes with what the inline form leaves over: few bits held, codes longer than 8 bits and damage.
// The fill's result counts only if the bits are still too few afterwards, so the last codes before
// the end of the input can be read.
int DecodeSymbolSlow(JpegInputBuffer* in, const JpegHuffmanDecodeTable& t) {
  if (!t.symbols) return kNoSuchCode;
  if (in->bitCount < 8) {
    const int r = in->FillBits();
    if (r < 0 && in->bitCount < 8) {
      // The bits left are padded with zeros to a full prefix. With 010 held the prefix is 64; a
      // 3-bit code found there is real, while a longer one would rest on padding and returns the
      // fill's result instead.
      const uint32_t prefix = in->bitCount ? (PeekBits(in, in->bitCount) << (8 - in->bitCount)) & 0xFF : 0;
      const int l = t.lookahead[prefix];
      if (l == 0 || l > in->bitCount) return r;
      in->bitCount -= l;
      const int s = t.lookSymbol[prefix];
      return s >= 0 ? s : kNoSuchCode;
    }
  }
  const uint32_t prefix = PeekBits(in, 8);
  int l = t.lookahead[prefix];
  if (l == 0) {
    in->bitCount -= 8;
    return kNoSuchCode;
  }
  if (l <= 8) {
    in->bitCount -= l;
    const int s = t.lookSymbol[prefix];
    return s >= 0 ? s : kNoSuchCode;
  }
  // Lengthens the code bit by bit until it is no larger than maxcode for its length. Unused
  // lengths hold -1 there and can never stop the loop. Bits are consumed only once the length is
  // settled, so running short leaves them all in place.
  for (;;) {
    if (in->bitCount < l) {
      const int r = in->FillBits();
      if (r < 0 && in->bitCount < l) return r;
    }
    const int32_t code = static_cast<int32_t>(PeekBits(in, l));
    if (code <= t.maxcode[l] || l == 16) {
      in->bitCount -= l;
      return Lookup(t, l, code);
    }
    ++l;
  }
}

int GetBitsSlow(JpegInputBuffer* in, int n, int32_t* value) {
  if (n == 0) {
    *value = 0;
    return 0;
  }
  if (in->bitCount < n) {
    const int r = in->FillBits();
    // A fill that reports the end may still have brought enough bits, so the count decides and not
    // the result alone.
    if (r < 0 && in->bitCount < n) return r;
  }
  *value = static_cast<int32_t>(PeekBits(in, n));
  in->bitCount -= n;
  return 0;
}

namespace {

// Differences from damaged data can add up past the int32_t range; unsigned arithmetic wraps where
// a signed sum would be undefined.
inline int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

// Tries three ways for each AC code: the 10-bit table, then the 8-bit lookahead on the local
// window, then DecodeSymbol and GetBits on the reader itself. The predictor moves before the AC
// codes are read, so a caller that repeats the block after kJpegNeedInput must restore the
// predictor along with the reading position, and zero the block again.
HRESULT DecodeSequentialBlock(JpegInputBuffer* in, const JpegHuffmanDecodeTable& dc,
                              const JpegHuffmanDecodeTable* ac, int32_t* predictor, int32_t* block,
                              int* last) {
  constexpr int kFast = JpegHuffmanDecodeTable::kFastBits;
  const uint8_t* natural = GetJpegTables().naturalOrder;
  if (last) *last = 0;
  if (in->bitCount < 32) in->Refill();  // short input is met by the slow paths below
  int32_t bits;
  if (const int32_t f = in->bitCount >= kFast ? dc.fast[PeekBits(in, kFast)] : 0; f != 0) {
    in->bitCount -= f & 0xFF;
    bits = f >> 16;
  } else {
    int s = DecodeSymbol(in, dc);
    if (s < 0) return SymbolStatus(s);
    s &= 15;  // a category above 15 cannot be read; it stands for damage
    if (const int r = GetBits(in, s, &bits); r < 0) return SymbolStatus(r);
    bits = Extend(bits, s);
  }
  *predictor = WrapAdd(*predictor, bits);
  block[0] = *predictor;
  int written = 0;
  if (!ac || !ac->symbols) return kJpegDone;
  // The bit reader's state is held in locals here: stores to the block could otherwise alias it.
  // `window` has the `count` valid bits of `held` at its top, so that a peek is a constant shift and
  // the chain from one code to the next is a lookup and a shift.
  uint64_t held = in->bits;
  int count = in->bitCount;
  // Shifting by 64 would be undefined, so an empty reader gets a zero window.
  uint64_t window = count > 0 ? held << (64 - count) : 0;
  const auto reload = [&] {
    held = in->bits;
    count = in->bitCount;
    window = count > 0 ? held << (64 - count) : 0;
  };
  const auto refill = [&] {
    in->bits = held;
    in->bitCount = count;
    in->Refill();
    reload();
  };
  // `held` stays as it is: its low `count` bits are still the unread ones, so storing `held` and
  // `count` is enough to bring the reader up to date.
  const auto take = [&](int n) {
    window <<= n;
    count -= n;
  };
  for (int k = 1; k < 64;) {
    // Topped up only when the short codes might not fit: a refill is a branch that is hard to predict.
    if (count < 16) refill();
    if (count >= kFast) {
      // A short code with its value bits: one lookup.
      if (const int32_t f = ac->fast[window >> (64 - kFast)]; f != 0) {
        take(f & 0xFF);
        if (f & (JpegHuffmanDecodeTable::kFastEndOfBlock | JpegHuffmanDecodeTable::kFastZeroRun)) {
          if (f & JpegHuffmanDecodeTable::kFastEndOfBlock) break;
          k += 16;
          continue;
        }
        k += (f >> 8) & 15;
        // A run that leads past position 63 ends the block without storing anything, though its
        // bits are spent.
        if (k > 63) break;
        block[natural[k]] = f >> 16;
        written = k++;
        continue;
      }
      // Any other code, with at least 32 bits held: a symbol and its value bits (31 at most) are
      // all there, so the reader's state stays in registers. Damage is left to the general path.
      if (count < 32) refill();
      const uint32_t head = static_cast<uint32_t>(window >> 56);
      int l = ac->lookahead[head];
      int rs = -1;
      // Too few bits even after the refill: with l at 0, rs stays -1 and the general path below
      // takes the code.
      if (count < 32) {
        l = 0;
      } else if (l > 8) {
        int32_t code;
        for (;; ++l) {
          code = static_cast<int32_t>(window >> (64 - l));
          if (code <= ac->maxcode[l] || l == 16) break;
        }
        take(l);
        rs = Lookup(*ac, l, code);
        if (rs < 0) {
          in->bits = held;
          in->bitCount = count;
          if (last) *last = written;
          return kJpegBadHuffmanCode;
        }
      } else if (l != 0 && ac->lookSymbol[head] >= 0) {
        take(l);
        rs = ac->lookSymbol[head];
      }
      if (rs >= 0) {
        const int run = rs >> 4;
        const int size = rs & 15;
        if (size == 0) {
          if (run != 15) break;  // end of block
          k += 16;
          continue;
        }
        k += run;
        bits = static_cast<int32_t>(window >> (64 - size));
        take(size);
        if (k > 63) break;
        // Extend without a branch: the sign bit is as good as random.
        const int32_t positive = (bits >> (size - 1)) & 1;
        // A leading 0 bit marks a negative value. With size 3, bits 010 give 2 + (1 - 8) = -5,
        // while 101 has its top bit set, the mask is 0 and 5 stays.
        block[natural[k]] = bits + ((positive - 1) & (1 - (1 << size)));
        written = k++;
        continue;
      }
    }
    in->bits = held;
    in->bitCount = count;
    const int rs = DecodeSymbol(in, *ac);
    if (rs < 0) {
      if (last) *last = written;
      return SymbolStatus(rs);
    }
    const int run = rs >> 4;
    const int s = rs & 15;
    if (s == 0) {
      // The locals must take over what DecodeSymbol consumed before the break, because the code
      // after the loop writes them back to the reader.
      reload();
      if (run != 15) break;  // end of block
      k += 16;
      continue;
    }
    k += run;
    if (const int r = GetBits(in, s, &bits); r < 0) {
      if (last) *last = written;
      if (r == kMarkerMet) return kJpegMarkerInScan;
      return kJpegNeedInput;
    }
    reload();
    if (k > 63) break;
    block[natural[k]] = Extend(bits, s);
    written = k++;
  }
  in->bits = held;
  in->bitCount = count;
  if (last) *last = written;
  return kJpegDone;
}

// Keeps the predictor at the precision of the scan and scales only the stored coefficient: a
// predictor of -3 with al = 1 stores -6. The predictor changes only after both reads have
// succeeded.
HRESULT DecodeDcFirst(JpegInputBuffer* in, const JpegHuffmanDecodeTable& dc, int32_t* predictor, int al,
                      int32_t* block) {
  int s = DecodeSymbol(in, dc);
  if (s < 0) {
    // Drops one more bit after a code the table lacks. With no table at all DecodeSymbol consumes
    // nothing, so this is then the only progress made.
    if (s == kNoSuchCode) in->bitCount -= in->bitCount > 0 ? 1 : 0;
    return SymbolStatus(s);
  }
  s &= 15;
  int32_t bits;
  if (const int r = GetBits(in, s, &bits); r < 0) return SymbolStatus(r);
  *predictor = WrapAdd(*predictor, Extend(bits, s));
  block[0] = static_cast<int32_t>(static_cast<uint32_t>(*predictor) << al);
  return kJpegDone;
}

// Reads one plain bit, without a Huffman code. Setting it works for negative values too, as they
// are in two's complement: -6 with bit 0 set becomes -5.
HRESULT DecodeDcRefine(JpegInputBuffer* in, int al, int32_t* block) {
  int32_t bit;
  if (const int r = GetBits(in, 1, &bit); r < 0) return SymbolStatus(r);
  if (bit) block[0] |= static_cast<int32_t>(1u << al);
  return kJpegDone;
}

HRESULT DecodeAcFirst(JpegInputBuffer* in, const JpegHuffmanDecodeTable& ac, int ss, int se, int al,
                      uint32_t* eobRun, int32_t* block) {
  // An earlier end-of-band code covers this block as well, so it uses up one block of the run and
  // reads nothing.
  if (*eobRun > 0) {
    --*eobRun;
    return kJpegDone;
  }
  constexpr int kFast = JpegHuffmanDecodeTable::kFastBits;
  const uint8_t* natural = GetJpegTables().naturalOrder;
  // The bit reader's state in locals while short codes come: stores to the block could alias it.
  uint64_t held = in->bits;
  int count = in->bitCount;
  for (int k = ss; k <= se;) {
    // There is no refill here: once fewer than 10 bits are left, DecodeSymbol below fetches more.
    if (count >= kFast) {
      // A short code with its value bits, or an end-of-band code with its run's: one lookup.
      const int32_t f = ac.fast[static_cast<uint32_t>(held >> (count - kFast)) & ((1u << kFast) - 1)];
      if (f & JpegHuffmanDecodeTable::kFastEndOfBlock) {
        // The table vouches only for the code itself, so the run's extra bits are checked here.
        // With r = 2 and extra bits 11 the run is 4 + 3 = 7 blocks, this one included, and eobRun
        // becomes 6. If the bits are short, nothing is consumed and the general path takes over.
        if (const int l = f & 0xFF, r = (f >> 8) & 15; count >= l + r) {
          const uint32_t extra = static_cast<uint32_t>(held >> (count - l - r)) & ((1u << r) - 1);
          in->bits = held;
          in->bitCount = count - l - r;
          *eobRun = (1u << r) + extra - 1;
          return kJpegDone;
        }
      } else if (f != 0) {
        count -= f & 0xFF;
        if (f & JpegHuffmanDecodeTable::kFastZeroRun) {
          k += 16;
          continue;
        }
        k += (f >> 8) & 15;
        // A run past the block's end is held at 63, inside the 64 entries of `natural`; the
        // increment that follows then ends the loop.
        if (k > 63) k = 63;
        block[natural[k]] = static_cast<int32_t>(static_cast<uint32_t>(f >> 16) << al);
        ++k;
        continue;
      }
    }
    in->bits = held;
    in->bitCount = count;
    const int rs = DecodeSymbol(in, ac);
    if (rs < 0) {
      if (rs == kNoSuchCode) in->bitCount -= in->bitCount > 0 ? 1 : 0;
      return SymbolStatus(rs);
    }
    const int r = rs >> 4;
    const int s = rs & 15;
    int32_t bits;
    if (s) {
      k += r;
      if (k > 63) k = 63;
      if (const int g = GetBits(in, s, &bits); g < 0) return SymbolStatus(g);
      block[natural[k]] = static_cast<int32_t>(static_cast<uint32_t>(Extend(bits, s)) << al);
      ++k;
    } else if (r == 15) {
      k += 16;
    } else {
      uint32_t run = 1u << r;
      if (r) {
        if (const int g = GetBits(in, r, &bits); g < 0) return SymbolStatus(g);
        run += static_cast<uint32_t>(bits);
      }
      *eobRun = run - 1;
      return kJpegDone;
    }
    held = in->bits;
    count = in->bitCount;
  }
  in->bits = held;
  in->bitCount = count;
  return kJpegDone;
}

namespace {

// The bit operations of the refinement in portable form.
struct PortableBits {
  static int Count(uint64_t x) { return std::popcount(x); }
  static int Lowest(uint64_t x) { return std::countr_zero(x); }
  // For 0 this gives -1, and Lowest gives 64; neither is a bit position.
  static int Highest(uint64_t x) { return 63 - std::countl_zero(x); }
  // The low bits of v placed, in order, on the set bits of m.
  static uint64_t Deposit(uint64_t v, uint64_t m) {
    uint64_t out = 0;
    // Each round takes the lowest set bit of m, copies the lowest bit of v to it and drops both.
    // For v = 101 and m = 11010 the result is 10010.
    for (; m && v; m &= m - 1, v >>= 1) out |= (v & 1) ? m & (~m + 1) : 0;
    return out;
  }
};

}  // namespace

HRESULT DecodeAcRefinePortable(JpegInputBuffer* in, const JpegHuffmanDecodeTable& ac, int ss, int se, int al,
                               uint32_t* eobRun, int32_t* block, uint8_t* touched, int* touchedCount) {
  return RefineBlock<PortableBits>(in, ac, ss, se, al, eobRun, block, touched, touchedCount);
}

HRESULT DecodeAcRefine(JpegInputBuffer* in, const JpegHuffmanDecodeTable& ac, int ss, int se, int al,
                       uint32_t* eobRun, int32_t* block, uint8_t* touched, int* touchedCount) {
  // The processor is asked once and the answer kept for all later blocks.
  static const bool deposit = JpegHasBitDeposit();
  return deposit ? DecodeAcRefineBmi2(in, ac, ss, se, al, eobRun, block, touched, touchedCount)
                 : DecodeAcRefinePortable(in, ac, ss, se, al, eobRun, block, touched, touchedCount);
}

// Multiplies each quantiser step by its row and column scale factors, so that the transform needs
// a single product per coefficient. The loops run in natural order, and zigzagIndex finds the
// matching place in the record.
void BuildDequantTable(const uint8_t* record, JpegDequantTable* table) {
  const JpegTables& t = GetJpegTables();
  constexpr int64_t kNarrowLimit = int64_t{1} << 27;
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      const int z = t.zigzagIndex[u * 8 + v];
      int64_t q = 1;
      // A first byte above 15 announces 16-bit steps, high byte first: z = 3 then reads bytes 7
      // and 8 instead of byte 4.
      if (record) q = record[0] > 15 ? (record[1 + 2 * z] << 8 | record[2 + 2 * z]) : record[1 + z];
      // The AAN factors for 0 and 4 are 1, so the second multiplication falls away in these
      // columns.
      const int64_t e = (v == 0 || v == 4) ? q * t.aanFactor[u]
                                           : q * ((int64_t{t.aanFactor[u]} * t.aanFactor[v]) >> 16);
      const int i = u * 8 + v;
      table->entry[i] = e;
      table->narrow[i] = e < kNarrowLimit ? static_cast<int32_t>(e) : 0;
      // An entry of 65536 allows coefficients up to 2047, as 2048 would reach 2^27 exactly. An
      // entry of 0 allows any coefficient, and one too wide for `narrow` gets 0, which only a zero
      // coefficient meets.
      table->limit[i] = e == 0 ? INT32_MAX : (e < kNarrowLimit ? static_cast<int32_t>((kNarrowLimit - 1) / e) : 0);
    }
  }
}

namespace {

// Dequantised inputs are saturated here, so that no later product or sum can overflow 64 bits; real
// data stays below (about 2^30 at 8 bits, 2^38 at 16).
constexpr int64_t kLimit = int64_t{1} << 38;

inline int64_t Saturate(int64_t x) { return x > kLimit ? kLimit : (x < -kLimit ? -kLimit : x); }

struct IdctScalarOps {
  static int64_t Add(int64_t a, int64_t b) { return a + b; }
  static int64_t Sub(int64_t a, int64_t b) { return a - b; }
  // The constant c has 16 fractional bits; the shift removes them again and rounds down.
  static int64_t Mul(int64_t x, int64_t c) { return (x * c) >> 16; }
};

inline void Butterfly(const int64_t* in, int64_t* out) { AanButterfly<IdctScalarOps>(in, out); }

}  // namespace

// ORs the 63 AC coefficients together to find a flat block; otherwise 63 is passed, meaning that
// any position may be in use.
void InverseDct(const int32_t* coefficients, const JpegDequantTable& table, int precision, uint8_t* samples) {
  int32_t ac = 0;
  for (int i = 1; i < 64; ++i) ac |= coefficients[i];
  InverseDct(coefficients, ac == 0 ? 0 : 63, table, precision, samples);
}

void InverseDct(const int32_t* coefficients, int last, const JpegDequantTable& table, int precision,
                uint8_t* samples) {
  if (last == 0) {
    // A flat block: both passes carry the DC term through unchanged.
    const uint8_t* range = GetJpegTables().rangeLimit;
    // At 8 bits the shift of 16 removes just the fraction of the table entries; a higher precision
    // also loses its extra bits, which brings the result to the 8-bit scale.
    int64_t v = Saturate(int64_t{coefficients[0]} * table.entry[0]) >> (precision + 8);
    // Divides by 8, rounding away from zero: 9 gives 2 and -9 gives -2. The portable transform
    // rounds in the same way, so this shortcut yields the same samples.
    v = v > 0 ? (v + 7) >> 3 : v >> 3;
    // The mask folds negative values to the upper end of the table, -2 to index 1022, so one
    // lookup serves both signs.
    std::memset(samples, range[static_cast<uint64_t>(v) & 1023], 64);
    return;
  }
  static const bool wide = JpegHasAvx2();
  // A vector form returns false for a block whose values are too large for its lanes, and the
  // 64-bit transform then does the whole block.
  if (wide ? InverseDctAvx2(coefficients, table, precision, samples)
           : InverseDctVector(coefficients, table, precision, samples))
    return;
  InverseDctPortable(coefficients, table, precision, samples);
}

bool JpegHasAvx2() { return crypto::GetCpuFeatures().avx2; }

bool JpegHasBitDeposit() { return crypto::GetCpuFeatures().bitDeposit; }

// `last` must not be lower than the highest position written, or old coefficients would stay in
// the block and mix with the next one decoded into it.
void ClearBlock(int32_t* coefficients, int last) {
  if (last < 16) {
    // Sparse blocks are common: only the positions the data could reach.
    const uint8_t* natural = GetJpegTables().naturalOrder;
    for (int k = 0; k <= last; ++k) coefficients[natural[k]] = 0;
    return;
  }
#if defined(__SSE2__)
  // Sixteen stores in line: a call to memset costs more than the clearing at this size.
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(coefficients + i), zero);
#else
  std::memset(coefficients, 0, 64 * sizeof(int32_t));
#endif
}

// Transforms the columns into `work` and then the rows of `work` into samples. The fraction is
// kept through both passes and dropped only at the end, so that rounding happens once per sample.
void InverseDctPortable(const int32_t* coefficients, const JpegDequantTable& dequant, int precision,
                        uint8_t* samples) {
  const uint8_t* range = GetJpegTables().rangeLimit;
  const int shift = precision + 8;
  const int64_t* table = dequant.entry;
  int64_t work[64];
  for (int col = 0; col < 8; ++col) {
    const int32_t* c = coefficients + col;
    // With only its first coefficient set, a column has the same value in all eight rows, and the
    // butterfly can be skipped.
    if (!(c[8] | c[16] | c[24] | c[32] | c[40] | c[48] | c[56])) {
      const int64_t dc = Saturate(int64_t{c[0]} * table[col]);
      for (int row = 0; row < 8; ++row) work[row * 8 + col] = dc;
      continue;
    }
    int64_t in[8], out[8];
    for (int row = 0; row < 8; ++row) in[row] = Saturate(int64_t{c[row * 8]} * table[row * 8 + col]);
    Butterfly(in, out);
    for (int row = 0; row < 8; ++row) work[row * 8 + col] = out[row];
  }
  for (int row = 0; row < 8; ++row) {
    const int64_t* w = work + row * 8;
    if (!(w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7])) {
      // The butterflies carry a lone first input to every output unchanged.
      int64_t v = w[0] >> shift;
      v = v > 0 ? (v + 7) >> 3 : v >> 3;
      std::memset(samples + row * 8, range[static_cast<uint64_t>(v) & 1023], 8);
      continue;
    }
    int64_t out[8];
    Butterfly(w, out);
    for (int x = 0; x < 8; ++x) {
      int64_t v = out[x] >> shift;
      v = v > 0 ? (v + 7) >> 3 : v >> 3;
      samples[row * 8 + x] = range[static_cast<uint64_t>(v) & 1023];
    }
  }
}

namespace {

// One routine per replication pair, so that the inner loops know their factors.
template <int HF, int VF>
void Place(const uint8_t* samples, uint8_t* target, uint32_t stride, uint32_t step, uint32_t cols, uint32_t rows) {
  // The whole replicated block fits, so the loops run over fixed counts and need no test at the
  // picture's edge.
  if (cols >= 8u * HF && rows >= 8u * VF) {
    for (int y = 0; y < 8; ++y) {
      const uint8_t* in = samples + y * 8;
      for (int r = 0; r < VF; ++r) {
        uint8_t* out = target + (y * VF + r) * stride;
        for (int x = 0; x < 8; ++x)
          for (int h = 0; h < HF; ++h) out[(x * HF + h) * step] = in[x];
      }
    }
    return;
  }
  // At the edge the loops go over target pixels and divide back to the sample: with HF = 2 and
  // cols = 5, pixel 4 takes sample 2 and nothing is written beyond it.
  const uint32_t width = 8u * HF < cols ? 8u * HF : cols;
  const uint32_t height = 8u * VF < rows ? 8u * VF : rows;
  for (uint32_t py = 0; py < height; ++py) {
    uint8_t* out = target + py * stride;
    const uint8_t* in = samples + (py / VF) * 8;
    for (uint32_t px = 0; px < width; ++px) out[px * step] = in[px / HF];
  }
}

}  // namespace

void PlaceBlock(const uint8_t* samples, uint8_t* target, uint32_t stride, uint32_t step, int hf, int vf,
                uint32_t cols, uint32_t rows) {
  // The key packs both factors, so 2 x 1 becomes 17. Pairs not listed, 1 x 1 among them, are
  // placed without replication.
  switch (hf * 8 + vf) {
    case 8 + 2: return Place<1, 2>(samples, target, stride, step, cols, rows);
    case 8 + 4: return Place<1, 4>(samples, target, stride, step, cols, rows);
    case 16 + 1: return Place<2, 1>(samples, target, stride, step, cols, rows);
    case 16 + 2: return Place<2, 2>(samples, target, stride, step, cols, rows);
    case 16 + 4: return Place<2, 4>(samples, target, stride, step, cols, rows);
    case 32 + 1: return Place<4, 1>(samples, target, stride, step, cols, rows);
    case 32 + 2: return Place<4, 2>(samples, target, stride, step, cols, rows);
    case 32 + 4: return Place<4, 4>(samples, target, stride, step, cols, rows);
    default: return Place<1, 1>(samples, target, stride, step, cols, rows);
  }
}

}  // namespace qk::codecs
