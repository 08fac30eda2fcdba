// File-system and shell primitives of the runtime's path functions, over UTF-16 text. Windows: the
// system's calls. Linux: a small layer of our own with the same contracts (paths are UTF-8 on disk).
// Nothing here allocates; results go into the caller's buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ComStatus.h"

namespace qk::platform {

#ifdef _WIN32
constexpr char16_t kPathSeparator = u'\\';
#else
constexpr char16_t kPathSeparator = u'/';
#endif

constexpr uint32_t kFileAttrReadOnly = 0x1;
constexpr uint32_t kFileAttrHidden = 0x2;
constexpr uint32_t kFileAttrSystem = 0x4;
constexpr uint32_t kFileAttrDirectory = 0x10;
constexpr uint32_t kFileAttrArchive = 0x20;
constexpr uint32_t kFileAttrNormal = 0x80;
constexpr uint32_t kFileAttrReparsePoint = 0x400;
constexpr uint32_t kFileAttrCompressed = 0x800;
constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;

// What a look-up tells about one file, folder, drive or share.
struct FsEntry {
  uint32_t attributes = 0;
  uint64_t size = 0;
  uint64_t lastWriteTime = 0;  // 100-nanosecond units since 1601-01-01 UTC
  char16_t name[260] = {};
};

// GetFileAttributesW; kInvalidAttributes when the path does not exist.
uint32_t FsGetAttributes(const char16_t* path);
// FindFirstFileExW (basic information, name match) of one path; a link is reported, not followed.
bool FsFindFirst(const char16_t* path, FsEntry* entry);
// A server or share: SHGetFileInfoW attributes, with FindFirstFileW filling the entry when it can.
bool FsShareInfo(const char16_t* path, FsEntry* entry, bool wantEntry);

// One folder held open while its entries are listed, entered and removed through it, never through a
// path again: a folder swapped for a link during a walk of the tree is not followed ("." and ".." are
// listed as the system lists them). Links are reported with kFileAttrReparsePoint; a folder that is
// itself a link is not opened.
class FsDirectory {
 public:
  FsDirectory() = default;
  ~FsDirectory();
  FsDirectory(const FsDirectory&) = delete;
  FsDirectory& operator=(const FsDirectory&) = delete;
  bool Open(const char16_t* folder);
  // The sub-folder name of parent, opened through parent.
  bool OpenChild(const FsDirectory& parent, const char16_t* name);
  bool Next(FsEntry* entry);
  // Removes the entry name of this folder: a file, or a link (never what it points to).
  bool DeleteEntry(const char16_t* name);
  // Removes the empty sub-folder name, or a link to a folder (the link itself).
  bool RemoveFolderEntry(const char16_t* name);

 private:
  void* handle_ = nullptr;
#ifdef _WIN32
  bool restart_ = true;
  uint32_t offset_ = 0;
  uint32_t filled_ = 0;
  alignas(8) unsigned char buffer_[640];  // room for one entry with the longest name
#endif
};

bool FsDeleteFile(const char16_t* path);
// Removes an empty folder, or a link to a folder (the link itself, never its target).
bool FsRemoveDirectory(const char16_t* path);
// GetCurrentDirectoryW: with room, the characters written; else the room needed with the terminator.
uint32_t FsCurrentDirectory(char16_t* out, uint32_t room);
// GetModuleFileNameW: characters written; room when the name was cut; 0 on failure (null: the executable).
uint32_t FsModuleFileName(void* module, char16_t* out, uint32_t room);
// PathCanonicalizeW into 260 characters.
bool FsCanonicalize(const char16_t* path, char16_t* out260);
// PathCombineW (folder, file) into 260 characters.
bool FsCombine(const char16_t* folder, const char16_t* file, char16_t* out260);
// PathIsRelativeW: false for a path that starts with '\' or has ':' as its second character.
bool FsPathIsRelative(const char16_t* path);
// UrlIsW (URLIS_FILEURL): the text starts with "file:".
bool FsIsFileUrl(const char16_t* text);
// PathCreateFromUrlW; false when the URL is not a usable file URL or does not fit.
bool FsPathFromUrl(const char16_t* url, char16_t* out, uint32_t room);
// GetTempPathW: characters written (with the trailing separator), 0 on failure.
uint32_t FsTempPath(char16_t* out, uint32_t room);
// Whether the process token is at low integrity (mandatory label level at most 0x1000).
bool FsIsLowIntegrity();

// SHGetKnownFolderPath of the already loaded "shell32.dll": characters written, or -1 (module, function
// or call failed, or no room). Linux: -1.
int ShellKnownFolder(const GUID& id, uint32_t flags, void* token, char16_t* out, uint32_t room);
// FOLDERID_LocalAppDataLow.
const GUID& ShellLocalAppDataLowId();
// SHGetFolderPathW (CSIDL_LOCAL_APPDATA) into 260 characters.
bool ShellLocalAppData(char16_t* out260);
// AssocQueryStringW (ASSOCSTR_EXECUTABLE, verb "open"); characters written, 0 when none.
uint32_t ShellAssociatedExecutable(const char16_t* association, char16_t* out, uint32_t room);
// ShellExecuteExW with SW_SHOWNORMAL: verb, file and one argument (null for none), passed to the
// started program as exactly one argument. Linux: the desktop's opener with the file as its argument.
bool ShellRun(const char16_t* verb, const char16_t* file, const char16_t* argument, bool noUi);
// Whether a text can be handed to another program as one quoted argument (no quotes, no control
// characters).
bool ShellArgumentAcceptable(const char16_t* argument);
// Builds the command-line form of one argument: in quotes, backslashes before the closing quote doubled.
// Returns the characters needed with the terminator (written only when they fit room).
uint32_t ShellQuoteArgument(const char16_t* argument, char16_t* out, uint32_t room);
// SHOpenFolderAndSelectItems of the already loaded "shell32.dll" on folder with the items (full paths);
// items that cannot be resolved are left out. E_INVALIDARG when shell32 is not loaded; when the function
// is missing, the folder is explored and 0 returned. Linux: opens the folder with the desktop's opener.
HRESULT ShellOpenFolderAndSelect(const char16_t* folder, const char16_t* const* items, uint32_t count);
// The wait cursor while a shell request runs.
void* ShellBeginWaitCursor();
void ShellEndWaitCursor(void* previous);

// ---- files read and written through a handle (the IO library's file streams). Failures come back as
// 0x83FF0000 | the system's error code; a call that left no code gives kFileOsFailed.
inline constexpr HRESULT kFileOsFailed = static_cast<HRESULT>(0xC202000Fu);
using FileHandle = intptr_t;
inline constexpr FileHandle kNoFile = -1;

// Creates a new temporary file in folder (which ends with a separator), named prefix (three characters
// used) + a unique part (TempUniquePart: random, so that no one can take every name) + ".tmp", for reading
// and writing, sharing reads: exclusively, never through a
// link or over an existing name, readable and writable by the user only (Linux: mode 0600). The file is
// reached through *file alone: nothing opens it by name again. With deleteOnClose it goes with the handle
// (Windows: FILE_FLAG_DELETE_ON_CLOSE), and on Linux it has no name at all, so that no crash leaves it
// behind; out is then empty there. Otherwise out holds its name and it stays until deleted. out has room
// characters with the terminator: folder's length + kTempNameExtra always do. A folder too long for the
// system fails as the system's open does (Linux: 0x83FF0024, name too long).
HRESULT FileCreateTempFile(const char16_t* folder, const char16_t* prefix, bool deleteOnClose, char16_t* out,
                           uint32_t room, FileHandle* file);
inline constexpr uint32_t kTempNameExtra = 32;
// A file that FileCommitOver is to put in a target's place, made as FileCreateTempFile makes one kept
// after its close. Linux: without a name where the folder's file system allows that (out is then empty),
// so that a process ended before the commit leaves nothing behind; the commit names it. Such a file is
// made as a file created there with mode 0666 is (the umask or the folder's default ACL decide): nobody
// can open a file without a name. Elsewhere it has a name of the commit kind (TempNameIs) and is locked
// (flock) by its handle until it closes, so that a later commit can tell it from any other file once its
// maker has ended.
HRESULT FileCreateCommitFile(const char16_t* folder, const char16_t* prefix, char16_t* out, uint32_t room,
                             FileHandle* file);
// Reads or writes at an absolute offset; the counts report what was moved.
HRESULT FileReadAt(FileHandle file, int64_t offset, void* buffer, uint32_t count, uint32_t* read);
HRESULT FileWriteAt(FileHandle file, int64_t offset, const void* buffer, uint32_t count, uint32_t* written);
// Copies count bytes from one file into another at absolute offsets inside the system, without passing
// them through the process; *copied reports what was moved (a failure after some bytes keeps them).
// S_FALSE, with nothing moved, when the system does not copy between these files: the caller copies
// them itself. Linux: copy_file_range (the file system may share the blocks). Windows: always S_FALSE.
HRESULT FileCopyRange(FileHandle from, int64_t fromOffset, FileHandle to, int64_t toOffset, int64_t count,
                      int64_t* copied);
// Sets the file's length on disk.
HRESULT FileSetLength(FileHandle file, int64_t length);
// Closes the handle.
void FileClose(FileHandle file);
// DeleteFileW: 0, or the system's failure (E_INVALIDARG for a null path).
HRESULT FileDelete(const char16_t* path);
// ---- saving a file over another
// The file a save to path writes: path with its symbolic links followed to the file they name (a link
// that leads nowhere names the file it would lead to). A link in a sticky folder that anyone can write to
// is followed only when it is the user's own or the folder owner's, as the system's rule for such folders
// has it, whether or not the system enforces that rule; another one fails with 0x83FF0005 (access
// denied). Windows: path itself. E_INVALIDARG when it does not fit room (with the terminator); Linux:
// 0x83FF0024 (name too long) when it grows longer than the system takes, and 0x83FF0028 (too many levels
// of links, as the system answers) when the links go round.
HRESULT FileSaveTarget(const char16_t* path, char16_t* out, uint32_t room);
// Puts from, a finished file in to's folder, in to's place for good. made is the handle that created from
// (FileCreateTempFile, FileCreateCommitFile), still open; the call closes it in every case. A plain file
// that nobody may write (Windows: read-only) is not replaced: 0x83FF0005 (access denied). Linux: an
// empty from is a file made without a name, which gets one only once its data are on the disk: to itself
// when nothing is there, else a passing name in to's folder (prefix "wo") for the rename, which goes on
// failure. A passing name is of the passing kind (TempNameIs) and locked (flock) by the handle from before
// it is given until the handle closes; the commit first removes from to's folder what commits of ended
// processes left: plain files of the user's with one name, whose name is of the passing kind, or of the
// commit kind and unchanged for two seconds, locked by nobody. Nothing else is touched. Linux: from takes
// the mode, the extended attributes (its ACL with them) and (where the system allows) the owner and group
// of the file it replaces, less the set-user-ID bit when the owner could not be kept and the set-group-ID
// bit when the group could not; an attribute that cannot be kept fails the commit with the system's
// answer, and a group that cannot be kept fails it with 0x83FF0005 when the group's rights exceed
// everyone's (they would go to the saver's group). A new file gets what a file created there with mode
// 0666 gets. All of that goes through made, so it reaches no other file; its data reach the disk before the
// rename and the folder's entry after it. A name that no longer leads to made's file with one name (a file
// swapped in for it, or a second name given to it) is refused with 0x83FF0005; the owner the file system
// reports does not count, as network and user-space file systems may show the user's files under another.
// Windows: the data are flushed through made, which is then closed (the system replaces closed files
// only); ReplaceFileW when to exists (it keeps the replaced file's attributes and security), with those
// attributes set on from first; otherwise, and when the target is held open, MoveFileExW (an open target
// with deletion shared is renamed aside first). 0 or the system's failure; from stays on failure.
HRESULT FileCommitOver(FileHandle made, const char16_t* from, const char16_t* to);

// How a save reaches path (as FileSaveTarget gives it). S_FALSE: no file or a plain file is there (or
// what the commit answers itself: a folder, a link), and a new file is to take its place. S_OK: a file
// that is written into rather than replaced (a FIFO or a character device; Windows: what is no disk
// file, such as NUL, CON or a pipe), opened for writing in *stream, where the save's bytes go in order
// (FileWrite); it stays what it is. The open never waits: a FIFO nobody reads fails with kFileNoReader.
// Refused: a plain file that nobody may write (0x83FF0005, access denied: FileCommitOver would refuse it);
// Linux: a socket (0x83FF0006, as the system's open answers: no such device), a block device (0x83FF0005:
// it holds a file system, not a file), and in a sticky folder that anyone can write to, a FIFO or device
// that is neither the user's nor the folder owner's (0x83FF0005: another user put it under the name the
// user saves to, to read the document or to hold the save), as FileSaveTarget has it for links.
HRESULT FileOpenSaveStream(const char16_t* path, FileHandle* stream);
// A FIFO that nobody reads (Windows: ERROR_PIPE_NOT_CONNECTED, no process at the other end).
inline constexpr HRESULT kFileNoReader = static_cast<HRESULT>(0x83FF00E9u);
// The reader of a FIFO or pipe left before everything was written (Windows: ERROR_NO_DATA).
inline constexpr HRESULT kFileReaderLeft = static_cast<HRESULT>(0x83FF00E8u);
// Writes count bytes at the handle's own position (a pipe or a device); 0 or the system's failure,
// kFileReaderLeft when the reader left. Linux: the write raises no SIGPIPE in the process (the signal is
// held for the write on this thread and a pending one it raised taken back); handlers stay as they are.
HRESULT FileWrite(FileHandle file, const void* buffer, uint32_t count, uint32_t* written);

// What FileCommitOver weighs before it puts a file in place: the file made (through its handle) and what
// the name leads to now (not followed). Exposed for tests.
struct FileFacts {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t links = 0;
  uint32_t owner = 0;  // reported, never weighed: file systems may show the user's files under another
  bool plain = false;
};
// Whether the name's file is still the file made, a plain file with one name.
bool FileCommitAccepts(const FileFacts& made, const FileFacts& atName);

// The unique part of a temporary file's name: kTempUniqueDigits hexadecimal digits (capitals), 16 of
// random and 8 that check them with the prefix for the kind of file, so that a name of a kind is never
// one that another program or a person gave by chance. Exposed for tests.
enum class TempNameKind : uint8_t {
  kPlain = 'p',    // any other temporary file: never removed by anyone else
  kCommit = 'c',   // FileCreateCommitFile's file with a name: locked just after it is made
  kPassing = 's',  // FileCommitOver's passing name: locked before it is given
};
inline constexpr uint32_t kTempUniqueDigits = 24;
void TempUniquePart(const char* prefix, uint64_t random, TempNameKind kind, char (&out)[kTempUniqueDigits + 1]);
// Whether leaf (a name without its folder) is prefix (1 to 3 characters) + a unique part of kind + ".tmp".
bool TempNameIs(const char* leaf, TempNameKind kind);
#ifndef _WIN32
// What the system gives a file created with mode (its permission bits) in a folder whose default ACL is
// acl (the system's extended attribute form, size bytes): *mode's permission bits, and in access (room for
// size bytes) the ACL the file carries; *accessSize 0 when the mode says all. False for an ACL the system
// would not take. Exposed for tests.
bool FileAclForNewFile(const uint8_t* acl, size_t size, uint32_t* mode, uint8_t* access, size_t* accessSize);
#endif

// ---- files of the user's own
// A folder for files that other users must not plant or change: folder itself when only the user can
// write to it, else its sub-folder "qk-<user id>" (made owner-only when missing, refused when it is no
// folder of the user's own that only the user can write to). Windows: folder itself (the temporary folder
// is the user's). E_INVALIDARG when it does not fit room.
HRESULT FsPrivateFolder(const char16_t* folder, char16_t* out, uint32_t room);
// Opens path for reading and writing, sharing reads; created exclusively when missing. An existing file
// is opened only when it is a plain file of the user's own with one name, that only the user can read
// and write, and that no link leads to (else 0x83FF0005, access denied). One handle at a time: while
// another one (of this process or another) holds the file, 0x83FF0020 (sharing violation); Linux locks
// it with flock. Its size in *size.
HRESULT FileOpenPrivate(const char16_t* path, FileHandle* file, int64_t* size);

}  // namespace qk::platform
