// Decodes any input as a JBIG2 file and, with its first byte odd, as an embedded stream whose first
// half is the globals; every page is composed under the page limit the image filter sets for an image
// without a declared size, so the target allows no more than a PDF file can ask for.
#include <cstddef>
#include <cstdint>

#include "codecs/jbig2/Jbig2Codec.h"

using qk::codecs::Jbig2Codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const uint32_t n = static_cast<uint32_t>(size);
  Jbig2Codec globals, codec;
  if (n && (data[0] & 1) && data[0] != 0x97) {
    const uint32_t half = (n - 1) / 2;
    globals.CreateDecoder(qk::codecs::kJbig2EmbeddedSegments, nullptr, 0, 0, nullptr);
    globals.AddData(data + 1, half);
    codec.CreateDecoder(qk::codecs::kJbig2EmbeddedSegments, &globals, 0, 0, nullptr);
    codec.AddData(data + 1 + half, n - 1 - half);
  } else {
    codec.CreateDecoder(0, nullptr, 0, 0, nullptr);
    codec.AddData(data, n);
  }
  codec.CollectPages();
  codec.SetPageLimit(qk::codecs::Jbig2PageLimit(0, 0));
  const int32_t pages = codec.GetPageCount();
  // The image filter decodes one page; each page here is dropped once composed, so one is held at a time.
  for (int32_t i = 0; i < pages && i < 8; ++i) {
    codec.ComposePage(static_cast<uint32_t>(i));
    qk::codecs::MonoBitmapOwner done(codec.TakePageBitmap(static_cast<uint32_t>(i)));
  }
  return 0;
}
