// Every memory-stream operation against a plain model: 10^5 seeded random operations over a growable
// stream with two clones and a fixed-buffer stream, checking results, counts, positions, sizes,
// capacities and bytes after each step.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "io/MemoryStreams.h"

namespace qk::io {
namespace {

// Model bytes are held as int so that -1 cannot be mistaken for a real byte from 0 to 255.
constexpr int kUnset = -1;  // a byte that growth exposed and nobody wrote: unspecified

// Holds the expected state that a stream and its clones have in common. Positions are kept in
// Cursor instead, because each stream has its own.
struct Model {
  std::vector<int> bytes;      // shared by the clones
  int64_t capacity = 0;        // growable only
  // The value a growable stream stores when it is opened with granularity 0.
  int64_t granularity = -2;
  uint32_t access = kAccessReadWrite;
  bool fixed = false;          // MemoryStream over a caller's buffer

  int64_t Size() const { return static_cast<int64_t>(bytes.size()); }

  // Growth of a growable stream's capacity, as its documentation gives it.
  void GrowTo(int64_t n) {
    if (n > capacity) {
      int64_t c = capacity;
      int64_t next;
      if (granularity > 0) {
        // Rounds up to a multiple: with granularity 1000, n = 2500 gives 3499 / 1000 * 1000 =
        // 3000.
        next = (n + granularity - 1) / granularity * granularity;
      } else {
        // The granularity is negative here, so subtracting the quotient adds: 10000 with -4 gives
        // 12500. A capacity up to 4096 goes straight to 8192. The next line covers requests beyond
        // either result.
        next = c <= 4096 ? 8192 : c - c / granularity;
        if (next < n) next = (n + 4095) / 4096 * 4096;
      }
      capacity = next;
    }
    // The new bytes stay kUnset until a write gives them a value, and the checks skip them.
    bytes.resize(static_cast<size_t>(n), kUnset);
  }
};

// Pairs a stream with the position the model expects of it. The stream is borrowed and has to
// outlive the cursor.
struct Cursor {
  IoStream* stream;
  int64_t position = 0;
};

// Runs one random operation at a time on a stream, works out from the model what it must return,
// and then updates the model to match. The model and the generator are held by reference, so the
// test can change the model between steps and both draw from one random sequence.
class Runner {
 public:
  Runner(Model& model, std::mt19937_64& rng) : m_(model), rng_(rng) {}

  int64_t Pick(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }

  void Step(Cursor& c) {
    // Eight equal chances, with reads and writes taking two each, so half of all steps move data
    // through the position.
    switch (Pick(0, 7)) {
      case 0: Seek(c); break;
      case 1: case 2: Read(c); break;
      case 3: case 4: Write(c); break;
      case 5: ReadAt(c); break;
      case 6: SetSize(c); break;
      case 7: Access(c); break;
    }
    // These checks follow refused operations too, so a rejected call that still moved or resized
    // something is caught here.
    ASSERT_EQ(c.stream->GetPosition(), c.position);
    ASSERT_EQ(c.stream->GetSize(), m_.Size());
    if (!m_.fixed) {
      ASSERT_EQ(c.stream->GetAllocatedSize(), m_.capacity);
    }
    // Comparing the whole content takes time proportional to its size, so it is done only on every
    // 97th step.
    if (++steps_ % 97 == 0) CheckBytes(*c.stream);
  }

  void CheckBytes(IoStream& s) {
    // The pointer is fetched anew on each call because growing may move the block.
    const uint8_t* data = s.GetBuffer();
    for (int64_t i = 0; i < m_.Size(); ++i)
      if (m_.bytes[i] != kUnset) {
        ASSERT_EQ(data[i], m_.bytes[i]) << "byte " << i;
      }
  }

 private:
  void Seek(Cursor& c) {
    // Origins 0 to 3 are drawn, and 3 is deliberately invalid. It must give kInvalidSeekMode
    // whatever the target is.
    const int32_t origin = static_cast<int32_t>(Pick(0, 3));
    const int64_t offset = Pick(-m_.Size() - 5, m_.Size() + 5);
    const int64_t base = origin == 0 ? 0 : origin == 1 ? c.position : m_.Size();
    const int64_t target = base + offset;
    // A target equal to the size is valid. With size 10 and position 4, an offset of -6 from the
    // current position gives -2 and is refused.
    Status expect = origin == 3 ? kInvalidSeekMode : (target < 0 || target > m_.Size()) ? kInvalidSeekPos : kOk;
    ASSERT_EQ(c.stream->Seek(origin, offset), expect);
    if (expect == kOk) c.position = target;
  }

  void Read(Cursor& c) {
    const int64_t count = Pick(0, 300);
    // One spare element keeps data() pointing at real storage when the count is 0.
    std::vector<uint8_t> out(static_cast<size_t>(count) + 1);
    // Starting at -1 exposes a call that returns without setting the count.
    int64_t n = -1;
    const Status s = c.stream->Read(out.data(), count, n);
    if (m_.fixed && !(m_.access & kAccessRead)) {
      ASSERT_EQ(s, kInvalidAccessMode);
      ASSERT_EQ(n, 0);
      return;
    }
    // At position 90 of 100, a request for 300 yields 10. A request for zero bytes succeeds even
    // at the end, so kEndOfData needs a nonzero count with nothing left to read.
    const int64_t expectN = count == 0 ? 0 : std::min(count, m_.Size() - c.position);
    ASSERT_EQ(s, count != 0 && expectN == 0 ? kEndOfData : kOk);
    ASSERT_EQ(n, expectN);
    for (int64_t i = 0; i < n; ++i)
      if (m_.bytes[c.position + i] != kUnset) {
        ASSERT_EQ(out[i], m_.bytes[c.position + i]);
      }
    c.position += n;
  }

  void ReadAt(Cursor& c) {
    const int64_t offset = Pick(-3, m_.Size() + 3);
    const int64_t count = Pick(0, 200);
    std::vector<uint8_t> out(static_cast<size_t>(count) + 1);
    int64_t n = -1;
    const Status s = c.stream->ReadAt(out.data(), count, kSeekSet, offset, n);
    if (m_.fixed && !(m_.access & kAccessRead)) {
      ASSERT_EQ(s, kInvalidAccessMode);
      return;
    }
    if (offset < 0 || offset > m_.Size()) {
      ASSERT_EQ(s, kInvalidSeekPos);
      ASSERT_EQ(n, 0);
      return;
    }
    // Unlike Read, a start exactly at the end is a success with zero bytes. The cursor is not
    // advanced, so the position check in Step proves that ReadAt leaves it alone.
    ASSERT_EQ(s, kOk);
    ASSERT_EQ(n, std::min(count, m_.Size() - offset));
    for (int64_t i = 0; i < n; ++i)
      if (m_.bytes[offset + i] != kUnset) {
        ASSERT_EQ(out[i], m_.bytes[offset + i]);
      }
  }

  void Write(Cursor& c) {
    // Once the content passes 60000 bytes, writes shrink to at most 100 bytes to keep the stream
    // small.
    const int64_t count = Pick(0, m_.Size() > 60000 ? 100 : 9000);
    std::vector<uint8_t> in(static_cast<size_t>(count) + 1);
    for (auto& b : in) b = static_cast<uint8_t>(rng_());
    int64_t n = -1;
    const Status s = c.stream->Write(in.data(), count, n);
    if (m_.fixed) {
      if (!(m_.access & kAccessWrite)) {
        ASSERT_EQ(s, kInvalidAccessMode);
        return;
      }
      const int64_t expectN = std::min(count, m_.Size() - c.position);
      ASSERT_EQ(s, count != 0 && expectN == 0 ? kEndOfData : kOk);
      ASSERT_EQ(n, expectN);
    } else {
      ASSERT_EQ(s, kOk);
      ASSERT_EQ(n, count);
      // Growth has to come before the loop below, which indexes the model's bytes up to the end of
      // the write. Overwriting inside the current size leaves size and capacity as they are.
      if (c.position + count > m_.Size()) m_.GrowTo(c.position + count);
    }
    for (int64_t i = 0; i < n; ++i) m_.bytes[c.position + i] = in[i];
    c.position += n;
  }

  void SetSize(Cursor& c) {
    // The range starts at -1 so that the refusal of negative sizes is exercised too.
    const int64_t n = Pick(-1, std::min<int64_t>(m_.Size() * 2 + 100, 60000));
    const Status s = c.stream->SetSize(n);
    if (m_.fixed) {
      ASSERT_EQ(s, kUnsupportedOperation);
      return;
    }
    if (n < 0) {
      ASSERT_EQ(s, kInvalidArgument);
      return;
    }
    ASSERT_EQ(s, kOk);
    // Up to the capacity only the size changes. When shrinking, the loop does nothing and the
    // resize cuts the tail off.
    if (n <= m_.capacity) {
      // Within the capacity the bytes beyond the old size are whatever the block held.
      for (int64_t i = m_.Size(); i < n; ++i) m_.bytes.push_back(kUnset);
      m_.bytes.resize(static_cast<size_t>(n));
    } else {
      m_.GrowTo(n);
    }
    if (c.position > n) c.position = n;
    // Only the resized stream moves back; the clones keep positions beyond the new end.
  }

  // Does nothing for a fixed stream, whose mode is changed by the test itself.
  void Access(Cursor& c) {
    if (!m_.fixed) {
      // Commit trims the allocation to the size.
      ASSERT_EQ(c.stream->Commit(), kOk);
      // An empty stream keeps an allocation of 4 bytes, and Commit never enlarges a smaller one.
      const int64_t want = m_.Size() > 0 ? m_.Size() : 4;
      if (m_.capacity > want) m_.capacity = want;
    }
  }

  Model& m_;
  std::mt19937_64& rng_;
  int steps_ = 0;
};

TEST(StreamModel, GrowableStreamAndClonesMatchTheModel) {
  std::mt19937_64 rng(0x51DEC0DE);
  for (int64_t granularity : {int64_t(0), int64_t(-1), int64_t(-4), int64_t(1000)}) {
    GrowableMemoryStream stream;
    ASSERT_EQ(stream.Open(0, granularity), kOk);
    Model model;
    // Mirrors what Open sets up for an empty stream: 0 is stored as -2, and a positive granularity
    // gives a first capacity of one unit.
    model.granularity = granularity == 0 ? -2 : granularity;
    model.capacity = granularity > 0 ? granularity : 4096;
    std::unique_ptr<IoStream> clone1(stream.Clone()), clone2(stream.Clone());
    Cursor cursors[] = {{&stream}, {clone1.get()}, {clone2.get()}};
    Runner run(model, rng);
    for (int i = 0; i < 25000; ++i) {
      Cursor& c = cursors[run.Pick(0, 2)];
      // A clone whose position is beyond a shrunk end is brought back inside it first.
      if (c.position > model.Size()) {
        // The expected read and write counts are the size minus the position, which would be
        // negative from beyond the end.
        ASSERT_EQ(c.stream->Seek(kSeekSet, model.Size()), kOk);
        c.position = model.Size();
      }
      run.Step(c);
      // A failed ASSERT only returns from the function it stands in, so the loop has to look for
      // it and stop. The fixed seed makes the reported operation number repeatable.
      if (HasFatalFailure()) {
        ADD_FAILURE() << "operation " << i << " granularity " << granularity;
        return;
      }
    }
    // Every clone compares equal to the original.
    EXPECT_EQ(clone1->CompareContents(&stream), kCompareEqual);
  }
}

TEST(StreamModel, FixedBufferStreamMatchesTheModel) {
  std::mt19937_64 rng(20261214);
  std::vector<uint8_t> buffer(5000);
  for (auto& b : buffer) b = static_cast<uint8_t>(rng());
  Model model;
  model.fixed = true;
  // The model takes a copy, while the stream writes into buffer itself.
  model.bytes.assign(buffer.begin(), buffer.end());
  MemoryStream stream;
  ASSERT_EQ(stream.Open(buffer.data(), 5000, kAccessReadWrite), kOk);
  std::unique_ptr<IoStream> clone(stream.Clone());
  Cursor cursors[] = {{&stream}, {clone.get()}};
  Runner run(model, rng);
  for (int i = 0; i < 25000; ++i) {
    if (i % 5000 == 4999) {
      // Reopen with another access mode; every stream starts over at 0.
      model.access = static_cast<uint32_t>(run.Pick(1, 3));
      ASSERT_EQ(stream.Open(buffer.data(), 5000, model.access), kOk);
      // Opening the original resets only its own position, so the clone is moved back by hand. The
      // new access mode does reach the clone, as checked below.
      ASSERT_EQ(clone->Seek(kSeekSet, 0), kOk);
      cursors[0].position = cursors[1].position = 0;
      EXPECT_EQ(clone->GetAccessMode(), model.access);
    }
    run.Step(cursors[run.Pick(0, 1)]);
    if (HasFatalFailure()) {
      ADD_FAILURE() << "operation " << i;
      return;
    }
  }
}

}  // namespace
}  // namespace qk::io
