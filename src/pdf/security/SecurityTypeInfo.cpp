/*
 * Serves a type-information holder for each COM interface of the security classes. Each holder is
 * a function-local static, built on the first call and handed out by reference ever after, so the
 * module instance and its library id are first asked for then, not during static start-up.
 */
#include "pdf/security/SecurityTypeInfo.h"

#if QK_COM_NATIVE_DISPATCH

#include "pdf/filters/StreamDocument.h"
#include "pdf/security/StandardSecurityHandler.h"

namespace qk::pdf {

com::TypeInfoHolder& SecurityHandlerTypeInfo() {
  static com::TypeInfoHolder holder(&IID_ISecurityHandler, &com::QKComModule::Instance().LibraryId(), 0xFFFF,
                                    0xFFFF);
  return holder;
}

com::TypeInfoHolder& EncryptionParamsTypeInfo() {
  static com::TypeInfoHolder holder(&IID_IUnknown, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}

com::TypeInfoHolder& StreamCipherTypeInfo() {
  static com::TypeInfoHolder holder(&IID_IStreamCipher, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}

com::TypeInfoHolder& StringCipherTypeInfo() {
  static com::TypeInfoHolder holder(&IID_IStringCipher, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}

}  // namespace qk::pdf

#endif
