// Files of the user's own through the system: temporary files made once and reached by their handle, the
// file a save to a path writes (links followed only where this user may follow them), the mode and owner
// a saved file takes over, and the one holder of a private file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/FsOs.h"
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
  std::string got;
  std::thread reader([&] {
    std::ifstream pipe(f / "fifo", std::ios::binary);
    got.assign(std::istreambuf_iterator<char>(pipe), {});
  });
  FileHandle stream = kNoFile;
  ASSERT_EQ(FileOpenSaveStream((f / "fifo").u16string().c_str(), &stream), S_OK);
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
// The passing name a commit gives a file that replaces another is removed by a later commit into the
// folder only when it provably is one that an ended process left: a plain file of the user's with that one
// name, marked with that very name, and locked by nobody. Every other file stays, however like it it looks.
TEST(FileCommitOver, RemovesOnlyThePassingNamesOfEndedCommits) {
  TempFolder folder;
  const fs::path f(folder.Text());
  const fs::path target = f / "report.pdf";
  auto make = [&](const char* name, const char* mark) {
    std::ofstream(f / name) << "left";
    if (mark) {
      EXPECT_EQ(::setxattr((f / name).c_str(), "user.qk.commit", mark, std::strlen(mark), 0), 0) << name;
    }
  };
  make("wo1A2B.tmp", "wo1A2B.tmp");   // left by an ended commit
  make("woF.tmp", "woF.tmp");         // left by an ended commit
  make("wo3C4D.tmp", "wo3C4D.tmp");   // a live commit's: locked below
  make("wo5E6F.tmp", nullptr);        // no mark: another save's, or anyone's
  make("wo7A8B.tmp", "wo0000.tmp");   // marked with another name
  make("wo12345.tmp", "wo12345.tmp");  // not a name a commit gives
  make("woab.tmp", "woab.tmp");
  make("wo12.tmpx", "wo12.tmpx");
  make("xo12.tmp", "xo12.tmp");
  make("wo9C9D.tmp", "wo9C9D.tmp");   // with a second name
  fs::create_hard_link(f / "wo9C9D.tmp", f / "second");
  fs::create_symlink("wo1A2B.tmp", f / "wo4444.tmp");  // a link
  const int live = ::open((f / "wo3C4D.tmp").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    make("wo6666.tmp", "wo6666.tmp");  // another user's
    ASSERT_EQ(::chown((f / "wo6666.tmp").c_str(), 65534, 65534), 0);
  }
  for (const bool existing : {false, true}) {
    if (existing) std::ofstream(target) << "old";
    char16_t name[260];
    FileHandle file = kNoFile;
    ASSERT_EQ(FileCreateCommitFile(Folder(folder).c_str(), u"wo", name, 260, &file), S_OK);
    uint32_t written = 0;
    ASSERT_EQ(FileWriteAt(file, 0, "new!", 4, &written), S_OK);
    ASSERT_EQ(FileCommitOver(file, name, target.u16string().c_str()), S_OK);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(f)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {"report.pdf", "second",    "wo12.tmpx", "wo12345.tmp", "wo3C4D.tmp",
                                         "wo4444.tmp", "wo5E6F.tmp", "wo7A8B.tmp", "wo9C9D.tmp", "woab.tmp",
                                         "xo12.tmp"};
    if (root) expected.push_back("wo6666.tmp");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected) << existing;
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new!");
    char mark[64];
    EXPECT_LT(::getxattr(target.c_str(), "user.qk.commit", mark, sizeof mark), 0);
  }
  ::close(live);
}
#endif

}  // namespace
}  // namespace qk::platform
