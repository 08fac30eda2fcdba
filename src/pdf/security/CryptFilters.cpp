#include "pdf/security/CryptFilters.h"

#include <algorithm>
#include <cstring>

#include "com/QKComObject.h"
#include "crypto/Aes.h"
#include "crypto/Random.h"
#include "crypto/Rc4.h"
#include "crypto/Wipe.h"
#include "pdf/security/SecurityTypeInfo.h"
#include "qkcrt/QKMemory.h"

namespace qk::pdf {
namespace {

constexpr size_t kBlock = crypto::AesContext::kBlockSize;

// Key bytes kept by a cipher, cut to its limit and wiped with it.
template <size_t kMax>
struct CipherKey {
  uint8_t bytes[kMax] = {};
  size_t length = 0;
  void Set(const uint8_t* key, size_t n) {
    length = key ? std::min(n, kMax) : 0;
    if (length) std::memcpy(bytes, key, length);
  }
  ~CipherKey() { crypto::SecureWipe(bytes, sizeof bytes); }
};

bool ExpandAesKey(crypto::AesContext& aes, const CipherKey<kMaxAesCipherKey>& key) {
  return aes.ExpandKey(key.bytes, static_cast<unsigned>(key.length * 8));
}

// The plain length of IV-prefixed AES-CBC data: the length must be whole blocks, at least the IV and one
// block, and the last block must end in 1 to 16 bytes of its own count. Decrypts only the last block, so a
// caller can check before it writes anything.
bool PaddedPlainLength(crypto::AesContext& aes, const uint8_t* data, size_t length, size_t& plainLength) {
  if (length < 2 * kBlock || length % kBlock != 0) return false;
  uint8_t last[kBlock];
  aes.SetIv(data + length - 2 * kBlock);
  aes.CbcDecrypt(data + length - kBlock, last, 1);
  const uint8_t pad = last[kBlock - 1];
  bool ok = pad >= 1 && pad <= kBlock;
  for (size_t i = kBlock - (ok ? pad : 0); i < kBlock; ++i) ok = ok && last[i] == pad;
  crypto::SecureWipe(last, sizeof last);
  plainLength = length - kBlock - pad;
  return ok;
}

// The plain length as damaged data is read: a trailing partial block is dropped (length then counts whole
// blocks only), and the last block loses as many bytes as its last byte says, at most 16 and none for 0,
// whatever the other padding bytes hold. Data shorter than the IV and one block has no plain bytes.
size_t RecoveredPlainLength(crypto::AesContext& aes, const uint8_t* data, size_t& length) {
  length -= length % kBlock;
  if (length < 2 * kBlock) return 0;
  uint8_t last[kBlock];
  aes.SetIv(data + length - 2 * kBlock);
  aes.CbcDecrypt(data + length - kBlock, last, 1);
  const size_t pad = std::min<size_t>(last[kBlock - 1], kBlock);
  crypto::SecureWipe(last, sizeof last);
  return length - kBlock - pad;
}

// Decrypts the blocks after the IV and writes the first plainLength bytes to target, which may be data itself:
// each chunk is read before the bytes it lands on, 16 bytes behind.
void DecryptPayload(crypto::AesContext& aes, const uint8_t* data, size_t length, uint8_t* target,
                    size_t plainLength) {
  constexpr size_t kChunkBlocks = 64;
  uint8_t chunk[kChunkBlocks * kBlock];
  aes.SetIv(data);
  size_t done = 0;
  const size_t blocks = length / kBlock - 1;
  for (size_t b = 0; b < blocks; b += kChunkBlocks) {
    const size_t n = std::min(kChunkBlocks, blocks - b);
    aes.CbcDecrypt(data + kBlock + b * kBlock, chunk, n);
    const size_t take = std::min(n * kBlock, plainLength - done);
    std::memmove(target + done, chunk, take);
    done += take;
  }
  crypto::SecureWipe(chunk, sizeof chunk);
}

// Input and output bookkeeping and up to one block of output waiting for room.
template <class Derived>
class StreamCipherBase : public com::QKComObject<Derived, IStreamCipher> {
 public:
  static const com::QKInterfaceMapEntry* InterfaceMap() {
    static const com::QKInterfaceMapEntry map[] = {
        QK_INTERFACE_ENTRY(Derived, IStreamCipher, IID_IStreamCipher),
        QK_INTERFACE_MAP_END,
    };
    return map;
  }
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo() { return StreamCipherTypeInfo(); }
#endif

  STDMETHODIMP SetInput(const uint8_t* data, uint32_t count) override {
    in_ = data;
    inLeft_ = data ? count : 0;
    return S_OK;
  }
  STDMETHODIMP SetOutput(uint8_t* buffer, uint32_t capacity) override {
    out_ = buffer;
    outRoom_ = buffer ? capacity : 0;
    return S_OK;
  }
  STDMETHODIMP Finish() override {
    finishing_ = true;
    return this->Process();
  }
  STDMETHODIMP GetInputLeft(uint32_t* count) override {
    if (!count) return E_POINTER;
    *count = inLeft_;
    return S_OK;
  }
  STDMETHODIMP GetOutputLeft(uint32_t* count) override {
    if (!count) return E_POINTER;
    *count = outRoom_;
    return S_OK;
  }

 protected:
  ~StreamCipherBase() { crypto::SecureWipe(pending_, sizeof pending_); }

  void Reset() {
    pendingPos_ = pendingLength_ = 0;
    finishing_ = false;
  }
  void Consume(size_t n) {
    in_ += n;
    inLeft_ -= static_cast<uint32_t>(n);
  }
  void Produce(size_t n) {
    out_ += n;
    outRoom_ -= static_cast<uint32_t>(n);
  }
  void Queue(const uint8_t* bytes, size_t n) {
    std::memcpy(pending_, bytes, n);
    pendingPos_ = 0;
    pendingLength_ = n;
  }
  // True when nothing waits any more.
  bool Flush() {
    const size_t n = std::min<size_t>(pendingLength_ - pendingPos_, outRoom_);
    if (n) {
      std::memcpy(out_, pending_ + pendingPos_, n);
      pendingPos_ += n;
      Produce(n);
    }
    return pendingPos_ == pendingLength_;
  }
  // Moves up to the missing bytes of a block from the input; true when the block is full.
  bool Fill(uint8_t* block, size_t& fill) {
    const size_t n = std::min<size_t>(kBlock - fill, inLeft_);
    if (n) std::memcpy(block + fill, in_, n);
    Consume(n);
    fill += n;
    return fill == kBlock;
  }
  HRESULT InputUsedUp() const { return finishing_ ? kCipherDone : kCipherNeedsInput; }

  const uint8_t* in_ = nullptr;
  uint32_t inLeft_ = 0;
  uint8_t* out_ = nullptr;
  uint32_t outRoom_ = 0;
  bool finishing_ = false;

 private:
  uint8_t pending_[kBlock] = {};
  size_t pendingPos_ = 0;
  size_t pendingLength_ = 0;
};

class Rc4StreamCipher final : public StreamCipherBase<Rc4StreamCipher> {
 public:
  Rc4StreamCipher(const uint8_t* key, size_t length) { key_.Set(key, length); }

  STDMETHODIMP Start() override {
    if (!rc4_.SetKey(key_.bytes, key_.length)) return kSecurityInvalidArgument;
    Reset();
    started_ = true;
    return S_OK;
  }
  STDMETHODIMP Process() override {
    if (!started_) return kSecurityNotReady;
    const size_t n = std::min(inLeft_, outRoom_);
    if (n) rc4_.Process(in_, out_, n);
    Consume(n);
    Produce(n);
    return inLeft_ ? kCipherOutputFull : InputUsedUp();
  }

 private:
  CipherKey<kMaxRc4CipherKey> key_;
  crypto::Rc4Cipher rc4_;
  bool started_ = false;
};

class AesStreamDecryptor final : public StreamCipherBase<AesStreamDecryptor> {
 public:
  AesStreamDecryptor(const uint8_t* key, size_t length) { key_.Set(key, length); }
  ~AesStreamDecryptor() {
    crypto::SecureWipe(block_, sizeof block_);
    crypto::SecureWipe(held_, sizeof held_);
  }

  STDMETHODIMP Start() override {
    if (!ExpandAesKey(aes_, key_)) return kSecurityInvalidArgument;
    Reset();
    state_ = kReadingIv;
    fill_ = 0;
    holding_ = false;
    return S_OK;
  }

  STDMETHODIMP Process() override {
    if (state_ == kIdle) return kSecurityNotReady;
    if (!Flush()) return kCipherOutputFull;
    if (state_ == kDone) return kCipherDone;
    if (state_ == kReadingIv) {
      if (!Fill(block_, fill_)) return InputEnded();
      aes_.SetIv(block_);
      fill_ = 0;
      state_ = kDecrypting;
    }
    for (;;) {
      // Whole blocks straight from input to output, the last one held back.
      if (holding_ && fill_ == 0 && inLeft_ >= kBlock && outRoom_ >= kBlock) {
        const size_t n = std::min(inLeft_, outRoom_) / kBlock;
        std::memcpy(out_, held_, kBlock);
        Produce(kBlock);
        aes_.CbcDecrypt(in_, out_, n - 1);
        Consume((n - 1) * kBlock);
        Produce((n - 1) * kBlock);
        aes_.CbcDecrypt(in_, held_, 1);
        Consume(kBlock);
        continue;
      }
      if (!Fill(block_, fill_)) return InputEnded();
      fill_ = 0;
      uint8_t plain[kBlock];
      aes_.CbcDecrypt(block_, plain, 1);
      if (holding_) Queue(held_, kBlock);
      std::memcpy(held_, plain, kBlock);
      crypto::SecureWipe(plain, sizeof plain);
      holding_ = true;
      if (!Flush()) return kCipherOutputFull;
    }
  }

 private:
  enum State { kIdle, kReadingIv, kDecrypting, kDone };

  HRESULT InputEnded() {
    if (!finishing_) return kCipherNeedsInput;
    // Damaged data is read as far as it goes, as other readers do: a partial last block is dropped and the
    // last whole block loses as many bytes as its last byte says (at most 16). No whole block after the IV
    // (an empty stream among them) gives nothing.
    fill_ = 0;
    state_ = kDone;
    if (!holding_) return kCipherDone;
    const size_t pad = std::min<size_t>(held_[kBlock - 1], kBlock);
    Queue(held_, kBlock - pad);
    holding_ = false;
    return Flush() ? kCipherDone : kCipherOutputFull;
  }

  CipherKey<kMaxAesCipherKey> key_;
  crypto::AesContext aes_;
  uint8_t block_[kBlock] = {};  // input block being filled (the IV first)
  size_t fill_ = 0;
  uint8_t held_[kBlock] = {};   // the last decrypted block, kept until it is known to be the last
  bool holding_ = false;
  State state_ = kIdle;
};

class AesRetryStreamDecryptor final : public StreamCipherBase<AesRetryStreamDecryptor> {
 public:
  AesRetryStreamDecryptor(const uint8_t* key, size_t length, const uint8_t* second, size_t secondLength) {
    key_.Set(key, length);
    second_.Set(second, secondLength);
  }
  ~AesRetryStreamDecryptor() { Drop(); }

  STDMETHODIMP Start() override {
    if (!ExpandAesKey(aes_, key_)) return kSecurityInvalidArgument;
    Reset();
    Drop();
    state_ = kCollecting;
    return S_OK;
  }

  STDMETHODIMP Process() override {
    if (state_ == kIdle) return kSecurityNotReady;
    if (state_ == kFailed) return failure_;
    if (state_ == kCollecting) {
      if (inLeft_ && !Append()) return Fail(kSecurityOutOfMemory);
      if (!finishing_) return kCipherNeedsInput;
      if (length_ != 0 && !Decrypt()) return Fail(kDecryptFailure);
      state_ = kHandingOut;
    }
    const size_t n = std::min<size_t>(plainLength_ - readPos_, outRoom_);
    if (n) std::memcpy(out_, data_ + readPos_, n);
    readPos_ += n;
    Produce(n);
    return readPos_ == plainLength_ ? kCipherDone : kCipherOutputFull;
  }

 private:
  enum State { kIdle, kCollecting, kHandingOut, kFailed };

  bool Append() {
    if (length_ + inLeft_ > capacity_) {
      const size_t grown = std::max<size_t>(length_ + inLeft_, capacity_ * 2);
      void* bigger = qk_malloc(static_cast<int64_t>(grown));
      if (!bigger) return false;
      if (length_) std::memcpy(bigger, data_, length_);
      const size_t kept = length_;
      Drop();
      data_ = static_cast<uint8_t*>(bigger);
      capacity_ = grown;
      length_ = kept;
    }
    std::memcpy(data_ + length_, in_, inLeft_);
    length_ += inLeft_;
    Consume(inLeft_);
    return true;
  }

  // Picks the key whose padding checks. A wrong key ends in valid padding by chance (a last byte of 01 about
  // once in 256), so both keys are tried and the longer padding wins: n bytes of padding arise by chance
  // once in 256^n. A tie keeps the first key. When neither checks, the data are damaged and read with the
  // first key as far as they go (see RecoveredPlainLength). Then decrypts in place.
  bool Decrypt() {
    size_t firstPlain = 0;
    size_t secondPlain = 0;
    const bool first = PaddedPlainLength(aes_, data_, length_, firstPlain);
    const bool second = ExpandAesKey(aes_, second_) && PaddedPlainLength(aes_, data_, length_, secondPlain);
    // Plain lengths of the same data: the shorter one has the longer padding.
    if (second && (!first || secondPlain < firstPlain)) {
      plainLength_ = secondPlain;
    } else {
      if (!ExpandAesKey(aes_, key_)) return false;
      plainLength_ = first ? firstPlain : RecoveredPlainLength(aes_, data_, length_);
    }
    if (plainLength_) DecryptPayload(aes_, data_, length_, data_, plainLength_);
    return true;
  }

  HRESULT Fail(HRESULT status) {
    failure_ = status;
    state_ = kFailed;
    Drop();
    return status;
  }

  void Drop() {
    if (data_) {
      crypto::SecureWipe(data_, capacity_);
      qk_free(data_);
    }
    data_ = nullptr;
    capacity_ = length_ = plainLength_ = readPos_ = 0;
  }

  CipherKey<kMaxAesCipherKey> key_;
  CipherKey<kMaxAesCipherKey> second_;
  crypto::AesContext aes_;
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
  size_t length_ = 0;
  size_t plainLength_ = 0;
  size_t readPos_ = 0;
  State state_ = kIdle;
  HRESULT failure_ = S_OK;
};

class AesStreamEncryptor final : public StreamCipherBase<AesStreamEncryptor> {
 public:
  AesStreamEncryptor(const uint8_t* key, size_t length) { key_.Set(key, length); }
  ~AesStreamEncryptor() { crypto::SecureWipe(block_, sizeof block_); }

  STDMETHODIMP Start() override {
    if (!ExpandAesKey(aes_, key_)) return kSecurityInvalidArgument;
    uint8_t iv[kBlock];
    if (!crypto::RandomBytes(iv, sizeof iv)) return E_FAIL;
    Reset();
    aes_.SetIv(iv);
    Queue(iv, kBlock);  // the IV goes out first
    fill_ = 0;
    state_ = kRunning;
    return S_OK;
  }

  STDMETHODIMP Process() override {
    if (state_ == kIdle) return kSecurityNotReady;
    if (!Flush()) return kCipherOutputFull;
    if (state_ == kDone) return kCipherDone;
    for (;;) {
      if (fill_ == 0 && inLeft_ >= kBlock && outRoom_ >= kBlock) {
        const size_t n = std::min(inLeft_, outRoom_) / kBlock;
        aes_.CbcEncrypt(in_, out_, n);
        Consume(n * kBlock);
        Produce(n * kBlock);
        continue;
      }
      if (!Fill(block_, fill_)) break;
      fill_ = 0;
      uint8_t cipher[kBlock];
      aes_.CbcEncrypt(block_, cipher, 1);
      Queue(cipher, kBlock);
      if (!Flush()) return kCipherOutputFull;
    }
    if (!finishing_) return kCipherNeedsInput;
    // PKCS #7: a partial block, or an empty one after whole blocks, completed with its missing count.
    const uint8_t pad = static_cast<uint8_t>(kBlock - fill_);
    std::memset(block_ + fill_, pad, pad);
    uint8_t cipher[kBlock];
    aes_.CbcEncrypt(block_, cipher, 1);
    Queue(cipher, kBlock);
    fill_ = 0;
    state_ = kDone;
    return Flush() ? kCipherDone : kCipherOutputFull;
  }

 private:
  enum State { kIdle, kRunning, kDone };

  CipherKey<kMaxAesCipherKey> key_;
  crypto::AesContext aes_;
  uint8_t block_[kBlock] = {};
  size_t fill_ = 0;
  State state_ = kIdle;
};

template <class Derived>
class StringCipherBase : public com::QKComObject<Derived, IStringCipher> {
 public:
  static const com::QKInterfaceMapEntry* InterfaceMap() {
    static const com::QKInterfaceMapEntry map[] = {
        QK_INTERFACE_ENTRY(Derived, IStringCipher, IID_IStringCipher),
        QK_INTERFACE_MAP_END,
    };
    return map;
  }
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo() { return StringCipherTypeInfo(); }
#endif

 protected:
  ~StringCipherBase() = default;
};

class Rc4StringCipher final : public StringCipherBase<Rc4StringCipher> {
 public:
  Rc4StringCipher(const uint8_t* key, size_t length) { key_.Set(key, length); }

  STDMETHODIMP Process(const uint8_t* source, uint32_t sourceLength, uint8_t* target,
                       uint32_t* targetLength) override {
    if (!targetLength || (sourceLength && !source)) return kSecurityInvalidArgument;
    if (!target) {
      *targetLength = sourceLength;
      return S_OK;
    }
    if (*targetLength < sourceLength) return kSecurityInvalidArgument;
    crypto::Rc4Cipher rc4;
    if (!rc4.SetKey(key_.bytes, key_.length)) return kSecurityInvalidArgument;
    rc4.Process(source, target, sourceLength);
    *targetLength = sourceLength;
    return S_OK;
  }

 private:
  CipherKey<kMaxRc4CipherKey> key_;
};

class AesStringDecryptor final : public StringCipherBase<AesStringDecryptor> {
 public:
  AesStringDecryptor(const uint8_t* key, size_t length) { key_.Set(key, length); }

  STDMETHODIMP Process(const uint8_t* source, uint32_t sourceLength, uint8_t* target,
                       uint32_t* targetLength) override {
    if (!targetLength || !source || sourceLength < 2 * kBlock) return kSecurityInvalidArgument;
    crypto::AesContext aes;
    if (!ExpandAesKey(aes, key_)) return kSecurityInvalidArgument;
    // A damaged string is read as far as it goes, as stream data are.
    size_t whole = sourceLength;
    const size_t plain = RecoveredPlainLength(aes, source, whole);
    if (target) {
      if (*targetLength < plain) return kSecurityInvalidArgument;
      if (plain) DecryptPayload(aes, source, whole, target, plain);
    }
    *targetLength = static_cast<uint32_t>(plain);
    return S_OK;
  }

 private:
  CipherKey<kMaxAesCipherKey> key_;
};

class AesStringEncryptor final : public StringCipherBase<AesStringEncryptor> {
 public:
  AesStringEncryptor(const uint8_t* key, size_t length) { key_.Set(key, length); }

  STDMETHODIMP Process(const uint8_t* source, uint32_t sourceLength, uint8_t* target,
                       uint32_t* targetLength) override {
    if (!targetLength || (sourceLength && !source) || sourceLength > 0xFFFFFF00u) return kSecurityInvalidArgument;
    const uint32_t needed = (sourceLength & ~uint32_t{15}) + 2 * kBlock;
    if (!target) {
      *targetLength = needed;
      return S_OK;
    }
    if (*targetLength < needed) return kSecurityInvalidArgument;
    crypto::AesContext aes;
    if (!ExpandAesKey(aes, key_)) return kSecurityInvalidArgument;
    uint8_t iv[kBlock];
    if (!crypto::RandomBytes(iv, sizeof iv)) return E_FAIL;
    // The IV goes first, so a source that shares the target's memory is copied away before it is overwritten.
    uint8_t* copy = nullptr;
    if (sourceLength && source < target + needed && target < source + sourceLength) {
      copy = static_cast<uint8_t*>(qk_malloc(sourceLength));
      if (!copy) return kSecurityOutOfMemory;
      std::memcpy(copy, source, sourceLength);
      source = copy;
    }
    std::memcpy(target, iv, kBlock);
    aes.SetIv(iv);
    const uint32_t whole = sourceLength / kBlock;
    if (whole) aes.CbcEncrypt(source, target + kBlock, whole);
    uint8_t last[kBlock];
    const uint32_t rest = sourceLength - whole * kBlock;
    if (rest) std::memcpy(last, source + whole * kBlock, rest);
    std::memset(last + rest, static_cast<int>(kBlock - rest), kBlock - rest);
    aes.CbcEncrypt(last, target + kBlock + whole * kBlock, 1);
    crypto::SecureWipe(last, sizeof last);
    if (copy) {
      crypto::SecureWipe(copy, sourceLength);
      qk_free(copy);
    }
    *targetLength = needed;
    return S_OK;
  }

 private:
  CipherKey<kMaxAesCipherKey> key_;
};

}  // namespace

IStreamCipher* CreateRc4StreamCipher(const uint8_t* key, size_t length) {
  return com::QKCreate<Rc4StreamCipher>(key, length);
}
IStreamCipher* CreateAesStreamDecryptor(const uint8_t* key, size_t length) {
  return com::QKCreate<AesStreamDecryptor>(key, length);
}
IStreamCipher* CreateAesStreamEncryptor(const uint8_t* key, size_t length) {
  return com::QKCreate<AesStreamEncryptor>(key, length);
}
IStreamCipher* CreateAesRetryStreamDecryptor(const uint8_t* key, size_t length, const uint8_t* secondKey,
                                             size_t secondLength) {
  return com::QKCreate<AesRetryStreamDecryptor>(key, length, secondKey, secondLength);
}
IStringCipher* CreateRc4StringCipher(const uint8_t* key, size_t length) {
  return com::QKCreate<Rc4StringCipher>(key, length);
}
IStringCipher* CreateAesStringDecryptor(const uint8_t* key, size_t length) {
  return com::QKCreate<AesStringDecryptor>(key, length);
}
IStringCipher* CreateAesStringEncryptor(const uint8_t* key, size_t length) {
  return com::QKCreate<AesStringEncryptor>(key, length);
}

}  // namespace qk::pdf
