/*
 * Answers colours from a constant table and the paper code from the environment's locale, without
 * asking a desktop service.
 */
#include "platform/Desktop.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdint>

namespace qk::platform {

uint32_t SystemColor(int index) {
  // Blue is the high byte: 0xFF9933 is blue FF, green 99, red 33.
  static const uint32_t kDefaults[31] = {
      0xC8C8C8, 0x000000, 0xD1B499, 0xDBCDBF, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000,
      0x000000, 0x000000, 0xB4B4B4, 0xFCF7F4, 0xABABAB, 0xFF9933, 0xFFFFFF, 0xF0F0F0,
      0xA0A0A0, 0x6D6D6D, 0x000000, 0x544E43, 0xFFFFFF, 0x696969, 0xE3E3E3, 0x000000,
      0xE1FFFF, 0x000000, 0xCC6600, 0xEAD1B9, 0xF2E4D7, 0xFF9933, 0xF0F0F0,
  };
  // An index outside the table gives 0, which is also black.
  return index >= 0 && index < 31 ? kDefaults[index] : 0;
}

uint32_t UserPaperCode() {
  // A separate locale object leaves the process's own locale alone; null means the environment
  // names a locale that cannot be loaded.
  locale_t paper = newlocale(LC_PAPER_MASK, "", static_cast<locale_t>(nullptr));
  if (paper == static_cast<locale_t>(nullptr)) return 0;
  // glibc answers these two items with the number itself in place of a pointer.
  const auto height = static_cast<unsigned>(reinterpret_cast<uintptr_t>(nl_langinfo_l(_NL_PAPER_HEIGHT, paper)));
  const auto width = static_cast<unsigned>(reinterpret_cast<uintptr_t>(nl_langinfo_l(_NL_PAPER_WIDTH, paper)));
  freelocale(paper);
  if (width == 210 && height == 297) return 9;
  if (width == 216 && height == 279) return 1;
  return 0;
}

}  // namespace qk::platform
