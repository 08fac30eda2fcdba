#include "host/MessageLoop.h"

#include "host/HostLogic.h"

namespace qk::host {

// One pass over every handler; the pass reports no further work whatever the handlers answer,
// so idle processing waits for the next message that makes it due.
bool MessageLoop::OnIdle(int idleCount) {
  for (IdleHandler* handler : idleHandlers_) handler->OnIdle(idleCount);
  return false;
}

void MessageLoop::Run(MessageQueue& queue) {
  bool idleDue = true;
  int idleCount = 0;
  for (;;) {
    while (idleDue && !queue.HasMessage()) {
      if (!OnIdle(idleCount++)) idleDue = false;
    }
    const int got = queue.Next();
    if (got == -1) continue;
    if (got == 0) break;
    bool taken = false;
    for (auto it = filters_.rbegin(); it != filters_.rend() && !taken; ++it) taken = (*it)->PreTranslate(queue.Current());
    if (!taken) queue.TranslateAndDispatch();
    if (IdleDueAfter(queue.CurrentId())) {
      idleDue = true;
      idleCount = 0;
    }
  }
}

}  // namespace qk::host
