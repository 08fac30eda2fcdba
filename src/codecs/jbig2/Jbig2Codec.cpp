/*
 * Takes in JBIG2 data in pieces of whatever size, sorts it into segments and pages and composes
 * page bitmaps; in the other direction it turns page bitmaps into a coded stream. For decoding,
 * AddData feeds a state machine that fills the context's segment list, CollectPages assigns the
 * segments to pages and settles the page sizes, and ComposePage decodes a page's segments in order
 * onto its bitmap. For encoding, AddPage collects bitmaps and Encode builds, codes and writes
 * their segments through a callback. The context owns segments and pages, while pages merely list
 * pointers to the shared segments.
 */
#include "codecs/jbig2/Jbig2Codec.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "codecs/jbig2/Jbig2Regions.h"
#include "qkcrt/QKMemory.h"

namespace qk::codecs {

namespace {

constexpr uint8_t kFileId[8] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A};

}  // namespace

// Being noexcept, this may return null, and the new expression then yields null without running
// the constructor. That is why the code here tests the result of new.
void* Jbig2Allocated::operator new(size_t size) noexcept { return qk_malloc(static_cast<int64_t>(size)); }
void Jbig2Allocated::operator delete(void* block) noexcept { qk_free(block); }

int Jbig2Log(Jbig2Context* context, int severity, int32_t segment, const char* format, ...) {
  (void)segment;
  if (context && context->logSink) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    context->logSink(context->logUser, severity, text);
  }
  // Fatal messages return -1 so that a caller can log and fail in one statement. This holds
  // without a log sink as well.
  return severity == kJbig2Fatal ? -1 : 0;
}

uint32_t Jbig2ReadU32(const uint8_t* data, uint32_t length, uint32_t at) {
  uint32_t v = 0;
  // Big-endian, with bytes past the end read as 0: 01 02 03 alone gives 0x01020300. The index is
  // widened so that a position near 2^32 cannot wrap back into the data.
  for (uint32_t i = 0; i < 4; ++i) v = (v << 8) | (uint64_t{at} + i < length ? data[at + i] : 0);
  return v;
}
uint32_t Jbig2ReadU16(const uint8_t* data, uint32_t length, uint32_t at) {
  return (Jbig2ReadU8(data, length, at) << 8) | Jbig2ReadU8(data, length, at + 1);
}
uint8_t Jbig2ReadU8(const uint8_t* data, uint32_t length, uint32_t at) { return at < length ? data[at] : 0; }
bool Jbig2PutU32(Jbig2ByteBuffer& out, uint32_t v) {
  bool ok = true;
  // Append stands before ok, so each byte is tried even after a failure and the result still
  // reports the failure.
  for (int s = 24; s >= 0; s -= 8) ok = out.Append(static_cast<uint8_t>(v >> s)) && ok;
  return ok;
}

// ---- segment base ----

uint32_t Jbig2Segment::ParseHeader(const uint8_t* b, uint32_t length) {
  // Returns the header's length, or 0 when it does not fit in the bytes at hand. The factory
  // passes that on as a need for more data, so no result here may depend on a partly read header.
  if (length < 6) return 0;
  number = Jbig2ReadU32(b, length, 0);
  flags = b[4] & 0xC0;
  type = b[4] & 0x3F;
  uint32_t at = 5;
  uint32_t count;
  // The top three bits hold a small count; the value 7 announces the long form, with a 29-bit
  // count in four bytes followed by one retention bit per reference and one for the segment
  // itself. Five references need 6 bits, hence one byte, and the references start at 10.
  if ((b[5] >> 5) != 7) {
    count = b[5] >> 5;
    at = 6;
  } else {
    if (length < 9) return 0;
    count = Jbig2ReadU32(b, length, 5) & 0x1FFFFFFF;
    if (count >= kMaxReferred) return 0;
    at = 9 + (count + 1 + 7) / 8;
  }
  if (count >= kMaxReferred) return 0;
  // References are as wide as this segment's own number requires, because a segment refers to
  // lower numbers: one byte up to 256, two up to 65536, four beyond.
  uint32_t size = number <= 256 ? 1 : number <= 65536 ? 2 : 4;
  uint32_t pageSize = (flags & 0x40) ? 4 : 1;
  // Summed in 64 bits and checked once for all remaining fields, which is why the loop below can
  // index b directly.
  uint64_t need = uint64_t{at} + uint64_t{count} * size + pageSize + 4;
  if (need > length) return 0;
  referred.count = 0;
  if (!referred.Reserve(count)) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t v = size == 1 ? b[at] : size == 2 ? Jbig2ReadU16(b, length, at) : Jbig2ReadU32(b, length, at);
    referred.Add(v);
    at += size;
  }
  pageAssociation = pageSize == 4 ? Jbig2ReadU32(b, length, at) : b[at];
  at += pageSize;
  dataLength = Jbig2ReadU32(b, length, at);
  return at + 4;
}

bool Jbig2Segment::WriteHeader(Jbig2ByteBuffer& out) const {
  bool ok = Jbig2PutU32(out, number);
  // The page field's width follows from the page number, not from the stored flags: page 300 sets
  // bit 0x40 and takes four bytes.
  bool longPage = pageAssociation >= 256;
  ok = out.Append(static_cast<uint8_t>((flags & 0x80) | (longPage ? 0x40 : 0) | type)) && ok;
  uint32_t count = referred.count;
  if (count <= 4) {
    ok = out.Append(static_cast<uint8_t>(count << 5)) && ok;
  } else {
    // The 7 in the top three bits marks the long count, and the retention bits after it are
    // written as zeros.
    ok = Jbig2PutU32(out, 0xE0000000u | count) && ok;
    for (uint32_t i = 0; i < (count + 1 + 7) / 8; ++i) ok = out.Append(0) && ok;
  }
  uint32_t size = number <= 256 ? 1 : number <= 65536 ? 2 : 4;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t v = referred[i];
    if (size == 4) ok = Jbig2PutU32(out, v) && ok;
    if (size == 2) ok = out.Append(static_cast<uint8_t>(v >> 8)) && out.Append(static_cast<uint8_t>(v)) && ok;
    if (size == 1) ok = out.Append(static_cast<uint8_t>(v)) && ok;
  }
  if (longPage) ok = Jbig2PutU32(out, pageAssociation) && ok;
  else ok = out.Append(static_cast<uint8_t>(pageAssociation)) && ok;
  // The length comes from the data collected so far, so a segment must be encoded before its
  // header is written.
  return Jbig2PutU32(out, data.length) && ok;
}

uint32_t Jbig2Segment::AppendData(const uint8_t* bytes, uint32_t n) {
  // The return value tells the caller how far to move on, and may be less than n: with 90 of 100
  // bytes present and 30 offered, 10 are taken and the rest belongs to what follows.
  uint32_t take = n;
  if (dataLength != kUnknownLength) {
    if (data.length >= dataLength) return 0;
    take = n < dataLength - data.length ? n : dataLength - data.length;
  }
  if (take == 0) return 0;
  if (uint64_t{data.length} + take > UINT32_MAX - 1 || !data.Reserve(data.length + take)) {
    // Without room the bytes are still taken, so the stream moves on; the segment will fail.
    failedData = true;
    if (dataLength != kUnknownLength) received += take;
    return take;
  }
  std::memcpy(data.bytes + data.length, bytes, take);
  data.length += take;
  return take;
}

bool Jbig2Segment::Complete() const {
  // An unknown length never counts as complete. For immediate generic regions Run waits until
  // FindGenericEnd has put a real length in its place.
  return dataLength != kUnknownLength && (failedData ? received + data.length >= dataLength : data.length >= dataLength);
}

int Jbig2Segment::Decode(Jbig2Page*) {
  // These checks are shared by the derived classes, which call this before they parse. An unknown
  // length is settled at what has arrived, and an empty segment fails.
  if (failedData) return -1;
  if (dataLength == kUnknownLength) dataLength = data.length;
  if (data.length == 0) return -1;
  if (dataLength >= 0x80000000u || dataLength > data.length) return -1;
  return 0;
}

void Jbig2Segment::DropData() {
  qk_free(data.bytes);
  data.bytes = nullptr;
  // Length and capacity go to zero with the pointer, so the buffer can be filled again or
  // destroyed later.
  data.length = data.capacity = 0;
}

int Jbig2Segment::DecodeReferred(Jbig2Page* page) {
  // Chains of references (and references that come back round) end at a fixed depth, so hostile
  // streams cannot exhaust the stack.
  constexpr uint32_t kMaxDepth = 64;
  if (context->decodeDepth >= kMaxDepth) return -1;
  ++context->decodeDepth;
  int result = 0;
  for (uint32_t i = 0; i < referred.count; ++i) {
    Jbig2Segment* s = context->FindSegment(referred[i]);
    // Each segment is tried once from here: repeated and circular references cost nothing more.
    if (!s || s == this || s->attempted) continue;
    s->attempted = true;
    int r = s->Decode(page);
    if (r < 0) {
      result = r;
      break;
    }
    result = r;
  }
  // Both ways out of the loop pass here, so the depth count is balanced after a failure too.
  --context->decodeDepth;
  return result;
}

int Jbig2Segment::EncodeReferred(Jbig2Page* page) {
  int result = 0;
  for (uint32_t i = 0; i < referred.count; ++i) {
    Jbig2Segment* s = context->FindSegment(referred[i]);
    if (!s || s == this) continue;
    int r = s->Encode(page);
    if (r < 0) return r;
    result = r;
  }
  return result;
}

Jbig2Segment* Jbig2MakeSegment(uint8_t type) {
  // Region types come in threes: intermediate, immediate and immediate lossless. Types without a
  // class of their own, such as 51 for the end of the file, get the base class, so their headers
  // and data are still read past correctly.
  switch (type) {
    case 0: return new Jbig2SymbolDictionarySegment;
    case 4: case 6: case 7: return new Jbig2TextRegionSegment;
    case 16: return new Jbig2PatternDictionarySegment;
    case 20: case 22: case 23: return new Jbig2HalftoneRegionSegment;
    case 36: case 38: case 39: return new Jbig2GenericRegionSegment;
    case 40: case 42: case 43: return new Jbig2RefinementRegionSegment;
    case 48: return new Jbig2PageInfoSegment;
    case 50: return new Jbig2EndOfStripeSegment;
    case 53: return new Jbig2CodeTablesSegment;
    default: return new Jbig2Segment;
  }
}

Jbig2Segment* Jbig2SegmentFactory(Jbig2Context* context, const uint8_t* bytes, uint32_t length, uint32_t* headerLength,
                                  bool* refused) {
  *refused = false;
  // The shortest header is 11 bytes: number 4, flags 1, count 1, page 1 and length 4. Null with
  // refused unset means that more bytes may help; with refused set, they will not.
  if (length < 11) return nullptr;
  uint8_t type = bytes[4] & 0x3F;
  Jbig2Log(context, kJbig2Info, -1, "new segment: code: %.2d", type);
  // Tested ahead of ParseHeader, whose 0 for an excessive count would look like a header still
  // incomplete and keep Run waiting.
  if ((bytes[5] >> 5) == 7 && length >= 9 && (Jbig2ReadU32(bytes, length, 5) & 0x1FFFFFFF) >= Jbig2Segment::kMaxReferred) {
    *refused = true;
    return nullptr;
  }
  Jbig2Segment* s = Jbig2MakeSegment(type);
  if (!s) {
    *refused = true;
    return nullptr;
  }
  uint32_t n = s->ParseHeader(bytes, length);
  if (n == 0) {
    delete s;
    return nullptr;
  }
  s->context = context;
  *headerLength = n;
  return s;
}

// ---- simple segments ----

int Jbig2PageInfoSegment::Decode(Jbig2Page* page) {
  // Both ReadPageInfo and the loop in Compose come here. A second pass would find the data
  // dropped, and must not put back a height that has since been worked out from the stripes.
  if (done) return 0;
  int r = Jbig2Segment::Decode(page);
  if (r < 0) return r;
  const uint8_t* d = data.bytes;
  uint32_t n = data.length;
  page->width = Jbig2ReadU32(d, n, 0);
  page->height = Jbig2ReadU32(d, n, 4);
  page->xResolution = Jbig2ReadU32(d, n, 8);
  page->yResolution = Jbig2ReadU32(d, n, 12);
  page->flags = Jbig2ReadU8(d, n, 16);
  uint32_t striping = Jbig2ReadU16(d, n, 17);
  page->informationSeen = 1;
  // Flags of 0x4C, for example, give default pixel 1, default operator 1 and the override bit set.
  page->defaultPixel = (page->flags >> 2) & 1;
  page->defaultOp = (page->flags >> 3) & 3;
  page->opOverridden = (page->flags >> 6) & 1;
  page->striped = (striping & 0x8000) ? 1 : 0;
  // The top bit says striped and the other 15 give the largest stripe: 0x8080 means stripes of up
  // to 128 rows.
  page->maxStripeSize = (striping & 0x8000) ? static_cast<uint16_t>(striping & 0x7FFF) : 0;
  // A height not known in advance can be learned only from end-of-stripe segments, so such a page
  // is striped whatever the striping field says.
  if (page->height == 0xFFFFFFFF) page->striped = 1;
  done = true;
  DropData();
  return 0;
}

int Jbig2PageInfoSegment::Encode(Jbig2Page* page) {
  if (done) return 0;
  bool ok = Jbig2PutU32(data, page->width) && Jbig2PutU32(data, page->height) && Jbig2PutU32(data, page->xResolution) &&
            Jbig2PutU32(data, page->yResolution) && data.Append(page->flags);
  // A striped page without a maximum stripe size is written as unstriped.
  uint32_t striping = page->striped && page->maxStripeSize ? 0x8000u | page->maxStripeSize : 0;
  ok = ok && data.Append(static_cast<uint8_t>(striping >> 8)) && data.Append(static_cast<uint8_t>(striping));
  done = true;
  return ok ? 0 : kJbig2OutOfMemory;
}

int Jbig2EndOfStripeSegment::Decode(Jbig2Page* page) {
  int r = Jbig2Segment::Decode(page);
  if (r < 0) return r;
  const uint32_t endRow = Jbig2ReadU32(data.bytes, data.length, 0);
  // Any row a page bitmap can have; past it the height (end row + 1) could never be made, and near
  // 2^32 it would wrap or read as unknown.
  if (endRow >= MonoBitmap::kMaxHeight) return -1;
  // Keeps the largest end row. ReadPageInfo later adds one to it, so decoding the same stripe
  // again from Compose changes nothing.
  if (endRow > page->height) page->height = endRow;
  return 0;
}

int Jbig2RegionSegment::Decode(Jbig2Page* page) {
  int r = Jbig2Segment::Decode(page);
  if (r < 0) return r;
  const uint8_t* d = data.bytes;
  uint32_t n = data.length;
  width = Jbig2ReadU32(d, n, 0);
  height = Jbig2ReadU32(d, n, 4);
  // The position is signed: a region may begin left of or above the page.
  x = static_cast<int32_t>(Jbig2ReadU32(d, n, 8));
  y = static_cast<int32_t>(Jbig2ReadU32(d, n, 12));
  regionFlags = Jbig2ReadU8(d, n, 16);
  return 0;
}

int Jbig2RegionSegment::StartDecode(Jbig2Page* page) {
  // Three results steer the derived decoders: 1 for work already done, negative for failure, 0 to
  // go on.
  if (done) return 1;
  // Qualified so that the region header is parsed here; a virtual call would lead back into the
  // derived decoder that called.
  int r = Jbig2RegionSegment::Decode(page);
  if (r < 0) return r;
  // Dictionaries and regions this one refers to must be decoded first. The result is not looked
  // at, so a failed reference does not by itself end the region.
  DecodeReferred(page);
  done = true;
  return 0;
}

int Jbig2RegionSegment::Encode(Jbig2Page*) {
  bool ok = Jbig2PutU32(data, width) && Jbig2PutU32(data, height) && Jbig2PutU32(data, static_cast<uint32_t>(x)) &&
            Jbig2PutU32(data, static_cast<uint32_t>(y)) && data.Append(regionFlags);
  return ok ? 0 : kJbig2OutOfMemory;
}

uint32_t Jbig2RegionSegment::VisibleRows(const Jbig2Page* page, uint32_t rows) const {
  // Only an immediate region drawn on an existing page bitmap can be cut short; an intermediate
  // one may be needed in full by the segment that refers to it.
  if (!Immediate() || !page || !page->bitmap || !page->bitmap->pixels) return rows;
  const int64_t below = int64_t{page->bitmap->height} - y;
  if (below <= 0 || x >= static_cast<int64_t>(page->bitmap->width)) return 0;
  // On a page 100 rows high, a region of 50 rows at y 90 has 10 visible rows; at y -20 all 50
  // count, because the rows above the page must still be decoded to reach the others.
  return below < rows ? static_cast<uint32_t>(below) : rows;
}

uint32_t Jbig2RegionSegment::VisibleColumns(const Jbig2Page* page, uint32_t columns) const {
  if (!Immediate() || !page || !page->bitmap || !page->bitmap->pixels) return columns;
  // A negative x enlarges this, so columns left of the page are counted in: x -8 on a page 100
  // wide gives 108.
  const int64_t right = int64_t{page->bitmap->width} - x;
  if (right <= 0) return 0;
  return right < columns ? static_cast<uint32_t>(right) : columns;
}

void Jbig2RegionSegment::ComposeInto(Jbig2Page* page, uint32_t op) {
  if (!page || !bitmap || !bitmap->pixels) return;
  if (page->bitmap && page->bitmap->pixels) {
    page->bitmap->Compose(*bitmap, x, y, static_cast<int32_t>(bitmap->width), static_cast<int32_t>(bitmap->height), 0,
                          0, op);
  }
  // Kept, every region of a page would stay in memory till the end.
  bitmap.reset();
}

MonoBitmap* Jbig2NewRegionBitmap(Jbig2Page* page, uint32_t width, uint32_t height) {
  // A limit of 0 means none. The flag, unlike a null result, tells Compose that size and not
  // memory was the reason, and ends its loop. The product is formed in 64 bits to keep it from
  // wrapping.
  if (page && page->regionLimit && uint64_t{width} * height > page->regionLimit) {
    page->regionRefused = true;
    return nullptr;
  }
  MonoBitmap* b = new MonoBitmap(width, height);
  if (b && !b->pixels) {
    delete b;
    return nullptr;
  }
  return b;
}

// ---- pages ----

int Jbig2Page::ReadPageInfo() {
  // Known dimensions are final, so repeated calls cost nothing.
  if (width && height && height != 0xFFFFFFFF) return 0;
  Jbig2Segment* info = nullptr;
  for (uint32_t i = 0; i < segments.count && !info; ++i)
    if (segments[i]->type == 48) info = segments[i];
  if (!info) return -1;
  info->Decode(this);
  if (width == 0 || height == 0) return -1;
  if (height != 0xFFFFFFFF) return 0;
  // Stripes can only raise the height, so it starts from 0 and not from the unknown marker, which
  // no end row would exceed. End rows 99 and 199 leave 199, and the final height is 200.
  height = 0;
  bool ended = false;  // end row 0 is a page of one row
  for (uint32_t i = 0; i < segments.count; ++i) {
    if (segments[i]->type != 50) continue;
    int r = segments[i]->Decode(this);
    if (r != 0) {
      // Puts the unknown marker back, so that a later call does not take a partial height for a
      // real one.
      height = 0xFFFFFFFF;
      return r;
    }
    ended = true;
  }
  if (ended) {
    height += 1;
    return 0;
  }
  height = 0xFFFFFFFF;
  return -1;
}

bool Jbig2Page::PrepareBitmap(uint64_t maxPixels) {
  if (!width) return false;
  if (!bitmap) {
    // Weighed at the size the bitmap is made at: a striped page's height is its stripes' by now.
    if (maxPixels && uint64_t{width} * height > maxPixels) return false;
    bitmap.reset(new MonoBitmap(width, height));
    // The background has to be in place before the first region is combined with it.
    if (bitmap && bitmap->pixels) bitmap->Fill(defaultPixel);
  }
  return bitmap && bitmap->pixels;
}

int Jbig2Page::Compose(uint64_t maxPixels) {
  // A refusal sticks to the page: later calls return the same code without decoding again.
  if (regionRefused) return kJbig2TooLarge;
  if (width == 0 || height == 0 || height == 0xFFFFFFFF) {
    if (ReadPageInfo() != 0) return -1;
  }
  if (!bitmap && !PrepareBitmap(maxPixels)) return -1;
  if (!bitmap->pixels) return -1;
  // Twice the page and 4 MB: a region may hang off the page, an intermediate one be refined to the
  // page's size, a symbol be as large as the page. The page itself is bounded by maxPixels, a striped
  // page of unknown height at its stripes' height.
  regionLimit = 2 * uint64_t{bitmap->width} * bitmap->height + (uint64_t{1} << 25);
  // Results of single segments are ignored, so a damaged one costs its own region and not the
  // page. An oversized region stops the loop and discards the bitmap.
  for (uint32_t i = 0; i < segments.count && !regionRefused; ++i) segments[i]->Decode(this);
  if (regionRefused) {
    bitmap.reset();
    return kJbig2TooLarge;
  }
  return 0;
}

// ---- context ----

Jbig2Context::~Jbig2Context() {
  qk_free(input);
  for (Jbig2HuffmanTable*& t : standardTables) delete t;
  // Segments are deleted through this list alone, as the pages hold the same pointers. The globals
  // context belongs to another codec and is left alone.
  for (uint32_t i = 0; i < segments.count; ++i) delete segments[i];
  for (uint32_t i = 0; i < pages.count; ++i) delete pages[i];
}

Jbig2Segment* Jbig2Context::FindSegment(uint32_t wanted) const {
  // A chain of globals is walked with a bound, so contexts that name each other cannot loop.
  const Jbig2Context* c = this;
  // The context's own segments come first, so a number used in both places resolves to the local
  // segment.
  for (int depth = 0; c && depth < 16; ++depth, c = c->globals)
    for (uint32_t i = 0; i < c->segments.count; ++i)
      if (c->segments[i]->number == wanted) return c->segments[i];
  return nullptr;
}

Jbig2Page* Jbig2Context::FindPage(uint32_t wanted) const {
  for (uint32_t i = 0; i < pages.count; ++i)
    if (pages[i]->number == wanted) return pages[i];
  return nullptr;
}

const Jbig2HuffmanTable* Jbig2Context::GetStandardTable(uint32_t index) {
  // There are fifteen tables, each built at its first use. A table is stored only once its build
  // has succeeded, so a failed attempt can be repeated.
  if (index > 14) return nullptr;
  if (!standardTables[index]) {
    Jbig2HuffmanTable* t = new (std::nothrow) Jbig2HuffmanTable;
    if (!t) return nullptr;
    if (!t->Build(*Jbig2StandardTableLines(index))) {
      delete t;
      return nullptr;
    }
    standardTables[index] = t;
  }
  return standardTables[index];
}

const Jbig2HuffmanTable* Jbig2Context::NextUserTable(Jbig2Segment* user) {
  uint32_t ordinal = 0;
  for (uint32_t i = 0; i < user->referred.count; ++i) {
    Jbig2Segment* s = FindSegment(user->referred[i]);
    if (!s || s->type != 53) continue;
    // Custom tables are handed out in the order of the references. The count of those taken lives
    // in the segment, so its first call gets the first table, the next call the second, and null
    // follows when they run out.
    if (ordinal++ == user->userTablesTaken) {
      ++user->userTablesTaken;
      return &static_cast<Jbig2CodeTablesSegment*>(s)->table;
    }
  }
  return nullptr;
}

int Jbig2Context::AddSegment(Jbig2Segment* segment, uint8_t segmentType, uint32_t pageNumber) {
  if (!segment) return -1;
  segment->pageAssociation = pageNumber;
  segment->context = this;
  segment->type = segmentType;
  if (!segments.Add(segment)) {
    // The segment is taken over from the caller even when adding it fails. Once it is in the list
    // the context deletes it, so the failure further down must not.
    delete segment;
    return -1;
  }
  // Numbers follow the position in the list, starting at 1, which is the order in which Encode
  // writes the segments.
  segment->number = segments.count;
  if (pageNumber) {
    Jbig2Page* page = FindPage(pageNumber);
    if (page && !page->segments.Add(segment)) return -1;
  }
  return 0;
}

int Jbig2Context::AddData(const uint8_t* bytes, uint32_t length) {
  if (failed) return -1;
  if (length) {
    uint32_t unparsed = filled - consumed;
    // Keeping the total below 2^31 means that doubling the capacity stops at 2^31 at most and
    // still fits 32 bits.
    if (uint64_t{unparsed} + length > 0x7FFFFFFF) return -1;
    if (!input) {
      uint32_t cap = 2048;
      while (cap < length) cap *= 2;
      input = static_cast<uint8_t*>(qk_malloc(cap));
      if (!input) return -1;
      inputCapacity = cap;
    } else {
      if (consumed) {
        // Parsed bytes are moved out before the buffer grows: with 3000 filled and 2900 consumed,
        // 100 bytes slide to the front. The ranges may overlap, hence memmove.
        std::memmove(input, input + consumed, unparsed);
        filled = unparsed;
        consumed = 0;
      }
      uint64_t cap = inputCapacity;
      while (cap < uint64_t{unparsed} + length) cap *= 2;
      if (cap != inputCapacity) {
        void* grown = qk_realloc_keep(input, static_cast<int64_t>(cap));
        if (!grown) return -1;
        input = static_cast<uint8_t*>(grown);
        inputCapacity = static_cast<uint32_t>(cap);
      }
    }
    std::memcpy(input + filled, bytes, length);
    filled += length;
  }
  // Runs even for an empty piece, which lets a caller ask whether the end has been reached.
  return Run();
}

// An immediate generic region of unknown length ends with a marker and its row count (T.88 7.2.7):
// 0xFF 0xAC after arithmetic data, 0x00 0x00 after MMR data. The scan resumes where it stopped.
bool Jbig2Context::FindGenericEnd(Jbig2Segment* s, const uint8_t* p, uint32_t avail) {
  if (avail < 19) return false;
  bool mmr = p[17] & 1;
  // Skips the region header, the flags byte and the adaptive template pixels, eight bytes for
  // template 0 and two for the others, since their values could look like the end marker.
  uint32_t first = 18 + (mmr ? 0 : ((p[17] >> 1) & 3) == 0 ? 8 : 2);
  uint32_t i = s->scanFrom > first ? s->scanFrom : first;
  for (; i + 1 < avail; ++i) {
    bool end = mmr ? (p[i] == 0 && p[i + 1] == 0) : (p[i] == 0xFF && p[i + 1] == 0xAC);
    if (end) {
      // Two bytes of marker and four of row count belong to the segment: a marker at 100 makes the
      // length 106.
      s->dataLength = i + 2 + 4;
      return true;
    }
  }
  // The last byte is looked at again next time, because it may be the first half of a marker split
  // between two pieces. The offset stays valid because Run consumes nothing of the segment until
  // the end is found.
  s->scanFrom = i;
  return false;
}

int Jbig2Context::Run() {
  // State 0 is the file header. States 1 and 2 alternate between a segment's header and its data
  // in sequential streams; 3 reads all headers and 4 then all data in random-access files; 5 is
  // the end. Returns 0 when more bytes are wanted, 1 at the end and a negative value on failure. A
  // state consumes its header only when it is whole, so it can simply be entered again.
  for (;;) {
    const uint8_t* p = input + consumed;
    uint32_t avail = filled - consumed;
    switch (state) {
      case 0: {
        if (avail < 9) return 0;
        if (std::memcmp(p, kFileId, 8) != 0) {
          failed = true;
          return Jbig2Log(this, kJbig2Fatal, -1, "Not a JBIG2 file header");
        }
        uint8_t f = p[8];
        if (f > 3) Jbig2Log(this, kJbig2Warning, -1, "reserved bits (2-7) of file header flags are not zero (0x%02x)", f);
        // With bit 1 clear a page count follows the flags, making the header 13 bytes instead of
        // 9.
        if (!(f & 2)) {
          if (avail < 13) return 0;
          uint32_t count = Jbig2ReadU32(p, avail, 9);
          // Room for the pages is only a hint; a huge count reserves nothing.
          if (count <= 65536) pages.Reserve(count);
          if (count == 1) Jbig2Log(this, kJbig2Info, -1, "file header indicates a single page document");
          else Jbig2Log(this, kJbig2Info, -1, "file header indicates a %d page document", static_cast<int>(count));
          consumed += 13;
        } else {
          consumed += 9;
        }
        fileFlags = f;
        if (f & 1) Jbig2Log(this, kJbig2Debug, -1, "file header indicates sequential organization");
        else Jbig2Log(this, kJbig2Debug, -1, "file header indicates random-access organization");
        state = (f & 1) ? 1 : 3;
        continue;
      }
      case 1:
      case 3: {
        // A refused header cannot be stepped over, since its length is unknown. Parsing stops
        // there for good, and the segments already read remain usable.
        if (stalled) return 0;
        uint32_t headerLength = 0;
        bool refused = false;
        Jbig2Segment* s = Jbig2SegmentFactory(this, p, avail, &headerLength, &refused);
        if (!s) {
          if (refused) stalled = true;
          return 0;
        }
        if (!segments.Add(s)) {
          delete s;
          return -1;
        }
        consumed += headerLength;
        if (state == 1) {
          currentData = segments.count - 1;
          state = 2;
        } else if (s->type == 51) {
          // In random-access files the end-of-file segment closes the list of headers, and the
          // data follows in the same order from the first segment on.
          currentData = 0;
          state = 4;
        }
        continue;
      }
      case 2:
      case 4: {
        if (state == 4) {
          while (currentData < segments.count && segments[currentData]->Complete()) ++currentData;
          if (currentData >= segments.count) {
            state = 5;
            continue;
          }
        }
        Jbig2Segment* s = segments[currentData];
        if (s->dataLength == Jbig2Segment::kUnknownLength && (s->type == 38 || s->type == 39) &&
            !FindGenericEnd(s, p, avail))
          return 0;
        if (!s->Complete()) {
          // Checked after completeness, so a segment with no data passes even when the input is
          // used up.
          if (avail == 0) return 0;
          consumed += s->AppendData(p, avail);
          if (!s->Complete()) return 0;
        }
        ++currentData;
        if (state == 2) state = 1;
        continue;
      }
      default:
        if (avail) {
          Jbig2Log(this, kJbig2Warning, -1, "Garbage beyond end of file");
          // Swallowed so that trailing bytes do not pile up in the input buffer.
          consumed = filled;
        }
        return 1;
    }
  }
}

int Jbig2Context::CollectPages() {
  for (uint32_t i = 0; i < segments.count; ++i) {
    Jbig2Segment* s = segments[i];
    // Page 0 marks segments that belong to no single page; they are reached through references
    // instead.
    if (!s->pageAssociation) continue;
    Jbig2Page* page = FindPage(s->pageAssociation);
    if (!page) {
      page = new Jbig2Page;
      if (!page) return -1;
      page->number = s->pageAssociation;
      if (!pages.Add(page)) {
        delete page;
        return -1;
      }
    }
    // Appends without looking for earlier entries, so the pages should be collected once, after
    // the last data is in.
    if (!page->segments.Add(s)) return -1;
  }
  for (uint32_t i = 0; i < pages.count; ++i)
    if (pages[i]->ReadPageInfo() != 0) return -1;
  return 0;
}

// ---- codec ----

Jbig2Codec::~Jbig2Codec() { delete context; }

int32_t Jbig2Codec::CreateDecoder(uint32_t options, Jbig2Codec* globalsCodec, int32_t value1, int32_t value2,
                                  void* pointer) {
  delete context;
  mode = 0;
  context = new Jbig2Context;
  if (!context) return -1;
  context->callerValue1 = value1;
  context->callerValue2 = value2;
  context->callerPointer = pointer;
  context->options = options;
  // Embedded streams have no file header and begin directly with a segment header.
  context->state = (options & kJbig2EmbeddedSegments) ? 1 : 0;
  // Borrowed, not owned: the globals codec has to keep its context for as long as this one looks
  // up segments.
  context->globals = globalsCodec ? globalsCodec->context : nullptr;
  mode |= 1;
  return 0;
}

int32_t Jbig2Codec::CreateEncoder(uint32_t options) {
  delete context;
  mode = 0;
  context = new Jbig2Context;
  if (!context) return -1;
  context->options = options;
  mode |= 2;
  return 0;
}

int32_t Jbig2Codec::AddData(const uint8_t* bytes, uint32_t length) {
  if (!Decoding()) return -1;
  return context->AddData(bytes, length);
}

int32_t Jbig2Codec::CollectPages() {
  if (!Decoding()) return -1;
  return context->CollectPages();
}

int32_t Jbig2Codec::GetPageCount() {
  if (!Decoding()) return -1;
  Jbig2Context& c = *context;
  // Before CollectPages has run, pages are made from the page information segments alone, one for
  // each page number. They have no segments or dimensions yet; CollectPages finds them by number
  // and fills them.
  if (c.pages.count == 0) {
    uint32_t infos = 0, largest = 0;
    for (uint32_t i = 0; i < c.segments.count; ++i) {
      if (c.segments[i]->type == 48) ++infos;
      if (c.segments[i]->pageAssociation > largest) largest = c.segments[i]->pageAssociation;
    }
    if (infos == 0 && largest == 0) return 0;
    c.pages.Reserve(infos);
    for (uint32_t i = 0; i < c.segments.count; ++i) {
      Jbig2Segment* s = c.segments[i];
      if (s->type != 48 || s->pageAssociation == 0 || c.FindPage(s->pageAssociation)) continue;
      Jbig2Page* page = new Jbig2Page;
      if (!page) return -1;
      page->number = s->pageAssociation;
      if (!c.pages.Add(page)) {
        delete page;
        return -1;
      }
    }
  }
  return static_cast<int32_t>(c.pages.count);
}

Jbig2Page* Jbig2Codec::PageAt(uint32_t index) const {
  if (!context || index == UINT32_MAX) return nullptr;
  // Indexes count from 0 and page numbers from 1, and the search goes by number: in a file with
  // pages 1 and 3, index 2 finds page 3 and index 1 finds nothing. The largest index is excluded
  // because adding one would wrap to 0.
  return context->FindPage(index + 1);
}

int32_t Jbig2Codec::GetPageInfo(uint32_t index, uint32_t* width, uint32_t* height, uint32_t* xRes, uint32_t* yRes) {
  if (!Decoding()) return -1;
  Jbig2Page* page = PageAt(index);
  if (!page) return kJbig2InvalidPage;
  if (width) *width = page->width;
  if (height) *height = page->height;
  if (xRes) *xRes = page->xResolution;
  if (yRes) *yRes = page->yResolution;
  return 0;
}

uint64_t Jbig2PageLimit(uint32_t declaredWidth, uint32_t declaredHeight) {
  constexpr uint64_t kAlwaysPixels = uint64_t{1} << 25;      // 4 MB of page bitmap
  constexpr uint64_t kUndeclaredPixels = uint64_t{1} << 30;  // 128 MB
  constexpr uint64_t kMostPixels = uint64_t{1} << 32;        // 512 MB
  constexpr uint64_t kSlack = 4;
  if (declaredWidth == 0 || declaredHeight == 0 || declaredWidth > MonoBitmap::kMaxWidth ||
      declaredHeight > MonoBitmap::kMaxHeight)
    return kUndeclaredPixels;
  // Four times the declared area, held between 2^25 and 2^32 pixels. With sides the bitmap class
  // accepts, 1000 by 1000 gives 4000000 and is raised to 33554432; missing or excessive dimensions
  // have taken the fixed 2^30 above.
  const uint64_t nearImage = std::min(kSlack * declaredWidth * declaredHeight, kMostPixels);
  return std::max(kAlwaysPixels, nearImage);
}

void Jbig2Codec::SetPageLimit(uint64_t pixels) {
  // The limit lives in the context, so it is set after CreateDecoder; a new context does not
  // inherit it.
  if (context) context->maxPagePixels = pixels;
}

int32_t Jbig2Codec::ComposePage(uint32_t index) {
  if (!Decoding()) return -1;
  Jbig2Page* page = PageAt(index);
  // A missing page is no error here, so a result of 0 does not promise a bitmap and the caller has
  // to check for one.
  if (!page) return 0;
  const int32_t r = page->Compose(context->maxPagePixels);
  if (r == kJbig2TooLarge)
    Jbig2Log(context, kJbig2Warning, -1, "page %u: a region bitmap passes %llu pixels", page->number,
             static_cast<unsigned long long>(page->regionLimit));
  return r;
}

const uint8_t* Jbig2Codec::GetPageBits(uint32_t index) {
  const MonoBitmap* b = GetPageBitmap(index);
  return b ? b->pixels : nullptr;
}

const MonoBitmap* Jbig2Codec::GetPageBitmap(uint32_t index) {
  if (!context) return nullptr;
  Jbig2Page* page = PageAt(index);
  return page && page->bitmap ? page->bitmap.get() : nullptr;
}

MonoBitmap* Jbig2Codec::TakePageBitmap(uint32_t index) {
  if (!context) return nullptr;
  Jbig2Page* page = PageAt(index);
  // Ownership passes to the caller, and the page is left without a bitmap. GetPageBitmap, by
  // contrast, lends a pointer that the page still owns.
  return page ? page->bitmap.release() : nullptr;
}

int32_t Jbig2Codec::AddPage(const MonoBitmap& bitmap) {
  if (!Encoding()) return -1;
  Jbig2Page* page = new Jbig2Page;
  if (!page) return -1;
  if (page->SetBitmap(bitmap) != 0 || !context->pages.Add(page)) {
    delete page;
    return -1;
  }
  // Numbered after it joins the list, so the first page is 1, as PageAt expects.
  page->number = context->pages.count;
  return 0;
}

int32_t Jbig2Codec::Encode(Jbig2OutputCallback callback, void* user, uint32_t flags) {
  if (!Encoding()) return -1;
  Jbig2Context& c = *context;
  int32_t status = 0;
  // All pages are built before the first is encoded, and all are encoded before anything is
  // written, because each segment header states the length of its finished data.
  for (uint32_t i = 0; i < c.pages.count; ++i) {
    status = c.pages[i]->BuildSegments(&c, c.options);
    if (status < 0) return status;
  }
  for (uint32_t i = 0; i < c.pages.count; ++i) {
    status = c.pages[i]->EncodeSegments();
    if (status < 0) return status;
  }
  if (flags & kJbig2EncodeEndOfFile) {
    if (c.AddSegment(new Jbig2Segment, 51, 0) != 0) return -1;
  }
  uint64_t written = 0;
  if (flags & kJbig2EncodeFileHeader) {
    uint8_t header[13];
    std::memcpy(header, kFileId, 8);
    // Bit 1 stays clear, which tells a reader that the page count follows in the next four bytes,
    // most significant first.
    header[8] = (flags & kJbig2EncodeSequential) ? 1 : 0;
    uint32_t n = c.pages.count;
    for (int i = 0; i < 4; ++i) header[9 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    status = callback(header, 13, &written, user);
    if (status < 0) return status;
  }
  Jbig2ByteBuffer scratch;
  if (!scratch.Reserve(8192)) return kJbig2OutOfMemory;
  auto writeHeader = [&](Jbig2Segment* s) -> int32_t {
    // Clear keeps the memory, so one block serves the headers of all segments.
    scratch.Clear();
    if (!s->WriteHeader(scratch)) return kJbig2OutOfMemory;
    return callback(scratch.bytes, scratch.length, &written, user);
  };
  bool sequential = (flags & kJbig2EncodeSequential) != 0;
  for (uint32_t i = 0; i < c.segments.count; ++i) {
    Jbig2Segment* s = c.segments[i];
    status = writeHeader(s);
    if (status < 0) return status;
    // Sequential output puts each segment's data right after its header; otherwise all headers
    // come first and the data follows in the same order, the two layouts that Run reads.
    if (sequential && s->data.length) {
      status = callback(s->data.bytes, s->data.length, &written, user);
      if (status < 0) return status;
    }
  }
  if (!sequential) {
    for (uint32_t i = 0; i < c.segments.count; ++i) {
      Jbig2Segment* s = c.segments[i];
      if (!s->data.length) continue;
      status = callback(s->data.bytes, s->data.length, &written, user);
      if (status < 0) return status;
    }
  }
  return status;
}

}  // namespace qk::codecs
