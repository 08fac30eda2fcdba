// ADAPTER: the only file of pdfcanon that uses the document library's API (opening, the object
// table, stream readers). Written against that API as it stood when the opener was being built; when
// the API moves, this file follows it.
#include <cstdio>

#include "pdf/document/PdfDocument.h"
#include "pdf/filters/FilterFactories.h"
#include "pdf/filters/StreamObjects.h"
#include "pdf/security/StandardSecurityHandler.h"
#include "qkcrt/QKString.h"
#include "tools/CanonDocument.h"

namespace qk::pdf::canon {
namespace {

// The cast keeps all 32 bits of a negative status: E_FAIL gives 0x80004005, ten characters and the
// terminator, within the 16 of text.
std::string StatusText(HRESULT status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

// Keeps no state: each call opens a reader of its own and releases it before returning.
class DocumentStreams : public StreamBytes {
 public:
  bool Raw(PdfObject* stream, const ByteSink& sink) override { return ReadAll(stream, false, sink); }
  bool Decoded(PdfObject* stream, const ByteSink& sink) override { return ReadAll(stream, true, sink); }

 private:
  // False when the reader does not open or a read fails; in the second case the sink has already
  // had the bytes before the failure.
  bool ReadAll(PdfObject* stream, bool decode, const ByteSink& sink) {
    IFilterReader* reader = nullptr;
    // Stored bytes decrypted (count 0), or through every decoder (-2).
    if (FAILED(OpenRewoundStreamReader(stream, &reader, 0, decode ? -2 : 0)) || !reader) return false;
    char buffer[65536];
    bool ok = true;
    for (;;) {
      uint32_t read = 0;
      const HRESULT status = reader->Read(buffer, sizeof buffer, &read);
      // Passed on before the status is looked at, since the last bytes may come with the end
      // status. The view may be empty.
      sink(std::string_view(buffer, read));
      // Tested before FAILED, so that the end of the data counts as success whichever way its code
      // is classed. A success with no bytes just reads again.
      if (status == kFilterEndOfData) break;
      if (FAILED(status)) {
        ok = false;
        break;
      }
    }
    reader->Release();
    return ok;
  }
};

// Takes over one reference to the document from whoever constructs it, without an AddRef, and
// gives it back in the destructor.
class LibraryDocument : public CanonDocument {
 public:
  explicit LibraryDocument(PdfDocument* document) : document_(document), streams_() {}
  ~LibraryDocument() override {
    // Cleared by hand because members are destroyed only after this body, which would be after the
    // document's release. The bare pointers go first, then the references behind them, then the
    // document.
    objects_.clear();
    held_.clear();
    trailer_.Reset();
    document_->Release();
  }

  bool LoadAll(std::string& error) {
    QKArray<uint32_t> numbers;
    if (!document_->ListObjectNumbers(numbers)) {
      error = "out of memory listing the objects";
      return false;
    }
    for (uint32_t n : numbers) {
      PdfObject* object = nullptr;
      const HRESULT status = document_->LoadObject(n, &object);
      // The pointer decides, not the status: a failed load that still yields an object goes on,
      // and only a missing object stops the listing.
      if (!object) {
        error = "object " + std::to_string(n) + " did not load: " + StatusText(status);
        return false;
      }
      // An object that fails to load reads as null, as qpdf reads it.
      held_.emplace_back(object);
      // A member of an object stream has generation 0; its entry's generation field is its index.
      XrefEntryInfo info;
      // For example, the member at index 5 of an object stream gets 0, not 5. Without entry
      // information the object's own generation is used, and info is not read.
      const uint16_t generation =
          document_->GetEntryInfo(n, info) && info.type == kXrefCompressed ? 0 : object->Generation();
      objects_.push_back({static_cast<int32_t>(n), generation, object});
    }
    trailer_.Reset(document_->GetTrailer());
    return true;
  }

  const std::vector<TableObject>& Objects() override { return objects_; }
  PdfObject* Trailer() override { return trailer_.Get(); }
  StreamBytes& Streams() override { return streams_; }

 private:
  PdfDocument* document_;
  DocumentStreams streams_;
  // Keeps the objects alive for the bare pointers in objects_; both lists have the same order.
  std::vector<PdfObjectPtr> held_;
  std::vector<TableObject> objects_;
  PdfObjectPtr trailer_;
};

}  // namespace

std::unique_ptr<CanonDocument> OpenCanonDocument(const std::string& path, const std::string* password,
                                                 std::string& error) {
  // Done first, so that the decoders are in place before any stream is read.
  FilterFactories::Instance().RegisterBuiltins();
  const int length = static_cast<int>(path.size());
  // The first call, without a buffer, only measures; the second fills the string sized from it.
  std::u16string widePath(static_cast<size_t>(Utf8ToUtf16(path.data(), length, nullptr, 0, true)), u'\0');
  Utf8ToUtf16(path.data(), length, widePath.data(), static_cast<int>(widePath.size()), true);

  PdfDocument* document = PdfDocument::Create();
  if (!document) {
    error = "out of memory";
    return nullptr;
  }
  // From here result owns the document, so each early return below releases it too.
  auto result = std::make_unique<LibraryDocument>(document);
  std::u16string widePassword;
  if (password) {
    const int count = static_cast<int>(password->size());
    widePassword.assign(static_cast<size_t>(Utf8ToUtf16(password->data(), count, nullptr, 0, true)), u'\0');
    Utf8ToUtf16(password->data(), count, widePassword.data(), static_cast<int>(widePassword.size()), true);
  }
  OpenOptions options;
  // Points into widePassword, which must be filled by now and stay unchanged through the open.
  options.password = widePassword.c_str();
  const HRESULT status = OpenPdfFile(document, widePath.c_str(), options);
  if (FAILED(status)) {
    error = "does not open: " + StatusText(status);
    return nullptr;
  }
  // A document still waiting for its password gets here although the open succeeded. The check
  // only finds the reason to report; null is returned whatever it answers.
  if (document->LoadState() == kLoadStatePassword) {
    const HRESULT check = document->CheckPassword(widePassword.c_str());
    if (check == kWrongPassword) error = password ? "invalid password" : "a password is needed";
    else error = "encryption not readable: " + StatusText(check);
    return nullptr;
  }
  // Everything is loaded before the view is handed out, so its accessors cannot fail later.
  if (!result->LoadAll(error)) return nullptr;
  return result;
}

std::unique_ptr<CanonDocument> CanonDocumentOf(PdfDocument* document, std::string& error) {
  // This is the reference the view's destructor releases, also when LoadAll fails; the caller's
  // own stays untouched.
  document->AddRef();
  auto result = std::make_unique<LibraryDocument>(document);
  if (!result->LoadAll(error)) return nullptr;
  return result;
}

}  // namespace qk::pdf::canon
