#include "pdf/document/PdfTypeInfo.h"

#if QK_COM_NATIVE_DISPATCH

#include <iterator>

#include "com/TypeInfoHolders.h"
#include "pdf/document/DocumentAutomation.h"
#include "pdf/document/LibraryAutomation.h"
#include "pdf/document/PdfDocument.h"
#include "pdf/objects/PdfObject.h"

namespace qk::pdf {

namespace {

// In start-up order.
const com::HolderAccessor kHolders[] = {&PdfLibraryAutomation::TypeInfo, &PdfDocument::TypeInfo,
                                        &PdfObject::TypeInfo, &DocumentLockTearOff::TypeInfo};

}  // namespace

void CreatePdfTypeInfoHolders() {
  for (com::HolderAccessor holder : kHolders) holder();
}

com::TypeInfoHolder* FindPdfTypeInfoHolder(REFIID iid) {
  return com::FindTypeInfoHolderAmong(kHolders, std::size(kHolders), iid);
}

}  // namespace qk::pdf

#endif
