#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codecs/jbig2/Jbig2Arith.h"
#include "support/FailAllocations.h"

namespace qk::codecs {
namespace {

// The published test sequence of the MQ coder (T.88 H.2): 256 decisions in one context.
constexpr uint8_t kPlain[32] = {0x00, 0x02, 0x00, 0x51, 0x00, 0x00, 0x00, 0xC0, 0x03, 0x52, 0x87,
                                0x2A, 0xAA, 0xAA, 0xAA, 0xAA, 0x82, 0xC0, 0x20, 0x00, 0xFC, 0xD7,
                                0x9E, 0xF6, 0xBF, 0x7F, 0xED, 0x90, 0x4F, 0x46, 0xA3, 0xBF};
constexpr uint8_t kCoded[30] = {0x84, 0xC7, 0x3B, 0xFC, 0xE1, 0xA1, 0x43, 0x04, 0x02, 0x20,
                                0x00, 0x00, 0x41, 0x0D, 0xBB, 0x86, 0xF4, 0x31, 0x7F, 0xFF,
                                0x88, 0xFF, 0x37, 0x47, 0x1A, 0xDB, 0x6A, 0xDF, 0xFF, 0xAC};

std::vector<uint8_t> DecodeBits(const uint8_t* data, uint32_t length, size_t count) {
  Jbig2ArithDecoder decoder(data, length);
  uint8_t context = 0;
  std::vector<uint8_t> out(count / 8);
  for (size_t i = 0; i < count; ++i) out[i / 8] |= static_cast<uint8_t>(decoder.DecodeBit(context) << (7 - i % 8));
  return out;
}

TEST(Jbig2Arith, EncoderMakesThePublishedSequence) {
  Jbig2ByteBuffer buffer;
  Jbig2ArithEncoder encoder(buffer);
  uint8_t context = 0;
  for (int i = 0; i < 256; ++i) encoder.EncodeBit((kPlain[i / 8] >> (7 - i % 8)) & 1, context);
  encoder.Flush();
  ASSERT_FALSE(encoder.outOfMemory());
  EXPECT_EQ(std::vector<uint8_t>(buffer.bytes, buffer.bytes + buffer.length),
            std::vector<uint8_t>(kCoded, kCoded + sizeof kCoded));
}

TEST(Jbig2Arith, DecoderReadsThePublishedSequence) {
  EXPECT_EQ(DecodeBits(kCoded, sizeof kCoded, 256), std::vector<uint8_t>(kPlain, kPlain + sizeof kPlain));
}

TEST(Jbig2Arith, DataEndingAtTheMarkerDecodesAsWithMoreBytesAfterIt) {
  std::vector<uint8_t> longer(kCoded, kCoded + sizeof kCoded);
  longer.insert(longer.end(), {0x12, 0x34, 0xFF, 0x00, 0x55});
  EXPECT_EQ(DecodeBits(kCoded, sizeof kCoded, 1024), DecodeBits(longer.data(), static_cast<uint32_t>(longer.size()), 1024));
}

TEST(Jbig2Arith, DataEndsAsIfInAMarker) {
  // Without its closing marker, and with the marker alone in place of the data that an all-1 tail
  // would have been.
  EXPECT_EQ(DecodeBits(kCoded, sizeof kCoded - 2, 1024), DecodeBits(kCoded, sizeof kCoded, 1024));
  const uint8_t marker[2] = {0xFF, 0xAC};
  EXPECT_EQ(DecodeBits(marker, 0, 4096), DecodeBits(marker, 2, 4096));
}

TEST(Jbig2Arith, ExhaustedOnlyAFixedNumberOfDecisionsPastTheData) {
  struct Case {
    uint32_t length;
    uint64_t before;  // decisions made on the data itself, at most
  } cases[] = {{0, 0}, {1, 32}, {6, 128}, {sizeof kCoded, 512}};
  for (const Case& c : cases) {
    Jbig2ArithDecoder decoder(kCoded, c.length);
    uint8_t context = 0;
    uint64_t made = 0;
    while (!decoder.exhausted() && made < 4 * Jbig2ArithDecoder::kDecisionsPastData) {
      decoder.DecodeBit(context);
      ++made;
    }
    EXPECT_TRUE(decoder.exhausted()) << c.length;
    EXPECT_GT(made, Jbig2ArithDecoder::kDecisionsPastData) << c.length;
    EXPECT_LE(made, Jbig2ArithDecoder::kDecisionsPastData + c.before + 1) << c.length;
  }
  // The published sequence is whole before its end.
  Jbig2ArithDecoder whole(kCoded, sizeof kCoded);
  uint8_t context = 0;
  for (int i = 0; i < 256; ++i) whole.DecodeBit(context);
  EXPECT_FALSE(whole.exhausted());
}

// T.88's decoder as its flow charts draw it (E.3): a 32-bit C, one byte in at a time, renormalisation
// one bit at a time. The data ends as if in a marker.
class PlainDecoder {
 public:
  PlainDecoder(const uint8_t* data, uint32_t length) : data_(data), length_(length) {
    c_ = length ? static_cast<uint32_t>(data[0] ^ 0xFF) << 16 : 0;
    ByteIn();
    c_ <<= 7;
    ct_ -= 7;
  }

  int Decode(uint8_t& context) {
    const Jbig2QeRow& row = kJbig2Qe.rows[context];
    const int mps = context >> 7;
    a_ -= row.qe;
    int d;
    if ((c_ >> 16) < a_) {
      if (a_ & 0x8000) return mps;
      const bool lps = a_ < row.qe;  // MPS_EXCHANGE
      d = lps ? 1 - mps : mps;
      context ^= lps ? row.lpsXor : row.mpsXor;
    } else {
      c_ -= a_ << 16;
      const bool lps = a_ >= row.qe;  // LPS_EXCHANGE
      d = lps ? 1 - mps : mps;
      context ^= lps ? row.lpsXor : row.mpsXor;
      a_ = row.qe;
    }
    do {
      if (ct_ == 0) ByteIn();
      a_ <<= 1;
      c_ <<= 1;
      --ct_;
    } while ((a_ & 0x8000) == 0);
    return d;
  }

 private:
  void ByteIn() {
    if (bp_ + 1 >= length_ || (data_[bp_] == 0xFF && data_[bp_ + 1] > 0x8F)) {
      ct_ = 8;
      return;
    }
    const uint32_t next = data_[bp_ + 1];
    if (data_[bp_++] == 0xFF) {
      c_ += 0xFE00 - (next << 9);
      ct_ = 7;
    } else {
      c_ += 0xFF00 - (next << 8);
      ct_ = 8;
    }
  }

  const uint8_t* data_;
  uint32_t length_;
  uint32_t bp_ = 0;
  uint32_t a_ = 0x8000, c_ = 0, ct_ = 0;
};

// Ours with branches (Decide) and without (DecideUnpredictable) against the plain decoder, over data
// that puts 0xFF bytes, stuffed bits and markers at every place in a 4-byte read, and data that runs
// out; contexts change at random. Both of ours must also agree on when the data is used up.
TEST(Jbig2Arith, BothDecisionFormsMatchThePlainDecoder) {
  struct Case {
    uint32_t length;
    uint32_t ffIn16;  // chance in 16 that a byte is 0xFF
    bool marker;      // 0xFF 0xAC in the middle
  } cases[] = {{2000, 0, false}, {2000, 4, false}, {2000, 8, true}, {300, 15, false}, {5, 4, false}, {1, 0, false}};
  std::mt19937 random(3);
  for (const Case& c : cases) {
    std::vector<uint8_t> data(c.length);
    for (uint8_t& b : data) b = random() % 16 < c.ffIn16 ? 0xFF : static_cast<uint8_t>(random());
    if (c.marker) {
      data[c.length / 2] = 0xFF;
      data[c.length / 2 + 1] = 0xAC;
    }
    PlainDecoder plain(data.data(), c.length);
    Jbig2ArithDecoder branchy(data.data(), c.length), branchless(data.data(), c.length);
    Jbig2ArithRegisters r = branchless.registers();
    uint8_t plainContexts[64] = {}, branchyContexts[64] = {}, branchlessContexts[64] = {};
    uint32_t at = 0;
    for (; at < 40000; ++at) {
      // Runs in one context (long MPS runs) as well as scattered ones.
      const uint32_t cx = random() % 4 ? at / 64 % 64 : random() % 64;
      const int expected = plain.Decode(plainContexts[cx]);
      if (branchy.DecodeBit(branchyContexts[cx]) != expected) break;
      if (branchless.DecideUnpredictable(r, branchlessContexts[cx]) != expected) break;
      if (branchy.exhausted() != branchless.exhausted(r)) break;
    }
    EXPECT_EQ(at, 40000u) << "length " << c.length << " 0xFF in 16: " << c.ffIn16;
    EXPECT_EQ(std::memcmp(branchyContexts, plainContexts, 64), 0);
    EXPECT_EQ(std::memcmp(branchlessContexts, plainContexts, 64), 0);
  }
}

TEST(Jbig2Arith, FlushAfterAnFFByteKeepsTheMarkerWhole) {
  Jbig2ByteBuffer buffer;
  ASSERT_TRUE(buffer.Append(0xFF));
  Jbig2ArithEncoder encoder(buffer);
  encoder.Flush();
  ASSERT_GE(buffer.length, 3u);
  EXPECT_EQ(buffer.bytes[buffer.length - 2], 0xFF);
  EXPECT_EQ(buffer.bytes[buffer.length - 1], 0xAC);
  EXPECT_NE(buffer.bytes[buffer.length - 3], 0xFF);  // no doubled 0xFF before the marker
}

// Values at every range boundary of the integer coder, both signs, coded in one stream that shares
// its contexts, and OOB among them.
TEST(Jbig2Arith, IntegersRoundTripAtEveryRangeBoundary) {
  std::vector<int64_t> values = {0, 1, 2, 3, 4, 5, 19, 20, 21, 83, 84, 85, 339, 340, 341, 4435, 4436, 4437,
                                 100000, INT32_MAX, -INT32_MAX};
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) values.push_back(static_cast<int32_t>(rng()) >> (rng() % 31));
  std::vector<int64_t> sequence;
  for (int64_t v : values) {
    sequence.push_back(v);
    if (v) sequence.push_back(-v);
    if (sequence.size() % 7 == 0) sequence.push_back(INT64_MIN);  // OOB
  }
  Jbig2ByteBuffer buffer;
  Jbig2ArithEncoder encoder(buffer);
  Jbig2IntegerContext out;
  for (int64_t v : sequence) {
    if (v == INT64_MIN)
      out.EncodeOob(encoder);
    else
      out.Encode(encoder, static_cast<int32_t>(v));
  }
  encoder.Flush();
  Jbig2ArithDecoder decoder(buffer.bytes, buffer.length);
  Jbig2IntegerContext in;
  for (int64_t v : sequence) {
    int32_t got = 12345;
    int oob = in.Decode(decoder, &got);
    if (v == INT64_MIN) {
      EXPECT_EQ(oob, 1);
    } else {
      EXPECT_EQ(oob, 0);
      EXPECT_EQ(got, v);
    }
  }
}

TEST(Jbig2Arith, SymbolIdsRoundTrip) {
  for (uint32_t n : {0u, 1u, 3u, 8u, 13u}) {
    std::mt19937 rng(n);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 200; ++i) ids.push_back(n ? rng() % (1u << n) : 0);
    Jbig2ByteBuffer buffer;
    Jbig2ArithEncoder encoder(buffer);
    Jbig2SymbolIdContext out;
    ASSERT_TRUE(out.Init(n));
    for (uint32_t id : ids) out.Encode(encoder, id);
    encoder.Flush();
    Jbig2ArithDecoder decoder(buffer.bytes, buffer.length);
    Jbig2SymbolIdContext in;
    ASSERT_TRUE(in.Init(n));
    for (uint32_t id : ids) {
      uint32_t got = ~0u;
      EXPECT_EQ(in.Decode(decoder, &got), 0);
      EXPECT_EQ(got, id) << "n=" << n;
    }
  }
  Jbig2SymbolIdContext tooLong;
  EXPECT_FALSE(tooLong.Init(Jbig2SymbolIdContext::kMaxCodeLength + 1));
}

TEST(Jbig2Arith, EncoderReportsABufferThatCannotGrow) {
  Jbig2ByteBuffer buffer;
  Jbig2ArithEncoder encoder(buffer);
  uint8_t context = 0;
  {
    test::FailAllocations fail(0, AllocationFailures::kFromThenOn);
    for (int i = 0; i < 256; ++i) encoder.EncodeBit((kPlain[i / 8] >> (7 - i % 8)) & 1, context);
    encoder.Flush();
  }
  EXPECT_TRUE(encoder.outOfMemory());
  Jbig2SymbolIdContext ids;
  test::FailAllocations fail(0);
  EXPECT_FALSE(ids.Init(4));
}

}  // namespace
}  // namespace qk::codecs
