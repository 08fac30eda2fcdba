// Enumeration of a key's sub-keys and values for the registry load and save, and the name rules they
// share.
#pragma once

#include <cstdint>

#include "platform/Registry.h"
#include "qkcrt/QKMemory.h"

namespace qk::settings::reg {

// A block of the in-house allocator, freed at the end of the scope.
class Block {
 public:
  explicit Block(int64_t bytes) : p_(qk_malloc(bytes > 0 ? bytes : 1)) {}
  ~Block() { qk_free(p_); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  template <class T>
  T* As() const {
    return static_cast<T*>(p_);
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  void* p_;
};

inline constexpr uint32_t kKeyNameChars = 260;

// Calls f(name, length) for each sub-key, or, with open set, f(name, length, sub-key, type code, last
// write) with the sub-key opened for reading (those that cannot be opened are skipped). True when the
// enumeration ran to its end.
template <class F>
bool EnumSubKeyNames(platform::RegHandle key, F f) {
  char16_t name[kKeyNameChars];
  for (uint32_t i = 0;; ++i) {
    uint32_t length = kKeyNameChars;
    const uint32_t e = platform::KeyEnumSubKey(key, i, name, &length);
    if (e == platform::kRegErrorNoMoreItems) return true;
    if (e != 0) return false;
    if (!f(static_cast<const char16_t*>(name), length)) return false;
  }
}

// True while a system compatibility module is loaded in the process. It hooks the registry functions of
// the programs it serves, and its enumeration is not trusted to answer a value's data as stored, so each
// enumerated value is read once more by name. Asked once per process.
bool RereadEnumeratedValues();

// Calls f(name, length, type, data, size) for each value except the default one (with data false,
// data is null and size 0). Values that do not fit are skipped, and so, while enumerated values are read
// again by name, are those that read fails on. True when the enumeration ran to its end.
template <class F>
bool EnumValues(platform::RegHandle key, bool withData, F f) {
  platform::RegKeyInfo info;
  if (platform::KeyQueryInfo(key, &info) != 0) return false;
  const uint32_t nameChars = info.longestValueName + 1;
  const uint32_t dataBytes = info.longestValueData < 4 ? 4 : info.longestValueData;
  Block name(int64_t(nameChars) * 2);
  Block data(withData ? dataBytes : 1);
  if (!name || !data) return false;
  const bool reread = RereadEnumeratedValues();
  uint8_t* bytes = withData ? data.As<uint8_t>() : nullptr;
  auto clear = [&] {
    if (bytes) for (uint32_t k = 0; k < dataBytes; ++k) bytes[k] = 0;
  };
  for (uint32_t i = 0;; ++i) {
    uint32_t length = nameChars;
    uint32_t type = 0;
    uint32_t size = dataBytes;
    clear();
    const uint32_t e = platform::KeyEnumValue(key, i, name.As<char16_t>(), &length, &type, bytes,
                                              withData ? &size : nullptr);
    if (e == platform::kRegErrorNoMoreItems) return true;
    if (e != 0 && i >= info.values) return false;  // a failing key: do not spin past its values
    if (e != 0 || length == 0) continue;  // too big, gone, or the default value
    if (reread) {
      size = dataBytes;
      clear();
      if (platform::KeyQueryValue(key, name.As<char16_t>(), &type, bytes, withData ? &size : nullptr) != 0) continue;
    }
    if (!f(static_cast<const char16_t*>(name.As<char16_t>()), length, type, static_cast<const uint8_t*>(bytes),
           withData ? size : 0u))
      return false;
  }
}

// Splits a value name into its type letter's code and the rest: "t.abc" gives 5 and "abc"; a name of two
// characters or less, or without the dot, has code 0 and is all rest.
int32_t SplitValueName(const char16_t* name, uint32_t length, const char16_t** rest, uint32_t* restLength);
// The letter of a type code, or 0.
char16_t LetterOfType(int32_t type);
// The element index a name holds (blanks, a sign, digits); false without digits or when negative.
bool ParseIndex(const char16_t* text, uint32_t length, uint32_t* index);

}  // namespace qk::settings::reg
