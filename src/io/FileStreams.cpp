#include "io/FileStreams.h"

#include "qkcrt/QKMemory.h"
#include "qkcrt/QKPath.h"

namespace qk::io {
namespace {

// Largest piece handed to one system call.
constexpr int64_t kCallPiece = 0x40000000;
// Buffer of CopyFrom.
constexpr int64_t kCopyBuffer = 0x10000;

}  // namespace

// ---------------------------------------------------------------------------------- holders

FileMappingStorage::~FileMappingStorage() { FileMappingStorage::Close(); }

Status FileMappingStorage::Close() {
  if (file == platform::kNoFile) return 1;
  Status s = kOk;
  if (access & kAccessWrite) s = platform::FileSetLength(file, size);
  platform::FileClose(file, path.Text(), deleteOnClose);
  file = platform::kNoFile;
  size = capacity = 0;
  access = 0;
  path.Clear();
  return s;
}

Status TempFileStorage::Close() {
  if (!IsOpen()) return 1;
  QKString name;
  const bool deleteHere = explicitDelete && !keep && !path.IsEmpty() && name.Assign(path.Text(), path.Length());
  Status s = FileMappingStorage::Close();
  if (deleteHere) s = DeleteFileWithStatus(name.Text());
  return s;
}

// ---------------------------------------------------------------------------------- FileStream

FileStream::~FileStream() { Detach(); }

Status FileStream::Open(const char16_t* path, uint32_t access) {
  Detach();
  if (!path) return kInvalidArgument;
  if (access != kAccessRead) return kInvalidAccessMode;
  auto* storage = new FileMappingStorage;
  if (!storage) return kOutOfMemory;
  int64_t size = 0;
  Status s = storage->path.Assign(path, -1) ? kOk : kOutOfMemory;
  if (!Failed(s)) s = platform::FileOpenForReading(path, &storage->file, &size);
  if (Failed(s)) {
    delete storage;
    return s;
  }
  storage->size = storage->capacity = size;
  storage->access = kAccessRead;
  block_ = storage;
  return kOk;
}

const char16_t* FileStream::Path() const { return block_ ? Storage()->path.Text() : u""; }

Status FileStream::CheckAccess(uint32_t bit) const {
  if (!IsOpen()) return kNotInitialized;
  return (block_->access & bit) ? kOk : kInvalidAccessMode;
}

Status FileStream::Read(void* buffer, int64_t count, int64_t& read) {
  read = 0;
  if (Status s = CheckAccess(kAccessRead); Failed(s)) return s;
  if (count <= 0) return kOk;
  if (position_ >= block_->size) return kEndOfData;
  int64_t left = block_->size - position_ < count ? block_->size - position_ : count;
  while (left > 0) {
    uint32_t got = 0;
    const Status s = platform::FileReadAt(Storage()->file, position_, static_cast<uint8_t*>(buffer) + read,
                                          static_cast<uint32_t>(left < kCallPiece ? left : kCallPiece), &got);
    position_ += got;
    read += got;
    left -= got;
    if (Failed(s)) return read > 0 ? kOk : s;
    if (got == 0) break;
  }
  return read > 0 ? kOk : kReadFailed;
}

Status FileStream::Write(const void* buffer, int64_t count, int64_t& written) {
  written = 0;
  if (Status s = CheckAccess(kAccessWrite); Failed(s)) return s;
  while (written < count) {
    const int64_t piece = count - written < kCallPiece ? count - written : kCallPiece;
    uint32_t put = 0;
    const Status s = platform::FileWriteAt(Storage()->file, position_, static_cast<const uint8_t*>(buffer) + written,
                                           static_cast<uint32_t>(piece), &put);
    position_ += put;
    written += put;
    if (position_ > block_->size) block_->size = block_->capacity = position_;
    if (Failed(s)) return s;
  }
  return kOk;
}

Status FileStream::CopyFrom(IoStream* source, int32_t origin, int64_t offset, int64_t count, int64_t& copied) {
  copied = 0;
  if (Status s = CheckAccess(kAccessWrite); Failed(s)) return s;
  if (!source) return kInvalidArgument;
  if (count <= 0) return kOk;
  if (Status s = source->Seek(origin, offset); Failed(s)) return s;
  auto* buffer = static_cast<uint8_t*>(qk_malloc(kCopyBuffer));
  if (!buffer) return kOutOfMemory;
  Status s = kOk;
  while (copied < count) {
    int64_t got = 0;
    s = source->Read(buffer, count - copied < kCopyBuffer ? count - copied : kCopyBuffer, got);
    if (got > 0) {
      int64_t put = 0;
      const Status w = Write(buffer, got, put);
      copied += put;
      if (Failed(w)) {
        s = w;
        break;
      }
    }
    if (Failed(s) || got == 0) break;
  }
  qk_free(buffer);
  return s == kEndOfData ? kOk : s;
}

Status FileStream::SetSize(int64_t size) {
  if (Status s = CheckAccess(kAccessWrite); Failed(s)) return s;
  if (size < 0) return kInvalidArgument;
  if (Status s = platform::FileSetLength(Storage()->file, size); Failed(s)) return s;
  block_->size = block_->capacity = size;
  if (position_ > size) position_ = size;
  return kOk;
}

Status FileStream::Commit() {
  if (Status s = CheckAccess(kAccessWrite); Failed(s)) return s;
  return platform::FileSetLength(Storage()->file, block_->size);
}

IoStream* FileStream::Clone(Status* status) { return CloneInto(new FileStream, status); }

// ---------------------------------------------------------------------------------- TempFileStream

TempFileStream::~TempFileStream() { Detach(); }

Status TempFileStream::Create(const char16_t* prefix, const char16_t* folder, bool explicitDelete) {
  Detach();
  auto* storage = new TempFileStorage;
  if (!storage) return kOutOfMemory;
  storage->explicitDelete = explicitDelete;
  Status s = TempFileName(storage->path, prefix, folder);
  if (!Failed(s)) {
    s = platform::FileCreateTemporary(storage->path.Text(), !explicitDelete, &storage->file);
    // The name was reserved by creating the file; it goes when the open fails.
    if (Failed(s)) DeleteFileWithStatus(storage->path.Text());
  }
  if (Failed(s)) {
    delete storage;
    return s;
  }
  storage->deleteOnClose = !explicitDelete;
  storage->access = kAccessReadWrite;
  block_ = storage;
  return kOk;
}

void TempFileStream::Keep() {
  if (block_) static_cast<TempFileStorage*>(block_)->keep = true;
}

Status TempFileName(QKString& out, const char16_t* prefix, const char16_t* folder) {
  char16_t three[4] = {};
  int n = 0;
  for (; n < 3 && prefix && prefix[n]; ++n) three[n] = prefix[n];
  for (int i = 0; n < 3; ++i, ++n) three[n] = u"tio"[i];
  QKString where;
  if (folder && *folder ? !where.Assign(folder) : !GetTempFolder(where)) return kOutOfMemory;
  if (!where.IsEmpty()) where.SetTrailingSeparator(platform::kPathSeparator);
  char16_t name[260];
  if (Status s = platform::FileTempName(where.Text(), three, name); Failed(s)) return s;
  if (!out.Assign(name)) {
    DeleteFileWithStatus(name);
    return kOutOfMemory;
  }
  return kOk;
}

Status DeleteFileWithStatus(const char16_t* path) { return platform::FileDelete(path); }

}  // namespace qk::io
