// The state behind the host application object: instance names, the two named events,
// the portable switch and the hand-off of a command line to a running instance.
#pragma once

#include "host/HostLogic.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qk::host {

// Operating-system calls the instance logic makes. Handles and windows are opaque numbers, 0 = none.
class InstanceOs {
 public:
  virtual ~InstanceOs() = default;
  virtual std::u16string ExecutablePath() = 0;
  virtual void UpperCase(std::u16string& text) = 0;
  virtual int ReadProfileInt(std::u16string_view section, std::u16string_view key, int defaultValue,
                             std::u16string_view path) = 0;
  // Creates or opens a manual-reset, non-signalled event; `existed` tells whether it was already there.
  virtual uintptr_t CreateNamedEvent(std::u16string_view name, bool* existed) = 0;
  virtual void SetEvent(uintptr_t event) = 0;
  virtual void CloseEvent(uintptr_t event) = 0;
  virtual bool WaitEvent(uintptr_t event, uint32_t milliseconds) = 0;
  virtual uintptr_t FindWindowOfClass(std::u16string_view windowClass) = 0;
  virtual uint32_t WindowProcessId(uintptr_t window) = 0;
  virtual void AllowForeground(uint32_t processId) = 0;
  // Current directory with a trailing separator, or empty when it cannot be read.
  virtual std::u16string CurrentDirectory() = 0;
  // Sends WM_COPYDATA; returns the receiver's answer, or nothing when the send failed or timed out.
  virtual std::optional<intptr_t> SendCopyData(uintptr_t window, uint32_t tag, const void* data, uint32_t bytes,
                                               uint32_t timeoutMs) = 0;
  virtual uint32_t TickCount() = 0;
  virtual void Sleep(uint32_t milliseconds) = 0;
};

class HostInstance {
 public:
  HostInstance(InstanceOs& os, std::u16string_view commandLine);
  ~HostInstance();
  HostInstance(const HostInstance&) = delete;
  HostInstance& operator=(const HostInstance&) = delete;

  void SetPortable(bool portable);
  // kS_OK when a running instance took the command line, kS_FALSE otherwise.
  HResult HandOffToRunningInstance();
  void SignalReady();
  void CloseInstanceEvent();
  void CancelSaveOnExit() { saveOnExit_ = false; }

  // The second instance event, created once by the main routine; returns whether it existed before.
  bool CreatePresenceEvent();

  const std::u16string& CommandLine() const { return commandLine_; }
  const std::u16string& ReadyEventName() const { return names_.readyEvent; }
  const std::u16string& PresenceEventName() const { return names_.presenceEvent; }
  const std::u16string& WindowClass() const { return names_.windowClass; }
  const std::u16string& PathKey() const { return pathKey_; }
  bool Portable() const { return portable_; }
  bool AllowMultiple() const { return allowMultiple_; }
  void SetAllowMultiple(bool allow) { allowMultiple_ = allow; }
  bool SaveOnExit() const { return saveOnExit_; }
  bool HoldsReadyEvent() const { return readyEvent_ != 0; }
  bool HoldsPresenceEvent() const { return presenceEvent_ != 0; }
  bool ReadyEventExisted() const { return readyEventExisted_; }

 private:
  InstanceOs& os_;
  uintptr_t readyEvent_ = 0;
  uintptr_t presenceEvent_ = 0;
  bool readyEventExisted_ = false;
  bool presenceEventExisted_ = false;
  std::u16string commandLine_;
  bool saveOnExit_ = true;
  bool portable_ = false;
  bool allowMultiple_ = false;
  std::u16string pathKey_;
  InstanceNames names_;
};

}  // namespace qk::host
