#include <gtest/gtest.h>

#include "codecs/ccitt/FaxCodec.h"

namespace qk::ccitt {
namespace {

TEST(FaxCodec, Placeholder) {
  FaxCodec codec;
  EXPECT_EQ(codec.SetSize(10, 1), kFaxOk);
}

}  // namespace
}  // namespace qk::ccitt
