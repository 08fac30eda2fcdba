/*
 * Checks the AES block cipher against published vectors in ECB and CBC form, then plays two
 * implementations against each other. Each test walks a table: the key goes in first, since it
 * fixes the round count, then the IV for CBC, then the data. The CBC calls share the context's iv,
 * which moves on with the data, so the order of calls decides the result. Random data covers block
 * counts that the published vectors do not reach.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "TestHex.h"
#include "crypto/Aes.h"
#include "crypto/CpuFeatures.h"

using namespace qk::crypto;
using namespace qk::crypto::test;

namespace {

// Auto lets the context choose, so on a processor with AES-NI the same vectors run through both
// the hardware and the portable code.
const AesEngine kEngines[] = {AesEngine::Portable, AesEngine::Auto};

struct BlockVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// FIPS 197 Appendix C.1 to C.3.
const BlockVector kFips197[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
};

struct CbcVector {
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipher;
};

// NIST SP 800-38A F.2.1 (CBC-AES128) and F.2.5 (CBC-AES256), all four blocks.
const CbcVector kSp80038a[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17"
     "ad2b417be66c3710",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09"
     "120eca307586e1a7"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17"
     "ad2b417be66c3710",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fc"
     "da6c19078c6a9d1b"},
};

}  // namespace

TEST(Aes, Fips197BlocksBothWaysOnEveryEngine) {
  for (AesEngine engine : kEngines)
    for (const auto& v : kFips197) {
      AesContext aes(engine);
      const auto key = Hex(v.key), plain = Hex(v.plain);
      ASSERT_TRUE(aes.ExpandKey(key.data(), static_cast<unsigned>(key.size() * 8)));
      // AES runs one round per 32-bit key word plus six: 16, 24 and 32 bytes give 10, 12 and 14
      // rounds.
      EXPECT_EQ(aes.Rounds(), static_cast<int>(key.size() / 4 + 6));
      uint8_t out[16], back[16];
      aes.EcbEncrypt(plain.data(), out, 1);
      EXPECT_EQ(ToHex(out, 16), v.cipher) << key.size();
      aes.EcbDecrypt(out, back, 1);
      EXPECT_EQ(ToHex(back, 16), v.plain);
    }
}

TEST(Aes, Sp80038aCbcBothWaysInPlaceAndChained) {
  for (AesEngine engine : kEngines)
    for (const auto& v : kSp80038a) {
      AesContext aes(engine);
      const auto key = Hex(v.key), iv = Hex(v.iv);
      auto data = Hex(v.plain);
      ASSERT_TRUE(aes.ExpandKey(key.data(), static_cast<unsigned>(key.size() * 8)));
      aes.SetIv(iv.data());
      aes.CbcEncrypt(data.data(), data.data(), 1);  // one block, then the rest: the chain carries over
      aes.CbcEncrypt(data.data() + 16, data.data() + 16, 3);
      EXPECT_EQ(ToHex(data), v.cipher);
      // Encryption left the last cipher block in the chain, so decryption must be given the first
      // IV again or its first block comes out wrong.
      aes.SetIv(iv.data());
      aes.CbcDecrypt(data.data(), data.data(), 4);
      EXPECT_EQ(ToHex(data), v.plain);
      // 64 cipher bytes are 128 hex digits, and digits 96 to 127 are the last block. Decrypting in
      // place has overwritten that block by now, so the context must have kept a copy for the next
      // call.
      EXPECT_EQ(ToHex(aes.iv, 16), std::string(v.cipher).substr(96));
    }
}

TEST(Aes, OnlyThreeKeySizesAreAccepted) {
  const uint8_t key[32] = {};
  for (unsigned bits : {0u, 64u, 160u, 255u, 257u, 512u}) {
    AesContext aes;
    EXPECT_FALSE(aes.ExpandKey(key, bits)) << bits;
    // Zero rounds marks a context without a usable key.
    EXPECT_EQ(aes.Rounds(), 0);
  }
  AesContext aes;
  ASSERT_TRUE(aes.ExpandKey(key, 256));
  EXPECT_FALSE(aes.ExpandKey(key, 64));  // a refused size drops the old key too
  EXPECT_EQ(aes.Rounds(), 0);
}

TEST(Aes, HardwareAndPortableAgreeOnRandomData) {
  if (!GetCpuFeatures().aesni) GTEST_SKIP() << "no AES-NI on this processor";
  // The fixed seed gives the same bytes on each run, so a mismatch can be repeated.
  std::mt19937 rng(7);
  for (unsigned bits : {128u, 192u, 256u})
    for (size_t blocks : {1u, 7u, 8u, 9u, 17u, 64u}) {
      uint8_t key[32], iv[16];
      std::vector<uint8_t> data(16 * blocks), a(data.size()), b(data.size());
      for (auto& x : key) x = static_cast<uint8_t>(rng());
      for (auto& x : iv) x = static_cast<uint8_t>(rng());
      for (auto& x : data) x = static_cast<uint8_t>(rng());
      AesContext hw(AesEngine::Auto), sw(AesEngine::Portable);
      ASSERT_TRUE(hw.ExpandKey(key, bits) && sw.ExpandKey(key, bits));
      EXPECT_TRUE(hw.UsesHardware());
      EXPECT_FALSE(sw.UsesHardware());
      hw.SetIv(iv);
      sw.SetIv(iv);
      hw.CbcDecrypt(data.data(), a.data(), blocks);
      sw.CbcDecrypt(data.data(), b.data(), blocks);
      EXPECT_EQ(a, b);
      EXPECT_EQ(0, std::memcmp(hw.iv, sw.iv, 16));
      hw.EcbDecrypt(data.data(), a.data(), blocks);
      sw.EcbDecrypt(data.data(), b.data(), blocks);
      EXPECT_EQ(a, b);
      // No SetIv here: both contexts go on from the iv that CbcDecrypt left, so this also shows
      // that the ECB calls leave the two chains equal.
      hw.CbcEncrypt(data.data(), a.data(), blocks);
      sw.CbcEncrypt(data.data(), b.data(), blocks);
      EXPECT_EQ(a, b);
    }
}
