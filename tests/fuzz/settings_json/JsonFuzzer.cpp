// The JSON reader over any input: the whole tree is decoded, written back, and read as Base64.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "../FuzzInput.h"
#include "settings/json/Base64.h"
#include "settings/json/JsonText.h"

using namespace qk::settings::json;

namespace {

uint32_t Walk(const JsonValue& v) {
  uint32_t deepest = 0;
  for (uint32_t i = 0; i < v.ChildCount(); ++i) {
    uint32_t d = Walk(*v.ChildAt(i));
    if (d > deepest) deepest = d;
  }
  v.AsDouble();
  v.AsBool();
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = qk::fuzz::ByteUnits(data, size);
  JsonValue value = JsonParse(text);
  try {
    QK_FUZZ_CHECK(Walk(value) <= kMaxJsonDepth + 1);
    JsonString out;
    JsonWrite(value, true, out);
    JsonValue copy = value;
    copy.SetName(u"n");
    JsonWrite(copy, false, out);
  } catch (const std::length_error&) {
    // an unclosed string at a container's end
  }
  ByteBuffer bytes = Base64Decode(text);
  if (!bytes.empty()) {
    // Unused low bits of the last character may be set, so compare lengths and bytes, not texts.
    JsonString again = Base64Encode(bytes.data(), bytes.size());
    QK_FUZZ_CHECK(again.size() == text.size() && Base64Decode(again) == bytes);
  }
  return 0;
}
