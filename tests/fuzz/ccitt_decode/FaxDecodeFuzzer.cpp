// The fax decoder over any data: the first bytes choose the coding and the width, the rest is the
// stream, fed in pieces whose size the input also chooses. Every step must make progress and keep
// its positions inside the buffers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../FuzzInput.h"
#include "codecs/ccitt/FaxCodec.h"

using namespace qk::codecs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t modes[] = {kFaxTwoD, kFaxGroup3, kFaxGroup3 | kFaxTwoD, kFaxGroup3 | kFaxEndOfLine,
                            kFaxGroup3 | kFaxTwoD | kFaxEndOfLine, kFaxTwoD | kFaxAlign8,
                            kFaxGroup3 | kFaxAlign16 | kFaxEndOfLine, kFaxTwoD | kFaxRowMode};
  FaxCodec codec;
  codec.mode = modes[data[0] & 7] | kFaxNoEolYet | ((data[0] & 8) ? kFaxBlackIs1 : 0) |
               ((data[0] & 16) ? kFaxRowPad8 : kFaxRowPad32);
  uint32_t columns = 1 + ((uint32_t{data[1]} << 8 | data[2]) % 3000);
  uint32_t chunk = 1 + data[3] % 64;
  data += 4;
  size -= 4;
  if (codec.SetSize(columns, 0) != kFaxOk || codec.ResetDecoder() != kFaxOk) return 0;
  std::vector<uint8_t> out(1 + (columns + 31) / 8 * 3);
  size_t fed = 0;
  codec.in.SetInput(data, 0);
  codec.out.Set(out.data(), static_cast<uint32_t>(out.size()));
  // Each step consumes input or fills output; a row costs at least one bit.
  size_t budget = size * 8 * 4 + 64;
  for (size_t steps = 0; steps < budget; ++steps) {
    int step = codec.DecodeStep();
    QK_FUZZ_CHECK(step >= 0 && step <= 3);
    QK_FUZZ_CHECK(codec.in.bytePos <= codec.in.size && codec.out.bytePos <= codec.out.size);
    if (step == kFaxEndOfData) return 0;
    if (step == kFaxOutputFull || step == kFaxRowDone) {
      if (codec.out.bytePos >= codec.out.size) codec.out.Set(out.data(), static_cast<uint32_t>(out.size()));
      continue;
    }
    if (fed >= size) return 0;
    uint32_t take = static_cast<uint32_t>(size - fed < chunk ? size - fed : chunk);
    codec.in.SetInput(data + fed, take);
    fed += take;
  }
  QK_FUZZ_CHECK(!"the decoder made no progress");
  return 0;
}
