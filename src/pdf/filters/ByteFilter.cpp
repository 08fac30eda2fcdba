#include "pdf/filters/ByteFilter.h"

#include "pdf/objects/PdfObject.h"

namespace qk::pdf {

ByteFilterReader::~ByteFilterReader() { qk_free(input_); }

STDMETHODIMP ByteFilterReader::Init(IFilterReader* source, PdfObject*, IUnknown*, uint32_t flags) {
  qk_free(input_);
  input_ = static_cast<uint8_t*>(qk_malloc(kFilterBufferSize));
  if (!input_) return E_OUTOFMEMORY;
  HRESULT hr = BindSource(source);
  if (FAILED(hr)) return hr;
  initFlags_ = flags;
  pos_ = size_ = 0;
  return S_OK;
}

STDMETHODIMP ByteFilterReader::Reset() {
  pos_ = size_ = 0;
  ended_ = false;
  ResetState();
  return ResetSource();
}

HRESULT ByteFilterReader::CheckRead(const void* buffer) const {
  if (!source_ || !input_) return E_FAIL;
  return buffer ? S_OK : E_POINTER;
}

HRESULT ByteFilterReader::NextNonWhite(uint8_t* b) {
  for (;;) {
    HRESULT hr = NextByte(b);
    if (FAILED(hr) || !IsWhite(*b)) return hr;
  }
}

STDMETHODIMP ByteFilterWriter::Init(IFilterWriter* sink, PdfObject*, const ImageFormat*, uint32_t flags) {
  HRESULT hr = BindSink(sink);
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
