// The PDF tokenizer and object parser.
//
// ScanToken splits PDF syntax into raw tokens with one transition table of 21 states over 256 byte
// values, reading through a 4096-byte window over a ByteSource. NextToken builds on it: it recognises
// the structural keywords, assembles arrays and dictionaries (at most 1024 levels), binds references
// to the document's indirect objects, and hands out one complete value or keyword per call.
//
// Tuned for whole-file scans: one table look-up per byte, runs of plain bytes copied at once, numbers
// computed while scanning, containers collected as flat item arrays and turned into a dictionary once.
//
// Errors: damaged syntax never stops parsing. Inside a composite the offending token is dropped (and
// the document told where it matters); a token glued to bytes that cannot continue it is replaced,
// with those bytes, by a null that holds its place. Outside one, such a byte ends the token with the
// warning kPdfInvalidObjectStructureWarning. End of data inside a composite closes everything and
// returns that warning with a usable value. A number whose integer part needs more than 64 bits is
// read as a real with the warning kPdfUnsupportedNumberWarning, also when it stands in a composite.
// Only cancellation, exhausted memory (both "stopping") and read failures of the source end a call
// early; a value is then never handed out as a success. A value nested deeper than 1024 levels is not
// cut to fit: NextToken refuses it whole with kPdfInvalidObjectStructure and no value.
//
// One thread at a time; the owner sets the source (and the document) before the first read.
#pragma once

#include <cstdint>
#include <cstring>

#include "pdf/objects/PdfObject.h"
#include "pdf/parser/ByteSource.h"

namespace qk::pdf {

enum TokenKind : int32_t {
  kTokenNone = 0,         // no token: end of data, or a lone ">"
  kTokenKeyword = 1,      // a keyword or single delimiter not listed below: Text()
  kTokenString = 2,       // literal or hexadecimal string: Text(), StringFlags()
  kTokenName = 3,         // without the "/": Text() (unescaped)
  kTokenInteger = 4,      // IntValue()
  kTokenInt64 = 5,        // Int64Value()
  kTokenReal = 6,         // RealValue(), FractionDigits(), ZeroFraction()
  kTokenStream = 7,
  kTokenEndStream = 8,
  kTokenEndObj = 9,
  kTokenValue = 10,       // a finished composite, boolean or null: Value()
  kTokenInlineImage = 11,  // "ID": the image data starts at the read position
  kTokenReserved = 12,
  kTokenArrayOpen = 13,
  kTokenArrayClose = 14,
  kTokenDictOpen = 15,
  kTokenDictClose = 16,
  kTokenReference = 17,   // "R" inside a container
};

inline constexpr int32_t kPdfUnsupportedNumberWarning = static_cast<int32_t>(0x42141018u);
inline constexpr int32_t kPdfOutOfMemory = static_cast<int32_t>(0x821403E8u);

// Damage flags of a document that the parser sets.
inline constexpr uint32_t kDamageObjectSyntax = 0x10;
inline constexpr uint32_t kDamageSourceReadFailed = 0x400000;

// A failure that ends parsing, loading and repair: a cancellation or exhausted memory. Every other
// failure is a finding that is recorded and parsing goes on.
bool IsStoppingStatus(int32_t status);

// What the parser asks of the document whose objects it reads.
class ParserDocument {
 public:
  enum class Lookup { kFound, kNoEntry, kNoObject };
  // The indirect object of number and generation (one reference to the caller, taken under the lock that
  // keeps its holder; set only for kFound). restrict
  // limits the look-up to the object numbers of the file as loaded. kNoObject: the entry's object could
  // not be made (memory ran out); the parse then fails rather than lose the reference.
  virtual Lookup GetIndirectObject(int32_t number, uint16_t generation, bool restrict, PdfObject** object) = 0;
  // Records damage flags; the document takes its own lock.
  virtual void AddDamage(uint32_t flags) = 0;

 protected:
  ~ParserDocument() = default;
};

class Tokenizer {
 public:
  static constexpr uint32_t kWindowSize = 4096;
  static constexpr uint32_t kMaxDepth = 1024;
  static constexpr uint32_t kWordLimit = 64;
  static constexpr uint32_t kCancelInterval = 16;

  Tokenizer();
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The source to read (not owned); the next read refills the window from its current position.
  void SetSource(ByteSource* source) {
    source_ = source;
    readPos_ = fill_ = 0;
  }
  // The document that resolves references and receives damage flags (not owned, may be null).
  void SetDocument(ParserDocument* document, bool restrict = false) {
    document_ = document;
    restrict_ = restrict;
  }
  // Forgets the window, the containers and the value; callers call it after repositioning the source.
  void Reset();
  // Reset, and reads from here on as a new tokenizer would (no source, no document), keeping its buffers
  // unless a huge token grew them: for an owner that reads many small objects one after another.
  void Recycle();
  // Moves the read position to a data position inside the current window (of a source whose positions
  // run on byte by byte), forgetting the containers and the value; false when the position is not in
  // the window, and the caller repositions the source instead.
  bool SeekInWindow(int64_t position);

  // One raw token (kinds 0 to 6): 0, the warning kPdfInvalidObjectStructureWarning with the offending
  // byte unread, kPdfEndOfData (with whatever the token held when the data ended), kPdfCancelled,
  // kPdfOutOfMemory or the source's failure.
  int32_t ScanToken();
  // One complete token: a keyword, a simple value, or a whole array or dictionary (see the header).
  int32_t NextToken();
  // Skips white space: 0, kPdfEndOfData or the source's failure.
  int32_t SkipWhitespace();
  // A word for the repair scan, ended by white space or a delimiter (Lexical.h; a delimiter it starts
  // with is a word of its own): Word(), WordLength(), WordPosition(). A comment is one word from its '%' to its line end (kept up to kWordLimit bytes when it crosses the window),
  // as the tokens read it: nothing in it is a word of its own. Without comments (in a stream's data,
  // which hold none) '%' is a delimiter.
  int32_t ReadWord(bool comments = true);
  // ReadWord, passing over comments.
  int32_t ReadWordAfterComments();
  // A word of the repair scan between objects, ended where the tokens end: a name is one word with its
  // "/", a keyword or number ends where ScanToken ends it, and with strings set a literal string is
  // passed over by ScanToken's rules without keeping its bytes, as the word "(" (StringLeftOpen() when
  // the data end inside it). Comments, "<", ">" and ")" read as ReadWord reads them: a hexadecimal
  // string holds no word the scan looks for, and a ")" stands alone.
  int32_t ReadScanWord(bool strings);
  bool StringLeftOpen() const { return stringOpen_; }
  // Finds the value of key inside the dictionary or array that follows (depth 0: a member of the
  // outermost composite; negative: any depth). Only names in key position match. Gives the value and
  // the data positions of its first byte and of the byte after it; kPdfEndOfData when not found.
  int32_t FindKeyValue(const char* key, uint32_t length, PdfObjectPtr& value, int64_t& start, int64_t& end,
                       int32_t depth);
  // Counts down and asks the thread's progress context every 16 calls.
  bool PollCancel() { return --cancelCountdown_ == 0 && PollCancelNow(); }

  static bool IsWhitespace(uint8_t b);
  // True when the next unread byte of the window is '%'.
  bool AtComment() const { return readPos_ < fill_ && window_[readPos_] == '%'; }
  // True when the last token carries a value (kinds 2 to 6 and 10).
  bool HasValue() const;

  // ---- the token
  TokenKind Kind() const { return lastKind_; }
  TokenKind CurrentKind() const { return currentKind_; }
  const char* Text() const { return text_; }
  uint32_t TextLength() const { return textLength_; }
  uint32_t StringFlags() const { return stringFlags_; }
  int32_t IntValue() const { return intValue_; }
  int64_t Int64Value() const { return int64Value_; }
  double RealValue() const { return realValue_; }
  uint32_t FractionDigits() const { return fractionDigits_; }
  bool ZeroFraction() const { return zeroFraction_; }
  bool Overflowed() const { return overflow_; }
  // The finished value of kind 10 (owned by the tokenizer until MakeObject takes it).
  PdfObject* Value() const { return value_.Get(); }
  // The last token as a 32-bit integer: kind 4 as is, kind 5 clamped, else 0.
  int32_t TokenInt() const;
  bool IsObjKeyword() const;
  // An object header "N G obj" read by the tokens: Lexical.h's header rule as the parser reads it (white
  // space and comments between the parts; the numbers ended as words end, so read without a warning).
  // number: the object's number the header must give, or -1 for any; numberRead: the current token,
  // read without a warning, is the header's first. The read stops at the first token that is not the
  // header's, so that a wrong number costs one token. 0 (header.parts says how many parts fit; 3: the
  // header is whole), or the failure of NextToken that stopped the read.
  struct ObjectHeader {
    int64_t number = -1;
    int64_t generation = -1;
    uint32_t parts = 0;
    bool Whole() const { return parts == 3; }
  };
  int32_t ReadObjectHeader(ObjectHeader& header, int64_t number = -1, bool numberRead = false);
  // A new object for the current token, with one reference, in slot (which releases what it held):
  // kPdfOutOfMemory, kPdfInvalidObjectStructure for a token that is no value (slot left empty).
  int32_t MakeObject(PdfObjectPtr& slot);

  // ---- ReadWord's result
  const char* Word() const { return word_; }
  uint32_t WordLength() const { return wordLength_; }
  int64_t WordPosition() const { return int64Value_; }

  // Data position of the next unread byte.
  int64_t Tell() const { return source_ ? source_->Tell(fill_, readPos_) : 0; }
  uint32_t ContainerDepth() const { return stack_.count; }

 private:
  struct Container {
    uint32_t start;    // its first item in items_
    uint32_t isArray;  // 1 array, 0 dictionary
  };
  // A value read inside a container and not yet placed. Dictionary keys stay names until the
  // dictionary takes them as keys, and integers stay numbers until it is known whether an "R" makes
  // a reference of them: neither becomes an object of its own on the way.
  enum ItemKind : uint32_t { kItemObject, kItemKey, kItemInteger, kItemInt64, kItemReference, kItemNull };
  struct Item {
    uint64_t bits;  // the object, the key's PdfName, the integer, or number | generation << 32
    ItemKind kind;
  };
  static bool IsIntegerItem(const Item& item) { return item.kind == kItemInteger || item.kind == kItemInt64; }

  bool PollCancelNow();
  int32_t ScanTokenSlow();
  void BeginToken() {
    numberFinished_ = false;
    stringFlags_ = 0;
    intValue_ = 0;
    currentKind_ = kTokenNone;
    textLength_ = 0;
    if (text_) text_[0] = 0;
    zeroFraction_ = false;
    overflow_ = false;
    sign_ = 1;
  }
  int32_t Refill();
  // The byte at the read position, refilling: 1, or the end-of-data / failure status.
  int32_t Peek(uint8_t& b) {
    if (readPos_ < fill_) {
      b = window_[readPos_];
      return 1;
    }
    return PeekAfterRefill(b);
  }
  int32_t PeekAfterRefill(uint8_t& b);
  bool Append(uint8_t b);
  bool AppendRun(const uint8_t* bytes, uint32_t count) {
    if (textLength_ + uint64_t(count) > textCapacity_) return GrowAndAppend(bytes, count);
    std::memcpy(text_ + textLength_, bytes, count);
    textLength_ += count;
    text_[textLength_] = 0;
    return true;
  }
  bool GrowAndAppend(const uint8_t* bytes, uint32_t count);
  // The rest of a word whose first bytes from start on are read: mode 0 by ReadWord's word ends, else the
  // tokens' (kName or kKeyword: the state whose bytes continue it).
  int32_t FinishWord(uint32_t start, uint32_t state);
  int32_t ScanNumber();
  void FinishNumber();
  // Consumes the bytes up to the next white space or delimiter: 0, kPdfEndOfData or the source's failure.
  int32_t SkipTokenRest();
  // Inside a container, a token that ended with kPdfInvalidObjectStructureWarning becomes a null that
  // stands for the token and the bytes glued to it: the status of skipping them, or kPdfOutOfMemory.
  int32_t ReplaceGluedToken();
  int32_t ProcessToken();
  int32_t RecogniseKeyword(bool& done);
  int32_t ProcessValue();
  PdfObject* NewObjectFromToken(int32_t& status);
  bool PushContainer(bool isArray);
  int32_t PopContainer();
  int32_t FinishComposite();
  // 0, kPdfInvalidObjectStructure when the items before "R" make no reference, or kPdfOutOfMemory.
  int32_t MakeReference();
  void DropStack();
  // Items of the innermost container.
  uint32_t TopItemCount() const { return items_.count - stack_.items[stack_.count - 1].start; }
  bool AddItem(uint64_t bits, ItemKind kind);
  // The item as an object with one reference (null when memory runs out); the item is used up.
  static PdfObject* ItemObject(const Item& item);
  static void ReleaseItem(Item& item);
  // Releases the items from position start on.
  void DropItems(uint32_t start);
  int32_t BuildArray(uint32_t start, PdfObjectPtr& out);
  int32_t BuildDictionary(uint32_t start, PdfObjectPtr& out);
  static constexpr uint32_t kKeptItemCapacity = 4096;
  // Token text bytes without the terminator: room at the start, and the most Recycle keeps.
  static constexpr uint32_t kFirstTextCapacity = 271;
  static constexpr uint32_t kKeptTextCapacity = 65536;

  // token text, zero-terminated while the buffer exists
  char* text_ = nullptr;
  uint32_t textLength_ = 0;
  uint32_t textCapacity_ = 0;  // bytes that fit without the terminator
  uint32_t stringFlags_ = 0;
  int32_t intValue_ = 0;
  int32_t sign_ = 1;
  int64_t int64Value_ = 0;  // 64-bit integers; after ReadWord the word's data position
  uint64_t magnitude_ = 0;  // digits read so far, before the sign
  uint64_t fraction_ = 0;   // the first 19 fraction digits as an integer
  double realValue_ = 0;
  uint32_t fractionDigits_ = 0;
  bool zeroFraction_ = false;
  bool overflow_ = false;
  bool numberFinished_ = false;
  bool restrict_ = false;
  // A string is passed over: its text keeps no more than a window's worth of bytes.
  bool discardText_ = false;
  bool stringOpen_ = false;
  PdfObjectPtr value_;
  ParserDocument* document_ = nullptr;
  TokenKind lastKind_ = kTokenNone;
  TokenKind currentKind_ = kTokenNone;
  const char* word_ = nullptr;
  uint32_t wordLength_ = 0;
  uint32_t cancelCountdown_ = kCancelInterval;
  ByteSource* source_ = nullptr;
  uint32_t readPos_ = 0;  // next unread byte of the window
  uint32_t fill_ = 0;     // valid bytes in the window, 0..kWindowSize
  QKArray<Container> stack_;  // innermost last; at most kMaxDepth
  QKArray<Item> items_;        // the items of every open container, outermost first
  uint8_t window_[kWindowSize + 1];
};

}  // namespace qk::pdf
