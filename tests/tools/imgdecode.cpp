// imgdecode: decodes an image file with the system's own codec and writes it as a Netpbm file, for
// the tests and for anyone checking the decoder on their own files.
//
//   imgdecode jpeg [--raw] IN OUT
//   imgdecode jpx IN OUT
//   imgdecode jbig2 [--globals GLOBALS] IN OUT
//
// One component gives PGM, three PPM, four PAM (TUPLTYPE CMYK). Without --raw, YCbCr is converted to
// RGB and YCCK to CMYK as the stream's Adobe marker says (no marker: three components are YCbCr).
// JPEG 2000 (a raw codestream or a JP2-family file): PGM or PPM for one or three channels, PAM for
// others, with the decoded precision's maximum (indexed images give their indices).
// JBIG2: a file, or with --globals the embedded form (segments without a file header) with its
// globals stream; every page is written, one PBM after the other.
#include <cstdio>
#include <cstring>
#include <vector>

#include "codecs/jbig2/Jbig2Codec.h"
#include "codecs/jpeg/JpegCodec.h"
#include "codecs/jpeg/JpegRowConverters.h"
#include "codecs/jpeg/JpegStatus.h"
#include "codecs/jpx/JpxDecodeContext.h"

namespace {

using namespace qk::codecs;

bool ReadFile(const char* path, std::vector<uint8_t>* out) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->insert(out->end(), buffer, buffer + n);
  std::fclose(f);
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: imgdecode jpeg [--raw] IN OUT\n       imgdecode jpx IN OUT\n"
               "       imgdecode jbig2 [--globals GLOBALS] IN OUT\n");
  return 2;
}

int DecodeJpx(const char* in, const char* outPath) {
  std::vector<uint8_t> input;
  if (!ReadFile(in, &input)) {
    std::fprintf(stderr, "imgdecode: cannot read %s\n", in);
    return 1;
  }
  JpxDecodeContext context;
  context.SetInput(input.data(), input.size());
  const HRESULT hr = context.Decode();
  if (FAILED(hr)) {
    std::fprintf(stderr, "imgdecode: decoding failed (0x%08X)\n", static_cast<unsigned>(hr));
    return 1;
  }
  const uint32_t w = context.Width(), h = context.Height(), n = context.Channels(), p = context.Precision();
  const uint32_t maxval = p == 16 ? 65535 : (1u << p) - 1;
  std::FILE* f = std::fopen(outPath, "wb");
  if (!f) {
    std::fprintf(stderr, "imgdecode: cannot write %s\n", outPath);
    return 1;
  }
  if (n == 1 || n == 3) {
    std::fprintf(f, "P%c\n%u %u\n%u\n", n == 1 ? '5' : '6', w, h, maxval);
  } else {
    std::fprintf(f, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL %u\nTUPLTYPE %s\nENDHDR\n", w, h, n, maxval,
                 n == 2 ? "GRAYSCALE_ALPHA" : n == 4 ? "RGB_ALPHA" : "UNKNOWN");
  }
  // Written from the decoder's rows, with no copy of the image beside them.
  bool ok = true;
  if (p >= 8) {
    ok = std::fwrite(context.DecodedData(), 1, context.DecodedSize(), f) == context.DecodedSize();
  } else {
    // Packed rows: one byte per sample in the file.
    std::vector<uint8_t> samples(static_cast<size_t>(w) * n);
    for (uint32_t y = 0; y < h && ok; ++y) {
      const uint8_t* row = context.DecodedData() + static_cast<size_t>(y) * context.RowBytes();
      for (uint64_t i = 0; i < samples.size(); ++i) {
        const uint64_t bit = i * p;
        const uint32_t word = (uint32_t(row[bit / 8]) << 8) | (bit / 8 + 1 < context.RowBytes() ? row[bit / 8 + 1] : 0);
        samples[i] = uint8_t((word >> (16 - bit % 8 - p)) & maxval);
      }
      ok = std::fwrite(samples.data(), 1, samples.size(), f) == samples.size();
    }
  }
  return std::fclose(f) == 0 && ok ? 0 : 1;
}

int DecodeJbig2(int argc, char** argv) {
  int arg = 2;
  const char* globalsPath = nullptr;
  if (arg < argc && std::strcmp(argv[arg], "--globals") == 0 && arg + 1 < argc) {
    globalsPath = argv[arg + 1];
    arg += 2;
  }
  if (argc - arg != 2) return Usage();
  std::vector<uint8_t> input, globals;
  if (!ReadFile(argv[arg], &input) || (globalsPath && !ReadFile(globalsPath, &globals))) {
    std::fprintf(stderr, "imgdecode: cannot read the input\n");
    return 1;
  }
  Jbig2Codec globalsCodec, codec;
  const uint32_t options = globalsPath ? kJbig2EmbeddedSegments : 0;
  if (globalsPath) {
    globalsCodec.CreateDecoder(kJbig2EmbeddedSegments, nullptr, 0, 0, nullptr);
    globalsCodec.AddData(globals.data(), static_cast<uint32_t>(globals.size()));
  }
  codec.CreateDecoder(options, globalsPath ? &globalsCodec : nullptr, 0, 0, nullptr);
  if (codec.AddData(input.data(), static_cast<uint32_t>(input.size())) < 0) {
    std::fprintf(stderr, "imgdecode: not a JBIG2 file\n");
    return 1;
  }
  if (codec.CollectPages() < 0) {
    std::fprintf(stderr, "imgdecode: a page lacks usable page information\n");
    return 1;
  }
  std::FILE* f = std::fopen(argv[arg + 1], "wb");
  if (!f) return 1;
  int32_t pages = codec.GetPageCount();
  int status = pages > 0 ? 0 : 1;
  for (int32_t i = 0; i < pages; ++i) {
    if (codec.ComposePage(static_cast<uint32_t>(i)) != 0 || !codec.GetPageBitmap(static_cast<uint32_t>(i))) {
      std::fprintf(stderr, "imgdecode: page %d cannot be composed\n", i + 1);
      status = 1;
      continue;
    }
    const MonoBitmap& b = *codec.GetPageBitmap(static_cast<uint32_t>(i));
    std::fprintf(f, "P4\n%u %u\n", b.width, b.height);
    const uint32_t rowBytes = (b.width + 7) / 8;
    std::vector<uint8_t> row(rowBytes);
    for (uint32_t y = 0; y < b.height; ++y) {
      std::memcpy(row.data(), b.pixels + size_t{y} * b.stride, rowBytes);
      if (b.width % 8) row[rowBytes - 1] &= static_cast<uint8_t>(0xFF00 >> (b.width % 8));
      std::fwrite(row.data(), 1, rowBytes, f);
    }
  }
  std::fclose(f);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "jpx") == 0) return DecodeJpx(argv[2], argv[3]);
  if (argc >= 4 && std::strcmp(argv[1], "jbig2") == 0) return DecodeJbig2(argc, argv);
  if (argc < 4 || std::strcmp(argv[1], "jpeg") != 0) return Usage();
  int arg = 2;
  bool raw = false;
  if (std::strcmp(argv[arg], "--raw") == 0) {
    raw = true;
    ++arg;
  }
  if (argc - arg != 2) return Usage();
  std::vector<uint8_t> input;
  if (!ReadFile(argv[arg], &input)) {
    std::fprintf(stderr, "imgdecode: cannot read %s\n", argv[arg]);
    return 1;
  }

  JpegCodec codec;
  codec.modeMask = kJpegDecodeAll;
  std::vector<uint8_t> pixels, out(1 << 16);
  codec.SetOutput(out.data(), out.size());
  codec.Feed(input.data(), static_cast<uint32_t>(input.size()));
  bool finished = false, converterChosen = false;
  HRESULT hr;
  for (;;) {
    hr = codec.ParseNext();
    if (!converterChosen && (codec.FrameFlags() & kJpegFrameTaken) && (hr == kJpegHeaderReady || hr == kJpegDone)) {
      // Chosen once the frame and any Adobe marker before the first scan are known.
      converterChosen = hr == kJpegHeaderReady;
      // Refused as the DCT filter refuses them: the decoder would hand out garbage.
      if (codec.FrameFlags() & kJpegUnsupportedFrames) {
        std::fprintf(stderr, "imgdecode: unsupported frame (flags 0x%X)\n", static_cast<unsigned>(codec.FrameFlags()));
        return 1;
      }
      const bool transform = codec.HasAdobe() ? codec.AdobeTransform() != 0 : codec.Components() == 3;
      int kind = -1;
      if (!raw && transform && codec.Components() == 3) kind = 10;
      if (!raw && codec.HasAdobe() && codec.AdobeTransform() == 2 && codec.Components() == 4) kind = 14;
      codec.SetRowConverter(kind >= 0 ? GetJpegRowConverter(kind) : nullptr);
    }
    if (hr == kJpegDone || hr == kJpegHeaderReady || hr == kJpegBadHuffmanCode) continue;
    if (hr == kJpegNeedOutput) {
      pixels.insert(pixels.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(codec.BytesWritten()));
      codec.SetOutput(out.data(), out.size());
      continue;
    }
    if (hr == kJpegNeedInput && !finished) {
      finished = true;
      if (codec.Finish() == kJpegEndOfImage) break;
      continue;
    }
    break;
  }
  pixels.insert(pixels.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(codec.BytesWritten()));
  if (hr < 0 || codec.Width() == 0) {
    std::fprintf(stderr, "imgdecode: decoding failed (0x%08X)\n", static_cast<unsigned>(hr));
    return 1;
  }
  const uint32_t w = codec.Width(), h = codec.Height(), n = codec.Components();
  pixels.resize(static_cast<size_t>(w) * h * n, 0);  // rows that never arrived stay black
  std::FILE* f = std::fopen(argv[arg + 1], "wb");
  if (!f) {
    std::fprintf(stderr, "imgdecode: cannot write %s\n", argv[arg + 1]);
    return 1;
  }
  if (n == 1 || n == 3) {
    std::fprintf(f, "P%c\n%u %u\n255\n", n == 1 ? '5' : '6', w, h);
  } else {
    std::fprintf(f, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", w, h, n,
                 n == 4 ? "CMYK" : "UNKNOWN");
  }
  const bool ok = std::fwrite(pixels.data(), 1, pixels.size(), f) == pixels.size();
  return std::fclose(f) == 0 && ok ? 0 : 1;
}
