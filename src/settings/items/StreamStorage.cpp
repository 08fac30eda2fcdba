#include "settings/items/StreamStorage.h"

#include "io/MemoryStreams.h"

namespace qk::settings {

StreamStorageKind StorageKindForHint(int64_t sizeHint) {
  return sizeHint > kMemoryStorageLimit ? StreamStorageKind::kTempFile : StreamStorageKind::kMemory;
}

io::IoStream* NewStreamStorage(int64_t sizeHint) {
  // The IO library has no temporary-file stream yet: both kinds are held in growing memory until it
  // has, which keeps every byte (only the memory use differs).
  auto* stream = new io::GrowableMemoryStream();
  if (stream == nullptr) return nullptr;
  const int64_t initial = sizeHint > 0 && sizeHint <= kMemoryStorageLimit ? sizeHint : 0;
  if (io::Failed(stream->Open(initial)) || io::Failed(stream->SetSize(0))) {
    delete stream;
    return nullptr;
  }
  return stream;
}

}  // namespace qk::settings
