#include "platform/FsOs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

extern char** environ;

#include "FsOsText.h"
#include "platform/MappingOs.h"
#include "platform/Random.h"

namespace qk::platform {

namespace {

uint64_t ToFileTime(const timespec& t) {
  return (uint64_t(t.tv_sec) + 11644473600ull) * 10000000ull + uint64_t(t.tv_nsec) / 100;
}

// path is relative to the open folder dir (AT_FDCWD: the working folder); name is what the entry shows.
bool EntryAt(int dir, const char* path, const char* name, FsEntry* entry) {
  struct stat st;
  if (fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  *entry = FsEntry{};
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    entry->attributes = kFileAttrReparsePoint;
    if (fstatat(dir, path, &target, 0) == 0 && S_ISDIR(target.st_mode)) entry->attributes |= kFileAttrDirectory;
  } else if (S_ISDIR(st.st_mode)) {
    entry->attributes = kFileAttrDirectory;
  } else {
    entry->attributes = kFileAttrArchive;
    entry->size = uint64_t(st.st_size);
  }
  if (name[0] == '.' && name[1] != 0 && !(name[1] == '.' && name[2] == 0)) entry->attributes |= kFileAttrHidden;
  if (faccessat(dir, path, W_OK, 0) != 0 && !(entry->attributes & kFileAttrDirectory))
    entry->attributes |= kFileAttrReadOnly;
  entry->lastWriteTime = ToFileTime(st.st_mtim);
  if (NameFromBytes(name, entry->name, 260) == UINT32_MAX) entry->name[0] = 0;
  return true;
}

bool EntryFromPath(const char* path, const char* name, FsEntry* entry) { return EntryAt(AT_FDCWD, path, name, entry); }

// Opens a folder (relative to dir) for listing, never through a link.
void* OpenFolderAt(int dir, const char* path) {
  const int fd = openat(dir, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = fdopendir(fd);
  if (d == nullptr) close(fd);
  return d;
}

// A file or link (never a folder) relative to dir.
bool DeleteFileAt(int dir, const char* path) {
  struct stat st;
  if (fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return false;
  return unlinkat(dir, path, 0) == 0;
}

// An empty folder, or a link to a folder (the link itself), relative to dir.
bool RemoveFolderAt(int dir, const char* path) {
  struct stat st;
  if (fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    return fstatat(dir, path, &target, 0) == 0 && S_ISDIR(target.st_mode) && unlinkat(dir, path, 0) == 0;
  }
  return unlinkat(dir, path, AT_REMOVEDIR) == 0;
}

// Starts the program without waiting for it: a short-lived intermediate process starts it and ends at
// once, so the program is adopted (and reaped) by the system, and only the intermediate is waited for.
// True when the program could be started.
bool Spawn(const char* program, const char* argument) {
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
  const pid_t middle = fork();
  if (middle < 0) return false;
  if (middle == 0) {
    pid_t pid;
    _exit(posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) == 0 ? 0 : 127);
  }
  int status = 0;
  pid_t got;
  do {
    got = waitpid(middle, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got == middle && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool IsSep(char16_t c) { return c == u'/' || c == u'\\'; }

}  // namespace

uint32_t FsGetAttributes(const char16_t* path) {
  char p[PATH_MAX];
  FsEntry e;
  if (!NameToBytes(path, p, sizeof p)) return kInvalidAttributes;
  const char* slash = std::strrchr(p, '/');
  return EntryFromPath(p, slash ? slash + 1 : p, &e) ? e.attributes : kInvalidAttributes;
}

bool FsFindFirst(const char16_t* path, FsEntry* entry) {
  char p[PATH_MAX];
  if (!NameToBytes(path, p, sizeof p)) return false;
  const char* slash = std::strrchr(p, '/');
  FsEntry local;
  return EntryFromPath(p, slash ? slash + 1 : p, entry ? entry : &local);
}

bool FsShareInfo(const char16_t*, FsEntry*, bool) { return false; }

FsDirectory::~FsDirectory() {
  if (handle_ != nullptr) closedir(static_cast<DIR*>(handle_));
}

bool FsDirectory::Open(const char16_t* folder) {
  char p[PATH_MAX];
  if (!NameToBytes(folder, p, sizeof p)) return false;
  handle_ = OpenFolderAt(AT_FDCWD, p);
  return handle_ != nullptr;
}

bool FsDirectory::OpenChild(const FsDirectory& parent, const char16_t* name) {
  char n[PATH_MAX];
  if (parent.handle_ == nullptr || !NameToBytes(name, n, sizeof n)) return false;
  handle_ = OpenFolderAt(dirfd(static_cast<DIR*>(parent.handle_)), n);
  return handle_ != nullptr;
}

bool FsDirectory::Next(FsEntry* entry) {
  if (handle_ == nullptr) return false;
  for (;;) {
    dirent* e = readdir(static_cast<DIR*>(handle_));
    if (e == nullptr) return false;
    if (EntryAt(dirfd(static_cast<DIR*>(handle_)), e->d_name, e->d_name, entry)) return true;
  }
}

bool FsDirectory::DeleteEntry(const char16_t* name) {
  char n[PATH_MAX];
  return handle_ != nullptr && NameToBytes(name, n, sizeof n) && DeleteFileAt(dirfd(static_cast<DIR*>(handle_)), n);
}

bool FsDirectory::RemoveFolderEntry(const char16_t* name) {
  char n[PATH_MAX];
  return handle_ != nullptr && NameToBytes(name, n, sizeof n) && RemoveFolderAt(dirfd(static_cast<DIR*>(handle_)), n);
}

bool FsDeleteFile(const char16_t* path) {
  char p[PATH_MAX];
  return NameToBytes(path, p, sizeof p) && DeleteFileAt(AT_FDCWD, p);
}

bool FsRemoveDirectory(const char16_t* path) {
  char p[PATH_MAX];
  return NameToBytes(path, p, sizeof p) && RemoveFolderAt(AT_FDCWD, p);
}

uint32_t FsCurrentDirectory(char16_t* out, uint32_t room) {
  char p[PATH_MAX];
  if (getcwd(p, sizeof p) == nullptr) return 0;
  static thread_local char16_t wide[PATH_MAX + 1];
  const uint32_t n = NameFromBytes(p, wide, PATH_MAX + 1);
  if (n == UINT32_MAX) return 0;
  if (out == nullptr || room < n + 1) return n + 1;
  CopyText(wide, n, out, room);
  return n;
}

uint32_t FsModuleFileName(void* module, char16_t* out, uint32_t room) {
  if (module != nullptr || room == 0) return 0;
  char p[PATH_MAX];
  const ssize_t len = readlink("/proc/self/exe", p, sizeof p - 1);
  if (len <= 0) return 0;
  p[len] = 0;
  static thread_local char16_t wide[PATH_MAX + 1];
  const uint32_t n = NameFromBytes(p, wide, PATH_MAX + 1);
  if (n == UINT32_MAX) return 0;
  if (n + 1 > room) {
    std::memcpy(out, wide, size_t(room - 1) * 2);
    out[room - 1] = 0;
    return room;
  }
  CopyText(wide, n, out, room);
  return n;
}

bool FsCanonicalize(const char16_t* path, char16_t* out260) {
  // Removes "." segments and folds ".." into the segment before it, never above the root.
  const uint32_t n = Length(path);
  if (n >= 260) return false;
  char16_t buf[260];
  uint32_t k = 0;
  uint32_t root = 0;  // characters that ".." never removes
  uint32_t i = 0;
  if (n >= 2 && path[1] == u':') root = 2;
  while (i < n && (i < root || (IsSep(path[i]) && (i == 0 || i == root)))) buf[k++] = path[i++];
  if (i > 0 && IsSep(path[i - 1]) && root == 0) root = k;
  if (root == 2 && k > 2) root = k;
  while (i < n) {
    uint32_t j = i;
    while (j < n && !IsSep(path[j])) ++j;
    const uint32_t len = j - i;
    const bool sep = j < n;
    if (len == 1 && path[i] == u'.') {
      // dropped
    } else if (len == 2 && path[i] == u'.' && path[i + 1] == u'.') {
      uint32_t end = k;
      if (end > root && IsSep(buf[end - 1])) --end;
      uint32_t begin = end;
      while (begin > root && !IsSep(buf[begin - 1])) --begin;
      const bool previousIsUp = end - begin == 2 && buf[begin] == u'.' && buf[begin + 1] == u'.';
      if (end > root && !previousIsUp) {
        k = begin;
      } else if (root == 0) {
        // Above the start of a relative path: the ".." stays (dropping it would change the folder meant).
        buf[k++] = u'.';
        buf[k++] = u'.';
        if (sep) buf[k++] = path[j];
      }
    } else {
      for (uint32_t c = i; c < j; ++c) buf[k++] = path[c];
      if (sep) buf[k++] = path[j];
    }
    i = sep ? j + 1 : j;
  }
  if (k == 0) buf[k++] = root == 0 ? u'.' : u'/';  // a relative path never becomes the root
  buf[k] = 0;
  std::memcpy(out260, buf, size_t(k + 1) * 2);
  return true;
}

bool FsCombine(const char16_t* folder, const char16_t* file, char16_t* out260) {
  const uint32_t nf = Length(folder), nfile = Length(file);
  if (nf == 0 && nfile == 0) return false;
  char16_t joined[520];
  uint32_t k = 0;
  if (nfile > 0 && (IsSep(file[0]) || (nfile >= 2 && file[1] == u':')) ) {
    if (nfile >= 520) return false;
    std::memcpy(joined, file, size_t(nfile) * 2);
    k = nfile;
  } else {
    if (nf + nfile + 1 >= 520) return false;
    std::memcpy(joined, folder, size_t(nf) * 2);
    k = nf;
    if (nf > 0 && nfile > 0 && !IsSep(folder[nf - 1])) joined[k++] = kPathSeparator;
    std::memcpy(joined + k, file, size_t(nfile) * 2);
    k += nfile;
  }
  joined[k] = 0;
  return FsCanonicalize(joined, out260);
}

bool FsPathIsRelative(const char16_t* path) {
  if (path == nullptr || path[0] == 0) return true;
  return !(path[0] == u'\\' || path[1] == u':');
}

bool FsIsFileUrl(const char16_t* text) {
  static const char16_t kFile[] = u"file:";
  for (int i = 0; i < 5; ++i) {
    char16_t c = text ? text[i] : 0;
    if (c >= u'A' && c <= u'Z') c += 32;
    if (c != kFile[i]) return false;
  }
  return true;
}

bool FsPathFromUrl(const char16_t* url, char16_t* out, uint32_t room) {
  // A file URL names a POSIX path: "file:///tmp/a.pdf", "file://localhost/tmp/a.pdf" and "file:/tmp/a.pdf"
  // are /tmp/a.pdf. Other hosts are not reachable as files here. Escapes are the path's UTF-8 bytes.
  if (!FsIsFileUrl(url) || UrlHasControlCharacter(url)) return false;
  const char16_t* p = url + 5;
  if (p[0] == u'/' && p[1] == u'/') {
    p += 2;
    static const char16_t kLocalhost[] = u"localhost";
    int m = 0;
    while (m < 9 && (p[m] | 0x20) == kLocalhost[m]) ++m;
    if (m == 9 && p[9] == u'/') p += 9;
    if (p[0] != u'/') return false;
  } else if (p[0] != u'/') {
    return false;
  }
  char bytes[PATH_MAX];
  size_t k = 0;
  for (; *p && *p != u'?' && *p != u'#'; ++p) {
    char16_t c = *p;
    char one[8];
    size_t n = 1;
    if (c == u'%' && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0) {
      one[0] = static_cast<char>(HexValue(p[1]) * 16 + HexValue(p[2]));
      p += 2;
    } else {
      const char16_t unit[3] = {c, (c >= 0xD800 && c <= 0xDBFF) ? p[1] : char16_t(0), 0};
      if (!NameToBytes(unit, one, sizeof one)) return false;
      n = std::strlen(one);
      if (unit[1] != 0) ++p;
    }
    if (k + n >= sizeof bytes) return false;
    std::memcpy(bytes + k, one, n);
    k += n;
  }
  bytes[k] = 0;
  char16_t wide[PATH_MAX + 1];
  const uint32_t units = NameFromBytes(bytes, wide, PATH_MAX + 1);
  return units != UINT32_MAX && CopyText(wide, units, out, room);
}

uint32_t FsTempPath(char16_t* out, uint32_t room) {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || dir[0] != '/') dir = "/tmp";
  char16_t wide[PATH_MAX + 2];
  uint32_t n = NameFromBytes(dir, wide, PATH_MAX);
  if (n == UINT32_MAX || n == 0) return 0;
  if (wide[n - 1] != u'/') {
    wide[n++] = u'/';
    wide[n] = 0;
  }
  return CopyText(wide, n, out, room) ? n : 0;
}

bool FsIsLowIntegrity() { return false; }
int ShellKnownFolder(const GUID&, uint32_t, void*, char16_t*, uint32_t) { return -1; }
const GUID& ShellLocalAppDataLowId() {
  static const GUID id = {0xA520A1A4, 0x1780, 0x4FF6, {0xBD, 0x18, 0x16, 0x73, 0x43, 0xC5, 0xAF, 0x16}};
  return id;
}
bool ShellLocalAppData(char16_t*) { return false; }
uint32_t ShellAssociatedExecutable(const char16_t*, char16_t*, uint32_t) { return 0; }

bool ShellRun(const char16_t* verb, const char16_t* file, const char16_t* argument, bool) {
  char f[PATH_MAX * 2];
  if (!NameToBytes(file, f, sizeof f)) return false;
  if (f[0] == '-') return false;  // never read as an option of the program
  if (argument == nullptr) return Spawn("xdg-open", f);  // any verb: the desktop's opener
  if (!ShellArgumentAcceptable(argument)) return false;
  char a[PATH_MAX * 2];
  if (!NameToBytes(argument, a, sizeof a)) return false;
  (void)verb;
  return Spawn(f, a);
}

HRESULT ShellOpenFolderAndSelect(const char16_t* folder, const char16_t* const*, uint32_t) {
  char f[PATH_MAX];
  if (!NameToBytes(folder, f, sizeof f)) return E_INVALIDARG;
  return Spawn("xdg-open", f) ? S_OK : E_FAIL;
}

void* ShellBeginWaitCursor() { return nullptr; }
void ShellEndWaitCursor(void*) {}

// ---- files through a handle

namespace {
HRESULT ErrnoStatus() { return errno ? static_cast<HRESULT>(0x83FF0000u | (uint32_t(errno) & 0xFFFFu)) : kFileOsFailed; }
int Fd(FileHandle file) { return static_cast<int>(file); }
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x83FF0005u);
constexpr HRESULT kSharingViolation = static_cast<HRESULT>(0x83FF0020u);
// A path longer than the system takes (PATH_MAX bytes) fails as its calls fail on one.
HRESULT NameTooLong() { return static_cast<HRESULT>(0x83FF0000u | ENAMETOOLONG); }
}  // namespace

namespace {

// The three characters of a temporary file's prefix, as they may stand in a name.
void PrefixText(const char16_t* prefix, char (&pre)[4]) {
  for (char& c : pre) c = 0;
  for (int i = 0; i < 3 && prefix && prefix[i]; ++i) pre[i] = prefix[i] < 0x80 ? static_cast<char>(prefix[i]) : '_';
}

// Tries names base + pre + a unique part of kind + ".tmp" until take(name) makes one (0 with the name in
// path), fails otherwise than on a name that exists (its failure), or a run of names is taken. The part is
// random: a name taken by someone else is passed by, and nobody can take them all.
template <class Take>
HRESULT TakeUniqueName(const char* base, const char* pre, TempNameKind kind, char (&path)[PATH_MAX], Take take) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    uint64_t random = 0;
    if (!SecureRandomBytes(&random, sizeof random)) return kFileOsFailed;
    char unique[kTempUniqueDigits + 1];
    TempUniquePart(pre, random, kind, unique);
    if (std::snprintf(path, sizeof path, "%s%s%s.tmp", base, pre, unique) >= static_cast<int>(sizeof path))
      return NameTooLong();
    if (take(path)) return S_OK;
    if (errno != EEXIST) return ErrnoStatus();
  }
  return static_cast<HRESULT>(0x83FF0050u);  // ERROR_FILE_EXISTS
}

// A new file named base + pre + a unique part of kind + ".tmp" (its name in path), readable and writable by
// the user only: made here and now, or not at all (an existing name, a link planted there among them, is
// passed by). kNoFile with the failure in *status.
int MakeNamedFile(const char* base, const char* pre, TempNameKind kind, char (&path)[PATH_MAX], HRESULT* status) {
  int fd = -1;
  *status = TakeUniqueName(base, pre, kind, path, [&](const char* name) {
    fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fd >= 0;
  });
  return fd;
}

// A file without a name in the folder base, or kNoFile with errno set: nobody can open or swap it, and
// a crash leaves nothing behind.
int OpenNameless(const char* base, mode_t mode) {
  return open(base[0] ? base : ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

// Whether the folder's file system cannot make a file without a name (the failure that says so).
bool NamelessUnsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

}  // namespace

HRESULT FileCreateTempFile(const char16_t* folder, const char16_t* prefix, bool deleteOnClose, char16_t* out,
                           uint32_t room, FileHandle* file) {
  *file = kNoFile;
  if (out && room) out[0] = 0;
  char base[PATH_MAX];
  if (!NameToBytes(folder, base, sizeof base)) return NameTooLong();
  if (deleteOnClose) {
    const int fd = OpenNameless(base, 0600);
    if (fd >= 0) {
      *file = fd;
      return S_OK;
    }
    // File systems without nameless files: a named one whose name goes at once.
    if (!NamelessUnsupported(errno)) return ErrnoStatus();
  }
  char pre[4];
  PrefixText(prefix, pre);
  char path[PATH_MAX];
  HRESULT hr;
  const int fd = MakeNamedFile(base, pre, TempNameKind::kPlain, path, &hr);
  if (fd < 0) return hr;
  if (deleteOnClose) {
    unlink(path);
  } else if (!out || NameFromBytes(path, out, room) == UINT32_MAX) {
    unlink(path);
    close(fd);
    return E_INVALIDARG;
  }
  *file = fd;
  return S_OK;
}

HRESULT FileCreateCommitFile(const char16_t* folder, const char16_t* prefix, char16_t* out, uint32_t room,
                             FileHandle* file) {
  *file = kNoFile;
  if (out && room) out[0] = 0;
  char base[PATH_MAX];
  if (!NameToBytes(folder, base, sizeof base)) return NameTooLong();
  // Nobody can open a file without a name: it is made as the saved file is to be, if it is new.
  int fd = OpenNameless(base, 0666);
  if (fd >= 0) {
    *file = fd;
    return S_OK;
  }
  if (!NamelessUnsupported(errno)) return ErrnoStatus();
  char pre[4];
  PrefixText(prefix, pre);
  char path[PATH_MAX];
  HRESULT hr;
  fd = MakeNamedFile(base, pre, TempNameKind::kCommit, path, &hr);
  if (fd < 0) return hr;
  if (!out || NameFromBytes(path, out, room) == UINT32_MAX) {
    unlink(path);
    close(fd);
    return E_INVALIDARG;
  }
  // Held until the handle closes: a commit that cleans the folder leaves it while its maker lives. Where
  // the file system has no such locks, no cleaning ever takes it.
  (void)flock(fd, LOCK_EX | LOCK_NB);
  *file = fd;
  return S_OK;
}

HRESULT FileOpenPrivate(const char16_t* path, FileHandle* file, int64_t* size) {
  *file = kNoFile;
  char p[PATH_MAX];
  if (!NameToBytes(path, p, sizeof p)) return E_INVALIDARG;
  // Made here, or opened without following a link planted in its place.
  int fd = open(p, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) fd = open(p, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? kAccessDenied : ErrnoStatus();
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const HRESULT failure = ErrnoStatus();
    close(fd);
    return failure;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 || (st.st_mode & 077) != 0) {
    close(fd);
    return kAccessDenied;
  }
  // One holder at a time, as the Windows share mode has it: another one, in this process or another,
  // would write over this one's records.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const HRESULT failure = errno == EWOULDBLOCK ? kSharingViolation : ErrnoStatus();
    close(fd);
    return failure;
  }
  *file = fd;
  *size = st.st_size;
  return S_OK;
}

HRESULT FileReadAt(FileHandle file, int64_t offset, void* buffer, uint32_t count, uint32_t* read) {
  *read = 0;
  while (*read < count) {
    const ssize_t n = pread(Fd(file), static_cast<char*>(buffer) + *read, count - *read, offset + *read);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoStatus();
    if (n == 0) break;
    *read += static_cast<uint32_t>(n);
  }
  return S_OK;
}

HRESULT FileWriteAt(FileHandle file, int64_t offset, const void* buffer, uint32_t count, uint32_t* written) {
  *written = 0;
  while (*written < count) {
    const ssize_t n =
        pwrite(Fd(file), static_cast<const char*>(buffer) + *written, count - *written, offset + *written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ErrnoStatus();
    *written += static_cast<uint32_t>(n);
  }
  return S_OK;
}

HRESULT FileCopyRange(FileHandle from, int64_t fromOffset, FileHandle to, int64_t toOffset, int64_t count,
                      int64_t* copied) {
  *copied = 0;
  // Pieces well below the system's per-call limit.
  constexpr int64_t kPiece = int64_t{1} << 30;
  while (*copied < count) {
    loff_t in = fromOffset + *copied, out = toOffset + *copied;
    const ssize_t n = copy_file_range(Fd(from), &in, Fd(to), &out,
                                      static_cast<size_t>(std::min(count - *copied, kPiece)), 0);
    if (n < 0 && errno == EINTR) continue;
    // Kernels, file systems and file kinds that cannot do it answer so before anything moved.
    if (n < 0 && *copied == 0 &&
        (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOTSUP ||
         errno == EBADF || errno == EPERM))
      return S_FALSE;
    if (n < 0) return ErrnoStatus();
    // The source ended early: the caller sees the short count.
    if (n == 0) break;
    *copied += n;
  }
  return S_OK;
}

HRESULT FileSetLength(FileHandle file, int64_t length) {
  return ftruncate(Fd(file), length) == 0 ? S_OK : ErrnoStatus();
}

void FileClose(FileHandle file) {
  if (file != kNoFile) close(Fd(file));
}

HRESULT FileDelete(const char16_t* path) {
  if (!path) return E_INVALIDARG;
  char p[PATH_MAX];
  if (!NameToBytes(path, p, sizeof p)) return E_INVALIDARG;
  return unlink(p) == 0 ? S_OK : ErrnoStatus();
}

// ---- saving a file over another

namespace {

// Whether this user may follow the link, or write into the FIFO or device, with status entry in the
// folder dir, by the system's rule for shared folders (protected_symlinks, protected_fifos), applied
// whether or not the system enforces it, and to every open: in a sticky folder that anyone can write to,
// only one of the user's own or of the folder's owner is used. Another user's link there could name any
// file of this user's; another user's FIFO would hand that user the document, or hold the save.
bool MayUseInFolder(const char* dir, const struct stat& entry) {
  struct stat folder;
  if (stat(dir[0] ? dir : ".", &folder) != 0) return false;
  const bool shared = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  return !shared || entry.st_uid == geteuid() || entry.st_uid == folder.st_uid;
}

// The folder part of path (up to and with its last '/'; empty for a bare name) into base.
void FolderText(const char* path, char (&base)[PATH_MAX]) {
  const char* slash = std::strrchr(path, '/');
  const size_t n = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  std::memcpy(base, path, n);
  base[n] = 0;
}

}  // namespace

HRESULT FileSaveTarget(const char16_t* path, char16_t* out, uint32_t room) {
  if (!path) return E_INVALIDARG;
  // The path is walked name by name as the system walks it, so that every link on the way (a folder's
  // as well as the file's) passes the rule for links in shared folders.
  char todo[PATH_MAX];
  if (!NameToBytes(path, todo, sizeof todo)) return NameTooLong();
  char done[PATH_MAX];  // the part walked: no link in it
  size_t nd = 0;
  if (todo[0] == '/') done[nd++] = '/';
  done[nd] = 0;
  bool trailing = false;
  int hops = 0;
  for (size_t at = 0;;) {
    while (todo[at] == '/') ++at;
    if (!todo[at]) break;
    size_t end = at;
    while (todo[end] && todo[end] != '/') ++end;
    const size_t length = end - at;
    trailing = todo[end] == '/';
    if (length == 1 && todo[at] == '.') {
      at = end;
      continue;
    }
    const size_t keep = nd;
    const bool up = length == 2 && todo[at] == '.' && todo[at + 1] == '.';
    size_t last = nd;
    while (last > 0 && done[last - 1] != '/') --last;
    const bool aboveStart = nd == 0 || (nd - last == 2 && done[last] == '.' && done[last + 1] == '.');
    if (up && !aboveStart) {
      // The folder walked so far holds no link: its parent is its text's, once the system shows it is a
      // folder (a file or a missing name before ".." fails the system's walk, and so the save).
      struct stat folder;
      if (stat(done, &folder) != 0) return ErrnoStatus();
      if (!S_ISDIR(folder.st_mode)) return static_cast<HRESULT>(0x83FF0000u | ENOTDIR);
      nd = last > 1 ? last - 1 : last;
      done[nd] = 0;
      at = end;
      continue;
    }
    if (nd > 0 && done[nd - 1] != '/') done[nd++] = '/';
    if (nd + length >= sizeof done) return NameTooLong();
    std::memcpy(done + nd, todo + at, length);
    nd += length;
    done[nd] = 0;
    at = end;
    struct stat st;
    if (up || lstat(done, &st) != 0 || !S_ISLNK(st.st_mode)) continue;  // a missing name stays as written
    // As many as the system follows; past them the links go round, and the answer is the system's.
    if (++hops > 40) return static_cast<HRESULT>(0x83FF0000u | ELOOP);
    char link[PATH_MAX];
    const ssize_t n = readlink(done, link, sizeof link - 1);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof link - 1)) return E_INVALIDARG;
    link[n] = 0;
    nd = keep;
    done[nd] = 0;
    if (!MayUseInFolder(done, st)) return kAccessDenied;
    // The link's text takes its place in what is left to walk.
    const size_t rest = std::strlen(todo + at);
    if (static_cast<size_t>(n) + rest >= sizeof todo) return NameTooLong();
    std::memmove(todo + n, todo + at, rest + 1);
    std::memcpy(todo, link, static_cast<size_t>(n));
    at = 0;
    if (link[0] == '/') {
      nd = 1;
      done[0] = '/';
      done[1] = 0;
    }
  }
  if (nd == 0) done[nd++] = '.';
  if (trailing && done[nd - 1] != '/' && nd + 1 < sizeof done) done[nd++] = '/';
  done[nd] = 0;
  const uint32_t n = NameFromBytes(done, out, room);
  return n == UINT32_MAX ? E_INVALIDARG : S_OK;
}

namespace {

// The process's file-creation mask, read without changing it (the kernel reports it since Linux 4.7).
mode_t CurrentUmask() {
  mode_t mask = 022;
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[128];
    while (std::fgets(line, sizeof line, status)) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value & 0777);
        break;
      }
    }
    std::fclose(status);
  }
  return mask;
}

// Flushes the folder holding path, so that a rename in it survives a crash.
HRESULT SyncFolderOf(const char* path) {
  char folder[PATH_MAX];
  const char* slash = std::strrchr(path, '/');
  if (!slash) {
    folder[0] = '.', folder[1] = 0;
  } else {
    const size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    std::memcpy(folder, path, n);
    folder[n] = 0;
  }
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus();
  // Some file systems cannot flush a folder; the rename stands all the same.
  const int r = fsync(fd);
  const HRESULT result = r == 0 || errno == EINVAL || errno == EROFS ? S_OK : ErrnoStatus();
  close(fd);
  return result;
}

}  // namespace

namespace {

FileFacts FactsOf(const struct stat& st) {
  FileFacts facts;
  facts.device = st.st_dev;
  facts.inode = st.st_ino;
  facts.links = st.st_nlink;
  facts.owner = st.st_uid;
  facts.plain = S_ISREG(st.st_mode);
  return facts;
}

}  // namespace

namespace {

// Gives the nameless file fd the name path: through the process's view of its descriptors, or where that
// is missing through the descriptor itself (which the system allows a privileged process only). False
// with errno set (EEXIST: the name is taken).
bool LinkNameless(int fd, const char* path) {
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return true;
  return errno == ENOENT && linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0;
}

// A finished file that replaces another needs a passing name beside it for the rename: the system can
// put a nameless file in place only where no name is. The name is of the passing kind, and the file's
// handle holds a lock on it from before the link until it closes, so that a name left by a process ended
// between the link and the rename can be told for certain from any other file.
HRESULT PassingNameFor(int fd, const char* target, char (&name)[PATH_MAX]) {
  char base[PATH_MAX];
  FolderText(target, base);
  // Where the file system has no such locks, no passing name there is ever taken for an ended one's.
  (void)flock(fd, LOCK_EX | LOCK_NB);
  return TakeUniqueName(base, "wo", TempNameKind::kPassing, name,
                        [&](const char* path) { return LinkNameless(fd, path); });
}

// A file of the commit kind is locked just after it is made: one unchanged for this long is no file of a
// commit between its making and its lock.
constexpr time_t kSettledSeconds = 2;

// Removes from target's folder what commits of ended processes left: a plain file of the user's own with
// one name, of the passing kind or of the commit kind and settled, and locked by nobody. Nothing else is
// touched, however like it it looks.
void RemoveAbandonedCommitFiles(const char* target) {
  char base[PATH_MAX];
  FolderText(target, base);
  DIR* folder = opendir(base[0] ? base : ".");
  if (!folder) return;
  const int at = dirfd(folder);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  while (const dirent* e = readdir(folder)) {
    const char* n = e->d_name;
    const bool passing = TempNameIs(n, TempNameKind::kPassing);
    if (!passing && !TempNameIs(n, TempNameKind::kCommit)) continue;
    // Open for the lock only (a passing name has the mode of the file it replaces, which may be write-only).
    int fd = openat(at, n, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = openat(at, n, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st, again;
    // The lock is free only once the process that made the name has ended (or renamed it and closed).
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid() &&
        (passing || now.tv_sec - st.st_ctim.tv_sec >= kSettledSeconds) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(at, n, &again, AT_SYMLINK_NOFOLLOW) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino)
      unlinkat(at, n, 0);
    close(fd);
  }
  closedir(folder);
}

// Extended attributes through an open file or, where it cannot be opened, its name (never followed).
struct AttributeSource {
  int fd;
  const char* path;
  ssize_t List(char* names, size_t room) const {
    return fd >= 0 ? flistxattr(fd, names, room) : llistxattr(path, names, room);
  }
  ssize_t Get(const char* name, void* value, size_t room) const {
    return fd >= 0 ? fgetxattr(fd, name, value, room) : lgetxattr(path, name, value, room);
  }
};

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";
constexpr size_t kAttributeRoom = 0x10000;  // the system's largest list of names, and largest value

// Memory for attribute names and values outside the heap: the lists can be as large as the system allows.
struct AttributeBuffers {
  char* names = static_cast<char*>(MAP_FAILED);
  AttributeBuffers() {
    names = static_cast<char*>(mmap(nullptr, 3 * kAttributeRoom, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~AttributeBuffers() {
    if (names != MAP_FAILED) munmap(names, 3 * kAttributeRoom);
  }
  bool ok() const { return names != MAP_FAILED; }
  char* value() const { return names + kAttributeRoom; }
  char* present() const { return names + 2 * kAttributeRoom; }
};

// Gives fd every extended attribute of the file old at path (its ACL among them), and no access ACL
// where that one has none: the file made may carry one from its folder's default ACL. The system's
// failure when one cannot be given.
HRESULT KeepAttributes(int fd, const char* path, const struct stat& old) {
  AttributeSource source{open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), path};
  struct stat opened;
  if (source.fd >= 0 && (fstat(source.fd, &opened) != 0 || opened.st_dev != old.st_dev || opened.st_ino != old.st_ino)) {
    close(source.fd);
    return kAccessDenied;  // another file took the name meanwhile
  }
  HRESULT hr = S_OK;
  const ssize_t listed = source.List(nullptr, 0);
  const ssize_t mine = flistxattr(fd, nullptr, 0);
  AttributeBuffers buffers;
  if (listed < 0 && errno != ENOTSUP) {
    hr = ErrnoStatus();
  } else if ((listed > 0 || mine > 0) && !buffers.ok()) {
    hr = ErrnoStatus();
  } else if (listed > 0 || mine > 0) {
    const ssize_t size = listed > 0 ? source.List(buffers.names, kAttributeRoom) : 0;
    if (size < 0) hr = ErrnoStatus();
    bool hasAcl = false;
    for (ssize_t i = 0; SUCCEEDED(hr) && i < size; i += static_cast<ssize_t>(std::strlen(buffers.names + i)) + 1) {
      const char* name = buffers.names + i;
      hasAcl = hasAcl || std::strcmp(name, kAccessAcl) == 0;
      const ssize_t length = source.Get(name, buffers.value(), kAttributeRoom);
      if (length < 0 && errno == ENODATA) continue;  // removed meanwhile
      if (length < 0) {
        hr = ErrnoStatus();
        break;
      }
      // One the file made already has as it is (the system's own label, say) needs no right to set.
      const ssize_t present = fgetxattr(fd, name, buffers.present(), kAttributeRoom);
      if (present == length && std::memcmp(buffers.present(), buffers.value(), static_cast<size_t>(length)) == 0)
        continue;
      if (fsetxattr(fd, name, buffers.value(), static_cast<size_t>(length), 0) != 0) hr = ErrnoStatus();
    }
    if (SUCCEEDED(hr) && !hasAcl && fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP)
      hr = ErrnoStatus();
  }
  if (source.fd >= 0) close(source.fd);
  return hr;
}

// Sets fd's mode. A file system that keeps no modes (FAT through user space) refuses: that is taken when
// the mode it shows gives nobody more than widest (a new file: any, the file system's own is what a file
// made there gets).
HRESULT SetMode(int fd, mode_t mode, mode_t widest) {
  if (fchmod(fd, mode) == 0) return S_OK;
  const HRESULT failure = ErrnoStatus();
  struct stat st;
  const bool noModes = errno == ENOSYS || errno == EOPNOTSUPP;
  return noModes && fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~widest) == 0 ? S_OK : failure;
}

// Gives fd, a file made with a name (mode 0600), what a file created at path with mode 0666 gets: the
// mode under the umask, or the folder's default ACL.
HRESULT GiveNewFileAccess(int fd, const char* path) {
  char base[PATH_MAX];
  FolderText(path, base);
  uint8_t acl[8192], access[8192];
  const ssize_t size = getxattr(base[0] ? base : ".", kDefaultAcl, acl, sizeof acl);
  if (size <= 0) return SetMode(fd, 0666 & ~CurrentUmask(), 07777);
  uint32_t mode = 0666;
  size_t accessSize = 0;
  if (!FileAclForNewFile(acl, static_cast<size_t>(size), &mode, access, &accessSize)) return E_INVALIDARG;
  if (HRESULT hr = SetMode(fd, mode, 07777); FAILED(hr)) return hr;
  if (accessSize > 0) return fsetxattr(fd, kAccessAcl, access, accessSize, 0) == 0 ? S_OK : ErrnoStatus();
  return fremovexattr(fd, kAccessAcl) == 0 || errno == ENODATA ? S_OK : ErrnoStatus();
}

// Gives fd, the file made to replace old at path, its owner, group, mode and extended attributes.
HRESULT KeepAccess(int fd, const char* path, const struct stat& old) {
  // The owner first: a change of owner clears the set-id bits that the mode then puts back. Only a
  // privileged process may give the file away; the group goes where the user belongs to it.
  if (fchown(fd, old.st_uid, old.st_gid) != 0) (void)fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  struct stat now;
  if (fstat(fd, &now) != 0) return ErrnoStatus();
  mode_t mode = old.st_mode & 07777;
  // A set-id bit under an owner or group other than the one it was given for would hand that one's
  // rights to whoever runs the file.
  if (now.st_uid != old.st_uid) mode &= ~mode_t{S_ISUID};
  if (now.st_gid != old.st_gid) {
    mode &= ~mode_t{S_ISGID};
    // The group's rights (under an ACL: the most any named user or group has) would go to the saver's
    // group, who may not have had them.
    if (((mode >> 3) & 7) & ~(mode & 7)) return kAccessDenied;
  }
  if (HRESULT hr = SetMode(fd, mode, old.st_mode & 07777); FAILED(hr)) return hr;
  return KeepAttributes(fd, path, old);
}

}  // namespace

bool FileAclForNewFile(const uint8_t* acl, size_t size, uint32_t* mode, uint8_t* access, size_t* accessSize) {
  // The system's form: a version (2), then entries of a tag, permissions (16 bits each) and an id (32
  // bits), little-endian. The masking is the system's for a file created under a default ACL.
  constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
  *accessSize = 0;
  if (size < 4 || (size - 4) % 8 != 0 || acl[0] != 2 || acl[1] || acl[2] || acl[3]) return false;
  std::memcpy(access, acl, size);
  uint32_t m = *mode & 0777;
  bool equivalent = true, userObj = false, other = false;
  uint8_t *groupObj = nullptr, *mask = nullptr;
  for (size_t at = 4; at < size; at += 8) {
    uint8_t* entry = access + at;
    const uint16_t tag = static_cast<uint16_t>(entry[0] | entry[1] << 8);
    uint8_t& perm = entry[2];
    if (perm > 7 || entry[3]) return false;
    switch (tag) {
      case kUserObj:
        perm &= (m >> 6) & 7;
        m &= (uint32_t{perm} << 6) | ~0700u;
        userObj = true;
        break;
      case kUser:
      case kGroup:
        equivalent = false;
        break;
      case kGroupObj:
        groupObj = entry;
        break;
      case kOther:
        perm &= m & 7;
        m &= perm | ~07u;
        other = true;
        break;
      case kMask:
        mask = entry;
        equivalent = false;
        break;
      default:
        return false;
    }
  }
  if (!userObj || !groupObj || !other || (!equivalent && !mask)) return false;
  uint8_t& group = mask ? mask[2] : groupObj[2];
  group &= (m >> 3) & 7;
  m &= (uint32_t{group} << 3) | ~070u;
  *mode = (*mode & ~0777u) | (m & 0777);
  if (!equivalent) *accessSize = size;
  return true;
}

HRESULT FileCommitOver(FileHandle made, const char16_t* from, const char16_t* to) {
  const int fd = Fd(made);
  if (made == kNoFile) return E_INVALIDARG;
  char a[PATH_MAX], b[PATH_MAX];
  if (!from || !to || !NameToBytes(from, a, sizeof a) || !NameToBytes(to, b, sizeof b)) {
    MappedFileClose(made, nullptr, false);
    return !from || !to ? E_INVALIDARG : NameTooLong();
  }
  // A file made without a name gets one only once it is complete, just before the rename.
  const bool nameless = a[0] == 0;
  bool namedHere = false;
  HRESULT hr = S_OK;
  struct stat old, now, named;
  // The name must still lead to the file this save made, known by its handle rather than by the owner
  // the file system reports (network and user-space file systems may show every file under another): a
  // file swapped in under it by someone who can write to the folder, or a second name given to it, would
  // take the target's place.
  if (fstat(fd, &now) != 0 || (!nameless && lstat(a, &named) != 0)) hr = ErrnoStatus();
  else if (!nameless && !FileCommitAccepts(FactsOf(now), FactsOf(named))) hr = kAccessDenied;
  if (SUCCEEDED(hr) && lstat(b, &old) == 0 && S_ISREG(old.st_mode)) {
    // A file nobody may write is read-only, as the attribute of that name makes it on Windows, where
    // the system refuses to replace it; so is it here, whoever saves.
    hr = (old.st_mode & 0222) == 0 ? kAccessDenied : KeepAccess(fd, b, old);
  } else if (SUCCEEDED(hr) && !nameless) {
    // A file without a name was made as a new file there is; one with a name was made private.
    hr = GiveNewFileAccess(fd, b);
  }
  if (SUCCEEDED(hr) && fsync(fd) != 0) hr = ErrnoStatus();
  if (SUCCEEDED(hr)) RemoveAbandonedCommitFiles(b);
  bool inPlace = false;
  if (SUCCEEDED(hr) && nameless) {
    // Where no name is, the file takes the target's name at once: no other name is ever seen.
    inPlace = LinkNameless(fd, b);
    if (!inPlace && errno != EEXIST) hr = ErrnoStatus();
    if (SUCCEEDED(hr) && !inPlace) {
      hr = PassingNameFor(fd, b, a);
      namedHere = SUCCEEDED(hr);
      if (namedHere && fstat(fd, &now) != 0) hr = ErrnoStatus();
    }
  }
  // Checked again just before the rename: the owner and mode went to this file only, and the name is
  // taken over only while it still leads to it.
  if (SUCCEEDED(hr) && !inPlace && (lstat(a, &named) != 0 || !FileCommitAccepts(FactsOf(now), FactsOf(named))))
    hr = kAccessDenied;
  if (SUCCEEDED(hr) && !inPlace && rename(a, b) != 0) hr = ErrnoStatus();
  // A name given here goes with a failure, while it still leads to this file.
  if (FAILED(hr) && namedHere && lstat(a, &named) == 0 && named.st_dev == now.st_dev && named.st_ino == now.st_ino)
    unlink(a);
  // Closed through the mappings' seam: the regions its views lay in go with it.
  MappedFileClose(made, nullptr, false);
  if (SUCCEEDED(hr)) hr = SyncFolderOf(b);
  return hr;
}

// ---- saving into a file that is not replaced

HRESULT FileOpenSaveStream(const char16_t* path, FileHandle* stream) {
  *stream = kNoFile;
  char p[PATH_MAX];
  if (!path) return E_INVALIDARG;
  if (!NameToBytes(path, p, sizeof p)) return NameTooLong();
  struct stat st;
  if (lstat(p, &st) != 0) return errno == ENOENT ? S_FALSE : ErrnoStatus();
  if (S_ISREG(st.st_mode)) return (st.st_mode & 0222) == 0 ? kAccessDenied : S_FALSE;
  // A socket is no file to write: the system's open answers it so.
  if (S_ISSOCK(st.st_mode)) return static_cast<HRESULT>(0x83FF0000u | ENXIO);
  // A block device holds a file system, not a file.
  if (S_ISBLK(st.st_mode)) return kAccessDenied;
  // Folders and links: the commit answers them as before.
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return S_FALSE;
  char folder[PATH_MAX];
  FolderText(p, folder);
  if (!MayUseInFolder(folder, st)) return kAccessDenied;
  // Written into, never truncated or replaced. The open does not wait for a reader that may never come.
  int fd;
  do {
    fd = open(p, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENXIO && S_ISFIFO(st.st_mode) ? kFileNoReader : ErrnoStatus();
  struct stat opened;
  if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    // Another file took the name meanwhile: nothing is written into it.
    close(fd);
    return kAccessDenied;
  }
  // The writes wait for the reader as any writer's do.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const HRESULT failure = ErrnoStatus();
    close(fd);
    return failure;
  }
  *stream = fd;
  return S_OK;
}

HRESULT FileWrite(FileHandle file, const void* buffer, uint32_t count, uint32_t* written) {
  *written = 0;
  // A reader that leaves raises SIGPIPE, which ends the process unless the host says otherwise: held on
  // this thread for the write, and one the write raised is taken back, so that only the status tells.
  sigset_t held, previous, pending;
  sigemptyset(&held);
  sigaddset(&held, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &held, &previous);
  // One that was pending before is someone else's.
  const bool pendingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
  HRESULT hr = S_OK;
  while (*written < count) {
    const ssize_t n = write(Fd(file), static_cast<const char*>(buffer) + *written, count - *written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      if (!pendingBefore) {
        const timespec none{};
        while (sigtimedwait(&held, nullptr, &none) < 0 && errno == EINTR) {
        }
      }
      hr = kFileReaderLeft;
      break;
    }
    if (n <= 0) {
      hr = ErrnoStatus();
      break;
    }
    *written += static_cast<uint32_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return hr;
}

// ---- files of the user's own

HRESULT FsPrivateFolder(const char16_t* folder, char16_t* out, uint32_t room) {
  char f[PATH_MAX];
  if (!folder || !NameToBytes(folder, f, sizeof f - 32)) return E_INVALIDARG;
  const uid_t me = geteuid();
  struct stat st;
  if (stat(f[0] ? f : ".", &st) != 0) return ErrnoStatus();
  if (S_ISDIR(st.st_mode) && st.st_uid == me && (st.st_mode & 022) == 0)
    return NameFromBytes(f, out, room) == UINT32_MAX ? E_INVALIDARG : S_OK;
  // A folder others can write to (the shared temporary folder): a sub-folder of the user's own.
  size_t n = std::strlen(f);
  if (n > 0 && f[n - 1] != '/') f[n++] = '/';
  n += static_cast<size_t>(std::snprintf(f + n, sizeof f - n, "qk-%u", static_cast<unsigned>(me)));
  if (mkdir(f, 0700) != 0 && errno != EEXIST) return ErrnoStatus();
  // Not followed: a link planted under that name is refused.
  if (lstat(f, &st) != 0) return ErrnoStatus();
  if (!S_ISDIR(st.st_mode) || st.st_uid != me || (st.st_mode & 077) != 0) return kAccessDenied;
  f[n++] = '/';
  f[n] = 0;
  return NameFromBytes(f, out, room) == UINT32_MAX ? E_INVALIDARG : S_OK;
}

}  // namespace qk::platform
