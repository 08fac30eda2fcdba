// A BSTR owned for a scope, and the text of one.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ComBase.h"

namespace qk::test {

struct Bstr {
  BSTR b = nullptr;
  Bstr() = default;
  explicit Bstr(const char16_t* text) : b(text ? qk::AllocBstr(text) : nullptr) {}
  Bstr(const char16_t* text, uint32_t n) : b(qk::AllocBstr(text, n)) {}
  ~Bstr() { SysFreeString(b); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR* operator&() { return &b; }  // an out parameter fills it
  operator BSTR() const { return b; }
};

// The text, a null BSTR reading as empty (as the system treats it).
inline std::u16string Str(BSTR b) { return b ? std::u16string(qk::AsU16(b), SysStringLen(b)) : std::u16string(); }

// The text for an expectation that tells null from empty.
inline std::u16string Text(BSTR b) { return b ? Str(b) : u"(null)"; }

}  // namespace qk::test
