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
  HRESULT hr = decoder_->Start(params_.earlyChange);
  if (FAILED(hr)) DestroyCodec(decoder_);
  return hr;
}

HRESULT LzwDecodeFilter::DecodeStep(uint8_t* buffer, uint32_t count, uint32_t* produced) {
  *produced = 0;
  if (!decoder_) return E_FAIL;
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
    if ((hr == kFilterEndOfData || (SUCCEEDED(hr) && got == 0)) && !d.InputEnded()) {
      // The first bytes may still be held back to tell the bit order.
      d.EndInput();
      d.inputSize = d.inputPos = 0;
      continue;
    }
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
