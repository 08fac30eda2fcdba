// Exhausted memory at every allocation of a parse: the parser reports it and hands out no value.
// The test links with the allocator's entry points wrapped (-Wl,--wrap), so that from the n-th
// allocation on every request fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ParserTestSupport.h"

namespace {
int g_allocationsLeft = -1;  // -1: never fail

bool Refuse() {
  if (g_allocationsLeft < 0) return false;
  if (g_allocationsLeft == 0) return true;
  --g_allocationsLeft;
  return false;
}
}  // namespace

extern "C" {
void* __real_qk_malloc(int64_t size);
void* __real_qk_calloc(int64_t size);
void* __real_qk_realloc(void* block, int64_t size);
void* __real_qk_realloc_keep(void* block, int64_t size);
void* __wrap_qk_malloc(int64_t size) { return Refuse() ? nullptr : __real_qk_malloc(size); }
void* __wrap_qk_calloc(int64_t size) { return Refuse() ? nullptr : __real_qk_calloc(size); }
void* __wrap_qk_realloc(void* block, int64_t size) { return Refuse() ? nullptr : __real_qk_realloc(block, size); }
void* __wrap_qk_realloc_keep(void* block, int64_t size) {
  return Refuse() ? nullptr : __real_qk_realloc_keep(block, size);
}
}

namespace qk::pdf {
namespace {

TEST(ParserOutOfMemory, EveryAllocationFailureIsReportedAndNoValueHandedOut) {
  const std::string text = "<< /A [1 2 (str) /Name 3 0 R] /B << /C 3.5 /D true >> /Long#20Name#20X (" +
                           std::string(700, 's') + ") /E <" + std::string(900, 'a') + "> >>";
  std::string expected;
  {
    test::Parse p(text);
    ASSERT_EQ(p.tokenizer.NextToken(), 0);
    expected = test::Describe(p.tokenizer.Value());
  }
  int failures = 0;
  bool succeeded = false;
  for (int n = 0; n < 400 && !succeeded; ++n) {
    test::Parse p(text);
    g_allocationsLeft = n;
    const int32_t status = p.tokenizer.NextToken();
    PdfObjectPtr value;
    const int32_t made = status == 0 ? p.tokenizer.MakeObject(value) : 0;
    g_allocationsLeft = -1;
    if (status == 0 && made == 0) {
      EXPECT_EQ(test::Describe(value.Get()), expected) << n;
      succeeded = true;
    } else {
      ++failures;
      const int32_t failure = status != 0 ? status : made;
      EXPECT_EQ(failure, kPdfOutOfMemory) << n;
      EXPECT_TRUE(IsStoppingStatus(failure));
      if (status != 0) {
        EXPECT_EQ(p.tokenizer.Value(), nullptr) << n;
        EXPECT_FALSE(p.tokenizer.HasValue()) << n;
      }
    }
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GT(failures, 20);
}

TEST(ParserOutOfMemory, TokenTextThatCannotGrowStopsTheScan) {
  test::Parse p("(" + std::string(5000, 'x') + ")");
  g_allocationsLeft = 0;
  const int32_t status = p.tokenizer.ScanToken();
  g_allocationsLeft = -1;
  EXPECT_EQ(status, kPdfOutOfMemory);
}

}  // namespace
}  // namespace qk::pdf
