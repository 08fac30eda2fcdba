// The document's lock interface (IDocumentLock): a new tear-off for every query, holding one reference
// to its document and scriptable through its own IDispatch tear-off. The document interface itself is
// the document's (PdfDocument.h).
#pragma once

#include <cstdint>

#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"
#include "pdf/document/DocumentInterface.h"

namespace qk::pdf {

class PdfDocument;

// The lock interface: a new one for every query, each holding one reference to the document.
class DocumentLockTearOff final : public com::QKComObject<DocumentLockTearOff, IDocumentLock> {
 public:
  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo();
#endif
  static DocumentLockTearOff* Create(PdfDocument* document);

  STDMETHODIMP Lock(VARIANT_BOOL wait) override;
  STDMETHODIMP Unlock() override;
  STDMETHODIMP LockExclusive(VARIANT_BOOL wait) override;
  STDMETHODIMP UnlockExclusive() override;
  STDMETHODIMP Downgrade() override;
  STDMETHODIMP Upgrade(VARIANT_BOOL wait) override;
  STDMETHODIMP GetLockState(LONG* state) override;

 private:
  friend class com::QKComObject<DocumentLockTearOff, IDocumentLock>;
  template <class T, class... Args>
  friend T* com::QKCreate(Args&&... args);
  explicit DocumentLockTearOff(PdfDocument* document);
  ~DocumentLockTearOff();

  PdfDocument* document_;
};

}  // namespace qk::pdf
