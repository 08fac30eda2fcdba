// The main routine of the host: loads the core, drives it through its start-up calls,
// runs the message loop and saves the settings at exit. Also the temporary-folder setting.
#pragma once

#include "host/HostInstance.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qk::host {

// The core's application instance as the main routine uses it.
class CoreSession {
 public:
  virtual ~CoreSession() = default;
  virtual void SetReservedAddressRange(void* base, uint64_t size) = 0;
  virtual HResult Notify(int code, std::array<uint8_t, 16>& record) = 0;
  // Nothing when the core returned a null text.
  virtual std::optional<std::u16string> GetString(int kind, int option1, int option2) = 0;
  virtual bool IsPortable() = 0;
  // Asks for the "AFS" service, its file service and the file system; false when a link is missing.
  virtual bool OpenFileSystem() = 0;
  enum class Storage { History, Thumbnails, Settings };
  virtual void OpenFile(Storage slot, std::u16string_view path) = 0;
  virtual void OpenRegistryStorage(std::u16string_view path) = 0;
  // Initialises with the host object and the storages opened so far, then lets go of the
  // settings storage and of the service objects (the file system and the history files stay).
  virtual HResult Initialize(HostInstance& host) = 0;
  virtual bool HasFileSystem() = 0;
  virtual std::u16string GetErrorText(HResult code) = 0;
  // Releases the file system and the history files.
  virtual void ReleaseFiles() = 0;
  virtual void Shutdown() = 0;
  virtual void Release() = 0;
};

// Process-level calls of the main routine.
class RunOs {
 public:
  virtual ~RunOs() = default;
  virtual void RegisterRestart(std::u16string_view commandLine) = 0;
  virtual void AddMessageLoop() = 0;
  virtual void RemoveMessageLoop() = 0;
  virtual std::u16string ExecutableFolder() = 0;  // with a trailing separator
  // Loads the core after its version check; false when it is missing, unloadable or refused.
  virtual bool LoadCore(std::u16string_view path) = 0;
  virtual bool CoreHasExport(const char* name) = 0;
  // MRN_GetInstance; a session only when the result is a success with an instance.
  virtual HResult CreateCoreInstance(std::unique_ptr<CoreSession>* session) = 0;
  // MRN_GetTextFromHRESULT; nothing for a null text.
  virtual std::optional<std::u16string> CoreTextFor(HResult code) = 0;
  // "AllowMultInst" when it reads as a DWORD.
  virtual std::optional<uint32_t> ReadAllowMultInst() = 0;
  virtual void* ReservedRangeBase() = 0;
  virtual std::u16string CurrentDirectory() = 0;  // with a trailing separator
  virtual bool SameFolder(std::u16string_view a, std::u16string_view b) = 0;
  virtual void ChangeCurrentDirectory(std::u16string_view folder) = 0;
  virtual void RunMessageLoop() = 0;
  virtual void ShowError(std::u16string_view text) = 0;
};

int RunEditor(RunOs& os, HostInstance& host);

// The temporary-folder setting of one registry root.
class TempDirOs {
 public:
  virtual ~TempDirOs() = default;
  // Reads "TempDir" of the settings key; false when the key or the value cannot be read.
  // `data` gets the value's bytes as stored, `type` its registry type.
  virtual bool ReadTempDir(uint32_t* type, std::u16string* data) = 0;
  // Expands environment references; nothing on failure, with the error code.
  virtual std::optional<std::u16string> Expand(std::u16string_view text, uint32_t* error) = 0;
  virtual int CreateDirectoryTree(std::u16string_view path) = 0;
  virtual void SetEnvironment(std::u16string_view name, std::u16string_view value) = 0;
  virtual void ShowError(std::u16string_view text) = 0;
};

void CustomizeTempDir(TempDirOs& os);

}  // namespace qk::host
