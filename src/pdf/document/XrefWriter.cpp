/*
 * Turns the rows gathered during a save into cross-reference data. The rows must be sorted and
 * free of repeated numbers first, because both writers find runs by comparing each row with its
 * neighbour. WriteXrefTable then formats them as text through a small stack block, while
 * WriteXrefStream adds a row for itself, packs all rows into fixed-width binary fields and passes
 * them through DeflateBytes. Both report the first failed write to the caller.
 */
#include "pdf/document/XrefWriter.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "qkcrt/QKMemory.h"

#include "pdf/document/RunSort.h"
#include "pdf/objects/PdfNames.h"

#ifdef QK_HAVE_ZLIB
#include <zlib.h>
#endif

namespace qk::pdf {

ByteBuffer::~ByteBuffer() { qk_free(items); }

bool ByteBuffer::Reserve(uint32_t n) {
  if (n <= capacity) return true;
  uint64_t want = capacity ? capacity : 4096;
  while (want < n) want *= 2;
  // Doubling runs in 64 bits, so from 2^31 it reaches 2^32, one more than capacity can hold. The
  // cap still covers n, which is itself 32 bits wide.
  if (want > UINT32_MAX) want = UINT32_MAX;
  void* grown = qk_realloc(items, static_cast<size_t>(want));
  if (!grown) return false;
  items = static_cast<uint8_t*>(grown);
  capacity = static_cast<uint32_t>(want);
  return true;
}

bool ByteBuffer::Append(const void* bytes, uint32_t n) {
  if (!GrowBy(n)) return false;
  std::memcpy(items + count, bytes, n);
  count += n;
  return true;
}

void SortWrittenEntries(QKArray<WrittenEntry>& entries) {
  // Rows with equal numbers have to stay in the order they were added, since the loop below lets
  // the last of them win.
  StableSortRuns(entries.begin(), entries.end(),
                 [](const WrittenEntry& a, const WrittenEntry& b) { return a.number < b.number; });
  uint32_t kept = 0;
  for (uint32_t i = 0; i < entries.count; ++i) {
    // Stepping back makes the next store overwrite the earlier row. Numbers 3, 5, 5, 7 give kept =
    // 2 after the first 5, back to 1 and up to 2 at the second, and 3 at the end.
    if (kept > 0 && entries[kept - 1].number == entries[i].number) --kept;
    entries[kept++] = entries[i];
  }
  entries.count = kept;
}

namespace {

// Writes value in decimal, at least width digits (zeros in front); returns the end.
char* PutDecimal(char* out, uint64_t value, uint32_t width) {
  // The largest 64-bit value has 20 digits, so to_chars has room for any value.
  char digits[24];
  const uint32_t n = static_cast<uint32_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
  // Width is a minimum: 17 at width 10 gets eight zeros, and a longer number is written whole.
  for (; width > n; --width) *out++ = '0';
  std::memcpy(out, digits, n);
  return out + n;
}

}  // namespace

HRESULT WriteXrefTable(PdfSerializer& out, const QKArray<WrittenEntry>& entries) {
  if (HRESULT hr = out.WriteRaw("xref\n", 5); FAILED(hr)) return hr;
  // Rows are gathered and written a block at a time: a table of millions of rows is most of a save of
  // tiny objects.
  char block[4096];
  char* at = block;
  const auto flush = [&]() -> HRESULT {
    const HRESULT hr = out.WriteRaw(block, static_cast<size_t>(at - block));
    at = block;
    return hr;
  };
  // Covers the longest piece written between two checks: a row with a 20-character offset takes 30
  // bytes, a run's heading at most 22.
  constexpr size_t kRowRoom = 64;
  for (uint32_t i = 0; i < entries.count;) {
    // The run ends at the first gap: numbers 0, 1, 2, 5 give the headings "0 3" and "5 1".
    uint32_t end = i + 1;
    while (end < entries.count && entries[end].number == entries[end - 1].number + 1) ++end;
    if (block + sizeof block - at < static_cast<ptrdiff_t>(kRowRoom)) {
      if (HRESULT hr = flush(); FAILED(hr)) return hr;
    }
    at = PutDecimal(at, entries[i].number, 1);
    *at++ = ' ';
    at = PutDecimal(at, end - i, 1);
    *at++ = '\n';
    for (; i < end; ++i) {
      const WrittenEntry& e = entries[i];
      if (block + sizeof block - at < static_cast<ptrdiff_t>(kRowRoom)) {
        if (HRESULT hr = flush(); FAILED(hr)) return hr;
      }
      // A member of an object stream has no file offset of its own: the table shows it free.
      const int64_t offset = e.type == 1 ? e.offset : 0;
      // PutDecimal takes unsigned values, so a negative offset goes through snprintf to keep its
      // sign: -5 becomes "-000000005".
      if (offset < 0) {
        at += std::snprintf(at, kRowRoom, "%010lld", static_cast<long long>(offset));
      } else {
        // Ten digits here and five for the generation make the row 20 bytes, as in "0000001234
        // 00000 n" with CR and LF.
        at = PutDecimal(at, static_cast<uint64_t>(offset), 10);
      }
      *at++ = ' ';
      at = PutDecimal(at, e.generation, 5);
      *at++ = ' ';
      *at++ = e.type == 1 ? 'n' : 'f';
      *at++ = '\r';
      *at++ = '\n';
    }
  }
  return at == block ? S_OK : flush();
}

// Type 1 offsets and type 2 stream numbers share the second field, so one maximum sizes it for
// both. A largest value of 70000 needs 3 bytes, and no rows at all still give 1.
void XrefStreamWidths(const QKArray<WrittenEntry>& entries, uint32_t* w2, uint32_t* w3) {
  uint64_t largest = 0;
  bool wideGeneration = false;
  for (const WrittenEntry& e : entries) {
    largest = std::max(largest, static_cast<uint64_t>(e.offset));
    // In one byte 65535 is cut to 255. A real 255 forces two bytes, so in the narrow form 255 can
    // only mean 65535.
    if (e.generation > 254 && e.generation != 65535) wideGeneration = true;
  }
  uint32_t bytes = 1;
  while (bytes < 8 && (largest >> (8 * bytes)) != 0) ++bytes;
  *w2 = bytes;
  *w3 = wideGeneration ? 2 : 1;
}

HRESULT DeflateBytes(const uint8_t* bytes, size_t length, ByteBuffer& out) {
#ifdef QK_HAVE_ZLIB
  // compressBound gives zlib's worst case, so the output buffer is large enough before compression
  // starts.
  const uLong bound = compressBound(static_cast<uLong>(length));
  out.count = 0;
  if (bound > UINT32_MAX || !out.Reserve(static_cast<uint32_t>(bound))) return kSaveOutOfMemory;
  uLongf produced = bound;
  if (compress2(out.items, &produced, bytes, static_cast<uLong>(length), 9) != Z_OK) return kSaveOutOfMemory;
  out.count = static_cast<uint32_t>(produced);
  return S_OK;
#else
  (void)bytes;
  (void)length;
  out.count = 0;
  return S_FALSE;
#endif
}

namespace {

bool SetInt(PdfObject* dictionary, PdfAtom key, int64_t value) {
  PdfObject* v = value <= INT32_MAX ? PdfObject::NewInteger(static_cast<int32_t>(value)) : PdfObject::NewInt64(value);
  return v && dictionary->SetEntryTake(key, v);
}

bool SetIntArray(PdfObject* dictionary, PdfAtom key, const QKArray<uint32_t>& values) {
  PdfObject* array = PdfObject::NewArray(values.count);
  if (!array) return false;
  for (uint32_t v : values) {
    if (!array->AppendItemTake(PdfObject::NewInt64(v))) {
      // Until SetEntryTake gets it, the array belongs to this function alone, so an early return
      // has to release it.
      array->Release();
      return false;
    }
  }
  return dictionary->SetEntryTake(key, array);
}

}  // namespace

HRESULT WriteXrefStream(PdfSerializer& out, QKArray<WrittenEntry>& entries, PdfObject* trailer, int64_t xrefOffset,
                        uint32_t number) {
  // With sorted rows the last number is the largest. This check keeps the order intact when the
  // stream's own row is added at the end, and makes number + 1 the right Size.
  if (entries.count && entries[entries.count - 1].number >= number) return kPdfInternalError;
  WrittenEntry self;
  self.number = number;
  self.type = 1;
  self.offset = xrefOffset;
  // The row goes in before the runs and widths are worked out, so that both include the stream
  // itself.
  if (!entries.Add(self)) return kSaveOutOfMemory;

  // The stream's own keys go into a copy; the caller's trailer receives only Size.
  PdfObjectPtr dictionary(CloneObject(trailer, false));
  if (!dictionary || !dictionary->AsDictionary()) return kSaveOutOfMemory;
  if (!dictionary->SetNameEntry(PdfAtoms::Type, PdfAtoms::XRef) || !SetInt(dictionary.Get(), PdfAtoms::Size, self.number + 1) ||
      !SetInt(trailer, PdfAtoms::Size, self.number + 1))
    return kSaveOutOfMemory;

  QKArray<uint32_t> index;
  for (uint32_t i = 0; i < entries.count;) {
    uint32_t end = i + 1;
    while (end < entries.count && entries[end].number == entries[end - 1].number + 1) ++end;
    if (!index.Add(entries[i].number) || !index.Add(end - i)) return kSaveOutOfMemory;
    i = end;
  }
  // A single run from 0 equals the default of Index, [0 Size], so the key is dropped, along with
  // any copy that came from the trailer.
  if (index.count == 2 && index[0] == 0) {
    dictionary->RemoveKey(PdfAtoms::Index);
  } else if (!SetIntArray(dictionary.Get(), PdfAtoms::Index, index)) {
    return kSaveOutOfMemory;
  }

  uint32_t w2 = 0, w3 = 0;
  XrefStreamWidths(entries, &w2, &w3);
  QKArray<uint32_t> widths;
  if (!widths.Add(1) || !widths.Add(w2) || !widths.Add(w3) || !SetIntArray(dictionary.Get(), PdfAtoms::W, widths))
    return kSaveOutOfMemory;

  // Rows with the PNG "Up" predictor: each row starts with filter byte 2 and holds its difference to
  // the row above, which makes the columns of offsets compress well.
  const uint32_t columns = 1 + w2 + w3;
  ByteBuffer rows;
  if (!rows.Reserve(entries.count * (columns + 1))) return kSaveOutOfMemory;
  // The first row is predicted from a row of zeros. Rows take at most 1 + 8 + 2 bytes.
  uint8_t previous[17] = {};
  for (const WrittenEntry& e : entries) {
    uint8_t row[17];
    row[0] = e.type;
    // Fields are stored high byte first: 70000 in three bytes is 01 11 70 in hexadecimal.
    for (uint32_t b = 0; b < w2; ++b) row[1 + b] = static_cast<uint8_t>(static_cast<uint64_t>(e.offset) >> (8 * (w2 - 1 - b)));
    for (uint32_t b = 0; b < w3; ++b) row[1 + w2 + b] = static_cast<uint8_t>(e.generation >> (8 * (w3 - 1 - b)));
    rows.items[rows.count++] = 2;
    // Differences wrap modulo 256: 5 below 250 is stored as 11, and a reader adding 250 gets 5
    // back.
    for (uint32_t c = 0; c < columns; ++c) rows.items[rows.count++] = static_cast<uint8_t>(row[c] - previous[c]);
    std::copy(row, row + columns, previous);
  }
  ByteBuffer packed;
  const HRESULT packing = DeflateBytes(rows.items, rows.count, packed);
  if (FAILED(packing)) return packing;
  // S_FALSE passes the FAILED test above, so only S_OK means that packed holds data.
  const bool deflated = packing == S_OK;
  if (deflated) {
    PdfObjectPtr parms(PdfObject::NewDictionary());
    // Predictor 12 is PNG Up. Columns leaves out the filter byte that starts each row.
    if (!parms || !SetInt(parms.Get(), PdfAtoms::Predictor, 12) || !SetInt(parms.Get(), PdfAtoms::Columns, columns) ||
        !dictionary->SetNameEntry(PdfAtoms::Filter, PdfAtoms::FlateDecode) ||
        !dictionary->SetEntry(parms.Get(), PdfAtoms::DecodeParms))
      return kSaveOutOfMemory;
  } else {
    // Without compression the rows are written plain, so the predictor bytes go.
    rows.count = 0;
    for (const WrittenEntry& e : entries) {
      rows.items[rows.count++] = e.type;
      for (uint32_t b = 0; b < w2; ++b)
        rows.items[rows.count++] = static_cast<uint8_t>(static_cast<uint64_t>(e.offset) >> (8 * (w2 - 1 - b)));
      for (uint32_t b = 0; b < w3; ++b) rows.items[rows.count++] = static_cast<uint8_t>(e.generation >> (8 * (w3 - 1 - b)));
    }
  }
  const ByteBuffer& data = deflated ? packed : rows;
  // The dictionary precedes the data in the file, so the final byte count must be known before
  // anything is written.
  if (!SetInt(dictionary.Get(), PdfAtoms::Length, data.count)) return kSaveOutOfMemory;

  char head[32];
  const int n = std::snprintf(head, sizeof head, "%u 0 obj\n", self.number);
  // A failure is carried down the chain and skips every later write.
  HRESULT hr = out.WriteRaw(head, static_cast<size_t>(n));
  if (SUCCEEDED(hr)) hr = out.WriteObject(dictionary.Get(), false);
  if (SUCCEEDED(hr)) hr = out.WriteRaw("\nstream\n", 8);
  if (SUCCEEDED(hr)) hr = out.WriteRaw(data.items, data.count);
  if (SUCCEEDED(hr)) hr = out.WriteRaw("\nendstream\nendobj", 17);
  return hr;
}

}  // namespace qk::pdf
