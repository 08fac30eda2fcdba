// Settings trees in the registry. A container is a key; a container member is a sub-key named by the
// member (array elements: the index as "%06d"); a scalar is a value named by its type letter, a dot and
// the name or index: b Bool and i Int (REG_DWORD), l Int64 and d Double (REG_QWORD, the binary64 bits
// for d), t String (REG_SZ), s Stream (REG_BINARY). Array keys carry the default value "A".
//
// Callers hold the store's lock around every call.
#pragma once

#include <cstdint>

#include "platform/ComStatus.h"
#include "platform/Registry.h"
#include "settings/items/DataItem.h"
#include "settings/items/ValueTarget.h"

namespace qk::settings {

// Save options.
inline constexpr uint32_t kSaveIncremental = 0x1;  // write only what changed
inline constexpr uint32_t kSaveTrustStamps = 0x2;  // a container with a stamp is taken as unchanged in the registry
inline constexpr uint32_t kSaveTransacted = 0x4;   // decided by the save itself

// Loads a container item from an open key: S_OK, or E_FAIL when nothing could be loaded.
HRESULT LoadFromRegistry(DataItemT* item, platform::RegHandle key);
// Loads one container and sets its stamp; false only when an array key's counts cannot be read.
bool LoadContainer(DataItemT* item, platform::RegHandle key, uint64_t lastWrite);
// The container type a key's default value names (Dictionary when it names none).
int32_t RegContainerType(platform::RegHandle key);
// Applies one registry value to the target; letter is the type code of the name's letter (0: none).
bool ApplyRegValue(uint32_t regType, int32_t letter, const uint8_t* data, uint32_t size, ValueTarget& target);

// Saves under root\path, creating the key: S_OK written, S_FALSE nothing to write, E_FAIL a write failed,
// E_UNEXPECTED the verifying reload differs, E_INVALIDARG for a hive root itself, E_POINTER without path,
// or the registry's error. A save into an existing key without options replaces its whole content.
HRESULT SaveToRegistryPath(DataItemT* item, platform::RegHandle root, const char16_t* path, bool incremental,
                           bool trustStamps);
// Saves into a key the caller opened (no transaction; the key is not closed).
HRESULT SaveToRegistryKey(DataItemT* item, platform::RegHandle key, bool incremental, bool trustStamps);

// True when the environment variable holds 1 to 15 characters that read as the integer 1.
bool EnvironmentSwitch(const char16_t* name);
// The verification switch is read once per process; tests read it again after changing it.
void RereadRegistryVerifySwitch();
// Whether the compatibility module is loaded is asked once per process; tests ask again after loading or
// unloading it.
void AskCompatModuleAgain();

}  // namespace qk::settings
