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

// A read-only mapping (a file opened for reading) is mapped whole at its first view, and its views are
// windows into that one view until the mapping closes and its last view comes back: a document read in
// the order its objects are referenced, not the order they stand in, would otherwise map and unmap a
// view for nearly every object. Other mappings map each view as it comes.
class WholeViews {
 public:
  static WholeViews& Instance() {
    static WholeViews* views = new WholeViews;  // never destroyed: streams may close during exit
    return *views;
  }

  // S_FALSE when the mapping is not mapped whole (writable, or every slot taken): the caller maps the
  // view alone.
  HRESULT Map(const Mapping& mapping, int64_t offset, size_t length, uint8_t** view) {
    if (sizeof(void*) < 8 || mapping.writable || offset + static_cast<int64_t>(length) > mapping.size) return S_FALSE;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (Whole& w : wholes_) {
        if (w.base && !w.closed && w.section == mapping.handle && offset + static_cast<int64_t>(length) <= w.size) {
          ++w.lent;
          *view = w.base + offset;
          return S_OK;
        }
      }
    }
    void* base = MapViewOfFile(reinterpret_cast<HANDLE>(mapping.handle), FILE_MAP_READ, 0, 0,
                               static_cast<SIZE_T>(mapping.size));
    if (!base) return LastErrorStatus();
    gMaps.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(lock_);
    for (Whole& w : wholes_) {
      if (w.base) continue;
      w = Whole{static_cast<uint8_t*>(base), mapping.size, mapping.handle, 1, false};
      *view = w.base + offset;
      return S_OK;
    }
    UnmapViewOfFile(base);
    return S_FALSE;
  }

  // False when the view is not a window into a whole view.
  bool Unmap(uint8_t* view) {
    std::lock_guard<std::mutex> hold(lock_);
    for (Whole& w : wholes_) {
      if (!w.base || view < w.base || view >= w.base + w.size) continue;
      if (--w.lent == 0 && w.closed) Drop(w);
      return true;
    }
    return false;
  }

  uint32_t Prefetch(const Mapping& mapping, const int64_t* offsets, uint32_t n, int64_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    const Whole* whole = nullptr;
    for (const Whole& w : wholes_) {
      if (w.base && !w.closed && w.section == mapping.handle) {
        whole = &w;
        break;
      }
    }
    if (!whole) return 0;
    uint32_t asked = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const int64_t at = offsets[i];
      if (at < 0 || at >= whole->size) continue;
      MappingPrefetchRange(whole->base + at, static_cast<size_t>(count < whole->size - at ? count : whole->size - at));
      ++asked;
    }
    return asked;
  }
  // The mapping closes: its whole view goes now, or with its last view lent. A later mapping given the
  // same handle value never meets it.
  void Close(intptr_t section) {
    std::lock_guard<std::mutex> hold(lock_);
    for (Whole& w : wholes_) {
      if (!w.base || w.closed || w.section != section) continue;
      if (w.lent == 0) Drop(w);
      else w.closed = true;
    }
  }

 private:
  struct Whole {
    uint8_t* base = nullptr;
    int64_t size = 0;
    intptr_t section = -1;
    uint32_t lent = 0;
    bool closed = false;
  };

  static void Drop(Whole& w) {
    UnmapViewOfFile(w.base);
    w = Whole{};
  }

  std::mutex lock_;
  Whole wholes_[64];
};

}  // namespace

void MappingClose(Mapping* mapping) {
  if (mapping->ownsHandle && mapping->handle != -1) {
    WholeViews::Instance().Close(mapping->handle);
    CloseHandle(reinterpret_cast<HANDLE>(mapping->handle));
  }
  *mapping = Mapping{};
}

HRESULT MappingMapView(const Mapping& mapping, int64_t offset, size_t length, uint8_t** view) {
  *view = nullptr;
  if (mapping.handle == -1 || length == 0 || offset < 0) return E_INVALIDARG;
  if (const HRESULT whole = WholeViews::Instance().Map(mapping, offset, length, view); whole != S_FALSE)
    return whole;
  void* at = MapViewOfFile(reinterpret_cast<HANDLE>(mapping.handle), mapping.writable ? FILE_MAP_WRITE : FILE_MAP_READ,
                           static_cast<DWORD>(uint64_t(offset) >> 32), static_cast<DWORD>(offset), length);
  if (!at) return LastErrorStatus();
  gMaps.fetch_add(1, std::memory_order_relaxed);
  *view = static_cast<uint8_t*>(at);
  return S_OK;
}

uint64_t MappingSystemMaps() { return gMaps.load(std::memory_order_relaxed); }

uint32_t MappingPrefetch(const Mapping& mapping, const int64_t* offsets, uint32_t n, int64_t count) {
  // Only read-only mappings are kept mapped whole; other views are the streams' own.
  if (mapping.handle == -1 || mapping.writable || n == 0 || count <= 0) return 0;
  return WholeViews::Instance().Prefetch(mapping, offsets, n, count);
}

void MappingUnmapView(uint8_t* view, size_t) {
  if (view && !WholeViews::Instance().Unmap(view)) UnmapViewOfFile(view);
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
