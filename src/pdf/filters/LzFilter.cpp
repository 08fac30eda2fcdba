/*
 * Puts PNG or TIFF row prediction between a byte codec and its caller. On reading, Reset prepares
 * the buffers and the codec; Read then passes DecodeStep output straight through, or has ReadRows
 * decode a row at a time and hand it out in pieces. On writing, Init starts the codec, Write
 * collects bytes into rows that are predicted and given to EncodeStep, and Close finishes the
 * codec. Both sides keep their place in a row as a byte count (rowLeft_, rowMissing_), so calls
 * may split rows anywhere.
 */
#include "pdf/filters/LzFilter.h"

#include <cstring>

#include "pdf/objects/PdfObject.h"

namespace qk::pdf {
namespace {

// Predictors from 10 up put a type byte before each row; the others that HasPredictor admits take
// the TIFF path, which has none.
bool IsPng(const PredictorParams& p) { return p.predictor >= 10; }

}  // namespace

// ---- reader

LzFilterReader::~LzFilterReader() {
  qk_free(input_);
  qk_free(rows_);
}

STDMETHODIMP LzFilterReader::Init(IFilterReader* source, PdfObject* params, IUnknown*, uint32_t flags) {
  HRESULT hr = CheckStageParams(params);
  if (SUCCEEDED(hr)) hr = BindSource(source);
  if (FAILED(hr)) return hr;
  initFlags_ = flags;
  ParseDecodeParams(params, &params_);
  // The row buffer follows the parameters; the next Reset makes it again.
  qk_free(rows_);
  rows_ = nullptr;
  rowLeft_ = 0;
  return S_OK;
}

STDMETHODIMP LzFilterReader::Reset() {
  // Parameters no data can be decoded with fail every reading, before anything is reserved for them.
  HRESULT hr = ParamsStatus();
  if (FAILED(hr)) return hr;
  hr = ResetSource();
  if (FAILED(hr)) return hr;
  if (!input_) {
    input_ = static_cast<uint8_t*>(qk_malloc(kLzInputSize));
    if (!input_) return kFilterOutOfMemory;
  }
  if (params_.HasPredictor()) {
    geometry_ = RowGeometry::Of(params_);
    // One type byte and the row, plus a copy of the previous row for PNG: a 4-byte row takes 9
    // bytes, or 5 for TIFF.
    const uint64_t size = 1 + geometry_.rowSize + (IsPng(params_) ? geometry_.rowSize : 0);
    if (!rows_) rows_ = static_cast<uint8_t*>(qk_malloc(static_cast<int64_t>(size)));
    if (!rows_) return kFilterOutOfMemory;
    // The first PNG row is predicted from a row of zeros, so a repeated Reset must wipe the
    // previous row too.
    std::memset(rows_, 0, size);
  }
  rowLeft_ = 0;
  return ResetCodec();
}

HRESULT LzFilterReader::ParamsStatus() const {
  if (params_.HasPredictor() && FAILED(params_.rowStatus)) return params_.rowStatus;
  return S_OK;
}

STDMETHODIMP LzFilterReader::Read(void* buffer, uint32_t count, uint32_t* read) {
  uint32_t ignored = 0;
  if (!read) read = &ignored;
  *read = 0;
  if (!buffer) return E_POINTER;
  if (count == 0) return S_OK;
  HRESULT hr = ParamsStatus();
  if (FAILED(hr)) return hr;
  if (params_.HasPredictor()) {
    // The row buffer is made by Reset, so a Read between Init and Reset ends here.
    if (!rows_) return E_FAIL;
    return ReadRows(static_cast<uint8_t*>(buffer), count, read);
  }
  uint32_t got = 0;
  hr = DecodeStep(static_cast<uint8_t*>(buffer), count, &got);
  if (FAILED(hr)) return hr;
  *read = got;
  return got ? hr : kFilterEndOfData;
}

HRESULT LzFilterReader::ReadRows(uint8_t* out, uint32_t count, uint32_t* read) {
  const bool png = IsPng(params_);
  const uint64_t rowSize = geometry_.rowSize;
  uint8_t* row = rows_ + 1;
  uint32_t done = 0;
  HRESULT last = S_OK;
  while (done < count) {
    if (rowLeft_) {
      const uint32_t n = rowLeft_ < count - done ? static_cast<uint32_t>(rowLeft_) : count - done;
      // The unread part is the tail of the row: with 10 bytes and 3 left, copying starts at row +
      // 7.
      std::memcpy(out + done, row + rowSize - rowLeft_, n);
      rowLeft_ -= n;
      done += n;
      continue;
    }
    uint8_t* target = png ? rows_ : row;
    const uint32_t need = static_cast<uint32_t>(png ? rowSize + 1 : rowSize);
    uint32_t got = 0;
    HRESULT hr = DecodeStep(target, need, &got);
    // Bytes already copied are reported with success; a failure is returned only by a call that
    // has nothing to deliver.
    if (FAILED(hr)) {
      *read = done;
      return done ? S_OK : hr;
    }
    if (got == 0) {
      *read = done;
      return done ? last : kFilterEndOfData;
    }
    last = hr;
    // A row cut off by the end of the data is completed with zeros, not with the bytes of the row before.
    if (got < need) std::memset(target + got, 0, need - got);
    if (png) {
      uint32_t type = rows_[0];
      // Row types given as predictor numbers are accepted too: 12 becomes 2.
      if (type >= 10) type -= 10;
      PredictorCodec::DecodeRow(rowSize, geometry_.bitsPerPixel, row, row + rowSize, type);
      // The next row is predicted from this one, and DecodeStep will overwrite row, so the decoded
      // bytes are saved first.
      std::memcpy(row + rowSize, row, rowSize);
    } else {
      PredictorCodec::TiffDecodeRow(params_, geometry_.samplesPerRow, row);
    }
    rowLeft_ = rowSize;
  }
  *read = done;
  return last;
}

// ---- writer

LzFilterWriter::~LzFilterWriter() {
  qk_free(output_);
  qk_free(rows_);
}

STDMETHODIMP LzFilterWriter::Init(IFilterWriter* sink, PdfObject* params, const ImageFormat*, uint32_t flags) {
  HRESULT hr = CheckStageParams(params);
  if (SUCCEEDED(hr)) hr = BindSink(sink);
  if (FAILED(hr)) return hr;
  initFlags_ = flags;
  // Stays false until StartCodec succeeds, so Write refuses data if Init fails past this point.
  codecStarted_ = false;
  hr = ParseEncodeParams(params, maxLevel_, &params_);
  if (FAILED(hr)) return hr;
  if (!output_) {
    output_ = static_cast<uint8_t*>(qk_malloc(kFilterBufferSize));
    if (!output_) return kFilterOutOfMemory;
  }
  qk_free(rows_);
  rows_ = nullptr;
  if (params_.HasPredictor()) {
    // Rows go to the codec in one piece with a 32-bit count: the parameters bound them
    // (kMaxPredictorRowBytes), which ParseEncodeParams checked before anything was reserved.
    geometry_ = RowGeometry::Of(params_);
    const uint64_t size = IsPng(params_) ? 6 * (geometry_.rowSize + 1) : 1 + geometry_.rowSize;
    rows_ = static_cast<uint8_t*>(qk_calloc(static_cast<int64_t>(size)));
    if (!rows_) return kFilterOutOfMemory;
    rowMissing_ = geometry_.rowSize;
  }
  hr = StartCodec();
  codecStarted_ = SUCCEEDED(hr);
  return hr;
}

STDMETHODIMP LzFilterWriter::GetDecodeParms(PdfObject** params) {
  if (!params) return E_POINTER;
  *params = nullptr;
  // Readers assume EarlyChange 1, so an LZW stage writing with 0 must say so.
  const bool earlyChange0 = earlyChangeMatters_ && params_.earlyChange == 0;
  if (!params_.HasPredictor() && !earlyChange0) {
    *params = PdfObject::NewNull();
    return *params ? S_OK : kFilterOutOfMemory;
  }
  PdfObjectPtr d(PdfObject::NewDictionary());
  if (!d) return kFilterOutOfMemory;
  bool ok = true;
  if (params_.HasPredictor()) {
    ok = d->SetIntegerEntry(PdfAtoms::Predictor, params_.predictor);
    // Entries equal to the defaults a reader assumes (1 color, 8 bits, 1 column) are left out.
    if (ok && params_.colors != 1) ok = d->SetIntegerEntry(PdfAtoms::Colors, params_.colors);
    if (ok && params_.bitsPerComponent != 8) ok = d->SetIntegerEntry(PdfAtoms::BitsPerComponent, params_.bitsPerComponent);
    if (ok && params_.columns != 1) ok = d->SetIntegerEntry(PdfAtoms::Columns, params_.columns);
  }
  if (ok && earlyChange0) ok = d->SetIntegerEntry(PdfAtoms::EarlyChange, 0);
  if (!ok) return kFilterOutOfMemory;
  *params = d.Detach();
  return S_OK;
}

STDMETHODIMP LzFilterWriter::Write(const void* data, uint32_t count) {
  if (!codecStarted_) return E_FAIL;
  if (!data || count == 0) return S_OK;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  return params_.HasPredictor() ? WriteRows(bytes, count) : EncodeStep(bytes, count);
}

HRESULT LzFilterWriter::WriteRows(const uint8_t* data, uint32_t count) {
  const bool png = IsPng(params_);
  const uint64_t rowSize = geometry_.rowSize;
  uint8_t* row = rows_ + 1;
  while (count) {
    // With 10-byte rows, a write of 4 leaves 6 missing; a following write of 9 fills the row with
    // 6, encodes it and starts the next with 3.
    const uint32_t n = rowMissing_ < count ? static_cast<uint32_t>(rowMissing_) : count;
    std::memcpy(row + (rowSize - rowMissing_), data, n);
    rowMissing_ -= n;
    data += n;
    count -= n;
    if (rowMissing_) break;
    HRESULT hr;
    if (png) {
      // EncodeRow leaves the row to send, type byte first, at the start of rows_.
      PredictorCodec::EncodeRow(rowSize, geometry_.bitsPerPixel, rows_, PngModeOf(params_.predictor));
      hr = EncodeStep(rows_, static_cast<uint32_t>(rowSize + 1));
    } else {
      PredictorCodec::TiffEncodeRow(params_, geometry_.samplesPerRow, row);
      hr = EncodeStep(row, static_cast<uint32_t>(rowSize));
    }
    if (FAILED(hr)) return hr;
    rowMissing_ = rowSize;
  }
  return S_OK;
}

STDMETHODIMP LzFilterWriter::Close() {
  if (!HasCodec()) return E_FAIL;
  // FinishCodec runs first, as the argument, because the codec's remaining output must reach the
  // sink before the sink is closed.
  return CloseSink(FinishCodec());
}

}  // namespace qk::pdf
