/*
 * Connects FaxCodec to the PDF filter chain in both directions. The reader lets the codec decode
 * straight into the caller's buffer and refills the codec's input from the source when asked; the
 * writer gives the caller's rows to the codec and passes each filled output buffer to the sink.
 * CcittParams turns the parameter dictionary into the codec's mode bits, with slightly different
 * sets for reading and writing. The reader gets its codec in Reset, which must come between Init
 * and Read, while the writer gets one in Init and needs Close to send its last partial buffer.
 */
#include "codecs/filters/CcittFilters.h"

#include <cstring>
#include <new>

#include "codecs/ccitt/FaxCodec.h"
#include "pdf/filters/ImageFormat.h"
#include "qkcrt/QKMemory.h"

namespace qk::codecs {

using pdf::kFilterBufferSize;
using pdf::kFilterEndOfData;
using pdf::kFilterInvalidArgument;
using pdf::kFilterOutOfMemory;
namespace PdfAtoms = pdf::PdfAtoms;
using pdf::PdfAtom;
using pdf::PdfObject;

namespace {

// Constructed in qk_malloc memory so that a shortage gives null; the result must go to
// DeleteCodec, not to delete.
FaxCodec* NewCodec() {
  void* memory = qk_malloc(sizeof(FaxCodec));
  return memory ? new (memory) FaxCodec() : nullptr;
}

// Mirrors NewCodec: the destructor is run by hand before the memory is freed.
void DeleteCodec(FaxCodec* codec) {
  if (!codec) return;
  codec->~FaxCodec();
  qk_free(codec);
}

// Rounds up to whole bytes: 1729 bits take 217.
uint32_t BytesOfBits(uint64_t bits) { return static_cast<uint32_t>((bits + 7) / 8); }

}  // namespace

// Starts from the defaults, so nothing of an earlier Parse remains.
HRESULT CcittParams::Parse(PdfObject* params) {
  *this = CcittParams{};
  PdfObject* d = ParamsDictionary(params);
  int64_t v = 0;
  // K and DamagedRowsBeforeError that are not numbers keep their defaults like every other key.
  if (NumberEntry(d, PdfAtoms::K, &v)) k = static_cast<int32_t>(v);
  BoolEntry(d, PdfAtoms::EndOfLine, &endOfLine);
  BoolEntry(d, PdfAtoms::EndOfBlock, &endOfBlock);
  BoolEntry(d, PdfAtoms::BlackIs1, &blackIs1);
  BoolEntry(d, PdfAtoms::EncodedByteAlign, &encodedByteAlign);
  if (NumberEntry(d, PdfAtoms::DamagedRowsBeforeError, &v)) damagedRowsBeforeError = static_cast<int32_t>(v);
  // A Rows value out of range is ignored and leaves 0, whereas Columns out of range fails the
  // call. Both are tested in 64 bits before the cast, so a huge number cannot wrap into the range.
  if (NumberEntry(d, PdfAtoms::Rows, &v) && v >= 1 && v <= kFaxMaxColumns) rows = static_cast<uint32_t>(v);
  if (NumberEntry(d, PdfAtoms::Columns, &v)) {
    if (v < 1 || v > kFaxMaxColumns) return kFilterBadDecodeParms;
    columns = static_cast<uint32_t>(v);
  }
  return S_OK;
}

// The sign of K picks two bits: -1 gives kFaxTwoD alone (Group 4), 0 gives kFaxGroup3 alone, and 4
// gives both (mixed).
uint32_t CcittParams::ReaderMode() const {
  uint32_t mode = kFaxRowPad8 | kFaxNoEolYet;
  if (endOfBlock) mode |= kFaxEndOfBlock;
  if (endOfLine) mode |= kFaxEndOfLine;
  if (blackIs1) mode |= kFaxBlackIs1;
  // Group 3 one-dimensional rows with EOLs are found by their EOLs, not by alignment.
  if (encodedByteAlign && (k != 0 || !endOfLine)) mode |= kFaxAlign8;
  if (k >= 0) mode |= kFaxGroup3;
  if (k != 0) mode |= kFaxTwoD;
  return mode;
}

// Differs from ReaderMode in two ways: kFaxNoEolYet is for the decoder only, and byte alignment is
// kept even for one-dimensional rows with EOLs.
uint32_t CcittParams::WriterMode() const {
  uint32_t mode = kFaxRowPad8;
  if (endOfBlock) mode |= kFaxEndOfBlock;
  if (endOfLine) mode |= kFaxEndOfLine;
  if (blackIs1) mode |= kFaxBlackIs1;
  if (encodedByteAlign) mode |= kFaxAlign8;
  if (k >= 0) mode |= kFaxGroup3;
  if (k != 0) mode |= kFaxTwoD;
  return mode;
}

// ---- reader

CcittFaxDecodeFilter::~CcittFaxDecodeFilter() {
  FreeCodec();
  qk_free(input_);
}

// The pointer is cleared so that Read answers E_FAIL after a failed Reset and the destructor does
// not free twice.
void CcittFaxDecodeFilter::FreeCodec() {
  DeleteCodec(codec_);
  codec_ = nullptr;
}

STDMETHODIMP CcittFaxDecodeFilter::Init(IFilterReader* source, PdfObject* params, IUnknown*, uint32_t flags) {
  HRESULT hr = pdf::CheckStageParams(params);
  if (SUCCEEDED(hr)) hr = BindSource(source);
  if (FAILED(hr)) return hr;
  initFlags_ = flags;
  hr = params_.Parse(params);
  if (FAILED(hr)) return hr;
  // The buffer is kept when Init is called again.
  if (!input_) input_ = static_cast<uint8_t*>(qk_malloc(kFilterBufferSize));
  return input_ ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CcittFaxDecodeFilter::Reset() {
  FreeCodec();
  codec_ = NewCodec();
  if (!codec_) return kFilterOutOfMemory;
  codec_->mode = params_.ReaderMode();
  HRESULT hr = codec_->SetSize(params_.columns, params_.rows);
  if (SUCCEEDED(hr)) hr = codec_->ResetDecoder();
  if (FAILED(hr)) {
    FreeCodec();
    // Only the codec's out-of-memory status is translated; other failures pass through.
    return hr == kFaxOutOfMemory ? kFilterOutOfMemory : hr;
  }
  // The input buffer holds nothing yet, so it is given with length 0 and Read fetches the first
  // bytes.
  codec_->in.SetInput(input_, 0);
  return ResetSource();
}

// A row may be split between calls, since the codec resumes where the last buffer ended.
STDMETHODIMP CcittFaxDecodeFilter::Read(void* buffer, uint32_t count, uint32_t* read) {
  if (!read) return E_POINTER;
  *read = 0;
  if (!codec_ || !source_) return E_FAIL;
  if (!buffer) return kFilterInvalidArgument;
  codec_->out.Set(static_cast<uint8_t*>(buffer), count);
  int step = codec_->DecodeStep();
  while (step == kFaxNeedInput) {
    uint32_t n = 0;
    const HRESULT hr = ReadSource(input_, kFilterBufferSize, &n);
    if (FAILED(hr) || n == 0) {
      *read = BytesOfBits(codec_->out.BitsUsed());
      // Bytes decoded before the source failed or ran out are delivered first with S_OK. The
      // source's error is returned only when there are none; it is not stored, so a later Read
      // asks the source again.
      return *read ? S_OK : (FAILED(hr) ? hr : kFilterEndOfData);
    }
    codec_->in.SetInput(input_, n);
    step = codec_->DecodeStep();
  }
  *read = step == kFaxOutputFull ? count : BytesOfBits(codec_->out.BitsUsed());
  // No bytes at this point means the coded data has ended.
  return *read ? S_OK : kFilterEndOfData;
}

// ---- writer

CcittFaxEncodeFilter::~CcittFaxEncodeFilter() {
  FreeCodec();
  qk_free(output_);
}

void CcittFaxEncodeFilter::FreeCodec() {
  DeleteCodec(codec_);
  codec_ = nullptr;
}

STDMETHODIMP CcittFaxEncodeFilter::Init(IFilterWriter* sink, PdfObject* params, const pdf::ImageFormat* format,
                                        uint32_t flags) {
  HRESULT hr = pdf::CheckStageParams(params);
  if (SUCCEEDED(hr)) hr = BindSink(sink);
  if (FAILED(hr)) return hr;
  // The width is held to the columns a reader takes.
  if (!format || format->channels != 1 || format->width == 0 || format->width > kFaxMaxColumns)
    return kFilterInvalidArgument;
  initFlags_ = flags;
  // Drops the codec of an earlier Init, so a failure below leaves none and Write answers E_FAIL.
  FreeCodec();
  hr = params_.Parse(params);
  if (FAILED(hr)) return hr;
  // Set after Parse, which resets the whole record.
  params_.columns = format->width;
  params_.rows = format->height;
  if (!output_) output_ = static_cast<uint8_t*>(qk_malloc(kFilterBufferSize));
  // With no output buffer no codec is made, so the one test below covers both allocations.
  codec_ = output_ ? NewCodec() : nullptr;
  if (!codec_) return kFilterOutOfMemory;
  codec_->mode = params_.WriterMode();
  hr = codec_->SetSize(params_.columns, params_.rows);
  // The last byte sent may be only partly used, as BytesOfBits rounds up. Clearing the buffer
  // before each reuse keeps old data out of its spare bits.
  std::memset(output_, 0, kFilterBufferSize);
  codec_->out.Set(output_, kFilterBufferSize);
  if (SUCCEEDED(hr)) hr = codec_->ResetEncoder();
  if (FAILED(hr)) {
    FreeCodec();
    return hr == kFaxOutOfMemory ? kFilterOutOfMemory : hr;
  }
  taken_ = 0;
  return S_OK;
}

// Writes only the entries that differ from a reader's defaults: 1728 columns are left out, and any
// height other than 0 is written as Rows.
STDMETHODIMP CcittFaxEncodeFilter::GetDecodeParms(PdfObject** params) {
  if (!params) return E_POINTER;
  *params = nullptr;
  PdfObject* d = PdfObject::NewDictionary();
  if (!d) return kFilterOutOfMemory;
  const CcittParams defaults;
  bool ok = true;
  const auto flag = [&](PdfAtom key, bool value, bool byDefault) {
    // Once one entry has failed, `ok` short-circuits all later ones.
    if (value != byDefault) ok = ok && d->SetEntryTake(key, PdfObject::NewBool(value ? 1 : 0));
  };
  if (params_.k != defaults.k) ok = ok && d->SetIntegerEntry(PdfAtoms::K, params_.k);
  flag(PdfAtoms::EndOfLine, params_.endOfLine, defaults.endOfLine);
  flag(PdfAtoms::EncodedByteAlign, params_.encodedByteAlign, defaults.encodedByteAlign);
  flag(PdfAtoms::EndOfBlock, params_.endOfBlock, defaults.endOfBlock);
  flag(PdfAtoms::BlackIs1, params_.blackIs1, defaults.blackIs1);
  if (params_.columns != defaults.columns)
    ok = ok && d->SetIntegerEntry(PdfAtoms::Columns, static_cast<int32_t>(params_.columns));
  if (params_.rows != defaults.rows) ok = ok && d->SetIntegerEntry(PdfAtoms::Rows, static_cast<int32_t>(params_.rows));
  if (params_.damagedRowsBeforeError != defaults.damagedRowsBeforeError)
    ok = ok && d->SetIntegerEntry(PdfAtoms::DamagedRowsBeforeError, params_.damagedRowsBeforeError);
  // With nothing to say, the empty dictionary is replaced by a null object. If that allocation
  // fails, `d` is null, hence the test before the Release below.
  if (ok && d->DictCount() == 0) {
    d->Release();
    d = PdfObject::NewNull();
    ok = d != nullptr;
  }
  if (!ok) {
    if (d) d->Release();
    return kFilterOutOfMemory;
  }
  *params = d;
  return S_OK;
}

STDMETHODIMP CcittFaxEncodeFilter::Write(const void* data, uint32_t count) {
  if (!sink_ || !codec_) return E_FAIL;
  if (!data || count == 0) return S_OK;
  // Counts all bytes offered, including those past the last row; Close only checks for too few.
  taken_ += count;
  codec_->in.SetInput(static_cast<const uint8_t*>(data), count);
  HRESULT hr = S_OK;
  // Any other result ends the loop: the input is used up or the image is finished.
  while (codec_->EncodeStep() == kFaxOutputFull) {
    hr = WriteSink(output_, kFilterBufferSize);
    if (FAILED(hr)) return hr;
    std::memset(output_, 0, kFilterBufferSize);
    codec_->out.Set(output_, kFilterBufferSize);
  }
  return hr;
}

// Sends the bytes in use, counting a partial last byte, and starts the buffer afresh.
HRESULT CcittFaxEncodeFilter::FlushOutput() {
  const uint32_t n = BytesOfBits(codec_->out.BitsUsed());
  const HRESULT hr = WriteSink(output_, n);
  std::memset(output_, 0, kFilterBufferSize);
  codec_->out.Set(output_, kFilterBufferSize);
  return hr;
}

STDMETHODIMP CcittFaxEncodeFilter::Close() {
  if (!sink_ || !codec_) return E_FAIL;
  // Multiplied in 64 bits: rows of 131072 bytes times 40000 rows exceed 32 bits.
  const uint64_t whole = uint64_t{codec_->rowBytes()} * params_.rows;
  HRESULT hr = FlushOutput();
  // A height of 0 means no fixed end, so nothing can be missing.
  if (SUCCEEDED(hr) && params_.rows && taken_ < whole) hr = pdf::kFilterCompressionError;
  // The sink is closed on failure too and is given the status.
  return CloseSink(hr);
}

}  // namespace qk::codecs
