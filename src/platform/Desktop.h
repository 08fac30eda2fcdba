// Desktop settings of the user: display element colours and the locale's paper size.
#pragma once

#include <cstdint>

namespace qk::platform {

// The colour of a display element by its system index (0 scroll bar ... 24 tooltip background) as
// 0x00BBGGRR. Linux: a fixed table of the usual defaults.
uint32_t SystemColor(int index);

// The paper code of the user's locale (1 letter, 5 legal, 8 A3, 9 A4, ...); 0 when the system names none.
// Linux: the LC_PAPER category of the environment (210 x 297 mm gives 9, 216 x 279 mm gives 1).
uint32_t UserPaperCode();

}  // namespace qk::platform
