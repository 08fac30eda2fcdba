// FileStream: the IoStream over a file, and TempFileStream: the same on a uniquely named temporary file
// that disappears when the stream closes (unless it is kept). Reads and writes go through the file's
// handle at the stream's position. The holder, shared by clones, is FileMappingStorage. Contract as
// IoStream.h.
#pragma once

#include "io/IoStream.h"
#include "platform/FsOs.h"
#include "qkcrt/QKString.h"

namespace qk::io {

class FileMappingStorage : public SharedMemoryBlock {
 public:
  ~FileMappingStorage() override;
  bool IsOpen() const override { return file != platform::kNoFile; }
  // Cuts the file to the data's size when writable, closes the handle and forgets the path; 1 when
  // closed already.
  Status Close() override;

  QKString path;
  platform::FileHandle file = platform::kNoFile;
  bool deleteOnClose = false;  // the system removes the file with its handle
};

// The holder of a temporary file: removes the file on close when the stream, not the system, deletes it.
class TempFileStorage final : public FileMappingStorage {
 public:
  Status Close() override;

  bool explicitDelete = false;
  bool keep = false;  // the file survives the close
};

class FileStream : public IoStream {
 public:
  ~FileStream() override;

  // Opens an existing file; access must be kAccessRead (kInvalidAccessMode otherwise). The file is shared
  // with other readers and writers.
  Status Open(const char16_t* path, uint32_t access);

  uint32_t GetAccessMode() const override { return block_ ? block_->access : 0; }
  Status Read(void* buffer, int64_t count, int64_t& read) override;
  Status Write(const void* buffer, int64_t count, int64_t& written) override;
  Status CopyFrom(IoStream* source, int32_t origin, int64_t offset, int64_t count, int64_t& copied) override;
  Status SetSize(int64_t size) override;
  // Cuts the file on disk to the data's size.
  Status Commit() override;
  Status SetAccessMode(uint32_t access) override { return kUnsupportedOperation; }
  int32_t GetKind() const override { return kStreamFile; }
  // A FileStream on the same holder at position 0 (also for a TempFileStream).
  IoStream* Clone(Status* status = nullptr) override;

  // The name the file was opened with (empty when closed).
  const char16_t* Path() const;

 protected:
  FileMappingStorage* Storage() const { return static_cast<FileMappingStorage*>(block_); }
  Status CheckAccess(uint32_t bit) const;
};

class TempFileStream final : public FileStream {
 public:
  ~TempFileStream() override;
  // Creates a new temporary file in folder (empty: the temporary folder) named after the first three
  // characters of prefix. Without explicitDelete the system removes the file when its last handle
  // closes; with it the stream removes it on close unless Keep was called.
  Status Create(const char16_t* prefix, const char16_t* folder, bool explicitDelete);
  // The file survives the close (only for a stream created with explicitDelete).
  void Keep();
};

// The name of a new empty temporary file: the prefix's first three characters (missing places take the
// leading characters of "tio"), in folder or, when it is empty, the temporary folder.
Status TempFileName(QKString& out, const char16_t* prefix, const char16_t* folder);
// Removes a file: 0, E_INVALIDARG for null, or the system's failure.
Status DeleteFileWithStatus(const char16_t* path);

}  // namespace qk::io
