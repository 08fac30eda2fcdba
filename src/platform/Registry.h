// The system registry and its transactions. Windows: the wide registry functions and the Kernel
// Transaction Manager. Linux: an in-memory registry (typed values, default values, last-write times that
// change on every write, enumeration in creation order, transactions that commit or roll back) so that
// everything built on the registry runs in tests.
//
// Every call answers a Win32 error code (0: success).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ComStatus.h"

namespace qk::platform {

using RegHandle = void*;          // an open key
using RegTransaction = void*;     // a transaction

enum class RegRoot { kClassesRoot, kCurrentUser, kLocalMachine };

inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

inline constexpr uint32_t kRegErrorFileNotFound = 2;
inline constexpr uint32_t kRegErrorInvalidHandle = 6;
inline constexpr uint32_t kRegErrorAccessDenied = 5;
inline constexpr uint32_t kRegErrorOutOfMemory = 14;
inline constexpr uint32_t kRegErrorNoMoreItems = 259;
inline constexpr uint32_t kRegErrorNotFound = 1168;

// Access wanted when opening or creating.
inline constexpr uint32_t kRegRead = 0x1;
inline constexpr uint32_t kRegWrite = 0x2;  // set values, create sub-keys, delete

struct RegKeyInfo {
  uint32_t subKeys = 0;
  uint32_t values = 0;
  uint32_t longestValueName = 0;  // characters, no terminator
  uint32_t longestValueData = 0;  // bytes
  uint64_t lastWrite = 0;         // FILETIME
};

// The predefined key of a hive; never closed.
RegHandle RegRootKey(RegRoot root);
// The hive a path's first part names ("HKEY_CURRENT_USER" or "HKCU", and so on, in any case); false for
// anything else.
bool RegRootFromName(const char16_t* name, size_t length, RegRoot* root);
bool RegIsRootKey(RegHandle key);

uint32_t KeyOpen(RegHandle parent, const char16_t* path, uint32_t access, RegHandle* out);
// Creates or opens; *created tells which. A transaction, when given, holds the key's changes.
uint32_t KeyCreate(RegHandle parent, const char16_t* path, uint32_t access, RegTransaction transaction,
                   RegHandle* out, bool* created);
void KeyClose(RegHandle key);
uint32_t KeyQueryInfo(RegHandle key, RegKeyInfo* info);
// *length: in, the buffer's characters; out, the name's characters (terminated).
uint32_t KeyEnumSubKey(RegHandle key, uint32_t index, char16_t* name, uint32_t* length);
// *nameLength as for RegEnumKey; data may be null (then *dataSize is only answered).
uint32_t KeyEnumValue(RegHandle key, uint32_t index, char16_t* name, uint32_t* nameLength, uint32_t* type,
                      uint8_t* data, uint32_t* dataSize);
uint32_t KeyQueryValue(RegHandle key, const char16_t* name, uint32_t* type, uint8_t* data, uint32_t* dataSize);
uint32_t KeySetValue(RegHandle key, const char16_t* name, uint32_t type, const uint8_t* data, uint32_t size);
uint32_t KeyDeleteValue(RegHandle key, const char16_t* name);
// Null sub-key: empties the key itself (its values and sub-keys).
uint32_t KeyDeleteTree(RegHandle key, const char16_t* subKey);
// Deletes an empty sub-key.
uint32_t KeyDeleteSubKey(RegHandle key, const char16_t* subKey);

// Fails (ERROR_CALL_NOT_IMPLEMENTED) where the system has no working transactions: Windows without the
// Kernel Transaction Manager, and Wine, whose transaction functions are stubs.
uint32_t RegTransactionCreate(RegTransaction* out);
uint32_t RegTransactionCommit(RegTransaction transaction);
uint32_t RegTransactionRollback(RegTransaction transaction);
void RegTransactionClose(RegTransaction transaction);

// The environment variable's value into buffer (terminated); false when unset or it does not fit.
bool ReadEnvironment(const char16_t* name, char16_t* buffer, uint32_t capacity);

// Sets (null value: removes) an environment variable of the process.
bool WriteEnvironment(const char16_t* name, const char16_t* value);

// True when a module of this name (".dll" implied) is loaded in the process. Linux: never, unless a
// test names one in FakeRegistryFaults::loadedModule.
bool ModuleLoaded(const char16_t* name);

#ifndef _WIN32
// Control of the in-memory registry for tests.
struct FakeRegistryFaults {
  bool failTransactions = false;     // RegTransactionCreate fails
  bool failCommit = false;           // RegTransactionCommit fails (and rolls back)
  const char16_t* failSetValue = nullptr;  // RegSetValue of this name fails
  bool failQueryInfo = false;        // RegQueryInfo fails on keys whose default value is "A"
  // Enumeration answers what a hooked one might: each value's data inverted and cut to half its size,
  // and after the last value one more, "i.Ghost" (REG_DWORD 1), that a read by name does not find.
  bool untrustedEnumeration = false;
  const char16_t* loadedModule = nullptr;  // ModuleLoaded answers true for this name
};
void FakeRegistryReset();
FakeRegistryFaults& FakeRegistryFaultsOf();
// Counts writes (set, delete, create of a new key) since the last reset of the counter.
uint64_t FakeRegistryWrites(bool reset);
#endif

}  // namespace qk::platform
