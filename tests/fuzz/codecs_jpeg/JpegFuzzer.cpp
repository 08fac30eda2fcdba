// Fuzz target: the JPEG decoder on hostile streams. The first byte chooses how the stream is cut into
// chunks, the size of the output buffers, the row converter and a header-only parse; the rest is the
// stream. Every run must end (the codec never spins) and must never write past its output buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codecs/jpeg/JpegCodec.h"
#include "codecs/jpeg/JpegRowConverters.h"
#include "codecs/jpeg/JpegStatus.h"

using namespace qk::codecs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  static const size_t kChunks[] = {0, 1, 2, 7, 64, 4096, 3, 1000};
  static const size_t kOutputs[] = {1 << 16, 1, 13, 4096};
  const size_t chunk = kChunks[mode & 7] ? kChunks[mode & 7] : (size ? size : 1);
  std::vector<uint8_t> out(kOutputs[(mode >> 3) & 3]);
  JpegCodec codec;
  codec.modeMask = (mode & 0x80) ? kJpegParseHeaders : kJpegDecodeAll;
  if (mode & 0x20) codec.SetRowConverter(GetJpegRowConverter(10));
  if (mode & 0x40) codec.SetRowConverter(GetJpegRowConverter(14));
  codec.SetOutput(out.data(), out.size());
  size_t offset = 0;
  bool finished = false;
  uint64_t produced = 0;
  // Calls that do not hand out rows follow the input; a run past this bound is a hang.
  const uint64_t limit = 64 * (size + 1024) + 100000;
  for (uint64_t calls = 0;;) {
    const HRESULT hr = codec.ParseNext();
    if (hr != kJpegNeedOutput && ++calls > limit) std::abort();
    if (codec.BytesWritten() > out.size()) std::abort();
    if (hr == kJpegNeedInput) {
      if (offset < size) {
        const size_t n = size - offset < chunk ? size - offset : chunk;
        codec.Feed(data + offset, static_cast<uint32_t>(n));
        offset += n;
        continue;
      }
      if (finished || codec.Finish() == kJpegEndOfImage) break;
      finished = true;
      continue;
    }
    if (hr == kJpegNeedOutput) {
      produced += codec.BytesWritten();
      if (produced > (1u << 20)) break;  // an owner stops taking rows of an image this large
      codec.SetOutput(out.data(), out.size());
      continue;
    }
    if (hr == kJpegDone || hr == kJpegHeaderReady || hr == kJpegBadHuffmanCode) continue;
    break;
  }
  return 0;
}
