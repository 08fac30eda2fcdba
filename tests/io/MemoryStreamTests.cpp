/*
 * Checks the in-memory streams through their public calls: fixed streams over a caller's array,
 * growable streams over a block of their own, and the comparing and copying that work between two
 * streams. Several tests walk a table of cases. Where the rows share one stream, as in the seek
 * table, each row starts from the position the row before it left. Growable and WithBytes supply
 * opened streams to the other tests, and the last test checks the message text that belongs to the
 * status codes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "com/ErrorFacility.h"
#include "io/MemoryStreams.h"
#include "qkcrt/QKString.h"

namespace qk::io {
namespace {

std::unique_ptr<GrowableMemoryStream> Growable(int64_t size, int64_t granularity) {
  auto s = std::make_unique<GrowableMemoryStream>();
  EXPECT_EQ(s->Open(size, granularity), kOk);
  return s;
}

// The stream comes back positioned after its last byte, since nothing rewinds it. Tests that need
// the start use a clone or pass an explicit offset.
std::unique_ptr<GrowableMemoryStream> WithBytes(const std::vector<uint8_t>& bytes) {
  auto s = Growable(0, 0);
  int64_t written = 0;
  EXPECT_EQ(s->Write(bytes.data(), static_cast<int64_t>(bytes.size()), written), kOk);
  return s;
}

TEST(MemoryStream, SeekLimits) {
  uint8_t buffer[10] = {};
  MemoryStream s;
  ASSERT_EQ(s.Open(buffer, 10, kAccessReadWrite), kOk);
  // Rows depend on their order: -4 from the end of 10 gives 6, -7 from 6 would be -1 and is
  // refused, and 2 from 6 gives 8. A refused seek leaves the position alone, so its row repeats
  // the previous one. The last row adds INT64_MAX to 8, which does not fit in int64_t, and still
  // expects an ordinary refusal.
  struct Case {
    int32_t origin;
    int64_t offset;
    Status status;
    int64_t position;
  } cases[] = {
      {kSeekSet, 10, kOk, 10},          {kSeekSet, 11, kInvalidSeekPos, 10}, {kSeekEnd, -4, kOk, 6},
      {kSeekCurrent, -7, kInvalidSeekPos, 6}, {kSeekCurrent, 2, kOk, 8},   {3, 0, kInvalidSeekMode, 8},
      {kSeekSet, -1, kInvalidSeekPos, 8}, {kSeekCurrent, INT64_MAX, kInvalidSeekPos, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.Seek(c.origin, c.offset), c.status) << c.origin << " " << c.offset;
    EXPECT_EQ(s.GetPosition(), c.position);
  }
}

TEST(MemoryStream, ReadsAndWritesStayInsideTheCallersBuffer) {
  uint8_t buffer[10] = {};
  MemoryStream s;
  ASSERT_EQ(s.Open(buffer, 10, kAccessReadWrite), kOk);
  ASSERT_EQ(s.Seek(kSeekSet, 6), kOk);
  int64_t n = -1;
  // Only four bytes remain from position 6, so a ten-byte write stores four and still succeeds.
  // kEndOfData is for a write that can store nothing.
  EXPECT_EQ(s.Write("0123456789", 10, n), kOk);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(std::memcmp(buffer + 6, "0123", 4), 0);
  EXPECT_EQ(s.Write("x", 1, n), kEndOfData);
  EXPECT_EQ(n, 0);
  uint8_t out[4];
  EXPECT_EQ(s.Read(out, 4, n), kEndOfData);
  EXPECT_EQ(n, 0);
  // ReadAt accepts a start exactly at the end and reports zero bytes, where Read above gives
  // kEndOfData. From offset 8 two bytes are left. Neither call moves the position, which is still
  // 10 afterwards.
  EXPECT_EQ(s.ReadAt(out, 4, kSeekEnd, 0, n), kOk);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(s.ReadAt(out, 4, kSeekSet, 8, n), kOk);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(s.GetPosition(), 10);
  EXPECT_EQ(s.GetBuffer(), buffer);
  EXPECT_EQ(s.SetSize(3), kUnsupportedOperation);
  EXPECT_EQ(s.SetAccessMode(kAccessRead), kUnsupportedOperation);
}

TEST(MemoryStream, AccessModes) {
  uint8_t buffer[4] = {1, 2, 3, 4};
  MemoryStream s;
  // Modes 0 and 4 grant neither reading nor writing, so Open refuses them and the stream stays
  // closed.
  EXPECT_EQ(s.Open(buffer, 4, 0), kInvalidAccessMode);
  EXPECT_FALSE(s.IsOpen());
  EXPECT_EQ(s.Open(buffer, 4, 4), kInvalidAccessMode);
  EXPECT_FALSE(s.IsOpen());
  ASSERT_EQ(s.Open(buffer, 4, kAccessRead), kOk);
  EXPECT_EQ(s.GetAccessMode(), kAccessRead);
  int64_t n = 0;
  EXPECT_EQ(s.Write("a", 1, n), kInvalidAccessMode);
  uint8_t out[4];
  EXPECT_EQ(s.Read(out, 4, n), kOk);
  // Opening again without a Close replaces the access mode.
  ASSERT_EQ(s.Open(buffer, 4, kAccessWrite), kOk);
  EXPECT_EQ(s.Read(out, 4, n), kInvalidAccessMode);
  EXPECT_EQ(s.ReadAt(out, 4, kSeekSet, 0, n), kInvalidAccessMode);
  auto g = Growable(0, 0);
  EXPECT_EQ(g->GetAccessMode(), kAccessReadWrite);
  auto clone = std::unique_ptr<IoStream>(g->Clone());
  // The extra bit 4 is dropped because the read bit is present. The mode belongs to the state that
  // clones share, so the clone turns read-only as well and can no longer be the target of a copy.
  EXPECT_EQ(g->SetAccessMode(kAccessRead | 4), kOk);
  EXPECT_EQ(clone->GetAccessMode(), kAccessRead);
  EXPECT_EQ(clone->CopyFrom(g.get(), kSeekSet, 0, 1, n), kInvalidAccessMode);
}

TEST(GrowableMemoryStream, OpeningCapacities) {
  // A positive granularity rounds the first capacity up to a multiple, 150 to 200, and gives an
  // empty stream one whole unit. Granularity 0 is stored as -2 and -10 as -4, and an empty stream
  // with either starts at 4096.
  struct Case {
    int64_t size, granularity, capacity, storedGranularity;
  } cases[] = {
      {0, 0, 4096, -2}, {0, 100, 100, 100}, {150, 100, 200, 100}, {0, -10, 4096, -4}, {5000, -1, 5000, -1},
  };
  for (const Case& c : cases) {
    GrowableMemoryStream s;
    ASSERT_EQ(s.Open(c.size, c.granularity), kOk);
    EXPECT_EQ(s.GetAllocatedSize(), c.capacity) << c.size << "/" << c.granularity;
    EXPECT_EQ(s.GetSize(), c.size);
  }
}

TEST(GrowableMemoryStream, Growth) {
  // A negative granularity grows the capacity by a fraction of itself: 10000 becomes 15000 with
  // the default -2, 20000 with -1 and 12500 with -4. If that is too little, the requested size is
  // rounded up to a multiple of 4096, so 40000 gives 40960. A positive granularity rounds to its
  // own multiple, 201 to 300.
  struct Case {
    int64_t size, granularity, grow, capacity;
  } cases[] = {
      {4096, 0, 5000, 8192},   {10000, 0, 10001, 15000}, {10000, -1, 10001, 20000},
      {10000, -4, 10001, 12500}, {10000, 0, 40000, 40960}, {150, 100, 201, 300},
  };
  for (const Case& c : cases) {
    auto s = Growable(c.size, c.granularity);
    ASSERT_EQ(s->SetSize(c.grow), kOk);
    EXPECT_EQ(s->GetAllocatedSize(), c.capacity) << c.size << " -> " << c.grow;
  }
  auto s = Growable(100, 0);
  // Shrinking to 50 pulls the position back from 80. The refused size of -1 changes nothing, so
  // Commit then trims the allocation to 50.
  ASSERT_EQ(s->Seek(kSeekSet, 80), kOk);
  ASSERT_EQ(s->SetSize(50), kOk);
  EXPECT_EQ(s->GetPosition(), 50);
  EXPECT_EQ(s->SetSize(-1), kInvalidArgument);
  ASSERT_EQ(s->Commit(), kOk);
  EXPECT_EQ(s->GetAllocatedSize(), 50);
}

TEST(GrowableMemoryStream, ClonesShareTheHolder) {
  auto s = WithBytes({1, 2, 3});
  std::unique_ptr<IoStream> clone(s->Clone());
  ASSERT_TRUE(clone);
  // Writing left the original at 3. A clone shares the bytes but has a position of its own that
  // starts at 0.
  EXPECT_EQ(clone->GetPosition(), 0);
  EXPECT_TRUE(clone->SharesDataWith(s.get()));
  EXPECT_EQ(clone->GetBuffer(), s->GetBuffer());
  // The original goes; the clone keeps the data.
  s.reset();
  uint8_t out[3];
  int64_t n = 0;
  EXPECT_EQ(clone->Read(out, 3, n), kOk);
  EXPECT_EQ(out[2], 3);
  // Closing one closes every clone.
  std::unique_ptr<IoStream> second(clone->Clone());
  EXPECT_EQ(clone->Close(), kOk);
  EXPECT_FALSE(second->IsOpen());
  // A closed stream reports size 0, and reading it gives kNotInitialized rather than kEndOfData.
  EXPECT_EQ(second->GetSize(), 0);
  EXPECT_EQ(second->Read(out, 1, n), kNotInitialized);
  Status status = kOk;
  MemoryStream never;
  // Clone returns null for a stream that was never opened and gives the reason through the
  // optional status.
  EXPECT_EQ(never.Clone(&status), nullptr);
  EXPECT_EQ(status, kNotInitialized);
}

TEST(IoStream, CompareContents) {
  std::vector<uint8_t> big(10000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> lower = big, higher = big;
  // Only the last of 10000 bytes differs, so the comparison has to run to the very end. That byte
  // is 9999 * 7 mod 256 = 105, so neither change wraps around.
  lower.back() -= 1;
  higher.back() += 1;
  auto a = WithBytes(big);
  struct Case {
    std::vector<uint8_t> other;
    Status result;
  } cases[] = {{big, kCompareEqual}, {lower, kCompareGreater}, {higher, kCompareLess},
               {{1, 2, 3, 4, 5}, kCompareGreater}};
  for (const Case& c : cases) {
    auto b = WithBytes(c.other);
    EXPECT_EQ(a->CompareContents(b.get()), c.result);
  }
  // A shorter stream is less without reading: positions stay.
  auto three = WithBytes({9, 9, 9});
  auto five = WithBytes({1, 1, 1, 1, 1});
  // The bytes of three are larger than those of five, so kCompareLess shows that length decides
  // before content.
  ASSERT_EQ(three->Seek(kSeekSet, 2), kOk);
  EXPECT_EQ(three->CompareContents(five.get()), kCompareLess);
  EXPECT_EQ(three->GetPosition(), 2);
  EXPECT_EQ(three->CompareContents(nullptr), kInvalidArgument);
  // A range past the end is a short read.
  EXPECT_EQ(three->CompareRange(4, 0, five.get(), 0), kInternalError);
  std::unique_ptr<IoStream> clone(five->Clone());
  // The arguments are the count, the own offset, the other stream and its offset. Both ranges hold
  // two equal bytes, and the positions end at 1 + 2 = 3 and 3 + 2 = 5. They can differ although
  // both streams share one block.
  EXPECT_EQ(five->CompareRange(2, 1, clone.get(), 3), kCompareEqual);
  EXPECT_EQ(five->GetPosition(), 3);
  EXPECT_EQ(clone->GetPosition(), 5);
}

TEST(IoStream, CopyFromKeepsWhatItCopied) {
  auto source = WithBytes({1, 2, 3, 4, 5, 6});
  uint8_t buffer[4] = {};
  MemoryStream target;
  ASSERT_EQ(target.Open(buffer, 4, kAccessReadWrite), kOk);
  ASSERT_EQ(target.Seek(kSeekSet, 1), kOk);
  int64_t copied = 0;
  // Four source bytes follow offset 2, but the target has room for three, so 3, 4 and 5 land in
  // buffer[1] to buffer[3]. A full target is a success with a short count.
  EXPECT_EQ(target.CopyFrom(source.get(), kSeekSet, 2, 10, copied), kOk);
  EXPECT_EQ(copied, 3);
  EXPECT_EQ(buffer[1], 3);
  EXPECT_EQ(buffer[3], 5);
  auto grow = Growable(0, 0);
  // Here the source runs out first: two of five bytes are copied and kept, and the status is
  // kEndOfData.
  EXPECT_EQ(grow->CopyFrom(source.get(), kSeekSet, 4, 5, copied), kEndOfData);
  EXPECT_EQ(copied, 2);
  EXPECT_EQ(grow->GetBuffer()[1], 6);
  EXPECT_EQ(grow->CopyFrom(source.get(), kSeekSet, 7, 1, copied), kInvalidSeekPos);
}

TEST(IoStream, StatusTextsComeFromTheIoFacility) {
  struct Case {
    Status code;
    const char16_t* text;
  } cases[] = {
      {kInvalidArgument, u"Error [IO subsystem]: Invalid argument."},
      {kUnsupportedOperation, u"Error [IO subsystem]: Unsupported operation."},
      {kInvalidAccessMode, u"Error [IO subsystem]: Invalid access mode."},
      {kInvalidSeekMode, u"Error [IO subsystem]: Invalid seek mode."},
      {kInvalidSeekPos, u"Error [IO subsystem]: Invalid seek pos."},
      {kCriticalFailure, u"Failure [IO subsystem]: Critical failure."},
      {kInitFailed, u"Failure [IO subsystem]: Component failed to initialize."},
      {kNotInitialized, u"Error [IO subsystem]: Component is not initialized."},
      {kInternalError, u"Error [IO subsystem]: Internal error."},
      {kEndOfData, u"Error [IO subsystem]: End Of Data reached."},
      {kOutOfMemory, u"Failure [IO subsystem]: Insufficient memory."},
      {kReadFailed, u"Failure [IO subsystem]: Unexpected error reading from file."},
      {kWriteFailed, u"Failure [IO subsystem]: Unexpected error writing to file."},
  };
  for (const Case& c : cases) {
    QKString text;
    ASSERT_TRUE(com::FormatErrorText(static_cast<uint32_t>(c.code), text, false));
    // Wrapping both sides in std::u16string compares the characters instead of the pointers.
    EXPECT_EQ(std::u16string(text.Text()), std::u16string(c.text)) << std::hex << c.code;
  }
}

}  // namespace
}  // namespace qk::io
