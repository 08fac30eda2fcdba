// FileStream: the IoStream over a file, and TempFileStream: the same on a uniquely named temporary file
// that disappears when the stream closes (unless it is kept). The stream does not write through the
// handle: the file is mapped, and data move by memory copies through a view of at most two mapping
// granules that slides with the position, so they land in the system cache. A file opened for reading
// is read through the handle where its reads jump about (short reads outside the view that carry on no
// long run) or where no view can be mapped; one of at most 256 MB whose reads keep jumping about all
// over it is then mapped whole, as a system read for every few bytes costs several times the copy. A
// writable file is mapped in whole granules beyond its data (the file on disk grows with the mapping
// until Commit or Close cuts it back); a read-only file is mapped at exactly its size, an empty one not
// at all. The holder, shared by clones (each with its own view), is FileMappingStorage. Contract as
// IoStream.h.
//
// A view whose pages cannot be read (the medium or connection went away) does not crash: a read
// re-opens the file once, when it is unchanged, and repeats; a write answers kWriteFailed.
#pragma once

#include <atomic>

#include "io/IoStream.h"
#include "platform/MappingOs.h"
#include "qkcrt/QKString.h"

namespace qk::io {

// 0x8202001E: the file changed while it was re-opened after a read fault.
inline constexpr Status kFileChanged = static_cast<Status>(0x8202001Eu);

class WholeViewPieces;

class FileMappingStorage : public SharedMemoryBlock {
 public:
  FileMappingStorage();
  ~FileMappingStorage() override;
  // A mapping exists, or the file is open read-only and empty (which has no mapping).
  bool IsOpen() const override;
  // Closes the mapping; a writable file is cut to the data's size and, on a network location, flushed
  // with retries; the handle is closed and the path forgotten. 1 when closed already.
  Status Close() override;
  // Closes as Close does, but hands the file's handle to *kept instead of closing it (kNoFile when there
  // was none); the caller closes it (platform::MappedFileClose or a call that takes it over).
  Status CloseKeepingHandle(platform::FileHandle* kept);
  // Maps the file: read-only at exactly its size (nothing when empty), else read/write at whole granules
  // beyond the data. The capacity becomes the mapping's size.
  virtual Status CreateMapping();
  // Closes the mapping handle only (views stay until unmapped).
  virtual void CloseMapping();
  // No file, no mapping and no name.
  bool IsClosed() const;
  // A read/write mapping of exactly bytes, falling back to the old capacity when that fails (the first
  // failure is returned); when no mapping can be made at all, the holder is closed and the second
  // failure returned.
  Status Remap(int64_t bytes);

  QKString path;               // the name the file was opened with
  uint64_t lastWriteTime = 0;  // when opened (100-nanosecond units since 1601)
  platform::FileHandle file = platform::kNoFile;
  uint32_t lastReopenTick = 0;  // made, or last re-opened after a read fault
  uint32_t shareMode = 0;
  platform::Mapping mapping;  // handle -1 when there is none
  // Counts the mappings made: a clone's view of an older mapping is dropped before it is used again, so
  // that no clone goes on in memory that another one replaced (page-file mappings share no pages).
  uint32_t generation = 0;
  uint32_t viewLimit = 0;     // the largest view: two granules
  // A file opened for reading whose reads jump about all over it: a view of the whole file, once enough
  // of its reads went through the handle (null until then, and for good where that view could not be
  // mapped). It goes with the mapping. Atomic: clones on other threads read through it and count.
  std::atomic<uint8_t*> whole{nullptr};
  std::atomic<uint32_t> scatteredReads{0};  // reads through the handle since the mapping was made
  std::atomic<bool> wholeRefused{false};
  // Which pieces of the whole view were read since they last left the resident memory: the oldest go
  // once they pass a budget, so that the view's pages do not count in the resident memory by the file's
  // size. Made with the first whole view, kept till the holder goes (clones may still be noting).
  std::atomic<WholeViewPieces*> wholePieces{nullptr};
  bool deleteOnClose = false;  // opened with the delete-on-close flag
  // Why the file was lost while open (a re-open after a read fault that failed): what the stream
  // answers from then on, rather than that it was never opened.
  Status lost = kOk;
};

// The holder of a temporary file: removes the file on close when the stream, not the system, deletes it.
class TempFileStorage final : public FileMappingStorage {
 public:
  Status Close() override;

  bool explicitDelete = false;
  bool keep = false;       // the file survives the close
  bool forCommit = false;  // made for CommitOver (it may have no name until then)
};

class FileStream : public IoStream {
 public:
  ~FileStream() override;

  // Opens path with a creation disposition (platform::kCreateNew .. kTruncateExisting), access bits
  // (write implies read), share bits and the system's flags and attributes, and maps it.
  Status Open(const char16_t* path, uint32_t disposition, uint32_t access, uint32_t share, uint32_t flags);
  // An existing file, shared with readers, writers and deletion (a save may replace it while it is read).
  Status Open(const char16_t* path, uint32_t access);

  uint32_t GetAccessMode() const override { return block_ ? block_->access : 0; }
  Status Seek(int32_t origin, int64_t offset) override;
  Status Read(void* buffer, int64_t count, int64_t& read) override;
  // As the base's, without unmapping the view to go back to the position.
  Status ReadAt(void* buffer, int64_t count, int32_t origin, int64_t offset, int64_t& read) override;
  void Prefetch(const int64_t* offsets, uint32_t n, int64_t count) override;
  Status Write(const void* buffer, int64_t count, int64_t& written) override;
  Status CopyFrom(IoStream* source, int32_t origin, int64_t offset, int64_t count, int64_t& copied) override;
  // Grows the mapping in whole granules when n passes it; a failed growth keeps the old mapping.
  Status SetSize(int64_t size) override;
  // Cuts the file on disk to the data's size (the mapping shrinks to it).
  Status Commit() override;
  // Writes the view back and unmaps it.
  Status ReleaseView() override;
  Status SetAccessMode(uint32_t access) override { return kUnsupportedOperation; }
  int32_t GetKind() const override { return kStreamFile; }
  // A FileStream on the same holder at position 0 (also for a TempFileStream).
  IoStream* Clone(Status* status = nullptr) override;
  bool GetFileId(FileIdentity& id) const override;
  Status Rewind() override;

  // Re-opens the file for reading and writing, or reading only, with the same share bits.
  virtual Status ReopenReadWrite();
  virtual Status ReopenReadOnly();
  // Moves the file over newPath (replacing what is there) and goes on with it there; another process
  // holding either file is waited out for a few seconds. On failure the stream stays on its old file.
  virtual Status ReplaceFile(const char16_t* newPath);
  // The holder, made on first use (null when memory runs out).
  virtual FileMappingStorage* GetFileRecord();
  // Writes back and unmaps the view, then closes the mapping handle; the file stays open.
  virtual Status UnmapAndCloseHandle();

  // The name the file was opened with (empty when closed).
  const char16_t* Path() const;

 protected:
  FileMappingStorage* Storage() const { return static_cast<FileMappingStorage*>(block_); }
  Status CheckAccess(uint32_t bit) const;
  // The answer of a stream that is not open: kNotInitialized, or why its file was lost.
  Status NotOpen() const;
  // Maps the view for the position when none is mapped and sets the room left in it; kInternalError when
  // the position lies outside the view or the view outside the mapping.
  Status MapView();
  // Moves the position to target and places the view it needs (unmapping the current one when it differs).
  void PlaceView(int64_t target);
  // Writes back (when writable) and unmaps the view.
  void UnmapView();
  // The view that position p needs.
  void ViewFor(int64_t p, int64_t& start, int64_t& length) const;
  Status Reopen(uint32_t access, uint32_t share, uint32_t attributes);
  // After a read fault: re-opens the file when it is unchanged (1: too soon after the last re-open;
  // kReadFailed for a file without a name).
  Status ReopenAfterFault();
  // Whether a read of count bytes at the position goes through the handle rather than a view: only for
  // a file opened for reading, outside the view, a short read that does not carry on a long run.
  bool ReadsThroughHandle(int64_t count);
  // Reads count bytes at the position through the handle (the position stays); kReadFailed when fewer came.
  Status ReadFromHandle(uint8_t* to, int64_t count);
  // The whole view of a file opened for reading, mapped once its reads through the handle passed one
  // for every 4 KB of the file; null while they have not, for a file over 256 MB, or where it could
  // not be mapped.
  const uint8_t* WholeView();

  int64_t viewOffset_ = 0;
  uint8_t* view_ = nullptr;
  uint32_t viewGeneration_ = 0;  // the holder's generation when the view was mapped
  uint32_t viewSize_ = 0;
  uint32_t viewRemaining_ = 0;
  // The file's spans that the last runs of reads covered (each read starting in or near what its run
  // covered so far), and when each was last carried on.
  struct Run {
    int64_t start = -1;
    int64_t end = -1;
    uint32_t used = 0;
  };
  Run runs_[4];
  uint32_t runClock_ = 0;
};

class TempFileStream final : public FileStream {
 public:
  ~TempFileStream() override;
  // Creates a new temporary file in folder (empty: the temporary folder) named after the first three
  // characters of prefix, shared for reading only, and keeps the handle that made it. Without
  // explicitDelete the file goes with its last handle (Linux: it has no name from the start; Path() is
  // empty); with it the stream removes it on close unless Keep was called.
  Status Create(const char16_t* prefix, const char16_t* folder, bool explicitDelete);
  // As Create with explicitDelete, for a file that CommitOver puts in a target's place: Linux makes it
  // without a name where the folder's file system allows that (Path() is then empty), so that a process
  // ended before the commit leaves nothing behind.
  Status CreateForCommit(const char16_t* prefix, const char16_t* folder);
  // The file survives the close (only for a stream created with explicitDelete).
  void Keep();
  // Cuts the file to its data, closes the stream and puts the file in target's place for good through
  // the handle that made it (platform::FileCommitOver): a file swapped in under its name is refused. Only
  // for a stream created with explicitDelete or CreateForCommit; on failure the file is removed.
  Status CommitOver(const char16_t* target);

  Status ReopenReadWrite() override { return kUnsupportedOperation; }
  Status ReopenReadOnly() override { return kUnsupportedOperation; }
  Status ReplaceFile(const char16_t*) override { return kUnsupportedOperation; }
  FileMappingStorage* GetFileRecord() override;

 private:
  Status Make(const char16_t* prefix, const char16_t* folder, bool explicitDelete, bool forCommit);
};

// A new empty temporary file, made once and open for reading and writing (platform::FileCreateTempFile):
// named after the prefix's first three characters (missing places take the leading characters of
// "tio"), in folder or, when it is empty, the temporary folder. Its name in name: empty when it has
// none (a file deleted on close, on Linux).
Status CreateTempFile(const char16_t* prefix, const char16_t* folder, bool deleteOnClose, QKString& name,
                      platform::FileHandle* file);
// Removes a file: 0, E_INVALIDARG for null, or the system's failure.
Status DeleteFileWithStatus(const char16_t* path);
// Whether the path lies on another machine (false for null or empty).
bool IsNetworkPath(const char16_t* path);

// Makes the process's lock under which read faults re-open files (one re-open at a time); it lives until
// exit. Without this call it is made on the first re-open.
void PrepareReopenLock();

}  // namespace qk::io
