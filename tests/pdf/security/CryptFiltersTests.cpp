#include "pdf/security/CryptFilters.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../../crypto/TestHex.h"
#include "crypto/Aes.h"
#include "support/FailAllocations.h"

namespace qk::pdf {
namespace {

using crypto::test::Hex;
using crypto::test::ToHex;
using Bytes = std::vector<uint8_t>;

// SP 800-38A keys, IV and plaintext; ciphertexts with PKCS #7 padding from an independent implementation.
const Bytes kKey128 = Hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kKey256 = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const std::string kIv = "000102030405060708090a0b0c0d0e0f";
const Bytes kPlain = Hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17"
    "ad2b417be66c3710");

struct AesVector {
  const Bytes* key;
  size_t plainLength;
  const char* cipher;  // after the IV
};
const AesVector kAesVectors[] = {
    {&kKey128, 0, "c84af0b613435d5d9182801a9bd9320b"},
    {&kKey128, 5, "fc4e79e80d8887716fa2f8580991cd24"},
    {&kKey128, 16, "7649abac8119b246cee98e9b12e9197d8964e0b149c10b7b682e6e39aaeb731c"},
    {&kKey128, 33, "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b28952d70a60e8382748f7e75c965d86d2"},
    {&kKey128, 64, "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1ca"
                   "a1681fac09120eca307586e1a78cb82807230e1321d3fae00d18cc2012"},
    {&kKey256, 0, "7e9248e5d829ca7593f0c549db2f5b8c"},
    {&kKey256, 5, "117fb057f4728629cee1de6a7afe3370"},
    {&kKey256, 33, "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d36ef6256aad173030b87c30292b05684"},
    {&kKey256, 64, "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05"
                   "e2c39be9fcda6c19078c6a9d1b3f461796d6b0d6b2e0c2a72b4d80e644"},
};

// IV + two blocks under kKey128 whose last plaintext block does not end in valid padding.
const char* const kBadPadding[] = {
    "c1e0691d80da36609c3a5801705b4b96ced7a4ac5f706626f5e9b1ed30b7038a",  // ends in 00
    "c1e0691d80da36609c3a5801705b4b961638db0143cea145bf1fe3f43a76f4f0",  // ends in 11
    "c1e0691d80da36609c3a5801705b4b96b3de2212f75889aa8f0f1370902844c7",  // ends in 05 03 03
};

Bytes Concat(const std::string& a, const std::string& b) { return Hex(a + b); }

// What damaged data reads as, from the block cipher alone: the whole blocks after the IV decrypted (a
// trailing partial block dropped), the last losing as many bytes as its last byte says, at most 16.
Bytes Recovered(const Bytes& key, const Bytes& data) {
  const size_t whole = data.size() / 16 * 16;
  if (whole < 32) return {};
  crypto::AesContext aes;
  EXPECT_TRUE(aes.ExpandKey(key.data(), static_cast<unsigned>(key.size() * 8)));
  aes.SetIv(data.data());
  Bytes plain(whole - 16);
  aes.CbcDecrypt(data.data() + 16, plain.data(), plain.size() / 16);
  plain.resize(plain.size() - std::min<size_t>(plain.back(), 16));
  return plain;
}

// Truncated data and data whose padding is wrong: a partial block, the IV alone, the IV and a partial block,
// and wrong padding values (0, above 16, inconsistent bytes).
std::vector<Bytes> DamagedData() {
  const Bytes good = Concat(kIv, kAesVectors[3].cipher);  // 16 + 48 bytes
  std::vector<Bytes> damaged = {Bytes(good.begin(), good.begin() + 16), Bytes(good.begin(), good.begin() + 20),
                                Bytes(good.begin(), good.end() - 1), Bytes(good.begin(), good.end() - 17)};
  for (const char* bad : kBadPadding) damaged.push_back(Hex(bad));
  return damaged;
}

template <class T>
struct Ref {
  T* p;
  explicit Ref(T* q) : p(q) {}
  ~Ref() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

// How a caller feeds a stream cipher: input pieces and output room per call.
struct Feeding {
  size_t in;
  size_t out;
};
const Feeding kFeedings[] = {{1, 1}, {1, 4096}, {7, 3}, {16, 16}, {100, 17}, {4096, 4096}, {33, 64}};

// Runs the cipher over data; the status of the last call is returned (kCipherDone on success).
HRESULT RunCipher(IStreamCipher* cipher, const Bytes& data, Feeding feeding, Bytes& out) {
  out.clear();
  HRESULT hr = cipher->Start();
  if (FAILED(hr)) return hr;
  Bytes buffer(feeding.out);
  size_t at = 0;
  for (int guard = 0; guard < 1000000; ++guard) {
    const bool finishing = at == data.size();
    if (!finishing) {
      const size_t n = std::min(feeding.in, data.size() - at);
      cipher->SetInput(data.data() + at, static_cast<uint32_t>(n));
      at += n;
    }
    do {
      cipher->SetOutput(buffer.data(), static_cast<uint32_t>(buffer.size()));
      hr = finishing ? cipher->Finish() : cipher->Process();
      uint32_t left = 0;
      cipher->GetOutputLeft(&left);
      out.insert(out.end(), buffer.begin(), buffer.end() - left);
    } while (hr == kCipherOutputFull);
    if (FAILED(hr) || (finishing && hr == kCipherDone)) return hr;
    uint32_t inputLeft = 1;
    cipher->GetInputLeft(&inputLeft);
    EXPECT_EQ(inputLeft, 0u);
  }
  return E_FAIL;
}

TEST(AesStreamDecryptor, DecryptsVectorsWhateverTheFeeding) {
  for (const AesVector& v : kAesVectors) {
    for (Feeding f : kFeedings) {
      Ref<IStreamCipher> cipher(CreateAesStreamDecryptor(v.key->data(), v.key->size()));
      Bytes out;
      EXPECT_EQ(RunCipher(cipher.p, Concat(kIv, v.cipher), f, out), kCipherDone);
      EXPECT_EQ(ToHex(out), ToHex(Bytes(kPlain.begin(), kPlain.begin() + v.plainLength)))
          << v.plainLength << " bytes, feeding " << f.in << "/" << f.out;
    }
  }
}

// Damaged data is read as far as it goes (as other readers read it) instead of being refused whole.
TEST(AesStreamDecryptor, TruncatedOrBadlyPaddedDataIsReadAsFarAsItGoes) {
  for (const Bytes& data : DamagedData()) {
    const Bytes expected = Recovered(kKey128, data);
    for (Feeding f : kFeedings) {
      Ref<IStreamCipher> cipher(CreateAesStreamDecryptor(kKey128.data(), kKey128.size()));
      Bytes out;
      EXPECT_EQ(RunCipher(cipher.p, data, f, out), kCipherDone) << data.size() << " bytes: " << ToHex(data);
      EXPECT_EQ(ToHex(out), ToHex(expected)) << data.size() << " bytes, feeding " << f.in << "/" << f.out;
      EXPECT_EQ(cipher->Finish(), kCipherDone);
    }
  }
  // The padding values themselves: 0 removes nothing, 17 and above a whole block, 5 03 03 three bytes.
  EXPECT_EQ(Recovered(kKey128, Hex(kBadPadding[0])).size(), 16u);
  EXPECT_EQ(Recovered(kKey128, Hex(kBadPadding[1])).size(), 0u);
  EXPECT_EQ(Recovered(kKey128, Hex(kBadPadding[2])).size(), 13u);
}

TEST(AesStreamDecryptor, EmptyDataAndAPaddingBlockGiveNothing) {
  for (const Bytes& data : {Bytes(), Concat(kIv, kAesVectors[0].cipher)}) {
    Ref<IStreamCipher> cipher(CreateAesStreamDecryptor(kKey128.data(), kKey128.size()));
    Bytes out;
    EXPECT_EQ(RunCipher(cipher.p, data, {4096, 4096}, out), kCipherDone);
    EXPECT_TRUE(out.empty());
  }
}

TEST(StreamCiphers, RefuseWorkBeforeStartAndBadKeys) {
  const uint8_t key[16] = {};
  for (IStreamCipher* c : {CreateAesStreamDecryptor(key, 16), CreateAesStreamEncryptor(key, 16),
                           CreateRc4StreamCipher(key, 5), CreateAesRetryStreamDecryptor(key, 16, key, 16)}) {
    Ref<IStreamCipher> cipher(c);
    EXPECT_EQ(cipher->Process(), kSecurityNotReady);
    EXPECT_EQ(cipher->Finish(), kSecurityNotReady);
  }
  Ref<IStreamCipher> odd(CreateAesStreamDecryptor(key, 10));
  EXPECT_EQ(odd->Start(), kSecurityInvalidArgument);
  Ref<IStreamCipher> none(CreateRc4StreamCipher(key, 0));
  EXPECT_EQ(none->Start(), kSecurityInvalidArgument);
}

TEST(AesStreamEncryptor, PadsAndRoundTripsWithFreshIvs) {
  std::mt19937 rng(7);
  for (size_t length : {0, 1, 5, 15, 16, 17, 31, 32, 100, 1000}) {
    Bytes plain(length);
    for (auto& b : plain) b = static_cast<uint8_t>(rng());
    for (const Bytes* key : {&kKey128, &kKey256}) {
      const Feeding f = kFeedings[rng() % std::size(kFeedings)];
      Ref<IStreamCipher> enc(CreateAesStreamEncryptor(key->data(), key->size()));
      Bytes first, second, back;
      ASSERT_EQ(RunCipher(enc.p, plain, f, first), kCipherDone);
      EXPECT_EQ(first.size(), 16 + 16 * (length / 16 + 1));
      ASSERT_EQ(RunCipher(enc.p, plain, f, second), kCipherDone);  // started again: a new IV
      EXPECT_NE(ToHex(first.data(), 16), ToHex(second.data(), 16));
      Ref<IStreamCipher> dec(CreateAesStreamDecryptor(key->data(), key->size()));
      ASSERT_EQ(RunCipher(dec.p, first, kFeedings[rng() % std::size(kFeedings)], back), kCipherDone);
      EXPECT_EQ(back, plain);
    }
  }
}

TEST(Rc4StreamCipher, GivesTheKeystreamWhateverTheFeeding) {
  // RFC 6229, 40-bit key 0102030405, keystream at offset 0.
  const Bytes key = Hex("0102030405");
  for (Feeding f : kFeedings) {
    Ref<IStreamCipher> cipher(CreateRc4StreamCipher(key.data(), key.size()));
    Bytes out;
    EXPECT_EQ(RunCipher(cipher.p, Bytes(16), f, out), kCipherDone);
    EXPECT_EQ(ToHex(out), "b2396305f03dc027ccc3524a0a1118a8");
  }
}

TEST(AesRetryStreamDecryptor, UsesWhicheverKeyThePaddingConfirms) {
  const Bytes data = Concat(kIv, kAesVectors[4].cipher);  // under kKey128
  const Bytes other = Hex("00112233445566778899aabbccddeeff");
  struct Case {
    const Bytes* first;
    const Bytes* second;
    HRESULT status;
  };
  for (const Case& c : {Case{&kKey128, &other, kCipherDone}, Case{&other, &kKey128, kCipherDone}}) {
    for (Feeding f : {kFeedings[0], kFeedings[4]}) {
      Ref<IStreamCipher> cipher(
          CreateAesRetryStreamDecryptor(c.first->data(), c.first->size(), c.second->data(), c.second->size()));
      Bytes out;
      ASSERT_EQ(RunCipher(cipher.p, data, f, out), c.status);
      EXPECT_EQ(out, kPlain);
    }
  }
}

// IV-prefixed AES-CBC with PKCS #7 padding, as a writer seals a stream.
Bytes Seal(const Bytes& key, const Bytes& iv, const Bytes& plain) {
  Bytes padded = plain;
  padded.resize(plain.size() / 16 * 16 + 16, static_cast<uint8_t>(16 - plain.size() % 16));
  crypto::AesContext aes;
  EXPECT_TRUE(aes.ExpandKey(key.data(), static_cast<unsigned>(key.size() * 8)));
  aes.SetIv(iv.data());
  Bytes sealed = iv;
  sealed.resize(16 + padded.size());
  aes.CbcEncrypt(padded.data(), sealed.data() + 16, padded.size() / 16);
  return sealed;
}

// Under the wrong key about one stream in 256 still ends in valid padding (a last byte of 01); the right
// key's padding is then the longer one and must win, whichever key is tried first.
TEST(AesRetryStreamDecryptor, ReadsUnderEitherKeyWhateverTheIv) {
  const Bytes other = Hex("00112233445566778899aabbccddeeff");
  std::mt19937 random(20261215);
  int wrong = 0;
  for (int i = 0; i < 4000; ++i) {
    Bytes iv(16);
    for (uint8_t& b : iv) b = static_cast<uint8_t>(random());
    const Bytes plain(kPlain.begin(), kPlain.begin() + i % 40);
    const bool sealedWithSecond = i % 2 != 0;
    const Bytes sealed = Seal(sealedWithSecond ? other : kKey128, iv, plain);
    Ref<IStreamCipher> cipher(CreateAesRetryStreamDecryptor(kKey128.data(), 16, other.data(), 16));
    Bytes out;
    ASSERT_EQ(RunCipher(cipher.p, sealed, kFeedings[5], out), kCipherDone);
    if (out != plain) {
      ++wrong;
      ADD_FAILURE() << "sealed with the " << (sealedWithSecond ? "second" : "first") << " key: " << ToHex(sealed);
    }
  }
  EXPECT_EQ(wrong, 0);
}

// When neither key's padding checks, the data are damaged: read with the first key as far as they go.
TEST(AesRetryStreamDecryptor, DamagedDataIsReadWithTheFirstKey) {
  const Bytes other = Hex("00112233445566778899aabbccddeeff");
  std::vector<Bytes> cases = DamagedData();
  cases.push_back(Concat(kIv, kAesVectors[4].cipher));  // neither key is the right one
  for (const Bytes& data : cases) {
    const Bytes& first = data.size() == 16 + 80 ? other : kKey128;
    for (Feeding f : {kFeedings[0], kFeedings[4]}) {
      Ref<IStreamCipher> cipher(CreateAesRetryStreamDecryptor(first.data(), first.size(), other.data(), other.size()));
      Bytes out;
      ASSERT_EQ(RunCipher(cipher.p, data, f, out), kCipherDone) << ToHex(data);
      EXPECT_EQ(ToHex(out), ToHex(Recovered(first, data))) << ToHex(data);
    }
  }
}

TEST(AesRetryStreamDecryptor, OutOfMemoryIsReportedNotTruncation) {
  const Bytes data = Concat(kIv, kAesVectors[4].cipher);
  const int64_t trials = test::WalkAllocationFailures([&](int64_t n) {
    Ref<IStreamCipher> cipher(CreateAesRetryStreamDecryptor(kKey128.data(), 16, kKey128.data(), 16));
    Bytes out;
    HRESULT hr = S_OK;
    return test::RunTrial(
        n, AllocationFailures::kOnce, [&] { return (hr = RunCipher(cipher.p, data, {7, 5}, out)) == kCipherDone; },
        [&](bool failed, bool ok) {
          if (failed) {
            EXPECT_EQ(hr, kSecurityOutOfMemory);
          }
          if (ok) {
            EXPECT_EQ(out, kPlain);
          }
        });
  });
  EXPECT_GT(trials, 0);
}

TEST(Rc4StringCipher, CryptsInPlaceAndReportsSizes) {
  const Bytes key = Hex("0102030405");
  Ref<IStringCipher> cipher(CreateRc4StringCipher(key.data(), key.size()));
  Bytes data(16);
  uint32_t length = 0;
  EXPECT_EQ(cipher->Process(data.data(), 16, nullptr, &length), S_OK);
  EXPECT_EQ(length, 16u);
  length = 15;
  EXPECT_EQ(cipher->Process(data.data(), 16, data.data(), &length), kSecurityInvalidArgument);
  EXPECT_EQ(cipher->Process(data.data(), 16, data.data(), nullptr), kSecurityInvalidArgument);
  length = 16;
  ASSERT_EQ(cipher->Process(data.data(), 16, data.data(), &length), S_OK);
  EXPECT_EQ(ToHex(data), "b2396305f03dc027ccc3524a0a1118a8");
  ASSERT_EQ(cipher->Process(data.data(), 16, data.data(), &length), S_OK);  // each call starts afresh
  EXPECT_EQ(data, Bytes(16));
}

TEST(AesStringDecryptor, DecryptsVectorsInPlace) {
  for (const AesVector& v : kAesVectors) {
    Ref<IStringCipher> cipher(CreateAesStringDecryptor(v.key->data(), v.key->size()));
    Bytes data = Concat(kIv, v.cipher);
    uint32_t length = 0;
    ASSERT_EQ(cipher->Process(data.data(), static_cast<uint32_t>(data.size()), nullptr, &length), S_OK);
    EXPECT_EQ(length, v.plainLength);
    length = static_cast<uint32_t>(data.size());
    ASSERT_EQ(cipher->Process(data.data(), length, data.data(), &length), S_OK);
    EXPECT_EQ(ToHex(data.data(), length), ToHex(kPlain.data(), v.plainLength));
  }
  Ref<IStringCipher> cipher(CreateAesStringDecryptor(kKey128.data(), 16));
  Bytes good = Concat(kIv, kAesVectors[3].cipher);
  uint32_t length = 32;  // 33 bytes need room
  EXPECT_EQ(cipher->Process(good.data(), static_cast<uint32_t>(good.size()), good.data(), &length),
            kSecurityInvalidArgument);
  EXPECT_EQ(ToHex(good), kIv + kAesVectors[3].cipher);
}

// Damaged strings are read as stream data are: a trailing partial block is dropped and the last block loses
// as many bytes as its last byte says, at most 16, none for 0, the other padding bytes unexamined. A string
// shorter than the IV and one block is refused and left alone (the caller keeps it as stored).
TEST(AesStringDecryptor, DamagedStringsReadAsFarAsTheyGo) {
  const std::string text = "0123456789abcdefABCDEFGHIJKLM";  // 29 bytes: 13 in the last block
  struct Case {
    const char* name;
    std::string plain;  // blocks encrypted after kIv as they stand (no padding added); empty: stored is raw
    std::string stored;  // appended after them
    HRESULT status;
    std::string expected;
  };
  const Case cases[] = {
      {"good", text + "\x03\x03\x03", "", S_OK, text},
      {"a whole padding block", text.substr(0, 16) + std::string(16, '\x10'), "", S_OK, text.substr(0, 16)},
      {"the padding block alone", std::string(16, '\x10'), "", S_OK, ""},
      {"a partial block after it", text + "\x03\x03\x03", "\x01\x02\x03\x04\x05", S_OK, text},
      {"a partial block of 15", text + "\x03\x03\x03", std::string(15, '\x03'), S_OK, text},
      {"last byte 0", text + "NO" + std::string(1, '\0'), "", S_OK, text + "NO" + std::string(1, '\0')},
      {"last byte 17", text + "NO\x11", "", S_OK, text.substr(0, 16)},
      {"last byte 255", text + "NO\xFF", "", S_OK, text.substr(0, 16)},
      {"last byte 16 after text", text + "NO\x10", "", S_OK, text.substr(0, 16)},
      {"inconsistent padding bytes", text + "\x07\x02\x03", "", S_OK, text},
      {"empty", "", "", kSecurityInvalidArgument, ""},
      {"5 bytes", "", "\x01\x02\x03\x04\x05", kSecurityInvalidArgument, ""},
      {"the IV alone", "", std::string(16, '\x21'), kSecurityInvalidArgument, ""},
      {"the IV and 15 bytes", "", std::string(31, '\x21'), kSecurityInvalidArgument, ""},
  };
  for (const Bytes* key : {&kKey128, &kKey256}) {
    Ref<IStringCipher> cipher(CreateAesStringDecryptor(key->data(), key->size()));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(key->size() * 8) + " bits, " + c.name);
      Bytes data;
      if (!c.plain.empty()) {
        ASSERT_EQ(c.plain.size() % 16, 0u);
        crypto::AesContext aes;
        ASSERT_TRUE(aes.ExpandKey(key->data(), static_cast<unsigned>(key->size() * 8)));
        data = Hex(kIv);
        aes.SetIv(data.data());
        data.resize(16 + c.plain.size());
        aes.CbcEncrypt(reinterpret_cast<const uint8_t*>(c.plain.data()), data.data() + 16, c.plain.size() / 16);
      }
      data.insert(data.end(), c.stored.begin(), c.stored.end());
      const Bytes before = data;
      const auto size = static_cast<uint32_t>(data.size());
      uint32_t length = 0;
      EXPECT_EQ(cipher->Process(data.data(), size, nullptr, &length), c.status);
      Bytes target(data.size() + 1, '?');
      uint32_t room = size;
      EXPECT_EQ(cipher->Process(data.data(), size, target.data(), &room), c.status);
      if (FAILED(c.status)) {
        EXPECT_EQ(data, before);
        EXPECT_EQ(target, Bytes(data.size() + 1, '?'));
        continue;
      }
      EXPECT_EQ(length, c.expected.size());
      EXPECT_EQ(std::string(target.begin(), target.begin() + room), c.expected);
      EXPECT_EQ(target[room], '?');
      // Exactly as much room as the text needs is enough, one byte less is not; in place works too.
      room = length;
      EXPECT_EQ(cipher->Process(data.data(), size, target.data(), &room), S_OK);
      if (length) {
        room = length - 1;
        EXPECT_EQ(cipher->Process(data.data(), size, target.data(), &room), kSecurityInvalidArgument);
      }
      room = size;
      ASSERT_EQ(cipher->Process(data.data(), size, data.data(), &room), S_OK);
      EXPECT_EQ(std::string(data.begin(), data.begin() + room), c.expected);
    }
  }
}

TEST(AesStringEncryptor, SizesPadsAndRoundTripsInPlace) {
  Ref<IStringCipher> enc(CreateAesStringEncryptor(kKey256.data(), kKey256.size()));
  Ref<IStringCipher> dec(CreateAesStringDecryptor(kKey256.data(), kKey256.size()));
  for (uint32_t length : {0u, 5u, 15u, 16u, 17u, 64u}) {
    const Bytes plain(kPlain.begin(), kPlain.begin() + length);
    uint32_t needed = 0;
    ASSERT_EQ(enc->Process(plain.data(), length, nullptr, &needed), S_OK);
    EXPECT_EQ(needed, (length & ~15u) + 32);
    uint32_t room = needed - 1;
    Bytes buffer(needed);
    EXPECT_EQ(enc->Process(plain.data(), length, buffer.data(), &room), kSecurityInvalidArgument);
    // In place: the plaintext at the start of the target buffer.
    std::copy(plain.begin(), plain.end(), buffer.begin());
    room = needed;
    ASSERT_EQ(enc->Process(buffer.data(), length, buffer.data(), &room), S_OK);
    EXPECT_EQ(room, needed);
    ASSERT_EQ(dec->Process(buffer.data(), room, buffer.data(), &room), S_OK);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + room), plain);
  }
}

TEST(AesStringEncryptor, OutOfMemoryOnAnOverlappingSourceFailsCleanly) {
  Ref<IStringCipher> enc(CreateAesStringEncryptor(kKey128.data(), 16));
  const int64_t trials = test::WalkAllocationFailures([&](int64_t n) {
    Bytes buffer(48, 'x');
    uint32_t room = 48;
    HRESULT hr = S_OK;
    return test::RunTrial(
        n, AllocationFailures::kOnce, [&] { return (hr = enc->Process(buffer.data(), 20, buffer.data(), &room)) == S_OK; },
        [&](bool failed, bool) {
          if (failed) {
            EXPECT_EQ(hr, kSecurityOutOfMemory);
            EXPECT_EQ(buffer, Bytes(48, 'x'));
          }
        });
  });
  EXPECT_EQ(trials, 1);
}

}  // namespace
}  // namespace qk::pdf
