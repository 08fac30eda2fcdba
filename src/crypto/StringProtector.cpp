/*
 * Encrypts byte buffers and UTF-16 texts with AES-CBC and checks them on the way back against an
 * encrypted MD5 digest. SetKey comes before any encryption or decryption, and each such call
 * expands the key again and sets its own IV. The CBC calls of one message share the chaining value
 * in aes_, so their order is part of the format and one object serves one call at a time.
 * ProtectText writes a marker unit that UnprotectText uses to find the start of the data.
 */
#include "crypto/StringProtector.h"

#include <bit>
#include <cstring>

#include "crypto/Md5.h"
#include "crypto/Random.h"
#include "crypto/Wipe.h"
#include "qkcrt/QKString.h"

namespace qk::crypto {

static_assert(std::endian::native == std::endian::little, "the text form stores UTF-16 little-endian");

namespace {
constexpr uint32_t kBlock = 16;
constexpr uint32_t kHeader = 2 * kBlock;  // IV and digest block
}  // namespace

StringProtector::~StringProtector() { SecureWipe(key_, sizeof key_); }

// The length is counted in 8-byte words and rounded down: 20 bytes give a 16-byte key, 31 give a
// 24-byte key, and 5 are raised to two words.
void StringProtector::SetKey(const uint8_t* key, size_t length) {
  const size_t m = length < 32 ? length : 32;
  size_t words = m / 8;
  if (words < 2) words = 2;
  if (words > 4) words = 4;
  keyLength_ = static_cast<uint32_t>(words * 8);
  // Clears the previous key and also supplies the zero bytes behind a short one, so it has to
  // precede the copy.
  SecureWipe(key_, sizeof key_);
  if (key && m) std::memcpy(key_, key, m < keyLength_ ? m : keyLength_);
}

// plain must not overlap out, because the IV is written before plain is read.
HRESULT StringProtector::Protect(const uint8_t* plain, uint32_t length, uint8_t* out, uint32_t* count) {
  if (!plain || !count || length > 0xFFFFFFFFu - 64) return E_INVALIDARG;
  const uint32_t needed = ProtectedSize(length);
  if (!out) {
    *count = needed;
    return S_OK;
  }
  if (*count < needed || keyLength_ == 0) return E_INVALIDARG;
  if (!aes_.ExpandKey(key_, keyLength_ * 8)) return E_INVALIDARG;
  *count = needed;
  // A random IV; the plain text's digest must not appear outside the cipher text.
  if (!RandomBytes(out, kBlock)) return E_FAIL;
  aes_.SetIv(out);
  Md5Digest(out + kBlock, plain, length);
  aes_.CbcEncrypt(out + kBlock, out + kBlock, 1);
  // 20 bytes make one whole block and a rest of 4, padded with twelve bytes of value 12; 32 bytes
  // leave no rest and get a full block of value 16.
  const uint32_t whole = length & ~(kBlock - 1);
  aes_.CbcEncrypt(plain, out + kHeader, whole / kBlock);
  uint8_t last[kBlock];
  const uint32_t rest = length - whole;
  std::memcpy(last, plain + whole, rest);
  std::memset(last + rest, static_cast<int>(kBlock - rest), kBlock - rest);
  aes_.CbcEncrypt(last, out + kHeader + whole, 1);
  SecureWipe(last, sizeof last);
  return S_OK;
}

HRESULT StringProtector::Unprotect(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* count) {
  if (!data || !count || keyLength_ == 0) return E_INVALIDARG;
  // IV, digest block and at least one padded block; fewer bytes cannot hold even the empty text.
  if (length < kHeader + kBlock) return E_INVALIDARG;
  const uint32_t blocks = length / kBlock - 1;  // after the IV
  if (!aes_.ExpandKey(key_, keyLength_ * 8)) return E_INVALIDARG;

  // The padding length from the last block alone: ECB-decrypt it and undo the chaining by hand.
  const uint8_t* lastCipher = data + kBlock * blocks;
  uint8_t last[kBlock];
  aes_.EcbDecrypt(lastCipher, last, 1);
  // CBC plain text is the decrypted block XORed with the cipher block before it; the length check
  // guarantees that there is one.
  for (uint32_t i = 0; i < kBlock; ++i) last[i] ^= (lastCipher - kBlock)[i];
  const uint32_t pad = last[kBlock - 1];
  bool padOk = pad >= 1 && pad <= kBlock;
  // With a bad padding value the loop starts at kBlock and does not run, so pad is not used as an
  // index.
  for (uint32_t i = kBlock - (padOk ? pad : 0); i < kBlock; ++i) padOk = padOk && last[i] == pad;
  SecureWipe(last, sizeof last);
  if (!padOk) return E_INVALIDARG;
  // 64 bytes of data are 3 blocks after the IV; a padding of 12 then gives 2 * 16 - 12 = 20. A
  // size query ends before the digest is checked, so its success does not prove the key right.
  const uint32_t plainLength = (blocks - 1) * kBlock - pad;
  if (!out) {
    *count = plainLength;
    return S_OK;
  }
  if (*count < plainLength) return E_INVALIDARG;

  aes_.SetIv(data);
  uint8_t digest[kBlock], block[kBlock];
  aes_.CbcDecrypt(data + kBlock, digest, 1);
  Md5Hash md5;
  uint32_t written = 0;
  for (uint32_t b = 1; b < blocks; ++b) {
    aes_.CbcDecrypt(data + kBlock * (b + 1), block, 1);
    const uint32_t useful = b + 1 == blocks ? kBlock - pad : kBlock;
    std::memcpy(out + written, block, useful);
    md5.Update(block, useful);
    written += useful;
  }
  const bool match = std::memcmp(md5.Final(), digest, kBlock) == 0;
  SecureWipe(block, sizeof block);
  SecureWipe(digest, sizeof digest);
  if (!match) {
    // The text was written to out before its digest could be compared, so a mismatch has to erase
    // it.
    SecureWipe(out, written);
    return E_INVALIDARG;
  }
  *count = plainLength;
  return S_OK;
}

namespace {

HRESULT Copy(const char16_t* text, uint32_t count, QKString& out) {
  // Relies on the caller having cleared out already.
  if (count == 0) return S_OK;
  return out.Assign(text, static_cast<int>(count)) ? S_OK : E_OUTOFMEMORY;
}

// Unprotects bytes into out as UTF-16 (an odd last byte is dropped).
HRESULT UnprotectInto(StringProtector& p, const uint8_t* data, uint32_t length, QKString& out) {
  uint32_t bytes = 0;
  HRESULT hr = p.Unprotect(data, length, nullptr, &bytes);
  if (FAILED(hr)) return hr;
  // Plain bytes plus a spare unit, so an odd count still has room.
  if (!out.SetLength(bytes / 2 + 1)) return E_OUTOFMEMORY;
  // bytes still holds the size from the first call and now serves as the capacity.
  hr = p.Unprotect(data, length, reinterpret_cast<uint8_t*>(out.buffer), &bytes);
  if (FAILED(hr)) {
    out.Clear();
    return hr;
  }
  out.SetLength(bytes / 2);
  return S_OK;
}

}  // namespace

HRESULT ProtectText(StringProtector* protector, const char16_t* text, uint32_t count, QKString& out) {
  out.Clear();
  if (!protector) return Copy(text, count, out);
  if (!text && count) return E_INVALIDARG;
  // Protect refuses a null pointer even for zero bytes, so an empty text needs a real address.
  static const char16_t kEmpty[1] = {0};
  const auto* bytes = reinterpret_cast<const uint8_t*>(text ? text : kEmpty);
  if (count > 0x7FFFFFFFu - 64) return E_INVALIDARG;
  // 3 characters are 6 bytes and protect to 48, which is 24 units plus the marker.
  uint32_t size = StringProtector::ProtectedSize(2 * count);
  if (!out.SetLength(size / 2 + 1)) return E_OUTOFMEMORY;
  out.buffer[0] = 0;  // the marker of the protected form
  HRESULT hr = protector->Protect(bytes, 2 * count, reinterpret_cast<uint8_t*>(out.buffer + 1), &size);
  if (FAILED(hr)) out.Clear();
  return hr;
}

HRESULT UnprotectText(StringProtector* protector, const char16_t* text, uint32_t count, QKString& out) {
  out.Clear();
  if (!protector) return Copy(text, count, out);
  if (!text && count) return E_INVALIDARG;
  const auto* whole = reinterpret_cast<const uint8_t*>(text);
  if (count >= 1 && text[0] == 0) {
    if (SUCCEEDED(UnprotectInto(*protector, whole + 2, 2 * (count - 1), out))) return S_OK;
    // A byte form without the marker begins with its random IV, which can itself start with a zero
    // unit, so the data is also tried from the first unit.
    if (SUCCEEDED(UnprotectInto(*protector, whole, 2 * count, out))) return S_OK;
    out.Clear();
    return kDecryptFailure;
  }
  return UnprotectInto(*protector, whole, 2 * count, out);
}

}  // namespace qk::crypto
