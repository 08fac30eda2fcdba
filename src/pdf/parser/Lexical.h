// The lexical rules of the file syntax, each written once: which bytes are white space and which are
// delimiters, what an object header looks like, and where the data of a stream end. The tokenizer, the
// repair scan, the object loader, the table readers and the reference search all read bytes by them, so
// that what one of them takes for a word, a header or a stream's end is what the others take.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace qk::pdf::lexical {

// Byte classes: 1 white space (5 with the line ends), 2 delimiters, 0x80 hexadecimal digits.
enum : uint8_t { kWhiteSpace = 1, kDelimiter = 2, kLineEnd = 4, kHexDigit = 0x80 };

constexpr std::array<uint8_t, 256> MakeByteClasses() {
  std::array<uint8_t, 256> c{};
  c[0x00] = c[0x09] = c[0x0C] = c[0x20] = kWhiteSpace;
  c['\n'] = c['\r'] = kWhiteSpace | kLineEnd;
  // Braces delimit as the brackets do (calculator functions are written with them).
  for (char d : {'%', '(', ')', '/', '<', '>', '[', ']', '{', '}'}) c[static_cast<uint8_t>(d)] = kDelimiter;
  for (int b = '0'; b <= '9'; ++b) c[b] = kHexDigit;
  for (int b = 'A'; b <= 'F'; ++b) c[b] = c[b + 32] = kHexDigit;
  return c;
}
// Internal to each file that reads it, so that the hot loops reach it directly.
constexpr std::array<uint8_t, 256> kByteClass = MakeByteClasses();

constexpr bool IsWhiteSpace(uint8_t b) { return (kByteClass[b] & kWhiteSpace) != 0; }
constexpr bool IsLineEnd(uint8_t b) { return (kByteClass[b] & kLineEnd) != 0; }
// White space within a line: space, tab, form feed and NUL.
constexpr bool IsBlank(uint8_t b) { return kByteClass[b] == kWhiteSpace; }
constexpr bool IsDelimiter(uint8_t b) { return kByteClass[b] == kDelimiter; }
// A byte that ends a word, a keyword or a number: white space or a delimiter.
constexpr bool EndsWord(uint8_t b) { return (kByteClass[b] & (kWhiteSpace | kDelimiter)) != 0; }
constexpr bool IsDigit(uint8_t b) { return b >= '0' && b <= '9'; }

// A number in digits, one digit after another, saturating far above every valid object number,
// generation and offset.
inline constexpr int64_t kSaturatedNumber = int64_t{1} << 40;
constexpr int64_t AppendDigit(int64_t value, uint8_t digit) {
  value = value * 10 + (digit - '0');
  return value > kSaturatedNumber ? kSaturatedNumber : value;
}
// Whether the word [w, w + n) is digits alone, and their value.
inline bool IsDigits(const char* w, uint32_t n) {
  if (n == 0) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (!IsDigit(static_cast<uint8_t>(w[i]))) return false;
  return true;
}
inline int64_t DigitsValue(const char* w, uint32_t n) {
  int64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v = AppendDigit(v, static_cast<uint8_t>(w[i]));
  return v;
}

// ---- object headers: "N G obj"
//
// One rule, read three ways with the same parts: N and G numbers written as digits alone, the gaps between
// them, then the keyword "obj" whole. Through the tokens (Tokenizer::ReadObjectHeader: the loader, the
// table readers, the checks after a load and the repair's reads of whole objects), over bytes at a place
// (MatchObjectHeader, where reading a token each would cost too much or where bytes are searched), and
// word by word in the repair's walk (HeaderWords). What may stand in the gaps is the one thing the places
// choose, by name (HeaderGaps): the tokens and the walk take white space and comments.

// Whether a number read as a token may be a header's part: written as digits alone, it is not negative.
constexpr bool IsHeaderNumber(int64_t value) { return value >= 0; }

// The numbers an object found by a search may have (the number 0 is the free list's head; the top
// one is left to the table's own count).
constexpr bool IsObjectNumber(int64_t value) { return value >= 1 && value <= 0x7FFFFFFE; }

// A header's parts as they stand in the bytes: N, G and the keyword.
struct ObjectHeader {
  int64_t number = -1;
  int64_t generation = -1;
  uint32_t keyword = 0;  // where "obj" begins, from the first byte given
};

// What may stand between a header's parts. kWhiteSpaceAndComments is how the tokens read them: the
// rule wherever a header decides what the file holds. The narrower modes are for searches that must not
// take more than their purpose: kBlanks finds a header that begins a line and ends on it (the run-over
// search, where a string's text may hold a header's words across lines), and kWhiteSpace is the plain
// form a table's entry is taken by without a tokenizer (anything else goes to the tokens, which decide).
enum class HeaderGaps : uint8_t { kBlanks, kWhiteSpace, kWhiteSpaceAndComments };

// Where the gap that begins at bytes[at] ends (at itself when there is none).
inline uint32_t SkipGap(const uint8_t* bytes, uint32_t size, uint32_t at, HeaderGaps gaps) {
  while (at < size) {
    const uint8_t b = bytes[at];
    if (gaps == HeaderGaps::kBlanks ? IsBlank(b) : IsWhiteSpace(b)) {
      ++at;
    } else if (b == '%' && gaps == HeaderGaps::kWhiteSpaceAndComments) {
      while (at < size && !IsLineEnd(bytes[at])) ++at;
    } else {
      break;
    }
  }
  return at;
}

// Whether bytes [0, size) begin with an object header: N and G unsigned decimal numbers (at most
// maxDigits digits each; values saturate far above every valid number), gaps after each, then "obj"
// ended by a byte that ends a word or by the end of the bytes given (when atEnd says that the data end
// there). 1 with header filled, 0 for none.
inline int32_t MatchObjectHeader(const uint8_t* bytes, uint32_t size, HeaderGaps gaps, ObjectHeader& header,
                                 bool atEnd = true, uint32_t maxDigits = UINT32_MAX) {
  uint32_t at = 0;
  const auto gap = [&]() {
    const uint32_t first = at;
    at = SkipGap(bytes, size, at, gaps);
    return at > first;
  };
  const auto digits = [&](int64_t& value) {
    const uint32_t first = at;
    value = 0;
    for (; at < size && IsDigit(bytes[at]) && at - first < maxDigits; ++at) value = AppendDigit(value, bytes[at]);
    return at > first && at < size && !IsDigit(bytes[at]);
  };
  if (!digits(header.number) || !gap() || !digits(header.generation) || !gap()) return 0;
  if (size - at < 3 || std::memcmp(bytes + at, "obj", 3) != 0) return 0;
  if (size - at == 3 ? !atEnd : !EndsWord(bytes[at + 3])) return 0;
  header.keyword = at;
  return 1;
}

// The header rule fed word by word, as the repair's walk reads words (white space, comments and
// delimiters between them): two numbers in digits, then "obj". Every other word starts the count again.
struct HeaderWords {
  struct Number {
    int64_t value;
    int64_t position;
    int64_t start;  // where the walk stood before the white space ahead of the number
  };
  Number numbers[2] = {};
  uint32_t count = 0;

  void Push(int64_t value, int64_t position, int64_t start) {
    if (count == 2) {
      numbers[0] = numbers[1];
      count = 1;
    }
    numbers[count++] = {value, position, start};
  }
  void Reset() { count = 0; }
  // At "obj": whether the words before it make the header of an object the walk takes (its numbers are
  // numbers[0] and [1]).
  bool IsHeader() const { return count == 2 && IsObjectNumber(numbers[0].value); }
};

// ---- where a stream's data end

inline constexpr char kEndstream[] = "endstream";
inline constexpr uint32_t kEndstreamLength = 9;

// Whether the keyword "endstream" that ends a stream's data begins at bytes[at]: the keyword whole at
// its right end (a byte that ends a word follows, or the bytes given end), whatever stands before it:
// writers glue it to the data (binary bytes, letters, a brace) when the data end without a line end.
inline bool EndstreamAt(const uint8_t* bytes, uint64_t size, uint64_t at) {
  if (at > size || size - at < kEndstreamLength) return false;
  if (std::memcmp(bytes + at, kEndstream, kEndstreamLength) != 0) return false;
  return size - at == kEndstreamLength || EndsWord(bytes[at + kEndstreamLength]);
}

// Whether the keyword word (a keyword whole: a byte that ends a word follows, or the bytes end where the
// data end) begins at bytes[at].
inline bool KeywordAt(const uint8_t* bytes, uint32_t size, uint32_t at, const char* word, bool atEnd) {
  const uint32_t n = static_cast<uint32_t>(std::strlen(word));
  if (at > size || size - at < n || std::memcmp(bytes + at, word, n) != 0) return false;
  return size - at == n ? atEnd : EndsWord(bytes[at + n]);
}

// How the bytes "endstream" at bytes[at] stand, as flags. The data of a stream end at such bytes when
// "endobj" follows them, after white space and comments as the tokens read them, glued to them or not
// (kEndsObject): the loader's rule, and the repair's. Text of the data that merely ends in the word
// ("/xendstream", "(xendstream)", "%endstream", "1endstream") is followed by more data and ends nothing.
// An object whose "endobj" is lost ends at the keyword whole when what follows it belongs to no object:
// another object's header, a section's keyword, the end of the file (kBeforeStructure). Data measured by
// no Length end at the first keyword on a line of its own (kOwnLine); a wrong Length's data, where
// nothing else ends them, at the last one that begins a line (kLineStart). before is the byte before at
// (a line end where the data begin); atEnd says that the bytes given end where the file ends.
enum EndstreamFlags : uint8_t {
  kEndstreamWhole = 1,
  kEndstreamEndsObject = 2,
  kEndstreamBeforeStructure = 4,
  kEndstreamLineStart = 8,
  kEndstreamOwnLine = 16,
};
struct EndstreamFit {
  uint8_t flags = 0;
  uint32_t end = 0;  // the byte after "endobj" when it follows, else after "endstream"
};
inline EndstreamFit FitEndstream(const uint8_t* bytes, uint32_t size, uint32_t at, bool atEnd, uint8_t before) {
  EndstreamFit fit;
  if (at > size || size - at < kEndstreamLength || std::memcmp(bytes + at, kEndstream, kEndstreamLength) != 0)
    return fit;
  const uint32_t after = at + kEndstreamLength;
  fit.end = after;
  const bool whole = after == size ? atEnd : EndsWord(bytes[after]);
  if (whole) {
    fit.flags |= kEndstreamWhole;
    if (IsLineEnd(before)) {
      fit.flags |= kEndstreamLineStart;
      if (after == size || IsLineEnd(bytes[after])) fit.flags |= kEndstreamOwnLine;
    }
  }
  const uint32_t next = SkipGap(bytes, size, after, HeaderGaps::kWhiteSpaceAndComments);
  if (KeywordAt(bytes, size, next, "endobj", atEnd)) {
    fit.flags |= kEndstreamEndsObject;
    fit.end = next + 6;
    return fit;
  }
  if (!whole) return fit;
  ObjectHeader header;
  if ((next == size && atEnd) || KeywordAt(bytes, size, next, "xref", atEnd) ||
      KeywordAt(bytes, size, next, "trailer", atEnd) || KeywordAt(bytes, size, next, "startxref", atEnd) ||
      MatchObjectHeader(bytes + next, size - next, HeaderGaps::kWhiteSpaceAndComments, header, atEnd))
    fit.flags |= kEndstreamBeforeStructure;
  return fit;
}

// The flags that end a stream's data whose Length is wrong, or missing (measured false), in the repair's
// walk: the keyword before "endobj", or before what no object holds; without a Length, also the first on
// a line of its own.
inline bool EndsStreamData(uint8_t flags, bool measured) {
  return (flags & (kEndstreamEndsObject | kEndstreamBeforeStructure)) != 0 ||
         (!measured && (flags & kEndstreamOwnLine) != 0);
}

// Whether the keyword at the end of data a Length measures stands where it must: the keyword whole, or
// glued to "endobj".
inline bool EndsMeasuredData(uint8_t flags) { return (flags & (kEndstreamWhole | kEndstreamEndsObject)) != 0; }

// Where in a word of a stream's data ([word, word + length), ended by a byte that ends a word or by the
// end of the data) the bytes "endstream" that may end them begin: the word's last nine bytes, glued to
// the data before them or alone; -1 when the word holds no such bytes. FitEndstream says whether they do.
inline int64_t EndstreamInWord(const char* word, uint32_t length) {
  if (length < kEndstreamLength) return -1;
  const uint32_t at = length - kEndstreamLength;
  return std::memcmp(word + at, kEndstream, kEndstreamLength) == 0 ? static_cast<int64_t>(at) : -1;
}

// ---- cross-reference table rows: "0000012345 00000 n" and the white space after the type
//
// A row in its standard form is IsStandardTableRow's; the table reader takes such rows in blocks with
// any white space between them (TakePlainRows), and reads every other form by the tokens (numbers,
// then "n" or "f"), as the run-over search checks a table. The repair's walk passes runs of rows as
// writers space them (IsWrittenTableRow), the one form whose rows it can step over without looking
// between them; any other spacing it walks word by word, finding nothing in them either.

// The bytes a row in its standard form takes up to the white space that ends its type.
inline constexpr uint32_t kTableRowText = 19;
// The bytes a row takes as writers write it: its text and two bytes of white space.
inline constexpr uint32_t kTableRowStride = 20;

// Whether the kTableRowText bytes at row are a row in its standard form: ten digits, a space, five
// digits, a space, 'n' or 'f', white space. Without early exits, so that a row is a few compares.
inline bool IsStandardTableRow(const uint8_t* row) {
  bool fits = row[10] == ' ' && row[16] == ' ' && (row[17] == 'n' || row[17] == 'f') && IsWhiteSpace(row[18]);
  for (uint32_t i = 0; i < 16; ++i) fits &= i == 10 || IsDigit(row[i]);
  return fits;
}

// Whether the kTableRowStride bytes at row are a row in its standard form as writers space it.
inline bool IsWrittenTableRow(const uint8_t* row) {
  return IsStandardTableRow(row) && IsWhiteSpace(row[kTableRowText]);
}

}  // namespace qk::pdf::lexical
