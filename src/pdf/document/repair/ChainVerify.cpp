// Verify mode: after an intact chain was read, a spot check of the objects next to every section
// boundary and of the object streams that compressed entries name.
#include <algorithm>

#include "pdf/document/repair/FileScan.h"

namespace qk::pdf {

namespace {

// Entries checked on each side of a section boundary.
constexpr uint32_t kNearEntries = 6;

bool IsFileKind(const XrefSection* s) { return s->kind != XrefSection::kInMemory; }

}  // namespace

// Works in three steps: a walk over the file's sections picks entries around their boundaries and
// those their trailers name, a second walk adds the object streams, and the picked entries are
// then read in file order. Problems are noted on the document as damage, and most do not stop the
// check.
HRESULT DocumentRepair::VerifyXrefChain() {
  XrefSection* head = doc_->loadedHead_;
  if (!head) return S_OK;
  QKArray<XrefRecord*> inUse;   // every in-use entry of the chain, by offset
  QKArray<int64_t> boundaries;  // the sections' file offsets
  QKArray<XrefRecord*> chosen;  // the entries to check
  XrefWalk walk(head);
  for (XrefSection* s = walk.Next(); s; s = walk.Next()) {
    if (Cancelled()) return kPdfCancelled;
    if (!IsFileKind(s)) continue;
    if (s->fileOffset != XrefSection::kNoFileOffset && !boundaries.Add(s->fileOffset)) return kPdfOutOfMemory;
    if (s->format == XrefSection::kXrefStream) {
      // The stream's own object must be listed where the section stands.
      XrefRecord* own = s->FindEntry(s->streamObjectNumber);
      if (!own) own = FindEntryInChain(head, s->streamObjectNumber);
      // A mismatch is only noted; the entry found is still checked below.
      if (!own || own->type != kXrefInUse || own->offset != s->fileOffset) doc_->AddDamage(kDamageXrefInconsistent);
      if (own && !chosen.Add(own)) return kPdfOutOfMemory;
    }
    if (PdfObject* t = s->trailer; t && t->RawType() == kPdfDictionary) {
      for (PdfAtom key : {PdfAtoms::Info, PdfAtoms::Root, PdfAtoms::Encrypt}) {
        XrefRecord* named = EntryOf(t->FindEntry(key));
        if (!named) continue;
        // The section's own entry comes first, so that an older section is checked against its own
        // definition and not a newer one.
        XrefRecord* e = s->FindEntry(named->Number());
        if (!e) e = FindEntryInChain(head, named->Number());
        if (e && e->type == kXrefInUse && !chosen.Add(e)) return kPdfOutOfMemory;
      }
    } else if (!t) {
      doc_->AddDamage(kDamageXrefDamaged);
    }
    for (XrefRun* run : s->runs)
      for (XrefRecord* e : run->entries)
        if (e && e->type == kXrefInUse && e->offset > 0 && !inUse.Add(e)) return kPdfOutOfMemory;
  }
  // The loop also ends when the walk fails, so the two cases are told apart here.
  if (walk.Failed()) return kPdfOutOfMemory;
  auto byOffset = [](const XrefRecord* a, const XrefRecord* b) { return a->offset < b->offset; };
  // Entries of all sections are mixed here, so the neighbours of a boundary are those next to it
  // in the file, whichever section lists them.
  std::sort(inUse.begin(), inUse.end(), byOffset);
  for (int64_t boundary : boundaries) {
    XrefRecord key;
    key.offset = boundary;
    XrefRecord* const* at = std::lower_bound(inUse.begin(), inUse.end(), &key, byOffset);
    const uint32_t i = static_cast<uint32_t>(at - inUse.begin());
    // i is the first entry at or after the boundary. With i = 10 of 40 entries, 4 to 15 are taken;
    // with i = 3 the range starts at 0. A boundary past every entry takes only those before it.
    const uint32_t from = i > kNearEntries ? i - kNearEntries : 0;
    const uint32_t to = std::min(inUse.count, i + kNearEntries);
    for (uint32_t k = from; k < to; ++k)
      if (!chosen.Add(inUse[k])) return kPdfOutOfMemory;
  }
  // Object streams named by the entries in force: each must be listed in use.
  QKArray<uint32_t> streams;
  XrefWalk all(head);
  for (XrefSection* s = all.Next(); s; s = all.Next()) {
    if (Cancelled()) return kPdfCancelled;
    for (XrefRun* run : s->runs) {
      for (XrefRecord* e : run->entries) {
        // An entry that the chain lookup does not return has been superseded, and its object
        // stream need not exist any more.
        if (!e || e->type != kXrefCompressed || FindEntryInChain(head, e->Number()) != e) continue;
        // For a compressed entry the offset field holds the number of its object stream.
        const uint32_t stream = static_cast<uint32_t>(e->offset);
        if (std::find(streams.begin(), streams.end(), stream) != streams.end()) continue;
        if (!streams.Add(stream)) return kPdfOutOfMemory;
        XrefRecord* holder = FindEntryInChain(head, stream);
        // Unlike the other findings, this one ends the check at once, before any object is read.
        if (!holder || holder->type != kXrefInUse) {
          doc_->AddDamage(kDamageObjectLoadFailed);
          return kPdfInvalidObjectStream;
        }
        if (!chosen.Add(holder)) return kPdfOutOfMemory;
      }
    }
  }
  if (all.Failed()) return kPdfOutOfMemory;
  std::sort(chosen.begin(), chosen.end(), byOffset);
  // An entry can be picked twice, for example as a section's own stream and as a boundary's
  // neighbour; adjacent repeats are dropped.
  XrefRecord** last = std::unique(chosen.begin(), chosen.end());
  chosen.count = static_cast<uint32_t>(last - chosen.begin());

  HRESULT result = S_OK;
  for (XrefRecord* e : chosen) {
    if (Cancelled()) return kPdfCancelled;
    HRESULT hr = S_OK;
    // Only the entry in force goes through the normal load; a superseded one is parsed directly at
    // its offset.
    if (FindEntryInChain(head, e->Number()) == e) {
      ObjectHolder* h = e->GetHolder();
      if (!h) return kPdfOutOfMemory;
      hr = h->Load();
      TryUnload(h);
    } else {
      // An older definition: its header and value are read where the entry says.
      FileTokenizer file(doc_);
      Tokenizer& tk = file.tokenizer;
      int32_t s = file.Seek(e->offset);
      Tokenizer::ObjectHeader header;
      if (s >= 0) s = tk.ReadObjectHeader(header, e->Number());
      // Nothing of a header at the offset means that the offset is wrong. A partial header goes to
      // the other branch and counts as a syntax error.
      if (header.parts == 0) {
        if (IsStopping(s)) return s;
        doc_->AddDamage(kDamageObjectOffsetWrong);
        hr = s < 0 ? s : kPdfInvalidObjectStructure;
      } else {
        PdfObjectPtr value;
        if (s >= 0 && header.Whole())
          s = tk.NextToken();
        else if (s >= 0)
          s = kPdfInvalidObjectStructure;
        if (s >= 0) s = tk.MakeObject(value);
        if (s < 0) {
          if (IsStopping(s)) return s;
          doc_->AddDamage(kDamageObjectSyntax);
          hr = s;
        } else {
          s = tk.NextToken();
          if (s < 0 && IsStopping(s)) return s;
          // After the value, "endobj" must follow, or "stream" if the value is a dictionary.
          // Anything else is noted as damage but leaves hr at S_OK, since the value itself was
          // read.
          const bool ends = s >= 0 && (tk.Kind() == kTokenEndObj ||
                                       (tk.Kind() == kTokenStream && value->RawType() == kPdfDictionary));
          if (!ends) doc_->AddDamage(kDamageObjectRepaired);
        }
      }
    }
    // Catches stopping statuses from Load; the direct parse has already returned its own.
    if (IsStopping(hr)) return hr;
    result = FAILED(hr) ? ToWarningStatus(hr) : S_OK;
  }
  return result;
}

}  // namespace qk::pdf
