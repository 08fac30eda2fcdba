// Helpers for fuzz targets: the input read as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

namespace qk::fuzz {

// Pairs of bytes as UTF-16 units (little-endian; an odd last byte is dropped).
inline std::u16string Utf16Units(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return text;
}

// One unit per byte (formats and other mostly-ASCII syntax mutate better this way).
inline std::u16string ByteUnits(const uint8_t* data, size_t size) {
  std::u16string text(size, u'\0');
  for (size_t i = 0; i < size; ++i) text[i] = data[i];
  return text;
}

// A property that must hold: reported and fatal, so the fuzzer keeps the input.
#define QK_FUZZ_CHECK(condition)                                                         \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

}  // namespace qk::fuzz
