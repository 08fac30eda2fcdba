#include "host/MessageLoop.h"

#include "host/HostLogic.h"

namespace qk::host {

bool MessageLoop::OnIdle(int idleCount) {
  bool more = false;
  for (IdleHandler* handler : idleHandlers_) {
    if (handler->OnIdle(idleCount)) more = true;
  }
  return more;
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
