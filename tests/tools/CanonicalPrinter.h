// Canonical text of a document's objects, the form in which our reading of a file and qpdf's are
// compared line by line: one line per object `N G <value>`, then `trailer <dict>`.
//
// Values: one space between items; dictionary keys in byte order, entries whose value is null (directly
// or through a reference to a null or missing object) left out; names with every byte outside ! to ~
// and every delimiter or # as #XX; strings as upper-case hex; integers as is; reals as the shortest
// digits that read back to the same double, in fixed notation (a whole value in its exact digits) and
// always with a fraction; references as N G R. A stream prints its dictionary without /Length, then
// ` stream raw=<sha256 of the stored bytes> data=<sha256 of the decoded bytes>`, data being `raw` when a
// filter of the chain is not Flate, LZW, ASCIIHex, ASCII85 or RunLength (what qpdf decodes at its
// specialized level) and `error` when decoding fails.
//
// The graph form renumbers the objects 1, 2, 3... (generation 0) in the order a breadth-first walk from
// the trailer first reaches them and leaves out the rest, so that files holding the same objects under
// other numbers print the same; a reference to an object the table does not hold reads as null there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/objects/PdfObject.h"

namespace qk::pdf::canon {

// Takes stream bytes piece by piece, as they are read: the data of a small stream may decode to
// gigabytes, which the printer hashes without holding them.
using ByteSink = std::function<void(std::string_view piece)>;

// The stream data behind stream objects, from whatever reads the document.
class StreamBytes {
 public:
  virtual ~StreamBytes() = default;
  // The stored bytes, decrypted when the document is encrypted; false when they cannot be read.
  virtual bool Raw(PdfObject* stream, const ByteSink& sink) = 0;
  // The bytes through every filter of the chain; false when decoding fails.
  virtual bool Decoded(PdfObject* stream, const ByteSink& sink) = 0;
};

// An object of the cross-reference table.
struct TableObject {
  int32_t number = 0;
  uint16_t generation = 0;
  PdfObject* object = nullptr;  // loads when read; an object that fails to load prints as null
};

std::string NameText(std::string_view bytes);
std::string RealText(double value);
std::string Sha256Hex(std::string_view bytes);
// Whether every filter of the stream dictionary's chain is one of those five (true for no filter). A
// chain given by reference counts as one that is not.
bool DecodesEveryFilter(PdfObject* streamDictionary);

// How stream dictionaries print. kFiltersAsStored prints their entries as they stand (the form compared
// with qpdf, which takes F for a file specification only). kFiltersAsRead prints the filter chain our
// reader decodes with under Filter and DecodeParms, with the F and DP abbreviations that stand in for them
// left out: the form in which a file and our own save of it, which names its filters under Filter, agree.
enum class StreamFilters { kFiltersAsStored, kFiltersAsRead };

// The lines for the table (in any order) and the trailer dictionary.
std::vector<std::string> CanonicalLines(const std::vector<TableObject>& table, PdfObject* trailer, bool graph,
                                        StreamBytes& streams,
                                        StreamFilters filters = StreamFilters::kFiltersAsStored);

// The text of one value, references printed as N G R and resolved through the table for the null test.
std::string ValueText(PdfObject* value, const std::vector<TableObject>& table, StreamBytes& streams);

}  // namespace qk::pdf::canon
