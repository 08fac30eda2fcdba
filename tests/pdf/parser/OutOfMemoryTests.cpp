// Exhausted memory at every allocation of a parse: the parser reports it and hands out no value.
// From the n-th allocation on every request fails (the allocator's injection hook).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ParserTestSupport.h"
#include "support/FailAllocations.h"

namespace qk::pdf {
namespace {

class ParserOutOfMemory : public ::testing::TestWithParam<AllocationFailures> {};

// One failing allocation, or every one from some point on: either way the parse either ends in a
// complete value or reports exhausted memory.
TEST_P(ParserOutOfMemory, EveryAllocationFailureIsReportedAndNoValueHandedOut) {
  const std::string text = "<< /A [1 2 (str) /Name 3 0 R [[4 5 R]] 6 7] /B << /C 3.5 /D true >> /Long#20Name#20X (" +
                           std::string(700, 's') + ") /E <" + std::string(900, 'a') +
                           "> /Unlisted#41 8 0 R /Unlisted#41 /N2 /Type 9 /Type /Page >>";
  std::string expected;
  {
    test::Parse p(text);
    ASSERT_EQ(p.tokenizer.NextToken(), 0);
    expected = test::Describe(p.tokenizer.Value());
  }
  int failures = 0;
  bool succeeded = false;
  // Past the last allocation of the parse every run succeeds; with single failures the walk goes on.
  const bool once = GetParam() == AllocationFailures::kOnce;
  for (int n = 0; n < 400 && (once || !succeeded); ++n) {
    test::Parse p(text);
    PdfObjectPtr value;
    std::optional<qk::test::FailAllocations> failing(std::in_place, n, GetParam());
    const int32_t status = p.tokenizer.NextToken();
    const int32_t made = status == 0 ? p.tokenizer.MakeObject(value) : 0;
    failing.reset();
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

INSTANTIATE_TEST_SUITE_P(Modes, ParserOutOfMemory, ::testing::ValuesIn(qk::test::kFailureModes));

TEST(ParserOutOfMemoryScan, TokenTextThatCannotGrowStopsTheScan) {
  test::Parse p("(" + std::string(5000, 'x') + ")");
  int32_t status;
  {
    qk::test::FailAllocations failing(0, AllocationFailures::kFromThenOn);
    status = p.tokenizer.ScanToken();
  }
  EXPECT_EQ(status, kPdfOutOfMemory);
}

}  // namespace
}  // namespace qk::pdf
