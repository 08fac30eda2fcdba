/*
 * Exercises a growable byte buffer through its IByteBuffer interface, checking returned codes
 * together with size, capacity and content. Most tests hold their buffer in a Buf, which creates
 * it empty and releases it at scope end, and read the state back through its helpers. Tables of
 * cases drive the rounding, range, overflow and allocation failure checks. A refused or failed
 * operation is expected to leave the old bytes and capacity in place, so those tests check the
 * state after each error as well as its code.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "auxsvc/objects/ByteBuffer.h"
#include "support/FailAllocations.h"

using namespace qk::auxsvc;

namespace {

// Owns one reference for the scope of a test. A copy would release the same reference twice, so
// pass the raw pointer b instead, as the case tables do.
struct Buf {
  IByteBuffer* b = nullptr;
  // EXPECT rather than ASSERT, because a fatal assertion returns from its function and can't be
  // used in a constructor. If creation fails, b may stay null, hence the test in the destructor.
  Buf() { EXPECT_EQ(CreateByteBuffer(0, &b), S_OK); }
  ~Buf() {
    if (b) b->Release();
  }
  IByteBuffer* operator->() { return b; }
  uint64_t Size() {
    uint64_t n = 0;
    b->GetSize(&n);
    return n;
  }
  uint64_t Capacity() {
    uint64_t n = 0;
    b->GetCapacity(&n);
    return n;
  }
  std::string Bytes() {
    void* p = nullptr;
    b->GetData(&p);
    // The explicit size keeps embedded zero bytes, and a buffer with no block reads as an empty
    // string.
    return p ? std::string(static_cast<const char*>(p), Size()) : std::string();
  }
};

// Capacity goes up to the next multiple of 1024: 1025 needs two units, so 2048, and 5000 needs
// five, so 5120. Asking for 0 allocates nothing, and reserving never changes the size.
TEST(ByteBuffer, ReserveRoundsUpToWholeKilobytes) {
  struct Case {
    uint64_t ask, capacity;
  } cases[] = {{0, 0}, {1, 1024}, {1024, 1024}, {1025, 2048}, {5000, 5120}};
  for (const Case& c : cases) {
    Buf b;
    ASSERT_EQ(b->Reserve(c.ask), S_OK);
    EXPECT_EQ(b.Capacity(), c.capacity) << c.ask;
    EXPECT_EQ(b.Size(), 0u);
  }
}

TEST(ByteBuffer, SetSizeExactAndRounded) {
  Buf b;
  ASSERT_EQ(b->SetSize(10, 0), S_OK);
  EXPECT_EQ(b.Bytes(), std::string(10, '\0'));
  EXPECT_EQ(b.Capacity(), 1024u);
  Buf e;
  ASSERT_EQ(e->Append("abc", 3), S_OK);
  // A nonzero second argument, -1 here and 1 below, asks for an exact capacity, so the 1024 bytes
  // left by Append shrink to 10. With 0, capacity is rounded when growing and kept when shrinking.
  ASSERT_EQ(e->SetSize(10, -1), S_OK);
  EXPECT_EQ(e.Capacity(), 10u);
  // Bytes gained by growing read as zero, also in exact mode.
  EXPECT_EQ(e.Bytes(), std::string("abc\0\0\0\0\0\0\0", 10));
  ASSERT_EQ(e->SetSize(2, 0), S_OK);
  EXPECT_EQ(e.Capacity(), 10u);  // not reduced
  ASSERT_EQ(e->SetSize(4, 0), S_OK);
  EXPECT_EQ(e.Bytes(), std::string("ab\0\0", 4));
  ASSERT_EQ(e->SetSize(0, 1), S_OK);
  EXPECT_EQ(e.Capacity(), 0u);
  // Starts non-null so that the null seen afterwards must have been written by GetData.
  void* p = &e;
  e->GetData(&p);
  EXPECT_EQ(p, nullptr);
}

TEST(ByteBuffer, AssignAppendCompactClear) {
  Buf b;
  ASSERT_EQ(b->Assign("hello", 5), S_OK);
  // Assigning a null source or a zero length succeeds and changes nothing; it doesn't empty the
  // buffer. Append differs: null with a nonzero length is an error.
  EXPECT_EQ(b->Assign(nullptr, 5), S_OK);
  EXPECT_EQ(b->Assign("x", 0), S_OK);
  EXPECT_EQ(b.Bytes(), "hello");
  EXPECT_EQ(b->Append(nullptr, 0), S_OK);
  EXPECT_EQ(b->Append(nullptr, 1), E_INVALIDARG);
  ASSERT_EQ(b->Append(" world", 6), S_OK);
  EXPECT_EQ(b.Bytes(), "hello world");
  ASSERT_EQ(b->Compact(), S_OK);
  EXPECT_EQ(b.Capacity(), 11u);
  EXPECT_EQ(b.Bytes(), "hello world");
  ASSERT_EQ(b->Assign("ab", 2), S_OK);
  EXPECT_EQ(b.Bytes(), "ab");
  ASSERT_EQ(b->Clear(), S_OK);
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_EQ(b.Capacity(), 0u);
  ASSERT_EQ(b->Compact(), S_OK);
}

TEST(ByteBuffer, ReadAt) {
  Buf b;
  std::string twenty = "abcdefghijklmnopqrst";
  ASSERT_EQ(b->Assign(twenty.data(), 20), S_OK);
  char dst[100];
  struct Case {
    int64_t offset, length;
    HRESULT hr;
    int64_t count;
  } cases[] = {
      {20, 1, S_FALSE, 0},      {25, 1, S_FALSE, 0},     {10, 100, S_OK, 10},      {0, 3, S_OK, 3},
      {-1, 1, E_INVALIDARG, 0}, {0, 0, E_INVALIDARG, 0}, {0, -5, E_INVALIDARG, 0},
  };
  for (const Case& c : cases) {
    // The 77 shows that count is written on every path, including the errors, where it must become
    // 0. A read at or past the end gives S_FALSE, and one that runs over is cut short: offset 10,
    // length 100 yields the 10 bytes left.
    int64_t count = 77;
    EXPECT_EQ(b->ReadAt(c.offset, dst, c.length, &count), c.hr) << c.offset << "," << c.length;
    EXPECT_EQ(count, c.count);
    if (c.hr == S_OK) {
      EXPECT_EQ(std::string(dst, c.count), twenty.substr(c.offset, c.count));
    }
  }
  EXPECT_EQ(b->ReadAt(0, nullptr, 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(b->ReadAt(0, dst, 1, nullptr), S_OK);
}

TEST(ByteBuffer, WriteAtExtendsAndZeroFillsTheGap) {
  Buf b;
  ASSERT_EQ(b->Assign(std::string(20, 'x').data(), 20), S_OK);
  ASSERT_EQ(b->WriteAt(0, "12345", 5), S_OK);
  EXPECT_EQ(b.Size(), 20u);
  ASSERT_EQ(b->SetSize(3, 0), S_OK);  // the old bytes past 3 are still in the block
  // Bytes 3 to 5 form the gap and must be zeroed, or the old "45x" would show through again.
  ASSERT_EQ(b->WriteAt(6, "ab", 2), S_OK);
  EXPECT_EQ(b.Bytes(), std::string("123\0\0\0ab", 8));
  ASSERT_EQ(b->WriteAt(2000, "z", 1), S_OK);
  EXPECT_EQ(b.Size(), 2001u);
  EXPECT_EQ(b.Capacity(), 2048u);
  // The previous size was 8, so the gap before offset 2000 is 1992 bytes.
  EXPECT_EQ(b.Bytes().substr(8, 1992), std::string(1992, '\0'));
  EXPECT_EQ(b->WriteAt(-1, "a", 1), E_INVALIDARG);
  EXPECT_EQ(b->WriteAt(0, nullptr, 1), E_INVALIDARG);
  EXPECT_EQ(b->WriteAt(0, "a", 0), E_INVALIDARG);
}

// Sums and rounding must be checked before memory is touched. Rounding UINT64_MAX - 1000 up to a
// kilobyte would wrap to 0, and appending UINT64_MAX - 1 bytes to 3 would wrap to 1. The sources
// are far shorter than the lengths claimed, so they mustn't be read either.
TEST(ByteBuffer, SizesThatOverflowAreRefused) {
  Buf b;
  ASSERT_EQ(b->Assign("abc", 3), S_OK);
  struct Case {
    const char* what;
    HRESULT (*op)(IByteBuffer*);
  } cases[] = {
      {"reserve max", [](IByteBuffer* x) { return x->Reserve(UINT64_MAX); }},
      {"reserve near max", [](IByteBuffer* x) { return x->Reserve(UINT64_MAX - 1000); }},
      {"reserve past int64", [](IByteBuffer* x) { return x->Reserve(uint64_t{1} << 63); }},
      {"grow wraps", [](IByteBuffer* x) { return x->Grow(UINT64_MAX - 1); }},
      {"set size", [](IByteBuffer* x) { return x->SetSize(UINT64_MAX, 0); }},
      {"set size exact", [](IByteBuffer* x) { return x->SetSize(UINT64_MAX, 1); }},
      {"write sum", [](IByteBuffer* x) { return x->WriteAt(INT64_MAX, "a", 1); }},
      {"write sum 2", [](IByteBuffer* x) { return x->WriteAt(INT64_MAX - 2, "ab", INT64_MAX); }},
      {"append", [](IByteBuffer* x) { return x->Append("a", UINT64_MAX - 1); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.op(b.b), E_OUTOFMEMORY) << c.what;
    EXPECT_EQ(b.Bytes(), "abc") << c.what;
    EXPECT_EQ(b.Capacity(), 1024u) << c.what;
  }
}

TEST(ByteBuffer, AllocationFailuresKeepTheOldContent) {
  struct Case {
    const char* what;
    HRESULT (*op)(IByteBuffer*);
  } cases[] = {
      {"reserve", [](IByteBuffer* x) { return x->Reserve(5000); }},
      {"set size", [](IByteBuffer* x) { return x->SetSize(3000, 0); }},
      {"set size exact", [](IByteBuffer* x) { return x->SetSize(7, 1); }},
      {"append", [](IByteBuffer* x) { return x->Append(std::string(2000, 'q').data(), 2000); }},
      {"write", [](IByteBuffer* x) { return x->WriteAt(4000, "q", 1); }},
  };
  for (const Case& c : cases)
    for (qk::AllocationFailures mode : qk::test::kFailureModes) {
      int64_t trials = qk::test::WalkAllocationFailures([&](int64_t n) {
        Buf b;
        EXPECT_EQ(b->Assign("abc", 3), S_OK);
        // Declared outside both lambdas so that the check can see the code the operation returned.
        HRESULT hr = S_OK;
        return qk::test::RunTrial(
            n, mode, [&] { return SUCCEEDED(hr = c.op(b.b)); },
            [&](bool failed, bool ok) {
              EXPECT_EQ(ok, !failed) << c.what;
              if (failed) {
                EXPECT_EQ(hr, E_OUTOFMEMORY) << c.what;
                EXPECT_EQ(b.Bytes(), "abc") << c.what;
                EXPECT_EQ(b.Capacity(), 1024u) << c.what;
              }
            });
      });
      // Every operation in the table, even the exact shrink to 7 bytes, is expected to take one
      // trial in each mode. An extra allocation inside one of them could change this count.
      EXPECT_EQ(trials, 1) << c.what;
    }
  qk::test::FailAllocations scope(0);
  // A non-null start value proves that a failed create clears the out pointer.
  IByteBuffer* out = reinterpret_cast<IByteBuffer*>(1);
  EXPECT_EQ(CreateByteBuffer(0, &out), E_OUTOFMEMORY);
  EXPECT_EQ(out, nullptr);
}

TEST(ByteBuffer, CreatedFromData) {
  IByteBuffer* b = nullptr;
  ASSERT_EQ(CreateByteBufferFrom("xyz", 3, &b), S_OK);
  uint64_t n = 0;
  b->GetSize(&n);
  EXPECT_EQ(n, 3u);
  b->Release();
  EXPECT_EQ(CreateByteBufferFrom("xyz", 3, nullptr), E_POINTER);
  b = reinterpret_cast<IByteBuffer*>(1);
  EXPECT_EQ(CreateByteBufferFrom(nullptr, 3, &b), E_INVALIDARG);
  EXPECT_EQ(b, nullptr);
  ASSERT_EQ(CreateByteBufferFrom(nullptr, 0, &b), S_OK);
  b->Release();
  // The argument is an initial size, not just a capacity: five zero bytes are readable at once.
  ASSERT_EQ(CreateByteBuffer(5, &b), S_OK);
  void* p = nullptr;
  b->GetData(&p);
  b->GetSize(&n);
  EXPECT_EQ(std::string(static_cast<char*>(p), n), std::string(5, '\0'));
  b->Release();
  for (qk::AllocationFailures mode : qk::test::kFailureModes) {
    qk::test::FailAllocations scope(1, mode);
    b = reinterpret_cast<IByteBuffer*>(1);
    EXPECT_EQ(CreateByteBufferFrom("xyz", 3, &b), E_OUTOFMEMORY);
    EXPECT_EQ(b, nullptr);
  }
}

}  // namespace
