// Status codes of the JPEG codec (facility 5, "Codecs"). The step codes tell the owner what the codec
// needs next; warnings report damaged data after which decoding goes on.
#pragma once

#include "platform/ComStatus.h"

namespace qk::codecs {

inline constexpr HRESULT kJpegDone = 0x02050000;           // done for now
inline constexpr HRESULT kJpegNeedInput = 0x02051002;      // feed more bytes
inline constexpr HRESULT kJpegNeedOutput = 0x02051003;     // give an output buffer, or more room
inline constexpr HRESULT kJpegEndOfImage = 0x02051004;     // nothing more will be produced
inline constexpr HRESULT kJpegMarkerInScan = 0x02051005;   // internal: a marker inside entropy data
inline constexpr HRESULT kJpegRestartDue = 0x02051007;     // internal: a restart interval has elapsed
inline constexpr HRESULT kJpegHeaderReady = 0x02051008;    // the frame facts are known
inline constexpr HRESULT kJpegBadHuffmanCode = 0x42051001; // warning: damaged entropy data
inline constexpr HRESULT kJpegShortTable = 0x42051002;     // warning: a table segment ended early
inline constexpr HRESULT kJpegInvalidArgument = static_cast<HRESULT>(0x82050001);
inline constexpr HRESULT kJpegInvalidStructure = static_cast<HRESULT>(0x820502BC);
inline constexpr HRESULT kJpegOutOfMemory = static_cast<HRESULT>(0x820503E8);
inline constexpr HRESULT kJpegNotImplemented = static_cast<HRESULT>(0x820504B0);
inline constexpr HRESULT kJpegEncoderFailed = static_cast<HRESULT>(0x82051001);  // cannot start, or failed
inline constexpr HRESULT kJpegLibraryError = static_cast<HRESULT>(0x80004005);   // libjpeg reported an error

}  // namespace qk::codecs
