#include "platform/FsOs.h"

#include <cstring>
#include <string>
#include <vector>

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <winternl.h>

#include "FsOsText.h"
#include "platform/Random.h"

namespace qk::platform {

namespace {
const wchar_t* W(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
wchar_t* W(char16_t* s) { return reinterpret_cast<wchar_t*>(s); }

void FromFindData(const WIN32_FIND_DATAW& fd, FsEntry* entry) {
  entry->attributes = fd.dwFileAttributes;
  entry->size = (uint64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
  entry->lastWriteTime = (uint64_t(fd.ftLastWriteTime.dwHighDateTime) << 32) | fd.ftLastWriteTime.dwLowDateTime;
  static_assert(sizeof(fd.cFileName) == sizeof(entry->name));
  std::memcpy(entry->name, fd.cFileName, sizeof(entry->name));
}
}  // namespace

uint32_t FsGetAttributes(const char16_t* path) { return GetFileAttributesW(W(path)); }

bool FsFindFirst(const char16_t* path, FsEntry* entry) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(W(path), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  if (entry) FromFindData(fd, entry);
  return true;
}

bool FsShareInfo(const char16_t* path, FsEntry* entry, bool wantEntry) {
  SHFILEINFOW info{};
  if (!SHGetFileInfoW(W(path), 0, &info, sizeof info, SHGFI_ATTRIBUTES)) return false;
  if (!wantEntry || entry == nullptr) return true;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(W(path), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    FindClose(h);
    FromFindData(fd, entry);
    return true;
  }
  *entry = FsEntry{};
  const DWORD a = info.dwAttributes;
  if (a & SFGAO_FOLDER) entry->attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (a & SFGAO_HIDDEN) entry->attributes |= FILE_ATTRIBUTE_HIDDEN;
  if (a & SFGAO_READONLY) entry->attributes |= FILE_ATTRIBUTE_READONLY;
  if (a & 0x1000) entry->attributes |= FILE_ATTRIBUTE_SYSTEM;
  if (a & SFGAO_COMPRESSED) entry->attributes |= FILE_ATTRIBUTE_COMPRESSED;
  const uint32_t n = Length(path);
  uint32_t start = n;
  while (start > 0 && path[start - 1] != u'\\' && path[start - 1] != u'/') --start;
  uint32_t len = n - start;
  if (len > 259) len = 259;
  std::memcpy(entry->name, path + start, size_t(len) * 2);
  entry->name[len] = 0;
  return true;
}

namespace {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A folder being walked is held without delete sharing: nobody can rename or remove it meanwhile.
constexpr ULONG kShareHeldFolder = FILE_SHARE_READ | FILE_SHARE_WRITE;

// A folder that is neither a link nor another reparse point, asked of the open handle itself.
bool IsRealFolder(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Opens name inside the open folder parent (the system's open relative to a handle); a link is opened
// as itself.
HANDLE OpenInFolder(HANDLE parent, const char16_t* name, ACCESS_MASK access, ULONG share, ULONG options) {
  const uint32_t n = Length(name);
  if (n == 0 || n > 32767) return nullptr;
  UNICODE_STRING text;
  text.Buffer = const_cast<PWSTR>(W(name));
  text.Length = static_cast<USHORT>(n * 2);
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK status;
  HANDLE h = nullptr;
  const NTSTATUS result =
      NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &status, nullptr, 0, share, FILE_OPEN,
                   options | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                   nullptr, 0);
  return result >= 0 ? h : nullptr;
}

// Marks the open file or folder for deletion; it goes when its last handle closes.
bool DeleteThroughHandle(HANDLE h) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  const bool ok = SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
  CloseHandle(h);
  return ok;
}

}  // namespace

FsDirectory::~FsDirectory() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

bool FsDirectory::Open(const char16_t* folder) {
  if (Length(folder) == 0) return false;
  HANDLE h = CreateFileW(W(folder), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareHeldFolder, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  if (!IsRealFolder(h)) {
    CloseHandle(h);
    return false;
  }
  handle_ = h;
  return true;
}

bool FsDirectory::OpenChild(const FsDirectory& parent, const char16_t* name) {
  if (parent.handle_ == nullptr) return false;
  HANDLE h = OpenInFolder(parent.handle_, name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareHeldFolder,
                          FILE_DIRECTORY_FILE);
  if (h == nullptr) return false;
  if (!IsRealFolder(h)) {
    CloseHandle(h);
    return false;
  }
  handle_ = h;
  return true;
}

bool FsDirectory::Next(FsEntry* entry) {
  if (handle_ == nullptr) return false;
  if (offset_ >= filled_) {
    const FILE_INFO_BY_HANDLE_CLASS kind = restart_ ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
    restart_ = false;
    if (!GetFileInformationByHandleEx(handle_, kind, buffer_, sizeof buffer_)) return false;
    offset_ = 0;
    filled_ = sizeof buffer_;
  }
  const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer_ + offset_);
  *entry = FsEntry{};
  entry->attributes = info->FileAttributes;
  entry->size = uint64_t(info->EndOfFile.QuadPart);
  entry->lastWriteTime = uint64_t(info->LastWriteTime.QuadPart);
  uint32_t len = info->FileNameLength / 2;
  if (len > 259) len = 259;
  std::memcpy(entry->name, info->FileName, size_t(len) * 2);
  entry->name[len] = 0;
  offset_ = info->NextEntryOffset ? offset_ + info->NextEntryOffset : filled_;
  return true;
}

bool FsDirectory::DeleteEntry(const char16_t* name) {
  if (handle_ == nullptr) return false;
  HANDLE h = OpenInFolder(handle_, name, DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_NON_DIRECTORY_FILE);
  return h != nullptr && DeleteThroughHandle(h);
}

bool FsDirectory::RemoveFolderEntry(const char16_t* name) {
  if (handle_ == nullptr) return false;
  HANDLE h = OpenInFolder(handle_, name, DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_DIRECTORY_FILE);
  return h != nullptr && DeleteThroughHandle(h);
}

bool FsDeleteFile(const char16_t* path) { return DeleteFileW(W(path)) != 0; }
bool FsRemoveDirectory(const char16_t* path) { return RemoveDirectoryW(W(path)) != 0; }

uint32_t FsCurrentDirectory(char16_t* out, uint32_t room) { return GetCurrentDirectoryW(room, W(out)); }

uint32_t FsModuleFileName(void* module, char16_t* out, uint32_t room) {
  return GetModuleFileNameW(static_cast<HMODULE>(module), W(out), room);
}

bool FsCanonicalize(const char16_t* path, char16_t* out260) { return PathCanonicalizeW(W(out260), W(path)) != 0; }

bool FsCombine(const char16_t* folder, const char16_t* file, char16_t* out260) {
  return PathCombineW(W(out260), W(folder), W(file)) != nullptr;
}

bool FsPathIsRelative(const char16_t* path) { return PathIsRelativeW(W(path)) != 0; }
bool FsIsFileUrl(const char16_t* text) { return UrlIsW(W(text), URLIS_FILEURL) != 0; }

bool FsPathFromUrl(const char16_t* url, char16_t* out, uint32_t room) {
  if (UrlHasControlCharacter(url)) return false;
  DWORD len = room;
  return SUCCEEDED(PathCreateFromUrlW(W(url), W(out), &len, 0));
}

uint32_t FsTempPath(char16_t* out, uint32_t room) { return GetTempPathW(room, W(out)); }

bool FsIsLowIntegrity() {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return false;
  bool low = false;
  DWORD size = 0;
  GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
  if (size >= sizeof(TOKEN_MANDATORY_LABEL) && size < 4096) {
    alignas(8) unsigned char data[4096];
    auto* label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(data);
    if (GetTokenInformation(token, TokenIntegrityLevel, label, size, &size)) {
      PSID sid = label->Label.Sid;
      const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
      static const BYTE kMandatory[6] = {0, 0, 0, 0, 0, 16};
      if (authority && std::memcmp(authority->Value, kMandatory, 6) == 0 && *GetSidSubAuthorityCount(sid) > 0)
        low = *GetSidSubAuthority(sid, 0) <= SECURITY_MANDATORY_LOW_RID;
    }
  }
  CloseHandle(token);
  return low;
}

int ShellKnownFolder(const GUID& id, uint32_t flags, void* token, char16_t* out, uint32_t room) {
  HMODULE shell = GetModuleHandleW(L"shell32.dll");
  if (shell == nullptr) return -1;
  using Fn = HRESULT(WINAPI*)(REFGUID, DWORD, HANDLE, PWSTR*);
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(shell, "SHGetKnownFolderPath")));
  if (fn == nullptr) return -1;
  PWSTR path = nullptr;
  const HRESULT hr = fn(id, flags, static_cast<HANDLE>(token), &path);
  int result = -1;
  if (SUCCEEDED(hr) && path != nullptr) {
    const uint32_t n = Length(reinterpret_cast<const char16_t*>(path));
    if (CopyText(reinterpret_cast<const char16_t*>(path), n, out, room)) result = static_cast<int>(n);
  }
  CoTaskMemFree(path);
  return result;
}

const GUID& ShellLocalAppDataLowId() {
  static const GUID id = {0xA520A1A4, 0x1780, 0x4FF6, {0xBD, 0x18, 0x16, 0x73, 0x43, 0xC5, 0xAF, 0x16}};
  return id;
}

bool ShellLocalAppData(char16_t* out260) {
  return SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, W(out260)));
}

uint32_t ShellAssociatedExecutable(const char16_t* association, char16_t* out, uint32_t room) {
  DWORD len = room;
  if (FAILED(AssocQueryStringW(0, ASSOCSTR_EXECUTABLE, W(association), L"open", W(out), &len))) return 0;
  return Length(out);
}

bool ShellRun(const char16_t* verb, const char16_t* file, const char16_t* argument, bool noUi) {
  wchar_t* parameters = nullptr;
  static thread_local wchar_t quoted[4096 + 8];
  if (argument != nullptr) {
    if (!ShellArgumentAcceptable(argument)) return false;
    const uint32_t needed = ShellQuoteArgument(argument, nullptr, 0);
    if (needed > sizeof quoted / sizeof quoted[0]) return false;
    ShellQuoteArgument(argument, reinterpret_cast<char16_t*>(quoted), needed);
    parameters = quoted;
  }
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = noUi ? SEE_MASK_FLAG_NO_UI : 0;
  info.lpVerb = W(verb);
  info.lpFile = W(file);
  info.lpParameters = parameters;
  info.nShow = SW_SHOWNORMAL;
  return ShellExecuteExW(&info) != 0;
}

HRESULT ShellOpenFolderAndSelect(const char16_t* folder, const char16_t* const* items, uint32_t count) {
  HMODULE shell = GetModuleHandleW(L"shell32.dll");
  if (shell == nullptr) return E_INVALIDARG;
  using Fn = HRESULT(WINAPI*)(PCIDLIST_ABSOLUTE, UINT, PCUITEMID_CHILD_ARRAY, DWORD);
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(shell, "SHOpenFolderAndSelectItems")));
  if (fn == nullptr) {
    ShellExecuteW(nullptr, L"explore", W(folder), nullptr, nullptr, SW_SHOWNORMAL);
    return S_OK;
  }
  IMalloc* shellMalloc = nullptr;
  if (FAILED(SHGetMalloc(&shellMalloc))) return E_FAIL;
  PIDLIST_ABSOLUTE folderList = nullptr;
  HRESULT hr = SHILCreateFromPath(W(folder), &folderList, nullptr);
  if (FAILED(hr)) {
    shellMalloc->Release();
    return hr;
  }
  auto** lists = static_cast<PIDLIST_ABSOLUTE*>(CoTaskMemAlloc(sizeof(PIDLIST_ABSOLUTE) * (count ? count : 1)));
  if (lists == nullptr) {
    shellMalloc->Free(folderList);
    shellMalloc->Release();
    return E_OUTOFMEMORY;
  }
  UINT resolved = 0;
  for (uint32_t i = 0; i < count; ++i) {
    PIDLIST_ABSOLUTE item = nullptr;
    if (SUCCEEDED(SHILCreateFromPath(W(items[i]), &item, nullptr)) && item != nullptr) lists[resolved++] = item;
  }
  hr = fn(folderList, resolved, (PCUITEMID_CHILD_ARRAY)lists, 0);
  for (UINT i = 0; i < resolved; ++i) shellMalloc->Free(lists[i]);
  CoTaskMemFree(lists);
  shellMalloc->Free(folderList);
  shellMalloc->Release();
  return hr;
}

void* ShellBeginWaitCursor() { return SetCursor(LoadCursorW(nullptr, IDC_WAIT)); }
void ShellEndWaitCursor(void* previous) { SetCursor(static_cast<HCURSOR>(previous)); }

// ---- files through a handle

namespace {
HRESULT LastErrorStatus() {
  const DWORD e = GetLastError();
  return e ? static_cast<HRESULT>(0x83FF0000u | (e & 0xFFFFu)) : kFileOsFailed;
}
HANDLE H(FileHandle file) { return reinterpret_cast<HANDLE>(file); }
}  // namespace

namespace {
// The form of a path the system takes beyond MAX_PATH: a full drive or UNC path gets the "\\?\" prefix
// (with backslashes only, as the prefix turns off the system's own clean-up); shorter, relative and
// prefixed paths stay as they are.
std::wstring LongForm(const char16_t* path) {
  std::wstring p = W(path);
  const auto slash = [&](size_t i) { return i < p.size() && (p[i] == L'\\' || p[i] == L'/'); };
  const bool prefixed = p.rfind(L"\\\\?\\", 0) == 0;
  const bool unc = slash(0) && slash(1);
  const bool drive = p.size() >= 3 && p[1] == L':' && slash(2);
  if (p.size() < MAX_PATH - 12 || prefixed || !(unc || drive)) return p;
  for (wchar_t& c : p)
    if (c == L'/') c = L'\\';
  return unc ? L"\\\\?\\UNC" + p.substr(1) : L"\\\\?\\" + p;
}
}  // namespace

HRESULT FileCreateTempFile(const char16_t* folder, const char16_t* prefix, bool deleteOnClose, char16_t* out,
                           uint32_t room, FileHandle* file) {
  *file = kNoFile;
  if (!folder || !out || room == 0) return E_INVALIDARG;
  out[0] = 0;
  wchar_t pre[4] = {};
  for (int i = 0; i < 3 && prefix && prefix[i]; ++i) pre[i] = static_cast<wchar_t>(prefix[i]);
  const DWORD flags = FILE_ATTRIBUTE_TEMPORARY | (deleteOnClose ? FILE_FLAG_DELETE_ON_CLOSE : 0);
  // A random unique part, so that nobody can take every name; the file is made once, here, and stays
  // open: its name is never opened again.
  char three[4] = {};
  for (int i = 0; i < 3 && pre[i]; ++i) three[i] = pre[i] < 0x80 ? static_cast<char>(pre[i]) : '_';
  for (int attempt = 0; attempt < 64; ++attempt) {
    uint64_t random = 0;
    if (!SecureRandomBytes(&random, sizeof random)) return kFileOsFailed;
    char unique[kTempUniqueDigits + 1];
    TempUniquePart(three, random, TempNameKind::kPlain, unique);
    std::wstring path = W(folder);
    path += pre;
    for (const char c : unique) {
      if (c) path += static_cast<wchar_t>(c);
    }
    path += L".tmp";
    if (path.size() >= room) return E_INVALIDARG;
    HANDLE h = CreateFileW(LongForm(reinterpret_cast<const char16_t*>(path.c_str())).c_str(),
                           GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      return LastErrorStatus();
    }
    std::memcpy(out, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    *file = reinterpret_cast<FileHandle>(h);
    return S_OK;
  }
  return static_cast<HRESULT>(0x83FF0050u);  // ERROR_FILE_EXISTS
}

HRESULT FileCreateCommitFile(const char16_t* folder, const char16_t* prefix, char16_t* out, uint32_t room,
                             FileHandle* file) {
  return FileCreateTempFile(folder, prefix, false, out, room, file);
}

namespace {
// Hands out an opened handle with the file's size; a failed open or size query comes back as its status.
HRESULT AdoptWithSize(HANDLE h, FileHandle* file, int64_t* size) {
  if (h == INVALID_HANDLE_VALUE) return LastErrorStatus();
  LARGE_INTEGER n;
  if (!GetFileSizeEx(h, &n)) {
    const HRESULT failure = LastErrorStatus();
    CloseHandle(h);
    return failure;
  }
  *file = reinterpret_cast<FileHandle>(h);
  *size = n.QuadPart;
  return S_OK;
}
}  // namespace

HRESULT FileOpenPrivate(const char16_t* path, FileHandle* file, int64_t* size) {
  *file = kNoFile;
  HANDLE h = CreateFileW(W(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_TEMPORARY, nullptr);
  return AdoptWithSize(h, file, size);
}

HRESULT FileReadAt(FileHandle file, int64_t offset, void* buffer, uint32_t count, uint32_t* read) {
  *read = 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(uint64_t(offset) >> 32);
  DWORD n = 0;
  if (!ReadFile(H(file), buffer, count, &n, &at) && GetLastError() != ERROR_HANDLE_EOF) return LastErrorStatus();
  *read = n;
  return S_OK;
}

HRESULT FileWriteAt(FileHandle file, int64_t offset, const void* buffer, uint32_t count, uint32_t* written) {
  *written = 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(uint64_t(offset) >> 32);
  DWORD n = 0;
  if (!WriteFile(H(file), buffer, count, &n, &at)) return LastErrorStatus();
  *written = n;
  return n == count ? S_OK : kFileOsFailed;
}

HRESULT FileCopyRange(FileHandle, int64_t, FileHandle, int64_t, int64_t, int64_t* copied) {
  // Block sharing between ranges exists only on some server file systems: the caller copies.
  *copied = 0;
  return S_FALSE;
}

HRESULT FileSetLength(FileHandle file, int64_t length) {
  LARGE_INTEGER to;
  to.QuadPart = length;
  if (!SetFilePointerEx(H(file), to, nullptr, FILE_BEGIN) || !SetEndOfFile(H(file))) return LastErrorStatus();
  return S_OK;
}

void FileClose(FileHandle file) {
  if (file != kNoFile) CloseHandle(H(file));
}

HRESULT FileDelete(const char16_t* path) {
  if (!path) return E_INVALIDARG;
  return DeleteFileW(W(path)) ? S_OK : LastErrorStatus();
}


// ---- saving a file over another

HRESULT FileSaveTarget(const char16_t* path, char16_t* out, uint32_t room) {
  if (!path) return E_INVALIDARG;
  const size_t n = std::char_traits<char16_t>::length(path);
  if (n + 1 > room) return E_INVALIDARG;
  std::memcpy(out, path, (n + 1) * sizeof(char16_t));
  return S_OK;
}

namespace {

// MoveFileExW over an existing file; a target that is open with deletion shared is renamed aside
// first and removed once its last handle closes; retried for a while when another process holds it.
HRESULT FileReplace(const std::wstring& from, const std::wstring& to) {
  // A virus scanner or indexer may hold the target for a moment.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return S_OK;
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED && GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES) {
      // A file that is open (a document reading it, with deletion shared) cannot be replaced, but it
      // can be renamed: it moves aside, the new file takes its name, and the old one goes once closed.
      std::wstring side(to);
      side += L".qk-old-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(attempt);
      if (MoveFileExW(to.c_str(), side.c_str(), 0)) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
          DeleteFileW(side.c_str());
          return S_OK;
        }
        error = GetLastError();
        MoveFileExW(side.c_str(), to.c_str(), 0);
      }
    }
    if (attempt >= 9 || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) {
      SetLastError(error);
      return LastErrorStatus();
    }
    Sleep(50);
  }
}

}  // namespace

namespace {

// Gives to the DACL of from, protected from inheritance where from's is.
HRESULT CopyDacl(const std::wstring& from, const std::wstring& to) {
  DWORD size = 0;
  GetFileSecurityW(from.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  if (size == 0) return LastErrorStatus();
  std::vector<unsigned char> descriptor(size);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetFileSecurityW(from.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), size, &size) ||
      !GetSecurityDescriptorControl(descriptor.data(), &control, &revision))
    return LastErrorStatus();
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  return SetFileSecurityW(to.c_str(), what, descriptor.data()) ? S_OK : LastErrorStatus();
}

}  // namespace

HRESULT FileCommitOver(FileHandle made, const char16_t* from, const char16_t* to) {
  if (made == kNoFile) return E_INVALIDARG;
  // The data reach the disk before the file takes its place; the system replaces a closed file only.
  const BOOL flushed = FlushFileBuffers(H(made));
  const DWORD flushError = GetLastError();
  CloseHandle(H(made));
  if (!from || !to) return E_INVALIDARG;
  const std::wstring source = LongForm(from), target = LongForm(to);
  if (!flushed) {
    SetLastError(flushError);
    return LastErrorStatus();
  }
  // The file was made as a temporary one: it takes the attributes of the file it replaces, or plain ones.
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD old = GetFileAttributesW(target.c_str());
  const bool replacing = old != INVALID_FILE_ATTRIBUTES && !(old & FILE_ATTRIBUTE_DIRECTORY);
  const DWORD attributes = replacing ? old & kKept : 0;
  // The system refuses to replace a read-only file; renamed aside, it would be replaced all the same.
  if (replacing && (old & FILE_ATTRIBUTE_READONLY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return LastErrorStatus();
  }
  SetFileAttributesW(source.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
  if (!replacing) return FileReplace(source, target);
  // The replaced file's DACL goes to the new file before it takes the place: ReplaceFileW keeps it where it
  // can, but with ACL errors ignored (and not at all on some systems), and the folder's DACL that the new
  // file has may give more. One that cannot be read or given fails the save rather than widen access.
  if (HRESULT hr = CopyDacl(target, source); FAILED(hr)) return hr;
  // ReplaceFileW keeps the replaced file's security, creation time and attributes; a target another handle
  // keeps from being replaced so is moved aside as FileReplace does.
  if (ReplaceFileW(target.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                   nullptr))
    return S_OK;
  const DWORD error = GetLastError();
  if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
    SetLastError(error);
    return LastErrorStatus();
  }
  return FileReplace(source, target);
}

// ---- saving into a file that is not replaced

HRESULT FileOpenSaveStream(const char16_t* path, FileHandle* stream) {
  *stream = kNoFile;
  if (!path) return E_INVALIDARG;
  const std::wstring name = LongForm(path);
  // Asked with no access rights, whoever holds it open: what the name is (a folder opens too).
  HANDLE probe = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // Nothing there, or nothing that opens: the replace answers as it did.
  if (probe == INVALID_HANDLE_VALUE) return S_FALSE;
  const DWORD type = GetFileType(probe);
  CloseHandle(probe);
  if (type == FILE_TYPE_DISK) {
    const DWORD attributes = GetFileAttributesW(name.c_str());
    const bool readOnly = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                          (attributes & FILE_ATTRIBUTE_READONLY);
    return readOnly ? static_cast<HRESULT>(0x83FF0000u | ERROR_ACCESS_DENIED) : S_FALSE;
  }
  // A device (NUL, CON) or a pipe: written into, never replaced.
  HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastErrorStatus();
  *stream = reinterpret_cast<FileHandle>(h);
  return S_OK;
}

HRESULT FileWrite(FileHandle file, const void* buffer, uint32_t count, uint32_t* written) {
  *written = 0;
  while (*written < count) {
    DWORD n = 0;
    if (!WriteFile(H(file), static_cast<const char*>(buffer) + *written, count - *written, &n, nullptr))
      return LastErrorStatus();
    if (n == 0) return kFileOsFailed;
    *written += n;
  }
  return S_OK;
}

// ---- files of the user's own

HRESULT FsPrivateFolder(const char16_t* folder, char16_t* out, uint32_t room) { return FileSaveTarget(folder, out, room); }

}  // namespace qk::platform
