/*
 * Drives one run of the editor: loads the core, gives it the host and its storages, runs the
 * message loop, saves the settings and releases everything in a fixed order. The main routine
 * reaches the system only through RunOs and the core's instance only through CoreSession. A
 * prepared message or a negative result leads to the error branch, and both branches meet in the
 * same teardown. CustomizeTempDir is independent of this and reports its own errors.
 */
#include "host/RunEditor.h"

namespace qk::host {

int RunEditor(RunOs& os, HostInstance& host) {
  int exitCode = kExitFailure;
  os.RegisterRestart(kRestartCommandLine);
  os.AddMessageLoop();

  const std::u16string folder = os.ExecutableFolder();
  std::optional<std::u16string> message;
  // Stays false until the last export test passes, so the core is asked for a start failure's text
  // only when it can give one.
  bool haveTextExport = false;
  std::unique_ptr<CoreSession> core;
  HResult hr = kE_FAIL;
  HResult initHr = kE_FAIL;
  bool noInstance = false;

  // Without its folder the bare name would be searched for, the working folder included.
  if (folder.empty() || !os.LoadCore(folder + kCoreFileName)) {
    message = FormatWithName(kMsgUnableToLoad, kCoreFileName);
  } else if (!os.CoreHasExport(kExportGetInstance)) {
    message = FormatWithName(kMsgNoMainRoutine, kCoreFileName);
  } else if (!(haveTextExport = os.CoreHasExport(kExportGetText))) {
    message = std::u16string(kMsgInvalidMainModule);
  } else {
    hr = os.CreateCoreInstance(&core);
    // A success without an instance cannot be driven, and the core has no code of its own to explain.
    noInstance = hr >= 0 && !core;
    if (noInstance) hr = kE_POINTER;
  }

  if (!message && core && hr >= 0) {
    core->SetReservedAddressRange(os.ReservedRangeBase(), kReservedRangeSize);
    std::array<uint8_t, 16> record{};
    core->Notify(kNotifyCreated, record);
    core->GetString(11, 0, -1);

    const bool portable = core->IsPortable();
    host.SetPortable(portable);
    if (!host.Portable() && !host.AllowMultiple()) {
      if (const auto allow = os.ReadAllowMultInst()) host.SetAllowMultiple(*allow != 0);
    }
    if (!host.CreatePresenceEvent()) core->Notify(kNotifyFirstInstance, record);

    const std::u16string dataFolder = core->GetString(0, -1, -1).value_or(std::u16string());
    if (core->OpenFileSystem()) {
      core->OpenFile(CoreSession::Storage::History, dataFolder + kHistoryFile);
      core->OpenFile(CoreSession::Storage::Thumbnails, dataFolder + kHistoryThumbsFile);
      // Portable runs keep their settings in a file, others in the registry. Both go into the one
      // settings slot, which must be filled before Initialize.
      if (portable) core->OpenFile(CoreSession::Storage::Settings, dataFolder + kSettingsFile);
    }
    if (!portable) core->OpenRegistryStorage(kRegistryStoragePath);

    hr = initHr = core->Initialize(host);
  }

  if (message || hr < 0) {
    host.CloseInstanceEvent();
    std::u16string text;
    if (message) {
      text = *message;
    } else {
      text = StartFailureText(haveTextExport && !noInstance ? os.CoreTextFor(hr) : std::nullopt);
    }
    os.ShowError(text);
  } else {
    exitCode = kExitSuccess;
    // A success other than kS_OK, such as kS_FALSE, exits with code 0 without running the loop.
    if (hr == kS_OK) {
      if (!os.SameFolder(os.CurrentDirectory(), folder)) os.ChangeCurrentDirectory(folder);
      host.SignalReady();
      os.RunMessageLoop();
    }
    if (core->HasFileSystem() && host.SaveOnExit()) {
      std::array<uint8_t, 16> record{};
      const HResult saveHr = core->Notify(kNotifySaveSettings, record);
      host.CloseInstanceEvent();
      if (ShouldReportSaveFailure(saveHr, initHr, [&] { return core->IsPortable(); })) {
        os.ShowError(SaveFailureText(core->GetErrorText(saveHr)));
      }
    } else {
      host.CloseInstanceEvent();
    }
  }

  // Reached after failures too. Shutdown must precede Release below, because Release gives up the
  // instance that Shutdown calls.
  if (core) core->ReleaseFiles();
  os.RemoveMessageLoop();
  if (core) {
    core->Shutdown();
    core->Release();
  }
  return exitCode;
}

void CustomizeTempDir(TempDirOs& os) {
  uint32_t type = 0;
  std::u16string value;
  if (!os.ReadTempDir(&type, &value)) return;
  std::u16string path;
  // Registry types: 1 is REG_SZ, taken as it stands, and 2 is REG_EXPAND_SZ, whose %NAME%
  // references are expanded first.
  if (type == 1) {
    path = value;
  } else if (type == 2) {
    uint32_t error = 0;
    auto expanded = os.Expand(value, &error);
    if (!expanded) {
      os.ShowError(FormatInserts(kMsgTempDirExpand, value, static_cast<int32_t>(error)));
      return;
    }
    path = *expanded;
  } else {
    os.ShowError(FormatInserts(kMsgTempDirType, kTempDirValue, static_cast<int32_t>(type)));
    return;
  }
  const int result = os.CreateDirectoryTree(path);
  // 80 (ERROR_FILE_EXISTS) and 183 (ERROR_ALREADY_EXISTS) mean the path is already there, which is
  // accepted like a new folder. Any other code leaves TEMP and TMP unchanged.
  if (result == 0 || result == 80 || result == 183) {
    os.SetEnvironment(u"TEMP", path);
    os.SetEnvironment(u"TMP", path);
  } else {
    os.ShowError(FormatInserts(kMsgTempDirCreate, path, result));
  }
}

}  // namespace qk::host
