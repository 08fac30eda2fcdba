/*
 * Holds the pieces that need no system call: quoting shell arguments, checking that a name still
 * leads to the file made, and building and recognising temporary names. TempUniquePart writes
 * check digits that TempNameIs recomputes through the same NameCheck, so a change to either must
 * suit both.
 */
#include "platform/FsOs.h"

#include <cstring>

#include "FsOsText.h"

namespace qk::platform {

// ---- Portable pieces --------------------------------------------------------------------------------------

bool ShellArgumentAcceptable(const char16_t* argument) {
  if (argument == nullptr) return false;
  for (const char16_t* p = argument; *p; ++p)
    if (*p == u'"' || *p < 0x20 || *p == 0x7F) return false;
  return true;
}

// The text must have passed ShellArgumentAcceptable, as a quote inside it is not escaped.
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
  // An inode number is unique only within its device, so both are compared.
  return atName.plain && atName.device == made.device && atName.inode == made.inode && atName.links == 1;
}

namespace {
// FNV-1a: a check against names given by chance, not against anyone who means to match it.
uint32_t NameCheck(const char* prefix, size_t prefixLength, const char* random, TempNameKind kind) {
  uint32_t h = 2166136261u;
  auto mix = [&](unsigned char c) { h = (h ^ c) * 16777619u; };
  mix(static_cast<unsigned char>(kind));
  for (size_t i = 0; i < prefixLength; ++i) mix(static_cast<unsigned char>(prefix[i]));
  for (int i = 0; i < 16; ++i) mix(static_cast<unsigned char>(random[i]));
  return h;
}
constexpr char kHexDigits[] = "0123456789ABCDEF";
}  // namespace

void TempUniquePart(const char* prefix, uint64_t random, TempNameKind kind, char (&out)[kTempUniqueDigits + 1]) {
  for (int i = 0; i < 16; ++i) out[i] = kHexDigits[(random >> (60 - 4 * i)) & 0xF];
  // The check covers the 16 random digits, so they must be in out already.
  const uint32_t check = NameCheck(prefix, prefix ? std::strlen(prefix) : 0, out, kind);
  for (int i = 0; i < 8; ++i) out[16 + i] = kHexDigits[(check >> (28 - 4 * i)) & 0xF];
  out[kTempUniqueDigits] = 0;
}

bool TempNameIs(const char* leaf, TempNameKind kind) {
  const size_t n = leaf ? std::strlen(leaf) : 0;
  // Allows 29 to 31 characters; testing the length first keeps leaf + n - 4 inside the text.
  if (n < 1 + kTempUniqueDigits + 4 || n > 3 + kTempUniqueDigits + 4 || std::strcmp(leaf + n - 4, ".tmp") != 0)
    return false;
  const size_t prefixLength = n - kTempUniqueDigits - 4;
  const char* unique = leaf + prefixLength;
  for (uint32_t i = 0; i < kTempUniqueDigits; ++i)
    if (!std::strchr(kHexDigits, unique[i]) || unique[i] == 0) return false;
  const uint32_t check = NameCheck(leaf, prefixLength, unique, kind);
  for (int i = 0; i < 8; ++i)
    if (unique[16 + i] != kHexDigits[(check >> (28 - 4 * i)) & 0xF]) return false;
  return true;
}

}  // namespace qk::platform
