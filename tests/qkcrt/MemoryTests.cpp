#include "qkcrt/QKMemory.h"

#include <gtest/gtest.h>

TEST(Memory, NonPositiveSizesGiveNull) {
  EXPECT_EQ(qk_malloc(0), nullptr);
  EXPECT_EQ(qk_malloc(-1), nullptr);
}
