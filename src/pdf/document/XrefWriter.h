// The closing pieces of a save: the cross-reference data as a classic table or as a cross-reference
// stream, and the compression the writer's own streams (object streams, cross-reference streams) use.
#pragma once

#include <cstdint>

#include "pdf/document/ObjectWriter.h"
#include "qkcrt/QKArray.h"

namespace qk::pdf {

// A growable byte block on the in-house allocator (the writer's stream and compression buffers).
struct ByteBuffer {
  uint8_t* items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  // Capacity >= n; false when memory runs out.
  bool Reserve(uint32_t n);
  bool GrowBy(uint32_t n) { return n <= UINT32_MAX - count && Reserve(count + n); }
  bool Append(const void* bytes, uint32_t n);
};

// One row of the cross-reference data a save writes.
struct WrittenEntry {
  uint32_t number = 0;
  uint8_t type = 0;         // 0 free, 1 in use, 2 in an object stream
  uint16_t generation = 0;  // type 2: index in the object stream
  int64_t offset = 0;       // type 1: file offset; type 2: the object stream's number; type 0: 0
};

// Sorts the rows by number (a later row of the same number wins).
void SortWrittenEntries(QKArray<WrittenEntry>& entries);

// "xref\n", then per run of consecutive numbers "first count\n" and one 20-byte row per entry.
HRESULT WriteXrefTable(PdfSerializer& out, const QKArray<WrittenEntry>& entries);

// The cross-reference stream at xrefOffset as object number (above every entry): adds its own row, sets
// the trailer's Size, and writes "n 0 obj ... endobj" (no final LF). entries must be sorted.
HRESULT WriteXrefStream(PdfSerializer& out, QKArray<WrittenEntry>& entries, PdfObject* trailer, int64_t xrefOffset,
                        uint32_t number);

// Field widths of a cross-reference stream: w2 holds the largest offset field, w3 is 2 when a
// generation above 254 other than 65535 occurs.
void XrefStreamWidths(const QKArray<WrittenEntry>& entries, uint32_t* w2, uint32_t* w3);

// Deflates bytes at level 9 into out (replacing its content): S_OK; S_FALSE when this build has no zlib
// (the caller then writes the bytes as they are); kSaveOutOfMemory.
HRESULT DeflateBytes(const uint8_t* bytes, size_t length, ByteBuffer& out);

}  // namespace qk::pdf
