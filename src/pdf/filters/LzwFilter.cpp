#include "pdf/filters/LzwFilter.h"

#include "pdf/filters/LzwCodec.h"

namespace qk::pdf {
namespace {

template <typename T>
void DestroyCodec(T*& codec) {
  if (!codec) return;
  codec->~T();
  qk_free(codec);
  codec = nullptr;
}

template <typename T>
T* NewCodec() {
  void* block = qk_malloc(sizeof(T));
  return block ? new (block) T : nullptr;
}

}  // namespace

LzwDecodeFilter::~LzwDecodeFilter() { DestroyCodec(decoder_); }

HRESULT LzwDecodeFilter::ResetCodec() {
  DestroyCodec(decoder_);
  decoder_ = NewCodec<LzwDecoder>();
  if (!decoder_) return kFilterOutOfMemory;
  started_ = false;
  HRESULT hr = decoder_->Start(params_.earlyChange);
  if (FAILED(hr)) DestroyCodec(decoder_);
  return hr;
}

// Codes are written most significant bit first; some writers put them least significant bit first.
// Such a stream begins with a zero byte (a clear code or the literal 0), as one written the usual way
// that begins with the literal 0 or 1 does. The usual reading stands unless it fails, and the failure
// may come late, so both readings are followed without decoding until the usual one ends, fails and
// is outrun, or the data end. The bytes read meanwhile are kept in the input buffer; past its size
// they are dropped and the source is reset, so memory stays bounded whatever the length.
HRESULT LzwDecodeFilter::StartInBitOrder() {
  const bool early = params_.earlyChange != 0;
  LzwCodeCheck usual, other;
  usual.Start(early, false);
  other.Start(early, true);
  uint32_t kept = 0;
  bool lsbFirst = false, decided = false, dropped = false;
  while (!decided) {
    const uint32_t at = dropped ? 0 : kept;
    uint32_t got = 0;
    const HRESULT hr = Refill(at, &got);
    // A failing source fails again when the codec reaches it.
    const bool ended = FAILED(hr) || got == 0;
    if (!ended) {
      if (!dropped) kept += got;
      if (at == 0 && !dropped && input_[0] != 0) break;  // only the usual order begins so
      usual.Feed(input_ + at, got);
      other.Feed(input_ + at, got);
    } else {
      usual.EndData();
      other.EndData();
    }
    decided = LzwCodeCheck::Decide(usual, other, &lsbFirst);
    if (!decided && kept == kLzInputSize) dropped = true;
  }
  if (dropped) {
    const HRESULT hr = ResetSource();
    if (FAILED(hr)) return hr;
    kept = 0;
  }
  HRESULT hr = decoder_->Start(early, lsbFirst);
  if (FAILED(hr)) return hr;
  decoder_->input = input_;
  decoder_->inputSize = kept;
  decoder_->inputPos = 0;
  started_ = true;
  return S_OK;
}

HRESULT LzwDecodeFilter::DecodeStep(uint8_t* buffer, uint32_t count, uint32_t* produced) {
  *produced = 0;
  if (!decoder_) return E_FAIL;
  if (!started_) {
    const HRESULT hr = StartInBitOrder();
    if (FAILED(hr)) return hr;
  }
  LzwDecoder& d = *decoder_;
  d.output = buffer;
  d.outputCapacity = count;
  d.outputCount = 0;
  HRESULT report;
  for (;;) {
    report = d.Decode();
    if (report != kCodecNeedInput) break;
    uint32_t got = 0;
    HRESULT hr = Refill(0, &got);
    if (FAILED(hr) || got == 0) {
      report = FAILED(hr) ? hr : kFilterEndOfData;
      break;
    }
    d.input = input_;
    d.inputSize = got;
    d.inputPos = 0;
  }
  *produced = static_cast<uint32_t>(d.outputCount);
  if (*produced) return FAILED(report) ? S_OK : report;
  return report == kCodecEndMarker ? kFilterEndOfData : report;
}

LzwEncodeFilter::~LzwEncodeFilter() { DestroyCodec(encoder_); }

HRESULT LzwEncodeFilter::StartCodec() {
  DestroyCodec(encoder_);
  encoder_ = NewCodec<LzwEncoder>();
  if (!encoder_) return E_OUTOFMEMORY;
  HRESULT hr = encoder_->Start(params_.earlyChange);
  if (FAILED(hr)) {
    DestroyCodec(encoder_);
    return hr;
  }
  encoder_->output = output_;
  encoder_->outputCapacity = kFilterBufferSize;
  encoder_->outputCount = 0;
  return S_OK;
}

template <typename Step>
HRESULT LzwEncodeFilter::Drive(Step step) {
  for (;;) {
    HRESULT report = step();
    if (report != kCodecNeedOutput) return FAILED(report) ? report : S_OK;
    HRESULT hr = WriteSink(output_, static_cast<uint32_t>(encoder_->outputCount));
    if (FAILED(hr)) return hr;
    encoder_->outputCount = 0;
  }
}

HRESULT LzwEncodeFilter::EncodeStep(const uint8_t* data, uint32_t count) {
  encoder_->input = data;
  encoder_->inputSize = count;
  encoder_->inputPos = 0;
  return Drive([this] { return encoder_->Encode(); });
}

HRESULT LzwEncodeFilter::FinishCodec() {
  encoder_->input = nullptr;
  encoder_->inputSize = encoder_->inputPos = 0;
  HRESULT hr = Drive([this] { return encoder_->Finish(); });
  if (FAILED(hr)) return hr;
  hr = WriteSink(output_, static_cast<uint32_t>(encoder_->outputCount));
  encoder_->outputCount = 0;
  return hr;
}

}  // namespace qk::pdf
