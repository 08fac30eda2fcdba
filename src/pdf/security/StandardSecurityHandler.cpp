/*
 * Turns an Encrypt dictionary, or the settings for new encryption, into one parameter record, and
 * decides from that record which cipher a string or stream gets. A handler is bound once, by Open
 * or by SetupEncryption; Open parses the dictionary and tries the empty password, and
 * CheckPassword can supply the key later. The four cipher slots pass the record to free functions
 * of the same names, which answer S_OK with a null cipher when data stays clear. WriteEncryptDict
 * turns the record back into a dictionary that ParseEncryptDict reads the same way. The record
 * counts as usable only once both encrypted and keyReady are set.
 */
#include "pdf/security/StandardSecurityHandler.h"

#include <algorithm>
#include <cstring>

#include "crypto/Md5.h"
#include "crypto/Wipe.h"
#include "pdf/objects/PdfObject.h"
#include "qkcrt/QKMemory.h"

namespace qk::pdf {
namespace {

// Turns a factory's null into an error, because a null cipher with S_OK already means that the
// data stays clear. The callers have set *out to null beforehand, so it stays null on failure.
template <class T>
HRESULT HandOut(T* cipher, T** out) {
  if (!cipher) return kSecurityOutOfMemory;
  *out = cipher;
  return S_OK;
}

// Up to N bytes of a string entry, zero-padded; false when the entry is not a string.
template <size_t N>
bool CopyStringEntry(PdfObject* dict, PdfAtom key, uint8_t (&out)[N]) {
  PdfObject* value = dict->FindEntry(key);
  PdfObject* string = value ? value->AsString() : nullptr;
  if (!string) return false;
  const PdfStringData* data = string->StringData();
  // A negative length counts as 0 and a long string is cut to N. A 32-byte string read into a
  // 48-byte field leaves 16 zero bytes at the end.
  const size_t n = std::min<size_t>(data->length > 0 ? static_cast<size_t>(data->length) : 0, N);
  std::memset(out, 0, N);
  if (n) std::memcpy(out, data->bytes, n);
  return true;
}

bool IsNumber(PdfObject* value) {
  return value && (value->AsInteger() || value->AsInt64() || value->AsReal());
}

// The crypt filter a stream names in its Crypt DecodeParms: true when it is Identity (or not named at all,
// which means Identity).
bool NamesIdentityFilter(PdfObject* decodeParms) {
  PdfObject* dict = decodeParms ? decodeParms->AsDictionary() : nullptr;
  PdfObject* name = dict ? dict->FindEntry(PdfAtoms::Name) : nullptr;
  // A DecodeParms that is missing, is no dictionary or has no name under Name ends here as
  // Identity.
  if (!name || !name->AsName()) return true;
  return NameAtomOr(name, 0) == PdfAtoms::Identity;
}

bool UsesObjectKey(const EncryptionParams& p) { return p.revision <= 4; }

// Takes no direction, since RC4 is its own inverse: the same cipher object serves reading and
// writing.
IStreamCipher* Rc4ForObject(const EncryptionParams& p, const StreamCryptParams& crypt) {
  uint8_t key[16];
  // The inner call fills key and returns its length; arguments are evaluated before the call, so
  // the factory sees the finished key.
  IStreamCipher* cipher = CreateRc4StreamCipher(key, ComputeObjectKey(p, crypt.objectNumber, crypt.generation,
                                                                      false, key));
  crypto::SecureWipe(key, sizeof key);
  return cipher;
}

// The cipher for a stream by the crypt method: RC4 and AESV2 with the object key, AESV3 with the file key.
IStreamCipher* StreamCipherByMethod(const EncryptionParams& p, const StreamCryptParams& crypt, bool encrypt) {
  uint8_t key[16];
  IStreamCipher* cipher = nullptr;
  switch (p.cryptMethod) {
    case kCryptRc4: cipher = Rc4ForObject(p, crypt); break;
    case kCryptAesV2: {
      const size_t n = ComputeObjectKey(p, crypt.objectNumber, crypt.generation, true, key);
      cipher = encrypt ? CreateAesStreamEncryptor(key, n) : CreateAesStreamDecryptor(key, n);
      break;
    }
    case kCryptAesV3:
      cipher = encrypt ? CreateAesStreamEncryptor(p.fileKey, kAesKeyBytes)
                       : CreateAesStreamDecryptor(p.fileKey, kAesKeyBytes);
      break;
    // An unknown method leaves the cipher null, which HandOut and the encryptor report as out of
    // memory. Callers therefore have to sort out such methods first.
    default: break;
  }
  // The factories must not hold on to this buffer: it is cleared before the cipher is first used.
  crypto::SecureWipe(key, sizeof key);
  return cipher;
}

// Whether a cipher is due at all: ciphers need a derived key and a revision this handler knows.
HRESULT CheckReady(const EncryptionParams& p, bool& none) {
  // With none set and S_OK the caller leaves the data clear. The file key is not looked at in that
  // case, so an unencrypted document never fails for want of one.
  none = !p.encrypted || p.keyLength == 0 || p.revision < 1 || p.revision > 6;
  // Encrypted data without a key is an error and not a null cipher; otherwise ciphertext would
  // pass for plain content.
  if (p.encrypted && !p.keyReady) return kSecurityNotReady;
  return S_OK;
}

// Builds the DecodeParms that make a reader choose StdCF, with one reference for the caller.
// Returns null, with nothing left allocated, when either entry cannot be set.
PdfObject* NewCryptDecodeParms() {
  PdfObject* parms = PdfObject::NewDictionary();
  if (parms && (!parms->SetNameEntry(PdfAtoms::Name, PdfAtoms::StdCF) ||
                !parms->SetNameEntry(PdfAtoms::Type, PdfAtoms::CryptFilterDecodeParms))) {
    parms->Release();
    parms = nullptr;
  }
  return parms;
}

}  // namespace

void EncryptionParams::Reset() {
  // Overwrites the whole object as raw memory, so the record may hold plain data only: a member
  // that owns memory or has a constructor would be destroyed by this. The destructor runs it too.
  crypto::SecureWipe(this, sizeof *this);
  newEncryption = encrypted = keyReady = userPasswordSet = ownerPasswordSet = effOnly = false;
  // Defaults that are not zero have to be restored by hand after the wipe. A new field with such a
  // default needs a line here as well as its initializer.
  encryptMetadata = 1;
  keyLength = 16;
  revision = 4;
  fallbackRevision = 0;
  cryptMethod = kCryptAesV2;
  version = 4;
  permissions = -4;
}

uint32_t KeyBitsOfRevision(int revision, uint32_t keyLength) {
  switch (revision) {
    case 2:
    // The bound keeps the product from wrapping: 0x20000000 bytes times 8 would become 0 and clamp
    // to 40, where 128 is meant. In the normal range 5 bytes give 40, 16 give 128, and 4 give 32,
    // raised to 40.
    case 3: return std::clamp<uint32_t>(keyLength > 0xFFFFFFF ? 128 : keyLength * 8, 40, 128);
    case 4: return 128;
    case 5:
    case 6: return 256;
    default: return 40;
  }
}

size_t ComputeObjectKey(const EncryptionParams& p, uint32_t objectNumber, uint16_t generation, bool aes,
                        uint8_t key[16]) {
  // Longer file keys are cut to 16 bytes, the size of an MD5 digest and of the output buffer.
  const size_t n = std::min<size_t>(p.keyLength, 16);
  // Numbers go in low byte first: object 0x010203 gives 03 02 01. The four letters at the end are
  // hashed for AES only, which is why the length below is 9 or 5.
  const uint8_t suffix[9] = {static_cast<uint8_t>(objectNumber), static_cast<uint8_t>(objectNumber >> 8),
                             static_cast<uint8_t>(objectNumber >> 16), static_cast<uint8_t>(generation),
                             static_cast<uint8_t>(generation >> 8), 's', 'A', 'l', 'T'};
  crypto::Md5Hash md5;
  md5.Update(p.fileKey, n);
  md5.Update(suffix, aes ? 9 : 5);
  // The full digest is stored whatever the key length, so the buffer must have 16 bytes and the
  // caller must use the returned length.
  std::memcpy(key, md5.Final(), 16);
  md5.Init();
  // A 5-byte file key gives a 10-byte object key; from 11 bytes on the result stays at 16.
  return std::min<size_t>(n + 5, 16);
}

HRESULT ParseEncryptDict(PdfObject* encrypt, EncryptionParams& p) {
  // The reset comes first, so every early return below leaves encrypted false, even when some
  // fields have been filled in already.
  p.Reset();
  if (!encrypt) return kSecurityInvalidArgument;
  PdfObject* dict = encrypt->AsDictionary();
  if (!dict) return kSecurityNotReady;

  PdfObject* v = dict->FindEntry(PdfAtoms::V);
  const int version = IsNumber(v) ? v->IntValue(0) : 0;
  // A missing or non-numeric V reads as 0 and is refused here, as is V 3.
  if (version != 1 && version != 2 && version != 4 && version != 5) return kInvalidEncryptDictionary;
  PdfObject* r = dict->FindEntry(PdfAtoms::R);
  const int revision = IsNumber(r) ? r->IntValue(0) : 0;
  if (revision < 2 || revision > 6) return kInvalidEncryptDictionary;
  // V 4 and 5 must agree with their revision exactly. V 1 and 2 may state any revision from 2 to 6
  // and are corrected further down.
  if (version == 4 && revision != 4) return kInvalidEncryptDictionary;
  if (version == 5 && revision != 5 && revision != 6) return kInvalidEncryptDictionary;
  // P is a signed 32-bit word; some writers store it unsigned.
  PdfObject* pEntry = dict->FindEntry(PdfAtoms::P);
  // Unlike V and R, P must be an integer; a real number is refused.
  if (!pEntry || !(pEntry->AsInteger() || pEntry->AsInt64())) return kInvalidEncryptDictionary;
  const int64_t permissions = pEntry->Int64Value(0);
  if (permissions < INT32_MIN || permissions > UINT32_MAX) return kInvalidEncryptDictionary;
  // The casts keep the 32 bits and change only their reading: 4294967292 becomes 0xFFFFFFFC and
  // then -4, the same as a file that stores -4.
  p.permissions = static_cast<int32_t>(static_cast<uint32_t>(permissions));
  p.version = version;
  p.revision = revision;

  uint32_t bits = 0;
  switch (version) {
    case 1:
      bits = 40;
      p.cryptMethod = kCryptRc4;
      // V 1 files stating another revision are read as 2 or 3 by P; a stated 3 with P -1 is tried as 3 first.
      if (revision != 2 && revision != 3) {
        p.revision = p.permissions == -1 ? 2 : 3;
      } else if (revision == 3 && p.permissions == -1) {
        p.fallbackRevision = 2;
      }
      break;
    case 2: {
      PdfObject* length = dict->FindEntry(PdfAtoms::Length);
      // Length is in bits and defaults to 40. A value of 128 gives a 16-byte key; 100 is refused
      // because it is not a whole number of bytes.
      const int64_t value = IsNumber(length) ? length->Int64Value(40) : 40;
      if (value < 40 || value > 128 || value % 8 != 0) return kInvalidEncryptDictionary;
      bits = static_cast<uint32_t>(value);
      p.cryptMethod = kCryptRc4;
      // No crypt filters exist below V 4, so a later revision would leave the data undecrypted.
      if (revision != 2 && revision != 3) p.revision = 3;
      break;
    }
    case 4: bits = 128; break;
    default: bits = 256; break;
  }
  p.keyLength = bits / 8;

  if (version > 3) {
    // Below V 4 the default of 1 stands. Here -1 records that the file says nothing; the tests
    // elsewhere compare with 0, so it acts as true.
    p.encryptMetadata = -1;
    PdfObject* meta = dict->FindEntry(PdfAtoms::EncryptMetadata);
    if (meta && meta->Loaded() && meta->RawType() == kPdfBool) p.encryptMetadata = meta->BoolValue(true) ? 1 : 0;
  }

  if (!CopyStringEntry(dict, PdfAtoms::O, p.entries.o) || !CopyStringEntry(dict, PdfAtoms::U, p.entries.u))
    return kInvalidEncryptDictionary;
  // Asks the corrected revision, not the stated one: a V 1 or V 2 file that claimed R 6 is down to
  // 2 or 3 by now and needs none of these entries.
  if (p.revision >= 5 &&
      (!CopyStringEntry(dict, PdfAtoms::OE, p.entries.oe) || !CopyStringEntry(dict, PdfAtoms::UE, p.entries.ue) ||
       !CopyStringEntry(dict, PdfAtoms::Perms, p.entries.perms)))
    return kInvalidEncryptDictionary;

  if (p.revision > 3) {
    // Replaces the AES default left by Reset. A file without a CFM name under CF and StdCF keeps
    // kCryptNone, and its strings and streams then get no cipher.
    p.cryptMethod = kCryptNone;
    PdfObject* cf = dict->FindEntry(PdfAtoms::CF);
    cf = cf ? cf->AsDictionary() : nullptr;
    PdfObject* stdCf = cf ? cf->FindEntry(PdfAtoms::StdCF) : nullptr;
    stdCf = stdCf ? stdCf->AsDictionary() : nullptr;
    PdfObject* cfm = stdCf ? stdCf->FindEntry(PdfAtoms::CFM) : nullptr;
    if (cfm && cfm->AsName()) {
      switch (NameAtomOr(cfm, 0)) {
        case PdfAtoms::V2: p.cryptMethod = kCryptRc4; break;
        case PdfAtoms::AESV2: p.cryptMethod = kCryptAesV2; break;
        case PdfAtoms::AESV3: p.cryptMethod = kCryptAesV3; break;
        // A CFM name outside these three is refused, since going on would hand out undecrypted
        // data as if it were plain.
        default: return kInvalidEncryptDictionary;
      }
    }
  }

  // True only for an entry that names a filter other than Identity; a missing entry counts as
  // Identity.
  const auto namesFilter = [dict](PdfAtom key) {
    PdfObject* value = dict->FindEntry(key);
    return value && value->AsName() && NameAtomOr(value, 0) != PdfAtoms::Identity;
  };
  PdfObject* eff = dict->FindEntry(PdfAtoms::EFF);
  // With EFF StdCF and both StmF and StrF Identity or absent, only embedded files are encrypted.
  // One real filter in either of the two makes it false.
  p.effOnly = eff && eff->AsName() && !namesFilter(PdfAtoms::StmF) && !namesFilter(PdfAtoms::StrF);
  // Set last, so that it vouches for a dictionary that passed every check.
  p.encrypted = true;
  return S_OK;
}

namespace {

// The common body of the string factories; the direction matters for AES only. Strings have no
// class and no Crypt filter of their own, so the revision, effOnly and the method settle the
// outcome.
HRESULT CreateStringCipher(uint32_t objectNumber, uint16_t generation, const EncryptionParams& p, bool encrypt,
                           IStringCipher** cipher) {
  if (!cipher) return E_POINTER;
  *cipher = nullptr;
  bool none = false;
  if (HRESULT hr = CheckReady(p, none); FAILED(hr) || none) return hr;
  const auto aes = encrypt ? CreateAesStringEncryptor : CreateAesStringDecryptor;
  uint8_t key[16];
  IStringCipher* made = nullptr;
  // Up to revision 3 the method is not asked, as RC4 is the only choice there. From revision 4 on
  // it must match the revision: AESV2 goes with 4 and AESV3 with 5 and 6.
  if (p.revision <= 3 || (p.revision == 4 && !p.effOnly && p.cryptMethod == kCryptRc4)) {
    made = CreateRc4StringCipher(key, ComputeObjectKey(p, objectNumber, generation, false, key));
  } else if (p.revision == 4 && !p.effOnly && p.cryptMethod == kCryptAesV2) {
    made = aes(key, ComputeObjectKey(p, objectNumber, generation, true, key));
  } else if (p.revision >= 5 && !p.effOnly && p.cryptMethod == kCryptAesV3) {
    made = aes(p.fileKey, kAesKeyBytes);
  } else {
    // Any other pairing, and every string when only embedded files are encrypted, stays clear. No
    // key has been computed on this path.
    return S_OK;
  }
  crypto::SecureWipe(key, sizeof key);
  return HandOut(made, cipher);
}

}  // namespace

HRESULT CreateStringDecryptor(uint32_t objectNumber, uint16_t generation, const EncryptionParams& p,
                              IStringCipher** cipher) {
  return CreateStringCipher(objectNumber, generation, p, false, cipher);
}

HRESULT CreateStringEncryptor(uint32_t objectNumber, uint16_t generation, const EncryptionParams& p,
                              IStringCipher** cipher) {
  return CreateStringCipher(objectNumber, generation, p, true, cipher);
}

// Decides in a fixed order: arguments, readiness, old revisions, then the stream's own Crypt
// filter, and the stream's class only when it has none. A named filter thus outranks both clear
// metadata and effOnly.
HRESULT CreateStreamDecryptor(StreamCryptParams* crypt, const EncryptionParams& p, IStreamCipher** cipher) {
  if (!cipher) return E_POINTER;
  *cipher = nullptr;
  if (!crypt) return kSecurityInvalidArgument;
  bool none = false;
  if (HRESULT hr = CheckReady(p, none); FAILED(hr) || none) return hr;
  // Crypt filters do not exist up to revision 3, so the class and DecodeParms have no say.
  if (p.revision <= 3) return HandOut(Rc4ForObject(p, *crypt), cipher);
  if (crypt->explicitCrypt) {
    if (NamesIdentityFilter(crypt->decodeParms)) return S_OK;
    if (p.cryptMethod == kCryptAesV2 && UsesObjectKey(p)) {
      // The object key, as the standard says; the file key when that fails, as some writers used it.
      uint8_t key[16];
      const size_t n = ComputeObjectKey(p, crypt->objectNumber, crypt->generation, true, key);
      // Gets both keys at once because a wrong key shows only when data is decrypted, after this
      // function has returned.
      IStreamCipher* made = CreateAesRetryStreamDecryptor(key, n, p.fileKey, 16);
      crypto::SecureWipe(key, sizeof key);
      return HandOut(made, cipher);
    }
  } else {
    if (crypt->objectClass == kClassMetadata && p.encryptMetadata == 0) return S_OK;
    if (p.effOnly && crypt->objectClass != kClassEmbeddedFile) return S_OK;
  }
  if (p.cryptMethod == kCryptNone) return S_OK;
  // Keeps unknown methods from reaching StreamCipherByMethod, whose null would be reported as out
  // of memory.
  if (p.cryptMethod != kCryptRc4 && p.cryptMethod != kCryptAesV2 && p.cryptMethod != kCryptAesV3) return S_OK;
  return HandOut(StreamCipherByMethod(p, *crypt, false), cipher);
}

// Mirrors the decryptor and also tells the writer, through writeCrypt and writeDecodeParms, which
// Crypt filter to put on the stream so that it is read back by the same rule. With writeCrypt 1
// and no parms the filter means Identity.
HRESULT CreateStreamEncryptor(StreamCryptParams* crypt, const EncryptionParams& p, IStreamCipher** cipher) {
  if (!cipher) return E_POINTER;
  *cipher = nullptr;
  if (!crypt) return kSecurityInvalidArgument;
  // The outputs are cleared before any decision, so a reused record carries nothing over. The old
  // parms pointer is dropped without a release: the caller must have taken its reference by then.
  crypt->writeCrypt = 0;
  crypt->writeDecodeParms = nullptr;
  bool none = false;
  if (HRESULT hr = CheckReady(p, none); FAILED(hr) || none) return hr;
  const bool known = p.cryptMethod == kCryptRc4 || p.cryptMethod == kCryptAesV2 || p.cryptMethod == kCryptAesV3;
  if (p.revision <= 3) return HandOut(Rc4ForObject(p, *crypt), cipher);

  const bool metadata = crypt->objectClass == kClassMetadata;
  const bool identity = crypt->explicitCrypt && NamesIdentityFilter(crypt->decodeParms);
  // Streams ciphered through an explicit crypt filter: it is written in front of their filters.
  bool viaFilter = false;
  // Clear metadata is told by EncryptMetadata alone: a save adds no Crypt filter to the stream, so it reads
  // back as the document holds it. An Identity filter it has stays; a named one is followed, as reading does.
  if (metadata && p.encryptMetadata == 0 && (!crypt->explicitCrypt || identity)) {
    crypt->writeCrypt = identity ? 1 : 0;
    return S_OK;
  }
  // Metadata would be read as clear under effOnly or a false EncryptMetadata, so ciphered metadata
  // has to name StdCF itself.
  if (metadata && (p.effOnly || p.encryptMetadata == 0)) {
    viaFilter = true;
  } else if (identity) {
    crypt->writeCrypt = 1;
    return S_OK;
  } else if (p.effOnly) {
    // With effOnly a plain page stream stays clear, while an embedded file or a stream that names
    // a filter is ciphered and marked.
    if (crypt->objectClass != kClassEmbeddedFile && !crypt->explicitCrypt) return S_OK;
    viaFilter = true;
  }
  if (!known) return S_OK;
  IStreamCipher* made = StreamCipherByMethod(p, *crypt, true);
  if (!made) return kSecurityOutOfMemory;
  // A stream under the default filter skips this, even if it named a filter before: StmF already
  // leads the reader to the same cipher.
  if (viaFilter) {
    PdfObject* parms = NewCryptDecodeParms();
    if (!parms) {
      // The cipher goes back if its parms cannot be made. The caller gets both or neither, never
      // ciphered data without the filter that announces it.
      made->Release();
      return kSecurityOutOfMemory;
    }
    crypt->writeCrypt = 1;
    crypt->writeDecodeParms = parms;
  }
  *cipher = made;
  return S_OK;
}

// ---- the handler

HRESULT EncryptionParamsObject::QueryInterface(REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  // The handler's own interfaces are refused too, so this object cannot be used to get from the
  // parameters to the handler.
  if (!IsEqualGUID(iid, IID_IUnknown)) {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Counts on the handler, which therefore lives as long as anyone holds its parameters.
  AddRef();
  *ppv = static_cast<IUnknown*>(this);
  return S_OK;
}

const com::QKInterfaceMapEntry* StandardSecurityHandler::InterfaceMap() {
  // Both ids lead to the same ISecurityHandler pointer. From depends on this when it casts the
  // result back.
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(StandardSecurityHandler, ISecurityHandler, IID_ISecurityHandler),
      QK_INTERFACE_ENTRY(StandardSecurityHandler, ISecurityHandler, IID_StandardSecurityHandler),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

StandardSecurityHandler* StandardSecurityHandler::Create() { return com::QKCreate<StandardSecurityHandler>(); }

StandardSecurityHandler* StandardSecurityHandler::From(ISecurityHandler* handler) {
  void* found = nullptr;
  if (!handler || FAILED(handler->QueryInterface(IID_StandardSecurityHandler, &found)) || !found) return nullptr;
  // Goes through ISecurityHandler first, because that is the type the void pointer was made from;
  // a direct cast to the class would skip any base offset.
  return static_cast<StandardSecurityHandler*>(static_cast<ISecurityHandler*>(found));
}

StandardSecurityHandler::~StandardSecurityHandler() {
  params_.Reset();
  FreeId();
}

bool StandardSecurityHandler::SetId(const uint8_t* id, size_t length) {
  // The old identifier is freed before the new one is copied, so id must not point into id_.
  FreeId();
  // An empty identifier is valid and is kept as null with length 0; false means only that memory
  // ran out.
  if (!id || !length) return true;
  id_ = static_cast<uint8_t*>(qk_malloc(static_cast<int64_t>(length)));
  if (!id_) return false;
  std::memcpy(id_, id, length);
  idLength_ = length;
  return true;
}

void StandardSecurityHandler::FreeId() {
  qk_free(id_);
  id_ = nullptr;
  idLength_ = 0;
}

// Leaves the handler as for an unencrypted file: encrypted is false, so the factories answer a
// null cipher, and P -1 has every permission bit set.
void StandardSecurityHandler::SetFailedDefaults() {
  params_.Reset();
  params_.permissions = -1;
  params_.cryptMethod = kCryptRc4;
}

int StandardSecurityHandler::Authenticate(const uint8_t* password, size_t length, PasswordCheck check,
                                          uint8_t key[kAesKeyBytes], int& revision, int& encryptMetadata) const {
  // A V 1 file with R 3 and P -1 gives {3, 2}: a password that fails under 3 is tried under 2.
  // Otherwise the second value is 0 and ends the loop.
  const int revisions[2] = {params_.revision, params_.fallbackRevision};
  for (int r : revisions) {
    if (r == 0) break;
    uint8_t candidate[kAesKeyBytes] = {};
    int access = kNoAccess;
    // Each attempt works on its own copy, so a failed one cannot change what the next sees or what
    // the caller gets.
    int meta = params_.encryptMetadata;
    if (r >= 5) {
      access = CheckPasswordAes(r == 6, password, length, params_.entries, params_.permissions, meta, check,
                                candidate);
      // Both passing leaves the owner's key, which is the same file key.
      if (access & kOwnerAccess) access = kOwnerAccess;
    } else {
      LegacyParams legacy;
      legacy.id = id_;
      legacy.idLength = idLength_;
      legacy.permissions = params_.permissions;
      legacy.revision = r;
      // Recomputed for the revision being tried, since the fallback may differ from the stated
      // one; 5 bytes under R 3 stay 5.
      legacy.keyLength = KeyBitsOfRevision(r, params_.keyLength) / 8;
      legacy.encryptMetadata = params_.encryptMetadata != 0;
      access = CheckPasswordLegacy(password, length, params_.entries.o, params_.entries.u, legacy, check, candidate);
    }
    if (access != kNoAccess) {
      std::memcpy(key, candidate, kAesKeyBytes);
      crypto::SecureWipe(candidate, sizeof candidate);
      revision = r;
      encryptMetadata = meta;
      return access;
    }
  }
  return kNoAccess;
}

void StandardSecurityHandler::Commit(const uint8_t key[kAesKeyBytes], int revision, int encryptMetadata) {
  std::memcpy(params_.fileKey, key, kAesKeyBytes);
  // From revision 5 on the length stays as parsed or set up, 32 bytes.
  if (revision <= 4) params_.keyLength = KeyBitsOfRevision(revision, params_.keyLength) / 8;
  params_.revision = revision;
  // Later passwords are checked under the revision that has proved right, without another
  // fallback.
  params_.fallbackRevision = 0;
  params_.encryptMetadata = encryptMetadata;
  params_.keyReady = true;
}

HRESULT StandardSecurityHandler::Open(PdfObject* encrypt, const uint8_t* id, size_t idLength) {
  if (bound_) return kSecurityNotReady;
  // Set before anything can fail: a handler gets one attempt, and after a failed Open a new one is
  // needed.
  bound_ = true;
  if (!encrypt || !encrypt->AsDictionary()) {
    SetFailedDefaults();
    return S_OK;
  }
  HRESULT hr = ParseEncryptDict(encrypt, params_);
  if (SUCCEEDED(hr) && !SetId(id, idLength)) hr = kSecurityOutOfMemory;
  if (FAILED(hr)) {
    SetFailedDefaults();
    return hr;
  }
  static const uint8_t kEmpty[1] = {0};
  uint8_t key[kAesKeyBytes];
  int revision = 0, meta = 0;
  if (!params_.effOnly) {
    // The owner's attempt comes first, and a pass also fixes the revision for the user's attempt
    // below, because Commit clears the fallback.
    if (Authenticate(kEmpty, 0, PasswordCheck::Owner, key, revision, meta))
      Commit(key, revision, meta);
    else
      params_.ownerPasswordSet = true;
  }
  if (Authenticate(kEmpty, 0, PasswordCheck::User, key, revision, meta))
    Commit(key, revision, meta);
  else
    params_.userPasswordSet = true;
  crypto::SecureWipe(key, sizeof key);
  return S_OK;
}

HRESULT StandardSecurityHandler::CheckPassword(const uint8_t* password, size_t length) {
  // Also refuses a handler opened on an unencrypted file, where no password could be right or
  // wrong.
  if (!bound_ || !params_.encrypted) return kSecurityNotReady;
  static const uint8_t kEmpty[1] = {0};
  if (!password || !length) {
    // A null password is checked as the empty one, through a pointer that is valid even for length
    // 0.
    password = kEmpty;
    length = 0;
  }
  uint8_t key[kAesKeyBytes];
  int revision = 0, meta = 0;
  // Owner first for every revision, so that a password that is both answers as owner.
  int access = Authenticate(password, length, PasswordCheck::Owner, key, revision, meta);
  if (access == kNoAccess) access = Authenticate(password, length, PasswordCheck::User, key, revision, meta);
  if (access != kNoAccess) Commit(key, revision, meta);
  crypto::SecureWipe(key, sizeof key);
  // The access values 1 and 2 are positive and so pass SUCCEEDED, but they differ from S_OK;
  // callers must not compare with S_OK.
  return access == kNoAccess ? kWrongPassword : static_cast<HRESULT>(access);
}

HRESULT StandardSecurityHandler::SetupEncryption(int version, int revision, int32_t permissions,
                                                 bool encryptMetadata, uint32_t keyLength, const uint8_t* owner,
                                                 size_t ownerLength, const uint8_t* user, size_t userLength,
                                                 const uint8_t* id, size_t idLength) {
  if (bound_) return kSecurityNotReady;
  bound_ = true;
  params_.Reset();
  if (!owner) ownerLength = 0;
  if (!user) userLength = 0;
  // Passwords beyond 252 bytes are cut, so the entries are made from the first 252 only.
  ownerLength = std::min(ownerLength, kMaxStoredPassword);
  userLength = std::min(userLength, kMaxStoredPassword);
  // Only combinations this handler reads back the same way.
  switch (version) {
    case 1:
      if ((revision != 2 && revision != 3) || keyLength != 5) return kSecurityInvalidArgument;
      params_.cryptMethod = kCryptRc4;
      break;
    case 2:
      if ((revision != 2 && revision != 3) || keyLength < 5 || keyLength > 16) return kSecurityInvalidArgument;
      params_.cryptMethod = kCryptRc4;
      break;
    case 4:
      if (revision != 4) return kSecurityInvalidArgument;
      params_.cryptMethod = kCryptAesV2;
      break;
    case 5:
      if (revision != 5 && revision != 6) return kSecurityInvalidArgument;
      params_.cryptMethod = kCryptAesV3;
      break;
    default: return kSecurityInvalidArgument;
  }
  // The identifier must be in place before the legacy branch below, which passes it on for the
  // entries.
  if (!SetId(id, idLength)) return kSecurityOutOfMemory;
  params_.version = version;
  params_.revision = revision;
  params_.permissions = permissions;
  params_.encryptMetadata = encryptMetadata ? 1 : 0;
  // For V 4 and 5 the keyLength argument has no effect: the revision alone gives 16 or 32 bytes.
  params_.keyLength = KeyBitsOfRevision(revision, keyLength) / 8;
  params_.userPasswordSet = userLength != 0;
  // A user password alone sets both flags, as an empty owner password is replaced by it.
  params_.ownerPasswordSet = ownerLength != 0 || userLength != 0;
  if (revision >= 5) {
    if (!GenerateAesEntries(revision == 6, owner, ownerLength, user, userLength, permissions, encryptMetadata,
                            params_.entries, params_.fileKey))
      return E_FAIL;
  } else {
    LegacyParams legacy;
    legacy.id = id_;
    legacy.idLength = idLength_;
    legacy.permissions = permissions;
    legacy.revision = revision;
    legacy.keyLength = params_.keyLength;
    legacy.encryptMetadata = encryptMetadata;
    ComputeOwnerEntry(owner, ownerLength, user, userLength, legacy, params_.entries.o, params_.entries.u,
                      params_.fileKey);
  }
  // Raised together at the very end. After an early return the handler is bound but not encrypted:
  // it hands out null ciphers and WriteEncryptDict refuses.
  params_.newEncryption = params_.encrypted = params_.keyReady = true;
  return S_OK;
}

STDMETHODIMP StandardSecurityHandler::CreateStreamDecryptor(StreamCryptParams* params, IStreamCipher** cipher) {
  if (cipher) *cipher = nullptr;
  // Unbound, the default record would give a null cipher with S_OK, and data would pass as clear;
  // this makes it an error. Null arguments skip the test so that the free function answers them
  // with its own codes.
  if (cipher && params && !bound_) return kSecurityNotReady;
  // The qualification is needed: inside the class the plain name finds this method, which hides
  // the free function.
  return qk::pdf::CreateStreamDecryptor(params, params_, cipher);
}

STDMETHODIMP StandardSecurityHandler::CreateStreamEncryptor(StreamCryptParams* params, IStreamCipher** cipher) {
  if (cipher) *cipher = nullptr;
  if (cipher && params && !bound_) return kSecurityNotReady;
  return qk::pdf::CreateStreamEncryptor(params, params_, cipher);
}

STDMETHODIMP StandardSecurityHandler::CreateStringDecryptor(uint32_t objectNumber, uint16_t generation,
                                                            IStringCipher** cipher) {
  if (cipher) *cipher = nullptr;
  if (cipher && !bound_) return kSecurityNotReady;
  return qk::pdf::CreateStringDecryptor(objectNumber, generation, params_, cipher);
}

STDMETHODIMP StandardSecurityHandler::CreateStringEncryptor(uint32_t objectNumber, uint16_t generation,
                                                            IStringCipher** cipher) {
  if (cipher) *cipher = nullptr;
  if (cipher && !bound_) return kSecurityNotReady;
  return qk::pdf::CreateStringEncryptor(objectNumber, generation, params_, cipher);
}

STDMETHODIMP StandardSecurityHandler::WriteEncryptDict(IUnknown*, PdfObject* dictionary) {
  // Written into as one of this library's objects: any other object is refused.
  const bool own = dictionary && com::QKOwnObject<PdfObject>(reinterpret_cast<IUnknown*>(dictionary)) == dictionary;
  PdfObject* dict = own ? dictionary->AsDictionary() : nullptr;
  if (!dict) return kSecurityInvalidArgument;
  // Without a key there is no encryption to describe, only zeros.
  if (!params_.encrypted || !params_.keyReady) return kSecurityNotReady;
  const EncryptionParams& p = params_;
  // Settled before the dictionary is emptied, so that a record without a writable method leaves
  // the caller's entries untouched.
  PdfAtom method = 0;
  if (p.version > 3) {
    switch (p.cryptMethod) {
      case kCryptRc4: method = PdfAtoms::V2; break;
      case kCryptAesV2: method = PdfAtoms::AESV2; break;
      case kCryptAesV3: method = PdfAtoms::AESV3; break;
      default: return kSecurityNotReady;
    }
  }
  while (dict->DictCount()) dict->RemoveEntryAt(dict->DictCount() - 1);

  const uint32_t bits = KeyBitsOfRevision(p.revision, p.keyLength);
  const size_t entryBytes = p.revision >= 5 ? 48 : kLegacyEntrySize;
  constexpr uint32_t kHexString = 0x100;
  const auto putString = [](PdfObject* d, PdfAtom key, const uint8_t* bytes, size_t n) {
    PdfObject* s = PdfObject::NewString(bytes, static_cast<int64_t>(n), kHexString);
    return s && d->SetEntryTake(key, s);
  };
  // The chain stops at the first entry that cannot be set. The old entries are gone by then, so
  // after an error the dictionary must not be used.
  bool ok = dict->SetNameEntry(PdfAtoms::Filter, PdfAtoms::Standard) &&
            dict->SetIntegerEntry(PdfAtoms::P, p.permissions) && dict->SetIntegerEntry(PdfAtoms::R, p.revision) &&
            dict->SetIntegerEntry(PdfAtoms::V, p.version) &&
            dict->SetIntegerEntry(PdfAtoms::Length, static_cast<int32_t>(bits)) &&
            putString(dict, PdfAtoms::O, p.entries.o, entryBytes) &&
            putString(dict, PdfAtoms::U, p.entries.u, entryBytes);
  if (ok && p.version > 3) {
    PdfObject* meta = PdfObject::NewBool(p.encryptMetadata != 0);
    PdfObject* cf = PdfObject::NewDictionary();
    PdfObject* stdCf = PdfObject::NewDictionary();
    // This Length counts bytes, 16 or 32, while the one at the top level counts bits, 128 or 256.
    ok = meta && dict->SetEntry(meta, PdfAtoms::EncryptMetadata) && cf && stdCf &&
         stdCf->SetNameEntry(PdfAtoms::Type, PdfAtoms::CryptFilter) &&
         stdCf->SetIntegerEntry(PdfAtoms::Length, p.revision >= 5 ? 32 : 16) &&
         stdCf->SetNameEntry(PdfAtoms::CFM, method) &&
         stdCf->SetNameEntry(PdfAtoms::AuthEvent, p.effOnly ? PdfAtoms::EFOpen : PdfAtoms::DocOpen) &&
         cf->SetEntry(stdCf, PdfAtoms::StdCF) && dict->SetEntry(cf, PdfAtoms::CF);
    // Drops the creation references on success and failure alike; what was stored lives on through
    // the dictionaries. Any of the three may be null here.
    for (PdfObject* o : {meta, cf, stdCf})
      if (o) o->Release();
    // With effOnly, EFF names StdCF and the other two Identity, the very pattern from which
    // ParseEncryptDict sets effOnly again.
    const PdfAtom dataFilter = p.effOnly ? PdfAtoms::Identity : PdfAtoms::StdCF;
    ok = ok && (!p.effOnly || dict->SetNameEntry(PdfAtoms::EFF, PdfAtoms::StdCF)) &&
         dict->SetNameEntry(PdfAtoms::StrF, dataFilter) && dict->SetNameEntry(PdfAtoms::StmF, dataFilter);
  }
  if (ok && p.version >= 5) {
    ok = putString(dict, PdfAtoms::Perms, p.entries.perms, 16) && putString(dict, PdfAtoms::OE, p.entries.oe, 32) &&
         putString(dict, PdfAtoms::UE, p.entries.ue, 32);
  }
  return ok ? S_OK : kSecurityOutOfMemory;
}

}  // namespace qk::pdf
