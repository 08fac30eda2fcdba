/*
 * Keeps one table that ties each type-information holder to its start-up step, and walks it to
 * make holders, list their interfaces or find one by interface id. The rows store accessor
 * functions, so a holder is first reached when its accessor is called.
 */
#include "pdf/document/PdfTypeInfo.h"

#if QK_COM_NATIVE_DISPATCH

#include "com/TypeInfoHolders.h"
#include "pdf/document/DocumentAutomation.h"
#include "pdf/document/LibraryAutomation.h"
#include "pdf/document/PdfDocument.h"
#include "pdf/filters/FilterTypeInfo.h"
#include "pdf/objects/PdfObject.h"
#include "pdf/security/SecurityTypeInfo.h"

namespace qk::pdf {

namespace {

struct HolderRow {
  int step;
  com::HolderAccessor holder;
};

// In start-up order.
const HolderRow kHolders[] = {
    {kFilterHoldersStep, &FilterChainTypeInfo},
    {kFilterHoldersStep, &FilterRegistryTypeInfo},
    {kPdfHoldersStep, &PdfLibraryAutomation::TypeInfo},
    {kPdfHoldersStep, &SecurityHandlerTypeInfo},
    {kPdfHoldersStep, &EncryptionParamsTypeInfo},
    {kPdfHoldersStep, &PdfDocument::TypeInfo},
    {kPdfHoldersStep, &FilterReaderTypeInfo},
    {kPdfHoldersStep, &PdfObject::TypeInfo},
    {kPdfHoldersStep, &FilterWriterTypeInfo},
    {kPdfHoldersStep, &DocumentLockTearOff::TypeInfo},
    {kPdfHoldersStep, &StringCipherTypeInfo},
    {kPdfHoldersStep, &StreamCipherTypeInfo},
};

}  // namespace

void CreatePdfTypeInfoHolders(int step) {
  // Table order is kept within a step: step 8 calls the first two rows, step 19 the other ten, and
  // a different number calls none.
  for (const HolderRow& row : kHolders)
    if (row.step == step) row.holder();
}

void CreatePdfTypeInfoHolders() {
  for (const HolderRow& row : kHolders) row.holder();
}

std::vector<const IID*> PdfHolderInterfaces(int step) {
  std::vector<const IID*> iids;
  for (const HolderRow& row : kHolders)
    if (row.step == step) iids.push_back(&row.holder().InterfaceId());
  return iids;
}

com::TypeInfoHolder* FindPdfTypeInfoHolder(REFIID iid) {
  // Stops at the first match; an unknown interface runs through each accessor before null is
  // returned.
  for (const HolderRow& row : kHolders) {
    com::TypeInfoHolder& holder = row.holder();
    if (IsEqualGUID(holder.InterfaceId(), iid)) return &holder;
  }
  return nullptr;
}

}  // namespace qk::pdf

#endif
