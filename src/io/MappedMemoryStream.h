// MappedMemoryStream: scratch storage that lives in a page-file-backed mapping while it is small and moves
// itself into a temporary file once a size above its limit is asked for. Tuned for text that is written
// once and read back (object-stream members, copied stream data): memory costs nothing until touched and
// no file exists below the limit. Contract as IoStream.h.
//
// It is a FileStream: data move through the same sliding views in either mode. Page-file mode: the
// mapping grows by steps of half its size (4 KB pages) up to the limit, each growth copying the data
// into the new mapping. File mode: the data sit in a temporary file named after the prefix in the folder
// (removed when its handle closes), and the file stream's rules apply; only Reset with dropFile returns
// to page-file mode.
#pragma once

#include "io/FileStreams.h"
#include "platform/MappingOs.h"

namespace qk::io {

// The holder: a file mapping whose file is the page file until the data spill.
class MappedStorage final : public FileMappingStorage {
 public:
  // The mapping follows the data's growth, never the file's size: a re-opened spill file is mapped at the
  // capacity it had.
  Status CreateMapping() override;

  // Grows the mapping to at least request bytes by the growth steps; nothing when it is big enough.
  Status GrowMapping(int64_t request);
  // Replaces the mapping with one of exactly newCapacity bytes on the holder's file (the page file when
  // none), carrying over the data that fit. A failure keeps the old mapping and data.
  Status Replace(int64_t newCapacity);
  // Moves the data into a new temporary file (file mode): opens the file; the next growth maps it.
  Status Spill();

  QKString folder;  // where a spill file goes (empty: the temporary folder)
  QKString prefix;  // of the spill file's name
  int64_t limit = 0;  // 0x20000 .. 0x10000000: sizes above it live in a file
};

class MappedMemoryStream final : public FileStream {
 public:
  static constexpr int64_t kMinLimit = 0x20000;
  static constexpr int64_t kMaxLimit = 0x10000000;

  ~MappedMemoryStream() override;

  // Opens an empty stream in page-file mode; the limit is clamped to kMinLimit..kMaxLimit.
  Status Open(const char16_t* folder, const char16_t* prefix, int64_t limit);
  // Empties the stream. release: page-file memory above one page is given back. dropFile: a spill file
  // is closed (and removed) and the stream returns to page-file mode.
  Status Reset(bool release, bool dropFile);

  Status SetSize(int64_t size) override;
  Status Commit() override;
  int32_t GetKind() const override { return kStreamMappedMemory; }
  IoStream* Clone(Status* status = nullptr) override;
  // Scratch data have no file of their own to re-open or move.
  Status ReopenReadWrite() override { return kUnsupportedOperation; }
  Status ReopenReadOnly() override { return kUnsupportedOperation; }
  Status ReplaceFile(const char16_t*) override { return kUnsupportedOperation; }
  FileMappingStorage* GetFileRecord() override;

  // Whether the data live in a spill file (file mode).
  bool IsSpilled() const;
  // The clamped limit (0 when closed).
  int64_t Limit() const { return IsOpen() ? Mapped()->limit : 0; }

 private:
  MappedStorage* Mapped() const { return static_cast<MappedStorage*>(block_); }
};

}  // namespace qk::io
