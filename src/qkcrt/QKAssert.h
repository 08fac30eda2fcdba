// The fatal assertion: a broken invariant ends the process at once.
#pragma once

namespace qk {

// Ends the process with abort(); the arguments are not shown anywhere.
[[noreturn]] void FatalAssertFailed(const char* sourceFile, int line);

#define QK_FATAL_ASSERT(condition) \
  do {                             \
    if (!(condition)) ::qk::FatalAssertFailed(__FILE__, __LINE__); \
  } while (0)

}  // namespace qk
