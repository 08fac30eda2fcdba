/*
 * Tests the parser's two byte sources, one over a block of memory and one over a stream, through
 * reads, seeks and the end of the data. At the end they differ: the memory source answers
 * kPdfEndOfData and accepts a seek past it, while the stream source answers 0 and refuses such a
 * seek. ShortStream stands under the second source to make its reads come up short.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "io/MemoryStreams.h"
#include "pdf/parser/ByteSource.h"

namespace qk::pdf {
namespace {

TEST(MemoryByteSource, ReadsTellsAndEnds) {
  const char data[] = "0123456789";
  MemoryByteSource s(data, 10);
  char buf[4];
  EXPECT_EQ(s.Read(buf, 4), 4);
  // Tell takes the bytes in the buffer and an index into them: position 4 - 4 + 1 = 1.
  EXPECT_EQ(s.Tell(4, 1), 1);
  EXPECT_EQ(s.Read(buf, 4), 4);
  EXPECT_EQ(s.Read(buf, 4), 2);
  EXPECT_EQ(std::memcmp(buf, "89", 2), 0);
  EXPECT_EQ(s.Read(buf, 4), kPdfEndOfData);
  EXPECT_EQ(s.Skip(1), kPdfEndOfData);
  ASSERT_EQ(s.Seek(3), 0);
  // Skip returns the bytes really passed, 10 - 3 = 7.
  EXPECT_EQ(s.Skip(100), 7);
  // A position past the end (from a damaged offset) reads as the end, never beyond the block.
  ASSERT_EQ(s.Seek(1000), 0);
  EXPECT_EQ(s.Read(buf, 4), kPdfEndOfData);
  EXPECT_EQ(s.GetError(), 0);
  EXPECT_TRUE(s.IsValid());
}

TEST(StreamByteSource, ReadsItsOwnClone) {
  io::GrowableMemoryStream stream;
  ASSERT_EQ(stream.Open(), io::kOk);
  int64_t n = 0;
  ASSERT_EQ(stream.Write("0123456789", 10, n), io::kOk);
  StreamByteSource s(&stream);
  ASSERT_TRUE(s.IsValid());
  ASSERT_EQ(s.Seek(6), 0);
  EXPECT_EQ(stream.GetPosition(), 10);  // the caller's stream keeps its position
  char buf[8];
  EXPECT_EQ(s.Read(buf, 8), 4);
  EXPECT_EQ(std::memcmp(buf, "6789", 4), 0);
  EXPECT_EQ(s.Tell(4, 2), 8);
  EXPECT_EQ(s.Read(buf, 8), 0);
  EXPECT_EQ(s.Seek(11), io::kInvalidSeekPos);
  StreamByteSource none(nullptr);
  EXPECT_FALSE(none.IsValid());
}

// A stream that delivers fewer bytes than asked: the source reports what really arrived.
class ShortStream final : public io::ReadOnlyStream {
 public:
  ShortStream() { inner_.Open(); int64_t n; inner_.Write("abcdefgh", 8, n); inner_.Rewind(); }
  uint32_t GetAccessMode() const override { return io::kAccessRead; }
  int64_t GetSize() const override { return 8; }
  int64_t GetPosition() const override { return inner_.GetPosition(); }
  io::Status Seek(int32_t o, int64_t off) override { return inner_.Seek(o, off); }
  // At most three bytes a call, so a request for 8 delivers 3.
  io::Status Read(void* b, int64_t c, int64_t& r) override { return inner_.Read(b, c < 3 ? c : 3, r); }
  int32_t GetKind() const override { return 99; }
  bool IsOpen() const override { return true; }
  // The source reads a clone, so the clone must be a ShortStream too, or the limit would be lost.
  io::IoStream* Clone(io::Status* status) override {
    auto* c = new ShortStream;
    if (status) *status = io::kOk;
    return c;
  }

 private:
  io::GrowableMemoryStream inner_;
};

TEST(StreamByteSource, ShortReadsCountWhatArrived) {
  ShortStream stream;
  StreamByteSource s(&stream);
  char buf[8];
  EXPECT_EQ(s.Read(buf, 8), 3);
  EXPECT_EQ(std::memcmp(buf, "abc", 3), 0);
}

}  // namespace
}  // namespace qk::pdf
