// Windows mappings: file-mapping sections over a file handle or the page file. The system refuses to
// cut a file below a mapped view, but a view's pages can still fail to come in (a network file whose
// server went away gives an in-page error; under Wine a file cut from outside gives an access
// violation): copies through views catch those faults for their own range and answer false.
#include "platform/MappingOs.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace qk::platform {
namespace {

HRESULT LastErrorStatus() {
  const DWORD e = GetLastError();
  return e ? static_cast<HRESULT>(0x83FF0000u | (e & 0xFFFFu)) : kFileOsFailed;
}

// The copy running on this thread, and the range of view memory whose faults it answers for.
struct FaultGuard {
  const uint8_t* low;
  const uint8_t* high;
  void* jump[5];  // __builtin_setjmp's buffer
};
// Volatile: only the exception handler reads it, so the compiler would otherwise drop the stores around
// the copy as dead.
thread_local FaultGuard* volatile tGuard = nullptr;

LONG CALLBACK OnFault(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  const DWORD code = record->ExceptionCode;
  if ((code != EXCEPTION_IN_PAGE_ERROR && code != EXCEPTION_ACCESS_VIOLATION) || record->NumberParameters < 2)
    return EXCEPTION_CONTINUE_SEARCH;
  FaultGuard* guard = tGuard;
  const auto* at = reinterpret_cast<const uint8_t*>(record->ExceptionInformation[1]);
  if (guard && at >= guard->low && at < guard->high) __builtin_longjmp(guard->jump, 1);
  return EXCEPTION_CONTINUE_SEARCH;
}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] { AddVectoredExceptionHandler(1, &OnFault); });
}

__attribute__((noinline)) bool GuardedCopy(void* to, const void* from, size_t count, const uint8_t* view) {
  if (count == 0) return true;
  InstallHandler();
  FaultGuard guard;
  guard.low = view;
  guard.high = view + count;
  FaultGuard* const outer = tGuard;
  if (__builtin_setjmp(guard.jump)) {
    tGuard = outer;
    return false;
  }
  tGuard = &guard;
  // Keeps the copy between the two stores: the compiler may not move memory accesses across the fences.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(to, from, count);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tGuard = outer;
  return true;
}

}  // namespace

HRESULT MappingCreate(FileHandle file, int64_t size, Mapping* mapping, bool writable) {
  *mapping = Mapping{};
  if (size <= 0) return E_INVALIDARG;
  HANDLE source = file == kNoFile ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(file);
  HANDLE section = CreateFileMappingW(source, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                                      static_cast<DWORD>(uint64_t(size) >> 32), static_cast<DWORD>(size), nullptr);
  if (!section) return LastErrorStatus();
  mapping->handle = reinterpret_cast<intptr_t>(section);
  mapping->size = size;
  mapping->ownsHandle = true;
  mapping->writable = writable;
  return S_OK;
}

namespace {

std::atomic<uint64_t> gMaps{0};
std::atomic<uint32_t> gRefused{0};

// Whether a refused view (MappingRefuseViews) takes this map.
bool Refused() {
  for (uint32_t left = gRefused.load(std::memory_order_relaxed); left > 0;)
    if (gRefused.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  return false;
}

}  // namespace

void MappingClose(Mapping* mapping) {
  if (mapping->ownsHandle && mapping->handle != -1) CloseHandle(reinterpret_cast<HANDLE>(mapping->handle));
  *mapping = Mapping{};
}

// Each view is mapped as it comes, of a file opened for reading too: kept mapped whole, its pages would
// count in the working set for as long as it stays open, and its size in address space (the streams map
// one whole view where their reads jump about a small file, FileStreams.cpp).
HRESULT MappingMapView(const Mapping& mapping, int64_t offset, size_t length, uint8_t** view) {
  *view = nullptr;
  if (mapping.handle == -1 || length == 0 || offset < 0) return E_INVALIDARG;
  if (Refused()) return static_cast<HRESULT>(0x83FF0000u | ERROR_NOT_ENOUGH_MEMORY);
  void* at = MapViewOfFile(reinterpret_cast<HANDLE>(mapping.handle), mapping.writable ? FILE_MAP_WRITE : FILE_MAP_READ,
                           static_cast<DWORD>(uint64_t(offset) >> 32), static_cast<DWORD>(offset), length);
  if (!at) return LastErrorStatus();
  gMaps.fetch_add(1, std::memory_order_relaxed);
  *view = static_cast<uint8_t*>(at);
  return S_OK;
}

uint64_t MappingSystemMaps() { return gMaps.load(std::memory_order_relaxed); }

void MappingRefuseViews(uint32_t count) { gRefused.store(count, std::memory_order_relaxed); }

// No view outlives its stream's use of it: there is no kept memory to reach.
uint32_t MappingPrefetch(const Mapping&, const int64_t*, uint32_t, int64_t) { return 0; }

void MappingUnmapView(uint8_t* view, size_t) {
  if (view) UnmapViewOfFile(view);
}

void MappingDropRegions(const Mapping&) {}

void MappingDiscardPages(const uint8_t* view, size_t length) {
  // Fails with ERROR_NOT_LOCKED on pages that were never locked, having trimmed them all the same.
  if (length > 0) VirtualUnlock(const_cast<uint8_t*>(view), length);
}

HRESULT MappingFlushView(uint8_t* view, size_t length) {
  return FlushViewOfFile(view, length) ? S_OK : LastErrorStatus();
}

uint32_t MappingGranularity() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwAllocationGranularity;
}

bool MappingCopyOut(void* to, const uint8_t* view, size_t count) { return GuardedCopy(to, view, count, view); }
bool MappingCopyIn(uint8_t* view, const void* from, size_t count) { return GuardedCopy(view, from, count, view); }

// ---- the files under the file streams' mappings

namespace {
const wchar_t* W(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
HANDLE H(FileHandle file) { return reinterpret_cast<HANDLE>(file); }
}  // namespace

HRESULT MappedFileOpen(const char16_t* path, uint32_t disposition, bool writable, uint32_t share, uint32_t flags,
                       FileHandle* file) {
  *file = kNoFile;
  if (!path) return E_INVALIDARG;
  HANDLE h = CreateFileW(W(path), writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, share, nullptr,
                         disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastErrorStatus();
  *file = reinterpret_cast<FileHandle>(h);
  return S_OK;
}

HRESULT MappedFileQuery(FileHandle file, int64_t* size, uint64_t* lastWriteTime) {
  FILETIME written;
  LARGE_INTEGER n;
  if (!GetFileTime(H(file), nullptr, nullptr, &written) || !GetFileSizeEx(H(file), &n)) return LastErrorStatus();
  *size = n.QuadPart;
  *lastWriteTime = (uint64_t(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  return S_OK;
}

HRESULT MappedFileSetSize(FileHandle file, int64_t size) {
  LARGE_INTEGER to;
  to.QuadPart = size;
  if (!SetFilePointerEx(H(file), to, nullptr, FILE_BEGIN) || !SetEndOfFile(H(file))) return LastErrorStatus();
  return S_OK;
}

HRESULT MappedFileFlush(FileHandle file) { return FlushFileBuffers(H(file)) ? S_OK : LastErrorStatus(); }

void MappedFileClose(FileHandle file, const char16_t*, bool) {
  if (file != kNoFile) CloseHandle(H(file));
}

HRESULT MappedFileId(FileHandle file, uint64_t* volume, uint8_t id[16]) {
  FILE_ID_INFO info;
  if (GetFileInformationByHandleEx(H(file), FileIdInfo, &info, sizeof info)) {
    *volume = info.VolumeSerialNumber;
    std::memcpy(id, info.FileId.Identifier, 16);
    return S_OK;
  }
  BY_HANDLE_FILE_INFORMATION basic;
  if (!GetFileInformationByHandle(H(file), &basic)) return LastErrorStatus();
  *volume = basic.dwVolumeSerialNumber;
  const DWORD words[4] = {basic.nFileIndexLow, basic.nFileIndexHigh, basic.nFileSizeLow, basic.nFileSizeHigh};
  std::memcpy(id, words, 16);
  return S_OK;
}

bool MappedFileFinalPath(FileHandle file, char16_t* out, uint32_t room) {
  const DWORD n = GetFinalPathNameByHandleW(H(file), reinterpret_cast<wchar_t*>(out), room, 0);
  return n > 0 && n < room;
}

HRESULT MappedFileMove(const char16_t* from, const char16_t* to) {
  if (!from || !to) return E_INVALIDARG;
  return MoveFileExW(W(from), W(to), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)
             ? S_OK
             : LastErrorStatus();
}

bool PathOnNetwork(const char16_t* path) {
  if (!path[1]) return true;
  if (path[0] == u'\\' && path[1] == u'\\' && path[2] == u'?' && path[3] == u'\\') path += 4;
  if (!path[0] || path[1] != u':') return true;
  wchar_t letter = static_cast<wchar_t>(path[0]);
  CharUpperBuffW(&letter, 1);
  if (letter < L'A' || letter > L'Z') return true;
  const wchar_t root[4] = {letter, L':', L'\\', 0};
  switch (GetDriveTypeW(root)) {
    case DRIVE_REMOTE:
      return true;
    case DRIVE_FIXED: {
      DWORD flags = 0;
      return GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
             (flags & FILE_SUPPORTS_REMOTE_STORAGE);
    }
    default:
      return false;
  }
}

uint32_t TickCountMs() { return GetTickCount(); }
void SleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace qk::platform
