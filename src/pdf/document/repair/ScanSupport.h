// What the parts of the repair scan share: the sizes of what it may read, the tokenizer bounded to a
// range of the document's file, and the small tests of words and tokens. Internal to the scan.
#pragma once

#include <algorithm>
#include <cstring>

#include "pdf/document/DocumentByteSources.h"
#include "pdf/document/repair/FileScan.h"
#include "pdf/parser/Lexical.h"

namespace qk::pdf {

// Values are read as the loads read them, as far as they go: a string left open reads up to the end of
// the file, and the lines it took in are read again by the parses of the objects there. What parses read
// again is paid from the scan's budget (ScanBudget); once it cannot pay, a value may not reach the next
// object header, so that every byte is parsed a bounded number of times. A scan makes another pass while
// the last one learnt where a stream's data or a value ends (each pass learns of other objects, so the
// passes end) and the budget pays for reading the file again.
// The keyword after a stream's data is looked for within this many bytes.
constexpr int64_t kScanKeywordLimit = 1024;
// An object the word scan missed is taken from a found table's entry only with a generation up to
// this (65535 marks free entries); its number is not limited, large files have many above 65534.
constexpr int64_t kMissedGenerationLimit = 0xFFFE;

// A word of digits and its value, as a header's numbers are read (Lexical.h).
inline bool AllDigits(const char* w, uint32_t n) { return lexical::IsDigits(w, n); }
using lexical::DigitsValue;

inline bool WordIs(const Tokenizer& tk, const char* what) {
  const size_t n = std::strlen(what);
  return tk.WordLength() == n && std::memcmp(tk.Word(), what, n) == 0;
}

inline bool IsEndOfData(int32_t s) {
  const uint32_t u = static_cast<uint32_t>(s);
  return s == kPdfEndOfData || s == io::kEndOfData || (u & 0xFFFF) == 0x001B ||
         ((u & 0xFFFF) == 38 && (((u >> 16) & 0x1FF) == 7 || ((u >> 16) & 0x1FF) == 511));
}

// A stream-backed source that ends at a limit.
class BoundedByteSource final : public ByteSource {
 public:
  BoundedByteSource(io::IoStream* stream, int64_t limit) : inner_(stream), limit_(limit) {}
  // The same stream up to another limit, as if made anew.
  void Restart(int64_t limit) {
    limit_ = limit;
    position_ = 0;
    chunk_ = 256;
    ahead_ = {};
    innerBehind_ = false;
  }
  // A lower limit for the reads still to come.
  void Narrow(int64_t limit) { limit_ = std::min(limit_, limit); }
  int32_t Seek(int64_t position) override {
    position_ = position;
    innerBehind_ = false;
    return inner_.Seek(position);
  }
  // Bytes already read from the stream, handed out before it is read again; Seek leaves the stream
  // where the bytes begin.
  int32_t SeekInto(const FileScan::ReadAhead* ahead, int64_t position) {
    if (!ahead || position < ahead->from || position >= ahead->from + ahead->count) return Seek(position);
    ahead_ = *ahead;
    position_ = position;
    innerBehind_ = true;
    return 0;
  }
  int64_t Skip(int64_t count) override {
    if (innerBehind_) {
      innerBehind_ = false;
      position_ += count;
      return inner_.Seek(position_);
    }
    position_ = inner_.Tell(0, 0) + count;
    return inner_.Skip(count);
  }
  int32_t Read(void* buffer, uint32_t count) override {
    const int64_t room = limit_ - position_;
    if (room <= 0) return 0;
    if (innerBehind_) {
      const int64_t kept = ahead_.from + ahead_.count - position_;
      if (kept > 0) {
        const int64_t n = std::min<int64_t>({count, room, kept});
        std::memcpy(buffer, ahead_.bytes + (position_ - ahead_.from), static_cast<size_t>(n));
        position_ += n;
        return static_cast<int32_t>(n);
      }
      innerBehind_ = false;
      const int32_t s = inner_.Seek(position_);
      if (s < 0) return s;
    }
    // Most values the scan reads are small: the first reads are short and grow, so that a file of many
    // tiny objects is not copied a whole window per object.
    const int64_t ask = std::min<int64_t>({count, room, chunk_});
    chunk_ = std::min<int64_t>(chunk_ * 4, int64_t{1} << 20);
    const int32_t r = inner_.Read(buffer, static_cast<uint32_t>(ask));
    if (r > 0) position_ += r;
    return r;
  }
  // Its own count: reads refused at the limit leave the inner source's window where it was.
  int64_t Tell(uint32_t fill, uint32_t readPosition) const override { return position_ - fill + readPosition; }
  bool IsValid() const override { return inner_.IsValid(); }

 private:
  StreamByteSource inner_;
  int64_t limit_;
  int64_t position_ = 0;
  int64_t chunk_ = 256;
  FileScan::ReadAhead ahead_;
  bool innerBehind_ = false;  // the stream still stands where ahead_ begins
};

// A tokenizer over [position, limit) of a stream, without document.
struct BoundedTokenizer {
  BoundedTokenizer(io::IoStream* stream, int64_t position, int64_t limit,
                   const FileScan::ReadAhead* ahead = nullptr)
      : source(stream, limit) {
    status = source.IsValid() ? source.SeekInto(ahead, position) : kPdfOutOfMemory;
    tokenizer.SetSource(&source);
  }
  // Over another range of the same stream, keeping the buffers and the stream's clone.
  void Restart(int64_t position, int64_t limit, const FileScan::ReadAhead* ahead) {
    source.Restart(limit);
    tokenizer.Reset();
    status = source.IsValid() ? source.SeekInto(ahead, position) : kPdfOutOfMemory;
    tokenizer.SetSource(&source);
  }
  BoundedByteSource source;
  Tokenizer tokenizer;
  int32_t status = 0;
};

inline bool IsInteger(const Tokenizer& tk) { return tk.Kind() == kTokenInteger || tk.Kind() == kTokenInt64; }

inline bool TokenIs(const Tokenizer& tk, const char* what) {
  const size_t n = std::strlen(what);
  return tk.Kind() == kTokenKeyword && tk.TextLength() == n && std::memcmp(tk.Text(), what, n) == 0;
}

// The header rule as the scan's word walks read it (Lexical.h).
using HeaderWords = lexical::HeaderWords;

// ---- the run-over search (ScanRunOver.cpp): where a string left open ran over later objects

// The first line in [from, to) at which an object really ended, or -1: where a string left open ran
// over that line, the objects after it are still there. What this reads is paid from budget before it is
// read, keeping keep bytes of it back (the caller's reading on from the line found); complete: false when
// the budget ran out before the answer. 0 or a stopping failure.
int32_t FindRunOverLine(io::IoStream* stream, int64_t from, int64_t to, int64_t fileSize, ScanBudget& budget,
                        int64_t keep, int64_t& found, bool& complete);
// The first line in [from, to) that begins with a whole object ("n g obj", a value and "endobj", or a
// dictionary and "stream"), or -1; budget, keep and complete as for FindRunOverLine. 0 or a stopping
// failure.
int32_t FindWholeObjectLine(io::IoStream* stream, int64_t from, int64_t to, int64_t fileSize, ScanBudget& budget,
                            int64_t keep, int64_t& found, bool& complete);

// ---- stream extents (ScanLengths.cpp)

// Whether "endstream" follows the length bytes of data from dataStart: 1 (end: the byte after the
// "endobj" after it, or after "endstream" when no "endobj" follows), 0, or a stopping failure. It reads at
// most kScanKeywordLimit bytes; read (when given) is what it took from the file.
int32_t StreamEndsAt(io::IoStream* stream, int64_t fileSize, int64_t dataStart, int64_t length, int64_t& end,
                     int64_t* read = nullptr);

}  // namespace qk::pdf
