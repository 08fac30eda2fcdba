// Status codes of the JPEG 2000 adapters (facility 5, "Codecs"), beside the step codes they share
// with the other codecs.
#pragma once

#include "codecs/jpeg/JpegStatus.h"

namespace qk::codecs {

inline constexpr HRESULT kJpxDone = kJpegDone;
inline constexpr HRESULT kJpxNeedInput = kJpegNeedInput;
inline constexpr HRESULT kJpxEndOfImage = kJpegEndOfImage;
inline constexpr HRESULT kJpxInvalidArgument = kJpegInvalidArgument;
inline constexpr HRESULT kJpxInvalidStructure = kJpegInvalidStructure;
inline constexpr HRESULT kJpxOutOfMemory = kJpegOutOfMemory;
// The codestream library reported an error; as a warning: after part of the image was decoded.
inline constexpr HRESULT kJpxKitError = static_cast<HRESULT>(0x8205000E);
inline constexpr HRESULT kJpxPartialImage = 0x4205000E;

}  // namespace qk::codecs
