// The run-over search of the repair scan: where a string left open took in the lines after its
// object, the first line at which an object really ended, found by the file's structure going on there.
#include <cstring>

#include "pdf/document/repair/ScanSupport.h"
#include "pdf/parser/Lexical.h"

namespace qk::pdf {

namespace {

using lexical::IsBlank;
using lexical::IsLineEnd;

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
      const auto endsWord = [&](uint32_t k) { return i + k >= fill_ || lexical::EndsWord(buffer_[i + k]); };
      for (const char* keyword : {"endobj", "trailer", "xref", "startxref"}) {
        const uint32_t n = static_cast<uint32_t>(std::strlen(keyword));
        if (i + n <= fill_ && std::memcmp(buffer_ + i, keyword, n) == 0 && endsWord(n)) return base_ + i;
      }
      lexical::ObjectHeader header;
      if (lexical::MatchObjectHeader(buffer_ + i, fill_ - i, lexical::HeaderGaps::kBlanks, header)) return base_ + i;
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

// Reads "n g obj", a value and "endobj" (or a dictionary and "stream"): 1 for endobj, 2 for a stream,
// 0 when the tokens are no whole object, or a stopping failure. numberRead: the first token is read.
int32_t ReadWholeObject(Tokenizer& tk, bool numberRead) {
  Tokenizer::ObjectHeader header;
  int32_t s = tk.ReadObjectHeader(header, -1, numberRead);
  if (s < 0 || !header.Whole()) return IsStopping(s) ? s : 0;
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
  // A header's number is read without a warning (Tokenizer::ReadObjectHeader).
  if (s != 0 || !IsInteger(tk)) return 0;
  if (wholeObject) {
    const int32_t r = ReadWholeObject(tk, true);
    return r < 0 ? r : r > 0 ? 1 : 0;
  }
  Tokenizer::ObjectHeader header;
  const int32_t r = tk.ReadObjectHeader(header, -1, true);
  if (r < 0) return IsStopping(r) ? r : 0;
  return header.Whole() ? 1 : 0;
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
  } else if (s == 0 && IsInteger(tk)) {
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

// The first line in [from, to) that the line finder gives (linesOnly: at a line's start alone) and test
// takes (test(check, line, read): 1 taken, 0 not, negative a failure; read: the bytes it read), or -1.
// The range is paid from budget before it is read, and each test may read only what the budget has left
// beyond keep; complete: false when the budget ran out (or a read failed) before the answer. 0 or a
// stopping failure.
template <typename Test>
int32_t FirstLine(io::IoStream* stream, int64_t from, int64_t to, int64_t fileSize, bool linesOnly, ScanBudget& budget,
                  int64_t keep, int64_t& found, bool& complete, Test&& test) {
  found = -1;
  complete = false;
  if (!budget.Affords(to - from + keep + 1)) return 0;
  budget.Pay(to - from);
  ObjectLineFinder lines(stream, from, to, linesOnly);
  BoundedTokenizer check(stream, from, std::min(fileSize, to + budget.Left() - keep));
  if (check.status < 0) return IsStopping(check.status) ? check.status : 0;
  for (int64_t line = lines.Next(); line >= 0 && budget.Left() > keep; line = lines.Next()) {
    check.source.Narrow(line + budget.Left() - keep);
    int64_t read = 0;
    const int32_t taken = test(check, line, read);
    if (taken < 0) return IsStopping(taken) ? taken : 0;
    budget.Pay(std::min(read, budget.Left() - keep));
    if (taken > 0) {
      found = line;
      complete = true;
      return 0;
    }
  }
  complete = budget.Left() > keep;
  return 0;
}

}  // namespace

int32_t FindRunOverLine(io::IoStream* stream, int64_t from, int64_t to, int64_t fileSize, ScanBudget& budget,
                        int64_t keep, int64_t& found, bool& complete) {
  return FirstLine(stream, from, to, fileSize, false, budget, keep, found, complete,
                   [fileSize](BoundedTokenizer& check, int64_t line, int64_t& read) {
                     return EndsObjectAt(check, line, fileSize, read);
                   });
}

int32_t FindWholeObjectLine(io::IoStream* stream, int64_t from, int64_t to, int64_t fileSize, ScanBudget& budget,
                            int64_t keep, int64_t& found, bool& complete) {
  return FirstLine(stream, from, to, fileSize, true, budget, keep, found, complete,
                   [](BoundedTokenizer& check, int64_t line, int64_t& read) {
                     Tokenizer& tk = check.tokenizer;
                     if (!tk.SeekInWindow(line)) {
                       const int32_t seek = check.source.Seek(line);
                       if (seek < 0) return seek;
                       tk.Reset();
                     }
                     const int32_t whole = ReadWholeObject(tk, false);
                     read = tk.Tell() - line;
                     return whole;
                   });
}

}  // namespace qk::pdf
