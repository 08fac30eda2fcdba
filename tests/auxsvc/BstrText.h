// BSTRs in the auxiliary services' tests: one owned for a scope, and the text of one.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ComBase.h"

namespace qk::test {

struct Bstr {
  BSTR b;
  explicit Bstr(const char16_t* t) : b(t ? qk::AllocBstr(t) : nullptr) {}
  Bstr(const char16_t* t, uint32_t n) : b(qk::AllocBstr(t, n)) {}
  ~Bstr() { SysFreeString(b); }
};

inline std::u16string Str(BSTR b) { return b ? std::u16string(qk::AsU16(b), SysStringLen(b)) : std::u16string(); }

}  // namespace qk::test
