// File streams: existing files opened for reading, files opened for writing through sliding mapped
// views (mapping sizes, the file on disk during and after, views across granules against a model);
// temporary-file streams: names, removal on close, a kept file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "io/FileStreams.h"
#include "io/MemoryStreams.h"
#include "PatternBytes.h"
#include "support/FailAllocations.h"
#include "support/TempFolder.h"
#ifndef _WIN32
#include "support/SpecialFiles.h"
#endif

#ifdef _WIN32
#include <windows.h>
#undef ReplaceFile  // the system's name for its own call, not the stream's
#else
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <future>
#endif

namespace qk::io {
namespace {

using qk::test::TempFolder;
namespace fs = std::filesystem;

constexpr int64_t kGranule = 65536;
constexpr char16_t kSeparator = platform::kPathSeparator;

using qk::test::Pattern;

void PutFile(const fs::path& file, const std::string& data) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A file of the test's folder with the given content.
fs::path FileIn(const TempFolder& folder, const char* name, const std::string& data) {
  const fs::path file = fs::path(folder.Text()) / name;
  PutFile(file, data);
  return file;
}

std::string GetFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opens an existing file for reading and writing, shared for reading.
Status OpenReadWrite(FileStream& stream, const fs::path& file) {
  return stream.Open(file.u16string().c_str(), platform::kOpenExisting, kAccessReadWrite, platform::kShareRead,
                     platform::kOpenAttributeNormal);
}

// Windows names a file deleted on close until its handle closes; on Linux it never has a name, so that a
// crash cannot leave it behind.
#ifdef _WIN32
constexpr bool kNamedWhileOpen = true;
#else
constexpr bool kNamedWhileOpen = false;
#endif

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
        EXPECT_EQ(folder.Count(c.start), kNamedWhileOpen || explicitDelete ? 1 : 0) << c.start;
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
  // The clone keeps the file open (and on Windows present); it goes with the last stream.
  EXPECT_EQ(folder.Count("gti"), kNamedWhileOpen ? 1 : 0);
  EXPECT_EQ(clone->GetSize(), 10);
  clone.reset();
  EXPECT_EQ(folder.Count(""), 0);
}

#ifndef _WIN32
// A temporary file is opened once, by the call that makes it: a name that is opened again could have been
// swapped for a link by anyone who can write to the folder. The system's notifications count the opens.
TEST(TempFileStream, OpensItsFileOnlyWhenItMakesIt) {
  TempFolder folder;
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  const std::string where = fs::path(folder.Text()).string();
  // Closes are watched too: the system merges an event with an identical one just before it.
  ASSERT_GE(inotify_add_watch(watch, where.c_str(), IN_OPEN | IN_CLOSE), 0);
  for (const bool explicitDelete : {true, false}) {
    {
      TempFileStream file;
      ASSERT_EQ(file.Create(u"one", folder.Text().c_str(), explicitDelete), kOk);
      int64_t n = 0;
      ASSERT_EQ(file.Write("data", 4, n), kOk);
      ASSERT_EQ(file.Commit(), kOk);
    }
    int opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        opens += (e->mask & IN_OPEN) != 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    EXPECT_LE(opens, 1) << explicitDelete;
  }
  close(watch);
}
#endif

// A path past MAX_PATH as the test's own file calls reach it (Windows: with the long-path prefix).
fs::path Reachable(const std::u16string& path) {
#ifdef _WIN32
  if (path.size() >= 3 && path[1] == u':') return fs::path(u"\\\\?\\" + path);
#endif
  return fs::path(path);
}

// A save's file goes in place through the handle that made it, from folders as long as the system takes;
// one too long for it fails as the system fails it.
TEST(TempFileStream, CommitsOverATargetInFoldersAsLongAsTheSystemTakes) {
  TempFolder folder;
  struct Case {
    size_t units;  // of the folder's path, about
    char16_t letter;
    size_t nameUnits;
    bool fits;
  } cases[] = {
      {300, u'a', 200, true},
      {1000, u'b', 240, true},
      {3000, u'c', 240, true},
      {1300, u'\u00e9', 120, true},  // two bytes each on Linux
#ifndef _WIN32
      {5000, u'd', 250, false},
#endif
  };
  for (const Case& c : cases) {
    std::u16string where = folder.Text();
    while (where.size() < c.units) where += kSeparator + std::u16string(c.nameUnits, c.letter);
    std::error_code ignored;
    fs::create_directories(Reachable(where), ignored);
    const std::u16string target = where + kSeparator + u"doc.pdf";
    TempFileStream file;
    const Status made = file.Create(u"wo", where.c_str(), true);
    if (!c.fits) {
      EXPECT_EQ(made, static_cast<Status>(0x83FF0024u)) << c.units;  // name too long
      continue;
    }
    ASSERT_EQ(made, kOk) << c.units;
    const std::u16string temporary = file.Path();
    EXPECT_EQ(temporary.rfind(where, 0), 0u);
    const std::string data = Pattern(kGranule + 10, 3);
    int64_t n = 0;
    ASSERT_EQ(file.Write(data.data(), static_cast<int64_t>(data.size()), n), kOk);
    ASSERT_EQ(file.CommitOver(target.c_str()), kOk) << c.units;
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(GetFile(Reachable(target)), data);
    EXPECT_FALSE(fs::exists(Reachable(temporary), ignored)) << c.units;
  }
}

#ifndef _WIN32
// A name that no longer leads to the file made (the user's own other file swapped in under it) is not
// put in place: the target stays, and the swapped file does not survive as a save's.
TEST(TempFileStream, CommitOverRefusesAFileSwappedInUnderItsName) {
  TempFolder folder;
  const fs::path target = FileIn(folder, "doc.pdf", "old");
  TempFileStream file;
  ASSERT_EQ(file.Create(u"wo", folder.Text().c_str(), true), kOk);
  int64_t n = 0;
  ASSERT_EQ(file.Write("new", 3, n), kOk);
  const fs::path name(std::u16string(file.Path()));
  fs::rename(FileIn(folder, "other", "other"), name);
  EXPECT_EQ(file.CommitOver(target.u16string().c_str()), static_cast<Status>(0x83FF0005u));
  EXPECT_EQ(GetFile(target), "old");
  EXPECT_EQ(folder.Count(""), 1);
}
#endif

// A file made for a commit has no name while it is written where the system allows it (Linux), so that a
// process ended meanwhile leaves nothing behind; the commit puts it in place all the same, and a refused
// commit (a read-only target) leaves the target and nothing else.
TEST(TempFileStream, AFileMadeForACommitHasNoNameUntilThen) {
  TempFolder folder;
  const std::string data = Pattern(2 * kGranule + 5, 4);
  struct Case {
    const char* target;
    bool readOnly;
    Status expected;
  } cases[] = {{"new.pdf", false, kOk}, {"old.pdf", false, kOk}, {"locked.pdf", true, static_cast<Status>(0x83FF0005u)}};
  FileIn(folder, "old.pdf", "old");
  FileIn(folder, "locked.pdf", "old");
  fs::permissions(fs::path(folder.Text()) / "locked.pdf", fs::perms::owner_read);
  for (const Case& c : cases) {
    const fs::path target = fs::path(folder.Text()) / c.target;
    TempFileStream file;
    ASSERT_EQ(file.CreateForCommit(u"wo", folder.Text().c_str()), kOk);
    int64_t n = 0;
    ASSERT_EQ(file.Write(data.data(), static_cast<int64_t>(data.size()), n), kOk);
    EXPECT_EQ(folder.Count("wo"), kNamedWhileOpen ? 1 : 0) << c.target;
    EXPECT_EQ(std::u16string(file.Path()).empty(), !kNamedWhileOpen);
    EXPECT_EQ(file.CommitOver(target.u16string().c_str()), c.expected) << c.target;
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(GetFile(target), c.readOnly ? "old" : data) << c.target;
    EXPECT_EQ(folder.Count("wo"), 0) << c.target;
  }
  fs::permissions(fs::path(folder.Text()) / "locked.pdf", fs::perms::owner_write, fs::perm_options::add);
}

#ifndef _WIN32
// A file that grows on a full disk answers the disk-full status, whichever way it grows: written into, a
// copy into it, or its size set; its data up to there stay readable.
TEST(FileStream, GrowingOnAFullDiskAnswersDiskFull) {
  TempFolder folder;
  constexpr Status kDiskFull = static_cast<Status>(0x83FF0000u | ENOSPC);
  const std::string data = Pattern(16 * kGranule, 5);
  enum Way { kWrite, kCopy, kSetSize };
  for (const Way way : {kWrite, kCopy, kSetSize}) {
    int32_t answer = 0;
    const bool ran = qk::test::InTinyFileSystem(fs::path(folder.Text()), 4 * kGranule, [&]() -> int32_t {
      TempFileStream file;
      if (Failed(file.Create(u"wo", folder.Text().c_str(), false))) return 1;
      int64_t n = 0;
      if (Failed(file.Write(data.data(), kGranule, n))) return 2;
      Status s = kOk;
      if (way == kWrite) {
        s = file.Write(data.data() + kGranule, static_cast<int64_t>(data.size()) - kGranule, n);
      } else if (way == kCopy) {
        MemoryStream from;
        if (Failed(from.Open(const_cast<char*>(data.data()), static_cast<int64_t>(data.size()), kAccessRead))) return 3;
        s = file.CopyFrom(&from, kSeekSet, kGranule, static_cast<int64_t>(data.size()) - kGranule, n);
      } else {
        s = file.SetSize(static_cast<int64_t>(data.size()));
      }
      char back[64];
      if (Failed(file.Seek(kSeekSet, 100)) || Failed(file.Read(back, sizeof back, n)) ||
          std::memcmp(back, data.data() + 100, sizeof back) != 0)
        return 4;
      return s;
    }, &answer);
    if (!ran) GTEST_SKIP() << "no file system of our own can be mounted here";
    EXPECT_EQ(answer, kDiskFull) << way;
  }
}

// A stream whose file was lost to a failed re-open (the file changed under it) answers why from then on,
// to every call and every clone, not that it was never opened; an open starts afresh.
TEST(FileStream, AStreamThatLostItsFileGoesOnAnsweringWhy) {
  TempFolder folder;
  const std::string data = Pattern(3 * kGranule, 7);
  const fs::path file = FileIn(folder, "cut.bin", data);
  FileStream s;
  ASSERT_EQ(s.Open(file.u16string().c_str(), kAccessRead), kOk);
  std::unique_ptr<FileStream> clone(static_cast<FileStream*>(s.Clone()));
  fs::resize_file(file, 10);
  ASSERT_EQ(s.Seek(kSeekSet, 2 * kGranule), kOk);
  char buffer[100];
  int64_t n = 0;
  ASSERT_EQ(s.Read(buffer, sizeof buffer, n), kFileChanged);
  EXPECT_EQ(s.Read(buffer, sizeof buffer, n), kFileChanged);
  EXPECT_EQ(s.Seek(kSeekSet, 0), kFileChanged);
  EXPECT_EQ(clone->Read(buffer, sizeof buffer, n), kFileChanged);
  EXPECT_EQ(clone->Seek(kSeekSet, 0), kFileChanged);
  clone.reset();
  s.Close();
  EXPECT_EQ(s.Read(buffer, sizeof buffer, n), kNotInitialized);
  PutFile(file, data);
  ASSERT_EQ(s.Open(file.u16string().c_str(), kAccessRead), kOk);
  ASSERT_EQ(s.Read(buffer, sizeof buffer, n), kOk);
  EXPECT_EQ(std::memcmp(buffer, data.data(), sizeof buffer), 0);
}
#endif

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
  EXPECT_EQ(other.Open(path.c_str(), 0), kInvalidAccessMode);
  EXPECT_EQ(other.Open(path.c_str(), 4), kInvalidAccessMode);
  const std::u16string missing = path + u".missing";
  EXPECT_EQ(other.Open(missing.c_str(), kAccessRead), static_cast<Status>(0x83FF0002u));  // not found
  EXPECT_FALSE(other.IsOpen());
}

// Reads at other places between the reads of a file opened for reading: each gives the bytes there, and
// the reads from the position go on where they stopped, whichever view the other read used.
TEST(FileStream, ReadsAtOtherPlacesLeaveTheReadsFromThePositionAsTheyWere) {
  TempFolder folder;
  const std::string data = Pattern(5 * kGranule + 123, 4);
  const fs::path file = FileIn(folder, "read.bin", data);
  FileStream s;
  ASSERT_EQ(s.Open(file.u16string().c_str(), kAccessRead), kOk);
  std::mt19937 rng(20261217);
  const int64_t size = static_cast<int64_t>(data.size());
  int64_t at = 0;
  char piece[300];
  for (int step = 0; step < 10000 && at < size; ++step) {
    int64_t n = 0;
    const int64_t want = std::min<int64_t>(1 + rng() % 200, size - at);
    ASSERT_EQ(s.Read(piece, want, n), kOk);
    ASSERT_EQ(n, want);
    ASSERT_EQ(std::string(piece, static_cast<size_t>(n)), data.substr(static_cast<size_t>(at), static_cast<size_t>(n)))
        << "step " << step;
    at += n;
    const int64_t target = static_cast<int64_t>(rng() % static_cast<uint32_t>(size));
    const int64_t count = std::min<int64_t>(sizeof piece, size - target);
    ASSERT_EQ(s.ReadAt(piece, sizeof piece, kSeekSet, target, n), kOk);
    ASSERT_EQ(n, count);
    ASSERT_EQ(std::string(piece, static_cast<size_t>(n)), data.substr(static_cast<size_t>(target), static_cast<size_t>(n)))
        << "step " << step;
    ASSERT_EQ(s.GetPosition(), at);
  }
  EXPECT_EQ(at, size);
}

// A writable file is mapped at whole granules beyond its data, which makes the file on disk that long
// until the stream cuts it back on Commit or Close.
TEST(FileStream, MapsAWritableFileInWholeGranulesAndCutsItBackOnClose) {
  TempFolder folder;
  struct Case {
    int64_t size;
    int64_t mapped;
  } cases[] = {{0, kGranule}, {100, kGranule}, {kGranule - 1, kGranule}, {kGranule, 2 * kGranule}};
  for (const Case& c : cases) {
    const fs::path file = fs::path(folder.Text()) / "rw.bin";
    const std::string data = Pattern(static_cast<size_t>(c.size));
    PutFile(file, data);
    FileStream s;
    ASSERT_EQ(OpenReadWrite(s, file), kOk) << c.size;
    EXPECT_EQ(s.GetAccessMode(), kAccessReadWrite);
    EXPECT_EQ(s.GetSize(), c.size);
    EXPECT_EQ(s.GetAllocatedSize(), c.mapped) << c.size;
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(file)), c.mapped) << c.size;
    ASSERT_EQ(s.Close(), kOk);
    EXPECT_FALSE(s.IsOpen());
    EXPECT_EQ(GetFile(file), data) << c.size;
  }
}

TEST(FileStream, WritesWithinTheMappingWithoutRemappingAndGrowsInGranulesBeyondIt) {
  TempFolder folder;
  std::string data = Pattern(100);
  const fs::path file = FileIn(folder, "grow.bin", data);
  FileStream s;
  ASSERT_EQ(OpenReadWrite(s, file), kOk);
  ASSERT_EQ(s.Seek(kSeekEnd, 0), kOk);
  int64_t n = 0;
  ASSERT_EQ(s.Write("0123456789", 10, n), kOk);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(s.GetSize(), 110);
  EXPECT_EQ(s.GetAllocatedSize(), kGranule);
  data += "0123456789";

  // Past the mapping: new mapping at the size rounded up beyond a whole granule.
  ASSERT_EQ(s.SetSize(kGranule), kOk);
  EXPECT_EQ(s.GetAllocatedSize(), kGranule);
  ASSERT_EQ(s.SetSize(kGranule + 1), kOk);
  EXPECT_EQ(s.GetAllocatedSize(), 2 * kGranule);
  ASSERT_EQ(s.SetSize(200000), kOk);
  EXPECT_EQ(s.GetAllocatedSize(), 4 * kGranule);
  EXPECT_EQ(s.GetSize(), 200000);
  const std::string tail = Pattern(150000, 3);
  ASSERT_EQ(s.Seek(kSeekSet, 110), kOk);
  ASSERT_EQ(s.Write(tail.data(), static_cast<int64_t>(tail.size()), n), kOk);
  data += tail;
  data.resize(200000, '\0');

  // Commit cuts the file to the data and maps exactly that; writing on grows again.
  ASSERT_EQ(s.Commit(), kOk);
  EXPECT_EQ(s.GetAllocatedSize(), 200000);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(file)), 200000);
  ASSERT_EQ(s.Seek(kSeekEnd, 0), kOk);
  ASSERT_EQ(s.Write("end", 3, n), kOk);
  data += "end";
  EXPECT_EQ(s.GetAllocatedSize(), 200003 + kGranule - 200003 % kGranule);
  // Shrinking below the position moves it to the new end.
  ASSERT_EQ(s.SetSize(150), kOk);
  EXPECT_EQ(s.GetPosition(), 150);
  data.resize(150);
  ASSERT_EQ(s.Commit(), kOk);
  EXPECT_EQ(s.GetAllocatedSize(), 150);
  ASSERT_EQ(s.SetSize(0), kOk);
  ASSERT_EQ(s.Commit(), kOk);
  EXPECT_EQ(s.GetAllocatedSize(), 1);  // a mapping cannot be empty
  ASSERT_EQ(s.Write(data.data(), 150, n), kOk);
  ASSERT_EQ(s.Close(), kOk);
  EXPECT_EQ(GetFile(file), data);
}

// A mapping the system cannot make (far beyond any disk) leaves the stream on its old mapping and data.
TEST(FileStream, AFailedGrowthKeepsTheOldMappingAndData) {
  TempFolder folder;
  const fs::path file = FileIn(folder, "huge.bin", "kept");
  FileStream s;
  ASSERT_EQ(OpenReadWrite(s, file), kOk);
  const Status r = s.SetSize(int64_t{1} << 52);
  EXPECT_TRUE(Failed(r)) << std::hex << r;
  EXPECT_TRUE(s.IsOpen());
  EXPECT_EQ(s.GetSize(), 4);
  EXPECT_EQ(s.GetAllocatedSize(), kGranule);
  int64_t n = 0;
  ASSERT_EQ(s.Seek(kSeekEnd, 0), kOk);
  ASSERT_EQ(s.Write("!", 1, n), kOk);
  ASSERT_EQ(s.Close(), kOk);
  EXPECT_EQ(GetFile(file), "kept!");
}

TEST(FileStream, AnEmptyFileOpensReadOnlyWithoutAMapping) {
  TempFolder folder;
  const fs::path file = FileIn(folder, "empty.bin", "");
  FileStream s;
  ASSERT_EQ(s.Open(file.u16string().c_str(), kAccessRead), kOk);
  EXPECT_TRUE(s.IsOpen());
  EXPECT_EQ(s.GetSize(), 0);
  EXPECT_EQ(s.GetAllocatedSize(), 0);
  char b[4];
  int64_t n = 0;
  EXPECT_EQ(s.Read(b, 4, n), kEndOfData);
  std::unique_ptr<IoStream> clone(s.Clone());
  EXPECT_TRUE(clone->IsOpen());
  // Read-only streams refuse every change.
  EXPECT_EQ(s.Write("x", 1, n), kInvalidAccessMode);
  EXPECT_EQ(s.SetSize(10), kInvalidAccessMode);
  EXPECT_EQ(s.Commit(), kInvalidAccessMode);
  EXPECT_EQ(s.SetAccessMode(kAccessReadWrite), kUnsupportedOperation);
  s.Close();
  EXPECT_FALSE(clone->IsOpen());
  EXPECT_EQ(clone->Read(b, 4, n), kNotInitialized);
}

// Two clones on one file read, write, seek, resize and commit at random against a plain model; the
// sizes cross granule and view boundaries, so views slide, map and unmap all the time. Bytes that a
// growth exposed are whatever the mapping held there (-1 in the model).
TEST(FileStream, ClonesThroughSlidingViewsAgreeWithAModel) {
  TempFolder folder;
  const fs::path file = fs::path(folder.Text()) / "model.bin";
  std::mt19937_64 rng(20261215);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  const std::string initial = Pattern(70000, 9);
  PutFile(file, initial);
  std::vector<int> model(initial.begin(), initial.end());
  for (int& b : model) b &= 0xFF;
  FileStream first;
  ASSERT_EQ(OpenReadWrite(first, file), kOk);
  std::unique_ptr<IoStream> second(first.Clone());
  ASSERT_EQ(second->GetKind(), kStreamFile);
  IoStream* streams[] = {&first, second.get()};
  int64_t positions[] = {0, 0};
  const int64_t sizes[] = {1, 100, 4096, kGranule - 1, kGranule, kGranule + 1, 2 * kGranule + 7};
  const std::string noise = Pattern(2 * kGranule + 7 + 4096, 1);
  std::string buffer;
  for (int step = 0; step < 2000; ++step) {
    const int who = static_cast<int>(pick(0, 1));
    IoStream& s = *streams[who];
    int64_t& at = positions[who];
    const int64_t size = static_cast<int64_t>(model.size());
    if (at > size) at = size;  // the other clone shrank the file
    const int64_t count = sizes[pick(0, std::size(sizes) - 1)];
    int64_t n = -1;
    switch (pick(0, 7)) {
      case 0: {
        const int64_t target = pick(0, size);
        ASSERT_EQ(s.Seek(kSeekSet, target), kOk);
        at = target;
        break;
      }
      case 1:
      case 2: {
        ASSERT_EQ(s.Seek(kSeekSet, at), kOk);
        buffer.assign(static_cast<size_t>(count), '\0');
        const Status r = s.Read(buffer.data(), count, n);
        const int64_t expect = std::min(count, size - at);
        if (expect == 0) {
          ASSERT_EQ(r, kEndOfData);
          break;
        }
        ASSERT_EQ(r, kOk);
        ASSERT_EQ(n, expect);
        for (int64_t i = 0; i < n; ++i) {
          const int want = model[static_cast<size_t>(at + i)];
          if (want >= 0) {
            ASSERT_EQ(static_cast<uint8_t>(buffer[static_cast<size_t>(i)]), want) << "step " << step << " at " << at + i;
          }
        }
        at += n;
        break;
      }
      case 3:
      case 4: {
        ASSERT_EQ(s.Seek(kSeekSet, at), kOk);
        const char* data = noise.data() + step % 4096;
        ASSERT_EQ(s.Write(data, count, n), kOk);
        ASSERT_EQ(n, count);
        if (at + count > size) model.resize(static_cast<size_t>(at + count), -1);
        for (int64_t i = 0; i < count; ++i) model[static_cast<size_t>(at + i)] = static_cast<uint8_t>(data[static_cast<size_t>(i)]);
        at += count;
        break;
      }
      case 5: {
        const int64_t to = pick(0, 400000);
        ASSERT_EQ(s.SetSize(to), kOk);
        model.resize(static_cast<size_t>(to), -1);
        if (at > to) at = to;
        ASSERT_LE(s.GetPosition(), to);
        break;
      }
      case 6:
        ASSERT_EQ(pick(0, 1) ? s.ReleaseView() : s.Commit(), kOk);
        break;
      case 7: {
        // A read elsewhere leaves the position where it was, whichever view it read through.
        const int64_t target = pick(0, size);
        ASSERT_EQ(s.Seek(kSeekSet, at), kOk);
        buffer.assign(static_cast<size_t>(count), '\0');
        const Status r = s.ReadAt(buffer.data(), count, kSeekSet, target, n);
        const int64_t expect = std::min(count, size - target);
        ASSERT_EQ(r, expect == 0 ? kEndOfData : kOk);
        ASSERT_EQ(n, expect);
        for (int64_t i = 0; i < n; ++i) {
          const int want = model[static_cast<size_t>(target + i)];
          if (want >= 0) {
            ASSERT_EQ(static_cast<uint8_t>(buffer[static_cast<size_t>(i)]), want) << "step " << step << " at " << target + i;
          }
        }
        ASSERT_EQ(s.GetPosition(), at);
        break;
      }
    }
    ASSERT_EQ(s.GetSize(), static_cast<int64_t>(model.size()));
    ASSERT_GE(s.GetAllocatedSize(), s.GetSize());
  }
  second.reset();
  ASSERT_EQ(first.Close(), kOk);
  const std::string onDisk = GetFile(file);
  ASSERT_EQ(onDisk.size(), model.size());
  for (size_t i = 0; i < model.size(); ++i) {
    if (model[i] >= 0) {
      ASSERT_EQ(static_cast<uint8_t>(onDisk[i]), model[i]) << i;
    }
  }
}

// CopyFrom fills the file from another stream through the views; a source that runs dry stops the copy
// where its data ended, leaving no hole of old bytes.
TEST(FileStream, CopiesFromAnotherStreamAcrossViews) {
  TempFolder folder;
  const fs::path file = FileIn(folder, "copy.bin", "");
  const std::string source = Pattern(300000, 5);
  MemoryStream from;
  ASSERT_EQ(from.Open(reinterpret_cast<uint8_t*>(const_cast<char*>(source.data())),
                      static_cast<int64_t>(source.size()), kAccessRead),
            kOk);
  FileStream s;
  ASSERT_EQ(OpenReadWrite(s, file), kOk);
  int64_t copied = 0;
  ASSERT_EQ(s.CopyFrom(&from, kSeekSet, 1000, 250000, copied), kOk);
  EXPECT_EQ(copied, 250000);
  EXPECT_EQ(s.GetPosition(), 250000);
  // 100 bytes asked, 60 there: the position follows the bytes that came.
  ASSERT_EQ(s.Seek(kSeekSet, 10), kOk);
  EXPECT_EQ(s.CopyFrom(&from, kSeekEnd, -60, 100, copied), kEndOfData);
  EXPECT_EQ(copied, 60);
  EXPECT_EQ(s.GetPosition(), 70);
  EXPECT_EQ(s.CopyFrom(nullptr, kSeekSet, 0, 1, copied), kInvalidArgument);
  EXPECT_EQ(s.CopyFrom(&from, kSeekSet, 0, 0, copied), kOk);
  ASSERT_EQ(s.Close(), kOk);
  std::string expect = source.substr(1000, 250000);
  expect.replace(10, 60, source.substr(source.size() - 60));
  EXPECT_EQ(GetFile(file), expect);
}

// CopyFrom another file (read-only, or written and mapped beyond its data) lands the same bytes as
// through the views, wherever the ranges fall against the granules: the stream reads them back at once,
// both positions move by the bytes copied, and writes after the copy stay.
TEST(FileStream, CopiesFromAnotherFile) {
  TempFolder folder;
  const std::string source = Pattern(5 * kGranule + 123, 7);
  const fs::path sourceFile = FileIn(folder, "source.bin", source);
  struct Case {
    int64_t at, from, count;
    bool writableSource;
  };
  const Case cases[] = {
      {0, 0, static_cast<int64_t>(source.size()), false},
      {777, 1000, 3 * kGranule + 17, false},
      {kGranule - 3, 5, 2 * kGranule, true},
      {10, static_cast<int64_t>(source.size()) - 60, 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    const fs::path file = FileIn(folder, "copy.bin", std::string(static_cast<size_t>(c.at), 'x'));
    FileStream from;
    if (c.writableSource) {
      ASSERT_EQ(OpenReadWrite(from, sourceFile), kOk);
    } else {
      ASSERT_EQ(from.Open(sourceFile.u16string().c_str(), kAccessRead), kOk);
    }
    FileStream s;
    ASSERT_EQ(OpenReadWrite(s, file), kOk);
    ASSERT_EQ(s.Seek(kSeekSet, c.at), kOk);
    int64_t copied = 0;
    ASSERT_EQ(s.CopyFrom(&from, kSeekSet, c.from, c.count, copied), kOk);
    EXPECT_EQ(copied, c.count);
    EXPECT_EQ(s.GetPosition(), c.at + c.count);
    EXPECT_EQ(from.GetPosition(), c.from + c.count);
    const std::string expected = source.substr(static_cast<size_t>(c.from), static_cast<size_t>(c.count));
    std::string back(expected.size(), '?');
    int64_t read = 0;
    ASSERT_EQ(s.ReadAt(back.data(), c.count, kSeekSet, c.at, read), kOk);
    EXPECT_EQ(read, c.count);
    EXPECT_TRUE(back == expected);
    ASSERT_EQ(s.Seek(kSeekSet, c.at + c.count), kOk);
    int64_t written = 0;
    ASSERT_EQ(s.Write("tail", 4, written), kOk);
    ASSERT_EQ(s.Close(), kOk);
    ASSERT_EQ(from.Close(), kOk);
    EXPECT_TRUE(GetFile(file) == std::string(static_cast<size_t>(c.at), 'x') + expected + "tail");
  }
}

TEST(FileStream, ClonesShareOneFileRecordAndIdentity) {
  TempFolder folder;
  const fs::path a = FileIn(folder, "a.bin", "first");
  const fs::path b = FileIn(folder, "b.bin", "second");
  FileStream s;
  FileIdentity id;
  EXPECT_FALSE(s.GetFileId(id));
  ASSERT_EQ(s.Open(a.u16string().c_str(), kAccessRead), kOk);
  std::unique_ptr<FileStream> clone(static_cast<FileStream*>(s.Clone()));
  EXPECT_EQ(clone->GetFileRecord(), s.GetFileRecord());
  EXPECT_TRUE(clone->SharesDataWith(&s));
  EXPECT_EQ(std::u16string(clone->Path()), a.u16string());
  FileIdentity mine, theirs, other;
  ASSERT_TRUE(s.GetFileId(mine));
  ASSERT_TRUE(clone->GetFileId(theirs));
  EXPECT_EQ(mine.volume, theirs.volume);
  EXPECT_EQ(std::memcmp(mine.id, theirs.id, sizeof mine.id), 0);
  EXPECT_EQ(mine.reserved, 0u);
  FileStream second;
  ASSERT_EQ(second.Open(b.u16string().c_str(), kAccessRead), kOk);
  ASSERT_TRUE(second.GetFileId(other));
  EXPECT_EQ(other.volume, mine.volume);
  EXPECT_NE(std::memcmp(mine.id, other.id, sizeof mine.id), 0);

  // Without its mapping the stream is not open, but the file still is.
  ASSERT_EQ(s.UnmapAndCloseHandle(), kOk);
  EXPECT_FALSE(clone->IsOpen());
  EXPECT_TRUE(clone->GetFileId(theirs));
  s.Close();
  EXPECT_FALSE(clone->GetFileId(theirs));
}

// Re-opening switches between reading and writing on the same stream object; the data stay, and the
// file on disk is cut back when writing ends.
TEST(FileStream, ReopensForWritingAndForReadingOnly) {
  TempFolder folder;
  const fs::path file = FileIn(folder, "re.bin", "0123456789");
  FileStream s;
  EXPECT_EQ(s.ReopenReadWrite(), kNotInitialized);
  ASSERT_EQ(s.Open(file.u16string().c_str(), kAccessRead), kOk);
  EXPECT_EQ(s.ReopenReadOnly(), kOk);  // nothing to change
  ASSERT_EQ(s.ReopenReadWrite(), kOk);
  EXPECT_EQ(s.GetAccessMode(), kAccessReadWrite);
  EXPECT_EQ(s.GetAllocatedSize(), kGranule);
  int64_t n = 0;
  ASSERT_EQ(s.Seek(kSeekEnd, 0), kOk);
  ASSERT_EQ(s.Write("abc", 3, n), kOk);
  ASSERT_EQ(s.ReopenReadOnly(), kOk);
  EXPECT_EQ(s.GetAccessMode(), kAccessRead);
  EXPECT_EQ(s.GetSize(), 13);
  EXPECT_EQ(s.GetAllocatedSize(), 13);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(file)), 13);
  EXPECT_EQ(s.Write("x", 1, n), kInvalidAccessMode);
  char b[16];
  ASSERT_EQ(s.Read(b, sizeof b, n), kOk);
  EXPECT_EQ(std::string(b, static_cast<size_t>(n)), "0123456789abc");

  // A re-open that cannot happen leaves the stream on the file as it was.
  fs::permissions(file, fs::perms::owner_read, fs::perm_options::replace);
#ifndef _WIN32
  if (geteuid() != 0) {
    EXPECT_EQ(s.ReopenReadWrite(), static_cast<Status>(0x83FF000Du));  // permission denied
    EXPECT_EQ(s.GetAccessMode(), kAccessRead);
    EXPECT_EQ(s.GetSize(), 13);
  }
#endif
  fs::permissions(file, fs::perms::owner_all, fs::perm_options::replace);
}

TEST(FileStream, ReplacesAnotherFileWithItsOwnAndGoesOnThere) {
  TempFolder folder;
  const fs::path mine = FileIn(folder, "mine.bin", "new content");
  const fs::path target = FileIn(folder, "target.bin", "old");
  FileStream s;
  EXPECT_EQ(s.ReplaceFile(target.u16string().c_str()), kNotInitialized);
  ASSERT_EQ(s.Open(mine.u16string().c_str(), platform::kOpenExisting, kAccessReadWrite, platform::kShareRead,
                   platform::kOpenAttributeNormal),
            kOk);
  EXPECT_EQ(s.ReplaceFile(mine.u16string().c_str()), kOk);
  EXPECT_EQ(std::u16string(s.Path()), mine.u16string());
  ASSERT_EQ(s.ReplaceFile(target.u16string().c_str()), kOk);
  EXPECT_EQ(std::u16string(s.Path()), target.u16string());
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_EQ(s.GetAccessMode(), kAccessReadWrite);
  EXPECT_EQ(s.GetSize(), 11);
  int64_t n = 0;
  ASSERT_EQ(s.Seek(kSeekEnd, 0), kOk);
  ASSERT_EQ(s.Write("!", 1, n), kOk);
  s.Close();
  EXPECT_EQ(GetFile(target), "new content!");

  // A missing folder is no reason to wait: the stream stays on its file.
  ASSERT_EQ(s.Open(target.u16string().c_str(), kAccessRead), kOk);
  const fs::path nowhere = fs::path(folder.Text()) / "missing" / "x.bin";
  EXPECT_TRUE(Failed(s.ReplaceFile(nowhere.u16string().c_str())));
  EXPECT_TRUE(s.IsOpen());
  EXPECT_EQ(std::u16string(s.Path()), target.u16string());
  EXPECT_EQ(s.GetSize(), 12);
}

#ifdef _WIN32
// Another process holding the target (here: a handle that shares nothing) is waited out six times, half a
// second apart; then the stream goes on with its own file where it was.
TEST(FileStream, ReplacingALockedTargetRetriesAndStaysOnItsFile) {
  TempFolder folder;
  const fs::path mine = FileIn(folder, "mine.bin", "mine");
  const fs::path target = FileIn(folder, "locked.bin", "theirs");
  HANDLE lock = CreateFileW(target.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  FileStream s;
  ASSERT_EQ(s.Open(mine.u16string().c_str(), platform::kOpenExisting, kAccessReadWrite, platform::kShareRead,
                   platform::kOpenAttributeNormal),
            kOk);
  const DWORD start = GetTickCount();
  const Status r = s.ReplaceFile(target.u16string().c_str());
  const DWORD waited = GetTickCount() - start;
  CloseHandle(lock);
  EXPECT_TRUE(r == platform::kFileSharingViolation || r == platform::kFileAccessDenied) << std::hex << r;
  EXPECT_GE(waited, 5 * 500u - 100);
  EXPECT_TRUE(s.IsOpen());
  EXPECT_EQ(std::u16string(s.Path()), mine.u16string());
  EXPECT_EQ(s.GetAccessMode(), kAccessReadWrite);
  s.Close();
  EXPECT_EQ(GetFile(target), "theirs");
  EXPECT_EQ(GetFile(mine), "mine");
}
#endif

// Temporary files and mapped scratch data have no file of their own to re-open or move.
TEST(FileStream, TemporaryStreamsRefuseReopenAndReplace) {
  TempFolder folder;
  TempFileStream temp;
  ASSERT_EQ(temp.Create(u"r", folder.Text().c_str(), false), kOk);
  const std::u16string elsewhere = folder.Text() + u"/elsewhere.bin";
  FileStream* asFile = &temp;
  EXPECT_EQ(asFile->ReopenReadWrite(), kUnsupportedOperation);
  EXPECT_EQ(asFile->ReopenReadOnly(), kUnsupportedOperation);
  EXPECT_EQ(asFile->ReplaceFile(elsewhere.c_str()), kUnsupportedOperation);
  EXPECT_EQ(folder.Count("rti"), kNamedWhileOpen ? 1 : 0);
}

TEST(FileStream, TellsNetworkPathsFromLocalOnes) {
  TempFolder folder;
  EXPECT_FALSE(IsNetworkPath(nullptr));
  EXPECT_FALSE(IsNetworkPath(u""));
  EXPECT_FALSE(IsNetworkPath(folder.Text().c_str()));
  const std::u16string missing = folder.Text() + u"/not/made/yet.bin";
  EXPECT_FALSE(IsNetworkPath(missing.c_str()));
#ifdef _WIN32
  struct Case {
    const char16_t* path;
    bool network;
  } cases[] = {{u"\\\\server\\share\\file.pdf", true},
               {u"x", true},
               {u"1:\\file.pdf", true},
               {u"c:\\file.pdf", false},
               {u"\\\\?\\C:\\file.pdf", false}};
  for (const Case& c : cases) EXPECT_EQ(IsNetworkPath(c.path), c.network) << std::string(c.path, c.path + 3);
#endif
}

#ifndef _WIN32
// A view whose file lost its pages (Linux: the file was cut from outside; Windows refuses that, and
// there it is a lost medium or connection). A read waits out the re-open interval, re-opens the file
// and goes on when the file at the path is unchanged; a changed file gives kFileChanged; a write gives
// kWriteFailed at once. Nothing crashes.
TEST(FileStream, AReadFaultReopensAnUnchangedFileAndRefusesAChangedOne) {
  TempFolder folder;
  const fs::path file = fs::path(folder.Text()) / "lost.bin";
  const fs::path twin = fs::path(folder.Text()) / "twin.bin";
  const std::string data = Pattern(3 * kGranule, 2);
  char buffer[4096];
  int64_t n = 0;

  // The file at the path is the same size and age as the one that went: read on from it.
  PutFile(file, data);
  FileStream s;
  ASSERT_EQ(s.Open(file.u16string().c_str(), kAccessRead), kOk);
  ASSERT_EQ(s.Read(buffer, 100, n), kOk);
  PutFile(twin, data);
  fs::last_write_time(twin, fs::last_write_time(file));
  fs::rename(twin, file);  // the stream still maps the old file
  // Cut the old file (open only in the stream) through the stream's own descriptor.
  const std::string held = "/proc/self/fd/" + std::to_string(s.GetFileRecord()->file);
  ASSERT_EQ(truncate(held.c_str(), 0), 0);
  ASSERT_EQ(s.Seek(kSeekSet, 2 * kGranule), kOk);
  ASSERT_EQ(s.Read(buffer, sizeof buffer, n), kOk);
  EXPECT_EQ(n, static_cast<int64_t>(sizeof buffer));
  EXPECT_EQ(std::memcmp(buffer, data.data() + 2 * kGranule, sizeof buffer), 0);

  // Cut the file itself: it changed, so the stream does not read on.
  fs::resize_file(file, 10);
  ASSERT_EQ(s.Seek(kSeekSet, kGranule), kOk);
  EXPECT_EQ(s.Read(buffer, sizeof buffer, n), kFileChanged);
  EXPECT_EQ(n, 0);
  s.Close();

  // Writes do not recover.
  PutFile(file, data);
  FileStream w;
  ASSERT_EQ(OpenReadWrite(w, file), kOk);
  fs::resize_file(file, 0);
  ASSERT_EQ(w.Seek(kSeekSet, kGranule), kOk);
  EXPECT_EQ(w.Write("x", 1, n), kWriteFailed);
  EXPECT_EQ(n, 0);
  MemoryStream from;
  uint8_t bytes[8] = {};
  ASSERT_EQ(from.Open(bytes, sizeof bytes, kAccessRead), kOk);
  EXPECT_EQ(w.CopyFrom(&from, kSeekSet, 0, 8, n), kWriteFailed);
  EXPECT_EQ(n, 0);
}
#endif

// A clone placed far into the data while another clone shrinks the mapping below that place: every copy
// checks its view against the mapping as it is now, so the clone's write grows the mapping again and
// lands where it was placed, and its read finds the end of the data.
TEST(FileStream, AClonePlacedBeyondAShrunkMappingCopiesOnlyInsideIt) {
  TempFolder folder;
  struct Case {
    const char* name;
    bool viewMapped;  // the clone had mapped its view before the shrink
  };
  const Case cases[] = {{"placed", false}, {"mapped", true}};
  for (const Case& c : cases) {
    const fs::path file = FileIn(folder, c.name, "");
    FileStream s;
    ASSERT_EQ(OpenReadWrite(s, file), kOk) << c.name;
    const std::string data = Pattern(200000, 5);
    int64_t n = 0;
    ASSERT_EQ(s.Write(data.data(), static_cast<int64_t>(data.size()), n), kOk) << c.name;
    std::unique_ptr<IoStream> clone(s.Clone());
    ASSERT_EQ(clone->Seek(kSeekSet, 150000), kOk) << c.name;
    char byte = 0;
    if (c.viewMapped) {
      ASSERT_EQ(clone->Read(&byte, 1, n), kOk) << c.name;
    }
    ASSERT_EQ(s.SetSize(100000), kOk) << c.name;
    ASSERT_EQ(s.Commit(), kOk) << c.name;
    EXPECT_EQ(clone->Read(&byte, 1, n), kEndOfData) << c.name;
    const std::string more(5000, 'B');
    ASSERT_EQ(clone->Write(more.data(), static_cast<int64_t>(more.size()), n), kOk) << c.name;
    EXPECT_EQ(n, 5000) << c.name;
    const int64_t end = c.viewMapped ? 155001 : 155000;
    EXPECT_EQ(s.GetSize(), end) << c.name;
    clone.reset();
    s.Close();
    const std::string back = GetFile(file);
    ASSERT_EQ(static_cast<int64_t>(back.size()), end) << c.name;
    EXPECT_EQ(back.compare(0, 100000, data, 0, 100000), 0) << c.name;
    EXPECT_EQ(back.compare(end - 5000, 5000, more), 0) << c.name;
  }
}

#ifndef _WIN32
// A path that is no regular file cannot be mapped: it is refused at once, and a FIFO without a writer
// does not hold the open.
TEST(FileStream, APathThatIsNoRegularFileIsRefusedAtOnce) {
  TempFolder folder;
  const fs::path fifo = fs::path(folder.Text()) / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    uint32_t access;
  };
  const Case cases[] = {{fifo, kAccessRead}, {fifo, kAccessReadWrite}, {"/dev/null", kAccessRead}};
  for (const Case& c : cases) {
    auto opened = std::async(std::launch::async, [&] {
      FileStream s;
      return s.Open(c.path.u16string().c_str(), c.access);
    });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A writer lets the blocked open go on, so that the test can end.
      std::ofstream writer(fifo);
      opened.wait();
      ADD_FAILURE() << c.path << " held the open";
      continue;
    }
    EXPECT_TRUE(Failed(opened.get())) << c.path;
  }
}

// A read fault soon after the open waits out the re-open interval instead of repeating the faulting
// copy until it has passed: the thread spends next to no processor time on it.
TEST(FileStream, AReadFaultSoonAfterTheOpenWaitsInsteadOfSpinning) {
  TempFolder folder;
  const fs::path file = FileIn(folder, "soon.bin", Pattern(3 * kGranule, 6));
  FileStream s;
  ASSERT_EQ(s.Open(file.u16string().c_str(), kAccessRead), kOk);
  fs::resize_file(file, 10);
  ASSERT_EQ(s.Seek(kSeekSet, 2 * kGranule), kOk);
  timespec before{}, after{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
  char buffer[100];
  int64_t n = 0;
  EXPECT_EQ(s.Read(buffer, sizeof buffer, n), kFileChanged);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
  const double seconds = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
  EXPECT_LT(seconds, 0.15);
}
#endif

// Memory mapped for one open of a file serves its clones, never another open of the same file: the file may
// have changed in between in a way the two opens see differently (an overlay file system copies a file up
// on its first write and keeps its device and inode). Counted through the system's maps.
TEST(FileStream, AnotherOpenOfTheSameFileMapsItsOwnMemory) {
  TempFolder folder;
  const fs::path file = FileIn(folder, "same.bin", Pattern(3 * kGranule, 1));
  for (const uint32_t access : {kAccessRead, kAccessReadWrite}) {
    FileStream first;
    ASSERT_EQ(first.Open(file.u16string().c_str(), access), kOk);
    // Reads longer than those a file opened for reading takes through its handle.
    std::vector<char> buffer(kGranule);
    int64_t n = 0;
    uint64_t before = platform::MappingSystemMaps();
    ASSERT_EQ(first.Read(buffer.data(), kGranule, n), kOk);
    EXPECT_GT(platform::MappingSystemMaps(), before);
    std::unique_ptr<IoStream> clone(first.Clone());
    before = platform::MappingSystemMaps();
    ASSERT_EQ(clone->Read(buffer.data(), kGranule, n), kOk);
#ifndef _WIN32
    EXPECT_EQ(platform::MappingSystemMaps(), before) << "a clone reads through its holder's regions";
#endif
    // Changed in place through another descriptor: same device and inode.
    {
      std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
      out.write("changed!", 8);
    }
    for (int round = 0; round < 2; ++round) {
      FileStream second;
      ASSERT_EQ(second.Open(file.u16string().c_str(), access), kOk);
      before = platform::MappingSystemMaps();
      ASSERT_EQ(second.Read(buffer.data(), kGranule, n), kOk);
      EXPECT_GT(platform::MappingSystemMaps(), before) << access << " " << round;
      EXPECT_EQ(std::string(buffer.data(), 8), "changed!");
      // A handle that closed leaves nothing for the next open, which may get the same descriptor.
      if (round == 0) {
        clone.reset();
        first.Close();
      }
    }
    PutFile(file, Pattern(3 * kGranule, 1));
  }
}

// Reads of a file larger than its views and regions, in any order and of any length: a seeded mix of
// short reads scattered over the file, runs of reads forward and backward, reads across granules and
// long ones; each must give the file's bytes and leave the position after them. Once as the system maps
// views, once with every view refused (address space ran short), where a file opened for reading is
// read through its handle and a writable one fails without reading.
TEST(FileStream, ReadsInAnyOrderOfAFileLargerThanItsViewsGiveItsBytes) {
  TempFolder folder;
  const std::string data = Pattern(5 * (1 << 20) + 4321, 9);
  const fs::path file = FileIn(folder, "large.bin", data);
  const auto size = static_cast<int64_t>(data.size());
  const int64_t lengths[] = {1, 7, 256, 1024, 4096, 0x4000, 0x4001, kGranule + 3, 3 * kGranule, 300000};
  struct Case {
    const char* what;
    uint32_t access;
    bool refused;
  };
  for (const Case& c : {Case{"read-only", kAccessRead, false}, Case{"read-only, views refused", kAccessRead, true},
                        Case{"writable", kAccessReadWrite, false}}) {
    FileStream s;
    ASSERT_EQ(c.access & kAccessWrite ? OpenReadWrite(s, file) : s.Open(file.u16string().c_str(), c.access), kOk);
    if (c.refused) platform::MappingRefuseViews(UINT32_MAX);
    std::mt19937 random(2024);
    std::vector<char> buffer(300000);
    int64_t at = 0;
    for (int i = 0; i < 3000; ++i) {
      const int64_t length = lengths[random() % std::size(lengths)];
      // Mostly somewhere else; else on from the last read, or back before it.
      switch (random() % 4) {
        case 0: at += length; break;
        case 1: at -= length + static_cast<int64_t>(random() % 64); break;
        default: at = static_cast<int64_t>(random() % static_cast<uint32_t>(size)); break;
      }
      at = std::clamp<int64_t>(at, 0, size - 1);
      int64_t got = 0;
      const Status status = random() % 2 ? s.ReadAt(buffer.data(), length, kSeekSet, at, got)
                                         : (s.Seek(kSeekSet, at), s.Read(buffer.data(), length, got));
      ASSERT_EQ(status, kOk) << c.what << ", read " << i << " at " << at;
      const int64_t expected = std::min(length, size - at);
      ASSERT_EQ(got, expected) << c.what << ", read " << i << " at " << at;
      ASSERT_EQ(std::memcmp(buffer.data(), data.data() + at, static_cast<size_t>(got)), 0)
          << c.what << ", read " << i << " at " << at << ", " << length << " bytes";
    }
    platform::MappingRefuseViews(0);
  }
  // Writable and refused: nothing read, a failure, and reads again once views map.
  FileStream w;
  ASSERT_EQ(OpenReadWrite(w, file), kOk);
  platform::MappingRefuseViews(UINT32_MAX);
  char byte = 0;
  int64_t got = 0;
  EXPECT_TRUE(Failed(w.ReadAt(&byte, 1, kSeekSet, 3 * kGranule + 5, got)));
  EXPECT_EQ(got, 0);
  platform::MappingRefuseViews(0);
  ASSERT_EQ(w.ReadAt(&byte, 1, kSeekSet, 3 * kGranule + 5, got), kOk);
  EXPECT_EQ(byte, data[3 * kGranule + 5]);
}

// Short reads that jump about a file opened for reading map nothing: a region mapped for a few bytes
// costs more than the read, and its pages would count in the resident memory. Once they number one for
// every 4 KB of a file of at most 256 MB (its objects read in another order than they stand in), the file
// is mapped whole, once, and serves every later read; where that mapping is refused, or the file is
// larger, the reads stay with the handle. Counted through the system's maps.
TEST(FileStream, ShortReadsThatJumpAboutMapAFileWholeOnlyOnceTheyCoverIt) {
  TempFolder folder;
  const std::string data = Pattern(8 * (1 << 20) + 99, 3);
  const fs::path file = FileIn(folder, "scattered.bin", data);
  const auto size = static_cast<int64_t>(data.size());
  const int64_t enough = (size + 4095) / 4096;
  auto scattered = [&](FileStream& s, int64_t reads, std::mt19937& random, const char* what) {
    char buffer[256];
    for (int64_t i = 0; i < reads; ++i) {
      const int64_t at = static_cast<int64_t>(random() % static_cast<uint32_t>(size - 256));
      int64_t got = 0;
      ASSERT_EQ(s.ReadAt(buffer, sizeof buffer, kSeekSet, at, got), kOk) << what;
      ASSERT_EQ(std::memcmp(buffer, data.data() + at, sizeof buffer), 0) << what << " at " << at;
    }
  };
  for (const bool refused : {false, true}) {
    const char* what = refused ? "whole view refused" : "whole view mapped";
    FileStream s;
    ASSERT_EQ(s.Open(file.u16string().c_str(), kAccessRead), kOk);
    std::mt19937 random(77);
    const uint64_t before = platform::MappingSystemMaps();
    scattered(s, enough - 1, random, what);
    EXPECT_EQ(platform::MappingSystemMaps(), before) << what;
    if (refused) platform::MappingRefuseViews(1);
    scattered(s, 2 * enough, random, what);
    platform::MappingRefuseViews(0);
    EXPECT_EQ(platform::MappingSystemMaps() - before, refused ? 0u : 1u) << what;
    // Every read after it, long ones too, from the same whole view (or the handle, and views for long
    // runs where it was refused).
    std::vector<char> buffer(3 * kGranule);
    int64_t got = 0;
    ASSERT_EQ(s.ReadAt(buffer.data(), 3 * kGranule, kSeekSet, size - 3 * kGranule, got), kOk) << what;
    EXPECT_EQ(std::memcmp(buffer.data(), data.data() + size - 3 * kGranule, buffer.size()), 0) << what;
    if (!refused) {
      EXPECT_EQ(platform::MappingSystemMaps() - before, 1u) << what;
    }
  }
  // Larger than 256 MB (a sparse file): never mapped whole.
  const fs::path large = FileIn(folder, "sparse.bin", "");
  const int64_t largeSize = (int64_t{256} << 20) + 1;
  fs::resize_file(large, static_cast<uintmax_t>(largeSize));
  FileStream s;
  ASSERT_EQ(s.Open(large.u16string().c_str(), kAccessRead), kOk);
  const uint64_t before = platform::MappingSystemMaps();
  std::mt19937 random(5);
  char buffer[64];
  for (int64_t i = 0; i <= largeSize / 4096; ++i) {
    int64_t got = 0;
    ASSERT_EQ(s.ReadAt(buffer, sizeof buffer, kSeekSet, static_cast<int64_t>(random() % (largeSize - 64)), got), kOk);
  }
  EXPECT_EQ(platform::MappingSystemMaps(), before);
}

// Clones of one stream on threads of their own, each reading short pieces all over the file: they count
// their reads together, the file is mapped whole (by whichever gets there first; a thread that lost the
// race unmaps its own), one view of it stays for every later read, and every read of each gives the
// file's bytes, before and after.
TEST(FileStreamConcurrency, ClonesReadingAboutOnThreadsMapTheFileWholeOnce) {
  TempFolder folder;
  const std::string data = Pattern(6 * (1 << 20) + 77, 4);
  const fs::path file = FileIn(folder, "shared.bin", data);
  const auto size = static_cast<int64_t>(data.size());
  FileStream s;
  ASSERT_EQ(s.Open(file.u16string().c_str(), kAccessRead), kOk);
  const uint64_t before = platform::MappingSystemMaps();
  std::atomic<int> wrong{0};
  // The clones are made here: making one counts a reference in the holder, which is not for threads.
  std::unique_ptr<IoStream> clones[5];
  for (auto& clone : clones) clone.reset(s.Clone());
  auto reader = [&](uint32_t seed) {
    IoStream* clone = clones[seed % 5].get();
    std::mt19937 random(seed);
    char buffer[300];
    for (int i = 0; i < 3000; ++i) {
      const int64_t at = static_cast<int64_t>(random() % static_cast<uint32_t>(size - 300));
      const int64_t length = 1 + static_cast<int64_t>(random() % 300);
      int64_t got = 0;
      if (!clone || clone->ReadAt(buffer, length, kSeekSet, at, got) != kOk || got != length ||
          std::memcmp(buffer, data.data() + at, static_cast<size_t>(length)) != 0)
        ++wrong;
    }
  };
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) threads.emplace_back(reader, 100 + t);  // clones 0 to 3
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  const uint64_t maps = platform::MappingSystemMaps() - before;
  EXPECT_GE(maps, 1u);
  EXPECT_LE(maps, threads.size());
  // The view that stayed serves the rest.
  reader(104);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(platform::MappingSystemMaps() - before, maps);
}

// Reads of length bytes at random offsets of the stream over data, each checked against data: enough of
// them (one per 4 KB) have a file mapped whole.
void ReadScattered(IoStream& s, const std::string& data, int64_t reads, int64_t length, std::mt19937& random) {
  std::vector<char> buffer(static_cast<size_t>(length));
  const auto size = static_cast<int64_t>(data.size());
  for (int64_t i = 0; i < reads; ++i) {
    const int64_t at = static_cast<int64_t>(random() % uint32_t(size - length));
    int64_t got = 0;
    ASSERT_EQ(s.ReadAt(buffer.data(), length, kSeekSet, at, got), kOk);
    ASSERT_EQ(std::memcmp(buffer.data(), data.data() + at, static_cast<size_t>(length)), 0) << "at " << at;
  }
}

#ifndef _WIN32
// The resident bytes of the process's mappings of path (its lines in /proc/self/smaps).
int64_t ResidentOfFile(const fs::path& path) {
  const std::string name = fs::canonical(path).string();
  std::ifstream smaps("/proc/self/smaps");
  int64_t kilobytes = 0;
  bool inFile = false;
  for (std::string line; std::getline(smaps, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(' ') > line.find('-')) {
      inFile = line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0;
    } else if (inFile && line.rfind("Rss:", 0) == 0) {
      kilobytes += std::stoll(line.substr(4));
    }
  }
  return kilobytes << 10;
}

// A file mapped whole keeps few of its pages resident while it is read through from end to end, again
// and again: the oldest pieces go once the view holds 4 MB. Reads that jump about all over it bring back
// what went, and then the view keeps it all rather than fault its pages in again and again. The bytes
// read are the file's throughout.
TEST(FileStream, AFileMappedWholeKeepsAPassFewPagesAndReadsThatJumpAboutAll) {
  TempFolder folder;
  const std::string data = Pattern(48 * (1 << 20) + 123, 9);
  const fs::path file = FileIn(folder, "passes.bin", data);
  const auto size = static_cast<int64_t>(data.size());
  FileStream s;
  ASSERT_EQ(s.Open(file.u16string().c_str(), kAccessRead), kOk);
  std::mt19937 random(3);
  std::vector<char> buffer(4000);
  auto readAt = [&](int64_t at, int64_t length) {
    int64_t got = 0;
    ASSERT_EQ(s.ReadAt(buffer.data(), length, kSeekSet, at, got), kOk);
    ASSERT_EQ(got, length);
    ASSERT_EQ(std::memcmp(buffer.data(), data.data() + at, static_cast<size_t>(length)), 0) << "at " << at;
  };
  // Enough short reads all over it to have it mapped whole (through the handle till then).
  ReadScattered(s, data, size / 4096 + 1, 64, random);
  int64_t most = 0;
  for (int pass = 0; pass < 3; ++pass)
    for (int64_t at = 0; at < size; at += 4000) {
      readAt(at, std::min<int64_t>(4000, size - at));
      if (at % (1 << 20) < 4000) most = std::max(most, ResidentOfFile(file));
    }
  EXPECT_LE(most, int64_t{6} << 20);
  EXPECT_GT(most, 0);
  ReadScattered(s, data, 100000, 200, random);
  EXPECT_GT(ResidentOfFile(file), int64_t{32} << 20);
}
#endif

// Where memory for noting a whole view's pieces runs out, the file is not mapped whole: its reads stay with
// the handle and give its bytes, and once memory comes back the next read maps it.
TEST(FileStream, AFileIsMappedWholeOnlyWithMemoryToNoteItsPieces) {
  TempFolder folder;
  const std::string data = Pattern(2 * (1 << 20) + 11, 2);
  const fs::path file = FileIn(folder, "pieces.bin", data);
  const auto size = static_cast<int64_t>(data.size());
  FileStream s;
  ASSERT_EQ(s.Open(file.u16string().c_str(), kAccessRead), kOk);
  std::mt19937 random(4);
  const uint64_t before = platform::MappingSystemMaps();
  {
    test::FailAllocations failing(0, AllocationFailures::kFromThenOn);
    ReadScattered(s, data, 2 * (size / 4096 + 1), 100, random);
    EXPECT_TRUE(failing.Hit());
  }
  EXPECT_EQ(platform::MappingSystemMaps(), before);
  ReadScattered(s, data, 1, 100, random);
  EXPECT_EQ(platform::MappingSystemMaps() - before, 1u);
}

// Clones on threads of their own, each passing through its part of a file mapped whole while the
// others do, so that the pieces they read go from the resident memory under another's reads: every read
// gives the file's bytes.
TEST(FileStreamConcurrency, ClonesPassingThroughAFileMappedWholeReadItsBytesWhilePagesGo) {
  TempFolder folder;
  const std::string data = Pattern(40 * (1 << 20) + 5, 6);
  const fs::path file = FileIn(folder, "passes.bin", data);
  const auto size = static_cast<int64_t>(data.size());
  FileStream s;
  ASSERT_EQ(s.Open(file.u16string().c_str(), kAccessRead), kOk);
  std::mt19937 random(8);
  ReadScattered(s, data, size / 4096 + 1, 64, random);
  std::unique_ptr<IoStream> clones[4];
  for (auto& clone : clones) clone.reset(s.Clone());
  std::atomic<int> wrong{0};
  auto reader = [&](int part) {
    IoStream* clone = clones[part].get();
    std::vector<char> buffer(3000);
    const int64_t from = size / 4 * part, to = part == 3 ? size : size / 4 * (part + 1);
    for (int pass = 0; pass < 2; ++pass)
      for (int64_t at = from; at < to; at += 3000) {
        const int64_t length = std::min<int64_t>(3000, to - at);
        int64_t got = 0;
        if (!clone || clone->ReadAt(buffer.data(), length, kSeekSet, at, got) != kOk || got != length ||
            std::memcmp(buffer.data(), data.data() + at, static_cast<size_t>(length)) != 0)
          ++wrong;
      }
  };
  std::vector<std::thread> threads;
  for (int part = 0; part < 4; ++part) threads.emplace_back(reader, part);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

#ifndef _WIN32
// The case itself: a file of an overlay mount's lower layer, read by one stream, changed in place by
// another writer (the overlay copies it up, keeping its inode number), then opened again: the new stream
// reads the new bytes. Needs a mount namespace of its own (root); skipped where there is none.
TEST(FileStream, AStreamOpenedAfterAnOverlayCopiedTheFileUpReadsTheNewBytes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  TempFolder folder;
  const fs::path f(folder.Text());
  for (const char* name : {"lower", "upper", "work", "merged"}) fs::create_directories(f / name);
  PutFile(f / "lower" / "doc.bin", std::string(3 * kGranule, 'A'));
  const pid_t child = ::fork();
  if (child == 0) {
    // No test macros here: the child only answers with its exit code. The mount call goes through its
    // number, as the header that names it also names the lock constants of the stream tests.
    constexpr unsigned long kRecursive = 0x4000, kPrivate = 0x40000;
    if (::unshare(CLONE_NEWNS) != 0 || ::syscall(SYS_mount, "none", "/", nullptr, kRecursive | kPrivate, nullptr) != 0)
      _exit(77);
    const std::string options = "lowerdir=" + (f / "lower").string() + ",upperdir=" + (f / "upper").string() +
                                ",workdir=" + (f / "work").string();
    if (::syscall(SYS_mount, "overlay", (f / "merged").c_str(), "overlay", 0ul, options.c_str()) != 0) _exit(77);
    const fs::path doc = f / "merged" / "doc.bin";
    FileStream first, second;
    char a[16] = {}, b[16] = {};
    int64_t n = 0;
    if (first.Open(doc.u16string().c_str(), kAccessRead) != kOk || first.Read(a, 16, n) != kOk) _exit(2);
    {
      std::fstream out(doc, std::ios::binary | std::ios::in | std::ios::out);
      out.write(std::string(16, 'B').data(), 16);
    }
    if (second.Open(doc.u16string().c_str(), kAccessRead) != kOk || second.Read(b, 16, n) != kOk) _exit(3);
    _exit(std::string(a, 16) == std::string(16, 'A') && std::string(b, 16) == std::string(16, 'B') ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no overlay mount here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the second stream read the old bytes";
}
#endif

// Asking for bytes ahead of their reads is a hint: whatever the offsets (in the view, outside it in the
// file's mapped regions or in none, at or past the end, negative), whatever the stream (nothing mapped yet,
// writable, closed, its file cut behind the mapping), it maps nothing, moves nothing, faults nowhere, and
// the reads after it answer what they did before.
TEST(FileStream, PrefetchIsAHintThatChangesNoRead) {
  TempFolder folder;
  // Longer than a 2 MB region, so that a writable stream's view leaves offsets in no region mapped.
  const std::string data = Pattern(40 * kGranule + 123, 5);
  const fs::path file = FileIn(folder, "ahead.bin", data);
  const auto size = static_cast<int64_t>(data.size());
  const int64_t offsets[] = {0, 1, kGranule - 1, 2 * kGranule + 7, 20 * kGranule + 3, 39 * kGranule, size - 1,
                             size, size + 4096, -1, -size, INT64_MAX, INT64_MIN};
  const uint32_t n = static_cast<uint32_t>(std::size(offsets));
  auto readsAsData = [&](FileStream& s, const char* what) {
    for (const int64_t at : {int64_t{0}, 2 * kGranule + 7, size - 10}) {
      char buffer[10] = {};
      int64_t got = 0;
      ASSERT_EQ(s.ReadAt(buffer, sizeof buffer, kSeekSet, at, got), kOk) << what;
      ASSERT_EQ(got, static_cast<int64_t>(sizeof buffer)) << what;
      EXPECT_EQ(std::memcmp(buffer, data.data() + at, sizeof buffer), 0) << what << " at " << at;
    }
  };
  struct Case {
    const char* what;
    uint32_t access;
    bool readFirst;
  };
  for (const Case& c : {Case{"read-only, nothing read yet", kAccessRead, false},
                        Case{"read-only, after a read", kAccessRead, true},
                        Case{"writable", kAccessRead | kAccessWrite, true}}) {
    FileStream s;
    ASSERT_EQ(c.access & kAccessWrite ? OpenReadWrite(s, file) : s.Open(file.u16string().c_str(), c.access), kOk);
    if (c.readFirst) readsAsData(s, c.what);
    ASSERT_EQ(s.Seek(kSeekSet, 17), kOk);
    uint64_t maps = platform::MappingSystemMaps();
    s.Prefetch(offsets, n, 256);
    EXPECT_EQ(platform::MappingSystemMaps(), maps) << c.what;
    // The view back at the start: most offsets lie outside it.
    char first = 0;
    int64_t got = 0;
    ASSERT_EQ(s.ReadAt(&first, 1, kSeekSet, 0, got), kOk) << c.what;
    maps = platform::MappingSystemMaps();
    s.Prefetch(offsets, n, 256);
    s.Prefetch(offsets, n, INT64_MAX);
    s.Prefetch(offsets, 0, 256);
    s.Prefetch(offsets, n, 0);
    EXPECT_EQ(platform::MappingSystemMaps(), maps) << c.what;
    EXPECT_EQ(s.GetPosition(), 17) << c.what;
    readsAsData(s, c.what);
    s.Close();
    s.Prefetch(offsets, n, 256);  // closed
  }
#ifndef _WIN32
  // The file cut behind the mapping: its pages are gone, and asking for them must not raise the fault a
  // read would answer.
  FileStream s;
  ASSERT_EQ(s.Open(file.u16string().c_str(), kAccessRead), kOk);
  readsAsData(s, "before the cut");
  const std::string held = "/proc/self/fd/" + std::to_string(s.GetFileRecord()->file);
  ASSERT_EQ(truncate(held.c_str(), 0), 0);
  s.Prefetch(offsets, n, 256);
  ASSERT_EQ(truncate(held.c_str(), size), 0);
#endif
}

}  // namespace
}  // namespace qk::io
