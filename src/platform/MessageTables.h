// The system's message tables: the texts of system error codes, and those of the message modules a
// process may have loaded (none on Linux).
#pragma once

#include <cstdint>

namespace qk::platform {

// Takes a found text; false when it cannot keep it (out of memory).
using MessageSink = bool (*)(void* context, const char16_t* text, uint32_t length);

// The system's text of message id in language (a language that lacks the text falls back to the
// system's choice). maxChars > 0 limits the text: a longer one counts as absent. True when a text
// was found and the sink took it.
bool SystemMessageText(uint32_t id, uint32_t language, uint32_t maxChars, MessageSink sink, void* context);
// The same from the first message module already loaded that has the text; that module's facility
// name ("WinINet", "DirectShow"), or null.
const char* ModuleMessageText(uint32_t id, uint32_t language, uint32_t maxChars, MessageSink sink,
                              void* context);

}  // namespace qk::platform
