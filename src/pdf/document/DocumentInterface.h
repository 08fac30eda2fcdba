// IPdfDocument, the document's automation interface, and IDocumentLock, its lock interface: method
// tables the core calls by slot and scripts reach through IDispatch tear-offs.
#pragma once

#include "com/QKComObject.h"
#include "pdf/objects/PdfObjectInterface.h"

// Declares two pure abstract tables over IUnknown, with no code or state of their own, so an
// implementing class supplies every body. Calls report through an HRESULT and hand results back
// through pointer arguments. By COM's rules an interface pointer handed out carries a reference
// that the caller releases. The ciphers appear only as pointers, so forward declarations are
// enough here.
struct IStreamCipher;
struct IStringCipher;

// {B5F984DB-9610-4F9E-9F9D-BDFF4B4ACAF4}
inline constexpr IID IID_IPdfDocument = qk::GuidLiteral("B5F984DB-9610-4F9E-9F9D-BDFF4B4ACAF4");
// {310B9A6A-8424-41AE-B621-C0920A24A676}
inline constexpr IID IID_IDocumentLock = qk::GuidLiteral("310B9A6A-8424-41AE-B621-C0920A24A676");

// The trailing numbers count slots from zero, with IUnknown's three methods in 0 to 2. Declaration
// order is the binary contract: a method inserted or moved shifts the ones after it, and callers
// by slot then reach the wrong function.
struct IPdfDocument : public IUnknown {
  STDMETHOD(GetRoot)(IPdfObject** root) PURE;                                                    // 3
  STDMETHOD(HasExtensions)(VARIANT_BOOL* has) PURE;                                              // 4
  STDMETHOD(GetVersion)(IPdfObject** baseVersion, LONG* level) PURE;                             // 5
  // Holds slot 6, so that GetObject stays at 7; removing it would move each later method down by
  // one.
  STDMETHOD(Reserved)() PURE;                                                                    // 6
  STDMETHOD(GetObject)(LONG number, IPdfObject** object) PURE;                                   // 7
  STDMETHOD(GetNextObject)(LONG* position, IPdfObject** object) PURE;                            // 8
  // params: the handler's stream parameters (StreamCryptParams), forwarded unchanged.
  STDMETHOD(CreateStreamDecryptor)(IPdfObject* context, void* params, IStreamCipher** cipher) PURE;  // 9
  // The untyped params gets no check from the compiler, so a wrong structure would show only at
  // run time.
  STDMETHOD(CreateStreamEncryptor)(IPdfObject* context, void* params, IStreamCipher** cipher) PURE;  // 10
  // Strings are keyed by number and generation directly, where the stream methods take a context
  // object.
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

// The slot order differs from IPdfDocument's lock methods: Unlock comes before LockExclusive here.
// Lock goes from 13 to 3, but LockExclusive from 14 to 5 and Unlock from 15 to 4, so no fixed
// offset converts one table's slots to the other's.
struct IDocumentLock : public IUnknown {
  STDMETHOD(Lock)(VARIANT_BOOL wait) PURE;           // 3
  STDMETHOD(Unlock)() PURE;                          // 4
  STDMETHOD(LockExclusive)(VARIANT_BOOL wait) PURE;  // 5
  STDMETHOD(UnlockExclusive)() PURE;                 // 6
  STDMETHOD(Downgrade)() PURE;                       // 7
  STDMETHOD(Upgrade)(VARIANT_BOOL wait) PURE;        // 8
  STDMETHOD(GetLockState)(LONG* state) PURE;         // 9
};
