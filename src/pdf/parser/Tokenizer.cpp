// The scanner: one transition table drives every token; the actions of the states are code.
#include "pdf/parser/Tokenizer.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "pdf/parser/Lexical.h"
#include "pdf/parser/ThreadProgress.h"
#include "qkcrt/QKMemory.h"

namespace qk::pdf {
namespace {

// Byte classes: bytes of one class act alike in every state.
enum ByteClass : uint8_t {
  kB, kR, kLF, kCR, kHash, kPercent, kLParen, kD, kS, kSlash, kO, k9, kLT, kGT, kH, kBackslash, kClassCount
};

// White space and delimiters are the syntax's (Lexical.h); the classes only split off the bytes the
// states treat apart: the line ends, the delimiters that open something, and the bytes of numbers,
// names, strings and escapes.
constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> c{};
  for (int b = 0; b < 256; ++b) {
    const uint8_t u = static_cast<uint8_t>(b);
    c[b] = lexical::IsWhiteSpace(u) ? kB : lexical::IsDelimiter(u) ? kD : kR;
  }
  c['\n'] = kLF;
  c['\r'] = kCR;
  c['#'] = kHash;
  c['%'] = kPercent;
  c['('] = kLParen;
  c['+'] = c['-'] = c['.'] = kS;
  c['/'] = kSlash;
  for (int b = '0'; b <= '7'; ++b) c[b] = kO;
  c['8'] = c['9'] = k9;
  c['<'] = kLT;
  c['>'] = kGT;
  for (int b = 'A'; b <= 'F'; ++b) c[b] = c[b + 32] = kH;
  c['\\'] = kBackslash;
  return c;
}
constexpr std::array<uint8_t, 256> kClass = MakeClasses();

// States.
enum : uint8_t {
  kDone = 0, kError = 1, kStart = 2, kComment = 3, kName = 4, kNameHash = 5, kNameHex1 = 6, kNameHex2 = 7,
  kKeyword = 8, kLiteral = 9, kEscape = 10, kOctal = 11, kEscapeLF = 12, kEscapeCR = 13, kAfterLF = 14,
  kAfterCR = 15, kAfterCRLF = 16, kAfterLT = 17, kAfterGT = 18, kHex = 19, kNumber = 20, kStateCount = 21
};

// Next state by (state, byte class). Rows 0, 1 and 7 are never current.
// After an octal escape a line break counts as in any other string text (row 11, LF and CR). A '#'
// that does not start a two-digit escape stays as written, so a '#' after it may start one (rows 5, 6).
constexpr uint8_t kRows[kStateCount][kClassCount] = {
    //B R LF CR # % ( D S / O 9 < > H backslash
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {2, 8, 2, 2, 8, 3, 9, 8, 20, 4, 20, 20, 17, 18, 8, 8},
    {3, 3, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
    {0, 4, 0, 0, 5, 0, 0, 0, 4, 0, 4, 4, 0, 0, 4, 4},
    {0, 4, 0, 0, 5, 0, 0, 0, 4, 0, 6, 6, 0, 0, 6, 4},
    {0, 4, 0, 0, 5, 0, 0, 0, 4, 0, 7, 7, 0, 0, 7, 4},
    {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {0, 8, 0, 0, 8, 0, 0, 0, 8, 0, 8, 8, 0, 0, 8, 0},
    {9, 9, 14, 15, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 10},
    {9, 9, 12, 13, 9, 9, 9, 9, 9, 9, 11, 9, 9, 9, 9, 9},
    {9, 9, 14, 15, 9, 9, 9, 9, 9, 9, 11, 9, 9, 9, 9, 10},
    {9, 9, 14, 15, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 10},
    {9, 9, 16, 15, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 10},
    {9, 9, 14, 15, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 10},
    {9, 9, 16, 15, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 10},
    {9, 9, 9, 15, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 10},
    {19, 1, 19, 19, 1, 1, 1, 1, 1, 1, 19, 19, 8, 0, 19, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0},
    {19, 1, 19, 19, 1, 1, 1, 1, 1, 1, 19, 19, 1, 0, 19, 1},
    {0, 1, 0, 0, 1, 0, 0, 0, 20, 0, 20, 20, 0, 0, 1, 1},
};

// The transition table over byte values, expanded from the rows at compile time.
struct TransitionTable {
  uint8_t next[kStateCount][256];
};
constexpr TransitionTable MakeTable() {
  TransitionTable t{};
  for (int s = 0; s < kStateCount; ++s)
    for (int b = 0; b < 256; ++b) t.next[s][b] = kRows[s][kClass[b]];
  return t;
}
constexpr TransitionTable kTable = MakeTable();

// Character classes: the syntax's own (see Lexical.h).
constexpr std::array<uint8_t, 256> kCharClass = lexical::kByteClass;

// The transitions split words where the syntax's classes do.
constexpr bool ClassesAgree() {
  for (int b = 0; b < 256; ++b) {
    const uint8_t c = kClass[b];
    if ((c == kB || c == kLF || c == kCR) != lexical::IsWhiteSpace(static_cast<uint8_t>(b))) return false;
    const bool delimiter = c == kPercent || c == kLParen || c == kD || c == kSlash || c == kLT || c == kGT;
    if (delimiter != lexical::IsDelimiter(static_cast<uint8_t>(b))) return false;
  }
  return true;
}
static_assert(ClassesAgree(), "the transition table's byte classes are the syntax's");

constexpr std::array<uint8_t, 256> MakeHexValues() {
  std::array<uint8_t, 256> v{};
  for (int b = '0'; b <= '9'; ++b) v[b] = static_cast<uint8_t>(b - '0');
  for (int b = 'A'; b <= 'F'; ++b) v[b] = v[b + 32] = static_cast<uint8_t>(b - 'A' + 10);
  return v;
}
constexpr std::array<uint8_t, 256> kHexValue = MakeHexValues();

// Powers of ten up to the largest that a 64-bit fraction accumulator reaches (all exact as doubles).
constexpr uint32_t kExactFractionDigits = 19;
constexpr std::array<uint64_t, kExactFractionDigits + 1> MakePow10() {
  std::array<uint64_t, kExactFractionDigits + 1> p{};
  p[0] = 1;
  for (uint32_t i = 1; i <= kExactFractionDigits; ++i) p[i] = p[i - 1] * 10;
  return p;
}
constexpr std::array<uint64_t, kExactFractionDigits + 1> kPow10Int = MakePow10();
// An int32 value from which the next digit may leave the 32-bit range.
constexpr uint64_t kInt32SwitchValue = 214748364;
// Longest precision a real keeps (the flag field holds 5 bits).
constexpr uint32_t kMaxPrecision = 31;

using lexical::IsDelimiter;
using lexical::IsDigit;

// Bytes after the digits of a number that end it without a warning.
constexpr std::array<bool, 256> MakeNumberEnds() {
  std::array<bool, 256> e{};
  for (int b = 0; b < 256; ++b) {
    switch (kClass[b]) {
      case kB: case kLF: case kCR: case kPercent: case kLParen: case kD: case kSlash: case kLT: case kGT:
        e[b] = true;
        break;
      default:
        break;
    }
  }
  return e;
}
constexpr std::array<bool, 256> kNumberEnd = MakeNumberEnds();
bool EndsNumber(uint8_t b) { return kNumberEnd[b]; }

}  // namespace

bool IsStoppingStatus(int32_t status) {
  if (status >= 0) return false;
  const uint32_t s = static_cast<uint32_t>(status);
  const uint32_t low = s & 0xFFFFu, facility = (s >> 16) & 0x1FFu, severity = s >> 30;
  const bool own = (s & 0x02000000u) != 0;
  if (low == 0x04C7 && (own || facility == 7)) return true;
  if (s == 0x8007000Eu) return true;
  if ((low == 8 || low == 14) && ((facility == 511 && severity == 2) || (facility == 7 && severity == 3))) return true;
  return low == 0x03E8 && own;
}

Tokenizer::Tokenizer() {
  // Room for ordinary tokens from the start.
  text_ = static_cast<char*>(qk_malloc(kFirstTextCapacity + 1));
  if (text_) {
    textCapacity_ = kFirstTextCapacity;
    text_[0] = 0;
  }
  window_[0] = window_[kWindowSize] = 0;
}

Tokenizer::~Tokenizer() {
  DropStack();
  value_.Reset();
  qk_free(text_);
}

void Tokenizer::Reset() {
  DropStack();
  value_.Reset();
  lastKind_ = currentKind_ = kTokenNone;
  numberFinished_ = false;
  readPos_ = fill_ = 0;
}

void Tokenizer::Recycle() {
  Reset();
  source_ = nullptr;
  document_ = nullptr;
  restrict_ = discardText_ = stringOpen_ = false;
  word_ = nullptr;
  wordLength_ = 0;
  cancelCountdown_ = kCancelInterval;
  textLength_ = 0;
  // The text of a huge string is not kept: a new buffer of the usual size, or none, as a new one has.
  if (textCapacity_ > kKeptTextCapacity) {
    qk_free(text_);
    text_ = static_cast<char*>(qk_malloc(kFirstTextCapacity + 1));
    textCapacity_ = text_ ? kFirstTextCapacity : 0;
  }
  if (text_) text_[0] = 0;
}

bool Tokenizer::SeekInWindow(int64_t position) {
  if (!source_ || fill_ == 0) return false;
  const int64_t first = source_->Tell(fill_, 0);
  if (position < first || position > first + fill_) return false;
  DropStack();
  value_.Reset();
  lastKind_ = currentKind_ = kTokenNone;
  numberFinished_ = false;
  readPos_ = static_cast<uint32_t>(position - first);
  return true;
}

bool Tokenizer::IsWhitespace(uint8_t b) { return lexical::IsWhiteSpace(b); }

bool Tokenizer::HasValue() const {
  return (lastKind_ >= kTokenString && lastKind_ <= kTokenReal) || lastKind_ == kTokenValue;
}

bool Tokenizer::PollCancelNow() {
  cancelCountdown_ = kCancelInterval;
  return ThreadProgressContext::Current().PollCancelEvery256();
}

// ------------------------------------------------------------------------------------ token text

bool Tokenizer::GrowAndAppend(const uint8_t* bytes, uint32_t count) {
  // What a string passed over held is not needed: its text starts again instead of growing.
  if (discardText_ && count <= textCapacity_) textLength_ = 0;
  const uint64_t need = uint64_t(textLength_) + count;
  if (need <= textCapacity_) {
    std::memcpy(text_ + textLength_, bytes, count);
    textLength_ += count;
    text_[textLength_] = 0;
    return true;
  }
  {
    if (need >= 0xFFFFFFF0u) return false;
    uint64_t allocation = (need + 1 + 15) & ~uint64_t(15);
    const uint64_t current = uint64_t(textCapacity_) + 1;
    if (text_ && current >= 128 && 2 * current > allocation) allocation = 2 * current;
    char* grown = static_cast<char*>(qk_realloc_keep(text_, static_cast<int64_t>(allocation)));
    if (!grown) return false;
    text_ = grown;
    textCapacity_ = static_cast<uint32_t>(allocation - 1);
  }
  std::memcpy(text_ + textLength_, bytes, count);
  textLength_ += count;
  text_[textLength_] = 0;
  return true;
}

bool Tokenizer::Append(uint8_t b) {
  if (textLength_ < textCapacity_) {
    text_[textLength_++] = static_cast<char>(b);
    text_[textLength_] = 0;
    return true;
  }
  return AppendRun(&b, 1);
}

// ------------------------------------------------------------------------------------ window

int32_t Tokenizer::Refill() {
  if (!source_) return kPdfInternalError;
  const int32_t r = source_->Read(window_, kWindowSize);
  if (r > 0) {
    fill_ = static_cast<uint32_t>(r);
    readPos_ = 0;
    window_[fill_] = 0;
    return r;
  }
  if (r == 0) fill_ = readPos_ = 0;
  FinishNumber();
  if (r < 0 && document_ && r != kPdfEndOfData && r != io::kEndOfData) {
    const uint32_t facility = (static_cast<uint32_t>(r) >> 16) & 0x1FFu;
    if (facility == 511 || facility == 2) document_->AddDamage(kDamageSourceReadFailed);
  }
  return r;
}

int32_t Tokenizer::PeekAfterRefill(uint8_t& b) {
  const int32_t r = Refill();
  if (r <= 0) return r == 0 || r == io::kEndOfData ? kPdfEndOfData : r;
  b = window_[readPos_];
  return 1;
}

int32_t Tokenizer::SkipWhitespace() {
  for (;;) {
    while (readPos_ < fill_ && (kCharClass[window_[readPos_]] & 1) != 0) ++readPos_;
    if (readPos_ < fill_) return 0;
    uint8_t b = 0;
    const int32_t r = PeekAfterRefill(b);
    if (r != 1) return r;
  }
}

// ------------------------------------------------------------------------------------ scanning

int32_t Tokenizer::ScanToken() {
  BeginToken();
  if (PollCancel()) return kPdfCancelled;
  // The common tokens in one pass when they end inside the window: blanks, then a name, keyword or
  // number. Anything else (and a token that reaches the window's end) goes through the state loop.
  {
    // Locals: stores through the byte window could alias the members.
    const uint8_t* const w = window_;
    const uint32_t end = fill_;
    uint32_t p = readPos_;
    while (p < end && kTable.next[kStart][w[p]] == kStart) ++p;
    readPos_ = p;
    if (p < end) {
      const uint8_t b = w[p];
      const uint32_t first = kTable.next[kStart][b];
      if (first == kNumber) {
        // An unsigned integer of at most nine digits that a delimiter or blank ends inside the window.
        uint32_t q = p;
        uint32_t magnitude = 0;
        while (q < end && IsDigit(w[q]) && magnitude < kInt32SwitchValue) magnitude = magnitude * 10 + (w[q++] - '0');
        if (q > p && q < end && EndsNumber(w[q])) {
          currentKind_ = kTokenInteger;
          magnitude_ = magnitude;
          intValue_ = static_cast<int32_t>(magnitude);
          numberFinished_ = true;
          readPos_ = q;
          return 0;
        }
        return ScanNumber();
      }
      // Array and dictionary brackets, as the state loop reads them.
      if (b == '[' || b == ']' || ((b == '<' || b == '>') && p + 1 < end && w[p + 1] == b)) {
        const uint32_t n = b == '[' || b == ']' ? 1 : 2;
        currentKind_ = kTokenKeyword;
        if (!AppendRun(w + p, n)) return kPdfOutOfMemory;
        readPos_ = p + n;
        return 0;
      }
      if (first == kName || (first == kKeyword && kClass[b] != kD)) {
        const uint32_t from = first == kName ? p + 1 : p;
        uint32_t q = p + 1;
        while (q < end && kTable.next[first][w[q]] == first) ++q;
        if (q < end && kTable.next[first][w[q]] == kDone) {
          currentKind_ = first == kName ? kTokenName : kTokenKeyword;
          if (!AppendRun(w + from, q - from)) return kPdfOutOfMemory;
          readPos_ = q;
          return 0;
        }
      }
    }
  }
  return ScanTokenSlow();
}

// Tokens that the fast path above leaves: strings, escapes, comments, and tokens across the window end.
int32_t Tokenizer::ScanTokenSlow() {
  uint32_t state = kStart;
  int32_t depth = 0;    // parentheses open in a literal string
  uint32_t digits = 0;  // octal digits of an escape, nibbles of a hex string
  uint32_t octal = 0;
  for (;;) {
    if (readPos_ >= fill_) {
      const int32_t r = Refill();
      if (r <= 0) {
        if (r < 0 && r != kPdfEndOfData && r != io::kEndOfData) return r;
        return kPdfEndOfData;
      }
    }
    const uint8_t b = window_[readPos_];
    const uint32_t next = kTable.next[state][b];
    switch (next) {
      case kDone:
        if (state == kAfterLT || state == kHex) ++readPos_;
        return 0;
      case kError:
        return kPdfInvalidObjectStructureWarning;
      case kStart:
      case kComment:
        if (next == state) {
          // A run of blanks or comment bytes.
          uint32_t p = readPos_ + 1;
          while (p < fill_ && kTable.next[state][window_[p]] == state) ++p;
          readPos_ = p;
          continue;
        }
        break;
      case kEscapeLF:
      case kEscapeCR:
      case kAfterCRLF:
      case kAfterGT:
        break;
      case kName:
      case kKeyword: {
        currentKind_ = next == kName ? kTokenName : kTokenKeyword;
        if (next == kKeyword) {
          if (b == '<' || b == '>') {
            const uint8_t pair[2] = {b, b};
            ++readPos_;
            return AppendRun(pair, 2) ? 0 : kPdfOutOfMemory;
          }
          if (b == '[' || b == ']' || b == '{' || b == '}') {
            ++readPos_;
            return Append(b) ? 0 : kPdfOutOfMemory;
          }
        } else if (state == kStart) {
          // The leading '/' is not part of the name.
          ++readPos_;
          state = next;
          continue;
        }
        // The byte and the run of plain bytes after it.
        uint32_t p = readPos_ + 1;
        while (p < fill_ && kTable.next[next][window_[p]] == next) ++p;
        if (!AppendRun(window_ + readPos_, p - readPos_)) return kPdfOutOfMemory;
        readPos_ = p;
        state = next;
        continue;
      }
      case kNameHash:
        // The '#' stays in the text until two hex digits replace it.
        if (!Append(b)) return kPdfOutOfMemory;
        break;
      case kNameHex1:
        if (!Append(b)) return kPdfOutOfMemory;
        break;
      case kNameHex2: {
        // "#XY" becomes one byte, except "#00": a name holds no NUL, so that escape stays as written.
        const uint8_t value = static_cast<uint8_t>(kHexValue[static_cast<uint8_t>(text_[textLength_ - 1])] << 4 |
                                                   kHexValue[b]);
        if (value != 0) {
          textLength_ -= 2;
          if (!Append(value)) return kPdfOutOfMemory;
        } else if (!Append(b)) {
          return kPdfOutOfMemory;
        }
        ++readPos_;
        state = kName;
        continue;
      }
      case kLiteral: {
        currentKind_ = kTokenString;
        uint8_t out = b;
        if (state == kEscape) {
          switch (b) {
            case 'n': out = 0x0A; break;
            case 'r': out = 0x0D; break;
            case 't': out = 0x09; break;
            case 'b': out = 0x08; break;
            case 'f': out = 0x0C; break;
            default: break;  // '\\', '(', ')' and any other byte stand for themselves
          }
        } else if (b == '(') {
          if (depth++ == 0) {
            ++readPos_;
            state = next;
            continue;
          }
        } else if (b == ')') {
          if (--depth == 0) {
            ++readPos_;
            return 0;
          }
        } else if (state == kLiteral) {
          // A run of plain string bytes.
          uint32_t p = readPos_ + 1;
          while (p < fill_ && kTable.next[kLiteral][window_[p]] == kLiteral && window_[p] != '(' && window_[p] != ')')
            ++p;
          if (!AppendRun(window_ + readPos_, p - readPos_)) return kPdfOutOfMemory;
          readPos_ = p;
          continue;
        }
        if (!Append(out)) return kPdfOutOfMemory;
        break;
      }
      case kEscape:
        currentKind_ = kTokenString;
        octal = 0;
        digits = 0;
        break;
      case kOctal:
        octal = octal * 8 + (b - '0');
        if (digits == 0) {
          if (!Append(static_cast<uint8_t>(octal))) return kPdfOutOfMemory;
        } else {
          text_[textLength_ - 1] = static_cast<char>(octal & 0xFF);
        }
        if (++digits == 3) {
          ++readPos_;
          state = kLiteral;
          continue;
        }
        break;
      case kAfterLF:
      case kAfterCR:
        if (!Append(0x0A)) return kPdfOutOfMemory;
        break;
      case kAfterLT:
        currentKind_ = kTokenString;
        digits = 0;
        break;
      case kHex:
        stringFlags_ |= kPdfStringParsedHex | kPdfStringWriteHex;
        currentKind_ = kTokenString;
        if (kCharClass[b] & 0x80) {
          if ((digits++ & 1) == 0) {
            if (!Append(static_cast<uint8_t>(kHexValue[b] << 4))) return kPdfOutOfMemory;
          } else {
            text_[textLength_ - 1] = static_cast<char>(static_cast<uint8_t>(text_[textLength_ - 1]) | kHexValue[b]);
          }
        }
        break;
      case kNumber:
        return ScanNumber();
      default:
        return kPdfInternalError;
    }
    ++readPos_;
    state = next;
  }
}

// ------------------------------------------------------------------------------------ numbers

int32_t Tokenizer::ScanNumber() {
  currentKind_ = kTokenInteger;
  intValue_ = 0;
  magnitude_ = 0;
  fraction_ = 0;
  fractionDigits_ = 0;
  uint8_t b = 0;
  int32_t r = 1;
  uint64_t magnitude = 0;
  // The number's digits (and its point) are also kept as text: values that no exact fast path gives
  // are converted from it. run is the first window byte of the number not yet copied into the text.
  uint32_t run = readPos_;
  bool recording = true;
  bool textLost = false;
  auto keep = [&]() {
    if (recording && readPos_ > run && !AppendRun(window_ + run, readPos_ - run)) textLost = true;
    run = readPos_;
  };
  // The byte at the read position; the window is refilled only when it runs out (a refill at the
  // end of the data finishes the number, so the digits so far are stored first).
  auto next = [&]() -> bool {
    if (readPos_ < fill_) {
      b = window_[readPos_];
      return true;
    }
    keep();
    magnitude_ = magnitude;
    r = Peek(b);
    run = readPos_;
    return r == 1;
  };
  for (;;) {
    if (!next()) return r;
    if (b != '-' && b != '+') break;
    sign_ = b == '-' ? -1 : 1;
    run = ++readPos_;
  }
  // The largest magnitude the sign allows: every value that fits in 64 bits is kept; a longer integer
  // part makes the number a real (converted from its text).
  const uint64_t limit = sign_ < 0 ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  for (;;) {
    // Digits inside the window without any further test.
    const uint8_t* const w = window_;
    const uint32_t end = fill_;
    uint32_t p = readPos_;
    while (p < end && IsDigit(w[p]) && magnitude < kInt32SwitchValue) magnitude = magnitude * 10 + (w[p++] - '0');
    readPos_ = p;
    if (!next()) return textLost ? kPdfOutOfMemory : r;
    if (!IsDigit(b)) break;
    const uint32_t d = b - '0';
    ++readPos_;
    if (currentKind_ == kTokenInteger) currentKind_ = kTokenInt64;
    if (overflow_ || magnitude > (limit - d) / 10) {
      overflow_ = true;
      currentKind_ = kTokenReal;
      continue;
    }
    magnitude = magnitude * 10 + d;
  }
  magnitude_ = magnitude;
  const int32_t result = overflow_ ? kPdfUnsupportedNumberWarning : 0;
  if (b != '.') {
    keep();
    if (textLost) return kPdfOutOfMemory;
    FinishNumber();
    switch (kClass[b]) {
      case kR: case kHash: case kS: case kO: case k9: case kH: case kBackslash:
        return kPdfInvalidObjectStructureWarning;
      default:
        return result;
    }
  }
  ++readPos_;
  zeroFraction_ = true;
  currentKind_ = kTokenReal;
  while (next() && IsDigit(b)) {
    ++readPos_;
    if (b != '0') zeroFraction_ = false;
    // The first 19 fraction digits fit one exact integer; longer fractions go through the text.
    if (fractionDigits_ < kExactFractionDigits) fraction_ = fraction_ * 10 + (b - '0');
    ++fractionDigits_;
  }
  keep();
  recording = false;
  if (textLost) return kPdfOutOfMemory;
  if (readPos_ >= fill_ && r != 1) return r;
  FinishNumber();
  switch (kClass[b]) {
    case kB: case kLF: case kCR: case kPercent: case kLParen: case kD: case kSlash: case kLT: case kGT:
      return result;
    default:
      break;
  }
  while (next() && (IsDigit(b) || b == '+' || b == '-' || b == '.')) ++readPos_;
  if (readPos_ >= fill_ && r != 1) return r;
  return IsWhitespace(b) || IsDelimiter(b) ? result : kPdfInvalidObjectStructureWarning;
}

void Tokenizer::FinishNumber() {
  if (numberFinished_) return;
  numberFinished_ = true;
  switch (currentKind_) {
    case kTokenInteger:
      intValue_ = static_cast<int32_t>(sign_ < 0 ? -static_cast<int64_t>(magnitude_) : static_cast<int64_t>(magnitude_));
      break;
    case kTokenInt64: {
      const int64_t v = sign_ < 0 ? static_cast<int64_t>(0 - magnitude_) : static_cast<int64_t>(magnitude_);
      int64Value_ = v;
      if (v > INT32_MIN && v <= INT32_MAX) {
        currentKind_ = kTokenInteger;
        intValue_ = static_cast<int32_t>(v);
      }
      break;
    }
    case kTokenReal: {
      constexpr uint64_t kExactLimit = uint64_t{1} << 53;
      const uint32_t k = fractionDigits_;
      if (!overflow_ && k <= kExactFractionDigits && fraction_ <= kExactLimit &&
          magnitude_ <= (kExactLimit - fraction_) / kPow10Int[k]) {
        // Both the digits as one integer and the power of ten are exact doubles, so one division
        // rounds correctly.
        realValue_ = static_cast<double>(magnitude_ * kPow10Int[k] + fraction_) / static_cast<double>(kPow10Int[k]);
      } else {
        // The text holds the digits and the point, without sign: converted with correct rounding.
        realValue_ = 0;
        if (text_) {
          const std::from_chars_result r =
              std::from_chars(text_, text_ + textLength_, realValue_, std::chars_format::fixed);
          // A whole part past 2^63 that no double holds is the largest one there is, not zero (a
          // fraction too small for a double stays 0).
          if (r.ec == std::errc::result_out_of_range && overflow_) realValue_ = std::numeric_limits<double>::max();
        }
      }
      if (sign_ < 0) realValue_ = -realValue_;
      break;
    }
    default:
      break;
  }
}

int32_t Tokenizer::SkipTokenRest() {
  for (;;) {
    uint8_t b = 0;
    const int32_t r = Peek(b);
    if (r != 1) return r;
    if (IsWhitespace(b) || IsDelimiter(b)) return 0;
    ++readPos_;
  }
}

// ------------------------------------------------------------------------------------ words

int32_t Tokenizer::ReadWord(bool comments) {
  word_ = nullptr;
  wordLength_ = 0;
  textLength_ = 0;
  if (text_) text_[0] = 0;
  if (PollCancel()) return kPdfCancelled;
  int32_t r = SkipWhitespace();
  if (r != 0) return r;
  int64Value_ = Tell();
  // A comment is one word up to its line end, by the same transitions the tokens take.
  return FinishWord(readPos_, comments && window_[readPos_] == '%' ? kComment : 0);
}

int32_t Tokenizer::ReadScanWord(bool strings) {
  stringOpen_ = false;
  word_ = nullptr;
  wordLength_ = 0;
  textLength_ = 0;
  if (text_) text_[0] = 0;
  int32_t r = SkipWhitespace();
  if (r != 0) return r;
  const uint8_t b = window_[readPos_];
  if (b == '%' || b == '<' || b == '>' || b == ')' || (b == '(' && !strings)) return ReadWord();
  if (PollCancel()) return kPdfCancelled;
  const int64_t position = Tell();
  if (b == '(') {
    discardText_ = true;
    r = ScanToken();
    discardText_ = false;
    textLength_ = 0;
    if (text_) text_[0] = 0;
    int64Value_ = position;
    if (r != 0 && r != kPdfEndOfData) return r;
    stringOpen_ = r != 0;
    static const char kOpen[] = "(";
    word_ = kOpen;
    wordLength_ = 1;
    return 0;
  }
  int64Value_ = position;
  const uint32_t start = readPos_++;
  // Brackets and braces stand alone; a name goes on by the name's transitions, anything else by the
  // keyword's (a number glued to other bytes is one word that is no number).
  if (b == '[' || b == ']' || b == '{' || b == '}') {
    word_ = reinterpret_cast<const char*>(window_ + start);
    wordLength_ = 1;
    return 0;
  }
  return FinishWord(start, b == '/' ? kName : kKeyword);
}

int32_t Tokenizer::FinishWord(uint32_t start, uint32_t state) {
  int32_t r = 0;
  bool split = false;
  for (;;) {
    if (state == 0) {
      while (readPos_ < fill_ && !lexical::EndsWord(window_[readPos_])) ++readPos_;
    } else {
      while (readPos_ < fill_ && kTable.next[state][window_[readPos_]] != kDone &&
             kTable.next[state][window_[readPos_]] != kStart)
        ++readPos_;
    }
    if (readPos_ < fill_) break;
    // The window ends inside the word: keep what fits of it and read on.
    split = true;
    const uint32_t room = textLength_ < kWordLimit ? kWordLimit - textLength_ : 0;
    const uint32_t n = readPos_ - start < room ? readPos_ - start : room;
    if (n > 0 && !AppendRun(window_ + start, n)) return kPdfOutOfMemory;
    r = Refill();
    if (r <= 0) break;
    start = readPos_;
  }
  if (split) {
    if (readPos_ > start && r > 0) {
      const uint32_t room = textLength_ < kWordLimit ? kWordLimit - textLength_ : 0;
      const uint32_t n = readPos_ - start < room ? readPos_ - start : room;
      if (n > 0 && !AppendRun(window_ + start, n)) return kPdfOutOfMemory;
    }
    word_ = text_;
    wordLength_ = textLength_;
  } else {
    word_ = reinterpret_cast<const char*>(window_ + start);
    wordLength_ = readPos_ - start;
    if (wordLength_ == 0) {
      // A word of its own for a delimiter.
      ++readPos_;
      wordLength_ = 1;
    }
  }
  if (wordLength_ > 0) return 0;
  return r < 0 && r != io::kEndOfData ? r : kPdfEndOfData;
}

int32_t Tokenizer::ReadWordAfterComments() {
  int32_t r = 0;
  while ((r = ReadWord()) == 0 && word_[0] == '%') {
  }
  return r;
}

}  // namespace qk::pdf
