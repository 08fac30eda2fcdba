// Runs the host executable as a child process and watches it from outside: its full 32-bit exit
// code, and every message box it shows (caption, text, icon), each dismissed once read.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace hostharness {

struct Box {
  std::wstring caption;
  std::wstring text;
  bool hasIcon = false;
};

class HostProcess {
 public:
  HostProcess() = default;
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Starts `exe` with `arguments` in `workDir`; `env` entries are added to (or replace in) the
  // current environment.
  bool Start(const std::wstring& exe, const std::wstring& arguments, const std::wstring& workDir,
             const std::map<std::wstring, std::wstring>& env);
  // Waits for the end, dismissing boxes meanwhile; false on time-out (the process is then killed).
  bool Wait(DWORD timeoutMs);
  // Dismisses boxes for a while without waiting for the end.
  void Pump(DWORD milliseconds);

  DWORD ExitCode() const { return exitCode_; }
  DWORD ProcessId() const { return pid_; }
  const std::vector<Box>& Boxes() const { return boxes_; }

 private:
  void WatchBoxes();
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  DWORD exitCode_ = 0xDEADBEEF;
  std::vector<Box> boxes_;
  std::vector<HWND> seen_;
};

std::wstring ReadUtf8File(const std::wstring& path);
bool WriteUtf8File(const std::wstring& path, const std::string& text);
// "/x/y" (a path of the machine that runs Wine) as a Windows path on drive Z:.
std::wstring FromHostPath(const char* path);

}  // namespace hostharness
