#include "codecs/jpx/JpxDecodeContext.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codecs/jpx/JpxStatus.h"
#include "platform/MemoryOs.h"
#include "qkcrt/QKMemory.h"

namespace qk::codecs {
namespace {

OPJ_SIZE_T ReadSource(void* buffer, OPJ_SIZE_T n, void* user) {
  auto* s = static_cast<JpxMemorySource*>(user);
  if (s->position >= s->size) return static_cast<OPJ_SIZE_T>(-1);
  const uint64_t count = std::min<uint64_t>(n, s->size - s->position);
  std::memcpy(buffer, s->data + s->position, count);
  s->position += count;
  return static_cast<OPJ_SIZE_T>(count);
}

OPJ_OFF_T SkipSource(OPJ_OFF_T n, void* user) {
  auto* s = static_cast<JpxMemorySource*>(user);
  const int64_t target = std::clamp<int64_t>(int64_t(s->position) + n, 0, int64_t(s->size));
  const OPJ_OFF_T moved = target - int64_t(s->position);
  s->position = uint64_t(target);
  return moved;
}

OPJ_BOOL SeekSource(OPJ_OFF_T offset, void* user) {
  auto* s = static_cast<JpxMemorySource*>(user);
  if (offset < 0 || uint64_t(offset) > s->size) return OPJ_FALSE;
  s->position = uint64_t(offset);
  return OPJ_TRUE;
}

// The sample of a component (origin `origin`, `count` samples, step `step`) at canvas position `at`.
uint32_t Covering(uint32_t at, uint32_t step, uint32_t origin, uint32_t count) {
  return uint32_t(std::clamp<int64_t>(int64_t(at / step) - origin, 0, int64_t(count) - 1));
}

uint32_t Be16At(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t Be32At(const uint8_t* p) { return (Be16At(p) << 16) | Be16At(p + 2); }

// Whether a tile-part header (SOT) claims more bytes than the codestream has left: the library
// allocates the claimed size before reading. The library finds tile-parts past damaged data too, so
// every SOT counts; entropy-coded data never hold the marker (a 0xFF there is followed by a byte
// below 0x90).
bool IsOverlongTilePart(const uint8_t* data, uint64_t size, uint64_t at) {
  return at + 12 <= size && data[at] == 0xFF && data[at + 1] == 0x90 && Be16At(data + at + 2) == 10 &&
         Be32At(data + at + 6) > size - at;
}

bool HasOverlongTilePart(const uint8_t* data, uint64_t size) {
  for (uint64_t at = 0; at + 12 <= size; ++at)
    if (IsOverlongTilePart(data, size, at)) return true;
  return false;
}

// Whether the SIZ segment's tile grid stays within the 65535 tiles that tile-part headers can
// number, and within what the data can hold: every tile has a tile-part of at least 14 bytes. The
// library sets up every tile of the grid (kilobytes each) before it reads any tile data.
bool TileGridFits(const uint8_t* data, uint64_t size) {
  if (size < 4 + 38 || Be16At(data) != 0xFF4F || Be16At(data + 2) != 0xFF51) return true;  // the library decides
  const uint8_t* siz = data + 6;
  const uint64_t width = Be32At(siz + 2), height = Be32At(siz + 6);
  const uint64_t tileWidth = Be32At(siz + 18), tileHeight = Be32At(siz + 22);
  const uint64_t tileX = Be32At(siz + 26), tileY = Be32At(siz + 30);
  if (tileWidth == 0 || tileHeight == 0 || tileX >= width || tileY >= height) return true;
  const uint64_t across = (width - tileX + tileWidth - 1) / tileWidth;
  const uint64_t down = (height - tileY + tileHeight - 1) / tileHeight;
  return across <= 65535 && down <= 65535 && across * down <= 65535 && across * down * 14 <= size;
}

// What a decode may allocate: the samples the library works in (below), its set-up for the tiles and
// components, and the interleaved output rows. The budget is fixed, so that a header is weighed by what it
// claims and never by how many bytes follow it; 600 dpi A3 pages in four 8-bit channels fit. The output
// covers the whole image grid whatever the components' sampling, so the grid has a bound of its own.
constexpr uint64_t kDecodeBudget = uint64_t(1536) << 20;
constexpr uint64_t kMaxImagePixels = uint64_t(1) << 28;
// The library's set-up, measured on OpenJPEG 2.5: each tile's coding parameters and index whatever its
// components (8.9 KB), the coding parameters of each component in every tile and in the defaults (1084
// bytes each), and the structures of one component of the tile being decoded (resolutions, bands,
// precincts: about 10 KB at six resolutions, 22 KB at 33).
constexpr uint64_t kTileBytes = uint64_t(10) << 10;
constexpr uint64_t kTileComponentBytes = 1152;
constexpr uint64_t kComponentBytes = uint64_t(24) << 10;
// A header over budget is not set up at all past this many tiles, or this many components in all tiles:
// the library prepares every tile of the grid (kilobytes each) and every component's coding parameters
// in each tile before the decode could refuse it.
constexpr uint64_t kTilesOverBudget = 64;
constexpr uint64_t kTileComponentsOverBudget = 4096;

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The most bands of rows an image of one tile is decoded in, and the fewest rows a band has.
constexpr uint32_t kBands = 8;
constexpr uint64_t kLeastBandRows = 255;
// What the library takes for a sample of a band beside the coded data, measured on OpenJPEG 2.5 (12 to 17
// bytes): the band's samples in the tile and in the image, the code-blocks' samples, the wavelet's arrays.
constexpr uint64_t kBandSampleBytes = 16;

// What the library sets up for `components` components in `tiles` tiles.
uint64_t SetUpBytes(uint64_t tiles, uint64_t components) {
  return tiles * kTileBytes + components * ((tiles + 1) * kTileComponentBytes + kComponentBytes);
}

JpxTileGrid TileGridOf(const uint8_t* data, uint64_t size) {
  if (size < 4 + 38 || Be16At(data) != 0xFF4F || Be16At(data + 2) != 0xFF51) return {};
  const uint8_t* siz = data + 6;
  const uint64_t x1 = Be32At(siz + 2), y1 = Be32At(siz + 6);
  const uint64_t tileWidth = Be32At(siz + 18), tileHeight = Be32At(siz + 22);
  const uint64_t tileX = Be32At(siz + 26), tileY = Be32At(siz + 30);
  if (tileWidth == 0 || tileHeight == 0 || tileX >= x1 || tileY >= y1) return {};
  return {CeilDiv(x1 - tileX, tileWidth) * CeilDiv(y1 - tileY, tileHeight), tileWidth, tileHeight};
}

// The wavelet byte of a COD (after Lcod, Scod, SGcod and four bytes of SPcod) or COC segment (after Lcoc,
// Ccoc of one or two bytes, Scoc and four bytes of SPcoc) at `at`; -1 for another marker or a short segment.
int32_t WaveletOf(const uint8_t* data, uint64_t size, uint64_t at, uint32_t components) {
  const uint32_t marker = Be16At(data + at), length = Be16At(data + at + 2);
  const uint64_t place = marker == 0xFF52 ? 13 : marker == 0xFF53 ? (components > 256 ? 11 : 10) : 0;
  if (place == 0 || place >= 2 + uint64_t(length) || at + place >= size) return -1;
  return data[at + place];
}

// Whether every component of every tile is coded with the reversible wavelet, as the main header's and the
// tile-part headers' COD and COC segments say: its integer steps give the same samples whatever area of
// the image is decoded. False for anything not plainly so.
bool IsReversibleThroughout(const uint8_t* data, uint64_t size) {
  if (size < 4 + 38 || Be16At(data) != 0xFF4F || Be16At(data + 2) != 0xFF51) return false;
  const uint32_t components = Be16At(data + 6 + 34);
  bool coded = false;
  // Reads the marker segments from `at` to the marker `end`: where it is, or 0 on anything else.
  auto headerFrom = [&](uint64_t at, uint32_t end) {
    while (at + 4 <= size && Be16At(data + at) != end) {
      const uint32_t marker = Be16At(data + at);
      if (marker < 0xFF00) return uint64_t(0);
      if (marker == 0xFF52 || marker == 0xFF53) {
        const int32_t wavelet = WaveletOf(data, size, at, components);
        if (wavelet != 1) return uint64_t(0);
        coded = coded || marker == 0xFF52;
      }
      at += 2 + uint64_t(Be16At(data + at + 2));
    }
    return at + 4 <= size ? at : uint64_t(0);
  };
  uint64_t at = headerFrom(2, 0xFF90);
  if (at == 0 || !coded) return false;
  // Each tile-part: SOT (12 bytes, its length from its own start, 0: to the end), its header up to SOD.
  while (at + 12 <= size && Be16At(data + at) == 0xFF90) {
    const uint64_t length = Be32At(data + at + 6);
    if (headerFrom(at + 12, 0xFF93) == 0) return false;
    if (length == 0) break;
    if (length < 14) return false;
    at += length;
  }
  return true;
}

// The bytes the library works in for a component of `samples` samples at sampling dx x dy: four a sample
// of the whole component when the image is one tile; else one tile's samples at a time, four bytes in
// the library and at most four in the tile it hands over.
uint64_t WorkingBytes(const JpxTileGrid& grid, uint64_t samples, uint32_t dx, uint32_t dy) {
  if (grid.tiles <= 1) return samples * 4;
  return std::min(samples, (CeilDiv(grid.width, dx) + 1) * (CeilDiv(grid.height, dy) + 1)) * 8;
}

// Whether an image of `pixels` grid pixels, with `working` bytes of samples in the library, `setUp` bytes
// of its set-up and `outputBytes` bytes of output, fits the budget.
bool FitsDecodeBudget(uint64_t pixels, uint64_t working, uint64_t setUp, uint64_t outputBytes) {
  return pixels <= kMaxImagePixels && working <= kDecodeBudget && setUp <= kDecodeBudget &&
         working + setUp + outputBytes <= kDecodeBudget;
}

// The budget test on a codestream's SIZ segment before the library reads it, for grids of more than
// kTilesOverBudget tiles or kTileComponentsOverBudget tile components; true when there is no such
// segment (the library decides).
bool HeaderFitsDecodeBudget(const uint8_t* data, uint64_t size) {
  if (size < 4 + 38 || Be16At(data) != 0xFF4F || Be16At(data + 2) != 0xFF51) return true;
  const uint8_t* siz = data + 6;
  const uint64_t x1 = Be32At(siz + 2), y1 = Be32At(siz + 6), x0 = Be32At(siz + 10), y0 = Be32At(siz + 14);
  const uint32_t components = Be16At(siz + 34);
  if (x1 <= x0 || y1 <= y0) return true;
  const JpxTileGrid grid = TileGridOf(data, size);
  if (grid.tiles <= kTilesOverBudget && grid.tiles * components <= kTileComponentsOverBudget) return true;
  if (size < 4 + 38 + uint64_t(components) * 3) return true;
  if ((x1 - x0) * (y1 - y0) > kMaxImagePixels) return false;
  uint64_t working = 0, output = 0;
  for (uint32_t c = 0; c < components; ++c) {
    const uint8_t* p = siz + 36 + 3 * c;
    const uint32_t dx = p[1], dy = p[2];
    if (dx == 0 || dy == 0) return true;
    const uint64_t samples = (CeilDiv(x1, dx) - CeilDiv(x0, dx)) * (CeilDiv(y1, dy) - CeilDiv(y0, dy));
    working += WorkingBytes(grid, samples, dx, dy);
    output += (x1 - x0) * (y1 - y0) * ((p[0] & 0x7F) >= 8 ? 2 : 1);
  }
  return FitsDecodeBudget((x1 - x0) * (y1 - y0), working, SetUpBytes(grid.tiles, components), output);
}

// The most channels a codestream without a colour space is called RGB with: three colours and an
// opacity, as the encoder writes them.
constexpr uint32_t kMaxRgbChannels = 4;

// Colour-space index of a JP2 space number.
uint32_t IndexOfSpace(int32_t space, uint32_t* biLevelKind) {
  switch (space) {
    case 0: return kJpxIndexed;
    case 15: *biLevelKind = 1; return kJpxIndexed;
    case 1: case 3: case 4: case 9: case 13: case 18: return kJpxYCbCr;
    case 11: case 12: return kJpxCmyk;
    case 14: case 19: return kJpxLab;
    case 16: case 20: case 21: case kJpxSpaceIccRgb: return kJpxRgb;
    case 17: case kJpxSpaceIccLum: return kJpxGray;
    case kJpxSpaceIccAny: return kJpxIcc;
    default: return kJpxNChannel;
  }
}

const char* NameOfSpace(int32_t space) {
  switch (space) {
    case 0: return "bilevel1";
    case 1: return "YCbCr1";
    case 3: return "YCbCr2";
    case 4: return "YCbCr3";
    case 9: return "PhotoYCC";
    case 11: return "CMY";
    case 12: return "CMYK";
    case 13: return "YCCK";
    case 14: return "Lab";
    case 15: return "bilevel2";
    case 16: return "sRGB";
    case 17: return "sLUM";
    case 18: return "YCC";
    case 19: return "Jab";
    case 20: return "esRGB";
    case 21: return "ROMMRGB";
    case 22: return "YPbPr60";
    case 23: return "YPbPr50";
    case 24: return "esYCC";
    case kJpxSpaceIccLum: return "iccLUM";
    case kJpxSpaceIccRgb: return "iccRGB";
    case kJpxSpaceIccAny: return "iccANY";
    case kJpxSpaceVendor: return "vendor";
    default: return "Unknown";
  }
}

}  // namespace

JpxDecodeContext::JpxDecodeContext() = default;

JpxDecodeContext::~JpxDecodeContext() {
  ReleaseKit();
  qk_free(patched_);
  qk_free(icc_);
  qk_free(palette_);
  if (decodedByLibrary_)
    opj_image_data_free(decoded_);
  else
    qk_free(decoded_);
}

void JpxDecodeContext::ReleaseKit() {
  if (image_) opj_image_destroy(image_);
  if (stream_) opj_stream_destroy(stream_);
  if (codec_) opj_destroy_codec(codec_);
  image_ = nullptr;
  stream_ = nullptr;
  codec_ = nullptr;
}

void JpxDecodeContext::SetInput(const uint8_t* bytes, uint64_t size) {
  input_ = bytes;
  inputSize_ = size;
  source_ = JpxMemorySource{bytes, size, 0};
}

HRESULT JpxDecodeContext::Open() {
  if (image_) return S_OK;
  if (!input_ || inputSize_ == 0) return kJpxInvalidStructure;
  isJp2_ = JpxFile::HasSignature(input_, inputSize_);
  uint64_t start = 0, length = inputSize_;
  if (isJp2_) {
    if (FAILED(file_.Parse(input_, inputSize_))) return kJpxInvalidStructure;
    start = file_.CodestreamOffset();
    length = file_.CodestreamLength();
  }
  const uint8_t* codestream = input_ + start;
  if (!TileGridFits(codestream, length)) return kJpxInvalidStructure;
  // Too large is not broken: a caller can tell a big image from a damaged one.
  if (!HeaderFitsDecodeBudget(codestream, length)) return kJpxOutOfMemory;
  grid_ = TileGridOf(codestream, length);
  if (HasOverlongTilePart(codestream, length)) {
    // A cut-off tile-part is read to the end of the data instead (length 0).
    qk_free(patched_);
    patched_ = static_cast<uint8_t*>(qk_malloc(int64_t(length)));
    if (!patched_) return kJpxOutOfMemory;
    std::memcpy(patched_, codestream, length);
    for (uint64_t at = 0; at + 12 <= length; ++at)
      if (IsOverlongTilePart(patched_, length, at)) std::memset(patched_ + at + 6, 0, 4);
    codestream = patched_;
  }
  reversible_ = IsReversibleThroughout(codestream, length);
  source_ = JpxMemorySource{codestream, length, 0};
  messages_.errorSeen = false;

  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  codec_ = opj_create_decompress(OPJ_CODEC_J2K);
  stream_ = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
  if (!codec_ || !stream_) {
    ReleaseKit();
    return kJpxKitError;
  }
  InstallJpxMessageSinks(codec_, JpxMessageUser::kDecoder, &messages_);
  opj_stream_set_user_data(stream_, &source_, nullptr);
  opj_stream_set_user_data_length(stream_, length);
  opj_stream_set_read_function(stream_, ReadSource);
  opj_stream_set_skip_function(stream_, SkipSource);
  opj_stream_set_seek_function(stream_, SeekSource);
  // Damaged or cut-off tile data decode as far as they go.
  if (!opj_setup_decoder(codec_, &parameters) || !opj_decoder_set_strict_mode(codec_, OPJ_FALSE) ||
      !opj_read_header(stream_, codec_, &image_) || !image_) {
    const bool kitError = messages_.errorSeen;
    ReleaseKit();
    return kitError ? kJpxKitError : kJpxInvalidStructure;
  }
  if (image_->numcomps == 0 || image_->x1 <= image_->x0 || image_->y1 <= image_->y0 ||
      (isJp2_ && FAILED(file_.CheckChannels(image_->numcomps)))) {
    ReleaseKit();
    return kJpxInvalidStructure;
  }
  canvas_ = {image_->x0, image_->y0, image_->x1, image_->y1};
  return S_OK;
}

HRESULT JpxDecodeContext::Analyse() {
  if (channels_ != 0) return S_OK;
  if (HRESULT hr = Open(); FAILED(hr)) return hr;
  width_ = canvas_.x1 - canvas_.x0;
  height_ = canvas_.y1 - canvas_.y0;
  const uint32_t channels = image_->numcomps;
  // A codestream names no colour space: more channels than RGB and an opacity are none of the named ones.
  colourSpace_ = channels == 1 ? kJpxGray : channels <= kMaxRgbChannels ? kJpxRgb : kJpxNChannel;
  uint32_t precision = 0;
  for (uint32_t i = 0; i < channels; ++i) precision = std::max<uint32_t>(precision, image_->comps[i].prec);
  precision_ = precision > 8 ? 16 : precision;
  if (!isJp2_) {
    colours_ = channels;
    channels_ = channels;
    return S_OK;
  }

  colours_ = file_.Colours();
  alpha_ = -1;
  premultiplied_ = 0;
  // Opacity: one component (through one palette column) serving every colour; else premultiplied
  // opacity, looked for the same way except that a colour without one only clears what was found.
  for (uint32_t pass = 1; pass <= 2 && colours_ > 0 && alpha_ < 0; ++pass) {
    premultiplied_ = pass == 2;
    int32_t table = -1;
    for (uint32_t i = 0; i < colours_; ++i) {
      const int32_t channel = file_.ChannelOf(i, pass);
      if (channel < 0) {
        alpha_ = -1;
        table = -1;
        if (pass == 1) break;
        continue;
      }
      const JpxChannelSource source = file_.Channel(uint32_t(channel));
      if (i == 0) {
        alpha_ = source.component;
        table = source.paletteColumn;
      } else if (source.component != alpha_ && source.paletteColumn != table) {
        alpha_ = -1;
        break;
      }
    }
  }
  JpxColourSpec spec;
  file_.ColourSpecAt(0, &spec);
  jp2Space_ = file_.SpaceOf(spec);
  biLevelKind_ = 0;
  colourSpace_ = IndexOfSpace(jp2Space_, &biLevelKind_);

  if ((spec.method == 2 || spec.method == 3) && spec.iccSize > 0 && spec.iccSize <= UINT32_MAX) {
    icc_ = static_cast<uint8_t*>(qk_malloc(int64_t(spec.iccSize)));
    if (!icc_) return kJpxOutOfMemory;
    std::memcpy(icc_, input_ + spec.iccOffset, spec.iccSize);
    iccSize_ = uint32_t(spec.iccSize);
  }

  if (file_.HasPalette()) {
    const uint32_t entries = file_.PaletteEntries(), columns = file_.PaletteColumns();
    uint32_t padded = 2;
    while (padded < entries) padded *= 2;
    // Zero-filled: the padding entries are delivered with the palette.
    palette_ = static_cast<uint8_t*>(qk_calloc(int64_t(padded) * columns));
    if (!palette_) {
      qk_free(icc_);
      icc_ = nullptr;
      iccSize_ = 0;
      return kJpxOutOfMemory;
    }
    for (uint32_t k = 0; k < entries; ++k)
      for (uint32_t j = 0; j < columns; ++j) palette_[k * columns + j] = file_.PaletteByte(k, j);
    paletteEntries_ = padded;
    paletteComponents_ = columns;
  }
  channels_ = channels;
  return S_OK;
}

// The codestream components of the output channels in order: the colours, the other components, then
// the opacity. `taken` holds one zero byte per codestream component.
uint32_t JpxDecodeContext::OutputComponents(uint16_t* components, uint8_t* taken) const {
  const uint32_t count = image_->numcomps;
  uint32_t n = 0;
  auto add = [&](uint32_t c) {
    if (int32_t(c) == alpha_ || n == channels_ || c >= count || taken[c]) return;
    taken[c] = 1;
    components[n++] = uint16_t(c);
  };
  for (uint32_t i = 0; i < colours_ && n < channels_; ++i) {
    const int32_t channel = isJp2_ ? file_.ChannelOf(i, 0) : -1;
    add(channel >= 0 ? uint32_t(file_.Channel(uint32_t(channel)).component) : i);
  }
  for (uint32_t c = 0; c < count && n < channels_; ++c) add(c);
  if (alpha_ >= 0 && n < channels_) components[n++] = uint16_t(alpha_);
  return n;
}

HRESULT JpxDecodeContext::Decode() {
  if (HRESULT hr = Analyse(); FAILED(hr)) return hr;
  if (decodeRan_) return kJpxInvalidArgument;
  decodeRan_ = true;
  const uint32_t bits = std::max<uint32_t>(precision_, 8);
  const uint32_t wanted = threeChannels_ ? std::min<uint32_t>(channels_, 3) : channels_;
  const uint64_t rowBytes = (uint64_t(wanted) * bits * width_ + 7) / 8;
  if (rowBytes > 0x7FFFFFFF) return kJpxOutOfMemory;
  const uint64_t size = rowBytes * height_;
  uint64_t working = 0;
  for (uint32_t c = 0; c < image_->numcomps; ++c) {
    const opj_image_comp_t& comp = image_->comps[c];
    if (comp.dx == 0 || comp.dy == 0) return kJpxInvalidStructure;
    const uint64_t samples = (CeilDiv(canvas_.x1, comp.dx) - CeilDiv(canvas_.x0, comp.dx)) *
                             (CeilDiv(canvas_.y1, comp.dy) - CeilDiv(canvas_.y0, comp.dy));
    working += WorkingBytes(grid_, samples, comp.dx, comp.dy);
  }
  // The output order, and a mark per component taken into it.
  auto* order = static_cast<uint8_t*>(qk_calloc(int64_t(image_->numcomps) * 3));
  if (!order) return kJpxOutOfMemory;
  auto* components = reinterpret_cast<uint16_t*>(order);
  uint32_t outputChannels = OutputComponents(components, order + 2 * uint64_t(image_->numcomps));
  outputChannels = std::min(outputChannels, wanted);

  // An image of one tile is decoded whole, which gives the samples of the library's whole decode at its
  // cost, unless bands of rows and the rows apart take less memory and give the same samples (the reversible
  // wavelet). The library decodes the tile into its samples and hands them over as they are, since they
  // cover the image: the rows are written over them when they fit, and take no memory of their own.
  enum class Way { kTiles, kInPlace, kWhole, kBands } way = Way::kTiles;
  uint64_t outputBytes = size;
  int32_t host = -1;
  uint32_t bandRows = 0;
  if (grid_.tiles <= 1) {
    host = InPlaceHost(outputChannels, rowBytes);
    way = host >= 0 ? Way::kInPlace : Way::kWhole;
    if (host >= 0) outputBytes = 0;
    bandRows = reversible_ ? BandRows() : 0;
    uint64_t band = 0;
    for (uint32_t c = 0; c < image_->numcomps && bandRows; ++c) {
      const opj_image_comp_t& comp = image_->comps[c];
      const uint64_t across = CeilDiv(canvas_.x1, comp.dx) - CeilDiv(canvas_.x0, comp.dx);
      band += across * (CeilDiv(bandRows + kLeastBandRows, comp.dy) + 1) * kBandSampleBytes;
    }
    if (bandRows && band + size < working + outputBytes) {
      way = Way::kBands;
      working = band;
      outputBytes = size;
    } else {
      bandRows = 0;
    }
  }
  if (!FitsDecodeBudget(uint64_t(width_) * height_, working, SetUpBytes(grid_.tiles, image_->numcomps),
                        outputBytes)) {
    qk_free(order);
    return kJpxOutOfMemory;
  }
  rowBytes_ = uint32_t(rowBytes);
  decodedSize_ = size;
  if (way != Way::kInPlace) {
    decoded_ = static_cast<uint8_t*>(qk_calloc(int64_t(size)));
    if (!decoded_) {
      qk_free(order);
      rowBytes_ = 0;
      decodedSize_ = 0;
      return kJpxOutOfMemory;
    }
  }

  uint32_t outputPrecision = precision_;
  if (file_.HasPalette()) outputPrecision = image_->comps[0].prec > 8 ? 16 : image_->comps[0].prec;

  messages_.errorSeen = false;
  bool anyData = false;
  HRESULT hr;
  switch (way) {
    case Way::kInPlace:
      hr = DecodeInPlace(uint32_t(host), outputChannels, components, outputPrecision, &anyData);
      break;
    case Way::kWhole:
    case Way::kBands:
      hr = DecodeBands(bandRows, outputChannels, components, outputPrecision, &anyData);
      break;
    default:
      hr = DecodeTiles(outputChannels, components, outputPrecision, &anyData);
      break;
  }
  qk_free(order);
  if (hr == kJpxOutOfMemory) return hr;
  const bool decoded = SUCCEEDED(hr);
  if (!decoded && !anyData) return kJpxKitError;
  if (outputPrecision < 8) PackRows(outputChannels);
  return decoded ? kJpxDone : kJpxPartialImage;
}

namespace {

// The library packs one component's samples after another's: a 16-bit component after an 8-bit one
// of an odd count is not aligned.
template <class T>
int64_t SampleAt(const void* data, uint64_t at) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(data) + at * sizeof(T), sizeof(T));
  return v;
}

// A sample of `bytes` bytes at index `at`, signed or not as the component is (4 bytes: always signed).
int64_t PlaneSample(const void* data, uint32_t bytes, bool isSigned, uint64_t at) {
  switch (bytes) {
    case 1: return isSigned ? SampleAt<int8_t>(data, at) : SampleAt<uint8_t>(data, at);
    case 2: return isSigned ? SampleAt<int16_t>(data, at) : SampleAt<uint16_t>(data, at);
    default: return SampleAt<int32_t>(data, at);
  }
}

// How a component's samples become output values: offset to unsigned, kept within the component's range,
// scaled to the output precision.
struct SampleScale {
  SampleScale() = default;
  SampleScale(const opj_image_comp_t& comp, uint32_t outputPrecision)
      : offset(comp.sgnd ? int64_t(1) << (comp.prec - 1) : 0),
        most((int64_t(1) << comp.prec) - 1),
        shiftUp(outputPrecision > comp.prec ? outputPrecision - comp.prec : 0),
        shiftDown(comp.prec > outputPrecision ? comp.prec - outputPrecision : 0),
        top((1u << outputPrecision) - 1) {}
  uint32_t operator()(int64_t sample) const {
    const int64_t v = std::clamp<int64_t>(sample + offset, 0, most);
    return std::min<uint32_t>(uint32_t(v << shiftUp >> shiftDown), top);
  }
  int64_t offset = 0, most = 0;
  uint32_t shiftUp = 0, shiftDown = 0, top = 0;
};

}  // namespace

// A component sampled dx x dy gives pixel (x, y) its sample (x / dx, y / dy), and the pixels left of its
// first column or above its first row (an image origin off its sampling grid) the first column's or
// row's: the region whose samples hold the first column or row writes them, and each sample writes its
// pixels also where they lie past the region, so the pixels are the same however the image is split
// into tiles or bands.
JpxDecodeContext::Plane JpxDecodeContext::PlaneOf(const opj_image_comp_t& comp, const Rect& region) const {
  Plane plane;
  plane.x0 = uint32_t(CeilDiv(region.x0, comp.dx));
  plane.y0 = uint32_t(CeilDiv(region.y0, comp.dy));
  plane.w = uint32_t(CeilDiv(region.x1, comp.dx)) - plane.x0;
  plane.h = uint32_t(CeilDiv(region.y1, comp.dy)) - plane.y0;
  plane.fromX = plane.x0 == CeilDiv(canvas_.x0, comp.dx) ? canvas_.x0 : plane.x0 * comp.dx;
  plane.fromY = plane.y0 == CeilDiv(canvas_.y0, comp.dy) ? canvas_.y0 : plane.y0 * comp.dy;
  plane.toX = uint32_t(std::min<uint64_t>(canvas_.x1, uint64_t(plane.x0 + plane.w) * comp.dx));
  plane.toY = uint32_t(std::min<uint64_t>(canvas_.y1, uint64_t(plane.y0 + plane.h) * comp.dy));
  return plane;
}

void JpxDecodeContext::WritePlane(uint32_t channel, uint32_t outputChannels, const opj_image_comp_t& comp,
                                  const Plane& plane, uint32_t outputPrecision) {
  if (!plane.data || plane.w == 0 || plane.h == 0 || comp.dx == 0 || comp.dy == 0) return;
  const bool wide = precision_ > 8;
  const SampleScale scale(comp, outputPrecision);
  for (uint32_t cy = plane.fromY; cy < plane.toY; ++cy) {
    // The component's sample covering the image pixel: replicated when sampled more coarsely.
    const uint64_t line = uint64_t(Covering(cy, comp.dy, plane.y0, plane.h)) * plane.w;
    uint8_t* out = decoded_ + uint64_t(cy - canvas_.y0) * rowBytes_;
    for (uint32_t cx = plane.fromX; cx < plane.toX; ++cx) {
      // A component of one sample a pixel holds one for each pixel the plane writes.
      const uint32_t sx = comp.dx == 1 ? cx - plane.x0 : Covering(cx, comp.dx, plane.x0, plane.w);
      const uint32_t value = scale(PlaneSample(plane.data, plane.sampleBytes, comp.sgnd, line + sx));
      const uint64_t at = uint64_t(cx - canvas_.x0) * outputChannels + channel;
      if (wide) {
        out[2 * at] = uint8_t(value >> 8);
        out[2 * at + 1] = uint8_t(value);
      } else {
        out[at] = uint8_t(value);
      }
    }
  }
}

HRESULT JpxDecodeContext::DecodeTiles(uint32_t outputChannels, const uint16_t* components, uint32_t outputPrecision,
                                      bool* anyData) {
  const uint32_t count = image_->numcomps;
  // Each component's place in the tile's samples, which the library lays out one component after the other.
  auto* offsets = static_cast<uint64_t*>(qk_malloc(int64_t(count) * int64_t(sizeof(uint64_t))));
  if (!offsets) return kJpxOutOfMemory;
  uint8_t* tile = nullptr;
  uint64_t capacity = 0;
  HRESULT hr = S_OK;
  for (;;) {
    OPJ_UINT32 index = 0, size = 0, tileComponents = 0;
    OPJ_INT32 tx0 = 0, ty0 = 0, tx1 = 0, ty1 = 0;
    OPJ_BOOL goOn = OPJ_FALSE;
    if (!opj_read_tile_header(codec_, stream_, &index, &size, &tx0, &ty0, &tx1, &ty1, &tileComponents, &goOn)) {
      hr = kJpxKitError;
      break;
    }
    if (!goOn) break;
    if (size > capacity) {
      qk_free(tile);
      tile = static_cast<uint8_t*>(qk_malloc(int64_t(size)));
      capacity = tile ? size : 0;
      if (!tile) {
        hr = kJpxOutOfMemory;
        break;
      }
    }
    if (!opj_decode_tile_data(codec_, index, tile, size, stream_)) {
      hr = kJpxKitError;
      break;
    }
    // The library lays the tile's components out one after the other.
    uint64_t at = 0;
    for (uint32_t c = 0; c < count; ++c) {
      const opj_image_comp_t& comp = image_->comps[c];
      const uint32_t bytes = comp.prec <= 8 ? 1 : comp.prec <= 16 ? 2 : 4;
      const uint64_t w = CeilDiv(uint32_t(tx1), comp.dx) - CeilDiv(uint32_t(tx0), comp.dx);
      const uint64_t h = CeilDiv(uint32_t(ty1), comp.dy) - CeilDiv(uint32_t(ty0), comp.dy);
      offsets[c] = at;
      at += w * h * bytes;
    }
    if (at > size) {
      hr = kJpxKitError;
      break;
    }
    const Rect region = {uint32_t(tx0), uint32_t(ty0), uint32_t(tx1), uint32_t(ty1)};
    for (uint32_t k = 0; k < outputChannels; ++k) {
      const opj_image_comp_t& comp = image_->comps[components[k]];
      Plane plane = PlaneOf(comp, region);
      plane.data = tile + offsets[components[k]];
      plane.sampleBytes = comp.prec <= 8 ? 1 : comp.prec <= 16 ? 2 : 4;
      WritePlane(k, outputChannels, comp, plane, outputPrecision);
    }
    *anyData = true;
  }
  qk_free(tile);
  qk_free(offsets);
  if (SUCCEEDED(hr) && !opj_end_decompress(codec_, stream_)) hr = kJpxKitError;
  return hr;
}

// Bands between multiples of a number of rows, a multiple of 1024 (which the code-blocks' rows at every
// resolution divide) chosen so that there are at most kBands of them, each at least kLeastBandRows rows so
// that it holds a row of every component (sampled at most every 255 rows), which the library asks for: a
// short first or last band joins its neighbour. The library decodes again the code-blocks a band's edge
// cuts, and reads the tile's packets for each band. No band is then longer than `rows` and kLeastBandRows
// more. An image of up to one band and twice kLeastBandRows rows more is decoded whole, as is one past the
// library's signed coordinates.
uint32_t JpxDecodeContext::BandRows() const {
  const uint64_t height = canvas_.y1 - canvas_.y0;
  if (canvas_.x1 > INT32_MAX || canvas_.y1 > INT32_MAX) return 0;
  uint64_t rows = std::max<uint64_t>(1, CeilDiv(CeilDiv(height, kBands), 1024)) * 1024;
  // The multiples of `rows` inside the image make one band more than they are (fewer once short ones join).
  while ((canvas_.y1 - 1) / rows - canvas_.y0 / rows + 1 > kBands) rows += 1024;
  return height <= rows + 2 * kLeastBandRows ? 0 : uint32_t(rows);
}

bool JpxDecodeContext::WriteRegion(const Rect& region, uint32_t outputChannels, const uint16_t* components,
                                   uint32_t outputPrecision, bool* anyData) {
  bool whole = true;
  for (uint32_t k = 0; k < outputChannels; ++k) {
    const opj_image_comp_t& comp = image_->comps[components[k]];
    Plane plane = PlaneOf(comp, region);
    if (!comp.data) continue;
    if (comp.x0 != plane.x0 || comp.y0 != plane.y0 || comp.w != plane.w || comp.h != plane.h) {
      whole = false;
      continue;
    }
    plane.data = comp.data;
    WritePlane(k, outputChannels, comp, plane, outputPrecision);
    *anyData = true;
  }
  return whole;
}

// The library's samples of the whole image take four bytes each, and the output rows of more than four bytes
// a pixel cannot go over them. The rows are written top-down, every channel of a row at once, and each
// component's samples above the line the next row needs go back to the system in steps of kDiscardStep
// bytes of address space: the samples that remain and the rows written then weigh about what the library's
// samples did, whatever the order of the channels.
constexpr uintptr_t kDiscardStep = uintptr_t(1) << 20;

bool JpxDecodeContext::WriteRowsDown(uint32_t outputChannels, const uint16_t* components, uint32_t outputPrecision,
                                     bool* anyData) {
  for (uint32_t k = 0; k < outputChannels; ++k) {
    const opj_image_comp_t& comp = image_->comps[components[k]];
    const Plane plane = PlaneOf(comp, canvas_);
    if (!comp.data || comp.x0 != plane.x0 || comp.y0 != plane.y0 || comp.w != plane.w || comp.h != plane.h)
      return WriteRegion(canvas_, outputChannels, components, outputPrecision, anyData);
  }
  for (uint32_t cy = canvas_.y0; cy < canvas_.y1; ++cy) {
    for (uint32_t k = 0; k < outputChannels; ++k) {
      const opj_image_comp_t& comp = image_->comps[components[k]];
      Plane plane = PlaneOf(comp, canvas_);
      plane.data = comp.data;
      plane.fromY = cy;
      plane.toY = cy + 1;
      WritePlane(k, outputChannels, comp, plane, outputPrecision);
    }
    // A channel's samples before the line of the next row are done with; a component two channels share
    // is done with for both, as both have written this row.
    for (uint32_t k = 0; k < outputChannels; ++k) {
      const opj_image_comp_t& comp = image_->comps[components[k]];
      const Plane plane = PlaneOf(comp, canvas_);
      auto lineAddress = [&](uint32_t y) {
        const uint64_t line = y < canvas_.y1 ? Covering(y, comp.dy, plane.y0, plane.h) : plane.h;
        return reinterpret_cast<uintptr_t>(comp.data) + line * plane.w * sizeof(OPJ_INT32);
      };
      const uintptr_t base = reinterpret_cast<uintptr_t>(comp.data);
      const uintptr_t from = std::max(base, lineAddress(cy) & ~(kDiscardStep - 1));
      const uintptr_t to = std::max(base, lineAddress(cy + 1) & ~(kDiscardStep - 1));
      if (to > from) platform::MemDiscardPages(reinterpret_cast<void*>(from), to - from);
    }
  }
  *anyData = true;
  return true;
}

HRESULT JpxDecodeContext::DecodeBands(uint32_t bandRows, uint32_t outputChannels, const uint16_t* components,
                                      uint32_t outputPrecision, bool* anyData) {
  const bool whole = bandRows == 0;
  bool decoded = true;
  for (uint32_t y = canvas_.y0; y < canvas_.y1 && decoded;) {
    uint64_t end = canvas_.y1;
    if (!whole) {
      end = (y / bandRows + 1) * uint64_t(bandRows);
      if (end - y < kLeastBandRows) end += bandRows;
      if (end + kLeastBandRows > canvas_.y1) end = canvas_.y1;
    }
    const Rect band = {canvas_.x0, y, canvas_.x1, uint32_t(end)};
    // The library takes an area in signed coordinates (BandRows bands only images within them).
    decoded = (whole || opj_set_decode_area(codec_, image_, int32_t(band.x0), int32_t(band.y0), int32_t(band.x1),
                                            int32_t(band.y1))) &&
              opj_decode(codec_, stream_, image_);
    // A band the library could not finish is kept as far as it has samples.
    const bool written = whole ? WriteRowsDown(outputChannels, components, outputPrecision, anyData)
                               : WriteRegion(band, outputChannels, components, outputPrecision, anyData);
    if (!written) decoded = false;
    for (uint32_t c = 0; c < image_->numcomps; ++c) {
      opj_image_data_free(image_->comps[c].data);
      image_->comps[c].data = nullptr;
    }
    y = band.y1;
  }
  decoded = decoded && opj_end_decompress(codec_, stream_);
  return decoded ? S_OK : kJpxKitError;
}

// The rows fit over a component's samples when it has one sample a pixel (four bytes, in the rows' order)
// and a pixel's output takes at most four bytes: each pixel is written where its own sample and those
// before it lay, after all its channels are read.
int32_t JpxDecodeContext::InPlaceHost(uint32_t outputChannels, uint64_t rowBytes) const {
  const uint64_t bytes = precision_ > 8 ? 2 : 1;
  if (outputChannels * bytes > 4 || outputChannels * bytes * width_ != rowBytes) return -1;
  for (uint32_t c = 0; c < image_->numcomps; ++c)
    if (image_->comps[c].dx == 1 && image_->comps[c].dy == 1) return int32_t(c);
  return -1;
}

HRESULT JpxDecodeContext::DecodeInPlace(uint32_t host, uint32_t outputChannels, const uint16_t* components,
                                        uint32_t outputPrecision, bool* anyData) {
  bool decoded = opj_decode(codec_, stream_, image_);
  auto covers = [this](const opj_image_comp_t& comp, const Plane& plane) {
    return comp.data && comp.x0 == plane.x0 && comp.y0 == plane.y0 && comp.w == plane.w && comp.h == plane.h;
  };
  constexpr uint32_t kMost = 4;
  Plane planes[kMost];
  bool inPlace = outputChannels <= kMost && covers(image_->comps[host], PlaneOf(image_->comps[host], canvas_));
  for (uint32_t k = 0; k < outputChannels && inPlace; ++k) {
    const opj_image_comp_t& comp = image_->comps[components[k]];
    planes[k] = PlaneOf(comp, canvas_);
    planes[k].data = comp.data;
    inPlace = covers(comp, planes[k]);
  }
  if (inPlace) {
    auto* out = reinterpret_cast<uint8_t*>(image_->comps[host].data);
    const bool wide = precision_ > 8;
    SampleScale scales[kMost];
    for (uint32_t k = 0; k < outputChannels; ++k) scales[k] = SampleScale(image_->comps[components[k]], outputPrecision);
    const uint32_t width = canvas_.x1 - canvas_.x0;
    for (uint32_t cy = canvas_.y0; cy < canvas_.y1; ++cy) {
      const int32_t* lines[kMost];
      uint32_t steps[kMost];
      for (uint32_t k = 0; k < outputChannels; ++k) {
        const Plane& plane = planes[k];
        const uint32_t dy = image_->comps[components[k]].dy;
        lines[k] = static_cast<const int32_t*>(plane.data) + uint64_t(Covering(cy, dy, plane.y0, plane.h)) * plane.w;
        steps[k] = image_->comps[components[k]].dx;
      }
      uint8_t* row = out + uint64_t(cy - canvas_.y0) * rowBytes_;
      for (uint32_t x = 0; x < width; ++x) {
        uint32_t values[kMost];
        for (uint32_t k = 0; k < outputChannels; ++k) {
          const uint32_t sx = steps[k] == 1 ? x : Covering(canvas_.x0 + x, steps[k], planes[k].x0, planes[k].w);
          values[k] = scales[k](lines[k][sx]);
        }
        uint8_t* pixel = row + uint64_t(x) * outputChannels * (wide ? 2 : 1);
        for (uint32_t k = 0; k < outputChannels; ++k) {
          if (wide) {
            pixel[2 * k] = uint8_t(values[k] >> 8);
            pixel[2 * k + 1] = uint8_t(values[k]);
          } else {
            pixel[k] = uint8_t(values[k]);
          }
        }
      }
    }
    decoded_ = out;
    decodedByLibrary_ = true;
    image_->comps[host].data = nullptr;
    *anyData = true;
  } else {
    // Rows of their own, written as far as the library has samples.
    decoded_ = static_cast<uint8_t*>(qk_calloc(int64_t(decodedSize_)));
    if (!decoded_) decoded = false;
    if (decoded_ && !WriteRegion(canvas_, outputChannels, components, outputPrecision, anyData)) decoded = false;
  }
  for (uint32_t c = 0; c < image_->numcomps; ++c) {
    opj_image_data_free(image_->comps[c].data);
    image_->comps[c].data = nullptr;
  }
  if (!decoded_) {
    rowBytes_ = 0;
    decodedSize_ = 0;
    return kJpxOutOfMemory;
  }
  decoded = decoded && opj_end_decompress(codec_, stream_);
  return decoded ? S_OK : kJpxKitError;
}

void JpxDecodeContext::PackRows(uint32_t outputChannels) {
  const uint32_t p = precision_ == 0 ? 1 : precision_;
  const uint64_t samples = uint64_t(outputChannels) * width_;
  const uint32_t packed = uint32_t((p * samples + 7) / 8);
  for (uint32_t y = 0; y < height_; ++y) {
    const uint8_t* in = decoded_ + uint64_t(y) * rowBytes_;
    uint8_t* out = decoded_ + uint64_t(y) * packed;
    // Written behind the reading position: the packed row is never longer than the byte row.
    uint32_t accumulator = 0, filled = 0;
    uint64_t written = 0;
    for (uint64_t i = 0; i < samples; ++i) {
      accumulator = (accumulator << p) | (in[i] & ((1u << p) - 1));
      filled += p;
      if (filled >= 8) {
        filled -= 8;
        out[written++] = uint8_t(accumulator >> filled);
      }
    }
    if (filled) out[written++] = uint8_t(accumulator << (8 - filled));
  }
  const uint64_t size = uint64_t(packed) * height_;
  std::memset(decoded_ + size, 0, decodedSize_ - size);
  rowBytes_ = packed;
  decodedSize_ = size;
}

uint32_t JpxDecodeContext::NeedsColourAnalysis() const {
  if (!isJp2_ || !image_ || file_.ColourSpecCount() == 0) return 0;
  uint32_t n = 0, k = 0;
  bool remembered = false;
  JpxColourSpec spec, kept;
  for (uint32_t i = 0; file_.ColourSpecAt(i, &spec); ++i) {
    ++n;
    if (spec.approximation == 1) ++k;
    if (k == 1) {
      kept = spec;
      remembered = true;
    }
  }
  if (n < 2) return 0;
  if (k < 2 && remembered && kept.method >= 1 && kept.method <= 3) return 0;
  return 1;
}

uint32_t JpxDecodeContext::Describe(char* buffer, uint32_t capacity) {
  if (!buffer || capacity == 0) return 0;
  buffer[0] = 0;
  if (FAILED(Analyse())) return 0;
  int n;
  if (isJp2_) {
    n = std::snprintf(buffer, capacity, "JP2: nChannels: %d; bpc: %d; nColors: %d; CS: %d [%s]; Alpha: %d",
                      int(channels_), int(precision_), int(colours_), int(jp2Space_), NameOfSpace(jp2Space_),
                      int(alpha_));
  } else {
    n = std::snprintf(buffer, capacity, "JPX: nChannels: %d; bpc: %d", int(channels_), int(precision_));
  }
  if (n < 0) return 0;
  return std::min<uint32_t>(uint32_t(n), capacity - 1);
}

}  // namespace qk::codecs
