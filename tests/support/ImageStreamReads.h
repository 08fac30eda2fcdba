// Reading a stream through the stream layer as the image fuzz targets do: decoded, colours converted.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codecs/filters/ImageFilterTypes.h"
#include "pdf/filters/StreamObjects.h"

namespace qk::pdf::test {

// Reads at most limit decoded bytes, count bytes per call (one byte at a time when count is 1), asking for
// the image information first when info is given. A read that succeeds with nothing or with more than it
// was asked for aborts, so that a fuzzer keeps the input.
inline void ReadImageStream(pdf::PdfObject* stream, uint32_t count, int64_t limit, IUnknown* info) {
  IFilterReader* reader = nullptr;
  if (FAILED(pdf::OpenRewoundStreamReader(stream, &reader,
                                          codecs::kConvertColour | (count == 1 ? pdf::kReadByteAtATime : 0),
                                          pdf::kDecodedBytes)))
    return;
  if (info) reader->GetImageInfo(info, 1);
  std::vector<uint8_t> buffer(count);
  for (int64_t total = 0; total < limit;) {
    uint32_t got = 0;
    if (FAILED(reader->Read(buffer.data(), count, &got))) break;
    if (got == 0 || got > count) std::abort();
    total += got;
  }
  reader->Release();
}

}  // namespace qk::pdf::test
