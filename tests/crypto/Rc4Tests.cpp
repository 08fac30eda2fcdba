/*
 * Checks RC4 by setting a key, running the cipher over throwaway bytes up to an offset, since RC4
 * cannot jump ahead, and comparing the next 16 keystream bytes with published values, then tries
 * the limits on key length.
 */
#include <gtest/gtest.h>

#include <vector>

#include "TestHex.h"
#include "crypto/Rc4.h"

using namespace qk::crypto;
using namespace qk::crypto::test;

TEST(Rc4, Rfc6229KeystreamAtOffsets) {
  struct Case {
    const char* key;
    size_t offset;
    const char* stream;
  };
  const Case cases[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
  };
  for (const auto& c : cases) {
    // Skip to the offset in odd steps, so the state must carry across calls, and in one call.
    for (size_t step : {size_t{97}, size_t{1} << 20}) {
      const auto key = Hex(c.key);
      Rc4Cipher rc4;
      ASSERT_TRUE(rc4.SetKey(key.data(), key.size()));
      std::vector<uint8_t> skip(c.offset);
      // Offset 4096 takes 42 calls of 97 bytes and one of 22; offset 0 takes none.
      for (size_t done = 0; done < c.offset;) {
        const size_t n = std::min<size_t>(step, c.offset - done);
        rc4.Process(skip.data() + done, skip.data() + done, n);
        done += n;
      }
      // RC4 XORs the keystream into its input, so zeros come out as the keystream itself.
      uint8_t out[16] = {};
      rc4.Process(out, out, 16);
      EXPECT_EQ(ToHex(out, 16), c.stream) << c.key << "@" << c.offset << " in steps of " << step;
    }
  }
}

TEST(Rc4, KeyLengthMustBeOneTo256Bytes) {
  // One byte more than the longest key, so the 257-byte length is backed by real memory.
  uint8_t key[257] = {1};
  Rc4Cipher rc4;
  EXPECT_FALSE(rc4.SetKey(key, 0));
  EXPECT_FALSE(rc4.SetKey(key, 257));
  EXPECT_TRUE(rc4.SetKey(key, 1));
  EXPECT_TRUE(rc4.SetKey(key, 256));
}
