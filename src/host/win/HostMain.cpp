// Process entry of the host executable: prepares the process, runs the main routine and shuts
// down under a watchdog.
#include "host/HostLogic.h"
#include "host/MessageLoop.h"
#include "host/RunEditor.h"
#include "host/win/CoreModule.h"
#include "host/win/HostApplication.h"
#include "host/win/HostMessageBox.h"
#include "host/win/HostStartup.h"
#include "host/win/WinText.h"

#include "com/QKComModule.h"
#include "platform/ThreadInfo.h"
#include "qkcrt/QKCriticalSection.h"

#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>

#include <cstdlib>

namespace qk::host::win {
namespace {

// Start-up before the entry routine; each tear-down joins the runtime's exit list.
const bool g_started = [] {
  // Runs as part of initialising this variable, hence before wWinMain. atexit runs its routines
  // last in, first out, which gives the reverse order.
  RunStartupTable(ProcessStartupEntries(), [](void (*teardown)()) { std::atexit(teardown); });
  return true;
}();

// Set by LoadCore and used by the export lookups. It stays loaded until wWinMain frees it, after
// the session is gone and the host object has been released.
HMODULE g_coreModule = nullptr;
HANDLE g_shutdownEvent = nullptr;

// Peeking and taking share one MSG, so Current and CurrentId refer to the taken message only
// between Next and the following HasMessage.
class WinQueue : public MessageQueue {
 public:
  bool HasMessage() override { return PeekMessageW(&msg_, nullptr, 0, 0, PM_NOREMOVE) != 0; }
  int Next() override {
    // GetMessageW has three outcomes despite its BOOL type: -1 for an error, 0 for WM_QUIT and
    // another nonzero value for a message, so -1 must be tested first.
    const BOOL got = GetMessageW(&msg_, nullptr, 0, 0);
    return got == -1 ? -1 : got ? 1 : 0;
  }
  uint32_t CurrentId() override { return msg_.message; }
  const void* Current() override { return &msg_; }
  void TranslateAndDispatch() override {
    TranslateMessage(&msg_);
    DispatchMessageW(&msg_);
  }

 private:
  MSG msg_{};
};

// One object serves one root and one read: the key opened by ReadTempDir is kept until the
// destructor closes it.
class WinTempDirOs : public TempDirOs {
 public:
  explicit WinTempDirOs(HKEY root) : root_(root) {}
  ~WinTempDirOs() override {
    if (key_) RegCloseKey(key_);
  }
  bool ReadTempDir(uint32_t* type, std::u16string* data) override {
    if (RegOpenKeyExW(root_, W(kSettingsKeyPath), 0, KEY_QUERY_VALUE, &key_) != ERROR_SUCCESS) {
      key_ = nullptr;
      return false;
    }
    // 260 characters as stored, plus room for a terminator the value may lack.
    wchar_t buffer[261] = {};
    // 520 bytes are 260 UTF-16 units. A longer value makes the query fail and is treated as
    // unreadable, not cut off.
    DWORD bytes = 520;
    DWORD valueType = 0;
    if (RegQueryValueExW(key_, W(kTempDirValue), nullptr, &valueType, reinterpret_cast<BYTE*>(buffer), &bytes) !=
        ERROR_SUCCESS) {
      return false;
    }
    // The stored size may include a terminator: D:\T with its null has 10 bytes, so 5 units and a
    // length of 4.
    size_t units = bytes / sizeof(wchar_t);
    size_t length = 0;
    while (length < units && buffer[length] != 0) ++length;
    *type = valueType;
    *data = U(buffer, length);
    return true;
  }
  std::optional<std::u16string> Expand(std::u16string_view text, uint32_t* error) override {
    const std::u16string source(text);
    // The first call only measures, terminator included. If a variable grows before the second
    // call, `written` exceeds `need` and the expansion counts as failed.
    const DWORD need = ExpandEnvironmentStringsW(W(source), nullptr, 0);
    if (need == 0) {
      *error = GetLastError();
      return std::nullopt;
    }
    std::wstring buffer(need, L'\0');
    const DWORD written = ExpandEnvironmentStringsW(W(source), buffer.data(), need);
    if (written == 0 || written > need) {
      *error = GetLastError();
      return std::nullopt;
    }
    return U(buffer.c_str());
  }
  int CreateDirectoryTree(std::u16string_view path) override {
    const std::u16string p(path);
    return SHCreateDirectory(nullptr, W(p));
  }
  void SetEnvironment(std::u16string_view name, std::u16string_view value) override {
    const std::u16string n(name), v(value);
    SetEnvironmentVariableW(W(n), W(v));
  }
  void ShowError(std::u16string_view text) override { ShowHostError(text); }

 private:
  HKEY root_;
  HKEY key_ = nullptr;
};

// RunEditor's view of Windows. The application's loop table holds the address of loop_, so
// RemoveMessageLoop must run before this object is destroyed, and on the thread that called
// AddMessageLoop, since the thread id is the key.
class WinRunOs : public RunOs {
 public:
  explicit WinRunOs(HostApplication* host) : host_(host) {}

  void RegisterRestart(std::u16string_view commandLine) override {
    using Fn = HRESULT(WINAPI*)(PCWSTR, DWORD);
    auto fn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "RegisterApplicationRestart")));
    const std::u16string c(commandLine);
    if (fn) fn(W(c), 0);
  }
  void AddMessageLoop() override {
    ApplicationMessageLoops& app = ApplicationLoops();
    QKCriticalSectionLock lock(app.lock);
    app.loops[platform::CurrentThreadId()] = &loop_;
  }
  void RemoveMessageLoop() override {
    ApplicationMessageLoops& app = ApplicationLoops();
    QKCriticalSectionLock lock(app.lock);
    app.loops.erase(platform::CurrentThreadId());
  }
  std::u16string ExecutableFolder() override { return WithTrailingSeparator(FolderOfPath(ModulePath(nullptr))); }
  bool LoadCore(std::u16string_view path) override {
    g_coreModule = LoadCoreModule(std::u16string(path));
    return g_coreModule != nullptr;
  }
  bool CoreHasExport(const char* name) override { return GetProcAddress(g_coreModule, name) != nullptr; }
  HResult CreateCoreInstance(std::unique_ptr<CoreSession>* session) override {
    using Fn = HRESULT(STDMETHODCALLTYPE*)(IUnknown**);
    // Not tested for null: RunEditor calls this only after CoreHasExport found the same name.
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(g_coreModule, kExportGetInstance)));
    IUnknown* instance = nullptr;
    const HRESULT hr = fn(&instance);
    if (instance) {
      // The session owns the instance from here on, whatever the result said.
      *session = std::make_unique<WinCoreSession>(instance, static_cast<IHostApplication*>(host_));
    }
    return hr;
  }
  std::optional<std::u16string> CoreTextFor(HResult code) override {
    using Fn = const wchar_t*(STDMETHODCALLTYPE*)(HRESULT, int);
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(g_coreModule, kExportGetText)));
    const wchar_t* text = fn ? fn(code, 0) : nullptr;
    if (!text) return std::nullopt;
    return U(text);
  }
  std::optional<uint32_t> ReadAllowMultInst() override {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, W(kProductKeyPath), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    DWORD value = 0, type = 0, bytes = sizeof value;
    const LONG status =
        RegQueryValueExW(key, W(kAllowMultInstValue), nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes);
    RegCloseKey(key);
    // The type must be checked besides the size: the text "1" with its terminator also takes 4
    // bytes.
    if (status != ERROR_SUCCESS || type != REG_DWORD || bytes != sizeof value) return std::nullopt;
    return value;
  }
  void* ReservedRangeBase() override { return ReservedRange(); }
  std::u16string CurrentDirectory() override { return WinInstanceOs().CurrentDirectory(); }
  // Compares the spelling without regard to case, not the folders themselves. Both sides need the
  // same trailing separator, and two empty texts are equal.
  bool SameFolder(std::u16string_view a, std::u16string_view b) override {
    return a.size() == b.size() &&
           (a.empty() || CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.data()), static_cast<int>(a.size()),
                                              reinterpret_cast<const wchar_t*>(b.data()), static_cast<int>(b.size()),
                                              TRUE) == CSTR_EQUAL);
  }
  void ChangeCurrentDirectory(std::u16string_view folder) override {
    const std::u16string f(folder);
    SetCurrentDirectoryW(W(f));
  }
  void RunMessageLoop() override {
    WinQueue queue;
    loop_.Run(queue);
  }
  void ShowError(std::u16string_view text) override { ShowHostError(text); }

 private:
  HostApplication* host_;
  MessageLoop loop_;
};

int RunEditorMain(const wchar_t* commandLine) {
  HostApplication* host = com::QKCreate<HostApplication>(reinterpret_cast<const char16_t*>(commandLine));
  if (!host) return kExitFailure;
  int exitCode;
  {
    // The inner block ends the life of `os`, which holds a plain pointer to the host, before the
    // host's reference is given up.
    WinRunOs os(host);
    exitCode = RunEditor(os, host->Instance());
  }
  host->Release();
  return exitCode;
}

DWORD WINAPI ShutdownWatchdog(void* started) {
  // Running now: a hang below that holds the loader lock can no longer keep this thread from starting.
  SetEvent(static_cast<HANDLE>(started));
  // Any outcome but a timeout ends the thread quietly; after 5 seconds without the signal the
  // whole process is ended with exit code -1.
  if (WaitForSingleObject(g_shutdownEvent, kWatchdogMs) == WAIT_TIMEOUT) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(kExitFailure));
  }
  return 0;
}

void DisconnectAutomationProviders() {
  HMODULE uia = nullptr;
  // With flags 0 this finds the library only if it is already loaded and adds a reference, which
  // FreeLibrary gives back. The library thus cannot be unloaded during the call.
  if (GetModuleHandleExW(0, L"Uiautomationcore.dll", &uia) && uia) {
    using Fn = HRESULT(WINAPI*)();
    if (auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(uia, "UiaDisconnectAllProviders")))) fn();
    FreeLibrary(uia);
  }
}

}  // namespace
}  // namespace qk::host::win

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int) {
  using namespace qk::host::win;
  {
    // Machine first, user second, so the user's folder wins: with D:\A here and D:\B there, TEMP
    // and TMP end as D:\B. Each block closes its key at once.
    WinTempDirOs machine(HKEY_LOCAL_MACHINE);
    qk::host::CustomizeTempDir(machine);
  }
  {
    WinTempDirOs user(HKEY_CURRENT_USER);
    qk::host::CustomizeTempDir(user);
  }
  // COM counts initialisations per thread; the two CoUninitialize calls at the end match these
  // two, so change them together.
  CoInitialize(nullptr);
  CoInitialize(nullptr);
  SetErrorMode(SEM_FAILCRITICALERRORS);
  DefWindowProcW(nullptr, 0, 0, 0);
  INITCOMMONCONTROLSEX controls{8, 0x3FF};
  InitCommonControlsEx(&controls);
  qk::com::QKComModule::Instance().SetModuleInstance(instance);

  const int result = RunEditorMain(commandLine);

  qk::com::QKComModule::Instance().Term();
  // From here on a crash during teardown brings up no error box that would keep the process alive.
  SetErrorMode(SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS);
  g_shutdownEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE watchdog =
      (g_shutdownEvent && started) ? CreateThread(nullptr, 0, ShutdownWatchdog, started, 0, nullptr) : nullptr;
  const bool watchdogRunning = watchdog && WaitForSingleObject(started, qk::host::kWatchdogMs) == WAIT_OBJECT_0;
  // Done before the core is unloaded, since a provider implemented there would lose its code.
  DisconnectAutomationProviders();
  if (g_coreModule) FreeLibrary(g_coreModule);
  CoUninitialize();
  CoUninitialize();
  // Tells the watchdog that the teardown is done; it then has 100 ms to end before its handle is
  // closed.
  if (g_shutdownEvent) SetEvent(g_shutdownEvent);
  if (watchdog) {
    WaitForSingleObject(watchdog, qk::host::kWatchdogJoinMs);
    CloseHandle(watchdog);
  }
  if (g_shutdownEvent) CloseHandle(g_shutdownEvent);
  // A watchdog that never got going may still signal it later: then the handle stays open.
  if (started && (!watchdog || watchdogRunning)) CloseHandle(started);
  return result;
}
