// The two cross-reference section readers: classic "xref" tables and cross-reference streams.
#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "pdf/document/DocumentInternal.h"
#include "pdf/document/repair/XrefRows.h"
#include "pdf/filters/StreamObjects.h"
#include "pdf/parser/Lexical.h"

namespace qk::pdf {

namespace {

constexpr int64_t kMaxObjectNumber = 0x7FFFFFFE;

bool IsIntegerToken(const Tokenizer& tk) { return tk.Kind() == kTokenInteger || tk.Kind() == kTokenInt64; }
int64_t TokenInt64(const Tokenizer& tk) {
  return tk.Kind() == kTokenInt64 ? tk.Int64Value() : static_cast<int64_t>(tk.IntValue());
}

// Rows in their standard form ("0000012345 00000 n" and white space; white space between rows) at the start of bytes[0, size), at most count of them, as the tokens would read them: each row's
// offset, generation and type go to row (false stops). The bytes taken; none at a row of another form.
template <typename Row>
size_t TakePlainRows(const uint8_t* bytes, size_t size, int64_t count, int64_t& taken, Row&& row) {
  const auto number = [](const uint8_t* p, uint32_t n) { return lexical::DigitsValue(reinterpret_cast<const char*>(p), n); };
  size_t at = 0;
  taken = 0;
  while (taken < count) {
    size_t p = at;
    while (p < size && lexical::IsWhiteSpace(bytes[p])) ++p;
    if (size - p < lexical::kTableRowText || !lexical::IsStandardTableRow(bytes + p)) break;
    if (!row(number(bytes + p, 10), number(bytes + p + 11, 5), bytes[p + 17])) break;
    at = p + 18;
    ++taken;
  }
  return at;
}

// Where a reader's rows go, one of two forms with the same calls: the document's section of records
// (SectionRows), which the chain loads objects through, or the repair scan's compact rows (CompactRows),
// which it only compares with the objects it found. The readers' rules stay in one body for both.
// What both forms hold alike: the product (owned till taken), its trailer, stream number and unread mark.
template <class Product>
class RowsProduct {
 public:
  using Type = Product;
  RowsProduct() = default;
  RowsProduct(const RowsProduct&) = delete;
  RowsProduct& operator=(const RowsProduct&) = delete;
  ~RowsProduct() { Product::Destroy(product_); }

  void MarkRowsUnread() { product_->rowsUnread = true; }
  // Takes the reference.
  void SetTrailer(PdfObject* trailer) { product_->trailer = trailer; }
  bool HasTrailer() const { return product_->trailer != nullptr; }
  void SetStreamObjectNumber(uint32_t number) { product_->streamObjectNumber = number; }
  void Drop() { Product::Destroy(std::exchange(product_, nullptr)); }
  Product* Take() { return std::exchange(product_, nullptr); }

 protected:
  Product* product_ = nullptr;
};

class SectionRows : public RowsProduct<XrefSection> {
 public:
  bool Begin(PdfDocument* document, uint32_t format, int64_t fileOffset) {
    product_ = XrefSection::Create(XrefSection::kFromFile, format);
    if (!product_) return false;
    product_->fileOffset = fileOffset;
    product_->document = document;
    return true;
  }
  bool ReserveRuns(uint32_t count) { return product_->runs.Reserve(count); }
  bool AddRun(uint32_t first, uint32_t expected) {
    run_ = product_->AddRun(first, expected);
    return run_ != nullptr;
  }
  // The next row of the last run; false when memory runs out.
  bool Add(uint32_t number, uint8_t type, int64_t offset, uint16_t generation) {
    XrefRecord* e = XrefRecord::Create(product_, number);
    if (!e) return false;
    e->type = type;
    e->offset = offset;
    e->generation = generation;
    if (!product_->AppendToRun(run_, e)) {
      XrefRecord::Destroy(e);
      return false;
    }
    return true;
  }
  // The section a temporary entry of the reader belongs to.
  XrefSection* EntryOwner() { return product_; }
  bool Normalize() { return SUCCEEDED(product_->Normalize()); }
  bool HasRows() const {
    for (const XrefRun* run : product_->runs)
      if (run->entries.count > 0) return true;
    return false;
  }
  // The type of n's row once normalised, or -1 when it has none.
  int32_t TypeOf(uint32_t n) const {
    const XrefRecord* e = product_->FindEntry(n);
    return e ? e->type : -1;
  }

 private:
  XrefRun* run_ = nullptr;
};

class CompactRows : public RowsProduct<XrefRows> {
 public:
  ~CompactRows() { XrefSection::Destroy(owner_); }

  bool Begin(PdfDocument* document, uint32_t, int64_t) {
    document_ = document;
    product_ = XrefRows::Create();
    return product_ != nullptr;
  }
  bool ReserveRuns(uint32_t) { return true; }
  bool AddRun(uint32_t, uint32_t) { return true; }
  bool Add(uint32_t number, uint8_t type, int64_t offset, uint16_t generation) {
    return product_->rows.Add(XrefRow{offset, number, generation, type});
  }
  // No section holds these rows: a temporary entry gets one of its own, as the document's would be.
  XrefSection* EntryOwner() {
    if (!owner_ && (owner_ = XrefSection::Create(XrefSection::kFromFile, XrefSection::kXrefStream)))
      owner_->document = document_;
    return owner_;
  }
  bool Normalize() {
    product_->Normalize();
    return true;
  }
  bool HasRows() const { return product_->rows.count > 0; }
  // Only whether there is one is kept; takes the reference.
  void SetTrailer(PdfObject* trailer) {
    product_->trailerRead = trailer != nullptr;
    if (trailer) trailer->Release();
  }
  bool HasTrailer() const { return product_->trailerRead; }
  int32_t TypeOf(uint32_t n) const {
    const XrefRow* r = product_->Find(n);
    return r ? r->type : -1;
  }

 private:
  PdfDocument* document_ = nullptr;
  XrefSection* owner_ = nullptr;
};

// Step 7 of the table reader, shared by the stream reader: a section with entries is handed back with
// its failure turned into a warning; an empty one is dropped on failure.
template <class Rows>
HRESULT FinishSection(Rows& rows, HRESULT status) {
  if (FAILED(status) && !IsStopping(status) && rows.HasRows()) return ToWarningStatus(status);
  if (FAILED(status)) rows.Drop();
  return status;
}

// A stopping failure drops the section; otherwise its runs are normalised. False (the section gone and
// status set) when the reader must return.
template <class Rows>
bool NormalizeUnlessStopped(Rows& rows, HRESULT& status) {
  if (!IsStopping(status) && rows.Normalize()) return true;
  if (!IsStopping(status)) status = kPdfOutOfMemory;
  rows.Drop();
  return false;
}

// A direct integer value of a dictionary entry.
bool DirectInteger(PdfObject* dictionary, PdfAtom key, int64_t& value) {
  PdfObject* o = dictionary->FindEntry(key);
  if (!o || o->IsNotLoaded() || (o->RawType() != kPdfInteger && o->RawType() != kPdfInt64)) return false;
  value = o->Int64Value();
  return true;
}

bool Int32Item(PdfObject* array, uint32_t i, int64_t& value) {
  PdfObject* o = array->ItemAt(i);
  if (!o || o->IsNotLoaded() || o->RawType() != kPdfInteger) return false;
  value = o->IntValue();
  return true;
}

uint64_t BigEndian(const uint8_t* p, uint32_t width) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}

// Reads exactly count bytes; false at a short row (status keeps a read failure).
bool ReadRow(IFilterReader* reader, uint8_t* row, uint32_t count, HRESULT& status) {
  uint32_t done = 0;
  while (done < count) {
    uint32_t got = 0;
    HRESULT hr = reader->Read(row + done, count - done, &got);
    if (hr == kFilterEndOfData) {
      status = kPdfXrefInvalid;
      return false;
    }
    if (FAILED(hr)) {
      status = hr;
      return false;
    }
    done += got;
  }
  return true;
}

}  // namespace

XrefRecord* NewTemporaryStreamEntry(XrefSection* section, uint32_t number, PdfObject* dictionary, int64_t offset,
                                    int64_t length) {
  XrefRecord* e = XrefRecord::Create(section, number);
  if (!e) return nullptr;
  e->type = kXrefInUse;
  ObjectHolder* holder = e->GetHolder();
  PdfObjectPtr copy(holder ? CloneObject(dictionary, false) : nullptr);
  if (!copy || !SetStreamData(holder->object, copy.Get(), offset, length, nullptr)) {
    XrefRecord::Destroy(e);
    return nullptr;
  }
  holder->object->MarkLoaded();
  return e;
}

bool IsKeyword(const Tokenizer& tk, const char* word) {
  const size_t n = std::strlen(word);
  return tk.Kind() == kTokenKeyword && tk.TextLength() == n && std::memcmp(tk.Text(), word, n) == 0;
}

HRESULT SkipStreamEol(io::IoStream* source, int64_t& position) {
  uint8_t b = 0;
  for (;;) {
    int64_t got = 0;
    if (position >= source->GetSize()) return kPdfEndOfData;
    io::Status s = source->ReadAt(&b, 1, io::kSeekSet, position, got);
    if (io::Failed(s)) return s;
    if (got != 1) return kPdfEndOfData;
    if (b == '\n') {
      ++position;
      return 0;
    }
    if (b == '\r') {
      ++position;
      if (position >= source->GetSize()) return 1;
      s = source->ReadAt(&b, 1, io::kSeekSet, position, got);
      if (io::Failed(s)) return s;
      if (got == 1 && b == '\n') {
        ++position;
        return 0;
      }
      return 1;
    }
    if (!Tokenizer::IsWhitespace(b)) return 1;
    ++position;
  }
}

namespace {

// What a look at the keyword "endstream" reads: the byte before it, the keyword, and white space and
// comments up to what follows them. A short look first: most keywords are decided within it, so that
// data of the word repeated cost little more than their own bytes.
constexpr uint32_t kEndstreamWindow = 1 + lexical::kEndstreamLength + 1024;
constexpr uint32_t kEndstreamShortWindow = 64;

// Reads [from, from + window) and fits the keyword at from + keyword (keyword -1: after the gap at
// from); reads the whole window when the short look ends inside white space or comments.
FileEndstreamFit FitFrom(io::IoStream* source, int64_t from, int64_t keyword, int64_t* keywordAt, int64_t* read) {
  uint8_t bytes[kEndstreamWindow];
  const int64_t size = source->GetSize();
  if (read) *read = 0;
  for (uint32_t window : {kEndstreamShortWindow, kEndstreamWindow}) {
    int64_t got = 0;
    if (from < 0 || io::Failed(source->ReadAt(bytes, window, io::kSeekSet, from, got)) || got <= 0) return {};
    if (read) *read += got;
    const uint32_t n = static_cast<uint32_t>(got);
    const bool atEnd = from + got >= size;
    const uint32_t at = keyword >= 0 ? static_cast<uint32_t>(keyword)
                                     : lexical::SkipGap(bytes, n, 0, lexical::HeaderGaps::kWhiteSpaceAndComments);
    if (keywordAt) *keywordAt = from + at;
    const bool last = atEnd || window == kEndstreamWindow;
    // The short look decides when the keyword, the byte after it and what follows its gap (a header's
    // or a keyword's first bytes) lie in it.
    constexpr uint32_t kAhead = 24;
    if (!last && at + lexical::kEndstreamLength + kAhead > n) continue;
    const lexical::EndstreamFit f = lexical::FitEndstream(bytes, n, at, atEnd, at > 0 ? bytes[at - 1] : '\n');
    const bool decided = f.flags == 0 || (f.flags & (lexical::kEndstreamEndsObject | lexical::kEndstreamBeforeStructure));
    if (!last && !decided &&
        lexical::SkipGap(bytes, n, at + lexical::kEndstreamLength, lexical::HeaderGaps::kWhiteSpaceAndComments) + kAhead > n)
      continue;
    FileEndstreamFit fit;
    fit.flags = f.flags;
    fit.end = from + f.end;
    return fit;
  }
  return {};
}

}  // namespace

int32_t ForEachObjectHeader(PdfDocument* document, int64_t from, int64_t to,
                            const std::function<bool(uint32_t number, int64_t position)>& visit) {
  constexpr uint32_t kBlock = 16384;
  constexpr uint32_t kOverlap = 64;
  uint8_t* block = static_cast<uint8_t*>(qk_malloc(kBlock + kOverlap));
  if (!block) return kPdfOutOfMemory;
  struct FreeBlock {
    uint8_t* block;
    ~FreeBlock() { qk_free(block); }
  } hold{block};
  io::IoStream* source = document->SourceStream();
  const int64_t size = source->GetSize();
  for (int64_t at = std::max<int64_t>(from, 0); at < to; at += kBlock) {
    if (ThreadProgressContext::Current().PollCancelEvery256()) return kPdfCancelled;
    const int64_t want = std::min<int64_t>(kBlock + kOverlap, to - at + kOverlap);
    int64_t got = 0;
    const io::Status st = source->ReadAt(block, want, io::kSeekSet, at, got);
    if (io::Failed(st)) return IsStopping(st) ? st : 0;
    if (got <= 0) return 0;
    const uint32_t n = static_cast<uint32_t>(got);
    const uint32_t starts = static_cast<uint32_t>(std::min<int64_t>({got, kBlock, to - at}));
    for (uint32_t i = 0; i < starts; ++i) {
      // A header begins a word: its number's first digit.
      if (!lexical::IsDigit(block[i]) || (i > 0 && !lexical::EndsWord(block[i - 1]))) continue;
      lexical::ObjectHeader header;
      if (!lexical::MatchObjectHeader(block + i, n - i, lexical::HeaderGaps::kWhiteSpaceAndComments, header,
                                      at + n >= size))
        continue;
      if (header.number <= kMaxObjectNumber && !visit(static_cast<uint32_t>(header.number), at + i)) return 1;
      i += header.keyword + 2;
    }
  }
  return 0;
}

FileEndstreamFit FitEndstreamInFile(io::IoStream* source, int64_t at, int64_t* read) {
  const int64_t from = at > 0 ? at - 1 : 0;
  return FitFrom(source, from, at - from, nullptr, read);
}

FileEndstreamFit FitEndstreamAfterGap(io::IoStream* source, int64_t from, int64_t& keyword, int64_t* read) {
  keyword = from;
  return FitFrom(source, from, -1, &keyword, read);
}

namespace {

template <class Rows>
HRESULT ReadStreamRows(PdfDocument* document, int64_t position, Rows& rows, int32_t objectNumber,
                       int64_t sectionOffset);

template <class Rows>
HRESULT ReadTableRows(PdfDocument* document, int64_t offset, Rows& rows) {
  FileTokenizer file(document);
  Tokenizer& tk = file.tokenizer;
  int32_t s = file.Seek(offset);
  if (s < 0) return s;
  s = tk.NextToken();
  if (s < 0 || tk.Kind() == kTokenNone) {
    document->AddDamage(kDamageXrefNotFound);
    return s < 0 ? s : kPdfXrefNotFound;
  }
  if (IsIntegerToken(tk)) {
    const int64_t n = TokenInt64(tk);
    const int32_t number = n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
    if (number > 0) return ReadStreamRows(document, offset, rows, number, offset);
  }
  if (!IsKeyword(tk, "xref")) {
    document->AddDamage(kDamageXrefNotFound);
    return kPdfXrefNotFound;
  }
  document->AddStructure(kStructureClassicTable);
  if (!rows.Begin(document, XrefSection::kClassicTable, offset)) return kPdfOutOfMemory;

  const int64_t headerOffset = document->Header().offset > 0 ? document->Header().offset : 0;
  enum { kFirst, kCount, kOffset, kGeneration, kType, kTrailer } state = kFirst;
  HRESULT status = S_OK;
  int64_t next = 0, remaining = 0, rowOffset = 0, rowGeneration = 0;
  auto damaged = [&](uint32_t flags) { document->AddDamage(flags); };
  // Numbers of a row beyond its offset and generation, before its type letter.
  int32_t extraNumbers = 0;
  // A row could not be read whole: the rows after it are not known to stand where their numbers
  // say (a lost type letter runs the next row's numbers into this one), so no entry is taken from them
  // and the section does not tell which objects its revision holds; the repair's scan places those.
  bool skipping = false;
  bool rowsUnread = false;
  auto rowUnread = [&]() {
    damaged(kDamageXrefDamaged);
    rowsUnread = true;
    rows.MarkRowsUnread();
  };
  // One row's entry, from its offset, generation and type ('n' or 'f'); false when memory runs out.
  auto addRow = [&](int64_t offset, int64_t generation, char type) {
    int64_t at = 0;
    if (offset < 0) {
      damaged(kDamageXrefDamaged);
    } else {
      at = type == 'n' ? headerOffset + offset : offset;
    }
    uint16_t kept = 0;
    if (generation < 0 || generation > 0xFFFF) {
      damaged(kDamageXrefInconsistent);
    } else {
      kept = static_cast<uint16_t>(generation);
    }
    if (!rows.Add(static_cast<uint32_t>(next), type == 'n' ? kXrefInUse : kXrefFree, at, kept)) return false;
    ++next;
    state = --remaining > 0 ? kOffset : kFirst;
    return true;
  };
  // Rows in their standard form are taken in blocks, without a token each; the tokens go on after them.
  constexpr size_t kRowBlock = 16384;
  uint8_t* rowBlock = nullptr;
  struct FreeBlock {
    uint8_t*& block;
    ~FreeBlock() { qk_free(block); }
  } freeBlock{rowBlock};
  DocumentFileByteSource rowSource(document);
  bool plainRows = true;  // till a row of this run is of another form
  bool outOfMemory = false, cancelled = false;
  for (bool done = false; !done;) {
    if (state == kOffset && remaining > 0 && plainRows) {
      if (!rowBlock) rowBlock = static_cast<uint8_t*>(qk_malloc(kRowBlock));
      const int64_t from = tk.Tell();
      size_t got = 0;
      if (rowBlock && rowSource.Seek(from) >= 0) {
        while (got < kRowBlock) {
          const int32_t r = rowSource.Read(rowBlock + got, static_cast<uint32_t>(kRowBlock - got));
          if (r <= 0) break;
          got += static_cast<size_t>(r);
        }
      }
      int64_t rows = 0;
      const size_t used = TakePlainRows(rowBlock, got, remaining, rows, [&](int64_t o, int64_t g, uint8_t t) {
        if (tk.PollCancel()) {
          cancelled = true;
          return false;
        }
        if (addRow(o, g, static_cast<char>(t))) return true;
        outOfMemory = true;
        return false;
      });
      if (outOfMemory) {
        status = kPdfOutOfMemory;
        break;
      }
      if (cancelled) {
        damaged(kDamageXrefDamaged);
        status = kPdfCancelled;
        break;
      }
      if (rows == 0) plainRows = false;
      if (rows > 0) {
        s = file.Seek(from + static_cast<int64_t>(used));
        if (s < 0) {
          damaged(kDamageXrefDamaged);
          status = s;
          break;
        }
        continue;
      }
    }
    s = tk.NextToken();
    if (s < 0 || tk.Kind() == kTokenNone) {
      damaged(kDamageXrefDamaged);
      status = s < 0 ? s : kPdfXrefInvalid;
      break;
    }
    if (state == kTrailer) {
      PdfObject* v = tk.Kind() == kTokenValue ? tk.Value() : nullptr;
      if (v && v->RawType() == kPdfDictionary) {
        if (s == kPdfInvalidObjectStructureWarning) damaged(kDamageTrailerIncomplete);
        PdfObjectPtr trailer;
        if (tk.MakeObject(trailer) < 0) {
          status = kPdfOutOfMemory;
          break;
        }
        PdfObject*& merged = document->MergedTrailer();
        if (!merged) {
          merged = trailer.Get();
          merged->AddRef();
        }
        rows.SetTrailer(trailer.Detach());
      } else {
        damaged(kDamageTrailerIncomplete);
        status = kPdfXrefInvalidWarning;
      }
      break;
    }
    if (skipping && !IsKeyword(tk, "trailer")) {
      if (IsIntegerToken(tk) || (tk.Kind() == kTokenKeyword && tk.TextLength() == 1)) continue;
    } else if (IsIntegerToken(tk)) {
      const int64_t v = TokenInt64(tk);
      switch (state) {
        case kFirst:
          if (v < 0 || v > kMaxObjectNumber) {
            damaged(kDamageXrefDamaged);
            status = kPdfXrefInvalid;
            done = true;
            break;
          }
          next = v;
          state = kCount;
          break;
        case kCount:
          if (v < 0 || v > INT32_MAX || next + v > kMaxObjectNumber) {
            damaged(kDamageXrefDamaged);
            status = kPdfXrefInvalid;
            done = true;
            break;
          }
          if (v == 0) {
            state = kFirst;
            break;
          }
          // The run reserves only a capped number of slots: the count is the file's claim.
          if (!rows.AddRun(static_cast<uint32_t>(next), static_cast<uint32_t>(v))) {
            status = kPdfOutOfMemory;
            done = true;
            break;
          }
          remaining = v;
          state = kOffset;
          plainRows = true;
          break;
        case kOffset:
          rowOffset = v;
          extraNumbers = 0;
          state = kGeneration;
          break;
        case kGeneration:
          rowGeneration = v;
          state = kType;
          break;
        case kType:
          rowUnread();
          ++extraNumbers;
          rowOffset = rowGeneration;
          rowGeneration = v;
          break;
        default:
          break;
      }
      continue;
    }
    if (tk.Kind() == kTokenKeyword && tk.TextLength() == 1 && (tk.Text()[0] == 'n' || tk.Text()[0] == 'f')) {
      if (state != kType) rowUnread();
      // A letter no subsection counts, a letter with no numbers before it, or one after more than one
      // number too many (the numbers of the rows after a lost letter): no entry. One number too many
      // reads as an offset written twice; a missing generation is the row's before.
      if (state == kFirst || state == kCount || state == kOffset || extraNumbers > 1) {
        skipping = true;
        continue;
      }
      if (!addRow(rowOffset, rowGeneration, tk.Text()[0])) {
        status = kPdfOutOfMemory;
        break;
      }
      skipping = rowsUnread;
      continue;
    }
    if (IsKeyword(tk, "trailer")) {
      if (state != kFirst) damaged(kDamageXrefDamaged);
      // A row begun and not ended (its type letter lost), or fewer rows than counted (a row lost, and
      // the numbers of the rows after it off by one): rows not read.
      if (state != kFirst) rowUnread();
      state = kTrailer;
      continue;
    }
    damaged(kDamageXrefDamaged);
    status = kPdfXrefInvalid;
    break;
  }
  if (!NormalizeUnlessStopped(rows, status)) return status;
  if (!rows.HasTrailer()) {
    damaged(kDamageXrefDamaged);
    status = kPdfXrefInvalid;
  }
  // A section of no rows ("xref 0 0") is legal: a hybrid file's update whose objects all stand in the
  // stream its XRefStm names writes one, and so does an update of the trailer alone. Whether its revision
  // holds objects that the chain misses is checked on the chain (CheckEmptySections).
  return FinishSection(rows, status);
}

template <class Rows>
HRESULT ReadStreamRows(PdfDocument* document, int64_t position, Rows& rows, int32_t objectNumber,
                       int64_t sectionOffset) {
  if (position < 0 || position >= document->SourceSize()) {
    document->AddDamage(kDamageXrefNotFound);
    return kPdfXrefNotFound;
  }
  if (!rows.Begin(document, XrefSection::kXrefStream, sectionOffset < 0 ? position : sectionOffset))
    return kPdfOutOfMemory;
  auto fail = [&](uint32_t flags, HRESULT status) {
    document->AddDamage(flags);
    rows.Drop();
    return status;
  };

  FileTokenizer file(document);
  Tokenizer& tk = file.tokenizer;
  int32_t s = file.Seek(position);
  if (s < 0) return fail(kDamageXrefNotFound, s);
  auto next = [&]() {
    s = tk.NextToken();
    if (s >= 0 && tk.Kind() == kTokenNone) s = kPdfEndOfData;
    return s >= 0;
  };
  // The stream's header, whole, as the loader reads it.
  Tokenizer::ObjectHeader header;
  s = tk.ReadObjectHeader(header, objectNumber);
  if (s >= 0 && !header.Whole() && tk.Kind() == kTokenNone) s = kPdfEndOfData;
  if (s < 0) return fail(kDamageXrefNotFound, s);
  if (!header.Whole() || header.number < 1 || header.number > kMaxObjectNumber)
    return fail(kDamageXrefNotFound, kPdfXrefNotFound);
  objectNumber = static_cast<int32_t>(header.number);
  if (!next()) return fail(kDamageXrefNotFound, s);
  if (tk.Kind() != kTokenValue || !tk.Value() || tk.Value()->RawType() != kPdfDictionary)
    return fail(kDamageXrefNotFound, kPdfXrefNotFound);
  PdfObjectPtr dictionary;
  if (tk.MakeObject(dictionary) < 0) return fail(0, kPdfOutOfMemory);
  dictionary->AddRef();
  rows.SetTrailer(dictionary.Get());
  rows.SetStreamObjectNumber(static_cast<uint32_t>(objectNumber));
  if (!document->MergedTrailer()) {
    document->MergedTrailer() = dictionary.Get();
    dictionary->AddRef();
  }
  if (!next()) return fail(kDamageXrefNotFound, s);
  if (tk.Kind() != kTokenStream) return fail(kDamageXrefNotFound, kPdfXrefNotFound);
  int64_t dataStart = tk.Tell();
  HRESULT hr = SkipStreamEol(document->SourceStream(), dataStart);
  if (FAILED(hr)) return fail(kDamageXrefNotFound | IoErrorDamageFlag(hr), hr);

  PdfObject* dict = dictionary.Get();
  int64_t length = 0;
  if (!DirectInteger(dict, PdfAtoms::Length, length) || length < 0)
    return fail(kDamageXrefDamaged, kPdfInvalidObjectStructure);

  // The rows are read through a temporary stream object of this section over the data.
  XrefSection* owner = rows.EntryOwner();
  XrefRecord* temporary =
      owner ? NewTemporaryStreamEntry(owner, static_cast<uint32_t>(objectNumber), dict, dataStart, length) : nullptr;
  if (!temporary) return fail(0, kPdfOutOfMemory);
  IFilterReader* reader = nullptr;
  hr = OpenRewoundStreamReader(temporary->holder->object, &reader, 0, kDecodedBytes);
  if (FAILED(hr)) {
    XrefRecord::Destroy(temporary);
    return fail(0, hr);
  }

  HRESULT status = S_OK;
  int64_t size = 0;
  int64_t w[3] = {0, 0, 0};
  PdfObject* wArray = dict->FindEntry(PdfAtoms::W);
  PdfObject* index = dict->FindEntry(PdfAtoms::Index);
  if (NameAtomOr(dict->FindEntry(PdfAtoms::Type), 0) != PdfAtoms::XRef) {
    status = kPdfXrefInvalid;
  } else {
    document->AddStructure(kStructureXrefStream);
    // Every width must fit the 64-bit value it is read into.
    if (!DirectInteger(dict, PdfAtoms::Size, size) || size <= 0 || !wArray || wArray->IsNotLoaded() ||
        wArray->RawType() != kPdfArray || wArray->ArrayCount() != 3 || !Int32Item(wArray, 0, w[0]) ||
        !Int32Item(wArray, 1, w[1]) || !Int32Item(wArray, 2, w[2]) || w[0] < 0 || w[1] <= 0 || w[2] < 0 ||
        w[0] > 8 || w[1] > 8 || w[2] > 8)
      status = kPdfXrefInvalid;
  }
  // The pairs (first, count), validated whole before any row is read.
  QKArray<int64_t> pairs;
  if (SUCCEEDED(status)) {
    if (!index) {
      if (size > INT32_MAX) status = kPdfXrefInvalid;
      else if (!pairs.Add(0) || !pairs.Add(size)) status = kPdfOutOfMemory;
    } else if (index->IsNotLoaded() || index->RawType() != kPdfArray || index->ArrayCount() % 2 != 0) {
      status = kPdfXrefInvalid;
    } else {
      for (uint32_t i = 0; i < index->ArrayCount() && SUCCEEDED(status); i += 2) {
        int64_t first = 0, count = 0;
        if (!Int32Item(index, i, first) || !Int32Item(index, i + 1, count) || first < 0 || first > kMaxObjectNumber ||
            count <= 0 || first + count > INT32_MAX)
          status = kPdfXrefInvalid;
        else if (!pairs.Add(first) || !pairs.Add(count))
          status = kPdfOutOfMemory;
      }
    }
  }
  if (SUCCEEDED(status) && !rows.ReserveRuns(pairs.count / 2 ? pairs.count / 2 : 1)) status = kPdfOutOfMemory;
  const int64_t headerOffset = document->Header().offset > 0 ? document->Header().offset : 0;
  const uint32_t rowSize = static_cast<uint32_t>(w[0] + w[1] + w[2]);
  uint8_t row[24];
  bool compressed = false;
  // Rows that end the reading (data short of the count, a type no reader knows) leave the rows after
  // them unread: the section is damaged, and the repair's scan checks what it lists.
  bool rowsLost = false;
  for (uint32_t p = 0; p < pairs.count && SUCCEEDED(status); p += 2) {
    const int64_t first = pairs[p], count = pairs[p + 1];
    if (!rows.AddRun(static_cast<uint32_t>(first), static_cast<uint32_t>(count))) {
      status = kPdfOutOfMemory;
      break;
    }
    for (int64_t k = 0; k < count; ++k) {
      if (!ReadRow(reader, row, rowSize, status)) {
        rowsLost = !IsStopping(status);
        break;
      }
      const uint64_t type = w[0] == 0 ? 1 : BigEndian(row, static_cast<uint32_t>(w[0]));
      if (type > 2) {
        status = kPdfXrefInvalid;
        rowsLost = true;
        break;
      }
      const uint64_t f2 = BigEndian(row + w[0], static_cast<uint32_t>(w[1]));
      const uint64_t f3 = BigEndian(row + w[0] + w[1], static_cast<uint32_t>(w[2]));
      int64_t rowAt = static_cast<int64_t>(f2);
      if (type == kXrefInUse) {
        rowAt += headerOffset;
      } else {
        compressed = compressed || type == kXrefCompressed;
      }
      // A one-byte 0xFF is the free entries' 65535; an index or generation of 255 is real.
      uint16_t generation = static_cast<uint16_t>(f3);
      if (type == kXrefFree && w[2] == 1 && f3 == 0xFF) {
        generation = 0xFFFF;
      } else if (f3 > 0xFFFF) {
        document->AddDamage(kDamageXrefDamaged);
        generation = 0xFFFF;
      }
      if (!rows.Add(static_cast<uint32_t>(first + k), static_cast<uint8_t>(type), rowAt, generation)) {
        status = kPdfOutOfMemory;
        break;
      }
    }
  }
  if (compressed) document->AddStructure(kStructureCompressed | kStructureXrefStream);
  if (rowsLost) document->AddDamage(kDamageXrefDamaged);
  reader->Release();
  XrefRecord::Destroy(temporary);
  if (!NormalizeUnlessStopped(rows, status)) return status;
  const int32_t self = SUCCEEDED(status) ? rows.TypeOf(static_cast<uint32_t>(objectNumber)) : -1;
  if (SUCCEEDED(status) && self < 0) document->AddDamage(kDamageXrefInconsistent);
  // A stream that lists itself as free stands where its rows say nothing is: they are damaged (zeroed).
  if (self == kXrefFree) document->AddDamage(kDamageXrefDamaged);
  return FinishSection(rows, status);
}

// Runs a reader into rows and hands over what it kept (null when it kept nothing).
template <class Rows, class Read>
HRESULT Handover(typename Rows::Type** out, Read&& read) {
  Rows rows;
  const HRESULT status = read(rows);
  *out = rows.Take();
  return status;
}

}  // namespace

HRESULT ReadXrefTableSection(PdfDocument* document, int64_t offset, XrefSection** out) {
  return Handover<SectionRows>(out, [&](SectionRows& rows) { return ReadTableRows(document, offset, rows); });
}

HRESULT ReadXrefStreamSection(PdfDocument* document, int64_t position, XrefSection** out, int32_t objectNumber,
                              int64_t sectionOffset) {
  return Handover<SectionRows>(
      out, [&](SectionRows& rows) { return ReadStreamRows(document, position, rows, objectNumber, sectionOffset); });
}

HRESULT ReadXrefTableRows(PdfDocument* document, int64_t offset, XrefRows** out) {
  return Handover<CompactRows>(out, [&](CompactRows& rows) { return ReadTableRows(document, offset, rows); });
}

HRESULT ReadXrefStreamRows(PdfDocument* document, int64_t position, XrefRows** out) {
  return Handover<CompactRows>(out, [&](CompactRows& rows) { return ReadStreamRows(document, position, rows, -1, -1); });
}

}  // namespace qk::pdf
