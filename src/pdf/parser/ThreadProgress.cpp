#include "pdf/parser/ThreadProgress.h"

namespace qk::pdf {

ThreadProgressContext& ThreadProgressContext::Current() {
  // Plain data: no destructor runs when a thread ends.
  static thread_local ThreadProgressContext context;
  return context;
}

}  // namespace qk::pdf
