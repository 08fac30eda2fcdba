// Protected strings: texts such as stored passwords kept AES-CBC encrypted under a caller's key, with the MD5 of
// the plain bytes encrypted in front of them so that a wrong key or damaged data is detected on the way back.
//
// Byte form of n plain bytes, (n & ~15) + 48 bytes long: a random 16-byte IV; the MD5 of the plain bytes; the
// plain bytes with PKCS #7 padding; everything after the IV in one CBC chain. Text form of c UTF-16 characters:
// U+0000, then the byte form of the 2c little-endian bytes read as 16-bit units ((c & ~7) + 25 characters).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/Aes.h"
#include "platform/ComBase.h"

namespace qk {
class QKString;
}

namespace qk::crypto {

// The statuses the text functions share with their Windows callers.
inline constexpr HRESULT kInsufficientBuffer = static_cast<HRESULT>(0x8007007Au);  // STRSAFE_E_INSUFFICIENT_BUFFER
inline constexpr HRESULT kDecryptFailure = static_cast<HRESULT>(0x80090330u);      // SEC_E_DECRYPT_FAILURE

class StringProtector {
 public:
  StringProtector() = default;
  ~StringProtector();  // wipes the key
  StringProtector(const StringProtector&) = delete;
  StringProtector& operator=(const StringProtector&) = delete;

  // Uses the first 16, 24 or 32 bytes: min(length, 32) rounded down to one of those sizes, shorter keys
  // zero-padded to 16.
  void SetKey(const uint8_t* key, size_t length);

  // count: capacity in, bytes written (or needed, with a null out) out. E_INVALIDARG for a null plain pointer,
  // a short capacity or no key; E_FAIL when the OS gives no random bytes.
  HRESULT Protect(const uint8_t* plain, uint32_t length, uint8_t* out, uint32_t* count);
  // count as above. E_INVALIDARG for data too short, bad padding, a wrong key or any altered byte (the digest
  // does not match), or a short capacity. Bytes after the last whole block are ignored.
  HRESULT Unprotect(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* count);

  static uint32_t ProtectedSize(uint32_t plainLength) { return (plainLength & ~15u) + 48; }

 private:
  uint32_t keyLength_ = 0;  // 0 (no key), 16, 24 or 32
  uint8_t key_[32] = {};
  AesContext aes_;
};

// Protects text[0..count) into out in the text form; with a null protector out is a plain copy. Out is empty
// after a failure.
HRESULT ProtectText(StringProtector* protector, const char16_t* text, uint32_t count, QKString& out);
// The way back. A text starting with U+0000 that does not unprotect is tried once more whole and then fails with
// kDecryptFailure; an unmarked text is unprotected whole and its failure returned unchanged.
HRESULT UnprotectText(StringProtector* protector, const char16_t* text, uint32_t count, QKString& out);

}  // namespace qk::crypto
