/*
 * Feeds hand-built byte strings to a box walker and checks that Next either yields a box's type,
 * content offset and content length or returns false, the failed flag telling malformed data from
 * a clean end.
 */
#include <gtest/gtest.h>

#include "JpxTestFiles.h"
#include "codecs/jpx/JpxBoxes.h"
#include "codecs/jpx/JpxStatus.h"

namespace qk::codecs {
namespace {

using test::Be32;
using test::Box;
using test::Bytes;
using test::Cat;

TEST(JpxBoxes, WalkerReadsShortLongAndToTheEndLengths) {
  const Bytes data = Cat({Box("abcd", {1, 2, 3}), Be32(1), {'l', 'o', 'n', 'g'}, Be32(0), Be32(18), {9, 9},
                          Be32(0), {'r', 'e', 's', 't'}, {5, 5, 5}});
  JpxBoxWalker walker(data.data(), 0, data.size());
  JpxBox box;
  bool failed = false;
  ASSERT_TRUE(walker.Next(&box, &failed));
  EXPECT_EQ(box.type, JpxBoxType("abcd"));
  EXPECT_EQ(box.offset, 8u);
  EXPECT_EQ(box.length, 3u);
  ASSERT_TRUE(walker.Next(&box, &failed));
  EXPECT_EQ(box.type, JpxBoxType("long"));
  // The first box takes 8 + 3 bytes and this header 16, its 64-bit length included, so contents
  // start at 11 + 16 = 27; the coded 18 counts the header, leaving 2.
  EXPECT_EQ(box.offset, 27u);
  EXPECT_EQ(box.length, 2u);
  ASSERT_TRUE(walker.Next(&box, &failed));
  EXPECT_EQ(box.type, JpxBoxType("rest"));
  // A coded length of 0 runs to the end of the data: 40 bytes less the 37 before these contents.
  EXPECT_EQ(box.length, 3u);
  EXPECT_FALSE(walker.Next(&box, &failed));
  EXPECT_FALSE(failed);
}

TEST(JpxBoxes, WalkerRefusesLengthsOutsideTheParent) {
  // Adding the 16-byte header to the huge length would wrap to 0 in 64 bits.
  const Bytes cases[] = {
      Cat({Be32(100), {'a', 'b', 'c', 'd'}, {1, 2}}),                     // past the end
      Cat({Be32(5), {'a', 'b', 'c', 'd'}, {1, 2}}),                       // shorter than its header
      Cat({Be32(1), {'a', 'b', 'c', 'd'}, Be32(0xFFFFFFFF), Be32(0xFFFFFFF0)}),  // huge 64-bit length
      Cat({Be32(1), {'a', 'b', 'c', 'd'}, Be32(0), Be32(12)}),             // 64-bit length below its header
      Bytes{0, 0, 0},                                                       // a cut header
  };
  for (const Bytes& data : cases) {
    JpxBoxWalker walker(data.data(), 0, data.size());
    JpxBox box;
    bool failed = false;
    EXPECT_FALSE(walker.Next(&box, &failed));
    EXPECT_TRUE(failed);
  }
}

}  // namespace
}  // namespace qk::codecs
