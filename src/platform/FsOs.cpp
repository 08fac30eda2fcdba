#include "platform/FsOs.h"

#include "FsOsText.h"

namespace qk::platform {

// ---- Portable pieces --------------------------------------------------------------------------------------

bool ShellArgumentAcceptable(const char16_t* argument) {
  if (argument == nullptr) return false;
  for (const char16_t* p = argument; *p; ++p)
    if (*p == u'"' || *p < 0x20 || *p == 0x7F) return false;
  return true;
}

uint32_t ShellQuoteArgument(const char16_t* argument, char16_t* out, uint32_t room) {
  // Inside quotes only backslashes right before the closing quote need doubling (no quotes are accepted
  // in the text itself).
  const uint32_t n = Length(argument);
  uint32_t trailing = 0;
  while (trailing < n && argument[n - 1 - trailing] == u'\\') ++trailing;
  const uint32_t needed = n + trailing + 3;
  if (out == nullptr || room < needed) return needed;
  uint32_t k = 0;
  out[k++] = u'"';
  for (uint32_t i = 0; i < n; ++i) out[k++] = argument[i];
  for (uint32_t i = 0; i < trailing; ++i) out[k++] = u'\\';
  out[k++] = u'"';
  out[k] = 0;
  return needed;
}

bool FileCommitAccepts(const FileFacts& made, const FileFacts& atName) {
  return atName.plain && atName.device == made.device && atName.inode == made.inode && atName.links == 1;
}

}  // namespace qk::platform
