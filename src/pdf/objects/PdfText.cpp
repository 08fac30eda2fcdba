/*
 * Converts PDF string bytes to UTF-16 and back. Decoding looks for a byte order mark first, then
 * uses a table column, UTF-8 or the ANSI code page, as the caller's encoding asks. Storing text
 * prefers one byte per character and falls back to big-endian UTF-16 with a mark. The one-byte
 * route needs a reverse map, which is derived from the same table on first use, shared by the
 * whole process, built under a lock and afterwards read without it.
 */
#include "pdf/objects/PdfText.h"

#include <atomic>
#include <cstring>
#include <string>

#include "platform/LocaleText.h"
#include "qkcrt/QKArray.h"
#include "qkcrt/QKCriticalSection.h"
#include "qkcrt/QKMemory.h"
#include "qkcrt/QKString.h"

namespace qk::pdf {

// A row is a byte value and a column an encoding. Decoding indexes it directly, and the reverse
// map is computed from its kPdfDocEncoding column, so an edit there changes both directions.
const uint16_t kPdfTextEncodingTable[256][6] = {
#include "data/text_encodings.inc"
};

// ---- PdfStringData

bool PdfStringData::Resize(int64_t newLength) {
  // The limit leaves room for the terminator, so n + 1 still fits 32 bits.
  if (newLength < 0 || newLength > INT32_MAX - 1) return false;
  if (newLength == 0) {
    Free();
    return true;
  }
  const auto n = static_cast<int32_t>(newLength);
  // capacity does not count the terminator byte. Shrinking keeps the block, and if growing fails,
  // the old bytes and length stay valid.
  if (bytes == nullptr || n > capacity) {
    auto* block = static_cast<uint8_t*>(qk_realloc(bytes, int64_t(n) + 1));
    if (!block) return false;
    bytes = block;
    capacity = n;
  }
  // Added bytes are zeroed so that a longer string never exposes uninitialised memory.
  if (n > length) std::memset(bytes + length, 0, static_cast<size_t>(n - length));
  bytes[n] = 0;
  length = n;
  return true;
}

void PdfStringData::Free() {
  qk_free(bytes);
  bytes = nullptr;
  length = 0;
  capacity = 0;
}

bool PdfStringData::SetBytes(const void* data, int64_t count) {
  if (count < 0) return false;
  const auto* source = static_cast<const uint8_t*>(data);
  // Growing first could move the block and leave source dangling, so an overlapping source is
  // handled separately. With length 10, source at bytes + 4 and count 6, the six bytes move to the
  // front and the length becomes 6; a count of 7 is refused.
  if (count > 0 && bytes && source >= bytes && source <= bytes + length) {
    // A part of our own bytes: move it to the front first, then shorten (which keeps the block).
    if (count > bytes + length - source) return false;
    std::memmove(bytes, source, static_cast<size_t>(count));
    return Resize(count);
  }
  if (!Resize(count)) return false;
  if (count > 0) std::memcpy(bytes, data, static_cast<size_t>(count));
  return true;
}

bool PdfStringData::SetText(const char16_t* text, int64_t count) {
  if (!text) count = 0;
  if (count < 0) count = static_cast<int64_t>(std::char_traits<char16_t>::length(text));
  // A mark in the input is dropped, because the UTF-16 path writes its own and the one-byte path
  // needs none.
  if (count > 0 && text[0] == 0xFEFF) {
    ++text;
    --count;
  }
  if (count == 0) {
    Free();
    flags = 0;
    return true;
  }
  // A null output makes this a dry run, so the stored bytes are untouched until the whole text is
  // known to be encodable.
  if (PdfDocEncodingReverseMap::Encode(text, count, nullptr)) {
    uint8_t head[3];
    const int64_t headCount = count < 3 ? count : 3;
    PdfDocEncodingReverseMap::Encode(text, headCount, head);
    // Text whose encoded bytes look like a mark would be decoded wrongly later. U+00FE U+00FF, for
    // instance, encodes as FE FF, so it takes the UTF-16 path instead.
    if (!StartsLikeByteOrderMark(head, headCount)) {
      if (!Resize(count)) return false;
      PdfDocEncodingReverseMap::Encode(text, count, bytes);
      return true;
    }
  }
  // The decoder treats a leading ESC as a language escape and drops it. Writing it twice lets one
  // survive the round trip.
  const int64_t escape = text[0] == 0x1B ? 1 : 0;
  // 2 bytes per unit plus the mark (and the doubled escape) must fit the 32-bit length.
  if (count > (INT32_MAX - 5) / 2) return false;
  // At the largest allowed count, 1073741821, with an escape this asks for 2147483646 bytes,
  // exactly the most Resize accepts.
  if (!Resize(2 * (count + escape) + 2)) return false;
  bytes[0] = 0xFE;
  bytes[1] = 0xFF;
  uint8_t* w = bytes + 2;
  if (escape) {
    *w++ = 0x00;
    *w++ = 0x1B;
  }
  for (int64_t i = 0; i < count; ++i) {
    *w++ = static_cast<uint8_t>(text[i] >> 8);
    *w++ = static_cast<uint8_t>(text[i] & 0xFF);
  }
  return true;
}

// ---- DecodePdfText

namespace {

// A language or country code packs two ASCII characters into one unit, so "en" is 0x656E.
bool IsLanguageUnit(char16_t u) {
  auto alnum = [](unsigned c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  return alnum(u >> 8) && alnum(u & 0xFF);
}

// Units to drop for a language escape at the front (ESC, a language code, an optional country code, ESC).
int32_t LanguageEscapeLength(const char16_t* u, int32_t n) {
  // ESC, 0x656E, 0x5553, ESC drops 4 units. If the closing ESC is missing, only the part that
  // matched is dropped, down to 1 for an ESC with no code after it.
  if (n < 1 || u[0] != 0x1B) return 0;
  if (n < 2 || !IsLanguageUnit(u[1])) return 1;
  if (n == 2 || (u[2] != 0x1B && !IsLanguageUnit(u[2]))) return 2;
  if (u[2] == 0x1B) return 3;
  if (n < 4 || u[3] != 0x1B) return 3;
  return 4;
}

// The caller guarantees at least the two mark bytes. An odd trailing byte still produces a unit:
// length 5 gives n = 1 and m = 2.
HRESULT DecodeUtf16(const uint8_t* bytes, int32_t length, QKString& out) {
  const bool bigEndian = bytes[0] == 0xFE;
  const int32_t n = (length - 2) / 2;
  const int32_t m = n + (length % 2);
  if (m == 0) return S_OK;
  if (!out.SetLength(static_cast<uint32_t>(m))) return kPdfInsufficientMemory;
  char16_t* w = out.buffer;
  const uint8_t* p = bytes + 2;
  for (int32_t i = 0; i < n; ++i, p += 2)
    w[i] = bigEndian ? char16_t((p[0] << 8) | p[1]) : char16_t((p[1] << 8) | p[0]);
  if (m > n) w[n] = bigEndian ? char16_t(p[0]) : char16_t(p[0] << 8);
  const int32_t drop = LanguageEscapeLength(w, m);
  if (drop > 0) {
    std::memmove(w, w + drop, sizeof(char16_t) * static_cast<size_t>(m - drop));
    out.SetLength(static_cast<uint32_t>(m - drop));
  }
  return S_OK;
}

HRESULT DecodeUtf8(const uint8_t* bytes, int32_t length, QKString& out) {
  // The first call only measures. An unusable result leaves the output empty and still counts as
  // success.
  const int needed = Utf8ToUtf16(reinterpret_cast<const char*>(bytes), length, nullptr, 0, false);
  if (needed <= 0) return S_OK;
  if (!out.SetLength(static_cast<uint32_t>(needed))) return kPdfInsufficientMemory;
  int written = Utf8ToUtf16(reinterpret_cast<const char*>(bytes), length, out.buffer, needed, false);
  if (written < 0) written = 0;
  char16_t* w = out.buffer;
  // The mark is removed from the decoded text. If it comes out as 0xFFFE, the units after it have
  // their bytes swapped as well.
  if (written > 0 && (w[0] == 0xFFFE || w[0] == 0xFEFF)) {
    const bool swap = w[0] == 0xFFFE;
    std::memmove(w, w + 1, sizeof(char16_t) * static_cast<size_t>(written - 1));
    --written;
    if (swap)
      for (int i = 0; i < written; ++i) w[i] = char16_t((w[i] << 8) | (w[i] >> 8));
  }
  if (written == 0) {
    out.Clear();
    return S_OK;
  }
  out.SetLength(static_cast<uint32_t>(written));
  return S_OK;
}

HRESULT DecodeAnsi(const uint8_t* bytes, int32_t length, QKString& out) {
  const char* text = reinterpret_cast<const char*>(bytes);
  const int needed = qk::platform::AnsiToWide(text, length, nullptr, 0);
  if (needed <= 0) return S_OK;
  if (!out.SetLength(static_cast<uint32_t>(needed))) return kPdfInsufficientMemory;
  const int written = qk::platform::AnsiToWide(text, length, out.buffer, needed);
  // The measuring call succeeded, so a failure here is reported as an error, with the output
  // emptied first.
  if (written <= 0) {
    out.Clear();
    return kPdfInsufficientMemory;
  }
  out.SetLength(static_cast<uint32_t>(written));
  return S_OK;
}

}  // namespace

namespace {

// The validator accepts a sequence cut off by the end of the text; as a whole text such bytes are not
// UTF-8 (a lone 0xE9 would decode as a tab), so they take the code-page path.
bool EndsInCutUtf8Sequence(const uint8_t* bytes, int32_t length) {
  // Walks back to the last lead byte and compares its distance from the end with the length it
  // announces. E2 82 is cut (2 < 3), while E2 82 AC is complete (3 = 3).
  for (int32_t back = 1; back <= 4 && back <= length; ++back) {
    const uint8_t b = bytes[length - back];
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: keep looking for its lead
    const int32_t needed = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return back < needed;
  }
  return false;
}

}  // namespace

// A mark in the bytes overrides the encoding argument. Without one, 0 to 5 select a table column,
// kPdfUtf8OrAnsi tries UTF-8 before the code page, and other values go straight to the code page.
HRESULT DecodePdfText(const uint8_t* bytes, int32_t length, QKString& out, int32_t encoding) {
  out.Clear();
  if (bytes == nullptr || length <= 0) return S_OK;
  if (length > 2 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) return DecodeUtf8(bytes, length, out);
  if (length > 1 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF)))
    return DecodeUtf16(bytes, length, out);
  if (encoding >= 0 && encoding <= 5) {
    if (!out.SetLength(static_cast<uint32_t>(length))) return kPdfInsufficientMemory;
    for (int32_t i = 0; i < length; ++i) out.buffer[i] = kPdfTextEncodingTable[bytes[i]][encoding];
    return S_OK;
  }
  if (encoding == kPdfUtf8OrAnsi && IsValidUtf8(reinterpret_cast<const char*>(bytes), length, false) &&
      !EndsInCutUtf8Sequence(bytes, length))
    return DecodeUtf8(bytes, length, out);
  return DecodeAnsi(bytes, length, out);
}

// ---- PdfDocEncodingReverseMap

namespace {

enum SegmentKind : uint16_t { kRepeat = 0, kAscending = 1, kLiteral = 2 };

// Covers the code units first to last, both inclusive. The block is allocated longer than the
// struct when a literal needs more values, so it must come from qk_malloc and go back through
// qk_free.
struct Segment {
  uint16_t first;
  uint16_t last;
  uint16_t kind;
  uint16_t values[1];  // one value for repeat and ascending, last - first + 1 for literal
};

struct ReverseMapState {
  ReverseMapState() : lock(4000) {}
  ~ReverseMapState() { FreeSegments(); }
  void FreeSegments() {
    for (uint32_t i = 0; i < segments.count; ++i) qk_free(segments.items[i]);
    segments.count = 0;
  }
  // Set only after the segments are complete. The release store pairs with the acquire load in
  // Build, which is what lets Encode read the list without the lock.
  std::atomic<bool> built{false};
  QKCriticalSection lock;
  // Owned pointers, in ascending order and without overlaps; the search in Encode depends on that
  // order.
  QKArray<Segment*> segments;
};

ReverseMapState& State() {
  // A function-local static is constructed once, on first use, even when several threads arrive
  // together.
  static ReverseMapState state;
  return state;
}

// Kind and length of the stretch that starts at i of v[0..n).
void MeasureStretch(const uint16_t* v, int32_t n, int32_t i, uint16_t* kind, int32_t* length) {
  // With one value left there is no pair to classify, so it becomes a literal of length 1.
  if (n - i < 2) {
    *kind = kLiteral;
    *length = 1;
    return;
  }
  int32_t e = 2;
  if (v[i + 1] == v[i]) {
    while (i + e < n && v[i + e] == v[i]) ++e;
    *kind = kRepeat;
  } else if (v[i + 1] == v[i] + 1) {
    while (i + e < n && v[i + e] == v[i + e - 1] + 1) ++e;
    *kind = kAscending;
  } else {
    // A literal runs until the next pair of equal or consecutive values begins.
    e = 1;
    while (i + e < n) {
      const int32_t j = i + e;
      if (j + 1 < n && (v[j + 1] == v[j] || v[j + 1] == v[j] + 1)) break;
      ++e;
    }
    *kind = kLiteral;
  }
  *length = e;
}

constexpr int32_t kMinStretch = 12;

// Splits the run of mapped code points [first, last] (bytes in values) into segments inserted at *position.
bool AddRun(QKArray<Segment*>& list, uint32_t first, uint32_t last, const uint16_t* values, uint32_t* position) {
  const int32_t n = static_cast<int32_t>(last - first + 1);
  const uint32_t startPosition = *position;
  int32_t i = 0;
  while (i < n) {
    uint16_t kind;
    int32_t e;
    MeasureStretch(values, n, i, &kind, &e);
    // A short stretch that reaches the end of the run keeps its kind, as nothing follows to merge
    // with. Otherwise 10, 11, 12, 40, 50 becomes one literal of five values, not an ascending
    // segment plus a literal.
    if (i + e < n && (kind == kLiteral || e < kMinStretch)) {
      // Short stretches are folded into one literal until a long repeat or ascending stretch begins.
      kind = kLiteral;
      while (i + e < n) {
        uint16_t nextKind;
        int32_t nextLength;
        MeasureStretch(values, n, i + e, &nextKind, &nextLength);
        if (nextKind != kLiteral && nextLength >= kMinStretch) break;
        e += nextLength;
      }
    }
    const int32_t valueCount = kind == kLiteral ? e : 1;
    auto* s = static_cast<Segment*>(qk_malloc(int64_t(sizeof(Segment)) + 2 * int64_t(valueCount)));
    if (s) {
      s->first = static_cast<uint16_t>(first + i);
      s->last = static_cast<uint16_t>(first + i + e - 1);
      s->kind = kind;
      std::memcpy(s->values, values + i, sizeof(uint16_t) * static_cast<size_t>(valueCount));
    }
    // On failure the whole run is withdrawn, so the list never holds part of a run.
    if (!s || !list.InsertAt(*position, s)) {
      qk_free(s);
      // Take back what this run added.
      for (uint32_t k = startPosition; k < *position; ++k) qk_free(list.items[k]);
      const uint32_t added = *position - startPosition;
      std::memmove(list.items + startPosition, list.items + *position,
                   sizeof(Segment*) * (list.count - *position));
      list.count -= added;
      *position = startPosition;
      return false;
    }
    ++*position;
    i += e;
  }
  return true;
}

}  // namespace

// Touching the state constructs the lock ahead of the first Build.
void PdfDocEncodingReverseMap::PrepareLock() { State(); }

bool PdfDocEncodingReverseMap::Build() {
  ReverseMapState& st = State();
  if (st.built.load(std::memory_order_acquire)) return true;
  QKCriticalSectionLock hold(st.lock);
  // Another thread may have finished the map while this one waited for the lock.
  if (st.built.load(std::memory_order_relaxed)) return true;
  auto* cells = static_cast<uint16_t*>(qk_malloc(65536 * 2));
  if (!cells) return false;
  // 0xFFFF marks an unmapped code unit. It cannot clash with a real entry, because those are bytes
  // from 0 to 255.
  std::memset(cells, 0xFF, 65536 * 2);
  for (int b = 0; b < 256; ++b) {
    const uint16_t c = kPdfTextEncodingTable[b][kPdfDocEncoding];
    if (cells[c] == 0xFFFF) cells[c] = static_cast<uint16_t>(b);  // the lowest byte wins
  }
  st.FreeSegments();
  uint32_t position = 0;
  for (uint32_t j = 0; j < 65536;) {
    if (cells[j] == 0xFFFF) {
      ++j;
      continue;
    }
    uint32_t k = j + 1;
    while (k < 65536 && cells[k] != 0xFFFF) ++k;
    // Runs are found in ascending order and added at the end, which keeps the list sorted.
    if (!AddRun(st.segments, j, k - 1, cells + j, &position)) break;
    j = k;
  }
  st.segments.ShrinkToFit();
  qk_free(cells);
  // Also after a failed add: the partial map only sends more text to UTF-16, which stays correct.
  st.built.store(true, std::memory_order_release);
  return true;
}

int32_t PdfDocEncodingReverseMap::SegmentCount() {
  Build();
  return static_cast<int32_t>(State().segments.count);
}

// Returns false at the first unit without a byte. With a non-null out, the bytes before that unit
// have already been written, and out must have room for count bytes.
bool PdfDocEncodingReverseMap::Encode(const char16_t* text, int64_t count, uint8_t* out) {
  if (!Build()) return false;
  const QKArray<Segment*>& list = State().segments;
  const int32_t nseg = static_cast<int32_t>(list.count);
  for (int64_t k = 0; k < count; ++k) {
    const char16_t c = text[k];
    int32_t lo = 0;
    int32_t hi = nseg;
    if (nseg >= 8) {
      // Halve until at most three candidates remain.
      while (hi - lo > 3) {
        // hi becomes mid + 1, not mid, because mid itself may be the match. From four candidates
        // this leaves one or three, so the loop always shrinks.
        const int32_t mid = lo + (hi - lo) / 2;
        if (list.items[mid]->last < c)
          lo = mid + 1;
        else
          hi = mid + 1;
      }
    }
    const Segment* s = nullptr;
    for (int32_t i = lo; i < hi; ++i)
      if (list.items[i]->last >= c) {
        s = list.items[i];
        break;
      }
    // The first segment ending at or after c may still begin beyond it, which means c lies in a
    // gap.
    if (!s || s->first > c) return false;
    if (out) {
      // For an ascending segment with first 0x20 and value 0x20, c = 0x41 gives offset 0x21 and
      // byte 0x41. A repeat ignores the offset, and a literal uses it as an index.
      const uint32_t offset = c - s->first;
      out[k] = static_cast<uint8_t>(s->kind == kRepeat      ? s->values[0]
                                    : s->kind == kAscending ? s->values[0] + offset
                                                            : s->values[offset]);
    }
  }
  return true;
}

}  // namespace qk::pdf
