// Opens the input with the image filters registered, loads every object and reads every stream
// through its whole chain (JBIG2 globals come by reference from the document): whole, then one byte at
// a time with the image information asked first. Any input must give a status, never a crash.
#include <cstdint>

#include "../OpenAndLoadAll.h"
#include "codecs/filters/ImageFilterRegistry.h"
#include "fuzz/FuzzInput.h"
#include "settings/automation/StoreAutomation.h"
#include "support/ImageStreamReads.h"

using namespace qk;
using namespace qk::pdf;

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
        test::ReadImageStream(o, 65536, 1 << 20, nullptr);
        test::ReadImageStream(o, 1, 1 << 14, info);
      },
      [](PdfDocument*) {});
  info->Release();
  store->Release();
  return 0;
}
