// Every allocation of reading a document fails in turn.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdf/document/PdfDocument.h"
#include "support/FailAllocations.h"

namespace qk::pdf::test {

// read(document, values) opens a document and reads it into values, answering whether all went well. Under
// each injected failure it reports the failure or reads what a clean read gives, never another value, and the
// same document then reads cleanly; nothing leaks (the leak checker sees to that).
template <class Read>
void ExpectReadSurvivesAllocationFailures(Read read) {
  std::vector<std::string> expected;
  {
    PdfDocument* doc = PdfDocument::Create();
    ASSERT_TRUE(read(doc, expected));
    doc->Release();
  }
  for (AllocationFailures mode : qk::test::kFailureModes) {
    const int64_t trials = qk::test::WalkAllocationFailures([&](int64_t n) {
      PdfDocument* doc = PdfDocument::Create();
      std::vector<std::string> values;
      const bool failed = qk::test::RunTrial(
          n, mode, [&] { return read(doc, values); },
          [&](bool injected, bool ok) {
            if (!injected) {
              EXPECT_TRUE(ok);
            }
            if (ok) {
              EXPECT_EQ(values, expected);
            }
            std::vector<std::string> again;
            EXPECT_TRUE(read(doc, again));
            EXPECT_EQ(again, expected);
          });
      doc->Release();
      return failed;
    });
    EXPECT_GT(trials, 10);
  }
}

}  // namespace qk::pdf::test
