// Paths, URLs and shell functions over QKString. An out string is always emptied first. Unless a status
// code is named, each answers true on success.
#pragma once

#include <cstdint>

#include "platform/ComStatus.h"
#include "qkcrt/QKString.h"

namespace qk {

// What a look-up tells about one file, folder, drive or share (the fields the system's find data has).
struct QKFindData {
  uint32_t attributes = 0;
  uint64_t size = 0;
  uint64_t lastWriteTime = 0;  // 100-nanosecond units since 1601-01-01 UTC
  char16_t name[260] = {};
};

// Results of ClassifyPathOrUrl.
enum : int {
  kPathOrUrlNone = 0,      // empty, or not usable
  kPathOrUrlText = 1,      // other text (no scheme)
  kPathOrUrlFile = 3,      // a file location: drive path, share or file URL
  kPathOrUrlRelative = 5,  // a relative path
  kPathOrUrlUrl = 9,       // a URL with a scheme
};

// EscapeUrl flags.
enum : uint32_t {
  kEscapeUrlBrowserMode = 0x1,  // the part from the first '#' or '?' on is left as it is
  kEscapeUrlSpacesOnly = 0x2,   // only blanks are escaped
  kEscapeUrlPercent = 0x4,      // '%' is escaped too
};

// ---- Text functions (the same on every platform) ----

// The path up to and including its last '\' or '/' (a path ending in one is copied whole); false when
// that is empty.
bool GetFolderPart(const char16_t* path, int length, QKString& out);
// The part after the last '/', ':' or '\' (the first character is never a separator); without the
// extension it ends before its last '.' (a '.' as its first character does not count).
bool GetFileNamePart(const char16_t* path, QKString& out, bool withExtension, int length = -1);
// Every line feed, '"', '*', '/', ':', '<', '>', '?', '\', '|' and other character below 32 becomes the
// replacement (a blank when that is below 32); "\r\n" becomes one replacement. With stripFolder only
// the file-name part is kept.
bool SanitizeFileName(const char16_t* name, QKString& out, bool stripFolder, char16_t replacement);
// False for a double quote, '*', '<', '>' or '|'; a ':' must be followed by the end, '\' or '/'; a '?'
// only as the third character, followed by '\' or '/' (the long-path prefix).
bool IsValidPathSyntax(const char16_t* path);
// The index of a lower-case scheme in the table of known schemes, or -1.
int FindScheme(const char16_t* scheme, int length);
// Number of rows of the scheme table and row i (for checks).
int SchemeTableSize();
const char16_t* SchemeTableRow(int i);
// 0, 1, 3, 5 or 9 (see the enum above); for 9 the scheme as written goes to scheme.
int ClassifyPathOrUrl(const char16_t* text, QKString& scheme);
// Whether the text names a file location (see the implementation); checkExists asks the file system.
bool IsFileLocation(const char16_t* text, QKString& path, int* exists, QKFindData* findData, bool checkExists);
// Percent-escapes a URL for a browser (UTF-8 bytes of non-ASCII characters; see the flags). False, with
// the URL unchanged in out, when it cannot be escaped.
bool EscapeUrl(const char16_t* url, QKString& out, uint32_t flags);
// The command-line form of one argument (quoted); false for a text that cannot be passed safely.
bool QuoteArgument(const char16_t* text, QKString& out);
// The long-path form used by GetFileInfo for a path of 248 characters or more (unchanged otherwise).
bool MakeLongPath(const char16_t* path, int length, QKString& out);

// ---- File-system and shell functions ----

bool CombinePath(const char16_t* file, const char16_t* folder, QKString& out);
bool GetCurrentFolder(QKString& out);
bool GetModulePath(void* module, QKString& out);
bool GetExecutableFolder(QKString& out);
bool GetKnownFolder(const GUID& folderId, uint32_t flags, void* token, QKString& out);
bool GetTempFolder(QKString& out);
// The temporary folder for a process at low integrity or not (GetTempFolder decides once which applies).
bool GetTempFolderAt(bool lowIntegrity, QKString& out);
bool GetAssociatedExecutable(const char16_t* association, QKString& out);
// True when the file, folder, drive or share exists; findData (may be null) gets what is known of it.
bool GetFileInfo(const char16_t* path, QKFindData* findData);
// Opens a URL, a path or an e-mail address (an address gets "mailto:" in front) with the shell.
bool OpenUrl(const char16_t* text, bool viaIexplore);
// Opens a folder window with the items selected; a URL folder (other than ftp) is opened as a URL.
HRESULT ShowInFolder(const char16_t* folder, const QKStringPtrArray& items, bool itemsRelative);
// The folder ShowInFolder shows: the text without surrounding blanks, or for absolute items and no
// folder the first item's folder part (empty when there is none). False when memory ran out.
bool ShowInFolderTarget(const char16_t* folder, const QKStringPtrArray& items, bool itemsRelative, QKString& out);

// What a caller from outside (a script) may have the shell open: an http, https or ftp URL with a host;
// a mailto URL or an e-mail address; an absolute drive path, or a file URL of one, that names a document
// or a folder. A document is a name of a type on a short list of what the system opens for reading
// (kOpenableDocumentExtensions: PDF and form data, text, web pages, pictures, office files without
// macros, sound and video), unless the system's PATHEXT names that type as a program's. Any other path
// must name a folder: one without a type that ends with a separator, or one isFolder says is a folder.
// Refused: UNC, device and relative paths, every other scheme, control characters and blanks at either
// end.
enum class OpenTarget { kRefused, kWebUrl, kMail, kDocument, kFolder };
using FolderTest = bool (*)(const char16_t* path);
// pathExt as in PATHEXT (";"-separated extensions with their dots); null takes the system's default list.
OpenTarget ClassifyOpenTarget(const char16_t* text, const char16_t* pathExt, FolderTest isFolder);
// With the process's PATHEXT and the file system.
bool IsOpenableTarget(const char16_t* text);
// Deletes the folder's contents except the entries whose full path is in keepList, and the folder itself
// unless keepFolder. A link to a folder is removed as a link, never entered.
bool DeleteDirectoryTree(const char16_t* folder, bool keepFolder, const QKStringPtrArray* keepList);
// For tests: called by DeleteDirectoryTree with each entry's full path before the entry is entered or
// removed. Returns the hook before.
using DeleteTreeHook = void (*)(const char16_t* path);
DeleteTreeHook SetDeleteTreeHook(DeleteTreeHook hook);

// The shell requests of OpenUrl and ShowInFolder go through this seam (tests replace it).
class ShellSeam {
 public:
  virtual ~ShellSeam() = default;
  // Starts file (a document, URL or program) with the verb; argument, when given, reaches the started
  // program as exactly one argument.
  virtual bool Execute(const char16_t* verb, const char16_t* file, const char16_t* argument, bool noUi);
  virtual bool AssociatedExecutable(const char16_t* association, QKString& out);
  virtual HRESULT OpenFolderAndSelect(const char16_t* folder, const QKStringPtrArray& items);
  virtual void* BeginWaitCursor();
  virtual void EndWaitCursor(void* previous);
};
// Installs a seam (null: the system's); returns the one before.
ShellSeam* SetShellSeam(ShellSeam* seam);

}  // namespace qk
