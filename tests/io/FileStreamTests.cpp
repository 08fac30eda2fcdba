// File streams: existing files opened for reading; temporary-file streams: names, removal on close, a
// kept file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "io/FileStreams.h"
#include "support/TempFolder.h"

namespace qk::io {
namespace {

using qk::test::TempFolder;

TEST(TempFileStream, NamesItsFileAfterThePrefixAndRemovesItOnClose) {
  TempFolder folder;
  struct Case {
    const char16_t* prefix;
    const char* start;
  } cases[] = {{u"w5t", "w5t"}, {u"s", "sti"}, {u"", "tio"}, {u"abcd", "abc"}};
  for (const Case& c : cases) {
    for (bool explicitDelete : {false, true}) {
      {
        TempFileStream file;
        ASSERT_EQ(file.Create(c.prefix, folder.Text().c_str(), explicitDelete), kOk);
        EXPECT_EQ(folder.Count(c.start), 1) << c.start;
        int64_t n = 0;
        ASSERT_EQ(file.Write("hello", 5, n), kOk);
        std::unique_ptr<IoStream> clone(file.Clone());
        char back[5];
        ASSERT_EQ(clone->Read(back, 5, n), kOk);
        EXPECT_EQ(std::string(back, 5), "hello");
      }
      EXPECT_EQ(folder.Count(""), 0);
    }
  }
  TempFileStream kept;
  ASSERT_EQ(kept.Create(u"k", folder.Text().c_str(), true), kOk);
  kept.Keep();
  const std::u16string path = kept.Path();
  kept.Close();
  EXPECT_EQ(folder.Count("kti"), 1);
  EXPECT_EQ(DeleteFileWithStatus(path.c_str()), kOk);
}

TEST(TempFileStream, GrowsShrinksAndOutlivesItsCloneHolder) {
  TempFolder folder;
  std::unique_ptr<IoStream> clone;
  {
    TempFileStream file;
    ASSERT_EQ(file.Create(u"g", folder.Text().c_str(), false), kOk);
    std::string data(100000, 'a');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    int64_t n = 0;
    ASSERT_EQ(file.Write(data.data(), static_cast<int64_t>(data.size()), n), kOk);
    EXPECT_EQ(file.GetSize(), 100000);
    ASSERT_EQ(file.SetSize(10), kOk);
    EXPECT_EQ(file.GetPosition(), 10);
    ASSERT_EQ(file.Commit(), kOk);
    char b[20];
    ASSERT_EQ(file.Seek(kSeekSet, 4), kOk);
    ASSERT_EQ(file.Read(b, 20, n), kOk);
    EXPECT_EQ(std::string(b, static_cast<size_t>(n)), "efghij");
    EXPECT_EQ(file.Read(b, 1, n), kEndOfData);
    clone.reset(file.Clone());
  }
  // The clone keeps the file open and present; it goes with the last stream.
  EXPECT_EQ(folder.Count("gti"), 1);
  EXPECT_EQ(clone->GetSize(), 10);
  clone.reset();
  EXPECT_EQ(folder.Count(""), 0);
}

// An existing file opened for reading: reads, positional reads, clones that outlive the opener's hold.
TEST(FileStream, ReadsAnExistingFile) {
  TempFolder folder;
  const std::filesystem::path file = std::filesystem::path(folder.Text()) / "data.bin";
  const std::u16string path = file.u16string();
  {
    std::ofstream out(file, std::ios::binary);
    out << "0123456789abcdef";
  }
  FileStream s;
  ASSERT_EQ(s.Open(path.c_str(), kAccessRead), kOk);
  EXPECT_EQ(s.GetSize(), 16);
  EXPECT_EQ(s.GetAccessMode(), kAccessRead);
  char buf[8] = {};
  int64_t read = 0;
  ASSERT_EQ(s.Read(buf, 4, read), kOk);
  EXPECT_EQ(std::string(buf, read), "0123");
  ASSERT_EQ(s.ReadAt(buf, 8, kSeekEnd, -3, read), kOk);
  EXPECT_EQ(std::string(buf, read), "def");
  EXPECT_EQ(s.GetPosition(), 4);
  std::unique_ptr<IoStream> clone(s.Clone());
  ASSERT_NE(clone, nullptr);
  s.Detach();
  ASSERT_EQ(clone->Seek(kSeekSet, 10), kOk);
  ASSERT_EQ(clone->Read(buf, 8, read), kOk);
  EXPECT_EQ(std::string(buf, read), "abcdef");
  EXPECT_EQ(clone->Read(buf, 1, read), kEndOfData);
  int64_t n = 0;
  EXPECT_EQ(clone->Write("x", 1, n), kInvalidAccessMode);
  clone.reset();
  EXPECT_EQ(folder.Count("data"), 1);  // reading leaves the file as it was

  FileStream other;
  EXPECT_EQ(other.Open(path.c_str(), kAccessReadWrite), kInvalidAccessMode);
  const std::u16string missing = path + u".missing";
  EXPECT_EQ(other.Open(missing.c_str(), kAccessRead), static_cast<Status>(0x83FF0002u));  // not found
  EXPECT_FALSE(other.IsOpen());
}

}  // namespace
}  // namespace qk::io
