// The system compatibility module in the test process. Windows: a stand-in DLL of its file name, built
// beside the test program, loaded and unloaded by LoadLibrary and FreeLibrary. Linux: the in-memory
// registry's platform answers as if it were loaded.
#pragma once

namespace qk::settings::regtest {

bool LoadCompatModule();
void UnloadCompatModule();

}  // namespace qk::settings::regtest
