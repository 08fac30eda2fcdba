// The conversions between VARIANTs and items that the item peer uses, the turning of a VARIANT key into
// a path or an index.
#pragma once

#include <cstdint>

#include "platform/ComBase.h"
#include "qkcrt/QKString.h"
#include "settings/items/DataItem.h"

namespace qk::settings {

// Sets item from the VARIANT and answers the item type that was set; a null item only answers the type
// the VARIANT maps to. 0 when the VARIANT does not convert, has no item form, or the setter refuses.
int32_t ItemFromVariant(DataItemT* item, const VARIANT* value);
// Fills out (initialised here) from the item; false when the item's type has no VARIANT form.
bool VariantFromItem(DataItemT* item, VARIANT* out);
// The path a key names: texts as they are, integers as "[n]"; empty for EMPTY, NULL, ERROR and what
// converts to nothing. False only when memory runs out.
bool KeyToPath(const VARIANT* key, QKString* path);
// The index a key names: NULL is 0xFFFFFFFF (the last element); false when the key does not convert.
bool KeyToIndex(const VARIANT* key, uint32_t* index);
// Characters before a text's terminator; 0 for null.
uint32_t TextLength(const OLECHAR* text);

}  // namespace qk::settings
