#include "io/MappedMemoryStream.h"

namespace qk::io {
namespace {

constexpr int64_t kPage = 4096;
// Largest piece one source read delivers into the view.
constexpr int64_t kCopyPiece = 0x40000000;

int64_t RoundUp(int64_t n, int64_t unit) { return (n + unit - 1) / unit * unit; }
int64_t RoundDown(int64_t n, int64_t unit) { return n / unit * unit; }

}  // namespace

// ---------------------------------------------------------------------------------- MappedStorage

MappedStorage::~MappedStorage() { MappedStorage::Close(); }

Status MappedStorage::Close() {
  if (!view) return 1;
  platform::MappingUnmapView(view, static_cast<size_t>(capacity));
  view = nullptr;
  platform::MappingClose(&wholeMapping);
  mappedFile = platform::kNoFile;
  if (file != platform::kNoFile) return FileMappingStorage::Close();
  size = capacity = 0;
  access = 0;
  return kOk;
}

Status MappedStorage::GrowMapping(int64_t request) {
  const int64_t c = capacity;
  int64_t step = c < 8192 ? RoundDown(c + 8191, kPage) : RoundDown((limit < c + c / 2 ? limit : c + c / 2) + 4095, kPage);
  if (step <= 0) step = kPage;
  int64_t next = RoundUp(request > step ? request : step, kPage);
  if (next < kPage) next = kPage;
  return next <= c ? kOk : Remap(next);
}

Status MappedStorage::Remap(int64_t newCapacity) {
  platform::Mapping fresh;
  if (Status s = platform::MappingCreate(file, newCapacity, &fresh); Failed(s)) return s;
  uint8_t* freshView = nullptr;
  if (Status s = platform::MappingMapView(fresh, 0, static_cast<size_t>(newCapacity), &freshView); Failed(s)) {
    platform::MappingClose(&fresh);
    return s;
  }
  const int64_t kept = size < newCapacity ? size : newCapacity;
  // A new mapping on the same file already shows the data.
  const bool sameFile = file != platform::kNoFile && file == mappedFile;
  if (view && !sameFile && kept > 0) {
    const bool fromFile = mappedFile != platform::kNoFile;
    const bool copied = fromFile ? platform::MappingCopyOut(freshView, view, static_cast<size_t>(kept))
                                 : platform::MappingCopyIn(freshView, view, static_cast<size_t>(kept));
    if (!copied) {
      platform::MappingUnmapView(freshView, static_cast<size_t>(newCapacity));
      platform::MappingClose(&fresh);
      return fromFile ? kReadFailed : kWriteFailed;
    }
  }
  if (view) platform::MappingUnmapView(view, static_cast<size_t>(capacity));
  platform::MappingClose(&wholeMapping);
  wholeMapping = fresh;
  mappedFile = file;
  view = freshView;
  capacity = newCapacity;
  if (size > capacity) size = capacity;
  return kOk;
}

Status MappedStorage::Spill() {
  if (Status s = TempFileName(path, prefix.Text(), folder.Text()); Failed(s)) {
    path.Clear();
    return s;
  }
  // Only this process writes the file; the system removes it with its handle.
  if (Status s = platform::FileCreateTemporary(path.Text(), true, &file); Failed(s)) {
    DeleteFileWithStatus(path.Text());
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

Status MappedMemoryStream::Read(void* buffer, int64_t count, int64_t& read) {
  read = 0;
  if (!IsOpen()) return kNotInitialized;
  if (count <= 0) return kOk;
  MappedStorage* storage = Mapped();
  if (position_ >= storage->size) return kEndOfData;
  const int64_t n = storage->size - position_ < count ? storage->size - position_ : count;
  if (!platform::MappingCopyOut(buffer, storage->view + position_, static_cast<size_t>(n))) return kReadFailed;
  position_ += n;
  read = n;
  return kOk;
}

Status MappedMemoryStream::Write(const void* buffer, int64_t count, int64_t& written) {
  written = 0;
  if (!IsOpen()) return kNotInitialized;
  if (count <= 0) return kOk;
  if (position_ + count > block_->size)
    if (Status s = SetSize(position_ + count); Failed(s)) return s;
  if (!platform::MappingCopyIn(Mapped()->view + position_, buffer, static_cast<size_t>(count))) return kWriteFailed;
  position_ += count;
  written = count;
  return kOk;
}

Status MappedMemoryStream::CopyFrom(IoStream* source, int32_t origin, int64_t offset, int64_t count,
                                    int64_t& copied) {
  copied = 0;
  if (!IsOpen()) return kNotInitialized;
  if (!source) return kInvalidArgument;
  if (count <= 0) return kOk;
  // A file view may lose its pages under the source's copy: the guarded path through Write then.
  if (IsSpilled()) return FileStream::CopyFrom(source, origin, offset, count, copied);
  if (position_ + count > block_->size)
    if (Status s = SetSize(position_ + count); Failed(s)) return s;
  if (Status s = source->Seek(origin, offset); Failed(s)) return s;
  Status s = kOk;
  while (copied < count) {
    const int64_t piece = count - copied < kCopyPiece ? count - copied : kCopyPiece;
    int64_t got = 0;
    s = source->Read(Mapped()->view + position_, piece, got);
    position_ += got;
    copied += got;
    if (Failed(s) || got == 0) break;
  }
  return s == kEndOfData && copied > 0 ? kOk : s;
}

Status MappedMemoryStream::SetSize(int64_t size) {
  if (!IsOpen()) return kNotInitialized;
  if (size < 0) return kInvalidArgument;
  MappedStorage* storage = Mapped();
  if (storage->file == platform::kNoFile && size >= storage->capacity) {
    const bool spilling = size > storage->limit;
    if (spilling)
      if (Status s = storage->Spill(); Failed(s)) return s;
    if (Status s = storage->GrowMapping(size); Failed(s)) {
      if (spilling) {
        // Stay in page-file mode rather than on a file that holds none of the data.
        platform::FileClose(storage->file, storage->path.Text(), storage->deleteOnClose);
        storage->file = platform::kNoFile;
        storage->path.Clear();
      }
      return s;
    }
  }
  if (size > storage->capacity) {
    // File mode: whole granules beyond the data, so that most writes need no new mapping.
    const int64_t granule = platform::MappingGranularity();
    if (Status s = storage->Remap(size + granule - size % granule); Failed(s)) return s;
  }
  storage->size = size;
  if (position_ > size) position_ = size;
  return kOk;
}

Status MappedMemoryStream::Commit() {
  if (!IsOpen()) return kOk;
  MappedStorage* storage = Mapped();
  if (storage->file == platform::kNoFile) return storage->GrowMapping(storage->size);
  if (storage->size >= storage->capacity) return kOk;
  // The file is cut to the data, which needs the mapping closed first.
  platform::MappingUnmapView(storage->view, static_cast<size_t>(storage->capacity));
  storage->view = nullptr;
  platform::MappingClose(&storage->wholeMapping);
  storage->mappedFile = platform::kNoFile;
  const int64_t keep = storage->size > 0 ? storage->size : 1;
  Status s = platform::FileSetLength(storage->file, storage->size);
  if (!Failed(s)) s = platform::MappingCreate(storage->file, keep, &storage->wholeMapping);
  if (!Failed(s)) {
    s = platform::MappingMapView(storage->wholeMapping, 0, static_cast<size_t>(keep), &storage->view);
    if (Failed(s)) platform::MappingClose(&storage->wholeMapping);
  }
  if (Failed(s)) {
    // Without a mapping the stream cannot go on.
    storage->FileMappingStorage::Close();
    position_ = 0;
    return s;
  }
  storage->mappedFile = storage->file;
  storage->capacity = keep;
  return kOk;
}

Status MappedMemoryStream::Reset(bool release, bool dropFile) {
  if (Status s = SetSize(0); Failed(s)) return s;
  MappedStorage* storage = Mapped();
  if (storage->file == platform::kNoFile) {
    // Release gives the memory back: one page stays.
    return release && storage->capacity > kPage ? storage->Remap(kPage) : kOk;
  }
  if (!dropFile) return kOk;
  const platform::FileHandle file = storage->file;
  storage->file = platform::kNoFile;
  if (Status s = storage->Remap(kPage); Failed(s)) {
    storage->file = file;
    return s;
  }
  platform::FileClose(file, storage->path.Text(), storage->deleteOnClose);
  storage->path.Clear();
  storage->deleteOnClose = false;
  return kOk;
}

IoStream* MappedMemoryStream::Clone(Status* status) { return CloneInto(new MappedMemoryStream, status); }

}  // namespace qk::io
