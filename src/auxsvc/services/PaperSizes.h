// The standard paper sizes (51 papers in five groups, in PDF points) and the user's default paper.
#pragma once

#include <cstdint>

#include "platform/ComBase.h"

namespace qk::auxsvc {

struct PaperSize {
  uint32_t id;
  uint32_t group;  // 0 ISO A/B, 1 North American and other sheets, 2 envelopes, 3 JIS B, 4 architectural
  const char16_t* name;
  double width;
  double height;
};

inline constexpr uint32_t kPaperCount = 51;
inline constexpr uint32_t kPaperA4 = 4;
const PaperSize* PaperTable();  // kPaperCount rows in table order (not in id order)

// Every given output is set to 0 first; E_INVALIDARG for an id above 50.
HRESULT GetPaperSize(uint32_t id, LONG* group, double* width, double* height);
// The paper of the user's locale: letter 11, legal 18, A3 3, A4 4; A4 for anything else. Asked once.
HRESULT GetDefaultPaperSize(LONG* id);
void ForgetDefaultPaperForTesting();

}  // namespace qk::auxsvc
