/*
 * Shares one read loop and one write path among the byte-wise stages: a reader calls Decode
 * repeatedly to fill the caller's buffer, a writer hands each block to Encode. Init has to bind a
 * source or sink before data moves; until then Read and Write answer E_FAIL. Decode reports
 * through produced, waiting_ and ended_, which Read examines as it loops.
 */
#include "pdf/filters/ByteFilter.h"

#include <cstring>

#include "pdf/objects/PdfObject.h"

namespace qk::pdf {

ByteFilterReader::~ByteFilterReader() { qk_free(input_); }

STDMETHODIMP ByteFilterReader::Init(IFilterReader* source, PdfObject* params, IUnknown*, uint32_t flags) {
  HRESULT hr = CheckStageParams(params);
  if (SUCCEEDED(hr)) hr = BindSource(source);
  // A refused source returns before the old buffer is freed, so input_ stays as it was.
  if (FAILED(hr)) return hr;
  qk_free(input_);
  input_ = static_cast<uint8_t*>(qk_malloc(kFilterBufferSize));
  if (!input_) return E_OUTOFMEMORY;
  initFlags_ = flags;
  pos_ = size_ = 0;
  return S_OK;
}

STDMETHODIMP ByteFilterReader::Reset() {
  pos_ = size_ = 0;
  ended_ = false;
  waiting_ = 0;
  ResetState();
  return ResetSource();
}

STDMETHODIMP ByteFilterReader::Read(void* buffer, uint32_t count, uint32_t* read) {
  uint32_t ignored = 0;
  if (!read) read = &ignored;
  *read = 0;
  if (!source_ || !input_) return E_FAIL;
  if (!buffer) return E_POINTER;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  HRESULT failure = S_OK;
  while (done < count) {
    // Waiting bytes go out before ended_ is tested, so bytes decoded together with the end marker
    // still reach the caller. With count 10 and waiting_ 4, four are copied and Decode then gets
    // room for 6.
    if (waiting_) {
      const uint32_t n = waiting_ < count - done ? waiting_ : count - done;
      std::memcpy(out + done, waitingData_, n);
      waitingData_ += n;
      waiting_ -= n;
      done += n;
      continue;
    }
    if (ended_) break;
    uint32_t produced = 0;
    const HRESULT hr = Decode(out + done, count - done, &produced);
    done += produced;
    if (FAILED(hr)) {
      if (hr == kFilterEndOfData) {
        ended_ = true;
      } else {
        failure = hr;
        break;
      }
    }
  }
  *read = done;
  // A failure after some bytes is held back: the caller gets those bytes with S_OK.
  if (done) return S_OK;
  return FAILED(failure) ? failure : kFilterEndOfData;
}

HRESULT ByteFilterReader::NextNonWhite(uint8_t* b) {
  for (;;) {
    HRESULT hr = NextByte(b);
    if (FAILED(hr) || !IsWhite(*b)) return hr;
  }
}

STDMETHODIMP ByteFilterWriter::Init(IFilterWriter* sink, PdfObject* params, const ImageFormat*, uint32_t flags) {
  HRESULT hr = CheckStageParams(params);
  if (SUCCEEDED(hr)) hr = BindSink(sink);
  if (FAILED(hr)) return hr;
  initFlags_ = flags;
  ResetState();
  return S_OK;
}

STDMETHODIMP ByteFilterWriter::GetDecodeParms(PdfObject** params) {
  if (!params) return E_POINTER;
  *params = nullptr;
  return S_OK;
}

STDMETHODIMP ByteFilterWriter::Write(const void* data, uint32_t count) {
  if (!sink_) return E_FAIL;
  if (!data || count == 0) return S_OK;
  return Encode(static_cast<const uint8_t*>(data), count);
}

}  // namespace qk::pdf
