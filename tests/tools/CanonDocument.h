// What pdfcanon needs of an opened document: its cross-reference table's objects, loaded, the
// trailer and the stream data. The one file that speaks the document library's API is
// CanonDocumentAdapter.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/CanonicalPrinter.h"

namespace qk::pdf {
class PdfDocument;
}

namespace qk::pdf::canon {

class CanonDocument {
 public:
  virtual ~CanonDocument() = default;
  // Every object of the table (in-use and compressed entries), loaded; one that fails to load is there
  // as null.
  virtual const std::vector<TableObject>& Objects() = 0;
  virtual PdfObject* Trailer() = 0;
  virtual StreamBytes& Streams() = 0;
};

// Opens the file (UTF-8 path); null with a one-line reason in error when it does not open.
std::unique_ptr<CanonDocument> OpenCanonDocument(const std::string& path, const std::string* password,
                                                 std::string& error);
// The same view of a document that is open and ready (a reference is taken); null with the reason in
// error when an object does not load.
std::unique_ptr<CanonDocument> CanonDocumentOf(PdfDocument* document, std::string& error);

}  // namespace qk::pdf::canon
