/*
 * Connects the Brotli library's streaming decoder and encoder to the filter classes, or refuses
 * with kCodecNotImplemented when the build lacks the library. For reading, ResetCodec makes a
 * fresh decoder, then DecodeStep fills the caller's buffer and refills input_ whenever the decoder
 * runs dry. For writing, StartCodec must come first, EncodeStep passes data through output_ to the
 * sink, and FinishCodec drains what the encoder still holds. The codec state lives in a qk_malloc
 * block owned by the filter and released by its destructor.
 */
#include "pdf/filters/BrotliFilter.h"

#include <cstring>

#if QK_HAVE_BROTLI
#include <brotli/decode.h>
#include <brotli/encode.h>
#endif

namespace qk::pdf {

#if QK_HAVE_BROTLI

namespace {
// The library's own allocations go through the same heap as the filter's state; the first
// argument, its user pointer, is not needed.
void* BrotliAlloc(void*, size_t size) { return qk_malloc(static_cast<int64_t>(size)); }
void BrotliFree(void*, void* block) { qk_free(block); }
constexpr int kDefaultQuality = 11;
}  // namespace

struct BrotliReaderState {
  BrotliDecoderState* decoder = nullptr;
  size_t availIn = 0;  // input bytes not yet consumed
  // Points into input_ once a refill has succeeded; null before that, which the decoder accepts
  // while availIn is 0.
  const uint8_t* nextIn = nullptr;
};

struct BrotliWriterState {
  BrotliEncoderState* encoder = nullptr;
};

BrotliDecodeFilter::~BrotliDecodeFilter() {
  if (state_) BrotliDecoderDestroyInstance(state_->decoder);
  qk_free(state_);
}

STDMETHODIMP BrotliDecodeFilter::Init(IFilterReader* source, PdfObject* params, IUnknown* document, uint32_t flags) {
  return LzFilterReader::Init(source, params, document, flags);
}

HRESULT BrotliDecodeFilter::ResetCodec() {
  if (!state_) {
    state_ = static_cast<BrotliReaderState*>(qk_malloc(sizeof(BrotliReaderState)));
    if (!state_) return kFilterOutOfMemory;
  } else {
    // A second reset reuses the state block but not the decoder, since a Brotli decoder cannot be
    // rewound. Resetting the state also forgets input left from the previous run.
    BrotliDecoderDestroyInstance(state_->decoder);
  }
  *state_ = BrotliReaderState{};
  state_->decoder = BrotliDecoderCreateInstance(BrotliAlloc, BrotliFree, nullptr);
  // On failure the block stays with a null decoder, which DecodeStep tests for and the destructor
  // can pass to the library.
  return state_->decoder ? S_OK : kFilterOutOfMemory;
}

HRESULT BrotliDecodeFilter::DecodeStep(uint8_t* buffer, uint32_t count, uint32_t* produced) {
  *produced = 0;
  if (!state_ || !state_->decoder) return E_FAIL;
  size_t availOut = count;
  uint8_t* nextOut = buffer;
  HRESULT failure = S_OK;
  // Runs until the buffer is full, the stream ends, the input runs out or an error occurs. The
  // first pass after a reset has no input, so the decoder asks for some and that causes the first
  // refill.
  for (;;) {
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state_->decoder, &state_->availIn, &state_->nextIn, &availOut, &nextOut, nullptr);
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      // Unconsumed bytes move to the front before the refill appends to them.
      const uint32_t keep = static_cast<uint32_t>(state_->availIn);
      // The kept bytes already lie in input_ and may overlap their new place, hence memmove. With
      // 10 bytes kept and 500 read, the decoder goes on with 510.
      if (keep) std::memmove(input_, state_->nextIn, keep);
      uint32_t got = 0;
      failure = Refill(keep, &got);
      if (FAILED(failure) || got == 0) break;
      state_->nextIn = input_;
      state_->availIn = keep + got;
      continue;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) failure = E_FAIL;
    break;
  }
  *produced = count - static_cast<uint32_t>(availOut);
  // Output made before a failure is delivered first with S_OK; a decoder in error reports it again
  // on the next call. A source that stops early without a failure of its own ends as plain end of
  // data.
  if (*produced) return S_OK;
  return FAILED(failure) ? failure : kFilterEndOfData;
}

BrotliEncodeFilter::~BrotliEncodeFilter() {
  if (state_) BrotliEncoderDestroyInstance(state_->encoder);
  qk_free(state_);
}

STDMETHODIMP BrotliEncodeFilter::Init(IFilterWriter* sink, PdfObject* params, const ImageFormat* format, uint32_t flags) {
  return LzFilterWriter::Init(sink, params, format, flags);
}

HRESULT BrotliEncodeFilter::StartCodec() {
  // A restart discards the old encoder with whatever it had buffered.
  if (state_) {
    BrotliEncoderDestroyInstance(state_->encoder);
    qk_free(state_);
  }
  state_ = static_cast<BrotliWriterState*>(qk_malloc(sizeof(BrotliWriterState)));
  if (!state_) return E_OUTOFMEMORY;
  state_->encoder = BrotliEncoderCreateInstance(BrotliAlloc, BrotliFree, nullptr);
  if (!state_->encoder) {
    qk_free(state_);
    // Cleared so that the destructor does not free the block a second time.
    state_ = nullptr;
    return E_OUTOFMEMORY;
  }
  // A negative level means that none was chosen and gives 11, Brotli's highest and slowest
  // quality.
  const uint32_t quality = params_.level < 0 ? kDefaultQuality : static_cast<uint32_t>(params_.level);
  BrotliEncoderSetParameter(state_->encoder, BROTLI_PARAM_QUALITY, quality);
  return S_OK;
}

HRESULT BrotliEncodeFilter::EncodeStep(const uint8_t* data, uint32_t count) {
  size_t availIn = count;
  const uint8_t* nextIn = data;
  // Ends when the encoder has taken all input, not when it has written all output: it may hold
  // data back, so a pass can yield 0 bytes and the rest comes out in later calls or in
  // FinishCodec.
  while (availIn) {
    size_t availOut = kFilterBufferSize;
    uint8_t* nextOut = output_;
    if (!BrotliEncoderCompressStream(state_->encoder, BROTLI_OPERATION_PROCESS, &availIn, &nextIn, &availOut,
                                     &nextOut, nullptr))
      return kFilterCompressionError;
    HRESULT hr = WriteSink(output_, kFilterBufferSize - static_cast<uint32_t>(availOut));
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT BrotliEncodeFilter::FinishCodec() {
  // The finish operation has to be issued at least once, even for empty input, to close the
  // stream. It is repeated with no new input until the encoder has handed over its last byte, one
  // output_ at a time.
  do {
    size_t availIn = 0;
    const uint8_t* nextIn = nullptr;
    size_t availOut = kFilterBufferSize;
    uint8_t* nextOut = output_;
    if (!BrotliEncoderCompressStream(state_->encoder, BROTLI_OPERATION_FINISH, &availIn, &nextIn, &availOut, &nextOut,
                                     nullptr))
      return E_FAIL;
    HRESULT hr = WriteSink(output_, kFilterBufferSize - static_cast<uint32_t>(availOut));
    if (FAILED(hr)) return hr;
  } while (!BrotliEncoderIsFinished(state_->encoder));
  return S_OK;
}

#else  // no brotli in this build

// Without the library nothing allocates a state, so empty types and default destructors are
// enough.
struct BrotliReaderState {};
struct BrotliWriterState {};

BrotliDecodeFilter::~BrotliDecodeFilter() = default;
// Refusing here tells the caller at setup that the codec is absent, before any data is read.
STDMETHODIMP BrotliDecodeFilter::Init(IFilterReader*, PdfObject*, IUnknown*, uint32_t) { return kCodecNotImplemented; }
HRESULT BrotliDecodeFilter::ResetCodec() { return kCodecNotImplemented; }
HRESULT BrotliDecodeFilter::DecodeStep(uint8_t*, uint32_t, uint32_t* produced) {
  *produced = 0;
  return E_FAIL;
}
BrotliEncodeFilter::~BrotliEncodeFilter() = default;
STDMETHODIMP BrotliEncodeFilter::Init(IFilterWriter*, PdfObject*, const ImageFormat*, uint32_t) {
  return kCodecNotImplemented;
}
HRESULT BrotliEncodeFilter::StartCodec() { return kCodecNotImplemented; }
HRESULT BrotliEncodeFilter::EncodeStep(const uint8_t*, uint32_t) { return E_FAIL; }
HRESULT BrotliEncodeFilter::FinishCodec() { return E_FAIL; }

#endif

}  // namespace qk::pdf
