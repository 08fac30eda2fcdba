// Windows mappings: file-mapping sections over a file handle or the page file. The system refuses to
// cut a file below a mapped view, but a view's pages can still fail to come in (a network file whose
// server went away gives an in-page error; under Wine a file cut from outside gives an access
// violation): copies through views catch those faults for their own range and answer false.
#include "platform/MappingOs.h"

#include <windows.h>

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
thread_local FaultGuard* tGuard = nullptr;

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
  std::memcpy(to, from, count);
  tGuard = outer;
  return true;
}

}  // namespace

HRESULT MappingCreate(FileHandle file, int64_t size, Mapping* mapping) {
  *mapping = Mapping{};
  if (size <= 0) return E_INVALIDARG;
  HANDLE source = file == kNoFile ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(file);
  HANDLE section = CreateFileMappingW(source, nullptr, PAGE_READWRITE, static_cast<DWORD>(uint64_t(size) >> 32),
                                      static_cast<DWORD>(size), nullptr);
  if (!section) return LastErrorStatus();
  mapping->handle = reinterpret_cast<intptr_t>(section);
  mapping->size = size;
  mapping->ownsHandle = true;
  return S_OK;
}

void MappingClose(Mapping* mapping) {
  if (mapping->ownsHandle && mapping->handle != -1) CloseHandle(reinterpret_cast<HANDLE>(mapping->handle));
  *mapping = Mapping{};
}

HRESULT MappingMapView(const Mapping& mapping, int64_t offset, size_t length, uint8_t** view) {
  *view = nullptr;
  if (mapping.handle == -1 || length == 0) return E_INVALIDARG;
  void* at = MapViewOfFile(reinterpret_cast<HANDLE>(mapping.handle), FILE_MAP_WRITE,
                           static_cast<DWORD>(uint64_t(offset) >> 32), static_cast<DWORD>(offset), length);
  if (!at) return LastErrorStatus();
  *view = static_cast<uint8_t*>(at);
  return S_OK;
}

void MappingUnmapView(uint8_t* view, size_t) {
  if (view) UnmapViewOfFile(view);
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

}  // namespace qk::platform
