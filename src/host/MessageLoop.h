// The user-interface thread's message loop with pre-translate filters and idle handlers.
#pragma once

#include <cstdint>
#include <vector>

namespace qk::host {

class MessageFilter {
 public:
  virtual ~MessageFilter() = default;
  // True when the filter took the message (it is then neither translated nor dispatched).
  virtual bool PreTranslate(const void* message) = 0;
};

class IdleHandler {
 public:
  virtual ~IdleHandler() = default;
  // The answer (more idle work) is not acted on: each idle pass is a single pass.
  virtual bool OnIdle(int idleCount) = 0;
};

// The queue operations the loop needs.
class MessageQueue {
 public:
  virtual ~MessageQueue() = default;
  virtual bool HasMessage() = 0;  // a look without removing
  // Takes the next message: 1 for a message, 0 for the quit message, -1 for an error.
  virtual int Next() = 0;
  virtual uint32_t CurrentId() = 0;
  virtual const void* Current() = 0;
  virtual void TranslateAndDispatch() = 0;
};

class MessageLoop {
 public:
  void AddFilter(MessageFilter* filter) { filters_.push_back(filter); }
  void AddIdleHandler(IdleHandler* handler) { idleHandlers_.push_back(handler); }
  // Runs until the quit message.
  void Run(MessageQueue& queue);

 private:
  bool OnIdle(int idleCount);
  std::vector<MessageFilter*> filters_;
  std::vector<IdleHandler*> idleHandlers_;
};

}  // namespace qk::host
