// The whole-file scan of a damaged document: one pass word by word that records every object header,
// trailer, "xref", "startxref" and "%%EOF", then the sections found on the way, and the objects they
// name that the word scan missed.
#include "pdf/document/FileScan.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>

#include "pdf/document/DocumentByteSources.h"
#include "pdf/document/NumberSort.h"
#include "pdf/filters/StreamObjects.h"
#include "pdf/security/StandardSecurityHandler.h"

namespace qk::pdf {

namespace {

// Values are read as the loads read them, as far as they go: a string left open reads up to the end of
// the file, and the lines it took in are read again by the parses of the objects there. What parses read
// again is paid from a budget of twice the file's size and this; once it is spent, a value may not reach
// the next object header, so that every byte is parsed a bounded number of times.
constexpr int64_t kRereadAllowance = int64_t{4} << 20;
// A scan makes another pass while the last one learnt where a stream's data or a value ends (each pass
// learns of other objects, so the passes end); all passes together read at most this many times the
// file and kRereadAllowance, so that a chain of attachments each known whole only once the one before
// is resolves in small files and large files stay near-linear.
constexpr int64_t kPassReads = 8;
// The keyword after a stream's data is looked for within this many bytes.
constexpr int64_t kScanKeywordLimit = 1024;
// An object the word scan missed is taken from a found table's entry only with a generation up to
// this (65535 marks free entries); its number is not limited, large files have many above 65534.
constexpr int64_t kMissedGenerationLimit = 0xFFFE;

bool AllDigits(const char* w, uint32_t n) {
  if (n == 0) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (w[i] < '0' || w[i] > '9') return false;
  return true;
}

// Decimal digits, saturating far above every valid object number.
int64_t DigitsValue(const char* w, uint32_t n) {
  int64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    v = v * 10 + (w[i] - '0');
    if (v > (int64_t{1} << 40)) return int64_t{1} << 40;
  }
  return v;
}

bool WordIs(const Tokenizer& tk, const char* what) {
  const size_t n = std::strlen(what);
  return tk.WordLength() == n && std::memcmp(tk.Word(), what, n) == 0;
}

bool IsEndOfData(int32_t s) {
  const uint32_t u = static_cast<uint32_t>(s);
  return s == kPdfEndOfData || s == io::kEndOfData || (u & 0xFFFF) == 0x001B ||
         ((u & 0xFFFF) == 38 && (((u >> 16) & 0x1FF) == 7 || ((u >> 16) & 0x1FF) == 511));
}

}  // namespace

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
  int32_t Seek(int64_t position) override {
    position_ = position;
    innerBehind_ = false;
    return inner_.Seek(position);
  }
  // Bytes already read from the stream, handed out before it is read again; Seek leaves the stream
  // where the bytes begin.
  int32_t SeekInto(const ScanRecordSet::ReadAhead* ahead, int64_t position) {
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
  ScanRecordSet::ReadAhead ahead_;
  bool innerBehind_ = false;  // the stream still stands where ahead_ begins
};

// A tokenizer over [position, limit) of a stream, without document.
struct BoundedTokenizer {
  BoundedTokenizer(io::IoStream* stream, int64_t position, int64_t limit,
                   const ScanRecordSet::ReadAhead* ahead = nullptr)
      : source(stream, limit) {
    status = source.IsValid() ? source.SeekInto(ahead, position) : kPdfOutOfMemory;
    tokenizer.SetSource(&source);
  }
  // Over another range of the same stream, keeping the buffers and the stream's clone.
  void Restart(int64_t position, int64_t limit, const ScanRecordSet::ReadAhead* ahead) {
    source.Restart(limit);
    tokenizer.Reset();
    status = source.IsValid() ? source.SeekInto(ahead, position) : kPdfOutOfMemory;
    tokenizer.SetSource(&source);
  }
  BoundedByteSource source;
  Tokenizer tokenizer;
  int32_t status = 0;
};

namespace {

PdfAtom TypeOf(PdfObject* dictionary) {
  PdfObject* t = dictionary ? dictionary->FindEntry(PdfAtoms::Type) : nullptr;
  return t && t->RawType() == kPdfName ? t->NameValue().Atom() : 0;
}

// Whether the value holds a string (literal or hexadecimal): only a string can have run over the end
// of its object into the next ones. False also when memory runs out (nothing is split then).
bool HoldsString(PdfObject* value) {
  QKArray<PdfObject*> stack;
  if (!stack.Add(value)) return false;
  while (stack.count > 0) {
    PdfObject* o = stack[--stack.count];
    if (!o) continue;
    if (o->StringData()) {
      return true;
    } else if (o->RawType() == kPdfArray) {
      for (uint32_t i = 0; i < o->ArrayCount(); ++i)
        if (!stack.Add(o->ItemAt(i))) return false;
    } else if (o->RawType() == kPdfDictionary) {
      for (uint32_t i = 0; i < o->DictCount(); ++i)
        if (!stack.Add(o->ValueAt(i))) return false;
    }
  }
  return false;
}

bool IsBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\f' || c == 0; }
bool IsLineEnd(uint8_t c) { return c == '\n' || c == '\r'; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
// A byte that ends a keyword: whitespace or a delimiter.
bool EndsKeyword(uint8_t c) {
  return IsBlank(c) || IsLineEnd(c) || std::strchr("()<>[]{}/%", c) != nullptr;
}

// The words in [from, to) of the file that begin with "endobj", an object header ("12 0 obj") or a
// keyword of the file's structure, one by one: at a line's start, or after a blank, since objects may
// follow each other on one line. Such a word is where a string left open may have run over later objects.
class ObjectLineFinder {
 public:
  // linesOnly: at a line's start alone (after its blanks).
  ObjectLineFinder(io::IoStream* stream, int64_t from, int64_t to, bool linesOnly = false)
      : source_(stream), base_(from), to_(to), linesOnly_(linesOnly) {
    done_ = to <= from || !source_.IsValid() || source_.Seek(from) < 0;
  }
  // The position of the next such line's first word, or -1.
  int64_t Next();

 private:
  static constexpr uint32_t kChunk = 4096;
  static constexpr uint32_t kLook = 64;  // what a line's first words need
  StreamByteSource source_;
  uint8_t buffer_[kChunk + kLook];
  uint32_t fill_ = 0;
  uint32_t next_ = 0;  // where the search goes on in the buffer
  int64_t base_;       // the file position of buffer_[0]
  int64_t to_;
  bool lineStart_ = false;
  bool done_ = false;
  bool linesOnly_;
};

int64_t ObjectLineFinder::Next() {
  while (!done_) {
    // Keep the unread tail and top the buffer up.
    while (fill_ < sizeof buffer_ && base_ + fill_ < to_) {
      const int64_t room = std::min<int64_t>(sizeof buffer_ - fill_, to_ - base_ - fill_);
      const int32_t r = source_.Read(buffer_ + fill_, static_cast<uint32_t>(room));
      if (r <= 0) {
        to_ = base_ + fill_;
        break;
      }
      fill_ += static_cast<uint32_t>(r);
    }
    const uint32_t scanTo = base_ + fill_ >= to_ ? fill_ : fill_ - kLook;
    for (uint32_t i = next_; i < scanTo; ++i) {
      const uint8_t c = buffer_[i];
      if (IsLineEnd(c) || (IsBlank(c) && !linesOnly_)) {
        lineStart_ = true;
        continue;
      }
      if (IsBlank(c)) continue;
      if (!lineStart_) continue;
      lineStart_ = false;
      next_ = i + 1;
      auto at = [&](uint32_t k) -> int32_t { return i + k < fill_ ? buffer_[i + k] : -1; };
      auto endsWord = [&](uint32_t k) { return at(k) < 0 || EndsKeyword(static_cast<uint8_t>(at(k))); };
      for (const char* keyword : {"endobj", "trailer", "xref", "startxref"}) {
        const uint32_t n = static_cast<uint32_t>(std::strlen(keyword));
        if (i + n <= fill_ && std::memcmp(buffer_ + i, keyword, n) == 0 && endsWord(n)) return base_ + i;
      }
      uint32_t k = 0;
      bool header = true;
      for (int part = 0; part < 2 && header; ++part) {
        const uint32_t digits = k;
        while (at(k) >= 0 && IsDigit(static_cast<uint8_t>(at(k)))) ++k;
        header = k > digits && at(k) >= 0 && IsBlank(static_cast<uint8_t>(at(k)));
        while (header && at(k) >= 0 && IsBlank(static_cast<uint8_t>(at(k)))) ++k;
      }
      if (header && i + k + 3 <= fill_ && std::memcmp(buffer_ + i + k, "obj", 3) == 0 && endsWord(k + 3))
        return base_ + i;
    }
    if (base_ + fill_ >= to_) break;
    std::memmove(buffer_, buffer_ + scanTo, fill_ - scanTo);
    base_ += scanTo;
    fill_ -= scanTo;
    next_ = 0;
  }
  done_ = true;
  return -1;
}

bool IsInteger(const Tokenizer& tk) { return tk.Kind() == kTokenInteger || tk.Kind() == kTokenInt64; }

bool TokenIs(const Tokenizer& tk, const char* what) {
  const size_t n = std::strlen(what);
  return tk.Kind() == kTokenKeyword && tk.TextLength() == n && std::memcmp(tk.Text(), what, n) == 0;
}

// Reads "n g obj", a value and "endobj" (or a dictionary and "stream"): 1 for endobj, 2 for a stream,
// 0 when the tokens are no whole object, or a stopping failure. numberRead: the first token is read.
int32_t ReadWholeObject(Tokenizer& tk, bool numberRead) {
  int32_t s = numberRead ? 0 : tk.NextToken();
  if (s == 0 && IsInteger(tk)) s = tk.NextToken();
  if (s == 0 && IsInteger(tk)) s = tk.NextToken();
  if (s < 0 || !tk.IsObjKeyword()) return IsStopping(s) ? s : 0;
  s = tk.NextToken();
  if (s == 0 && tk.Kind() == kTokenEndObj) return 1;
  if (s != 0 || !tk.HasValue()) return IsStopping(s) ? s : 0;
  const bool dictionary = tk.Kind() == kTokenValue && tk.Value() && tk.Value()->RawType() == kPdfDictionary;
  s = tk.NextToken();
  if (s != 0) return IsStopping(s) ? s : 0;
  if (tk.Kind() == kTokenEndObj) return 1;
  return dictionary && tk.Kind() == kTokenStream ? 2 : 0;
}

// Whether the file's structure goes on at the tokenizer: its end, "trailer", "xref", "startxref", or
// the next object (whole, or only its header). 1 or 0, or a stopping failure.
int32_t StructureFollows(Tokenizer& tk, int64_t fileSize, bool wholeObject) {
  const int32_t s = tk.NextToken();
  if (s < 0 && IsEndOfData(s)) return tk.Tell() >= fileSize ? 1 : 0;
  if (s < 0) return IsStopping(s) ? s : 0;
  if (tk.Kind() == kTokenNone) return tk.Tell() >= fileSize ? 1 : 0;
  if (TokenIs(tk, "trailer") || TokenIs(tk, "xref") || TokenIs(tk, "startxref")) return 1;
  if (!IsInteger(tk)) return 0;
  if (wholeObject) {
    const int32_t r = ReadWholeObject(tk, true);
    return r < 0 ? r : r > 0 ? 1 : 0;
  }
  int32_t r = tk.NextToken();
  if (r == 0 && IsInteger(tk)) r = tk.NextToken();
  if (r < 0) return IsStopping(r) ? r : 0;
  return tk.IsObjKeyword() ? 1 : 0;
}

// Whether an object really ended at the line at position, which begins with "endobj", an object header
// or a structure keyword: the file's structure goes on after the words (after "endobj" the next whole
// object or a keyword, after a header its value, "endobj" and the next header, after "xref" its rows and
// trailer). Inside a string that closes, such words are followed by the string's other text.
// 1 or 0, or a stopping failure; read: the bytes read.
int32_t EndsObjectAt(BoundedTokenizer& at, int64_t position, int64_t fileSize, int64_t& read) {
  read = 0;
  Tokenizer& tk = at.tokenizer;
  if (!tk.SeekInWindow(position)) {
    const int32_t seek = at.source.Seek(position);
    if (seek < 0) return IsStopping(seek) ? seek : 0;
    tk.Reset();
  }
  int32_t result = 0;
  int32_t s = tk.NextToken();
  if (s < 0) {
    result = IsStopping(s) ? s : 0;
  } else if (tk.Kind() == kTokenEndObj) {
    result = StructureFollows(tk, fileSize, true);
  } else if (IsInteger(tk)) {
    result = ReadWholeObject(tk, true);
    if (result == 1) result = StructureFollows(tk, fileSize, false);
    else if (result == 2) result = 1;
  } else if (TokenIs(tk, "trailer") || TokenIs(tk, "xref")) {
    // A table is rows of numbers and "n" or "f" up to its trailer; a trailer is a dictionary.
    uint32_t numbers = 0;
    if (TokenIs(tk, "xref")) {
      while ((s = tk.NextToken()) == 0 && (IsInteger(tk) || TokenIs(tk, "n") || TokenIs(tk, "f")))
        numbers += IsInteger(tk) ? 1 : 0;
      if (s == 0 && (numbers < 2 || !TokenIs(tk, "trailer"))) s = 1;
    }
    if (s == 0) s = tk.NextToken();
    if (s == 0 && tk.Kind() == kTokenValue && tk.Value() && tk.Value()->RawType() == kPdfDictionary)
      result = StructureFollows(tk, fileSize, false);
    else if (IsStopping(s))
      result = s;
  } else if (TokenIs(tk, "startxref")) {
    s = tk.NextToken();
    if (s == 0 && IsInteger(tk)) result = StructureFollows(tk, fileSize, false);
    else if (IsStopping(s)) result = s;
  }
  read = tk.Tell() - position;
  return result;
}

// The first line in [from, to) at which an object really ended (see EndsObjectAt), or -1: where a
// string left open ran over that line, the objects after it are still there. budget: the bytes this
// may read, counted down; complete: false when it ran out before the answer. 0 or a stopping failure.
int32_t FindRunOverLine(io::IoStream* stream, int64_t from, int64_t to, int64_t fileSize, int64_t& budget,
                        int64_t& found, bool& complete) {
  found = -1;
  complete = false;
  budget -= to - from;
  if (budget <= 0) return 0;
  ObjectLineFinder lines(stream, from, to);
  BoundedTokenizer check(stream, from, std::min(fileSize, to + budget));
  if (check.status < 0) return IsStopping(check.status) ? check.status : 0;
  for (int64_t line = lines.Next(); line >= 0 && budget > 0; line = lines.Next()) {
    int64_t read = 0;
    const int32_t ends = EndsObjectAt(check, line, fileSize, read);
    if (ends < 0) return ends;
    budget -= read;
    if (ends > 0) {
      found = line;
      complete = true;
      return 0;
    }
  }
  complete = budget > 0;
  return 0;
}

// The first line in [from, to) that begins with a whole object ("n g obj", a value and "endobj", or a
// dictionary and "stream"), or -1; budget and complete as for FindRunOverLine. 0 or a stopping failure.
int32_t FindWholeObjectLine(io::IoStream* stream, int64_t from, int64_t to, int64_t fileSize, int64_t& budget,
                            int64_t& found, bool& complete) {
  found = -1;
  complete = false;
  budget -= to - from;
  if (budget <= 0) return 0;
  ObjectLineFinder lines(stream, from, to, true);
  BoundedTokenizer check(stream, from, std::min(fileSize, to + budget));
  if (check.status < 0) return IsStopping(check.status) ? check.status : 0;
  Tokenizer& tk = check.tokenizer;
  for (int64_t line = lines.Next(); line >= 0 && budget > 0; line = lines.Next()) {
    if (!tk.SeekInWindow(line)) {
      const int32_t seek = check.source.Seek(line);
      if (seek < 0) return IsStopping(seek) ? seek : 0;
      tk.Reset();
    }
    const int32_t whole = ReadWholeObject(tk, false);
    if (whole < 0) return whole;
    budget -= tk.Tell() - line;
    if (whole > 0) {
      found = line;
      complete = true;
      return 0;
    }
  }
  complete = budget > 0;
  return 0;
}

// Whether "endstream" follows the length bytes of data from dataStart: 1 (end: the byte after the
// "endobj" after it, or after "endstream" when no "endobj" follows), 0, or a stopping failure.
int32_t StreamEndsAt(io::IoStream* stream, int64_t fileSize, int64_t dataStart, int64_t length, int64_t& end) {
  if (length < 0 || length > fileSize - dataStart) return 0;
  const int64_t after = dataStart + length;
  BoundedTokenizer tail(stream, after, after + kScanKeywordLimit);
  if (tail.status < 0) return IsStopping(tail.status) ? tail.status : 0;
  Tokenizer& tk = tail.tokenizer;
  int32_t s = tk.ReadWord();
  if (s < 0 || !WordIs(tk, "endstream")) return s < 0 && IsStopping(s) ? s : 0;
  end = tk.WordPosition() + 9;
  s = tk.ReadWordAfterComments();
  if (s < 0 && IsStopping(s)) return s;
  if (s == 0 && WordIs(tk, "endobj")) end = tk.WordPosition() + 6;
  return 1;
}

// A security handler's dictionary (Filter names the handler, not a decoding filter).
bool NamesStandardHandler(PdfObject* object) {
  PdfObject* f = object && object->RawType() == kPdfDictionary ? object->FindEntry(PdfAtoms::Filter) : nullptr;
  return f && f->RawType() == kPdfName && f->NameValue().Atom() == PdfAtoms::Standard;
}

}  // namespace

int32_t SkimPlainComposite(Tokenizer& tk, SkimFacts& facts) {
  // A dictionary waits for a key, a value, or, after one or two integers, for what makes them a value
  // or a reference; an array counts the integers that could take an "R", up to two.
  enum State : uint8_t { kKey, kValue, kOneInteger, kTwoIntegers, kArray, kArrayInteger, kArrayIntegers };
  constexpr uint32_t kSkimDepth = 32;
  State stack[kSkimDepth];
  uint32_t depth = 0;
  facts = SkimFacts{};
  // The top level's Type: not met yet, its value next, or met (a second one is left to the parser).
  enum TypeKey : uint8_t { kNoType, kTypeValue, kTypeMet } typeKey = kNoType;
  const auto is = [&tk](const char* word, uint32_t n) {
    return tk.TextLength() == n && std::memcmp(tk.Text(), word, n) == 0;
  };
  for (;;) {
    const int32_t s = tk.ScanToken();
    if (s != 0) return IsStopping(s) ? s : 0;
    if (tk.Overflowed()) return 0;
    const TokenKind kind = tk.CurrentKind();
    if (typeKey == kTypeValue) {
      // Only a name types the object, as the classification reads it.
      typeKey = kTypeMet;
      facts.catalog = kind == kTokenName && is("Catalog", 7);
    }
    const bool open = kind == kTokenKeyword && (is("<<", 2) || is("[", 1));
    if (depth == 0 && !open) return 0;
    State* top = depth > 0 ? &stack[depth - 1] : nullptr;
    if (open) {
      if (depth == kSkimDepth) return 0;
      if (top) {
        if (*top == kValue) *top = kKey;
        else if (*top >= kArray) *top = kArray;
        else return 0;
      }
      stack[depth++] = is("<<", 2) ? kKey : kArray;
      continue;
    }
    if (kind == kTokenKeyword && (is(">>", 2) || is("]", 1))) {
      const bool fits = is(">>", 2) ? (*top == kKey || *top == kOneInteger) : *top >= kArray;
      if (!fits) return 0;
      if (--depth == 0) return 1;
      continue;
    }
    if (kind == kTokenKeyword && is("R", 1)) {
      if (*top == kTwoIntegers) *top = kKey;
      else if (*top == kArrayIntegers) *top = kArray;
      else return 0;
      continue;
    }
    if (kind == kTokenInteger || kind == kTokenInt64) {
      switch (*top) {
        case kValue: *top = kOneInteger; break;
        case kOneInteger: *top = kTwoIntegers; break;
        case kArray: *top = kArrayInteger; break;
        case kArrayInteger:
        case kArrayIntegers: *top = kArrayIntegers; break;
        default: return 0;
      }
      continue;
    }
    const bool value = kind == kTokenName || kind == kTokenString || kind == kTokenReal ||
                       (kind == kTokenKeyword && (is("true", 4) || is("false", 5) || is("null", 4)));
    if (!value) return 0;
    if (kind == kTokenString) facts.strings = true;
    if (kind == kTokenName && (*top == kKey || *top == kOneInteger)) {
      if (depth == 1 && (is("Filter", 6) || is("Length", 6))) return 0;
      if (depth == 1 && is("Type", 4)) {
        if (typeKey != kNoType) return 0;
        typeKey = kTypeValue;
      }
      *top = kValue;
    } else if (*top == kValue) {
      *top = kKey;
    } else if (*top >= kArray) {
      *top = kArray;
    } else {
      return 0;
    }
  }
}

void DiscardScan(ScanRecordSet*& scan) {
  if (!scan) return;
  scan->~ScanRecordSet();
  qk_free(scan);
  scan = nullptr;
}

bool ScanRecordSet::AddPending(const PendingLength& pending) {
  try {
    pending_.push_back(pending);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void ScanRecordSet::Clear() {
  ClearRecords();
  facts_.Clear();
}

void ScanRecordSet::ClearRecords() {
  pending_.clear();
  packedIntegers_.Clear();
  endstreams_.Clear();
  openData_ = -1;
  for (ScanRecord* r : records_) {
    if (r->object) r->object->Release();
    XrefSection::Destroy(r->section);
  }
  records_.Clear();
  FreeRecordBlocks();
  for (SectionMatch* m : matches_) {
    m->~SectionMatch();
    qk_free(m);
  }
  matches_.Clear();
  index_.Clear();
  firstOf_.Clear();
  compressed_.Clear();
  indexedCount_ = UINT32_MAX;
  sectionCount_ = 0;
  hasObjectStreams_ = false;
  anyCut_ = false;
}

namespace {
constexpr uint32_t kFirstBlockRecords = 64;
constexpr size_t kBlockHeader = alignof(ScanRecord) > sizeof(void*) ? alignof(ScanRecord) : sizeof(void*);
// The largest block, with its link and the allocator's own header, still fits one 2 MB large page.
constexpr uint32_t kMaxBlockRecords = static_cast<uint32_t>(((size_t(2) << 20) - 64) / sizeof(ScanRecord));
static_assert(std::is_trivially_destructible_v<ScanRecord>, "records are given back with their block");
}  // namespace

ScanRecord* ScanRecordSet::NewRecord(const ScanRecord& record) {
  if (blockNext_ == blockEnd_) {
    const uint32_t count = std::max(nextBlockRecords_, kFirstBlockRecords);
    void* block = qk_malloc(static_cast<int64_t>(kBlockHeader + size_t{count} * sizeof(ScanRecord)));
    if (!block) return nullptr;
    *static_cast<void**>(block) = recordBlocks_;
    recordBlocks_ = block;
    blockNext_ = reinterpret_cast<ScanRecord*>(static_cast<char*>(block) + kBlockHeader);
    blockEnd_ = blockNext_ + count;
    nextBlockRecords_ = std::min(count * 2, kMaxBlockRecords);
  }
  if (record.cut) anyCut_ = true;
  return new (blockNext_++) ScanRecord(record);
}

void ScanRecordSet::UndoNewRecord(ScanRecord* record) {
  if (record + 1 == blockNext_) --blockNext_;
}

void ScanRecordSet::FreeRecordBlocks() {
  while (void* block = recordBlocks_) {
    recordBlocks_ = *static_cast<void**>(block);
    qk_free(block);
  }
  blockNext_ = blockEnd_ = nullptr;
  nextBlockRecords_ = 0;
}

ScanRecord* ScanRecordSet::Append(const ScanRecord& record) {
  ScanRecord* r = NewRecord(record);
  if (r && !records_.Add(r)) {
    UndoNewRecord(r);
    return nullptr;
  }
  return r;
}

ScanRecord* ScanRecordSet::Add(const ScanRecord& record) {
  // A run of the same mark says no more than its last one: a flood of them costs no memory.
  if (record.type <= kScanXref && records_.count > 0) {
    ScanRecord* last = records_[records_.count - 1];
    if (last->type == record.type && last->position < record.position) {
      *last = record;
      if (record.cut) anyCut_ = true;
      return last;
    }
  }
  ScanRecord* r = NewRecord(record);
  if (!r) return nullptr;
  // Objects found later at lower positions go in position order.
  uint32_t at = records_.count;
  while (at > 0 && records_[at - 1]->position > r->position) --at;
  if (!records_.InsertAt(at, r)) {
    UndoNewRecord(r);
    return nullptr;
  }
  indexedCount_ = UINT32_MAX;
  return r;
}

int32_t ScanRecordSet::FindRecordByPosition(int64_t position) const {
  return FindRecordByPosition(position, records_.count);
}

int32_t ScanRecordSet::FindRecordByPosition(int64_t position, uint32_t count) const {
  if (position < 0) return static_cast<int32_t>(count);
  ScanRecord* const* begin = records_.begin();
  ScanRecord* const* end = begin + count;
  ScanRecord* const* after =
      std::upper_bound(begin, end, position, [](int64_t p, const ScanRecord* r) { return p < r->start; });
  const int32_t insertion = static_cast<int32_t>(after - begin);
  for (ScanRecord* const* it = after; it != begin;) {
    --it;
    const ScanRecord* r = *it;
    if (r->IsObject() && position <= r->position && position >= r->start) return static_cast<int32_t>(it - begin);
    // Records sharing a start (a mark inside the whitespace) may hide the object behind them.
    if (r->start < position && r->position < position) break;
  }
  return ~insertion;
}

bool ScanRecordSet::BuildObjectIndex(uint32_t count) {
  count = std::min(count, records_.count);
  // The index holds every record; a smaller count only hides the later ones from FindObject, so that the
  // rebuild's look at each revision costs no new index.
  if (indexedCount_ == UINT32_MAX) {
    index_.count = 0;
    for (uint32_t i = 0; i < records_.count; ++i)
      if (records_[i]->IsObject() && !index_.Add({records_[i]->objectNumber, i})) return false;
    // Stable: of equal numbers the later record comes last, and FindObject takes the last it may see.
    // Where the numbers are dense, firstOf_ tells where each number's items begin: the rebuild's walks
    // look up every page of every revision they score.
    if (!StableSortByNumber(index_, [](const IndexItem& item) { return item.number; }, &firstOf_)) return false;
  }
  indexedCount_ = count;
  return true;
}

bool ScanRecordSet::IndexCompressedEntries() {
  compressed_.count = 0;
  for (uint32_t i = 0; i < records_.count; ++i) {
    XrefSection* section = records_[i]->section;
    if (!section) continue;
    XrefWalk walk(section);
    for (XrefSection* sec = walk.Next(); sec; sec = walk.Next())
      for (XrefRun* run : sec->runs)
        for (XrefRecord* e : run->entries)
          if (e && e->type == kXrefCompressed && e->offset > 0 && e->offset <= UINT32_MAX &&
              !compressed_.Add({e->Number(), i, e->offset}))
            return false;
    if (walk.Failed()) return false;
  }
  std::stable_sort(compressed_.begin(), compressed_.end(),
                   [](const CompressedItem& a, const CompressedItem& b) { return a.number < b.number; });
  return true;
}

uint32_t ScanRecordSet::ObjectStreamOf(uint32_t number) const {
  const CompressedItem* it = std::lower_bound(compressed_.begin(), compressed_.end(), number,
                                              [](const CompressedItem& c, uint32_t n) { return c.number < n; });
  // The newest section among the indexed records that lists the number decides.
  uint32_t stream = 0;
  for (; it != compressed_.end() && it->number == number; ++it)
    if (it->record < indexedCount_) stream = static_cast<uint32_t>(it->stream);
  const ScanRecord* r = stream ? FindObject(stream) : nullptr;
  return r && r->type == kScanObjStm ? stream : 0;
}

ScanRecord* ScanRecordSet::FindObject(uint32_t number) const {
  const IndexItem* begin = index_.begin();
  const IndexItem* end = index_.end();
  if (firstOf_.count > 0) {
    if (number + uint64_t{1} >= firstOf_.count) return nullptr;
    begin = index_.begin() + firstOf_[number];
    end = index_.begin() + firstOf_[number + 1];
    if (begin == end) return nullptr;
  }
  const IndexItem* after = std::partition_point(begin, end, [&](const IndexItem& i) {
    return i.number < number || (i.number == number && i.record < indexedCount_);
  });
  if (after == index_.begin() || after[-1].number != number) return nullptr;
  return records_[after[-1].record];
}

PdfObject* ScanRecordSet::ParsedObject(ScanRecord* record) {
  if (record->object) return record->object;
  // A header whose value did not parse, and a value cut off where a string ran over later objects, have
  // no value; any other lies inside the record.
  if (!document_ || !record->IsObject() || record->cut) return nullptr;
  BoundedTokenizer file(document_->SourceStream(), record->position, record->end);
  Tokenizer& tk = file.tokenizer;
  if (file.status < 0) return nullptr;
  if (tk.NextToken() < 0 || tk.NextToken() < 0 || tk.NextToken() < 0 || !tk.IsObjKeyword()) return nullptr;
  PdfObjectPtr value;
  if (tk.NextToken() < 0 || tk.MakeObject(value) < 0 || !value) return nullptr;
  record->object = value.Detach();
  record->parsed = 1;
  return record->object;
}

void ScanRecordSet::ReleaseSections() {
  for (ScanRecord* r : records_) {
    XrefSection::Destroy(r->section);
    r->section = nullptr;
  }
}

void ScanRecordSet::ReleaseRebuildData() {
  ReleaseParsedObjects();
  ReleaseSections();
  for (SectionMatch* m : matches_) {
    m->~SectionMatch();
    qk_free(m);
  }
  matches_.Clear();
  compressed_.Clear();
  index_.Clear();
  firstOf_.Clear();
  indexedCount_ = UINT32_MAX;
  endstreams_.Clear();
  pending_.clear();
  pending_.shrink_to_fit();
}

void ScanRecordSet::ReleaseParsedObjects() {
  for (ScanRecord* r : records_) {
    if (!r->parsed) continue;
    if (r->object) r->object->Release();
    r->object = nullptr;
    r->parsed = 0;
  }
}

PdfObject* ScanRecordSet::Resolve(PdfObject* value) {
  if (!value || value->RawType() != kPdfReference) return value;
  const int32_t number = value->ObjectNumber();
  if (number <= 0) return nullptr;
  ScanRecord* r = FindObject(static_cast<uint32_t>(number));
  return r ? ParsedObject(r) : nullptr;
}

bool ScanRecordSet::ResolvesToDictionary(PdfObject* value) {
  if (value && value->RawType() == kPdfReference && value->ObjectNumber() > 0) {
    const ScanRecord* r = FindObject(static_cast<uint32_t>(value->ObjectNumber()));
    if (r && r->type == kScanCatalog && !r->cut) return true;
  }
  return DictionaryOf(Resolve(value)) != nullptr;
}

const ScanRecordSet::Fact* ScanRecordSet::FindFact(int64_t header) const {
  const Fact* it = std::lower_bound(facts_.begin(), facts_.end(), header,
                                    [](const Fact& f, int64_t h) { return f.header < h; });
  return it != facts_.end() && it->header == header ? it : nullptr;
}

HRESULT ScanRecordSet::ValueLimit(int64_t from, int64_t& limit) {
  const int64_t size = document_->SourceSize();
  limit = size;
  if (from >= readTo_ || readTo_ - from <= rereadBudget_) return S_OK;
  // The bytes ahead were read before and the budget cannot pay for reading them again: the value may
  // not reach the next header the words show.
  if (from < headerFrom_ || from > headerAt_) {
    headerFrom_ = from;
    headerAt_ = size;
    FileTokenizer file(document_->SourceStream());
    int32_t s = file.Seek(from);
    Tokenizer& tk = file.tokenizer;
    int64_t numbers[2] = {-1, -1};
    uint32_t count = 0;
    while (s >= 0 && (s = tk.ReadWordAfterComments()) == 0) {
      if (AllDigits(tk.Word(), tk.WordLength())) {
        if (count == 2) numbers[0] = numbers[1];
        numbers[count == 2 ? 1 : count++] = tk.WordPosition();
      } else if (count == 2 && WordIs(tk, "obj")) {
        headerAt_ = numbers[0];
        break;
      } else {
        count = 0;
      }
    }
    if (s < 0 && IsStopping(s)) {
      headerFrom_ = headerAt_ = -1;
      return s;
    }
  }
  limit = headerAt_;
  return S_OK;
}

void ScanRecordSet::Charge(int64_t from, int64_t reached) {
  parsedBytes_ += std::max<int64_t>(reached - from, 0);
  if (from < readTo_) rereadBudget_ -= std::min(reached, readTo_) - from;
  readTo_ = std::max(readTo_, reached);
}

HRESULT ScanRecordSet::Classify(int64_t headerPosition, ScanRecord& record, PendingLength& pending,
                                const ReadAhead* ahead) {
  io::IoStream* stream = document_->SourceStream();
  const int64_t afterObj = headerPosition + 3;
  record.type = kScanHeaderOnly;
  record.end = afterObj;
  pending.lengthNumber = 0;
  int32_t s = 0;
  const Fact* fact = FindFact(headerPosition);
  if (fact && fact->Cut() >= 0) {
    // An earlier pass found where this value really ended.
    record.type = kScanNoEndObj;
    record.end = fact->Cut();
    record.cut = 1;
    return S_OK;
  }
  int64_t limit = 0;
  s = ValueLimit(afterObj, limit);
  if (s < 0) return s;
  // A file of many small objects is classified by one tokenizer, over one clone of the stream.
  std::optional<BoundedTokenizer> own;
  BoundedTokenizer* value = valueTokenizer_;
  if (value) {
    value->Restart(afterObj, limit, ahead);
  } else {
    own.emplace(stream, afterObj, limit, ahead);
    value = &*own;
  }
  if (value->status < 0) return IsStopping(value->status) ? value->status : S_OK;
  Tokenizer& tk = value->tokenizer;
  // Most objects are plain dictionaries that classify as plain objects: their values need not be made.
  // What follows the value decides as below; a stream, or strings that may have run on, are left to it.
  SkimFacts skim;
  s = SkimPlainComposite(tk, skim);
  if (s < 0) return s;
  if (s == 1) {
    const int64_t valueEnd = tk.Tell();
    s = tk.ReadWordAfterComments();
    if (s < 0 && IsStopping(s)) return s;
    const bool atEnd = s < 0;
    const bool endobj = !atEnd && WordIs(tk, "endobj");
    if ((!atEnd || IsEndOfData(s)) && (endobj || !skim.strings) && (atEnd || !WordIs(tk, "stream"))) {
      Charge(afterObj, valueEnd);
      Charge(valueEnd, tk.Tell());
      if (atEnd && limit < document_->SourceSize()) return S_OK;
      // A catalog's value is parsed when the rebuild asks for it.
      record.type = !endobj ? kScanNoEndObj : skim.catalog ? kScanCatalog : kScanObject;
      record.end = endobj ? tk.WordPosition() + 6 : atEnd ? tk.Tell() : tk.WordPosition();
      return S_OK;
    }
  }
  value->Restart(afterObj, limit, ahead);
  if (value->status < 0) return IsStopping(value->status) ? value->status : S_OK;
  s = tk.NextToken();
  if (s < 0 && IsStopping(s)) return s;
  if (s != 0 || !tk.HasValue()) {
    Charge(afterObj, tk.Tell());
    return S_OK;
  }
  PdfObjectPtr object;
  s = tk.MakeObject(object);
  Charge(afterObj, tk.Tell());
  if (s < 0) return IsStopping(s) ? s : S_OK;
  const int64_t valueEnd = tk.Tell();
  s = tk.ReadWordAfterComments();
  if (s < 0 && !IsEndOfData(s)) return s;
  const bool atEnd = s < 0;
  Charge(valueEnd, tk.Tell());
  // A value cut short by the budget's limit is no value.
  if (atEnd && limit < document_->SourceSize()) return S_OK;
  record.end = atEnd ? tk.Tell() : tk.WordPosition();
  PdfObject* dictionary = DictionaryOf(object.Get());
  uint32_t type = kScanObject;
  // A cross-reference stream's dictionary is a trailer; a security dictionary is kept so that a file
  // whose trailer lost its Encrypt entry is still read as encrypted. Others (catalogs and pages for the
  // rebuild's walks) are parsed again when asked for: a scan holding every page would grow with the file.
  bool keep = NamesStandardHandler(object.Get());
  switch (TypeOf(dictionary)) {
    case PdfAtoms::Catalog: type = kScanCatalog; break;
    case PdfAtoms::ObjStm: type = kScanObjStm; break;
    case PdfAtoms::XRef:
      type = kScanXrefStream;
      keep = true;
      break;
    default: break;
  }
  // Whether the object ends as a whole object ends: its value, whose strings all closed, then "endobj",
  // or a dictionary, "stream" and data of its Length up to "endstream". Such an object is
  // whole whatever the lines of its strings say. A Length that names an object is resolved once the
  // whole file is scanned; till then the object counts as whole.
  const bool endobj = !atEnd && WordIs(tk, "endobj");
  const bool isStream = !atEnd && !endobj && WordIs(tk, "stream") && object->RawType() == kPdfDictionary;
  bool whole = endobj;
  bool lengthPending = false;
  int64_t streamKeywordEnd = -1;
  if (endobj) {
    record.type = type == kScanCatalog ? kScanCatalog : kScanObject;
    record.end = tk.WordPosition() + 6;
  } else if (isStream) {
    record.type = std::max<uint32_t>(type, kScanStream);
    record.end = tk.WordPosition() + 6;
    streamKeywordEnd = record.end;
    int64_t dataStart = record.end;
    const HRESULT eol = SkipStreamEol(stream, dataStart);
    if (FAILED(eol) && IsStopping(eol)) return eol;
    PdfObject* length = SUCCEEDED(eol) ? dictionary->FindEntry(PdfAtoms::Length) : nullptr;
    int64_t claimed = -1;
    if (length && (length->RawType() == kPdfInteger || length->RawType() == kPdfInt64)) {
      claimed = length->Int64Value();
    } else if (length && length->RawType() == kPdfReference && length->ObjectNumber() > 0) {
      if (fact && fact->Length() >= 0) {
        claimed = fact->Length();
      } else {
        lengthPending = true;
        pending.header = headerPosition;
        pending.dataStart = dataStart;
        pending.cutLine = -1;
        pending.lengthNumber = static_cast<uint32_t>(length->ObjectNumber());
      }
    }
    if (claimed >= 0) {
      int64_t end = 0;
      s = StreamEndsAt(stream, document_->SourceSize(), dataStart, claimed, end);
      if (s < 0) return s;
      if (s > 0 && !fact && !lengthPending && openData_ >= 0 && headerPosition > openData_) {
        // Inside data whose end is not known yet this may be text that looks like a stream: its data
        // are walked, and it is taken whole once the data around it are known not to hold it.
        pending.header = headerPosition;
        pending.dataStart = dataStart;
        pending.cutLine = -1;
        pending.known = claimed;
        pending.knownEnd = end;
        whole = true;
      } else if (s > 0) {
        whole = true;
        record.end = end;
      } else {
        // A Length cut short (a text-mode transfer made every line end longer): the data run to the
        // "endstream" after them, and what they quote defines nothing.
        pending.header = headerPosition;
        pending.dataStart = dataStart;
        pending.cutLine = -1;
        pending.runsOn = true;
      }
    }
    if (claimed < 0 && !lengthPending) {
      // No Length measures the data: they run to the "endstream" after them, as for a wrong one.
      pending.header = headerPosition;
      pending.dataStart = dataStart;
      pending.cutLine = -1;
      pending.runsOn = true;
    }
    // Till an "endstream" follows, what looks like a stream in data whose end is not known may be
    // text: the data of such a stream are walked, so that its "endstream" is met too.
    if (lengthPending || pending.runsOn) openData_ = dataStart;
    // A stream whose Length is wrong stays recorded; the scan walks through its data.
  }
  if (!whole && HoldsString(object.Get())) {
    // The object does not end as a whole one: a string left open may have taken in the lines after
    // it. The object then ends at the first line where an object really ended, and the scan goes on
    // there. What is read twice so is bounded, so that a file of such strings cannot make the scan
    // quadratic. A stream whose Length is still to be resolved is cut there only if that Length
    // turns out to be no sound one.
    int64_t line = -1;
    bool complete = false;
    if (overrunBudget_ > 0) {
      s = FindRunOverLine(stream, afterObj, valueEnd, document_->SourceSize(), overrunBudget_, line, complete);
      if (s < 0) return s;
    }
    if (line >= 0 && lengthPending) {
      pending.cutLine = line;
    } else if (line >= 0) {
      pending.runsOn = false;
      overrunBudget_ -= valueEnd - line;
      record.type = kScanNoEndObj;
      record.end = line;
      record.cut = 1;
      return S_OK;
    } else if (!complete && !lengthPending) {
      // The budget ran out before the answer: the object is taken for a header only, and the scan goes
      // on right after it, so that no header after it is passed over.
      pending.runsOn = false;
      record.type = kScanHeaderOnly;
      record.end = afterObj;
      return S_OK;
    }
  }
  if (!endobj && !isStream) {
    // "stream" after anything but a dictionary: a header only, as far as the scan knows.
    if (!atEnd && WordIs(tk, "stream")) return S_OK;
    record.type = kScanNoEndObj;
    // A header without a body reads the next object's number as its value: the scan goes on right
    // after this header, so that the next header is seen whole.
    if (object->RawType() == kPdfInteger || object->RawType() == kPdfInt64) record.end = afterObj;
  }
  if (keep && dictionary) {
    dictionary->AddRef();
    record.object = dictionary;
  } else if (endobj && record.type == kScanCatalog) {
    // The rebuild reads the catalogs first: a catalog's value is kept as a parse on demand would
    // make it, so that a catalog of a huge array is not parsed again.
    record.object = object.Detach();
    record.parsed = 1;
  }
  pending.dataWalked = isStream && record.end == streamKeywordEnd;
  return S_OK;
}

HRESULT ScanRecordSet::ScanWords(FileTokenizer& file) {
  Tokenizer& tk = file.tokenizer;
  struct Number {
    int64_t value;
    int64_t position;
    int64_t start;
  };
  Number numbers[2];
  uint32_t count = 0;
  int32_t lastEof = -1;
  auto markFollowed = [&]() {
    if (lastEof >= 0 && static_cast<uint32_t>(lastEof) < records_.count) records_[lastEof]->followed = 1;
  };
  auto push = [&](int64_t value, int64_t position, int64_t start) {
    if (count == 2) {
      numbers[0] = numbers[1];
      count = 1;
    }
    numbers[count++] = {value, position, start};
  };
  auto seek = [&](int64_t position) {
    int32_t s = file.Seek(position);
    return s < 0 ? s : 0;
  };
  // A dictionary outside every object that names Root or Encrypt is a trailer whose keyword is damaged:
  // the "<<" that opened the first dictionary since the last record, and the latest one. A parse never
  // starts before the point an earlier one reached, so that hostile data is parsed once at most.
  struct Opens {
    uint32_t records = 0;  // the record count they were seen after
    int64_t first = -1, last = -1, lessThan = -2, slash = -2, parsedTo = -1;
  } opens;
  auto keywordlessTrailer = [&](int64_t from, bool& taken) -> HRESULT {
    taken = false;
    if (from < 0 || from < opens.parsedTo) return S_OK;
    int64_t limit = 0;
    const HRESULT bounded = ValueLimit(from, limit);
    if (FAILED(bounded)) return bounded;
    BoundedTokenizer dict(document_->SourceStream(), from, limit);
    Tokenizer& t2 = dict.tokenizer;
    int32_t r = dict.status < 0 ? dict.status : t2.NextToken();
    PdfObjectPtr value;
    if (r >= 0 && t2.Kind() == kTokenValue && t2.Value() && t2.Value()->RawType() == kPdfDictionary)
      r = t2.MakeObject(value);
    if (r < 0 && IsStopping(r)) return r;
    opens.parsedTo = t2.Tell();
    Charge(from, opens.parsedTo);
    if (limit < document_->SourceSize() && opens.parsedTo >= limit) return S_OK;  // cut short
    if (r < 0 || !value || value->RawType() != kPdfDictionary ||
        (!value->FindEntry(PdfAtoms::Root) && !value->FindEntry(PdfAtoms::Encrypt)))
      return S_OK;
    ScanRecord record;
    record.type = kScanTrailer;
    record.start = record.position = from;
    record.object = value.Detach();
    if (!Add(record)) {
      record.object->Release();
      return kPdfOutOfMemory;
    }
    taken = true;
    const int32_t s = seek(opens.parsedTo);
    return s < 0 && IsStopping(s) ? s : S_OK;
  };
  HRESULT status = S_OK;
  uint32_t polled = 0;
  // Between objects the words end where the tokens end and strings are passed over; the data of a
  // stream whose end is not known yet are walked word by word up to the next "endstream", as the
  // readers search them.
  bool inData = false;
  for (;;) {
    if ((++polled & 0xFF) == 0 && ThreadProgressContext::Current().IsCancelled()) return kPdfCancelled;
    const int64_t before = tk.Tell();
    const bool strings = !inData && overrunBudget_ > 0;
    int32_t s = inData ? tk.ReadWord() : tk.ReadScanWord(strings);
    if (s < 0) {
      if (IsStopping(s)) return s;
      if (!IsEndOfData(s)) status = ToWarningStatus(s);
      break;
    }
    const char* w = tk.Word();
    const uint32_t n = tk.WordLength();
    const int64_t at = tk.WordPosition();
    if (opens.records != records_.count) opens = Opens{records_.count, -1, -1, -2, -2, opens.parsedTo};
    if (strings && w[0] == '(') {
      // A string between objects is passed over when it closes and no line in it begins with a whole
      // object. Otherwise it ran over the objects after it (a stray "(", or one before a stray ")"):
      // its "(" is a delimiter, as the readers of damaged files take it, and the bytes after it are
      // read as words.
      // What the strings read that are not passed over is paid from the overrun budget; once it is
      // spent, a "(" is a delimiter.
      count = 0;
      const int64_t stringEnd = tk.Tell();
      int64_t line = -1;
      bool complete = false;
      if (tk.StringLeftOpen()) {
        overrunBudget_ -= stringEnd - at;
      } else {
        s = FindWholeObjectLine(document_->SourceStream(), at, stringEnd, document_->SourceSize(), overrunBudget_,
                                line, complete);
        if (s < 0) return s;
      }
      if ((line >= 0 || !complete) && (s = seek(at + 1)) < 0) return IsStopping(s) ? s : ToWarningStatus(s);
      continue;
    }
    if (n == 1 && (w[0] == '<' || w[0] == '/')) {
      if (w[0] == '/') {
        opens.slash = at;
      } else if (opens.lessThan + 1 == at) {
        opens.last = opens.lessThan;
        if (opens.first < 0) opens.first = opens.last;
        opens.lessThan = -2;
      } else {
        opens.lessThan = at;
      }
      count = 0;
      continue;
    }
    // A name is one word between objects, "/" and the name's word in data.
    if (opens.last >= 0 && ((opens.slash + 1 == at && (WordIs(tk, "Root") || WordIs(tk, "Encrypt"))) ||
                            WordIs(tk, "/Root") || WordIs(tk, "/Encrypt"))) {
      bool taken = false;
      HRESULT t = keywordlessTrailer(opens.first, taken);
      if (SUCCEEDED(t) && !taken && opens.last != opens.first) t = keywordlessTrailer(opens.last, taken);
      if (FAILED(t)) return t;
      opens.first = opens.last = -1;
      count = 0;
      continue;
    }
    if (AllDigits(w, n)) {
      if (lastEof >= 0 && static_cast<uint32_t>(lastEof) + 1 == records_.count) markFollowed();
      push(DigitsValue(w, n), at, before);
      continue;
    }
    if (WordIs(tk, "obj")) {
      if (count == 2 && numbers[0].value >= 1 && numbers[0].value <= 0x7FFFFFFE) {
        ScanRecord record;
        record.start = numbers[0].start;
        record.position = numbers[0].position;
        record.objectNumber = static_cast<uint32_t>(numbers[0].value);
        record.generation = static_cast<uint16_t>(numbers[1].value & 0xFFFF);
        PendingLength pending{};
        HRESULT c = Classify(at, record, pending);
        if (FAILED(c)) {
          if (record.object) record.object->Release();
          return c;
        }
        pending.record = Add(record);
        if (!pending.record) {
          if (record.object) record.object->Release();
          return kPdfOutOfMemory;
        }
        if ((pending.lengthNumber || pending.known >= 0 || pending.runsOn) && !AddPending(pending))
          return kPdfOutOfMemory;
        if (record.type == kScanObjStm) hasObjectStreams_ = true;
        inData = inData || pending.dataWalked;
        count = 0;
        if ((s = seek(record.end)) < 0) return IsStopping(s) ? s : ToWarningStatus(s);
        continue;
      }
      markFollowed();
      count = 0;
      continue;
    }
    if (n > 4 && std::memcmp(w, "%%EOF", 5) == 0) {
      // The rest of its line is the comment's, and a comment is white space between a header's words.
      markFollowed();
      ScanRecord record;
      record.type = kScanEof;
      record.start = before;
      record.position = at;
      if (!Add(record)) return kPdfOutOfMemory;
      lastEof = static_cast<int32_t>(records_.count - 1);
      continue;
    }
    if (WordIs(tk, "startxref")) {
      markFollowed();
      s = tk.ReadWord();
      if (s < 0 && IsStopping(s)) return s;
      if (s == 0 && AllDigits(tk.Word(), tk.WordLength())) {
        ScanRecord record;
        record.type = kScanStartXref;
        record.start = before;
        record.position = at;
        record.value = DigitsValue(tk.Word(), tk.WordLength());
        if (!Add(record)) return kPdfOutOfMemory;
      }
      count = 0;
      continue;
    }
    if (WordIs(tk, "trailer")) {
      markFollowed();
      count = 0;
      int64_t limit = 0;
      if ((s = ValueLimit(at + 7, limit)) < 0) return s;
      BoundedTokenizer dict(document_->SourceStream(), at + 7, limit);
      Tokenizer& t2 = dict.tokenizer;
      int32_t r = dict.status < 0 ? dict.status : t2.NextToken();
      if (r < 0 && IsStopping(r)) return r;
      PdfObjectPtr value;
      if ((r == 0 || r == kPdfInvalidObjectStructureWarning) && t2.Kind() == kTokenValue && t2.Value() &&
          t2.Value()->RawType() == kPdfDictionary) {
        r = t2.MakeObject(value);
        if (r < 0 && IsStopping(r)) return r;
      }
      Charge(at + 7, t2.Tell());
      if (limit < document_->SourceSize() && t2.Tell() >= limit) value.Reset();  // cut short
      if (value) {
        ScanRecord record;
        record.type = r == kPdfInvalidObjectStructureWarning ? kScanTrailerDamaged : kScanTrailer;
        record.start = before;
        record.position = at;
        record.object = value.Detach();
        if (!Add(record)) {
          record.object->Release();
          return kPdfOutOfMemory;
        }
        if ((s = seek(t2.Tell())) < 0) return IsStopping(s) ? s : ToWarningStatus(s);
      }
      continue;
    }
    if (WordIs(tk, "endstream")) {
      if (!endstreams_.Add(at)) return kPdfOutOfMemory;
      openData_ = -1;
      inData = false;
      count = 0;
      continue;
    }
    if (WordIs(tk, "xref")) {
      ScanRecord record;
      record.type = kScanXref;
      record.start = before;
      record.position = at;
      if (!Add(record)) return kPdfOutOfMemory;
      count = 0;
      continue;
    }
    // A comment separates words as white space does; nothing in it counts.
    if (w[0] == '%') continue;
    count = 0;
  }
  return status;
}

HRESULT ScanRecordSet::ReadSections() {
  for (uint32_t i = 0; i < records_.count; ++i) {
    ScanRecord* r = records_[i];
    if (r->type != kScanXref && r->type != kScanXrefStream) continue;
    ++sectionCount_;
    XrefSection* section = nullptr;
    HRESULT hr = r->type == kScanXref ? ReadXrefTableSection(document_, r->position, &section)
                                      : ReadXrefStreamSection(document_, r->position, &section, -1, -1);
    if (IsStopping(hr)) {
      XrefSection::Destroy(section);
      return hr;
    }
    if (FAILED(hr)) {
      XrefSection::Destroy(section);
      continue;
    }
    r->section = section;
  }
  return S_OK;
}

namespace {

// A table's entry whose offset shows a header in its plainest form ("12 0 obj" and a blank or an
// opening delimiter, in one short read) is taken without a tokenizer: a file of a million objects the
// word scan missed spends much of its open here. 1 for such a header (objAt at its "obj"), -1 where the
// byte before the offset makes it part of a number, 0 where the tokenizer has to decide. The read is
// long enough to hold a small object whole: with a plain header, ahead gives its bytes to the value's
// tokenizer, so that they are not read again. bytes holds end bytes read at from, the byte before the
// entry's offset (the offset itself at 0).
constexpr uint32_t kMissedRead = 256;
int32_t PlainMissedHeader(const uint8_t* bytes, int64_t from, uint32_t end, const XrefRecord* e, int64_t& objAt,
                          uint16_t& generation, ScanRecordSet::ReadAhead& ahead) {
  if (end == 0) return 0;
  uint32_t at = 0;
  if (e->offset > 0) {
    const uint8_t previous = bytes[at++];
    if (IsDigit(previous) || previous == '.' || previous == '+' || previous == '-') return -1;
  }
  const auto blank = [](uint8_t b) { return b == ' ' || b == '\n' || b == '\r'; };
  // Digits, at most limit of them, and then a blank; their value, or -1.
  const auto digits = [&](uint32_t limit) -> int64_t {
    const uint32_t first = at;
    int64_t value = 0;
    while (at < end && IsDigit(bytes[at]) && at - first < limit) value = value * 10 + (bytes[at++] - '0');
    if (at == first || at >= end || !blank(bytes[at])) return -1;
    while (at < end && blank(bytes[at])) ++at;
    return value;
  };
  const int64_t number = digits(9);
  if (number < 0 || static_cast<uint64_t>(number) != e->Number()) return 0;
  const int64_t gen = digits(5);
  if (gen < 0 || gen > kMissedGenerationLimit) return 0;
  // "obj" and the byte after it, all inside the tokenizer's bound.
  const int64_t keyword = from + at;
  if (at + 4 > end || keyword + 4 > e->offset + kScanKeywordLimit || std::memcmp(bytes + at, "obj", 3) != 0)
    return 0;
  const uint8_t after = bytes[at + 3];
  if (!blank(after) && after != '<' && after != '[' && after != '(' && after != '/') return 0;
  objAt = keyword;
  generation = static_cast<uint16_t>(gen);
  ahead.bytes = bytes;
  ahead.from = from;
  ahead.count = end;
  return 1;
}

// The bytes at the offsets of a table's entries, asked for in offset order: one read covers the entries
// ahead that fit in a window, so that a million small objects cost a few thousand reads, and entries far
// apart cost no more than their own bytes.
class MissedBytes {
 public:
  static constexpr int64_t kWindow = 64 * 1024;

  MissedBytes(io::IoStream* stream, int64_t size) : stream_(stream), size_(size) {}
  ~MissedBytes() { qk_free(buffer_); }
  MissedBytes(const MissedBytes&) = delete;
  MissedBytes& operator=(const MissedBytes&) = delete;

  // Up to kMissedRead bytes from from on, as one read there would give them; got is their count (0 when
  // the read failed). ahead is where the last entry a new read should still cover begins.
  const uint8_t* At(int64_t from, int64_t ahead, uint32_t& got) {
    got = 0;
    const int64_t filled = windowFrom_ + windowCount_;
    if (!buffer_ || from < windowFrom_ || from >= filled || (from + kMissedRead > filled && filled < size_)) {
      if (!buffer_ && !(buffer_ = static_cast<uint8_t*>(qk_malloc(kWindow)))) return nullptr;
      const int64_t want = std::clamp<int64_t>(ahead - from + kMissedRead, kMissedRead, kWindow);
      int64_t read = 0;
      const io::Status s = stream_->ReadAt(buffer_, want, io::kSeekSet, from, read);
      windowFrom_ = from;
      windowCount_ = io::Failed(s) ? 0 : read;
      if (windowCount_ <= 0) return nullptr;
    }
    got = static_cast<uint32_t>(std::min<int64_t>(kMissedRead, windowFrom_ + windowCount_ - from));
    return buffer_ + (from - windowFrom_);
  }

 private:
  io::IoStream* stream_;
  int64_t size_;
  uint8_t* buffer_ = nullptr;
  int64_t windowFrom_ = 0;
  int64_t windowCount_ = 0;
};

}  // namespace

HRESULT ScanRecordSet::AddMissedObjects(QKArray<XrefRecord*>& missed) {
  // In file order, so that the records found join the others in one merge, whatever order the tables
  // list them in; of entries at one offset the first listed is tried first. The keys are sorted beside
  // the entries, which a million-entry table would otherwise reach once per comparison.
  struct Key {
    int64_t offset;
    uint32_t listed;
  };
  QKArray<Key> order;
  if (!order.Reserve(missed.count)) return kPdfOutOfMemory;
  for (uint32_t i = 0; i < missed.count; ++i) order.Add(Key{missed[i]->offset, i});
  std::sort(order.begin(), order.end(), [](const Key& a, const Key& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.listed < b.listed;
  });
  const uint32_t before = records_.count;
  MissedBytes window(document_->SourceStream(), document_->SourceSize());
  const auto readFrom = [](int64_t offset) { return offset > 0 ? offset - 1 : 0; };
  uint32_t reach = 0;  // the last entry the window is to cover
  for (uint32_t k = 0; k < order.count; ++k) {
    // The entries lie in memory in the tables' order: when the file's order is another, each would be
    // a cache miss met only when its turn comes.
    if (k + 8 < order.count) __builtin_prefetch(missed[order[k + 8].listed]);
    XrefRecord* e = missed[order[k].listed];
    const int64_t from = readFrom(e->offset);
    reach = std::max(reach, k);
    while (reach + 1 < order.count && readFrom(order[reach + 1].offset) + kMissedRead - from <= MissedBytes::kWindow)
      ++reach;
    uint32_t got = 0;
    const uint8_t* bytes = window.At(from, readFrom(order[reach].offset), got);
    int64_t objAt = -1;
    uint16_t generation = 0;
    ReadAhead ahead;
    const int32_t plain = PlainMissedHeader(bytes, from, got, e, objAt, generation, ahead);
    if (plain < 0) continue;
    if (plain == 0) {
      // An offset inside a number (its tail reads as a smaller number) is no header; one glued to a
      // word before it is.
      if (e->offset > 0) {
        uint8_t previous = 0;
        int64_t got = 0;
        const io::Status read = document_->SourceStream()->ReadAt(&previous, 1, io::kSeekSet, e->offset - 1, got);
        if (io::Failed(read) || got != 1 || IsDigit(previous) || previous == '.' || previous == '+' || previous == '-')
          continue;
      }
      BoundedTokenizer header(document_->SourceStream(), e->offset, e->offset + kScanKeywordLimit);
      Tokenizer& tk = header.tokenizer;
      if (header.status < 0) continue;
      int32_t s = tk.NextToken();
      if (s < 0 && IsStopping(s)) return s;
      if (s < 0 || (tk.Kind() != kTokenInteger && tk.Kind() != kTokenInt64) ||
          static_cast<uint32_t>(tk.TokenInt()) != e->Number())
        continue;
      s = tk.NextToken();
      if (s < 0 || (tk.Kind() != kTokenInteger && tk.Kind() != kTokenInt64) || tk.TokenInt() < 0 ||
          tk.TokenInt() > kMissedGenerationLimit)
        continue;
      generation = static_cast<uint16_t>(tk.TokenInt());
      s = tk.NextToken();
      if (s < 0 || !tk.IsObjKeyword()) continue;
      objAt = tk.Tell() - 3;
    }
    ScanRecord record;
    record.start = record.position = e->offset;
    record.objectNumber = e->Number();
    record.generation = generation;
    PendingLength pending{};
    HRESULT c = Classify(objAt, record, pending, plain > 0 ? &ahead : nullptr);
    if (FAILED(c)) {
      if (record.object) record.object->Release();
      return c;
    }
    if (FindRecordByPosition(e->offset, before) >= 0 ||
        (records_.count > before && records_[records_.count - 1]->position == e->offset)) {
      if (record.object) record.object->Release();
      continue;
    }
    pending.record = Append(record);
    if (!pending.record) {
      if (record.object) record.object->Release();
      return kPdfOutOfMemory;
    }
    if (pending.lengthNumber && !AddPending(pending)) return kPdfOutOfMemory;
    if (record.type == kScanObjStm) hasObjectStreams_ = true;
  }
  // Till now the records added stayed at the end, out of the way of the searches in those before.
  std::inplace_merge(records_.begin(), records_.begin() + before, records_.end(),
                     [](const ScanRecord* a, const ScanRecord* b) { return a->position < b->position; });
  indexedCount_ = UINT32_MAX;
  return S_OK;
}

HRESULT ScanRecordSet::ScanOnce() {
  const int64_t size = document_->SourceSize();
  overrunBudget_ = 2 * size + kRereadAllowance;
  rereadBudget_ = 2 * size + kRereadAllowance;
  readTo_ = 0;
  headerFrom_ = headerAt_ = -1;
  FileTokenizer file(document_->SourceStream());
  int32_t s = file.Seek(0);
  if (s < 0) return s;
  BoundedTokenizer values(document_->SourceStream(), 0, 0);
  valueTokenizer_ = values.status >= 0 ? &values : nullptr;
  struct Forget {
    BoundedTokenizer*& reused;
    ~Forget() { reused = nullptr; }
  } forget{valueTokenizer_};
  openData_ = -1;
  HRESULT status = ScanWords(file);
  openData_ = -1;
  if (FAILED(status)) return status;
  // The section readers adopt the first trailer they meet as the document's; the scan's are its own.
  PdfObject* const mergedBefore = document_->MergedTrailer();
  HRESULT hr = ReadSections();
  PdfObject*& merged = document_->MergedTrailer();
  if (merged != mergedBefore) {
    if (merged) merged->Release();
    merged = mergedBefore;
  }
  if (FAILED(hr)) return hr;
  if (sectionCount_ == 0) return status;
  QKArray<XrefRecord*> missed;
  for (ScanRecord* r : records_) {
    if (!r->section) continue;
    XrefWalk walk(r->section);
    for (XrefSection* sec = walk.Next(); sec; sec = walk.Next())
      for (XrefRun* run : sec->runs)
        for (XrefRecord* e : run->entries)
          if (e && e->type == kXrefInUse && e->offset > 0 && FindRecordByPosition(e->offset) < 0 && !missed.Add(e))
            return kPdfOutOfMemory;
    if (walk.Failed()) return kPdfOutOfMemory;
  }
  hr = AddMissedObjects(missed);
  return FAILED(hr) ? hr : status;
}

HRESULT ScanRecordSet::Scan(PdfDocument* document) {
  Clear();
  document_ = document;
  parsedBytes_ = 0;
  HRESULT status = S_OK;
  const int64_t size = document->SourceSize();
  const int64_t budget = kPassReads * size + kRereadAllowance;
  for (int64_t read = size;; read += size) {
    status = ScanOnce();
    if (FAILED(status)) return status;
    bool rescan = false;
    const HRESULT hr = ResolveLengths(read + size <= budget, rescan);
    if (FAILED(hr)) return hr;
    if (!rescan) break;
    ClearRecords();
  }
  if (sectionCount_ == 0) return 1;
  if (!IndexCompressedEntries()) return kPdfOutOfMemory;
  const HRESULT hr = MatchSections();
  if (FAILED(hr)) return hr;
  return status;
}

HRESULT ScanRecordSet::ResolveLength(const PendingLength& pending, int64_t& length, int64_t& end) {
  length = -1;
  const IndexItem* first = std::lower_bound(index_.begin(), index_.end(), pending.lengthNumber,
                                            [](const IndexItem& i, uint32_t n) { return i.number < n; });
  const IndexItem* last = std::upper_bound(first, static_cast<const IndexItem*>(index_.end()), pending.lengthNumber,
                                           [](uint32_t n, const IndexItem& i) { return n < i.number; });
  const PackedInteger* packedFirst =
      std::lower_bound(packedIntegers_.begin(), packedIntegers_.end(), pending.lengthNumber,
                       [](const PackedInteger& i, uint32_t n) { return i.number < n; });
  const PackedInteger* packedLast =
      std::upper_bound(packedFirst, static_cast<const PackedInteger*>(packedIntegers_.end()), pending.lengthNumber,
                       [](uint32_t n, const PackedInteger& i) { return n < i.number; });
  // The latest definitions first, as the table the rebuild makes would give, whether an object or a
  // member of an object stream; one inside the very data it would measure does not count. Every
  // definition may be tried (an attached file may define the number in each of its revisions), out of
  // a budget the size of the scan shared by all Lengths.
  const IndexItem* it = last;
  const PackedInteger* packed = packedLast;
  while ((it != first || packed != packedFirst) && lengthTries_ > 0) {
    const bool member =
        packed != packedFirst &&
        (it == first || records_[(packed - 1)->record]->position > records_[(it - 1)->record]->position);
    int64_t claimed = -1;
    int64_t at = 0;
    if (member) {
      --packed;
      --lengthTries_;
      claimed = packed->value;
      at = records_[packed->record]->position;
    } else {
      const ScanRecord* r = records_[(--it)->record];
      if (r->type != kScanObject || r->cut) continue;
      --lengthTries_;
      // "n g obj", then the number.
      BoundedTokenizer value(document_->SourceStream(), r->position, r->end);
      if (value.status < 0) return IsStopping(value.status) ? value.status : S_OK;
      Tokenizer& tk = value.tokenizer;
      int32_t s = 0;
      for (int token = 0; token < 4 && s == 0; ++token) s = tk.NextToken();
      if (s < 0 && IsStopping(s)) return s;
      if (s < 0 || !IsInteger(tk)) continue;
      claimed = tk.Kind() == kTokenInt64 ? tk.Int64Value() : tk.IntValue();
      at = r->position;
    }
    if (claimed < 0) continue;
    if (at >= pending.dataStart && at - pending.dataStart < claimed) continue;
    const int32_t s = StreamEndsAt(document_->SourceStream(), document_->SourceSize(), pending.dataStart, claimed, end);
    if (s < 0) return s;
    if (s > 0) {
      length = claimed;
      return S_OK;
    }
  }
  return S_OK;
}

void ScanRecordSet::FindEncryption(PdfObject*& encrypt, PdfObject*& id) {
  encrypt = id = nullptr;
  for (uint32_t i = records_.count; i-- > 0 && (!encrypt || !id);) {
    const ScanRecord* r = records_[i];
    if ((r->type != kScanTrailer && r->type != kScanXrefStream) || !r->object) continue;
    PdfObject* trailer = r->object;
    if (!encrypt) {
      PdfObject* value = Resolve(trailer->FindEntry(PdfAtoms::Encrypt));
      encrypt = value ? value->AsDictionary() : nullptr;
    }
    if (!id) {
      PdfObject* ids = Resolve(trailer->FindEntry(PdfAtoms::ID));
      PdfObject* first = ids && ids->RawType() == kPdfArray && ids->ArrayCount() > 0 ? ids->ItemAt(0) : nullptr;
      id = first ? first->AsString() : nullptr;
    }
  }
}

HRESULT ScanRecordSet::IndexPackedIntegers() {
  packedIntegers_.Clear();
  // An encrypted file's object streams are read with a handler bound to what its trailers name, once the
  // open's password passes; otherwise they read as nothing, and their Lengths stay unresolved.
  bool securityAsked = false;
  io::IoStream* stream = document_->SourceStream();
  int64_t budget = document_->SourceSize() + kRereadAllowance;
  XrefSection* section = nullptr;  // holds the temporary entry each stream is read through
  struct SectionHold {
    XrefSection*& section;
    ~SectionHold() { XrefSection::Destroy(section); }
  } hold{section};
  for (uint32_t i = 0; i < records_.count && budget > 0; ++i) {
    ScanRecord* r = records_[i];
    if (r->type != kScanObjStm) continue;
    if ((i & 0xFF) == 0 && ThreadProgressContext::Current().IsCancelled()) return kPdfCancelled;
    // The scan keeps no object stream's dictionary: it is parsed again here.
    PdfObject* dictionary = ParsedObject(r);
    if (!dictionary || dictionary->RawType() != kPdfDictionary) continue;
    PdfObject* count = dictionary->FindEntry(PdfAtoms::N);
    PdfObject* firstObject = dictionary->FindEntry(PdfAtoms::First);
    PdfObject* lengthObject = dictionary->FindEntry(PdfAtoms::Length);
    auto integer = [](PdfObject* o) { return o && (o->RawType() == kPdfInteger || o->RawType() == kPdfInt64); };
    if (!integer(count) || !integer(firstObject) || !integer(lengthObject)) continue;
    const int64_t members = count->Int64Value();
    const int64_t firstOffset = firstObject->Int64Value();
    const int64_t length = lengthObject->Int64Value();
    if (members <= 0 || firstOffset < 0 || length <= 0) continue;
    // "n g obj", the dictionary, "stream".
    BoundedTokenizer header(stream, r->position, r->end);
    if (header.status < 0) {
      if (IsStopping(header.status)) return header.status;
      continue;
    }
    Tokenizer& words = header.tokenizer;
    int32_t s = 0;
    for (int token = 0; token < 4 && s == 0; ++token) s = words.NextToken();
    if (s == 0 && words.HasValue()) {
      PdfObjectPtr skipped;
      s = words.MakeObject(skipped);
    }
    if (s == 0) s = words.ReadWordAfterComments();
    if (s < 0 && IsStopping(s)) return s;
    if (s != 0 || !WordIs(words, "stream")) continue;
    int64_t dataStart = words.WordPosition() + 6;
    HRESULT hr = SkipStreamEol(stream, dataStart);
    if (FAILED(hr)) {
      if (IsStopping(hr)) return hr;
      continue;
    }
    if (!section) {
      section = XrefSection::Create(XrefSection::kFromFile, XrefSection::kXrefStream);
      if (!section) return kPdfOutOfMemory;
      section->document = document_;
    }
    if (!securityAsked) {
      securityAsked = true;
      PdfObject* encrypt = nullptr;
      PdfObject* id = nullptr;
      FindEncryption(encrypt, id);
      document_->ScanSecurityHandler(encrypt, id);
    }
    XrefRecord* temporary = NewTemporaryStreamEntry(section, r->objectNumber, dictionary, dataStart, length);
    if (!temporary) return kPdfOutOfMemory;
    temporary->generation = r->generation;
    temporary->flags = static_cast<uint8_t>((temporary->flags & ~kRoleMask) | kClassObjectStream);
    IFilterReader* reader = nullptr;
    hr = OpenRewoundStreamReader(temporary->holder->object, &reader, 0, kDecodedBytes);
    if (FAILED(hr)) {
      XrefRecord::Destroy(temporary);
      if (IsStopping(hr)) return hr;
      continue;
    }
    struct Pair {
      uint32_t number;
      int64_t offset;
    };
    QKArray<Pair> pairs;
    int64_t read = 0;
    {
      FilterReaderByteSource source(reader);
      Tokenizer tk;
      tk.SetSource(&source);
      for (int64_t k = 0; k < members && s == 0; ++k) {
        s = tk.NextToken();
        if (s != 0 || tk.Kind() != kTokenInteger || tk.IntValue() <= 0) break;
        const uint32_t number = static_cast<uint32_t>(tk.IntValue());
        s = tk.NextToken();
        if (s != 0 || !IsInteger(tk) || tk.TokenInt() < 0) break;
        if (!pairs.Add({number, firstOffset + tk.TokenInt()})) s = kPdfOutOfMemory;
      }
      std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.offset < b.offset; });
      ObjectStreamMemberParser parser(tk, source);
      for (uint32_t k = 0; k < pairs.count && !(s < 0 && IsStopping(s)); ++k) {
        PdfObjectPtr value;
        s = parser.Parse(pairs[k].offset, k + 1 < pairs.count ? pairs[k + 1].offset : -1, value);
        if (s < 0 || !value || (value->RawType() != kPdfInteger && value->RawType() != kPdfInt64)) continue;
        if (!packedIntegers_.Add({pairs[k].number, i, value->Int64Value()})) s = kPdfOutOfMemory;
      }
      read = source.Tell(0, 0);
    }
    reader->Release();
    XrefRecord::Destroy(temporary);
    if (s < 0 && IsStopping(s)) return s;
    budget -= std::max<int64_t>(read, length);
  }
  std::stable_sort(packedIntegers_.begin(), packedIntegers_.end(),
                   [](const PackedInteger& a, const PackedInteger& b) { return a.number < b.number; });
  return S_OK;
}

HRESULT ScanRecordSet::ResolveLengths(bool mayRescan, bool& rescan) {
  rescan = false;
  if (pending_.empty()) return S_OK;
  if (!BuildObjectIndex(records_.count)) return kPdfOutOfMemory;
  if (const HRESULT hr = IndexPackedIntegers(); FAILED(hr)) return hr;
  lengthTries_ = 2 * static_cast<int64_t>(records_.count) + static_cast<int64_t>(pending_.size());
  // Records inside data that turned out to be a stream's are dropped when no other pass is made. Each
  // stream adds one at its first record and takes one off after its last, so that nested streams cost
  // no more than one: a record is dropped where the running sum is above zero.
  QKArray<uint32_t> drop;
  if (!drop.InsertCopies(0, records_.count + 1, 0)) return kPdfOutOfMemory;
  bool dropping = false;
  // Pending Lengths come in file order, so a record lies inside data resolved so far exactly when it
  // stands before the furthest end among them.
  uint32_t droppedUntil = 0;
  for (size_t k = 0; k < pending_.size(); ++k) {
    if ((k & 0xFF) == 0 && ThreadProgressContext::Current().IsCancelled()) return kPdfCancelled;
    const PendingLength& p = pending_[k];
    int64_t length = -1;
    int64_t end = 0;
    auto before = [](const ScanRecord* a, int64_t at) { return a->position < at; };
    // Text that looked like a stream inside data found to be a stream's is dropped with them, whatever
    // its Length would measure: a number defined elsewhere in the file may well land on an "endstream"
    // further on, and cut the objects after the data.
    const bool dropped = static_cast<uint32_t>(std::lower_bound(records_.begin(), records_.end(),
                                                                p.record->position, before) -
                                               records_.begin()) < droppedUntil;
    if (dropped) continue;
    if (p.known >= 0) {
      length = p.known;
      end = p.knownEnd;
    } else if (!p.runsOn) {
      const HRESULT hr = ResolveLength(p, length, end);
      if (FAILED(hr)) return hr;
    }
    if (length < 0 && p.cutLine < 0) {
      // A Length that measures nothing: the data run to the first "endstream" the words met after
      // them, as a load finds the end of a stream whose Length is wrong, and the records found there
      // are text. Known from this pass's words alone, so no other pass is needed for it.
      const int64_t* e = std::lower_bound(endstreams_.begin(), endstreams_.end(), p.dataStart);
      if (e == endstreams_.end()) continue;
      const int32_t s = StreamEndsAt(document_->SourceStream(), document_->SourceSize(), p.dataStart,
                                     *e - p.dataStart, end);
      if (s < 0) return s;
      if (s == 0) continue;
      ScanRecord** first = std::lower_bound(records_.begin(), records_.end(), p.dataStart, before);
      ScanRecord** last = std::lower_bound(first, records_.end(), *e, before);
      if (first != last) {
        ++drop[static_cast<uint32_t>(first - records_.begin())];
        --drop[static_cast<uint32_t>(last - records_.begin())];
        droppedUntil = std::max(droppedUntil, static_cast<uint32_t>(last - records_.begin()));
        dropping = true;
      }
      p.record->end = end;
      continue;
    }
    if (!facts_.Add({p.header, length >= 0 ? length : ~p.cutLine})) return kPdfOutOfMemory;
    ScanRecord* r = p.record;
    if (length >= 0) {
      // The records the scan found in the data.
      ScanRecord** first = std::lower_bound(records_.begin(), records_.end(), p.dataStart, before);
      ScanRecord** last = std::lower_bound(first, records_.end(), p.dataStart + length, before);
      const bool inside = first != last;
      if (inside) {
        ++drop[static_cast<uint32_t>(first - records_.begin())];
        --drop[static_cast<uint32_t>(last - records_.begin())];
        droppedUntil = std::max(droppedUntil, static_cast<uint32_t>(last - records_.begin()));
      }
      if (inside && mayRescan) {
        rescan = true;
      } else {
        r->end = end;
        dropping = dropping || inside;
      }
    } else if (mayRescan) {
      // The value is cut where its string ran over later objects: the objects after that line were
      // never looked at.
      rescan = true;
    } else {
      r->type = kScanNoEndObj;
      r->end = p.cutLine;
      r->cut = 1;
      anyCut_ = true;
      if (r->object) r->object->Release();
      r->object = nullptr;
    }
  }
  std::sort(facts_.begin(), facts_.end(), [](const Fact& a, const Fact& b) { return a.header < b.header; });
  if (rescan) return S_OK;
  pending_.clear();
  if (!dropping) return S_OK;
  uint32_t kept = 0;
  uint32_t depth = 0;
  for (uint32_t i = 0; i < records_.count; ++i) {
    ScanRecord* r = records_[i];
    depth += drop[i];
    if (!depth) {
      records_[kept++] = r;
      continue;
    }
    // The record itself goes with its block.
    if (r->object) r->object->Release();
    XrefSection::Destroy(r->section);
  }
  records_.count = kept;
  indexedCount_ = UINT32_MAX;
  return S_OK;
}

}  // namespace qk::pdf
