// MD5 (RFC 1321). Still needed: the PDF key derivation of revisions 2 to 4 and the protected-string digest are
// defined with it. Final does not consume the state, so a caller may read a digest and keep feeding data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qk::crypto {

class Md5Hash {
 public:
  static constexpr size_t kDigestSize = 16;

  Md5Hash() { Init(); }
  void Init();
  void Update(const void* data, size_t count);
  // Digest of everything fed since Init; kept in the object until the next Final. The running state stays.
  const uint8_t* Final();

 private:
  void Compress(const uint8_t* block);

  uint8_t buffer_[64];
  uint64_t bitCount_;
  uint32_t state_[4];
  uint8_t digest_[kDigestSize];
};

void Md5Digest(uint8_t out[Md5Hash::kDigestSize], const void* data, size_t count);

}  // namespace qk::crypto
