// Settings stores kept in PDF-structured files: the whole tree is written as PDF objects under the
// catalog's /Data dictionary (the catalog also holds /Version 65536) and read back into a new root.
//
// The callers take no lock: both functions take the store's lock themselves, after the document has
// been made and opened, and leave it before the document is saved or destroyed.
#pragma once

#include <cstdint>

#include "platform/ComStatus.h"

namespace qk::io {
class IoStream;
}

namespace qk::settings {

class SettingsStore;

// Replaces the store's tree with the file's. With copyAll the document is dropped once read; otherwise it
// stays open (exclusively locked) behind the store as its backing document until the store is cleared.
// S_OK; platform::kStatusFileCorrupt without %%EOF, trailer or an acceptable /Version;
// E_INVALIDARG for an encrypted file; E_FAIL without stream or when no root could be made; errors of the
// stream and the document open unchanged. A file that cannot be opened leaves the store unchanged.
// No caller supplies a password: one given is refused with E_INVALIDARG.
HRESULT LoadSettingsFile(SettingsStore* store, io::IoStream* stream, bool copyAll, const uint8_t* password,
                         uint32_t passwordLength);

// Writes the store's tree into the stream (truncated first) as a new PDF 1.5 file with a cross-reference
// stream and object streams. S_OK; E_FAIL without stream or root, or when the tree cannot be written;
// errors of the writer unchanged. No caller supplies a password: one given is refused with E_INVALIDARG.
HRESULT SaveSettingsFile(SettingsStore* store, io::IoStream* stream, const uint8_t* password,
                         uint32_t passwordLength, bool skipDefaults);

}  // namespace qk::settings
