/*
 * Connects the JPEG codec and the optional JPEG encoder to the PDF filter chain. On the reading
 * side, Read and Describe share Decode, which feeds source data to the codec until the output is
 * full or the image ends, and calls OnHeader on the way to settle the colour transform. Init and
 * then Reset must come before Read. On the writing side, Write gathers bytes into whole rows,
 * converts their colours where needed, and lets Drain move the coded data to the sink; Close sends
 * the rest. Without QK_HAVE_JPEG_ENCODER the writer's Init does not succeed.
 */
#include "codecs/filters/DctFilters.h"

#include <cstring>
#include <new>

#include "codecs/jpeg/JpegCodec.h"
#include "codecs/jpeg/JpegStatus.h"
#include "pdf/filters/ImageFormat.h"
#include "qkcrt/QKMemory.h"
#if QK_HAVE_JPEG_ENCODER
#include "codecs/jpeg/JpegEncoder.h"
#endif

namespace qk::codecs {

using pdf::kFilterEndOfData;
using pdf::kFilterInvalidArgument;
using pdf::kFilterOutOfMemory;
using pdf::PdfObject;

namespace {

constexpr uint32_t kMaxEncodeSide = 65500;  // libjpeg's largest dimension
// Also stands in for a Quality of 0 or less.
constexpr int32_t kDefaultDctQuality = 75;

// Maps 5 to 1 and -3 to 0, which leaves -1 free to mean that no transform was given.
int32_t Clamp01(int64_t v) { return v < 0 ? 0 : v > 1 ? 1 : static_cast<int32_t>(v); }

}  // namespace

// ---- reader

DctDecodeFilter::~DctDecodeFilter() {
  // The codec was constructed in qk_malloc memory, so it is destroyed by hand.
  if (codec_) {
    codec_->~JpegCodec();
    qk_free(codec_);
  }
  qk_free(input_);
}

STDMETHODIMP DctDecodeFilter::Init(IFilterReader* source, PdfObject* params, IUnknown*, uint32_t flags) {
  HRESULT hr = pdf::CheckStageParams(params);
  if (SUCCEEDED(hr)) hr = BindSource(source);
  if (FAILED(hr)) return hr;
  initFlags_ = flags;
  // The given value is kept apart from transform_, which OnHeader may change, so that Reset can
  // restore it for the next pass.
  givenTransform_ = -1;
  int64_t v = 0;
  if (IntegerEntry(ParamsDictionary(params), pdf::PdfAtoms::ColorTransform, &v)) givenTransform_ = Clamp01(v);
  transform_ = givenTransform_;
  return S_OK;
}

STDMETHODIMP DctDecodeFilter::Reset() {
  // Unlike the CCITT reader, one codec object is kept and reset for each pass.
  if (!codec_) {
    void* memory = qk_malloc(sizeof(JpegCodec));
    if (!memory) return kFilterOutOfMemory;
    codec_ = new (memory) JpegCodec();
  }
  codec_->Reset();
  codec_->modeMask |= kJpegDecodeAll;
  // The converter depends on the image's header, so OnHeader chooses it again.
  codec_->SetRowConverter(nullptr);
  if (!input_) {
    input_ = static_cast<uint8_t*>(qk_malloc(pdf::kFilterBufferSize));
    if (!input_) return kFilterOutOfMemory;
  }
  // -1 means nothing has been read since Reset, 0 that Describe is looking for the header, and 1
  // that reading has begun.
  readState_ = -1;
  transform_ = givenTransform_;
  sourceEnded_ = false;
  failure_ = S_OK;
  return ResetSource();
}

// Settles the transform in order of rank: the Adobe marker in the data, then the ColorTransform
// parameter, then the number of components.
HRESULT DctDecodeFilter::OnHeader() {
  if (codec_->FrameFlags() & kJpegUnsupportedFrames) return kDctUnsupportedFrame;
  if (codec_->HasAdobe()) {
    // Adobe's value 2 (YCCK) becomes 1, since only whether a transform was used matters here; the
    // component count tells the two cases apart below.
    transform_ = codec_->AdobeTransform() > 1 ? 1 : codec_->AdobeTransform();
  } else if (transform_ < 0) {
    // Three components are taken as YCbCr; any other count is left untransformed.
    transform_ = codec_->Components() == 3 ? 1 : 0;
  }
  const JpegRowConverter* converter = nullptr;
  // Without the flag, or with transform 0, the converter stays null.
  if ((initFlags_ & kConvertColour) && transform_ == 1) {
    if (codec_->Components() == 3) converter = GetJpegRowConverter(10);
    if (codec_->Components() == 4) converter = GetJpegRowConverter(14);
  }
  codec_->SetRowConverter(converter);
  return S_OK;
}

HRESULT DctDecodeFilter::Decode(uint8_t* buffer, uint32_t size, uint32_t* produced) {
  *produced = 0;
  // A refused frame gives the same failure on each call until Reset.
  if (FAILED(failure_)) return failure_;
  HRESULT status = codec_->SetOutput(buffer, size);
  if (FAILED(status)) return status;
  bool headerSeen = false;
  for (;;) {
    status = codec_->ParseNext();
    while (status == kJpegNeedInput && !sourceEnded_) {
      uint32_t n = 0;
      const HRESULT hr = ReadSource(input_, pdf::kFilterBufferSize, &n);
      if (FAILED(hr)) {
        // The end of the source is an expected status here. Other errors wait if there are bytes
        // to deliver, and are returned at once only when there are none.
        if (hr != kFilterEndOfData) {
          *produced = static_cast<uint32_t>(codec_->BytesWritten());
          return *produced ? S_OK : hr;
        }
        // Remembered across calls, so the source is not read again after its end.
        sourceEnded_ = true;
        codec_->Finish();
      } else {
        codec_->Feed(input_, n);
      }
      status = codec_->ParseNext();
    }
    *produced = static_cast<uint32_t>(codec_->BytesWritten());
    if (status == kJpegHeaderReady) {
      headerSeen = true;
      const HRESULT hr = OnHeader();
      if (FAILED(hr)) {
        failure_ = hr;
        *produced = 0;  // nothing of a refused frame leaves
        return hr;
      }
      // Describe wants only the header, so its pass stops before any rows are decoded.
      if (readState_ == 0) {
        status = S_OK;
        break;
      }
      continue;
    }
    // Data that stops in the middle of an image is treated as its end: the bytes decoded so far
    // are still delivered.
    if (status == kJpegEndOfImage || (status == kJpegNeedInput && sourceEnded_)) {
      status = *produced ? S_OK : kFilterEndOfData;
      break;
    }
    if (status == kJpegNeedOutput) {
      status = S_OK;
      break;
    }
    if (FAILED(status)) break;
    // Done-for-now and damage warnings: decoding goes on.
  }
  // Must be taken before the next line changes readState_, or a successful probe, which yields no
  // bytes, would be reported as the end of data.
  const bool probe = readState_ == 0;
  if (headerSeen) readState_ = 1;
  if (status == S_OK && *produced == 0 && !probe) status = kFilterEndOfData;
  return status;
}

STDMETHODIMP DctDecodeFilter::Read(void* buffer, uint32_t count, uint32_t* read) {
  if (!read) return E_POINTER;
  *read = 0;
  if (!codec_ || !source_) return E_FAIL;
  if (!buffer) return kFilterInvalidArgument;
  // Marks reading as begun, so a later Describe does not probe in the middle of the image.
  if (readState_ < 0) readState_ = 1;
  return Decode(static_cast<uint8_t*>(buffer), count, read);
}

// Runs Decode up to the header so that WriteInfo has values to report. It acts only between Reset
// and the first Read. The codec keeps its place, and the next Read goes on with the rows.
HRESULT DctDecodeFilter::Describe() {
  if (!codec_ || readState_ != -1) return S_OK;
  readState_ = 0;
  uint8_t scratch = 0;
  uint32_t produced = 0;
  const HRESULT hr = Decode(&scratch, 1, &produced);
  // Set on failure too, so the probe is not repeated.
  readState_ = 1;
  return hr;
}

void DctDecodeFilter::WriteInfo(ImageInfoWriter& info) {
  info.SetInt(ImageInfoKeys::kColorTransform, transform_);
  if (!codec_) return;
  const auto put = [&info](const char16_t* key, uint32_t value) {
    // Zero stands for a value not known yet and is left out.
    if (value) info.SetInt(key, static_cast<int32_t>(value));
  };
  put(ImageInfoKeys::kWidth, codec_->Width());
  put(ImageInfoKeys::kHeight, codec_->Height());
  put(ImageInfoKeys::kChannelsCount, codec_->Components());
  // The rows handed out always hold 8-bit samples, whatever the frame's precision.
  put(ImageInfoKeys::kBpc, codec_->BitsPerComponent() ? 8 : 0);
}

// ---- writer

DctEncodeFilter::~DctEncodeFilter() {
  Free();
  qk_free(output_);
}

// Leaves output_ alone, because Init reuses it and the destructor frees it.
void DctEncodeFilter::Free() {
#if QK_HAVE_JPEG_ENCODER
  if (encoder_) JpegEncoder::Destroy(encoder_);
#endif
  encoder_ = nullptr;
  qk_free(row_);
  row_ = nullptr;
}

// One channel is never converted. Three are converted unless the transform is 0, and four only
// when a nonzero transform was asked for.
bool DctEncodeFilter::TransformsRows() const {
  return transform_ != 0 && channels_ != 1 && !(transform_ == -1 && channels_ == 4);
}

// Converts RGB to YCbCr in place with weights scaled by 32768, so 9797 is 0.299. Pure red (255, 0,
// 0) gives Y 76, Cb 85 and Cr 255. The division rounds toward zero, which keeps both chroma values
// within 1 to 255 without clamping.
void DctEncodeFilter::TransformRow(uint8_t* row, uint32_t width, uint32_t channels) {
  for (uint32_t x = 0; x < width; ++x) {
    uint8_t* p = row + static_cast<size_t>(x) * channels;
    int32_t r = p[0], g = p[1], b = p[2];
    // Inverting CMY gives RGB for the formula; the fourth channel is left as it is.
    if (channels == 4) {
      r = 255 - r;
      g = 255 - g;
      b = 255 - b;
    }
    p[0] = static_cast<uint8_t>((9797 * r + 19234 * g + 3735 * b + 16383) >> 15);
    p[1] = static_cast<uint8_t>((16384 * b - 5529 * r - 10854 * g) / 32768 + 128);
    p[2] = static_cast<uint8_t>((16384 * r - 13719 * g - 2664 * b) / 32768 + 128);
  }
}

STDMETHODIMP DctEncodeFilter::Init(IFilterWriter* sink, PdfObject* params, const pdf::ImageFormat* format,
                                   uint32_t flags) {
  HRESULT hr = pdf::CheckStageParams(params);
  if (SUCCEEDED(hr)) hr = BindSink(sink);
  if (FAILED(hr)) return hr;
  if (!format) return kFilterInvalidArgument;
  initFlags_ = flags;
  Free();
  // Every setting returns to its default, so a repeated Init takes nothing from the last one.
  quality_ = kDefaultDctQuality;
  sampling_ = 0;
  transform_ = -1;
  width_ = height_ = channels_ = 0;
  const bool usable = IsInterleavedKind(format->kind) && format->width >= 1 && format->width <= kMaxEncodeSide &&
                      format->height >= 1 && format->height <= kMaxEncodeSide &&
                      (format->channels == 1 || format->channels == 3 || format->channels == 4);
  PdfObject* d = ParamsDictionary(params);
  int64_t v = 0;
  // A Quality of 250 becomes 100.
  if (IntegerEntry(d, pdf::PdfAtoms::Quality, &v))
    quality_ = v <= 0 ? kDefaultDctQuality : v > 100 ? 100 : static_cast<int32_t>(v);
  if (NumberEntry(d, pdf::PdfAtoms::ColorTransform, &v)) transform_ = static_cast<int32_t>(v);
  if (NumberEntry(d, pdf::PdfAtoms::YSubsampling, &v)) sampling_ = static_cast<uint8_t>(v);
  if (!usable) return kFilterInvalidArgument;
#if QK_HAVE_JPEG_ENCODER
  width_ = format->width;
  height_ = format->height;
  channels_ = format->channels;
  rowBytes_ = width_ * channels_;
  fill_ = 0;
  if (!output_) output_ = static_cast<uint8_t*>(qk_malloc(pdf::kFilterBufferSize));
  row_ = static_cast<uint8_t*>(qk_malloc(rowBytes_));
  encoder_ = JpegEncoder::Create();
  if (!output_ || !row_ || !encoder_) {
    // Drops whichever of the row and the encoder was made, so that Write and Close answer E_FAIL.
    Free();
    return kFilterOutOfMemory;
  }
  encoder_->SetOutputBuffer(output_, pdf::kFilterBufferSize, 0);
  encoder_->SetSize(width_, height_);
  hr = encoder_->SetParameters(quality_, static_cast<int>(channels_), 0, 0, sampling_);
  if (FAILED(hr)) return hr;
  // Four channels without a given transform are stored unconverted, and the 0 is recorded both in
  // the Adobe marker and by GetDecodeParms.
  if (channels_ == 4 && transform_ == -1) transform_ = 0;
  // Three channels left at -1 get no explicit marker setting. Their rows are still converted,
  // which matches the reader's default for three components.
  if (transform_ != -1) hr = encoder_->SetAdobeTransform(static_cast<uint32_t>(transform_));
  return FAILED(hr) ? hr : S_OK;
#else
  return pdf::kCodecNotImplemented;
#endif
}

STDMETHODIMP DctEncodeFilter::GetDecodeParms(PdfObject** params) {
  if (!params) return E_POINTER;
  *params = nullptr;
  // With no transform set there is nothing to tell the reader, so the result is a null object.
  if (transform_ == -1) {
    *params = PdfObject::NewNull();
  } else if (PdfObject* d = PdfObject::NewDictionary()) {
    if (d->SetIntegerEntry(pdf::PdfAtoms::ColorTransform, transform_)) {
      *params = d;
    } else {
      d->Release();
    }
  }
  return *params ? S_OK : kFilterOutOfMemory;
}

// Steps the encoder from `step` on, emptying its output into the sink, until it wants input, ends or fails.
HRESULT DctEncodeFilter::Drain(HRESULT step) {
#if QK_HAVE_JPEG_ENCODER
  // kJpegDone only means that the encoder can be stepped again, so callers pass it to start the
  // loop.
  while (step == kJpegNeedOutput || step == kJpegDone) {
    if (step == kJpegNeedOutput) {
      // The filled bytes must reach the sink before the same buffer is handed back for reuse.
      const HRESULT hr = WriteSink(output_, static_cast<uint32_t>(encoder_->GetOutputUsed()));
      if (FAILED(hr)) return hr;
      encoder_->SetOutputBuffer(output_, pdf::kFilterBufferSize, 0);
    }
    step = encoder_->EncodeStep();
  }
  return step;
#else
  return step;
#endif
}

// Accepts pieces of any size. With 300-byte rows and 200 bytes already held, a Write of 250
// completes the row with 100 bytes and keeps 150 for the next call.
STDMETHODIMP DctEncodeFilter::Write(const void* data, uint32_t count) {
  if (!encoder_) return E_FAIL;
  if (!data || count == 0) return S_OK;
#if QK_HAVE_JPEG_ENCODER
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (count) {
    const uint32_t n = rowBytes_ - fill_ < count ? rowBytes_ - fill_ : count;
    std::memcpy(row_ + fill_, p, n);
    fill_ += n;
    p += n;
    count -= n;
    if (fill_ < rowBytes_) break;
    fill_ = 0;
    // Works on the copy in row_, so the caller's data is not changed.
    if (TransformsRows()) TransformRow(row_, width_, channels_);
    encoder_->SetInput(row_, rowBytes_);
    // Runs until the encoder asks for more input, before the next bytes overwrite row_.
    const HRESULT hr = Drain(kJpegDone);
    if (FAILED(hr)) return hr;
    if (hr == kJpegEndOfImage) break;  // rows past the last one are not coded
  }
#endif
  return S_OK;
}

STDMETHODIMP DctEncodeFilter::Close() {
  if (!encoder_) return E_FAIL;
#if QK_HAVE_JPEG_ENCODER
  HRESULT hr = Drain(kJpegDone);
  if (hr == kJpegNeedInput) hr = pdf::kFilterCompressionError;  // rows are missing
  // Sends what has gathered since the last full buffer.
  if (SUCCEEDED(hr)) hr = WriteSink(output_, static_cast<uint32_t>(encoder_->GetOutputUsed()));
  if (SUCCEEDED(hr)) encoder_->SetOutputBuffer(output_, pdf::kFilterBufferSize, 0);
  // Success codes such as kJpegEndOfImage are reduced to S_OK; a failure is passed on while
  // closing the sink.
  return CloseSink(FAILED(hr) ? hr : S_OK);
#else
  return CloseSink(E_FAIL);
#endif
}

}  // namespace qk::codecs
