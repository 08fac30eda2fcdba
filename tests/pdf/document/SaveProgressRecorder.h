// A progress sink for save tests that records every call of a save's progress.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pdf/document/PdfWriter.h"

namespace qk::pdf::test {

struct ProgressCall {
  int64_t phase;
  uint64_t done;
  uint64_t total;
};

// A sink that records every call and answers 0 (cancel) at the chosen phase-2 call (1-based; 0 never),
// or at the start when cancelAtStart is set.
struct Recorder {
  WriterProgress progress;
  std::vector<ProgressCall> calls;
  int cancelAtStep = 0;
  bool cancelAtStart = false;

  Recorder() {
    progress.callback = &Recorder::Callback;
    progress.user = this;
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  static int32_t Callback(int64_t* phase) {
    auto* p = reinterpret_cast<WriterProgress*>(reinterpret_cast<char*>(phase) - offsetof(WriterProgress, phase));
    auto* self = static_cast<Recorder*>(p->user);
    self->calls.push_back({*phase, p->done, p->total});
    if (*phase == 1) return self->cancelAtStart ? 0 : 1;
    if (*phase != 2) return 1;
    int steps = 0;
    for (const ProgressCall& c : self->calls) steps += c.phase == 2;
    return steps == self->cancelAtStep ? 0 : 1;
  }

  // Phases 1, 2..., 3 with one total, done never falling and never above the total.
  void ExpectWellFormed() const {
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front().phase, 1);
    EXPECT_EQ(calls.front().done, 0u);
    EXPECT_EQ(calls.back().phase, 3);
    for (size_t i = 0; i < calls.size(); ++i) {
      if (i > 0 && i + 1 < calls.size()) {
        EXPECT_EQ(calls[i].phase, 2) << i;
      }
      EXPECT_EQ(calls[i].total, calls.front().total) << i;
      EXPECT_LE(calls[i].done, calls[i].total) << i;
      if (i > 0) {
        EXPECT_GE(calls[i].done, calls[i - 1].done) << i;
      }
    }
  }
};

}  // namespace qk::pdf::test
