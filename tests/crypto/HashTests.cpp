/*
 * Checks MD5 and the SHA-2 family against known digests, with the emphasis on how the input is cut
 * up. The SHA helpers reset a hash object, feed a text in pieces and return the digest as hex, so
 * a test can compare feedings, engines and fixed answers as strings. The SHA-256 vectors run once
 * for each engine the processor supports, while SHA-384 and SHA-512 have a single form here. Hash
 * objects are reused across messages, so the results also depend on Init clearing what came
 * before.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "TestHex.h"
#include "crypto/Md5.h"
#include "crypto/Sha2.h"

using namespace qk::crypto;
using namespace qk::crypto::test;

namespace {

// 56 characters: with the 0x80 byte and the 8-byte length, 65 bytes are needed, one more than a
// 64-byte block holds, so the padding spills into a second block.
const std::string kTwoBlock256 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 characters do the same for the 128-byte blocks of SHA-384 and SHA-512: 112 + 1 + 16 is 129.
const std::string kTwoBlock512 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
// Exactly 15625 blocks of 64 bytes, so SHA-256 puts its padding in a block of its own, while the
// hashes with 128-byte blocks end halfway through one.
const std::string kMillionA(1000000, 'a');

std::string Md5Hex(const std::string& s) {
  uint8_t d[16];
  Md5Digest(d, s.data(), s.size());
  return ToHex(d, 16);
}

// Feeds in pieces of the given size, so updates straddle the block boundary.
std::string ShaHex(ShaHash& h, const std::string& s, size_t piece) {
  h.Init();
  // Empty text makes no Update call at all, so the digest then comes from Init and Final alone.
  for (size_t i = 0; i < s.size(); i += piece) h.Update(s.data() + i, std::min(piece, s.size() - i));
  uint8_t d[64];
  h.Final(d);
  return ToHex(d, h.DigestSize());
}

// Feeds in pieces whose sizes run through a cycle of odd lengths, so that every update starts at another
// place in the block and whole blocks come both from the buffer and straight from the caller.
std::string ShaHexOddPieces(ShaHash& h, const std::string& s) {
  // A 300-byte message is fed as 1, 7, 64, 65, 129, 13 and 21 bytes. One full cycle is 5642 bytes,
  // 10 more than a multiple of 64, so the next cycle starts at a different place in the block.
  static constexpr size_t kPieces[] = {1, 7, 64, 65, 129, 13, 200, 3, 1000, 63, 4097};
  h.Init();
  size_t at = 0;
  for (size_t i = 0; at < s.size(); ++i) {
    const size_t n = std::min(kPieces[i % std::size(kPieces)], s.size() - at);
    h.Update(s.data() + at, n);
    at += n;
  }
  uint8_t d[64];
  h.Final(d);
  return ToHex(d, h.DigestSize());
}

struct NamedEngine {
  Sha256Engine engine;
  const char* name;
};

// Every SHA-256 engine that this processor runs, the choice of Auto included.
std::vector<NamedEngine> RunnableSha256Engines() {
  const NamedEngine all[] = {{Sha256Engine::Auto, "auto"},
                             {Sha256Engine::ShaExtensions, "SHA extensions"},
                             {Sha256Engine::Avx2, "AVX2"},
                             {Sha256Engine::Ssse3, "SSSE3"},
                             {Sha256Engine::Portable, "portable"}};
  std::vector<NamedEngine> runnable;
  for (const NamedEngine& e : all)
    if (Sha256Hash::Runs(e.engine)) runnable.push_back(e);
  return runnable;
}

}  // namespace

TEST(Md5, Rfc1321Suite) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : cases) EXPECT_EQ(Md5Hex(text), digest) << text;
}

// Final must not pad the running state itself, or the word fed afterwards would follow the padding
// and the digest of the joined text would be wrong.
TEST(Md5, FinalLeavesTheRunningStateSoFeedingContinues) {
  Md5Hash h;
  h.Update("message ", 8);
  EXPECT_EQ(ToHex(h.Final(), 16), Md5Hex("message "));
  h.Update("digest", 6);
  EXPECT_EQ(ToHex(h.Final(), 16), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(ToHex(h.Final(), 16), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(Sha2, Fips1804VectorsWithEveryFeedingAndEngine) {
  struct Case {
    const std::string* text;
    const char* sha256;
    const char* sha384;
    const char* sha512;
  };
  const std::string abc = "abc", empty;
  const Case cases[] = {
      {&empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a8"
       "1a538327af927da3e"},
      {&abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80"
       "e2a9ac94fa54ca49f"},
      {&kTwoBlock256, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70"
       "354ec631238ca3445"},
      {&kTwoBlock512, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd265"
       "45e96e55b874be909"},
      {&kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985",
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2"
       "e4eadb217ad8cc09b"},
  };
  Sha384Hash s384;
  Sha512Hash s512;
  // 55 bytes is the longest tail that shares a 64-byte block with its padding, and 111 the same
  // for 128-byte blocks. The last size is above a million, so it feeds each text whole.
  for (const auto& c : cases)
    for (size_t piece : {size_t(1), size_t(55), size_t(64), size_t(111), size_t(1) << 20}) {
      if (c.text->size() > 1000 && piece == 1) continue;
      for (const NamedEngine& e : RunnableSha256Engines()) {
        Sha256Hash h(e.engine);
        EXPECT_EQ(ShaHex(h, *c.text, piece), c.sha256) << e.name << ", pieces of " << piece;
      }
      EXPECT_EQ(ShaHex(s384, *c.text, piece), c.sha384) << piece;
      EXPECT_EQ(ShaHex(s512, *c.text, piece), c.sha512) << piece;
    }
}

// Digests computed elsewhere: of each length from 0 to 300 (every tail and padding case, messages of one to
// five blocks, an odd block count for the engines that take two blocks at a time) and of a long message, fed
// whole and in odd pieces.
TEST(Sha2, Sha256EnginesOnEveryShortLengthAndALongMessage) {
  std::string longMessage(1000003, 0);
  // The product alone repeats after 256 bytes; mixing in i >> 9 changes the pattern every 512
  // bytes, so the text does not settle into one short cycle.
  for (size_t i = 0; i < longMessage.size(); ++i) longMessage[i] = static_cast<char>(((i * 131 + 7) ^ (i >> 9)) & 0xFF);
  for (const NamedEngine& e : RunnableSha256Engines()) {
    Sha256Hash h(e.engine);
    // SHA-256 over the concatenated digests of the messages byte[i] = i * 31 + length, lengths 0 to 300.
    std::string digests;
    for (size_t length = 0; length <= 300; ++length) {
      std::string message(length, 0);
      // The length goes into each byte, so a message is not just a longer copy of the one before:
      // length 2 gives 2, 33 and length 3 gives 3, 34, 65.
      for (size_t i = 0; i < length; ++i) message[i] = static_cast<char>((i * 31 + length) & 0xFF);
      const std::string whole = ShaHex(h, message, length ? length : 1);
      EXPECT_EQ(ShaHexOddPieces(h, message), whole) << e.name << ", length " << length;
      EXPECT_EQ(ShaHex(h, message, 1), whole) << e.name << ", length " << length;
      const std::vector<uint8_t> bytes = Hex(whole);
      digests.append(bytes.begin(), bytes.end());
    }
    // 301 digests of 32 bytes make 9632 bytes, so one expected value stands for all the lengths.
    EXPECT_EQ(ShaHex(h, digests, digests.size()), "2508c478cc7c1417db7b6e5532ddda7c5c497ad1e51c11df37059147d9b81354")
        << e.name;
    const char* longDigest = "09178160ba51e6d94fb0edf0dbf1f9fd431936872bbf68b5da56620e453f889d";
    EXPECT_EQ(ShaHex(h, longMessage, longMessage.size()), longDigest) << e.name;
    EXPECT_EQ(ShaHexOddPieces(h, longMessage), longDigest) << e.name;
  }
}

TEST(Sha2, InitAfterFinalStartsAfresh) {
  std::unique_ptr<ShaHash> hashes[] = {std::make_unique<Sha256Hash>(), std::make_unique<Sha384Hash>(),
                                       std::make_unique<Sha512Hash>()};
  for (auto& h : hashes) {
    const std::string first = ShaHex(*h, "abc", 3);
    // Updating after Final leaves bytes in the object that the Init inside ShaHex has to clear.
    h->Update("garbage", 7);
    EXPECT_EQ(ShaHex(*h, "abc", 3), first);
  }
}
