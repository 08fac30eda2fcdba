// Opens the input with the image filters registered, loads every object and reads every stream
// through its whole chain (JBIG2 globals come by reference from the document): whole, then one byte at
// a time with the image information asked first. Any input must give a status, never a crash.
#include <cstdint>
#include <vector>

#include "../OpenAndLoadAll.h"
#include "codecs/filters/ImageFilterRegistry.h"
#include "codecs/filters/ImageFilterTypes.h"
#include "fuzz/FuzzInput.h"
#include "pdf/filters/StreamObjects.h"
#include "settings/automation/StoreAutomation.h"

using namespace qk;
using namespace qk::pdf;

namespace {

// Reads at most limit decoded bytes, count bytes per call.
void ReadSome(PdfObject* stream, uint32_t count, int64_t limit, IUnknown* info) {
  IFilterReader* reader = nullptr;
  if (FAILED(OpenRewoundStreamReader(stream, &reader, codecs::kConvertColour | (count == 1 ? kReadByteAtATime : 0),
                                     kDecodedBytes)))
    return;
  if (info) reader->GetImageInfo(info, 1);
  std::vector<uint8_t> buffer(count);
  for (int64_t total = 0; total < limit;) {
    uint32_t got = 0;
    if (FAILED(reader->Read(buffer.data(), count, &got))) break;
    QK_FUZZ_CHECK(got > 0 && got <= count);
    total += got;
  }
  reader->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered =
      SUCCEEDED(FilterFactories::Instance().RegisterBuiltins()) && SUCCEEDED(codecs::RegisterImageFilters());
  QK_FUZZ_CHECK(registered);
  io::MemoryStream stream;
  if (io::Failed(stream.Open(const_cast<uint8_t*>(data), static_cast<int64_t>(size), io::kAccessRead))) return 0;
  settings::SettingsStore* store = settings::SettingsStore::CreateEmpty();
  IStoreAutomation* info = settings::StoreAutomation::Create(store);
  QK_FUZZ_CHECK(store && info);
  pdf::fuzz::OpenAndLoadAll(
      &stream,
      [&](PdfObject* o) {
        if (o->Type() != kPdfStream) return;
        ReadSome(o, 65536, 1 << 20, nullptr);
        ReadSome(o, 1, 1 << 14, info);
      },
      [](PdfDocument*) {});
  info->Release();
  store->Release();
  return 0;
}
