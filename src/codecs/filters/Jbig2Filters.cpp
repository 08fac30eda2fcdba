/*
 * Converts embedded JBIG2 segments to packed one-bit rows and such rows back to segments, a whole
 * page at a time. The reader's first Read runs DecodePage, which feeds the codec a file header,
 * the globals and then the source, and keeps the composed page; later reads copy from it at
 * position_. The writer collects rows in a bitmap until position_ reaches the page size, then
 * Encode passes the codec's output to the sink through Output. Init has to come first on both
 * sides, since reads and writes fail without a source or sink.
 */
#include "codecs/filters/Jbig2Filters.h"

#include <cstring>

#include "codecs/jbig2/Jbig2Codec.h"
#include "codecs/jbig2/MonoBitmap.h"
#include "io/MemoryStreams.h"
#include "pdf/filters/ImageFormat.h"
#include "pdf/filters/StreamObjects.h"
#include "qkcrt/QKMemory.h"

namespace qk::codecs {

using pdf::kFilterBufferSize;
using pdf::kFilterCompressionError;
using pdf::kFilterEndOfData;
using pdf::kFilterInvalidArgument;
using pdf::kFilterOutOfMemory;
using pdf::PdfObject;

namespace {

// Sequential organisation, page count unknown: what precedes embedded segments.
constexpr uint8_t kFileHeader[13] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, 0x01, 0x00, 0x00, 0x00, 0x00};
constexpr uint32_t kDecoderOptions = 2;

// Set while this thread reads a globals stream. Globals are plain segment data; a globals stream that is
// JBIG2-coded itself (its own globals, or a ring of streams naming each other) would recurse without end,
// so a decoder started inside that read fails instead.
thread_local bool tReadingGlobals = false;

// Feeds the decoded data of the globals stream; failures leave the decoder without them.
void FeedGlobals(PdfObject* globals, Jbig2Codec* codec) {
  io::GrowableMemoryStream data;
  if (io::Failed(data.Open(0))) return;
  // Raised only around the stream read: DecodePage checks it on the same thread, while decoders on
  // other threads go on unaffected.
  tReadingGlobals = true;
  const HRESULT read = pdf::ReadStreamDataTo(globals, &data, pdf::kDecodedBytes, 0, nullptr);
  tReadingGlobals = false;
  if (FAILED(read)) return;
  const uint8_t* bytes = data.GetBuffer();
  for (int64_t at = 0, size = data.GetSize(); bytes && at < size;) {
    // AddData takes a 32-bit count while the stream size is 64-bit, so the data goes in pieces of
    // at most 1 GiB: 2.5 GiB is fed as 1, 1 and 0.5.
    const uint32_t n = size - at < 0x40000000 ? static_cast<uint32_t>(size - at) : 0x40000000u;
    if (codec->AddData(bytes + at, n) != 0) return;
    at += n;
  }
}

HRESULT QueryDeclaredImageSize(void* object, REFIID, void** ppv, uintptr_t) {
  // The pointer arrives as the FilterReaderBase named in the interface map entry, so it must be
  // cast back through that type. With two base classes, the DeclaredImageSize part lies at another
  // address than the reader part.
  auto* self = static_cast<Jbig2DecodeFilter*>(static_cast<pdf::FilterReaderBase*>(object));
  self->AddRef();
  *ppv = static_cast<pdf::DeclaredImageSize*>(self);
  return S_OK;
}

}  // namespace

// ---- reader

const com::QKInterfaceMapEntry* Jbig2DecodeFilter::GetInterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(pdf::FilterReaderBase, IFilterReader, IID_IFilterReader),
      QK_INTERFACE_DELEGATE(pdf::DeclaredImageSize::kIid, 0, QueryDeclaredImageSize),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

// The size is only used inside DecodePage, so it has to be set before the first Read to have an
// effect.
void Jbig2DecodeFilter::SetDeclaredImageSize(uint32_t width, uint32_t height) {
  declaredWidth_ = width;
  declaredHeight_ = height;
}

Jbig2DecodeFilter::~Jbig2DecodeFilter() {
  DropGlobals();
  qk_free(page_);
}

void Jbig2DecodeFilter::DropGlobals() {
  if (globals_) globals_->Release();
  globals_ = nullptr;
}

STDMETHODIMP Jbig2DecodeFilter::Init(IFilterReader* source, PdfObject* params, IUnknown*, uint32_t flags) {
  HRESULT hr = pdf::CheckStageParams(params);
  if (SUCCEEDED(hr)) hr = BindSource(source);
  if (FAILED(hr)) return hr;
  initFlags_ = flags;
  DropGlobals();
  PdfObject* d = ParamsDictionary(params);
  PdfObject* globals = d ? d->FindEntry(pdf::PdfAtoms::JBIG2Globals) : nullptr;
  if (globals && globals->Type() == pdf::kPdfStream) {
    // Decoding waits for the first Read, which can come long after Init, so the filter holds its
    // own reference until DropGlobals.
    globals->AddRef();
    globals_ = globals;
  }
  return S_OK;
}

STDMETHODIMP Jbig2DecodeFilter::Reset() {
  position_ = 0;
  return ResetSource();
}

HRESULT Jbig2DecodeFilter::DecodePage() {
  if (tReadingGlobals) return kFilterCompressionError;
  Jbig2Codec codec;
  if (codec.CreateDecoder(kDecoderOptions, nullptr, 0, 0, nullptr) != 0) return kFilterOutOfMemory;
  codec.AddData(kFileHeader, sizeof kFileHeader);
  uint8_t* chunk = static_cast<uint8_t*>(qk_malloc(kFilterBufferSize));
  if (!chunk) return kFilterOutOfMemory;
  // Globals go in ahead of the page's data because the page's segments may refer to them, for
  // example to a shared symbol dictionary.
  if (globals_) FeedGlobals(globals_, &codec);
  for (;;) {
    uint32_t n = 0;
    const HRESULT hr = ReadSource(chunk, kFilterBufferSize, &n);
    // A source may signal its end by status or by a success with no bytes. This test comes before
    // the failure check so that the end status is not returned as an error.
    if (hr == kFilterEndOfData || (SUCCEEDED(hr) && n == 0)) break;
    if (FAILED(hr)) {
      qk_free(chunk);
      return hr;
    }
    // Refused data ends the feeding but not the decoding: the page is still composed from what the
    // codec took so far, if it can be.
    if (codec.AddData(chunk, n) != 0) break;
  }
  qk_free(chunk);
  codec.CollectPages();
  // Weighed where the bitmap is made, at the size it is made at: neither page information that
  // CollectPages left unread (it stops at the first broken page) nor a striped page's height slips past.
  codec.SetPageLimit(Jbig2PageLimit(declaredWidth_, declaredHeight_));
  if (codec.GetPageCount() <= 0 || codec.ComposePage(0) != 0) return kFilterCompressionError;
  MonoBitmapOwner bitmap(codec.TakePageBitmap(0));
  if (!bitmap || !bitmap->pixels) return kFilterCompressionError;
  const uint32_t width = bitmap->width, height = bitmap->height;
  // The page's own buffer becomes the rows served: inverted (JBIG2's 1 is black, PDF's is white) and
  // closed up to (width + 7) / 8 bytes a row, each row moving only towards the front.
  const uint32_t rowBytes = (width + 7) / 8;
  // Rows must go from first to last, since source and target share one buffer. With width 10 and a
  // stride of 4, rowBytes is 2: row 1 moves from offset 4 to 2 and row 2 from 8 to 4, overwriting
  // only bytes already read.
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* from = bitmap->pixels + uint64_t{y} * bitmap->stride;
    uint8_t* to = bitmap->pixels + uint64_t{y} * rowBytes;
    for (uint32_t i = 0; i < rowBytes; ++i) to[i] = static_cast<uint8_t>(~from[i]);
  }
  // The filter takes over the pixel buffer and frees it in its destructor; clearing the bitmap's
  // pointer detaches the buffer before the bitmap goes away at return.
  page_ = bitmap->pixels;
  bitmap->pixels = nullptr;
  pageSize_ = uint64_t{rowBytes} * height;
  position_ = 0;
  return S_OK;
}

STDMETHODIMP Jbig2DecodeFilter::Read(void* buffer, uint32_t count, uint32_t* read) {
  if (!read) return E_POINTER;
  *read = 0;
  if (!source_) return E_FAIL;
  if (!buffer) return kFilterInvalidArgument;
  if (!decoded_) {
    // Set before decoding, so a failed page is not tried again: pageSize_ is still 0 then, and the
    // next Read reports the end of data.
    decoded_ = true;
    const HRESULT hr = DecodePage();
    DropGlobals();
    if (FAILED(hr)) return hr;
  }
  if (position_ >= pageSize_) return kFilterEndOfData;
  // The last read is cut to what is left: at position 90 of 100, a request for 32 bytes yields 10.
  const uint64_t n = pageSize_ - position_ < count ? pageSize_ - position_ : count;
  std::memcpy(buffer, page_ + position_, static_cast<size_t>(n));
  position_ += n;
  *read = static_cast<uint32_t>(n);
  return n ? S_OK : kFilterEndOfData;
}

// ---- writer

Jbig2EncodeFilter::~Jbig2EncodeFilter() { delete bitmap_; }

STDMETHODIMP Jbig2EncodeFilter::Init(IFilterWriter* sink, PdfObject* params, const pdf::ImageFormat* format, uint32_t flags) {
  HRESULT hr = pdf::CheckStageParams(params);
  if (SUCCEEDED(hr)) hr = BindSink(sink);
  if (FAILED(hr)) return hr;
  if (!format || format->channels != 1 || format->width == 0 || format->height == 0) return kFilterInvalidArgument;
  initFlags_ = flags;
  delete bitmap_;
  width_ = format->width;
  height_ = format->height;
  position_ = 0;
  encoded_ = false;
  bitmap_ = new MonoBitmap(width_, height_);
  // The bitmap object can exist without pixels, so both are checked. A null bitmap_ makes later
  // Write calls fail.
  if (!bitmap_ || !bitmap_->pixels) {
    delete bitmap_;
    bitmap_ = nullptr;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

STDMETHODIMP Jbig2EncodeFilter::GetDecodeParms(PdfObject** params) {
  if (!params) return E_POINTER;
  *params = PdfObject::NewNull();
  return *params ? S_OK : kFilterOutOfMemory;
}

STDMETHODIMP Jbig2EncodeFilter::Write(const void* data, uint32_t count) {
  if (!sink_ || !bitmap_) return E_FAIL;
  if (!data || count == 0) return S_OK;
  const uint32_t rowBytes = (width_ + 7) / 8;
  const uint64_t total = uint64_t{rowBytes} * height_;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Data may be split anywhere, so each pass copies at most to the end of one row. With width 10 a
  // row has 2 bytes, and position 3 means row 1, offset 1, with 1 byte to go. Bytes beyond the
  // last row are ignored.
  while (count && position_ < total) {
    const uint64_t row = position_ / rowBytes;
    const uint32_t offset = static_cast<uint32_t>(position_ % rowBytes);
    const uint32_t n = rowBytes - offset < count ? rowBytes - offset : count;
    std::memcpy(bitmap_->pixels + row * bitmap_->stride + offset, p, n);
    position_ += n;
    p += n;
    count -= n;
  }
  return position_ == total ? Encode() : S_OK;
}

// Called by the codec with the filter as user. It reports the full length as written and leaves
// failures to the returned status.
int32_t Jbig2EncodeFilter::Output(const uint8_t* bytes, uint64_t length, uint64_t* written, void* user) {
  auto* self = static_cast<Jbig2EncodeFilter*>(user);
  *written = length;
  return self->WriteSink(bytes, static_cast<uint32_t>(length));
}

HRESULT Jbig2EncodeFilter::Encode() {
  // Both Write and Close can get here; the page is encoded once.
  if (encoded_) return S_OK;
  if (!bitmap_) return E_FAIL;
  bitmap_->Invert();  // PDF's 0 is black, JBIG2's 1
  Jbig2Codec codec;
  int32_t status = codec.CreateEncoder(0);
  if (status == 0) status = codec.AddPage(*bitmap_);
  if (status == 0) status = codec.Encode(&Jbig2EncodeFilter::Output, this, kJbig2EncodeSequential);
  // Set on failure as well: the Write that completed the page returns the error, and Close makes
  // no second attempt.
  encoded_ = true;
  delete bitmap_;
  bitmap_ = nullptr;
  if (status >= 0) return S_OK;
  // Negative codes other than -1 are returned unchanged as the HRESULT.
  return status == -1 ? kFilterCompressionError : static_cast<HRESULT>(status);
}

STDMETHODIMP Jbig2EncodeFilter::Close() {
  if (!sink_) return E_FAIL;
  HRESULT hr = S_OK;
  if (!encoded_) {
    const uint64_t total = uint64_t{(width_ + 7) / 8} * height_;
    // A bitmap with missing rows is reported as a compression error. Without a bitmap, Encode
    // answers E_FAIL. CloseSink is called with the result in either case.
    hr = bitmap_ && position_ < total ? kFilterCompressionError : Encode();
  }
  return CloseSink(hr);
}

}  // namespace qk::codecs
