// Linux mappings: mmap over the file's descriptor; the page file is an anonymous in-memory file
// (memfd), so that views of it work like views of a file. A view's pages vanish when someone cuts the
// file behind it, and touching them raises SIGBUS: copies through views catch that signal for their own
// range and answer false.
#include "platform/MappingOs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include <climits>

#include "FsOsText.h"

namespace qk::platform {
namespace {

HRESULT ErrnoStatus() { return errno ? static_cast<HRESULT>(0x83FF0000u | (uint32_t(errno) & 0xFFFFu)) : kFileOsFailed; }

// The copy running on this thread, and the range of view memory whose faults it answers for.
struct FaultGuard {
  const uint8_t* low;
  const uint8_t* high;
  sigjmp_buf jump;
};
// Volatile: only the signal handler reads it, so the compiler would otherwise drop the stores around the
// copy as dead.
thread_local FaultGuard* volatile tGuard = nullptr;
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
  // Keeps the copy between the two stores: the compiler may not move memory accesses across the fences.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(to, from, count);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tGuard = outer;
  return true;
}

// Makes the file size bytes long. A file's new room gets its blocks now, as the system's mapping of a
// longer file does: pages written through a view later have nowhere to go on a full disk, and the copy
// into them could only fail without a cause; here the disk-full status comes back. File systems that
// cannot reserve blocks (ext2, many user-space ones) get the room written, which some of them also need
// to grow a file at all. The page file's pages come only when used.
bool Extend(int fd, int64_t from, int64_t size, bool pageFile) {
  if (pageFile) return ftruncate(fd, size) == 0;
  int r;
  do {
    r = fallocate(fd, 0, from, size - from);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return true;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
  static const char kZeros[0x10000] = {};
  for (int64_t at = from; at < size;) {
    const size_t piece = static_cast<size_t>(size - at < int64_t{sizeof kZeros} ? size - at : int64_t{sizeof kZeros});
    const ssize_t n = pwrite(fd, kZeros, piece, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The room written so far goes again; the failure (a full disk) is the answer.
      const int error = n < 0 ? errno : ENOSPC;
      (void)ftruncate(fd, from);
      errno = error;
      return false;
    }
    at += n;
  }
  return true;
}

}  // namespace

HRESULT MappingCreate(FileHandle file, int64_t size, Mapping* mapping, bool writable) {
  *mapping = Mapping{};
  if (size <= 0) return E_INVALIDARG;
  int fd = static_cast<int>(file);
  const bool pageFile = file == kNoFile;
  if (pageFile) {
    fd = memfd_create("qk-mapping", MFD_CLOEXEC);
    if (fd < 0) return ErrnoStatus();
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || (writable && st.st_size < size && !Extend(fd, st.st_size, size, pageFile))) {
    const HRESULT failure = ErrnoStatus();
    if (pageFile) close(fd);
    return failure;
  }
  mapping->handle = fd;
  mapping->size = size;
  mapping->ownsHandle = pageFile;
  mapping->writable = writable;
  mapping->device = st.st_dev;
  mapping->inode = st.st_ino;
  return S_OK;
}

namespace {

// Views are windows into larger mapped regions of a file. Every munmap costs a flush of the address
// translations, and a parser that reads here and there through a file, or a writer that moves on view by
// view and grows its mapping granule by granule, would unmap and map again all the time: a region stays
// mapped while views lie in it, and then idle until the least recently used idle regions pass the budget
// or the file's handle closes. A file opened for reading is mapped the same way, never whole: its pages,
// once read through a mapping, count in the process's resident memory for as long as they stay mapped,
// and a whole mapping takes the file's size of address space, which a limit on it may not allow (the
// streams read scattered bytes through the handle instead, FileStreams.cpp). A region that cannot be
// mapped (address space ran short) gives way to the view alone. Regions belong to the handle (and so to
// the clones of a stream that share it), not to one mapping of it: they may reach past its end, where no
// view goes. Never to the file: an overlay file system copies a file up on its first write and keeps its
// device and inode, so a region of another handle may still show the lower file's old pages.
class RegionCache {
 public:
  static constexpr int64_t kRegion = 0x200000;
  static constexpr size_t kSlots = 64;
  // Mapped pages count in the process's resident memory for as long as they stay mapped, and a reader or
  // writer passing through a file seldom comes back far: of each kind (read-only, writable) the region
  // left last and the one before stay.
  static constexpr int64_t kIdleBudget = 2 * kRegion;

  static RegionCache& Instance() {
    static RegionCache* cache = new RegionCache;  // never destroyed: streams may close during exit
    return *cache;
  }

  HRESULT Map(const Mapping& mapping, int64_t offset, size_t length, uint8_t** view) {
    const int64_t end = offset + static_cast<int64_t>(length);
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (Region& region : regions_) {
        if (region.base && !region.gone && region.handle == mapping.handle && region.device == mapping.device &&
            region.inode == mapping.inode && region.writable == mapping.writable && region.start <= offset &&
            end <= region.start + region.length) {
          if (region.lent++ == 0) idle_[region.writable] -= region.length;
          *view = region.base + (offset - region.start);
          return S_OK;
        }
      }
    }
    // A view larger than a region, or one met with every slot lent, is a mapping of its own.
    int64_t at = offset - offset % kRegion;
    int64_t regionLength = kRegion;
    if (end > at + regionLength) regionLength = end - at;
    Region* slot = regionLength <= 2 * kRegion ? Slot() : nullptr;
    if (!slot) {
      at = offset;
      regionLength = static_cast<int64_t>(length);
    }
    const int protection = mapping.writable ? PROT_READ | PROT_WRITE : PROT_READ;
    void* base = SystemMap(static_cast<size_t>(regionLength), protection, mapping.handle, at);
    if (base == MAP_FAILED && slot) {
      // Address space ran short: the idle regions give theirs back, and the view is mapped alone.
      Release(slot);
      slot = nullptr;
      DropIdle();
      at = offset;
      regionLength = static_cast<int64_t>(length);
      base = SystemMap(length, protection, mapping.handle, at);
    }
    if (base == MAP_FAILED) return ErrnoStatus();
    maps_.fetch_add(1, std::memory_order_relaxed);
    *view = static_cast<uint8_t*>(base) + (offset - at);
    if (slot) {
      std::lock_guard<std::mutex> hold(lock_);
      *slot = Region{static_cast<uint8_t*>(base), regionLength, at, mapping.handle, mapping.device, mapping.inode,
                     0, 1, mapping.writable, false};
    }
    return S_OK;
  }

  void Refuse(uint32_t count) { refused_.store(count, std::memory_order_relaxed); }

  uint64_t Maps() const { return maps_.load(std::memory_order_relaxed); }

  uint32_t Prefetch(const Mapping& mapping, const int64_t* offsets, uint32_t n, int64_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    // The handle's regions first, so that each offset is matched against a few.
    const Region* mine[kSlots];
    size_t k = 0;
    for (const Region& region : regions_) {
      if (region.base && !region.gone && region.handle == mapping.handle && region.device == mapping.device &&
          region.inode == mapping.inode && region.writable == mapping.writable)
        mine[k++] = &region;
    }
    uint32_t asked = 0;
    for (uint32_t i = 0; k > 0 && i < n; ++i) {
      const int64_t at = offsets[i];
      if (at < 0 || at >= mapping.size) continue;
      for (size_t j = 0; j < k; ++j) {
        const Region& region = *mine[j];
        const int64_t regionEnd = region.start + region.length;
        if (at < region.start || at >= regionEnd) continue;
        const int64_t end = regionEnd < mapping.size ? regionEnd : mapping.size;
        MappingPrefetchRange(region.base + (at - region.start), static_cast<size_t>(count < end - at ? count : end - at));
        ++asked;
        break;
      }
    }
    return asked;
  }

  void Unmap(uint8_t* view, size_t length) {
    std::lock_guard<std::mutex> hold(lock_);
    for (Region& region : regions_) {
      if (!region.base || view < region.base || view >= region.base + region.length) continue;
      if (--region.lent > 0) return;
      if (region.gone) {
        Drop(region);
        return;
      }
      region.used = ++clock_;
      const bool writable = region.writable;
      idle_[writable] += region.length;
      for (Region* oldest; idle_[writable] > kIdleBudget && (oldest = OldestIdle(writable));) Drop(*oldest);
      return;
    }
    munmap(view, length);
  }

  // Unmaps the idle regions of a handle that closes or is flushed; regions with views lent go when their
  // views come back. None is met again, even when the system hands the same descriptor number to another
  // open; later views of a handle still open map regions of their own.
  void Forget(intptr_t handle) {
    std::lock_guard<std::mutex> hold(lock_);
    for (Region& region : regions_) {
      if (!region.base || region.gone || region.handle != handle) continue;
      if (region.lent) region.gone = true;
      else Drop(region);
    }
  }

 private:
  struct Region {
    uint8_t* base = nullptr;
    int64_t length = 0;
    int64_t start = 0;    // offset in the mapping
    intptr_t handle = -1;  // the descriptor mapped
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t used = 0;
    uint32_t lent = 0;    // views handed out in it
    bool writable = false;
    bool gone = false;    // its file's handle closed while views were lent
  };

  // mmap, or the failure of a refused view (MappingRefuseViews) without asking the system.
  void* SystemMap(size_t length, int protection, intptr_t handle, int64_t at) {
    for (uint32_t left = refused_.load(std::memory_order_relaxed); left > 0;) {
      if (refused_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
        errno = ENOMEM;
        return MAP_FAILED;
      }
    }
    return mmap(nullptr, length, protection, MAP_SHARED, static_cast<int>(handle), at);
  }

  // Unmaps every idle region.
  void DropIdle() {
    std::lock_guard<std::mutex> hold(lock_);
    for (Region& region : regions_)
      if (region.base && region.lent == 0) Drop(region);
  }

  // A free slot, reserved (lent with no memory yet): the least recently used idle region makes room when
  // there is none. Null when every slot is lent.
  Region* Slot() {
    std::lock_guard<std::mutex> hold(lock_);
    Region* slot = nullptr;
    for (Region& region : regions_) {
      if (!region.base && region.lent == 0) {
        slot = &region;
        break;
      }
    }
    if (!slot) slot = OldestIdle();
    if (!slot) return nullptr;
    if (slot->base) Drop(*slot);
    slot->lent = 1;
    return slot;
  }

  void Release(Region* slot) {
    std::lock_guard<std::mutex> hold(lock_);
    *slot = Region{};
  }

  // The least recently used idle region (of one kind only when writable is 0 or 1).
  Region* OldestIdle(int writable = -1) {
    Region* oldest = nullptr;
    for (Region& region : regions_)
      if (region.base && region.lent == 0 && (writable < 0 || region.writable == (writable != 0)) &&
          (!oldest || region.used < oldest->used))
        oldest = &region;
    return oldest;
  }

  void Drop(Region& region) {
    if (region.lent == 0 && !region.gone) idle_[region.writable] -= region.length;
    munmap(region.base, static_cast<size_t>(region.length));
    region = Region{};
  }

  std::mutex lock_;
  std::atomic<uint64_t> maps_{0};
  std::atomic<uint32_t> refused_{0};
  Region regions_[kSlots];
  int64_t idle_[2] = {};  // bytes of idle regions, read-only and writable
  uint64_t clock_ = 0;
};

}  // namespace

void MappingClose(Mapping* mapping) {
  if (mapping->ownsHandle && mapping->handle >= 0) {
    RegionCache::Instance().Forget(mapping->handle);
    close(static_cast<int>(mapping->handle));
  }
  *mapping = Mapping{};
}

HRESULT MappingMapView(const Mapping& mapping, int64_t offset, size_t length, uint8_t** view) {
  *view = nullptr;
  if (mapping.handle < 0 || length == 0 || offset < 0) return E_INVALIDARG;
  return RegionCache::Instance().Map(mapping, offset, length, view);
}

void MappingUnmapView(uint8_t* view, size_t length) {
  if (view) RegionCache::Instance().Unmap(view, length);
}

void MappingDropRegions(const Mapping& mapping) {
  if (mapping.handle >= 0) RegionCache::Instance().Forget(mapping.handle);
}

void MappingDiscardPages(const uint8_t* view, size_t length) {
  if (length > 0) madvise(const_cast<uint8_t*>(view), length, MADV_DONTNEED);
}

HRESULT MappingFlushView(uint8_t* view, size_t length) {
  return msync(view, length, MS_ASYNC) == 0 ? S_OK : ErrnoStatus();
}

uint32_t MappingGranularity() { return 65536; }

uint64_t MappingSystemMaps() { return RegionCache::Instance().Maps(); }

void MappingRefuseViews(uint32_t count) { RegionCache::Instance().Refuse(count); }

uint32_t MappingPrefetch(const Mapping& mapping, const int64_t* offsets, uint32_t n, int64_t count) {
  if (mapping.handle < 0 || n == 0 || count <= 0) return 0;
  return RegionCache::Instance().Prefetch(mapping, offsets, n, count);
}

bool MappingCopyOut(void* to, const uint8_t* view, size_t count) { return GuardedCopy(to, view, count, view); }
bool MappingCopyIn(uint8_t* view, const void* from, size_t count) {
#ifdef MADV_POPULATE_WRITE
  // The pages a long copy is about to write are made writable in one call rather than one fault each;
  // where the system cannot, the copy's own faults do it.
  constexpr size_t kPage = 4096;
  if (count >= 4 * kPage) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(view) & ~uintptr_t(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(view) + count + kPage - 1) & ~uintptr_t(kPage - 1);
    madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
  }
#endif
  return GuardedCopy(view, from, count, view);
}

// ---- the files under the file streams' mappings

namespace {

int Fd(FileHandle file) { return static_cast<int>(file); }

// The name on disk, byte for byte as FsOsText.h has it; false when it is longer than the system takes.
bool NativePath(const char16_t* path, std::string& out) {
  if (!path) return false;
  char bytes[PATH_MAX];
  if (!NameToBytes(path, bytes, sizeof bytes)) return false;
  out = bytes;
  return true;
}

uint64_t ToFileTime(const timespec& t) {
  constexpr uint64_t kEpochDifference = 11644473600ull;  // seconds from 1601 to 1970
  return (uint64_t(t.tv_sec) + kEpochDifference) * 10000000ull + uint64_t(t.tv_nsec) / 100;
}

}  // namespace

HRESULT MappedFileOpen(const char16_t* path, uint32_t disposition, bool writable, uint32_t, uint32_t,
                       FileHandle* file) {
  *file = kNoFile;
  std::string p;
  if (!NativePath(path, p)) return E_INVALIDARG;
  int how = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  switch (disposition) {
    case kCreateNew: how |= O_CREAT | O_EXCL; break;
    case kCreateAlways: how |= O_CREAT | O_TRUNC; break;
    case kOpenExisting: break;
    case kOpenAlways: how |= O_CREAT; break;
    case kTruncateExisting: how |= O_TRUNC; break;
    default: return E_INVALIDARG;
  }
  // Non-blocking: a FIFO or a device would otherwise hold the open until its other end shows up. Only
  // regular files can be mapped; the flag means nothing for them and is cleared.
  const int fd = open(p.c_str(), how | O_NONBLOCK, 0600);
  if (fd < 0) return errno == EISDIR ? kFileAccessDenied : ErrnoStatus();
  struct stat st;
  HRESULT failure = S_OK;
  if (fstat(fd, &st) != 0) {
    failure = ErrnoStatus();
  } else if (S_ISDIR(st.st_mode)) {
    failure = kFileAccessDenied;
  } else if (!S_ISREG(st.st_mode)) {
    errno = ENODEV;
    failure = ErrnoStatus();
  } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    failure = ErrnoStatus();
  }
  if (failure != S_OK) {
    close(fd);
    return failure;
  }
  *file = fd;
  return S_OK;
}

HRESULT MappedFileQuery(FileHandle file, int64_t* size, uint64_t* lastWriteTime) {
  struct stat st;
  if (fstat(Fd(file), &st) != 0) return ErrnoStatus();
  *size = st.st_size;
  *lastWriteTime = ToFileTime(st.st_mtim);
  return S_OK;
}

HRESULT MappedFileSetSize(FileHandle file, int64_t size) {
  return ftruncate(Fd(file), size) == 0 ? S_OK : ErrnoStatus();
}

HRESULT MappedFileFlush(FileHandle file) {
  // The system write-protects every dirty page it writes out in each mapping that shows it, one page and
  // one flush of the address translations at a time: the file's idle regions are unmapped first, in one
  // go each.
  RegionCache::Instance().Forget(file);
  return fsync(Fd(file)) == 0 ? S_OK : ErrnoStatus();
}

void MappedFileClose(FileHandle file, const char16_t* path, bool deleteOnClose) {
  if (file != kNoFile) {
    RegionCache::Instance().Forget(file);
    close(Fd(file));
  }
  std::string p;
  if (deleteOnClose && NativePath(path, p)) unlink(p.c_str());
}

HRESULT MappedFileId(FileHandle file, uint64_t* volume, uint8_t id[16]) {
  struct stat st;
  if (fstat(Fd(file), &st) != 0) return ErrnoStatus();
  *volume = st.st_dev;
  std::memset(id, 0, 16);
  const uint64_t inode = st.st_ino;
  std::memcpy(id, &inode, sizeof inode);
  return S_OK;
}

bool MappedFileFinalPath(FileHandle file, char16_t* out, uint32_t room) {
  const std::string link = "/proc/self/fd/" + std::to_string(Fd(file));
  char target[4096];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = 0;
  return NameFromBytes(target, out, room) != UINT32_MAX;
}

HRESULT MappedFileMove(const char16_t* from, const char16_t* to) {
  std::string a, b;
  if (!NativePath(from, a) || !NativePath(to, b)) return E_INVALIDARG;
  if (rename(a.c_str(), b.c_str()) == 0) return S_OK;
  if (errno != EXDEV) return ErrnoStatus();
  // Another file system: the data are copied and written through before the source goes.
  std::error_code error;
  std::filesystem::copy_file(a, b, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return static_cast<HRESULT>(0x83FF0000u | (uint32_t(error.value()) & 0xFFFFu));
  const int fd = open(b.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!synced) return ErrnoStatus();
  unlink(a.c_str());
  return S_OK;
}

bool PathOnNetwork(const char16_t* path) {
  std::string p;
  if (!NativePath(path, p)) return false;
  std::filesystem::path at(p);
  struct statfs info;
  // A file not made yet: the folder it would be in.
  while (statfs(at.c_str(), &info) != 0) {
    if (!at.has_relative_path() || at == at.parent_path()) return false;
    at = at.parent_path();
  }
  switch (static_cast<uint32_t>(info.f_type)) {
    case 0x6969u:       // NFS
    case 0x517Bu:       // SMB
    case 0xFF534D42u:   // CIFS
    case 0xFE534D42u:   // SMB2
    case 0x5346414Fu:   // AFS
    case 0x73757245u:   // Coda
    case 0x564Cu:       // NCP
    case 0x01021997u:   // 9P
    case 0x00C36400u:   // Ceph
      return true;
    default:
      return false;
  }
}

uint32_t TickCountMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint32_t>(uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000);
}

void SleepMs(uint32_t milliseconds) {
  timespec t{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace qk::platform
