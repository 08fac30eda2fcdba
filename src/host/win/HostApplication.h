// The host application object handed to the core: IHostApplication over the instance logic.
#pragma once

#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"
#include "host/HostInstance.h"

#ifdef GetCommandLine
#undef GetCommandLine
#endif

// The interface map answers QueryInterface with this id, so it must equal the one the caller asks
// for.
inline constexpr IID IID_IHostApplication = {
    0x14750693, 0xF15A, 0x48B2, {0x96, 0x15, 0x50, 0xE0, 0x24, 0xBE, 0xC6, 0x83}};

// The order of the methods is the binary contract: after the three of IUnknown, GetCommandLine has
// position 3 and GetInstanceName position 9. Inserting or moving one would misdirect callers built
// against this layout.
struct IHostApplication : IUnknown {
  // The Windows headers define GetCommandLine as a macro; without the #undef above this method
  // would be renamed.
  virtual HRESULT STDMETHODCALLTYPE GetCommandLine(BSTR* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE HandOffToRunningInstance() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetPortable(VARIANT_BOOL portable) = 0;
  virtual HRESULT STDMETHODCALLTYPE SignalReady() = 0;
  virtual HRESULT STDMETHODCALLTYPE CloseInstanceEvent() = 0;
  virtual HRESULT STDMETHODCALLTYPE CancelSaveOnExit() = 0;
  // Returns the name of the ready event.
  virtual HRESULT STDMETHODCALLTYPE GetInstanceName(BSTR* out) = 0;
};

namespace qk::host::win {

// The Windows calls behind the instance logic.
class WinInstanceOs : public InstanceOs {
 public:
  std::u16string ExecutablePath() override;
  void UpperCase(std::u16string& text) override;
  int ReadProfileInt(std::u16string_view section, std::u16string_view key, int defaultValue,
                     std::u16string_view path) override;
  // Returns 0 on failure; `existed` tells whether the event was already there.
  uintptr_t CreateNamedEvent(std::u16string_view name, bool* existed) override;
  void SetEvent(uintptr_t event) override;
  void CloseEvent(uintptr_t event) override;
  bool WaitEvent(uintptr_t event, uint32_t milliseconds) override;
  uintptr_t FindWindowOfClass(std::u16string_view windowClass) override;
  uint32_t WindowProcessId(uintptr_t window) override;
  void AllowForeground(uint32_t processId) override;
  std::u16string CurrentDirectory() override;
  std::optional<intptr_t> SendCopyData(uintptr_t window, uint32_t tag, const void* data, uint32_t bytes,
                                       uint32_t timeoutMs) override;
  uint32_t TickCount() override;
  void Sleep(uint32_t milliseconds) override;
};

class HostApplication : public com::QKComObject<HostApplication, IHostApplication> {
 public:
  explicit HostApplication(const char16_t* commandLine);
  ~HostApplication();

  static const com::QKInterfaceMapEntry* InterfaceMap();
  // IDispatch comes as a tear-off served by this holder.
  static com::TypeInfoHolder& TypeInfo();

  STDMETHODIMP GetCommandLine(BSTR* out) override;
  STDMETHODIMP HandOffToRunningInstance() override;
  STDMETHODIMP SetPortable(VARIANT_BOOL portable) override;
  STDMETHODIMP SignalReady() override;
  STDMETHODIMP CloseInstanceEvent() override;
  STDMETHODIMP CancelSaveOnExit() override;
  STDMETHODIMP GetInstanceName(BSTR* out) override;

  // Gives the main routine the same state that the core changes through the COM methods. The
  // reference is valid only while this object lives.
  HostInstance& Instance() { return instance_; }

 private:
  // Must stay before instance_, which is constructed with it and destroyed before it.
  WinInstanceOs os_;
  HostInstance instance_;
};

}  // namespace qk::host::win
