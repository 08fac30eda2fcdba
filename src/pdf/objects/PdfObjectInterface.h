// IPdfObject: the method table through which other modules (and scripts, through an IDispatch tear-off)
// read and change PDF objects. The editor's core calls it by slot, so the order, the argument widths and
// the statuses are a binary contract; the type library (com/typelib) describes the same table.
//
// Key kinds: W = NUL-terminated UTF-16; A = bytes and a signed length (negative: NUL-terminated);
// Atom = a name atom. Values and objects handed out carry one reference for the caller.
#pragma once

#include <cstdint>

#include "platform/ComBase.h"

// Forward declarations are enough here because the table only passes these types by pointer. Code
// that calls through one of the pointers must include the header that defines the type.
struct IPdfObject;
struct IPdfDocument;
struct IByteBuffer;
struct IFilterReader;
struct IFilterWriter;
struct IFilterChain;
namespace qk::pdf {
// This has to be declared inside qk::pdf because the stream methods name it qk::pdf::ImageFormat.
// A declaration at global scope would introduce a different type.
struct ImageFormat;
}

// {55623473-ED26-45BF-A454-52A4C74665E4}
inline constexpr IID IID_IPdfObject = {0x55623473, 0xED26, 0x45BF, {0xA4, 0x54, 0x52, 0xA4, 0xC7, 0x46, 0x65, 0xE4}};

// clang-format off
struct IPdfObject : public IUnknown {
  // ---- the object itself
  STDMETHOD(GetType)(LONG* type) PURE;                                                             // 3
  // The numbers count from IUnknown, whose QueryInterface, AddRef and Release take slots 0 to 2.
  // With 129 as the last slot the table has 130 entries, and in a 64-bit process slot 4 lies at
  // byte offset 32.
  STDMETHOD(IsIndirect)(VARIANT_BOOL* indirect) PURE;                                              // 4
  STDMETHOD(GetObjectNumber)(LONG* number) PURE;                                                   // 5
  STDMETHOD(GetGeneration)(LONG* generation) PURE;                                                 // 6
  // The document comes back as an interface pointer, so the caller has to Release it when done,
  // even if it was fetched only for a short look.
  STDMETHOD(GetDocument)(IPdfDocument** document) PURE;                                            // 7
  // Initialise the VARIANT before the call and pass it to VariantClear afterwards. It may hold a
  // string or an interface pointer, and VariantClear gives up either one.
  STDMETHOD(GetValue)(VARIANT* value) PURE;                                                        // 8
  // A LONG ends at 2147483647, so an integer such as 3000000000 can only be carried by the 64-bit
  // getter in the next slot.
  STDMETHOD(GetInt)(LONG* value) PURE;                                                             // 9
  STDMETHOD(GetInt64)(LONGLONG* value) PURE;                                                       // 10
  STDMETHOD(GetReal)(double* value) PURE;                                                          // 11
  STDMETHOD(GetRealPrecision)(LONG* precision) PURE;                                               // 12
  // VARIANT_BOOL is 16 bits wide and its true value is -1. Test the result against VARIANT_FALSE
  // instead of comparing it with 1, and do not pass the address of a 32-bit BOOL.
  STDMETHOD(GetBool)(VARIANT_BOOL* value) PURE;                                                    // 13
  // The caller frees the BSTR with SysFreeString. It stores its own length, so take the length
  // from SysStringLen if the text may contain NUL units.
  STDMETHOD(GetText)(BSTR* text) PURE;                                                             // 14
  STDMETHOD(GetBytes)(BYTE* buffer, LONG size, LONG* needed) PURE;                                 // 15
  // Unlike GetBytes, this has no caller buffer: it hands out an address and a length. Treat the
  // bytes as read-only and rely on the length, since a PDF string may contain zero bytes.
  STDMETHOD(GetStringData)(LONG* length, const BYTE** bytes) PURE;                                 // 16
  STDMETHOD(GetStringFlags)(ULONG* flags) PURE;                                                    // 17
  STDMETHOD(SetStringFlags)(ULONG flags) PURE;                                                     // 18
  STDMETHOD(GetTextAlias)(BSTR* text) PURE;                                                        // 19
  STDMETHOD(GetNameBytes)(BYTE* buffer, LONG size, LONG* needed) PURE;                             // 20
  STDMETHOD(GetNameAtom)(VARIANT_BOOL registerName, LONG* atom) PURE;                              // 21
  // By COM Automation convention a for-each loop in a script asks for this member. The result is a
  // plain IUnknown, which the caller queries for the enumerator interface it wants.
  STDMETHOD(_NewEnum)(IUnknown** enumerator) PURE;                                                 // 22
  STDMETHOD(GetCount)(LONG* count) PURE;                                                           // 23
  // The index is unsigned, so a negative number does not stay negative: -1 arrives as 4294967295.
  STDMETHOD(GetItem)(ULONG index, IPdfObject** item) PURE;                                         // 24
  // ---- dictionary entries (a stream counts as its dictionary)
  STDMETHOD(FindKeyW)(LPCOLESTR key, LONG* index) PURE;                                            // 25
  // The position comes back as a signed LONG, while GetItem and the GetKey methods take a ULONG.
  // Check the status and the sign before passing it on, because the conversion would hide a
  // negative value.
  STDMETHOD(FindKeyA)(const char* key, LONG length, LONG* index) PURE;                             // 26
  STDMETHOD(FindKeyAtom)(LONG key, LONG* index) PURE;                                              // 27
  STDMETHOD(GetEntryW)(LPCOLESTR key, IPdfObject** value) PURE;                                    // 28
  STDMETHOD(GetEntryA)(const char* key, LONG length, IPdfObject** value) PURE;                     // 29
  STDMETHOD(GetEntryAtom)(LONG key, IPdfObject** value) PURE;                                      // 30
  // Pass VARIANT_TRUE or VARIANT_FALSE for copy. A C++ true would convert to 1, which is not equal
  // to VARIANT_TRUE.
  STDMETHOD(SetEntryW)(LPCOLESTR key, IPdfObject* value, VARIANT_BOOL copy) PURE;                  // 31
  STDMETHOD(SetEntryA)(const char* key, LONG length, IPdfObject* value, VARIANT_BOOL copy) PURE;   // 32
  STDMETHOD(SetEntryAtom)(LONG key, IPdfObject* value, VARIANT_BOOL copy) PURE;                    // 33
  STDMETHOD(SetIntEntryW)(LPCOLESTR key, LONG value) PURE;                                         // 34
  STDMETHOD(SetIntEntryA)(const char* key, LONG length, LONG value) PURE;                          // 35
  STDMETHOD(SetIntEntryAtom)(LONG key, LONG value) PURE;                                           // 36
  // The 64-bit forms have their own slots because the argument width is part of the call. In
  // 32-bit stdcall the callee pops the arguments, so a LONG passed where eight bytes are expected
  // would unbalance the stack.
  STDMETHOD(SetInt64EntryW)(LPCOLESTR key, LONGLONG value) PURE;                                   // 37
  STDMETHOD(SetInt64EntryA)(const char* key, LONG length, LONGLONG value) PURE;                    // 38
  STDMETHOD(SetInt64EntryAtom)(LONG key, LONGLONG value) PURE;                                     // 39
  STDMETHOD(SetRealEntryW)(LPCOLESTR key, double value, LONG precision) PURE;                      // 40
  STDMETHOD(SetRealEntryA)(const char* key, LONG length, double value, LONG precision) PURE;       // 41
  STDMETHOD(SetRealEntryAtom)(LONG key, double value, LONG precision) PURE;                        // 42
  STDMETHOD(SetBoolEntryW)(LPCOLESTR key, VARIANT_BOOL value) PURE;                                // 43
  STDMETHOD(SetBoolEntryA)(const char* key, LONG length, VARIANT_BOOL value) PURE;                 // 44
  STDMETHOD(SetBoolEntryAtom)(LONG key, VARIANT_BOOL value) PURE;                                  // 45
  STDMETHOD(SetNameEntryW)(LPCOLESTR key, LPCOLESTR name) PURE;                                    // 46
  // Each length belongs to the pointer just before it, and either may be negative on its own. The
  // key "Type" with the name "Page" can be passed with lengths 4 and 4, or with -1 and -1.
  STDMETHOD(SetNameEntryA)(const char* key, LONG length, const char* name, LONG nameLength) PURE;  // 47
  STDMETHOD(SetNameEntryAtom)(LONG key, LONG name) PURE;                                           // 48
  // This is the mixed form: the key is an atom, but the name is given as bytes with a length. It
  // spares the caller from turning the name into an atom first.
  STDMETHOD(SetNameEntryAtomA)(LONG key, const char* name, LONG nameLength) PURE;                  // 49
  STDMETHOD(SetTextEntryW)(LPCOLESTR key, LPCOLESTR text) PURE;                                    // 50
  // An explicit byteCount lets the string contain zero bytes. The bytes 41 00 42 with a count of 3
  // are passed whole, whereas a count of -1 would end the string after the first byte.
  STDMETHOD(SetStringEntryA)(const char* key, LONG length, const char* bytes, LONG byteCount,
                             ULONG stringFlags) PURE;                                              // 51
  STDMETHOD(SetTextEntryAtom)(LONG key, LPCOLESTR text) PURE;                                      // 52
  STDMETHOD(SetStringEntryAtom)(LONG key, const char* bytes, LONG byteCount, ULONG stringFlags) PURE;  // 53
  STDMETHOD(GetKeyText)(ULONG index, BSTR* text) PURE;                                             // 54
  STDMETHOD(GetKeyBytes)(ULONG index, BYTE* buffer, LONG size, LONG* needed) PURE;                 // 55
  STDMETHOD(GetKeyAtom)(ULONG index, VARIANT_BOOL registerName, LONG* atom) PURE;                  // 56
  STDMETHOD(GetEntryTypeW)(LPCOLESTR key, LONG* type) PURE;                                        // 57
  STDMETHOD(GetEntryTypeA)(const char* key, LONG length, LONG* type) PURE;                         // 58
  STDMETHOD(GetEntryTypeAtom)(LONG key, LONG* type) PURE;                                          // 59
  STDMETHOD(GetIntEntryW)(LPCOLESTR key, LONG defaultValue, LONG* value) PURE;                     // 60
  STDMETHOD(GetIntEntryA)(const char* key, LONG length, LONG defaultValue, LONG* value) PURE;      // 61
  // The key and the default are both LONG, so swapping them compiles without a warning. GetItemInt
  // has nearly the same shape, which makes an atom passed as an index just as easy to miss.
  STDMETHOD(GetIntEntryAtom)(LONG key, LONG defaultValue, LONG* value) PURE;                       // 62
  STDMETHOD(GetInt64EntryW)(LPCOLESTR key, LONGLONG defaultValue, LONGLONG* value) PURE;           // 63
  STDMETHOD(GetInt64EntryA)(const char* key, LONG length, LONGLONG defaultValue, LONGLONG* value) PURE;  // 64
  STDMETHOD(GetInt64EntryAtom)(LONG key, LONGLONG defaultValue, LONGLONG* value) PURE;             // 65
  STDMETHOD(GetRealEntryW)(LPCOLESTR key, double defaultValue, double* value) PURE;                // 66
  STDMETHOD(GetRealEntryA)(const char* key, LONG length, double defaultValue, double* value) PURE; // 67
  STDMETHOD(GetRealEntryAtom)(LONG key, double defaultValue, double* value) PURE;                  // 68
  // The default is a 32-bit LONG, although the result is a 16-bit VARIANT_BOOL. Keep the two
  // widths apart when declaring or forwarding this call.
  STDMETHOD(GetBoolEntryW)(LPCOLESTR key, LONG defaultValue, VARIANT_BOOL* value) PURE;            // 69
  STDMETHOD(GetBoolEntryA)(const char* key, LONG length, LONG defaultValue, VARIANT_BOOL* value) PURE;  // 70
  STDMETHOD(GetBoolEntryAtom)(LONG key, LONG defaultValue, VARIANT_BOOL* value) PURE;              // 71
  // The signature is the same as that of GetEntryTextW, so the compiler cannot tell a mix-up. PDF
  // names and PDF strings are different object types, and the slot decides which one is asked for.
  STDMETHOD(GetEntryNameTextW)(LPCOLESTR key, LPCOLESTR defaultText, BSTR* text) PURE;             // 72
  STDMETHOD(GetEntryNameAtom)(LONG key, LONG defaultAtom, VARIANT_BOOL registerName, LONG* atom) PURE;  // 73
  STDMETHOD(GetEntryTextW)(LPCOLESTR key, LPCOLESTR defaultText, BSTR* text) PURE;                 // 74
  STDMETHOD(GetEntryTextAtom)(LONG key, LPCOLESTR defaultText, BSTR* text) PURE;                   // 75
  STDMETHOD(GetEntryBytesAtom)(LONG key, BYTE* buffer, LONG size, LONG* needed) PURE;              // 76
  // ---- array items
  STDMETHOD(InsertItem)(IPdfObject* value, ULONG index, VARIANT_BOOL copy) PURE;                   // 77
  // The insert methods take the value first and the index second, the reverse of the SetItem
  // methods. InsertInt(2, 5) means value 2 at index 5, while SetItemInt(2, 5) means value 5 at
  // index 2, and both compile either way round.
  STDMETHOD(InsertInt)(LONG value, ULONG index) PURE;                                              // 78
  STDMETHOD(InsertInt64)(LONGLONG value, ULONG index) PURE;                                        // 79
  STDMETHOD(InsertReal)(double value, ULONG index, LONG precision) PURE;                           // 80
  STDMETHOD(InsertBool)(VARIANT_BOOL value, ULONG index) PURE;                                     // 81
  STDMETHOD(InsertNameW)(LPCOLESTR name, ULONG index) PURE;                                        // 82
  STDMETHOD(InsertNameA)(const char* name, LONG length, ULONG index) PURE;                         // 83
  STDMETHOD(InsertNameAtom)(LONG name, ULONG index) PURE;                                          // 84
  STDMETHOD(InsertTextW)(LPCOLESTR text, ULONG index) PURE;                                        // 85
  // There is no stringFlags argument here, unlike in SetStringEntryA and SetStringEntryAtom.
  STDMETHOD(InsertStringA)(const char* bytes, LONG length, ULONG index) PURE;                      // 86
  // The count is in elements, not bytes: four doubles are passed as 4, not 32. Floats have a
  // separate slot because their elements are four bytes apart instead of eight.
  STDMETHOD(InsertDoubleArray)(const double* values, LONG count, ULONG index, LONG precision) PURE;  // 87
  STDMETHOD(InsertFloatArray)(const float* values, LONG count, ULONG index, LONG precision) PURE;  // 88
  STDMETHOD(GetItemType)(ULONG index, LONG* type) PURE;                                            // 89
  STDMETHOD(GetItemInt)(ULONG index, LONG defaultValue, LONG* value) PURE;                         // 90
  STDMETHOD(GetItemInt64)(ULONG index, LONGLONG defaultValue, LONGLONG* value) PURE;               // 91
  STDMETHOD(GetItemReal)(ULONG index, double defaultValue, double* value) PURE;                    // 92
  STDMETHOD(GetItemBool)(ULONG index, LONG defaultValue, VARIANT_BOOL* value) PURE;                // 93
  STDMETHOD(GetItemNameText)(ULONG index, LPCOLESTR defaultText, BSTR* text) PURE;                 // 94
  STDMETHOD(GetItemNameAtom)(ULONG index, LONG defaultAtom, VARIANT_BOOL registerName, LONG* atom) PURE;  // 95
  STDMETHOD(GetItemText)(ULONG index, LPCOLESTR defaultText, BSTR* text) PURE;                     // 96
  STDMETHOD(GetItemBytes)(ULONG index, BYTE* buffer, LONG size, LONG* needed) PURE;                // 97
  // ---- stream data
  STDMETHOD(GetStreamLength)(LONGLONG* length) PURE;                                               // 98
  // The reader is handed out as an interface pointer, so the caller must Release it. The same
  // holds for the writers from OpenWriter and OpenWriterKeepFilters.
  STDMETHOD(OpenReader)(ULONG flags, LONG filterCount, IFilterReader** reader) PURE;               // 99
  STDMETHOD(OpenWriter)(IFilterChain* chain, const qk::pdf::ImageFormat* format, ULONG unused,
                        IFilterWriter** writer) PURE;                                              // 100
  STDMETHOD(SetData)(IStream* data, IFilterChain* chain, const qk::pdf::ImageFormat* format, ULONG flags) PURE;  // 101
  // The target belongs to the caller and no reference passes to it. ReadData is the counterpart
  // for an IByteBuffer, just as SetDataFrom is for SetData.
  STDMETHOD(CopyDataTo)(IStream* target, LONG filterCount, VARIANT_BOOL flag) PURE;                // 102
  STDMETHOD(SetDataFrom)(IByteBuffer* data, IFilterChain* chain, const qk::pdf::ImageFormat* format,
                         ULONG unused) PURE;                                                       // 103
  STDMETHOD(ReadData)(IByteBuffer* target, LONG filterCount, VARIANT_BOOL flag) PURE;              // 104
  // No filter chain is passed here, in contrast to OpenWriter, so the format moves up to the first
  // argument.
  STDMETHOD(OpenWriterKeepFilters)(const qk::pdf::ImageFormat* format, ULONG flags, IFilterWriter** writer) PURE;  // 105
  // ---- removal, comparison, copies
  STDMETHOD(RemoveItems)(LONG index, ULONG count) PURE;                                            // 106
  STDMETHOD(RemoveValue)(IPdfObject* value) PURE;                                                  // 107
  STDMETHOD(Clear)() PURE;                                                                         // 108
  // The outcome is returned through order, not through the status. A successful HRESULT therefore
  // says nothing about whether the two objects are equal.
  STDMETHOD(Compare)(IPdfObject* other, LONG* order) PURE;                                         // 109
  STDMETHOD(Clone)(IPdfObject** copy) PURE;                                                        // 110
  // Clone hands out another object, whereas this call changes the object it is made on and creates
  // nothing for the caller to release.
  STDMETHOD(CopyFrom)(IPdfObject* source) PURE;                                                    // 111
  STDMETHOD(RemoveKeyW)(LPCOLESTR key) PURE;                                                       // 112
  // The removal methods run W, Atom, A, while the other key families run W, A, Atom. Code that
  // works out slots from the usual pattern would call the wrong one here.
  STDMETHOD(RemoveKeyAtom)(LONG key) PURE;                                                         // 113
  STDMETHOD(RemoveKeyA)(const char* key, LONG length) PURE;                                        // 114
  // ---- array replacement
  STDMETHOD(SetItem)(ULONG index, IPdfObject* value, VARIANT_BOOL copy) PURE;                      // 115
  // Slots 115 to 124 repeat the value kinds of InsertItem to InsertStringA in the same order, 38
  // slots later. The double and float array inserts have no counterpart here.
  STDMETHOD(SetItemInt)(ULONG index, LONG value) PURE;                                             // 116
  STDMETHOD(SetItemInt64)(ULONG index, LONGLONG value) PURE;                                       // 117
  STDMETHOD(SetItemReal)(ULONG index, double value, LONG precision) PURE;                          // 118
  STDMETHOD(SetItemBool)(ULONG index, VARIANT_BOOL value) PURE;                                    // 119
  STDMETHOD(SetItemNameW)(ULONG index, LPCOLESTR name) PURE;                                       // 120
  STDMETHOD(SetItemNameA)(ULONG index, const char* name, LONG length) PURE;                        // 121
  STDMETHOD(SetItemNameAtom)(ULONG index, LONG name) PURE;                                         // 122
  STDMETHOD(SetItemTextW)(ULONG index, LPCOLESTR text) PURE;                                       // 123
  STDMETHOD(SetItemStringA)(ULONG index, const char* bytes, LONG length) PURE;                     // 124
  // ---- serialisation, external data, place in the file
  STDMETHOD(WriteTo)(IByteBuffer* target) PURE;                                                    // 125
  STDMETHOD(EmbedExternalData)(VARIANT_BOOL removeOnFailure) PURE;                                 // 126
  STDMETHOD(IsExternal)(VARIANT_BOOL* external) PURE;                                              // 127
  STDMETHOD(GetFileOffset)(LONGLONG* offset) PURE;                                                 // 128
  // Nothing can be inserted above this slot without shifting the ones below it. Appending is no
  // way out either: a caller would read past the end of a table built with 130 entries, so COM
  // practice is a new interface with its own IID.
  STDMETHOD(IsInObjectStream)(VARIANT_BOOL* inObjectStream) PURE;                                  // 129
};
// clang-format on
