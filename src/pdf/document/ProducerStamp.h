// The producer stamp: a one-line comment a save writes just before "startxref",
//   %MRK-Ver:<version>-Date:YYYYMMDDhhmmss-SHA:[<hole start><hole end>]<length>:<64 hex digits>
// naming the producing version, the UTC time of the save, the length of the finished file and a SHA-256
// digest over the whole file except the 64 digits. It is an integrity and provenance note over a
// published digest, not a signature: anyone can recompute it.
#pragma once

#include <cstdint>

#include "com/QKComObject.h"
#include "crypto/Sha2.h"
#include "io/IoStream.h"
#include "qkcrt/QKArray.h"
#include "qkcrt/QKDateTime.h"

namespace qk::pdf {

class PdfDocument;

// Writes the stamp line at out's position (its end). out must be readable and seekable: the bytes before
// the line are read back to be hashed. tail is the text that will follow the line ("startxref" ... LF).
// time: 100-nanosecond units since 1601 UTC. version may be null (no "-Ver:" field). A hole
// [holeStart, holeEnd) before the line (a signature's values, filled in afterwards) is left out of the
// digest and recorded in the line; holeStart -1: none.
// prefix: the bytes [0, end) of out hashed already (a copy of the source fed from the source as it was
// copied), which are then not read back; ignored when it reaches into the hole.
struct StampPrefix {
  crypto::Sha256Hash hash;
  int64_t end = 0;
};
HRESULT WriteSaveStamp(io::IoStream* out, const char* version, uint64_t time, const char* tail, size_t tailLength,
                       int64_t holeStart = -1, int64_t holeEnd = -1, const StampPrefix* prefix = nullptr);

struct SaveStampInfo {
  CalendarTime time = {};
  int64_t offset = 0;           // file position of the line's "%"
  int64_t recordedLength = 0;   // the file length the stamp records
  char producerVersion[256] = {};
  uint8_t parsed = 0;           // the line was accepted
  uint8_t digestValid = 0;      // the digest over the stamp's ranges matches
  uint8_t linkBefore = 0;       // relation to the previous stamp (see ReadSaveStamps)
  uint8_t linkAfter = 0;        // relation to the next stamp or the end of the file
};

// The records ReadSaveStamps finds, owned by the list.
class SaveStampList {
 public:
  SaveStampList() = default;
  ~SaveStampList() { Clear(); }
  SaveStampList(const SaveStampList&) = delete;
  SaveStampList& operator=(const SaveStampList&) = delete;
  uint32_t Count() const { return items_.count; }
  SaveStampInfo& operator[](uint32_t i) { return *items_[i]; }
  bool Add(const SaveStampInfo& info);
  void Clear();
  // Keeps only the last record.
  void KeepLast();

 private:
  QKArray<SaveStampInfo*> items_;
};

// Finds the stamps of the document's source file in ascending file order and checks each digest.
// Relations: between two stamps 1 when exactly one cross-reference section lies between them, else 2;
// the newest stamp's linkAfter is 2 when sections lie above it, else 3 when the file goes on past its
// recorded length, else 0; the oldest stamp's linkBefore is 2 unless exactly one section lies below it.
// A line that is no stamp, or whose numbers are out of order, is listed unparsed; one whose ranges run past the
// end of the file is listed with digestValid 0. Only memory and the stream's failures fail the list.
// latestOnly keeps only the newest stamp. S_FALSE without a source.
HRESULT ReadSaveStamps(PdfDocument* document, bool latestOnly, SaveStampList& stamps);

// The digit rules of the reader: 0-9, A-F, a-f.
int HexDigitValue(char c);  // -1 for any other byte
bool ParseHex32(const char* digits, uint32_t* value);  // eight digits
bool ParseHex64(const char* digits, uint64_t* value);  // sixteen digits

}  // namespace qk::pdf
