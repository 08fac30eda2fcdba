// A stream object from the input (its dictionary's text, a zero byte, its stored bytes) read through
// the stream layer with the caller's output limit, and re-encoded with its own filters: any Filter and
// DecodeParms a file may hold must give a status, never a crash, and must leave no lock held.
#include <cstdlib>
#include <vector>

#include "io/MemoryStreams.h"
#include "pdf/filters/FilterFactories.h"
#include "pdf/filters/StreamObjects.h"
#include "support/FakeStreamDocument.h"
#include "support/FuzzStreamInput.h"

namespace {

using namespace qk;
using namespace qk::pdf;

constexpr int64_t kOutputLimit = 1 << 20;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Reads the stream into a fixed output of kOutputLimit bytes; the bytes when the whole data fitted.
bool ReadAll(PdfObject* stream, int32_t count, std::vector<uint8_t>& out) {
  out.assign(kOutputLimit, 0);
  io::MemoryStream sink;
  sink.Open(out.data(), kOutputLimit, io::kAccessReadWrite);
  const HRESULT hr = ReadStreamDataTo(stream, &sink, count, 0, nullptr);
  out.resize(static_cast<size_t>(sink.GetPosition()));
  return SUCCEEDED(hr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = SUCCEEDED(FilterFactories::Instance().RegisterBuiltins());
  Check(registered);
  PdfObjectPtr dictionary;
  std::vector<uint8_t> file;
  if (!test::SplitStreamInput(data, size, dictionary, file)) return 0;
  test::FakeStreamDocument doc(&file);
  PdfObject* stream = doc.AddStream(1, dictionary.Get(), 0, static_cast<int64_t>(file.size()));
  Check(stream != nullptr);
  std::vector<uint8_t> decoded, once;
  const bool whole = ReadAll(stream, kDecodedBytes, decoded);
  ReadAll(stream, 1, once);
  Check(doc.accessLocks == 0 && doc.criticalDepth == 0);
  if (!whole) return 0;
  // What decoded completely re-encodes with the same filters and decodes to the same bytes.
  IFilterWriter* writer = nullptr;
  if (FAILED(OpenStreamWriterKeepFilters(stream, &writer, nullptr, kReencodeLzwAsFlate))) return 0;
  HRESULT hr = decoded.empty() ? S_OK : writer->Write(decoded.data(), static_cast<uint32_t>(decoded.size()));
  if (SUCCEEDED(hr)) hr = writer->Close();
  writer->Release();
  if (FAILED(hr)) return 0;
  std::vector<uint8_t> again;
  Check(ReadAll(stream, kDecodedBytes, again));
  Check(again == decoded);
  Check(doc.accessLocks == 0 && doc.criticalDepth == 0);
  return 0;
}
