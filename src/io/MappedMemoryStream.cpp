#include "io/MappedMemoryStream.h"

namespace qk::io {
namespace {

constexpr int64_t kMapPage = 4096;

int64_t RoundUpTo(int64_t n, int64_t unit) { return (n + unit - 1) / unit * unit; }
int64_t RoundDownTo(int64_t n, int64_t unit) { return n / unit * unit; }

}  // namespace

// ---------------------------------------------------------------------------------- MappedStorage

// Only a spill file is ever opened again (after a read fault); it is mapped as large as before, so that the
// growth steps and the views' room stay as they were.
Status MappedStorage::CreateMapping() {
  if (file == platform::kNoFile) return kNotInitialized;
  return capacity > 0 ? platform::MappingCreate(file, capacity, &mapping, true) : kOk;
}

Status MappedStorage::GrowMapping(int64_t request) {
  const int64_t c = capacity;
  int64_t step = c < 8192 ? RoundDownTo(c + 8191, kMapPage)
                           : RoundDownTo((limit < c + c / 2 ? limit : c + c / 2) + 4095, kMapPage);
  if (step <= 0) step = kMapPage;
  int64_t next = RoundUpTo(request > step ? request : step, kMapPage);
  if (next < kMapPage) next = kMapPage;
  return next <= c ? kOk : Replace(next);
}

Status MappedStorage::Replace(int64_t newCapacity) {
  platform::Mapping fresh;
  if (Status s = platform::MappingCreate(file, newCapacity, &fresh); Failed(s)) return s;
  const int64_t kept = size < newCapacity ? size : newCapacity;
  // The old mapping is the page file's (or the file's while a spill file goes): its data move over.
  if (kept > 0 && mapping.handle != -1) {
    uint8_t* from = nullptr;
    uint8_t* to = nullptr;
    Status s = platform::MappingMapView(mapping, 0, static_cast<size_t>(kept), &from);
    if (!Failed(s)) s = platform::MappingMapView(fresh, 0, static_cast<size_t>(kept), &to);
    // A file on a full disk cannot take the pages: a failure, not a crash.
    if (!Failed(s) && !platform::MappingCopyIn(to, from, static_cast<size_t>(kept))) s = kWriteFailed;
    platform::MappingUnmapView(from, static_cast<size_t>(kept));
    platform::MappingUnmapView(to, static_cast<size_t>(kept));
    if (Failed(s)) {
      platform::MappingClose(&fresh);
      return s;
    }
  }
  CloseMapping();
  mapping = fresh;
  capacity = newCapacity;
  if (size > capacity) size = capacity;
  return kOk;
}

Status MappedStorage::Spill() {
  // Only this process writes the file; it goes with its handle (on Linux it never has a name).
  if (Status s = CreateTempFile(prefix.Text(), folder.Text(), true, path, &file); Failed(s)) {
    path.Clear();
    return s;
  }
  deleteOnClose = true;
  return kOk;
}

// ---------------------------------------------------------------------------------- MappedMemoryStream

MappedMemoryStream::~MappedMemoryStream() { Detach(); }

FileMappingStorage* MappedMemoryStream::GetFileRecord() {
  if (!block_) block_ = new MappedStorage;
  return Storage();
}

Status MappedMemoryStream::Open(const char16_t* folder, const char16_t* prefix, int64_t limit) {
  Close();
  if (!GetFileRecord()) return kOutOfMemory;
  MappedStorage* storage = Mapped();
  storage->access = kAccessReadWrite;
  storage->limit = limit < kMinLimit ? kMinLimit : limit > kMaxLimit ? kMaxLimit : limit;
  if (!storage->folder.Assign(folder ? folder : u"") || !storage->prefix.Assign(prefix ? prefix : u""))
    return kOutOfMemory;
  const Status s = storage->GrowMapping(0);
  if (Failed(s)) storage->access = 0;
  return s;
}

bool MappedMemoryStream::IsSpilled() const { return block_ && Mapped()->file != platform::kNoFile; }

Status MappedMemoryStream::SetSize(int64_t size) {
  if (!IsOpen()) return kNotInitialized;
  if (size < 0) return kInvalidArgument;
  MappedStorage* storage = Mapped();
  UnmapView();
  if (storage->file == platform::kNoFile && size >= storage->capacity) {
    const bool spilling = size > storage->limit;
    if (spilling)
      if (Status s = storage->Spill(); Failed(s)) return s;
    if (Status s = storage->GrowMapping(size); Failed(s)) {
      if (spilling) {
        // Stay in page-file mode rather than on a file that holds none of the data.
        platform::MappedFileClose(storage->file, storage->path.Text(), true);
        storage->file = platform::kNoFile;
        storage->deleteOnClose = false;
        storage->path.Clear();
      }
      return s;
    }
  }
  return FileStream::SetSize(size);
}

Status MappedMemoryStream::Commit() {
  if (!IsOpen()) return kOk;
  MappedStorage* storage = Mapped();
  if (storage->file == platform::kNoFile) return storage->GrowMapping(storage->size);
  return FileStream::Commit();
}

Status MappedMemoryStream::Reset(bool release, bool dropFile) {
  if (Status s = SetSize(0); Failed(s)) return s;
  MappedStorage* storage = Mapped();
  if (storage->file == platform::kNoFile) {
    // Release gives the memory back: one page stays.
    return release && storage->capacity > kMapPage ? storage->Replace(kMapPage) : kOk;
  }
  if (!dropFile) return kOk;
  const platform::FileHandle file = storage->file;
  storage->file = platform::kNoFile;
  if (Status s = storage->Replace(kMapPage); Failed(s)) {
    storage->file = file;
    return s;
  }
  platform::MappedFileClose(file, storage->path.Text(), storage->deleteOnClose);
  storage->path.Clear();
  storage->deleteOnClose = false;
  return kOk;
}

IoStream* MappedMemoryStream::Clone(Status* status) { return CloneInto(new MappedMemoryStream, status); }

}  // namespace qk::io
