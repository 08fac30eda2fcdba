// The boxes of a JP2-family file (signature, file type, header with image header, colour
// specifications, palette, component mapping and channel definitions, then the codestream), read in
// place: the parse keeps offsets into the caller's bytes and allocates nothing.
#pragma once

#include <cstdint>

#include "platform/ComStatus.h"

namespace qk::codecs {

inline constexpr uint32_t JpxBoxType(const char (&t)[5]) {
  return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) | (uint32_t(uint8_t(t[2])) << 8) |
         uint32_t(uint8_t(t[3]));
}
inline constexpr uint32_t kJpxSignatureBox = JpxBoxType("jP  ");
inline constexpr uint32_t kJpxHeaderBox = JpxBoxType("jp2h");
inline constexpr uint32_t kJpxCodestreamBox = JpxBoxType("jp2c");
inline constexpr uint32_t kJpxColourBox = JpxBoxType("colr");

struct JpxBox {
  uint32_t type = 0;
  uint64_t offset = 0;  // of the contents
  uint64_t length = 0;  // of the contents
};

// Steps through the boxes between `pos` and `end`. A length that runs past `end`, or one of 2 to 7
// (smaller than the box's own header), makes the walk fail.
class JpxBoxWalker {
 public:
  JpxBoxWalker(const uint8_t* data, uint64_t begin, uint64_t end) : data_(data), pos_(begin), end_(end) {}
  // False at the end; sets *failed when the next box is malformed.
  bool Next(JpxBox* box, bool* failed);

 private:
  const uint8_t* data_;
  uint64_t pos_;
  uint64_t end_;
};

// Colour-space numbers beside the enumerated ones of the colour specification box: profiles and
// vendor methods.
inline constexpr int32_t kJpxSpaceIccLum = 100;
inline constexpr int32_t kJpxSpaceIccRgb = 101;
inline constexpr int32_t kJpxSpaceIccAny = 102;
inline constexpr int32_t kJpxSpaceVendor = 200;
inline constexpr int32_t kJpxSpaceUnknown = -1;

struct JpxColourSpec {
  uint8_t method = 0, precedence = 0, approximation = 0;
  uint32_t enumerated = 0;  // method 1
  uint64_t iccOffset = 0, iccSize = 0;  // methods 2 and 3
};

// One channel of the image: the codestream component it comes from, through palette column
// `paletteColumn` when that is not -1.
struct JpxChannelSource {
  int32_t component = -1;
  int32_t paletteColumn = -1;
};

class JpxFile {
 public:
  // True when the data begin with a JP2 signature box.
  static bool HasSignature(const uint8_t* data, uint64_t size);

  // Reads the file's boxes; kJpxInvalidStructure for any box that breaks the format.
  HRESULT Parse(const uint8_t* data, uint64_t size);

  uint64_t CodestreamOffset() const { return codestream_.offset; }
  uint64_t CodestreamLength() const { return codestream_.length; }
  uint32_t ImageComponents() const { return components_; }

  // Colour specifications in file order; the first one describes the image.
  uint32_t ColourSpecCount() const { return colourCount_; }
  bool ColourSpecAt(uint32_t index, JpxColourSpec* out) const;
  // The space of a colour specification (an enumerated number or one of kJpxSpace*) and its colours
  // (0 when the space does not say).
  int32_t SpaceOf(const JpxColourSpec& spec) const;
  uint32_t ColoursOf(const JpxColourSpec& spec) const;

  bool HasPalette() const { return palette_.length != 0; }
  uint32_t PaletteEntries() const { return paletteEntries_; }
  uint32_t PaletteColumns() const { return paletteColumns_; }
  // Entry `entry` of column `column` scaled to 0..255 (signed columns offset to unsigned first).
  uint8_t PaletteByte(uint32_t entry, uint32_t column) const;

  // Channels: the component mapping's entries, or one per codestream component without one.
  uint32_t ChannelCount() const { return cmap_.length ? uint32_t(cmap_.length / 4) : components_; }
  JpxChannelSource Channel(uint32_t channel) const;
  // The number of colours of the image, and the channels carrying colour c, its opacity (type 1) or
  // its premultiplied opacity (type 2); -1 when there is none.
  uint32_t Colours() const { return colours_; }
  int32_t ChannelOf(uint32_t colour, uint32_t type) const;

  // Checks the component mapping and the channel definitions against the codestream's components.
  HRESULT CheckChannels(uint32_t codestreamComponents) const;

 private:
  HRESULT ParseHeader(const JpxBox& header);
  uint32_t Read16(uint64_t at) const { return (uint32_t(data_[at]) << 8) | data_[at + 1]; }
  uint32_t Read32(uint64_t at) const { return (Read16(at) << 16) | Read16(at + 2); }

  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  JpxBox codestream_{};
  JpxBox header_{};
  JpxBox palette_{}, cmap_{}, cdef_{};
  uint32_t components_ = 0;
  uint32_t colourCount_ = 0;
  uint32_t colours_ = 0;
  uint32_t paletteEntries_ = 0, paletteColumns_ = 0;
  uint64_t paletteValues_ = 0;      // offset of the first entry
  uint32_t paletteEntryBytes_ = 0;  // bytes of one entry, all columns
};

}  // namespace qk::codecs
