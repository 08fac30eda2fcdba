// The document's automation interface (IPdfDocument) and its lock interface (IDocumentLock), both
// scriptable through IDispatch tear-offs. The interface object holds one reference to its document;
// the objects it hands out carry one reference for the caller.
#pragma once

#include <cstdint>

#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"
#include "pdf/objects/PdfObjectInterface.h"

struct IStreamCipher;
struct IStringCipher;

// {B5F984DB-9610-4F9E-9F9D-BDFF4B4ACAF4}
inline constexpr IID IID_IPdfDocument = qk::GuidLiteral("B5F984DB-9610-4F9E-9F9D-BDFF4B4ACAF4");
// {310B9A6A-8424-41AE-B621-C0920A24A676}
inline constexpr IID IID_IDocumentLock = qk::GuidLiteral("310B9A6A-8424-41AE-B621-C0920A24A676");

struct IPdfDocument : public IUnknown {
  STDMETHOD(GetRoot)(IPdfObject** root) PURE;                                                    // 3
  STDMETHOD(HasExtensions)(VARIANT_BOOL* has) PURE;                                              // 4
  STDMETHOD(GetVersion)(IPdfObject** baseVersion, LONG* level) PURE;                             // 5
  STDMETHOD(Reserved)() PURE;                                                                    // 6
  STDMETHOD(GetObject)(LONG number, IPdfObject** object) PURE;                                   // 7
  STDMETHOD(GetNextObject)(LONG* position, IPdfObject** object) PURE;                            // 8
  // params: the handler's stream parameters (StreamCryptParams), forwarded unchanged.
  STDMETHOD(CreateStreamDecryptor)(IPdfObject* context, void* params, IStreamCipher** cipher) PURE;  // 9
  STDMETHOD(CreateStreamEncryptor)(IPdfObject* context, void* params, IStreamCipher** cipher) PURE;  // 10
  STDMETHOD(CreateStringDecryptor)(ULONG objectNumber, USHORT generation, IStringCipher** cipher) PURE;  // 11
  STDMETHOD(CreateStringEncryptor)(ULONG objectNumber, USHORT generation, IStringCipher** cipher) PURE;  // 12
  STDMETHOD(Lock)(VARIANT_BOOL wait) PURE;                                                       // 13
  STDMETHOD(LockExclusive)(VARIANT_BOOL wait) PURE;                                              // 14
  STDMETHOD(Unlock)() PURE;                                                                      // 15
  STDMETHOD(UnlockExclusive)() PURE;                                                             // 16
  STDMETHOD(IsLockedByCurrentThread)(VARIANT_BOOL* locked) PURE;                                 // 17
  STDMETHOD(IsOwnedByCurrentThread)(VARIANT_BOOL* owned) PURE;                                   // 18
  STDMETHOD(GetTrailer)(IPdfObject** trailer) PURE;                                              // 19
  STDMETHOD(GetInfo)(VARIANT_BOOL create, IPdfObject** info) PURE;                               // 20
  STDMETHOD(GetMaxObjectNumber)(LONG* number) PURE;                                              // 21
  STDMETHOD(GetFileId)(IPdfObject** first, IPdfObject** second) PURE;                            // 22
  STDMETHOD(RegenerateFileId)(VARIANT_BOOL regenerate) PURE;                                     // 23
  STDMETHOD(GetFlags)(LONG* flags) PURE;                                                         // 24
  STDMETHOD(GetLinearizationDict)(IPdfObject** dictionary) PURE;                                 // 25
};

struct IDocumentLock : public IUnknown {
  STDMETHOD(Lock)(VARIANT_BOOL wait) PURE;           // 3
  STDMETHOD(Unlock)() PURE;                          // 4
  STDMETHOD(LockExclusive)(VARIANT_BOOL wait) PURE;  // 5
  STDMETHOD(UnlockExclusive)() PURE;                 // 6
  STDMETHOD(Downgrade)() PURE;                       // 7
  STDMETHOD(Upgrade)(VARIANT_BOOL wait) PURE;        // 8
  STDMETHOD(GetLockState)(LONG* state) PURE;         // 9
};

namespace qk::pdf {

class PdfDocument;

class PdfDocumentAutomation final : public com::QKComObject<PdfDocumentAutomation, IPdfDocument> {
 public:
  // The private identity query: finds the document behind any of its interfaces (a script's tear-off too).
  static constexpr IID kOwnClassId = qk::GuidLiteral("8A18AB35-BCC9-4453-9419-AAD47E4B7F9D");
  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo();
#endif
  // The interface over document with one reference (which holds one to the document); null when memory
  // runs out.
  static PdfDocumentAutomation* Create(PdfDocument* document);
  PdfDocument* Document() const { return document_; }
  // The document behind an interface of this class; null for null and anything else. Borrowed.
  static PdfDocument* DocumentBehind(IUnknown* unknown);

  STDMETHODIMP GetRoot(IPdfObject** root) override;
  STDMETHODIMP HasExtensions(VARIANT_BOOL* has) override;
  STDMETHODIMP GetVersion(IPdfObject** baseVersion, LONG* level) override;
  STDMETHODIMP Reserved() override { return E_NOTIMPL; }
  STDMETHODIMP GetObject(LONG number, IPdfObject** object) override;
  STDMETHODIMP GetNextObject(LONG* position, IPdfObject** object) override;
  STDMETHODIMP CreateStreamDecryptor(IPdfObject* context, void* params, IStreamCipher** cipher) override;
  STDMETHODIMP CreateStreamEncryptor(IPdfObject* context, void* params, IStreamCipher** cipher) override;
  STDMETHODIMP CreateStringDecryptor(ULONG objectNumber, USHORT generation, IStringCipher** cipher) override;
  STDMETHODIMP CreateStringEncryptor(ULONG objectNumber, USHORT generation, IStringCipher** cipher) override;
  STDMETHODIMP Lock(VARIANT_BOOL wait) override;
  STDMETHODIMP LockExclusive(VARIANT_BOOL wait) override;
  STDMETHODIMP Unlock() override;
  STDMETHODIMP UnlockExclusive() override;
  STDMETHODIMP IsLockedByCurrentThread(VARIANT_BOOL* locked) override;
  STDMETHODIMP IsOwnedByCurrentThread(VARIANT_BOOL* owned) override;
  STDMETHODIMP GetTrailer(IPdfObject** trailer) override;
  STDMETHODIMP GetInfo(VARIANT_BOOL create, IPdfObject** info) override;
  STDMETHODIMP GetMaxObjectNumber(LONG* number) override;
  STDMETHODIMP GetFileId(IPdfObject** first, IPdfObject** second) override;
  STDMETHODIMP RegenerateFileId(VARIANT_BOOL regenerate) override;
  STDMETHODIMP GetFlags(LONG* flags) override;
  STDMETHODIMP GetLinearizationDict(IPdfObject** dictionary) override;

 private:
  friend class com::QKComObject<PdfDocumentAutomation, IPdfDocument>;
  template <class T, class... Args>
  friend T* com::QKCreate(Args&&... args);
  static HRESULT MakeLock(void* object, REFIID iid, void** ppv, uintptr_t);
  explicit PdfDocumentAutomation(PdfDocument* document);
  ~PdfDocumentAutomation();

  PdfDocument* document_;
};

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
