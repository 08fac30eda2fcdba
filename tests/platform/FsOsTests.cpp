// Files of the user's own through the system: temporary files made once and reached by their handle, the
// file a save to a path writes (links followed only where this user may follow them), the mode and owner
// a saved file takes over, and the one holder of a private file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/FsOs.h"
#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#endif
#include "support/TempFolder.h"
#ifndef _WIN32
#include "support/SpecialFiles.h"
#endif

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qk::platform {
namespace {

namespace fs = std::filesystem;
using qk::test::TempFolder;

constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x83FF0005u);
constexpr HRESULT kSharingViolation = static_cast<HRESULT>(0x83FF0020u);

std::u16string Folder(const TempFolder& folder) { return folder.Text() + kPathSeparator; }

// Made once and kept open: written and read through the handle; a file deleted on close has no name on
// Linux and goes with its handle on both systems, any other stays, readable by the user alone.
TEST(FileCreateTempFile, MakesAFileReachedByItsHandle) {
  TempFolder folder;
  for (const bool deleteOnClose : {true, false}) {
    char16_t name[260] = u"?";
    FileHandle file = kNoFile;
    ASSERT_EQ(FileCreateTempFile(Folder(folder).c_str(), u"abcd", deleteOnClose, name, 260, &file), S_OK);
    ASSERT_NE(file, kNoFile);
    uint32_t moved = 0;
    ASSERT_EQ(FileWriteAt(file, 0, "data", 4, &moved), S_OK);
    char back[4] = {};
    ASSERT_EQ(FileReadAt(file, 0, back, 4, &moved), S_OK);
    EXPECT_EQ(std::string(back, 4), "data");
#ifdef _WIN32
    EXPECT_EQ(folder.Count("abc"), 1) << deleteOnClose;
    EXPECT_EQ(std::u16string(name).rfind(Folder(folder) + u"abc", 0), 0u);
#else
    if (deleteOnClose) {
      EXPECT_EQ(name[0], 0);
      EXPECT_EQ(folder.Count(""), 0);
    } else {
      EXPECT_EQ(std::u16string(name).rfind(Folder(folder) + u"abc", 0), 0u);
      EXPECT_EQ(folder.Count("abc"), 1);
      struct stat byName {}, byHandle {};
      ASSERT_EQ(::lstat(fs::path(std::u16string(name)).c_str(), &byName), 0);
      ASSERT_EQ(::fstat(static_cast<int>(file), &byHandle), 0);
      EXPECT_TRUE(S_ISREG(byName.st_mode));
      EXPECT_EQ(byName.st_mode & 07777, 0600u);
      EXPECT_EQ(byName.st_ino, byHandle.st_ino);
    }
#endif
    FileClose(file);
    EXPECT_EQ(folder.Count(""), deleteOnClose ? 0 : 1) << deleteOnClose;
    if (!deleteOnClose) {
      EXPECT_EQ(FileDelete(name), S_OK);
    }
  }
}

// A copy between two files inside the system lands at the offsets given, stops short where the source ends,
// and where the system cannot do it says so before anything moved (the caller then copies itself).
TEST(FileCopyRange, CopiesBetweenFilesOrSaysItCannot) {
  TempFolder folder;
  char16_t name[260] = u"?";
  FileHandle from = kNoFile, to = kNoFile;
  ASSERT_EQ(FileCreateTempFile(Folder(folder).c_str(), u"src", true, name, 260, &from), S_OK);
  ASSERT_EQ(FileCreateTempFile(Folder(folder).c_str(), u"dst", true, name, 260, &to), S_OK);
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 251);
  uint32_t moved = 0;
  ASSERT_EQ(FileWriteAt(from, 0, data.data(), static_cast<uint32_t>(data.size()), &moved), S_OK);
  struct Case {
    int64_t fromOffset, toOffset, count, expected;
  };
  const Case cases[] = {{0, 0, 300000, 300000}, {1000, 70001, 250000, 250000}, {299990, 5, 100, 10}, {0, 3, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fromOffset);
    ASSERT_EQ(FileSetLength(to, 0), S_OK);
    int64_t copied = -1;
    const HRESULT hr = FileCopyRange(from, c.fromOffset, to, c.toOffset, c.count, &copied);
#ifdef _WIN32
    EXPECT_EQ(hr, S_FALSE);
#else
    EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
#endif
    if (hr == S_FALSE) {
      EXPECT_EQ(copied, 0);
      continue;
    }
    ASSERT_EQ(copied, c.expected);
    std::string back(static_cast<size_t>(c.expected), '?');
    ASSERT_EQ(FileReadAt(to, c.toOffset, back.data(), static_cast<uint32_t>(back.size()), &moved), S_OK);
    EXPECT_EQ(moved, c.expected);
    EXPECT_TRUE(back == data.substr(static_cast<size_t>(c.fromOffset), static_cast<size_t>(c.expected)));
  }
  FileClose(from);
  FileClose(to);
}

// A private file has one holder at a time, in this process or another: a second one would write over the
// first one's data.
TEST(FileOpenPrivate, HasOneHolderAtATime) {
  TempFolder folder;
  const std::u16string path = Folder(folder) + u"private.tmp";
  FileHandle first = kNoFile, second = kNoFile;
  int64_t size = -1;
  ASSERT_EQ(FileOpenPrivate(path.c_str(), &first, &size), S_OK);
  EXPECT_EQ(FileOpenPrivate(path.c_str(), &second, &size), kSharingViolation);
  EXPECT_EQ(second, kNoFile);
  FileClose(first);
  ASSERT_EQ(FileOpenPrivate(path.c_str(), &second, &size), S_OK);
  FileClose(second);
}

#ifndef _WIN32
std::string Target(const fs::path& path) {
  char16_t out[4096];
  const HRESULT hr = FileSaveTarget(path.u16string().c_str(), out, 4096);
  if (FAILED(hr)) return "failed " + std::to_string(static_cast<uint32_t>(hr));
  return fs::path(std::u16string(out)).string();
}

// The file a save writes: every link on the way followed as the system follows it, one that leads
// nowhere naming the file it would lead to.
TEST(FileSaveTarget, FollowsTheUsersLinksAsTheSystemDoes) {
  TempFolder folder;
  const fs::path f(folder.Text());
  fs::create_directories(f / "real" / "sub");
  std::ofstream(f / "real" / "sub" / "doc.pdf") << "x";
  fs::create_symlink("real/sub/doc.pdf", f / "rel.pdf");
  fs::create_symlink(f / "rel.pdf", f / "chain.pdf");
  fs::create_symlink("real/sub", f / "dirlink");
  fs::create_symlink("missing.pdf", f / "dangling.pdf");
  fs::create_symlink("loop2", f / "loop1");
  fs::create_symlink("loop1", f / "loop2");
  fs::create_symlink("self", f / "self");
  fs::create_symlink("dirloop", f / "dirloop");
  const std::string loop = "failed " + std::to_string(0x83FF0000u | ELOOP);
  fs::create_directories(f / "shared");
  fs::permissions(f / "shared", fs::perms::all | fs::perms::sticky_bit);
  fs::create_symlink(f / "real" / "sub" / "doc.pdf", f / "shared" / "mine.pdf");
  const std::string doc = (f / "real" / "sub" / "doc.pdf").string();
  struct Case {
    fs::path path;
    std::string expected;
  } cases[] = {
      {f / "real" / "sub" / "doc.pdf", doc},
      {f / "new.pdf", (f / "new.pdf").string()},
      {f / "rel.pdf", doc},
      {f / "chain.pdf", doc},
      {f / "dirlink" / "doc.pdf", doc},
      // ".." after a link leaves the folder the link leads to, as the system has it.
      {f / "dirlink" / ".." / "sub" / "." / "doc.pdf", doc},
      {f / "dangling.pdf", (f / "missing.pdf").string()},
      // Links that go round answer as the system's calls answer them.
      {f / "loop1", loop},
      {f / "self", loop},
      {f / "dirloop" / "doc.pdf", loop},
      // The user's own link in a shared sticky folder.
      {f / "shared" / "mine.pdf", doc},
  };
  for (const Case& c : cases) EXPECT_EQ(Target(c.path), c.expected) << c.path;
}

// Runs fn in a child process as the user nobody; its exit code, or -1.
template <class Fn>
int AsNobody(Fn fn) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::_exit(fn());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A link another user planted in a sticky folder that anyone can write to is not followed, wherever it
// stands on the way (the system's rule for such folders, whether or not the system enforces it): it could
// name any file of the saver's. Links of the folder's owner, and links in other folders, are followed.
TEST(FileSaveTarget, RefusesAnotherUsersLinkInASharedStickyFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  TempFolder folder;
  const fs::path f(folder.Text());
  fs::permissions(f, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directories(f / "home" / "conf");
  std::ofstream(f / "home" / ".profile") << "x";
  for (const char* name : {"sticky", "open", "theirs"}) {
    fs::create_directories(f / name);
    fs::permissions(f / name, fs::perms::all | (name[0] == 'o' ? fs::perms::none : fs::perms::sticky_bit));
  }
  ASSERT_EQ(::chown((f / "theirs").c_str(), 65534, 65534), 0);
  const fs::path profile = f / "home" / ".profile";
  ASSERT_EQ(AsNobody([&] {
              const bool made = ::symlink(profile.c_str(), (f / "sticky" / "report.pdf").c_str()) == 0 &&
                                ::symlink((f / "home").c_str(), (f / "sticky" / "dir").c_str()) == 0 &&
                                ::symlink(profile.c_str(), (f / "open" / "report.pdf").c_str()) == 0 &&
                                ::symlink(profile.c_str(), (f / "theirs" / "report.pdf").c_str()) == 0;
              return made ? 0 : 1;
            }),
            0);
  fs::create_symlink(f / "sticky" / "report.pdf", f / "home" / "mine.pdf");
  const std::string denied = "failed " + std::to_string(static_cast<uint32_t>(kAccessDenied));
  struct Case {
    fs::path path;
    std::string expected;
  } cases[] = {
      {f / "sticky" / "report.pdf", denied},
      {f / "sticky" / "dir" / ".profile", denied},
      {f / "sticky" / "dir" / "conf" / "new.pdf", denied},
      {f / "home" / "mine.pdf", denied},  // the user's own link leads to the planted one
      {f / "open" / "report.pdf", profile.string()},
      {f / "theirs" / "report.pdf", profile.string()},
  };
  for (const Case& c : cases) EXPECT_EQ(Target(c.path), c.expected) << c.path;
  EXPECT_EQ(AsNobody([&] { return Target(f / "sticky" / "report.pdf") == profile.string() ? 0 : 1; }), 0);
}

// A saved file takes the mode of the one it replaces, less the set-user-ID bit when the owner could not be
// kept and the set-group-ID bit when the group could not: such a bit would hand the rights of its new
// owner or group to whoever runs the file.
TEST(FileCommitOver, DropsSetIdBitsWhoseOwnerOrGroupWasNotKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  TempFolder folder;
  const fs::path f(folder.Text());
  fs::permissions(f, fs::perms::all);
  struct Case {
    uid_t owner;
    gid_t group;
    mode_t mode;
    mode_t expected;
  } cases[] = {
      {0, 0, 04755, 0755},          {0, 0, 02755, 0755},         {0, 0, 06755, 0755},
      {65534, 65534, 06755, 06755}, {65534, 0, 06755, 04755},   {65534, 65534, 0640, 0640},
  };
  for (const Case& c : cases) {
    const fs::path target = f / "target.pdf";
    fs::remove(target);
    std::ofstream(target) << "old";
    ASSERT_EQ(::chown(target.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    EXPECT_EQ(AsNobody([&] {
                char16_t name[260];
                FileHandle file = kNoFile;
                if (FAILED(FileCreateTempFile(Folder(folder).c_str(), u"wo", false, name, 260, &file))) return 1;
                uint32_t written = 0;
                const bool wrote = SUCCEEDED(FileWriteAt(file, 0, "new", 3, &written));
                return wrote && SUCCEEDED(FileCommitOver(file, name, target.u16string().c_str())) ? 0 : 2;
              }),
              0)
        << std::oct << c.mode;
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.mode << " " << c.owner << ":" << c.group;
  }
}

// The finished file takes the target's place only while its name still leads to the file the save made,
// known by the handle that made it: a file swapped in under the name (another user's, or one of the saver's
// own), a link put there, or a second name given to the file is refused, and the target stays as it was.
TEST(FileCommitOver, RefusesANameThatNoLongerLeadsToTheFileMade) {
  TempFolder folder;
  const fs::path f(folder.Text());
  const fs::path target = f / "tool";
  const bool root = ::geteuid() == 0;
  std::ofstream(target) << "old";
  ASSERT_EQ(::chmod(target.c_str(), 04755), 0);
  if (root) fs::permissions(f, fs::perms::all);
  struct Case {
    const char* what;
    std::function<bool(const fs::path& name)> swap;
  } cases[] = {
      {"another user's file renamed over it",
       [&](const fs::path& name) {
         return root && AsNobody([&] {
                  std::ofstream(f / "theirs") << "planted";
                  return ::rename((f / "theirs").c_str(), name.c_str());
                }) == 0;
       }},
      {"the saver's own other file renamed over it",
       [&](const fs::path& name) {
         std::ofstream(f / "mine") << "mine";
         return ::rename((f / "mine").c_str(), name.c_str()) == 0;
       }},
      {"a link to the file made", [&](const fs::path& name) {
         return ::rename(name.c_str(), (f / "moved").c_str()) == 0 && ::symlink("moved", name.c_str()) == 0;
       }},
      {"a second name of the file made",
       [&](const fs::path& name) { return ::link(name.c_str(), (f / "second").c_str()) == 0; }},
  };
  for (const Case& c : cases) {
    char16_t name[260];
    FileHandle file = kNoFile;
    ASSERT_EQ(FileCreateTempFile(Folder(folder).c_str(), u"wo", false, name, 260, &file), S_OK);
    uint32_t written = 0;
    ASSERT_EQ(FileWriteAt(file, 0, "new!", 4, &written), S_OK);
    const fs::path made(std::u16string{name});
    if (!c.swap(made)) {
      FileClose(file);
      fs::remove(made);
      EXPECT_FALSE(root) << c.what;
      continue;
    }
    EXPECT_EQ(FileCommitOver(file, name, target.u16string().c_str()), kAccessDenied) << c.what;
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u) << c.what;
    EXPECT_EQ(st.st_size, 3) << c.what;
    EXPECT_TRUE(fs::exists(fs::symlink_status(made))) << c.what;
    for (const char* left : {"moved", "second"}) fs::remove(f / left);
    fs::remove(made);
  }
}

// The file made is known by its handle, not by the owner the file system shows: network and user-space
// file systems may show every file, the saver's own among them, under another owner. A file whose owner
// reads as someone else's still takes the target's place and mode.
TEST(FileCommitOver, TakesTheFileMadeWhateverOwnerItShows) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  TempFolder folder;
  const fs::path f(folder.Text());
  const fs::path target = f / "report.pdf";
  std::ofstream(target) << "old";
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  char16_t name[260];
  FileHandle file = kNoFile;
  ASSERT_EQ(FileCreateTempFile(Folder(folder).c_str(), u"wo", false, name, 260, &file), S_OK);
  uint32_t written = 0;
  ASSERT_EQ(FileWriteAt(file, 0, "new!", 4, &written), S_OK);
  // As such a file system shows it.
  ASSERT_EQ(::fchown(static_cast<int>(file), 4242, 4242), 0);
  ASSERT_EQ(FileCommitOver(file, name, target.u16string().c_str()), S_OK);
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::exists(fs::path(std::u16string{name})));
}

// Temporary names are as long as the system takes (PATH_MAX bytes, NAME_MAX per name), whatever the
// units of their text; a folder longer than that fails as the system fails it, not as a bad argument.
TEST(FileCreateTempFile, TakesFoldersAsLongAsTheSystemDoes) {
  TempFolder folder;
  const constexpr HRESULT kNameTooLong = static_cast<HRESULT>(0x83FF0000u | ENAMETOOLONG);
  struct Case {
    size_t units;      // of the folder's path, about
    char16_t letter;   // of its names (U+00E9 takes two bytes, U+4E2D three)
    size_t nameUnits;  // per name
    HRESULT expected;
  } cases[] = {
      {300, u'a', 200, S_OK},       {1000, u'b', 250, S_OK},       {3000, u'c', 255, S_OK},
      {1300, u'\u00e9', 127, S_OK}, {1300, u'\u4e2d', 85, S_OK},   {4100, u'd', 255, kNameTooLong},
      {2000, u'\u4e2d', 85, kNameTooLong},  // 6000 bytes
      {300, u'e', 300, kNameTooLong},      // one name longer than NAME_MAX
  };
  for (const Case& c : cases) {
    std::u16string path = folder.Text();
    std::u16string name(c.nameUnits, c.letter);
    while (path.size() < c.units) path += u"/" + name;
    std::error_code ignored;
    fs::create_directories(fs::path(path), ignored);
    const std::u16string where = path + u"/";
    std::vector<char16_t> out(where.size() + kTempNameExtra, u'?');
    FileHandle file = kNoFile;
    EXPECT_EQ(FileCreateTempFile(where.c_str(), u"wo", false, out.data(), static_cast<uint32_t>(out.size()), &file),
              c.expected)
        << c.units << " " << int(c.letter);
    if (c.expected != S_OK) {
      EXPECT_EQ(file, kNoFile);
      continue;
    }
    const std::u16string made(out.data());
    EXPECT_EQ(made.rfind(where + u"wo", 0), 0u);
    EXPECT_EQ(made.substr(made.size() - 4), u".tmp");
    struct stat st {};
    EXPECT_EQ(::fstat(static_cast<int>(file), &st), 0);
    EXPECT_TRUE(fs::exists(fs::path(made)));
    FileClose(file);
    EXPECT_EQ(FileDelete(made.c_str()), S_OK);
  }
}
#endif

// Whether the finished file is the one made: its device, inode and kind and its one name decide, never the
// owner reported.
TEST(FileCommitAccepts, WeighsTheFileMadeNotItsOwner) {
  const FileFacts made{7, 42, 1, 1000, true};
  struct Case {
    FileFacts atName;
    bool expected;
  } cases[] = {
      {{7, 42, 1, 1000, true}, true},
      {{7, 42, 1, 4242, true}, true},    // shown under another owner
      {{7, 42, 1, 0, true}, true},
      {{7, 43, 1, 1000, true}, false},   // another file of the same owner
      {{8, 42, 1, 1000, true}, false},   // the same number on another device
      {{7, 42, 2, 1000, true}, false},   // a second name given to it
      {{7, 42, 1, 1000, false}, false},  // no plain file
      {{7, 43, 1, 4242, true}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FileCommitAccepts(made, c.atName), c.expected)
        << c.atName.device << ":" << c.atName.inode << " links " << c.atName.links << " owner " << c.atName.owner;
}

// What a save to a path does with what is there: a missing name, a plain file or a folder is for the
// replace (the commit answers a folder), a read-only file is refused before anything is written, and a
// file whose purpose is to be written into (a FIFO, a device) is opened and written into in order, and
// stays what it is; what cannot be written so (a socket, a block device) is refused.
TEST(FileOpenSaveStream, WritesIntoWhatIsMeantForWritingAndRefusesTheRest) {
  TempFolder folder;
  const fs::path f(folder.Text());
  std::ofstream(f / "plain.pdf") << "old";
  std::ofstream(f / "readonly.pdf") << "old";
  fs::permissions(f / "readonly.pdf", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::create_directories(f / "folder");
#ifdef _WIN32
  const std::u16string device = u"NUL";
#else
  const std::u16string device = u"/dev/null";
  ASSERT_EQ(::mkfifo((f / "fifo").c_str(), 0600), 0);
  const qk::test::BoundSocket listener(f / "socket");
  ASSERT_TRUE(listener.bound());
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod((f / "block").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
  }
#endif
  struct Case {
    std::u16string path;
    HRESULT expected;
  } cases[] = {
      {(f / "missing.pdf").u16string(), S_FALSE},
      {(f / "plain.pdf").u16string(), S_FALSE},
      {(f / "folder").u16string(), S_FALSE},
      {(f / "readonly.pdf").u16string(), kAccessDenied},
      {device, S_OK},
#ifndef _WIN32
      {(f / "socket").u16string(), static_cast<HRESULT>(0x83FF0000u | ENXIO)},
      {(f / "block").u16string(), root ? kAccessDenied : S_FALSE},
#endif
  };
  for (const Case& c : cases) {
    FileHandle stream = 42;
    EXPECT_EQ(FileOpenSaveStream(c.path.c_str(), &stream), c.expected) << fs::path(c.path);
    EXPECT_EQ(stream == kNoFile, c.expected != S_OK) << fs::path(c.path);
    if (stream != kNoFile) {
      uint32_t written = 0;
      EXPECT_EQ(FileWrite(stream, "%PDF-", 5, &written), S_OK);
      EXPECT_EQ(written, 5u);
      FileClose(stream);
    }
  }
  std::ifstream in(f / "plain.pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
#ifndef _WIN32
  // The FIFO: its reader gets every byte in order, and it stays a FIFO.
  // The reader is there first: the save's open never waits for one.
  std::string got;
  const int readEnd = ::open((f / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(readEnd, 0);
  FileHandle stream = kNoFile;
  ASSERT_EQ(FileOpenSaveStream((f / "fifo").u16string().c_str(), &stream), S_OK);
  ::fcntl(readEnd, F_SETFL, ::fcntl(readEnd, F_GETFL) & ~O_NONBLOCK);
  std::thread reader([&] {
    char piece[4096];
    for (ssize_t n; (n = ::read(readEnd, piece, sizeof piece)) > 0;) got.append(piece, static_cast<size_t>(n));
    ::close(readEnd);
  });
  std::string sent;
  for (int i = 0; i < 5000; ++i) sent += std::to_string(i) + "\n";  // more than the pipe holds at once
  uint32_t written = 0;
  EXPECT_EQ(FileWrite(stream, sent.data(), static_cast<uint32_t>(sent.size()), &written), S_OK);
  FileClose(stream);
  reader.join();
  EXPECT_EQ(got, sent);
  EXPECT_EQ(fs::status(f / "fifo").type(), fs::file_type::fifo);
  EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);
#endif
}

// A plain file that nobody may write is not replaced, whoever saves (Windows refuses to replace a
// read-only file): the target stays as it was, and the file made stays for its maker to remove.
TEST(FileCommitOver, RefusesAReadOnlyTarget) {
  TempFolder folder;
  const fs::path f(folder.Text());
  const fs::path target = f / "report.pdf";
  using P = fs::perms;
  const P modes[] = {P::owner_read | P::group_read | P::others_read, P::owner_read,
                     P::owner_read | P::owner_exec | P::group_read | P::group_exec};
  for (const P mode : modes) {
    fs::remove(target);
    std::ofstream(target) << "old";
    fs::permissions(target, mode);
    char16_t name[260];
    FileHandle file = kNoFile;
    ASSERT_EQ(FileCreateTempFile(Folder(folder).c_str(), u"wo", false, name, 260, &file), S_OK);
    uint32_t written = 0;
    ASSERT_EQ(FileWriteAt(file, 0, "new!", 4, &written), S_OK);
    EXPECT_EQ(FileCommitOver(file, name, target.u16string().c_str()), kAccessDenied) << int(mode);
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old") << int(mode);
#ifndef _WIN32
    EXPECT_EQ(fs::status(target).permissions() & P::all, mode);
#endif
    EXPECT_EQ(FileDelete(name), S_OK);
    EXPECT_EQ(folder.Count("wo"), 0);
    fs::permissions(target, P::owner_write, fs::perm_options::add);
  }
}

// A file made for a commit has no name until then where the system allows it (Linux), so that a process
// that ends before the commit leaves nothing behind; the commit names it beside the target, keeps every
// check of the name it then has, and removes that name when the commit fails.
TEST(FileCreateCommitFile, HasNoNameUntilItsCommit) {
  TempFolder folder;
  const fs::path f(folder.Text());
  const fs::path target = f / "report.pdf";
  struct Case {
    const char* what;
    bool existing;
    bool readOnly;
    HRESULT expected;
  } cases[] = {
      {"new target", false, false, S_OK},
      {"existing target", true, false, S_OK},
      {"read-only target", true, true, kAccessDenied},
  };
  for (const Case& c : cases) {
    fs::remove(target);
    if (c.existing) {
      std::ofstream(target) << "old";
      fs::permissions(target, c.readOnly ? fs::perms::owner_read : fs::perms::owner_read | fs::perms::owner_write |
                                                                      fs::perms::group_read);
    }
    char16_t name[260] = u"?";
    FileHandle file = kNoFile;
    ASSERT_EQ(FileCreateCommitFile(Folder(folder).c_str(), u"wo", name, 260, &file), S_OK) << c.what;
    uint32_t written = 0;
    ASSERT_EQ(FileWriteAt(file, 0, "new!", 4, &written), S_OK);
#ifdef _WIN32
    EXPECT_EQ(folder.Count("wo"), 1) << c.what;
#else
    EXPECT_EQ(name[0], 0) << c.what;
    EXPECT_EQ(folder.Count("wo"), 0) << c.what;
#endif
    EXPECT_EQ(FileCommitOver(file, name, target.u16string().c_str()), c.expected) << c.what;
    if (name[0]) FileDelete(name);
    EXPECT_EQ(folder.Count("wo"), 0) << c.what;
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), !c.existing ? "new!" : c.readOnly ? "old" : "new!")
        << c.what;
#ifndef _WIN32
    if (c.existing && !c.readOnly) {
      EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
#endif
    fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
  }
}

#ifndef _WIN32
// A name of a kind: prefix + its unique part + ".tmp".
std::string KindName(const char* prefix, uint64_t random, TempNameKind kind) {
  char unique[kTempUniqueDigits + 1];
  TempUniquePart(prefix, random, kind, unique);
  return std::string(prefix) + unique + ".tmp";
}

// What a later commit into the folder removes: only what commits of ended processes provably left, a
// plain file of the user's with one name, named as a passing name (or as a commit's file made with a name,
// once settled), and locked by nobody. Every other file stays, however like it it looks; the saved file
// carries no mark. The same on a file system without extended attributes or nameless files' names
// (ramfs, as root).
int RemovesOnlyWhatEndedCommitsLeft(const fs::path& f) {
  int failures = 0;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) {
      ADD_FAILURE() << what;
      ++failures;
    }
  };
  const fs::path target = f / "report.pdf";
  const std::string passing1 = KindName("wo", 0x1111, TempNameKind::kPassing);
  const std::string passing2 = KindName("wo", 0xFEDCBA9876543210u, TempNameKind::kPassing);
  const std::string commitSettled = KindName("wot", 0x2222, TempNameKind::kCommit);
  const std::string commitFresh = KindName("wot", 0x3333, TempNameKind::kCommit);
  const std::string live = KindName("wo", 0x4444, TempNameKind::kPassing);
  const std::string plain = KindName("wot", 0x5555, TempNameKind::kPlain);
  std::string badCheck = KindName("wo", 0x6666, TempNameKind::kPassing);
  badCheck[badCheck.size() - 5] = badCheck[badCheck.size() - 5] == '0' ? '1' : '0';
  std::string lower = KindName("wo", 0xABCDEF, TempNameKind::kPassing);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string twoNames = KindName("wo", 0x7777, TempNameKind::kPassing);
  const std::string link = KindName("wo", 0x8888, TempNameKind::kPassing);
  const std::string folderName = KindName("wo", 0x9999, TempNameKind::kPassing);
  const std::string fifo = KindName("wo", 0xAAAA, TempNameKind::kPassing);
  const std::string theirs = KindName("wo", 0xBBBB, TempNameKind::kPassing);
  const std::string longer = "x" + KindName("wot", 0xCCCC, TempNameKind::kCommit);
  auto make = [&](const std::string& name) { std::ofstream(f / name) << "left"; };
  for (const std::string& name : {passing1, passing2, commitSettled, live, plain, badCheck, lower, twoNames, longer,
                                  std::string("wo1A2B.tmp"), std::string("woF.tmp"), std::string("wotFFFF.tmp")})
    make(name);
  fs::create_hard_link(f / twoNames, f / "second");
  fs::create_symlink(passing1, f / link);
  fs::create_directory(f / folderName);
  expect(::mkfifo((f / fifo).c_str(), 0600) == 0, "mkfifo");
  const bool root = ::geteuid() == 0;
  if (root) {
    make(theirs);
    expect(::chown((f / theirs).c_str(), 65534, 65534) == 0, "chown");
  }
  const int held = ::open((f / live).c_str(), O_RDONLY);
  expect(::flock(held, LOCK_EX) == 0, "flock");
  // A commit's file made with a name is locked just after its making: a fresh one is left alone.
  ::sleep(2);
  make(commitFresh);
  for (const bool existing : {false, true}) {
    if (existing) std::ofstream(target) << "old";
    char16_t name[300];
    FileHandle file = kNoFile;
    const std::u16string where = f.u16string() + u"/";
    expect(FileCreateCommitFile(where.c_str(), u"wot", name, 300, &file) == S_OK, "made");
    uint32_t written = 0;
    expect(FileWriteAt(file, 0, "new!", 4, &written) == S_OK, "written");
    expect(FileCommitOver(file, name, target.u16string().c_str()) == S_OK, "committed");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(f)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {"report.pdf", "second",    commitFresh, live,       plain,
                                         badCheck,     lower,       twoNames,    link,       folderName,
                                         fifo,         longer,      "wo1A2B.tmp", "woF.tmp", "wotFFFF.tmp"};
    if (root) expected.push_back(theirs);
    std::sort(expected.begin(), expected.end());
    std::string text;
    for (const std::string& n : left) text += n + " ";
    expect(left == expected, "left: " + text);
    std::ifstream in(target);
    expect(std::string(std::istreambuf_iterator<char>(in), {}) == "new!", "saved");
    char mark[64];
    expect(::getxattr(target.c_str(), "user.qk.commit", mark, sizeof mark) < 0, "no mark");
  }
  ::close(held);
  return failures;
}

TEST(FileCommitOver, RemovesOnlyWhatCommitsOfEndedProcessesLeft) {
  TempFolder folder;
  EXPECT_EQ(RemovesOnlyWhatEndedCommitsLeft(fs::path(folder.Text())), 0);
  TempFolder ram;
  int32_t answer = 0;
  if (!qk::test::InMountedFileSystem(fs::path(ram.Text()), qk::test::Ramfs(),
                                     [&] { return RemovesOnlyWhatEndedCommitsLeft(fs::path(ram.Text())); }, &answer))
    GTEST_SKIP() << "no ramfs of our own can be mounted here";
  EXPECT_EQ(answer, 0) << "on ramfs";
}
#endif

// The unique part of a temporary name is random and checked for its kind: every name made is of its kind
// alone, and names that are not made so (other programs', a person's, a name with one digit changed) are
// of none.
TEST(TempNameIs, KnowsTheNamesOfItsKindAlone) {
  const TempNameKind kinds[] = {TempNameKind::kPlain, TempNameKind::kCommit, TempNameKind::kPassing};
  std::mt19937_64 random(80);
  for (int i = 0; i < 3000; ++i) {
    const char* prefix = i % 3 == 0 ? "wo" : i % 3 == 1 ? "wot" : "q";
    const TempNameKind kind = kinds[i % 3];
    char unique[kTempUniqueDigits + 1];
    TempUniquePart(prefix, random(), kind, unique);
    const std::string name = std::string(prefix) + unique + ".tmp";
    for (const TempNameKind other : kinds) EXPECT_EQ(TempNameIs(name.c_str(), other), other == kind) << name;
    std::string changed = name;
    const size_t at = std::strlen(prefix) + random() % kTempUniqueDigits;
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    for (const TempNameKind other : kinds) EXPECT_FALSE(TempNameIs(changed.c_str(), other)) << changed;
    // Another prefix with the same part, or the part alone.
    EXPECT_FALSE(TempNameIs((std::string(i % 3 == 0 ? "wa" : "wo") + unique + ".tmp").c_str(), kind));
    EXPECT_FALSE(TempNameIs((std::string(unique) + ".tmp").c_str(), kind));
  }
  for (const char* name : {"wo1A2B.tmp", "wotFFFF.tmp", "", "wo.tmp", "report.pdf"})
    for (const TempNameKind kind : kinds) EXPECT_FALSE(TempNameIs(name, kind)) << name;
}

#ifndef _WIN32
// In a sticky folder that anyone can write to, a FIFO or device that another user put under the name the
// user saves to is refused: its owner would read the document, or hold the save for ever. The user's own,
// and the folder owner's, are written into; elsewhere anyone's is. The open never waits for a reader.
TEST(FileOpenSaveStream, RefusesAnotherUsersFifoOrDeviceInASharedStickyFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  TempFolder folder;
  const fs::path f(folder.Text());
  fs::permissions(f, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const char* name : {"sticky", "open"}) {
    fs::create_directories(f / name);
    fs::permissions(f / name, fs::perms::all | (name[0] == 's' ? fs::perms::sticky_bit : fs::perms::none));
  }
  // Made by root (the folders' owner), the saver (nobody) and a third user.
  struct Made {
    const char* name;
    uid_t owner;
    bool device;
  } made[] = {{"root.fifo", 0, false}, {"mine.fifo", 65534, false}, {"theirs.fifo", 65533, false},
              {"root.null", 0, true},  {"mine.null", 65534, true},  {"theirs.null", 65533, true}};
  for (const char* where : {"sticky", "open"}) {
    for (const Made& m : made) {
      const fs::path p = f / where / m.name;
      ASSERT_EQ(m.device ? ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) : ::mkfifo(p.c_str(), 0666), 0);
      ASSERT_EQ(::chown(p.c_str(), m.owner, m.owner), 0);
      ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
    }
  }
  struct Case {
    const char* path;
    HRESULT expected;
  } cases[] = {
      {"sticky/root.fifo", kFileNoReader}, {"sticky/mine.fifo", kFileNoReader}, {"sticky/theirs.fifo", kAccessDenied},
      {"sticky/root.null", S_OK},          {"sticky/mine.null", S_OK},          {"sticky/theirs.null", kAccessDenied},
      {"open/root.fifo", kFileNoReader},   {"open/theirs.fifo", kFileNoReader}, {"open/theirs.null", S_OK},
  };
  for (const Case& c : cases) {
    const fs::path p = f / c.path;
    EXPECT_EQ(AsNobody([&] {
                FileHandle stream = kNoFile;
                const HRESULT hr = FileOpenSaveStream(p.u16string().c_str(), &stream);
                if (stream != kNoFile) FileClose(stream);
                return hr == c.expected && (stream != kNoFile) == (hr == S_OK) ? 0 : 1;
              }),
              0)
        << c.path;
  }
  // With a reader, the planted FIFO is refused all the same, and the reader gets nothing.
  const fs::path planted = f / "sticky" / "theirs.fifo";
  const int reader = ::open(planted.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(AsNobody([&] {
              FileHandle stream = kNoFile;
              return FileOpenSaveStream(planted.u16string().c_str(), &stream) == kAccessDenied ? 0 : 1;
            }),
            0);
  char got[8];
  EXPECT_EQ(::read(reader, got, sizeof got), 0);
  ::close(reader);
}

// A FIFO that nobody reads is answered at once, whoever made it and wherever it is.
TEST(FileOpenSaveStream, NeverWaitsForAReader) {
  TempFolder folder;
  const fs::path fifo = fs::path(folder.Text()) / "out.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FileHandle stream = 42;
  EXPECT_EQ(FileOpenSaveStream(fifo.u16string().c_str(), &stream), kFileNoReader);
  EXPECT_EQ(stream, kNoFile);
}

namespace sigpipe {
std::atomic<int> seen{0};
void Count(int) { seen.fetch_add(1); }
}  // namespace sigpipe
#endif

// A reader that leaves ends the write with a status that says so, never with a signal: the process goes
// on, and the host's handling of the signal is neither called nor changed (Linux), as Windows answers a
// write into a pipe whose reader closed.
TEST(FileWrite, AReaderThatLeavesIsAStatusNotASignal) {
#ifdef _WIN32
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  CloseHandle(readEnd);
  uint32_t written = 0;
  EXPECT_EQ(FileWrite(reinterpret_cast<FileHandle>(writeEnd), "%PDF-", 5, &written), kFileReaderLeft);
  CloseHandle(writeEnd);
#else
  for (const bool hostHandles : {false, true}) {
    struct sigaction before {}, counting {};
    counting.sa_handler = &sigpipe::Count;
    sigemptyset(&counting.sa_mask);
    if (hostHandles) ASSERT_EQ(::sigaction(SIGPIPE, &counting, &before), 0);
    sigset_t maskBefore;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore), 0);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    const std::string data(200000, 'x');  // more than a pipe holds
    uint32_t written = 0;
    EXPECT_EQ(FileWrite(ends[1], data.data(), static_cast<uint32_t>(data.size()), &written), kFileReaderLeft);
    ::close(ends[1]);
    // Nothing pending, nothing called, the mask and the handler as they were.
    sigset_t pending, maskAfter;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    EXPECT_EQ(sigpipe::seen.load(), 0);
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter), 0);
    EXPECT_EQ(sigismember(&maskAfter, SIGPIPE), sigismember(&maskBefore, SIGPIPE));
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, hostHandles ? &sigpipe::Count : SIG_DFL);
    if (hostHandles) ::sigaction(SIGPIPE, &before, nullptr);
  }
  // A FIFO's reader that leaves midway: the save stream's writes say so.
  TempFolder folder;
  const fs::path fifo = fs::path(folder.Text()) / "out.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  FileHandle stream = kNoFile;
  ASSERT_EQ(FileOpenSaveStream(fifo.u16string().c_str(), &stream), S_OK);
  ::close(reader);
  uint32_t written = 0;
  EXPECT_EQ(FileWrite(stream, "%PDF-", 5, &written), kFileReaderLeft);
  FileClose(stream);
#endif
}

#ifndef _WIN32
// An access ACL in the system's form: version 2, then (tag, permissions, id) entries.
std::string AclBytes(const std::vector<std::array<uint32_t, 3>>& entries) {
  std::string out("\x02\x00\x00\x00", 4);
  for (const auto& e : entries) {
    const uint8_t b[8] = {uint8_t(e[0]), uint8_t(e[0] >> 8), uint8_t(e[1]), 0,
                          uint8_t(e[2]), uint8_t(e[2] >> 8), uint8_t(e[2] >> 16), uint8_t(e[2] >> 24)};
    out.append(reinterpret_cast<const char*>(b), 8);
  }
  return out;
}

std::string Attribute(const fs::path& path, const char* name) {
  char value[4096];
  const ssize_t n = ::lgetxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "<none>" : std::string(value, static_cast<size_t>(n));
}

constexpr uint32_t kUserObj = 1, kUser = 2, kGroupObj = 4, kGroup = 8, kMask = 0x10, kOther = 0x20;
constexpr uint32_t kNoId = 0xFFFFFFFFu;

// A random default ACL the system takes: the owner, group and other entries, and with named users or
// groups a mask.
std::string RandomDefaultAcl(std::mt19937& random) {
  std::vector<std::array<uint32_t, 3>> entries = {{kUserObj, random() % 8, kNoId}};
  const int users = static_cast<int>(random() % 3), groups = static_cast<int>(random() % 3);
  for (int i = 0; i < users; ++i) entries.push_back({kUser, random() % 8, 1000u + uint32_t(i)});
  entries.push_back({kGroupObj, random() % 8, kNoId});
  for (int i = 0; i < groups; ++i) entries.push_back({kGroup, random() % 8, 2000u + uint32_t(i)});
  if (users + groups > 0 || random() % 2) entries.push_back({kMask, random() % 8, kNoId});
  entries.push_back({kOther, random() % 8, kNoId});
  return AclBytes(entries);
}

// What a file created with a mode under a folder's default ACL gets is what the system gives it: seeded
// default ACLs by the thousand, each set on a folder and a file created there, against the computation.
TEST(FileAclForNewFile, GivesWhatTheSystemGives) {
  TempFolder folder;
  const fs::path f(folder.Text());
  const fs::path dir = f / "d";
  fs::create_directory(dir);
  std::mt19937 random(80);
  for (int i = 0; i < 2000; ++i) {
    const std::string acl = RandomDefaultAcl(random);
    if (::setxattr(dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
      GTEST_SKIP() << "no ACLs on this file system";
    const mode_t mode = i % 4 == 0 ? 0666 : random() % 01000;
    const fs::path file = dir / ("f" + std::to_string(i));
    const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, mode);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    uint32_t computed = mode;
    uint8_t access[512];
    size_t accessSize = 99;
    ASSERT_TRUE(FileAclForNewFile(reinterpret_cast<const uint8_t*>(acl.data()), acl.size(), &computed, access,
                                  &accessSize));
    EXPECT_EQ(computed & 0777, st.st_mode & 0777) << i << " " << std::oct << mode;
    EXPECT_EQ(accessSize ? std::string(reinterpret_cast<char*>(access), accessSize) : "<none>",
              Attribute(file, "system.posix_acl_access"))
        << i;
    fs::remove(file);
  }
  uint32_t mode = 0666;
  uint8_t access[64];
  size_t accessSize = 0;
  const std::string broken = AclBytes({{kUserObj, 6, kNoId}, {kOther, 0, kNoId}});  // no group entry
  EXPECT_FALSE(FileAclForNewFile(reinterpret_cast<const uint8_t*>(broken.data()), broken.size(), &mode, access,
                                 &accessSize));
}

// A new file gets what a file created there with mode 0666 gets (the folder's default ACL or the umask),
// whether it was made without a name or with one; a replaced file keeps its owner, group, mode, ACL and
// extended attributes, and drops an ACL the folder would give a new one.
TEST(FileCommitOver, GivesNewFilesWhatTheFolderGivesAndKeepsWhatAReplacedFileHad) {
  TempFolder folder;
  const fs::path f(folder.Text());
  const fs::path dir = f / "shared";
  fs::create_directory(dir);
  const std::string defaults =
      AclBytes({{kUserObj, 6, kNoId}, {kUser, 6, 65534}, {kGroupObj, 4, kNoId}, {kMask, 6, kNoId}, {kOther, 0, kNoId}});
  if (::setxattr(dir.c_str(), "system.posix_acl_default", defaults.data(), defaults.size(), 0) != 0)
    GTEST_SKIP() << "no ACLs on this file system";
  // As the system gives it.
  const int probe = ::open((dir / "probe").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
  ASSERT_GE(probe, 0);
  ::close(probe);
  struct stat expected {};
  ASSERT_EQ(::lstat((dir / "probe").c_str(), &expected), 0);
  const std::u16string where = dir.u16string() + u"/";
  auto save = [&](const fs::path& target, bool named) {
    char16_t name[300];
    FileHandle file = kNoFile;
    const HRESULT made = named ? FileCreateTempFile(where.c_str(), u"wot", false, name, 300, &file)
                               : FileCreateCommitFile(where.c_str(), u"wot", name, 300, &file);
    if (FAILED(made)) return made;
    uint32_t written = 0;
    if (HRESULT hr = FileWriteAt(file, 0, "new!", 4, &written); FAILED(hr)) return hr;
    return FileCommitOver(file, name, target.u16string().c_str());
  };
  for (const bool named : {false, true}) {
    const fs::path target = dir / (named ? "named.pdf" : "nameless.pdf");
    ASSERT_EQ(save(target, named), S_OK);
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, expected.st_mode & 07777) << named;
    EXPECT_EQ(Attribute(target, "system.posix_acl_access"), Attribute(dir / "probe", "system.posix_acl_access"))
        << named;
  }
  // Replaced: a named user's ACL over a group without access (the mode's group bits are the mask), user
  // attributes, and (as root) another owner and group.
  const fs::path target = dir / "kept.pdf";
  std::ofstream(target) << "old";
  const std::string acl =
      AclBytes({{kUserObj, 6, kNoId}, {kUser, 4, 65534}, {kGroupObj, 0, kNoId}, {kMask, 4, kNoId}, {kOther, 0, kNoId}});
  ASSERT_EQ(::setxattr(target.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
  ASSERT_EQ(::setxattr(target.c_str(), "user.note", "keep", 4, 0), 0);
  ASSERT_EQ(::setxattr(target.c_str(), "user.empty", "", 0, 0), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), 65534, 65533), 0);
  }
  struct stat before {};
  ASSERT_EQ(::lstat(target.c_str(), &before), 0);
  for (const bool named : {false, true}) {
    ASSERT_EQ(save(target, named), S_OK) << named;
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, before.st_mode & 07777) << named;
    EXPECT_EQ(st.st_uid, before.st_uid);
    EXPECT_EQ(st.st_gid, before.st_gid);
    EXPECT_EQ(Attribute(target, "system.posix_acl_access"), acl) << named;
    EXPECT_EQ(Attribute(target, "user.note"), "keep") << named;
    EXPECT_EQ(Attribute(target, "user.empty"), "") << named;
  }
  // A file without an ACL in that folder stays without one.
  const fs::path plainFile = dir / "plain.pdf";
  std::ofstream(plainFile) << "old";
  ASSERT_EQ(::removexattr(plainFile.c_str(), "system.posix_acl_access"), 0);
  ASSERT_EQ(::chmod(plainFile.c_str(), 0640), 0);
  ASSERT_EQ(save(plainFile, false), S_OK);
  EXPECT_EQ(Attribute(plainFile, "system.posix_acl_access"), "<none>");
  EXPECT_EQ(fs::status(plainFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Where the group of the replaced file cannot be kept (the saver is not in it), its rights go to the
// saver's group: refused when they exceed everyone's, the file as it was; taken when they do not.
TEST(FileCommitOver, RefusesToHandAGroupsRightsToAnother) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  TempFolder folder;
  const fs::path f(folder.Text());
  fs::permissions(f, fs::perms::all);
  struct Case {
    mode_t mode;
    HRESULT expected;
  } cases[] = {{0640, kAccessDenied}, {0660, kAccessDenied}, {0644, S_OK}, {0600, S_OK}, {0666, S_OK}, {0604, S_OK}};
  for (const Case& c : cases) {
    const fs::path target = f / "target.pdf";
    fs::remove(target);
    std::ofstream(target) << "old";
    ASSERT_EQ(::chown(target.c_str(), 65534, 0), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    const int answer = AsNobody([&] {
      char16_t name[300];
      FileHandle file = kNoFile;
      if (FAILED(FileCreateCommitFile(Folder(folder).c_str(), u"wo", name, 300, &file))) return 100;
      uint32_t written = 0;
      if (FAILED(FileWriteAt(file, 0, "new", 3, &written))) return 101;
      const HRESULT hr = FileCommitOver(file, name, target.u16string().c_str());
      return hr == S_OK ? 0 : hr == kAccessDenied ? 1 : 102;
    });
    EXPECT_EQ(answer, c.expected == S_OK ? 0 : 1) << std::oct << c.mode;
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.expected == S_OK ? "new" : "old");
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(st.st_gid, c.expected == S_OK ? 65534u : 0u);
    EXPECT_EQ(folder.Count("wo"), 0);
  }
}

// ".." is the system's: after a file or a missing name it fails as the system's walk fails; after a
// folder it leaves it.
TEST(FileSaveTarget, ResolvesDotDotAsTheSystemDoes) {
  TempFolder folder;
  const fs::path f(folder.Text());
  std::ofstream(f / "afile") << "x";
  fs::create_directory(f / "dir");
  struct Case {
    fs::path path;
    std::string expected;
  } cases[] = {
      {f / "afile" / ".." / "out.pdf", "failed " + std::to_string(0x83FF0000u | ENOTDIR)},
      {f / "nosuchdir" / ".." / "out.pdf", "failed " + std::to_string(0x83FF0000u | ENOENT)},
      {f / "dir" / "nosuchdir" / ".." / ".." / "out.pdf", "failed " + std::to_string(0x83FF0000u | ENOENT)},
      {f / "dir" / ".." / "out.pdf", (f / "out.pdf").string()},
      {f / "dir" / "." / ".." / "dir" / "out.pdf", (f / "dir" / "out.pdf").string()},
  };
  for (const Case& c : cases) EXPECT_EQ(Target(c.path), c.expected) << c.path;
}

// Names go to the system and back byte for byte, UTF-8 or not: a listed name removes that very file, and
// a link to a name that is not UTF-8 is saved through to the file it names. Seeded names of random bytes
// by the thousand.
TEST(FsNames, GoBackToTheSystemByteForByte) {
  TempFolder folder;
  const fs::path f(folder.Text());
  std::mt19937 random(80);
  for (int i = 0; i < 2000; ++i) {
    std::string name;
    const size_t length = 1 + random() % 12;
    while (name.size() < length) {
      const char c = static_cast<char>(random() % 2 ? 0x80 + random() % 0x80 : 0x20 + random() % 0x5F);
      if (c != '/') name += c;
    }
    if (name == "." || name == "..") continue;
    {
      const int fd = ::open((f / name).c_str(), O_CREAT | O_WRONLY, 0600);
      ASSERT_GE(fd, 0) << i;
      ::close(fd);
    }
    FsDirectory listing;
    ASSERT_TRUE(listing.Open(folder.Text().c_str()));
    FsEntry entry;
    int removed = 0;
    while (listing.Next(&entry)) {
      if (entry.name[0] == u'.' && (entry.name[1] == 0 || (entry.name[1] == u'.' && entry.name[2] == 0))) continue;
      removed += listing.DeleteEntry(entry.name);
    }
    EXPECT_EQ(removed, 1) << i;
    EXPECT_FALSE(fs::exists(f / name)) << i;
  }
  // Through a link: the file it names is the one replaced.
  const std::string latin = "caf\xE9.pdf", other = "caf\xE8.pdf";
  std::ofstream(f / latin) << "old";
  std::ofstream(f / other) << "other";
  fs::create_symlink(latin, f / "out.pdf");
  char16_t target[4096];
  ASSERT_EQ(FileSaveTarget((f / "out.pdf").u16string().c_str(), target, 4096), S_OK);
  char16_t name[300];
  FileHandle file = kNoFile;
  ASSERT_EQ(FileCreateCommitFile(Folder(folder).c_str(), u"wo", name, 300, &file), S_OK);
  uint32_t written = 0;
  ASSERT_EQ(FileWriteAt(file, 0, "new!", 4, &written), S_OK);
  ASSERT_EQ(FileCommitOver(file, name, target), S_OK);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(f)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{other, latin, "out.pdf"}));
  std::ifstream in(f / latin);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new!");
  EXPECT_TRUE(fs::is_symlink(f / "out.pdf"));
}

// Temporary and passing names are random: another user who took every name of the old four-digit form in
// a shared folder holds no save there.
TEST(FileCommitOver, TakesANameWhereEveryFourDigitNameIsTaken) {
  TempFolder folder;
  const fs::path f(folder.Text());
  for (uint32_t i = 1; i <= 0xFFFF; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "wo%X.tmp", i);
    const int fd = ::open((f / name).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const fs::path target = f / "report.pdf";
  std::ofstream(target) << "old";
  for (const bool named : {false, true}) {
    char16_t name[300];
    FileHandle file = kNoFile;
    ASSERT_EQ(named ? FileCreateTempFile(Folder(folder).c_str(), u"wo", false, name, 300, &file)
                    : FileCreateCommitFile(Folder(folder).c_str(), u"wo", name, 300, &file),
              S_OK);
    uint32_t written = 0;
    ASSERT_EQ(FileWriteAt(file, 0, "new!", 4, &written), S_OK);
    EXPECT_EQ(FileCommitOver(file, name, target.u16string().c_str()), S_OK) << named;
  }
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new!");
}
#endif

#ifdef _WIN32
// The DACL of a file as text (the system's descriptor language).
std::wstring DaclText(const std::wstring& path) {
  DWORD size = 0;
  GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  std::vector<unsigned char> descriptor(size ? size : 1);
  if (!GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), size, &size)) return L"<none>";
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1,
                                                            DACL_SECURITY_INFORMATION, &text, nullptr))
    return L"<unreadable>";
  std::wstring out(text);
  LocalFree(text);
  return out;
}

// A replaced file keeps its attributes and its security (as Linux keeps mode, owner, ACL and extended
// attributes); a new one gets what the folder gives.
TEST(FileCommitOver, KeepsTheReplacedFilesAttributesAndSecurity) {
  TempFolder folder;
  const std::u16string target16 = Folder(folder) + u"report.pdf";
  const std::wstring target(target16.begin(), target16.end());
  std::ofstream(fs::path(target16)) << "old";
  // Only the owner and the administrators, not inherited from the folder.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)(A;;FA;;;BA)", SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  const bool secured = SetFileSecurityW(target.c_str(), DACL_SECURITY_INFORMATION, descriptor);
  LocalFree(descriptor);
  ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  const std::wstring daclBefore = DaclText(target);
  char16_t name[300];
  FileHandle file = kNoFile;
  ASSERT_EQ(FileCreateCommitFile(Folder(folder).c_str(), u"wo", name, 300, &file), S_OK);
  uint32_t written = 0;
  ASSERT_EQ(FileWriteAt(file, 0, "new!", 4, &written), S_OK);
  ASSERT_EQ(FileCommitOver(file, name, target16.c_str()), S_OK);
  std::ifstream in{fs::path(target16)};
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new!");
  const DWORD attributes = GetFileAttributesW(target.c_str());
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN) << std::hex << attributes;
  EXPECT_FALSE(attributes & FILE_ATTRIBUTE_TEMPORARY) << std::hex << attributes;
  if (secured) {
    EXPECT_EQ(DaclText(target), daclBefore);
  }
  EXPECT_EQ(folder.Count("wo"), 0);
}
#endif

}  // namespace
}  // namespace qk::platform
