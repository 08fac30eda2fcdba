// Saving a document: the save driver, object streams, and saving to a file through a replace.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "crypto/Random.h"
#include "io/FileStreams.h"
#include "io/MappedMemoryStream.h"
#include "io/WriteBufferStream.h"
#include "pdf/document/DocumentInternal.h"
#include "pdf/document/ObjectWriter.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/document/ProducerStamp.h"
#include "pdf/document/XrefWriter.h"
#include "pdf/filters/StreamDataIo.h"
#include "pdf/filters/StreamObjects.h"
#include "platform/FsOs.h"
#include "qkcrt/QKDateTime.h"
#include "qkcrt/QKString.h"

namespace qk::pdf {
namespace {

// Pieces of a copied source, between which progress is reported and a cancel takes effect.
constexpr int64_t kCopyPiece = 0x800000;
constexpr int64_t kHashPiece = 0x100000;
constexpr uint32_t kWriteBuffer = 0x100000;
constexpr uint32_t kMaxMembers = 96;
// Queued objects asked for ahead of their load, a batch at a time (at most PdfDocument::kPrefetchMost).
constexpr uint32_t kPrefetchAhead = 16;
static_assert(kPrefetchAhead <= PdfDocument::kPrefetchMost);
// Object-stream member text beyond this size goes to a temporary file.
constexpr int64_t kMemberTextLimit = 0x100000;
// Stream data up to this size are read once and written from memory; longer data are read twice.
constexpr uint32_t kStreamMemoryLimit = 0x100000;
constexpr uint32_t kStreamPiece = 0x10000;
// What one skip of the first pass over a stream's data asks for.
constexpr uint64_t kSkipStep = uint64_t{1} << 30;
// The comment line of high bytes after the header, so that transfer programs treat the file as binary.
constexpr char kBinaryComment[6] = {'\x25', '\xD0', '\xD5', '\xD1', '\x99', '\x0A'};
// The role of the object streams a save writes, as far as encryption cares.
constexpr uint32_t kObjectStreamClass = 1;

// Load failures that leave the object out (written as null) instead of failing the save.
bool IsSkippableLoadFailure(HRESULT hr) {
  const uint32_t code = static_cast<uint32_t>(hr) & 0x3FFFFFFFu;
  return code == 0x02141009u || code == 0x0214100Du || code == 0x0214100Eu;
}

// Keys of the source's trailer that describe its own cross-reference data.
constexpr PdfAtom kTrailerDropKeys[] = {PdfAtoms::Prev,   PdfAtoms::Size,   PdfAtoms::Type,        PdfAtoms::Index,
                                        PdfAtoms::W,      PdfAtoms::XRefStm, PdfAtoms::Length,     PdfAtoms::Filter,
                                        PdfAtoms::DecodeParms, PdfAtoms::F, PdfAtoms::DP};

// Marks the direct strings of a value to be written in hexadecimal form (the trailer's ID).
void MarkStringsHex(PdfObject* value, uint32_t depth) {
  if (!value || value->IsIndirectObject() || depth > 64) return;
  if (PdfStringData* s = value->StringData()) {
    s->flags |= kPdfStringWriteHex;
  } else if (PdfArrayData* a = value->ArrayData()) {
    for (PdfObject* item : *a) MarkStringsHex(item, depth + 1);
  } else if (PdfDictData* d = value->DictData()) {
    for (uint32_t i = 0; i < d->entries.count; ++i) MarkStringsHex(d->entries.items[i].value, depth + 1);
  }
}

// Passes bytes through a stream cipher from its start, replacing out's content.
HRESULT CipherBytes(IStreamCipher* cipher, const uint8_t* bytes, uint32_t length, ByteBuffer& out) {
  out.count = 0;
  HRESULT hr = cipher->Start();
  if (SUCCEEDED(hr)) hr = cipher->SetInput(bytes, length);
  bool finished = false;
  while (SUCCEEDED(hr)) {
    // Room for the whole input and a block of padding and IV each time round.
    if (!out.GrowBy(length + 64)) return kSaveOutOfMemory;
    const uint32_t room = out.capacity - out.count;
    hr = cipher->SetOutput(out.items + out.count, room);
    if (SUCCEEDED(hr)) hr = cipher->Process();
    if (hr == kCipherNeedsInput && !finished) {
      finished = true;
      hr = cipher->Finish();
    }
    uint32_t left = 0;
    if (SUCCEEDED(hr) && FAILED(cipher->GetOutputLeft(&left))) left = room;
    if (FAILED(hr)) break;
    out.count += room - std::min(left, room);
    if (hr == kCipherDone || (hr == kCipherNeedsInput && finished)) return S_OK;
  }
  return hr;
}

}  // namespace

HRESULT WriteStreamObject(PdfSerializer& serializer, ISecurityHandler* security, const StreamCryptParams& object,
                          PdfObject* stream, ByteBuffer& buffer, int64_t* dataStart) {
  if (!StreamBodyOf(stream)) return kPdfInternalError;
  PdfObjectPtr dictionary(CloneObject(stream->StreamDictionary(), false));
  if (!dictionary || !dictionary->AsDictionary()) return kSaveOutOfMemory;
  dictionary->RemoveKey(PdfAtoms::Length);
  IStreamCipher* cipher = nullptr;
  if (security) {
    if (HRESULT hr = PrepareStreamEncryption(security, object, dictionary.Get(), &cipher); FAILED(hr)) return hr;
  }
  IFilterReader* reader = nullptr;
  // The stored bytes, decrypted but not decoded: Filter and DecodeParms stay as they are (but for crypt
  // filters), and the output's encryption is applied on the way.
  HRESULT hr = OpenStreamReader(stream, &reader, kStreamReading, kDecryptedBytes);
  if (SUCCEEDED(hr) && reader && cipher) {
    IFilterReader* plain = reader;
    hr = DecryptingReader::Create(plain, cipher, &reader);
    plain->Release();
  }
  if (cipher) cipher->Release();
  if (SUCCEEDED(hr) && reader) hr = reader->Reset();
  if (FAILED(hr) || !reader) {
    if (reader) reader->Release();
    return FAILED(hr) ? hr : kPdfInternalError;
  }
  // First pass: count, keeping up to kStreamMemoryLimit bytes. The rest is skipped, which a reader of
  // stored bytes does without reading them: long data are then read once, by the second pass.
  buffer.count = 0;
  uint64_t total = 0;
  uint8_t piece[4096];
  for (;;) {
    if (total == buffer.count && buffer.count < kStreamMemoryLimit) {
      if (!buffer.GrowBy(kStreamPiece)) {
        reader->Release();
        return kSaveOutOfMemory;
      }
      uint32_t read = 0;
      hr = reader->Read(buffer.items + buffer.count, kStreamPiece, &read);
      buffer.count += read;
      total += read;
    } else {
      uint64_t skipped = 0;
      hr = reader->Skip(kSkipStep, &skipped);
      total += skipped;
    }
    if (hr == kFilterEndOfData) break;
    if (FAILED(hr)) {
      reader->Release();
      return hr;
    }
  }
  PdfObject* length = total <= INT32_MAX ? PdfObject::NewInteger(static_cast<int32_t>(total))
                                         : PdfObject::NewInt64(static_cast<int64_t>(total));
  if (!length || !dictionary->SetEntryTake(PdfAtoms::Length, length)) {
    reader->Release();
    return kSaveOutOfMemory;
  }
  hr = serializer.WriteObject(dictionary.Get(), false);
  if (SUCCEEDED(hr)) hr = serializer.WriteRaw("\nstream\n", 8);
  if (SUCCEEDED(hr) && dataStart) *dataStart = serializer.Target()->GetPosition();
  if (SUCCEEDED(hr) && total == buffer.count) {
    hr = serializer.WriteRaw(buffer.items, buffer.count);
  } else if (SUCCEEDED(hr)) {
    // Second pass for long data: the same bytes again, exactly as many as counted.
    hr = reader->Reset();
    uint64_t written = 0;
    while (SUCCEEDED(hr)) {
      uint32_t read = 0;
      hr = reader->Read(piece, sizeof piece, &read);
      if (read > total - written) read = static_cast<uint32_t>(total - written);
      // The write's own failure is the answer (a full disk says so).
      if (read)
        if (const HRESULT wrote = serializer.WriteRaw(piece, read); FAILED(wrote)) hr = wrote;
      written += read;
      if (hr == kFilterEndOfData) {
        hr = written == total ? S_OK : kPdfInternalError;
        break;
      }
    }
  }
  reader->Release();
  if (SUCCEEDED(hr)) hr = serializer.WriteRaw("\nendstream", 10);
  return hr;
}

void StepProgress::Start(uint32_t count, uint32_t every) {
  total = count;
  position = 0;
  step = threshold = every;
  if (callback && step != 0) callback(1, total, userData, 0);
}

int32_t StepProgress::Advance(uint32_t n) {
  if (!callback || step == 0) return 1;
  position = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{position} + n, total));
  if (position < threshold) return 1;
  if (position < total) {
    // The next multiple of the step past the position: one not below it would be the position itself
    // once it lands on a multiple, and every later advance would call back.
    threshold = static_cast<uint32_t>(std::min<uint64_t>((uint64_t{position} / step + 1) * step, total));
  } else if (total != UINT32_MAX) {
    // The end is reported once, even when an advance jumps onto it.
    threshold = total + 1;
  }
  return callback(2, position, userData, total);
}

void StepProgress::Finish(uint32_t flag) {
  if (callback && step != 0) callback(3, position, userData, flag);
}

namespace {

// Advances the sink by units at once (at most to its total) and answers whether to go on.
HRESULT AdvanceProgress(WriterProgress* p, uint64_t units) {
  if (!p || !p->callback) return S_OK;
  p->done = std::min(p->total, p->done + std::min(units, p->total));
  p->phase = 2;
  return p->callback(&p->phase) ? S_OK : kSaveCancelled;
}

class SaveRun {
 public:
  SaveRun(PdfWriter& writer, PdfDocument* document, const SaveOptions& options)
      : writer_(writer), document_(document), options_(options) {}
  ~SaveRun() {
    if (signature_) signature_->Release();
    delete memberText_;
    if (encryptReference_) encryptReference_->Release();
    if (sharedNull_) sharedNull_->Release();
  }

  // Writes the whole file into target from its current position.
  HRESULT Run(io::IoStream* target, bool* destinationTouched);
  // The progress units the copy of the source reports in all (its started megabytes).
  void SetCopyUnits(uint64_t units) { copyUnits_ = units; }
  // After Run: the document continues on output, which holds what Run wrote from position 0.
  HRESULT Rebind(io::IoStream* output);

 private:
  static HRESULT ReferenceThunk(PdfObject* object, ReferenceTarget* target, void* user) {
    return static_cast<SaveRun*>(user)->Reference(object, target);
  }
  static HRESULT StreamThunk(PdfObject* stream, void* user) { return static_cast<SaveRun*>(user)->WriteStream(stream); }

  HRESULT Reference(PdfObject* object, ReferenceTarget* target);
  HRESULT Assign(uint32_t oldNumber, ReferenceTarget* target);
  // The index of a source number in oldNumbers_; its count when the number is not there.
  uint32_t FindOldNumber(uint32_t oldNumber) const;
  HRESULT WalkReferences(PdfObject* value, uint32_t depth);
  HRESULT ProcessQueue();
  // The number of an object this save makes (an object stream, the cross-reference stream).
  HRESULT TakeNumber(uint32_t* number);
  HRESULT CollectIncrementalObjects();
  HRESULT WriteIndirect(PdfObject* object, uint32_t number, uint16_t generation);
  HRESULT LoadForWrite(PdfObject* object, PdfObject** body);
  HRESULT BeginObject(uint32_t number, uint16_t generation, int64_t* offset);
  HRESULT WriteEncryptDictionary();
  // Gives an encrypted output's trailer an ID when it has none.
  HRESULT EnsureFileId(PdfObject* trailer);
  // The cross-reference row of an object written at offset (an in-use entry).
  HRESULT AddEntry(uint32_t number, uint16_t generation, int64_t offset);
  HRESULT AddMember(PdfObject* body, uint32_t number);
  HRESULT FlushObjectStream();
  HRESULT WriteStream(PdfObject* stream);
  HRESULT CopySource(io::IoStream* target);
  HRESULT WriteTail(io::IoStream* target, PdfObject* trailer);
  // Whether the save ends with a producer stamp on target.
  bool WritesStamp(io::IoStream* target) const {
    return writer_.stampMode == 1 || (writer_.stampMode == 2 && (target->GetAccessMode() & io::kAccessRead));
  }
  // The signature dictionary a signing hook asks for gets the role that keeps it out of object streams
  // and its Contents unencrypted.
  void PrepareSignature();
  // Where the signature's values lie in target.
  HRESULT LocateSignature(io::IoStream* target, PdfDocument::SignatureValueRanges& ranges);
  HRESULT Step();
  // kSaveDamagedSource unless the trailer's Root names an object this save writes.
  HRESULT CheckRoot(PdfObject* trailer);
  int64_t Position() const { return out_->GetPosition() - base_; }

  PdfWriter& writer_;
  PdfDocument* document_;
  SaveOptions options_;
  PdfSerializer serializer_;
  io::IoStream* out_ = nullptr;
  int64_t base_ = 0;
  bool incremental_ = false;
  bool useXrefStream_ = false;
  bool useObjectStreams_ = false;
  bool needNewline_ = false;
  bool needBinaryComment_ = false;
  uint32_t fileMaxNumber_ = 0;
  // The next number to give; in an update it starts above every number in use.
  uint32_t nextNumber_ = 1;
  // Full save: the source's numbers in ascending order, each one's new number (0: not reached yet), and
  // the queue of indices still to write, breadth first.
  QKArray<uint32_t> oldNumbers_;
  QKArray<uint32_t> newNumbers_;
  QKArray<uint32_t> queue_;
  uint32_t queueHead_ = 0;
  // Where ProcessQueue asks for the next batch of objects ahead.
  uint32_t prefetchNext_ = 0;
  QKArray<WrittenEntry> entries_;
  // The object stream being filled.
  io::MappedMemoryStream* memberText_ = nullptr;
  uint32_t objectStreamNumber_ = 0;
  uint32_t memberCount_ = 0;
  uint32_t memberNumbers_[kMaxMembers] = {};
  int64_t memberOffsets_[kMaxMembers] = {};
  ByteBuffer streamBuffer_;
  ByteBuffer packed_;
  ByteBuffer ciphered_;
  PdfObject* sharedNull_ = nullptr;
  // The handler that encrypts the output, or null; the number and role of the object being written,
  // which its stream's key depends on.
  ISecurityHandler* security_ = nullptr;
  StreamCryptParams current_;
  // Full save: the trailer's reference to the new Encrypt dictionary and its number.
  PdfObject* encryptReference_ = nullptr;
  uint32_t encryptNumber_ = 0;
  // The document's number of the catalog's metadata stream, which EncryptMetadata may leave in the clear.
  uint32_t metadataNumber_ = 0;
  // What the tail wrote: the trailer and where the cross-reference data start.
  PdfObjectPtr writtenTrailer_;
  int64_t xrefOffset_ = 0;
  uint32_t writtenVersion_ = 0;
  // Signing: the signature dictionary, and its number and offset (from base_) when this save wrote it.
  bool signing_ = false;
  PdfObject* signature_ = nullptr;
  uint32_t signatureNumber_ = 0;
  int64_t signatureOffset_ = -1;
  // Incremental: where the copy of the source starts in the output.
  int64_t sourceStart_ = 0;
  uint64_t copyUnits_ = 0;
  // Incremental with a stamp, the copy at the output's start: the copied bytes hashed from the source.
  bool hashSource_ = false;
  StampPrefix stampPrefix_;
};

HRESULT SaveRun::Rebind(io::IoStream* output) {
  SavedFileLayout saved;
  saved.output = output;
  saved.incremental = incremental_;
  saved.entries = &entries_;
  saved.base = base_;
  saved.xrefOffset = xrefOffset_;
  saved.trailer = writtenTrailer_.Get();
  saved.xrefStream = useXrefStream_;
  saved.objectStreams = useObjectStreams_;
  saved.version = writtenVersion_;
  saved.oldNumbers = &oldNumbers_;
  saved.newNumbers = &newNumbers_;
  saved.security = security_;
  saved.keepUnwritten = options_.keepUnwritten || options_.keepNumbers;
  saved.keepNumbers = options_.keepNumbers;
  saved.discardHook = writer_.discardHook;
  if (entries_.count > 0 && !saved.trailer) return kPdfInternalError;
  return document_->ContinueOnSavedFile(saved);
}

HRESULT SaveRun::Step() { return AdvanceProgress(writer_.progress, 1); }

HRESULT SaveRun::CheckRoot(PdfObject* trailer) {
  PdfObject* root = trailer->FindEntry(PdfAtoms::Root);
  if (!root || !root->IsIndirectObject()) return kSaveDamagedSource;
  ReferenceTarget target;
  if (HRESULT hr = Reference(root, &target); FAILED(hr)) return hr;
  return target.number ? S_OK : kSaveDamagedSource;
}

HRESULT SaveRun::Reference(PdfObject* object, ReferenceTarget* target) {
  if (object == encryptReference_) {
    target->number = encryptNumber_;
    return S_OK;
  }
  const auto number = static_cast<uint32_t>(object->ObjectNumber());
  if (!incremental_) return Assign(number, target);
  // Numbers stay: the reference names the newest entry; a free or missing one reads as null.
  XrefRecord* e = number ? FindEntryInChain(document_->Head(), number) : nullptr;
  if (!e || e->type == kXrefFree) return S_OK;
  target->number = number;
  target->generation = e->type == kXrefCompressed ? 0 : e->generation;
  return S_OK;
}

uint32_t SaveRun::FindOldNumber(uint32_t oldNumber) const {
  const uint32_t count = oldNumbers_.count;
  if (count == 0 || oldNumber == 0) return count;
  // Numbers mostly run without gaps: where the first or the last number places it is tried first, before
  // a search over millions of numbers.
  const uint32_t* numbers = oldNumbers_.items;
  const uint32_t fromFirst = oldNumber - numbers[0];
  if (oldNumber >= numbers[0] && fromFirst < count && numbers[fromFirst] == oldNumber) return fromFirst;
  const uint32_t fromLast = numbers[count - 1] - oldNumber;
  if (oldNumber <= numbers[count - 1] && fromLast < count && numbers[count - 1 - fromLast] == oldNumber)
    return count - 1 - fromLast;
  const uint32_t* found = std::lower_bound(oldNumbers_.begin(), oldNumbers_.end(), oldNumber);
  return found != oldNumbers_.end() && *found == oldNumber ? static_cast<uint32_t>(found - oldNumbers_.begin())
                                                           : count;
}

HRESULT SaveRun::Assign(uint32_t oldNumber, ReferenceTarget* target) {
  const uint32_t index = FindOldNumber(oldNumber);
  if (index == oldNumbers_.count) return S_OK;  // null
  if (newNumbers_[index] == 0) {
    newNumbers_[index] = options_.keepNumbers ? oldNumber : nextNumber_++;
    if (!queue_.Add(index)) return kSaveOutOfMemory;
  }
  target->number = newNumbers_[index];
  target->generation = 0;
  return S_OK;
}

HRESULT SaveRun::WalkReferences(PdfObject* value, uint32_t depth) {
  if (!value || depth > 2048) return S_OK;
  if (value->IsIndirectObject()) {
    ReferenceTarget ignored;
    return Reference(value, &ignored);
  }
  if (PdfArrayData* a = value->ArrayData()) {
    for (PdfObject* item : *a)
      if (HRESULT hr = WalkReferences(item, depth + 1); FAILED(hr)) return hr;
  } else if (PdfDictData* d = value->DictData()) {
    for (uint32_t i = 0; i < d->entries.count; ++i)
      if (HRESULT hr = WalkReferences(d->entries.items[i].value, depth + 1); FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT SaveRun::LoadForWrite(PdfObject* object, PdfObject** body) {
  *body = object;
  ObjectHolder* holder = object->Holder();
  const HRESULT hr = holder ? holder->Load() : S_OK;
  if (FAILED(hr) && !IsSkippableLoadFailure(hr)) return hr;
  if (FAILED(hr) || object->IsNotLoaded()) {
    if (!sharedNull_ && !(sharedNull_ = PdfObject::NewNull())) return kSaveOutOfMemory;
    *body = sharedNull_;
  }
  return S_OK;
}

HRESULT SaveRun::BeginObject(uint32_t number, uint16_t generation, int64_t* offset) {
  // An update starts on a line of its own, with the high-byte comment.
  if (needNewline_) {
    if (HRESULT hr = serializer_.WriteRaw("\n", 1); FAILED(hr)) return hr;
    needNewline_ = false;
  }
  if (needBinaryComment_) {
    if (HRESULT hr = serializer_.WriteRaw(kBinaryComment, sizeof kBinaryComment); FAILED(hr)) return hr;
    needBinaryComment_ = false;
  }
  *offset = Position();
  // Formatted by hand: a save of millions of tiny objects spends much of its time here.
  char head[40];
  char* at = std::to_chars(head, head + 12, number).ptr;
  *at++ = ' ';
  at = std::to_chars(at, at + 12, static_cast<uint32_t>(generation)).ptr;
  std::memcpy(at, " obj\n", 5);
  at += 5;
  return serializer_.WriteRaw(head, static_cast<size_t>(at - head));
}

HRESULT SaveRun::WriteEncryptDictionary() {
  PdfObjectPtr dictionary(PdfObject::NewDictionary());
  if (!dictionary) return kSaveOutOfMemory;
  if (HRESULT hr = security_->WriteEncryptDict(nullptr, dictionary.Get()); FAILED(hr)) return hr;
  if (dictionary->DictData()->entries.count == 0) return S_OK;
  // Its number comes right after those the trailer reached; its strings are never encrypted.
  encryptNumber_ = nextNumber_++;
  encryptReference_ = PdfObject::NewReference(static_cast<int32_t>(encryptNumber_), 0);
  if (!encryptReference_) return kSaveOutOfMemory;
  int64_t offset = 0;
  HRESULT hr = BeginObject(encryptNumber_, 0, &offset);
  if (SUCCEEDED(hr)) hr = serializer_.WriteObject(dictionary.Get(), false);
  if (SUCCEEDED(hr)) hr = serializer_.WriteRaw("\nendobj\n", 8);
  return SUCCEEDED(hr) ? AddEntry(encryptNumber_, 0, offset) : hr;
}

// Readers of an encrypted file need its ID: below R 5 the key is derived from its first element. One
// lost with the source's table is made anew, its first element what the key was derived from when the
// file was read without one (nothing); from R 5 on the key does not depend on it, and both are fresh.
HRESULT SaveRun::EnsureFileId(PdfObject* trailer) {
  PdfObject* id = trailer->FindEntry(PdfAtoms::ID);
  if (id && id->Loaded() && id->RawType() == kPdfArray && id->ArrayCount() > 0 && id->ItemAt(0)->AsString())
    return S_OK;
  StandardSecurityHandler* standard = StandardSecurityHandler::From(security_);
  if (!standard) return S_OK;
  const bool keyedOnId = standard->Params().revision < 5;
  standard->Release();
  uint8_t fresh[16];
  if (!crypto::RandomBytes(fresh, sizeof fresh)) return kPdfInternalError;
  PdfObjectPtr array(PdfObject::NewArray(2));
  PdfObjectPtr first(PdfObject::NewString(fresh, keyedOnId ? 0 : sizeof fresh, 0));
  PdfObjectPtr second(PdfObject::NewString(fresh, sizeof fresh, 0));
  if (!array || !first || !second || !array->AppendItem(first.Get()) || !array->AppendItem(second.Get()) ||
      !trailer->SetEntry(array.Get(), PdfAtoms::ID))
    return kSaveOutOfMemory;
  return S_OK;
}

HRESULT SaveRun::AddEntry(uint32_t number, uint16_t generation, int64_t offset) {
  WrittenEntry e;
  e.number = number;
  e.type = 1;
  e.generation = generation;
  e.offset = offset;
  return entries_.Add(e) ? S_OK : kSaveOutOfMemory;
}

HRESULT SaveRun::WriteIndirect(PdfObject* object, uint32_t number, uint16_t generation) {
  ObjectHolder* holder = object->Holder();
  // Loaded here and unchanged: a change it shows after the load is the correction its reading made,
  // which the next reading makes again.
  const bool readHere = holder && object->IsNotLoaded() && !holder->IsModified();
  PdfObject* body = nullptr;
  if (HRESULT hr = LoadForWrite(object, &body); FAILED(hr)) return hr;
  HRESULT hr;
  if (useObjectStreams_ && generation == 0 && object->ObjectClass() == 0 && body->RawType() != kPdfStream) {
    hr = AddMember(body, number);
  } else {
    current_ = StreamCryptParams{};
    current_.objectNumber = number;
    current_.generation = generation;
    current_.objectClass = object->ObjectClass();
    // A full save writes an Encrypt dictionary of its own: the source's, reached from some object and
    // written as an ordinary one, is encrypted like one, since readers of the output decrypt it.
    if (!incremental_ && current_.objectClass == kClassEncryptDictionary) current_.objectClass = 0;
    if (current_.objectClass == 0 && metadataNumber_ && static_cast<uint32_t>(object->ObjectNumber()) == metadataNumber_)
      current_.objectClass = kClassMetadata;
    IStringCipher* strings = nullptr;
    int64_t offset = 0;
    hr = security_ ? GetObjectStringEncryptor(security_, number, generation, current_.objectClass, body, &strings)
                   : S_OK;
    serializer_.SetStringCipher(strings);
    if (SUCCEEDED(hr)) hr = BeginObject(number, generation, &offset);
    if (SUCCEEDED(hr)) hr = serializer_.WriteObject(body, false);
    if (SUCCEEDED(hr)) hr = serializer_.WriteRaw("\nendobj\n", 8);
    serializer_.SetStringCipher(nullptr);
    if (strings) strings->Release();
    if (SUCCEEDED(hr)) hr = AddEntry(number, generation, offset);
    if (SUCCEEDED(hr) && object == signature_) {
      signatureNumber_ = number;
      signatureOffset_ = offset;
    }
  }
  // Objects loaded only to be written do not stay in memory, nor do the holders this leaves idle.
  if (SUCCEEDED(hr) && body == object) UnloadDroppingHolders(holder, readHere);
  if (SUCCEEDED(hr)) hr = Step();
  return hr;
}

HRESULT SaveRun::AddMember(PdfObject* body, uint32_t number) {
  if (objectStreamNumber_ && memberCount_ == kMaxMembers)
    if (HRESULT hr = FlushObjectStream(); FAILED(hr)) return hr;
  if (!memberText_) {
    memberText_ = new io::MappedMemoryStream;
    if (!memberText_) return kSaveOutOfMemory;
    if (io::Status s = memberText_->Open(document_->GetTempFolder(), u"w5o", kMemberTextLimit); io::Failed(s))
      return s == io::kOutOfMemory ? kSaveOutOfMemory : s;
  }
  if (!objectStreamNumber_) {
    if (HRESULT hr = TakeNumber(&objectStreamNumber_); FAILED(hr)) return hr;
    memberCount_ = 0;
    if (io::Failed(memberText_->Seek(io::kSeekSet, 0))) return kPdfInternalError;
  }
  WrittenEntry e;
  e.number = number;
  e.type = 2;
  e.generation = static_cast<uint16_t>(memberCount_);
  e.offset = objectStreamNumber_;
  if (!entries_.Add(e)) return kSaveOutOfMemory;
  memberNumbers_[memberCount_] = number;
  memberOffsets_[memberCount_] = memberText_->GetPosition();
  ++memberCount_;
  serializer_.SetTarget(memberText_);
  HRESULT hr = serializer_.WriteObject(body, false);
  if (SUCCEEDED(hr)) hr = serializer_.WriteRaw("\n", 1);
  serializer_.SetTarget(out_);
  return hr;
}

HRESULT SaveRun::FlushObjectStream() {
  if (!objectStreamNumber_) return S_OK;
  const uint32_t number = objectStreamNumber_;
  objectStreamNumber_ = 0;
  const int64_t textLength = memberText_->GetPosition();
  if (textLength <= 0) return kPdfInternalError;
  // The header of number/offset pairs, then the members' text.
  streamBuffer_.count = 0;
  char pair[48];
  for (uint32_t i = 0; i < memberCount_; ++i) {
    const int n = std::snprintf(pair, sizeof pair, "%u %lld\n", memberNumbers_[i], static_cast<long long>(memberOffsets_[i]));
    if (!streamBuffer_.Append(pair, static_cast<uint32_t>(n))) return kSaveOutOfMemory;
  }
  const uint32_t first = streamBuffer_.count;
  if (textLength > INT32_MAX || !streamBuffer_.GrowBy(static_cast<uint32_t>(textLength))) return kSaveOutOfMemory;
  int64_t got = 0;
  if (io::Status s = memberText_->ReadAt(streamBuffer_.items + first, textLength, io::kSeekSet, 0, got);
      io::Failed(s) || got != textLength)
    return io::Failed(s) ? s : kPdfInternalError;
  streamBuffer_.count += static_cast<uint32_t>(textLength);
  const HRESULT packing = DeflateBytes(streamBuffer_.items, streamBuffer_.count, packed_);
  if (FAILED(packing)) return packing;
  const bool deflated = packing == S_OK;
  const ByteBuffer* data = deflated ? &packed_ : &streamBuffer_;

  PdfObjectPtr dictionary(PdfObject::NewDictionary());
  if (!dictionary || !dictionary->SetNameEntry(PdfAtoms::Type, PdfAtoms::ObjStm) ||
      !dictionary->SetIntegerEntry(PdfAtoms::N, static_cast<int32_t>(memberCount_)) ||
      !dictionary->SetIntegerEntry(PdfAtoms::First, static_cast<int32_t>(first)) ||
      (deflated && !dictionary->SetNameEntry(PdfAtoms::Filter, PdfAtoms::FlateDecode)))
    return kSaveOutOfMemory;
  if (security_) {
    // Members are not encrypted one by one: the object stream is, as a whole.
    StreamCryptParams params;
    params.objectNumber = number;
    params.objectClass = kObjectStreamClass;
    IStreamCipher* cipher = nullptr;
    HRESULT hr = PrepareStreamEncryption(security_, params, dictionary.Get(), &cipher);
    if (SUCCEEDED(hr) && cipher) hr = CipherBytes(cipher, data->items, data->count, ciphered_);
    if (cipher) {
      cipher->Release();
      data = &ciphered_;
    }
    if (FAILED(hr)) return hr;
  }
  if (!dictionary->SetIntegerEntry(PdfAtoms::Length, static_cast<int32_t>(data->count))) return kSaveOutOfMemory;
  int64_t offset = 0;
  HRESULT hr = BeginObject(number, 0, &offset);
  if (SUCCEEDED(hr)) hr = serializer_.WriteObject(dictionary.Get(), false);
  if (SUCCEEDED(hr)) hr = serializer_.WriteRaw("\nstream\n", 8);
  if (SUCCEEDED(hr)) hr = serializer_.WriteRaw(data->items, data->count);
  if (SUCCEEDED(hr)) hr = serializer_.WriteRaw("\nendstream\nendobj\n", 18);
  if (SUCCEEDED(hr)) hr = AddEntry(number, 0, offset);
  memberCount_ = 0;
  return hr;
}

HRESULT SaveRun::WriteStream(PdfObject* stream) {
  return WriteStreamObject(serializer_, security_, current_, stream, streamBuffer_, nullptr);
}

HRESULT SaveRun::ProcessQueue() {
  while (queueHead_ < queue_.count) {
    // The queue follows references, which may lead anywhere in the file: the objects a batch ahead are
    // asked for a batch at a time, so that their texts are at hand when their turns come.
    if (queueHead_ >= prefetchNext_) {
      uint32_t numbers[PdfDocument::kPrefetchMost];
      uint32_t n = 0;
      for (uint32_t at = queueHead_ + kPrefetchAhead; at < queue_.count && n < kPrefetchAhead; ++at)
        numbers[n++] = oldNumbers_[queue_[at]];
      document_->PrefetchObjects(numbers, n);
      prefetchNext_ = queueHead_ + kPrefetchAhead;
    }
    const uint32_t index = queue_[queueHead_++];
    PdfObjectPtr object(document_->GetObject(oldNumbers_[index]));
    if (!object) return kSaveOutOfMemory;
    if (HRESULT hr = WriteIndirect(object.Get(), newNumbers_[index], 0); FAILED(hr)) return hr;
    // Written: its holder goes too unless someone else holds the object (it is made again when asked for).
    ObjectHolder* holder = object->Holder();
    object.Reset();
    DropIdleHolder(holder);
  }
  return S_OK;
}

HRESULT SaveRun::TakeNumber(uint32_t* number) {
  if (!incremental_) {
    *number = nextNumber_++;
    return S_OK;
  }
  // An update's new objects stay clear of every number a reference in the file names.
  if (HRESULT hr = document_->FreshObjectNumber(nextNumber_, number); FAILED(hr)) return hr;
  nextNumber_ = *number + 1;
  return S_OK;
}

HRESULT SaveRun::CollectIncrementalObjects() {
  // What changed since the newest file section: every object of an in-memory section and every
  // modified holder. They keep their numbers and generations.
  for (uint32_t number : oldNumbers_) {
    XrefRecord* e = FindEntryInChain(document_->Head(), number);
    if (!e || e->type == kXrefFree) continue;
    const bool fresh = e->section && e->section->kind == XrefSection::kInMemory;
    if (!fresh && !(e->holder && e->holder->IsModified())) continue;
    PdfObjectPtr object(document_->GetObject(number));
    if (!object) return kSaveOutOfMemory;
    // A member of an object stream has its index as generation; written on its own it is generation 0.
    const uint16_t generation = e->type == kXrefCompressed ? 0 : e->generation;
    if (HRESULT hr = WriteIndirect(object.Get(), number, generation); FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT SaveRun::CopySource(io::IoStream* target) {
  io::IoStream* source = document_->SourceStream();
  // A source stream that closed itself (its file changed under a read) answers size 0: the update would
  // stand alone.
  if (!source || !source->IsOpen()) return io::kReadFailed;
  const int64_t size = source->GetSize();
  const int64_t remembered = source->GetPosition();
  HRESULT hr = S_OK;
  // One progress unit per this many bytes, so that the whole copy reports at most copyUnits_.
  const uint64_t unitBytes = copyUnits_ ? (static_cast<uint64_t>(size) + copyUnits_ - 1) / copyUnits_ : 0;
  uint64_t reported = 0;
  // The stamp's digest starts with these bytes: hashed from the source, the copy is never read back.
  uint8_t* hashBuffer = hashSource_ ? static_cast<uint8_t*>(qk_malloc(kHashPiece)) : nullptr;
  struct Freed {
    uint8_t* p;
    ~Freed() { qk_free(p); }
  } freed{hashBuffer};
  stampPrefix_.hash.Init();
  stampPrefix_.end = 0;
  // The stream copies: between two files the system moves the bytes, which never pass through here.
  for (int64_t at = 0; at < size && SUCCEEDED(hr);) {
    const int64_t want = std::min(kCopyPiece, size - at);
    int64_t copied = 0;
    const io::Status s = target->CopyFrom(source, io::kSeekSet, at, want, copied);
    if (io::Failed(s) || copied != want) hr = io::Failed(s) ? s : kSaveShortWrite;
    for (int64_t from = at; hashBuffer && SUCCEEDED(hr) && from < at + want;) {
      const int64_t piece = std::min<int64_t>(kHashPiece, at + want - from);
      int64_t read = 0;
      const io::Status r = source->ReadAt(hashBuffer, piece, io::kSeekSet, from, read);
      if (io::Failed(r) || read != piece) {
        // Left to the stamp, which reads the copy back.
        qk_free(hashBuffer);
        hashBuffer = freed.p = nullptr;
        stampPrefix_.end = 0;
        break;
      }
      stampPrefix_.hash.Update(hashBuffer, static_cast<size_t>(read));
      from += read;
      stampPrefix_.end = from;
    }
    at += want;
    if (SUCCEEDED(hr) && unitBytes) {
      const uint64_t units = static_cast<uint64_t>(at) / unitBytes;
      if (units > reported) hr = AdvanceProgress(writer_.progress, units - reported);
      reported = units;
    }
  }
  if (SUCCEEDED(hr) && size > 0) {
    int64_t read = 0;
    uint8_t last = 0;
    const io::Status r = source->ReadAt(&last, 1, io::kSeekSet, size - 1, read);
    if (io::Failed(r) || read != 1) hr = io::Failed(r) ? r : kSaveShortWrite;
    needNewline_ = last != '\n';
  }
  source->Seek(io::kSeekSet, remembered);
  return hr;
}

HRESULT SaveRun::WriteTail(io::IoStream* target, PdfObject* trailer) {
  WrittenEntry zero;
  zero.generation = 65535;
  if (!incremental_ && !entries_.Add(zero)) return kSaveOutOfMemory;
  if (!incremental_ && options_.keepNumbers) {
    // Numbers of the source that this save leaves unused become free entries.
    SortWrittenEntries(entries_);
    const uint32_t used = entries_.count;
    for (uint32_t n = 1, i = 0; n < nextNumber_; ++n) {
      while (i < used && entries_[i].number < n) ++i;
      if (i < used && entries_[i].number == n) continue;
      WrittenEntry e;
      e.number = n;
      e.generation = 65535;
      if (!entries_.Add(e)) return kSaveOutOfMemory;
    }
  }
  SortWrittenEntries(entries_);
  if (incremental_) {
    const XrefSection* newest = nullptr;
    for (XrefSection* s = document_->Head(); s && !newest; s = s->older)
      if (s->kind == XrefSection::kFromFile && s->fileOffset != XrefSection::kNoFileOffset) newest = s;
    // The source's offsets count from its header, which the copy keeps at the same distance from its start.
    const int64_t previous = newest ? newest->fileOffset - (base_ - sourceStart_) : 0;
    PdfObject* prev = previous <= INT32_MAX ? PdfObject::NewInteger(static_cast<int32_t>(previous)) : PdfObject::NewInt64(previous);
    if (!prev || !trailer->SetEntryTake(PdfAtoms::Prev, prev)) return kSaveOutOfMemory;
  }
  MarkStringsHex(trailer, 0);
  const int64_t xrefOffset = Position();
  xrefOffset_ = xrefOffset;
  trailer->AddRef();
  writtenTrailer_.Reset(trailer);
  HRESULT hr;
  if (useXrefStream_) {
    uint32_t number = 0;
    hr = TakeNumber(&number);
    if (SUCCEEDED(hr)) hr = WriteXrefStream(serializer_, entries_, trailer, xrefOffset, number);
  } else {
    PdfObject* size = PdfObject::NewInteger(static_cast<int32_t>(nextNumber_));
    if (!size || !trailer->SetEntryTake(PdfAtoms::Size, size)) return kSaveOutOfMemory;
    hr = WriteXrefTable(serializer_, entries_);
    if (SUCCEEDED(hr)) hr = serializer_.WriteRaw("trailer\n", 8);
    if (SUCCEEDED(hr)) hr = serializer_.WriteObject(trailer, false);
  }
  if (SUCCEEDED(hr)) hr = serializer_.WriteRaw("\n", 1);
  // Everything else goes to the target itself: the stamp reads the file back.
  if (SUCCEEDED(hr) && out_ != target) {
    const io::Status s = static_cast<io::WriteBufferStream*>(out_)->Flush();
    if (io::Failed(s)) hr = s;
  }
  char tail[64];
  const int tailLength = std::snprintf(tail, sizeof tail, "startxref\n%lld\n%%%%EOF\n", static_cast<long long>(xrefOffset));
  const bool stamp = WritesStamp(target);
  PdfDocument::SignatureValueRanges signature;
  if (SUCCEEDED(hr) && signing_) hr = LocateSignature(target, signature);
  if (SUCCEEDED(hr) && stamp) {
    const uint64_t now = writer_.clock ? writer_.clock() : QKDateTime::Now().value;
    int64_t holeStart = -1, holeEnd = -1;
    if (signing_) {
      holeStart = std::min(signature.contentsStart, signature.byteRangeStart);
      holeEnd = std::max(signature.contentsEnd, signature.byteRangeEnd);
    }
    hr = WriteSaveStamp(target, writer_.producerVersion, now, tail, static_cast<size_t>(tailLength), holeStart, holeEnd,
                        stampPrefix_.end > 0 ? &stampPrefix_ : nullptr);
  }
  if (SUCCEEDED(hr)) {
    int64_t written = 0;
    const io::Status s = target->Write(tail, tailLength, written);
    if (io::Failed(s) || written != tailLength) hr = io::Failed(s) ? s : kSaveShortWrite;
  }
  if (SUCCEEDED(hr)) hr = Step();
  // A longer file that the output held before ends here.
  if (SUCCEEDED(hr) && target->GetPosition() >= 0) {
    const io::Status s = target->SetSize(target->GetPosition());
    if (io::Failed(s) && s != io::kUnsupportedOperation) hr = s;
  }
  if (SUCCEEDED(hr) && signing_) {
    SigningHook* hook = writer_.signingHook;
    hook->output = target;
    hook->contentsStart = signature.contentsStart;
    hook->contentsEnd = signature.contentsEnd;
    hook->byteRangeStart = signature.byteRangeStart;
    hook->byteRangeEnd = signature.byteRangeEnd;
    hr = hook->callback ? hook->callback(hook) : S_OK;
    hook->output = nullptr;
    if (SUCCEEDED(hr)) Step();  // signed: a cancel comes too late to matter
  }
  return hr;
}

void SaveRun::PrepareSignature() {
  const SigningHook* hook = writer_.signingHook;
  signing_ = hook && hook->request;
  signature_ = signing_ ? hook->request->signature : nullptr;
  // Held while the save runs: its values are located after it was written, and its holder must stay.
  if (signature_) signature_->AddRef();
  ObjectHolder* holder = signature_ && signature_->IsIndirectObject() ? signature_->Holder() : nullptr;
  auto* entry = holder ? static_cast<XrefRecord*>(holder->entry) : nullptr;
  if (entry && entry->document == document_ && (entry->flags & 0x0F) == 0) entry->flags |= kClassSignature;
}

HRESULT SaveRun::LocateSignature(io::IoStream* target, PdfDocument::SignatureValueRanges& ranges) {
  ObjectHolder* holder = signature_ && signature_->IsIndirectObject() ? signature_->Holder() : nullptr;
  if (!holder || !holder->entry || holder->entry->document != document_) return kPdfInvalidArgument;
  uint32_t number = signatureNumber_;
  int64_t offset = signatureOffset_ < 0 ? -1 : base_ + signatureOffset_;
  if (offset < 0 && incremental_) {
    // Unchanged since the file was read: it lies in the copy of the source.
    const auto* entry = static_cast<const XrefRecord*>(holder->entry);
    if (entry->type == kXrefInUse && entry->section && entry->section->kind == XrefSection::kFromFile) {
      number = entry->Number();
      offset = sourceStart_ + entry->offset;
    }
  }
  // Not written where its values can be found (unreachable, or a member of an object stream).
  if (offset < 0) return kPdfInvalidArgument;
  return document_->LocateSignatureValues(number, offset, target, ranges);
}

HRESULT SaveRun::Run(io::IoStream* target, bool* destinationTouched) {
  incremental_ = options_.incremental != 0;
  security_ = writer_.securityHandler;
  if (security_) {
    // A document that was not encrypted has not marked its metadata stream.
    PdfObject* catalog = nullptr;
    if (SUCCEEDED(document_->GetCatalog(false, &catalog)) && catalog) {
      PdfObject* metadata = catalog->FindEntry(PdfAtoms::Metadata);
      if (metadata && (metadata->IsIndirectObject() || metadata->RawType() == kPdfReference) &&
          metadata->ObjectNumber() > 0)
        metadataNumber_ = static_cast<uint32_t>(metadata->ObjectNumber());
      catalog->Release();
    }
  }
  uint32_t version = writer_.version < 0x1000 ? writer_.version + 0x10000 : writer_.version;
  writtenVersion_ = version;
  const uint32_t structure = document_->StructureFlags();
  const bool streamAllowed = writer_.useXrefStream && version > 0x10004;
  if (incremental_) {
    // An update keeps the source's kind of cross-reference data.
    useXrefStream_ = streamAllowed ? !(structure & (kStructureClassicTable | kStructureXrefStm))
                                   : !(structure & kStructureClassicTable);
  } else {
    useXrefStream_ = streamAllowed;
  }
  useObjectStreams_ = writer_.useObjectStreams && useXrefStream_;
  serializer_.SetReferenceCallback(&SaveRun::ReferenceThunk, this);
  serializer_.SetStreamCallback(&SaveRun::StreamThunk, this);
  if (!document_->ListObjectNumbers(oldNumbers_)) return kSaveOutOfMemory;
  fileMaxNumber_ = document_->GetMaxObjectNumber();
  PrepareSignature();

  // Small writes reach a file through one buffer.
  io::WriteBufferStream* buffer = nullptr;
  const int32_t kind = target->GetBaseKind();
  if (kind != io::kStreamMemory && kind != io::kStreamGrowableMemory) {
    buffer = new io::WriteBufferStream(target);
    if (!buffer || io::Failed(buffer->SetBufferSize(kWriteBuffer))) {
      delete buffer;
      return static_cast<HRESULT>(0xC20203E8u);
    }
  }
  out_ = buffer ? static_cast<io::IoStream*>(buffer) : target;
  serializer_.SetTarget(out_);
  if (destinationTouched) *destinationTouched = true;

  HRESULT hr = S_OK;
  PdfObjectPtr trailer;
  {
    PdfObjectPtr source(document_->GetTrailer());
    trailer.Reset(source ? CloneObject(source.Get(), false) : PdfObject::NewDictionary());
  }
  if (!trailer || !trailer->AsDictionary()) hr = kSaveOutOfMemory;
  if (SUCCEEDED(hr)) {
    for (PdfAtom key : kTrailerDropKeys) trailer->RemoveKey(key);
  }
  if (SUCCEEDED(hr) && incremental_) {
    // Offsets count from the header, wherever the copy of the source starts.
    sourceStart_ = out_->GetPosition();
    base_ = sourceStart_ + std::max<int64_t>(document_->Header().offset, 0);
    needBinaryComment_ = true;
    // An object of the file never read may read only with a correction; its damaged text left in front
    // of the update would take the update in. Read now, a correction marks it changed, so the update
    // writes it; the references read are those the update's new numbers stay clear of.
    hr = document_->CheckFileObjects();
    nextNumber_ = fileMaxNumber_ + 1;
    hashSource_ = sourceStart_ == 0 && WritesStamp(target);
    if (SUCCEEDED(hr)) hr = CopySource(out_);
    if (SUCCEEDED(hr)) hr = CollectIncrementalObjects();
    if (SUCCEEDED(hr)) hr = FlushObjectStream();
    if (SUCCEEDED(hr) && entries_.count > 0) {
      hr = WriteTail(target, trailer.Get());
    } else if (SUCCEEDED(hr)) {
      // Nothing changed: nothing is appended, so there is nothing a signer could sign either.
      hr = signing_ ? kPdfInvalidArgument : buffer ? buffer->Flush() : S_OK;
    }
  } else if (SUCCEEDED(hr)) {
    base_ = target->GetPosition();
    // No security handler writes the output: it is not encrypted.
    trailer->RemoveKey(PdfAtoms::Encrypt);
    if (!newNumbers_.GrowBy(oldNumbers_.count)) hr = kSaveOutOfMemory;
    if (SUCCEEDED(hr)) {
      std::fill(newNumbers_.items, newNumbers_.items + oldNumbers_.count, 0u);
      newNumbers_.count = oldNumbers_.count;
      if (options_.keepNumbers) nextNumber_ = fileMaxNumber_ + 1;
      hr = WalkReferences(trailer.Get(), 0);
    }
    // A file whose trailer names no catalog is no document a reader can open: such a save fails instead.
    if (SUCCEEDED(hr)) hr = CheckRoot(trailer.Get());
    if (SUCCEEDED(hr)) {
      char header[32];
      const int n = std::snprintf(header, sizeof header, "%%PDF-%u.%u\n", version >> 16, version & 0xFFFF);
      hr = serializer_.WriteRaw(header, static_cast<size_t>(n));
      if (SUCCEEDED(hr)) hr = serializer_.WriteRaw(kBinaryComment, sizeof kBinaryComment);
    }
    if (SUCCEEDED(hr) && security_) hr = WriteEncryptDictionary();
    if (SUCCEEDED(hr) && encryptReference_) hr = EnsureFileId(trailer.Get());
    if (SUCCEEDED(hr) && encryptReference_ && !trailer->SetEntry(encryptReference_, PdfAtoms::Encrypt))
      hr = kSaveOutOfMemory;
    if (SUCCEEDED(hr)) hr = ProcessQueue();
    if (SUCCEEDED(hr)) hr = FlushObjectStream();
    if (SUCCEEDED(hr)) hr = WriteTail(target, trailer.Get());
  }
  if (buffer) {
    // Nothing more reaches the target, which stays open: the caller owns it.
    if (FAILED(hr)) buffer->Discard();
    delete buffer;
  }
  out_ = nullptr;
  return hr;
}

}  // namespace

namespace {

// Where a save that continues on its output finds the finished file when that is not the stream it wrote
// (saving to a path: the file that replaced the target). The stream returned is the caller's.
struct FinishedFile {
  io::IoStream* (*open)(void* user, HRESULT* status);
  void* user;
};

HRESULT SaveDocument(PdfWriter& writer, io::IoStream** output, PdfDocument* document, const SaveOptions& options,
                     bool* destinationTouched, const FinishedFile* finished) {
  if (destinationTouched) *destinationTouched = false;
  if (!output || !*output || !document) return kPdfInvalidArgument;
  io::IoStream* target = *output;
  io::IoStream* source = document->SourceStream();
  // An output over the source's own data is written only by a save that continues on it, through a
  // temporary file: the source stays readable until the finished file is copied over it.
  const bool shares = source && target->SharesDataWith(source);
  if (shares && !options.continueOnOutput) return kPdfInvalidArgument;
  const bool viaTemp = options.viaTempFile || shares;
  if (options.continueOnOutput) {
    // After a full save the document decrypts the new file with the handler that wrote it, which must
    // be one it can hold in force.
    if (!options.incremental && writer.securityHandler) {
      StandardSecurityHandler* standard = StandardSecurityHandler::From(writer.securityHandler);
      if (!standard) return kSaveNotSupported;
      standard->Release();
    }
    // The document reads the file back from the output's start.
    if (!finished && (!(target->GetAccessMode() & io::kAccessRead) || (!viaTemp && target->GetPosition() != 0)))
      return kPdfInvalidArgument;
  }

  // Exclusive access before the critical section: stream readers the save opens take shared holds.
  ExclusiveAccess exclusive(document->AccessLock());
  struct Critical {
    PdfDocument* d;
    ~Critical() { d->LeaveCriticalSection(); }
  } critical{document};
  document->EnterCriticalSection();

  // An encrypted file waiting for its password holds ciphertext only: written out, it would read as plain.
  if (document->LoadState() == kLoadStatePassword) return kSecurityNotReady;

  if (options.incremental) {
    XrefSection* newest = nullptr;
    // The lookup section in front of a long chain is no revision of the file.
    for (XrefSection* s = document->Head(); s && !newest; s = s->older)
      if (s->kind != XrefSection::kInMemory && s->kind != XrefSection::kFlattened) newest = s;
    if (!newest || !source) return kSaveNoFileSection;
    if (newest->fileOffset == XrefSection::kNoFileOffset || newest->kind != XrefSection::kFromFile)
      return kSaveDamagedSource;
    if (!options.relaxedIncremental && ((document->DamageFlags() & kDamageMask) || newest->fileOffset < 0))
      return kSaveDamagedSource;
    // An update is encrypted as the file is: by the handler in force, or by none.
    if (writer.securityHandler != document->GetSecurityHandler()) return kSaveSecurityChanged;
    // An encrypted file whose handler is not in force cannot be updated without mixing plain objects in.
    PdfObjectPtr trailer(document->GetTrailer());
    if (!writer.securityHandler && trailer && trailer->FindEntry(PdfAtoms::Encrypt)) return kSaveSecurityChanged;
  }

  // Progress units: one per object the offload moves (at most N), one per object written (at most N),
  // the started megabytes of a copied source, one for the file's end and one for signing; the copy from
  // a temporary file reports nothing of its own and is what the final step to the total stands for.
  WriterProgress* p = writer.progress;
  const bool reporting = p && p->callback;
  const uint64_t objects = document->GetMaxObjectNumber();
  uint64_t megabytes = 0;
  if (options.incremental && (!shares || viaTemp) && source) {
    const int64_t size = source->GetSize();
    if (size > 0)
      megabytes = static_cast<uint64_t>(size) + 0xFFFFF >= 0x80000000000ull ? 0x800000
                                                                               : (static_cast<uint64_t>(size) + 0xFFFFF) / 0x100000;
  }
  HRESULT hr = S_OK;
  if (reporting) {
    p->phase = 1;
    p->done = 0;
    p->total = 1 + (writer.signingHook ? 1 : 0) + objects + megabytes + objects;
    if (viaTemp) p->total += objects < megabytes ? objects + megabytes : objects;
    if (!p->callback(&p->phase)) hr = kSaveCancelled;
  }

  // Changed objects leave memory for the temporary block store before anything is written.
  if (SUCCEEDED(hr)) {
    StepProgress steps;
    if (reporting) {
      steps.userData = p;
      steps.callback = [](int32_t event, uint32_t, void* user, uint32_t) -> int32_t {
        return event != 2 || SUCCEEDED(AdvanceProgress(static_cast<WriterProgress*>(user), 1));
      };
    }
    steps.Start(static_cast<uint32_t>(objects), 1);
    hr = document->SwapOutObjects(nullptr, &steps);
    if (SUCCEEDED(hr) && reporting && steps.position < objects) hr = AdvanceProgress(p, objects - steps.position);
  }
  if (SUCCEEDED(hr)) document->CheckSectionsBeforeSave();

  SaveRun run(writer, document, options);
  run.SetCopyUnits(megabytes);
  if (SUCCEEDED(hr) && viaTemp) {
    auto* temp = new io::TempFileStream;
    io::Status s = temp ? temp->Create(u"wo", document->GetTempFolder(), false) : static_cast<io::Status>(kSaveOutOfMemory);
    if (io::Failed(s)) hr = s;
    if (SUCCEEDED(hr)) hr = run.Run(temp, nullptr);
    // The document reads the old file from a copy of its own while the new one takes the shared data.
    if (SUCCEEDED(hr) && shares) hr = document->ReadSourceFromCopy();
    if (SUCCEEDED(hr)) {
      // The final copy: the caller's stream from its start receives the whole file.
      const int64_t size = temp->GetSize();
      int64_t copied = 0;
      s = target->Seek(io::kSeekSet, 0);
      if (!io::Failed(s)) s = target->CopyFrom(temp, io::kSeekSet, 0, size, copied);
      if (destinationTouched) *destinationTouched = copied > 0;
      if (io::Failed(s)) hr = s;
      else if (copied != size) hr = kSaveShortWrite;
      if (SUCCEEDED(hr)) {
        s = target->SetSize(size);
        if (io::Failed(s) && s != io::kUnsupportedOperation) hr = s;
      }
    }
    delete temp;
  } else if (SUCCEEDED(hr)) {
    hr = run.Run(target, destinationTouched);
  }
  if (SUCCEEDED(hr) && writer.afterCopyHook) hr = writer.afterCopyHook->OnOutputComplete(output);
  if (SUCCEEDED(hr) && options.continueOnOutput) {
    io::IoStream* file = finished ? finished->open(finished->user, &hr) : target;
    if (file) hr = run.Rebind(file);
    if (file != target) delete file;
  }
  document->CompactTrackedHolders();
  document->ClearAllHolderMarks();

  if (reporting) {
    if (SUCCEEDED(hr) && p->done < p->total) {
      p->done = p->total;
      p->phase = 2;
      p->callback(&p->phase);
    }
    p->phase = 3;
    p->callback(&p->phase);
  }
  return hr;
}

}  // namespace

HRESULT PdfWriter::Save(io::IoStream** output, PdfDocument* document, const SaveOptions& options,
                        bool* destinationTouched) {
  return SaveDocument(*this, output, document, options, destinationTouched, nullptr);
}

namespace {

// The folder part of a path, with its separator; empty for a bare name.
bool FolderOf(const char16_t* path, QKString& folder) {
  size_t cut = 0;
  for (size_t i = 0; path[i]; ++i)
    if (path[i] == u'/' || path[i] == platform::kPathSeparator) cut = i + 1;
  return folder.Assign(path, static_cast<int64_t>(cut));
}

}  // namespace

// The temporary file of a save to a path, and its end. Into a file that is replaced: kept and put in the
// target's place (with the target's mode, owner, ACL and attributes, flushed to disk) when the save succeeded, deleted
// otherwise. Into a file that is written into (stream: a FIFO, a device): its bytes go there in order
// when the save succeeded, and the file goes with the stream.
struct FileSaveEnd {
  io::TempFileStream* file;
  const char16_t* path;
  platform::FileHandle stream = platform::kNoFile;
  bool done = false;

  HRESULT Finish(HRESULT hr) {
    if (done) return hr;
    done = true;
    if (stream != platform::kNoFile) {
      if (SUCCEEDED(hr)) hr = CopyToStream();
      platform::FileClose(stream);
      stream = platform::kNoFile;
      return hr;
    }
    if (FAILED(hr)) {
      file->Close();
      return hr;
    }
    return file->CommitOver(path);
  }

  HRESULT CopyToStream() {
    constexpr int64_t kPiece = 0x10000;
    auto* piece = static_cast<uint8_t*>(qk_malloc(kPiece));
    if (!piece) return kSaveOutOfMemory;
    const int64_t size = file->GetSize();
    io::Status s = file->Seek(io::kSeekSet, 0);
    HRESULT hr = io::Failed(s) ? s : S_OK;
    for (int64_t at = 0; SUCCEEDED(hr) && at < size;) {
      int64_t got = 0;
      s = file->Read(piece, size - at < kPiece ? size - at : kPiece, got);
      if (io::Failed(s)) hr = s;
      else if (got <= 0) hr = kSaveShortWrite;
      uint32_t written = 0;
      if (SUCCEEDED(hr)) hr = platform::FileWrite(stream, piece, static_cast<uint32_t>(got), &written);
      at += got;
    }
    qk_free(piece);
    return hr;
  }

  // The saved file, for the document to continue on: the file at its place, or the bytes written into a
  // stream, which cannot be read back, kept in the temporary file.
  static io::IoStream* OpenFinished(void* user, HRESULT* status) {
    auto* end = static_cast<FileSaveEnd*>(user);
    const bool streamed = end->stream != platform::kNoFile;
    *status = end->Finish(S_OK);
    if (FAILED(*status)) return nullptr;
    if (streamed) {
      io::Status s = io::kOk;
      io::IoStream* kept = end->file->Clone(&s);
      if (!kept) *status = io::Failed(s) ? s : kSaveOutOfMemory;
      return kept;
    }
    auto* saved = new io::FileStream;
    if (!saved) {
      *status = kSaveOutOfMemory;
      return nullptr;
    }
    const io::Status s = saved->Open(end->path, io::kAccessRead);
    if (io::Failed(s)) {
      *status = s;
      delete saved;
      return nullptr;
    }
    return saved;
  }
};

HRESULT SavePdfFile(PdfDocument* document, const char16_t* path, PdfWriter& writer, const SaveOptions& options,
                    SaveStreamWrap wrap, void* wrapUser) {
  if (!document || !path || !*path) return kPdfInvalidArgument;
  // A symbolic link is saved through: the file it names is replaced, and the link stays.
  char16_t target[4096];
  if (HRESULT hr = platform::FileSaveTarget(path, target, 4096); FAILED(hr)) return hr;
  path = target;
  // A FIFO or a device is written into, never replaced; a read-only file is refused before any work.
  platform::FileHandle stream = platform::kNoFile;
  if (HRESULT hr = platform::FileOpenSaveStream(path, &stream); FAILED(hr)) return hr;
  QKString folder;
  if (!FolderOf(path, folder)) {
    platform::FileClose(stream);
    return kSaveOutOfMemory;
  }
  auto* file = new io::TempFileStream;
  if (!file) {
    platform::FileClose(stream);
    return kSaveOutOfMemory;
  }
  // Replacing: a file beside the target (the rename stays on its file system), nameless until the
  // commit where the system allows it. Streaming: a file that goes with its handle, in the document's
  // temporary folder (the stream's folder may be /dev).
  io::Status s = stream != platform::kNoFile ? file->Create(u"wo", document->GetTempFolder(), false)
                                             : file->CreateForCommit(u"wo", folder.IsEmpty() ? u"." : folder.Text());
  HRESULT hr = io::Failed(s) ? s : S_OK;
  FileSaveEnd end{file, path, stream};
  if (SUCCEEDED(hr)) {
    io::IoStream* front = wrap ? wrap(file, wrapUser) : file;
    if (!front) {
      hr = kSaveOutOfMemory;
    } else {
      SaveOptions direct = options;
      direct.viaTempFile = 0;
      const FinishedFile finished{&FileSaveEnd::OpenFinished, &end};
      hr = SaveDocument(writer, &front, document, direct, nullptr, options.continueOnOutput ? &finished : nullptr);
      if (front != file) delete front;
    }
  }
  hr = end.Finish(hr);
  delete file;
  return hr;
}

}  // namespace qk::pdf
