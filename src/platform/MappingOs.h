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
};

// A read/write mapping of size bytes over file (kNoFile: backed by the page file, zero-filled). A file
// shorter than size is extended to it, as the system's mapping does.
HRESULT MappingCreate(FileHandle file, int64_t size, Mapping* mapping);
// Closes the mapping object; views stay valid until unmapped.
void MappingClose(Mapping* mapping);
// A read/write view of length bytes from offset (a multiple of MappingGranularity()).
HRESULT MappingMapView(const Mapping& mapping, int64_t offset, size_t length, uint8_t** view);
void MappingUnmapView(uint8_t* view, size_t length);
// Writes a view's changed pages to its file.
HRESULT MappingFlushView(uint8_t* view, size_t length);
// The alignment of view offsets (65536 on both systems).
uint32_t MappingGranularity();

// Copies out of (CopyOut) or into (CopyIn) mapped view memory; false when the view's pages could not be
// read or written (its file was cut behind the view, or its medium went away). Only faults inside the
// view's range are caught; any other fault stays what it was.
bool MappingCopyOut(void* to, const uint8_t* view, size_t count);
bool MappingCopyIn(uint8_t* view, const void* from, size_t count);

}  // namespace qk::platform
