#include "qkcrt/QKAssert.h"

#include <cstdlib>

void FatalAssertFailed(const char*, int) { std::abort(); }
