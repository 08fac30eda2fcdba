// The objects an operation works on ("Input") and produces ("Output"): two entries of the root of the
// operation's parameter store, each either one object item or an array of object items.
#pragma once

#include "auxsvc/AuxInterfaces.h"
#include "com/TypeInfoHolder.h"
#include "platform/ComStatus.h"

namespace qk::settings {
class DataItemT;
}

namespace qk::auxsvc {

// No entry, or no object where one was asked for.
inline constexpr HRESULT kParamNotFound = platform::kStatusNotFound;

// Through a parameter source (IParameterSource, checked by QueryInterface: another object is
// E_INVALIDARG). Input when input is true, else Output.
//
// Sets (set true: adds to an array entry, replaces an object entry) or clears the entry with the non-null
// objects among count. E_INVALIDARG without a source, store, root or entry, or for an entry of another
// type; E_OUTOFMEMORY when an element cannot be added (the ones before stay). S_FALSE when only nulls
// were given for an array entry.
HRESULT SetOperationParam(IUnknown* source, IUnknown* const* objects, LONG count, bool input, bool set);
// The object at index, with a reference. E_INVALIDARG for a null out-pointer or source, and for an index
// other than 0 of an object entry; E_FAIL without store, root or entry, for an entry of another type or an
// index past the array; kParamNotFound for an empty array or a null object.
HRESULT GetOperationParamItem(IUnknown* source, LONG index, IUnknown** out, bool input);
// How many objects the entry holds (S_FALSE for none). E_INVALIDARG without a source; kParamNotFound
// without store, root or entry, or for an entry of another type (count 0).
HRESULT GetOperationParamCount(IUnknown* source, LONG* count, bool input);

// The same over the root item of a parameter store (null: no root); the caller holds the store's lock.
HRESULT SetParamEntry(settings::DataItemT* root, IUnknown* const* objects, LONG count, bool input, bool set);
HRESULT GetParamEntryItem(settings::DataItemT* root, LONG index, IUnknown** out, bool input);
HRESULT GetParamEntryCount(settings::DataItemT* root, LONG* count, bool input);

#if QK_COM_NATIVE_DISPATCH
// The type information of IParameterSource, for callers that implement it as a dual interface.
com::TypeInfoHolder& ParameterSourceTypeInfo();
#endif

}  // namespace qk::auxsvc
