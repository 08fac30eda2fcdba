// The ciphers the standard security handler hands out per object: RC4 (both directions) and AES-CBC with the IV
// in front of the data and PKCS #7 padding. AES decryption reads damaged data as far as it goes, streams and
// strings alike: a trailing partial block is dropped and the last block loses as many bytes as its last byte
// says (at most 16; none for 0), the other padding bytes unexamined. A string shorter than the IV and one
// block is refused (kSecurityInvalidArgument) and stays as stored.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdf/filters/StreamDocument.h"

namespace qk::pdf {

inline constexpr HRESULT kSecurityInvalidArgument = static_cast<HRESULT>(0x82140001u);
inline constexpr HRESULT kSecurityNotReady = static_cast<HRESULT>(0x82140011u);  // unbound, unstarted, bound twice
inline constexpr HRESULT kSecurityOutOfMemory = static_cast<HRESULT>(0x821403E8u);
// A failed decryption (SEC_E_DECRYPT_FAILURE, so that the system's own message text explains it).
inline constexpr HRESULT kDecryptFailure = static_cast<HRESULT>(0x80090330u);

inline constexpr size_t kMaxRc4CipherKey = 16;
inline constexpr size_t kMaxAesCipherKey = 32;

// Each returns a new cipher with one reference, or null when memory runs out. Longer keys are cut to the
// limit; an AES key must then be 16, 24 or 32 bytes, or Start / Process fail.
IStreamCipher* CreateRc4StreamCipher(const uint8_t* key, size_t length);
IStreamCipher* CreateAesStreamDecryptor(const uint8_t* key, size_t length);
IStreamCipher* CreateAesStreamEncryptor(const uint8_t* key, size_t length);
// Keeps the whole ciphertext until Finish, decrypts it with the first key and, when its padding does not
// check, with the second: for streams whose producers disagree on which key an explicit crypt filter takes.
// When neither checks, the data are damaged and read with the first key.
IStreamCipher* CreateAesRetryStreamDecryptor(const uint8_t* key, size_t length, const uint8_t* secondKey,
                                             size_t secondLength);

IStringCipher* CreateRc4StringCipher(const uint8_t* key, size_t length);
IStringCipher* CreateAesStringDecryptor(const uint8_t* key, size_t length);
IStringCipher* CreateAesStringEncryptor(const uint8_t* key, size_t length);

}  // namespace qk::pdf
