#include "FilterFuzzTargets.h"

#include <algorithm>
#include <cstdlib>

#include "../MemoryStages.h"

namespace qk::pdf::fuzz {
namespace {

using namespace qk::pdf::testing;

constexpr uint64_t kOutputLimit = 4u << 20;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Reads to the end, the limit or a failure; checks the read contract on the way.
Bytes Drain(IFilterReader* reader, uint32_t chunk) {
  Bytes out;
  std::vector<uint8_t> buffer(chunk);
  while (out.size() < kOutputLimit) {
    uint32_t got = 0;
    const HRESULT hr = reader->Read(buffer.data(), chunk, &got);
    if (FAILED(hr)) {
      Check(got == 0);
      uint32_t again = 0;
      if (hr == kFilterEndOfData) Check(reader->Read(buffer.data(), chunk, &again) == kFilterEndOfData);
      break;
    }
    Check(got > 0 && got <= chunk);
    out.insert(out.end(), buffer.begin(), buffer.begin() + got);
  }
  return out;
}

}  // namespace

int FuzzDecoder(uint32_t filterAtom, const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  const uint32_t chunk = 1u << (((options >> 1) & 7) * 2);  // 1 to 16384 bytes
  PdfObjectPtr params(IntDict({{PdfAtoms::EarlyChange, (options & 16) ? 0 : 1}}));
  Ref<IFilterReader> reader = MakeDecoder(filterAtom);
  Ref<MemorySource> source(com::QKCreate<MemorySource>(Bytes(data + 1, data + size)));
  if (FAILED(reader->Init(source.get(), params.Get(), nullptr, options & kReadByteAtATime))) return 0;
  if (FAILED(reader->Reset())) return 0;
  const Bytes first = Drain(reader.get(), chunk);
  // A second pass after Reset decodes the same bytes. How much is handed out before a failure or the
  // output limit may depend on the piece size, so the shorter pass must be a prefix of the longer.
  Check(SUCCEEDED(reader->Reset()));
  const Bytes second = Drain(reader.get(), 4096);
  const size_t common = std::min(first.size(), second.size());
  Check(std::equal(first.begin(), first.begin() + common, second.begin()));
  return 0;
}

int FuzzPredictor(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int32_t predictor = data[0] % 20;
  const int32_t colors = data[1] % 40;
  const int32_t bpc = data[2] % 20;
  const int32_t columns = data[3] * 37 % 5000;
  PdfObjectPtr params(IntDict({{PdfAtoms::Predictor, predictor},
                               {PdfAtoms::Colors, colors},
                               {PdfAtoms::BitsPerComponent, bpc},
                               {PdfAtoms::Columns, columns}}));
  Decoded d = Decode(PdfAtoms::FlateDecode, Bytes(data + 4, data + size), params.Get(), 0, 1000, kOutputLimit);
  if (d.bytes.empty()) return 0;
  // Whole decoded rows encode and decode back to themselves when the writer takes the parameters.
  Ref<IFilterWriter> writer = MakeEncoder(PdfAtoms::FlateDecode);
  Ref<MemorySink> sink(com::QKCreate<MemorySink>());
  if (FAILED(writer->Init(sink.get(), params.Get(), nullptr, 0))) return 0;
  Check(SUCCEEDED(writer->Write(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()))));
  Check(SUCCEEDED(writer->Close()));
  Decoded back = Decode(PdfAtoms::FlateDecode, sink->bytes, params.Get(), 0, 4096, kOutputLimit);
  Check(back.bytes.size() <= d.bytes.size());
  // The bits that pad a predicted row to whole bytes hold no sample, so a round trip need not keep them.
  if (predictor == 2 || predictor >= 10) {
    const uint64_t rowBits = uint64_t(colors) * uint64_t(bpc) * uint64_t(columns);
    const uint64_t rowBytes = (rowBits + 7) / 8;
    const unsigned padBits = unsigned(rowBytes * 8 - rowBits);
    if (rowBytes > 0 && padBits > 0) {
      const uint8_t keep = uint8_t(0xFF << padBits);
      for (uint64_t end = rowBytes; end <= back.bytes.size(); end += rowBytes) {
        back.bytes[end - 1] &= keep;
        d.bytes[end - 1] &= keep;
      }
    }
  }
  Check(std::equal(back.bytes.begin(), back.bytes.end(), d.bytes.begin()));
  return 0;
}

}  // namespace qk::pdf::fuzz
