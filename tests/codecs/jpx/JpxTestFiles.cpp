/*
 * Builds JPEG 2000 test data in two ways and decodes codestreams for comparison. MakeCodestream
 * fills an image from TestSample and runs OpenJPEG's encoder, collecting the output through
 * Append; EmptyCodestream writes the marker segments by hand, with no encoder. The box helpers
 * build on Cat, Be16 and Be32, up to Jp2File, which wraps a finished codestream. DecodeWithLibrary
 * goes the other way, with ReadBytes handing out the codestream from a Source.
 */
#include "JpxTestFiles.h"

#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qk::test {
namespace {

OPJ_SIZE_T Append(void* bytes, OPJ_SIZE_T n, void* user) {
  auto* out = static_cast<Bytes*>(user);
  out->insert(out->end(), static_cast<uint8_t*>(bytes), static_cast<uint8_t*>(bytes) + n);
  return n;
}

struct Source {
  const Bytes* bytes;
  size_t at = 0;
};

OPJ_SIZE_T ReadBytes(void* buffer, OPJ_SIZE_T n, void* user) {
  auto* s = static_cast<Source*>(user);
  // OpenJPEG takes -1 from a read function as the end of the stream.
  if (s->at >= s->bytes->size()) return static_cast<OPJ_SIZE_T>(-1);
  const size_t count = std::min<size_t>(n, s->bytes->size() - s->at);
  std::memcpy(buffer, s->bytes->data() + s->at, count);
  s->at += count;
  return count;
}

}  // namespace

// Takes a bare codestream, not a boxed JP2 file. The caller owns the image returned and frees it
// with opj_image_destroy.
opj_image_t* DecodeWithLibrary(const Bytes& codestream) {
  Source source{&codestream};
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
  opj_stream_t* stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
  opj_stream_set_user_data(stream, &source, nullptr);
  opj_stream_set_user_data_length(stream, codestream.size());
  opj_stream_set_read_function(stream, ReadBytes);
  opj_image_t* image = nullptr;
  const bool ok = opj_setup_decoder(codec, &parameters) && opj_read_header(stream, codec, &image) &&
                  opj_decode(codec, stream, image) && opj_end_decompress(codec, stream);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  // The header read may already have made the image when a later step fails; it is freed here so
  // that a failure gives nullptr.
  if (!ok && image) {
    opj_image_destroy(image);
    image = nullptr;
  }
  return image;
}

int32_t TestSample(uint32_t c, uint32_t x, uint32_t y, const TestComponent& component) {
  const int64_t range = int64_t(1) << component.precision;
  // Two ramps with a checker of 5 x 3 samples on top. For c = 0, x = 10, y = 4 and 8 bits
  // unsigned: 70 + 12 + 256 / 3 = 167; signed, 167 - 128 = 39.
  int64_t v = (int64_t(x) * (7 + 2 * c) + int64_t(y) * (3 + c) + ((x / 5 + y / 3) % 2) * range / 3) % range;
  if (component.isSigned) v -= range / 2;
  return int32_t(v);
}

Bytes MakeCodestream(uint32_t width, uint32_t height, const std::vector<TestComponent>& components, uint32_t tile) {
  TestLayout layout;
  layout.tileWidth = layout.tileHeight = tile;
  return MakeCodestream(width, height, components, layout);
}

Bytes MakeCodestream(uint32_t width, uint32_t height, const std::vector<TestComponent>& components,
                     const TestLayout& layout) {
  const uint32_t x1 = layout.x0 + width, y1 = layout.y0 + height;
  std::vector<opj_image_cmptparm_t> parameters(components.size());
  for (size_t c = 0; c < components.size(); ++c) {
    std::memset(&parameters[c], 0, sizeof parameters[c]);
    const uint32_t dx = components[c].dx, dy = components[c].dy;
    parameters[c].dx = dx;
    parameters[c].dy = dy;
    // A component has samples where the canvas coordinate is a multiple of dx, so both ends round
    // up: x0 = 3, width 5 and dx = 2 give a first sample 2 and w = 4 - 2 = 2, at canvas 4 and 6.
    parameters[c].x0 = (layout.x0 + dx - 1) / dx;
    parameters[c].y0 = (layout.y0 + dy - 1) / dy;
    parameters[c].w = (x1 + dx - 1) / dx - parameters[c].x0;
    parameters[c].h = (y1 + dy - 1) / dy - parameters[c].y0;
    parameters[c].prec = components[c].precision;
    parameters[c].sgnd = components[c].isSigned;
  }
  opj_image_t* image = opj_image_create(uint32_t(components.size()), parameters.data(), OPJ_CLRSPC_UNSPECIFIED);
  if (!image) throw std::runtime_error("test image not made");
  image->x0 = layout.x0;
  image->y0 = layout.y0;
  image->x1 = x1;
  image->y1 = y1;
  const uint32_t tileWidth = layout.tileWidth ? layout.tileWidth : x1 - layout.tileX0;
  const uint32_t tileHeight = layout.tileHeight ? layout.tileHeight : y1 - layout.tileY0;
  const bool tiled = (x1 - layout.tileX0 + tileWidth - 1) / tileWidth > 1 || (y1 - layout.tileY0 + tileHeight - 1) / tileHeight > 1;
  // TestSample, with the layout's bits of seeded noise added, wrapping in the component's range.
  auto sampleAt = [&components, &layout](size_t c, uint32_t x, uint32_t y) {
    const int32_t v = TestSample(uint32_t(c), x, y, components[c]);
    if (layout.noise == 0) return v;
    uint32_t h = x * 0x9E3779B1u ^ (y + 7 * uint32_t(c)) * 0x85EBCA77u;
    // Brings high bits down, since the mask below keeps just the lowest `noise` bits; noise must
    // stay under 32 for that shift. The hash depends on position and component alone, so the noise
    // is the same in every run.
    h ^= h >> 15;
    // Taking low away first makes the remainder work for signed ranges too: with 8 bits signed,
    // 126 plus noise of 5 gives 259 % 256 - 128 = -125.
    const int64_t range = int64_t(1) << components[c].precision, low = components[c].isSigned ? -range / 2 : 0;
    return int32_t((v - low + (h & ((1u << layout.noise) - 1))) % range + low);
  };
  for (size_t c = 0; c < components.size(); ++c) {
    // The encoder takes an image of one tile's samples as they are, but reads the tiles of a tiled one
    // at a row stride of ceil((x1 - x0) / dx), which passes the component's width by one where the
    // image's origin is off the sampling grid.
    const uint32_t stride = tiled ? (width + components[c].dx - 1) / components[c].dx : parameters[c].w;
    // With x0 = 3, width 5 and dx = 2 a tiled image needs a stride of 3 against w = 2. The first
    // buffer came from the library, so the library's own calls free and replace it; the extra
    // column stays zero.
    if (stride != parameters[c].w) {
      opj_image_data_free(image->comps[c].data);
      image->comps[c].data = static_cast<OPJ_INT32*>(opj_image_data_alloc(sizeof(OPJ_INT32) * stride * parameters[c].h));
      std::memset(image->comps[c].data, 0, sizeof(OPJ_INT32) * stride * parameters[c].h);
    }
    for (uint32_t y = 0; y < parameters[c].h; ++y)
      for (uint32_t x = 0; x < parameters[c].w; ++x)
        image->comps[c].data[y * stride + x] = sampleAt(c, x, y);
  }
  opj_cparameters_t coding;
  opj_set_default_encoder_parameters(&coding);
  coding.tcp_numlayers = 1;
  // Rate 0 asks OpenJPEG to keep all coded data, which the reversible wavelet needs for an exact
  // result.
  coding.tcp_rates[0] = 0;
  coding.cp_disto_alloc = 1;
  // Resolution levels as the fewest samples of a component a tile holds across or down allow: the library's
  // encoder codes a tile-component of one sample at an odd place wrongly through the wavelet, and fails
  // on one of no samples unless there is a single resolution.
  uint32_t side = std::min(width, height);
  for (size_t c = 0; c < components.size(); ++c) {
    // 64 bits keep from + tileWidth from wrapping. Each tile is clipped to the image and its
    // samples counted: 65 pixels in tiles of 64 leave a last tile of 1, and side becomes 1.
    for (uint64_t from = layout.tileX0; from < x1; from += tileWidth) {
      const uint64_t a = std::max<uint64_t>(from, layout.x0), b = std::min<uint64_t>(from + tileWidth, x1);
      const uint64_t n = (b + components[c].dx - 1) / components[c].dx - (a + components[c].dx - 1) / components[c].dx;
      side = std::min(side, uint32_t(n));
    }
    for (uint64_t from = layout.tileY0; from < y1; from += tileHeight) {
      const uint64_t a = std::max<uint64_t>(from, layout.y0), b = std::min<uint64_t>(from + tileHeight, y1);
      const uint64_t n = (b + components[c].dy - 1) / components[c].dy - (a + components[c].dy - 1) / components[c].dy;
      side = std::min(side, uint32_t(n));
    }
  }
  // Adds a level while side halved that often still holds a sample: side 5 gives 3, side 8 or more
  // gives 4, side 0 or 1 gives 1.
  int levels = 1;
  while (levels < 4 && (side >> levels) > 0) ++levels;
  if (layout.resolutions) levels = int(layout.resolutions);
  coding.numresolution = levels;
  coding.irreversible = layout.irreversible ? 1 : 0;
  if (layout.codeBlock) coding.cblockw_init = coding.cblockh_init = int(layout.codeBlock);
  if (layout.precinct) {
    coding.csty |= 0x01;
    coding.res_spec = 1;
    coding.prcw_init[0] = coding.prch_init[0] = int(layout.precinct);
  }
  coding.image_offset_x0 = int(layout.x0);
  coding.image_offset_y0 = int(layout.y0);
  if (layout.tileWidth || layout.tileHeight || layout.tileX0 || layout.tileY0) {
    coding.tile_size_on = OPJ_TRUE;
    coding.cp_tx0 = int(layout.tileX0);
    coding.cp_ty0 = int(layout.tileY0);
    coding.cp_tdx = int(tileWidth);
    coding.cp_tdy = int(tileHeight);
  }
  Bytes out;
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
  opj_stream_t* stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE);
  opj_stream_set_user_data(stream, &out, nullptr);
  opj_stream_set_write_function(stream, Append);
  const bool ok = opj_setup_encoder(codec, &coding, image) && opj_start_compress(codec, image, stream) &&
                  opj_encode(codec, stream) && opj_end_compress(codec, stream);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  if (!ok) throw std::runtime_error("test codestream not made");
  return out;
}

Bytes EmptyCodestream(uint32_t width, uint32_t height, uint32_t tile, uint32_t components, uint32_t precision,
                      bool emptyPackets) {
  Bytes siz = Cat({Be16(0), Be32(width), Be32(height), Be32(0), Be32(0), Be32(tile), Be32(tile), Be32(0), Be32(0),
                   Be16(components)});
  for (uint32_t c = 0; c < components; ++c) siz.insert(siz.end(), {uint8_t(precision - 1), 1, 1});
  // One resolution, 64 x 64 code-blocks, reversible; no quantisation, one sub-band.
  const Bytes cod = {0, 0, 0, 1, 0, 0, 4, 4, 0, 1};
  const Bytes qcd = {0x40, 0x40};
  // A segment's length counts its own two bytes but not the marker's: one component makes siz 39
  // bytes and the length 41.
  Bytes out = Cat({{0xFF, 0x4F, 0xFF, 0x51}, Be16(uint32_t(siz.size() + 2)), siz, {0xFF, 0x52},
                   Be16(uint32_t(cod.size() + 2)), cod, {0xFF, 0x5C}, Be16(uint32_t(qcd.size() + 2)), qcd});
  const uint64_t tiles = ((uint64_t(width) + tile - 1) / tile) * ((uint64_t(height) + tile - 1) / tile);
  // An empty packet is one zero byte.
  const uint32_t packets = emptyPackets ? components : 0;
  for (uint64_t t = 0; t < tiles; ++t) {
    // The tile-part's length runs from its first marker: 12 bytes of header, 2 for the marker
    // before the data, then the packets, so 17 with three. The tile index has 16 bits, so numbers
    // repeat past 65536 tiles.
    const Bytes part = Cat({{0xFF, 0x90}, Be16(10), Be16(uint32_t(t)), Be32(14 + packets), {0, 1, 0xFF, 0x93}});
    out.insert(out.end(), part.begin(), part.end());
    out.insert(out.end(), packets, 0);
  }
  return Cat({out, {0xFF, 0xD9}});
}

Bytes Be16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The length counts the box's own 8 byte header: the 7 bytes in Colr make a box of 15. The type is
// a four-letter literal whose terminator is not written.
Bytes Box(const char (&type)[5], const Bytes& contents) {
  return Cat({Be32(uint32_t(contents.size() + 8)), Bytes(type, type + 4), contents});
}

Bytes Colr(uint32_t enumerated, uint8_t approximation) {
  return Box("colr", Cat({{1, 0, approximation}, Be32(enumerated)}));
}

Bytes ColrIcc(uint8_t method, const Bytes& profile, uint8_t approximation) {
  return Box("colr", Cat({{method, 0, approximation}, profile}));
}

// The size must be at least 20, as the space goes into bytes 16 to 19; the rest is a running
// pattern.
Bytes IccProfile(const char (&space)[5], uint32_t size) {
  Bytes profile(size, 0);
  for (uint32_t i = 0; i < size; ++i) profile[i] = uint8_t(i * 13);
  std::memcpy(profile.data() + 16, space, 4);
  return profile;
}

// Writes the dimensions as given, without reading the codestream, so a test can make the two
// disagree. The depth is set to 8 bits whatever the codestream holds.
Bytes Jp2File(uint32_t width, uint32_t height, uint32_t components, const Bytes& headerBoxes, const Bytes& codestream) {
  const Bytes ihdr = Box("ihdr", Cat({Be32(height), Be32(width), Be16(components), {7, 7, 0, 0}}));
  return Cat({Box("jP  ", Be32(0x0D0A870A)), Box("ftyp", Cat({Be32(0x6A703220), Be32(0), Be32(0x6A703220)})),
              Box("jp2h", Cat({ihdr, headerBoxes})), Box("jp2c", codestream)});
}

}  // namespace qk::test
