// Test images for the JPEG 2000 adapters: codestreams made with the codestream library directly (any
// precision, sampling and component count) and JP2 files boxed by hand around them.
#pragma once

#include <openjpeg.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qk::test {

using Bytes = std::vector<uint8_t>;

struct TestComponent {
  uint32_t precision = 8;
  bool isSigned = false;
  uint32_t dx = 1, dy = 1;
};

// Where an image lies on the canvas and how it is tiled: the image's origin, a tile's size (0: one tile
// across or down) and the tile grid's origin (at or before the image's); and how it is coded: with the
// irreversible wavelet instead of the reversible one, in code-blocks of a side other than the library's 64,
// in precincts of that side at the highest resolution (halved at each lower one) instead of one a band; and
// `noise` bits of seeded noise added to each sample (wrapping in its range), which TestSample leaves out.
struct TestLayout {
  uint32_t x0 = 0, y0 = 0;
  uint32_t tileWidth = 0, tileHeight = 0;
  uint32_t tileX0 = 0, tileY0 = 0;
  bool irreversible = false;
  uint32_t codeBlock = 0, precinct = 0;
  uint32_t noise = 0;
  uint32_t resolutions = 0;  // 0: as many as the smallest tile-component allows, up to 4
};

// The library's own decode of a whole codestream, with every component's samples (nullptr when it fails).
opj_image_t* DecodeWithLibrary(const Bytes& codestream);

// A reversible codestream of `width` x `height` whose component c holds `Sample(c, x, y)` at its own
// sampling (see TestSample), in one tile or in tiles of `tile` x `tile`.
Bytes MakeCodestream(uint32_t width, uint32_t height, const std::vector<TestComponent>& components, uint32_t tile = 0);
// The same laid out on the canvas and coded as `layout` says; x and y count the component's samples from its first.
Bytes MakeCodestream(uint32_t width, uint32_t height, const std::vector<TestComponent>& components,
                     const TestLayout& layout);
// A codestream that claims `width` x `height` pixels in tiles of `tile` x `tile`, with `components`
// components of `precision` bits, in a few bytes: its tile-parts hold no coded data (it decodes as zeros
// in one tile), or with `emptyPackets` an empty packet for each component, so that every tile decodes.
Bytes EmptyCodestream(uint32_t width, uint32_t height, uint32_t tile, uint32_t components, uint32_t precision = 8,
                      bool emptyPackets = false);
// The sample that MakeCodestream puts at (x, y) of component c, within the component's range.
int32_t TestSample(uint32_t c, uint32_t x, uint32_t y, const TestComponent& component);

Bytes Box(const char (&type)[5], const Bytes& contents);
Bytes Be16(uint32_t v);
Bytes Be32(uint32_t v);
Bytes Cat(std::initializer_list<Bytes> parts);
Bytes Colr(uint32_t enumerated, uint8_t approximation = 0);
Bytes ColrIcc(uint8_t method, const Bytes& profile, uint8_t approximation = 0);
// A profile header of `size` bytes naming `space` ("RGB ", "GRAY", ...) as its data colour space.
Bytes IccProfile(const char (&space)[5], uint32_t size);

// Signature, file type and a header box of the image header plus `headerBoxes`, then the codestream.
Bytes Jp2File(uint32_t width, uint32_t height, uint32_t components, const Bytes& headerBoxes, const Bytes& codestream);

}  // namespace qk::test
