// The image information a store holds, as one line of "Key=value" items in the order the keys are
// listed (strings as they are, streams as hex bytes, or their size for a profile), for comparisons.
#pragma once

#include <string>

#include "codecs/filters/ImageInfo.h"
#include "io/IoStream.h"
#include "settings/items/CabItemRef.h"
#include "settings/items/ItemTypes.h"

namespace qk::codecs::testing {

// Turns the image information a reader has left in a settings store into text, so that a test can
// check every item with one string comparison. The store's root stays locked from the first key
// lookup to the last, and the stored type of each item picks its form. A key with no item is left
// out.
inline std::string ImageInfoText(settings::SettingsStore* store) {
  using namespace ImageInfoKeys;
  static const char16_t* const kKeys[] = {kColorTransform, kWidth,     kHeight,            kChannelsCount,
                                          kBpc,            kHasAlpha,  kJpxAnalyze,        kColorSpace,
                                          kPaletteColorSpace, kPaletteSize, kPaletteData, kIccProfile};
  std::string out;
  settings::DataItemT* root = store->LockRoot();
  for (const char16_t* key : kKeys) {
    settings::CabItemRef item(root, key);
    const int32_t type = item.GetType();
    if (type == settings::kTypeNone) continue;
    if (!out.empty()) out += ' ';
    // The cast keeps the low byte of each UTF-16 unit, so keys have to be ASCII to come out
    // unchanged.
    for (const char16_t* c = key; *c; ++c) out += static_cast<char>(*c);
    out += '=';
    if (type == settings::kTypeInt) {
      int32_t v = 0;
      const int32_t* p = item.GetInt(&v);
      out += p ? std::to_string(*p) : "?";
    } else if (type == settings::kTypeBool) {
      bool v = false;
      const bool* p = item.GetBool(&v);
      out += p ? (*p ? "true" : "false") : "?";
    } else if (type == settings::kTypeString) {
      const QKString* s = item.GetString();
      for (int32_t i = 0; s && i < s->Length(); ++i) out += static_cast<char>(s->Text()[i]);
    } else if (type == settings::kTypeStream) {
      io::IoStream* stream = item.GetStream();
      const int64_t size = stream ? stream->GetSize() : 0;
      // This compares pointers, not text, which works because key was copied out of kKeys.
      if (key == kIccProfile) {
        out += std::to_string(size) + "bytes";
      } else {
        std::string bytes(static_cast<size_t>(size), '\0');
        int64_t got = 0;
        // A missing stream has size 0, so this test also keeps the null pointer from being used.
        if (size) stream->ReadAt(bytes.data(), size, 0, 0, got);
        static const char kHex[] = "0123456789abcdef";
        // Going through unsigned char keeps the table index in 0 to 15; 0xA3 gives "a3".
        for (unsigned char b : bytes) {
          out += kHex[b >> 4];
          out += kHex[b & 15];
        }
      }
    } else {
      out += "type" + std::to_string(type);
    }
  }
  store->UnlockRoot();
  return out;
}

}  // namespace qk::codecs::testing
