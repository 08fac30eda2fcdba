// SHA-256, SHA-384 and SHA-512 (FIPS 180-4) behind one interface, so that the revision 6 password hash can pick
// its function per round. Final consumes the state: Init before the object is used again. SHA-256 uses the
// processor's SHA extensions when present, else a vector message schedule (AVX2 or SSSE3).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qk::crypto {

class ShaHash {
 public:
  virtual ~ShaHash() = default;
  virtual void Init() = 0;
  virtual void Update(const void* data, size_t count) = 0;
  // Writes DigestSize() bytes (big-endian words).
  virtual void Final(uint8_t* digest) = 0;
  virtual size_t DigestSize() const = 0;
};

// The SHA-256 compression code: Auto is the fastest this processor runs; the others are there to be tested and
// measured one by one. One the processor lacks gives the portable code.
enum class Sha256Engine { Auto, ShaExtensions, Avx2, Ssse3, Portable };

class Sha256Hash : public ShaHash {
 public:
  static constexpr size_t kDigestSize = 32;
  explicit Sha256Hash(Sha256Engine engine = Sha256Engine::Auto);
  // Whether this processor runs the engine itself (Auto and Portable: always).
  static bool Runs(Sha256Engine engine);
  ~Sha256Hash() override;
  void Init() override;
  void Update(const void* data, size_t count) override;
  void Final(uint8_t* digest) override;
  size_t DigestSize() const override { return kDigestSize; }

 private:
  using CompressFn = void (*)(uint32_t state[8], const uint8_t* blocks, size_t count);

  uint64_t byteCount_;
  uint32_t state_[8];
  uint8_t buffer_[64];
  CompressFn compress_;
};

class Sha512Hash : public ShaHash {
 public:
  static constexpr size_t kDigestSize = 64;
  Sha512Hash() { Init(); }
  ~Sha512Hash() override;
  void Init() override;
  void Update(const void* data, size_t count) override;
  void Final(uint8_t* digest) override;
  size_t DigestSize() const override { return kDigestSize; }

 protected:
  void Compress(const uint8_t* block);

  uint64_t byteCount_[2];  // 128-bit message length in bytes, low word first
  uint64_t state_[8];
  uint8_t buffer_[128];
};

// SHA-384: SHA-512 with its own initial values, cut to 48 bytes.
class Sha384Hash : public Sha512Hash {
 public:
  static constexpr size_t kDigestSize = 48;
  Sha384Hash() { Init(); }
  void Init() override;
  void Final(uint8_t* digest) override;
  size_t DigestSize() const override { return kDigestSize; }
};

void Sha256Digest(uint8_t out[Sha256Hash::kDigestSize], const void* data, size_t count);

}  // namespace qk::crypto
