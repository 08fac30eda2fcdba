// Conversions between the system's char16_t text and the wchar_t of Windows calls.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace qk::host::win {

inline const wchar_t* W(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
inline const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
inline std::u16string U(const wchar_t* s) {
  return s ? std::u16string(reinterpret_cast<const char16_t*>(s)) : std::u16string();
}
inline std::u16string U(const wchar_t* s, size_t n) {
  return std::u16string(reinterpret_cast<const char16_t*>(s), n);
}

// Full path of a module (the executable for null).
std::u16string ModulePath(HMODULE module);

}  // namespace qk::host::win
