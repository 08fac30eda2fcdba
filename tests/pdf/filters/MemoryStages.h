// Raw stages over memory for the filter tests: a reader of stored bytes and a writer that collects
// what reaches the bottom of a chain. Both report the raw-stage flag as the stream layer's do.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "pdf/filters/FilterBase.h"
#include "pdf/filters/FilterRegistry.h"
#include "pdf/objects/PdfObject.h"

namespace qk::pdf::testing {

using Bytes = std::vector<uint8_t>;

#if QK_HAVE_BROTLI
inline constexpr bool kHaveBrotli = true;
#else
inline constexpr bool kHaveBrotli = false;
#endif
// Whether this build has the codec of a filter.
inline bool HaveCodec(PdfAtom filter) { return filter != PdfAtoms::BrotliDecode || kHaveBrotli; }

inline Bytes ToBytes(const char* text) { return Bytes(text, text + std::strlen(text)); }
inline Bytes ToBytes(const char* text, size_t n) { return Bytes(text, text + n); }

class MemorySource final : public FilterReaderBase {
 public:
  static constexpr FilterName kName{0, 0, 0x11};
  // failAt: the source fails with failure once this many bytes were read (never when negative).
  explicit MemorySource(Bytes data, int64_t failAt = -1, HRESULT failure = E_FAIL)
      : FilterReaderBase(kName), data_(std::move(data)), failAt_(failAt), failure_(failure) {}

  STDMETHODIMP Init(IFilterReader*, PdfObject*, IUnknown*, uint32_t) override { return E_NOTIMPL; }
  STDMETHODIMP Reset() override {
    pos_ = 0;
    ++resets;
    return S_OK;
  }
  STDMETHODIMP Read(void* buffer, uint32_t count, uint32_t* read) override {
    *read = 0;
    if (failAt_ >= 0 && pos_ >= static_cast<uint64_t>(failAt_)) return failure_;
    uint64_t end = data_.size();
    if (failAt_ >= 0 && static_cast<uint64_t>(failAt_) < end) end = static_cast<uint64_t>(failAt_);
    if (pos_ >= end) return kFilterEndOfData;
    const uint64_t n = end - pos_ < count ? end - pos_ : count;
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    *read = static_cast<uint32_t>(n);
    largestRequest = count > largestRequest ? count : largestRequest;
    return S_OK;
  }

  uint64_t Position() const { return pos_; }
  int resets = 0;
  uint32_t largestRequest = 0;

 private:
  Bytes data_;
  uint64_t pos_ = 0;
  int64_t failAt_;
  HRESULT failure_;
};

class MemorySink final : public FilterWriterBase {
 public:
  static constexpr FilterName kName{0, 0, 0x31};
  // failAfter: writes fail once this many calls succeeded (never when negative).
  explicit MemorySink(int failAfter = -1) : FilterWriterBase(kName), failAfter_(failAfter) {}

  STDMETHODIMP Init(IFilterWriter*, PdfObject*, const ImageFormat*, uint32_t) override { return E_FAIL; }
  STDMETHODIMP GetDecodeParms(PdfObject** params) override {
    *params = PdfObject::NewNull();
    return S_OK;
  }
  STDMETHODIMP Write(const void* data, uint32_t count) override {
    if (failAfter_ >= 0 && writes >= failAfter_) return E_FAIL;
    ++writes;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + count);
    return S_OK;
  }
  STDMETHODIMP Close() override {
    ++closes;
    return S_OK;
  }

  Bytes bytes;
  int writes = 0;
  int closes = 0;

 private:
  int failAfter_;
};

// Owns one reference to an interface.
template <class I>
class Ref {
 public:
  Ref() = default;
  explicit Ref(I* p) : p_(p) {}
  ~Ref() {
    if (p_) p_->Release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  I** Out() { return &p_; }
  I* operator->() const { return p_; }
  I* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  I* p_ = nullptr;
};

inline Ref<IFilterReader> MakeDecoder(PdfAtom name) {
  Ref<FilterRegistry> registry(FilterRegistry::Create());
  IFilterReader* reader = nullptr;
  registry->CreateDecoder(name, &reader);
  return Ref<IFilterReader>(reader);
}

inline Ref<IFilterWriter> MakeEncoder(PdfAtom name) {
  Ref<FilterRegistry> registry(FilterRegistry::Create());
  IFilterWriter* writer = nullptr;
  registry->CreateEncoder(name, &writer);
  return Ref<IFilterWriter>(writer);
}

struct Decoded {
  HRESULT status = S_OK;  // the status that ended the reading: kFilterEndOfData at a clean end
  Bytes bytes;
};

// Reads the whole output in pieces of chunk bytes, stopping at limit bytes.
inline Decoded ReadAll(IFilterReader* reader, uint32_t chunk = 4096, uint64_t limit = UINT64_MAX) {
  Decoded d;
  std::vector<uint8_t> buffer(chunk);
  while (d.bytes.size() < limit) {
    uint32_t want = chunk;
    if (limit - d.bytes.size() < want) want = static_cast<uint32_t>(limit - d.bytes.size());
    uint32_t got = 0;
    d.status = reader->Read(buffer.data(), want, &got);
    if (FAILED(d.status)) break;
    if (got == 0) {
      d.status = E_UNEXPECTED;  // success without bytes breaks the contract
      break;
    }
    d.bytes.insert(d.bytes.end(), buffer.begin(), buffer.begin() + got);
  }
  return d;
}

// Decodes data through one filter over a memory source.
inline Decoded Decode(PdfAtom name, const Bytes& data, PdfObject* params = nullptr, uint32_t flags = 0,
                      uint32_t chunk = 4096, uint64_t limit = UINT64_MAX) {
  Ref<IFilterReader> reader = MakeDecoder(name);
  Ref<MemorySource> source(com::QKCreate<MemorySource>(data));
  Decoded d;
  d.status = reader->Init(source.get(), params, nullptr, flags);
  if (FAILED(d.status)) return d;
  d.status = reader->Reset();
  if (FAILED(d.status)) return d;
  return ReadAll(reader.get(), chunk, limit);
}

// Encodes data through one filter into a memory sink, written in pieces of chunk bytes.
inline Bytes Encode(PdfAtom name, const Bytes& data, PdfObject* params = nullptr, size_t chunk = SIZE_MAX,
                    HRESULT* status = nullptr) {
  Ref<IFilterWriter> writer = MakeEncoder(name);
  Ref<MemorySink> sink(com::QKCreate<MemorySink>());
  HRESULT hr = writer->Init(sink.get(), params, nullptr, 0);
  for (size_t pos = 0; SUCCEEDED(hr) && pos < data.size(); pos += chunk) {
    const size_t n = data.size() - pos < chunk ? data.size() - pos : chunk;
    hr = writer->Write(data.data() + pos, static_cast<uint32_t>(n));
  }
  if (SUCCEEDED(hr)) hr = writer->Close();
  if (status) *status = hr;
  return sink->bytes;
}

// A dictionary of integer entries.
inline PdfObject* IntDict(std::initializer_list<std::pair<PdfAtom, int32_t>> entries) {
  PdfObject* d = PdfObject::NewDictionary();
  for (const auto& [key, value] : entries) d->SetIntegerEntry(key, value);
  return d;
}

inline Bytes RandomBytes(size_t n, uint32_t seed, uint32_t range = 256) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x % range);
  }
  return out;
}

// zlib's deflate (level 9, the Flate writer's parameters) of count zero bytes, fed in 1 MiB pieces:
// about count / 1000 bytes, the inner stage of a decompression bomb.
inline Bytes DeflateZeros(uint64_t count) {
  Bytes out;
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY);
  Bytes zeros(1 << 20), piece(1 << 16);
  for (uint64_t fed = 0;; fed += zeros.size()) {
    const bool last = fed >= count;
    z.next_in = zeros.data();
    z.avail_in = last ? 0 : static_cast<uInt>(std::min<uint64_t>(zeros.size(), count - fed));
    int r;
    do {
      z.next_out = piece.data();
      z.avail_out = static_cast<uInt>(piece.size());
      r = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.insert(out.end(), piece.data(), piece.data() + (piece.size() - z.avail_out));
    } while (z.avail_out == 0 || (last && r != Z_STREAM_END));
    if (last) break;
  }
  deflateEnd(&z);
  return out;
}

}  // namespace qk::pdf::testing
