/*
 * Backs QK_FATAL_ASSERT with abort(), so control never returns to the failed check.
 */
#include "qkcrt/QKAssert.h"

#include <cstdlib>

namespace qk {

void FatalAssertFailed(const char*, int) { std::abort(); }

}  // namespace qk
