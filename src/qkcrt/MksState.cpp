// Attaching this module to the process-wide state, and detaching from it.
#include <atomic>

#include "qkcrt/Mks.h"
#include "qkcrt/QKSystem.h"

namespace qk::mks {

// Joins this module to a process-wide shared mapping and leaves it again. Attach and Detach each
// run a callback under g_processLock, which guards the mapping, g_header and the attach count. The
// module that creates the mapping builds the state in it, and the one that brings the count back
// to zero destroys it.
std::atomic<MksSharedState*> g_mksState{nullptr};

namespace {

platform::MemSharedHeader* g_header = nullptr;
platform::MemProcessLock g_processLock;

MksSharedState* StateOf(platform::MemSharedHeader* header) {
  // The state starts 16 bytes into the mapping, behind the header.
  return reinterpret_cast<MksSharedState*>(reinterpret_cast<char*>(header) + 16);
}

void AttachLocked(void*) {
  bool created = false;
  platform::MemSharedHeader* header = platform::MemSharedOpen(kSharedMappingSize, &created);
  if (!header) return;
  MksSharedState* s = StateOf(header);
  if (created && !BuildSharedState(s)) {
    platform::MemSharedClose(header, kSharedMappingSize);
    return;
  }
  if (!CreateModuleSlot()) {
    if (created) {
      DestroySharedState(s);
      platform::MemSharedClose(header, kSharedMappingSize);
    }
    return;
  }
  s->attachCount++;
  platform::MemSharedPublish(header);
  g_header = header;
  g_mksState.store(s, std::memory_order_release);
}

void DetachLocked(void*) {
  MksSharedState* s = g_mksState.load(std::memory_order_relaxed);
  if (!s) return;
  // This module's slot goes away with it, so its reference to the caller's heap goes too.
  ReleaseThreadHeap(s);
  DestroyModuleSlot();
  platform::MemSharedPublish(nullptr);
  // The old value is compared, so 1 means this was the last attachment; at 2 the mapping stays for
  // the other one.
  if (s->attachCount-- == 1) {
    DestroySharedState(s);
    platform::MemSharedClose(g_header, kSharedMappingSize);
  }
  g_mksState.store(nullptr, std::memory_order_release);
  g_header = nullptr;
}

}  // namespace

bool Attach() {
  if (State()) return true;
  qk::DetectCpuFeatures();
  qk::ReadSystemInfo();
  if (!g_processLock.Run(AttachLocked, nullptr)) return false;
  // AttachLocked returns nothing, so its failures show only here.
  return State() != nullptr;
}

void Detach() {
  if (!State()) return;
  g_processLock.Run(DetachLocked, nullptr);
  g_processLock.Close();
}

}  // namespace qk::mks
