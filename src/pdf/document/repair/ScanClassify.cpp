// The repair scan's classification of an object it met: what follows its header (a value and
// "endobj", a stream, a header only, or a value whose string ran over later objects), where the object
// ends, and what is pending on a Length not yet known. Reads are paid from the scan's budget.
#include "pdf/document/repair/ScanSupport.h"
#include "pdf/parser/Lexical.h"

namespace qk::pdf {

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

// A security handler's dictionary (Filter names the handler, not a decoding filter).
bool NamesStandardHandler(PdfObject* object) {
  PdfObject* f = object && object->RawType() == kPdfDictionary ? object->FindEntry(PdfAtoms::Filter) : nullptr;
  return f && f->RawType() == kPdfName && f->NameValue().Atom() == PdfAtoms::Standard;
}

}  // namespace

namespace {

// The plainest syntax's grammar, fed one token at a time, for both readers of it below: the tokenizer's
// tokens by their kind and text, the bytes' by what they are, told apart as the bytes are read.
class PlainSkim {
 public:
  enum Token : uint8_t { kOpenDict, kOpenArray, kCloseDict, kCloseArray, kRKeyword, kInteger, kName, kString, kOther };

  explicit PlainSkim(SkimFacts& facts) : facts_(facts) { facts_ = SkimFacts{}; }

  // 1 when the composite ends with this token, 0 when the value is none of the plainest syntax, -1
  // while it goes on. A keyword other than the brackets, R, true, false and null is none of it.
  int32_t Feed(TokenKind kind, const char* text, uint32_t length) {
    const auto is = [&](const char* word, uint32_t n) { return length == n && std::memcmp(text, word, n) == 0; };
    switch (kind) {
      case kTokenKeyword:
        if (is("<<", 2)) return Step(kOpenDict);
        if (is("[", 1)) return Step(kOpenArray);
        if (is(">>", 2)) return Step(kCloseDict);
        if (is("]", 1)) return Step(kCloseArray);
        if (is("R", 1)) return Step(kRKeyword);
        if (is("true", 4) || is("false", 5) || is("null", 4)) return Step(kOther);
        return 0;
      case kTokenInteger:
      case kTokenInt64: return Step(kInteger);
      case kTokenName: return Step(kName, text, length);
      case kTokenString: return Step(kString);
      case kTokenReal: return Step(kOther);
      default: return 0;
    }
  }

  // Feed with the token told apart; text and length only for a name (without its slash).
  int32_t Step(Token token, const char* text = nullptr, uint32_t length = 0) {
    const auto is = [&](const char* word, uint32_t n) { return length == n && std::memcmp(text, word, n) == 0; };
    if (typeKey_ == kTypeValue) {
      // Only a name types the object, as the classification reads it.
      typeKey_ = kTypeMet;
      facts_.catalog = token == kName && is("Catalog", 7);
    }
    if (token <= kOpenArray) {
      if (depth_ == kSkimDepth) return 0;
      if (depth_ > 0) {
        State& top = stack_[depth_ - 1];
        if (top == kValue) top = kKey;
        else if (top >= kArray) top = kArray;
        else return 0;
      }
      stack_[depth_++] = token == kOpenDict ? kKey : kArray;
      return -1;
    }
    if (depth_ == 0) return 0;
    State& top = stack_[depth_ - 1];
    switch (token) {
      case kCloseDict:
      case kCloseArray: {
        const bool fits = token == kCloseDict ? (top == kKey || top == kOneInteger) : top >= kArray;
        if (!fits) return 0;
        return --depth_ == 0 ? 1 : -1;
      }
      case kRKeyword:
        if (top == kTwoIntegers) top = kKey;
        else if (top == kArrayIntegers) top = kArray;
        else return 0;
        return -1;
      case kInteger:
        switch (top) {
          case kValue: top = kOneInteger; break;
          case kOneInteger: top = kTwoIntegers; break;
          case kArray: top = kArrayInteger; break;
          case kArrayInteger:
          case kArrayIntegers: top = kArrayIntegers; break;
          default: return 0;
        }
        return -1;
      default: break;
    }
    if (token == kString) facts_.strings = true;
    if (token == kName && (top == kKey || top == kOneInteger)) {
      if (depth_ == 1 && (is("Filter", 6) || is("Length", 6))) return 0;
      if (depth_ == 1 && is("Type", 4)) {
        if (typeKey_ != kNoType) return 0;
        typeKey_ = kTypeValue;
      }
      top = kValue;
    } else if (top == kValue) {
      top = kKey;
    } else if (top >= kArray) {
      top = kArray;
    } else {
      return 0;
    }
    return -1;
  }

 private:
  // A dictionary waits for a key, a value, or, after one or two integers, for what makes them a value
  // or a reference; an array counts the integers that could take an "R", up to two.
  enum State : uint8_t { kKey, kValue, kOneInteger, kTwoIntegers, kArray, kArrayInteger, kArrayIntegers };
  static constexpr uint32_t kSkimDepth = 32;
  // The top level's Type: not met yet, its value next, or met (a second one is left to the parser).
  enum TypeKey : uint8_t { kNoType, kTypeValue, kTypeMet };
  SkimFacts& facts_;
  State stack_[kSkimDepth];
  uint32_t depth_ = 0;
  TypeKey typeKey_ = kNoType;
};

// Bytes that end a word of the bytes' skim: those that end any word, and "#", which starts an escape
// in a name (such a word is left to the tokenizer).
constexpr std::array<bool, 256> MakeSkimStops() {
  std::array<bool, 256> stops{};
  for (int b = 0; b < 256; ++b) stops[b] = lexical::EndsWord(static_cast<uint8_t>(b)) || b == '#';
  return stops;
}
constexpr std::array<bool, 256> kSkimStops = MakeSkimStops();

}  // namespace

int32_t SkimPlainComposite(Tokenizer& tk, SkimFacts& facts) {
  PlainSkim skim(facts);
  for (;;) {
    const int32_t s = tk.ScanToken();
    if (s != 0) return IsStopping(s) ? s : 0;
    if (tk.Overflowed()) return 0;
    const int32_t fed = skim.Feed(tk.CurrentKind(), tk.Text(), tk.TextLength());
    if (fed >= 0) return fed;
  }
}

int32_t SkimPlainBytes(const uint8_t* bytes, uint32_t size, uint32_t at, SkimFacts& facts, uint32_t& end,
                       bool plainStrings) {
  PlainSkim skim(facts);
  for (;;) {
    while (at < size && lexical::IsWhiteSpace(bytes[at])) ++at;
    if (at >= size) return 0;
    const uint8_t b = bytes[at];
    PlainSkim::Token token;
    const char* text = nullptr;
    uint32_t length = 0;
    if (b == '[' || b == ']') {
      token = b == '[' ? PlainSkim::kOpenArray : PlainSkim::kCloseArray;
      ++at;
    } else if (b == '<' || b == '>') {
      if (at + 1 >= size || bytes[at + 1] != b) return 0;
      token = b == '<' ? PlainSkim::kOpenDict : PlainSkim::kCloseDict;
      at += 2;
    } else if (b == '(') {
      if (!plainStrings) return 0;
      // A string without parentheses or escapes inside ends at the first closing one.
      for (++at; at < size && bytes[at] != ')'; ++at)
        if (bytes[at] == '(' || bytes[at] == '\\') return 0;
      if (at >= size) return 0;
      ++at;
      token = PlainSkim::kString;
    } else if (lexical::IsDigit(b)) {
      // An unsigned integer of up to nine digits, ended among the bytes by a byte that ends a word.
      const uint32_t first = at;
      while (at < size && lexical::IsDigit(bytes[at])) ++at;
      if (at >= size || at - first > 9 || !lexical::EndsWord(bytes[at])) return 0;
      token = PlainSkim::kInteger;
    } else {
      // A name without escapes or a keyword: the bytes up to the next that ends a word, which must stand
      // among those given.
      const bool name = b == '/';
      if (!name && (lexical::IsDelimiter(b) || b == '+' || b == '-' || b == '.')) return 0;
      const uint32_t first = name ? at + 1 : at;
      at = first;
      while (at < size && !kSkimStops[bytes[at]]) ++at;
      if (at >= size || bytes[at] == '#') return 0;
      const uint32_t n = at - first;
      const char* word = reinterpret_cast<const char*>(bytes + first);
      if (name) {
        if (n == 0) return 0;
        token = PlainSkim::kName;
        text = word;
        length = n;
      } else if (n == 1 && word[0] == 'R') {
        token = PlainSkim::kRKeyword;
      } else if ((n == 4 && (std::memcmp(word, "true", 4) == 0 || std::memcmp(word, "null", 4) == 0)) ||
                 (n == 5 && std::memcmp(word, "false", 5) == 0)) {
        token = PlainSkim::kOther;
      } else {
        return 0;
      }
    }
    const int32_t fed = skim.Step(token, text, length);
    if (fed == 0) return 0;
    if (fed > 0) {
      end = at;
      return 1;
    }
  }
}

const FileScan::Fact* FileScan::FindFact(int64_t header) const {
  const Fact* it = std::lower_bound(facts_.begin(), facts_.end(), header,
                                    [](const Fact& f, int64_t h) { return f.header < h; });
  return it != facts_.end() && it->header == header ? it : nullptr;
}

HRESULT FileScan::ValueLimit(int64_t from, int64_t& limit) {
  const int64_t size = fileSize_;
  limit = size;
  if (from >= readTo_ || budget_.Affords(readTo_ - from)) return S_OK;
  // The bytes ahead were read before and the budget cannot pay for reading them again: the value may
  // not reach the next header the words show.
  if (from < headerFrom_ || from > headerAt_) {
    headerFrom_ = from;
    headerAt_ = size;
    FileTokenizer file(document_->SourceStream());
    int32_t s = file.Seek(from);
    Tokenizer& tk = file.tokenizer;
    HeaderWords words;
    while (s >= 0 && (s = tk.ReadWordAfterComments()) == 0) {
      if (AllDigits(tk.Word(), tk.WordLength())) {
        words.Push(DigitsValue(tk.Word(), tk.WordLength()), tk.WordPosition(), tk.WordPosition());
      } else if (WordIs(tk, "obj") && words.IsHeader()) {
        headerAt_ = words.numbers[0].position;
        break;
      } else {
        words.Reset();
      }
    }
    if (s < 0 && IsStopping(s)) {
      headerFrom_ = headerAt_ = -1;
      return s;
    }
  }
  limit = headerAt_;
  // Past what the budget pays, the bytes up to a header are read again once: a later value that starts
  // among them is not read (its object is a header only, as far as the scan knows).
  if (!budget_.Affords(std::min(limit, readTo_) - from)) {
    if (rereadTo_ == headerAt_) limit = from;
    rereadTo_ = headerAt_;
  }
  return S_OK;
}

void FileScan::Charge(int64_t from, int64_t reached) {
  if (from < readTo_) budget_.Pay(std::min(reached, readTo_) - from);
  readTo_ = std::max(readTo_, reached);
}

int32_t SkimPlainObject(const uint8_t* bytes, uint32_t count, uint32_t at, bool plainStrings, SkimFacts& facts,
                        PlainObjectWords& words) {
  if (SkimPlainBytes(bytes, count, at, facts, words.valueEnd, plainStrings) != 1) return 0;
  // The word after the value, as the tokenizer's reads it: a delimiter alone, else up to the byte that
  // ends it, which must stand among the bytes. A comment and "stream" go to the tokenizer.
  uint32_t word = words.valueEnd;
  while (word < count && lexical::IsWhiteSpace(bytes[word])) ++word;
  if (word >= count || bytes[word] == '%') return 0;
  uint32_t wordEnd = word + 1;
  if (!lexical::IsDelimiter(bytes[word])) {
    while (wordEnd < count && !lexical::EndsWord(bytes[wordEnd])) ++wordEnd;
    if (wordEnd >= count) return 0;
  }
  const auto wordIs = [&](const char* what, uint32_t n) {
    return wordEnd - word == n && std::memcmp(bytes + word, what, n) == 0;
  };
  if (wordIs("stream", 6)) return 0;
  words.word = word;
  words.wordEnd = wordEnd;
  words.endobj = wordIs("endobj", 6);
  return 1;
}

bool FileScan::ClassifyPlainBytes(const ReadAhead& ahead, int64_t afterObj, ScanRecord& record) {
  if (afterObj < ahead.from || afterObj >= ahead.from + ahead.count) return false;
  const uint8_t* bytes = ahead.bytes;
  SkimFacts facts;
  PlainObjectWords words;
  if (SkimPlainObject(bytes, ahead.count, static_cast<uint32_t>(afterObj - ahead.from), false, facts, words) != 1)
    return false;
  const uint32_t valueEnd = words.valueEnd;
  const uint32_t word = words.word;
  const uint32_t wordEnd = words.wordEnd;
  const bool endobj = words.endobj;
  const int64_t wordAt = ahead.from + word;
  Charge(afterObj, ahead.from + valueEnd);
  Charge(ahead.from + valueEnd, ahead.from + wordEnd);
  record.type = !endobj ? kScanNoEndObj : facts.catalog ? kScanCatalog : kScanObject;
  record.end = endobj ? wordAt + 6 : wordAt;
  return true;
}

[[gnu::noinline]] HRESULT FileScan::ClassifyAlone(int64_t headerPosition, ScanRecord& record,
                                                   PendingLength& pending, const ReadAhead* ahead) {
  BoundedTokenizer own(document_->SourceStream(), 0, 0);
  valueTokenizer_ = &own;
  const HRESULT hr = Classify(headerPosition, record, pending, ahead);
  valueTokenizer_ = nullptr;
  return hr;
}

HRESULT FileScan::Classify(int64_t headerPosition, ScanRecord& record, PendingLength& pending,
                                const ReadAhead* ahead) {
  // A file of many small objects is classified by one tokenizer, over one clone of the stream. Without
  // one the call makes its own apart: a tokenizer on this frame, even unused, costs its window's
  // clearing at every object.
  if (!valueTokenizer_) return ClassifyAlone(headerPosition, record, pending, ahead);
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
  if (limit <= afterObj) return S_OK;  // a header only, as far as the budget lets the scan know
  if (ahead && limit >= fileSize_ && ClassifyPlainBytes(*ahead, afterObj, record)) return S_OK;
  BoundedTokenizer* value = valueTokenizer_;
  value->Restart(afterObj, limit, ahead);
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
      if (atEnd && limit < fileSize_) return S_OK;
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
  if (atEnd && limit < fileSize_) return S_OK;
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
      s = StreamEndsAt(stream, fileSize_, dataStart, claimed, end);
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
      pending.measured = false;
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
    if (budget_.Left() > 0) {
      // What the scan reads again from a line found is kept back for it.
      s = FindRunOverLine(stream, afterObj, valueEnd, fileSize_, budget_, valueEnd - afterObj, line,
                          complete);
      if (s < 0) return s;
    }
    if (line >= 0 && lengthPending) {
      pending.cutLine = line;
    } else if (line >= 0) {
      pending.runsOn = false;
      budget_.Pay(valueEnd - line);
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

}  // namespace qk::pdf
