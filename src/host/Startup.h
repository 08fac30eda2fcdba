// The ordered table of process-wide start-up steps and their tear-down in reverse order.
#pragma once

#include <functional>
#include <vector>

namespace qk::host {

using TeardownRegistrar = std::function<void(void (*)())>;

struct StartupEntry {
  int position;      // place in the start-up order
  const char* name;  // for diagnostics
  // Sets the object up and registers its tear-down routine, when it has one.
  void (*init)(const TeardownRegistrar& registerTeardown);
};

// Runs the entries by ascending position (equal positions keep table order). Each tear-down goes
// to `registrar`, so that the runtime's exit list runs them in reverse order of registration.
void RunStartupTable(std::vector<StartupEntry> entries, const TeardownRegistrar& registrar);

}  // namespace qk::host
