// The JSON form of settings trees. Dictionaries are objects and arrays arrays; Bool, Int and String are
// plain values; Int64, Double and Stream may go in a typed wrapper {".type": name, ".value": value}
// that keeps their type; streams are Base64. Reading applies a JSON value onto existing items,
// creating what templates allow and silently skipping what cannot take the value.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <utility>

#include "settings/items/DataItem.h"
#include "settings/items/ValueTarget.h"
#include "settings/json/JsonValue.h"

namespace qk::settings {

// Output options, each on unless the caller turns it off.
inline constexpr uint32_t kJsonTyped = 0x1;        // Int64, Double and Stream in the typed form
inline constexpr uint32_t kJsonNamedValues = 0x2;  // Int, Int64 and Double with a case name as that name
inline constexpr uint32_t kJsonSkipDefaults = 0x4; // items at their default are left out
inline constexpr uint32_t kJsonDefaultOptions = kJsonTyped | kJsonNamedValues | kJsonSkipDefaults;

// What ItemToJson throws for a tree that nests containers deeper than a JSON read takes (kMaxJsonDepth,
// the item itself counting as 1): such a text would not read back whole.
struct JsonTooDeep : std::exception {
  const char* what() const noexcept override { return "settings tree too deep for JSON"; }
};

// What ItemToJson throws for a double that is not a number or infinite: JSON numbers cannot hold one,
// and null or 0 in its place would read back as another value.
struct JsonNotFinite : std::exception {
  const char* what() const noexcept override { return "settings double not finite for JSON"; }
};

// Builds the JSON value of item into out; false when the item writes nothing (out is then unchanged).
// Throws std::bad_alloc when memory runs out, JsonTooDeep for a tree too deep, JsonNotFinite for a double
// JSON cannot hold.
bool ItemToJson(DataItemT* item, json::JsonValue& out, uint32_t options);
// The same with the defaults changed by (option bit, on) pairs.
bool ItemToJsonWithOptions(DataItemT* item, json::JsonValue& out,
                           std::initializer_list<std::pair<uint32_t, bool>> overrides);

// Applies value to the target; true when applied (objects, arrays and typed wrappers count as applied
// whatever their parts gave). typedType is the type named by an enclosing typed wrapper, or 0.
bool JsonToItem(ValueTarget& target, const json::JsonValue& value, int32_t typedType = kTypeNone);
// Applies an object member by member to root; any other value is not applied (false).
bool JsonToRootItem(DataItemT* root, const json::JsonValue& value);

}  // namespace qk::settings
