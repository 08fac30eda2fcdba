/*
 * Decodes a JPEG 2000 stream to rows and encodes rows to a codestream, each direction through a
 * codec context that its filter owns. The reader collects its whole source in memory, since
 * analysis and decoding work on the complete buffer; both a request for image information and the
 * first Read go through Open, and Read then copies out slices of the decoded image from a running
 * position. The writer takes its dimensions and quality in Init, pushes rows as they arrive and
 * finishes the codestream in Close. Contexts are dropped on failure, so a null context is how
 * later calls know there is nothing to serve.
 */
#include "codecs/filters/JpxFilters.h"

#include <cstring>
#include <new>

#include "codecs/jpx/JpxDecodeContext.h"
#include "codecs/jpx/JpxEncodeContext.h"
#include "codecs/jpx/JpxStatus.h"
#include "pdf/filters/ImageFormat.h"
#include "qkcrt/QKMemory.h"

namespace qk::codecs {

using pdf::kFilterBufferSize;
using pdf::kFilterCompressionError;
using pdf::kFilterEndOfData;
using pdf::kFilterInvalidArgument;
using pdf::kFilterOutOfMemory;
using pdf::PdfObject;

namespace {

constexpr int32_t kDefaultJpxQuality = 80;
constexpr uint32_t kMaxSide = 65535;

// An index past the table, such as 8, gets the first name, so callers have a string for whatever
// index they pass.
const char16_t* SpaceName(uint32_t index) {
  static const char16_t* const kNames[] = {u"NChannel", u"Indexed", u"Gray", u"RGB", u"YCbCr", u"CMYK", u"LAB", u"ICC"};
  return index < sizeof kNames / sizeof kNames[0] ? kNames[index] : kNames[0];
}

// Memory comes from the in-house allocator and the object is built in place, so it has to be
// released with DeleteOnHeap; a plain delete would hand it to the wrong allocator. Null means that
// memory ran out.
template <class T>
T* NewOnHeap() {
  void* memory = qk_malloc(sizeof(T));
  return memory ? new (memory) T() : nullptr;
}

template <class T>
void DeleteOnHeap(T* p) {
  if (!p) return;
  p->~T();
  qk_free(p);
}

}  // namespace

// ---- reader

JpxDecodeFilter::~JpxDecodeFilter() { DropContext(); }

void JpxDecodeFilter::DropContext() {
  DeleteOnHeap(context_);
  context_ = nullptr;
}

STDMETHODIMP JpxDecodeFilter::Init(IFilterReader* source, PdfObject* params, IUnknown*, uint32_t flags) {
  HRESULT hr = pdf::CheckStageParams(params);
  if (SUCCEEDED(hr)) hr = BindSource(source);
  if (FAILED(hr)) return hr;
  initFlags_ = flags;
  return S_OK;
}

STDMETHODIMP JpxDecodeFilter::Reset() {
  position_ = 0;
  return ResetSource();
}

HRESULT JpxDecodeFilter::Open() {
  // A non-zero channel count marks a context that is already analysed, so asking for image
  // information and then reading analyses the data once.
  if (context_ && context_->Channels() != 0) return S_OK;
  if (!source_) {
    DropContext();
    return E_FAIL;
  }
  if (!context_) context_ = NewOnHeap<JpxDecodeContext>();
  if (!context_) return kFilterOutOfMemory;
  HRESULT hr = S_OK;
  if (!buffered_) {
    // Set before the loop because the source is drained only once; a later Open works from the
    // bytes held in coded_.
    buffered_ = true;
    if (io::Failed(coded_.Open(0))) hr = kFilterOutOfMemory;
    uint8_t chunk[kFilterBufferSize];
    while (SUCCEEDED(hr)) {
      uint32_t n = 0;
      hr = ReadSourceAsIs(chunk, kFilterBufferSize, &n);
      if (FAILED(hr) || n == 0) break;
      int64_t written = 0;
      // A short write counts as a failure too: a gap in the coded data would shift everything
      // behind it.
      if (io::Failed(coded_.Write(chunk, n, written)) || written != n) hr = kFilterInternalError;
    }
    // The end of the source is a normal way out of the loop and must not be reported as an error.
    if (hr == kFilterEndOfData) hr = S_OK;
  }
  if (SUCCEEDED(hr)) {
    context_->SetInput(coded_.GetBuffer(), static_cast<uint64_t>(coded_.GetSize() > 0 ? coded_.GetSize() : 0));
    hr = context_->Analyse();
  }
  if (FAILED(hr)) DropContext();
  return hr;
}

STDMETHODIMP JpxDecodeFilter::Read(void* buffer, uint32_t count, uint32_t* read) {
  if (!read) return E_POINTER;
  *read = 0;
  if (!buffer) return kFilterInvalidArgument;
  if (!opened_) {
    // Set before the attempt, so decoding is tried once. A failure is returned by this call, and
    // later calls find no context and report the end of data.
    opened_ = true;
    HRESULT hr = Open();
    if (SUCCEEDED(hr)) hr = context_->Decode();
    if (FAILED(hr)) {
      DropContext();  // a failed decode hands out nothing, not a blank image
      return hr;
    }
    decoded_ = true;
  }
  if (!context_ || !context_->DecodedData()) return kFilterEndOfData;
  const uint64_t size = context_->DecodedSize();
  if (position_ >= size) return kFilterEndOfData;
  // With 12 bytes decoded, position 10 and a count of 8, n is 2. It cannot exceed count, so the
  // narrowing to 32 bits below loses nothing.
  const uint64_t n = size - position_ < count ? size - position_ : count;
  std::memcpy(buffer, context_->DecodedData() + position_, static_cast<size_t>(n));
  position_ += n;
  *read = static_cast<uint32_t>(n);
  return S_OK;
}

void JpxDecodeFilter::WriteInfo(ImageInfoWriter& info) {
  if (!context_ || context_->Channels() == 0) return;
  JpxDecodeContext& c = *context_;
  info.SetInt(ImageInfoKeys::kWidth, static_cast<int32_t>(c.Width()));
  info.SetInt(ImageInfoKeys::kHeight, static_cast<int32_t>(c.Height()));
  info.SetInt(ImageInfoKeys::kBpc, static_cast<int32_t>(c.Precision()));
  info.SetBool(ImageInfoKeys::kHasAlpha, c.AlphaComponent() >= 0);
  uint32_t channels = c.Channels();
  // Data decoded already keeps its channels; the reduction applies to decodes still to come.
  if (!decoded_ && c.IsJp2() && c.ColourSpaceIndex() == kJpxRgb && c.AlphaComponent() < 0 && channels > 3) {
    // An RGB JP2 image with five channels and no alpha is announced as three. The context is told
    // as well, so that the rows decoded later match the announced count.
    channels = 3;
    c.SetThreeChannels(true);
  } else if (decoded_ && c.ThreeChannels() && channels > 3) {
    channels = 3;
  }
  info.SetInt(ImageInfoKeys::kChannelsCount, static_cast<int32_t>(channels));
  info.SetInt(ImageInfoKeys::kJpxAnalyze, static_cast<int32_t>(c.NeedsColourAnalysis()));
  if (c.PaletteEntries()) {
    info.SetString(ImageInfoKeys::kColorSpace, u"Indexed");
    info.SetString(ImageInfoKeys::kPaletteColorSpace, SpaceName(c.ColourSpaceIndex()));
    info.SetInt(ImageInfoKeys::kPaletteSize, static_cast<int32_t>(c.PaletteEntries()));
    // The palette is passed as packed entries: 256 entries of 3 components make 768 bytes.
    info.SetBytes(ImageInfoKeys::kPaletteData, c.PaletteData(), c.PaletteEntries() * c.PaletteComponents());
  } else {
    info.SetString(ImageInfoKeys::kColorSpace, SpaceName(c.ColourSpaceIndex()));
    // Indexed without a palette of its own is treated as a bi-level image, which gets a two-entry
    // gray palette; kind 0 maps sample 0 to black, other kinds map it to white.
    if (c.ColourSpaceIndex() == kJpxIndexed) {
      static const uint8_t kBlackFirst[2] = {0x00, 0xFF}, kWhiteFirst[2] = {0xFF, 0x00};
      info.SetString(ImageInfoKeys::kPaletteColorSpace, u"Gray");
      info.SetInt(ImageInfoKeys::kPaletteSize, 2);
      info.SetBytes(ImageInfoKeys::kPaletteData, c.BiLevelKind() == 0 ? kBlackFirst : kWhiteFirst, 2);
    }
  }
  if (c.IccProfile() && c.IccSize()) info.SetBytes(ImageInfoKeys::kIccProfile, c.IccProfile(), c.IccSize());
}

// ---- writer

JpxEncodeFilter::~JpxEncodeFilter() { DropContext(); }

void JpxEncodeFilter::DropContext() {
  DeleteOnHeap(context_);
  context_ = nullptr;
}

// Static so that it can serve as the context's callback; user is the filter that Init registered,
// and the coded bytes go on to its sink.
HRESULT JpxEncodeFilter::Output(const uint8_t* bytes, uint32_t count, void* user) {
  auto* self = static_cast<JpxEncodeFilter*>(user);
  if (!self || !self->sink_) return kJpxInvalidArgument;
  return self->WriteSink(bytes, count);
}

STDMETHODIMP JpxEncodeFilter::Init(IFilterWriter* sink, PdfObject* params, const pdf::ImageFormat* format,
                                   uint32_t flags) {
  HRESULT hr = pdf::CheckStageParams(params);
  if (SUCCEEDED(hr)) hr = BindSink(sink);
  if (FAILED(hr)) return hr;
  if (!format) return kFilterInvalidArgument;
  initFlags_ = flags;
  // A repeated Init starts over with a fresh context and default settings.
  DropContext();
  quality_ = kDefaultJpxQuality;
  lossless_ = false;
  const bool usable = IsInterleavedKind(format->kind) && format->width >= 1 && format->width <= kMaxSide &&
                      format->height >= 1 && format->height <= kMaxSide && format->channels >= 1 &&
                      format->channels <= JpxEncodeContext::kMaxComponents;
  PdfObject* d = ParamsDictionary(params);
  int64_t v = 0;
  // A quality of 0 or -5 selects the default 80, 250 is cut to 100, and 35 is kept.
  if (IntegerEntry(d, pdf::PdfAtoms::Quality, &v))
    quality_ = v <= 0 ? kDefaultJpxQuality : v > 100 ? 100 : static_cast<int32_t>(v);
  BoolEntry(d, pdf::PdfAtoms::EncodeLosslessly, &lossless_);
  if (!usable) return kFilterInvalidArgument;
  context_ = NewOnHeap<JpxEncodeContext>();
  if (!context_) return kFilterOutOfMemory;
  context_->SetCallback(&JpxEncodeFilter::Output, this);
  context_->SetDimensions(format->width, format->height, static_cast<uint16_t>(format->channels));
  const HRESULT started = context_->Start(static_cast<uint32_t>(quality_), lossless_);
  // Other success codes are folded into S_OK, so callers see one success value.
  return FAILED(started) ? started : S_OK;
}

STDMETHODIMP JpxEncodeFilter::GetDecodeParms(PdfObject** params) {
  if (!params) return E_POINTER;
  *params = PdfObject::NewNull();
  return *params ? S_OK : kFilterOutOfMemory;
}

STDMETHODIMP JpxEncodeFilter::Write(const void* data, uint32_t count) {
  if (!context_) return E_FAIL;
  const HRESULT hr = context_->Push(static_cast<const uint8_t*>(data), data ? count : 0);
  return FAILED(hr) ? hr : S_OK;
}

STDMETHODIMP JpxEncodeFilter::Close() {
  if (!context_) return E_FAIL;
  // The sink is closed in this case too, with the error as its status, so the stages behind this
  // one learn that the data is incomplete.
  if (context_->RowsRemaining() > 0) return CloseSink(kFilterCompressionError);
  const HRESULT hr = context_->Finish();
  return CloseSink(FAILED(hr) ? hr : S_OK);
}

}  // namespace qk::codecs
