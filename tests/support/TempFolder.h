// A folder of a test's own for temporary files, removed with whatever is left in it.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace qk::test {

class TempFolder {
 public:
  TempFolder() {
    static int serial = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("qk-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             std::to_string(++serial));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::u16string Text() const { return path_.u16string(); }
  // Files in the folder whose names start with prefix.
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(path_))
      if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
    return n;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace qk::test
