// Steps shared by the document's readers, opener and loader (not for users of the document).
#pragma once

#include <cstdint>
#include <functional>

#include "pdf/document/DocumentByteSources.h"
#include "pdf/document/XrefWriter.h"
#include "pdf/document/PdfDocument.h"
#include "pdf/security/StandardSecurityHandler.h"

namespace qk::pdf {

class XrefRows;

// Reads one classic "xref" section at an absolute file offset (handing over to the stream reader when
// an object header stands there). The caller owns *section and links it into the chain.
HRESULT ReadXrefTableSection(PdfDocument* document, int64_t offset, XrefSection** section);
// Reads a cross-reference stream object whose header stands at position (objectNumber: the number the
// header must give, or -1 for any); sectionOffset -1 means the position.
HRESULT ReadXrefStreamSection(PdfDocument* document, int64_t position, XrefSection** section, int32_t objectNumber,
                              int64_t sectionOffset);
// The same readers, by the same rules, into the repair scan's compact rows instead of a section of
// records: a table at offset, or a stream whose object number stands at position.
HRESULT ReadXrefTableRows(PdfDocument* document, int64_t offset, XrefRows** rows);
HRESULT ReadXrefStreamRows(PdfDocument* document, int64_t position, XrefRows** rows);

// Moves *position past the end of line after "stream": 0 after LF or CR LF, 1 when the data starts after
// a lone CR or at once, or a read failure.
HRESULT SkipStreamEol(io::IoStream* source, int64_t& position);

// Calls visit(number, position) for each object header (lexical::MatchObjectHeader, beginning a word)
// in [from, to) of the document's file, in file order, till visit returns false (then 1); 0 when all were
// visited, or a stopping failure.
int32_t ForEachObjectHeader(PdfDocument* document, int64_t from, int64_t to,
                            const std::function<bool(uint32_t number, int64_t position)>& visit);

// The bytes "endstream" at position at of the file as lexical::FitEndstream reads them: flags, and end
// (the byte after "endobj" when it follows, else after "endstream") as a file position. A read failure
// reads as no keyword. read (when given) is what it took from the file.
struct FileEndstreamFit {
  uint8_t flags = 0;
  int64_t end = 0;
};
FileEndstreamFit FitEndstreamInFile(io::IoStream* source, int64_t at, int64_t* read = nullptr);
// The bytes "endstream" after the white space and comments at position from (the end of data a Length
// measures), as FitEndstreamInFile reads them; keyword is where they would begin.
FileEndstreamFit FitEndstreamAfterGap(io::IoStream* source, int64_t from, int64_t& keyword, int64_t* read = nullptr);

// A file read through the byte-source tokenizer, positioned, without a document (references stay
// reference values): over the document's own file, read under its critical section at each access, or
// over a clone of another stream.
struct FileTokenizer {
  explicit FileTokenizer(io::IoStream* stream) : streamSource(stream), fileSource(nullptr), source(&streamSource) {
    tokenizer.SetSource(source);
  }
  explicit FileTokenizer(PdfDocument* document) : streamSource(nullptr), fileSource(document), source(&fileSource) {
    tokenizer.SetSource(source);
  }
  // Positions the source and forgets the window; the source's failure, or kPdfOutOfMemory when the
  // source could not be made.
  int32_t Seek(int64_t position) {
    if (!source->IsValid()) return kPdfOutOfMemory;
    tokenizer.Reset();
    int32_t s = source->Seek(position);
    tokenizer.SetSource(source);
    return s;
  }
  StreamByteSource streamSource;
  DocumentFileByteSource fileSource;
  ByteSource* source;
  Tokenizer tokenizer;
};

// A stream object over the range [offset, offset + length) of the document's file with a reference to
// dictionary, as a temporary entry of section holds it (readers of cross-reference streams use it before
// the chain exists). Destroy it with XrefRecord::Destroy; null when memory runs out.
XrefRecord* NewTemporaryStreamEntry(XrefSection* section, uint32_t number, PdfObject* dictionary, int64_t offset,
                                    int64_t length);

// Save side of encryption. For a stream about to be written under object's number, generation and class:
// rewrites the dictionary copy's Filter and DecodeParms around crypt filters (a leading Crypt goes, the
// handler may ask for one in front) and gives the cipher its data are to pass through, or null.
HRESULT PrepareStreamEncryption(ISecurityHandler* handler, const StreamCryptParams& object, PdfObject* dictionary,
                                IStreamCipher** cipher);
// The cipher for the strings of an object about to be written (null: none). The Encrypt dictionary's
// strings are marked never to be encrypted, a signature's Contents likewise and hexadecimal.
HRESULT GetObjectStringEncryptor(ISecurityHandler* handler, uint32_t number, uint16_t generation,
                                 uint32_t objectClass, PdfObject* object, IStringCipher** cipher);

// Writes a whole stream object through serializer: its dictionary with the Length of the data as written,
// "stream", the stored bytes (decrypted, then encrypted for object by security when given) and
// "endstream". buffer is scratch memory the caller keeps between calls; dataStart, when given, receives
// the target's position where the data begin.
HRESULT WriteStreamObject(PdfSerializer& serializer, ISecurityHandler* security, const StreamCryptParams& object,
                          PdfObject* stream, ByteBuffer& buffer, int64_t* dataStart);

class ISaveDiscardHook;

// What a save wrote, for the document to continue on its output.
struct SavedFileLayout {
  io::IoStream* output = nullptr;        // holds the new file from position 0
  bool incremental = false;
  const QKArray<WrittenEntry>* entries = nullptr;  // the new section's rows, sorted
  int64_t base = 0;                      // output position that the rows' offsets count from
  int64_t xrefOffset = 0;                // the new section's, counted from base
  PdfObject* trailer = nullptr;          // as written
  bool xrefStream = false;
  bool objectStreams = false;
  uint32_t version = 0;                  // major << 16 | minor
  // Full save: the document's numbers, ascending, and each one's number in the output (0: not written).
  const QKArray<uint32_t>* oldNumbers = nullptr;
  const QKArray<uint32_t>* newNumbers = nullptr;
  ISecurityHandler* security = nullptr;  // what encrypted the output (null: plain)
  // Full save: objects the save did not write stay, in the temporary block store.
  bool keepUnwritten = false;
  bool keepNumbers = false;              // ... under their own numbers
  // Told before the document lets go of the objects the save did not write (without keepUnwritten).
  ISaveDiscardHook* discardHook = nullptr;
};

// True when the token is the keyword text.
bool IsKeyword(const Tokenizer& tk, const char* word);

}  // namespace qk::pdf
