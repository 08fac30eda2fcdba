// The fatal assertion: a broken invariant ends the process at once.
#pragma once

// Ends the process with abort(); the arguments are not shown anywhere.
[[noreturn]] void FatalAssertFailed(const char* sourceFile, int line);

#define QK_FATAL_ASSERT(condition) \
  do {                             \
    if (!(condition)) FatalAssertFailed(__FILE__, __LINE__); \
  } while (0)
