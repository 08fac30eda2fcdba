/*
 * Bridges IoStream and COM's IStream in both directions. BufferedComStream drives a caller's
 * IStream as an IoStream: Attach must succeed before it can seek, read or write, and Close gives
 * the reference back. It tracks position, size and access itself, so each transfer has to keep
 * these in step with the COM object. ComStreamAdapter goes the other way, answering IStream calls
 * from a clone of the IoStream it was created for and turning statuses and ranges into what COM
 * callers expect.
 */
#include "io/ComStreams.h"

#include <new>

#include "qkcrt/QKMemory.h"

namespace qk::io {
namespace {

// Largest count handed to one COM Read or Write.
constexpr int64_t kComPiece = 0x40000000;
// Bounce buffer of CopyFrom and piece of the adapter's CopyTo.
constexpr int64_t kCopyBounce = 0x4000;
constexpr ULONG kCopyToPiece = 4096;

// A call into a caller's COM stream: an exception thrown by it must not cross into the library.
template <class Call>
HRESULT Guarded(Call call) {
  try {
    return call();
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------- BufferedComStream

BufferedComStream::~BufferedComStream() { Close(); }

// The old stream is let go before the new one is examined, so a failed attach leaves this object
// closed. com_ is set only after Stat and the seek to the start succeed; the reference taken then
// is this object's own, and the caller keeps theirs.
Status BufferedComStream::Attach(IStream* stream, uint32_t access) {
  Close();
  if (stream == nullptr) return kInitFailed;
  Detach();
  if (!(block_ = new SharedMemoryBlock)) return kOutOfMemory;
  STATSTG stat{};
  HRESULT hr = Guarded([&] { return stream->Stat(&stat, STATFLAG_NONAME); });
  if (FAILED(hr)) return hr;
  uint32_t bits = access & kAccessReadWrite;
  // Only an exact STGM_READWRITE or STGM_WRITE changes the requested bits. STGM_READ is 0, so such
  // a stream keeps what the caller asked for.
  if (stat.grfMode == STGM_READWRITE) {
    bits = kAccessReadWrite;
  } else if (stat.grfMode == STGM_WRITE) {
    bits = kAccessWrite | (access & kAccessRead);
  }
  if (bits == 0) return kInvalidAccessMode;
  LARGE_INTEGER start{};
  hr = Guarded([&] { return stream->Seek(start, STREAM_SEEK_SET, nullptr); });
  if (FAILED(hr)) return hr;
  stream->AddRef();
  com_ = stream;
  access_ = bits;
  position_ = 0;
  size_ = allocatedSize_ = static_cast<int64_t>(stat.cbSize.QuadPart);
  return kOk;
}

Status BufferedComStream::Close() {
  access_ = 0;
  size_ = allocatedSize_ = 0;
  position_ = 0;
  if (IStream* stream = com_) {
    // Cleared before the call, so the member no longer points at the stream if Release throws or
    // calls back in.
    com_ = nullptr;
    Guarded([&] { return static_cast<HRESULT>(stream->Release()); });
  }
  return kOk;
}

Status BufferedComStream::Rewind() {
  if (com_ != nullptr) return Seek(kSeekSet, 0);
  position_ = 0;
  return kOk;
}

// position_ moves only after the COM seek succeeds; on failure it keeps its old value.
Status BufferedComStream::Seek(int32_t origin, int64_t offset) {
  if (com_ == nullptr) return kNotInitialized;
  int64_t target = 0;
  const Status s = SeekTarget(origin, offset, target);
  if (Failed(s)) return s;
  LARGE_INTEGER to;
  to.QuadPart = target;
  const HRESULT hr = Guarded([&] { return com_->Seek(to, STREAM_SEEK_SET, nullptr); });
  if (FAILED(hr)) return hr;
  position_ = target;
  return kOk;
}

// Loops because a COM stream may deliver less than asked. Running out counts as kEndOfData only if
// nothing came at all: with 100 bytes wanted and 60 left, the result is kOk and read is 60. A
// count of 0 returns kOk without a COM call.
Status BufferedComStream::Read(void* buffer, int64_t count, int64_t& read) {
  read = 0;
  if (com_ == nullptr) return kNotInitialized;
  if (!(access_ & kAccessRead)) return kInvalidAccessMode;
  if (count < 0 || (count > 0 && buffer == nullptr)) return kInvalidArgument;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (read < count) {
    const ULONG piece = static_cast<ULONG>(count - read < kComPiece ? count - read : kComPiece);
    ULONG got = 0;
    const HRESULT hr = Guarded([&] { return com_->Read(bytes + read, piece, &got); });
    // Counted before the status is checked, so bytes delivered along with a failure still move
    // position_.
    read += got;
    position_ += got;
    if (FAILED(hr)) return hr;
    if (got == 0) return read == 0 ? kEndOfData : kOk;
  }
  return kOk;
}

Status BufferedComStream::Write(const void* buffer, int64_t count, int64_t& written) {
  written = 0;
  if (com_ == nullptr) return kNotInitialized;
  if (!(access_ & kAccessWrite)) return kInvalidAccessMode;
  if (count < 0 || (count > 0 && buffer == nullptr)) return kInvalidArgument;
  int64_t end = 0;
  if (__builtin_add_overflow(position_, count, &end)) return kInvalidArgument;
  // The stream is grown before the first byte goes out: at position 10 with size 15, writing 20
  // bytes first sets the size to 30. A write that fails later leaves that size in place.
  if (end > size_) {
    const Status s = SetSize(end);
    if (Failed(s)) return s;
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  while (written < count) {
    const ULONG piece = static_cast<ULONG>(count - written < kComPiece ? count - written : kComPiece);
    ULONG put = 0;
    const HRESULT hr = Guarded([&] { return com_->Write(bytes + written, piece, &put); });
    written += put;
    position_ += put;
    if (FAILED(hr)) return hr;
    // Accepting nothing while reporting success would otherwise keep this loop running forever.
    if (put == 0) return kCriticalFailure;
  }
  return kOk;
}

Status BufferedComStream::ReadAt(void* buffer, int64_t count, int32_t origin, int64_t offset, int64_t& read) {
  read = 0;
  const int64_t saved = position_;
  Status s = Seek(origin, offset);
  if (!Failed(s)) s = Read(buffer, count, read);
  const Status back = Seek(kSeekSet, saved);
  // A failure to restore the position outranks the read's own status. With no stream attached both
  // seeks fail alike, and s already says so.
  return Failed(back) && back != kNotInitialized ? back : s;
}

// Copies through a buffer of at most 16 KB: 40000 bytes go as 16384, 16384 and 7232. A count of
// zero or less succeeds before source is looked at, and an unattached stream has no access bits,
// so it reports kInvalidAccessMode.
Status BufferedComStream::CopyFrom(IoStream* source, int32_t origin, int64_t offset, int64_t count, int64_t& copied) {
  copied = 0;
  if (!(access_ & kAccessWrite)) return kInvalidAccessMode;
  if (count <= 0) return kOk;
  if (source == nullptr) return kInvalidArgument;
  int64_t end = 0;
  if (__builtin_add_overflow(position_, count, &end)) return kInvalidArgument;
  // One resize up front covers the whole copy, so the writes below need not grow the stream piece
  // by piece.
  Status s = end > size_ ? SetSize(end) : kOk;
  if (!Failed(s)) s = source->Seek(origin, offset);
  if (Failed(s)) return s;
  const int64_t bounce = count < kCopyBounce ? count : kCopyBounce;
  auto* buffer = static_cast<uint8_t*>(qk_malloc(bounce));
  if (buffer == nullptr) return kOutOfMemory;
  while (copied < count) {
    const int64_t want = count - copied < bounce ? count - copied : bounce;
    int64_t got = 0;
    s = source->Read(buffer, want, got);
    int64_t put = 0;
    // Bytes that arrive with a failing read are still written; the loop ends afterwards. A write
    // failure replaces the read's status.
    if (got > 0) {
      const Status w = Write(buffer, got, put);
      copied += put;
      if (Failed(w)) s = w;
    }
    if (Failed(s)) break;
    // A source that runs dry before count bytes came did not deliver what was asked for.
    if (got == 0) {
      s = kEndOfData;
      break;
    }
  }
  qk_free(buffer);
  return s;
}

Status BufferedComStream::SetSize(int64_t size) {
  if (com_ == nullptr) return kNotInitialized;
  if (!(access_ & kAccessWrite)) return kInvalidAccessMode;
  if (size < 0) return kInvalidArgument;
  ULARGE_INTEGER n;
  n.QuadPart = static_cast<ULONGLONG>(size);
  const HRESULT hr = Guarded([&] { return com_->SetSize(n); });
  if (FAILED(hr)) return hr;
  size_ = size;
  // Shrinking below the current position pulls it back to the new end: from 100 with a new size of
  // 40 it becomes 40.
  return position_ > size ? Seek(kSeekSet, size) : kOk;
}

// Each branch runs only if the steps before it succeeded. Attach takes its own reference to twin,
// so the local one is released at the end on success and failure alike.
IoStream* BufferedComStream::Clone(Status* status) {
  Status s = kOk;
  BufferedComStream* copy = nullptr;
  IStream* twin = nullptr;
  if (com_ == nullptr) {
    s = kNotInitialized;
  } else if (FAILED(s = Guarded([&] { return com_->Clone(&twin); }))) {
    // Whatever a failed Clone left here is not a reference to release.
    twin = nullptr;
  } else if (twin == nullptr) {
    s = kUnsupportedOperation;
  } else if (!(copy = new BufferedComStream)) {
    s = kOutOfMemory;
  } else if (Failed(s = copy->Attach(twin, access_))) {
    delete copy;
    copy = nullptr;
  } else {
    // The clone shares this stream's holder, not the one Attach made for it.
    copy->IoStream::Detach();
    CloneInto(copy, &s);
  }
  if (twin != nullptr) Guarded([&] { return static_cast<HRESULT>(twin->Release()); });
  if (status) *status = s;
  return copy;
}

// ---------------------------------------------------------------------------------- ComStreamAdapter

IStream* ComStreamAdapter::Create(IoStream* stream) {
  if (stream == nullptr) return nullptr;
  IoStream* clone = stream->Clone();
  if (clone == nullptr) return nullptr;
  auto* adapter = new (std::nothrow) ComStreamAdapter(clone);
  // Without an adapter to hold it, the clone still belongs to this function.
  if (adapter == nullptr) delete clone;
  return adapter;
}

STDMETHODIMP ComStreamAdapter::QueryInterface(REFIID iid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  // The three interfaces form one inheritance chain, so a single pointer serves them all.
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IStream) || IsEqualGUID(iid, IID_ISequentialStream)) {
    *ppv = static_cast<IStream*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) ComStreamAdapter::AddRef() { return static_cast<ULONG>(++refs_); }

STDMETHODIMP_(ULONG) ComStreamAdapter::Release() {
  // Kept in a local because refs_ is gone once the object deletes itself.
  const LONG n = --refs_;
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

// The request is cut to what is left: at position 90 of 100, asking for 20 reads 10 and returns
// S_OK. S_FALSE follows on the next call, and also when the inner stream delivers less than the
// reduced amount.
STDMETHODIMP ComStreamAdapter::Read(void* buffer, ULONG count, ULONG* read) {
  if (read) *read = 0;
  if (buffer == nullptr) return E_POINTER;
  const int64_t rest = inner_->GetSize() - inner_->GetPosition();
  if (rest <= 0) return S_FALSE;
  if (count == 0) return S_OK;
  const int64_t want = rest < count ? rest : count;
  int64_t got = 0;
  const Status s = inner_->Read(buffer, want, got);
  if (read) *read = static_cast<ULONG>(got);
  return !Failed(s) && got < want ? S_FALSE : s;
}

STDMETHODIMP ComStreamAdapter::Write(const void* buffer, ULONG count, ULONG* written) {
  if (written) *written = 0;
  if (buffer == nullptr) return E_POINTER;
  int64_t done = 0;
  const Status s = inner_->Write(buffer, count, done);
  if (written) *written = static_cast<ULONG>(done);
  return s;
}

STDMETHODIMP ComStreamAdapter::Seek(LARGE_INTEGER offset, DWORD origin, ULARGE_INTEGER* position) {
  const HRESULT hr =
      origin > STREAM_SEEK_END ? E_INVALIDARG : inner_->Seek(static_cast<int32_t>(origin), offset.QuadPart);
  // Filled in even when the seek failed, with the position the stream then has.
  if (position) position->QuadPart = static_cast<ULONGLONG>(inner_->GetPosition());
  return hr;
}

STDMETHODIMP ComStreamAdapter::SetSize(ULARGE_INTEGER size) {
  // Larger values would turn negative in the signed size.
  if (size.QuadPart > static_cast<ULONGLONG>(INT64_MAX)) return E_INVALIDARG;
  return inner_->SetSize(static_cast<int64_t>(size.QuadPart));
}

// Copies from the adapter's current position in pieces of 4096 bytes. Reaching the end before
// count is no error, so a caller may pass a huge count to copy the rest. The two totals differ
// when the target takes less than was read.
STDMETHODIMP ComStreamAdapter::CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                                      ULARGE_INTEGER* written) {
  if (read) read->QuadPart = 0;
  if (written) written->QuadPart = 0;
  if (target == nullptr) return E_POINTER;
  auto* buffer = static_cast<uint8_t*>(qk_malloc(kCopyToPiece));
  if (buffer == nullptr) return E_OUTOFMEMORY;
  ULONGLONG in = 0;
  ULONGLONG out = 0;
  HRESULT hr = S_OK;
  while (in < count.QuadPart) {
    // Compared in 64 bits before narrowing, so a large remainder is not truncated.
    const ULONG want = count.QuadPart - in < kCopyToPiece ? static_cast<ULONG>(count.QuadPart - in) : kCopyToPiece;
    ULONG got = 0;
    hr = Read(buffer, want, &got);
    if (FAILED(hr) || got == 0) break;
    in += got;
    ULONG put = 0;
    hr = target->Write(buffer, got, &put);
    out += put;
    if (FAILED(hr)) break;
    // What the target did not take is lost to the copy.
    if (put < got) {
      hr = STG_E_WRITEFAULT;
      break;
    }
  }
  qk_free(buffer);
  if (read) read->QuadPart = in;
  if (written) written->QuadPart = out;
  // The S_FALSE that Read gives at the end of the data becomes S_OK.
  return FAILED(hr) ? hr : S_OK;
}

STDMETHODIMP ComStreamAdapter::Commit(DWORD) {
  inner_->Commit();
  return S_OK;
}

// The flag is ignored because no name is ever filled in, which leaves the caller no string to
// free.
STDMETHODIMP ComStreamAdapter::Stat(STATSTG* stat, DWORD) {
  if (stat == nullptr) return E_POINTER;
  *stat = STATSTG{};
  stat->type = STGTY_STREAM;
  stat->cbSize.QuadPart = static_cast<ULONGLONG>(inner_->GetSize());
  return S_OK;
}

STDMETHODIMP ComStreamAdapter::Clone(IStream** out) {
  if (out == nullptr) return E_POINTER;
  *out = Create(inner_);
  // Create reports only null, so every failed clone comes back as E_OUTOFMEMORY.
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace qk::io
