/*
 * Keeps a stack of termination functions under the module's critical section, which Term pops and
 * runs one by one.
 */
#include "com/QKComModule.h"

namespace qk::com {

bool QKComModule::AddTermFunc(TermFunc func, void* context) {
  if (!func) return false;
  QKCriticalSectionLock lock(m_cs);
  try {
    m_termFuncs.emplace_back(func, context);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void QKComModule::Term() {
  // Looking again after each call also runs functions registered meanwhile.
  for (;;) {
    std::pair<TermFunc, void*> entry;
    {
      QKCriticalSectionLock lock(m_cs);
      if (m_termFuncs.empty()) return;
      entry = m_termFuncs.back();
      m_termFuncs.pop_back();
    }
    entry.first(entry.second);  // outside the lock: a function may take it itself
  }
}

}  // namespace qk::com
