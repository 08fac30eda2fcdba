// The application module: the process-wide lock count that live objects and tear-offs hold, the
// module's critical section (type information is loaded under it), its library id and the list
// of functions run when the module terminates.
#pragma once

#include <atomic>
#include <vector>

#include "platform/ComBase.h"
#include "qkcrt/QKCriticalSection.h"

namespace qk::com {

class QKComModule {
 public:
  using TermFunc = void (*)(void* context);

  // Inline: every object creation and destruction reaches the lock count through it.
  static QKComModule& Instance() {
    static QKComModule module;
    return module;
  }

  LONG Lock() { return ++m_lockCount; }
  LONG Unlock() { return --m_lockCount; }
  LONG GetLockCount() const { return m_lockCount.load(); }

  // Recursive: loading type information may happen while a cache lookup holds it.
  QKCriticalSection& CriticalSection() { return m_cs; }

  // The module's own type library id: all zeros (the library is found in the module's own file).
  const GUID& LibraryId() const { return m_libraryId; }

  // The module whose file holds the type library; null for the executable.
  void* ModuleInstance() const { return m_instance; }
  void SetModuleInstance(void* instance) { m_instance = instance; }

  // Registers a function run by Term; false when it cannot be recorded.
  bool AddTermFunc(TermFunc func, void* context);
  // Runs the registered functions, last registered first, each once.
  void Term();

 private:
  QKComModule() = default;

  std::atomic<LONG> m_lockCount{0};
  QKCriticalSection m_cs{4000};
  GUID m_libraryId{};
  std::vector<std::pair<TermFunc, void*>> m_termFuncs;
  void* m_instance = nullptr;
};

}  // namespace qk::com
