// The application module: the process-wide lock count that live objects and tear-offs hold, the
// module's critical section (type information is loaded under it), its library id and the list
// of functions run when the module terminates.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/ComBase.h"

namespace qk::com {

class QKComModule {
 public:
  using TermFunc = void (*)(void* context);

  static QKComModule& Instance();

  LONG Lock() { return ++m_lockCount; }
  LONG Unlock() { return --m_lockCount; }
  LONG GetLockCount() const { return m_lockCount.load(); }

  // Recursive: loading type information may happen while a cache lookup holds it.
  std::recursive_mutex& CriticalSection() { return m_cs; }

  // The module's own type library id: all zeros (the library is found in the module's own file).
  const GUID& LibraryId() const { return m_libraryId; }

#ifdef _WIN32
  // The module whose file holds the type library; the executable unless set otherwise.
  HINSTANCE ModuleInstance() const { return m_instance; }
  void SetModuleInstance(HINSTANCE instance) { m_instance = instance; }
#endif

  // Registers a function run by Term; false when it cannot be recorded.
  bool AddTermFunc(TermFunc func, void* context);
  // Runs the registered functions, last registered first, each once.
  void Term();

 private:
  QKComModule();

  std::atomic<LONG> m_lockCount{0};
  std::recursive_mutex m_cs;
  GUID m_libraryId{};
  std::vector<std::pair<TermFunc, void*>> m_termFuncs;
#ifdef _WIN32
  HINSTANCE m_instance = nullptr;
#endif
};

}  // namespace qk::com
