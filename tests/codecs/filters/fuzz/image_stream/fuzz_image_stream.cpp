// An image stream from the input (its dictionary's text, a zero byte, its stored bytes) read through the
// stream layer with the image filters in the table: whole, then one byte at a time with the image
// information asked first. A JBIG2Globals entry n in DecodeParms makes the first n stored bytes a
// globals stream of their own and the rest the image's. Any Filter, DecodeParms and data must give a
// status, never a crash, and must leave no lock held.
#include <cstdlib>
#include <vector>

#include "codecs/filters/ImageFilterRegistry.h"
#include "codecs/filters/ImageFilterTypes.h"
#include "codecs/filters/ImageInfo.h"
#include "io/MemoryStreams.h"
#include "settings/automation/StoreAutomation.h"
#include "pdf/filters/FilterFactories.h"
#include "pdf/filters/StreamObjects.h"
#include "support/FakeStreamDocument.h"
#include "support/FuzzStreamInput.h"
#include "support/ImageStreamReads.h"

namespace {

using namespace qk;
using namespace qk::pdf;

constexpr int64_t kWholeLimit = 1 << 20;
constexpr int64_t kByteLimit = 1 << 14;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = SUCCEEDED(FilterFactories::Instance().RegisterBuiltins()) &&
                                 SUCCEEDED(codecs::RegisterImageFilters());
  Check(registered);
  PdfObjectPtr dictionary;
  std::vector<uint8_t> file;
  if (!test::SplitStreamInput(data, size, dictionary, file)) return 0;
  test::FakeStreamDocument doc(&file);
  PdfObject* parms = dictionary->FindEntry(PdfAtoms::DecodeParms);
  PdfObject* globalsSize = parms && parms->Type() == kPdfDictionary ? parms->FindEntry(PdfAtoms::JBIG2Globals) : nullptr;
  int64_t start = 0;
  if (globalsSize && globalsSize->Type() == kPdfInteger) {
    start = globalsSize->IntValue();
    start = start < 0 ? 0 : start > static_cast<int64_t>(file.size()) ? static_cast<int64_t>(file.size()) : start;
    PdfObjectPtr globalsDictionary(PdfObject::NewDictionary());
    PdfObject* globals = doc.AddStream(2, globalsDictionary.Get(), 0, start);
    Check(globals != nullptr);
    parms->SetEntry(globals, PdfAtoms::JBIG2Globals);
  }
  PdfObject* stream = doc.AddStream(1, dictionary.Get(), start, static_cast<int64_t>(file.size()) - start);
  Check(stream != nullptr);
  settings::SettingsStore* store = settings::SettingsStore::CreateEmpty();
  IStoreAutomation* info = settings::StoreAutomation::Create(store);
  Check(store && info);
  test::ReadImageStream(stream, 65536, kWholeLimit, nullptr);
  test::ReadImageStream(stream, 1, kByteLimit, info);
  info->Release();
  store->Release();
  Check(doc.accessLocks == 0 && doc.criticalDepth == 0);
  return 0;
}
