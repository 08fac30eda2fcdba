/*
 * Provides one type-information holder for each of the four filter interfaces. Each holder is a
 * function-local static, so it is built on the first call, when the module is asked for its
 * library id, and later calls return that same object by reference.
 */
#include "pdf/filters/FilterTypeInfo.h"

#if QK_COM_NATIVE_DISPATCH

#include "pdf/filters/FilterInterfaces.h"

namespace qk::pdf {

com::TypeInfoHolder& FilterReaderTypeInfo() {
  static com::TypeInfoHolder holder(&IID_IFilterReader, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}

com::TypeInfoHolder& FilterWriterTypeInfo() {
  static com::TypeInfoHolder holder(&IID_IFilterWriter, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}

com::TypeInfoHolder& FilterRegistryTypeInfo() {
  static com::TypeInfoHolder holder(&IID_IFilterRegistry, &com::QKComModule::Instance().LibraryId(), 0xFFFF,
                                    0xFFFF);
  return holder;
}

com::TypeInfoHolder& FilterChainTypeInfo() {
  static com::TypeInfoHolder holder(&IID_IFilterChain, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}

}  // namespace qk::pdf

#endif
