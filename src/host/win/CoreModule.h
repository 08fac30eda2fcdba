// Loading the core module and talking to its application instance through its method table.
#pragma once

#include "host/RunEditor.h"
#include "host/win/HostApplication.h"

#include <windows.h>

namespace qk::host::win {

// Loads the module at `path` after checking its version record on the file, which stays open
// (read sharing only) until the load is done; a refused module never runs code. Null on failure.
HMODULE LoadCoreModule(const std::u16string& path);

// The core's application instance, called by position in its method table.
class WinCoreSession : public CoreSession {
 public:
  explicit WinCoreSession(IUnknown* instance, IHostApplication* host) : instance_(instance), host_(host) {}
  ~WinCoreSession() override;

  void SetReservedAddressRange(void* base, uint64_t size) override;
  HResult Notify(int code, std::array<uint8_t, 16>& record) override;
  std::optional<std::u16string> GetString(int kind, int option1, int option2) override;
  bool IsPortable() override;
  bool OpenFileSystem() override;
  void OpenFile(Storage slot, std::u16string_view path) override;
  void OpenRegistryStorage(std::u16string_view path) override;
  HResult Initialize(HostInstance& host) override;
  bool HasFileSystem() override { return fileSystem_ != nullptr; }
  std::u16string GetErrorText(HResult code) override;
  void ReleaseFiles() override;
  void Shutdown() override;
  void Release() override;

 private:
  IUnknown* instance_;
  IHostApplication* host_;
  IUnknown* service_ = nullptr;
  IUnknown* fileService_ = nullptr;
  IUnknown* fileSystem_ = nullptr;
  IUnknown* history_ = nullptr;
  IUnknown* thumbnails_ = nullptr;
  IUnknown* settings_ = nullptr;
};

}  // namespace qk::host::win
