/*
 * Checks the Huffman side of JBIG2: the standard tables, tables read from a code table segment,
 * and the bit reader that decodes with them. Lines describing a code come from
 * Jbig2StandardTableLines or ReadCodeTableSegment, Build turns them into a lookup table, and
 * DecodeValue reads a value through that table. Input bits are written as text and packed by
 * BitsFromText. Malformed lines and a failed allocation must leave the table without entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/jbig2/Jbig2Huffman.h"
#include "support/BitText.h"
#include "support/FailAllocations.h"

namespace qk::codecs {
namespace {

// Index i is zero-based while the standard counts from B.1, so the out-of-band indexes 1, 2, 7, 8
// and 9 stand for B.2, B.3, B.8, B.9 and B.10.
TEST(Jbig2Huffman, StandardTablesHaveTheirLineCountsAndFormCompleteCodes) {
  const uint32_t counts[15] = {5, 8, 9, 7, 8, 14, 15, 21, 22, 21, 14, 14, 14, 7, 13};
  for (uint32_t i = 0; i < 15; ++i) {
    const Jbig2HuffmanLines* lines = Jbig2StandardTableLines(i);
    ASSERT_NE(lines, nullptr);
    EXPECT_EQ(lines->count, counts[i]) << "B." << i + 1;
    EXPECT_EQ(lines->htoob, (i == 1 || i == 2 || i == 7 || i == 8 || i == 9) ? 1u : 0u) << "B." << i + 1;
    Jbig2HuffmanTable table;
    ASSERT_TRUE(table.Build(*lines)) << "B." << i + 1;
    // A complete prefix code leaves no entry of the lookup without a code.
    for (uint32_t e = 0; e < (1u << table.lookupBits()); ++e)
      ASSERT_FALSE(table.entries()[e].flags & Jbig2HuffmanTable::kNoCode) << "B." << i + 1 << " entry " << e;
  }
  // Fifteen is one past the last standard table and must give null rather than read beyond it.
  EXPECT_EQ(Jbig2StandardTableLines(15), nullptr);
}

struct KnownCode {
  uint32_t table;  // B.n
  // The prefix, a space, then the range bits that are added to the start of the range. In B.1, 10
  // 11111111 is 16 + 255 = 271. On a lower-range line the bits are subtracted: in B.3 the last 32
  // bits hold 2, giving -257 - 2 = -259.
  const char* bits;
  // Not compared when oob is set; those rows just hold 0.
  int32_t value;
  bool oob;
};

// Code words as T.88 Annex B prints them.
const KnownCode kKnown[] = {
    {1, "0 0101", 5, false},
    {1, "10 00000000", 16, false},
    {1, "10 11111111", 271, false},
    {1, "110 0000000000000001", 273, false},
    {1, "111 00000000000000000000000000000011", 65811, false},
    {2, "0", 0, false},
    {2, "110", 2, false},
    {2, "1110 101", 8, false},
    {2, "11110 000001", 12, false},
    {2, "111110 00000000000000000000000000000001", 76, false},
    {2, "111111", 0, true},
    {3, "11111110 00000000", -256, false},
    {3, "11111111 00000000000000000000000000000010", -259, false},
    {3, "1111110 00000000000000000000000000000000", 75, false},
    {3, "111110", 0, true},
    {4, "0", 1, false},
    {4, "11110 000000", 12, false},
    {4, "11111 00000000000000000000000000000000", 76, false},
    {5, "1111110 00000000", -255, false},
    {5, "1111111 00000000000000000000000000000001", -257, false},
    {6, "00 0000101", 5, false},
    {6, "010 0000000", 128, false},
    {6, "1011 00000", -32, false},
    {6, "11100 0000000000", -2048, false},
    {6, "111110 00000000000000000000000000000001", -2050, false},
    {6, "111111 00000000000000000000000000000000", 2048, false},
    {7, "1011 00000", 0, false},
    {7, "1000 000000001", -1023, false},
    {7, "001 00000000", 256, false},
    {8, "01", 0, true},
    {8, "00 1", 1, false},
    {8, "1010", -1, false},
    {8, "1011 0001", 23, false},
    {8, "100 0000", 4, false},
    {9, "00", 0, true},
    {10, "10", 0, true},
    {10, "00 00", -2, false},
    {10, "01 000001", 7, false},
    {11, "0", 1, false},
    {11, "10 1", 3, false},
    {12, "0", 1, false},
    {13, "0", 1, false},
    {14, "0", 0, false},
    {14, "100", -2, false},
    {14, "111", 2, false},
    {15, "0", 0, false},
    {15, "100", -1, false},
    {15, "101", 1, false},
    {15, "1111100 0000", -24, false},
    {15, "1111101 1111", 24, false},
    {15, "1111110 00000000000000000000000000000000", -25, false},
    {15, "1111111 00000000000000000000000000000000", 25, false},
};

TEST(Jbig2Huffman, StandardTablesDecodeTheirCodeWords) {
  for (const KnownCode& k : kKnown) {
    Jbig2HuffmanTable table;
    ASSERT_TRUE(table.Build(*Jbig2StandardTableLines(k.table - 1)));
    std::vector<uint8_t> data = test::BitsFromText(k.bits);
    data.push_back(0xA5);  // what follows must not matter
    Jbig2BitReader reader(data.data(), static_cast<uint32_t>(data.size()));
    // Starts as the opposite of the expected answer, so the test fails if DecodeValue leaves it
    // unwritten.
    bool oob = !k.oob;
    int32_t v = reader.DecodeValue(table, &oob);
    EXPECT_EQ(oob, k.oob) << "B." << k.table << " " << k.bits;
    if (!k.oob) {
      EXPECT_EQ(v, k.value) << "B." << k.table << " " << k.bits;
    }
  }
}

TEST(Jbig2Huffman, CodeTableSegmentBuildsAUserTable) {
  // HTOOB 0, HTPS 2, HTRS 2, HTLOW 0, HTHIGH 4; lines {1,1} {2,0} {3,0}, lower PREFLEN 0, upper 3.
  std::vector<uint8_t> data = {0x12, 0, 0, 0, 0, 0, 0, 0, 4};
  // Each line takes two bits of PREFLEN and two of RANGELEN. The ranges follow one another from
  // HTLOW: one range bit covers 0 and 1, then come 2 and 3, which reaches HTHIGH and ends the
  // list.
  for (uint8_t b : test::BitsFromText("01 01  10 00  11 00  00  11")) data.push_back(b);
  Jbig2HuffmanLines lines;
  ASSERT_TRUE(ReadCodeTableSegment(data.data(), static_cast<uint32_t>(data.size()), &lines));
  ASSERT_EQ(lines.count, 5u);
  // The last two rows are the lower range, which starts at HTLOW - 1 = -1, and the upper range,
  // which starts at HTHIGH = 4. A prefix length of 0 means the line has no code.
  const Jbig2HuffmanLine want[5] = {{1, 1, 0}, {2, 0, 2}, {3, 0, 3}, {0, 32, -1}, {3, 32, 4}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(lines.lines[i].prefixLength, want[i].prefixLength) << i;
    EXPECT_EQ(lines.lines[i].rangeLength, want[i].rangeLength) << i;
    EXPECT_EQ(lines.lines[i].rangeLow, want[i].rangeLow) << i;
  }
  Jbig2HuffmanTable table;
  ASSERT_TRUE(table.Build(lines));
  // Lengths 1, 2, 3 and 3 give the codes 0, 10, 110 and 111. So 01 is 0 + 1 = 1, 00 is 0, 10 is 2,
  // 110 is 3, and 111 with 6 in its 32 range bits is 4 + 6 = 10.
  std::vector<uint8_t> coded = test::BitsFromText("01 00 10 110 111 00000000000000000000000000000110");
  Jbig2BitReader reader(coded.data(), static_cast<uint32_t>(coded.size()));
  bool oob = true;
  for (int32_t want : {1, 0, 2, 3, 10}) EXPECT_EQ(reader.DecodeValue(table, &oob), want);
  EXPECT_FALSE(oob);
}

TEST(Jbig2Huffman, MalformedTablesAreRefused) {
  Jbig2HuffmanLines lines;
  // Too short, empty range, lines past the data, more than 128 lines (bounded work: the span is huge).
  const std::vector<std::vector<uint8_t>> segments = {
      {0x12, 0, 0, 0, 0, 0, 0, 0},
      {0x12, 0, 0, 0, 5, 0, 0, 0, 4, 0xFF},
      {0x12, 0, 0, 0, 0, 0, 0, 0, 100, 0x40},
  };
  for (const auto& s : segments) EXPECT_FALSE(ReadCodeTableSegment(s.data(), static_cast<uint32_t>(s.size()), &lines));
  std::vector<uint8_t> many = {0x02, 0x80, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF};  // HTRS 1: RANGELEN 0 lines
  // At three bits a line, 4096 bytes hold over 10,000 lines, so the data does not run out before
  // the line limit is met.
  many.resize(many.size() + 4096, 0x40);
  EXPECT_FALSE(ReadCodeTableSegment(many.data(), static_cast<uint32_t>(many.size()), &lines));

  // Over-subscribed prefixes, a prefix past the lookup window, a range past 32 bits.
  Jbig2HuffmanTable table;
  // Only two codes of length 1 exist, 0 and 1, so a third cannot be given one.
  Jbig2HuffmanLines bad = {0, 4, {{1, 0, 0}, {1, 0, 1}, {1, 0, 2}, {0, 32, 0}}};
  EXPECT_FALSE(table.Build(bad));
  Jbig2HuffmanLines longPrefix = {0, 3, {{1, 0, 0}, {19, 0, 1}, {0, 32, 0}}};
  EXPECT_FALSE(table.Build(longPrefix));
  Jbig2HuffmanLines longRange = {0, 3, {{1, 33, 0}, {1, 0, 1}, {0, 32, 0}}};
  EXPECT_FALSE(table.Build(longRange));
  // A refused Build must not leave a half-made table behind.
  EXPECT_EQ(table.entries(), nullptr);

  // An empty table reads every value as -1.
  std::vector<uint8_t> data = {0xFF};
  Jbig2BitReader reader(data.data(), 1);
  bool oob = false;
  EXPECT_EQ(reader.DecodeValue(table, &oob), -1);
}

TEST(Jbig2Huffman, BuildFailsCleanlyWithoutMemory) {
  Jbig2HuffmanTable table;
  {
    // The failure applies only while this object lives; the block ends it before the second Build.
    test::FailAllocations fail(0);
    EXPECT_FALSE(table.Build(*Jbig2StandardTableLines(5)));
  }
  EXPECT_EQ(table.entries(), nullptr);
  // The same table object must be usable again after a failed Build.
  EXPECT_TRUE(table.Build(*Jbig2StandardTableLines(5)));
}

TEST(Jbig2Huffman, BitReaderReadsPastTheEndAsZeros) {
  const uint8_t data[] = {0xAB, 0xCD};
  Jbig2BitReader reader(data, 2);
  EXPECT_EQ(reader.ReadBits(4), 0xAu);
  // Skips the unread low half of 0xAB, so reading goes on at byte 1.
  reader.Align();
  EXPECT_EQ(reader.BytePosition(), 1u);
  // Eight bits come from 0xCD and the missing four read as zeros, giving 0xCD0.
  EXPECT_EQ(reader.ReadBits(12), 0xCD0u);
  EXPECT_EQ(reader.ReadBits(32), 0u);
}

}  // namespace
}  // namespace qk::codecs
