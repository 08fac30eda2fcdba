/*
 * Copies a COM stream from its first byte into an IoStream through one 64 KB heap buffer, stopping
 * at the first empty read or failure.
 */
#include "io/ComStreamCopy.h"

#include "io/IoStream.h"
#include "qkcrt/QKMemory.h"

namespace qk::io {

HRESULT CopyComStream(IUnknown* source, IoStream* into) {
  if (source == nullptr || into == nullptr) return E_INVALIDARG;
  IStream* stream = nullptr;
  if (FAILED(source->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream))) || stream == nullptr)
    return E_INVALIDARG;
  constexpr ULONG kChunk = 0x10000;
  auto* buffer = static_cast<uint8_t*>(qk_malloc(kChunk));
  LARGE_INTEGER start;
  start.QuadPart = 0;
  HRESULT hr = buffer != nullptr ? stream->Seek(start, STREAM_SEEK_SET, nullptr) : E_OUTOFMEMORY;
  while (SUCCEEDED(hr)) {
    ULONG got = 0;
    hr = stream->Read(buffer, kChunk, &got);
    if (FAILED(hr) || got == 0) break;
    int64_t written = 0;
    // A short write counts as failure even when the stream reports success.
    if (Failed(into->Write(buffer, got, written)) || written != got) hr = E_OUTOFMEMORY;
  }
  qk_free(buffer);
  stream->Release();
  // Success codes such as S_FALSE from the last read become S_OK.
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace qk::io
