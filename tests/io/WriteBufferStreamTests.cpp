/*
 * Checks a stream that collects small writes in a buffer before passing them to an inner stream.
 * The tests cover the limits of the buffer size, the point at which data reaches the inner stream,
 * and a long random run compared with unbuffered writes. The wrapper uses the inner stream until
 * its destructor has run, so the inner stream is declared first and outlives it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "io/MemoryStreams.h"
#include "io/WriteBufferStream.h"

namespace qk::io {
namespace {

TEST(WriteBufferStream, BufferSizeIsClamped) {
  GrowableMemoryStream inner;
  ASSERT_EQ(inner.Open(), kOk);
  WriteBufferStream s(&inner);
  // The stream counts as open only after SetBufferSize has been called.
  EXPECT_FALSE(s.IsOpen());
  struct Case {
    // Sizes are held between 4096 and 0x100000, so 100 is raised, 0x200000 is lowered and 10000 is
    // kept.
    uint32_t asked, got;
  } cases[] = {{100, 4096}, {0x200000, 0x100000}, {10000, 10000}};
  for (const Case& c : cases) {
    ASSERT_EQ(s.SetBufferSize(c.asked), kOk);
    EXPECT_EQ(s.BufferSize(), c.got);
  }
  EXPECT_TRUE(s.IsOpen());
  EXPECT_EQ(s.GetKind(), kStreamWriteBuffer);
  EXPECT_EQ(s.GetBaseKind(), kStreamGrowableMemory);
  Status status = kOk;
  EXPECT_EQ(s.Clone(&status), nullptr);
  EXPECT_EQ(status, kUnsupportedOperation);
  EXPECT_EQ(s.SetAccessMode(kAccessRead), kUnsupportedOperation);
}

TEST(WriteBufferStream, SmallWritesWaitLargeOnesGoThrough) {
  GrowableMemoryStream inner;
  ASSERT_EQ(inner.Open(), kOk);
  WriteBufferStream s(&inner);
  ASSERT_EQ(s.SetBufferSize(4096), kOk);
  std::vector<uint8_t> data(5100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  int64_t n = 0;
  ASSERT_EQ(s.Write(data.data(), 100, n), kOk);
  EXPECT_EQ(n, 100);
  // The position already includes the 100 waiting bytes, although the inner stream is still empty.
  EXPECT_EQ(s.GetPosition(), 100);
  EXPECT_EQ(inner.GetSize(), 0);
  // 5000 bytes exceed the 4096-byte buffer. The waiting 100 must go out ahead of them, or the
  // inner bytes would be out of order.
  ASSERT_EQ(s.Write(data.data() + 100, 5000, n), kOk);
  EXPECT_EQ(n, 5000);
  EXPECT_EQ(s.Pending(), 0u);
  EXPECT_EQ(inner.GetSize(), 5100);
  EXPECT_EQ(std::vector<uint8_t>(inner.GetBuffer(), inner.GetBuffer() + 5100), data);
}

// Random writes, seeks and copies through the buffer give the inner stream the same bytes as writing
// to it directly.
TEST(WriteBufferStream, MatchesDirectWrites) {
  std::mt19937_64 rng(77);
  GrowableMemoryStream inner, direct, source;
  ASSERT_EQ(inner.Open(), kOk);
  ASSERT_EQ(direct.Open(), kOk);
  ASSERT_EQ(source.Open(), kOk);
  std::vector<uint8_t> sourceBytes(20000);
  for (auto& b : sourceBytes) b = static_cast<uint8_t>(rng());
  int64_t n = 0;
  ASSERT_EQ(source.Write(sourceBytes.data(), 20000, n), kOk);
  {
    // The inner scope ends the wrapper's life before the final comparison, which needs every byte
    // written out.
    WriteBufferStream s(&inner);
    ASSERT_EQ(s.SetBufferSize(4096), kOk);
    for (int i = 0; i < 3000; ++i) {
      const int op = static_cast<int>(rng() % 8);
      if (op == 0) {
        // The size of direct is the true one, since inner lags behind by whatever is pending.
        // Adding 1 allows a seek to the end and avoids a modulo by zero while the stream is empty.
        const int64_t to = static_cast<int64_t>(rng() % static_cast<uint64_t>(direct.GetSize() + 1));
        ASSERT_EQ(s.Seek(kSeekSet, to), kOk);
        ASSERT_EQ(direct.Seek(kSeekSet, to), kOk);
      } else if (op == 1) {
        // At most 9999 + 9000 = 18999 of the 20000 source bytes are needed, so a copy never runs
        // short.
        const int64_t from = static_cast<int64_t>(rng() % 10000), count = static_cast<int64_t>(rng() % 9000) + 1;
        int64_t a = 0, b = 0;
        ASSERT_EQ(s.CopyFrom(&source, kSeekSet, from, count, a), kOk);
        ASSERT_EQ(direct.CopyFrom(&source, kSeekSet, from, count, b), kOk);
        ASSERT_EQ(a, b);
      } else {
        // One operation in eight may write up to 8999 bytes, more than the buffer holds. The
        // others stay below 300 and pile up in it.
        const int64_t count = static_cast<int64_t>(rng() % (op == 2 ? 9000 : 300));
        std::vector<uint8_t> bytes(static_cast<size_t>(count) + 1, static_cast<uint8_t>(i));
        int64_t a = 0, b = 0;
        ASSERT_EQ(s.Write(bytes.data(), count, a), kOk);
        ASSERT_EQ(direct.Write(bytes.data(), count, b), kOk);
        ASSERT_EQ(a, count);
      }
      ASSERT_EQ(s.GetPosition(), direct.GetPosition());
      ASSERT_EQ(s.GetSize(), direct.GetSize());
    }
  }  // the destructor writes out what is pending
  EXPECT_EQ(inner.CompareContents(&direct), kCompareEqual);
}

}  // namespace
}  // namespace qk::io
