// The whole-file scan of a damaged document: one pass word by word that records every object header,
// trailer, "xref", "startxref" and "%%EOF", then the sections found on the way, and the objects they
// name that the word scan missed. The records (ScanRecords.cpp), the classification of each object
// (ScanClassify.cpp), the search for lines a string ran over (ScanRunOver.cpp) and the Lengths
// (ScanLengths.cpp) are the other parts.
#include <algorithm>
#include <cstring>

#include "pdf/document/RunSort.h"
#include "pdf/document/repair/ScanSupport.h"
#include "pdf/parser/Lexical.h"

namespace qk::pdf {

namespace {

using lexical::IsDigit;

// Where the first "endstream" that ends a stream's data (lexical::EndsStreamData) begins in [from, to)
// of the file: its position, -1 when there is none, or a stopping failure (negative, below -1). Kept out
// of the walk's loop, as the next one: both run for data only.
[[gnu::noinline]] int64_t FirstEndstream(io::IoStream* stream, int64_t from, int64_t to) {
  constexpr uint32_t kBlock = 4096;
  constexpr uint32_t kOverlap = lexical::kEndstreamLength + 1;  // the keyword and the byte after it
  uint8_t block[kBlock + kOverlap];
  for (int64_t at = from; at < to; at += kBlock) {
    if (ThreadProgressContext::Current().PollCancelEvery256()) return kPdfCancelled;
    int64_t got = 0;
    if (io::Failed(stream->ReadAt(block, sizeof block, io::kSeekSet, at, got)) || got <= 0) return -1;
    const uint64_t starts = static_cast<uint64_t>(std::min<int64_t>({got, kBlock, to - at}));
    for (uint64_t i = 0; i < starts; ++i)
      if (block[i] == 'e' && i + lexical::kEndstreamLength <= static_cast<uint64_t>(got) &&
          std::memcmp(block + i, lexical::kEndstream, lexical::kEndstreamLength) == 0 &&
          lexical::EndsStreamData(FitEndstreamInFile(stream, at + static_cast<int64_t>(i)).flags, false))
        return at + static_cast<int64_t>(i);
  }
  return -1;
}

// Where the word a stream's data were last read by ends in "endstream" (see lexical::EndstreamInWord),
// or -1. A word longer than the tokenizer keeps is looked at in the file.
[[gnu::noinline]] int64_t EndstreamOfWord(const Tokenizer& tk, io::IoStream* stream) {
  const int64_t at = tk.WordPosition();
  const int64_t end = tk.Tell();
  if (end - at == tk.WordLength()) {
    const int64_t k = lexical::EndstreamInWord(tk.Word(), tk.WordLength());
    return k < 0 ? -1 : at + k;
  }
  char tail[lexical::kEndstreamLength];
  int64_t got = 0;
  if (end - at < static_cast<int64_t>(sizeof tail) ||
      io::Failed(stream->ReadAt(tail, sizeof tail, io::kSeekSet, end - static_cast<int64_t>(sizeof tail), got)) ||
      got != static_cast<int64_t>(sizeof tail))
    return -1;
  return lexical::EndstreamInWord(tail, sizeof tail) == 0 ? end - static_cast<int64_t>(sizeof tail) : -1;
}

// The rows of a classic table in their exact form after the row whose keyword ("n" or "f") stands at
// at: the word walk finds nothing in such rows (two numbers, then a keyword that starts no header, then
// white space), so that a run of them is passed over at once. Where the walk would stand after the last
// of them (after its keyword, before the white space), or -1 when only a few follow. The reads grow while
// every row read is exact, so that what is read and not passed over stays within what is passed over.
constexpr int64_t kTableRow = lexical::kTableRowStride;
[[gnu::noinline]] int64_t PassTableRows(io::IoStream* stream, int64_t at) {
  constexpr uint32_t kFewRows = 8;
  constexpr uint32_t kMostRows = 16 * 1024 / kTableRow;
  uint8_t block[2 + kMostRows * kTableRow];
  // First the white space ending the row at at, then whole rows.
  int64_t next = at + 1;
  uint32_t lead = 2;
  int64_t rows = 0;
  for (uint32_t ask = kFewRows;; ask = std::min(ask * 2, kMostRows)) {
    int64_t got = 0;
    if (io::Failed(stream->ReadAt(block, lead + ask * kTableRow, io::kSeekSet, next, got)) || got < lead) break;
    if (lead > 0 && (!lexical::IsWhiteSpace(block[0]) || !lexical::IsWhiteSpace(block[1]))) return -1;
    const uint32_t whole = static_cast<uint32_t>((got - lead) / kTableRow);
    uint32_t exact = 0;
    for (; exact < whole; ++exact) {
      const uint8_t* row = block + lead + exact * kTableRow;
      if (!lexical::IsWrittenTableRow(row)) break;
    }
    rows += exact;
    next += lead + int64_t{exact} * kTableRow;
    lead = 0;
    // A cancel is seen by the walk, which goes on after the rows passed so far.
    if (exact < ask || ThreadProgressContext::Current().PollCancelEvery256()) break;
  }
  return rows < kFewRows ? -1 : at + rows * kTableRow + 1;
}

}  // namespace

PdfObject* FileScan::KeepTrailer(PdfObject* dictionary) {
  dictionary->RemoveEntriesIf(
      [](const PdfName& key) { return key.Atom() != PdfAtoms::Size && DescribesOwnSection(key.Atom()); });
  // Only scalars are compared: two strings of the same bytes may still be written differently.
  bool scalars = true;
  for (uint32_t i = 0; i < dictionary->DictCount() && scalars; ++i) {
    const PdfObject* v = dictionary->ValueAt(i);
    scalars = v && v->RawType() != kPdfString && v->RawType() != kPdfArray && v->RawType() != kPdfDictionary &&
              v->RawType() != kPdfStream;
  }
  if (lastTrailer_ && scalars && dictionary->IsEqual(lastTrailer_)) {
    dictionary->Release();
    lastTrailer_->AddRef();
    return lastTrailer_;
  }
  if (lastTrailer_) lastTrailer_->Release();
  lastTrailer_ = dictionary;
  lastTrailer_->AddRef();
  return dictionary;
}

HRESULT FileScan::ScanWords(FileTokenizer& file) {
  Tokenizer& tk = file.tokenizer;
  HeaderWords header;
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
    if (limit < fileSize_ && opens.parsedTo >= limit) return S_OK;  // cut short
    if (r < 0 || !value || value->RawType() != kPdfDictionary ||
        (!value->FindEntry(PdfAtoms::Root) && !value->FindEntry(PdfAtoms::Encrypt)))
      return S_OK;
    ScanRecord record;
    record.type = kScanTrailer;
    record.start = record.position = from;
    record.object = KeepTrailer(value.Detach());
    if (!Add(record)) {
      record.object->Release();
      return kPdfOutOfMemory;
    }
    taken = true;
    const int32_t s = seek(opens.parsedTo);
    return s < 0 && IsStopping(s) ? s : S_OK;
  };
  // Where the pass over a table's rows is tried next, and how far on after the next try that fails.
  constexpr int64_t kMostBackOff = int64_t{1} << 20;
  struct RowTries {
    int64_t tryFrom = 0;
    int64_t backOff = 8 * kTableRow;
  } rows;
  HRESULT status = S_OK;
  uint32_t polled = 0;
  // Between objects the words end where the tokens end and strings are passed over; the data of a
  // stream whose end is not known yet are walked word by word up to the next "endstream", alone or
  // glued to the data before it, as the readers search them.
  bool inData = false;
  for (;;) {
    if ((++polled & 0xFF) == 0 && ThreadProgressContext::Current().IsCancelled()) return kPdfCancelled;
    const int64_t before = tk.Tell();
    // A string is passed over only while the budget could pay for walking the rest of the file again.
    const bool strings = !inData && budget_.Affords(fileSize_ - before);
    int32_t s = inData ? tk.ReadWord(false) : tk.ReadScanWord(strings);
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
      // What the strings read that are not passed over is read again, paid from the budget; once it
      // cannot pay, a "(" is a delimiter.
      header.Reset();
      const int64_t stringEnd = tk.Tell();
      int64_t line = -1;
      bool complete = false;
      if (tk.StringLeftOpen()) {
        budget_.Pay(stringEnd - at);
      } else {
        s = FindWholeObjectLine(document_->SourceStream(), at, stringEnd, fileSize_, budget_,
                                stringEnd - at, line, complete);
        if (s < 0) return s;
        if (line >= 0 || !complete) budget_.Pay(stringEnd - at);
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
      header.Reset();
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
      header.Reset();
      continue;
    }
    if (AllDigits(w, n)) {
      header.Push(DigitsValue(w, n), at, before);
      continue;
    }
    if (WordIs(tk, "obj")) {
      if (header.IsHeader()) {
        ScanRecord record;
        record.start = header.numbers[0].start;
        record.position = header.numbers[0].position;
        record.objectNumber = static_cast<uint32_t>(header.numbers[0].value);
        record.generation = static_cast<uint16_t>(header.numbers[1].value & 0xFFFF);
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
        if (pending.record->parsed) NoteParsed(pending.record);
        if ((pending.lengthNumber || pending.known >= 0 || pending.runsOn) && !AddPending(pending))
          return kPdfOutOfMemory;
        if (record.type == kScanObjStm) hasObjectStreams_ = true;
        // A header in data whose end is not known yet may be text whose value runs over the data's
        // "endstream": the walk goes on there, so that the data end where the readers end them.
        int64_t resume = record.end;
        if (inData && !pending.dataWalked) {
          const int64_t end = FirstEndstream(document_->SourceStream(), at + 3, record.end);
          if (end < 0 && IsStopping(static_cast<int32_t>(end))) return static_cast<HRESULT>(end);
          if (end >= 0) resume = end;
        }
        inData = inData || pending.dataWalked;
        header.Reset();
        if ((s = seek(resume)) < 0) return IsStopping(s) ? s : ToWarningStatus(s);
        continue;
      }
      header.Reset();
      continue;
    }
    if (n > 4 && std::memcmp(w, "%%EOF", 5) == 0) {
      // The rest of its line is the comment's, and a comment is white space between a header's words.
      ScanRecord record;
      record.type = kScanEof;
      record.start = before;
      record.position = at;
      if (!Add(record)) return kPdfOutOfMemory;
      continue;
    }
    if (WordIs(tk, "startxref")) {
      s = tk.ReadWord();
      if (s < 0 && IsStopping(s)) return s;
      if (s == 0 && AllDigits(tk.Word(), tk.WordLength())) {
        ScanRecord record;
        record.type = kScanStartXref;
        record.start = before;
        record.position = at;
        if (!Add(record)) return kPdfOutOfMemory;
      }
      header.Reset();
      continue;
    }
    if (WordIs(tk, "trailer")) {
      header.Reset();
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
      if (limit < fileSize_ && t2.Tell() >= limit) value.Reset();  // cut short
      if (value) {
        ScanRecord record;
        record.type = r == kPdfInvalidObjectStructureWarning ? kScanTrailerDamaged : kScanTrailer;
        record.start = before;
        record.position = at;
        record.object = KeepTrailer(value.Detach());
        if (!Add(record)) {
          record.object->Release();
          return kPdfOutOfMemory;
        }
        if ((s = seek(t2.Tell())) < 0) return IsStopping(s) ? s : ToWarningStatus(s);
      }
      continue;
    }
    if (WordIs(tk, "endstream")) {
      bool added = false;
      if (NoteEndstream(at, added)) {
        openData_ = -1;
        inData = false;
      }
      if (!added) return kPdfOutOfMemory;
      header.Reset();
      continue;
    }
    if (WordIs(tk, "xref")) {
      ScanRecord record;
      record.type = kScanXref;
      record.start = before;
      record.position = at;
      if (!Add(record)) return kPdfOutOfMemory;
      header.Reset();
      continue;
    }
    // A comment separates words as white space does; nothing in it counts.
    if (w[0] == '%') continue;
    // "endobj" glued to the header or the keyword after it ("endobj6 0 obj", "endobjxref"): the writer
    // left out the line end, and the loader reads the object or the table there; so do the words.
    if (!inData && n > 6 && std::memcmp(w, "endobj", 6) == 0) {
      header.Reset();
      if ((s = seek(at + 6)) < 0) return IsStopping(s) ? s : ToWarningStatus(s);
      continue;
    }
    // A table's row ends here when its numbers stand where a row has them. Rows of another form (line
    // ends made longer) are looked at less and less often, so that their reads cost little.
    if (!inData && n == 1 && (w[0] == 'n' || w[0] == 'f') && header.count == 2 &&
        header.numbers[0].position == at - 17 && header.numbers[1].position == at - 6 && at >= rows.tryFrom) {
      header.Reset();
      const int64_t rowsEnd = PassTableRows(document_->SourceStream(), at);
      if (rowsEnd < 0) {
        rows.tryFrom = at + rows.backOff;
        rows.backOff = std::min(rows.backOff * 2, kMostBackOff);
        continue;
      }
      rows = RowTries{};
      if ((s = seek(rowsEnd)) < 0) return IsStopping(s) ? s : ToWarningStatus(s);
      continue;
    }
    if (inData) {
      // "endstream" glued to the data before it ends them as well (such a word is none of the above).
      const int64_t glued = EndstreamOfWord(tk, document_->SourceStream());
      if (glued > at) {
        bool added = false;
        if (NoteEndstream(glued, added)) {
          openData_ = -1;
          inData = false;
        }
        if (!added) return kPdfOutOfMemory;
      }
    }
    header.Reset();
  }
  return status;
}

bool FileScan::NoteEndstream(int64_t at, bool& added) {
  const FileEndstreamFit fit = FitEndstreamInFile(document_->SourceStream(), at);
  added = true;
  // Text of the data that only ends in the word is not kept: no data end there.
  if (!lexical::EndsStreamData(fit.flags, false)) return false;
  added = endstreams_.Add({at, static_cast<uint32_t>(fit.end - at), fit.flags});
  return true;
}

HRESULT FileScan::ReadSections() {
  for (uint32_t i = 0; i < records_.count; ++i) {
    ScanRecord* r = records_[i];
    if (r->type != kScanXref && r->type != kScanXrefStream) continue;
    ++sectionCount_;
    XrefRows* rows = nullptr;
    HRESULT hr = r->type == kScanXref ? ReadXrefTableRows(document_, r->position, &rows)
                                      : ReadXrefStreamRows(document_, r->position, &rows);
    struct Destroy {
      XrefRows* rows;
      ~Destroy() { XrefRows::Destroy(rows); }
    } destroy{rows};
    if (FAILED(hr)) {
      if (IsStopping(hr)) return hr;
      continue;
    }
    if (!rows) continue;
    const FoundSection found{r, sectionRows_.count, rows->rows.count, rows->streamObjectNumber, rows->rowsUnread,
                             rows->trailerRead};
    if (!sectionRows_.GrowBy(rows->rows.count)) return kPdfOutOfMemory;
    for (const XrefRow& row : rows->rows) sectionRows_.Add(row);
    try {
      sections_.push_back(found);
    } catch (const std::bad_alloc&) {
      return kPdfOutOfMemory;
    }
  }
  return S_OK;
}

namespace {

// A table's entry whose offset shows a header in its plainest form ("12 0 obj" and a byte that ends
// the word, in one short read) is taken without a tokenizer: a file of a million objects the
// word scan missed spends much of its open here. 1 for such a header (objAt at its "obj"), -1 where the
// byte before the offset makes it part of a number, 0 where the tokenizer has to decide. The read is
// long enough to hold a small object whole: with a plain header, ahead gives its bytes to the value's
// tokenizer, so that they are not read again. bytes holds end bytes read at from, the byte before the
// entry's offset (the offset itself at 0).
constexpr uint32_t kMissedRead = 256;
int32_t PlainMissedHeader(const uint8_t* bytes, int64_t from, uint32_t end, int64_t offset, uint32_t number,
                          int64_t& objAt, uint16_t& generation, FileScan::ReadAhead& ahead) {
  if (end == 0) return 0;
  uint32_t at = 0;
  if (offset > 0) {
    const uint8_t previous = bytes[at++];
    if (IsDigit(previous) || previous == '.' || previous == '+' || previous == '-') return -1;
  }
  // The tokenizer reads longer numbers the same way; they are left to it.
  lexical::ObjectHeader header;
  if (!lexical::MatchObjectHeader(bytes + at, end - at, lexical::HeaderGaps::kWhiteSpace, header, false, 9) ||
      static_cast<uint64_t>(header.number) != number || header.generation > kMissedGenerationLimit)
    return 0;
  // "obj" and the byte after it, all inside the tokenizer's bound.
  const int64_t keyword = from + at + header.keyword;
  if (keyword + 4 > offset + kScanKeywordLimit) return 0;
  objAt = keyword;
  generation = static_cast<uint16_t>(header.generation);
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

HRESULT FileScan::AddMissedObjects(const QKArray<MissedEntry>& order) {
  // In file order, so that the records found join the others in one merge, whatever order the tables
  // list them in.
  const int64_t size = fileSize_;
  const uint32_t before = records_.count;
  MissedBytes window(document_->SourceStream(), size);
  const auto readFrom = [](int64_t offset) { return offset > 0 ? offset - 1 : 0; };
  uint32_t reach = 0;  // the last entry the window is to cover
  for (uint32_t k = 0; k < order.count; ++k) {
    const int64_t offset = order[k].offset;
    const uint32_t number = order[k].number;
    // An offset is classified once: tables that name it again (for this number or another) find the
    // record made already.
    if (records_.count > before && records_[records_.count - 1]->position == offset) continue;
    const int64_t from = readFrom(offset);
    reach = std::max(reach, k);
    while (reach + 1 < order.count && readFrom(order[reach + 1].offset) + kMissedRead - from <= MissedBytes::kWindow)
      ++reach;
    uint32_t got = 0;
    const uint8_t* bytes = window.At(from, readFrom(order[reach].offset), got);
    int64_t objAt = -1;
    uint16_t generation = 0;
    ReadAhead ahead;
    const int32_t plain = PlainMissedHeader(bytes, from, got, offset, number, objAt, generation, ahead);
    if (plain < 0) continue;
    if (plain == 0) {
      // An offset inside a number (its tail reads as a smaller number) is no header; one glued to a
      // word before it is.
      if (offset > 0) {
        uint8_t previous = 0;
        int64_t got = 0;
        const io::Status read = document_->SourceStream()->ReadAt(&previous, 1, io::kSeekSet, offset - 1, got);
        if (io::Failed(read) || got != 1 || IsDigit(previous) || previous == '.' || previous == '+' || previous == '-')
          continue;
      }
      // The header by the same rule with comments in its gaps and numbers of any length, within the
      // keyword's bound (whose end counts as the end of the data).
      uint8_t head[kScanKeywordLimit];
      int64_t headGot = 0;
      if (io::Failed(document_->SourceStream()->ReadAt(head, sizeof head, io::kSeekSet, offset, headGot)) ||
          headGot <= 0)
        continue;
      // White space and comments may stand before it, as before a token.
      const uint32_t size = static_cast<uint32_t>(headGot);
      const uint32_t lead = lexical::SkipGap(head, size, 0, lexical::HeaderGaps::kWhiteSpaceAndComments);
      lexical::ObjectHeader header;
      if (!lexical::MatchObjectHeader(head + lead, size - lead, lexical::HeaderGaps::kWhiteSpaceAndComments, header) ||
          static_cast<uint64_t>(header.number) != number || header.generation > kMissedGenerationLimit)
        continue;
      generation = static_cast<uint16_t>(header.generation);
      objAt = offset + lead + header.keyword;
    }
    ScanRecord record;
    record.start = record.position = offset;
    record.objectNumber = number;
    record.generation = generation;
    PendingLength pending{};
    HRESULT c = Classify(objAt, record, pending, plain > 0 ? &ahead : nullptr);
    if (FAILED(c)) {
      if (record.object) record.object->Release();
      return c;
    }
    pending.record = Append(record);
    if (!pending.record) {
      if (record.object) record.object->Release();
      return kPdfOutOfMemory;
    }
    if (pending.record->parsed) NoteParsed(pending.record);
    if (pending.lengthNumber && !AddPending(pending)) return kPdfOutOfMemory;
    if (record.type == kScanObjStm) hasObjectStreams_ = true;
  }
  // Till now the records added stayed at the end, out of the way of the searches in those before.
  std::inplace_merge(records_.begin(), records_.begin() + before, records_.end(),
                     [](const ScanRecord* a, const ScanRecord* b) { return a->position < b->position; });
  indexedCount_ = UINT32_MAX;
  return S_OK;
}

HRESULT FileScan::ScanOnce() {
  budget_.StartPass();
  readTo_ = 0;
  headerFrom_ = headerAt_ = rereadTo_ = -1;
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
  // An offset at or past the end of the file has nothing to read; the others bound every sum there.
  const int64_t size = fileSize_;
  QKArray<MissedEntry> missed;
  for (const FoundSection& section : sections_) {
    for (const XrefRow& e : RowsOf(section))
      if (e.type == kXrefInUse && e.offset > 0 && e.offset < size && !missed.Add(MissedEntry{e.offset, e.number}))
        return kPdfOutOfMemory;
  }
  // In file order, of entries at one offset the first listed first: a million lookups then walk the
  // records once through memory rather than jump about in it.
  StableSortByKey(missed.begin(), missed.end(), [](const MissedEntry& k) { return static_cast<uint64_t>(k.offset); });
  uint32_t kept = 0;
  for (const MissedEntry& entry : missed)
    if (FindRecordByPosition(entry.offset) < 0) missed[kept++] = entry;
  missed.count = kept;
  hr = AddMissedObjects(missed);
  FreeDiscarding(missed);
  return FAILED(hr) ? hr : status;
}

HRESULT FileScan::Scan(PdfDocument* document) {
  Clear();
  document_ = document;
  HRESULT status = S_OK;
  fileSize_ = document->SourceSize();
  const int64_t size = fileSize_;
  budget_.Reset(size);
  for (;;) {
    status = ScanOnce();
    if (FAILED(status)) return status;
    bool rescan = false;
    const HRESULT hr = ResolveLengths(budget_.Affords(size), rescan);
    if (FAILED(hr)) return hr;
    if (!rescan) break;
    budget_.Pay(size);
    ClearRecords();
  }
  ReleasePassData();
  records_.ShrinkToFit();
  if (sectionCount_ == 0) return 1;
  if (!IndexCompressedEntries()) return kPdfOutOfMemory;
  const HRESULT hr = MatchSections();
  if (FAILED(hr)) return hr;
  ReleaseSections();
  return status;
}

}  // namespace qk::pdf
