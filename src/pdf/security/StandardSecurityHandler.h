// The standard security handler ("Filter" "Standard", V 1, 2, 4 and 5, revisions 2 to 6): reads an Encrypt
// dictionary, authenticates passwords and derives the file key, hands out a cipher per object, and sets up new
// encryption and writes its Encrypt dictionary. It works from PDF values only (the Encrypt dictionary and the
// first element of the trailer's ID); the document binds it to its file and applies the ciphers.
//
// Nothing here enforces the permissions P: they are read and written only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "com/QKComObject.h"
#include "pdf/filters/StreamDocument.h"
#include "pdf/security/CryptFilters.h"
#include "pdf/security/PasswordAlgorithms.h"
#include "pdf/security/SecurityTypeInfo.h"

namespace qk::pdf {
class PdfObject;
}

// {2CB3F936-F5E7-4A09-9026-76E17034C8D7}
inline constexpr IID IID_ISecurityHandler = {0x2CB3F936, 0xF5E7, 0x4A09, {0x90, 0x26, 0x76, 0xE1, 0x70, 0x34, 0xC8, 0xD7}};
// Answered only by the standard handler itself: tells it from other implementations of ISecurityHandler.
// {6E0C4B1D-83A2-4F57-9B0E-2D5C7A91E4F3}
inline constexpr IID IID_StandardSecurityHandler = {0x6E0C4B1D, 0x83A2, 0x4F57, {0x9B, 0x0E, 0x2D, 0x5C, 0x7A, 0x91, 0xE4, 0xF3}};

namespace qk::pdf {

inline constexpr HRESULT kInvalidFileFormat = static_cast<HRESULT>(0x82140002u);
inline constexpr HRESULT kWrongPassword = static_cast<HRESULT>(0x82141008u);
inline constexpr HRESULT kInvalidEncryptDictionary = static_cast<HRESULT>(0x8214100Au);

// The role of an object (the low four bits of its cross-reference entry) as far as encryption cares.
inline constexpr uint32_t kClassObjectStream = 1;
inline constexpr uint32_t kClassXrefStream = 2;
inline constexpr uint32_t kClassEncryptDictionary = 3;
inline constexpr uint32_t kClassMetadata = 4;
inline constexpr uint32_t kClassSignature = 6;
inline constexpr uint32_t kClassEmbeddedFile = 7;

// Crypt methods.
inline constexpr int kCryptNone = 0;
inline constexpr int kCryptRc4 = 2;     // V2
inline constexpr int kCryptAesV2 = 6;   // AES-128
inline constexpr int kCryptAesV3 = 7;   // AES-256

// The argument of the stream cipher factories.
struct StreamCryptParams {
  uint32_t objectNumber = 0;
  uint16_t generation = 0;
  uint32_t objectClass = 0;
  uint16_t explicitCrypt = 0;             // the stream's first filter is Crypt
  uint16_t writeCrypt = 0;                // out: write a Crypt filter in front of the stream's filters
  PdfObject* decodeParms = nullptr;       // in: the Crypt filter's DecodeParms (may be null)
  PdfObject* writeDecodeParms = nullptr;  // out, one reference: the Crypt filter's DecodeParms to write
};

struct ISecurityHandler : public IUnknown {
  // Null (and S_OK) when the stream is not to be ciphered.
  STDMETHOD(CreateStreamDecryptor)(StreamCryptParams* params, IStreamCipher** cipher) PURE;
  STDMETHOD(CreateStreamEncryptor)(StreamCryptParams* params, IStreamCipher** cipher) PURE;
  STDMETHOD(CreateStringDecryptor)(uint32_t objectNumber, uint16_t generation, IStringCipher** cipher) PURE;
  STDMETHOD(CreateStringEncryptor)(uint32_t objectNumber, uint16_t generation, IStringCipher** cipher) PURE;
  // Empties the dictionary (or the stream's dictionary) and fills it with the handler's encryption;
  // 0x82140011 when the handler has no key (nothing set up or authenticated). A dictionary that is not
  // one of this library's objects is refused like a missing one.
  STDMETHOD(WriteEncryptDict)(IUnknown* document, PdfObject* dictionary) PURE;
};

inline constexpr size_t kMaxStoredPassword = 252;

struct EncryptionParams {
  bool newEncryption = false;   // set up for saving, not read from a file
  bool encrypted = false;       // an Encrypt dictionary was read or encryption set up
  bool keyReady = false;        // the file key is derived
  bool userPasswordSet = false;
  bool ownerPasswordSet = false;
  int encryptMetadata = 1;      // 1 true, 0 false, -1 not stated
  bool effOnly = false;         // only embedded files are encrypted
  uint32_t keyLength = 16;      // bytes
  int revision = 4;
  int fallbackRevision = 0;     // revision to authenticate with when the stated one fails (0: none)
  int cryptMethod = kCryptAesV2;
  int version = 4;
  int32_t permissions = -4;
  AesEntries entries = {};      // O, U, OE, UE, Perms as read or written (O and U: 32 bytes below R 5)
  uint8_t fileKey[kAesKeyBytes] = {};

  EncryptionParams() = default;
  EncryptionParams(const EncryptionParams&) = delete;
  EncryptionParams& operator=(const EncryptionParams&) = delete;
  ~EncryptionParams() { Reset(); }
  // Back to the defaults; the key and the entries are wiped.
  void Reset();
};

// Reads an Encrypt dictionary (or a stream's dictionary) into params, which are reset first. 0x82140001 for
// null, 0x82140011 for a value that is not a dictionary, kInvalidEncryptDictionary for every other failure.
HRESULT ParseEncryptDict(PdfObject* encrypt, EncryptionParams& params);

// Key bits of a revision: R 2 and 3 keyLength x 8 clamped to 40..128, R 4 128, R 5 and 6 256, any other 40.
uint32_t KeyBitsOfRevision(int revision, uint32_t keyLength);

// The per-object key of revisions 2 to 4: MD5 over the file key, the low three bytes of the object number and
// the low two of the generation, and for AES "sAlT"; its first min(keyLength + 5, 16) bytes. Returns the length.
size_t ComputeObjectKey(const EncryptionParams& params, uint32_t objectNumber, uint16_t generation, bool aes,
                        uint8_t key[16]);

// The cipher decisions, from explicit parameters (the handler's slots pass its own). S_OK with a new cipher or
// null; kSecurityOutOfMemory when a cipher is due but cannot be made.
HRESULT CreateStreamDecryptor(StreamCryptParams* crypt, const EncryptionParams& params, IStreamCipher** cipher);
HRESULT CreateStreamEncryptor(StreamCryptParams* crypt, const EncryptionParams& params, IStreamCipher** cipher);
HRESULT CreateStringDecryptor(uint32_t objectNumber, uint16_t generation, const EncryptionParams& params,
                              IStringCipher** cipher);
HRESULT CreateStringEncryptor(uint32_t objectNumber, uint16_t generation, const EncryptionParams& params,
                              IStringCipher** cipher);

// The handler's parameters record as an object of its own: it answers IUnknown only (no IDispatch, so
// scripts never reach its secrets) and lives inside its handler, whose count AddRef and Release move.
class EncryptionParamsObject final : public IUnknown {
 public:
  explicit EncryptionParamsObject(IUnknown* owner) : owner_(owner) {}
  EncryptionParamsObject(const EncryptionParamsObject&) = delete;
  EncryptionParamsObject& operator=(const EncryptionParamsObject&) = delete;

  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return owner_->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return owner_->Release(); }

 private:
  IUnknown* owner_;
};

class StandardSecurityHandler final : public com::QKComObject<StandardSecurityHandler, ISecurityHandler> {
 public:
  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo() { return SecurityHandlerTypeInfo(); }
#endif
  // One reference; null when memory runs out.
  static StandardSecurityHandler* Create();
  // The standard handler behind an interface, with one reference; null for any other implementation.
  static StandardSecurityHandler* From(ISecurityHandler* handler);

  StandardSecurityHandler() = default;
  ~StandardSecurityHandler();

  // Binds the handler to a file's encryption: encrypt is the trailer's Encrypt value (null or anything but a
  // dictionary or a stream: not encrypted, S_OK), id the first element of the trailer's ID (may be empty). The
  // empty password is tried as owner (unless only embedded files are encrypted) and as user; when one passes
  // the key is ready, else the matching passwordSet flag is raised. 0x82140011 when already bound.
  HRESULT Open(PdfObject* encrypt, const uint8_t* id, size_t idLength);
  // 1 (user) or 2 (owner) as success statuses, kWrongPassword, 0x82140011 when not bound. A password that is
  // both gives 2. A failed check keeps a key derived earlier.
  HRESULT CheckPassword(const uint8_t* password, size_t length);
  // New encryption for saving under the file identifier id. V 1: R 2 or 3 and a 5-byte key; V 2: R 2 or 3 and
  // 5 to 16 bytes; V 4: R 4 (AES-128); V 5: R 5 or 6 (AES-256). Anything else gives 0x82140001 (the handler
  // stays bound). An empty owner password takes the user password. Keys and salts come from the OS random
  // source (E_FAIL without it). The passwords are not kept.
  HRESULT SetupEncryption(int version, int revision, int32_t permissions, bool encryptMetadata, uint32_t keyLength,
                          const uint8_t* owner, size_t ownerLength, const uint8_t* user, size_t userLength,
                          const uint8_t* id, size_t idLength);

  const EncryptionParams& Params() const { return params_; }
  // The parameters as an object (borrowed: the caller adds a reference to keep it).
  IUnknown* ParamsObject() { return &paramsObject_; }
  bool IsBound() const { return bound_; }

  STDMETHODIMP CreateStreamDecryptor(StreamCryptParams* params, IStreamCipher** cipher) override;
  STDMETHODIMP CreateStreamEncryptor(StreamCryptParams* params, IStreamCipher** cipher) override;
  STDMETHODIMP CreateStringDecryptor(uint32_t objectNumber, uint16_t generation, IStringCipher** cipher) override;
  STDMETHODIMP CreateStringEncryptor(uint32_t objectNumber, uint16_t generation, IStringCipher** cipher) override;
  STDMETHODIMP WriteEncryptDict(IUnknown* document, PdfObject* dictionary) override;

 private:
  // Access bits for the password under the stated revision, else the fallback one; key, revision and
  // encryptMetadata receive what the passing check found (untouched otherwise).
  int Authenticate(const uint8_t* password, size_t length, PasswordCheck check, uint8_t key[kAesKeyBytes],
                   int& revision, int& encryptMetadata) const;
  bool SetId(const uint8_t* id, size_t length);
  void FreeId();
  void Commit(const uint8_t key[kAesKeyBytes], int revision, int encryptMetadata);
  void SetFailedDefaults();

  EncryptionParams params_;
  EncryptionParamsObject paramsObject_{this};
  uint8_t* id_ = nullptr;
  size_t idLength_ = 0;
  bool bound_ = false;
};

}  // namespace qk::pdf
