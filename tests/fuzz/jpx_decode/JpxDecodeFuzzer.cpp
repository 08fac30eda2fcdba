// Fuzz target: the JP2 box reader and the JPEG 2000 decoding adapter on hostile files. The first byte
// chooses the three-channel output and the extra queries; the rest is the file. The decoded image
// must be exactly its rows, each holding every channel, and every byte handed out must be readable.
#include <cstddef>
#include <cstdint>

#include "../FuzzInput.h"
#include "codecs/jpx/JpxDecodeContext.h"
#include "codecs/jpx/JpxStatus.h"

using namespace qk::codecs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  JpxDecodeContext context;
  context.SetInput(data, size);
  if (FAILED(context.Analyse())) return 0;
  QK_FUZZ_CHECK(context.Channels() >= 1 && context.Channels() <= JpxDecodeContext::kMaxChannels);
  QK_FUZZ_CHECK(context.Precision() >= 1 && context.Precision() <= 16);
  uint32_t sum = context.NeedsColourAnalysis();
  char text[96];
  if (mode & 2) QK_FUZZ_CHECK(context.Describe(text, (mode >> 2) % sizeof text + 1) < sizeof text);
  for (uint64_t i = 0; i < uint64_t(context.PaletteEntries()) * context.PaletteComponents(); ++i)
    sum += context.PaletteData()[i];
  for (uint32_t i = 0; i < context.IccSize(); ++i) sum += context.IccProfile()[i];
  // The library's own buffers for a huge image would only measure the machine.
  if (uint64_t(context.Width()) * context.Height() * context.Channels() > (uint64_t(1) << 20)) return 0;
  context.SetThreeChannels((mode & 1) && context.Channels() > 3);
  const HRESULT hr = context.Decode();
  if (SUCCEEDED(hr)) {
    QK_FUZZ_CHECK(context.DecodedSize() == uint64_t(context.RowBytes()) * context.Height());
    const uint64_t channels = context.ThreeChannels() ? 3 : context.Channels();
    QK_FUZZ_CHECK(context.RowBytes() == (channels * context.Precision() * context.Width() + 7) / 8);
    for (uint64_t i = 0; i < context.DecodedSize(); ++i) sum += context.DecodedData()[i];
  }
  return sum == 0xFFFFFFFF ? 1 : 0;
}
