/*
 * Supplies the Windows calls that HostInstance works with, and the COM methods through which the
 * core reaches the same instance. Event and window handles cross this boundary as plain integers,
 * with 0 for none. The COM methods hold no state of their own: they convert VARIANT_BOOL and BSTR
 * values and leave the rest to the instance.
 */
#include "host/win/HostApplication.h"

#include "host/win/WinText.h"

#include <string>

namespace qk::host::win {

std::u16string WinInstanceOs::ExecutablePath() { return ModulePath(nullptr); }

void WinInstanceOs::UpperCase(std::u16string& text) {
  if (!text.empty()) CharUpperBuffW(reinterpret_cast<wchar_t*>(text.data()), static_cast<DWORD>(text.size()));
}

int WinInstanceOs::ReadProfileInt(std::u16string_view section, std::u16string_view key, int defaultValue,
                                  std::u16string_view path) {
  // A view need not end with a null, but the Windows call needs one; hence the copies here and in
  // the methods below.
  const std::u16string s(section), k(key), p(path);
  return static_cast<int>(GetPrivateProfileIntW(W(s), W(k), defaultValue, W(p)));
}

uintptr_t WinInstanceOs::CreateNamedEvent(std::u16string_view name, bool* existed) {
  const std::u16string n(name);
  // Clears any earlier code, so that ERROR_ALREADY_EXISTS can only come from this call. The event
  // is manual-reset and starts unsignalled.
  SetLastError(0);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, W(n));
  *existed = GetLastError() == ERROR_ALREADY_EXISTS;
  return reinterpret_cast<uintptr_t>(event);
}

void WinInstanceOs::SetEvent(uintptr_t event) { ::SetEvent(reinterpret_cast<HANDLE>(event)); }
void WinInstanceOs::CloseEvent(uintptr_t event) { CloseHandle(reinterpret_cast<HANDLE>(event)); }

bool WinInstanceOs::WaitEvent(uintptr_t event, uint32_t milliseconds) {
  return WaitForSingleObject(reinterpret_cast<HANDLE>(event), milliseconds) == WAIT_OBJECT_0;
}

uintptr_t WinInstanceOs::FindWindowOfClass(std::u16string_view windowClass) {
  const std::u16string c(windowClass);
  return reinterpret_cast<uintptr_t>(FindWindowW(W(c), nullptr));
}

uint32_t WinInstanceOs::WindowProcessId(uintptr_t window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(reinterpret_cast<HWND>(window), &pid);
  return pid;
}

void WinInstanceOs::AllowForeground(uint32_t processId) { AllowSetForegroundWindow(processId); }

std::u16string WinInstanceOs::CurrentDirectory() {
  // The first call counts the terminator, the second does not: C:\Data needs 8 and returns 7. A
  // result of 8 or more would mean the folder changed to a longer one in between, and the answer
  // is empty.
  const DWORD need = GetCurrentDirectoryW(0, nullptr);
  if (need == 0) return {};
  std::wstring buffer(need, L'\0');
  const DWORD n = GetCurrentDirectoryW(need, buffer.data());
  if (n == 0 || n >= need) return {};
  return WithTrailingSeparator(U(buffer.c_str(), n));
}

std::optional<intptr_t> WinInstanceOs::SendCopyData(uintptr_t window, uint32_t tag, const void* data, uint32_t bytes,
                                                    uint32_t timeoutMs) {
  COPYDATASTRUCT cds{};
  cds.dwData = tag;
  cds.cbData = bytes;
  cds.lpData = const_cast<void*>(data);
  DWORD_PTR result = 0;
  // No value means the message failed or timed out, which keeps it apart from a receiver that
  // answered 0. With SMTO_NOTIMEOUTIFNOTHUNG the time limit does not cut off a receiver that still
  // responds, so the call can last longer than timeoutMs.
  if (!SendMessageTimeoutW(reinterpret_cast<HWND>(window), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                           SMTO_ERRORONEXIT | SMTO_NOTIMEOUTIFNOTHUNG, timeoutMs, &result)) {
    return std::nullopt;
  }
  return static_cast<intptr_t>(result);
}

// Wraps to 0 after about 49.7 days; compare times by unsigned subtraction.
uint32_t WinInstanceOs::TickCount() { return GetTickCount(); }
void WinInstanceOs::Sleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

HostApplication::HostApplication(const char16_t* commandLine)
    : instance_(os_, commandLine ? std::u16string_view(commandLine) : std::u16string_view()) {}

HostApplication::~HostApplication() = default;

const com::QKInterfaceMapEntry* HostApplication::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(HostApplication, IHostApplication, IID_IHostApplication),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

com::TypeInfoHolder& HostApplication::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IHostApplication, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}

namespace {
// An empty text still gives a non-null BSTR, so null here means out of memory. The caller owns the
// string.
HRESULT CopyToBstr(const std::u16string& text, BSTR* out) {
  if (!out) return E_POINTER;
  *out = SysAllocStringLen(W(text), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}
}  // namespace

STDMETHODIMP HostApplication::GetCommandLine(BSTR* out) { return CopyToBstr(instance_.CommandLine(), out); }
STDMETHODIMP HostApplication::HandOffToRunningInstance() { return instance_.HandOffToRunningInstance(); }

STDMETHODIMP HostApplication::SetPortable(VARIANT_BOOL portable) {
  instance_.SetPortable(portable != 0);
  return S_OK;
}

STDMETHODIMP HostApplication::SignalReady() {
  instance_.SignalReady();
  return S_OK;
}

STDMETHODIMP HostApplication::CloseInstanceEvent() {
  instance_.CloseInstanceEvent();
  return S_OK;
}

STDMETHODIMP HostApplication::CancelSaveOnExit() {
  instance_.CancelSaveOnExit();
  return S_OK;
}

STDMETHODIMP HostApplication::GetInstanceName(BSTR* out) { return CopyToBstr(instance_.ReadyEventName(), out); }

}  // namespace qk::host::win
