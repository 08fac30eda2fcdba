// A folder of a test's own for temporary files, removed with whatever is left in it.
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace qk::test {

class TempFolder {
 public:
  // A new folder: test programs run side by side, so the name is random and never one that exists.
  TempFolder() {
    std::random_device random;
    do {
      path_ = std::filesystem::temp_directory_path() /
              ("qk-test-" + std::to_string(random()) + "-" + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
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
