// Starts a program, prints every message box it shows (and presses OK on it) and its full
// 32-bit exit code, which a Wine command line would cut to 8 bits.
//   HostLauncher.exe [--timeout ms] program [arguments...]
#include "HostHarness.h"

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

void PrintUtf8(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
  std::fputs(out.c_str(), stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int first = 1;
  DWORD timeout = INFINITE;
  if (argc > 2 && std::wcscmp(argv[1], L"--timeout") == 0) {
    timeout = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
    first = 3;
  }
  if (argc <= first) {
    std::fputs("usage: HostLauncher [--timeout ms] program [arguments...]\n", stderr);
    return 2;
  }
  std::wstring arguments;
  for (int i = first + 1; i < argc; ++i) {
    if (!arguments.empty()) arguments += L" ";
    arguments += std::wstring(L"\"") + argv[i] + L"\"";
  }
  hostharness::HostProcess process;
  if (!process.Start(argv[first], arguments, L"", {})) {
    std::fprintf(stderr, "cannot start the program (error %lu)\n", static_cast<unsigned long>(GetLastError()));
    return 2;
  }
  const bool ended = process.Wait(timeout);
  for (const auto& box : process.Boxes()) {
    PrintUtf8(L"message box [" + box.caption + L"]" + (box.hasIcon ? L" (icon)" : L"") + L":\n" + box.text + L"\n");
  }
  if (!ended) std::printf("the program did not end in time and was stopped\n");
  std::printf("exit code: %ld (0x%08lX)\n", static_cast<long>(process.ExitCode()),
              static_cast<unsigned long>(process.ExitCode()));
  std::fflush(stdout);
  return static_cast<int>(process.ExitCode());
}
