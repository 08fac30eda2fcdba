// The byte sources of the document layer: the document's own file (looked up and read under the
// document's critical section at each access), a chain of the temporary block store, and the decoded
// output of a filter reader (object streams are parsed through it, so their data are never held whole);
// and the parser of an object stream's members over that output. The contract of the sources is
// ByteSource's (pdf/parser/ByteSource.h); none of them owns what it reads from.
#pragma once

#include <cstdint>

#include "pdf/filters/FilterInterfaces.h"
#include "pdf/filters/StreamDocument.h"
#include "pdf/parser/ByteSource.h"
#include "pdf/parser/Tokenizer.h"

namespace qk::pdf {

class TempBlockStore;

class DocumentFileByteSource final : public ByteSource {
 public:
  // Most objects read at an offset are small: the first reads after a Seek are short and grow, so
  // that loading a tiny object does not copy a whole window.
  static constexpr uint32_t kFirstRead = 256;

  explicit DocumentFileByteSource(PdfStreamDocument* document) : document_(document) {}

  int32_t Seek(int64_t position) override {
    position_ = position;
    chunk_ = kFirstRead;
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
  uint32_t chunk_ = kFirstRead;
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

// How far before the end of the values parsed so far an object stream member may start and still be
// read (again, from the decoded bytes kept): a megabyte.
inline constexpr int64_t kObjectStreamLookBack = int64_t{1} << 20;

// Over the decoded bytes of a reader that the caller has reset; positions are decoded-data positions.
// The data are decoded once, forward: the last bytes read (up to lookBack of them) are kept, so that a
// position behind is read again from them. A position further back is refused with
// kPdfInvalidObjectStream instead of decoding again from the start, which for a small stream that
// decodes to gigabytes would cost the whole decode once more for each such seek.
class FilterReaderByteSource final : public ByteSource {
 public:
  // The member look-back and the window the tokenizer has read past the end of a parse.
  static constexpr uint32_t kLookBack = static_cast<uint32_t>(kObjectStreamLookBack) + Tokenizer::kWindowSize;

  explicit FilterReaderByteSource(IFilterReader* reader, uint32_t lookBack = kLookBack)
      : reader_(reader), lookBack_(lookBack) {}
  ~FilterReaderByteSource() override;
  FilterReaderByteSource(const FilterReaderByteSource&) = delete;
  FilterReaderByteSource& operator=(const FilterReaderByteSource&) = delete;

  // A position ahead is reached by decoding on; one behind comes from the kept bytes.
  int32_t Seek(int64_t position) override;
  // Skipped bytes are not kept.
  int64_t Skip(int64_t count) override;
  int32_t Read(void* buffer, uint32_t count) override;
  int64_t Tell(uint32_t windowFill, uint32_t readPosition) const override {
    return position_ - windowFill + readPosition;
  }
  bool IsValid() const override { return reader_ != nullptr; }
  // The first position that a Seek can still reach.
  int64_t KeptFrom() const { return decoded_ - kept_; }
  // Decodes no further than limit bytes: the data read as if they ended there.
  void LimitDecoding(int64_t limit) { limit_ = limit; }
  // The bytes taken from the reader.
  int64_t Decoded() const { return decoded_; }

 private:
  // Keeps the count bytes just decoded, which follow decoded_ (the last ones when they are more than fit).
  void Keep(const uint8_t* bytes, uint32_t count);
  // Moves the kept bytes into a larger ring of at least needed bytes (at most lookBack_).
  void Grow(uint32_t needed);
  void FreeRing();
  // Copies count kept bytes from data position from into out.
  void CopyKept(int64_t from, uint8_t* out, uint32_t count) const;

  IFilterReader* reader_;
  uint32_t lookBack_;
  uint8_t* ring_ = nullptr;  // the byte of position p at p % capacity_
  uint32_t capacity_ = 0;
  uint32_t kept_ = 0;        // the last kept_ bytes decoded are in the ring
  int64_t decoded_ = 0;      // bytes taken from the reader
  int64_t position_ = 0;     // the next byte handed out, decoded_ - kept_ .. decoded_
  int64_t limit_ = INT64_MAX;
};

// Parses the members of an object stream through its decoding source in the order of their offsets,
// so that the data are decoded once whatever the members hold. A member that starts inside bytes
// already read is read again from the bytes the source keeps, when it starts at most
// kObjectStreamLookBack before the furthest end of the values parsed so far (the source keeps at least
// that much); one further back is refused, wherever the source's reads happened to end. One whose offset
// lies in the white space before the previous member's value gets that value (a parse from there meets
// the same bytes), however far the white space runs, so padding between or after the members costs no
// second pass.
class ObjectStreamMemberParser {
 public:
  ObjectStreamMemberParser(Tokenizer& tokenizer, FilterReaderByteSource& source)
      : tk_(tokenizer), source_(source) {}

  // The member at offset into value: the tokenizer's status (kPdfInvalidObjectStream for an offset
  // further back than the look-back). Offsets never go down from one call to the next; next is the offset
  // of the member read after this one (-1 for none), so that a copy of a value it shares is kept.
  int32_t Parse(int64_t offset, int64_t next, PdfObjectPtr& value);

 private:
  Tokenizer& tk_;
  FilterReaderByteSource& source_;
  int64_t from_ = -1;   // the offset of the last member parsed; -1 when its outcome is not shared
  int64_t start_ = -1;  // where its value began, after white space (the end when none followed)
  int32_t status_ = 0;
  PdfObjectPtr copy_;   // its value, for a next member in the white space before it
  int64_t reach_ = 0;   // the furthest data position that a parse took in
};

}  // namespace qk::pdf
