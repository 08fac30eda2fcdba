/*
 * Makes the empty storage for a stream item's bytes, choosing memory or a temporary file from the
 * size hint. Both makers delete a stream that fails to open and answer null; a stream that is
 * returned belongs to the caller.
 */
#include "settings/items/StreamStorage.h"

#include "io/FileStreams.h"
#include "io/MemoryStreams.h"

namespace qk::settings {

StreamStorageKind StorageKindForHint(int64_t sizeHint) {
  // 4096 and -1 give memory, 4097 gives a file.
  return sizeHint > kMemoryStorageLimit ? StreamStorageKind::kTempFile : StreamStorageKind::kMemory;
}

namespace {

io::IoStream* NewMemoryStorage(int64_t sizeHint) {
  auto* stream = new io::GrowableMemoryStream();
  if (stream == nullptr) return nullptr;
  const int64_t initial = sizeHint > 0 ? sizeHint : 0;
  // The stream is opened at the hinted size, then cut to 0 so that it starts empty; a negative
  // hint opens it at 0.
  if (io::Failed(stream->Open(initial)) || io::Failed(stream->SetSize(0))) {
    delete stream;
    return nullptr;
  }
  return stream;
}

// The system removes the file with its last handle, so nothing is left behind after a crash either.
io::IoStream* NewTempFileStorage() {
  auto* stream = new io::TempFileStream();
  if (stream == nullptr) return nullptr;
  if (io::Failed(stream->Create(nullptr, nullptr, false))) {
    delete stream;
    return nullptr;
  }
  return stream;
}

}  // namespace

io::IoStream* NewStreamStorage(int64_t sizeHint) {
  return StorageKindForHint(sizeHint) == StreamStorageKind::kTempFile ? NewTempFileStorage()
                                                                      : NewMemoryStorage(sizeHint);
}

}  // namespace qk::settings
