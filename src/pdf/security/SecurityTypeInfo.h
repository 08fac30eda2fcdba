// The type-information holders of the security handler's and the ciphers' interfaces (Windows only):
// their classes derive from IUnknown only and answer IDispatch with a tear-off that these serve. The
// encryption parameters' holder is that of IUnknown, the only interface the parameters answer.
#pragma once

#include "com/TypeInfoHolder.h"

#if QK_COM_NATIVE_DISPATCH

namespace qk::pdf {

com::TypeInfoHolder& SecurityHandlerTypeInfo();
com::TypeInfoHolder& EncryptionParamsTypeInfo();
com::TypeInfoHolder& StreamCipherTypeInfo();
com::TypeInfoHolder& StringCipherTypeInfo();

}  // namespace qk::pdf

#endif
