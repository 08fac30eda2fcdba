// Mapped memory stream: limits, growth in page-file mode, the spill into a temporary file with the data
// kept, Reset, clones, removal on close, a file cut behind the view, and running out of memory.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "io/MappedMemoryStream.h"
#include "support/FailAllocations.h"
#include "PatternBytes.h"
#include "support/TempFolder.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qk::io {
namespace {

using qk::test::TempFolder;

constexpr int64_t kMegabyte = 0x100000;

using qk::test::Pattern;

std::string ReadAll(IoStream& stream) {
  std::string data(static_cast<size_t>(stream.GetSize()), '\0');
  int64_t n = 0;
  EXPECT_EQ(stream.ReadAt(data.data(), static_cast<int64_t>(data.size()), kSeekSet, 0, n), kOk);
  data.resize(static_cast<size_t>(n));
  return data;
}

// The spill file of a stream whose files are made in folder, as a path that reaches it: its name on
// Windows; on Linux, where it has none (so that no crash leaves it behind), the process's descriptor.
std::filesystem::path SpillFile(const MappedMemoryStream& stream, const TempFolder& folder) {
#ifdef _WIN32
  (void)folder;
  return std::filesystem::path(std::u16string(stream.Path()));
#else
  EXPECT_EQ(std::u16string(stream.Path()), u"");
  const std::string where = std::filesystem::path(folder.Text()).string() + "/";
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(e.path(), error).string();
    if (!error && target.rfind(where, 0) == 0) return e.path();
  }
  ADD_FAILURE() << "no descriptor of a file in " << where;
  return {};
#endif
}

// Windows names a file deleted on close until its handle closes; Linux never names it.
#ifdef _WIN32
constexpr int kSpillFilesNamed = 1;
#else
constexpr int kSpillFilesNamed = 0;
#endif

void WriteAll(IoStream& stream, const std::string& data) {
  int64_t n = 0;
  ASSERT_EQ(stream.Write(data.data(), static_cast<int64_t>(data.size()), n), kOk);
  ASSERT_EQ(n, static_cast<int64_t>(data.size()));
}

TEST(MappedMemoryStream, ClampsItsLimitAndSpillsOnlyAboveIt) {
  TempFolder folder;
  struct Case {
    int64_t asked;
    int64_t limit;
  } cases[] = {{1000, 0x20000}, {0x20000000, 0x10000000}, {kMegabyte, kMegabyte}, {-1, 0x20000}};
  for (const Case& c : cases) {
    MappedMemoryStream stream;
    ASSERT_EQ(stream.Open(folder.Text().c_str(), u"lim", c.asked), kOk);
    EXPECT_EQ(stream.Limit(), c.limit) << c.asked;
    EXPECT_EQ(stream.GetKind(), kStreamMappedMemory);
    EXPECT_EQ(stream.GetAccessMode(), kAccessReadWrite);
  }
  MappedMemoryStream stream;
  ASSERT_EQ(stream.Open(folder.Text().c_str(), u"lim", 1000), kOk);
  ASSERT_EQ(stream.SetSize(0x20000), kOk);
  EXPECT_FALSE(stream.IsSpilled());
  EXPECT_EQ(folder.Count(""), 0);
  ASSERT_EQ(stream.SetSize(0x20001), kOk);
  EXPECT_TRUE(stream.IsSpilled());
  EXPECT_EQ(folder.Count("lim"), kSpillFilesNamed);
}

TEST(MappedMemoryStream, GrowsByHalfInPagesUpToTheLimit) {
  MappedMemoryStream stream;
  ASSERT_EQ(stream.Open(u"", u"w5o", kMegabyte), kOk);
  EXPECT_EQ(stream.GetAllocatedSize(), 4096);
  EXPECT_EQ(stream.GetSize(), 0);
  const std::string data = Pattern(20000);
  WriteAll(stream, data);
  EXPECT_EQ(stream.GetAllocatedSize(), 20480);
  EXPECT_FALSE(stream.IsSpilled());
  EXPECT_EQ(ReadAll(stream), data);

  // Each page-file Commit grows by one step (half, rounded up to pages) while below the limit.
  MappedMemoryStream steps;
  ASSERT_EQ(steps.Open(u"", u"w5o", 0x20000), kOk);
  for (int64_t expected : {8192, 12288, 20480, 32768, 49152, 73728, 110592, 131072, 131072}) {
    ASSERT_EQ(steps.Commit(), kOk);
    EXPECT_EQ(steps.GetAllocatedSize(), expected);
  }
  EXPECT_FALSE(steps.IsSpilled());
}

TEST(MappedMemoryStream, SpillsIntoAPrefixedFileInItsFolderKeepingTheData) {
  TempFolder folder;
  MappedMemoryStream stream;
  ASSERT_EQ(stream.Open(folder.Text().c_str(), u"w5o", kMegabyte), kOk);
  const std::string first = Pattern(kMegabyte - 10);
  WriteAll(stream, first);
  EXPECT_FALSE(stream.IsSpilled());
  EXPECT_EQ(folder.Count(""), 0);
  const std::string second = Pattern(300000, 3);
  WriteAll(stream, second);
  EXPECT_TRUE(stream.IsSpilled());
  EXPECT_EQ(folder.Count("w5o"), kSpillFilesNamed);
  EXPECT_EQ(folder.Count(""), kSpillFilesNamed);
  EXPECT_EQ(ReadAll(stream), first + second);
  EXPECT_GE(stream.GetAllocatedSize(), stream.GetSize());

  // The file grows on in whole granules and is cut to the data by Commit.
  ASSERT_EQ(stream.SetSize(5 * kMegabyte + 1), kOk);
  EXPECT_EQ(stream.GetAllocatedSize() % 65536, 0);
  ASSERT_EQ(stream.SetSize(static_cast<int64_t>(first.size() + second.size())), kOk);
  ASSERT_EQ(stream.Commit(), kOk);
  EXPECT_EQ(std::filesystem::file_size(SpillFile(stream, folder)), first.size() + second.size());
  EXPECT_EQ(ReadAll(stream), first + second);
  stream.Close();
  EXPECT_FALSE(stream.IsOpen());
  EXPECT_EQ(folder.Count(""), 0);
}

TEST(MappedMemoryStream, ResetEmptiesAndGoesBackToPageFileMode) {
  TempFolder folder;
  struct Case {
    bool release;
    bool dropFile;
    bool spilledAfter;
    int64_t capacityAfter;  // -1: unchanged
  } cases[] = {{true, true, false, 4096}, {false, true, false, 4096}, {true, false, true, -1}, {false, false, true, -1}};
  for (const Case& c : cases) {
    MappedMemoryStream stream;
    ASSERT_EQ(stream.Open(folder.Text().c_str(), u"rst", 0x20000), kOk);
    WriteAll(stream, Pattern(0x30000));
    ASSERT_TRUE(stream.IsSpilled());
    const int64_t capacity = stream.GetAllocatedSize();
    ASSERT_EQ(stream.Reset(c.release, c.dropFile), kOk);
    EXPECT_EQ(stream.GetSize(), 0);
    EXPECT_EQ(stream.GetPosition(), 0);
    EXPECT_EQ(stream.IsSpilled(), c.spilledAfter);
    EXPECT_EQ(folder.Count("rst"), c.spilledAfter ? kSpillFilesNamed : 0);
    EXPECT_EQ(stream.GetAllocatedSize(), c.capacityAfter < 0 ? capacity : c.capacityAfter);
    const std::string again = Pattern(50000, 9);
    WriteAll(stream, again);
    EXPECT_EQ(ReadAll(stream), again);
  }
  EXPECT_EQ(folder.Count(""), 0);

  // In page-file mode a release gives the memory back down to one page.
  MappedMemoryStream stream;
  ASSERT_EQ(stream.Open(u"", u"rst", kMegabyte), kOk);
  WriteAll(stream, Pattern(200000));
  ASSERT_EQ(stream.Reset(false, false), kOk);
  EXPECT_EQ(stream.GetAllocatedSize(), 200704);
  ASSERT_EQ(stream.Reset(true, false), kOk);
  EXPECT_EQ(stream.GetAllocatedSize(), 4096);
}

TEST(MappedMemoryStream, ClonesShareTheHolderAcrossTheSpill) {
  TempFolder folder;
  auto stream = std::make_unique<MappedMemoryStream>();
  ASSERT_EQ(stream->Open(folder.Text().c_str(), u"cln", 0x20000), kOk);
  WriteAll(*stream, "abcdef");
  std::unique_ptr<IoStream> clone(stream->Clone());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->GetKind(), kStreamMappedMemory);
  EXPECT_TRUE(clone->SharesDataWith(stream.get()));
  EXPECT_EQ(clone->GetPosition(), 0);
  EXPECT_EQ(ReadAll(*clone), "abcdef");
  // The clone's writes (and its spill) are the stream's.
  const std::string big = Pattern(0x30000, 5);
  ASSERT_EQ(clone->Seek(kSeekEnd, 0), kOk);
  WriteAll(*clone, big);
  EXPECT_TRUE(stream->IsSpilled());
  EXPECT_EQ(ReadAll(*stream), "abcdef" + big);
  stream.reset();
  EXPECT_EQ(folder.Count("cln"), kSpillFilesNamed);
  EXPECT_EQ(ReadAll(*clone), "abcdef" + big);
  clone.reset();
  EXPECT_EQ(folder.Count(""), 0);
}

// A clone grows the page-file mapping (a new one, sharing no pages with the old) while the stream still
// has a view of the old one: the stream's next write lands in the new mapping.
TEST(MappedMemoryStream, AViewOfAReplacedMappingIsNotWrittenTo) {
  MappedMemoryStream stream;
  ASSERT_EQ(stream.Open(u"", u"gen", kMegabyte), kOk);
  WriteAll(stream, "aaaa");
  std::unique_ptr<IoStream> clone(stream.Clone());
  const std::string big = Pattern(10000, 1);
  ASSERT_EQ(clone->Seek(kSeekEnd, 0), kOk);
  WriteAll(*clone, big);
  ASSERT_GT(stream.GetAllocatedSize(), 4096);
  WriteAll(stream, "bbbb");
  const std::string expect = "aaaabbbb" + big.substr(4);
  EXPECT_EQ(ReadAll(*clone).substr(0, 8), "aaaabbbb");
  EXPECT_TRUE(ReadAll(*clone) == expect);
  EXPECT_TRUE(ReadAll(stream) == expect);
}

TEST(MappedMemoryStream, CopiesFromAnotherStreamIntoEitherMode) {
  TempFolder folder;
  const std::string data = Pattern(0x50000, 11);
  MappedMemoryStream source;
  ASSERT_EQ(source.Open(u"", u"src", kMegabyte), kOk);
  WriteAll(source, data);
  for (int64_t limit : {kMegabyte, int64_t{0x20000}}) {
    MappedMemoryStream target;
    ASSERT_EQ(target.Open(folder.Text().c_str(), u"cpy", limit), kOk);
    WriteAll(target, "head");
    int64_t copied = 0;
    ASSERT_EQ(target.CopyFrom(&source, kSeekSet, 16, static_cast<int64_t>(data.size()) - 16, copied), kOk);
    EXPECT_EQ(copied, static_cast<int64_t>(data.size()) - 16);
    EXPECT_EQ(target.IsSpilled(), limit < 0x50000);
    EXPECT_EQ(ReadAll(target), "head" + data.substr(16));
  }
}

// Someone cuts the spill file behind the stream's view. Linux: the view's pages vanish and writes answer
// a failure instead of the bus error; a read re-opens the file, finds it changed and says so. Windows
// refuses to cut a mapped file (and the share mode keeps writers out), so the data stay readable.
TEST(MappedMemoryStream, AFileCutBehindTheViewGivesAnIoErrorNotACrash) {
  TempFolder folder;
  MappedMemoryStream stream;
  ASSERT_EQ(stream.Open(folder.Text().c_str(), u"cut", 0x20000), kOk);
  const std::string data = Pattern(0x40000);
  WriteAll(stream, data);
  ASSERT_TRUE(stream.IsSpilled());
  std::error_code error;
  std::filesystem::resize_file(SpillFile(stream, folder), 0, error);
  char buffer[4096];
  int64_t n = 0;
  ASSERT_EQ(stream.Seek(kSeekSet, 0x30000), kOk);
#ifdef _WIN32
  EXPECT_TRUE(error);
  ASSERT_EQ(stream.Read(buffer, sizeof buffer, n), kOk);
  EXPECT_EQ(std::memcmp(buffer, data.data() + 0x30000, sizeof buffer), 0);
#else
  ASSERT_FALSE(error);
  EXPECT_EQ(stream.Write("x", 1, n), kWriteFailed);
  EXPECT_EQ(n, 0);
  // The spill file has no name to open it by again.
  EXPECT_EQ(stream.Read(buffer, sizeof buffer, n), kReadFailed);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(stream.GetPosition(), 0x30000);
#endif
  // A guarded copy leaves faults of other memory alone: the next guarded copy works as before.
  MappedMemoryStream other;
  ASSERT_EQ(other.Open(u"", u"cut", kMegabyte), kOk);
  WriteAll(other, "still fine");
  EXPECT_EQ(ReadAll(other), "still fine");
  stream.Close();
  EXPECT_EQ(folder.Count(""), 0);
}

// A clone placed far into the data while Reset gives the memory back: its write grows the mapping again
// and lands where it was placed instead of past its view.
TEST(MappedMemoryStream, AClonePlacedBeyondAResetCopiesOnlyInsideTheMapping) {
  MappedMemoryStream stream;
  ASSERT_EQ(stream.Open(u"", u"rst", kMegabyte), kOk);
  WriteAll(stream, Pattern(200000, 7));
  std::unique_ptr<IoStream> clone(stream.Clone());
  ASSERT_EQ(clone->Seek(kSeekSet, 150000), kOk);
  ASSERT_EQ(stream.Reset(true, false), kOk);
  const std::string more(5000, 'B');
  int64_t n = 0;
  ASSERT_EQ(clone->Write(more.data(), static_cast<int64_t>(more.size()), n), kOk);
  EXPECT_EQ(n, 5000);
  ASSERT_EQ(stream.GetSize(), 155000);
  std::string back(5000, '\0');
  ASSERT_EQ(stream.ReadAt(back.data(), 5000, kSeekSet, 150000, n), kOk);
  EXPECT_EQ(back, more);
}

#ifndef _WIN32
// The handler for guarded copies leaves every other bus error as fatal as it was.
TEST(MappingCopyDeathTest, AFaultOutsideAGuardedCopyStillEndsTheProcess) {
  TempFolder folder;
  const std::u16string path = folder.Text() + u"/cut.bin";
  platform::FileHandle file = platform::kNoFile;
  int64_t size = 0;
  ASSERT_EQ(platform::FileOpenPrivate(path.c_str(), &file, &size), S_OK);
  platform::Mapping mapping;
  ASSERT_EQ(platform::MappingCreate(file, 65536, &mapping), S_OK);
  uint8_t* view = nullptr;
  ASSERT_EQ(platform::MappingMapView(mapping, 0, 65536, &view), S_OK);
  char byte = 0;
  ASSERT_TRUE(platform::MappingCopyOut(&byte, view + 100, 1));
  std::filesystem::resize_file(std::filesystem::path(path), 0);
  EXPECT_FALSE(platform::MappingCopyOut(&byte, view + 100, 1));
  EXPECT_DEATH(
      {
        volatile uint8_t value = view[100];
        (void)value;
      },
      "");
  platform::MappingUnmapView(view, 65536);
  platform::MappingClose(&mapping);
  platform::FileClose(file);
  std::filesystem::remove(std::filesystem::path(path));
}
#endif

#ifdef _WIN32
// Under Wine a mapped file cut from outside raises an access violation, on Windows a lost medium an
// in-page error: both come back from a guarded copy as a failure. Reserved, uncommitted memory stands in
// for such a view.
TEST(MappingCopy, AnswersAFaultInsideTheViewWithFalse) {
  auto* region = static_cast<uint8_t*>(VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(region, nullptr);
  char buffer[64];
  EXPECT_FALSE(platform::MappingCopyOut(buffer, region + 100, sizeof buffer));
  EXPECT_FALSE(platform::MappingCopyIn(region + 100, buffer, sizeof buffer));
  VirtualFree(region, 0, MEM_RELEASE);
}
#endif

TEST(MappedMemoryStream, RunningOutOfMemoryFailsCleanly) {
  TempFolder folder;
  const std::string data = Pattern(0x28000, 4);
  for (AllocationFailures mode : qk::test::kFailureModes) {
    const int64_t trials = qk::test::WalkAllocationFailures([&](int64_t n) {
      auto stream = std::make_unique<MappedMemoryStream>();
      Status opened = kOk;
      Status wrote = kOk;
      return qk::test::RunTrial(
          n, mode,
          [&] {
            opened = stream->Open(folder.Text().c_str(), u"oom", 0x20000);
            int64_t written = 0;
            if (!Failed(opened)) wrote = stream->Write(data.data(), static_cast<int64_t>(data.size()), written);
            return !Failed(opened) && !Failed(wrote);
          },
          [&](bool, bool ok) {
            if (ok) {
              EXPECT_EQ(ReadAll(*stream), data);
            } else {
              EXPECT_EQ(Failed(opened) ? opened : wrote, kOutOfMemory);
              if (!Failed(opened)) {
                EXPECT_FALSE(stream->IsSpilled());
              }
            }
            stream.reset();
            EXPECT_EQ(folder.Count(""), 0);
          });
    });
    EXPECT_GT(trials, 0);
  }
}

}  // namespace
}  // namespace qk::io
