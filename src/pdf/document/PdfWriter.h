// PdfWriter: turns a PdfDocument into the bytes of a PDF file on an IoStream, as a full save (a new file
// holding every object reachable from the trailer, renumbered breadth first) or an incremental save (an
// update section appended to the document's source file, objects keeping number and generation).
//
//   PdfWriter writer;
//   writer.version = 0x10005;           // PDF 1.5
//   writer.useXrefStream = 1;           // cross-reference stream (PDF 1.5 and later)
//   writer.useObjectStreams = 1;        // with object streams
//   writer.securityHandler = document->GetSaveSecurityHandler();  // encrypted like the source
//   SaveOptions options;                // full save
//   bool touched = false;
//   HRESULT hr = writer.Save(&stream, document, options, &touched);
//   hr = SavePdfFile(document, u"out.pdf", writer, options);  // through a temporary file and a replace
//
// Locks: the save takes the document's access lock exclusively, then its critical section.
#pragma once

#include <cstdint>

#include "io/IoStream.h"
#include "pdf/document/PdfDocument.h"
#include "pdf/security/StandardSecurityHandler.h"

namespace qk::pdf {

inline constexpr HRESULT kSaveNoFileSection = static_cast<HRESULT>(0x82141015u);
inline constexpr HRESULT kSaveDamagedSource = static_cast<HRESULT>(0x82141016u);
inline constexpr HRESULT kSaveSecurityChanged = static_cast<HRESULT>(0x82141017u);
inline constexpr HRESULT kSaveCancelled = static_cast<HRESULT>(0x821404C7u);
inline constexpr HRESULT kSaveNotSupported = static_cast<HRESULT>(0x80004001u);  // E_NOTIMPL

// The version text the producer stamp carries by default.
inline constexpr const char* kProducerVersionText = "10.7.2.400";

struct SaveOptions {
  uint8_t incremental = 0;         // append an update section to the source
  // Afterwards the document reads the output (from its start; a clone of it becomes the source): the
  // new cross-reference section is the document's, objects keep their holders under their new numbers,
  // objects a full save did not reach are dropped, and later incremental saves append to the output.
  // After a full save the handler that encrypted the output (none: plain) is the document's in force
  // (PdfDocument::OnSaved); it must be a StandardSecurityHandler, else the save answers E_NOTIMPL.
  uint8_t continueOnOutput = 0;
  uint8_t viaTempFile = 0;         // write into a temporary file first and copy it into the output
  // With continueOnOutput, objects a full save did not reach stay in the temporary block store, numbered
  // above the written ones, instead of being dropped.
  uint8_t keepUnwritten = 0;
  // Full save: objects keep their numbers (with continueOnOutput, unwritten ones stay as with
  // keepUnwritten, under their own numbers).
  uint8_t keepNumbers = 0;
  uint8_t relaxedIncremental = 0;  // incremental: only the newest section must come from the file
};

// Progress sink: callback(&phase) with phase 1 start, 2 step, 3 end; answering 0 cancels.
struct WriterProgress {
  int32_t (*callback)(int64_t* phase) = nullptr;
  int64_t phase = 0;
  uint64_t done = 0;
  uint64_t total = 0;
  void* user = nullptr;
};

// Step progress of a long operation the save hands work to (the document's offload): events 1 start
// (value: total), 2 progress (value: position, extra: total; answering 0 cancels), 3 end (extra: the
// finishing flag). With step k the callback hears of every k-th unit and of the last one.
struct StepProgress {
  int32_t (*callback)(int32_t event, uint32_t value, void* user, uint32_t extra) = nullptr;
  void* userData = nullptr;
  uint32_t position = 0;
  uint32_t step = 1;
  uint32_t threshold = 0;
  uint32_t total = 0;

  void Start(uint32_t count, uint32_t every);
  // n more units done; 0 when the callback asked to cancel, else 1.
  int32_t Advance(uint32_t n);
  void Finish(uint32_t flag);
};

// Signing a saved file: the save finds where the Contents and ByteRange values of the signature dictionary
// lie in the output, leaves them out of the producer stamp's digest, and hands them to the callback, which
// writes the signature into them before the file is copied to its place.
struct SigningRequest {
  PdfObject* signature = nullptr;  // the signature dictionary, an indirect object of the saved document
};

struct SigningHook {
  HRESULT (*callback)(SigningHook* hook) = nullptr;
  const SigningRequest* request = nullptr;  // null: nothing is signed
  void* user = nullptr;
  // Filled by the save before the callback: the stream holding the file, and the first byte of each value
  // and the byte after it, as positions in that stream.
  io::IoStream* output = nullptr;
  int64_t contentsStart = -1;
  int64_t contentsEnd = -1;
  int64_t byteRangeStart = -1;
  int64_t byteRangeEnd = -1;
};

// Called once the output holds the final bytes (after the copy from a temporary file); a failure is the
// save's.
class ISaveOutputHook {
 public:
  virtual HRESULT OnOutputComplete(io::IoStream** output) = 0;

 protected:
  ~ISaveOutputHook() = default;
};

// Called by a save that continues on its output without keeping unwritten objects, just before the
// document lets go of the objects the save did not write: their holders carry the mark 2 during the call,
// every other holder 0. A failure fails the save; the document then stays on its old file.
class ISaveDiscardHook {
 public:
  virtual HRESULT BeforeDiscard() = 0;

 protected:
  ~ISaveDiscardHook() = default;
};

class PdfWriter {
 public:
  // Major version in the high 16 bits, minor in the low; below 0x1000 it means 1.minor.
  uint32_t version = 0x10004;
  uint8_t useObjectStreams = 0;
  uint8_t useXrefStream = 0;
  // 0 no producer stamp, 1 always, 2 when the output can be read back.
  int32_t stampMode = 2;
  const char* producerVersion = kProducerVersionText;
  WriterProgress* progress = nullptr;
  SigningHook* signingHook = nullptr;
  ISaveOutputHook* afterCopyHook = nullptr;
  ISaveDiscardHook* discardHook = nullptr;
  // The save's UTC time in 100-nanosecond units since 1601; null: the system clock.
  uint64_t (*clock)() = nullptr;
  // The handler that encrypts the output (not owned; null: the output is not encrypted), usually the
  // document's GetSaveSecurityHandler(). An incremental save takes only the handler in force.
  ISecurityHandler* securityHandler = nullptr;

  // Writes from the output's current position. destinationTouched tells whether the caller's stream
  // may have changed (it stays false for a save through a temporary file that failed before its copy).
  HRESULT Save(io::IoStream** output, PdfDocument* document, const SaveOptions& options, bool* destinationTouched);
};

// Saves to a file: the bytes go into a temporary file beside the target, which then replaces the target
// (so saving over the file being read is safe, and a failed save leaves the target as it was); Linux
// gives that file its name only when it is complete. A read-only target is refused (access denied). A
// target that is written into rather than replaced (a FIFO, a device such as /dev/null or NUL) gets the
// finished file's bytes in order and stays what it is; a FIFO nobody reads, or whose reader leaves, fails
// with a status that says so (never a wait without end, never SIGPIPE); in a sticky folder anyone can
// write to, another user's FIFO or device is refused; a socket is refused. With continueOnOutput the
// document then reads the file at path (after a stream target, the bytes written, kept aside). wrap,
// when given, may put a stream in front of the temporary file (tests inject faults that way).
using SaveStreamWrap = io::IoStream* (*)(io::IoStream* file, void* user);
HRESULT SavePdfFile(PdfDocument* document, const char16_t* path, PdfWriter& writer, const SaveOptions& options,
                    SaveStreamWrap wrap = nullptr, void* wrapUser = nullptr);

}  // namespace qk::pdf
