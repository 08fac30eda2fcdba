// Streams as the document reads them from its file: the body that records where a stream's stored
// bytes are, and the decoding of those bytes that cross-reference streams and object streams need.
#pragma once

#include <cstdint>

#include "io/IoStream.h"
#include "pdf/filters/FilterInterfaces.h"
#include "pdf/objects/PdfObject.h"
#include "pdf/parser/ByteSource.h"
#include "qkcrt/QKArray.h"

namespace qk::pdf {

class PdfDocument;

// A stream's value body: the head the object model reads, then where the stored bytes are.
struct FileStreamBody {
  StreamData head;              // dictionary (one reference) and destroy
  io::IoStream* dataStore;      // owned; null: the bytes are in the document's file
  int64_t offset;               // in the data store, or in the document's file
  int64_t length;               // stored (encoded) bytes
};

// A body over dictionary (its reference is taken over) and a range; null when memory runs out (the
// dictionary is then released).
FileStreamBody* NewFileStreamBody(PdfObject* dictionary, int64_t offset, int64_t length, io::IoStream* dataStore);
inline FileStreamBody* BodyOf(PdfObject* stream) {
  StreamData* s = stream ? stream->Stream() : nullptr;
  return reinterpret_cast<FileStreamBody*>(s);
}

// The stored bytes [offset, offset + length) of the document's file (or of dataStore when given), decoded
// by every filter that the dictionary's Filter entry names (with its DecodeParms) when decode is set.
// This is the one place that assembles such a reader until the stream layer's readers are used here.
HRESULT OpenStoredRangeReader(PdfDocument* document, PdfObject* dictionary, io::IoStream* dataStore, int64_t offset,
                              int64_t length, bool decode, IFilterReader** reader);

// Reads a reader to its end, appending to out.
HRESULT ReadAllFrom(IFilterReader* reader, io::IoStream& out);

}  // namespace qk::pdf
