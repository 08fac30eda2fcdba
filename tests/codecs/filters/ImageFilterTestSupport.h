// Image filter stages over memory for the tests: made by the image factory, fed from a memory source or
// writing into a memory sink, and their image information read back as text.
#pragma once

#include <string>
#include <vector>

#include "codecs/filters/ImageFilterRegistry.h"
#include "codecs/filters/ImageFilterTypes.h"
#include "filters/ImageInfoText.h"
#include "pdf/filters/ImageFormat.h"
#include "pdf/filters/MemoryStages.h"
#include "settings/automation/StoreAutomation.h"

namespace qk::codecs::testing {

using pdf::testing::Bytes;
using pdf::testing::Decoded;
using pdf::testing::MemorySink;
using pdf::testing::MemorySource;
using pdf::testing::Ref;

inline Ref<IFilterReader> MakeImageDecoder(pdf::PdfAtom name) {
  Ref<ImageFilterRegistry> registry(ImageFilterRegistry::Create());
  IFilterReader* reader = nullptr;
  registry->CreateDecoder(name, &reader);
  return Ref<IFilterReader>(reader);
}

inline Ref<IFilterWriter> MakeImageEncoder(pdf::PdfAtom name) {
  Ref<ImageFilterRegistry> registry(ImageFilterRegistry::Create());
  IFilterWriter* writer = nullptr;
  registry->CreateEncoder(name, &writer);
  return Ref<IFilterWriter>(writer);
}

// A reader over data, Init and Reset done.
struct OpenReader {
  OpenReader(pdf::PdfAtom name, const Bytes& data, pdf::PdfObject* params = nullptr, uint32_t flags = 0)
      : reader(MakeImageDecoder(name)), source(com::QKCreate<MemorySource>(data)) {
    status = reader->Init(source.get(), params, nullptr, flags);
    if (SUCCEEDED(status)) status = reader->Reset();
  }
  Ref<IFilterReader> reader;
  Ref<MemorySource> source;
  HRESULT status = S_OK;
};

inline Decoded DecodeImage(pdf::PdfAtom name, const Bytes& data, pdf::PdfObject* params = nullptr, uint32_t flags = 0,
                           uint32_t chunk = 4096) {
  OpenReader r(name, data, params, flags);
  if (FAILED(r.status)) return Decoded{r.status, {}};
  return pdf::testing::ReadAll(r.reader.get(), chunk);
}

inline pdf::ImageFormat Format(uint32_t width, uint32_t height, uint32_t channels, uint32_t kind = kFormatKindInterleaved) {
  pdf::ImageFormat f;
  f.kind = kind;
  f.width = width;
  f.height = height;
  f.channels = channels;
  return f;
}

struct Encoded {
  HRESULT status = S_OK;       // of the first failing call, or of Close
  Bytes bytes;                 // what reached the sink
  std::string decodeParms;     // GetDecodeParms as text ("null", "<< /K -1 >>")
  int closes = 0;              // of the sink
};

inline std::string ParamsText(pdf::PdfObject* o) {
  if (!o) return "none";
  switch (o->Type()) {
    case pdf::kPdfNull: return "null";
    case pdf::kPdfBool: return o->BoolValue() ? "true" : "false";
    case pdf::kPdfInteger:
    case pdf::kPdfInt64: return std::to_string(o->Int64Value());
    case pdf::kPdfDictionary: {
      std::string out = "<<";
      for (uint32_t i = 0; i < o->DictCount(); ++i)
        out += " /" + std::string(o->KeyAt(i).Bytes()) + " " + ParamsText(o->ValueAt(i));
      return out + " >>";
    }
    default: return "?";
  }
}

// Encodes pixels with one writer, handing them over in pieces of chunk bytes.
inline Encoded EncodeImage(pdf::PdfAtom name, const pdf::ImageFormat& format, const Bytes& pixels,
                           pdf::PdfObject* params = nullptr, size_t chunk = SIZE_MAX) {
  Encoded e;
  Ref<IFilterWriter> writer = MakeImageEncoder(name);
  Ref<MemorySink> sink(com::QKCreate<MemorySink>());
  e.status = writer->Init(sink.get(), params, &format, 0);
  for (size_t pos = 0; SUCCEEDED(e.status) && pos < pixels.size(); pos += chunk) {
    const size_t n = pixels.size() - pos < chunk ? pixels.size() - pos : chunk;
    e.status = writer->Write(pixels.data() + pos, static_cast<uint32_t>(n));
  }
  if (SUCCEEDED(e.status)) e.status = writer->Close();
  pdf::PdfObject* dp = nullptr;
  if (SUCCEEDED(writer->GetDecodeParms(&dp)) && dp) {
    e.decodeParms = ParamsText(dp);
    dp->Release();
  }
  e.bytes = sink->bytes;
  e.closes = sink->closes;
  return e;
}

// A settings store to receive image information, handed to readers as its automation object.
class InfoStore {
 public:
  InfoStore() : store_(settings::SettingsStore::CreateEmpty()), holder_(settings::StoreAutomation::Create(store_)) {}
  ~InfoStore() {
    holder_->Release();
    store_->Release();
  }
  InfoStore(const InfoStore&) = delete;
  InfoStore& operator=(const InfoStore&) = delete;
  IUnknown* get() const { return holder_; }
  std::string Text() const { return ImageInfoText(store_); }

 private:
  settings::SettingsStore* store_;
  IStoreAutomation* holder_;
};

// A dictionary of integer and boolean entries.
inline pdf::PdfObject* Params(std::initializer_list<std::pair<pdf::PdfAtom, int64_t>> ints,
                              std::initializer_list<std::pair<pdf::PdfAtom, bool>> bools = {}) {
  pdf::PdfObject* d = pdf::PdfObject::NewDictionary();
  for (const auto& [key, value] : ints) d->SetEntryTake(key, pdf::PdfObject::NewInt64(value));
  for (const auto& [key, value] : bools) d->SetEntryTake(key, pdf::PdfObject::NewBool(value ? 1 : 0));
  return d;
}

}  // namespace qk::codecs::testing
