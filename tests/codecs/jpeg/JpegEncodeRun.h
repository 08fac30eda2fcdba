// Drives both JPEG encoders over a whole image the way a writer does (rows in chunks of a chosen size,
// output buffers of a chosen size emptied whenever they fill), and the helpers their tests share:
// smooth images, Annex K tables at a quality, a look at the marker segments of a stream, PSNR.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/jpeg/JpegEncoder.h"
#include "codecs/jpeg/JpegFrameEncoder.h"
#include "codecs/jpeg/JpegSegments.h"
#include "codecs/jpeg/JpegStatus.h"
#include "codecs/jpeg/JpegTables.h"
#include "qkcrt/QKMemory.h"

namespace qk::test::jpeg {

// Gentle gradients and low-frequency waves with a little noise: what photographs look like to a DCT.
inline std::vector<uint8_t> MakeSmoothImage(int width, int height, int components, int seed = 1) {
  std::vector<uint8_t> image(static_cast<size_t>(width) * height * components);
  uint32_t state = static_cast<uint32_t>(seed) * 2654435761u;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < components; ++c) {
        state = state * 1664525u + 1013904223u;
        const double v = 128 + 60 * std::sin((x + 13 * c) / (9.0 + 3 * c)) * std::cos((y - 7 * c) / 14.0) +
                         30.0 * (x - y) / (width + height) + static_cast<int>((state >> 24) % 5) - 2;
        image[(static_cast<size_t>(y) * width + x) * components + c] =
            static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return image;
}

inline double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

// Annex K's table (0 luminance, 1 chrominance) scaled for a quality the way libjpeg scales it,
// limited to baseline values, in zigzag order.
inline std::vector<uint8_t> ScaledAnnexK(int table, int quality) {
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  const uint8_t* base = codecs::GetJpegTables().defaultQuant[table] + 1;
  std::vector<uint8_t> out(64);
  for (int z = 0; z < 64; ++z) {
    long v = (long{base[z]} * scale + 50) / 100;
    out[z] = static_cast<uint8_t>(v < 1 ? 1 : v > 255 ? 255 : v);
  }
  return out;
}

struct MarkerSegment {
  uint8_t marker;
  std::vector<uint8_t> payload;  // after the length field
};

// The marker segments from SOI up to and including the first SOS.
inline std::vector<MarkerSegment> HeaderSegments(const std::vector<uint8_t>& jpeg) {
  std::vector<MarkerSegment> out;
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const uint8_t m = jpeg[i + 1];
    const size_t length = size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
    if (length < 2 || i + 2 + length > jpeg.size()) break;
    out.push_back({m, std::vector<uint8_t>(jpeg.begin() + static_cast<ptrdiff_t>(i + 4),
                                           jpeg.begin() + static_cast<ptrdiff_t>(i + 2 + length))});
    i += 2 + length;
    if (m == codecs::kSos) break;
  }
  return out;
}

struct EncodeResult {
  HRESULT status = 0;  // the last status: kJpegEndOfImage / kJpegDone when the stream is whole
  std::vector<uint8_t> bytes;
  uint64_t steps = 0;
};

// Room for the collected stream up front, so that the collecting (a vector grown piece by piece, each
// growth a copy into fresh memory) costs little beside the encoding that benchmarks time.
inline size_t ExpectedStreamSize(uint32_t width, uint32_t height, int components) {
  return size_t{width} * height * static_cast<size_t>(components) / 8 + 4096;
}

// Where a run collects its stream: `collect` emptied (its memory kept), or the result's bytes with
// room for the expected size.
inline std::vector<uint8_t>& CollectInto(std::vector<uint8_t>* collect, EncodeResult* r, uint32_t width,
                                         uint32_t height, int components) {
  if (collect) {
    collect->clear();
    return *collect;
  }
  r->bytes.reserve(ExpectedStreamSize(width, height, components));
  return r->bytes;
}

struct LibjpegRun {
  int quality = 75;
  int components = 3;
  uint8_t sampling = 0;
  int adobe = -1;  // the transform byte of an APP14 marker, -1 for none
  size_t inputChunk = 0;  // 0: whole rows
  size_t outputChunk = 8192;
  // When given, the stream is collected here (emptied first, its memory kept) rather than in the result:
  // a benchmark's passes then write to memory that earlier passes have touched already.
  std::vector<uint8_t>* collect = nullptr;
};

// Through codecs::JpegEncoder; status 0x8000FFFF when it could not be made.
inline EncodeResult EncodeWithLibjpeg(const uint8_t* pixels, uint32_t width, uint32_t height, const LibjpegRun& run) {
  using namespace codecs;
  EncodeResult r;
  JpegEncoder* e = JpegEncoder::Create();
  if (!e) {
    r.status = static_cast<HRESULT>(0x8000FFFF);
    return r;
  }
  std::vector<uint8_t> out(run.outputChunk);
  std::vector<uint8_t>& bytes = CollectInto(run.collect, &r, width, height, run.components);
  e->SetOutputBuffer(out.data(), out.size(), 0);
  e->SetSize(width, height);
  r.status = e->SetParameters(run.quality, run.components, 0, 0, run.sampling);
  if (run.adobe >= 0) e->SetAdobeTransform(static_cast<uint32_t>(run.adobe));
  const size_t total = size_t{width} * height * static_cast<size_t>(run.components);
  const size_t chunk = run.inputChunk ? run.inputChunk : size_t{width} * static_cast<size_t>(run.components);
  size_t offset = 0;
  while (r.status >= 0) {
    ++r.steps;
    r.status = e->EncodeStep();
    if (r.status == kJpegNeedInput && offset < total) {
      const size_t n = total - offset < chunk ? total - offset : chunk;
      e->SetInput(pixels + offset, n);
      offset += n;
    } else if (r.status == kJpegNeedOutput) {
      bytes.insert(bytes.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(e->GetOutputUsed()));
      e->SetOutputBuffer(out.data(), out.size(), 0);
    } else {
      break;
    }
  }
  bytes.insert(bytes.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(e->GetOutputUsed()));
  JpegEncoder::Destroy(e);
  return r;
}

struct OwnRun {
  int quality = 75;
  int components = 3;
  int h = 2, v = 2;  // of component 0; the others 1 x 1
  size_t inputChunk = 0;
  uint32_t outputChunk = 8192;
  std::vector<uint8_t>* collect = nullptr;  // as in LibjpegRun
};

// Through the codec's own encoding direction: SOI, DQT (Annex K at the quality), SOF0, DHT (the
// standard tables), one interleaved SOS, the scan, EOI; every segment and the scan written through
// the segment writer into output buffers of the chosen size.
inline EncodeResult EncodeWithOwn(const uint8_t* pixels, uint32_t width, uint32_t height, const OwnRun& run) {
  using namespace codecs;
  EncodeResult r;
  const uint32_t n = static_cast<uint32_t>(run.components);
  const auto fail = [&r](HRESULT hr) {
    r.status = hr;
    return r;
  };
  // Every object the stream is made of, made and filled before the first byte is written.
  JpegSegment soi(kSoi, 0), eoi(kEoi, 0);
  JpegQuantTableSegment dqt(kDqt, 0);
  JpegFrameHeader sof(kSof0, 0);
  JpegHuffmanTableSegment dht(kDht, 0);
  JpegScanHeader sos(kSos, 0);
  for (int t = 0; t < (n > 1 ? 2 : 1); ++t) {
    auto* record = static_cast<uint8_t*>(qk_malloc(65));
    if (!record) return fail(kJpegOutOfMemory);
    if (!dqt.tables.Add(record)) {
      qk_free(record);
      return fail(kJpegOutOfMemory);
    }
    record[0] = static_cast<uint8_t>(t);
    const std::vector<uint8_t> q = ScaledAnnexK(t, run.quality);
    std::memcpy(record + 1, q.data(), 64);
    dqt.complete = dqt.tables.count;
  }
  const JpegTables& t = GetJpegTables();
  for (int i : n > 1 ? std::vector<int>{0, 2, 1, 3} : std::vector<int>{0, 2}) {
    if (!dht.tables.Add(const_cast<uint8_t*>(t.standardHuffman[i]))) return fail(kJpegOutOfMemory);
  }
  dht.complete = dht.tables.count;
  sof.precision = 8;
  sof.width = static_cast<uint16_t>(width);
  sof.height = static_cast<uint16_t>(height);
  sof.componentCount = static_cast<uint8_t>(n);
  sof.components = static_cast<JpegFrameComponent*>(qk_malloc(3 * n));
  sos.componentCount = static_cast<uint8_t>(n);
  sos.selectors = static_cast<JpegScanSelector*>(qk_malloc(2 * n));
  if (!sof.components || !sos.selectors) return fail(kJpegOutOfMemory);
  for (uint32_t c = 0; c < n; ++c) {
    const uint8_t hv = c == 0 ? static_cast<uint8_t>(run.h << 4 | run.v) : 0x11;
    // Luminance tables for Y (and K), chrominance for the colour differences.
    const uint8_t table = c == 0 || c == 3 ? 0 : 1;
    sof.components[c] = {static_cast<uint8_t>(c + 1), hv, table};
    sos.selectors[c] = {static_cast<uint8_t>(c + 1), static_cast<uint8_t>(table << 4 | table)};
  }
  sos.ss = 0;
  sos.se = 63;
  sos.ahal = 0;

  JpegSegmentWriter writer;
  std::vector<uint8_t>& bytes = CollectInto(run.collect, &r, width, height, run.components);
  std::vector<uint8_t> out(run.outputChunk);
  writer.SetOutput(out.data(), run.outputChunk);
  const auto drain = [&] {
    bytes.insert(bytes.end(), out.begin(), out.begin() + writer.Used());
    writer.SetOutput(out.data(), run.outputChunk);
  };
  // Writes a segment whole, draining the output whenever it fills.
  const auto write = [&](JpegSegment& s) {
    HRESULT hr;
    while ((hr = s.Write(&writer)) == kJpegNeedOutput) drain();
    return hr;
  };
  JpegFrameEncoder encoder;
  encoder.SetWriter(&writer);
  for (JpegSegment* s : {&soi, static_cast<JpegSegment*>(&dqt), static_cast<JpegSegment*>(&sof),
                         static_cast<JpegSegment*>(&dht), static_cast<JpegSegment*>(&sos)}) {
    HRESULT hr = write(*s);
    if (hr != kJpegDone) return fail(hr);
    if ((hr = encoder.TakeSegment(s)) != kJpegDone) return fail(hr);
  }
  const size_t total = size_t{width} * height * n;
  const size_t chunk = run.inputChunk ? run.inputChunk : size_t{width} * n;
  size_t offset = 0;
  for (;;) {
    ++r.steps;
    const HRESULT hr = encoder.EncodeScan();
    if (hr == kJpegNeedInput && offset < total) {
      const size_t k = total - offset < chunk ? total - offset : chunk;
      encoder.SetSource(pixels + offset, k);
      offset += k;
    } else if (hr == kJpegNeedOutput) {
      drain();
    } else if (hr == kJpegDone) {
      break;
    } else {
      return fail(hr);
    }
  }
  const HRESULT hr = write(eoi);
  if (hr != kJpegDone) return fail(hr);
  while (writer.Used() || writer.Waiting()) drain();
  r.status = kJpegDone;
  return r;
}

}  // namespace qk::test::jpeg
