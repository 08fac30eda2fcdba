// Decodes a JPEG 2000 image held in memory, a JP2-family file or a raw codestream, into interleaved
// rows, and works out what an image reader reports about it: size, channels, precision, colour
// space, alpha, palette, profile. The boxes are read here (JpxBoxes.h); the codestream library sees
// the codestream alone.
//
// Output samples: 8 bits, or 16 bits (most significant byte first) when a component is deeper than
// 8 bits, scaled to the output precision; below 8 bits the samples are packed densely, the first in
// the most significant bits, each row starting on a byte. Signed components are offset to unsigned.
// Indexed images deliver their indices. Components sampled more coarsely than the image are
// replicated up to its size. Every component is delivered, as one channel of each pixel.
#pragma once

#include <cstdint>

#include "codecs/jpx/JpxBoxes.h"
#include "codecs/jpx/JpxMessages.h"
#include "platform/ComStatus.h"

namespace qk::codecs {

// Colour-space indices.
enum JpxColourSpace : uint32_t {
  kJpxNChannel = 0,
  kJpxIndexed = 1,
  kJpxGray = 2,
  kJpxRgb = 3,
  kJpxYCbCr = 4,
  kJpxCmyk = 5,
  kJpxLab = 6,
  kJpxIcc = 7,
};

// A codestream's tile grid as its SIZ segment gives it: the tile count and a tile's size (one tile of
// 0 x 0 without a usable segment: the library decides).
struct JpxTileGrid {
  uint64_t tiles = 1, width = 0, height = 0;
};

// The coded bytes as the codestream library reads them.
struct JpxMemorySource {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t position = 0;
};

class JpxDecodeContext {
 public:
  // A codestream's most components (its SIZ segment's limit); memory bounds the image, not the count.
  static constexpr uint32_t kMaxChannels = 16384;

  JpxDecodeContext();
  ~JpxDecodeContext();
  JpxDecodeContext(const JpxDecodeContext&) = delete;
  JpxDecodeContext& operator=(const JpxDecodeContext&) = delete;

  // The coded data stay the caller's and must outlive the context.
  void SetInput(const uint8_t* bytes, uint64_t size);
  // Reads the boxes and the codestream's main header: S_OK, kJpxInvalidStructure, kJpxKitError or
  // kJpxOutOfMemory (also for a header that claims more than a decode may take).
  HRESULT Open();
  // Opens, then works out the image's properties; S_OK or the open failure.
  HRESULT Analyse();
  // kJpxDone, kJpxPartialImage (the rows decoded before an error are kept), or a failure:
  // kJpxOutOfMemory for an image over the decode budget.
  HRESULT Decode();
  // 1 when the colour specifications call for closer analysis than the first one gives.
  uint32_t NeedsColourAnalysis() const;
  // A one-line description, truncated to `capacity` (which includes the terminator); the
  // characters written.
  uint32_t Describe(char* buffer, uint32_t capacity);

  // Asks the decode for the first three colour channels alone.
  void SetThreeChannels(bool on) { threeChannels_ = on; }
  bool ThreeChannels() const { return threeChannels_; }

  bool IsJp2() const { return isJp2_; }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  uint32_t Precision() const { return precision_; }
  uint32_t Channels() const { return channels_; }
  uint32_t Colours() const { return colours_; }
  int32_t AlphaComponent() const { return alpha_; }
  uint32_t Premultiplied() const { return premultiplied_; }
  uint32_t BiLevelKind() const { return biLevelKind_; }
  uint32_t ColourSpaceIndex() const { return colourSpace_; }
  // The space number of the first colour specification (JP2 only; -1 when unknown).
  int32_t Jp2Space() const { return jp2Space_; }
  uint32_t PaletteEntries() const { return paletteEntries_; }
  uint32_t PaletteComponents() const { return paletteComponents_; }
  const uint8_t* PaletteData() const { return palette_; }
  const uint8_t* IccProfile() const { return icc_; }
  uint32_t IccSize() const { return iccSize_; }
  const uint8_t* DecodedData() const { return decoded_; }
  uint64_t DecodedSize() const { return decodedSize_; }
  uint32_t RowBytes() const { return rowBytes_; }

 private:
  // A rectangle of the canvas, [x0, x1) x [y0, y1).
  struct Rect {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  };
  void ReleaseKit();
  uint32_t OutputComponents(uint16_t* components, uint8_t* taken) const;
  // The samples of one component over a rectangle of the canvas, as the library hands them out.
  struct Plane {
    const void* data = nullptr;
    uint32_t sampleBytes = 4;        // 1, 2 or 4, signed as the component is (4: always signed)
    uint32_t x0 = 0, y0 = 0;         // the first sample's place in the component's grid
    uint32_t w = 0, h = 0;           // samples across and down
    uint32_t fromX = 0, toX = 0;     // the canvas columns the samples give [fromX, toX)
    uint32_t fromY = 0, toY = 0;     // and rows
  };
  // The samples of a component that lie in `region` and the pixels they give (see the .cpp).
  Plane PlaneOf(const opj_image_comp_t& comp, const Rect& region) const;
  void WritePlane(uint32_t channel, uint32_t outputChannels, const opj_image_comp_t& comp, const Plane& plane,
                  uint32_t outputPrecision);
  // Decodes tile by tile into the output: the library holds one tile's samples at a time.
  // S_OK, kJpxKitError (the tiles before the error are kept) or kJpxOutOfMemory.
  HRESULT DecodeTiles(uint32_t outputChannels, const uint16_t* components, uint32_t outputPrecision, bool* anyData);
  // Decodes an image of one tile in bands of `bandRows` canvas rows (0: whole) into the output: the library
  // holds one band's samples at a time. S_OK or kJpxKitError (the bands before the error are kept).
  HRESULT DecodeBands(uint32_t bandRows, uint32_t outputChannels, const uint16_t* components,
                      uint32_t outputPrecision, bool* anyData);
  // Decodes an image of one tile whole and writes the rows over the library's samples of component `host`,
  // which then hold the output. S_OK, kJpxKitError or kJpxOutOfMemory.
  HRESULT DecodeInPlace(uint32_t host, uint32_t outputChannels, const uint16_t* components, uint32_t outputPrecision,
                        bool* anyData);
  // Writes what the library holds of each output channel over `region`; false when a channel's samples do
  // not cover it.
  bool WriteRegion(const Rect& region, uint32_t outputChannels, const uint16_t* components, uint32_t outputPrecision,
                   bool* anyData);
  // Writes the rows of a whole decode top-down from the library's samples, giving the samples back to the
  // system as the rows pass them; WriteRegion's answer when a channel's samples do not cover the image.
  bool WriteRowsDown(uint32_t outputChannels, const uint16_t* components, uint32_t outputPrecision, bool* anyData);
  // The component whose samples can hold the output rows (`rowBytes` each) of a whole decode, written pixel
  // by pixel over them; -1 when none can.
  int32_t InPlaceHost(uint32_t outputChannels, uint64_t rowBytes) const;
  // The rows of a band of an image of one tile, or 0 when it is decoded whole (see the .cpp).
  uint32_t BandRows() const;
  void PackRows(uint32_t outputChannels);

  const uint8_t* input_ = nullptr;
  uint64_t inputSize_ = 0;
  bool isJp2_ = false;
  bool threeChannels_ = false;
  bool decodeRan_ = false;
  uint32_t width_ = 0, height_ = 0, precision_ = 0, channels_ = 0, colours_ = 0;
  int32_t alpha_ = -1;
  uint32_t premultiplied_ = 0, biLevelKind_ = 0;
  uint32_t colourSpace_ = kJpxRgb;
  int32_t jp2Space_ = kJpxSpaceUnknown;
  uint32_t paletteEntries_ = 0, paletteComponents_ = 0;
  uint8_t* palette_ = nullptr;
  uint8_t* icc_ = nullptr;
  uint32_t iccSize_ = 0;
  uint8_t* decoded_ = nullptr;
  bool decodedByLibrary_ = false;  // decoded_ is a component's samples the library allocated
  uint64_t decodedSize_ = 0;
  uint32_t rowBytes_ = 0;
  JpxTileGrid grid_;
  bool reversible_ = false;  // every component of every tile is coded with the reversible wavelet
  Rect canvas_;  // the image's area of the canvas (the library's image takes each decoded area's)

  uint8_t* patched_ = nullptr;  // a copy of the codestream with a tile-part length mended
  JpxFile file_;
  JpxMemorySource source_;
  JpxMessageSession messages_;
  opj_codec_t* codec_ = nullptr;
  opj_stream_t* stream_ = nullptr;
  opj_image_t* image_ = nullptr;
};

}  // namespace qk::codecs
