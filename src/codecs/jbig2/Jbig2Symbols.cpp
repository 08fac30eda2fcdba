// Symbol dictionaries and text regions, arithmetic- and Huffman-coded.
#include <cstring>

#include "codecs/jbig2/Jbig2Regions.h"
#include "qkcrt/QKMemory.h"

namespace qk::codecs {

namespace {

// The header counts of exported and new symbols and the sum of input symbols are each held below
// this bound on decoding, so inputs plus new symbols stay under 2^25 and fit 32 bits.
constexpr uint32_t kMaxSymbols = 0xFFFFFF;

// Smallest number of bits that can tell n values apart: 0 for n of 0 or 1, 3 for n = 5, 3 for n =
// 8. A result of 0 means an ID takes no bits in the stream, which the Huffman readers below test
// for.
uint32_t CodeLength(uint64_t n) {
  uint32_t bits = 0;
  while ((uint64_t{1} << bits) < n) ++bits;
  return bits;
}

// The constructor can leave pixels null, so that case is folded into a null return and callers
// need a single test. The caller owns the result.
MonoBitmap* NewBitmap(uint32_t w, uint32_t h) {
  MonoBitmap* b = new MonoBitmap(w, h);
  if (b && !b->pixels) {
    delete b;
    return nullptr;
  }
  return b;
}

MonoBitmap* CopyBitmap(const MonoBitmap& source) {
  MonoBitmap* b = NewBitmap(source.width, source.height);
  // One block copy works because both bitmaps have the same width and height; it relies on equal
  // widths giving equal strides.
  if (b) std::memcpy(b->pixels, source.pixels, size_t{source.stride} * source.height);
  return b;
}

// Null entries are allowed, since symbol lists hold null for symbols that are missing or were
// moved elsewhere. Resetting the count makes a second call on the same list harmless.
void FreeBitmaps(QKArray<MonoBitmap*>& list) {
  for (uint32_t i = 0; i < list.count; ++i) delete list[i];
  list.count = 0;
}

}  // namespace

// A prefix code given by code lengths in symbol order (T.88 B.3), decoded a bit at a time: the
// symbol-ID tables of Huffman text regions may hold far more codes than a table description.
class Jbig2PrefixCode {
 public:
  ~Jbig2PrefixCode() { qk_free(order_); }
  // Assigns canonical codes: shorter codes come first, and equal lengths go in symbol order.
  // Lengths {1, 2, 2} give first_[1] = 0 and first_[2] = (0 + 1) << 1 = 2, so the codes are 0, 10
  // and 11. Returns false when a length has more codes than fit in its bits; unused codes are
  // accepted. Build an object once, as order_ is simply assigned.
  bool Build(const uint8_t* lengths, uint32_t n) {
    std::memset(count_, 0, sizeof count_);
    for (uint32_t i = 0; i < n; ++i) ++count_[lengths[i] & 63];
    // Length 0 marks a symbol without a code. Counting those would shift the first code of every
    // longer length.
    count_[0] = 0;
    // At least one entry is requested, so that an empty table is not confused with a failed
    // allocation.
    order_ = static_cast<uint32_t*>(qk_malloc(int64_t{n ? n : 1} * 4));
    if (!order_) return false;
    uint32_t index = 0;
    uint64_t code = 0;
    uint32_t next[64];
    for (uint32_t len = 1; len < 64; ++len) {
      code = (code + count_[len - 1]) << 1;
      first_[len] = code;
      // next moves forward as symbols are filled in below, while start_ keeps the beginning of
      // each length's group for Decode.
      start_[len] = next[len] = index;
      index += count_[len];
    }
    // One pass over the symbols, not one a length: a table may hold millions.
    for (uint32_t i = 0; i < n; ++i)
      if (const uint32_t len = lengths[i] & 63u) order_[next[len]++] = i;
    // The lengths must leave room for their codes.
    for (uint32_t len = 1; len < 64; ++len)
      if (count_[len] && first_[len] + count_[len] > (uint64_t{1} << len)) return false;
    return true;
  }
  // The symbol, or -1 when no code matches within 63 bits.
  int64_t Decode(Jbig2BitReader& reader) const {
    uint64_t code = 0;
    for (uint32_t len = 1; len < 64; ++len) {
      code = (code << 1) | reader.ReadBits(1);
      // The first comparison keeps the unsigned subtraction from wrapping. With lengths {1, 2, 2}
      // and input bits 11, length 1 fails as 1 - 0 is not below 1; at length 2 the code is 3, and
      // 3 - 2 = 1 selects order_[1 + 1], symbol 2.
      if (count_[len] && code >= first_[len] && code - first_[len] < count_[len])
        return order_[start_[len] + (code - first_[len])];
    }
    return -1;
  }

 private:
  // The three arrays are indexed by code length: how many codes it has, its first code value, and
  // where its symbols begin in order_. Entry 0 of first_ and start_ is never set or read.
  uint32_t count_[64];
  uint64_t first_[64];
  uint32_t start_[64];
  uint32_t* order_ = nullptr;
};

namespace {

// Coordinates are 32-bit quantities that wrap (T.88 leaves overflow open; streams rely on wrapping).
inline int64_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// A value with a Huffman table or an integer context: false on OOB (or no code).
bool HuffValue(Jbig2BitReader& reader, const Jbig2HuffmanTable* table, int32_t* value) {
  bool oob = false;
  int32_t v = reader.DecodeValue(*table, &oob);
  // The output is left untouched here, so a caller must test the result before it reads the value.
  if (oob) return false;
  *value = v;
  return true;
}

}  // namespace

// ---- text region procedure ----

int Jbig2DecodeTextInstances(const Jbig2TextParams& p, Jbig2SymbolLookup lookup, void* lookupUser,
                             Jbig2ArithDecoder* arith, Jbig2TextContexts* cx, uint8_t* refineContexts,
                             Jbig2BitReader* bits, const uint8_t* data, uint32_t length, MonoBitmap& region) {
  // Huffman mode reads through bits and leaves arith and cx alone, so callers may pass null for
  // those two; arithmetic mode in turn never touches bits. Both modes follow the same path through
  // strips and instances, and differ only in how each value is fetched.
  const bool huff = p.huffman;
  const uint32_t strips = 1u << p.logStrips;
  const int64_t regionW = region.width, regionH = region.height;
  using Member = Jbig2IntegerContext Jbig2TextContexts::*;
  // The index and the context member must name the same quantity. Table order is first S, delta S,
  // delta T, then refinement width, height, x and y; slot 7, the refinement size, exists in
  // Huffman mode only and is read directly.
  auto value = [&](int which, Member ia, int32_t* v) -> bool {
    if (huff) return HuffValue(*bits, p.tables[which], v);
    return (cx->*ia).Decode(*arith, v) == 0;
  };
  int32_t dt;
  if (!value(2, &Jbig2TextContexts::iadt, &dt)) return -1;
  // The first value is stored negated, and the first strip's delta is then added to it. With one
  // row a strip, 5 followed by 15 gives -5 and then 10.
  int64_t stripT = Wrap(-int64_t{dt} * strips);
  int64_t firstS = 0;
  uint32_t instances = 0;
  // The instance count is tested only between strips. Within a strip the sole regular exit is the
  // OOB delta S, so the terminator after the last instance is consumed too; the caller's coder
  // then stands at the next value when a dictionary goes on decoding.
  while (instances < p.numInstances) {
    if (!value(2, &Jbig2TextContexts::iadt, &dt)) return -1;
    stripT = Wrap(stripT + int64_t{dt} * strips);
    bool first = true;
    int64_t curS = 0;
    for (;;) {
      // Past the end of the data every value reads as 0 and no strip would ever end.
      if (huff ? bits->BytePosition() > length : arith->exhausted()) return -1;
      int32_t v;
      if (first) {
        if (!value(0, &Jbig2TextContexts::iafs, &v)) return -1;
        // firstS accumulates from strip to strip, whereas curS restarts from it in each strip and
        // then follows the instances.
        firstS = Wrap(firstS + v);
        curS = firstS;
        first = false;
      } else {
        if (!value(1, &Jbig2TextContexts::iads, &v)) break;
        // Once all instances are placed only OOB is acceptable here; a real delta would mean one
        // instance more than declared.
        if (instances >= p.numInstances) return -1;
        curS = Wrap(curS + int64_t{v} + p.dsOffset);
      }
      if (instances >= p.numInstances) return -1;
      int32_t curT = 0;
      if (strips > 1) {
        if (huff) curT = static_cast<int32_t>(bits->ReadBits(p.logStrips));
        else if (cx->iait.Decode(*arith, &curT) != 0) return -1;
      }
      int64_t t = Wrap(stripT + curT);
      uint32_t id;
      if (huff) {
        if (p.symbolIds) {
          int64_t code = p.symbolIds->Decode(*bits);
          if (code < 0) return -1;
          id = static_cast<uint32_t>(code);
        } else {
          // With a single symbol the code length is 0, nothing is read and the ID is 0. Aggregate
          // symbols use these fixed-length IDs, while text region segments supply a prefix code.
          id = p.symCodeLength ? bits->ReadBits(p.symCodeLength) : 0;
        }
      } else if (cx->iaid.Decode(*arith, &id) != 0) {
        return -1;
      }
      // Fixed-length IDs can exceed the symbol count because the length is rounded up: 5 symbols
      // need 3 bits, which leaves 5, 6 and 7 to be refused here.
      if (id >= p.numSymbols) return -1;
      int32_t ri = 0;
      if (p.refine) {
        if (huff) ri = static_cast<int32_t>(bits->ReadBits(1));
        else if (cx->iari.Decode(*arith, &ri) != 0) return -1;
      }
      // A null symbol is no error. Its remaining values are still read to stay in step with the
      // stream, it counts as an instance of size 0 by 0, and nothing is drawn.
      const MonoBitmap* symbol = lookup(lookupUser, id);
      MonoBitmap* refined = nullptr;
      if (ri) {
        int32_t rdw, rdh, rdx, rdy;
        if (!value(3, &Jbig2TextContexts::iardw, &rdw) || !value(4, &Jbig2TextContexts::iardh, &rdh) || !value(5, &Jbig2TextContexts::iardx, &rdx) ||
            !value(6, &Jbig2TextContexts::iardy, &rdy))
          return -1;
        // In Huffman mode each refinement is a byte-aligned block of arithmetic-coded data whose
        // size comes first, hence the alignment before its position is taken.
        int32_t rsize = 0;
        if (huff) {
          if (!HuffValue(*bits, p.tables[7], &rsize)) return -1;
          bits->Align();
        }
        if (symbol) {
          int64_t w = int64_t{symbol->width} + rdw;
          int64_t h = int64_t{symbol->height} + rdh;
          if (w <= 0 || h <= 0) return -1;
          if (w <= MonoBitmap::kMaxWidth && h <= MonoBitmap::kMaxHeight)
            refined = Jbig2NewRegionBitmap(p.page, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
          // A size beyond the bitmap limits only leaves this instance undrawn. When the page has
          // flagged a refusal, decoding stops instead.
          if (!refined && p.page && p.page->regionRefused) return -1;
          if (refined) {
            Jbig2RefineParams rp;
            rp.grTemplate = p.rTemplate;
            rp.reference = symbol;
            // Half of the size change goes to each side, rounded down, and the coded offset is
            // added. A width change of 3 contributes 1, and one of -3 contributes -2.
            rp.dx = (rdw >> 1) + rdx;
            rp.dy = (rdh >> 1) + rdy;
            std::memcpy(rp.at, p.rAt, 4);
            if (huff) {
              uint64_t at = bits->BytePosition();
              uint32_t left = at < length ? static_cast<uint32_t>(length - at) : 0;
              // The size is clamped to the bytes that remain. A negative size becomes a very large
              // unsigned number and is therefore clamped as well.
              uint32_t n = static_cast<uint32_t>(rsize) < left ? static_cast<uint32_t>(rsize) : left;
              // Every Huffman refinement starts a decoder of its own, but contexts passed in keep
              // adapting from one instance to the next. Symbol dictionaries pass theirs; text
              // region segments pass null in Huffman mode and take the other branch.
              if (refineContexts) {
                Jbig2ArithDecoder own(data + (at < length ? at : length), n);
                Jbig2DecodeRefinement(rp, refineContexts, own, *refined);
              } else if (Jbig2DecodeRefinementRange(rp, data + (at < length ? at : length), n, *refined) != 0) {
                delete refined;
                return -1;
              }
            } else {
              Jbig2DecodeRefinement(rp, refineContexts, *arith, *refined);
            }
          }
        }
        // The refinement decoder worked on the raw bytes and did not move the bit reader, so the
        // block has to be stepped over here, even when no bitmap was made.
        if (huff) bits->SkipBytes(static_cast<uint32_t>(rsize));
        symbol = refined;
      }
      int64_t w = symbol ? symbol->width : 0;
      int64_t h = symbol ? symbol->height : 0;
      uint32_t corner = p.refCorner;
      // Corners 0 to 3 are bottom left, top left, bottom right and top right. If the reference
      // corner lies at the far end along S, curS advances before drawing, otherwise after it. For
      // width 10 at curS 20, the symbol covers 20 to 29 and curS ends at 29 either way.
      if (!p.transposed && (corner == 2 || corner == 3)) curS = Wrap(curS + w - 1);
      if (p.transposed && (corner == 0 || corner == 2)) curS = Wrap(curS + h - 1);
      int64_t rx = p.transposed ? t : curS;
      int64_t ry = p.transposed ? curS : t;
      // Turns the reference corner into the top left pixel. A right corner at 29 with width 10
      // gives 29 - 10 + 1 = 20.
      int64_t x0 = (corner == 2 || corner == 3) ? rx - w + 1 : rx;
      int64_t y0 = (corner == 0 || corner == 2) ? ry - h + 1 : ry;
      // Instances wholly outside the region (also far away, after wrapped coordinates) draw nothing.
      if (symbol && x0 < regionW && y0 < regionH && x0 + w > 0 && y0 + h > 0)
        region.Compose(*symbol, static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(w),
                       static_cast<int32_t>(h), 0, 0, p.combOp);
      if (!p.transposed && (corner == 0 || corner == 1)) curS = Wrap(curS + w - 1);
      if (p.transposed && (corner == 1 || corner == 3)) curS = Wrap(curS + h - 1);
      // Only the refined copy belongs to this function; symbols from lookup remain with their
      // dictionary.
      delete refined;
      ++instances;
    }
  }
  return 0;
}

// ---- symbol dictionary ----

Jbig2SymbolDictionarySegment::~Jbig2SymbolDictionarySegment() {
  qk_free(genericContexts);
  qk_free(refineContexts);
  // The list owns all its bitmaps: input symbols were copied into it and new ones moved, so no
  // other dictionary frees them.
  FreeBitmaps(exported);
  FreeBitmaps(symbols);
}

// numExported is the count declared in the header, and exported can be shorter when the export
// runs end early. An index between the two yields null.
const MonoBitmap* Jbig2SymbolDictionarySegment::GetExportedSymbol(uint32_t index) const {
  return index < numExported && index < exported.count ? exported[index] : nullptr;
}

namespace {

// One ID space for symbols being decoded: the exports of the input dictionaries in order, then the
// new symbols. fresh points to the growing list, so each new symbol becomes visible to those after
// it.
struct SymbolSource {
  QKArray<Jbig2SymbolDictionarySegment*>* inputs;
  QKArray<MonoBitmap*>* fresh;
};

// Walks the dictionaries by declared count, matching the way numInput was summed. With inputs
// declaring 3 and 4 exports, ID 5 is entry 2 of the second, and ID 8 is fresh entry 1. An ID not
// decoded yet gives null.
const MonoBitmap* LookupInputOrNew(void* user, uint32_t id) {
  auto* s = static_cast<SymbolSource*>(user);
  for (uint32_t i = 0; i < s->inputs->count; ++i) {
    Jbig2SymbolDictionarySegment* d = (*s->inputs)[i];
    if (id < d->numExported) return d->GetExportedSymbol(id);
    id -= d->numExported;
  }
  return id < s->fresh->count ? (*s->fresh)[id] : nullptr;
}

}  // namespace

int Jbig2SymbolDictionarySegment::Decode(Jbig2Page* page) {
  if (done) return 0;
  int r = Jbig2Segment::Decode(page);
  if (r < 0) return r;
  DecodeReferred(page);  // as far as they go: their symbols are looked up below
  // Set before parsing, so a dictionary that fails is not parsed again on the next request.
  done = true;
  auto Refuse = [this]() {
    // Users of this dictionary add up numExported to number their symbols, so a refused dictionary
    // must declare none.
    numExported = 0;
    return Fail();
  };
  const uint8_t* d = data.bytes;
  uint32_t n = data.length;
  // The shortest possible header is 10 bytes: two of flags and two 4-byte counts.
  if (n <= 9) return Refuse();
  sdFlags = static_cast<uint16_t>(Jbig2ReadU16(d, n, 0));
  const bool huff = sdFlags & 1;
  const bool refagg = (sdFlags >> 1) & 1;
  const uint32_t sdTemplate = (sdFlags >> 10) & 3;
  const uint32_t srTemplate = (sdFlags >> 12) & 1;
  uint32_t at = 2;
  if (!huff) {
    uint32_t pairs = sdTemplate == 0 ? 4 : 1;
    // The local offset hides the member of the same name, hence the explicit this.
    for (uint32_t i = 0; i < 2 * pairs; ++i) this->at[i] = static_cast<int8_t>(Jbig2ReadU8(d, n, at + i));
    at += 2 * pairs;
    Jbig2FixAtPixels(this->at, pairs, true);
  }
  if (refagg && srTemplate == 0) {
    for (uint32_t i = 0; i < 4; ++i) refAt[i] = static_cast<int8_t>(Jbig2ReadU8(d, n, at + i));
    at += 4;
  }
  if (uint64_t{at} + 8 > n) return Refuse();
  numExported = Jbig2ReadU32(d, n, at);
  numNew = Jbig2ReadU32(d, n, at + 4);
  at += 8;
  if (numExported >= kMaxSymbols || numNew >= kMaxSymbols) return Refuse();
  QKArray<Jbig2SymbolDictionarySegment*> inputs;
  numInput = 0;
  for (uint32_t i = 0; i < referred.count; ++i) {
    Jbig2Segment* s = context->FindSegment(referred[i]);
    // Type 0 is what makes the cast below valid. Skipping the segment itself keeps a
    // self-reference from counting its own exports as inputs.
    if (!s || s->type != 0 || s == this) continue;
    auto* dict = static_cast<Jbig2SymbolDictionarySegment*>(s);
    if (!inputs.Add(dict)) return Refuse();
    numInput += dict->numExported;
  }
  if (numInput >= kMaxSymbols) return Refuse();
  if (!huff || refagg) {
    // Huffman dictionaries refine with arithmetic coding too, and share their refinement contexts.
    genericContexts = static_cast<uint8_t*>(qk_calloc(kGenericContextSize[huff ? 2 : sdTemplate]));
    if (refagg) refineContexts = static_cast<uint8_t*>(qk_calloc(kRefineContextSize[srTemplate]));
    if (!genericContexts || (refagg && !refineContexts)) return Refuse();
    Jbig2SymbolDictionarySegment* last = inputs.count ? inputs[inputs.count - 1] : nullptr;
    // Contexts are inherited from the last input dictionary alone, and only if it still holds
    // them; flag bit 9 of that dictionary decides this at the end of its decoding.
    if (((sdFlags >> 8) & 1) && last) {
      if (last->genericContexts) {
        uint32_t size = kGenericContextSize[sdTemplate];
        uint32_t other = kGenericContextSize[(last->sdFlags & 1) ? 2 : (last->sdFlags >> 10) & 3];
        std::memcpy(genericContexts, last->genericContexts, size < other ? size : other);
      }
      if (refagg && last->refineContexts) {
        uint32_t size = kRefineContextSize[srTemplate];
        uint32_t other = kRefineContextSize[(last->sdFlags >> 12) & 1];
        std::memcpy(refineContexts, last->refineContexts, size < other ? size : other);
      }
    }
  }
  r = DecodeSymbols(page, d + at, n - at, inputs);
  // A failure in the symbol data is not passed on. The dictionary remains usable but empty, and
  // contributes no IDs to the segments that refer to it.
  if (r != 0) {
    FreeBitmaps(exported);
    numExported = 0;
  }
  if (!((sdFlags >> 9) & 1)) {
    qk_free(genericContexts);
    qk_free(refineContexts);
    genericContexts = refineContexts = nullptr;
  }
  DropData();
  return 0;
}

int Jbig2SymbolDictionarySegment::DecodeSymbols(Jbig2Page* page, const uint8_t* coded, uint32_t length,
                                                QKArray<Jbig2SymbolDictionarySegment*>& inputs) {
  const bool huff = sdFlags & 1;
  const bool refagg = (sdFlags >> 1) & 1;
  const uint64_t total = uint64_t{numInput} + numNew;
  if (total == 0) return 0;
  // The ID length covers all symbols the dictionary will ever have, not just those decoded so far,
  // so it stays fixed throughout: 3 inputs and 5 new symbols always use 3 bits.
  const uint32_t symCodeLength = CodeLength(total);
  QKArray<MonoBitmap*> fresh;
  // Frees the new symbols on every return path. Those that get exported are first replaced by null
  // in the list, which hands them over.
  struct Cleanup {
    QKArray<MonoBitmap*>& list;
    ~Cleanup() { FreeBitmaps(list); }
  } cleanup{fresh};
  // The declared count alone must not cause a large allocation, so the initial reserve is capped
  // and the list grows as symbols really arrive.
  if (!fresh.Reserve(numNew < 65536 ? numNew : 65536)) return -1;

  Jbig2ArithDecoder arith(coded, length);
  Jbig2BitReader bits(coded, length);
  Jbig2IntegerContext iadh, iadw, iaex, iaai;
  // Lives as long as the whole dictionary: single refinements and aggregate text regions use the
  // same ID and offset contexts, and their adaptation must carry on from symbol to symbol.
  Jbig2TextContexts text;
  if (!huff && !text.iaid.Init(symCodeLength)) return -1;
  const Jbig2HuffmanTable* tDH = nullptr;
  const Jbig2HuffmanTable* tDW = nullptr;
  const Jbig2HuffmanTable* tBM = nullptr;
  const Jbig2HuffmanTable* tAgg = nullptr;
  if (huff) {
    uint32_t dh = (sdFlags >> 2) & 3, dw = (sdFlags >> 4) & 3;
    if (dh == 2 || dw == 2) return -1;
    // Custom tables are drawn in the order height, width, bitmap size, aggregate count, so these
    // four statements must keep their order. Standard table indices start at 0: index 3 is Table
    // B.4.
    tDH = dh == 3 ? context->NextUserTable(this) : context->GetStandardTable(dh == 0 ? 3 : 4);
    tDW = dw == 3 ? context->NextUserTable(this) : context->GetStandardTable(dw == 0 ? 1 : 2);
    tBM = ((sdFlags >> 6) & 1) ? context->NextUserTable(this) : context->GetStandardTable(0);
    tAgg = ((sdFlags >> 7) & 1) ? context->NextUserTable(this) : context->GetStandardTable(0);
    if (!tDH || !tDW || !tBM || !tAgg) return -1;
  }
  auto value = [&](const Jbig2HuffmanTable* table, Jbig2IntegerContext& ia, int32_t* v) -> bool {
    if (huff) return HuffValue(bits, table, v);
    return ia.Decode(arith, v) == 0;
  };
  Jbig2GenericParams gp;
  gp.gbTemplate = (sdFlags >> 10) & 3;
  for (uint32_t i = 0; i < 8; ++i) gp.at[i] = at[i];
  SymbolSource source{&inputs, &fresh};
  QKArray<uint32_t> widths;

  int64_t classHeight = 0;
  while (fresh.count < numNew) {
    int32_t dh;
    if (!value(tDH, iadh, &dh)) return -1;
    // Heights add up across classes while widths restart at 0 in each one. Height deltas 10 and 2
    // give classes of 10 and 12 rows; width deltas 5 and 3 give symbols 5 and 8 wide.
    classHeight += dh;
    if (classHeight < 1 || classHeight > MonoBitmap::kMaxHeight) return -1;
    int64_t symWidth = 0, totWidth = 0;
    uint32_t classFirst = fresh.count;
    widths.count = 0;
    for (;;) {
      if (huff ? bits.BytePosition() > length : arith.exhausted()) return -1;
      int32_t dw;
      if (!value(tDW, iadw, &dw)) break;
      if (fresh.count >= numNew) return -1;
      symWidth += dw;
      if (symWidth < 1 || symWidth > MonoBitmap::kMaxWidth) return -1;
      totWidth += symWidth;
      const uint32_t w = static_cast<uint32_t>(symWidth), h = static_cast<uint32_t>(classHeight);
      if (huff && !refagg) {
        // The null entry reserves the symbol's ID. The pixels follow after the class, in one
        // bitmap for all its symbols, and are cut apart by the widths kept here.
        if (!widths.Add(w) || !fresh.Add(nullptr)) return -1;
        continue;
      }
      MonoBitmap* symbol = nullptr;
      if (!refagg) {
        symbol = Jbig2NewRegionBitmap(page, w, h);
        if (!symbol) return -1;
        Jbig2DecodeGenericArith(gp, genericContexts, arith, *symbol);
      } else {
        int32_t instances;
        if (!value(tAgg, iaai, &instances) || instances < 1) return -1;
        symbol = Jbig2NewRegionBitmap(page, w, h);
        if (!symbol) return -1;
        // A single instance has a short form: just an ID and two offsets, with no strip or
        // position data. The symbol already has its size from the class, so the offsets are used
        // as they are.
        if (instances == 1) {
          uint32_t id;
          int32_t rdx, rdy;
          bool ok;
          if (huff) {
            id = symCodeLength ? bits.ReadBits(symCodeLength) : 0;
            const Jbig2HuffmanTable* b15 = context->GetStandardTable(14);
            ok = b15 && HuffValue(bits, b15, &rdx) && HuffValue(bits, b15, &rdy);
          } else {
            ok = text.iaid.Decode(arith, &id) == 0 && text.iardx.Decode(arith, &rdx) == 0 &&
                 text.iardy.Decode(arith, &rdy) == 0;
          }
          // The ID and offsets are meaningful only if every read succeeded. The symbol being
          // decoded is not in fresh yet, so it cannot refer to itself.
          const MonoBitmap* reference = ok ? LookupInputOrNew(&source, id) : nullptr;
          if (!reference) {
            delete symbol;
            return -1;
          }
          Jbig2RefineParams rp;
          rp.grTemplate = (sdFlags >> 12) & 1;
          rp.reference = reference;
          rp.dx = rdx;
          rp.dy = rdy;
          std::memcpy(rp.at, refAt, 4);
          if (huff) {
            int32_t size;
            const Jbig2HuffmanTable* b1 = context->GetStandardTable(0);
            if (!b1 || !HuffValue(bits, b1, &size)) {
              delete symbol;
              return -1;
            }
            bits.Align();
            uint64_t pos = bits.BytePosition();
            uint32_t left = pos < length ? static_cast<uint32_t>(length - pos) : 0;
            uint32_t take = static_cast<uint32_t>(size) < left ? static_cast<uint32_t>(size) : left;
            Jbig2ArithDecoder own(coded + (pos < length ? pos : length), take);
            Jbig2DecodeRefinement(rp, refineContexts, own, *symbol);
            bits.SkipBytes(static_cast<uint32_t>(size));
          } else {
            Jbig2DecodeRefinement(rp, refineContexts, arith, *symbol);
          }
        } else {
          // Several instances are decoded as a small text region whose canvas is the new symbol
          // itself, with the top left as reference corner.
          Jbig2TextParams tp;
          tp.huffman = huff;
          tp.refine = true;
          tp.refCorner = 1;
          tp.combOp = 0;
          tp.rTemplate = (sdFlags >> 12) & 1;
          std::memcpy(tp.rAt, refAt, 4);
          tp.numInstances = static_cast<uint32_t>(instances);
          // Only symbols decoded so far may be used, although the ID length still allows for all
          // of them.
          tp.numSymbols = numInput + fresh.count;
          tp.symCodeLength = symCodeLength;
          tp.page = page;
          if (huff) {
            // In the slot order that Jbig2DecodeTextInstances expects, zero-based: Tables B.6, B.8
            // and B.11, four times B.15 for the refinement values, and B.1 for the size.
            const uint32_t tableIndex[8] = {5, 7, 10, 14, 14, 14, 14, 0};
            for (int i = 0; i < 8; ++i) {
              tp.tables[i] = context->GetStandardTable(tableIndex[i]);
              if (!tp.tables[i]) {
                delete symbol;
                return -1;
              }
            }
          }
          int rr = Jbig2DecodeTextInstances(tp, LookupInputOrNew, &source, &arith, &text, refineContexts, &bits, coded,
                                            length, *symbol);
          if (rr != 0) {
            delete symbol;
            return -1;
          }
        }
      }
      if (!fresh.Add(symbol)) {
        delete symbol;
        return -1;
      }
    }
    if (huff && !refagg) {
      int32_t bmSize;
      if (!HuffValue(bits, tBM, &bmSize) || bmSize < 0) return -1;
      bits.Align();
      if (totWidth > MonoBitmap::kMaxWidth) return -1;
      uint32_t count = fresh.count - classFirst;
      // An empty class still carries a bitmap size, which has been read by now, but there is
      // nothing to cut out.
      if (count == 0) continue;
      MonoBitmapOwner collective(
          Jbig2NewRegionBitmap(page, static_cast<uint32_t>(totWidth), static_cast<uint32_t>(classHeight)));
      if (!collective) return -1;
      uint64_t pos = bits.BytePosition();
      uint32_t left = pos < length ? static_cast<uint32_t>(length - pos) : 0;
      const uint8_t* src = coded + (pos < length ? pos : length);
      // Size 0 means uncompressed rows, each padded to a whole byte: 20 pixels take 3 bytes. They
      // are copied row by row because the bitmap has its own stride, and copying stops where the
      // data ends.
      if (bmSize == 0) {
        uint32_t rowBytes = (collective->width + 7) / 8;
        for (uint32_t yy = 0; yy < collective->height; ++yy) {
          uint64_t off = uint64_t{yy} * rowBytes;
          if (off >= left) break;
          uint32_t take = left - off < rowBytes ? static_cast<uint32_t>(left - off) : rowBytes;
          std::memcpy(collective->pixels + size_t{yy} * collective->stride, src + off, take);
        }
        bits.SkipBytes(static_cast<uint32_t>(uint64_t{rowBytes} * collective->height));
      } else {
        uint32_t take = static_cast<uint32_t>(bmSize) < left ? static_cast<uint32_t>(bmSize) : left;
        Jbig2DecodeGenericMmr(src, take, *collective);
        bits.SkipBytes(static_cast<uint32_t>(bmSize));
      }
      // Symbols lie side by side in class order, so each starts where the widths before it end:
      // widths 5 and 8 start at 0 and 5.
      uint32_t xOff = 0;
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t w = widths[i];
        MonoBitmap* symbol = NewBitmap(w, static_cast<uint32_t>(classHeight));
        if (!symbol) return -1;
        symbol->Compose(*collective, 0, 0, static_cast<int32_t>(w), static_cast<int32_t>(classHeight),
                        static_cast<int32_t>(xOff), 0, 4);
        fresh[classFirst + i] = symbol;
        xOff += w;
      }
    }
  }

  // Export flags, in runs that alternate starting with "not exported".
  QKArray<uint32_t> flags;
  if (!flags.Reserve(static_cast<uint32_t>(total < 65536 ? total : 65536))) return -1;
  uint64_t index = 0;
  uint32_t current = 0;
  uint32_t zeroRuns = 0;
  QKArray<uint32_t> exportList;
  while (index < total) {
    int32_t run;
    bool ok = huff ? (context->GetStandardTable(0) && HuffValue(bits, context->GetStandardTable(0), &run))
                   : iaex.Decode(arith, &run) == 0;
    // A broken run ends the list but keeps the exports collected so far.
    if (!ok || run < 0) break;
    zeroRuns = run == 0 ? zeroRuns + 1 : 0;
    // Runs of 0 flip the flag without advancing index, so a long row of them is cut off to
    // guarantee that the loop ends.
    if (zeroRuns >= 100) return -1;
    // With 2 input and 3 new symbols, runs of 2 and 3 skip IDs 0 and 1 and export 2 to 4. The sum
    // is 64-bit, and a run that reaches too far is cut at the total.
    uint64_t end = index + static_cast<uint64_t>(run);
    if (end > total) end = total;
    // Exports beyond the declared count are dropped: no reader can reach them.
    if (current) {
      for (uint64_t i = index; i < end && exportList.count < numExported; ++i)
        if (!exportList.Add(static_cast<uint32_t>(i))) return -1;
    }
    index = end;
    current ^= 1;
  }
  // Room for all entries is made here, which is why the Add at the end of the loop goes unchecked.
  if (!exported.Reserve(exportList.count)) return -1;
  for (uint32_t k = 0; k < exportList.count; ++k) {
    uint32_t i = exportList[k];
    MonoBitmap* symbol = nullptr;
    if (i < numInput) {
      const MonoBitmap* in = LookupInputOrNew(&source, i);
      if (in) {
        // The input dictionary keeps its own bitmap, so a copy is needed for each list to own what
        // it frees. A missing input symbol stays as a null entry, so that the symbols after it
        // keep their index.
        symbol = CopyBitmap(*in);
        if (!symbol) return -1;
      }
    } else if (i - numInput < fresh.count) {
      symbol = fresh[i - numInput];
      // Moves ownership to exported; without this Cleanup would free a bitmap that is still in
      // use.
      fresh[i - numInput] = nullptr;
    }
    exported.Add(symbol);
  }
  return 0;
}

int Jbig2SymbolDictionarySegment::Encode(Jbig2Page* page) {
  if (done) return 0;
  done = true;
  EncodeReferred(page);
  // Symbols are written as plain generic bitmaps, so the flag for refinement and aggregation must
  // not be announced.
  sdFlags &= static_cast<uint16_t>(~2u);
  const bool huff = sdFlags & 1;
  uint16_t f = huff ? static_cast<uint16_t>(sdFlags & 0x00FD & ~0x300) : static_cast<uint16_t>(sdFlags & ~0x2u);
  bool ok = data.Append(static_cast<uint8_t>(f >> 8)) && data.Append(static_cast<uint8_t>(f));
  const uint32_t sdTemplate = (sdFlags >> 10) & 3;
  if (!huff) {
    uint32_t pairs = sdTemplate == 0 ? 4 : 1;
    for (uint32_t i = 0; i < 2 * pairs; ++i) ok = data.Append(static_cast<uint8_t>(at[i])) && ok;
  }
  // All symbols are both new and exported, so an ID is simply the position in symbols.
  numExported = numNew = symbols.count;
  ok = Jbig2PutU32(data, numExported) && Jbig2PutU32(data, numNew) && ok;
  if (!ok) return kJbig2OutOfMemory;
  if (huff) return -1;
  uint8_t* contexts = static_cast<uint8_t*>(qk_calloc(kGenericContextSize[sdTemplate]));
  if (!contexts) return kJbig2OutOfMemory;
  Jbig2ArithEncoder encoder(data);
  Jbig2IntegerContext iadh, iadw, iaex;
  Jbig2GenericParams gp;
  gp.gbTemplate = sdTemplate;
  for (uint32_t i = 0; i < 8; ++i) gp.at[i] = at[i];
  uint32_t classHeight = 0, lastWidth = 0;
  for (uint32_t i = 0; i < symbols.count; ++i) {
    const MonoBitmap& s = *symbols[i];
    // The list order is kept, since IDs depend on it, and a class ends wherever the height
    // changes. Heights may fall again: 12 followed by 10 writes a delta of -2, because the
    // unsigned difference wraps back on the cast.
    if (i == 0 || s.height != classHeight) {
      if (i) iadw.EncodeOob(encoder);
      iadh.Encode(encoder, static_cast<int32_t>(s.height - classHeight));
      classHeight = s.height;
      lastWidth = 0;
    }
    iadw.Encode(encoder, static_cast<int32_t>(s.width) - static_cast<int32_t>(lastWidth));
    lastWidth = s.width;
    Jbig2EncodeGenericArith(gp, contexts, encoder, s);
  }
  iadw.EncodeOob(encoder);
  // Export runs begin with "not exported": a run of 0 there, then one run over all symbols.
  iaex.Encode(encoder, 0);
  iaex.Encode(encoder, static_cast<int32_t>(numExported));
  encoder.Flush();
  // The segment takes over the adapted contexts when bit 9 asks to retain them; its destructor
  // frees them later.
  if ((sdFlags >> 9) & 1) genericContexts = contexts;
  else qk_free(contexts);
  return encoder.outOfMemory() ? kJbig2OutOfMemory : 0;
}

// ---- text region segment ----

namespace {

struct TextLookup {
  QKArray<Jbig2SymbolDictionarySegment*>* dicts;
};

// IDs run through the referred dictionaries by declared count, like LookupInputOrNew but without
// new symbols. Missing symbols give null, which the text decoder skips.
const MonoBitmap* LookupExported(void* user, uint32_t id) {
  auto* t = static_cast<TextLookup*>(user);
  for (uint32_t i = 0; i < t->dicts->count; ++i) {
    Jbig2SymbolDictionarySegment* d = (*t->dicts)[i];
    if (id < d->numExported) return d->GetExportedSymbol(id);
    id -= d->numExported;
  }
  return nullptr;
}

// The symbol ID code table of a Huffman text region (T.88 7.4.3.1.7).
bool ReadSymbolIdTable(Jbig2BitReader& bits, uint32_t numSymbols, Jbig2PrefixCode* table) {
  uint8_t runLengths[35];
  // The table is coded in two stages: 35 lengths of 4 bits define a small prefix code, whose
  // symbols then describe the lengths of the real symbol ID codes.
  for (uint32_t i = 0; i < 35; ++i) runLengths[i] = static_cast<uint8_t>(bits.ReadBits(4));
  Jbig2PrefixCode runCodes;
  if (!runCodes.Build(runLengths, 35)) return false;
  // A run code takes a bit at least and gives at most 138 lengths: a table that cannot fit in the data
  // would be read past it, and so fails before its lengths are made.
  if (numSymbols > bits.BitsLeft() * 138) return false;
  uint8_t* lengths = static_cast<uint8_t*>(qk_calloc(numSymbols ? numSymbols : 1));
  if (!lengths) return false;
  uint32_t i = 0;
  int previous = -1;
  bool ok = true;
  while (i < numSymbols && ok) {
    // Codes 0 to 31 are lengths themselves, 32 repeats the previous length 3 to 6 times, 33 gives
    // 3 to 10 zeros and 34 gives 11 to 138. Code 4, then 32 with extra bits 01, makes five lengths
    // of 4.
    int64_t code = runCodes.Decode(bits);
    uint32_t repeat = 0;
    uint8_t len = 0;
    if (code < 0 || bits.PastEnd()) {
      ok = false;
    } else if (code < 32) {
      lengths[i++] = static_cast<uint8_t>(code);
      previous = static_cast<int>(code);
      continue;
    } else if (code == 32) {
      // A repeat needs a length before it, so one at the very start is an error.
      if (previous < 0) ok = false;
      repeat = 3 + bits.ReadBits(2);
      len = static_cast<uint8_t>(previous < 0 ? 0 : previous);
    } else if (code == 33) {
      repeat = 3 + bits.ReadBits(3);
    } else {
      repeat = 11 + bits.ReadBits(7);
    }
    // A run of zeros counts as the previous length too, so a following code 32 repeats 0.
    if (code >= 33) previous = 0;
    for (uint32_t k = 0; k < repeat && i < numSymbols; ++k) lengths[i++] = len;
  }
  ok = ok && !bits.PastEnd();
  // The instance data starts on the next byte boundary, and the caller goes on with this same
  // reader.
  bits.Align();
  ok = ok && table->Build(lengths, numSymbols);
  qk_free(lengths);
  return ok;
}

}  // namespace

int Jbig2TextRegionSegment::Decode(Jbig2Page* page) {
  int r = StartDecode(page);
  // A positive result means there is nothing left to do and is reported as success.
  if (r != 0) return r > 0 ? 0 : r;
  const uint8_t* d = data.bytes;
  uint32_t n = data.length;
  if (n < 19) return Fail();
  tFlags = static_cast<uint16_t>(Jbig2ReadU16(d, n, 17));
  Jbig2TextParams p;
  p.huffman = tFlags & 1;
  p.refine = (tFlags >> 1) & 1;
  p.logStrips = (tFlags >> 2) & 3;
  p.refCorner = (tFlags >> 4) & 3;
  p.transposed = (tFlags >> 6) & 1;
  p.combOp = (tFlags >> 7) & 3;
  p.defPixel = (tFlags >> 9) & 1;
  p.dsOffset = static_cast<int32_t>((tFlags >> 10) & 0x1F);
  // The field is a signed 5-bit number: 31 becomes -1 and 16 becomes -16.
  if (p.dsOffset > 15) p.dsOffset -= 32;
  p.rTemplate = (tFlags >> 15) & 1;
  uint32_t at = 19;
  if (p.huffman) {
    if (n <= 20) return Fail();
    huffFlags = static_cast<uint16_t>(Jbig2ReadU16(d, n, 19));
    at = 21;
  }
  if (p.refine && p.rTemplate == 0) {
    for (uint32_t i = 0; i < 4; ++i) rAt[i] = static_cast<int8_t>(Jbig2ReadU8(d, n, at + i));
    std::memcpy(p.rAt, rAt, 4);
    at += 4;
  }
  if (uint64_t{at} + 4 > n) return Fail();
  numInstances = Jbig2ReadU32(d, n, at);
  at += 4;
  p.numInstances = numInstances;
  QKArray<Jbig2SymbolDictionarySegment*> dicts;
  uint64_t numSymbols = 0;
  for (uint32_t i = 0; i < referred.count; ++i) {
    Jbig2Segment* s = context->FindSegment(referred[i]);
    if (!s || s->type != 0) continue;
    auto* dict = static_cast<Jbig2SymbolDictionarySegment*>(s);
    if (!dicts.Add(dict)) return Fail();
    numSymbols += dict->numExported;
  }
  if (dicts.count == 0 || numSymbols > 0xFFFFFFFFu) return Fail();
  p.numSymbols = static_cast<uint32_t>(numSymbols);
  p.symCodeLength = CodeLength(numSymbols);
  const uint32_t rows = VisibleRows(page, height);
  if (rows == 0) {
    DropData();
    return 0;
  }
  // Symbols are placed, not decoded in order: an immediate region needs only its part on the page.
  const uint32_t columns = VisibleColumns(page, width);
  if (columns == 0) {
    DropData();
    return 0;
  }
  bitmap.reset(Jbig2NewRegionBitmap(page, columns, rows));
  if (!bitmap) return Fail();
  bitmap->Fill(p.defPixel);
  p.page = page;
  if (p.huffman) {
    // Seven 2-bit selections in the slot order of p.tables. Value 3 takes the next custom table,
    // so the loop has to run in this order; -1 in the list below marks selections that have no
    // standard table.
    const uint32_t choice[7] = {huffFlags & 3u, (huffFlags >> 2) & 3u, (huffFlags >> 4) & 3u, (huffFlags >> 6) & 3u,
                                (huffFlags >> 8) & 3u, (huffFlags >> 10) & 3u, (huffFlags >> 12) & 3u};
    const int32_t standard[7][3] = {{5, 6, -1}, {7, 8, 9}, {10, 11, 12}, {13, 14, -1},
                                    {13, 14, -1}, {13, 14, -1}, {13, 14, -1}};
    for (int i = 0; i < 7; ++i) {
      if (choice[i] == 3) p.tables[i] = context->NextUserTable(this);
      else if (standard[i][choice[i]] < 0) return Fail();
      else p.tables[i] = context->GetStandardTable(static_cast<uint32_t>(standard[i][choice[i]]));
      if (!p.tables[i]) return Fail();
    }
    p.tables[7] = ((huffFlags >> 14) & 1) ? context->NextUserTable(this) : context->GetStandardTable(0);
    if (!p.tables[7]) return Fail();
  }
  if (at >= n) {
    r = -1;
  } else {
    const uint8_t* coded = d + at;
    uint32_t length = n - at;
    Jbig2BitReader bits(coded, length);
    Jbig2ArithDecoder arith(coded, length);
    TextLookup lookup{&dicts};
    if (p.huffman) {
      Jbig2PrefixCode ids;
      if (!ReadSymbolIdTable(bits, p.numSymbols, &ids)) {
        r = -1;
      } else {
        // ids lives only in this block, so the pointer is good for the call below and no longer.
        p.symbolIds = &ids;
        r = Jbig2DecodeTextInstances(p, LookupExported, &lookup, nullptr, nullptr, nullptr, &bits, coded, length,
                                     *bitmap);
      }
    } else {
      Jbig2TextContexts* cx = new (std::nothrow) Jbig2TextContexts;
      uint8_t* refine = p.refine ? static_cast<uint8_t*>(qk_calloc(kRefineContextSize[p.rTemplate])) : nullptr;
      if (!cx || (p.refine && !refine) || !cx->iaid.Init(p.symCodeLength)) {
        r = -1;
      } else {
        r = Jbig2DecodeTextInstances(p, LookupExported, &lookup, &arith, cx, refine, &bits, coded, length, *bitmap);
      }
      delete cx;
      qk_free(refine);
    }
  }
  // Runs even when decoding failed: instances placed before the error, or at least the default
  // pixels, still reach the page.
  if (Immediate()) ComposeInto(page, combineOp());
  DropData();
  return r;
}

int Jbig2TextRegionSegment::Encode(Jbig2Page* page) {
  if (done) return 0;
  done = true;
  Jbig2SymbolDictionarySegment* dict = nullptr;
  for (uint32_t i = 0; i < referred.count && !dict; ++i) {
    Jbig2Segment* s = context->FindSegment(referred[i]);
    if (s && s->type == 0) dict = static_cast<Jbig2SymbolDictionarySegment*>(s);
  }
  if (!dict) return -1;
  EncodeReferred(page);
  int r = Jbig2RegionSegment::Encode(page);
  if (r < 0) return r;
  // Clears refinement and sets the strip height to one row, so no T offset is written for an
  // instance and each change of t opens a new strip.
  tFlags = static_cast<uint16_t>(tFlags & ~(2u | 0xCu));
  bool ok = data.Append(static_cast<uint8_t>(tFlags >> 8)) && data.Append(static_cast<uint8_t>(tFlags));
  numInstances = instances.count;
  ok = Jbig2PutU32(data, numInstances) && ok;
  if (!ok) return kJbig2OutOfMemory;
  if (tFlags & 1) return 0;
  const uint32_t numSymbols = dict->symbols.count;
  Jbig2ArithEncoder encoder(data);
  Jbig2IntegerContext iadt, iafs, iads, iait;
  Jbig2SymbolIdContext iaid;
  if (!iaid.Init(CodeLength(numSymbols))) return kJbig2OutOfMemory;
  const int32_t dsOffset = [&] {
    int32_t v = (tFlags >> 10) & 0x1F;
    return v > 15 ? v - 32 : v;
  }();
  if (instances.count == 0) {
    // No strip at all: the decoder reads nothing for zero instances, one value keeps the data valid.
    iadt.Encode(encoder, 0);
  } else {
    // The decoder negates the first value, so the first strip delta is twice t. For t = 40 it goes
    // to -40, reads 80 and arrives at 40.
    int64_t stripT = -int64_t{instances[0].t};
    iadt.Encode(encoder, instances[0].t);
    int64_t firstS = 0, curS = 0;
    for (uint32_t i = 0; i < instances.count; ++i) {
      const Jbig2TextInstance& in = instances[i];
      // Only neighbours with equal t share a strip. The list is not sorted here, so a strip delta
      // may be negative.
      if (i == 0 || in.t != stripT) {
        if (i) iads.EncodeOob(encoder);
        iadt.Encode(encoder, static_cast<int32_t>(in.t - stripT));
        stripT = in.t;
        iafs.Encode(encoder, static_cast<int32_t>(in.s - firstS));
        firstS = curS = in.s;
      } else {
        // curS is the last column of the previous symbol. After one of width 10 at s = 20 it is
        // 29, so the next at s = 32 writes 3 when dsOffset is 0; the decoder adds dsOffset back.
        iads.Encode(encoder, static_cast<int32_t>(in.s - dsOffset - curS));
        curS = in.s;
      }
      iaid.Encode(encoder, in.id);
      // Must come before the ID is used as an index for the width.
      if (in.id >= numSymbols) return -1;
      curS += int64_t{dict->symbols[in.id]->width} - 1;
    }
    // The last strip needs its terminator as well, since the decoder leaves a strip only on OOB.
    iads.EncodeOob(encoder);
  }
  encoder.Flush();
  return encoder.outOfMemory() ? kJbig2OutOfMemory : 0;
}

}  // namespace qk::codecs
