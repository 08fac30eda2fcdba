// Injected allocation failures for tests: a scope that fails the calling thread's allocations, and a
// walk that fails each allocation of an operation in turn.
#pragma once

#include <cstdint>

#include "qkcrt/QKMemory.h"

namespace qk::test {

// Both kinds of failure, for walks that try each.
inline constexpr AllocationFailures kFailureModes[] = {AllocationFailures::kOnce, AllocationFailures::kFromThenOn};

// While in scope, the calling thread's allocation after `successes` fails (or, with kFromThenOn, it
// and every later one).
class FailAllocations {
 public:
  explicit FailAllocations(int64_t successes, AllocationFailures mode = AllocationFailures::kOnce) {
    qk::FailAllocations(successes, mode);
  }
  ~FailAllocations() { qk::StopFailingAllocations(); }
  FailAllocations(const FailAllocations&) = delete;
  FailAllocations& operator=(const FailAllocations&) = delete;

  // True once a failure was injected in this scope.
  bool Hit() const { return qk::InjectedAllocationFailures() > 0; }
};

// Runs `trial(n)` for n = 0, 1, 2, ... until it returns false. A trial builds its object, runs the
// operation in a FailAllocations(n) scope, checks the outcome and returns whether a failure was
// injected; the first trial without one ran the operation to its end. Returns the number of trials
// that met a failure (the allocations the operation makes), or -1 past `limit`.
template <class Trial>
int64_t WalkAllocationFailures(Trial trial, int64_t limit = 100000) {
  for (int64_t n = 0; n <= limit; ++n)
    if (!trial(n)) return n;
  return -1;
}

// The common trial: `op` runs under injection and answers success; `check(failed, ok)` then runs
// without injection (it may allocate) to compare the object with what it should be.
template <class Op, class Check>
bool RunTrial(int64_t n, AllocationFailures mode, Op op, Check check) {
  bool ok;
  bool failed;
  {
    FailAllocations scope(n, mode);
    ok = op();
    failed = scope.Hit();
  }
  check(failed, ok);
  return failed;
}

}  // namespace qk::test
