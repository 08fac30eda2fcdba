// The per-thread progress context through which long operations (opening, repair, saving) learn that
// the user cancelled. The operation installs its caller's progress object for its duration; the
// tokenizer polls every 16 tokens and the context asks the object on every 256th poll, so asking costs
// almost nothing per token.
#pragma once

#include <cstdint>

namespace qk::pdf {

inline constexpr int32_t kPdfCancelled = static_cast<int32_t>(0x821404C7u);

// The caller's answer to "should the work stop?".
class CancelQuery {
 public:
  virtual bool IsCancelRequested() = 0;

 protected:
  ~CancelQuery() = default;
};

struct ThreadProgressContext {
  static constexpr uint32_t kPollInterval = 256;

  CancelQuery* progress = nullptr;
  uint32_t countdown = kPollInterval;

  // The calling thread's context.
  static ThreadProgressContext& Current();
  // Asks the progress object now; false without one.
  bool IsCancelled() { return progress != nullptr && progress->IsCancelRequested(); }
  // Asks on every 256th call; false without a progress object.
  bool PollCancelEvery256() {
    if (!progress) return false;
    if (--countdown != 0) return false;
    countdown = kPollInterval;
    return progress->IsCancelRequested();
  }
};

// Installs a progress object on this thread for a scope and puts the previous one back.
class ScopedProgress {
 public:
  explicit ScopedProgress(CancelQuery* progress) : context_(ThreadProgressContext::Current()), saved_(context_) {
    context_.progress = progress;
    context_.countdown = ThreadProgressContext::kPollInterval;
  }
  ~ScopedProgress() { context_ = saved_; }
  ScopedProgress(const ScopedProgress&) = delete;
  ScopedProgress& operator=(const ScopedProgress&) = delete;

 private:
  ThreadProgressContext& context_;
  ThreadProgressContext saved_;
};

}  // namespace qk::pdf
