// The COM stream bridges: BufferedComStream over outside IStreams (a scripted one everywhere, the
// system's memory streams on Windows) and ComStreamAdapter handed to COM consumers.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <msxml2.h>
#include <shlwapi.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "io/ComStreams.h"
#include "io/MemoryStreams.h"
#include "support/FailAllocations.h"
#include "support/StringStream.h"

namespace qk::io {
namespace {

// An IStream over bytes that its clones share, with knobs for the failures a caller's stream can show.
class ScriptedStream final : public IStream {
 public:
  // The object starts with one reference, which belongs to whoever created it. The default mode is
  // read and write, and the bytes move into a string that clones will share.
  explicit ScriptedStream(std::string bytes = {}, DWORD mode = STGM_READWRITE)
      : data(std::make_shared<std::string>(std::move(bytes))), mode(mode) {}

  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override { return test::QueryStream(this, iid, ppv); }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  // The object deletes itself when the last reference goes, so it has to be made with new and must
  // not be touched after its final Release. The count is a plain integer, so a stream stays on one
  // thread.
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = --refs;
    if (n == 0) delete this;
    return n;
  }
  // A set throwOnRead wins over readResult. Both act before the helper runs, so a scripted failure
  // leaves the position, the buffer and the caller's count as they were.
  STDMETHODIMP Read(void* buffer, ULONG count, ULONG* read) override {
    if (throwOnRead) throw std::runtime_error("broken stream");
    return FAILED(readResult) ? readResult : test::ReadBytes(*data, position, buffer, count, read);
  }
  // The request is cut to writeLimit before the bytes are stored, so a limit of 3 makes a ten-byte
  // request arrive as three. The caller learns of the short write through the count in written.
  // The mode is not looked at here, so a refusal for lack of write access has to come from the
  // bridge above.
  STDMETHODIMP Write(const void* bytes, ULONG count, ULONG* written) override {
    return test::WriteBytes(*data, position, bytes, count < writeLimit ? count : writeLimit, written);
  }
  // A scripted failure returns before the helper can move the position.
  STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* at) override {
    return FAILED(seekResult) ? seekResult : test::SeekBytes(data->size(), position, move, origin, at);
  }
  STDMETHODIMP SetSize(ULARGE_INTEGER size) override {
    data->resize(static_cast<size_t>(size.QuadPart));
    return S_OK;
  }
  STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHODIMP Commit(DWORD) override { return S_OK; }
  STDMETHODIMP Revert() override { return E_NOTIMPL; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  // BufferedComStream takes its size and access from what this reports, so the mode given to the
  // constructor and the current length of the shared bytes decide how an attach turns out.
  STDMETHODIMP Stat(STATSTG* stat, DWORD) override {
    if (FAILED(statResult)) return statResult;
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = data->size();
    stat->grfMode = mode;
    return S_OK;
  }
  // Two refusals can be scripted: a failing cloneResult, or nullClone with cloneResult left at
  // S_OK, which reports success but hands back a null pointer. A real clone shares the bytes and
  // starts with this stream's position and knobs.
  STDMETHODIMP Clone(IStream** out) override {
    *out = nullptr;
    if (FAILED(cloneResult) || nullClone) return cloneResult;
    auto* twin = new ScriptedStream(*this);
    // The copy constructor has copied the original's count as well. Without this reset, a clone of
    // a stream with two references would still hold one after its owner's Release and would leak.
    twin->refs = 1;
    *out = twin;
    return S_OK;
  }

  // Shared by a stream and its clones, so a write through one is seen by the others, and a test
  // can read the stored bytes here without moving a position.
  std::shared_ptr<std::string> data;
  size_t position = 0;
  DWORD mode;
  ULONG refs = 1;
  // The most bytes one Write call takes; the default is the largest ULONG, which means no cap.
  ULONG writeLimit = 0xFFFFFFFFu;
  HRESULT statResult = S_OK;
  HRESULT seekResult = S_OK;
  HRESULT readResult = S_OK;
  HRESULT cloneResult = S_OK;
  bool nullClone = false;
  bool throwOnRead = false;

 private:
  // Private, so that copies come from Clone, which corrects the reference count.
  ScriptedStream(const ScriptedStream&) = default;
};

// The COM streams every round trip runs against: an IStream of the tests' own, and on Windows the
// system's memory streams.
struct OutsideStream {
  const char* name;
  // Returns a stream holding the given bytes with one reference for the caller, or null where the
  // system could not make it; the callers put the result in a ComPtr.
  IStream* (*make)(const std::string& bytes);
};

IStream* MakeScripted(const std::string& bytes) { return new ScriptedStream(bytes); }

#ifdef _WIN32
IStream* MakeShellMemory(const std::string& bytes) {
  return SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size()));
}
// Passing TRUE has the stream free its memory block on the last release. The bytes go in through
// Write, which leaves the seek pointer at their end, so it is moved back to the start before the
// stream is handed out.
IStream* MakeGlobalMemory(const std::string& bytes) {
  IStream* stream = nullptr;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return nullptr;
  ULONG written = 0;
  stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  return stream;
}
#endif

const OutsideStream kOutsideStreams[] = {
    {"scripted", MakeScripted},
#ifdef _WIN32
    {"SHCreateMemStream", MakeShellMemory},
    {"CreateStreamOnHGlobal", MakeGlobalMemory},
#endif
};

// Lets a unique_ptr own one COM reference. It takes over a reference that already exists and adds
// none, so a pointer from Create, Clone or new goes straight in.
struct ComRelease {
  void operator()(IUnknown* p) const {
    if (p) p->Release();
  }
};
using ComPtr = std::unique_ptr<IStream, ComRelease>;

// The whole content of a COM stream, read from its start; its seek pointer is put back.
std::string ComBytes(IStream* stream) {
  LARGE_INTEGER zero{};
  ULARGE_INTEGER was{};
  // A move of zero from the current place changes nothing and reports the position, which is kept
  // for the seek back at the end.
  stream->Seek(zero, STREAM_SEEK_CUR, &was);
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  std::string out;
  char buffer[4096];
  // The loop runs until a read fails or brings nothing. A short last read may answer S_FALSE,
  // which still counts as success, so its bytes are appended too.
  ULONG got = 0;
  while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got > 0) out.append(buffer, got);
  LARGE_INTEGER back;
  back.QuadPart = static_cast<LONGLONG>(was.QuadPart);
  stream->Seek(back, STREAM_SEEK_SET, nullptr);
  return out;
}

// Asks for the position by a zero move, so a test can check where the COM stream's own pointer
// stands apart from what the bridge reports.
uint64_t ComPosition(IStream* stream) {
  LARGE_INTEGER zero{};
  ULARGE_INTEGER at{};
  stream->Seek(zero, STREAM_SEEK_CUR, &at);
  return at.QuadPart;
}

// Reads up to count bytes and returns those that came. The Read must store a count even when it
// finds no data, since got starts at -1 and then sizes the result.
std::string ReadText(IoStream& stream, int64_t count, Status expected = kOk) {
  std::string out(static_cast<size_t>(count), '\0');
  int64_t got = -1;
  EXPECT_EQ(stream.Read(out.data(), count, got), expected);
  out.resize(static_cast<size_t>(got));
  return out;
}

// The stream is returned as the write left it, without a rewind. The tests therefore copy from it
// at explicit offsets or read it through an adapter, which starts at the beginning by itself.
std::unique_ptr<GrowableMemoryStream> Memory(const std::string& bytes) {
  auto s = std::make_unique<GrowableMemoryStream>();
  EXPECT_EQ(s->Open(), kOk);
  int64_t n = 0;
  if (!bytes.empty()) { EXPECT_EQ(s->Write(bytes.data(), static_cast<int64_t>(bytes.size()), n), kOk); }
  return s;
}

// ---------------------------------------------------------------------------------- BufferedComStream

TEST(BufferedComStream, AttachRewindsTheStreamAndTakesItsSize) {
  for (const OutsideStream& outside : kOutsideStreams) {
    SCOPED_TRACE(outside.name);
    ComPtr com(outside.make("0123456789abcdef"));
    ASSERT_TRUE(com);
    LARGE_INTEGER ten;
    ten.QuadPart = 10;
    // The pointer is moved off the start first, so that the position 0 seen after the attach
    // proves a rewind took place.
    ASSERT_EQ(com->Seek(ten, STREAM_SEEK_SET, nullptr), S_OK);
    BufferedComStream s;
    EXPECT_FALSE(s.IsOpen());
    ASSERT_EQ(s.Attach(com.get(), kAccessRead), kOk);
    EXPECT_TRUE(s.IsOpen());
    EXPECT_EQ(s.GetKind(), kStreamCom);
    EXPECT_EQ(s.GetPosition(), 0);
    EXPECT_EQ(ComPosition(com.get()), 0u);
    EXPECT_EQ(s.GetSize(), 16);
    EXPECT_EQ(s.GetAllocatedSize(), 16);
    EXPECT_EQ(ReadText(s, 4), "0123");
    // The COM pointer stands exactly behind the four bytes asked for, so the bridge has not read
    // ahead; another user of the same COM stream sees the true position.
    EXPECT_EQ(ComPosition(com.get()), 4u);
    EXPECT_EQ(s.Close(), kOk);
    EXPECT_FALSE(s.IsOpen());
    EXPECT_EQ(s.GetSize(), 0);
    EXPECT_EQ(s.GetAccessMode(), 0u);
  }
}

TEST(BufferedComStream, AccessFollowsTheStreamsMode) {
  // STGM_READ is zero, so a bare read mode adds nothing and the request alone decides: 0 and 4
  // contain no valid access and are refused. A bare STGM_WRITE adds writing to the request, so
  // asking to read gives both. A bare STGM_READWRITE gives both whatever was asked.
  struct Case {
    DWORD mode;
    uint32_t requested;
    Status status;
    uint32_t access;
  } cases[] = {
      {STGM_READWRITE, kAccessRead, kOk, kAccessReadWrite},
      {STGM_READWRITE, 0, kOk, kAccessReadWrite},
      {STGM_WRITE, kAccessRead, kOk, kAccessReadWrite},
      {STGM_WRITE, 0, kOk, kAccessWrite},
      {STGM_WRITE, kAccessWrite, kOk, kAccessWrite},
      {STGM_READ, kAccessRead, kOk, kAccessRead},
      {STGM_READ, kAccessWrite, kOk, kAccessWrite},
      {STGM_READ, 0, kInvalidAccessMode, 0},
      {STGM_READ, 4, kInvalidAccessMode, 0},
      // Any flag beside the access bits: the requested bits.
      {STGM_READWRITE | STGM_SHARE_EXCLUSIVE, kAccessRead, kOk, kAccessRead},
      {STGM_WRITE | STGM_SHARE_DENY_NONE, kAccessRead, kOk, kAccessRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " requested " << c.requested);
    ComPtr com(new ScriptedStream("abc", c.mode));
    BufferedComStream s;
    EXPECT_EQ(s.Attach(com.get(), c.requested), c.status);
    EXPECT_EQ(s.GetAccessMode(), c.access);
    EXPECT_EQ(s.IsOpen(), c.status == kOk);
    // One reference is the test's own and the second is the bridge's. A refused attach must leave
    // just the first.
    EXPECT_EQ(static_cast<ScriptedStream*>(com.get())->refs, c.status == kOk ? 2u : 1u);
  }
}

TEST(BufferedComStream, AttachFailuresLeaveTheStreamClosed) {
  ComPtr first(new ScriptedStream("first"));
  // The raw pointer gives access to the knobs, while the ComPtr made from it owns the object.
  auto* script = new ScriptedStream("second");
  ComPtr second(script);
  BufferedComStream s;
  EXPECT_EQ(s.Attach(nullptr, kAccessRead), kInitFailed);
  ASSERT_EQ(s.Attach(first.get(), kAccessRead), kOk);
  struct Case {
    HRESULT stat;
    HRESULT seek;
    Status status;
  } cases[] = {
      {STG_E_ACCESSDENIED, S_OK, STG_E_ACCESSDENIED},
      {S_OK, STG_E_INVALIDFUNCTION, STG_E_INVALIDFUNCTION},
  };
  // The first case fails the size query, the second lets it pass and fails the seek. The first
  // round also starts with a stream attached, so it shows that a failed attach drops the earlier
  // one instead of keeping it.
  for (const Case& c : cases) {
    script->statResult = c.stat;
    script->seekResult = c.seek;
    EXPECT_EQ(s.Attach(second.get(), kAccessRead), c.status);
    EXPECT_FALSE(s.IsOpen());
    EXPECT_EQ(script->refs, 1u);
    EXPECT_EQ(s.GetSize(), 0);
  }
  // The first stream was let go by the first failed attach.
  EXPECT_EQ(static_cast<ScriptedStream*>(first.get())->refs, 1u);
  EXPECT_EQ(s.Attach(nullptr, kAccessRead), kInitFailed);
  int64_t n = 0;
  char byte;
  EXPECT_EQ(s.Read(&byte, 1, n), kNotInitialized);
}

TEST(BufferedComStream, ReadsWritesAndSeeksGoStraightToTheStream) {
  for (const OutsideStream& outside : kOutsideStreams) {
    SCOPED_TRACE(outside.name);
    ComPtr com(outside.make(""));
    ASSERT_TRUE(com);
    BufferedComStream s;
    ASSERT_EQ(s.Attach(com.get(), kAccessReadWrite), kOk);
    int64_t n = -1;
    ASSERT_EQ(s.Write("hello world", 11, n), kOk);
    EXPECT_EQ(n, 11);
    EXPECT_EQ(s.GetSize(), 11);
    EXPECT_EQ(s.GetPosition(), 11);
    EXPECT_EQ(ComBytes(com.get()), "hello world");
    // With the position at the end nothing can be read, which is kEndOfData with a count of 0.
    EXPECT_EQ(ReadText(s, 4, kEndOfData), "");

    // The cases run in order from position 11 of 11 bytes, each starting where the last one ended.
    // From 6, a move of 6 would reach 12 and is refused, so the position stays 6. From 11, a move
    // of -12 would reach -1 and is refused too, while -5 lands on 6. Standing at the end itself is
    // allowed, and an unknown origin such as 3 has its own status.
    struct Seek {
      int32_t origin;
      int64_t offset;
      Status status;
      int64_t position;
    } seeks[] = {
        {kSeekSet, 6, kOk, 6},         {kSeekCurrent, 6, kInvalidSeekPos, 6},    {kSeekEnd, -11, kOk, 0},
        {kSeekSet, 11, kOk, 11},       {kSeekSet, 12, kInvalidSeekPos, 11},      {3, 0, kInvalidSeekMode, 11},
        {kSeekCurrent, -12, kInvalidSeekPos, 11},                                {kSeekCurrent, -5, kOk, 6},
    };
    for (const Seek& c : seeks) {
      EXPECT_EQ(s.Seek(c.origin, c.offset), c.status) << c.origin << " " << c.offset;
      EXPECT_EQ(s.GetPosition(), c.position);
      EXPECT_EQ(ComPosition(com.get()), static_cast<uint64_t>(c.position));
    }
    // Sixteen bytes asked and five there: a short read is kOk as long as something came, unlike
    // CopyFrom, which reports a shortfall even when part of the data arrived.
    EXPECT_EQ(ReadText(s, 16), "world");
    // A read at a place leaves the position where it was.
    std::string head(5, '\0');
    EXPECT_EQ(s.ReadAt(head.data(), 5, kSeekSet, 0, n), kOk);
    EXPECT_EQ(head, "hello");
    EXPECT_EQ(s.GetPosition(), 11);
    // Offset 12 lies past the 11 bytes, so the positional read is refused and the position must
    // survive this failure as well.
    EXPECT_EQ(s.ReadAt(head.data(), 5, kSeekSet, 12, n), kInvalidSeekPos);
    EXPECT_EQ(s.GetPosition(), 11);

    ASSERT_EQ(s.Seek(kSeekSet, 0), kOk);
    // Overwriting inside the data turns it into "Jello world" and leaves the size at 11.
    ASSERT_EQ(s.Write("J", 1, n), kOk);
    EXPECT_EQ(s.GetSize(), 11);
    // Shrinking below the position moves the position to the new end.
    ASSERT_EQ(s.Seek(kSeekSet, 8), kOk);
    ASSERT_EQ(s.SetSize(5), kOk);
    EXPECT_EQ(s.GetSize(), 5);
    EXPECT_EQ(s.GetPosition(), 5);
    EXPECT_EQ(ComBytes(com.get()), "Jello");
    EXPECT_EQ(s.SetSize(-1), kInvalidArgument);

    // Two bytes from offset 1 of "XYZ" are "YZ". They land at position 5, where the shrink left
    // the stream, and make it 7 bytes long.
    auto source = Memory("XYZ");
    int64_t copied = -1;
    ASSERT_EQ(s.CopyFrom(source.get(), kSeekSet, 1, 2, copied), kOk);
    EXPECT_EQ(copied, 2);
    EXPECT_EQ(s.GetSize(), 7);
    EXPECT_EQ(ComBytes(com.get()), "JelloYZ");
    // A count of zero succeeds, and copied must be set to 0 over the 2 left from the call before.
    EXPECT_EQ(s.CopyFrom(source.get(), kSeekSet, 0, 0, copied), kOk);
    EXPECT_EQ(copied, 0);
    // A source that ends before the count: what came is kept, the shortfall is reported.
    ASSERT_EQ(s.CopyFrom(source.get(), kSeekSet, 2, 5, copied), kEndOfData);
    EXPECT_EQ(copied, 1);
    EXPECT_EQ(s.Rewind(), kOk);
    EXPECT_EQ(ComPosition(com.get()), 0u);
    EXPECT_EQ(ReadText(s, 8), "JelloYZZ");
  }
}

TEST(BufferedComStream, ClonesHaveTheirOwnPositionOverOneHolder) {
  for (const OutsideStream& outside : kOutsideStreams) {
    SCOPED_TRACE(outside.name);
    ComPtr com(outside.make("abcdef"));
    ASSERT_TRUE(com);
    // Held by pointer so that the first stream can be destroyed before its clone.
    auto s = std::make_unique<BufferedComStream>();
    ASSERT_EQ(s->Attach(com.get(), kAccessReadWrite), kOk);
    ASSERT_EQ(s->Seek(kSeekSet, 4), kOk);
    Status status = kInternalError;
    std::unique_ptr<IoStream> clone(s->Clone(&status));
    if (status == E_NOTIMPL) {
      // The shell's memory stream clones only on newer systems; the refusal is passed on.
      EXPECT_EQ(clone, nullptr);
      continue;
    }
    ASSERT_EQ(status, kOk);
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->GetKind(), kStreamCom);
    EXPECT_TRUE(clone->SharesDataWith(s.get()));
    // The original stands at 4, but the clone starts at 0. The two reads that follow, "ab" here
    // and "ef" there, show that neither moves the other.
    EXPECT_EQ(clone->GetPosition(), 0);
    EXPECT_EQ(clone->GetAccessMode(), kAccessReadWrite);
    EXPECT_EQ(ReadText(*clone, 2), "ab");
    EXPECT_EQ(ReadText(*s, 2), "ef");
    int64_t n = 0;
    // The clone stands at 2 after its read, so "XY" replaces "cd", and the original finds the new
    // bytes at the same place.
    ASSERT_EQ(clone->Write("XY", 2, n), kOk);
    ASSERT_EQ(s->Seek(kSeekSet, 2), kOk);
    EXPECT_EQ(ReadText(*s, 2), "XY");
    // The clone keeps the COM stream and the holder when the first stream goes.
    s.reset();
    ASSERT_EQ(clone->Seek(kSeekSet, 0), kOk);
    EXPECT_EQ(ReadText(*clone, 6), "abXYef");
  }
}

TEST(BufferedComStream, StatusesOfClosedAndRefusingStreams) {
  BufferedComStream closed;
  char buffer[4];
  int64_t n = -1;
  Status status = kOk;
  EXPECT_EQ(closed.Seek(kSeekSet, 0), kNotInitialized);
  EXPECT_EQ(closed.Read(buffer, 1, n), kNotInitialized);
  EXPECT_EQ(closed.Write(buffer, 1, n), kNotInitialized);
  EXPECT_EQ(closed.SetSize(0), kNotInitialized);
  EXPECT_EQ(closed.Clone(&status), nullptr);
  EXPECT_EQ(status, kNotInitialized);

  auto* script = new ScriptedStream("abcd", STGM_READ);
  ComPtr com(script);
  BufferedComStream s;
  auto source = Memory("xy");
  ASSERT_EQ(s.Attach(com.get(), kAccessRead), kOk);
  // The scripted stream would take this write, since it ignores its mode. The refusal comes from
  // the bridge's own access mode.
  EXPECT_EQ(s.Write(buffer, 1, n), kInvalidAccessMode);
  EXPECT_EQ(s.SetSize(1), kInvalidAccessMode);
  EXPECT_EQ(s.CopyFrom(source.get(), kSeekSet, 0, 2, n), kInvalidAccessMode);
  // The bridge's access can be changed after the attach, even to writing over a stream that
  // reported STGM_READ. With writing alone, reads are refused in turn.
  EXPECT_EQ(s.SetAccessMode(kAccessWrite), kOk);
  EXPECT_EQ(s.Read(buffer, 1, n), kInvalidAccessMode);
  EXPECT_EQ(s.SetAccessMode(kAccessReadWrite), kOk);

  // The COM stream's own failures pass through; an exception it throws becomes E_UNEXPECTED.
  script->readResult = STG_E_READFAULT;
  EXPECT_EQ(s.Read(buffer, 2, n), STG_E_READFAULT);
  EXPECT_EQ(n, 0);
  script->readResult = S_OK;
  script->throwOnRead = true;
  EXPECT_EQ(s.Read(buffer, 2, n), E_UNEXPECTED);
  script->throwOnRead = false;
  // A stream that takes nothing.
  script->writeLimit = 0;
  // A write that moves nothing has to end as a failure, because trying again with the rest would
  // go on for ever.
  EXPECT_EQ(s.Write("x", 1, n), kCriticalFailure);
  EXPECT_EQ(n, 0);
  // One that takes little at a time gets it all.
  script->writeLimit = 3;
  ASSERT_EQ(s.Seek(kSeekSet, 0), kOk);
  // With at most 3 bytes a call, the ten bytes go out as 3, 3, 3 and 1, so the bridge must go on
  // from the count it got back. They replace the "abcd" the stream began with.
  ASSERT_EQ(s.Write("0123456789", 10, n), kOk);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(*script->data, "0123456789");

  script->cloneResult = E_NOTIMPL;
  EXPECT_EQ(s.Clone(&status), nullptr);
  EXPECT_EQ(status, E_NOTIMPL);
  script->cloneResult = S_OK;
  // cloneResult is S_OK again, so the COM call claims success without giving a stream. The bridge
  // must notice the null pointer and answer with a status of its own.
  script->nullClone = true;
  EXPECT_EQ(s.Clone(&status), nullptr);
  EXPECT_EQ(status, kUnsupportedOperation);
  // The test's reference and the attached bridge's: the refused clones have left none behind.
  EXPECT_EQ(script->refs, 2u);
}

TEST(BufferedComStream, RunningOutOfMemory) {
  for (AllocationFailures mode : test::kFailureModes) {
    auto* script = new ScriptedStream("0123456789");
    ComPtr com(script);
    const int64_t attach = test::WalkAllocationFailures([&](int64_t n) {
      // A new bridge for each trial, so that every attach starts from a closed stream. The check
      // wants success exactly when no failure was injected, and otherwise kOutOfMemory with the
      // bridge still closed.
      BufferedComStream s;
      Status status = kOk;
      return test::RunTrial(
          n, mode, [&] { return (status = s.Attach(com.get(), kAccessRead)) == kOk; },
          [&](bool failed, bool ok) {
            EXPECT_EQ(ok, !failed);
            if (failed) { EXPECT_EQ(status, kOutOfMemory); }
            EXPECT_EQ(s.IsOpen(), ok);
          });
    });
    EXPECT_EQ(attach, 1);

    BufferedComStream s;
    ASSERT_EQ(s.Attach(com.get(), kAccessReadWrite), kOk);
    const int64_t clone = test::WalkAllocationFailures([&](int64_t n) {
      Status status = kOk;
      std::unique_ptr<IoStream> copy;
      return test::RunTrial(
          n, mode, [&] { return (copy.reset(s.Clone(&status)), copy != nullptr); },
          [&](bool failed, bool ok) {
            EXPECT_EQ(ok, !failed);
            if (failed) { EXPECT_EQ(status, kOutOfMemory); }
            if (ok) { EXPECT_EQ(ReadText(*copy, 3), "012"); }
          });
    });
    EXPECT_EQ(clone, 2);
    // Successful clones work on twins with counts of their own, so this object is back to the
    // test's reference and the one held by s, after failed trials too.
    EXPECT_EQ(script->refs, 2u);

    auto source = Memory("abc");
    const int64_t copy = test::WalkAllocationFailures([&](int64_t n) {
      int64_t copied = -1;
      Status status = kOk;
      // Back to the start before each trial, so that every copy writes over the same three bytes.
      // A failed one must report 0 copied, not the -1 that copied was set to.
      EXPECT_EQ(s.Seek(kSeekSet, 0), kOk);
      return test::RunTrial(
          n, mode, [&] { return (status = s.CopyFrom(source.get(), kSeekSet, 0, 3, copied)) == kOk; },
          [&](bool failed, bool ok) {
            EXPECT_EQ(ok, !failed);
            if (failed) { EXPECT_EQ(status, kOutOfMemory); }
            EXPECT_EQ(copied, ok ? 3 : 0);
          });
    });
    EXPECT_EQ(copy, 1);
  }
}

// ---------------------------------------------------------------------------------- ComStreamAdapter

TEST(ComStreamAdapter, AnswersAsAStreamOfItsOwn) {
  auto memory = Memory("hello");
  ComPtr a(ComStreamAdapter::Create(memory.get()));
  ASSERT_TRUE(a);
  EXPECT_EQ(ComStreamAdapter::Create(nullptr), nullptr);
  // IStorage: a COM interface the adapter does not have.
  const IID storage = {0x0000000B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  struct Case {
    const IID* iid;
    HRESULT hr;
  } cases[] = {{&IID_IUnknown, S_OK}, {&IID_IStream, S_OK}, {&IID_ISequentialStream, S_OK}, {&storage, E_NOINTERFACE}};
  for (const Case& c : cases) {
    // Starts as a non-null value, so a refused query is seen to clear the pointer, as COM
    // requires. An accepted query adds a reference, which the Release below gives back.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(a->QueryInterface(*c.iid, &p), c.hr);
    EXPECT_EQ(p, c.hr == S_OK ? static_cast<void*>(a.get()) : nullptr);
    if (p) a->Release();
  }
  EXPECT_EQ(a->QueryInterface(IID_IStream, nullptr), E_POINTER);

  STATSTG stat;
  // Filled with ones beforehand, so a field that Stat forgets to set cannot pass for the expected
  // null name or zero mode.
  std::memset(&stat, 0xFF, sizeof stat);
  ASSERT_EQ(a->Stat(&stat, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(stat.type, static_cast<DWORD>(STGTY_STREAM));
  EXPECT_EQ(stat.cbSize.QuadPart, 5u);
  EXPECT_EQ(stat.pwcsName, nullptr);
  // Zero is also the value of STGM_READ, so a BufferedComStream attached to an adapter goes by the
  // access it is asked for.
  EXPECT_EQ(stat.grfMode, 0u);
  EXPECT_EQ(a->Stat(nullptr, 0), E_POINTER);

  // Reads: the last one that reaches the end is whole, the one at the end gets nothing.
  char buffer[16];
  ULONG got = 7;
  // On "hello" the reads give "hel", nothing, "lo" and then nothing twice. A request for no bytes
  // is S_OK in the middle but S_FALSE at the end, and a short read that brings something is still
  // S_OK.
  struct Read {
    ULONG count;
    HRESULT hr;
    const char* bytes;
  } reads[] = {{3, S_OK, "hel"}, {0, S_OK, ""}, {16, S_OK, "lo"}, {16, S_FALSE, ""}, {0, S_FALSE, ""}};
  for (const Read& r : reads) {
    EXPECT_EQ(a->Read(buffer, r.count, &got), r.hr) << r.count;
    EXPECT_EQ(std::string(buffer, got), r.bytes);
  }
  EXPECT_EQ(a->Read(nullptr, 1, &got), E_POINTER);
  EXPECT_EQ(a->Write(nullptr, 1, &got), E_POINTER);

  // Seeks: the position is reported after a failure too.
  struct Seek {
    LONGLONG offset;
    DWORD origin;
    HRESULT hr;
    uint64_t position;
  } seeks[] = {{-2, STREAM_SEEK_END, S_OK, 3},
               {3, STREAM_SEEK_CUR, static_cast<HRESULT>(kInvalidSeekPos), 3},
               {1, 3, E_INVALIDARG, 3},
               {1, STREAM_SEEK_SET, S_OK, 1}};
  for (const Seek& c : seeks) {
    LARGE_INTEGER move;
    move.QuadPart = c.offset;
    ULARGE_INTEGER at{};
    EXPECT_EQ(a->Seek(move, c.origin, &at), c.hr);
    EXPECT_EQ(at.QuadPart, c.position);
  }

  // Writes and sizes reach the stream the adapter was made over.
  ASSERT_EQ(a->Write("ELLO!", 5, &got), S_OK);
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(memory->GetSize(), 6);
  ULARGE_INTEGER size;
  size.QuadPart = 4;
  EXPECT_EQ(a->SetSize(size), S_OK);
  EXPECT_EQ(memory->GetSize(), 4);
  // The largest unsigned value has no place in the library's signed 64-bit sizes, so it must be
  // refused and not turn into -1.
  size.QuadPart = ~0ull;
  EXPECT_EQ(a->SetSize(size), E_INVALIDARG);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(memory->GetBuffer()), 4), "hELL");

  IStream* clone = nullptr;
  EXPECT_EQ(a->Clone(nullptr), E_POINTER);
  // The clone begins at the start of the data, wherever the adapter it came from stands, and its
  // reference passes to owned.
  ASSERT_EQ(a->Clone(&clone), S_OK);
  ComPtr owned(clone);
  ASSERT_EQ(clone->Read(buffer, 2, &got), S_OK);
  EXPECT_EQ(std::string(buffer, got), "hE");
  EXPECT_EQ(a->Commit(0), S_OK);
  ULARGE_INTEGER any{};
  EXPECT_EQ(a->Revert(), S_OK);
  EXPECT_EQ(a->LockRegion(any, any, 0), E_NOTIMPL);
  EXPECT_EQ(a->UnlockRegion(any, any, 0), E_NOTIMPL);
}

TEST(ComStreamAdapter, CopiesIntoOutsideStreams) {
  std::string bytes(10000, '\0');
  // Since 7 is odd, the low byte takes all 256 values before it repeats, so bytes shifted by less
  // than 256 places cannot compare equal.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  auto memory = Memory(bytes);
  for (const OutsideStream& outside : kOutsideStreams) {
    SCOPED_TRACE(outside.name);
    // Asking for 20000 of 10000 bytes succeeds with what is there, so callers have to look at the
    // counts to learn of a shortfall.
    struct Case {
      uint64_t count;
      uint64_t moved;
    } cases[] = {{20000, 10000}, {5000, 5000}, {0, 0}};
    for (const Case& c : cases) {
      // A new adapter per case starts at the beginning again, where a used one would stand behind
      // the bytes it had copied.
      ComPtr a(ComStreamAdapter::Create(memory.get()));
      ComPtr target(outside.make(""));
      ULARGE_INTEGER count, read, written;
      count.QuadPart = c.count;
      ASSERT_EQ(a->CopyTo(target.get(), count, &read, &written), S_OK);
      EXPECT_EQ(read.QuadPart, c.moved);
      EXPECT_EQ(written.QuadPart, c.moved);
      EXPECT_EQ(ComBytes(target.get()), bytes.substr(0, c.moved));
    }
  }
  ComPtr a(ComStreamAdapter::Create(memory.get()));
  ULARGE_INTEGER count, read, written;
  count.QuadPart = 100;
  EXPECT_EQ(a->CopyTo(nullptr, count, &read, &written), E_POINTER);
  // A target that takes less than it is given ends the copy with a failure.
  auto* script = new ScriptedStream();
  ComPtr stingy(script);
  script->writeLimit = 10;
  // The adapter stops at the first short write, whereas BufferedComStream goes on with the rest.
  // Both counts are still reported after the failure: 100 bytes taken from the source, 10 accepted
  // by the target.
  EXPECT_EQ(a->CopyTo(stingy.get(), count, &read, &written), STG_E_WRITEFAULT);
  EXPECT_EQ(read.QuadPart, 100u);
  EXPECT_EQ(written.QuadPart, 10u);
}

TEST(ComStreamAdapter, RunningOutOfMemory) {
  auto memory = Memory("bytes");
  ComPtr a(ComStreamAdapter::Create(memory.get()));
  for (AllocationFailures mode : test::kFailureModes) {
    const int64_t clones = test::WalkAllocationFailures([&](int64_t n) {
      IStream* clone = nullptr;
      HRESULT hr = S_OK;
      return test::RunTrial(
          n, mode, [&] { return SUCCEEDED(hr = a->Clone(&clone)); },
          [&](bool failed, bool ok) {
            EXPECT_EQ(ok, !failed);
            if (failed) { EXPECT_EQ(hr, E_OUTOFMEMORY); }
            // A failed Clone must leave the pointer null, or this would release something that
            // does not exist.
            if (clone) clone->Release();
          });
    });
    EXPECT_EQ(clones, 1);
    ComPtr target(new ScriptedStream());
    const int64_t copies = test::WalkAllocationFailures([&](int64_t n) {
      ULARGE_INTEGER count, read;
      count.QuadPart = 5;
      LARGE_INTEGER zero{};
      // A successful copy leaves the adapter at its end. Without the rewind, the next trial would
      // find nothing to copy and its read count would be 0.
      a->Seek(zero, STREAM_SEEK_SET, nullptr);
      HRESULT hr = S_OK;
      // The count of written bytes is passed as null, which CopyTo has to accept. The read count
      // has no starting value, so CopyTo must store 0 even when it runs out of memory.
      return test::RunTrial(
          n, mode, [&] { return SUCCEEDED(hr = a->CopyTo(target.get(), count, &read, nullptr)); },
          [&](bool failed, bool ok) {
            EXPECT_EQ(ok, !failed);
            if (failed) { EXPECT_EQ(hr, E_OUTOFMEMORY); }
            EXPECT_EQ(read.QuadPart, ok ? 5u : 0u);
          });
    });
    EXPECT_EQ(copies, 1);
  }
}

// Both bridges in a row: a library stream handed out as a COM stream and taken back in.
TEST(ComStreamBridges, RoundTripThroughBoth) {
  auto memory = Memory("");
  ComPtr a(ComStreamAdapter::Create(memory.get()));
  BufferedComStream s;
  // The adapter reports no mode: the requested access counts.
  ASSERT_EQ(s.Attach(a.get(), kAccessReadWrite), kOk);
  // The last byte differs from the rest, so the check through the clone below can tell that the
  // far end arrived.
  std::string bytes(70000, 'q');
  bytes[69999] = '!';
  int64_t n = 0;
  ASSERT_EQ(s.Write(bytes.data(), static_cast<int64_t>(bytes.size()), n), kOk);
  EXPECT_EQ(memory->GetSize(), 70000);
  // Compares the memory stream with itself as seen through both bridges, so the reading direction
  // is checked over the whole length as well.
  EXPECT_EQ(memory->CompareRange(70000, 0, &s, 0), kCompareEqual);
  std::unique_ptr<IoStream> clone(s.Clone());
  ASSERT_TRUE(clone);
  // One before the end is 69999. The read of four then finds the single "!" and still answers kOk.
  ASSERT_EQ(clone->Seek(kSeekEnd, -1), kOk);
  EXPECT_EQ(ReadText(*clone, 4), "!");
}

#ifdef _WIN32
// The system's own users of IStream read through the adapter and copy into it.
TEST(ComStreamAdapter, ServesTheSystemsStreamHelpers) {
  auto memory = Memory("0123456789");
  ComPtr a(ComStreamAdapter::Create(memory.get()));
  char buffer[10];
  // This helper wants exactly the count it is given. The reads of 4 and 6 use up the ten bytes and
  // leave the adapter at its end.
  ASSERT_EQ(IStream_Read(a.get(), buffer, 4), S_OK);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  ASSERT_EQ(IStream_Read(a.get(), buffer, 6), S_OK);
  EXPECT_EQ(std::string(buffer, 6), "456789");
  // Asking for more than is left fails the helper.
  EXPECT_TRUE(FAILED(IStream_Read(a.get(), buffer, 1)));
  ULARGE_INTEGER size{};
  ASSERT_EQ(IStream_Size(a.get(), &size), S_OK);
  EXPECT_EQ(size.QuadPart, 10u);
  // The system's stream copies into the adapter, which grows the stream beneath it.
  ComPtr source(MakeGlobalMemory("abcdef"));
  ULARGE_INTEGER count, read, written;
  count.QuadPart = 100;
  // The source ends after 6 of the 100 bytes asked for. The adapter still stands at 10 from the
  // reads above, so they are appended and the memory stream grows to 16.
  ASSERT_EQ(source->CopyTo(a.get(), count, &read, &written), S_OK);
  EXPECT_EQ(written.QuadPart, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(memory->GetBuffer()), 16), "0123456789abcdef");
}

// The system's XML parser reads a document through the adapter and finds its encoding itself.
TEST(ComStreamAdapter, FeedsTheSystemsXmlParser) {
  // COM has to be set up on this thread before the parser can be created. The matching
  // CoUninitialize comes after the parser's pointers are released.
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  const CLSID domDocument30 = {0xF5078F32, 0xC551, 0x11D3, {0x89, 0xB9, 0x00, 0x00, 0xF8, 0x1F, 0xE2, 0x21}};
  IXMLDOMDocument* doc = nullptr;
  ASSERT_EQ(CoCreateInstance(domDocument30, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                             reinterpret_cast<void**>(&doc)),
            S_OK);
  // With asynchronous loading off, load returns after the whole document is parsed, so its result
  // and the root element can be checked at once.
  ASSERT_EQ(doc->put_async(VARIANT_FALSE), S_OK);
  // UTF-16 with its byte order mark.
  const char16_t text[] = u"\xFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?><r\u00E9sum\u00E9 a=\"1\"/>";
  // The size leaves out the literal's terminating zero, which would otherwise reach the parser as
  // a stray character after the root element.
  auto memory = Memory(std::string(reinterpret_cast<const char*>(text), sizeof text - sizeof(char16_t)));
  ComPtr a(ComStreamAdapter::Create(memory.get()));
  VARIANT source;
  VariantInit(&source);
  source.vt = VT_UNKNOWN;
  // The pointer is lent without an added reference, so the variant must not be cleared, and the
  // adapter has to outlive the load.
  source.punkVal = a.get();
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ(doc->load(source, &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE);
  IXMLDOMElement* root = nullptr;
  ASSERT_EQ(doc->get_documentElement(&root), S_OK);
  ASSERT_NE(root, nullptr);
  BSTR name = nullptr;
  ASSERT_EQ(root->get_nodeName(&name), S_OK);
  // The accented letters come out right only if the bytes were read as UTF-16; a plain ASCII name
  // would show less.
  EXPECT_EQ(std::wstring(name), L"r\u00E9sum\u00E9");
  SysFreeString(name);
  root->Release();
  doc->Release();
  CoUninitialize();
}
#endif

}  // namespace
}  // namespace qk::io
