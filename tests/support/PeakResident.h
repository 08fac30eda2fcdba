// The peak resident memory of the test process, for tests that bound what a job keeps.
#pragma once

#include <fstream>
#include <string>

namespace qk::test {

// The peak resident memory of this process since the last reset, in kB (Linux; -1 elsewhere).
inline long PeakResidentKb(bool reset) {
#ifdef __linux__
  if (reset) {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
#endif
  (void)reset;
  return -1;
}

}  // namespace qk::test
