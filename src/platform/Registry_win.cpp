// The registry and Kernel Transaction Manager calls of the Windows build. The transaction functions are
// looked up at run time: a system without them, or Wine (whose functions are stubs that accept and do
// nothing), answers ERROR_CALL_NOT_IMPLEMENTED.
#include <windows.h>

#include "platform/Registry.h"
#include "platform/SystemInfo.h"

namespace qk::platform {

namespace {

// wchar_t and char16_t are both 16-bit units on Windows, so a cast is enough and no text is
// converted.
const wchar_t* W(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
wchar_t* W(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }
HKEY K(RegHandle key) { return static_cast<HKEY>(key); }

REGSAM Sam(uint32_t access) {
  REGSAM sam = 0;
  if (access & kRegRead) sam |= KEY_READ;
  // Write access also asks for the delete, enumerate and query rights because RegDeleteTreeW needs
  // them on the key it empties.
  if (access & kRegWrite) sam |= KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;
  return sam;
}

using CreateTransactionFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPGUID, DWORD, DWORD, DWORD, DWORD, LPWSTR);
using TransactionFn = BOOL(WINAPI*)(HANDLE);
using CreateKeyTransactedFn = LONG(WINAPI*)(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM,
                                            const LPSECURITY_ATTRIBUTES, PHKEY, LPDWORD, HANDLE, PVOID);

template <class T>
T Find(const wchar_t* module, const char* name) {
  // The module is never freed, so the function pointers stay valid for the life of the process. A
  // missing module or function gives null.
  HMODULE m = LoadLibraryW(module);
  // Through void(*)(): the one function pointer type any other may be cast from without complaint.
  return m ? reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddress(m, name))) : nullptr;
}

// Pointers left null are how the transaction functions learn that there is no support; each checks
// the ones it needs before calling.
struct Ktm {
  CreateTransactionFn create = nullptr;
  TransactionFn commit = nullptr;
  TransactionFn rollback = nullptr;
  CreateKeyTransactedFn createKey = nullptr;
  Ktm() {
    if (RunsOnWine()) return;
    create = Find<CreateTransactionFn>(L"ktmw32.dll", "CreateTransaction");
    commit = Find<TransactionFn>(L"ktmw32.dll", "CommitTransaction");
    rollback = Find<TransactionFn>(L"ktmw32.dll", "RollbackTransaction");
    createKey = Find<CreateKeyTransactedFn>(L"advapi32.dll", "RegCreateKeyTransactedW");
  }
};

const Ktm& KtmFunctions() {
  // Looked up on first use and once only; the initialization of a local static is thread-safe.
  static const Ktm ktm;
  return ktm;
}

}  // namespace

RegHandle RegRootKey(RegRoot root) {
  switch (root) {
    case RegRoot::kClassesRoot: return HKEY_CLASSES_ROOT;
    case RegRoot::kCurrentUser: return HKEY_CURRENT_USER;
    default: return HKEY_LOCAL_MACHINE;
  }
}

bool RegIsRootKey(RegHandle key) {
  // The predefined keys are small negative 32-bit numbers widened to a pointer.
  const uint64_t value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
  // The mask drops the low byte, which tells the hives apart. HKEY_CURRENT_USER is
  // 0xFFFFFFFF80000001 in a 64-bit process and 0x80000001 in a 32-bit one, so the two comparisons
  // cover both widths.
  return (value & ~uint64_t(0xFF)) == 0xFFFFFFFF80000000ull || (value & ~uint64_t(0xFF)) == 0x80000000ull;
}

uint32_t KeyOpen(RegHandle parent, const char16_t* path, uint32_t access, RegHandle* out) {
  HKEY key = nullptr;
  // Windows checks the rights asked for here against the key, and later calls through the handle
  // can use no others.
  const LONG e = RegOpenKeyExW(K(parent), W(path), 0, Sam(access), &key);
  *out = e == ERROR_SUCCESS ? key : nullptr;
  return static_cast<uint32_t>(e);
}

uint32_t KeyCreate(RegHandle parent, const char16_t* path, uint32_t access, RegTransaction transaction,
                   RegHandle* out, bool* created) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG e;
  if (transaction != nullptr) {
    const Ktm& ktm = KtmFunctions();
    if (ktm.createKey == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
    // The key is bound to the transaction, so what is written through this handle takes effect for
    // others only at the commit.
    e = ktm.createKey(K(parent), W(path), 0, nullptr, REG_OPTION_NON_VOLATILE, Sam(access), nullptr, &key,
                      &disposition, transaction, nullptr);
  } else {
    e = RegCreateKeyExW(K(parent), W(path), 0, nullptr, REG_OPTION_NON_VOLATILE, Sam(access), nullptr, &key,
                        &disposition);
  }
  *out = e == ERROR_SUCCESS ? key : nullptr;
  *created = e == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY;
  return static_cast<uint32_t>(e);
}

void KeyClose(RegHandle key) {
  // Predefined keys belong to the system and are not ours to close, so callers may pass any handle
  // here, null included.
  if (key != nullptr && !RegIsRootKey(key)) RegCloseKey(K(key));
}

uint32_t KeyQueryInfo(RegHandle key, RegKeyInfo* info) {
  DWORD subKeys = 0, values = 0, longestName = 0, longestData = 0;
  FILETIME time{};
  const LONG e = RegQueryInfoKeyW(K(key), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                                  &longestName, &longestData, nullptr, &time);
  // On failure *info is left as the caller had it.
  if (e != ERROR_SUCCESS) return static_cast<uint32_t>(e);
  info->subKeys = subKeys;
  info->values = values;
  // Counted without the terminator, so a name buffer needs one character more than this.
  info->longestValueName = longestName;
  info->longestValueData = longestData;
  // FILETIME comes in two 32-bit halves; the high one must be widened before the shift. High 1 and
  // low 2 give 0x100000002.
  info->lastWrite = (uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return ERROR_SUCCESS;
}

uint32_t KeyEnumSubKey(RegHandle key, uint32_t index, char16_t* name, uint32_t* length) {
  // In, the buffer's size with room for the terminator; out, the name's length without it.
  DWORD n = *length;
  const LONG e = RegEnumKeyExW(K(key), index, W(name), &n, nullptr, nullptr, nullptr, nullptr);
  *length = n;
  return static_cast<uint32_t>(e);
}

uint32_t KeyEnumValue(RegHandle key, uint32_t index, char16_t* name, uint32_t* nameLength, uint32_t* type,
                      uint8_t* data, uint32_t* dataSize) {
  DWORD n = *nameLength;
  DWORD t = 0;
  DWORD size = dataSize ? *dataSize : 0;
  // The size goes in as the buffer's capacity and comes back as the data's size. It is written
  // back on failure too, so after ERROR_MORE_DATA the caller finds the size it needs.
  const LONG e = RegEnumValueW(K(key), index, W(name), &n, nullptr, &t, data, dataSize ? &size : nullptr);
  *nameLength = n;
  if (type) *type = t;
  if (dataSize) *dataSize = size;
  return static_cast<uint32_t>(e);
}

uint32_t KeyQueryValue(RegHandle key, const char16_t* name, uint32_t* type, uint8_t* data, uint32_t* dataSize) {
  DWORD t = 0;
  DWORD size = dataSize ? *dataSize : 0;
  // With data null and dataSize given, the call succeeds and answers only type and size, which
  // lets a caller size its buffer first.
  const LONG e = RegQueryValueExW(K(key), W(name), nullptr, &t, data, dataSize ? &size : nullptr);
  if (type) *type = t;
  if (dataSize) *dataSize = size;
  return static_cast<uint32_t>(e);
}

uint32_t KeySetValue(RegHandle key, const char16_t* name, uint32_t type, const uint8_t* data, uint32_t size) {
  // size is in bytes and, for the string types, must include the terminator.
  return static_cast<uint32_t>(RegSetValueExW(K(key), W(name), 0, type, data, size));
}

uint32_t KeyDeleteValue(RegHandle key, const char16_t* name) {
  return static_cast<uint32_t>(RegDeleteValueW(K(key), W(name)));
}

uint32_t KeyDeleteTree(RegHandle key, const char16_t* subKey) {
  return static_cast<uint32_t>(RegDeleteTreeW(K(key), subKey ? W(subKey) : nullptr));
}

uint32_t KeyDeleteSubKey(RegHandle key, const char16_t* subKey) {
  // RegDeleteKeyW refuses a key that still has sub-keys; values do not stop it.
  return static_cast<uint32_t>(RegDeleteKeyW(K(key), W(subKey)));
}

uint32_t RegTransactionCreate(RegTransaction* out) {
  *out = nullptr;
  const Ktm& ktm = KtmFunctions();
  // createKey is required as well: without it no key could be made part of the transaction.
  if (ktm.create == nullptr || ktm.createKey == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  HANDLE t = ktm.create(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  // CreateTransaction reports failure as INVALID_HANDLE_VALUE, not null.
  if (t == INVALID_HANDLE_VALUE || t == nullptr) return GetLastError();
  *out = t;
  return ERROR_SUCCESS;
}

uint32_t RegTransactionCommit(RegTransaction transaction) {
  const Ktm& ktm = KtmFunctions();
  if (ktm.commit == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  // These functions answer a BOOL, so the error code has to be fetched right after the failed
  // call.
  return ktm.commit(transaction) ? ERROR_SUCCESS : GetLastError();
}

uint32_t RegTransactionRollback(RegTransaction transaction) {
  const Ktm& ktm = KtmFunctions();
  if (ktm.rollback == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  return ktm.rollback(transaction) ? ERROR_SUCCESS : GetLastError();
}

void RegTransactionClose(RegTransaction transaction) {
  // Closing the last handle of a transaction that was not committed rolls it back.
  if (transaction != nullptr) CloseHandle(transaction);
}

bool ReadEnvironment(const char16_t* name, char16_t* buffer, uint32_t capacity) {
  const DWORD n = GetEnvironmentVariableW(W(name), W(buffer), capacity);
  // On success n leaves out the terminator; when the buffer is too small it is the size needed,
  // terminator included. ABCD gives 4 with a capacity of 5, which passes, and 5 with a capacity of
  // 4, which does not.
  return n != 0 && n < capacity;
}

bool WriteEnvironment(const char16_t* name, const char16_t* value) {
  return SetEnvironmentVariableW(W(name), value ? W(value) : nullptr) != 0;
}

// GetModuleHandleW takes no reference, so the module may be unloaded again after the answer.
bool ModuleLoaded(const char16_t* name) { return GetModuleHandleW(W(name)) != nullptr; }

}  // namespace qk::platform
