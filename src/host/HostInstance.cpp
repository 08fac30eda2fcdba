/*
 * Decides whether this process runs on its own or passes its command line to an instance already
 * running. SetPortable derives the names and creates the ready event; whether that event existed
 * before is the sign of another instance. HandOffToRunningInstance waits for the event, which the
 * other side sets through SignalReady, then finds its window and sends the payload, starting over
 * until the time budget is spent.
 */
#include "host/HostInstance.h"

namespace qk::host {

HostInstance::HostInstance(InstanceOs& os, std::u16string_view commandLine) : os_(os), commandLine_(commandLine) {
  pathKey_ = MakePathKey(os_.ExecutablePath(), [this](std::u16string& text) { os_.UpperCase(text); });
}

HostInstance::~HostInstance() {
  if (readyEvent_) os_.CloseEvent(readyEvent_);
  if (presenceEvent_) os_.CloseEvent(presenceEvent_);
}

void HostInstance::SetPortable(bool portable) {
  portable_ = portable;
  if (portable_) {
    // Without the executable's folder a bare name would be read from the working folder: the file's
    // default applies instead.
    const std::u16string folder = FolderOfPath(os_.ExecutablePath());
    allowMultiple_ = folder.empty() ||
                     os_.ReadProfileInt(kPortableSection, kPortableKey, 1, folder + kPortableFile) != 0;
  }
  names_ = MakeInstanceNames(portable_, pathKey_);
  // An event already held is kept even if names_ has just changed; CloseInstanceEvent has to come
  // first for a new name to take effect.
  if (readyEvent_ == 0) {
    bool existed = false;
    readyEvent_ = os_.CreateNamedEvent(names_.readyEvent, &existed);
    readyEventExisted_ = existed;
  }
}

bool HostInstance::CreatePresenceEvent() {
  if (presenceEvent_ == 0) {
    bool existed = false;
    presenceEvent_ = os_.CreateNamedEvent(names_.presenceEvent, &existed);
    presenceEventExisted_ = existed;
  }
  return presenceEventExisted_;
}

void HostInstance::SignalReady() {
  if (readyEvent_) os_.SetEvent(readyEvent_);
}

void HostInstance::CloseInstanceEvent() {
  if (readyEvent_) {
    os_.CloseEvent(readyEvent_);
    readyEvent_ = 0;
  }
}

HResult HostInstance::HandOffToRunningInstance() {
  if (readyEvent_ == 0) SetPortable(portable_);
  if (!readyEventExisted_) return kS_FALSE;
  // When several instances are allowed, only a portable one with a command line goes on to the
  // hand-off.
  if (allowMultiple_ && (!portable_ || commandLine_.empty())) return kS_FALSE;

  const uint32_t start = os_.TickCount();
  for (;;) {
    if (os_.WaitEvent(readyEvent_, kReadyWaitMs)) {
      const uintptr_t window = os_.FindWindowOfClass(names_.windowClass);
      if (window != 0) {
        if (const uint32_t pid = os_.WindowProcessId(window)) os_.AllowForeground(pid);
        const auto payload = BuildHandOffPayload(commandLine_, os_.CurrentDirectory());
        if (payload) {
          const auto answer = os_.SendCopyData(window, kHandOffTag, payload->data(),
                                               static_cast<uint32_t>(payload->size() * sizeof(char16_t)),
                                               kSendTimeoutMs);
          if (answer && *answer != 0) {
            CloseInstanceEvent();
            saveOnExit_ = false;
            return kS_OK;
          }
        }
      }
    }
    // Letting go of the event and creating it again shows whether the other instance still holds
    // it. If not, this process now owns a fresh one and starts normally.
    CloseInstanceEvent();
    SetPortable(portable_);
    if (!readyEventExisted_) return kS_FALSE;
    os_.Sleep(kRetrySleepMs);
    // The unsigned difference stays right when the tick count wraps. It is tested after a full
    // attempt, so the waits can overrun the budget.
    if (os_.TickCount() - start > kHandOffBudgetMs) return kS_FALSE;
  }
}

}  // namespace qk::host
