// Scripted stand-ins for the operating system and the core, shared by the host's native tests.
#pragma once

#include "host/HostInstance.h"
#include "host/RunEditor.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qk::host::testing {

// Maps each UTF-16 unit to one char, so log entries stay plain strings; a unit of 128 or more
// becomes '?', and a surrogate pair becomes two of them.
inline std::string Narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 128 ? char(c) : '?');
  return out;
}

// Kernel objects and windows of one session, shared by several fake processes.
struct FakeSession {
  // Lives as long as some fake process has a handle to the name, as a kernel event does. The count
  // is what tells a later creator that the event existed.
  struct Event {
    int handles = 0;
    bool signalled = false;
  };
  std::map<std::u16string, Event> events;
  struct Window {
    uint32_t pid = 0;
    std::function<std::optional<intptr_t>(const std::vector<uint8_t>&)> receive;
  };
  std::map<std::u16string, Window> windows;  // by class
  // The fake moves this only on a timed-out WaitEvent or a Sleep, so a twenty-second retry runs at
  // once.
  uint32_t clock = 0;
};

class FakeInstanceOs : public InstanceOs {
 public:
  explicit FakeInstanceOs(FakeSession& session, std::u16string exePath = u"C:\\Apps\\Mirv\\MirvEditor.exe")
      : session_(session), exePath_(std::move(exePath)) {}

  std::map<std::u16string, int> profile;  // "AllowMultInst" values by Portable.dat path; absent = default
  std::u16string currentDirectory = u"C:\\Work\\";
  std::vector<std::string> log;
  // A body is stored before the receiver runs, so refused sends count too.
  std::vector<std::vector<uint8_t>> sent;

  std::u16string ExecutablePath() override { return exePath_; }
  void UpperCase(std::u16string& text) override {
    for (char16_t& c : text) {
      if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    }
  }
  int ReadProfileInt(std::u16string_view section, std::u16string_view key, int def,
                     std::u16string_view path) override {
    log.push_back("profile " + Narrow(section) + "/" + Narrow(key) + " " + Narrow(path));
    auto it = profile.find(std::u16string(path));
    return it == profile.end() ? def : it->second;
  }
  uintptr_t CreateNamedEvent(std::u16string_view name, bool* existed) override {
    // A new name gets an entry with zero handles here, so the count must be read before it goes
    // up.
    auto& e = session_.events[std::u16string(name)];
    *existed = e.handles > 0;
    ++e.handles;
    // The handle is the one-based position in handles_, which keeps zero free to mean no handle.
    // Entries are never removed, so older numbers keep their meaning after a close.
    handles_.push_back(std::u16string(name));
    log.push_back(std::string("create ") + Narrow(name) + (*existed ? " (existed)" : ""));
    return handles_.size();
  }
  void SetEvent(uintptr_t h) override {
    session_.events[handles_.at(h - 1)].signalled = true;
    log.push_back("set " + Narrow(handles_.at(h - 1)));
  }
  void CloseEvent(uintptr_t h) override {
    const std::u16string name = handles_.at(h - 1);
    auto it = session_.events.find(name);
    // The last close drops the signalled state as well; creating the name again starts a fresh,
    // unsignalled event.
    if (it != session_.events.end() && --it->second.handles == 0) session_.events.erase(it);
    log.push_back("close " + Narrow(name));
  }
  bool WaitEvent(uintptr_t h, uint32_t ms) override {
    auto it = session_.events.find(handles_.at(h - 1));
    const bool ok = it != session_.events.end() && it->second.signalled;
    // Only a timeout costs time, and it costs the full ms. A signal is left set, so later waits
    // succeed too.
    if (!ok) session_.clock += ms;
    log.push_back(std::string("wait ") + std::to_string(ms) + (ok ? " signalled" : " timeout"));
    return ok;
  }
  uintptr_t FindWindowOfClass(std::u16string_view cls) override {
    auto it = session_.windows.find(std::u16string(cls));
    log.push_back("find " + Narrow(cls) + (it == session_.windows.end() ? " none" : " found"));
    // Map nodes do not move, so the address serves as a window handle until the class is erased
    // from the map.
    return it == session_.windows.end() ? 0 : reinterpret_cast<uintptr_t>(&it->second);
  }
  uint32_t WindowProcessId(uintptr_t w) override { return reinterpret_cast<FakeSession::Window*>(w)->pid; }
  void AllowForeground(uint32_t pid) override { log.push_back("foreground " + std::to_string(pid)); }
  std::u16string CurrentDirectory() override { return currentDirectory; }
  std::optional<intptr_t> SendCopyData(uintptr_t w, uint32_t tag, const void* data, uint32_t bytes,
                                       uint32_t timeoutMs) override {
    std::vector<uint8_t> body(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
    sent.push_back(body);
    log.push_back("send tag=" + std::to_string(tag) + " bytes=" + std::to_string(bytes) +
                  " timeout=" + std::to_string(timeoutMs));
    // Runs the receiver inside the call, so it can change the session, even end the first
    // instance, before the sender sees the answer.
    return reinterpret_cast<FakeSession::Window*>(w)->receive(body);
  }
  uint32_t TickCount() override { return session_.clock; }
  void Sleep(uint32_t ms) override {
    session_.clock += ms;
    log.push_back("sleep " + std::to_string(ms));
  }

 private:
  FakeSession& session_;
  std::u16string exePath_;
  std::vector<std::u16string> handles_;
};

}  // namespace qk::host::testing
