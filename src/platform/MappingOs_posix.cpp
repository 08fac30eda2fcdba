// Linux mappings: mmap over the file's descriptor; the page file is an anonymous in-memory file
// (memfd), so that views of it work like views of a file. A view's pages vanish when someone cuts the
// file behind it, and touching them raises SIGBUS: copies through views catch that signal for their own
// range and answer false.
#include "platform/MappingOs.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qk::platform {
namespace {

HRESULT ErrnoStatus() { return errno ? static_cast<HRESULT>(0x83FF0000u | (uint32_t(errno) & 0xFFFFu)) : kFileOsFailed; }

// The copy running on this thread, and the range of view memory whose faults it answers for.
struct FaultGuard {
  const uint8_t* low;
  const uint8_t* high;
  sigjmp_buf jump;
};
thread_local FaultGuard* tGuard = nullptr;
struct sigaction gPrevious;

void OnBusError(int signal, siginfo_t* info, void* context) {
  FaultGuard* guard = tGuard;
  const auto* at = static_cast<const uint8_t*>(info->si_addr);
  if (guard && at >= guard->low && at < guard->high) siglongjmp(guard->jump, 1);
  // Not a fault of a guarded copy: whoever handled the signal before decides.
  if (gPrevious.sa_flags & SA_SIGINFO) {
    gPrevious.sa_sigaction(signal, info, context);
  } else if (gPrevious.sa_handler == SIG_DFL) {
    // Ends the process as it would have ended without this handler.
    ::signal(signal, SIG_DFL);
    raise(signal);
  } else if (gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(signal);
  }
}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = &OnBusError;
    // SA_NODEFER: the jump out leaves the signal unblocked without saving the mask on every copy.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &gPrevious);
  });
}

bool GuardedCopy(void* to, const void* from, size_t count, const uint8_t* view) {
  if (count == 0) return true;
  InstallHandler();
  FaultGuard guard;
  guard.low = view;
  guard.high = view + count;
  FaultGuard* const outer = tGuard;
  if (sigsetjmp(guard.jump, 0)) {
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
  int fd = static_cast<int>(file);
  const bool pageFile = file == kNoFile;
  if (pageFile) {
    fd = memfd_create("qk-mapping", MFD_CLOEXEC);
    if (fd < 0) return ErrnoStatus();
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_size < size && ftruncate(fd, size) != 0)) {
    const HRESULT failure = ErrnoStatus();
    if (pageFile) close(fd);
    return failure;
  }
  mapping->handle = fd;
  mapping->size = size;
  mapping->ownsHandle = pageFile;
  return S_OK;
}

void MappingClose(Mapping* mapping) {
  if (mapping->ownsHandle && mapping->handle >= 0) close(static_cast<int>(mapping->handle));
  *mapping = Mapping{};
}

HRESULT MappingMapView(const Mapping& mapping, int64_t offset, size_t length, uint8_t** view) {
  *view = nullptr;
  if (mapping.handle < 0 || length == 0) return E_INVALIDARG;
  void* at = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(mapping.handle), offset);
  if (at == MAP_FAILED) return ErrnoStatus();
  *view = static_cast<uint8_t*>(at);
  return S_OK;
}

void MappingUnmapView(uint8_t* view, size_t length) {
  if (view) munmap(view, length);
}

HRESULT MappingFlushView(uint8_t* view, size_t length) {
  return msync(view, length, MS_SYNC) == 0 ? S_OK : ErrnoStatus();
}

uint32_t MappingGranularity() { return 65536; }

bool MappingCopyOut(void* to, const uint8_t* view, size_t count) { return GuardedCopy(to, view, count, view); }
bool MappingCopyIn(uint8_t* view, const void* from, size_t count) { return GuardedCopy(view, from, count, view); }

}  // namespace qk::platform
