// AES (FIPS 197) with the CBC and ECB block loops the PDF ciphers and protected strings need. Data is always
// whole 16-byte blocks; padding is the callers' business. AES-NI is used when the processor has it, unless the
// context is made with AesEngine::Portable (the table-driven code, which tests run on every machine).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qk::crypto {

enum class AesEngine { Auto, Portable };

class AesContext {
 public:
  static constexpr size_t kBlockSize = 16;

  // CBC chaining value. Callers write the IV here after ExpandKey; each CBC call leaves the last ciphertext block.
  uint8_t iv[kBlockSize] = {};

  explicit AesContext(AesEngine engine = AesEngine::Auto);
  ~AesContext();  // wipes the key schedules
  AesContext(const AesContext&) = delete;
  AesContext& operator=(const AesContext&) = delete;

  // bits 128, 192 or 256 (10, 12 or 14 rounds). Any other size: false, and the context keeps no key.
  bool ExpandKey(const uint8_t* key, unsigned bits);
  void SetIv(const uint8_t* bytes);

  // in and out may be the same buffer (exactly, not partly overlapping).
  void CbcEncrypt(const uint8_t* in, uint8_t* out, size_t blocks);
  void CbcDecrypt(const uint8_t* in, uint8_t* out, size_t blocks);
  void EcbEncrypt(const uint8_t* in, uint8_t* out, size_t blocks);
  void EcbDecrypt(const uint8_t* in, uint8_t* out, size_t blocks);

  int Rounds() const { return rounds_; }  // 0 without a key
  bool UsesHardware() const { return hardware_ && rounds_ != 0; }

 private:
  // Round keys as FIPS 197 words (big-endian byte order): encryption, and the equivalent inverse cipher's.
  alignas(16) uint32_t encKeys_[60];
  alignas(16) uint32_t decKeys_[60];
  // The same schedules as bytes in the order AES-NI loads them.
  alignas(16) uint8_t encBytes_[240];
  alignas(16) uint8_t decBytes_[240];
  int rounds_ = 0;  // 0, 10, 12 or 14
  bool hardware_;
};

}  // namespace qk::crypto
