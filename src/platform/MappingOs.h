// Memory mappings for the IO library's mapped streams: a mapping object over a file or over the page
// file (Linux: an anonymous in-memory file), views of it, and copies out of and into views that answer
// a failure instead of crashing when the view's file lost its pages (cut by someone else, medium gone).
// Failures come back as 0x83FF0000 | the system's error code, or kFileOsFailed (FsOs.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/FsOs.h"

namespace qk::platform {

// One mapping object. Windows: the section handle; Linux: the descriptor of the mapped file (owned only
// for the page file).
struct Mapping {
  intptr_t handle = -1;
  int64_t size = 0;       // bytes the mapping covers
  bool ownsHandle = false;
  bool writable = true;   // read/write pages and views; else read-only
  // Linux: the file's device and inode, kept with the handle under which views of its mappings are kept
  // for reuse.
  uint64_t device = 0;
  uint64_t inode = 0;
};

// A mapping of size bytes over file (kNoFile: backed by the page file, zero-filled), read/write or
// read-only. A file shorter than a writable mapping is extended to it, as the system's mapping does.
HRESULT MappingCreate(FileHandle file, int64_t size, Mapping* mapping, bool writable = true);
// Closes the mapping object; views stay valid until unmapped.
void MappingClose(Mapping* mapping);
// A view of length bytes from offset (a multiple of MappingGranularity()), read/write or read-only as
// the mapping is. Linux: views are windows into larger regions of the file that stay mapped after their
// views are unmapped, up to a budget, until the file's handle closes (MappedFileClose; for the page file,
// MappingClose); a region that cannot be mapped gives way to the view alone. Only mappings over the same
// handle share regions. Windows: views are mapped as they come. A view must not reach past the file's end.
HRESULT MappingMapView(const Mapping& mapping, int64_t offset, size_t length, uint8_t** view);
void MappingUnmapView(uint8_t* view, size_t length);
// Linux: unmaps the regions kept for the mapping's handle; those with views lent go when their views come
// back, and later views map regions of their own. For a file now read through one view of it whole, whose
// pages would otherwise count twice in the resident memory. Windows keeps no regions.
void MappingDropRegions(const Mapping& mapping);
// Takes a read-only view's pages out of the process's resident memory; the next touch brings them back
// from the file (the system cache). Linux: madvise(MADV_DONTNEED); Windows: VirtualUnlock, which trims
// pages that are not locked from the working set.
void MappingDiscardPages(const uint8_t* view, size_t length);
// Hands a view's changed pages to its file (the system cache; it does not wait for the disk).
HRESULT MappingFlushView(uint8_t* view, size_t length);
// The alignment of view offsets (65536 on both systems).
uint32_t MappingGranularity();
// How many times views asked the system for memory so far in this process (Linux: regions mapped;
// Windows: views mapped); a view met in a region already mapped does not count.
uint64_t MappingSystemMaps();
// Tests: the next count maps that views would ask the system for fail as when address space runs out
// (0 refuses none again).
void MappingRefuseViews(uint32_t count);

// Asks the processor for the first count bytes at each of n offsets of the mapping that a region already
// mapped holds, and answers how many offsets it asked for. One look-up under the regions' lock for the
// whole batch, held while asking: it maps nothing and reads nothing, and prefetch instructions never
// fault, not even on pages of a file cut behind the mapping. Offsets outside the mapping, or in no region
// mapped now, are passed over. Windows keeps no regions: nothing is reached there.
uint32_t MappingPrefetch(const Mapping& mapping, const int64_t* offsets, uint32_t n, int64_t count);
// Asks the processor for the cache lines of count bytes of mapped memory at at; touches nothing.
inline void MappingPrefetchRange(const uint8_t* at, size_t count) {
  const auto first = reinterpret_cast<uintptr_t>(at);
  const uintptr_t end = first + count;
  for (uintptr_t line = first & ~uintptr_t{63}; line < end; line += 64)
    __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
}

// Copies out of (CopyOut) or into (CopyIn) mapped view memory; false when the view's pages could not be
// read or written (its file was cut behind the view, or its medium went away). Only faults inside the
// view's range are caught; any other fault stays what it was.
bool MappingCopyOut(void* to, const uint8_t* view, size_t count);
bool MappingCopyIn(uint8_t* view, const void* from, size_t count);

// ---- the files under the file streams' mappings

// How a file is opened: the system's creation dispositions, share bits and flags (Linux keeps the share
// bits for the re-opens but enforces none).
inline constexpr uint32_t kCreateNew = 1;
inline constexpr uint32_t kCreateAlways = 2;
inline constexpr uint32_t kOpenExisting = 3;
inline constexpr uint32_t kOpenAlways = 4;
inline constexpr uint32_t kTruncateExisting = 5;
inline constexpr uint32_t kShareRead = 1;
inline constexpr uint32_t kShareWrite = 2;
inline constexpr uint32_t kShareDelete = 4;
inline constexpr uint32_t kOpenAttributeNormal = 0x80;
inline constexpr uint32_t kOpenAttributeTemporary = 0x100;
inline constexpr uint32_t kOpenDeleteOnClose = 0x04000000;
// Failures a retrying caller waits out: access denied and sharing violation.
inline constexpr HRESULT kFileAccessDenied = static_cast<HRESULT>(0x83FF0005u);
inline constexpr HRESULT kFileSharingViolation = static_cast<HRESULT>(0x83FF0020u);

// CreateFileW: reading, or reading and writing, with the share bits, disposition and flags. A folder
// is refused with access denied. Linux: a file opened with kOpenDeleteOnClose is removed by
// MappedFileClose.
HRESULT MappedFileOpen(const char16_t* path, uint32_t disposition, bool writable, uint32_t share, uint32_t flags,
                       FileHandle* file);
// The file's size on disk and its last-write time (100-nanosecond units since 1601).
HRESULT MappedFileQuery(FileHandle file, int64_t* size, uint64_t* lastWriteTime);
// Cuts or extends the file on disk to size.
HRESULT MappedFileSetSize(FileHandle file, int64_t size);
// FlushFileBuffers / fsync.
HRESULT MappedFileFlush(FileHandle file);
// Closes the handle (when there is one); with deleteOnClose (the flag it was opened with) Linux removes
// path.
void MappedFileClose(FileHandle file, const char16_t* path, bool deleteOnClose);
// The volume (device) and the 16-byte identifier of the file: FileIdInfo, else the file index and size.
// Linux: st_dev and st_ino.
HRESULT MappedFileId(FileHandle file, uint64_t* volume, uint8_t id[16]);
// GetFinalPathNameByHandleW into out (room characters with the terminator); false when it fails or does
// not fit.
bool MappedFileFinalPath(FileHandle file, char16_t* out, uint32_t room);
// MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH. Linux:
// rename, or across file systems a copy that is synced and then the source removed.
HRESULT MappedFileMove(const char16_t* from, const char16_t* to);
// Whether a non-empty path lies on another machine. Windows: a path that is not a drive path (UNC and
// other forms), a remote drive, or a fixed drive that reports remote storage. Linux: a network file
// system under the path (or under its nearest existing folder).
bool PathOnNetwork(const char16_t* path);
// A millisecond tick count (wraps) and a sleep, for the streams' retry rules.
uint32_t TickCountMs();
void SleepMs(uint32_t milliseconds);

}  // namespace qk::platform
