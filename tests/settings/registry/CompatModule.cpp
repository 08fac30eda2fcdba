#include "settings/registry/CompatModule.h"

#ifdef _WIN32
#include <windows.h>

#include <string>
#else
#include "platform/Registry.h"
#endif

namespace qk::settings::regtest {

#ifdef _WIN32
namespace {
HMODULE gModule = nullptr;
}  // namespace

bool LoadCompatModule() {
  // By full path: the system's own module of that name must not be the one loaded.
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  std::wstring path(self, n);
  path.erase(path.find_last_of(L"\\/") + 1);
  path += L"IEShims.dll";
  if (gModule == nullptr) gModule = LoadLibraryW(path.c_str());
  return gModule != nullptr;
}

void UnloadCompatModule() {
  if (gModule != nullptr) FreeLibrary(gModule);
  gModule = nullptr;
}
#else
bool LoadCompatModule() {
  platform::FakeRegistryFaultsOf().loadedModule = u"IEShims";
  return true;
}

void UnloadCompatModule() { platform::FakeRegistryFaultsOf().loadedModule = nullptr; }
#endif

}  // namespace qk::settings::regtest
