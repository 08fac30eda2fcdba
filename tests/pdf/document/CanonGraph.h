// The canonical graph of a saved file, for tests that compare files by their objects rather than bytes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/CanonDocument.h"
#include "tools/CanonicalPrinter.h"

namespace qk::pdf::test {

// The canonical graph lines of a file (objects renumbered by a walk from the trailer), without the
// trailer line, which carries the file's own identifier.
inline std::vector<std::string> GraphLines(const std::filesystem::path& path) {
  std::string error;
  auto document = canon::OpenCanonDocument(path.string(), nullptr, error);
  EXPECT_TRUE(document) << error;
  if (!document) return {};
  auto lines = canon::CanonicalLines(document->Objects(), document->Trailer(), true, document->Streams());
  if (!lines.empty() && lines.back().rfind("trailer", 0) == 0) lines.pop_back();
  return lines;
}

}  // namespace qk::pdf::test
