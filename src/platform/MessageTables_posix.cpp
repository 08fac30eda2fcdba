#include "platform/MessageTables.h"

namespace qk::platform {

// No system message tables here: every text comes from our own facilities.
bool SystemMessageText(uint32_t, uint32_t, uint32_t, MessageSink, void*) { return false; }
const char* ModuleMessageText(uint32_t, uint32_t, uint32_t, MessageSink, void*) { return nullptr; }

}  // namespace qk::platform
