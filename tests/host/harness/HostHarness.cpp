/*
 * Runs a host executable as a child process, answers the message boxes it shows, and reads and
 * writes UTF-8 text files. Start keeps the process handle and id, on which the other process
 * methods depend. Pump and Wait poll WatchBoxes, which records each visible dialog of that process
 * once and presses its OK button, so that a box doesn't stall the run. Boxes are noticed only
 * during such polling. A process still running when the object is destroyed is terminated.
 */
#include "HostHarness.h"

#include <algorithm>

namespace hostharness {

namespace {

std::wstring WindowText(HWND window) {
  wchar_t buffer[4096];
  const int n = GetWindowTextW(window, buffer, 4096);
  return std::wstring(buffer, n > 0 ? n : 0);
}

std::wstring ClassOf(HWND window) {
  wchar_t buffer[256];
  const int n = GetClassNameW(window, buffer, 256);
  return std::wstring(buffer, n > 0 ? n : 0);
}

struct Search {
  DWORD pid;
  std::vector<HWND> dialogs;
};

// "#32770" is the window class of system dialogs, message boxes included. Returning TRUE keeps the
// enumeration going over the remaining windows.
BOOL CALLBACK CollectDialogs(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<Search*>(context);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid == search->pid && ClassOf(window) == L"#32770" && IsWindowVisible(window)) search->dialogs.push_back(window);
  return TRUE;
}

struct Statics {
  std::wstring text;
  bool icon = false;
};

// An icon control only sets the flag; of the other static controls the first with text supplies
// the message. The class name is lowered first because its case may differ.
BOOL CALLBACK CollectStatics(HWND child, LPARAM context) {
  auto* statics = reinterpret_cast<Statics*>(context);
  std::wstring cls = ClassOf(child);
  std::transform(cls.begin(), cls.end(), cls.begin(), ::towlower);
  if (cls != L"static") return TRUE;
  const LONG_PTR style = GetWindowLongPtrW(child, GWL_STYLE);
  if ((style & SS_TYPEMASK) == SS_ICON) {
    statics->icon = true;
    return TRUE;
  }
  const std::wstring text = WindowText(child);
  if (!text.empty() && statics->text.empty()) statics->text = text;
  return TRUE;
}

// Copies this process's environment and lays the overrides on top. Names are compared with their
// case, so an override must be spelled as in the parent to replace its value.
std::wstring BuildEnvironment(const std::map<std::wstring, std::wstring>& overrides) {
  std::map<std::wstring, std::wstring> vars;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    const std::wstring entry(p);
    // Starts at 1 because Windows keeps entries such as "=C:=C:\dir", whose name itself begins
    // with '='.
    const size_t eq = entry.find(L'=', 1);
    if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [k, v] : overrides) vars[k] = v;
  std::wstring out;
  for (const auto& [k, v] : vars) {
    out += k + L"=" + v;
    out.push_back(0);
  }
  // A second zero after the last entry marks the end of the block.
  out.push_back(0);
  return out;
}

}  // namespace

HostProcess::~HostProcess() {
  if (process_) {
    DWORD code = 0;
    if (GetExitCodeProcess(process_, &code) && code == STILL_ACTIVE) TerminateProcess(process_, 0xDEAD);
    CloseHandle(process_);
  }
}

bool HostProcess::Start(const std::wstring& exe, const std::wstring& arguments, const std::wstring& workDir,
                        const std::map<std::wstring, std::wstring>& env) {
  std::wstring commandLine = L"\"" + exe + L"\"";
  if (!arguments.empty()) commandLine += L" " + arguments;
  std::wstring environment = BuildEnvironment(env);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The block is UTF-16, which the flag must announce. CreateProcessW may write to the command
  // line, hence the modifiable buffer.
  if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                      environment.data(), workDir.empty() ? nullptr : workDir.c_str(), &si, &pi)) {
    return false;
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = pi.dwProcessId;
  return true;
}

void HostProcess::WatchBoxes() {
  Search search{pid_, {}};
  EnumWindows(CollectDialogs, reinterpret_cast<LPARAM>(&search));
  for (HWND dialog : search.dialogs) {
    // A dialog may still be closing at the next poll; its remembered handle keeps it from being
    // recorded twice.
    if (std::find(seen_.begin(), seen_.end(), dialog) != seen_.end()) continue;
    Statics statics;
    EnumChildWindows(dialog, CollectStatics, reinterpret_cast<LPARAM>(&statics));
    boxes_.push_back({WindowText(dialog), statics.text, statics.icon});
    seen_.push_back(dialog);
    // Posted, not sent, so a busy host can't block the harness.
    PostMessageW(dialog, WM_COMMAND, IDOK, 0);
  }
}

void HostProcess::Pump(DWORD milliseconds) {
  const DWORD start = GetTickCount();
  // The unsigned difference stays right when the tick count wraps to 0.
  while (GetTickCount() - start < milliseconds) {
    WatchBoxes();
    Sleep(20);
  }
}

// Returns true only if the process ended by itself. After a timeout it is terminated and exitCode_
// normally reads 0xDEAD.
bool HostProcess::Wait(DWORD timeoutMs) {
  if (!process_) return false;
  const DWORD start = GetTickCount();
  for (;;) {
    if (WaitForSingleObject(process_, 20) == WAIT_OBJECT_0) break;
    WatchBoxes();
    if (GetTickCount() - start > timeoutMs) {
      TerminateProcess(process_, 0xDEAD);
      WaitForSingleObject(process_, 5000);
      GetExitCodeProcess(process_, &exitCode_);
      return false;
    }
  }
  GetExitCodeProcess(process_, &exitCode_);
  return true;
}

std::wstring ReadUtf8File(const std::wstring& path) {
  // The wide sharing lets a journal be read while the host still has it open.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  if (bytes.empty()) return {};
  // UTF-16 needs no more units than UTF-8 needs bytes, so this size suffices; the string is then
  // cut to the real length.
  std::wstring out(bytes.size(), L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(),
                                    static_cast<int>(out.size()));
  out.resize(n > 0 ? n : 0);
  return out;
}

bool WriteUtf8File(const std::wstring& path, const std::string& text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == text.size();
}

// "/tmp/a" becomes "Z:\tmp\a". Each char is widened by itself, so the path has to be ASCII.
std::wstring FromHostPath(const char* path) {
  std::wstring out = L"Z:";
  for (const char* p = path; *p; ++p) out.push_back(*p == '/' ? L'\\' : static_cast<wchar_t>(*p));
  return out;
}

}  // namespace hostharness
