// The document's side of encryption: what the Encrypt dictionary says is encrypted, the handler in force and
// the one for saving, passwords, the roles of the special objects, decryption of loaded strings and the stream
// decryptors.
#include <cstring>
#include <string>

#include "pdf/document/DocumentInternal.h"
#include "pdf/filters/StreamObjects.h"
#include "pdf/security/StandardSecurityHandler.h"
#include "qkcrt/QKString.h"

namespace qk::pdf {

namespace {

constexpr uint8_t kRoleXrefStream = 2;
constexpr uint8_t kRoleEncrypt = 3;
constexpr uint8_t kRoleMetadata = 4;
constexpr uint8_t kRoleRoot = 5;

void SetRole(XrefRecord* entry, uint8_t role) {
  if (entry) entry->flags = static_cast<uint8_t>((entry->flags & ~kRoleMask) | role);
}

// The object number an indirect value stands for (a bound indirect object or a reference), else 0.
uint32_t IndirectNumber(PdfObject* value) {
  if (!value || (value->IsDirect() && value->RawType() != kPdfReference)) return 0;
  const int32_t n = value->ObjectNumber();
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

PdfAtom NameOr(PdfObject* dictionary, PdfAtom key, PdfAtom fallback) {
  PdfObject* value = dictionary->FindEntry(key);
  return value ? NameAtomOr(value, fallback) : fallback;
}

// The strings held directly by value (array items, dictionary values, a stream's dictionary); other indirect
// objects are not entered. skipContents leaves out the top dictionary's Contents.
bool CollectStrings(PdfObject* value, bool skipContents, QKArray<PdfStringData*>& strings) {
  QKArray<PdfObject*> pending;
  if (!pending.Add(value)) return false;
  bool top = true;
  while (pending.count > 0) {
    PdfObject* o = pending[--pending.count];
    if (StreamData* st = o->Stream()) o = st->dictionary;
    if (!o) continue;
    if (PdfStringData* s = o->StringData()) {
      if (!strings.Add(s)) return false;
    } else if (PdfDictData* d = o->DictData()) {
      for (uint32_t i = 0; i < d->entries.count; ++i) {
        PdfObject* item = d->entries.items[i].value;
        if (top && skipContents && d->entries.items[i].key.Atom() == PdfAtoms::Contents) continue;
        if (item->IsDirect() && !pending.Add(item)) return false;
      }
    } else if (PdfArrayData* a = o->ArrayData()) {
      for (uint32_t i = 0; i < a->count; ++i)
        if (a->items[i]->IsDirect() && !pending.Add(a->items[i])) return false;
    }
    top = false;
  }
  return true;
}

// The password as bytes the handler hashes: PDFDocEncoding for revisions 2 to 4 when every character has a
// byte there, else UTF-8 (also the form of revisions 5 and 6).
bool PdfDocPassword(const char16_t* text, std::string& bytes) {
  PdfStringData encoded;
  const bool ok = encoded.SetText(text, -1) && !StartsLikeByteOrderMark(encoded.bytes, encoded.length);
  if (ok) bytes.assign(reinterpret_cast<const char*>(encoded.bytes), static_cast<size_t>(encoded.length));
  encoded.Free();
  return ok;
}

std::string Utf8Password(const char16_t* text) {
  const int count = static_cast<int>(std::char_traits<char16_t>::length(text));
  std::string bytes(static_cast<size_t>(Utf16ToUtf8(text, count, nullptr, 0, false)), '\0');
  Utf16ToUtf8(text, count, bytes.data(), static_cast<uint32_t>(bytes.size()), false);
  return bytes;
}

// A standard handler bound to encrypt and the file's first ID string (null: none), one reference.
HRESULT BindHandler(PdfObject* encrypt, PdfObject* id, StandardSecurityHandler** out) {
  *out = nullptr;
  StandardSecurityHandler* handler = StandardSecurityHandler::Create();
  if (!handler) return kPdfOutOfMemory;
  PdfStringData* idBytes = id ? id->StringData() : nullptr;
  const HRESULT hr = handler->Open(encrypt, idBytes ? idBytes->bytes : nullptr,
                                   idBytes ? static_cast<size_t>(idBytes->length) : 0);
  if (FAILED(hr)) {
    handler->Release();
    return hr;
  }
  *out = handler;
  return hr;
}

// The handler's answer to the password (null: the empty one), in the forms revisions 2 to 4 and 5 and 6
// hash.
HRESULT TryPassword(StandardSecurityHandler* handler, const char16_t* password) {
  if (!password) password = u"";
  const std::string utf8 = Utf8Password(password);
  HRESULT hr = kWrongPassword;
  if (handler->Params().revision <= 4) {
    std::string docEncoded;
    if (PdfDocPassword(password, docEncoded))
      hr = handler->CheckPassword(reinterpret_cast<const uint8_t*>(docEncoded.data()), docEncoded.size());
    if (hr == kWrongPassword && docEncoded != utf8)
      hr = handler->CheckPassword(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
  } else {
    hr = handler->CheckPassword(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
  }
  return hr;
}

bool SameValue(PdfObject* a, PdfObject* b) { return a == b || (a && b && a->IsEqual(b)); }

}  // namespace

HRESULT PdfDocument::ReadEncryptSettings(PdfObject* encrypt) {
  // An Encrypt dictionary that could not be read for want of memory must not read as none.
  if (encrypt && encrypt->Holder() && encrypt->IsNotLoaded()) {
    const HRESULT loaded = encrypt->Holder()->Load();
    if (IsStopping(loaded)) return loaded;
  }
  DecryptionSettings& d = decryption_;
  const uint8_t findings = d.findings;
  d = DecryptionSettings{};
  d.findings = findings;
  PdfObject* dictionary = encrypt ? encrypt->AsDictionary() : nullptr;
  d.hasEncrypt = dictionary != nullptr;
  if (!dictionary || securityOptions_ == 0) return S_OK;
  PdfObject* v = dictionary->FindEntry(PdfAtoms::V);
  if (!v || !v->Loaded() || v->RawType() != kPdfInteger || v->IntValue() <= 3) return S_OK;
  d.dataMode = d.embeddedMode = 1;
  PdfObject* metadata = dictionary->FindEntry(PdfAtoms::EncryptMetadata);
  d.metadataEncrypted = !metadata ? 1 : (metadata->Type() == kPdfBool && metadata->BoolValue()) ? 1 : 0;
  const PdfAtom stmF = NameOr(dictionary, PdfAtoms::StmF, PdfAtoms::Identity);
  const PdfAtom strF = NameOr(dictionary, PdfAtoms::StrF, PdfAtoms::Identity);
  const PdfAtom eff = NameOr(dictionary, PdfAtoms::EFF, 0);
  PdfObject* cf = dictionary->FindEntry(PdfAtoms::CF);
  cf = cf ? cf->AsDictionary() : nullptr;
  if (!cf) return S_OK;
  if (strF != PdfAtoms::Identity && stmF == PdfAtoms::Identity) {
    d.state |= 2;
    d.dataMode = d.embeddedMode = 2;
  } else if (strF == PdfAtoms::Identity && stmF != PdfAtoms::Identity) {
    d.state |= 1;
  } else if (strF == PdfAtoms::Identity && stmF == PdfAtoms::Identity) {
    PdfObject* filter = eff != 0 && eff != PdfAtoms::Identity ? cf->FindEntry(eff) : nullptr;
    filter = filter ? filter->AsDictionary() : nullptr;
    if (filter && NameOr(filter, PdfAtoms::AuthEvent, 0) == PdfAtoms::EFOpen) {
      d.dataMode = 0;
      d.metadataEncrypted = 0;
    } else {
      d.state |= 3;
      d.dataMode = d.embeddedMode = 2;
    }
  }
  return S_OK;
}

void PdfDocument::MarkSpecialObjects() {
  // Only the object the document's trailer names is stored in the clear as its Encrypt dictionary; an older
  // or damaged trailer may name another, which is ciphertext like any object.
  const uint32_t encryptNumber = trailer_ ? IndirectNumber(trailer_->FindEntry(PdfAtoms::Encrypt)) : 0;
  ChainLookup chain;
  XrefWalk walk(head_);
  for (XrefSection* s = walk.Next(); s; s = walk.Next()) {
    if (s->kind == XrefSection::kFlattened) continue;
    if (s->format == XrefSection::kXrefStream && s->streamObjectNumber)
      SetRole(s->FindEntry(s->streamObjectNumber), kRoleXrefStream);
    if (XrefSection* c = s->companion; c && s->older && c->streamObjectNumber) {
      SetRole(FindEntryInChain(c, c->streamObjectNumber), kRoleXrefStream);
      SetRole(chain.Find(s->older, c->streamObjectNumber), kRoleXrefStream);
    }
    PdfObject* trailer = s->trailer;
    if (!trailer || trailer->RawType() != kPdfDictionary) continue;
    if (uint32_t n = IndirectNumber(trailer->FindEntry(PdfAtoms::Encrypt)); n && n == encryptNumber)
      SetRole(chain.Find(s, n), kRoleEncrypt);
    if (decryption_.hasEncrypt && loadState_ == kLoadStateLoading) continue;
    PdfObject* root = trailer->FindEntry(PdfAtoms::Root);
    const uint32_t rootNumber = IndirectNumber(root);
    if (!rootNumber) continue;
    SetRole(chain.Find(s, rootNumber), kRoleRoot);
  }
}

HRESULT PdfDocument::MarkMetadata() {
  // Only where it decides decryption: whether the metadata stream is stored in the clear.
  if (!decryption_.hasEncrypt || !trailer_) return S_OK;
  PdfObject* root = trailer_->FindEntry(PdfAtoms::Root);
  if (!root || !root->IsIndirectObject() || !root->Holder()) return S_OK;
  const HRESULT hr = root->Holder()->Load();
  if (IsStopping(hr)) return hr;
  PdfObject* catalog = root->AsDictionary();
  const uint32_t m = catalog ? IndirectNumber(catalog->FindEntry(PdfAtoms::Metadata)) : 0;
  if (!m) return S_OK;
  XrefWalk walk(head_);
  for (XrefSection* s = walk.Next(); s; s = walk.Next())
    if (s->kind != XrefSection::kFlattened) SetRole(s->FindEntry(m), kRoleMetadata);
  return walk.Failed() ? kPdfOutOfMemory : S_OK;
}

HRESULT PdfDocument::DecryptLoadedObject(XrefRecord* entry, PdfObject* value) {
  if (!security_ || !value) return S_OK;
  uint32_t role = entry->flags & kRoleMask;
  // Signature dictionaries are known by their type: the file marks them nowhere else, and their Contents
  // (what was signed into) is stored in the clear. A save keeps it so.
  if (role == 0 && value->RawType() == kPdfDictionary) {
    const PdfAtom type = NameOr(value, PdfAtoms::Type, 0);
    if (type == PdfAtoms::Sig || type == PdfAtoms::DocTimeStamp) {
      role = kClassSignature;
      SetRole(entry, kClassSignature);
    }
  }
  // Cross-reference streams and the Encrypt dictionary are stored in the clear.
  if (role == kClassXrefStream || role == kClassEncryptDictionary) return S_OK;
  QKArray<PdfStringData*> strings;
  // A signature's Contents is stored in the clear.
  if (!CollectStrings(value, role == kClassSignature, strings)) return kPdfOutOfMemory;
  if (strings.count == 0) return S_OK;
  if ((securityOptions_ & 1) && (decryption_.state & 1)) {
    for (PdfStringData* s : strings) s->Free();
    return S_OK;
  }
  IStringCipher* cipher = nullptr;
  const HRESULT hr = security_->CreateStringDecryptor(entry->Number(), entry->generation, &cipher);
  if (FAILED(hr) || !cipher) return hr;
  for (PdfStringData* s : strings) {
    uint32_t length = static_cast<uint32_t>(s->length);
    // A string the cipher refuses (an AES string shorter than its IV and one block) stays as stored.
    if (s->bytes && SUCCEEDED(cipher->Process(s->bytes, length, s->bytes, &length))) s->Resize(length);
  }
  cipher->Release();
  return S_OK;
}

HRESULT PdfDocument::GetStreamDecryptor(const XrefEntry* entry, IStreamCipher** cipher) {
  if (!cipher) return E_POINTER;
  *cipher = nullptr;
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  auto* e = static_cast<const XrefRecord*>(entry);
  // Before the open binds a handler, the repair scan reads object streams with the one it authenticated.
  StandardSecurityHandler* handler =
      security_ ? security_ : e && (e->flags & kRoleMask) == kClassObjectStream ? scanSecurity_ : nullptr;
  if (!handler) return S_OK;
  if (!entry) return kSecurityNotReady;
  // Without the file key the bytes cannot be read as what they are.
  if (!handler->Params().keyReady) return kSecurityNotReady;
  while ((e->flags & kXrefUseShadowed) && e->shadowed) e = e->shadowed;
  StreamCryptParams params;
  params.objectNumber = e->Number();
  params.generation = e->generation;
  params.objectClass = e->flags & kRoleMask;
  // A cross-reference stream is never encrypted (the file could not be read otherwise).
  if (params.objectClass == kClassXrefStream) return S_OK;
  PdfObject* dictionary = e->holder ? e->holder->object->StreamDictionary() : nullptr;
  if (dictionary) {
    PdfObject* filter;
    PdfObject* decodeParms;
    GetFilterEntries(dictionary, &filter, &decodeParms, 0);
    FilterPairing pairing;
    PairFilterEntries(&pairing, filter, decodeParms);
    PdfObject* name = nullptr;
    PdfObject* parms = nullptr;
    if (pairing.Steps() > 0 && pairing.Step(0, &name, &parms) && NameAtomOr(name, 0) == PdfAtoms::Crypt) {
      params.explicitCrypt = 1;
      params.decodeParms = parms;
    }
  }
  const HRESULT hr = handler->CreateStreamDecryptor(&params, cipher);
  if (params.writeDecodeParms) params.writeDecodeParms->Release();
  return hr;
}

bool PdfDocument::NeedsDecryption(PdfObject* object, bool final) {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  if (securityOptions_ == 0 || !object) return false;
  const uint32_t role = object->ObjectClass();
  const uint8_t setting = role == kClassEmbeddedFile ? decryption_.embeddedMode
                          : role == kClassMetadata   ? decryption_.metadataEncrypted
                                                     : decryption_.dataMode;
  if (setting == 0) return false;
  if (final) {
    if (role == kClassObjectStream) {
      decryption_.findings |= 0x10;
      return (securityOptions_ & 0x10) != 0;
    }
    decryption_.findings |= 0x8;
    return (securityOptions_ & 0x8) != 0;
  }
  if (setting == 2) return (securityOptions_ & 0x2) != 0;
  PdfObject* dictionary = object->StreamDictionary();
  if (!dictionary) return false;
  PdfObject* filter = dictionary->FindEntry(PdfAtoms::Filter);
  PdfObject* parms = dictionary->FindEntry(PdfAtoms::DecodeParms);
  if (filter && filter->Type() == kPdfArray) filter = filter->ArrayCount() ? filter->ItemAt(0) : nullptr;
  if (parms && parms->Type() == kPdfArray) parms = parms->ArrayCount() ? parms->ItemAt(0) : nullptr;
  if (!filter || NameAtomOr(filter, 0) != PdfAtoms::Crypt) return false;
  PdfObject* parmsDictionary = parms ? parms->AsDictionary() : nullptr;
  if (parmsDictionary && NameOr(parmsDictionary, PdfAtoms::Name, PdfAtoms::Identity) != PdfAtoms::Identity)
    return false;
  decryption_.findings |= 0x2;
  return setting == 1 && (securityOptions_ & 0x2) != 0;
}

HRESULT PdfDocument::InitSecurity() {
  SharedAccess shared(accessLock_);
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  if (!decryption_.hasEncrypt) return S_OK;
  if (security_) return kSecurityNotReady;
  if (!trailer_) return kPdfInvalidFileFormat;
  PdfObject* encrypt = trailer_->FindEntry(PdfAtoms::Encrypt);
  PdfObject* id = GetFileIdString(0);
  StandardSecurityHandler* handler = nullptr;
  HRESULT hr = S_OK;
  if (scanSecurity_ && encrypt && SameValue(scanEncrypt_, encrypt->AsDictionary()) && SameValue(scanId_, id)) {
    // The repair scan bound one to the same dictionary and ID already.
    handler = scanSecurity_;
    scanSecurity_ = nullptr;
  } else {
    hr = BindHandler(encrypt, id, &handler);
  }
  if (id) id->Release();
  ReleaseScanSecurity();
  if (FAILED(hr)) return hr;
  security_ = handler;
  DropObjectsReadWithoutKey(encrypt);
  if (saveSecurity_) saveSecurity_->Release();
  handler->AddRef();
  saveSecurity_ = handler;
  return hr;
}

void PdfDocument::DropObjectsReadWithoutKey(PdfObject* encrypt) {
  // The open may read objects before the key exists: the trailer's Encrypt candidates above all, one of
  // them perhaps the Info dictionary a damaged trailer names. They hold the stored bytes; all but the Encrypt
  // dictionary (stored in the clear) are read again, through the handler, when next used.
  const uint32_t keep = IndirectNumber(encrypt);
  XrefWalk walk(head_);
  for (XrefSection* s = walk.Next(); s; s = walk.Next())
    for (XrefRun* run : s->runs)
      for (XrefRecord* e : run->entries) {
        if (!e || !e->holder || e->Number() == keep) continue;
        const uint32_t role = e->flags & kRoleMask;
        if (role != kClassXrefStream && role != kClassEncryptDictionary) TryUnload(e->holder);
      }
}

HRESULT PdfDocument::CheckPassword(const char16_t* password) { return CheckPassword(password, true); }

HRESULT PdfDocument::CheckPassword(const char16_t* password, bool mayReopen) {
  if (!password) password = u"";
  HRESULT hr = InitSecurity();
  if (FAILED(hr) && hr != kSecurityNotReady) return hr;
  StandardSecurityHandler* handler;
  {
    std::lock_guard<DocumentCriticalSection> critical(critical_);
    handler = security_;
    if (!handler) return kSecurityNotReady;
    handler->AddRef();
  }
  hr = TryPassword(handler, password);
  handler->Release();
  bool reopen = false;
  {
    std::lock_guard<DocumentCriticalSection> critical(critical_);
    reopen = SUCCEEDED(hr) && mayReopen && scanLackedKey_ && source_;
  }
  if (reopen) {
    // The repair read without the key what it now has: the file is read again with the password.
    io::Status cloned = 0;
    io::IoStream* source = nullptr;
    OpenOptions options;
    {
      std::lock_guard<DocumentCriticalSection> critical(critical_);
      source = source_->Clone(&cloned);
      options = reopenOptions_;
    }
    if (!source) return io::Failed(cloned) ? cloned : kPdfOutOfMemory;
    options.password = password;
    const HRESULT reopened = Open(source, options);
    delete source;
    if (FAILED(reopened)) return reopened;
    return LoadState() == kLoadStateReady ? hr : kWrongPassword;
  }
  if (SUCCEEDED(hr)) {
    const HRESULT finished = FinishOpen();
    if (FAILED(finished)) return finished;
  }
  return hr;
}

ISecurityHandler* PdfDocument::GetSecurityHandler() {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  return security_;
}

ISecurityHandler* PdfDocument::GetSaveSecurityHandler() {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  return saveSecurity_ ? saveSecurity_ : security_;
}

HRESULT PdfDocument::SetSecurityHandler(ISecurityHandler* handler) {
  {
    std::lock_guard<DocumentCriticalSection> critical(critical_);
    // A handler set for saving stays until it is cleared (null) or a full save that the document goes on
    // with takes it over; the handler in force, which the open also keeps for saving, is no such override.
    if (handler && saveSecurity_ && saveSecurity_ != security_) return kSecurityNotReady;
    if (handler) handler->AddRef();
    if (saveSecurity_) saveSecurity_->Release();
    saveSecurity_ = handler;
  }
  // The ID is tested under a shared hold that is given up before the exclusive lock is asked for: two threads
  // each holding shared and waiting for exclusive would wait for each other.
  bool needId;
  {
    SharedAccess shared(accessLock_);
    PdfObject* id = GetFileIdString(0);
    needId = id == nullptr;
    if (id) id->Release();
  }
  if (needId) {
    ExclusiveAccess exclusive(accessLock_);
    PdfObject* id = GetFileIdString(0);
    if (id)
      id->Release();
    else
      UpdateFileId(false);
  }
  return S_OK;
}

void PdfDocument::SetSaveCompletedCallback(SaveCompletedCallback callback, uint64_t user) {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  saveCompleted_ = callback;
  saveCompletedUser_ = user;
}

void PdfDocument::OnSaved(StandardSecurityHandler* written) {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  if (saveCompleted_) {
    saveCompleted_(this, saveCompletedUser_);
    return;
  }
  // The file now read is the one the save wrote: its objects decrypt under the handler that wrote them.
  if (written) written->AddRef();
  if (security_) security_->Release();
  security_ = written;
  if (saveSecurity_) saveSecurity_->Release();
  saveSecurity_ = nullptr;
  // Roles first: the Encrypt dictionary, stored in the clear, must not be decrypted when it loads.
  MarkSpecialObjects();
  PdfObject* encrypt = trailer_ ? trailer_->FindEntry(PdfAtoms::Encrypt) : nullptr;
  // Without memory for the Encrypt dictionary the settings stay those of a file without one; the
  // handler in force still decrypts.
  ReadEncryptSettings(written ? encrypt : nullptr);
  if (written) MarkMetadata();
}

void PdfDocument::ReleaseSecurity() {
  if (saveSecurity_) saveSecurity_->Release();
  saveSecurity_ = nullptr;
  if (security_) security_->Release();
  security_ = nullptr;
  ReleaseScanSecurity();
  decryption_ = DecryptionSettings{};
}

void PdfDocument::ReleaseScanSecurity() {
  if (scanSecurity_) scanSecurity_->Release();
  scanSecurity_ = nullptr;
  if (scanEncrypt_) scanEncrypt_->Release();
  scanEncrypt_ = nullptr;
  if (scanId_) scanId_->Release();
  scanId_ = nullptr;
}

StandardSecurityHandler* PdfDocument::ScanSecurityHandler(PdfObject* encrypt, PdfObject* id) {
  encrypt = encrypt ? encrypt->AsDictionary() : nullptr;
  if (!encrypt || security_) {
    ReleaseScanSecurity();
    return nullptr;
  }
  // The scan's passes ask again: a key derivation (costly on purpose) is made once.
  if (scanEncrypt_ && SameValue(scanEncrypt_, encrypt) && SameValue(scanId_, id)) return scanSecurity_;
  ReleaseScanSecurity();
  scanEncrypt_ = CloneObject(encrypt, false);
  scanId_ = id ? CloneObject(id, false) : nullptr;
  StandardSecurityHandler* handler = nullptr;
  if (!scanEncrypt_ || (id && !scanId_) || FAILED(BindHandler(scanEncrypt_, scanId_, &handler))) return nullptr;
  if (FAILED(TryPassword(handler, openPassword_)) || !handler->Params().keyReady) {
    scanLackedKey_ = true;
    handler->Release();
    return nullptr;
  }
  scanSecurity_ = handler;
  return handler;
}

HRESULT PrepareStreamEncryption(ISecurityHandler* handler, const StreamCryptParams& object, PdfObject* dictionary,
                                IStreamCipher** cipher) {
  *cipher = nullptr;
  PdfObject* filter;
  PdfObject* decodeParms;
  GetFilterEntries(dictionary, &filter, &decodeParms, 0);
  FilterPairing pairing;
  PairFilterEntries(&pairing, filter, decodeParms);
  PdfObjectPtr names(PdfObject::NewArray(pairing.Steps() + 1));
  PdfObjectPtr parms(PdfObject::NewArray(pairing.Steps() + 1));
  if (!names || !parms) return kPdfOutOfMemory;
  StreamCryptParams params = object;
  // The data arrive decrypted: a leading Crypt filter is the handler's to write again, any later one goes.
  for (uint32_t i = 0; i < pairing.Steps(); ++i) {
    PdfObject* name = nullptr;
    PdfObject* stepParms = nullptr;
    if (!pairing.Step(i, &name, &stepParms)) continue;
    if (NameAtomOr(name, 0) == PdfAtoms::Crypt) {
      if (i == 0) {
        params.explicitCrypt = 1;
        params.decodeParms = stepParms;
      }
      continue;
    }
    PdfObjectPtr kept(stepParms ? CloneObject(stepParms, false) : PdfObject::NewNull());
    PdfObjectPtr keptName(CloneObject(name, false));
    if (!kept || !keptName || !names->AppendItem(keptName.Get()) || !parms->AppendItem(kept.Get()))
      return kPdfOutOfMemory;
  }
  // The crypt filter's parameters are cloned before the dictionary's entries go.
  PdfObjectPtr cryptParms(params.decodeParms ? CloneObject(params.decodeParms, false) : nullptr);
  if (params.decodeParms && !cryptParms) return kPdfOutOfMemory;
  params.decodeParms = cryptParms.Get();
  HRESULT hr = handler ? handler->CreateStreamEncryptor(&params, cipher) : S_OK;
  PdfObjectPtr handedOut(params.writeDecodeParms);
  if (FAILED(hr)) return hr;
  if (params.writeCrypt) {
    PdfObjectPtr crypt(PdfObject::NewNameFromAtom(PdfAtoms::Crypt));
    PdfObject* front = handedOut ? handedOut.Get() : cryptParms.Get();
    PdfObjectPtr nullParms(front ? nullptr : PdfObject::NewNull());
    if (!crypt || (!front && !nullParms) || !names->InsertItemAt(0, crypt.Get()) ||
        !parms->InsertItemAt(0, front ? front : nullParms.Get()))
      hr = kPdfOutOfMemory;
  }
  if (SUCCEEDED(hr)) {
    NormalizeStreamFilterEntries(dictionary);
    const uint32_t count = names->ArrayCount();
    bool anyParms = false;
    for (uint32_t i = 0; i < count; ++i) anyParms |= parms->ItemAt(i)->Type() != kPdfNull;
    bool stored = true;
    if (count == 1) {
      // A single filter stands as a name, its parameters as one value.
      stored = dictionary->SetEntryTake(PdfAtoms::Filter, CloneObject(names->ItemAt(0), false)) &&
               (!anyParms || dictionary->SetEntryTake(PdfAtoms::DecodeParms, CloneObject(parms->ItemAt(0), false)));
    } else if (count > 1) {
      stored = dictionary->SetEntry(names.Get(), PdfAtoms::Filter) &&
               (!anyParms || dictionary->SetEntry(parms.Get(), PdfAtoms::DecodeParms));
    }
    if (!stored) hr = kPdfOutOfMemory;
  }
  if (FAILED(hr) && *cipher) {
    (*cipher)->Release();
    *cipher = nullptr;
  }
  return hr;
}

HRESULT GetObjectStringEncryptor(ISecurityHandler* handler, uint32_t number, uint16_t generation,
                                 uint32_t objectClass, PdfObject* object, IStringCipher** cipher) {
  *cipher = nullptr;
  QKArray<PdfStringData*> strings;
  if (!CollectStrings(object, false, strings)) return kPdfOutOfMemory;
  if (objectClass == kClassEncryptDictionary) {
    for (PdfStringData* s : strings) s->flags = (s->flags | kPdfStringNoEncrypt) & ~kPdfStringWriteHex;
    return S_OK;
  }
  for (PdfStringData* s : strings) s->flags &= ~kPdfStringNoEncrypt;
  if (objectClass == kClassSignature && strings.count > 0) {
    // A signature's Contents stays in the clear, in hexadecimal form, as the signing step expects it.
    PdfObject* dictionary = object->StreamDictionary() ? object->StreamDictionary() : object->AsDictionary();
    PdfObject* contents = dictionary ? dictionary->FindEntry(PdfAtoms::Contents) : nullptr;
    QKArray<PdfStringData*> kept;
    if (contents && contents->IsDirect() && !CollectStrings(contents, false, kept)) return kPdfOutOfMemory;
    for (PdfStringData* s : kept) s->flags |= kPdfStringNoEncrypt | kPdfStringWriteHex;
  }
  if (strings.count == 0 || !handler) return S_OK;
  return handler->CreateStringEncryptor(number, generation, cipher);
}

}  // namespace qk::pdf
