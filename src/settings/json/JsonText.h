// JSON text: a lenient reader (comments, type taken from the first character, decoding deferred to
// first use, unreadable values become null) and a compact writer.
#pragma once

#include <string_view>

#include "settings/json/JsonValue.h"

namespace qk::settings::json {

// An array or object holding its cleaned raw text, or null when the text is not one array or object.
JsonValue JsonParse(std::u16string_view text);
// Appends the value's compact text; the member name first unless `arrayElement`.
void JsonWrite(const JsonValue& value, bool arrayElement, JsonString& out);
void JsonEscape(std::u16string_view text, bool escape, JsonString& out);
bool IsValidNumber(std::u16string_view text);
// The number a text of the number grammar stands for (0 for texts it cannot read), independent of
// the C locale.
double ParseNumberText(std::u16string_view text);
// The cleaned text: blanks outside strings removed, escaped quotes marked, comments as #...# segments.
JsonString JsonStripText(std::u16string_view text);

}  // namespace qk::settings::json
