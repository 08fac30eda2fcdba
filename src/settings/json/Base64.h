// Base64 with the standard alphabet and "=" padding. Decoding is strict: any text that is not
// exactly such an encoding decodes to no bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "qkcrt/QKAllocator.h"
#include "settings/json/JsonValue.h"

namespace qk::settings::json {

using ByteBuffer = std::vector<uint8_t, QKAllocator<uint8_t>>;

JsonString Base64Encode(const uint8_t* bytes, size_t length);
ByteBuffer Base64Decode(std::u16string_view text);

}  // namespace qk::settings::json
