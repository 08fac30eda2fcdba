/*
 * Fetches message texts through FormatMessageW and hands a found one to the caller's sink. Both
 * public functions go through FormatFrom, which tries the wanted language and then, on a language
 * error, language 0; they differ in the source they name. The sink's text lives in a buffer that
 * is gone once FormatFrom returns, so the sink must copy what it keeps.
 */
#include "platform/MessageTables.h"

#include <windows.h>

namespace qk::platform {

namespace {

struct MessageModule {
  const char* file;
  const char* facilityName;
};
const MessageModule kMessageModules[] = {{"wininet.dll", "WinINet"}, {"quartz.dll", "DirectShow"}};

// FormatMessageW with the language rule.
bool FormatFrom(DWORD source, HMODULE module, uint32_t id, uint32_t lang, uint32_t maxChars, MessageSink sink,
                void* context) {
  // Placeholders such as %1 stay in the text; without this flag the call would look for arguments
  // that are not passed.
  DWORD flags = source | FORMAT_MESSAGE_IGNORE_INSERTS;
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD n;
    if (maxChars) {
      wchar_t buf[128];
      // A text too long for the buffer makes the call fail, so it counts as absent.
      n = FormatMessageW(flags, module, id, lang, buf, maxChars < 128 ? maxChars : 128, nullptr);
      if (n) return sink(context, reinterpret_cast<const char16_t*>(buf), n);
    } else {
      wchar_t* buf = nullptr;
      n = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, module, id, lang, reinterpret_cast<wchar_t*>(&buf), 0,
                         nullptr);
      if (n) {
        bool ok = sink(context, reinterpret_cast<const char16_t*>(buf), n);
        LocalFree(buf);
        return ok;
      }
    }
    DWORD e = GetLastError();
    bool retry = e == ERROR_RESOURCE_LANG_NOT_FOUND || (e >= 15100 && e <= 15199);
    if (!retry || attempt == 1) break;
    lang = 0;
  }
  return false;
}

}  // namespace

bool SystemMessageText(uint32_t id, uint32_t language, uint32_t maxChars, MessageSink sink, void* context) {
  return FormatFrom(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, id, language, maxChars, sink, context);
}

const char* ModuleMessageText(uint32_t id, uint32_t language, uint32_t maxChars, MessageSink sink,
                              void* context) {
  for (const MessageModule& m : kMessageModules) {
    HMODULE module = GetModuleHandleA(m.file);  // never loaded here
    if (module && FormatFrom(FORMAT_MESSAGE_FROM_HMODULE, module, id, language, maxChars, sink, context))
      return m.facilityName;
  }
  return nullptr;
}

}  // namespace qk::platform
