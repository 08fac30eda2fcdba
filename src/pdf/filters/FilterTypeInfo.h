// The type-information holders of the stream stages' and filter factories' interfaces (Windows only).
// Their classes derive from IUnknown only and answer IDispatch with a tear-off that these serve.
#pragma once

#include "com/TypeInfoHolder.h"

#if QK_COM_NATIVE_DISPATCH

namespace qk::pdf {

com::TypeInfoHolder& FilterReaderTypeInfo();
com::TypeInfoHolder& FilterWriterTypeInfo();
com::TypeInfoHolder& FilterRegistryTypeInfo();
com::TypeInfoHolder& FilterChainTypeInfo();

}  // namespace qk::pdf

#endif
