/*
 * Decodes and encodes zlib streams step by step under the Lz base classes. ResetCodec and
 * StartCodec replace the stream with a fresh one; DecodeStep then draws source bytes into input_
 * through Refill, while EncodeStep and FinishCodec collect output in output_ and pass it on with
 * WriteSink. The zlib state sits in a FlateStream that the filter owns and frees in its
 * destructor. Without zlib the same methods only answer failure codes.
 */
#include "pdf/filters/FlateFilter.h"

#if QK_HAVE_ZLIB
#include <zlib.h>
#endif

namespace qk::pdf {

#if QK_HAVE_ZLIB

// A z_stream on the in-house allocator.
struct FlateStream {
  z_stream z{};
  // Set only after inflateInit2 or deflateInit2 succeeds, so Destroy never ends a state that was
  // not set up.
  bool initialised = false;
  bool deflating = false;

  static FlateStream* Create() {
    void* block = qk_malloc(sizeof(FlateStream));
    if (!block) return nullptr;
    FlateStream* s = new (block) FlateStream;
    s->z.zalloc = [](voidpf, uInt items, uInt size) -> voidpf {
      // Widened before multiplying: 65536 items of 65536 bytes ask for 4294967296 bytes, where a
      // 32-bit product would wrap to 0.
      return qk_malloc(static_cast<int64_t>(items) * static_cast<int64_t>(size));
    };
    s->z.zfree = [](voidpf, voidpf block) { qk_free(block); };
    s->z.opaque = s;
    return s;
  }
  // Nulls the caller's pointer, so a repeated call, or one before any Create, does nothing.
  static void Destroy(FlateStream*& s) {
    if (!s) return;
    if (s->initialised) s->deflating ? deflateEnd(&s->z) : inflateEnd(&s->z);
    s->~FlateStream();
    qk_free(s);
    s = nullptr;
  }
};

namespace {
// The deflate parameters this system writes with: the method, a 32 KB window with a zlib header,
// memory level 9 and the default strategy.
constexpr int kWindowBits = 15;
constexpr int kMemLevel = 9;
}  // namespace

FlateDecodeFilter::~FlateDecodeFilter() { FlateStream::Destroy(stream_); }

STDMETHODIMP FlateDecodeFilter::Init(IFilterReader* source, PdfObject* params, IUnknown* document, uint32_t flags) {
  return LzFilterReader::Init(source, params, document, flags);
}

HRESULT FlateDecodeFilter::ResetCodec() {
  FlateStream::Destroy(stream_);
  stream_ = FlateStream::Create();
  if (!stream_) return kFilterOutOfMemory;
  const int r = inflateInit2(&stream_->z, kWindowBits);
  if (r != Z_OK) {
    // Nothing was initialised that needs inflateEnd, so freeing the block is enough.
    qk_free(stream_);
    stream_ = nullptr;
    return r == Z_MEM_ERROR ? kFilterOutOfMemory : E_FAIL;
  }
  stream_->initialised = true;
  return S_OK;
}

HRESULT FlateDecodeFilter::DecodeStep(uint8_t* buffer, uint32_t count, uint32_t* produced) {
  *produced = 0;
  if (!stream_) return E_FAIL;
  z_stream& z = stream_->z;
  z.next_out = buffer;
  z.avail_out = count;
  HRESULT failure = S_OK;
  for (;;) {
    const int r = inflate(&z, Z_NO_FLUSH);
    // Output room is left, so inflate runs again until it reports Z_BUF_ERROR for want of input. A
    // fresh stream holds no input and starts with that answer, which triggers the first Refill.
    if (r == Z_OK && z.avail_out) continue;
    if ((r == Z_BUF_ERROR || r == Z_STREAM_ERROR) && z.avail_out) {
      uint32_t got = 0;
      failure = Refill(0, &got);
      if (FAILED(failure) || got == 0) break;
      z.next_in = input_;
      z.avail_in = got;
      continue;
    }
    // Running out of memory is not the end of the data.
    if (r == Z_MEM_ERROR) failure = kFilterOutOfMemory;
    break;
  }
  *produced = count - z.avail_out;
  // Decoded bytes go out with S_OK even if the source failed in the same call. The end of the
  // stream and damaged data both leave failure at S_OK, so once no more bytes come the answer is
  // kFilterEndOfData.
  if (*produced) return S_OK;
  return FAILED(failure) ? failure : kFilterEndOfData;
}

FlateEncodeFilter::~FlateEncodeFilter() { FlateStream::Destroy(stream_); }

STDMETHODIMP FlateEncodeFilter::Init(IFilterWriter* sink, PdfObject* params, const ImageFormat* format, uint32_t flags) {
  return LzFilterWriter::Init(sink, params, format, flags);
}

HRESULT FlateEncodeFilter::StartCodec() {
  FlateStream::Destroy(stream_);
  stream_ = FlateStream::Create();
  if (!stream_) return E_OUTOFMEMORY;
  const int r = deflateInit2(&stream_->z, params_.level, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (r != Z_OK) {
    qk_free(stream_);
    stream_ = nullptr;
    return r == Z_MEM_ERROR ? E_OUTOFMEMORY : kFilterCompressionError;
  }
  stream_->initialised = true;
  stream_->deflating = true;
  stream_->z.next_out = output_;
  stream_->z.avail_out = kFilterBufferSize;
  return S_OK;
}

// Needs a successful StartCodec first, as stream_ is used unchecked. Compressed bytes may stay in
// output_ or inside zlib on return; later steps or FinishCodec send them.
HRESULT FlateEncodeFilter::EncodeStep(const uint8_t* data, uint32_t count) {
  z_stream& z = stream_->z;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = count;
  for (;;) {
    if (deflate(&z, Z_NO_FLUSH) != Z_OK) return kFilterCompressionError;
    // A full buffer is emptied before the input is tested, so a successful return leaves room in
    // output_ for the next deflate call, which zlib would refuse without any.
    if (z.avail_out == 0) {
      HRESULT hr = WriteSink(output_, kFilterBufferSize);
      if (FAILED(hr)) return hr;
      z.next_out = output_;
      z.avail_out = kFilterBufferSize;
    }
    if (z.avail_in == 0) return S_OK;
  }
}

HRESULT FlateEncodeFilter::FinishCodec() {
  z_stream& z = stream_->z;
  z.next_in = nullptr;
  z.avail_in = 0;
  for (;;) {
    const int r = deflate(&z, Z_FINISH);
    if (r == Z_STREAM_END) break;
    // Under Z_FINISH, Z_OK means zlib has more to write than fits, so the loop empties the buffer
    // and asks again.
    if (r != Z_OK) return kFilterCompressionError;
    if (z.avail_out == 0) {
      HRESULT hr = WriteSink(output_, kFilterBufferSize);
      if (FAILED(hr)) return hr;
      z.next_out = output_;
      z.avail_out = kFilterBufferSize;
    }
  }
  // Sends the partly filled last buffer: with avail_out at 8000, 192 bytes go out.
  HRESULT hr = WriteSink(output_, kFilterBufferSize - z.avail_out);
  // Keeps the allocated state and its parameters for another stream, and runs even when the last
  // write failed; that write's result is still returned.
  deflateReset(&z);
  z.next_out = output_;
  z.avail_out = kFilterBufferSize;
  return hr;
}

#else  // no zlib in this build

// Nothing assigns stream_ in this branch, so it stays null, HasCodec answers false and the
// defaulted destructors have nothing to free.
struct FlateStream {};

FlateDecodeFilter::~FlateDecodeFilter() = default;
STDMETHODIMP FlateDecodeFilter::Init(IFilterReader*, PdfObject*, IUnknown*, uint32_t) { return kCodecNotImplemented; }
HRESULT FlateDecodeFilter::ResetCodec() { return kCodecNotImplemented; }
HRESULT FlateDecodeFilter::DecodeStep(uint8_t*, uint32_t, uint32_t* produced) {
  *produced = 0;
  return E_FAIL;
}
FlateEncodeFilter::~FlateEncodeFilter() = default;
STDMETHODIMP FlateEncodeFilter::Init(IFilterWriter*, PdfObject*, const ImageFormat*, uint32_t) {
  return kCodecNotImplemented;
}
HRESULT FlateEncodeFilter::StartCodec() { return kCodecNotImplemented; }
HRESULT FlateEncodeFilter::EncodeStep(const uint8_t*, uint32_t) { return E_FAIL; }
HRESULT FlateEncodeFilter::FinishCodec() { return E_FAIL; }

#endif

}  // namespace qk::pdf
