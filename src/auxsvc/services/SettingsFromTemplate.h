// Settings stores and template libraries as the services object makes them: a new library loaded from
// template text or a stream, and a store built from one of a library's item sets.
#pragma once

#include "platform/ComBase.h"

namespace qk::settings {
class SettingsStore;
class TemplateLibrary;
}  // namespace qk::settings

namespace qk::auxsvc {

// A new library (one reference) loaded from length bytes: UTF-16 text when they begin with the units
// '<' '?', else bytes whose encoding the parser detects. On failure the library is released and the
// load's status returned (E_INVALIDARG for a null text or a length below 1).
HRESULT LoadTemplateText(const char* text, LONG length, settings::TemplateLibrary** out);
// The same from the whole of a stream (an object answering IStream), read from its start.
HRESULT LoadTemplateStream(IUnknown* stream, settings::TemplateLibrary** out);

// A new store (one reference) over the library's item set with this id (null or empty: the first Root),
// or over the library's selected root item set when selectedRoot is true. E_INVALIDARG when the library
// holds no such item set; E_OUTOFMEMORY.
HRESULT StoreFromLibrary(settings::TemplateLibrary* library, const char16_t* id, bool selectedRoot,
                         settings::SettingsStore** out);
// A library loaded as above whose item set with this id becomes its selected root, and a store over it.
HRESULT StoreFromTemplateText(const char* text, LONG length, const char16_t* id, settings::SettingsStore** out);
HRESULT StoreFromTemplateStream(IUnknown* stream, const char16_t* id, settings::SettingsStore** out);

}  // namespace qk::auxsvc
