/*
 * Indexes the boxes of a JP2-family file held in memory and answers questions about its colours,
 * palette and channels. A walker yields one bounded box at a time; Parse runs it over the file and
 * ParseHeader over the header box's contents, both giving up at the first box that breaks a rule.
 * The later queries read the caller's bytes again through the kept offsets with few checks of
 * their own, so they rely on a successful Parse. Channel numbers from the mapping and definitions
 * also need CheckChannels, once the codestream's component count is known.
 */
#include "codecs/jpx/JpxBoxes.h"

#include "codecs/jpx/JpxStatus.h"

namespace qk::codecs {
namespace {

constexpr uint32_t kFileTypeBox = JpxBoxType("ftyp");
constexpr uint32_t kImageHeaderBox = JpxBoxType("ihdr");
constexpr uint32_t kPaletteBox = JpxBoxType("pclr");
constexpr uint32_t kComponentMapBox = JpxBoxType("cmap");
constexpr uint32_t kChannelDefBox = JpxBoxType("cdef");

// The low seven bits hold the bit count less one and the top bit marks signed values: 0x87 is 8
// bits, signed. The result is 1 to 128, so callers must bound it before shifting by it.
uint32_t ValueBits(uint8_t depth) { return (depth & 0x7Fu) + 1; }
uint32_t ValueBytes(uint8_t depth) { return (ValueBits(depth) + 7) / 8; }

// Colours of the enumerated spaces (0 for those the number does not describe).
uint32_t EnumeratedColours(uint32_t space) {
  switch (space) {
    case 0: case 15: case 17: return 1;
    case 12: case 13: return 4;
    case 1: case 3: case 4: case 9: case 11: case 14: case 16: case 18: case 19: case 20: case 21: case 22:
    case 23: case 24: return 3;
    default: return 0;
  }
}

// Colours of a profile's data colour space (header bytes 16 to 19).
uint32_t ProfileColours(uint32_t signature) {
  // Signatures are four characters padded with spaces, so the trailing space is part of the match.
  switch (signature) {
    case JpxBoxType("GRAY"): return 1;
    case JpxBoxType("RGB "): case JpxBoxType("Lab "): case JpxBoxType("XYZ "): case JpxBoxType("YCbr"):
    case JpxBoxType("CMY "): case JpxBoxType("Luv "): case JpxBoxType("Yxy "): case JpxBoxType("HSV "):
    case JpxBoxType("HLS "): return 3;
    case JpxBoxType("CMYK"): return 4;
    default: return 0;
  }
}

}  // namespace

bool JpxBoxWalker::Next(JpxBox* box, bool* failed) {
  *failed = false;
  if (pos_ >= end_) return false;
  const uint64_t left = end_ - pos_;
  // One to seven stray bytes after the last box cannot hold a header and count as malformed, not
  // as the end.
  if (left < 8) return *failed = true, false;
  const uint8_t* p = data_ + pos_;
  uint64_t length = (uint64_t(p[0]) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | p[3];
  box->type = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
  uint64_t headerBytes = 8;
  // Length 1 means that the real length follows the type as 64 bits, which makes the header 16
  // bytes.
  if (length == 1) {
    if (left < 16) return *failed = true, false;
    length = 0;
    for (int i = 8; i < 16; ++i) length = (length << 8) | p[i];
    headerBytes = 16;
  } else if (length == 0) {
    length = left;  // the last box runs to the end
  }
  // Checked before pos_ moves: the walk then advances by at least 8 bytes a box and cannot pass
  // end_. The upper bound also keeps the contents of every box returned inside the range.
  if (length < headerBytes || length > left) return *failed = true, false;
  box->offset = pos_ + headerBytes;
  box->length = length - headerBytes;
  pos_ += length;
  return true;
}

bool JpxFile::HasSignature(const uint8_t* data, uint64_t size) {
  JpxBoxWalker walker(data, 0, size);
  JpxBox box;
  bool failed;
  // Only the type is compared here; Parse checks the signature's contents.
  return walker.Next(&box, &failed) && box.type == kJpxSignatureBox;
}

// The object starts afresh on each call, so nothing of an earlier file remains. The bytes must
// outlive it, as the accessors read through data_.
HRESULT JpxFile::Parse(const uint8_t* data, uint64_t size) {
  *this = JpxFile();
  data_ = data;
  size_ = size;
  JpxBoxWalker walker(data, 0, size);
  JpxBox box;
  bool failed = false;
  bool first = true;
  while (walker.Next(&box, &failed)) {
    if (first) {
      // The length is tested first, so that Read32 stays within the box.
      if (box.type != kJpxSignatureBox || box.length != 4 || Read32(box.offset) != 0x0D0A870Au)
        return kJpxInvalidStructure;
      first = false;
    } else if (box.type == kFileTypeBox) {
      if (box.length < 8 || box.length % 4 != 0) return kJpxInvalidStructure;
    } else if (box.type == kJpxHeaderBox && header_.type == 0) {
      // Stored before ParseHeader runs, because ColourSpecAt walks header_. Its non-zero type also
      // marks the header as seen, and a second header box is passed over.
      header_ = box;
      if (HRESULT hr = ParseHeader(box); FAILED(hr)) return hr;
    } else if (box.type == kJpxCodestreamBox) {
      // The first codestream is the image; the header must come before it.
      if (header_.type == 0) return kJpxInvalidStructure;
      codestream_ = box;
      // Parsing ends here, so boxes after the first codestream are not looked at, even malformed
      // ones.
      return codestream_.length ? S_OK : kJpxInvalidStructure;
    }
  }
  return kJpxInvalidStructure;  // a malformed box, or no codestream
}

HRESULT JpxFile::ParseHeader(const JpxBox& header) {
  // Offsets are absolute in the file, so boxes found inside the header are used like top-level
  // ones.
  JpxBoxWalker walker(data_, header.offset, header.offset + header.length);
  JpxBox box;
  bool failed = false;
  bool first = true;
  while (walker.Next(&box, &failed)) {
    if (first) {
      // The image header comes first: height, width, components, depth, compression, flags.
      if (box.type != kImageHeaderBox || box.length != 14) return kJpxInvalidStructure;
      components_ = Read16(box.offset + 8);
      if (Read32(box.offset) == 0 || Read32(box.offset + 4) == 0 || components_ == 0 ||
          data_[box.offset + 11] != 7)
        return kJpxInvalidStructure;
      first = false;
    } else if (box.type == kJpxColourBox) {
      if (box.length < 3) return kJpxInvalidStructure;
      const uint8_t method = data_[box.offset];
      if (method == 1 && box.length < 7) return kJpxInvalidStructure;
      ++colourCount_;
    } else if (box.type == kPaletteBox && palette_.length == 0) {
      if (box.length < 3) return kJpxInvalidStructure;
      paletteEntries_ = Read16(box.offset);
      paletteColumns_ = data_[box.offset + 2];
      if (paletteEntries_ == 0 || paletteEntries_ > 1024 || paletteColumns_ == 0 || box.length < 3 + paletteColumns_)
        return kJpxInvalidStructure;
      paletteEntryBytes_ = 0;
      for (uint32_t j = 0; j < paletteColumns_; ++j) {
        const uint8_t depth = data_[box.offset + 3 + j];
        // The 38-bit limit keeps an entry within five bytes and lets PaletteByte scale it in 64
        // bits without overflow.
        if (ValueBits(depth) > 38) return kJpxInvalidStructure;
        paletteEntryBytes_ += ValueBytes(depth);
      }
      paletteValues_ = box.offset + 3 + paletteColumns_;
      // The subtraction cannot wrap, since the length was checked against the column list above.
      // For 256 entries of three 8-bit columns, 768 bytes must remain.
      if (box.length - 3 - paletteColumns_ < uint64_t(paletteEntries_) * paletteEntryBytes_) return kJpxInvalidStructure;
      palette_ = box;
    } else if (box.type == kComponentMapBox && cmap_.length == 0) {
      if (box.length == 0 || box.length % 4 != 0) return kJpxInvalidStructure;
      cmap_ = box;
    } else if (box.type == kChannelDefBox && cdef_.length == 0) {
      // A count, then six bytes for each definition: three definitions need 2 + 18 = 20 bytes.
      if (box.length < 2 || box.length != 2 + 6 * uint64_t(Read16(box.offset)) || Read16(box.offset) == 0)
        return kJpxInvalidStructure;
      cdef_ = box;
    }
  }
  // `first` is still set when the header box is empty.
  if (failed || first || colourCount_ == 0) return kJpxInvalidStructure;
  // A palette is applied through a component mapping, and a mapping names palette columns only
  // when there is a palette.
  if (HasPalette() != (cmap_.length != 0)) return kJpxInvalidStructure;

  JpxColourSpec spec;
  ColourSpecAt(0, &spec);
  colours_ = ColoursOf(spec);
  if (colours_ == 0) {
    // The space does not say: the colour channels the definitions name, else every channel.
    for (uint32_t i = 0; cdef_.length && i < Read16(cdef_.offset); ++i) {
      const uint64_t at = cdef_.offset + 2 + 6 * uint64_t(i);
      const uint32_t assoc = Read16(at + 4);
      if (Read16(at + 2) == 0 && assoc != 0 && assoc != 0xFFFF && assoc > colours_) colours_ = assoc;
    }
    if (colours_ == 0) colours_ = ChannelCount();
  }
  // ChannelCount follows the mapping when there is one: one component mapped through three palette
  // columns gives three channels, so an sRGB image keeps its three colours.
  if (colours_ > ChannelCount()) colours_ = ChannelCount();
  return S_OK;
}

bool JpxFile::ColourSpecAt(uint32_t index, JpxColourSpec* out) const {
  JpxBoxWalker walker(data_, header_.offset, header_.offset + header_.length);
  JpxBox box;
  bool failed;
  uint32_t seen = 0;
  while (walker.Next(&box, &failed)) {
    // `seen` advances on colour boxes only, as the type is tested first. ParseHeader has already
    // refused those too short for the reads below.
    if (box.type != kJpxColourBox || seen++ != index) continue;
    *out = JpxColourSpec();
    out->method = data_[box.offset];
    out->precedence = data_[box.offset + 1];
    out->approximation = data_[box.offset + 2];
    if (out->method == 1) {
      out->enumerated = Read32(box.offset + 3);
    } else if (out->method == 2 || out->method == 3) {
      out->iccOffset = box.offset + 3;
      out->iccSize = box.length - 3;
    }
    return true;
  }
  return false;
}

int32_t JpxFile::SpaceOf(const JpxColourSpec& spec) const {
  switch (spec.method) {
    case 1: return spec.enumerated > 0x7FFFFFFF ? kJpxSpaceUnknown : int32_t(spec.enumerated);
    case 2: case 3: {
      // A restricted profile of one or three colours is a luminance or RGB description.
      const uint32_t signature = spec.iccSize >= 20 ? Read32(spec.iccOffset + 16) : 0;
      if (spec.method == 2 && signature == JpxBoxType("GRAY")) return kJpxSpaceIccLum;
      if (spec.method == 2 && signature == JpxBoxType("RGB ")) return kJpxSpaceIccRgb;
      return kJpxSpaceIccAny;
    }
    case 4: return kJpxSpaceVendor;
    default: return kJpxSpaceUnknown;
  }
}

uint32_t JpxFile::ColoursOf(const JpxColourSpec& spec) const {
  const int32_t space = SpaceOf(spec);
  if (space == kJpxSpaceIccLum) return 1;
  if (space == kJpxSpaceIccRgb) return 3;
  if (space == kJpxSpaceIccAny) return ProfileColours(spec.iccSize >= 20 ? Read32(spec.iccOffset + 16) : 0);
  // Vendor and unknown spaces both end up as 0, which sends ParseHeader to the channel
  // definitions.
  return space >= 0 ? EnumeratedColours(uint32_t(space)) : 0;
}

// The caller keeps `entry` and `column` within the palette. Columns may differ in width, so the
// widths of those before the wanted one are summed to find it.
uint8_t JpxFile::PaletteByte(uint32_t entry, uint32_t column) const {
  uint64_t at = paletteValues_ + uint64_t(entry) * paletteEntryBytes_;
  for (uint32_t j = 0; j < column; ++j) at += ValueBytes(data_[palette_.offset + 3 + j]);
  const uint8_t depth = data_[palette_.offset + 3 + column];
  const uint32_t bits = ValueBits(depth);
  uint64_t value = 0;
  for (uint32_t i = 0; i < ValueBytes(depth); ++i) value = (value << 8) | data_[at + i];
  const uint64_t top = (uint64_t(1) << bits) - 1;
  // Drops padding bits above the depth. A 4-bit entry of 9 then gives 9 * 255 / 15 = 153; a signed
  // 8-bit 0x80 (-128) becomes 0 below.
  value &= top;
  if (depth & 0x80) value ^= uint64_t(1) << (bits - 1);  // two's complement to offset binary
  // Scaled to the full byte range: an 8-bit entry comes through unchanged.
  return uint8_t(value * 255 / top);
}

JpxChannelSource JpxFile::Channel(uint32_t channel) const {
  JpxChannelSource source;
  if (!cmap_.length) {
    source.component = int32_t(channel);
    return source;
  }
  const uint64_t at = cmap_.offset + 4 * uint64_t(channel);
  source.component = int32_t(Read16(at));
  // For a direct mapping the column byte is ignored and paletteColumn stays -1.
  if (data_[at + 2] == 1) source.paletteColumn = data_[at + 3];
  return source;
}

int32_t JpxFile::ChannelOf(uint32_t colour, uint32_t type) const {
  // Without definitions, channel c carries colour c and there is no opacity.
  if (!cdef_.length) return type == 0 && colour < ChannelCount() ? int32_t(colour) : -1;
  const uint32_t n = Read16(cdef_.offset);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t at = cdef_.offset + 2 + 6 * uint64_t(i);
    const uint32_t assoc = Read16(at + 4);
    // Associations count colours from 1, and 0 stands for the whole image, so one opacity channel
    // with 0 answers for every colour. The first match wins.
    if (Read16(at + 2) == type && (assoc == colour + 1 || (type != 0 && assoc == 0))) return int32_t(Read16(at));
  }
  return -1;
}

HRESULT JpxFile::CheckChannels(uint32_t codestreamComponents) const {
  if (components_ != codestreamComponents) return kJpxInvalidStructure;
  for (uint32_t i = 0; cmap_.length && i < ChannelCount(); ++i) {
    const JpxChannelSource source = Channel(i);
    const uint8_t kind = data_[cmap_.offset + 4 * uint64_t(i) + 2];
    // Channel and PaletteByte do not test these numbers themselves, so a component or column out
    // of range must be refused here.
    if (uint32_t(source.component) >= codestreamComponents || kind > 1 ||
        (source.paletteColumn >= 0 && uint32_t(source.paletteColumn) >= paletteColumns_))
      return kJpxInvalidStructure;
  }
  const uint32_t n = cdef_.length ? Read16(cdef_.offset) : 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t at = cdef_.offset + 2 + 6 * uint64_t(i);
    // Every definition names an existing channel, and a colour the image has.
    const uint32_t type = Read16(at + 2), assoc = Read16(at + 4);
    if (Read16(at) >= ChannelCount()) return kJpxInvalidStructure;
    // 0 (whole image) and 0xFFFF (no colour) name no single colour and pass. With three colours,
    // an association of 4 fails.
    if (type <= 2 && assoc != 0 && assoc != 0xFFFF && assoc > colours_) return kJpxInvalidStructure;
  }
  return S_OK;
}

}  // namespace qk::codecs
