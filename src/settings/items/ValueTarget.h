// Where a loaded value goes: a dictionary member by name, an array element by index, or a given root
// item (found, never created). Loaders (JSON, registry) apply values through it so that templates and
// existing items decide what may be made.
#pragma once

#include <cstdint>

#include "settings/items/Containers.h"

namespace qk::settings {

class ValueTarget {
 public:
  static ValueTarget Member(DataDictionary* dictionary, const char16_t* name, uint32_t length) {
    ValueTarget t;
    t.dictionary_ = dictionary;
    t.name_ = name;
    t.length_ = length;
    return t;
  }
  static ValueTarget Element(DataArray* array, uint32_t index) {
    ValueTarget t;
    t.array_ = array;
    t.index_ = index;
    return t;
  }
  static ValueTarget Root(DataItemT* item) {
    ValueTarget t;
    t.root_ = item;
    return t;
  }

  // The existing item, or null.
  DataItemT* Find() const;
  // The existing item when it has the type, else a new one of the type (kept); null when neither.
  DataItemT* Create(int32_t type);
  // The existing item's type; for a missing element the array's element type, for a missing member 0.
  int32_t GetType() const;
  // The item, made with the type when there is none; null unless it has the type.
  DataItemT* EnsureType(int32_t type);

 private:
  DataDictionary* dictionary_ = nullptr;
  const char16_t* name_ = nullptr;
  uint32_t length_ = 0;
  DataArray* array_ = nullptr;
  uint32_t index_ = 0;
  DataItemT* root_ = nullptr;
};

}  // namespace qk::settings
