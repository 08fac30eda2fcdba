/*
 * Checks the protection of byte strings and of UTF-16 text, from plain input to the protected form
 * and back. Most byte tests use helpers that call once for the size and again for the data, and a
 * separate decoder built on AES and MD5 confirms the layout without the protector's own reverse
 * path. Text tests use the same protector and expect a marker character in front. A protector
 * needs its key set first, and damaged input must be refused, not returned as wrong text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestHex.h"
#include "crypto/Aes.h"
#include "crypto/Md5.h"
#include "crypto/Random.h"
#include "crypto/StringProtector.h"
#include "qkcrt/QKString.h"

using namespace qk;
using namespace qk::crypto;
using namespace qk::crypto::test;

namespace {

// Longer than the largest AES key, so that cutting can be tested, with distinct bytes so that a
// shifted key differs.
const uint8_t kKey[40] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                          21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};

std::vector<uint8_t> Protect(StringProtector& p, const std::vector<uint8_t>& plain) {
  static const uint8_t kNothing = 0;  // empty input still needs a pointer
  const uint8_t* bytes = plain.empty() ? &kNothing : plain.data();
  // The size goes in as the capacity and comes back as the count; with a null output only the
  // needed size is asked for.
  uint32_t size = 0;
  EXPECT_EQ(p.Protect(bytes, static_cast<uint32_t>(plain.size()), nullptr, &size), S_OK);
  std::vector<uint8_t> out(size);
  EXPECT_EQ(p.Protect(bytes, static_cast<uint32_t>(plain.size()), out.data(), &size), S_OK);
  return out;
}

HRESULT Unprotect(StringProtector& p, const std::vector<uint8_t>& data, std::vector<uint8_t>& plain) {
  uint32_t size = 0;
  HRESULT hr = p.Unprotect(data.data(), static_cast<uint32_t>(data.size()), nullptr, &size);
  if (FAILED(hr)) return hr;
  plain.assign(size, 0xEE);
  hr = p.Unprotect(data.data(), static_cast<uint32_t>(data.size()), plain.data(), &size);
  plain.resize(size);
  return hr;
}

// An independent reading of the byte form: CBC over everything after the IV, MD5 first, PKCS #7 at the end.
std::vector<uint8_t> DecodeByHand(const uint8_t* key, unsigned keyBytes, const std::vector<uint8_t>& data) {
  AesContext aes(AesEngine::Portable);
  aes.ExpandKey(key, keyBytes * 8);
  aes.SetIv(data.data());
  std::vector<uint8_t> body(data.begin() + 16, data.end());
  aes.CbcDecrypt(body.data(), body.data(), body.size() / 16);
  // The last byte gives the padding length, 1 to 16. Five bytes of text make a body of 16 digest +
  // 5 text + 11 padding, so bytes 16 to 20 are the text.
  std::vector<uint8_t> plain(body.begin() + 16, body.end() - body.back());
  uint8_t digest[16];
  Md5Digest(digest, plain.data(), plain.size());
  EXPECT_EQ(0, std::memcmp(digest, body.data(), 16));
  return plain;
}

}  // namespace

TEST(StringProtector, SizesAndRoundTripIncludingTheEmptyText) {
  // IV and digest take 32 bytes and padding adds at least one, so the size is 32 + (n / 16 + 1) *
  // 16: 15 gives 48, 16 gives 64 and 100 gives 144.
  const std::pair<uint32_t, uint32_t> sizes[] = {{0, 48}, {1, 48}, {15, 48}, {16, 64}, {17, 64}, {100, 144}};
  StringProtector p;
  p.SetKey(kKey, 32);
  for (const auto& [n, protectedSize] : sizes) {
    std::vector<uint8_t> plain(n);
    for (uint32_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
    const auto data = Protect(p, plain);
    EXPECT_EQ(data.size(), protectedSize) << n;
    std::vector<uint8_t> back;
    EXPECT_EQ(Unprotect(p, data, back), S_OK) << n;
    EXPECT_EQ(back, plain) << n;
    EXPECT_EQ(DecodeByHand(kKey, 32, data), plain) << n;
  }
}

TEST(StringProtector, KeyLengthIsCutOrPaddedToAnAesSize) {
  // (given length, effective length): short keys are zero-padded to 16, in-between lengths cut down.
  const std::pair<size_t, unsigned> cases[] = {{5, 16}, {16, 16}, {20, 16}, {24, 24}, {31, 24}, {32, 32}, {40, 32}};
  const std::vector<uint8_t> plain = {'s', 'e', 'c', 'r', 'e', 't'};
  for (const auto& [given, effective] : cases) {
    StringProtector p;
    p.SetKey(kKey, given);
    // Rebuilds the key that should take effect: 5 given bytes are followed by 11 zeros, and of 31
    // given bytes the first 24 count.
    uint8_t padded[32] = {};
    std::memcpy(padded, kKey, std::min<size_t>(given, effective));
    EXPECT_EQ(DecodeByHand(padded, effective, Protect(p, plain)), plain) << given;
  }
}

TEST(StringProtector, WrongKeyTamperingAndTruncationAreRefused) {
  StringProtector p, other;
  p.SetKey(kKey, 16);
  other.SetKey(kKey + 1, 16);
  const std::vector<uint8_t> plain(37, 'x');
  const auto data = Protect(p, plain);
  std::vector<uint8_t> back;
  EXPECT_EQ(Unprotect(other, data, back), E_INVALIDARG);
  // A flipped IV bit changes the decrypted digest, and a flipped cipher bit garbles a block of
  // digest or text, so the MD5 check or the padding fails.
  for (size_t i = 0; i < data.size(); ++i)
    for (uint8_t flip : {0x01, 0x80}) {
      auto bad = data;
      bad[i] ^= flip;
      EXPECT_EQ(Unprotect(p, bad, back), E_INVALIDARG) << i;
    }
  // Of 80 bytes these leave 79, 64, 63, 31 and 0: broken blocks, a lost last block, too little for
  // IV and digest, and nothing.
  for (size_t cut : {size_t(1), size_t(16), size_t(17), data.size() - 31, data.size()}) {
    const std::vector<uint8_t> shorter(data.begin(), data.end() - cut);
    EXPECT_EQ(Unprotect(p, shorter, back), E_INVALIDARG) << cut;
  }
  StringProtector noKey;
  uint32_t size = 64;
  uint8_t out[64];
  EXPECT_EQ(noKey.Protect(plain.data(), 5, out, &size), E_INVALIDARG);
}

TEST(StringProtector, ShortCapacityIsRefused) {
  StringProtector p;
  p.SetKey(kKey, 16);
  const std::vector<uint8_t> plain(20, 'y');
  // 20 bytes of text need 64 protected; 63 is one short, as 19 is for the way back.
  uint32_t size = 63;
  std::vector<uint8_t> out(64);
  EXPECT_EQ(p.Protect(plain.data(), 20, out.data(), &size), E_INVALIDARG);
  out = Protect(p, plain);
  std::vector<uint8_t> back(19);
  size = 19;
  EXPECT_EQ(p.Unprotect(out.data(), 64, back.data(), &size), E_INVALIDARG);
}

TEST(StringProtector, SameTextTwiceGivesDifferentBytes) {
  StringProtector p;
  p.SetKey(kKey, 16);
  const std::vector<uint8_t> plain = {'p', 'w'};
  EXPECT_NE(Protect(p, plain), Protect(p, plain));
}

TEST(ProtectedText, TextFormRoundTripsMarkedAndUnmarked) {
  StringProtector p;
  p.SetKey(kKey, 24);
  const std::u16string texts[] = {u"", u"abc", u"password", u"\u00e9t\u00e9 \u4e2d\u6587 \U0001F600 long enough"};
  for (const auto& text : texts) {
    QKString prot, back;
    ASSERT_EQ(ProtectText(&p, text.data(), static_cast<uint32_t>(text.size()), prot), S_OK);
    // n units are 2n bytes, which protect to 24 units plus n rounded down to a multiple of 8, and
    // the marker adds one: 3 units give 25 and 8 give 33.
    EXPECT_EQ(prot.Length(), static_cast<int32_t>((text.size() & ~size_t(7)) + 25));
    EXPECT_EQ(prot.Text()[0], u'\0');
    ASSERT_EQ(UnprotectText(&p, prot.Text(), prot.Length(), back), S_OK);
    EXPECT_EQ(std::u16string(back.Text(), back.Length()), text);
    // The byte form without its marker is taken whole.
    ASSERT_EQ(UnprotectText(&p, prot.Text() + 1, prot.Length() - 1, back), S_OK);
    EXPECT_EQ(std::u16string(back.Text(), back.Length()), text);
  }
}

TEST(ProtectedText, FailuresAndThePlainCopyWithoutProtector) {
  StringProtector p, other;
  p.SetKey(kKey, 16);
  other.SetKey(kKey, 32);
  QKString prot, back;
  ASSERT_EQ(ProtectText(&p, u"abc", 3, prot), S_OK);
  // Marked text that fails to decrypt has its own error code, while the same bytes without the
  // marker give the general one.
  EXPECT_EQ(UnprotectText(&other, prot.Text(), prot.Length(), back), kDecryptFailure);
  EXPECT_TRUE(back.IsEmpty());
  EXPECT_EQ(UnprotectText(&other, prot.Text() + 1, prot.Length() - 1, back), E_INVALIDARG);
  EXPECT_EQ(UnprotectText(&p, u"plain", 5, back), E_INVALIDARG);
  EXPECT_TRUE(back.IsEmpty());
  ASSERT_EQ(ProtectText(nullptr, u"as is", 5, back), S_OK);
  EXPECT_EQ(std::u16string(back.Text(), back.Length()), u"as is");
  ASSERT_EQ(UnprotectText(nullptr, u"as is", 5, back), S_OK);
  EXPECT_EQ(std::u16string(back.Text(), back.Length()), u"as is");
}

TEST(Random, FillsFromTheOsSource) {
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(RandomBytes(a, sizeof a));
  ASSERT_TRUE(RandomBytes(b, sizeof b));
  // Two equal 32-byte draws from a random source have a chance of 1 in 2^256.
  EXPECT_NE(0, std::memcmp(a, b, sizeof a));
  EXPECT_TRUE(RandomBytes(a, 0));
}
