// Where a Stream item keeps its bytes: small streams (a size hint up to 4096 bytes) in memory, larger
// ones in a temporary file. The kind is chosen once, when the storage is made, and never changes.
#pragma once

#include <cstdint>

namespace qk::io {
class IoStream;
}

namespace qk::settings {

inline constexpr int64_t kMemoryStorageLimit = 4096;

enum class StreamStorageKind { kMemory, kTempFile };

// A negative hint means the size is unknown: memory, which grows as needed.
StreamStorageKind StorageKindForHint(int64_t sizeHint);
// A new empty storage for the hint; null when it cannot be made.
io::IoStream* NewStreamStorage(int64_t sizeHint);

}  // namespace qk::settings
