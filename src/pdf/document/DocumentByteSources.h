// The byte sources of the document layer: the document's own file (looked up and read under the
// document's critical section at each access), a chain of the temporary block store, and the decoded
// output of a filter reader (object streams are parsed through it, so their data are never held whole).
// The contract is ByteSource's (pdf/parser/ByteSource.h); none of them owns what it reads from.
#pragma once

#include <cstdint>

#include "pdf/filters/FilterInterfaces.h"
#include "pdf/filters/StreamDocument.h"
#include "pdf/parser/ByteSource.h"

namespace qk::pdf {

class TempBlockStore;

class DocumentFileByteSource final : public ByteSource {
 public:
  explicit DocumentFileByteSource(PdfStreamDocument* document) : document_(document) {}

  int32_t Seek(int64_t position) override {
    position_ = position;
    return 0;
  }
  // Positions the document's file count bytes further; its status (kPdfInternalError without a file).
  int64_t Skip(int64_t count) override;
  // 0 at or past the end of the file.
  int32_t Read(void* buffer, uint32_t count) override;
  int64_t Tell(uint32_t windowFill, uint32_t readPosition) const override {
    return position_ - windowFill + readPosition;
  }
  bool IsValid() const override { return document_ != nullptr; }
  // The size of the document's file; 0 without one.
  int64_t GetSize() const;

 private:
  PdfStreamDocument* document_;
  int64_t position_ = 0;
};

// Over the chain that a Seek names; Tell gives store positions (valid as entry offsets). Callers hold
// the document's critical section, since the store's cursor is the document's.
class TempStoreByteSource final : public ByteSource {
 public:
  explicit TempStoreByteSource(TempBlockStore* store) : store_(store) {}

  int32_t Seek(int64_t position) override;
  int64_t Skip(int64_t count) override;
  // The store's status at the end of the chain (the IO library's kEndOfData).
  int32_t Read(void* buffer, uint32_t count) override;
  int64_t Tell(uint32_t windowFill, uint32_t readPosition) const override;
  bool IsValid() const override { return store_ != nullptr; }

 private:
  TempBlockStore* store_;
  int64_t start_ = 0;
  int64_t consumed_ = 0;
};

// Over the decoded bytes of a reader that the caller has reset; positions are decoded-data positions.
class FilterReaderByteSource final : public ByteSource {
 public:
  explicit FilterReaderByteSource(IFilterReader* reader) : reader_(reader) {}

  // A position ahead is reached by decoding on; one behind resets the reader and decodes from the start.
  int32_t Seek(int64_t position) override;
  int64_t Skip(int64_t count) override;
  int32_t Read(void* buffer, uint32_t count) override;
  int64_t Tell(uint32_t windowFill, uint32_t readPosition) const override {
    return consumed_ - windowFill + readPosition;
  }
  bool IsValid() const override { return reader_ != nullptr; }

 private:
  IFilterReader* reader_;
  int64_t consumed_ = 0;
  uint32_t lastRead_ = 0;
};

}  // namespace qk::pdf
