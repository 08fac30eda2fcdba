// What the four image filter pairs (DCT, CCITT fax, JBIG2, JPX) agree on: their names and capability
// values, the option bits they honour, the status codes of their boundary, and the contract of the
// stage slots where the filter interfaces leave room:
//   - Init's third argument is the owning document for readers (unused by the image readers) and the
//     pixel description (pdf::ImageFormat, pdf/filters/ImageFormat.h) for writers;
//   - GetDecodeParms(out object) hands out a new object with one reference (a null object when the
//     written data needs no parameters);
//   - GetImageInfo(info, forward) writes into the image-information store behind info (ImageInfo.h),
//     then, with a nonzero low word of forward and a source, returns the source's GetImageInfo;
//   - Read without a buffer answers kFilterInvalidArgument in every image reader;
//   - the option bits are the stream layer's Init flags word (pdf/filters/StreamObjects.h).
#pragma once

#include <cstdint>

#include "pdf/filters/FilterBase.h"

namespace qk::codecs {

// Capability values.
inline constexpr uint32_t kDctFlags = 0x1C0;
inline constexpr uint32_t kCcittReaderFlags = 0x1E0;
inline constexpr uint32_t kCcittWriterFlags = 0x60;
inline constexpr uint32_t kJbig2Flags = 0x1E0;
inline constexpr uint32_t kJpxReaderFlags = 0x1C0;
inline constexpr uint32_t kJpxWriterFlags = 0x40;

inline constexpr pdf::FilterName kDctReaderName{pdf::PdfAtoms::DCTDecode, pdf::PdfAtoms::DCT, kDctFlags};
inline constexpr pdf::FilterName kDctWriterName{pdf::PdfAtoms::DCTDecode, pdf::PdfAtoms::DCT, kDctFlags};
inline constexpr pdf::FilterName kCcittReaderName{pdf::PdfAtoms::CCITTFaxDecode, pdf::PdfAtoms::CCF, kCcittReaderFlags};
inline constexpr pdf::FilterName kCcittWriterName{pdf::PdfAtoms::CCITTFaxDecode, pdf::PdfAtoms::CCF, kCcittWriterFlags};
inline constexpr pdf::FilterName kJbig2Name{pdf::PdfAtoms::JBIG2Decode, pdf::PdfAtoms::JBIG2Decode, kJbig2Flags};
inline constexpr pdf::FilterName kJpxReaderName{pdf::PdfAtoms::JPXDecode, pdf::PdfAtoms::JPXDecode, kJpxReaderFlags};
inline constexpr pdf::FilterName kJpxWriterName{pdf::PdfAtoms::JPXDecode, pdf::PdfAtoms::JPXDecode, kJpxWriterFlags};

// Option bits (Init flags). Bit 0 is pdf::kReadByteAtATime: DCT and CCITT readers then pull their source
// one byte per call, so that nothing after the image data is consumed.
inline constexpr uint32_t kConvertColour = 0x4;  // DCT: YCbCr to RGB and YCCK to CMYK

// ImageFormat kinds the DCT and JPX writers take.
inline constexpr uint32_t kFormatKindInterleaved = 2;
inline constexpr uint32_t kFormatKindInterleavedAlt = 3;
inline bool IsInterleavedKind(uint32_t kind) { return kind == kFormatKindInterleaved || kind == kFormatKindInterleavedAlt; }

// Status codes at the filter boundary.
inline constexpr HRESULT kFilterInternalError = static_cast<HRESULT>(0x82140011u);
using pdf::kFilterBadDecodeParms;

}  // namespace qk::codecs
