// The repair scan's Length resolution: a stream whose Length does not measure its data runs to the
// "endstream" after them; one whose Length names an object takes the latest definition, an object or
// an integer member of an object stream, at which "endstream" stands.
#include <algorithm>
#include <cstring>

#include "pdf/document/repair/ScanSupport.h"
#include "pdf/filters/StreamObjects.h"
#include "pdf/parser/Lexical.h"

namespace qk::pdf {

int32_t StreamEndsAt(io::IoStream* stream, int64_t fileSize, int64_t dataStart, int64_t length, int64_t& end,
                     int64_t* read) {
  if (read) *read = 0;
  if (length < 0 || length > fileSize - dataStart) return 0;
  // White space and comments, then "endstream" whole or glued to "endobj": the rule the loader checks a
  // Length by (lexical::EndsMeasuredData).
  int64_t keyword = 0;
  const FileEndstreamFit fit = FitEndstreamAfterGap(stream, dataStart + length, keyword, read);
  if (!lexical::EndsMeasuredData(fit.flags)) return 0;
  end = fit.end;
  return 1;
}

HRESULT FileScan::ResolveLength(const PendingLength& pending, int64_t& length, int64_t& end) {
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
  // the scan's budget: each try is paid what it reads.
  const IndexItem* it = last;
  const PackedInteger* packed = packedLast;
  while ((it != first || packed != packedFirst) && budget_.Left() > 0) {
    const bool member =
        packed != packedFirst &&
        (it == first || records_[(packed - 1)->record]->position > records_[(it - 1)->record]->position);
    int64_t claimed = -1;
    int64_t at = 0;
    if (member) {
      --packed;
      claimed = packed->value;
      at = records_[packed->record]->position;
    } else {
      const ScanRecord* r = records_[(--it)->record];
      if (r->type != kScanObject || r->cut) continue;
      // "n g obj", then the number: the value's bytes at most.
      if (!budget_.Affords(r->end - r->position)) break;
      BoundedTokenizer value(document_->SourceStream(), r->position, r->end);
      if (value.status < 0) return IsStopping(value.status) ? value.status : S_OK;
      Tokenizer& tk = value.tokenizer;
      Tokenizer::ObjectHeader header;
      int32_t s = tk.ReadObjectHeader(header);
      if (s == 0) s = header.Whole() ? tk.NextToken() : kPdfInvalidObjectStructure;
      budget_.Pay(value.source.Tell(0, 0) - r->position);
      if (s < 0 && IsStopping(s)) return s;
      if (s < 0 || !IsInteger(tk)) continue;
      claimed = tk.Kind() == kTokenInt64 ? tk.Int64Value() : tk.IntValue();
      at = r->position;
    }
    if (claimed < 0) continue;
    if (at >= pending.dataStart && at - pending.dataStart < claimed) continue;
    if (!budget_.Affords(kScanKeywordLimit)) break;
    int64_t read = 0;
    const int32_t s =
        StreamEndsAt(document_->SourceStream(), fileSize_, pending.dataStart, claimed, end, &read);
    budget_.Pay(read);
    if (s < 0) return s;
    if (s > 0) {
      length = claimed;
      return S_OK;
    }
  }
  return S_OK;
}

void FileScan::FindEncryption(PdfObject*& encrypt, PdfObject*& id) {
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

HRESULT FileScan::DecodeObjectStreamIntegers() {
  packedIntegers_.Clear();
  // An encrypted file's object streams are read with a handler bound to what its trailers name, once the
  // open's password passes; otherwise they read as nothing, and their Lengths stay unresolved.
  bool securityAsked = false;
  io::IoStream* stream = document_->SourceStream();
  XrefSection* section = nullptr;  // holds the temporary entry each stream is read through
  struct SectionHold {
    XrefSection*& section;
    ~SectionHold() { XrefSection::Destroy(section); }
  } hold{section};
  for (uint32_t i = 0; i < records_.count && budget_.Left(ScanBudget::kDecode) > 0; ++i) {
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
    int64_t decoded = 0;
    {
      FilterReaderByteSource source(reader);
      // The decoding ends where the budget does, however far the members say they are.
      source.LimitDecoding(budget_.Left(ScanBudget::kDecode));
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
      decoded = source.Decoded();
    }
    reader->Release();
    XrefRecord::Destroy(temporary);
    if (s < 0 && IsStopping(s)) return s;
    budget_.Pay(std::max<int64_t>(decoded, length), ScanBudget::kDecode);
  }
  std::stable_sort(packedIntegers_.begin(), packedIntegers_.end(),
                   [](const PackedInteger& a, const PackedInteger& b) { return a.number < b.number; });
  return S_OK;
}

HRESULT FileScan::ResolveLengths(bool mayRescan, bool& rescan) {
  rescan = false;
  if (pending_.empty()) return S_OK;
  if (!BuildObjectIndex(records_.count)) return kPdfOutOfMemory;
  if (const HRESULT hr = DecodeObjectStreamIntegers(); FAILED(hr)) return hr;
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
    const PendingLength p = PendingAt(k);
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
      // The first that ends data by the loader's rule (lexical::EndsStreamData).
      const Endstream* e = std::lower_bound(endstreams_.begin(), endstreams_.end(), p.dataStart,
                                            [](const Endstream& k, int64_t at) { return k.at < at; });
      while (e != endstreams_.end() && !lexical::EndsStreamData(e->flags, p.measured)) ++e;
      if (e == endstreams_.end()) continue;
      end = e->End();
      ScanRecord** first = std::lower_bound(records_.begin(), records_.end(), p.dataStart, before);
      ScanRecord** last = std::lower_bound(first, records_.end(), e->at, before);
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
      r->parsed = 0;
    }
  }
  std::sort(facts_.begin(), facts_.end(), [](const Fact& a, const Fact& b) { return a.header < b.header; });
  if (rescan) return S_OK;
  pending_.clear();
  pendingExtras_.clear();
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
    // The record itself goes with its block; a section read at it goes unused.
    if (r->object) r->object->Release();
    r->object = nullptr;
    r->parsed = 0;
  }
  records_.count = kept;
  indexedCount_ = UINT32_MAX;
  return S_OK;
}

}  // namespace qk::pdf
