// The settings-file load over any input, in both modes; a tree that loads is saved again.
#include <cstddef>
#include <cstdint>

#include "io/MemoryStreams.h"
#include "pdf/filters/FilterFactories.h"
#include "settings/items/SettingsStore.h"
#include "settings/pdffile/SettingsFile.h"

using namespace qk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A function-local static runs its initializer once per process, so the filters are registered
  // on the first input and not again for each later one.
  static const bool registered = pdf::FilterFactories::Instance().RegisterBuiltins() >= 0;
  (void)registered;
  // Each mode loads into a new empty store, so nothing from the first pass reaches the second.
  // Saving is tried only when the load reports zero or more.
  for (bool copyAll : {true, false}) {
    settings::SettingsStore* store = settings::SettingsStore::CreateEmpty();
    if (store == nullptr) return 0;
    io::MemoryStream input;
    if (!io::Failed(input.Open(const_cast<uint8_t*>(data), static_cast<int64_t>(size), io::kAccessRead)) &&
        settings::LoadSettingsFile(store, &input, copyAll, nullptr, 0) >= 0) {
      io::GrowableMemoryStream output;
      if (!io::Failed(output.Open())) settings::SaveSettingsFile(store, &output, nullptr, 0, true);
    }
    store->Release();
  }
  return 0;
}
