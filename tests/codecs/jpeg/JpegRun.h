// Drives a JpegCodec over a whole stream the way an image reader does: chunks of a chosen size, an
// output buffer of a chosen size that is emptied whenever it fills, warnings passed over.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "codecs/jpeg/JpegCodec.h"
#include "codecs/jpeg/JpegRowConverters.h"
#include "codecs/jpeg/JpegStatus.h"

namespace qk::test::jpeg {

struct RunResult {
  HRESULT status = 0;  // the last status: kJpegEndOfImage when the image ended
  uint32_t width = 0, height = 0, components = 0, bits = 0, flags = 0;
  bool adobe = false;
  int transform = 0;
  uint32_t xResolution = 0, yResolution = 0;
  uint32_t warnings = 0;
  uint32_t outOfMemory = 0;
  uint64_t calls = 0;
  std::vector<uint8_t> pixels;
};

struct RunOptions {
  size_t chunk = 0;  // 0: the whole stream in one chunk
  size_t outputChunk = 1 << 16;
  int converterKind = -1;  // -1: none
  codecs::JpegCodec* codec = nullptr;
  uint64_t maxOutput = UINT64_MAX;  // the owner stops taking rows after this many bytes
  std::function<void()> onOutOfMemory;  // when set, called on kJpegOutOfMemory and the run goes on
};

inline RunResult RunCodec(const uint8_t* data, size_t size, const RunOptions& options) {
  using namespace codecs;
  RunResult r;
  JpegCodec own;
  JpegCodec& codec = options.codec ? *options.codec : own;
  const size_t chunk = options.chunk, outputChunk = options.outputChunk;
  const int converterKind = options.converterKind;
  codec.Reset();
  codec.modeMask = kJpegDecodeAll;
  codec.SetRowConverter(converterKind >= 0 ? GetJpegRowConverter(converterKind) : nullptr);
  std::vector<uint8_t> out(outputChunk ? outputChunk : 1);
  codec.SetOutput(out.data(), out.size());
  size_t offset = 0;
  bool finished = false;
  const size_t step = chunk ? chunk : (size ? size : 1);
  // Every call makes progress or asks for something the loop then supplies, so this bound only
  // catches a codec that spins.
  const uint64_t limit = 64 * (size + 1024) + 100000;
  for (;;) {
    if (++r.calls > limit) {
      r.status = static_cast<HRESULT>(0x8000FFFF);
      break;
    }
    const HRESULT hr = codec.ParseNext();
    r.status = hr;
    if (hr == kJpegNeedInput) {
      if (offset < size) {
        const size_t n = size - offset < step ? size - offset : step;
        codec.Feed(data + offset, static_cast<uint32_t>(n));
        offset += n;
        continue;
      }
      if (finished) break;
      finished = true;
      const HRESULT f = codec.Finish();
      if (f == kJpegEndOfImage) {
        r.status = f;
        break;
      }
      continue;
    }
    if (hr == kJpegNeedOutput) {
      r.pixels.insert(r.pixels.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(codec.BytesWritten()));
      codec.SetOutput(out.data(), out.size());
      if (r.pixels.size() >= options.maxOutput) break;
      continue;
    }
    if (hr == kJpegOutOfMemory && options.onOutOfMemory) {
      ++r.outOfMemory;
      options.onOutOfMemory();
      continue;
    }
    if (hr == kJpegBadHuffmanCode) {
      ++r.warnings;
      continue;
    }
    if (hr == kJpegDone || hr == kJpegHeaderReady) continue;
    break;  // the end of the image, or a failure
  }
  if (r.status != kJpegNeedOutput)
    r.pixels.insert(r.pixels.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(codec.BytesWritten()));
  r.width = codec.Width();
  r.height = codec.Height();
  r.components = codec.Components();
  r.bits = codec.BitsPerComponent();
  r.flags = codec.FrameFlags();
  r.adobe = codec.HasAdobe();
  r.transform = codec.AdobeTransform();
  r.xResolution = codec.XResolution();
  r.yResolution = codec.YResolution();
  return r;
}

inline RunResult RunCodec(const uint8_t* data, size_t size, size_t chunk = 0, size_t outputChunk = 1 << 16,
                          int converterKind = -1) {
  RunOptions options;
  options.chunk = chunk;
  options.outputChunk = outputChunk;
  options.converterKind = converterKind;
  return RunCodec(data, size, options);
}

inline RunResult RunCodec(const std::vector<uint8_t>& data, size_t chunk = 0, size_t outputChunk = 1 << 16,
                          int converterKind = -1) {
  return RunCodec(data.data(), data.size(), chunk, outputChunk, converterKind);
}

}  // namespace qk::test::jpeg
