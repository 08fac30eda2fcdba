/*
 * Shows an error text through a replaceable handler or, when none is set, a system message box,
 * and looks up module paths.
 */
#include "host/win/HostMessageBox.h"

#include "host/HostText.h"
#include "host/win/WinText.h"

#include <string>

namespace qk::host::win {

namespace {
MessageBoxHandler g_handler = nullptr;
}

void ShowHostError(std::u16string_view text) {
  if (g_handler) {
    g_handler(text);
    return;
  }
  // A view need not end in a null character, which MessageBoxW requires.
  const std::u16string copy(text);
  MessageBoxW(nullptr, W(copy), W(kCaption), MB_ICONERROR);
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
  MessageBoxHandler previous = g_handler;
  g_handler = handler;
  return previous;
}

std::u16string ModulePath(HMODULE module) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A full buffer means a cut-off path, so the size doubles: 260, 520, up to 33280.
    if (n < buffer.size()) return U(buffer.c_str(), n);
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace qk::host::win
