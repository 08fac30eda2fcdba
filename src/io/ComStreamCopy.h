// Bytes of a COM stream brought into the library's own streams.
#pragma once

#include "platform/ComBase.h"

namespace qk::io {

class IoStream;

// Copies a COM stream, from its start to its end, into the stream at its position. E_INVALIDARG for an
// object that is no IStream, the source's status when a seek or read fails, E_OUTOFMEMORY when the copy
// cannot be written.
HRESULT CopyComStream(IUnknown* source, IoStream* into);

}  // namespace qk::io
