// Fixed texts, names and numbers of the host executable.
#pragma once

#include <cstdint>

namespace qk::host {

using HResult = int32_t;

// The casts make the 0x8... codes negative, so `hr < 0` means failure, while kS_OK and kS_FALSE
// both count as success. RunEditor still tells these two apart and runs the message loop only for
// kS_OK.
inline constexpr HResult kS_OK = 0;
inline constexpr HResult kS_FALSE = 1;
inline constexpr HResult kE_NOTIMPL = static_cast<HResult>(0x80004001);
inline constexpr HResult kE_POINTER = static_cast<HResult>(0x80004003);
inline constexpr HResult kE_FAIL = static_cast<HResult>(0x80004005);
inline constexpr HResult kE_INVALIDARG = static_cast<HResult>(0x80070057);
inline constexpr HResult kE_OUTOFMEMORY = static_cast<HResult>(0x8007000E);

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = -1;

inline constexpr char16_t kCaption[] = u"Mirovane Editor";
inline constexpr char16_t kCoreFileName[] = u"MirvEditCore.x64.dll";
// Narrow text, unlike the wide texts around it, because GetProcAddress takes export names as char
// strings.
inline constexpr char kExportGetInstance[] = "MRN_GetInstance";
inline constexpr char kExportGetText[] = "MRN_GetTextFromHRESULT";
inline constexpr char kExportDllVersion[] = "DllVersion";

// The only core version this host accepts.
inline constexpr uint32_t kCoreVersionMajor = 10;
inline constexpr uint32_t kCoreVersionMinor = 7;
inline constexpr uint32_t kCoreVersionBuild = 2;

inline constexpr char16_t kMsgUnableToLoad[] =
    u"Unable to load the \"%ls\" module.\nPlease re-install the application.";
inline constexpr char16_t kMsgNoMainRoutine[] =
    u"Main routine was not found in the \"%ls\" module. The module is invalid.\nPlease re-install the application.";
inline constexpr char16_t kMsgInvalidMainModule[] = u"The main module is invalid.\nPlease re-install the application.";
inline constexpr char16_t kMsgFatalError[] = u"Fatal error.";
inline constexpr char16_t kMsgReinstallSuffix[] = u"\nPlease re-install the application.";
inline constexpr char16_t kMsgSaveFailed[] = u"Failed to save the application settings.";

// In the three temporary-folder messages insert 1 is a text and insert 2 a decimal number: the
// error code of the expansion, the registry type found, or the result of creating the folder.
inline constexpr char16_t kMsgTempDirExpand[] =
    u"CustomizeTempDir::<lambda_2>::operator (): Unable to expand string '%1!s!' (%2!d!)";
inline constexpr char16_t kMsgTempDirType[] =
    u"CustomizeTempDir::<lambda_2>::operator (): Invalid type for registry value '%1!s!' (%2!d!)";
inline constexpr char16_t kMsgTempDirCreate[] =
    u"CustomizeTempDir::<lambda_2>::operator (): SHCreateDirectory failure on '%1!s!' (%2!d!)";

// Relative to a root key: the temporary-folder setting is looked up here under HKEY_LOCAL_MACHINE
// first and HKEY_CURRENT_USER second.
inline constexpr char16_t kSettingsKeyPath[] = u"SOFTWARE\\Zorvane Software\\MirvEditor\\3.0\\Settings";
inline constexpr char16_t kTempDirValue[] = u"TempDir";
inline constexpr char16_t kProductKeyPath[] = u"Software\\Zorvane Software\\MirvEditor\\3.0";
inline constexpr char16_t kAllowMultInstValue[] = u"AllowMultInst";
// Names its root inside the text because the core receives it as a plain string, without an open
// key.
inline constexpr char16_t kRegistryStoragePath[] = u"HKCU\\Software\\Zorvane Software\\MirvEditor\\3.0\\Settings";
inline constexpr char16_t kRestartCommandLine[] = u"/Recover";

inline constexpr char16_t kHistoryFile[] = u"History.dat";
inline constexpr char16_t kHistoryThumbsFile[] = u"HistoryThumbs.dat";
inline constexpr char16_t kSettingsFile[] = u"Settings.dat";
inline constexpr char16_t kFileServiceName[] = u"AFS";

inline constexpr char16_t kPortableFile[] = u"Portable.dat";
inline constexpr char16_t kPortableSection[] = u"Editor";
inline constexpr char16_t kPortableKey[] = u"AllowMultInst";

inline constexpr char16_t kInstalledReadyEventName[] = u"MRD:{D4F2283E-FDE8-4D30-A8B3-DCE4BBBE621F}";
inline constexpr char16_t kInstalledPresenceEventName[] = u"MRD:{0B2E2C93-0225-4E48-ACCF-40AF84EB4139}";
inline constexpr char16_t kInstalledWindowClass[] = u"MRD:{C5309AD3-73E4-4707-B1E1-2940D8AF3B9D}";

// "MRD_" with the first character in the most significant byte.
inline constexpr uint32_t kHandOffTag = (uint32_t('M') << 24) | (uint32_t('R') << 16) | (uint32_t('D') << 8) | uint32_t('_');

// Codes for CoreSession::Notify. RunEditor sends -1 once the instance exists, -2 when
// CreatePresenceEvent answers false and -7 at exit, if settings are to be saved.
inline constexpr int kNotifyCreated = -1;
inline constexpr int kNotifyFirstInstance = -2;
inline constexpr int kNotifySaveSettings = -7;

// 16 MiB and 4 GiB: 256 ranges of this size fit below the limit. The second number needs 64 bits,
// since it is one more than the largest uint32_t.
inline constexpr uint64_t kReservedRangeSize = 0x1000000;
inline constexpr uint64_t kReservedRangeLimit = 0x100000000ull;

inline constexpr uint32_t kReadyWaitMs = 1000;
inline constexpr uint32_t kSendTimeoutMs = 5000;
inline constexpr uint32_t kRetrySleepMs = 100;
inline constexpr uint32_t kHandOffBudgetMs = 20000;
// Used twice at shutdown: as the longest wait for the watchdog thread to start, and as the time
// the watchdog then gives the teardown before it ends the process.
inline constexpr uint32_t kWatchdogMs = 5000;
inline constexpr uint32_t kWatchdogJoinMs = 100;

}  // namespace qk::host
